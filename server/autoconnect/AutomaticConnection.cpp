/*
 * Keeps a client connected to one server over the local network addresses that a provider reports,
 * opening a context per usable address and, unless all are kept, letting the lowest priority
 * number win. A new address passes the checks in HandleNewNetworkAddress and goes to OpenContext;
 * the context later reports back through HandleConnectionStateChange, which updates the shared
 * state and hands the resulting disconnects, notifications and replays to Defer. That state
 * (connected ids, opened ids, contexts by local address, current priority) is guarded by m_mutex,
 * while calls to the context set, host and observer are made with it released. Disconnect ends the
 * object for good: the entry points check m_bDisconnected or find no host afterwards. Contexts can
 * also ask this object which connected sibling should carry their output.
 */
#include "server/autoconnect/AutomaticConnection.h"

#include <utility>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLLogger.h"
#include "media/GuestMonitorChannel.h"
#include "network/NetworkConnectionsProvider.h"
#include "platform/Socket.h"
#include "records/MonitorIdentification.h"
#include "server/collections/ConnectionContextsSet.h"

namespace {

// Used for logging only: atAny, like a value that is neither atTCP nor atUDP, comes out as "Any".
const char16_t* TransportName(int32_t iTransport) {
    switch (iTransport) {
        case atTCP:
            return u"TCP";
        case atUDP:
            return u"UDP";
        default:
            return u"Any";
    }
}

// "Interface" with the name, or "Source Address" with the address when the name is empty.
void AddSource(CXMLLogMessage& message, const char16_t* wszInterfaceName, const char* szAddress) {
    // A null name and an empty one are treated alike, so the log entry carries exactly one of the
    // two parameters.
    if (wszInterfaceName != nullptr && wszInterfaceName[0] != u'\0')
        message.AddParameter(u"Interface", wszInterfaceName);
    else
        message.AddParameter(u"Source Address", szAddress);
}

constexpr int64_t kLargeRoundTripUs = 0x200000;  // above this the queue weights shift by 20, not 10

// `dwAddress` in network byte order: its first byte is the first number of the dotted form.
bool IsLoopback(uint32_t dwAddress) {
    // Looks at the first byte in memory, not at the top bits of the integer, so the result is the
    // same on little-endian and big-endian machines. Any address whose first number is 127 counts,
    // not just the usual one.
    return reinterpret_cast<const unsigned char*>(&dwAddress)[0] == 127;
}

// Whether a connection from local address `szLocal` can reach the server at `server`: a loopback
// address reaches only this machine's loopback, and a loopback server is reached through loopback. An
// attempt across that line fails at once (the system refuses the route), so it is not made. A server
// given by name is tried through every address.
bool MayReach(const char* szLocal, const std::string& server) {
    uint32_t dwServer = 0;
    uint32_t dwLocal = 0;
    // When either text is not a dotted quad there is nothing to compare, so the attempt is allowed
    // and the connection itself finds out.
    if (!platform::ParseDottedQuad(server.c_str(), &dwServer) ||
        !platform::ParseDottedQuad(szLocal, &dwLocal))
        return true;
    // Both loopback or both not: allowed. A local address starting with 127 and a server starting
    // with 192 give true against false, so the pair is rejected; so does the reverse pair.
    return IsLoopback(dwServer) == IsLoopback(dwLocal);
}

}  // namespace

// Nothing is opened here: connections start only when addresses are passed to
// HandleNewNetworkAddress, and that needs a host from SetProtocolManagement first. A null server
// name is stored as an empty string. The deferred task is a member bound to this object, which is
// why Defer takes a reference before scheduling it.
CAutomaticConnection::CAutomaticConnection(CConnectionContextsSet* pContexts,
                                           INetworkConnectionsProvider* pProvider, const char* szServerName,
                                           uint32_t dwTCPPort, uint32_t dwUDPPort, int32_t iTransport,
                                           int32_t iConnectionOption, bool bKeepAll, bool bSecure)
    : m_pContexts(pContexts),
      m_pProvider(pProvider),
      m_iTransport(iTransport),
      m_iConnectionOption(iConnectionOption),
      m_bKeepAll(bKeepAll),
      m_strServerName(szServerName != nullptr ? szServerName : ""),
      m_dwTCPPort(dwTCPPort),
      m_dwUDPPort(dwUDPPort),
      m_bSecure(bSecure),
      m_taskDeferred(this, &CAutomaticConnection::TaskRunDeferred, &CAutomaticConnection::AbortDeferred) {}

CAutomaticConnection::~CAutomaticConnection() {
    // Covers an owner that did not disconnect explicitly; after an earlier Disconnect this returns
    // at its m_bDisconnected check. A scheduled task holds a reference, so the destructor cannot
    // run while one is still queued.
    Disconnect();
}

// The former host's reference is moved to a local declared before the lock, so it is dropped only
// after unlocking. Dropping it under m_mutex could run the host's destructor while other threads
// wait, or deadlock if that destructor came back here.
void CAutomaticConnection::SetProtocolManagement(IAutomaticConnectionHost* pHost) {
    CStickyPtr<IAutomaticConnectionHost> old;
    CMutualExclusionLock lock(m_mutex);
    old = std::move(m_pHost);
    m_pHost = pHost;
    lock.Unlock();
}

void CAutomaticConnection::SetLogger(IXMLLogger* pLogger) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free before the former logger is released.
    CStickyPtr<IXMLLogger> old;
    CMutualExclusionLock lock(m_mutex);
    old = std::move(m_pLogger);
    m_pLogger = pLogger;
}

void CAutomaticConnection::SetGuestMonitorChannel(CGuestMonitorChannel* pChannel) {
    CStickyPtr<CGuestMonitorChannel> previous(pChannel);  // the old one is released outside the lock
    CMutualExclusionLock lock(m_mutex);
    std::swap(previous, m_pGuestMonitorChannel);
}

// Keeps a private copy, so the caller's object may go away after the call. Null clears the stored
// identification, and contexts opened from then on are given a null pointer. Contexts already
// opened are not touched.
void CAutomaticConnection::SetMonitorIdentification(const CMonitorIdentification* pIdentification) {
    CMutualExclusionLock lock(m_mutex);
    m_pMonitorIdentification.reset();
    if (pIdentification != nullptr)
        m_pMonitorIdentification = std::make_unique<CMonitorIdentification>(*pIdentification);
}

void CAutomaticConnection::SetConnectionObserver(IConnectionProbe* pObserver) {
    // Same order as in SetLogger: the former observer is released after the lock has gone.
    CStickyPtr<IConnectionProbe> old;
    CMutualExclusionLock lock(m_mutex);
    old = std::move(m_pObserver);
    m_pObserver = pObserver;
}

// Hands out a counted reference, not a bare pointer, so the caller can go on using the host after
// Disconnect has moved it out of the member. Null means no host was set or the object was
// disconnected.
CStickyPtr<IAutomaticConnectionHost> CAutomaticConnection::GetHost() {
    CMutualExclusionLock lock(m_mutex);
    return m_pHost;
}

// Unlike the host, the logger is not given up by Disconnect, so late work can still log.
CStickyPtr<IXMLLogger> CAutomaticConnection::GetLogger() {
    CMutualExclusionLock lock(m_mutex);
    return m_pLogger;
}

// Decides whether a reported local address deserves a connection attempt. The checks run in order:
// a current connection that is at least as good, a missing or closing host, an address that cannot
// reach the server, and a context that already exists for the same route. Only an address that
// passes them all reaches OpenContext. The lock is taken for short reads and writes and is not
// held across the steps.
void CAutomaticConnection::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                                   const char16_t* wszInterfaceName, int32_t iType,
                                                   int32_t iRank, const char* szAddress) {
    TRACE_FRAME("AC::HNI");
    const char16_t* wszIFName = wszInterfaceName;
    TRACE_VARIABLE("wszIFName", &wszIFName, tvtWString);
    const char* szLocalAddress = szAddress;
    TRACE_VARIABLE("szLocalAddress", &szLocalAddress, tvtString);
    // Reports from another provider are ignored: the address would not belong to the provider
    // through which this object opens its connections.
    if (szAddress == nullptr || pProvider != m_pProvider) return;
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    CStickyPtr<IAutomaticConnectionHost> host;
    int32_t iCurrentPriority = -1;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDisconnected) return;
        host = m_pHost;
        // Copied under the lock because the log entry below is written after unlocking, when the
        // member may have changed.
        iCurrentPriority = m_iCurrentPriority;
        // 1. A connection is up and this address is not better than it.
        if (!m_setConnectedContexts.empty() && !m_bKeepAll && iRank >= m_iCurrentPriority) {
            // Lower numbers are better. With a current priority of 2, an address of rank 2 or 3
            // ends here, while rank 1 goes on and may replace the connection. The skipped address
            // is not stored: it gets its chance when the last connection ends and the host is
            // asked to check unused addresses again.
            lock.Unlock();
            if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Automatic connection found new lower priority network address");
                message.AddParameter(u"Target Address", m_strServerName);
                AddSource(message, wszInterfaceName, szAddress);
                message.AddParameter(u"Current connection priority", iCurrentPriority);
                message.Log(logger.Get(), kLogLevelNormal);
            }
            return;
        }
    }
    // 2.
    if (!host || host->IsClosing()) return;
    if (!MayReach(szAddress, m_strServerName)) {
        if (IsLogLevelEnabled(logger.Get(), kLogLevelDetail)) {
            CXMLLogMessage message(u"Automatic connection skipping an address that cannot reach the server");
            AddSource(message, wszInterfaceName, szAddress);
            message.AddParameter(u"Target Address", m_strServerName);
            message.Log(logger.Get(), kLogLevelDetail);
        }
        return;
    }
    {
        // Recorded before the search for an existing context, so an address that already has one
        // also counts as reaching the server. TellIfNoAddressMayReach reads this flag to stay
        // silent.
        CMutualExclusionLock lock(m_mutex);
        m_bAddressMayReach = true;
    }
    // 3.
    // The server's TCP port is matched as the remote port, its UDP port as the remote id.
    CStickyPtr<CMessagingConnectionContext> existing;
    if (m_pContexts->FindMatchingContext(m_pProvider, wszInterfaceName, szAddress, m_strServerName.c_str(),
                                         m_dwTCPPort, m_dwUDPPort, existing) != nullptr) {
        // A context still holding resources is worth a normal log entry; one that has none is
        // logged as detail only. Either way its presence in the set blocks a second attempt for
        // the same route.
        const bool bValid = context_queries::HoldsResources(existing.Get());
        const int32_t iLevel = bValid ? kLogLevelNormal : kLogLevelDetail;
        if (IsLogLevelEnabled(logger.Get(), iLevel)) {
            CXMLLogMessage message(u"Automatic connection ignoring existing context");
            AddSource(message, wszInterfaceName, szAddress);
            message.AddParameter(u"Target Address", m_strServerName);
            message.AddParameter(u"Connected", context_queries::IsConnected(existing.Get()));
            message.AddParameter(u"Valid", bValid);
            message.Log(logger.Get(), iLevel);
        }
        return;
    }
    // 4.
    if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Connecting to server");
        AddSource(message, wszInterfaceName, szAddress);
        message.AddParameter(u"Target Address", m_strServerName);
        message.AddParameter(u"Transport", TransportName(m_iTransport));
        message.Log(logger.Get(), kLogLevelNormal);
    }
    // 5-7.
    OpenContext(wszInterfaceName, iType, iRank, szAddress);
}

// Explains in the log why nothing is being attempted. It relies on m_bAddressMayReach, which only
// HandleNewNetworkAddress sets, so it is meaningful only after the known addresses have been
// passed in; called earlier it would report a failure too soon.
void CAutomaticConnection::TellIfNoAddressMayReach() {
    TRACE_FRAME("AC::TNAR");
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDisconnected || m_bAddressMayReach) return;
    }
    if (!IsLogLevelEnabled(logger.Get(), kLogLevelFailure)) return;
    uint32_t dwServer = 0;
    // Picks the reason text. If the server is a loopback address, the rejected local ones were not
    // loopback; otherwise the rejected ones were loopback only.
    const bool bLoopbackServer =
        platform::ParseDottedQuad(m_strServerName.c_str(), &dwServer) && IsLoopback(dwServer);
    CXMLLogMessage message(u"No local address can reach the server: no attempt is made until one comes up");
    message.AddParameter(u"Target Address", m_strServerName);
    const char16_t* wszReason = bLoopbackServer
                                    ? u"no loopback address is up on this machine"
                                    : u"this machine has only loopback addresses, which reach no other host";
    message.AddParameter(u"Reason", wszReason);
    message.Log(logger.Get(), kLogLevelFailure);
}

// Opens one context on the given address, configures it, adds it to the set and starts it. The
// result is false when there is no host or when the transport cannot be prepared; a context that
// had begun to start then has its resources released and is never added to the set. True means the
// attempt is under way, not that it is connected: that is reported later through
// HandleConnectionStateChange.
bool CAutomaticConnection::OpenContext(const char16_t* wszInterfaceName, int32_t iType, int32_t iRank,
                                       const char* szAddress) {
    TRACE_FRAME("AC::OC");
    const CStickyPtr<IAutomaticConnectionHost> host = GetHost();
    if (!host) return false;
    IMessagingProtocolManager* pManager = host->GetMessagingManager();
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    bool bStartAtOnce = false;
    if (m_iTransport == atTCP) {
        CStickyPtr<IInternetConnection> connection = m_pProvider->CreateReliableConnection();
        // Nothing has been started on the context yet, so there are no resources to release and
        // dropping the reference is enough.
        if (!connection) return false;
        // The local side is set before the start call, so that the connection goes out from this
        // address and not from one the system picks.
        connection->SetLocalAddress(szAddress);
        connection->SetLocalInterfaceName(wszInterfaceName);
        context->SetTransport(m_iTransport);
        if (!context->StartTCPClientConnection(pManager, connection.Get(), false, m_strServerName.c_str(), "",
                                               m_dwTCPPort, false, logger.Get(), m_pProvider,
                                               m_iConnectionOption, m_bSecure)) {
            context->ReleaseResources();
            return false;
        }
    } else {
        // The datagram side is opened on the new address's own receiver: the local address is
        // known before the datagram target is prepared (the UDP start clears it).
        if (!context->StartUDPClientConnection(pManager, false, m_strServerName.c_str(), "", m_dwUDPPort,
                                               logger.Get(), m_pProvider, cfBinary)) {
            context->ReleaseResources();
            return false;
        }
        // Must come after StartUDPClientConnection, which clears the address, and before
        // InitPacketSending, which prepares the datagram target from it.
        context->SetLocalAddressText(szAddress);
        context->SetLocalInterfaceName(wszInterfaceName);
        if (!context->InitPacketSending(bStartAtOnce)) {
            context->ReleaseResources();
            return false;  // the datagram target cannot be prepared: this attempt ends silently
        }
        // A secure connection starts its conversation here whether the transport is UDP or any.
        // Without security, only atAny starts the packet stream; plain UDP waits for the last step
        // of this method.
        if (m_bSecure)
            context->StartClientConversation();
        else if (m_iTransport == atAny)
            context->StartPacketStreamForClient();
    }
    // On the TCP path this is where the context itself learns its address and interface, which
    // were so far given only to the connection. On the datagram path it repeats the values set
    // above.
    context->SetLocalAddressText(szAddress);
    context->SetLocalInterfaceName(wszInterfaceName);
    // 6.
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    // The listener, priority and timeouts are set before the context joins the set and is driven,
    // so that its first state report already reaches this object with everything in place.
    context->SetConnectionStateListener(this);
    context_queries::SetPriority(context.Get(), iRank);
    context->SetInterfaceType(iType);
    context->SetTimeouts(host->GetBaseTimeout(), false);
    CStickyPtr<CGuestMonitorChannel> guest;
    {
        CMutualExclusionLock lock(m_mutex);
        // Called under the lock because it passes a bare pointer to the stored copy, which
        // SetMonitorIdentification or Disconnect could otherwise free during the call.
        context->SetMonitorIdentification(m_pMonitorIdentification.get());
        guest = m_pGuestMonitorChannel;
    }
    if (guest) {
        context->SetGuestMonitorId(guest->GetId());
        context->SetOutputStreamBuffer(guest->GetSendBuffer());
        guest->AddUser();
    }
    // Adding comes before RememberOpenedContext, which may have to find this context in the set by
    // its id in order to disconnect it. The rank given here is the priority that
    // HandleConnectionStateChange reads back.
    m_pContexts->AddContext(context.Get(), iRank);
    RememberOpenedContext(context->GetContextId());
    // 7.
    if (m_iTransport == atUDP && !m_bSecure) {
        // Plain UDP starts its conversation only if InitPacketSending said it can begin at once.
        // The other cases get a first scheduler step immediately, so they need not wait for the
        // next period.
        if (bStartAtOnce) context->StartQVXClientConversation();
    } else {
        context->OnSchedulerPeriod();
    }
    return true;
}

// Ends the connection made over an address that has gone. The address map holds connected contexts
// only, so losing an address whose context is still trying changes nothing here. The state is
// updated under the lock and the effects are carried out by DoWork in the calling thread.
void CAutomaticConnection::HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider,
                                                      const char16_t* /*wszInterfaceName*/, int32_t /*iType*/,
                                                      int32_t /*iRank*/, const char* szAddress) {
    TRACE_FRAME("AC::HLAL");
    const char* szLocalAddress = szAddress;
    TRACE_VARIABLE("szLocalAddress", &szLocalAddress, tvtString);
    if (szAddress == nullptr || pProvider != m_pProvider) return;
    SWork work;
    {
        CMutualExclusionLock lock(m_mutex);
        auto it = m_mapByLocalAddress.find(szAddress);
        if (it == m_mapByLocalAddress.end()) return;
        CContextPin context = std::move(it->second);
        m_mapByLocalAddress.erase(it);
        // Removing the id before disconnecting matters: when the context later reports its own
        // end, HandleConnectionStateChange finds no such id and returns, so the observer is told
        // once and the addresses are replayed once.
        if (m_setConnectedContexts.erase((*context)->GetContextId()) != 0) {
            work.disconnect.push_back(context);
            if (m_setConnectedContexts.empty()) {
                work.bNotifyObserver = true;
                work.observed = context;
                work.strObservedAddress = szAddress;
                // Taken before the reset to -1 below, so the observer gets the priority of the
                // connection that was lost.
                work.iObservedPriority = m_iCurrentPriority;
                work.bObservedConnected = false;
                m_iCurrentPriority = -1;
                // Replaying helps only when a single priority is kept, since only then were worse
                // addresses turned away while the connection was up.
                work.bReplay = !m_bKeepAll;
            }
        }
    }
    DoWork(work);
}

// Receives each context's report that it connected or ended and keeps the connected set, the
// address map and the current priority in step. Everything that calls out, such as disconnecting,
// notifying and replaying, is collected in an SWork and deferred, so the reporting context is not
// disconnected from inside its own report. A repeated report changes nothing.
void CAutomaticConnection::HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                                       const char* szLocalAddress, int32_t /*iPriority*/,
                                                       bool bConnected) {
    TRACE_FRAME("AC::HCSC");
    // 1.
    if (pContext == nullptr) return;
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    const std::string strAddress = szLocalAddress != nullptr ? szLocalAddress : "";
    // The context's priority as this object gave it (the set keeps it for contexts without their own).
    const int32_t iPriority = m_pContexts->GetContextPriority(pContext);
    const uint32_t dwId = pContext->GetContextId();
    // Made before the lock: taking the reference touches the context's count.
    const CContextPin pin = Pin(pContext);
    // Declared outside the locked block so that references moved into it are dropped only after
    // the mutex is free.
    SWork work;
    int32_t iPreferred = -1;  // 1: this object chooses for the context, 0: no longer, -1: unchanged
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_pHost || m_bDisconnected) return;
        // A context that is not (or no longer) in the set has no priority of this object's: ignored.
        if (bConnected && iPriority < 0) return;
        if (bConnected) {
            // 2.
            if (!m_setConnectedContexts.empty()) {
                // The same context reporting twice must not count as a newer connection, which
                // would notify the observer again and start another replacement.
                if (m_setConnectedContexts.count(dwId) != 0) return;
                if (!m_bKeepAll) {
                    // The new connection is worse: with 1 in use, a newcomer of 3 is refused. It
                    // never enters the connected set, so its later end report is ignored and the
                    // current state stays as it is.
                    if (m_iCurrentPriority < iPriority) {
                        const int32_t iExisting = m_iCurrentPriority;
                        lock.Unlock();
                        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
                            CXMLLogMessage message(u"Automatic disconnection by priority");
                            message.AddParameter(u"Source Address", strAddress);
                            message.AddParameter(u"Target Address", m_strServerName);
                            message.AddParameter(u"Existing priority", iExisting);
                            message.AddParameter(u"New priority", iPriority);
                            message.Log(logger.Get(), kLogLevelNormal);
                        }
                        SWork refuse;
                        refuse.disconnect.push_back(pin);
                        Defer(std::move(refuse));
                        return;
                    }
                    if (m_iCurrentPriority > iPriority) {
                        // The new connection is better: with 3 in use, a newcomer of 1 pushes out
                        // all the others. Clearing the set at once makes their end reports
                        // harmless, so they cause neither a lost-connection notice nor a replay.
                        // With equal priorities neither branch applies, and the older one is dealt
                        // with by ReplaceByPriority.
                        work.disconnectIds.assign(m_setConnectedContexts.begin(),
                                                  m_setConnectedContexts.end());
                        m_setConnectedContexts.clear();
                        for (auto& [address, dropped] : m_mapByLocalAddress)
                            work.dropped.push_back(std::move(dropped));
                        m_mapByLocalAddress.clear();
                    }
                }
            }
            m_setConnectedContexts.insert(dwId);
            // The map holds one context per local address. A second one on the same address takes
            // over the slot while the first keeps its id in the connected set, so the map can be
            // smaller than the set.
            CContextPin& slot = m_mapByLocalAddress[strAddress];
            if (slot) work.dropped.push_back(std::move(slot));
            slot = pin;
            m_iCurrentPriority = iPriority;
            iPreferred = 1;
            work.bNotifyObserver = true;
            work.observed = pin;
            work.strObservedAddress = strAddress;
            work.iObservedPriority = iPriority;
            work.bObservedConnected = true;
            if (!m_bKeepAll) {
                // Marks the latest winner for ReplaceByPriority. If contexts 7 and 9 connect with
                // equal priority before the queued work runs, the work for 7 sees that 9 is newer
                // and does nothing, and the work for 9 does the replacing. Without this mark each
                // could disconnect the other.
                m_dwNewestId = dwId;
                m_bNewest = true;
                work.keepByPriority = pin;
                work.iPriorityOfKept = iPriority;
                work.strKeptLocalAddress = strAddress;
            }
        } else {
            // 3.
            if (m_setConnectedContexts.erase(dwId) == 0) return;
            // Reached only for a context that was in the connected set; refused, replaced or
            // already forgotten ones have returned above.
            iPreferred = 0;
            auto it = m_mapByLocalAddress.find(strAddress);
            // The slot may meanwhile belong to a newer context on the same address, which must
            // stay.
            if (it != m_mapByLocalAddress.end() && it->second->Get() == pContext) {
                work.dropped.push_back(std::move(it->second));
                m_mapByLocalAddress.erase(it);
            }
            if (m_setConnectedContexts.empty()) {
                work.bNotifyObserver = true;
                work.observed = pin;
                work.strObservedAddress = strAddress;
                work.iObservedPriority = iPriority;
                work.bObservedConnected = false;
                m_iCurrentPriority = -1;
                // With all connections kept, no address was skipped for its priority, so there is
                // nothing to try again.
                work.bReplay = !m_bKeepAll;
            }
        }
        // Counted as pending from the state change on, so that HasPendingWork never misses it.
        if (!work.Empty()) ++m_iRunningWork;
    }
    // The reporting context's own setting, outside this object's lock.
    if (iPreferred == 1) pContext->SetPreferredConnectionProvider(this);
    if (iPreferred == 0) pContext->SetPreferredConnectionProvider(nullptr);
    // The flag tells Defer to take back the count added above under the lock. Empty work was not
    // counted, and Defer returns early for it, so the count stays balanced.
    Defer(std::move(work), true);
}

// Queues work and makes sure exactly one pass will take it: a running pass, an already scheduled
// task, a newly scheduled task, or, without a scheduler, this very call. Work that arrives from
// inside a pass is therefore only appended, which prevents nested passes when a disconnect
// triggers another state report.
void CAutomaticConnection::Defer(SWork&& work, bool bCounted) {
    if (work.Empty()) return;
    const CStickyPtr<IAutomaticConnectionHost> host = GetHost();
    CStickyPtr<IScheduler> scheduler = host ? host->GetAutomaticConnectionScheduler() : nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        m_deferred.push_back(std::move(work));
        // Lowered under the same lock that queues the item, so HasPendingWork cannot see a moment
        // with neither.
        if (bCounted) --m_iRunningWork;  // now counted as queued
        // A pass under way takes it, in order; two passes never run side by side.
        if (m_bWorkRunning) return;
        if (scheduler) {
            if (m_bTaskScheduled) return;
            m_bTaskScheduled = true;
            // Remembered so that Disconnect can remove the task from the scheduler it was given
            // to.
            m_pTaskScheduler = scheduler;
        } else {
            // Claims the pass before unlocking, so another thread that calls Defer now only
            // appends its work.
            m_bWorkRunning = true;
        }
    }
    if (!scheduler) {
        RunQueuedWork();
        return;
    }
    AddRef();  // the queued task's reference, dropped by its run or its abort
    scheduler->Schedule(0, "automatic connection work", &m_taskDeferred, nullptr, nullptr, 0, 0);
}

// Clears the scheduled mark first, so work queued from now on can schedule a new task once no pass
// is running. The reference taken in Defer is released as the very last step, because it may be
// the one keeping this object alive.
void CAutomaticConnection::TaskRunDeferred(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("AC::TRD");
    bool bRun = false;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bTaskScheduled = false;
        m_pTaskScheduler = nullptr;
        bRun = !m_bWorkRunning;  // else the pass under way takes the queued work
        m_bWorkRunning = true;
    }
    if (bRun) RunQueuedWork();
    Release();
}

// Needs m_bWorkRunning to be set by the caller, and clears it itself. It works in batches until
// the queue is empty, keeping the order in which items were queued.
void CAutomaticConnection::RunQueuedWork() {
    for (;;) {
        std::vector<SWork> works;
        {
            CMutualExclusionLock lock(m_mutex);
            if (m_deferred.empty()) {
                // Cleared under the same lock as the empty check. If the two were apart, an item
                // appended in between would rely on a pass that had already ended.
                m_bWorkRunning = false;
                return;
            }
            works.swap(m_deferred);
        }
        for (SWork& work : works) DoWork(work);
        // The pins go here, outside the lock.
    }
}

void CAutomaticConnection::AbortDeferred(IScheduler*, uintptr_t, uintptr_t) {
    TRACE_FRAME("AC::AD");
    // The scheduler is going away (the manager stops): the disconnects are done here rather than lost,
    // but no address is replayed, so nothing new is opened.
    {
        CMutualExclusionLock lock(m_mutex);
        // Also stops ForgetVanishedContexts from asking for a replay later, which clearing the
        // flags of the queued items alone would not do.
        m_bAborted = true;
        for (SWork& work : m_deferred) work.bReplay = false;
    }
    // Shares the normal run, including the release of the task's reference, so that reference is
    // dropped once whether the task runs or is aborted.
    TaskRunDeferred(nullptr, 0, 0, nullptr);
}

// Carries out one item, without holding the lock. The order matters: old connections are closed
// first, then the observer is told, then the replacement by priority is made, and the replay comes
// last so that new attempts start from the settled state.
void CAutomaticConnection::DoWork(SWork& work) {
    TRACE_FRAME("AC::DW");
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    for (const CContextPin& context : work.disconnect) m_pContexts->DisconnectIfMatches(context->Get());
    for (uint32_t dwId : work.disconnectIds) {
        CStickyPtr<CMessagingConnectionContext> context;
        // Only ids were kept for these, so a context that has already left the set is skipped.
        if (m_pContexts->FindContextById(dwId, context) != nullptr) context->Disconnect();
    }
    if (work.bNotifyObserver) {
        CStickyPtr<IConnectionProbe> observer;
        {
            CMutualExclusionLock lock(m_mutex);
            observer = m_pObserver;
        }
        if (observer)
            observer->HandleConnectionStateChange(work.observed->Get(), work.strObservedAddress.c_str(),
                                                  work.iObservedPriority, work.bObservedConnected);
    }
    if (work.keepByPriority) ReplaceByPriority(work, logger.Get());
    if (work.bReplay) {
        const CStickyPtr<IAutomaticConnectionHost> host = GetHost();
        bool bDisconnected = false;
        {
            CMutualExclusionLock lock(m_mutex);
            // Read again here because the object may have been disconnected after the item was
            // queued; a replay would then open contexts that nobody wants.
            bDisconnected = m_bDisconnected;
        }
        if (host && !bDisconnected) host->CheckUnusedLocalAddresses(m_pProvider, this);
    }
}

// Makes the kept connection the only one for this server by having the set disconnect the others
// by priority, then tidies up the ids that disappeared. The tidying also runs when nothing was
// replaced.
void CAutomaticConnection::ReplaceByPriority(const SWork& work, IXMLLogger* pLogger) {
    TRACE_FRAME("AC::RBP");
    CMessagingConnectionContext* pKept = work.keepByPriority->Get();
    const uint32_t dwKept = pKept->GetContextId();
    bool bNewest = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // All of these can have changed since the item was queued: the object disconnected, a
        // newer connection arrived, or the kept one ended. Acting on old information could close
        // the only working connection.
        bNewest = !m_bDisconnected && m_bNewest && m_dwNewestId == dwKept &&
                  m_setConnectedContexts.count(dwKept) != 0;
    }
    // A newer connection's own work replaces this one; a kept context that is gone keeps nothing.
    if (bNewest && m_pContexts->IsMember(pKept) && context_queries::HoldsResources(pKept)) {
        const int32_t iCount = m_pContexts->DisconnectByPriority(
            m_pProvider, work.iPriorityOfKept, m_strServerName.c_str(), m_dwTCPPort, m_dwUDPPort, pKept);
        if (iCount > 0 && IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Connections disconnected by priority");
            message.AddParameter(u"Source Address", work.strKeptLocalAddress);
            message.AddParameter(u"Target Address", m_strServerName);
            message.AddParameter(u"Existing priority", work.iPriorityOfKept);
            message.AddParameter(u"Number of disconnections", iCount);
            message.Log(pLogger, kLogLevelNormal);
        }
    }
    // The contexts disconnected here report nothing: they are forgotten now.
    ForgetVanishedContexts();
}

// Drops connected ids whose contexts have left the set or no longer hold resources. It works in
// three steps, because the set is asked without the lock: copy the ids, look them up, then remove
// them under the lock. If the last connection goes this way, the observer and the replay are
// handled as for a reported end.
void CAutomaticConnection::ForgetVanishedContexts() {
    TRACE_FRAME("AC::FVC");
    std::vector<uint32_t> ids;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDisconnected) return;
        ids.assign(m_setConnectedContexts.begin(), m_setConnectedContexts.end());
    }
    std::vector<uint32_t> vanished;
    for (uint32_t dwId : ids) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (m_pContexts->FindContextById(dwId, context) == nullptr ||
            !context_queries::HoldsResources(context.Get()))
            vanished.push_back(dwId);
    }
    if (vanished.empty()) return;
    // Declared before the lock, so the references moved into it are released after unlocking, on
    // the early return below as well.
    SWork work;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDisconnected) return;
        bool bForgot = false;
        for (uint32_t dwId : vanished) {
            if (m_setConnectedContexts.erase(dwId) == 0) continue;  // its own report came first
            bForgot = true;
            for (auto it = m_mapByLocalAddress.begin(); it != m_mapByLocalAddress.end(); ++it) {
                // The map is keyed by address, so the entry for an id has to be searched for. A
                // context whose slot was taken over by another has none, and then only its id is
                // removed.
                if ((*it->second)->GetContextId() != dwId) continue;
                work.observed = it->second;
                work.strObservedAddress = it->first;
                work.dropped.push_back(std::move(it->second));
                m_mapByLocalAddress.erase(it);
                // The erased iterator must not be advanced, so the loop has to end here.
                break;
            }
        }
        if (!bForgot || !m_setConnectedContexts.empty()) return;
        // The last connection is gone: as when it reports its end.
        work.bNotifyObserver = static_cast<bool>(work.observed);
        // Saved before the reset below, so the observer is told the priority the lost connection
        // had.
        work.iObservedPriority = m_iCurrentPriority;
        work.bObservedConnected = false;
        m_iCurrentPriority = -1;
        work.bReplay = !m_bKeepAll && !m_bAborted;
    }
    // Calling DoWork from here does not recurse without end: this item has no context to keep, so
    // ReplaceByPriority is not entered again.
    DoWork(work);
}

// Final and done once: later calls return at the flag. The members are moved to locals under the
// lock, and the outside calls follow without it. With the flag set and the host gone, the end
// reports caused by the disconnects below are ignored, so the observer hears nothing of them and
// no address is replayed.
void CAutomaticConnection::Disconnect() {
    TRACE_FRAME("AC::Disc");
    CStickyPtr<IAutomaticConnectionHost> host;
    CStickyPtr<IConnectionProbe> observer;
    std::vector<uint32_t> ids;
    std::map<std::string, CContextPin> byAddress;
    CStickyPtr<IScheduler> scheduler;
    CStickyPtr<CGuestMonitorChannel> guest;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bDisconnected) return;
        m_bDisconnected = true;
        host = std::move(m_pHost);
        guest = std::move(m_pGuestMonitorChannel);
        observer = std::move(m_pObserver);
        std::set<uint32_t> all = m_setConnectedContexts;
        // Opened contexts that are not connected yet are included, since they would otherwise go
        // on trying. Using a set merges ids that are in both, so each context is disconnected
        // once.
        all.insert(m_setOpenedContexts.begin(), m_setOpenedContexts.end());
        ids.assign(all.begin(), all.end());
        m_setConnectedContexts.clear();
        m_setOpenedContexts.clear();
        byAddress.swap(m_mapByLocalAddress);
        m_pMonitorIdentification.reset();
        m_iCurrentPriority = -1;
        scheduler = m_pTaskScheduler;
    }
    // Keep this object alive while the pending task is removed (its abort may drop the last reference
    // that is not the caller's).
    if (scheduler && scheduler->RemoveTask(&m_taskDeferred, nullptr) == 0) {
        // Not queued any more: it is running or ran; nothing else to do.
    }
    // Needs both the host and the channel, which is why they are moved out together above and kept
    // in locals until here.
    if (host && guest) host->ReleaseGuestMonitorChannel(guest.Get());
    if (host) host->RemoveAddressChangesListener(m_pProvider, this);
    for (uint32_t dwId : ids) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (m_pContexts->FindContextById(dwId, context) != nullptr) context->Disconnect();
    }
    // `byAddress`, `observer` and `host` drop their references here.
}

// Chooses which connected context should carry output. With fewer than two addresses in the map
// there is no choice: pCurrent is returned and `holder` is left as it was. Otherwise `holder` owns
// the returned context, so the caller must keep it for as long as it uses the pointer.
CMessagingConnectionContext* CAutomaticConnection::GetPreferredConnectionContext(
    CMessagingConnectionContext* pCurrent, CStickyPtr<CMessagingConnectionContext>& holder) {
    TRACE_FRAME("AC::GPCC");
    std::vector<CContextPin> contexts;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_mapByLocalAddress.size() < 2) return pCurrent;
        for (const auto& [address, context] : m_mapByLocalAddress) contexts.push_back(context);
    }
    // Built in the same order as `contexts`, because the chosen index is used for both lists.
    std::vector<SConnectionLoad> loads;
    loads.reserve(contexts.size());
    for (const auto& context : contexts)
        loads.push_back({(*context)->GetCurrentWriteQueueLength(), (*context)->GetLastRoundTripTime(),
                         (*context)->GetOutputQueueDelayTime()});
    const char* szStage = nullptr;
    holder = contexts[ChooseMostAppropriate(loads, &szStage)]->Get();
    return holder.Get();
}

// Picks the index of the least loaded connection by the best measure available: round trip plus
// queue delay if any delay is known, else queue length weighted by round trip, else a random one.
// Ties go to the lowest index. An empty list gives 0, which is not a valid index, so callers must
// check for that themselves. The stage name tells which rule was used.
size_t CAutomaticConnection::ChooseMostAppropriate(const std::vector<SConnectionLoad>& loads,
                                                   const char** pszStage) {
    TRACE_FRAME("LACM::GMAC");
    const char* szStage = "get-variables";
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    if (loads.empty()) {
        if (pszStage != nullptr) *pszStage = szStage;
        return 0;
    }
    int64_t llSmallestRoundTrip = 0;
    bool bAnyRoundTrip = false;
    bool bAnyQueue = false;
    bool bDelayKnown = false;
    for (const SConnectionLoad& load : loads) {
        if (load.iWriteQueueLength > 0) bAnyQueue = true;
        if (load.llRoundTripTimeUs > 0) {
            if (!bAnyRoundTrip || load.llRoundTripTimeUs < llSmallestRoundTrip)
                llSmallestRoundTrip = load.llRoundTripTimeUs;
            bAnyRoundTrip = true;
        }
        if (load.llOutputQueueDelay > 0) {
            bDelayKnown = true;
            // One known delay settles which rule applies, and that rule uses none of the other
            // values gathered here, so the scan can stop.
            break;
        }
    }
    // The shift scales microseconds down before they are multiplied. The limit 0x200000 is 2097152
    // us, about 2.1 s: at or below it round trips are divided by 1024, above it by 1048576. The
    // smallest round trip decides, so all connections are scaled alike.
    const int iShift = llSmallestRoundTrip > kLargeRoundTripUs ? 20 : 10;
    size_t chosen = 0;
    if (bDelayKnown) {
        szStage = "queue-delay-time";
        int64_t llBest = 0;
        for (size_t i = 0; i < loads.size(); ++i) {
            // For example, 40000 + 5000 = 45000 beats 30000 + 20000 = 50000, although the second
            // has the shorter round trip. A connection with no known delay is judged by its round
            // trip alone.
            const int64_t llSum = loads[i].llRoundTripTimeUs + loads[i].llOutputQueueDelay;
            if (i == 0 || llSum < llBest) {
                llBest = llSum;
                chosen = i;
            }
        }
    } else if (bAnyQueue) {
        szStage = "queue-delay-size";
        int32_t iBest = 0;
        for (size_t i = 0; i < loads.size(); ++i) {
            int64_t llWeight = loads[i].iWriteQueueLength;
            // With a round trip of 50000 us, a queue of 100 weighs 100 * 48 = 4800; a queue of 300
            // at 10000 us weighs 300 * 9 = 2700 and wins. If no round trip is known, the queue
            // lengths are compared directly.
            if (bAnyRoundTrip) llWeight *= loads[i].llRoundTripTimeUs >> iShift;
            const int32_t iWeight = static_cast<int32_t>(llWeight);
            if (i == 0 || iWeight < iBest) {
                iBest = iWeight;
                chosen = i;
            }
        }
    } else {
        szStage = "random-connection";
        // No queue and no delay anywhere: a random pick spreads the output instead of always
        // favouring the first address.
        chosen = static_cast<size_t>(GetActiveRandomizer()->Random()) % loads.size();
    }
    if (pszStage != nullptr) *pszStage = szStage;
    return chosen;
}

// Averages the queue status of the mapped contexts, read after the lock is released. Values
// outside 0 to 1 are left out of both the sum and the count: 0.2, 0.6 and -1 give 0.4. With no
// usable value the result is -1, which cannot be mistaken for an average.
double CAutomaticConnection::GetAverageQueueSize() {
    TRACE_FRAME("LACM::GAQS");
    std::vector<CContextPin> contexts;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [address, context] : m_mapByLocalAddress) contexts.push_back(context);
    }
    double dSum = 0.0;
    int32_t iCount = 0;
    for (const auto& context : contexts) {
        const double dRatio = (*context)->GetQueueStatus();
        if (dRatio >= 0.0 && dRatio <= 1.0) {
            dSum += dRatio;
            ++iCount;
        }
    }
    return iCount == 0 ? -1.0 : dSum / iCount;
}

// The result is the smallest delay among the mapped contexts, not a total: 30, 10 and 20 give 10.
// That is the delay of the least delayed connection. Without connections it is 0, the same as for
// a connection that reports no delay.
int64_t CAutomaticConnection::GetSumOfQueueDelayTimes() {
    TRACE_FRAME("LACM::GSOQDT");
    std::vector<CContextPin> contexts;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [address, context] : m_mapByLocalAddress) contexts.push_back(context);
    }
    int64_t llSmallest = 0;
    bool bAny = false;
    for (const auto& context : contexts) {
        const int64_t llDelay = (*context)->GetOutputQueueDelayTime();
        if (!bAny || llDelay < llSmallest) llSmallest = llDelay;
        bAny = true;
    }
    return llSmallest;
}

// Counts local addresses, not contexts: two connected contexts on one address count as one here
// and as two in GetConnectedCount.
int32_t CAutomaticConnection::GetConnectionsCount() {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_mapByLocalAddress.size());
}

// Gives -1 while nothing is connected; otherwise the priority of the connection accepted last,
// where a lower number is better.
int32_t CAutomaticConnection::GetCurrentPriority() {
    CMutualExclusionLock lock(m_mutex);
    return m_iCurrentPriority;
}

size_t CAutomaticConnection::GetConnectedCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_setConnectedContexts.size();
}

// Covers each stage an item passes through: counted but not queued yet, queued, waiting for the
// scheduled task, and being run by a pass. Leaving one out would let a caller see a false idle
// moment in between.
bool CAutomaticConnection::HasPendingWork() {
    CMutualExclusionLock lock(m_mutex);
    return m_bTaskScheduled || m_bWorkRunning || m_iRunningWork > 0 || !m_deferred.empty();
}

// True when some connected context other than the given one exists. The given context need not be
// connected itself; null gives false.
bool CAutomaticConnection::IsReachedThroughAnother(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr) return false;
    const uint32_t dwId = pContext->GetContextId();
    CMutualExclusionLock lock(m_mutex);
    for (uint32_t dwConnected : m_setConnectedContexts)
        if (dwConnected != dwId) return true;
    return false;
}

// Records a context this object opened, so that Disconnect can end it even if it never connected.
// Ids that have left the context set are removed on the way; the lookups are made on a copy,
// between two short locks.
void CAutomaticConnection::RememberOpenedContext(uint32_t dwContextId) {
    std::vector<uint32_t> ids;
    {
        CMutualExclusionLock lock(m_mutex);
        ids.assign(m_setOpenedContexts.begin(), m_setOpenedContexts.end());
    }
    // Contexts the set dropped (ended, replaced) are forgotten, so that the set stays as small as the
    // contexts that may still reconnect.
    std::vector<uint32_t> gone;
    for (uint32_t dwId : ids) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (m_pContexts->FindContextById(dwId, context) == nullptr) gone.push_back(dwId);
    }
    bool bDisconnected = false;
    {
        CMutualExclusionLock lock(m_mutex);
        for (uint32_t dwId : gone) m_setOpenedContexts.erase(dwId);
        // Read under the same lock as the insertion. Either the id is stored in time for
        // Disconnect to collect it, or the flag is seen here and the context is disconnected
        // below; no order of events leaves it running.
        bDisconnected = m_bDisconnected;
        if (!bDisconnected) m_setOpenedContexts.insert(dwContextId);
    }
    // Opened while this object was being disconnected: it must not stay behind trying.
    if (bDisconnected) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (m_pContexts->FindContextById(dwContextId, context) != nullptr) context->Disconnect();
    }
}

// False for a context that is still trying, as well as for one that was refused or replaced, even
// if it has not finished closing.
bool CAutomaticConnection::IsConnectedContextId(uint32_t dwContextId) {
    CMutualExclusionLock lock(m_mutex);
    return m_setConnectedContexts.count(dwContextId) != 0;
}
