// Accessors and one-line forwarders of the manager.
#include "foundation/TraceFrame.h"
#include "network/ManagementPollingThread.h"
#include "network/NetworkProvidersMap.h"
#include "platform/Clock.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/manager/ManagerCollections.h"
#include "server/packets/PacketRelayState.h"

// May return null, which PollScheduler allows for; the manager keeps its own reference.
IScheduler* CMessagingProtocolManagement::GetScheduler() {
    return m_pScheduler.Get();
}

IScheduler* CMessagingProtocolManagement::GetStorageScheduler() {
    // Storage work shares the general scheduler when no separate one is set, so a caller gets null
    // only when both are missing.
    return m_pStorageScheduler ? m_pStorageScheduler.Get() : m_pScheduler.Get();
}

IScheduler* CMessagingProtocolManagement::GetTaskScheduler() {
    // No scheduler provider is set in this program.
    return m_pScheduler.Get();
}

int64_t CMessagingProtocolManagement::GetCurrentTime() {
    // Microseconds of a monotonic clock: fit for measuring intervals, not for showing a date or
    // time of day.
    return platform::MonotonicMicroseconds();
}

void CMessagingProtocolManagement::PollScheduler() {
    if (m_pScheduler) m_pScheduler->Poll();
}

int32_t CMessagingProtocolManagement::GetNumberOfPollingThreads() {
    CMutualExclusionLock lock(m_mutexPolling);
    // Never below one, so a caller may divide by it or size something with it even before a thread
    // has started: 0 and 1 both give 1, 4 gives 4.
    return m_iPollingThreadsStarted > 1 ? m_iPollingThreadsStarted : 1;
}

int32_t CMessagingProtocolManagement::GetNumberOfFreePackets() {
    // Counts only what lies free in the pool; GetNumberOfAvailablePackets adds the reserved
    // packets to this. Without a pool the answer is 0.
    return m_pBinaryPacketsPool ? m_pBinaryPacketsPool->GetAvailableCount() : 0;
}

int32_t CMessagingProtocolManagement::GetNumberOfAvailablePackets() {
    if (!m_pBinaryPacketsPool) return 0;
    // Reserved media packets count too: a short pool takes them back (the pool lock guards the map).
    CMutualExclusionLock lock(m_mutexPackets);
    // The relay state is optional and counts as no reservations when absent. With 40 packets free
    // and 12 reserved the result is 52.
    const size_t reserved = m_pPacketRelay ? m_pPacketRelay->reserved.size() : 0;
    return m_pBinaryPacketsPool->GetAvailableCount() + static_cast<int32_t>(reserved);
}

void CMessagingProtocolManagement::AccumulateMediaCounters(uint32_t dwBytes, bool bFlagA, bool bFlagB,
                                                           bool bFlagC) {
    // Each counter is atomic by itself, but the four are not updated as one: a reader may see the
    // bytes of a call before its flags. A call with 1500 bytes and the flags true, false, true
    // adds 1500, 1, 0 and 1.
    m_aiMediaCounters[0].fetch_add(dwBytes, std::memory_order_relaxed);
    m_aiMediaCounters[1].fetch_add(bFlagA ? 1 : 0, std::memory_order_relaxed);
    m_aiMediaCounters[2].fetch_add(bFlagB ? 1 : 0, std::memory_order_relaxed);
    m_aiMediaCounters[3].fetch_add(bFlagC ? 1 : 0, std::memory_order_relaxed);
}

ICaptureDeviceHandler* CMessagingProtocolManagement::FindLocalDeviceHandler(
    int32_t iDeviceId, CStickyPtr<ICaptureDeviceHandler>& holder) {
    // Cleared first, so that a holder used before can't pass off its old device as the one found.
    // The raw pointer returned is the holder's own, so the caller keeps the holder for as long as
    // it uses the pointer.
    holder = nullptr;
    if (m_pDeviceHandlers) FindDeviceHandler(m_pDeviceHandlers.get(), iDeviceId, holder);
    return holder.Get();
}

bool CMessagingProtocolManagement::IsLocalDevice(int32_t iDeviceId) {
    CStickyPtr<ICaptureDeviceHandler> holder;
    // The local holder is gone on return, so the answer describes the moment of the call; code
    // that goes on to use the handler needs FindLocalDeviceHandler and its own holder.
    return FindLocalDeviceHandler(iDeviceId, holder) != nullptr;
}

bool CMessagingProtocolManagement::IsDeviceKnown(int32_t iDeviceId) {
    // Local handlers are asked first; the channels map is consulted only when none of them has the
    // id.
    return IsLocalDevice(iDeviceId) || (m_pDeviceChannels && m_pDeviceChannels->HasDevice(iDeviceId));
}

// Looks among the local handlers, then among the device channels, so an id present in both yields
// the handler. The result stays valid through the caller's holder.
ISticky* CMessagingProtocolManagement::FindDevice(int32_t iDeviceId, bool* pbLocal,
                                                  CStickyPtr<ISticky>& holder) {
    holder = nullptr;
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (FindLocalDeviceHandler(iDeviceId, handler) != nullptr) {
        if (pbLocal != nullptr) *pbLocal = true;
        holder = AsSticky(handler.Get());
        return holder.Get();
    }
    // False is also what an unknown device gets, so the flag means something only when the
    // returned pointer is not null.
    if (pbLocal != nullptr) *pbLocal = false;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels && m_pDeviceChannels->FindDevice(iDeviceId, channel) != nullptr) holder = channel.Get();
    return holder.Get();
}

bool CMessagingProtocolManagement::GetDeviceLocation(int32_t iDeviceId, SDeviceLocation* pLocation) {
    // On this path the caller's location is left untouched, so it must not be read after a false
    // result.
    if (pLocation == nullptr || !m_pDeviceLocations) return false;
    return m_pDeviceLocations->GetDeviceLocation(iDeviceId, *pLocation);
}

CMessagingConnectionContext* CMessagingProtocolManagement::FindConnectionContextById(
    uint32_t dwId, CStickyPtr<CMessagingConnectionContext>& holder) {
    // Emptied before the set is checked, so a null result never leaves an earlier conversation in
    // the holder.
    holder = nullptr;
    if (!m_pConnectionContextsSet) return nullptr;
    return FindContextById(m_pConnectionContextsSet.get(), dwId, holder);
}

void CMessagingProtocolManagement::RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe) {
    // A probe handed over while there is no contexts set is dropped, not kept for later;
    // registration has to follow the set's creation.
    if (m_pConnectionContextsSet && pProbe != nullptr) AddCountProbe(m_pConnectionContextsSet.get(), pProbe);
}

void CMessagingProtocolManagement::UnregisterActiveConnectionsCountProbe(
    IActiveConnectionsCountProbe* pProbe) {
    if (m_pConnectionContextsSet && pProbe != nullptr)
        RemoveCountProbe(m_pConnectionContextsSet.get(), pProbe);
}

void CMessagingProtocolManagement::CheckUnusedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                             INetworkAddressChangesListener* pListener) {
    // Both pointers are needed; with either one missing the listener is simply not called.
    if (m_pNetworkProvidersMap && pProvider != nullptr && pListener != nullptr) {
        m_pNetworkProvidersMap->CallUponLocalAddresses(pProvider, pListener);
    }
}

CStickyPtr<IPacketsSender> CMessagingProtocolManagement::OpenPacketsReceiver(
    INetworkConnectionsProvider* pProvider, const char* szLocalAddress, uint32_t dwPort) {
    TRACE_FRAME("MPM::OPR");
    // Null is the failure result of each path here, so callers test the returned sender before
    // using it.
    if (!m_pNetworkProvidersMap || pProvider == nullptr) return nullptr;
    // Any port: the receiver already listening is shared (starting another would close it and cut
    // the conversations it carries); a listener starts only when there is none.
    if (dwPort == 0) {
        // The listener has to exist before the sender is created on the same provider and address.
        if (!m_pNetworkProvidersMap->FindOrAddPacketsReceiver(pProvider, nullptr, szLocalAddress, this))
            return nullptr;
        return m_pNetworkProvidersMap->CreateSender(pProvider, nullptr, szLocalAddress);
    }
    // The asked port is already listened on (a conversation's datagram side that arrived there): that
    // listener is shared as well; starting it again would close it under the conversations it carries.
    if (m_pNetworkProvidersMap->GetDatagramListenerPortForAddress(pProvider, nullptr, szLocalAddress) == dwPort)
        return m_pNetworkProvidersMap->CreateSender(pProvider, nullptr, szLocalAddress);
    uint32_t dwListenPort = dwPort;
    // Reached only for a specific port that is not the one already listened on: with a listener on
    // 5000, asking for 5000 returned above, while asking for 5002 starts a listener here.
    if (!m_pNetworkProvidersMap->StartDatagramListener(pProvider, nullptr, szLocalAddress, dwListenPort,
                                                       this)) {
        return nullptr;
    }
    return m_pNetworkProvidersMap->CreateSender(pProvider, nullptr, szLocalAddress);
}

void CMessagingProtocolManagement::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                                INetworkAddressChangesListener* pListener) {
    if (m_pNetworkProvidersMap) m_pNetworkProvidersMap->RemoveAddressChangesListener(pProvider, pListener);
}

int32_t CMessagingProtocolManagement::GetListeningTCPPort() {
    CStickyPtr<IConnectionsListener> server;
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        // Only the reference is copied under the lock. The port is asked for after it is released,
        // so the listener is never called with m_mutexGeneral held, and the copy keeps it alive if
        // the member is replaced meanwhile.
        server = m_pConnectionsServer;
    }
    // -1 means no TCP listener is set.
    return server ? server->GetListeningPort() : -1;
}

int32_t CMessagingProtocolManagement::GetDefaultFileAccessLevel(CMessagingConnectionContext* pContext) {
    // Before Initialize only the server itself and the conversations this side opened are trusted.
    if (!m_pAccessLists || !m_pAccessProfile)
        return pContext == nullptr || !IsServerSideContext(pContext) ? 8 : 1;
    // No conversation means the server itself is asking; the rule is told so by a null access
    // description.
    if (pContext == nullptr)
        return GetConversationDefaultFileAccessLevel(nullptr, *m_pAccessLists, *m_pAccessProfile);
    // Declared outside the call, so that whatever channel the description finds is still held
    // while the level is worked out.
    CStickyPtr<CMonitorChannel> channel;
    const SConversationAccess access = DescribeConversationAccess(pContext, channel);
    return GetConversationDefaultFileAccessLevel(&access, *m_pAccessLists, *m_pAccessProfile);
}

bool CMessagingProtocolManagement::IsDeviceAccessAllowed(int32_t iDeviceId,
                                                         CMessagingConnectionContext* pContext,
                                                         int32_t iLevel) {
    // Without the lists neither the device nor iLevel is looked at: the server itself and
    // conversations it opened are allowed, and an accepted conversation is refused at every level.
    if (!m_pAccessLists || !m_pAccessProfile) return pContext == nullptr || !IsServerSideContext(pContext);
    if (pContext == nullptr)
        return IsConversationDeviceAccessAllowed(iDeviceId, nullptr, iLevel, *m_pAccessLists,
                                                 *m_pAccessProfile);
    CStickyPtr<CMonitorChannel> channel;
    // The conversation is described anew on each call, so nothing is cached here and a change in
    // its access shows at the next question.
    const SConversationAccess access = DescribeConversationAccess(pContext, channel);
    return IsConversationDeviceAccessAllowed(iDeviceId, &access, iLevel, *m_pAccessLists, *m_pAccessProfile);
}

int32_t CMessagingProtocolManagement::GetDeviceAccessLevel(int32_t iDeviceId,
                                                           CMessagingConnectionContext* pContext) {
    // The same fallback as GetDefaultFileAccessLevel: 8 without a conversation or for one this
    // side opened, 1 for an accepted one, whatever the device.
    if (!m_pAccessLists || !m_pAccessProfile)
        return pContext == nullptr || !IsServerSideContext(pContext) ? 8 : 1;
    if (pContext == nullptr)
        return GetConversationDeviceAccessLevel(iDeviceId, nullptr, *m_pAccessLists, *m_pAccessProfile);
    CStickyPtr<CMonitorChannel> channel;
    const SConversationAccess access = DescribeConversationAccess(pContext, channel);
    // Takes the same inputs as IsDeviceAccessAllowed but returns the level itself, for callers
    // that compare it on their own.
    return GetConversationDeviceAccessLevel(iDeviceId, &access, *m_pAccessLists, *m_pAccessProfile);
}
