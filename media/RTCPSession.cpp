/*
 * Keeps the RTCP side of a session with two tracks: their ports, sending counts, report timing and
 * what the peer reported. Outgoing, the counts of CountSent and a tied media clock go into a
 * report that the caller takes when it is due and may pass to SendOverUDP. Incoming, the parser of
 * a report port hands its bytes to HandleIncoming, which updates the track. One mutex guards the
 * state, while calls into ports and senders are made outside it on counted references. Reports are
 * refused until a CNAME is set.
 */
#include "media/RTCPSession.h"

#include "media/RTPPacketizer.h"
#include "platform/Clock.h"
#include "platform/SystemTime.h"

CRTCPSession::CRTCPSession() {
    // Tracks are numbered from 1 for callers and from 0 in the array. Parser 0 serves the media
    // port and parser 1 the report port, the order GetParser relies on.
    for (int32_t i = 0; i < 2; ++i) {
        m_tracks[i].parsers[0].Bind(this, i + 1, false);
        m_tracks[i].parsers[1].Bind(this, i + 1, true);
    }
}

CRTCPSession::~CRTCPSession() {
    // Disconnects the ports while the mutex and the parsers still exist, since a delivery under
    // way uses both.
    Close();
}

// Gives null for a number other than 1 or 2, so callers test the result. It only forms an address
// and needs no lock, but the fields behind it do, except the atomic ones.
CRTCPSession::STrack* CRTCPSession::Track(int32_t iTrack) {
    if (iTrack == 1) return &m_tracks[0];
    if (iTrack == 2) return &m_tracks[1];
    return nullptr;
}

void CRTCPSession::SetCNAME(const std::string& strCNAME) {
    CMutualExclusionLock lock(m_mutex);
    m_strCNAME = strCNAME;
}

void CRTCPSession::SetPorts(int32_t iTrack, IPacketsReceiver* pRTP, IPacketsReceiver* pRTCP) {
    // The report sender comes from the report port itself and is created before the lock is taken.
    CStickyPtr<IPacketsSender> sender = pRTCP ? pRTCP->CreateSender() : CStickyPtr<IPacketsSender>();
    CStickyPtr<IPacketsReceiver> oldRTP, oldRTCP;
    CStickyPtr<IPacketsSender> oldSender;
    {
        CMutualExclusionLock lock(m_mutex);
        STrack* pTrack = Track(iTrack);
        if (pTrack == nullptr) {
            // An unknown track stores nothing; the sender just created is moved here so that it is
            // disconnected below.
            oldSender = std::move(sender);
        } else {
            oldRTP = std::move(pTrack->rtpPort);
            oldRTCP = std::move(pTrack->rtcpPort);
            oldSender = std::move(pTrack->reportSender);
            pTrack->rtpPort = pRTP;
            pTrack->rtcpPort = pRTCP;
            pTrack->reportSender = std::move(sender);
            // The new sender has no target yet, so SendOverUDP refuses until SetPeerReportPort is
            // called again.
            pTrack->iPeerPort = 0;
        }
    }
    // Closed outside the lock: a listener's Disconnect waits for its deliveries, which take the lock.
    if (oldSender) oldSender->Disconnect();
    // A port that was passed in again stays in use, so it must not be disconnected.
    if (oldRTP && oldRTP.Get() != pRTP) oldRTP->Disconnect();
    if (oldRTCP && oldRTCP.Get() != pRTCP) oldRTCP->Disconnect();
}

IPacketParser* CRTCPSession::GetParser(int32_t iTrack, bool bRTCP) {
    CMutualExclusionLock lock(m_mutex);
    STrack* pTrack = Track(iTrack);
    // Points into this session, which must outlive the use of the parser.
    return pTrack ? &pTrack->parsers[bRTCP ? 1 : 0] : nullptr;
}

int32_t CRTCPSession::GetLocalReportPort(int32_t iTrack) {
    CStickyPtr<IPacketsReceiver> port;
    {
        CMutualExclusionLock lock(m_mutex);
        if (STrack* pTrack = Track(iTrack)) port = pTrack->rtcpPort;
    }
    // The port is asked outside the lock; the counted reference keeps it alive if SetPorts
    // replaces it meanwhile.
    return port ? port->GetPort() : 0;
}

void CRTCPSession::SetPeerReportPort(int32_t iTrack, const std::string& strAddress, int32_t iPort) {
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutex);
        STrack* pTrack = Track(iTrack);
        if (pTrack == nullptr) return;
        // A port outside 1 to 65535 is stored as 0, which stops SendOverUDP for the track; the
        // sender's old target is then left alone.
        pTrack->iPeerPort = iPort >= 1 && iPort <= 65535 ? iPort : 0;
        sender = pTrack->reportSender;
        if (pTrack->iPeerPort == 0) return;
    }
    if (sender) sender->SetTarget(strAddress.c_str(), false, false, static_cast<uint32_t>(iPort));
}

int32_t CRTCPSession::GetPeerReportPort(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutex);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->iPeerPort : 0;
}

void CRTCPSession::Close() {
    // With null ports no new sender is made, so a second Close finds nothing to disconnect.
    for (int32_t iTrack = 1; iTrack <= 2; ++iTrack) SetPorts(iTrack, nullptr, nullptr);
}

void CRTCPSession::CountSent(int32_t iTrack, int32_t iPackets, int32_t iOctets) {
    CMutualExclusionLock lock(m_mutex);
    STrack* pTrack = Track(iTrack);
    // A negative count would become a huge one in the unsigned casts below.
    if (pTrack == nullptr || iPackets < 0 || iOctets < 0) return;
    // Both counts wrap around as RFC 3550 lets them.
    pTrack->dwPackets += static_cast<uint32_t>(iPackets);
    pTrack->dwOctets += static_cast<uint32_t>(iOctets);
}

bool CRTCPSession::TakeDueReport(int32_t iTrack, uint32_t dwSSRC, int64_t llMediaUs, int32_t iClockRate,
                                 int64_t llNowUs, std::vector<uint8_t>* pReport) {
    // Most packets come between two reports: they are told so without the lock.
    const STrack* pTrack = Track(iTrack);
    // A hint only: when it lets a call through, TakeReport checks the interval again under the
    // lock.
    if (pTrack != nullptr && llNowUs < pTrack->llQuietUntilUs.load(std::memory_order_relaxed)) return false;
    return TakeReport(iTrack, false, dwSSRC, llMediaUs, iClockRate, llNowUs, pReport);
}

// Gives one report per track, regardless of the interval, until Reset allows another. It still
// counts as the last report, so the next periodic one is due a full interval after it.
bool CRTCPSession::TakeFirstMediaReport(int32_t iTrack, uint32_t dwSSRC, int64_t llMediaUs,
                                        int32_t iClockRate, int64_t llNowUs, std::vector<uint8_t>* pReport) {
    const STrack* pTrack = Track(iTrack);
    if (pTrack != nullptr && pTrack->bMediaReportedSeen.load(std::memory_order_relaxed)) return false;
    return TakeReport(iTrack, true, dwSSRC, llMediaUs, iClockRate, llNowUs, pReport);
}

// Decides and gathers the values under the lock, then builds the bytes from copies outside it. A
// refusal under the lock leaves the caller's vector unchanged.
bool CRTCPSession::TakeReport(int32_t iTrack, bool bFirstMedia, uint32_t dwSSRC, int64_t llMediaUs,
                              int32_t iClockRate, int64_t llNowUs, std::vector<uint8_t>* pReport) {
    if (pReport == nullptr) return false;
    rtcp::SSenderInfo info;
    std::string strCNAME;
    {
        CMutualExclusionLock lock(m_mutex);
        STrack* pTrack = Track(iTrack);
        // Stands before the marks below: without a CNAME the call must not use up the track's
        // first media report.
        if (pTrack == nullptr || m_strCNAME.empty()) return false;
        if (bFirstMedia) {
            // Two threads can both pass the unlocked test in TakeFirstMediaReport; this one lets a
            // single thread through.
            if (pTrack->bMediaReported) return false;
            pTrack->bMediaReported = true;
            pTrack->bMediaReportedSeen.store(true, std::memory_order_relaxed);
        } else if (pTrack->bReported && llNowUs - pTrack->llLastReportUs < kReportIntervalUs) {
            return false;
        } else {
            // The same instant at which the interval test above lets the next report pass, so the
            // hint does not hold back a report that is due.
            pTrack->llQuietUntilUs.store(llNowUs + kReportIntervalUs, std::memory_order_relaxed);
        }
        // The packet going out now was (about) captured now: its media time ties the media clock to
        // the monotonic one, once, so that every later report of either track follows one line.
        if (!m_bMediaClockTied) {
            // With media time 5,000,000 and now 2,000,000 the difference is 3,000,000; a report at
            // 2,500,000 then states media time 5,500,000. The media time passed in by later calls
            // is not used.
            m_llMediaMinusMonotonicUs = llMediaUs - llNowUs;
            m_bMediaClockTied = true;
        }
        // Reports taken with the same llNowUs share one offset, so both tracks state the same
        // wallclock time for it. A new llNowUs reads the offset again and so follows a changed
        // wallclock.
        if (!m_bWallclockRead || m_llWallclockReadAtUs != llNowUs) {
            m_llWallclockOffsetUs = platform::RealtimeMicroseconds() - platform::MonotonicMicroseconds();
            m_llWallclockReadAtUs = llNowUs;
            m_bWallclockRead = true;
        }
        info.dwSSRC = dwSSRC;
        // llNowUs must be on the monotonic clock, as the offset is wallclock minus monotonic. The
        // RTP time below is derived from the same llNowUs, so both describe one instant.
        info.qwNTPTime = rtcp::NTPTimeOfUnixMicroseconds(llNowUs + m_llWallclockOffsetUs);
        info.dwRTPTime = rtp::TimestampOf(llNowUs + m_llMediaMinusMonotonicUs, iClockRate);
        info.dwPackets = pTrack->dwPackets;
        info.dwOctets = pTrack->dwOctets;
        pTrack->bReported = true;
        pTrack->llLastReportUs = llNowUs;
        ++pTrack->dwReportsSent;
        strCNAME = m_strCNAME;
    }
    // Sized for the largest report first, then cut to the length written; a failed build leaves
    // the vector empty.
    pReport->resize(kMaxReportSize);
    const int32_t iLength = rtcp::BuildSenderReport(info, strCNAME, pReport->data(), kMaxReportSize);
    pReport->resize(static_cast<size_t>(iLength));
    return iLength > 0;
}

bool CRTCPSession::SendOverUDP(int32_t iTrack, const uint8_t* pData, int32_t iLength) {
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutex);
        const STrack* pTrack = Track(iTrack);
        if (pTrack == nullptr || pTrack->iPeerPort == 0) return false;
        sender = pTrack->reportSender;
    }
    // True only when the whole report was sent. The counted reference lets SetPorts replace the
    // sender during the call.
    return sender && sender->Send(pData, iLength, nullptr, 0) == iLength;
}

uint32_t CRTCPSession::GetReportsSent(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutex);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->dwReportsSent : 0;
}

// Starts the counts and the report timing afresh, so the next report is due at once. The ports,
// the CNAME, the clock tie, the report totals and the last block received stay.
void CRTCPSession::Reset() {
    CMutualExclusionLock lock(m_mutex);
    for (STrack& track : m_tracks) {
        track.dwPackets = track.dwOctets = 0;
        track.bReported = false;
        track.bMediaReported = false;
        track.llLastReportUs = 0;
        track.llQuietUntilUs.store(0, std::memory_order_relaxed);
        track.bMediaReportedSeen.store(false, std::memory_order_relaxed);
    }
}

void CRTCPSession::HandleIncoming(int32_t iTrack, const uint8_t* pData, int32_t iLength) {
    rtcp::SCompoundReport report;
    // Parsed into a local report before the lock is taken, so the parsing does not hold up the
    // sending side.
    const int32_t iResult = rtcp::ParseCompound(pData, iLength, &report);
    CMutualExclusionLock lock(m_mutex);
    STrack* pTrack = Track(iTrack);
    // One failed check refuses the whole compound packet, including the packets read before the
    // failure. The refused count is shared by both tracks.
    if (iResult != rtcp::prOK || pTrack == nullptr) {
        ++m_dwRefused;
        return;
    }
    pTrack->dwReceiverReports += static_cast<uint32_t>(report.iReceiverReports);
    if (!report.blocks.empty()) {
        // The last block in the packet wins, whatever source it names; a packet without blocks
        // keeps the earlier one.
        pTrack->lastBlock = report.blocks.back();
        pTrack->bHasBlock = true;
    }
}

uint32_t CRTCPSession::GetReceiverReports(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutex);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->dwReceiverReports : 0;
}

uint32_t CRTCPSession::GetRefusedReports() {
    CMutualExclusionLock lock(m_mutex);
    return m_dwRefused;
}

bool CRTCPSession::GetLastReportBlock(int32_t iTrack, rtcp::SReportBlock* pBlock) {
    CMutualExclusionLock lock(m_mutex);
    const STrack* pTrack = Track(iTrack);
    if (pTrack == nullptr || !pTrack->bHasBlock) return false;
    // A null pBlock only asks whether a block has arrived.
    if (pBlock) *pBlock = pTrack->lastBlock;
    return true;
}

int32_t CRTCPSession::CPortParser::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*,
                                                 uint32_t, const void* pData, int32_t iLength,
                                                 IReturnablePacket* pPacket) {
    // The listener hands a packet over only when this parser offered one; it never does.
    (void)pPacket;
    // Bytes that arrive at the media port are ignored; only the report port's parser passes them
    // on.
    if (m_bRTCP && m_pSession != nullptr)
        m_pSession->HandleIncoming(m_iTrack, static_cast<const uint8_t*>(pData), iLength);
    return 0;
}
