// The message-packet layer of datagram conversations (see the header).
#include "connection/context/MessagePacketLayer.h"

#include <algorithm>
#include <climits>

#include "foundation/Compression.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketFields.h"

// Runs both directions of the exchange under one lock. QueueMessage compresses a text and appends
// it, SendCurrentLocked cuts and sends a fragment of the head entry, and a matching
// acknowledgement in HandleContextPacket moves the head forward and triggers the next send, while
// Tick repeats an unanswered one. The directions meet in m_bAckOwed: a received serial sets it,
// and the next packet sent clears it. The sink is used without a null check and neither pointer is
// freed here, so both objects must outlive the layer.
CMessagePacketLayer::CMessagePacketLayer(IMessagePacketSink* pSink, IXMLLogger* pLogger)
    : m_pSink(pSink), m_pLogger(pLogger) {}

CMessagePacketLayer::~CMessagePacketLayer() = default;

void CMessagePacketLayer::LogLevel(int32_t iLevel, const char16_t* wszText, const char16_t* wszName,
                                   int64_t value) {
    if (!IsLogLevelEnabled(m_pLogger, iLevel)) return;
    CXMLLogMessage message(wszText);
    if (wszName != nullptr) message.AddParameter(wszName, value);
    message.Log(m_pLogger, iLevel);
}

// Takes effect at the next cut; a fragment already in flight keeps its size when it is sent again.
void CMessagePacketLayer::SetFragmenting(bool bOn) {
    CMutualExclusionLock lock(m_lock);
    m_bFragmenting = bOn;
}

void CMessagePacketLayer::SetMaxFragmentSize(int32_t iBytes) {
    CMutualExclusionLock lock(m_lock);
    // The size must stay positive: a cut of 0 bytes would read as "not cut yet" in dwFragment, and
    // the head would never advance.
    m_iMaxFragment = iBytes > 0 ? iBytes : kDefaultFragmentSize;
}

bool CMessagePacketLayer::QueueMessage(const void* pText, int32_t iLength, uint32_t dwFlags) {
    TRACE_FRAME("MPL::QM");
    if (pText == nullptr || iLength <= 0 || static_cast<uint32_t>(iLength) > kMaxMessageBytes) return false;
    CMutualExclusionLock lock(m_lock);
    if (static_cast<int32_t>(m_queue.size()) >= kQueueEntries) {
        LogLevel(kLogLevelFailure, u"Message Queue Full", nullptr, 0);
        return false;
    }
    SEntry entry;
    // Data that does not compress can come out slightly longer than it went in, hence the 100
    // spare bytes. dwCompressed passes the capacity in and brings the real length back, to which
    // the vector is then trimmed.
    entry.compressed.resize(static_cast<size_t>(iLength) + 100);
    uint32_t dwCompressed = static_cast<uint32_t>(entry.compressed.size());
    const int iResult =
        CompressBuffer(entry.compressed.data(), &dwCompressed, pText, static_cast<uint32_t>(iLength));
    if (iResult != 0) {
        LogLevel(kLogLevelFailure, u"Packet compression failure", u"Result", iResult);
        return false;
    }
    entry.compressed.resize(dwCompressed);
    // The serial flag is forced on because the queue advances only on acknowledgements, and the
    // receiving side owes one only for a serial packet.
    entry.dwFlags = dwFlags | kFlagSerial;
    m_queue.push_back(std::move(entry));
    // Only a message that finds the queue empty starts sending here; a later one waits until the
    // acknowledgement of the last fragment before it brings it to the head.
    if (m_queue.size() == 1) return SendCurrentLocked();
    return true;
}

bool CMessagePacketLayer::SendCurrentLocked() {
    if (m_queue.empty()) return false;
    SEntry& head = m_queue.front();
    const uint32_t dwRemaining = static_cast<uint32_t>(head.compressed.size()) - head.dwPosition;
    // A new size and packet number are chosen only when nothing is cut. A resend keeps both, so
    // the peer can recognise the copy and its acknowledgement still matches. With a maximum of
    // 1000, 2500 compressed bytes go as 1000, 1000 and 500.
    if (head.dwFragment == 0) {
        uint32_t dwFragment = dwRemaining;
        if (m_bFragmenting)
            dwFragment = std::min<uint32_t>(dwRemaining, static_cast<uint32_t>(m_iMaxFragment));
        head.dwFragment = dwFragment;
        head.dwPacketNumber = ++m_dwLastPacketNumber;
        m_iTransmissions = 0;
    }
    // More and ack are worked out afresh for each transmission, since a resend may carry an
    // acknowledgement that was not owed the first time. In the 2500-byte case the last cut equals
    // the 500 remaining, so it goes without the more flag.
    uint32_t dwFlags = head.dwFlags & ~(kFlagMore | kFlagAck);
    if (head.dwFragment < dwRemaining) dwFlags |= kFlagMore;
    if (m_bAckOwed) dwFlags |= kFlagAck;
    SBinaryPacketFields packet;
    if (!packet.CreateContextPacket(head.compressed.data() + head.dwPosition, head.dwFragment, dwFlags,
                                    head.dwPacketNumber, m_dwLastSerialReceived)) {
        LogLevel(kLogLevelFailure, u"Compressed Message Packet Allocation Failure", u"Size", head.dwFragment);
        return false;
    }
    // The stopwatch starts on the first transmission only. A refused send takes its count back
    // below, so the next attempt starts the watch again.
    if (++m_iTransmissions == 1) m_swRoundTrip.Start();
    m_iTicks = 0;
    const bool bAckWasOwed = m_bAckOwed;
    m_bAckOwed = false;
    // After a refusal the fragment stays cut, so Tick will try it again, and the acknowledgement
    // it carried is owed once more.
    if (!m_pSink->SendMessagePacket(packet)) {
        LogLevel(kLogLevelNormal, u"Message packet send failed.", u"Size", packet.m_iPacketLength);
        m_bAckOwed = bAckWasOwed;
        --m_iTransmissions;
        return false;
    }
    return true;
}

bool CMessagePacketLayer::HandleContextPacket(const SBinaryPacketFields& packet) {
    TRACE_FRAME("MPL::HCP");
    CMutualExclusionLock lock(m_lock);
    const uint32_t dwFlags = packet.Flags;
    bool bProcess = true;
    if (dwFlags & kFlagSerial) {
        // Newer by serial arithmetic: a delayed copy of an older fragment (reordered behind the one
        // that followed it) is as repeated as a copy of the last one.
        if (m_bSerialSeen && static_cast<int32_t>(packet.Index - m_dwLastSerialReceived) <= 0) {
            // A copy the peer sent again because our acknowledgement was late or lost: normal.
            LogLevel(kLogLevelDetail, u"Not processing packet with repeating serial number", u"Serial number",
                     packet.Index);
            bProcess = false;
        } else {
            m_dwLastSerialReceived = packet.Index;
            m_bSerialSeen = true;
        }
        // Repeats are owed an answer too, or the peer would keep resending. The answer carries the
        // newest serial received, not the repeated one. Setting this before the acknowledgement
        // part below lets a fragment sent there carry it.
        m_bAckOwed = true;
    }
    if ((dwFlags & kFlagAck) && !m_queue.empty() && m_queue.front().dwFragment != 0) {
        SEntry& head = m_queue.front();
        if (packet.AckSerial == head.dwPacketNumber) {
            // After a resend it is unclear which copy was acknowledged, so only a fragment sent
            // exactly once gives a time.
            if (m_iTransmissions == 1) m_llRoundTripUs = m_swRoundTrip.GetElapsedMicroseconds();
            head.dwPosition += head.dwFragment;
            head.dwFragment = 0;
            m_iTicks = 0;
            m_iTransmissions = 0;
            // The erase invalidates head, which must not be used after this line.
            if (head.dwPosition >= head.compressed.size()) m_queue.erase(m_queue.begin());
            if (!m_queue.empty()) SendCurrentLocked();
        } else {
            LogLevel(kLogLevelDetail, u"Mismatch packet acknowledge number", u"Remote acknowledge number",
                     packet.AckSerial);
        }
    }
    const uint32_t dwPayload = packet.m_iPayloadLength;
    // An acknowledgement still owed at this point waits for the next fragment sent or for
    // SendAckIfOwed.
    if (dwPayload == 0 || packet.m_pPayloadPtr == nullptr) return true;
    bool bResult = true;
    if (bProcess) {
        const bool bMore = (dwFlags & kFlagMore) != 0;
        // A message that fits in one packet skips the collection and is inflated straight from the
        // payload.
        if (bMore || (!m_collected.empty() && (dwFlags & kFlagSerial))) {
            if (m_collected.size() + dwPayload > kMaxMessageBytes) {
                LogLevel(kLogLevelFailure, u"Message Buffer Allocation Error", u"Size",
                         static_cast<int64_t>(m_collected.size()) + dwPayload);
                m_collected.clear();
                bResult = false;
            } else {
                m_collected.insert(m_collected.end(), packet.m_pPayloadPtr, packet.m_pPayloadPtr + dwPayload);
            }
        }
        // Without the bResult test, a last fragment that broke the cap would be inflated on its
        // own, as the collection has just been cleared.
        if (bResult && !bMore) {
            const uint8_t* pSource = m_collected.empty() ? packet.m_pPayloadPtr : m_collected.data();
            const uint32_t dwSource =
                m_collected.empty() ? dwPayload : static_cast<uint32_t>(m_collected.size());
            CMemBlockPtr text;
            uint32_t dwText = 0;
            const int iResult = UncompressToMemBlock(pSource, dwSource, text, &dwText, kMaxMessageBytes);
            // Cleared whatever the result, so a damaged message cannot run into the next one. It
            // must follow the inflation, because pSource may point into it.
            m_collected.clear();
            if (iResult == 0) {
                m_pSink->DeliverMessage(text.GetData(), dwText);
            } else {
                LogLevel(kLogLevelFailure, u"Message Decompression Failure", u"Packet number", packet.Index);
            }
        }
    }
    // The acknowledgement rides on our next fragment, or goes alone when nothing of ours is queued. A
    // fragment in flight goes again with it: on a lossy path that early copy is what gets a lost
    // fragment through soonest (the peer takes the copy as repeated, which is normal).
    if (m_bAckOwed) {
        if (m_queue.empty()) {
            m_bAckOwed = false;
            SBinaryPacketFields ack;
            // A pure acknowledgement has no serial flag, so it is not acknowledged in turn, but it
            // does use up a packet number. Fragment numbers can therefore have gaps, which the
            // newer-than test accepts.
            if (!ack.CreateContextPacket(nullptr, 0, kFlagAck, ++m_dwLastPacketNumber,
                                         m_dwLastSerialReceived) ||
                !m_pSink->SendMessagePacket(ack)) {
                m_bAckOwed = true;
            }
        } else {
            // This counts as another transmission: it restarts the resend ticks and the fragment
            // no longer yields a round-trip time.
            SendCurrentLocked();  // the fragment in flight (or the next one) carries it
        }
    }
    return bResult;
}

bool CMessagePacketLayer::SendAckIfOwed() {
    CMutualExclusionLock lock(m_lock);
    if (!m_bAckOwed) return false;
    SBinaryPacketFields ack;
    if (!ack.CreateContextPacket(nullptr, 0, kFlagAck, ++m_dwLastPacketNumber, m_dwLastSerialReceived)) {
        LogLevel(kLogLevelFailure, u"Acknowledge Message Packet Allocation Failure", u"Ack-number",
                 m_dwLastSerialReceived);
        return false;
    }
    m_bAckOwed = false;
    if (!m_pSink->SendMessagePacket(ack)) {
        m_bAckOwed = true;
        return false;
    }
    return true;
}

void CMessagePacketLayer::Tick() {
    CMutualExclusionLock lock(m_lock);
    if (m_queue.empty() || m_queue.front().dwFragment == 0) return;
    if (++m_iTicks < kResendTicks) return;
    // SendCurrentLocked also resets the ticks, but not when building the packet fails; the reset
    // here keeps the full wait in that case too.
    m_iTicks = 0;
    SendCurrentLocked();
}

uint32_t CMessagePacketLayer::NextPingToken() {
    CMutualExclusionLock lock(m_lock);
    return ++m_dwLastPingSent;
}

bool CMessagePacketLayer::HandlePing(uint32_t dwToken) {
    CMutualExclusionLock lock(m_lock);
    // A token must be newer than the last one, though gaps are fine. One that lies at least
    // kPingWrapDistance behind is taken as wrapped: 1 after 0xFFFFFFFE is 0xFFFFFFFD behind and
    // passes, while 10 after 10 is refused.
    if (m_bPingReceived && dwToken <= m_dwLastPingReceived &&
        m_dwLastPingReceived - dwToken < kPingWrapDistance) {
        if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid ping context token");
            message.AddParameter(u"Input", dwToken);
            message.AddParameter(u"Last", m_dwLastPingReceived);
            message.Log(m_pLogger, kLogLevelNormal);
        }
        return false;
    }
    m_dwLastPingReceived = dwToken;
    m_bPingReceived = true;
    return true;
}

bool CMessagePacketLayer::HandlePong(uint32_t dwToken) {
    CMutualExclusionLock lock(m_lock);
    // Only the latest token counts, so a pong that arrives after a newer ping was numbered is
    // refused.
    if (dwToken == m_dwLastPingSent) return true;
    if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"Invalid pong context token");
        message.AddParameter(u"Input", dwToken);
        message.AddParameter(u"Ping", m_dwLastPingSent);
        message.Log(m_pLogger, kLogLevelNormal);
    }
    return false;
}

int32_t CMessagePacketLayer::GetQueuedMessages() {
    CMutualExclusionLock lock(m_lock);
    return static_cast<int32_t>(m_queue.size());
}

int32_t CMessagePacketLayer::GetQueuedBytes() {
    CMutualExclusionLock lock(m_lock);
    size_t total = 0;
    for (const SEntry& entry : m_queue) total += entry.compressed.size();
    return total > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(total);
}

uint32_t CMessagePacketLayer::GetLastPacketNumber() {
    CMutualExclusionLock lock(m_lock);
    return m_dwLastPacketNumber;
}

uint32_t CMessagePacketLayer::GetLastSerialReceived() {
    CMutualExclusionLock lock(m_lock);
    return m_dwLastSerialReceived;
}

bool CMessagePacketLayer::IsAckOwed() {
    CMutualExclusionLock lock(m_lock);
    return m_bAckOwed;
}

int32_t CMessagePacketLayer::GetTransmissions() {
    CMutualExclusionLock lock(m_lock);
    return m_iTransmissions;
}

bool CMessagePacketLayer::HasFragmentInFlight() {
    CMutualExclusionLock lock(m_lock);
    return !m_queue.empty() && m_queue.front().dwFragment != 0;
}

int64_t CMessagePacketLayer::GetRoundTripTime() {
    CMutualExclusionLock lock(m_lock);
    return m_llRoundTripUs;
}

void CMessagePacketLayer::Reset(bool bKeepOwnNumbers) {
    CMutualExclusionLock lock(m_lock);
    m_queue.clear();
    m_collected.clear();
    // A peer that still remembers our serials would take restarted numbers as repeats: with 500 as
    // its last, our 1 gives -499 and is not processed. Keeping the count avoids that.
    if (!bKeepOwnNumbers) m_dwLastPacketNumber = 0;
    m_dwLastSerialReceived = 0;
    // Lets the peer's new session begin at any serial number. The fragmenting settings are left as
    // they were.
    m_bSerialSeen = false;
    m_bAckOwed = false;
    m_iTransmissions = 0;
    m_iTicks = 0;
    m_dwLastPingSent = 0;
    m_dwLastPingReceived = 0;
    m_bPingReceived = false;
    m_llRoundTripUs = kDefaultRoundTripUs;
}
