/*
 * Asks an NTP server for the time from the machine's local addresses and turns an accepted reply
 * into a pair of times, the server's and the local clock's, for the same moment. An address report
 * creates an interface record; SendTimeQuery resolves the server name, SendQueryTo opens the
 * socket on first use and sends, and the listener later brings the answer to ProcessPacket, which
 * checks it, stores the times and calls the probes. One lock in CEarthTime covers its own state
 * and the changing fields of its interfaces. The work follows one pattern: copy counted pointers
 * under the lock, release it, call out, then lock again and check whether the interface was
 * removed or served by another thread meanwhile.
 */
#include "network/EarthTime.h"

#include <cstdio>
#include <utility>

#include "foundation/DateTime.h"
#include "foundation/TextFormat.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/RelayCoreServices.h"
#include "network/SntpPacket.h"
#include "platform/SecureRandom.h"

namespace {

constexpr int32_t kDatagramSocketType = 2;

// Why a reply was refused, for the detail record.
const char16_t* RejectReason(ESntpReplyCheck check) {
    switch (check) {
        case srcTooShort: return u"Too short";
        case srcWrongMode: return u"Not a server reply";
        case srcZeroStratum: return u"Zero stratum";
        case srcZeroTransmit: return u"Zero transmit time";
        case srcWrongOriginate: return u"Wrong originate time";
        // ProcessPacket asks for a reason only after a refusal, so this case is listed just to
        // complete the enumeration and ends in the fallback text.
        case srcAccepted: break;
    }
    return u"Unknown";
}

// A request nonce: random, and never 0 (a reply's originate field of 0 must never match).
uint64_t NewRequestNonce() {
    uint64_t nonce = 0;
    // A failed fill resets the value to 0, so a partly written nonce is never used and the loop
    // tries again, four times at most.
    for (int attempt = 0; attempt < 4 && nonce == 0; ++attempt) {
        if (!platform::FillSecureRandom(&nonce, sizeof(nonce))) nonce = 0;
    }
    // Setting the lowest bit keeps the fallback from being 0 whatever the clock returns: 1000
    // becomes 1001, and 1001 stays as it is.
    if (nonce == 0) {
        // No kernel randomness: the clock is a poor nonce, but still one no stale reply echoes.
        nonce = GetUTCTimeMicroseconds() | 1u;
    }
    return nonce;
}

}  // namespace

// Provider, interface name and local address together form the key by which reports and replies
// find this object. They are const, so the key cannot change while the object is in the owner's
// list.
CETInterface::CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                           std::u16string wszInterfaceName, std::string szLocalAddress, std::string szServerName)
    : m_pProvider(pProvider),
      m_wszInterfaceName(std::move(wszInterfaceName)),
      m_szLocalAddress(std::move(szLocalAddress)),
      m_pOwner(pOwner),
      m_szServerName(std::move(szServerName)) {}

// The delayed route to SendQueryTo, used when the lookup did not finish inside SendTimeQuery. A
// null address text sends nothing; another attempt needs another SendTimeQuery.
void CETInterface::HandleAddressResolution(const char* szAddressText, uint32_t /*dwAddress*/) {
    TRACE_FRAME("ETI::HAR");
    // The owner outlives every lookup: its Disconnect cancels them before it goes.
    CEarthTime* owner = m_pOwner;
    if (owner != nullptr && szAddressText != nullptr) owner->SendQueryTo(this, szAddressText);
}

CEarthTime::CEarthTime() = default;

// The interfaces hold listeners that were given this object as their parser, so they must be
// disconnected before its members are destroyed.
CEarthTime::~CEarthTime() { Disconnect(); }

// The old logger is moved into a local declared outside the locked section, so its reference is
// dropped after the unlock and a logger destroyed by that does not run its destructor under this
// lock.
void CEarthTime::SetLogger(IXMLLogger* pLogger) {
    CStickyPtr<IXMLLogger> previous;
    CMutualExclusionLock lock(m_mutex);
    previous = std::exchange(m_pLogger, CStickyPtr<IXMLLogger>(pLogger));
    lock.Unlock();
}

// ProcessPacket copies the probe pointer under the lock and calls it afterwards. Clearing it here
// therefore does not wait for a call already on its way; disconnecting the listeners does, which
// is why both are needed before a probe is destroyed.
void CEarthTime::SetGlobalTimeProbe(IGlobalTimeProbe* pProbe) {
    CMutualExclusionLock lock(m_mutex);
    m_pGlobalTimeProbe = pProbe;
}

void CEarthTime::SetTimestampSyncProbe(ITimestampSyncProbe* pProbe) {
    CMutualExclusionLock lock(m_mutex);
    m_pTimestampSyncProbe = pProbe;
}

void CEarthTime::SetServerName(const std::string& szServerName) {
    CMutualExclusionLock lock(m_mutex);
    m_szServerName = szServerName;
}

// An interface keeps the resolver it already has, so a new factory matters to those that have none
// yet or lost theirs in DisconnectInterface.
void CEarthTime::SetResolverFactory(IHostAddressResolverFactory* pFactory) {
    CMutualExclusionLock lock(m_mutex);
    m_pResolverFactory = pFactory;
}

void CEarthTime::SetPrintFlag(bool bPrint) {
    CMutualExclusionLock lock(m_mutex);
    m_bPrint = bPrint;
}

// Once true it stays true, even after Disconnect or the loss of the address that got the reply.
bool CEarthTime::IsTimeKnown() {
    CMutualExclusionLock lock(m_mutex);
    return m_bTimeKnown;
}

bool CEarthTime::IsReplyReceived() {
    CMutualExclusionLock lock(m_mutex);
    return m_bReplyReceived;
}

// 0 until a reply is accepted. This and GetLocalTime lock separately, so a reply accepted between
// the two calls gives values from different replies; ReportTimestampSync delivers them as a
// matching pair.
uint64_t CEarthTime::GetServerTime() {
    CMutualExclusionLock lock(m_mutex);
    return m_qwServerTime;
}

int64_t CEarthTime::GetLocalTime() {
    CMutualExclusionLock lock(m_mutex);
    return m_llLocalTime;
}

size_t CEarthTime::GetInterfaceCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_interfaces.size();
}

void CEarthTime::SendTimeQueries() {
    TRACE_FRAME("ET::STQs");
    std::vector<CStickyPtr<CETInterface>> interfaces;
    {
        CMutualExclusionLock lock(m_mutex);
        // The copy lets the lock go while queries are sent, and its counted pointers keep an
        // interface alive if it is removed during the loop. SendTimeQuery then sees the null owner
        // and skips it.
        interfaces = m_interfaces;
    }
    {
        TRACE_FRAME("ETIV::RTQ");
        for (const auto& item : interfaces) SendTimeQuery(item.Get());
    }
}

// Makes the resolver on first use and keeps it on the interface for later queries. The lock is
// released while the factory and the resolver run, so the state is checked again afterwards.
void CEarthTime::SendTimeQuery(CETInterface* pInterface) {
    TRACE_FRAME("ETI::STQ");
    CStickyPtr<IHostAddressResolver> resolver;
    std::string serverName;
    IHostAddressResolverFactory* factory = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (pInterface->m_pOwner == nullptr) return;
        resolver = pInterface->m_pResolver;
        serverName = pInterface->m_szServerName;
        factory = m_pResolverFactory != nullptr ? m_pResolverFactory : GetNumericHostResolverFactory();
        pInterface->m_roundTrip.Start();
    }
    if (!resolver) {
        CStickyPtr<IHostAddressResolver> made =
            factory->CreateResolver(kDatagramSocketType, pInterface->m_pProvider, pInterface->m_szLocalAddress.c_str(),
                                    pInterface->m_wszInterfaceName.c_str());
        if (!made) return;
        CMutualExclusionLock lock(m_mutex);
        // The interface may have been removed while the factory ran. DisconnectInterface may
        // already have passed, so the new resolver is disconnected here instead of being stored.
        if (pInterface->m_pOwner == nullptr) {
            lock.Unlock();
            made->Disconnect();
            return;
        }
        // If two threads made a resolver at the same time, the first one stored wins. The other
        // thread uses that one and disconnects its own, outside the lock.
        if (!pInterface->m_pResolver) pInterface->m_pResolver = made;
        resolver = pInterface->m_pResolver;
        lock.Unlock();
        if (resolver != made.Get()) made->Disconnect();
    }
    std::string address;
    // True means the address is already known and the query goes out at once. Otherwise nothing is
    // sent here, and the interface, passed as the handler, continues in HandleAddressResolution.
    if (resolver->Resolve(serverName.c_str(), kSntpPort, &address, pInterface)) SendQueryTo(pInterface, address);
}

// Both lookup routes end here. The first call opens the listener and sender; later calls reuse the
// stored sender, so queries from one interface leave through the same socket.
void CEarthTime::SendQueryTo(CETInterface* pInterface, const std::string& szServerAddress) {
    TRACE_FRAME("ETI::STQ");
    CStickyPtr<IPacketsSender> sender;
    uint32_t dwLocalPort = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (pInterface->m_pOwner == nullptr) return;
        pInterface->m_szServerAddress = szServerAddress;
        sender = pInterface->m_pSender;
        // 0 for a new interface. DisconnectInterface leaves the number in place, so a listener
        // made after a disconnect is requested with the earlier port.
        dwLocalPort = pInterface->m_dwLocalPort;
    }
    if (!sender) {
        // First query of this interface: a listener on its local address, and a sender on that socket.
        CStickyPtr<IPacketsReceiver> listener;
        // Passing this object as the parser is what routes replies on the new socket to
        // ProcessPacket.
        if (pInterface->m_pProvider != nullptr) {
            listener = pInterface->m_pProvider->CreateDatagramsListener(pInterface->m_wszInterfaceName.c_str(),
                                                                        pInterface->m_szLocalAddress.c_str(),
                                                                        &dwLocalPort, false, this);
        }
        if (!listener) return;
        CStickyPtr<IPacketsSender> made = listener->CreateSender();
        // The listener is not stored on the interface yet, so DisconnectInterface could not reach
        // it; it has to be disconnected here.
        if (!made) {
            listener->Disconnect();
            return;
        }
        CMutualExclusionLock lock(m_mutex);
        // Listener, sender and port are stored together or not at all, so the stored sender always
        // belongs to the stored listener's socket.
        const bool bKeep = pInterface->m_pOwner != nullptr && !pInterface->m_pSender;
        if (bKeep) {
            pInterface->m_pListener = listener;
            pInterface->m_pSender = made;
            pInterface->m_dwLocalPort = dwLocalPort;
        }
        // Either the sender just stored, the one another thread stored first, or null when the
        // interface was removed and disconnected. Null ends the query below.
        sender = pInterface->m_pSender;
        lock.Unlock();
        if (!bKeep) {
            // Removed meanwhile, or another thread got there first.
            made->Disconnect();
            listener->Disconnect();
        }
        if (!sender) return;
    }

    sender->SetTarget(szServerAddress.c_str(), false, false, kSntpPort);
    uint8_t request[kSntpPacketSize];
    // An interface has one outstanding request. If query A is followed by query B before an answer
    // arrives, B's nonce replaces A's: a late reply echoing A is refused, and one echoing B is
    // accepted.
    const uint64_t nonce = NewRequestNonce();
    BuildSntpRequest(nonce, request);
    {
        // Recorded before the send, so a reply that comes back at once finds it.
        CMutualExclusionLock lock(m_mutex);
        pInterface->m_qwRequestNonce = nonce;
        pInterface->m_bAwaitingReply = true;
        // Started as late as possible before the send, because ProcessPacket takes half of the
        // measured time as the delay of the way back.
        pInterface->m_roundTrip.Start();
    }
    const int32_t sent = sender->Send(request, static_cast<int32_t>(sizeof(request)), nullptr, 0);
    CMutualExclusionLock lock(m_mutex);
    pInterface->m_bQuerySent = sent > 0;
}

// Null makes the listener read into its own buffer and deliver at once. That memory is valid only
// during the call, so ProcessPacket must finish with pData before it returns.
IReturnablePacket* CEarthTime::AllocatePacketBuffer(void** /*ppData*/, int32_t* /*piSize*/) { return nullptr; }

// Runs in four steps: find the interface through the receiver's name and address, check sender and
// content under the lock, store the times in that same locked section, then log and call the
// probes unlocked. The result is 0 whether the reply is taken or refused.
int32_t CEarthTime::ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                                  const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                                  int32_t iLength, IReturnablePacket* /*pPacket*/) {
    TRACE_FRAME("ET::PP");
    // No buffer is ever offered (AllocatePacketBuffer), so no packet comes with a datagram.
    std::u16string receiverName;
    std::string receiverAddress;
    if (pReceiver != nullptr) {
        const char16_t* name = pReceiver->GetInterfaceName();
        const char* address = pReceiver->GetAddress();
        receiverName = name != nullptr ? name : u"";
        receiverAddress = address != nullptr ? address : "";
    }

    CStickyPtr<CETInterface> found;
    {
        CMutualExclusionLock lock(m_mutex);
        // Set for any datagram that arrives, before it is checked, so IsReplyReceived can be true
        // while IsTimeKnown is still false.
        m_bReplyReceived = true;
    }
    found = FindInterface(pProvider, receiverName.c_str(), receiverAddress.c_str());
    CStickyPtr<IXMLLogger> logger;
    {
        CMutualExclusionLock lock(m_mutex);
        logger = m_pLogger;
    }
    if (!found) {
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage(u"Cannot find ET interface").Log(logger.Get(), kLogLevelNormal);
        }
        return 0;
    }

    const auto* data = static_cast<const uint8_t*>(pData);
    // A negative length becomes 0; cast directly, -1 would turn into the largest size_t and let
    // the parser read past the data.
    const size_t length = iLength > 0 ? static_cast<size_t>(iLength) : 0;
    SSntpReply reply;
    ESntpReplyCheck check = srcAccepted;
    int64_t llRoundTripUs = 0;
    uint64_t qwServerTime = 0;
    int64_t llLocalTime = 0;
    std::string serverAddress;
    IGlobalTimeProbe* globalProbe = nullptr;
    ITimestampSyncProbe* syncProbe = nullptr;
    bool bPrint = false;
    {
        CMutualExclusionLock lock(m_mutex);
        CETInterface* item = found.Get();
        item->m_bAnswered = true;
        serverAddress = item->m_szServerAddress;
        // Only the server we asked, from its NTP port, answering the request we have out.
        const bool bFromServer = szSenderAddress != nullptr && !serverAddress.empty() &&
                                 serverAddress == szSenderAddress && dwSenderPort == kSntpPort;
        const char16_t* reason = nullptr;
        // The checks run from sender to outstanding request to content, and the first that fails
        // gives the logged reason. The nonce is compared only while a request is out.
        if (!bFromServer) {
            reason = u"Unexpected sender";
        } else if (!item->m_bAwaitingReply) {
            reason = u"No request outstanding";
        } else {
            check = ParseSntpReply(data, length, item->m_qwRequestNonce, reply);
            if (check != srcAccepted) reason = RejectReason(check);
        }
        // A refused datagram leaves m_bAwaitingReply set, so a stray or forged one does not use up
        // the request and the real reply can still be accepted after it.
        if (reason != nullptr) {
            lock.Unlock();
            if (IsLogLevelEnabled(logger.Get(), kLogLevelDetail)) {
                CXMLLogMessage message(u"Time reply ignored");
                message.AddParameter(u"Reason", reason);
                message.AddParameter(u"Sender-Address", szSenderAddress != nullptr ? szSenderAddress : "");
                message.AddParameter(u"Sender-Port", dwSenderPort);
                message.Log(logger.Get(), kLogLevelDetail);
            }
            return 0;
        }
        item->m_bAwaitingReply = false;  // one reply per request: a replay finds nothing to match
        item->m_roundTrip.Stop();
        llRoundTripUs = item->m_roundTrip.GetElapsedMicroseconds();
        // Pairs the middle of the server's handling with the middle of the round trip, assuming
        // both directions take equally long. If the server received at 100.000 s and sent at
        // 100.010 s, its time is 100.005 s; with a round trip of 50,000 microseconds, the local
        // time is the current clock minus 25,000.
        qwServerTime = NtpMidpoint(reply.Receive, reply.Transmit);
        llLocalTime = static_cast<int64_t>(GetUTCTimeMicroseconds()) - (llRoundTripUs >> 1);
        m_qwServerTime = qwServerTime;
        m_llLocalTime = llLocalTime;
        m_bTimeKnown = true;
        item->m_bTimeComputed = true;
        globalProbe = m_pGlobalTimeProbe;
        syncProbe = m_pTimestampSyncProbe;
        bPrint = m_bPrint;
    }

    // The readable date and the global time probe use the server's transmit time in whole Unix
    // seconds, not the midpoint stored above.
    const uint32_t unixSeconds = NtpSecondsToUnix(reply.Transmit);
    const bool bLog = IsLogLevelEnabled(logger.Get(), kLogLevelNormal);
    // The date text is built only when it will be printed or logged.
    if (bPrint || bLog) {
        SDateTime when;
        when.FromUnixTime(static_cast<int64_t>(unixSeconds));
        const std::u16string dateText = FormatDateTime(when);
        const int64_t serverSpan = static_cast<int64_t>(reply.Transmit - reply.Receive);
        if (bPrint) {
            std::printf("Time: %s ; Snd+Rcv=%.3f srvDiff=%lld\r\n", WideToUTF8(dateText).c_str(),
                        static_cast<double>(llRoundTripUs) / 1'000'000.0, static_cast<long long>(serverSpan));
            std::fflush(stdout);
        }
        if (bLog) {
            CXMLLogMessage message(u"Earth time");
            message.AddParameter(u"Server-Address", serverAddress);
            message.AddParameter(u"Global-Time", dateText);
            message.AddParameter(u"Transaction-Time",
                                 DoubleToWString(static_cast<double>(llRoundTripUs) / 1'000'000.0));
            message.AddParameter(u"Server-rcv2snd-Time",
                                 DoubleToWString(static_cast<double>(serverSpan) / 1'000'000.0));
            message.Log(logger.Get(), kLogLevelNormal);
        }
    }
    // Called with copied values and without the lock. The first probe gets Unix seconds; the
    // second gets an NTP timestamp and local microseconds since 1601, so the two arguments differ
    // in both unit and epoch.
    if (globalProbe != nullptr) globalProbe->HandleGlobalTime(static_cast<int64_t>(unixSeconds));
    if (syncProbe != nullptr) syncProbe->ReportTimestampSync(qwServerTime, llLocalTime);
    return 0;
}

// Neither text may be null, since both are compared with strings; ProcessPacket passes empty text
// for a missing one. A match needs the listener to report the same name and address the interface
// was created with.
CStickyPtr<CETInterface> CEarthTime::FindInterface(INetworkConnectionsProvider* pProvider,
                                                   const char16_t* wszInterfaceName, const char* szLocalAddress) {
    TRACE_FRAME("ETIV::FI");
    CMutualExclusionLock lock(m_mutex);
    for (const auto& item : m_interfaces) {
        if (item->m_pProvider == pProvider && item->m_wszInterfaceName == wszInterfaceName &&
            item->m_szLocalAddress == szLocalAddress) {
            return item;
        }
    }
    return {};
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                         int32_t /*iType*/, int32_t /*iRank*/, const char* szAddress) {
    TRACE_FRAME("ET::HNNA");
    const std::u16string name = wszInterfaceName != nullptr ? wszInterfaceName : u"";
    const std::string address = szAddress != nullptr ? szAddress : "";
    CStickyPtr<CETInterface> item;
    bool bQuery = false;
    {
        TRACE_FRAME("ETIV::FOAI");
        CMutualExclusionLock lock(m_mutex);
        // Searched here instead of through FindInterface because the search and the insertion must
        // share one hold of the lock. Otherwise two reports of the same address could both find
        // nothing and add it twice.
        for (const auto& existing : m_interfaces) {
            if (existing->m_pProvider == pProvider && existing->m_wszInterfaceName == name &&
                existing->m_szLocalAddress == address) {
                item = existing;
                break;
            }
        }
        if (!item) {
            item = MakeSticky<CETInterface>(this, pProvider, name, address, m_szServerName);
            m_interfaces.push_back(item);
        }
        item->m_pOwner = this;
        // Refreshed for an existing interface too, so one whose address is reported again picks up
        // a name set since its creation.
        item->m_szServerName = m_szServerName;
        // Once the time is known, a new address is only recorded and sends its first query at the
        // next SendTimeQueries.
        bQuery = !m_bTimeKnown;
    }
    if (bQuery) SendTimeQuery(item.Get());
}

void CEarthTime::HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider,
                                            const char16_t* wszInterfaceName, int32_t /*iType*/, int32_t /*iRank*/,
                                            const char* szAddress) {
    TRACE_FRAME("ET::HNAL");
    const std::u16string name = wszInterfaceName != nullptr ? wszInterfaceName : u"";
    const std::string address = szAddress != nullptr ? szAddress : "";
    std::vector<CStickyPtr<CETInterface>> removed;
    {
        TRACE_FRAME("ETIV::FARI");
        CMutualExclusionLock lock(m_mutex);
        std::vector<CStickyPtr<CETInterface>> kept;
        // Each entry is moved into one of the two lists, leaving m_interfaces with emptied
        // pointers until the swap. The loop must therefore run to its end, without an early exit.
        for (auto& item : m_interfaces) {
            if (item->m_pProvider == pProvider && item->m_wszInterfaceName == name &&
                item->m_szLocalAddress == address) {
                // The null owner marks the removal for a query already under way on another
                // thread, which then stops or disconnects what it has just made.
                item->m_pOwner = nullptr;
                removed.push_back(std::move(item));
            } else {
                kept.push_back(std::move(item));
            }
        }
        m_interfaces.swap(kept);
    }
    for (const auto& item : removed) DisconnectInterface(item.Get());
}

// Takes the pointers out under the lock, so two threads disconnecting the same interface do not
// both close the same objects. The calls follow unlocked: a listener's Disconnect waits for
// deliveries in progress, and such a delivery may be in ProcessPacket waiting for this very lock.
void CEarthTime::DisconnectInterface(CETInterface* pInterface) {
    TRACE_FRAME("ETI::Disc");
    CStickyPtr<IPacketsSender> sender;
    CStickyPtr<IPacketsReceiver> listener;
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutex);
        sender = std::exchange(pInterface->m_pSender, CStickyPtr<IPacketsSender>());
        listener = std::exchange(pInterface->m_pListener, CStickyPtr<IPacketsReceiver>());
        resolver = std::exchange(pInterface->m_pResolver, CStickyPtr<IHostAddressResolver>());
        // A reply already being delivered is then refused as having no outstanding request.
        pInterface->m_bAwaitingReply = false;
    }
    // The sender shares the listener's socket and keeps it open, so both must be disconnected
    // before the socket closes.
    if (sender) sender->Disconnect();
    if (listener) listener->Disconnect();
    if (resolver) resolver->Disconnect();
}

// The interfaces stay in the list with their owner set, so a later SendTimeQueries opens new
// resolvers and sockets for them. Removal from the list happens in HandleLostNetworkAddresses.
void CEarthTime::Disconnect() {
    TRACE_FRAME("ETIV::Disc");
    std::vector<CStickyPtr<CETInterface>> interfaces;
    {
        CMutualExclusionLock lock(m_mutex);
        interfaces = m_interfaces;
    }
    for (const auto& item : interfaces) DisconnectInterface(item.Get());
}
