// The monitor channels wired into the manager: the map, the conversation adapter the channels send
// through, the per-conversation monitor state and the access view of a conversation.
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/messages/MonitorConversation.h"
#include "server/messages/MonitorStreams.h"
#include "server/messages/MonitorSide.h"

namespace {

// Keeps one CConversationMonitorState per conversation, keyed by context id, beside the map of
// monitor channels, and answers the manager's questions about both. The states, their mutex and
// the count of states with relay off live in m_pMonitorSide, which InitializeMonitorChannels must
// build first; until then the queries give default answers and the setters do nothing. A periodic
// sweep clears what belongs to contexts that can no longer be found, while
// ReleaseConversationMonitorState does the same at once for one conversation.
// ReleaseMonitorChannels empties everything but keeps m_pMonitorSide itself.
constexpr int64_t kMonitorSweepPeriodUs = 1'000'000;  // the sweep of monitors whose conversation went

}  // namespace

bool CManagerMonitorChannelHost::SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command,
                                                                  bool bSendFlag) {
    return m_pManager->SendCommandToDeviceFromComponent(command, bSendFlag);
}

// The channels know only IMonitorConversation, so both ends are unwrapped to their contexts before
// the manager joins them. With either end null nothing is connected.
void CManagerMonitorChannelHost::ConnectPeers(IMonitorConversation* pFirst, IMonitorConversation* pSecond) {
    if (pFirst == nullptr || pSecond == nullptr) return;
    m_pManager->ConnectPeers(pFirst->GetContext(), pSecond->GetContext());
}

// Id 0 stands for no conversation and never gets an entry, even with bCreate. The look-up and the
// insertion share one lock, so two threads asking for the same new id get the same state. The
// returned pointer keeps the state alive after DropState has taken it off the list.
CStickyPtr<CConversationMonitorState> CMessagingProtocolManagement::SMonitorSide::FindState(
    uint32_t dwContextId, bool bCreate) {
    CStickyPtr<CConversationMonitorState> state;
    if (dwContextId == 0) return state;
    CMutualExclusionLock lock(mutexStates);
    auto found = states.find(dwContextId);
    if (found != states.end()) {
        state = found->second;
    } else if (bCreate) {
        state = MakeSticky<CConversationMonitorState>();
        states.emplace(dwContextId, state);
    }
    return state;
}

void CMessagingProtocolManagement::SMonitorSide::DropState(uint32_t dwContextId) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is free
    // again before the last reference may go.
    CStickyPtr<CConversationMonitorState> dropped;  // released after the lock
    CMutualExclusionLock lock(mutexStates);
    auto found = states.find(dwContextId);
    if (found == states.end()) return;
    dropped = std::move(found->second);
    states.erase(found);
    // A listed state with its relay off is part of iRelayOffStates and must leave the count with
    // its entry. Otherwise the count would never return to 0 and IsContextRelayEnabled would lose
    // its short way out.
    if (dropped && !dropped->bRelay.load()) iRelayOffStates.fetch_sub(1, std::memory_order_release);
}

void CMessagingProtocolManagement::InitializeMonitorChannels() {
    TRACE_FRAME("MPM::IMC");
    m_pMonitorSide = std::make_shared<SMonitorSide>(this);
    // The access lists and the access profile are dereferenced here, so both must exist before
    // this call.
    m_pMonitorSide->pMap = std::make_unique<CMonitorChannelsMap>(*m_pAccessLists, *m_pAccessProfile);
    // Without a scheduler there is no periodic sweep. The manager travels as an integer in the
    // first context argument, which MonitorChannelsSweepTask casts back.
    if (m_pScheduler)
        m_pScheduler->Schedule(kMonitorSweepPeriodUs, "monitor channels sweep", nullptr,
                               &CMessagingProtocolManagement::MonitorChannelsSweepTask, nullptr,
                               reinterpret_cast<uintptr_t>(this), 0);
}

void CMessagingProtocolManagement::MonitorChannelsSweepTask(IScheduler*, uintptr_t context1, uintptr_t,
                                                            bool* pbReschedule) {
    auto* pManager = reinterpret_cast<CMessagingProtocolManagement*>(context1);
    if (pManager->IsReleased()) return;  // not rescheduled: the manager is going
    pManager->SweepMonitorChannels();
    *pbReschedule = true;
}

void CMessagingProtocolManagement::SweepMonitorChannels() {
    TRACE_FRAME("MPM::SMC");
    if (!m_pMonitorSide) return;
    if (!m_pMonitorSide->pMap) return;
    // The holder keeps a found context counted only while the lambda runs; callers use just the
    // yes or no.
    auto isGone = [this](uint32_t dwContextId) {
        CStickyPtr<CMessagingConnectionContext> holder;
        return dwContextId == 0 || FindConnectionContextById(dwContextId, holder) == nullptr;
    };
    // Works on a snapshot, since LeaveMonitorChannel changes the map during the loop. A channel
    // without a conversation, or whose conversation has no context, is treated like one whose
    // context is gone.
    for (const CStickyPtr<CMonitorChannel>& channel : m_pMonitorSide->pMap->GetSnapshot()) {
        CStickyPtr<IMonitorConversation> conversation;
        channel->GetConnectionContext(conversation);
        CMessagingConnectionContext* pContext = conversation ? conversation->GetContext() : nullptr;
        if (pContext != nullptr && !isGone(pContext->GetContextId())) continue;
        if (m_pMonitorSide->pMap->LeaveMonitorChannel(channel->GetMonitorId(), &m_pMonitorSide->host))
            LeaveMonitorStreams(this, channel->GetMonitorId());
        // The conversation object holds its context counted, so the channel has to let go of it
        // before the context can be freed.
        channel->SetConnectionContext(nullptr);
    }
    ResendParkedDeviceStatuses(m_pMonitorSide->pMap.get());
    // The ids are copied first because DropState takes mutexStates itself and erases from the very
    // map this loop walks. The context look-ups then also run without that lock.
    std::vector<uint32_t> ids;
    {
        CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
        for (const auto& entry : m_pMonitorSide->states) ids.push_back(entry.first);
    }
    for (uint32_t dwId : ids)
        if (isGone(dwId)) m_pMonitorSide->DropState(dwId);
}

void CMessagingProtocolManagement::ReleaseMonitorChannels() {
    TRACE_FRAME("MPM::RMC");
    if (!m_pMonitorSide) return;
    if (m_pMonitorSide->pMap) m_pMonitorSide->pMap->LeaveAllMonitors();
    // The states are swapped into this local and released after the inner block, outside the lock.
    // The count is zeroed under the same lock as the swap, so it matches the emptied map.
    std::map<uint32_t, CStickyPtr<CConversationMonitorState>> states;
    {
        CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
        states.swap(m_pMonitorSide->states);
        m_pMonitorSide->iRelayOffStates.store(0, std::memory_order_release);
    }
}

void CMessagingProtocolManagement::ReleaseConversationMonitorState(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::RCMS");
    if (pContext == nullptr) return;
    CStickyPtr<IConversationMonitorChannel> bound;
    pContext->GetMonitorChannel(bound);
    auto* pChannel = dynamic_cast<CMonitorChannel*>(bound.Get());
    if (pChannel != nullptr && m_pMonitorSide && m_pMonitorSide->pMap) {
        const int32_t iMonitorId = pChannel->GetMonitorId();
        // Only the map's own channel under that id leaves (a replaced one is already gone).
        CStickyPtr<CMonitorChannel> inMap;
        if (m_pMonitorSide->pMap->FindMonitorChannel(iMonitorId, inMap) == pChannel &&
            m_pMonitorSide->pMap->LeaveMonitorChannel(iMonitorId, &m_pMonitorSide->host)) {
            // Its streams lose it as a target; a stream nobody watches any more stops at its device.
            LeaveMonitorStreams(this, iMonitorId);
        }
        // Done for a replaced channel too: it may have left the map, but it can still hold this
        // conversation.
        pChannel->SetConnectionContext(nullptr);
    }
    pContext->SetMonitorChannel(nullptr);
    // Runs even if nobody logged in here, since SetContextRelayEnabled and
    // MarkContextOpenedForPeer create states as well.
    if (m_pMonitorSide) m_pMonitorSide->DropState(pContext->GetContextId());
}

// The map stays owned by m_pMonitorSide; callers get a plain pointer, null before
// InitializeMonitorChannels.
CMonitorChannelsMap* CMessagingProtocolManagement::GetMonitorChannelsMap() const {
    return m_pMonitorSide ? m_pMonitorSide->pMap.get() : nullptr;
}

// The returned pointer is only as good as the holder, which keeps the channel counted once the
// local reference is gone. A bound channel of another type gives null, like no channel at all.
CMonitorChannel* CMessagingProtocolManagement::GetContextMonitorChannel(CMessagingConnectionContext* pContext,
                                                                        CStickyPtr<CMonitorChannel>& holder) {
    holder = nullptr;
    if (pContext == nullptr) return nullptr;
    CStickyPtr<IConversationMonitorChannel> bound;
    pContext->GetMonitorChannel(bound);
    holder = dynamic_cast<CMonitorChannel*>(bound.Get());
    return holder.Get();
}

bool CMessagingProtocolManagement::IsContextRelayEnabled(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || !m_pMonitorSide) return false;
    // Every message asks: while no conversation has its relay off, the answer needs no look-up.
    if (m_pMonitorSide->iRelayOffStates.load(std::memory_order_acquire) == 0) return true;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    // A conversation without a state has its relay on, so with a count of 1 every other
    // conversation still answers true, only after a look-up.
    return !state || state->bRelay.load();
}

void CMessagingProtocolManagement::SetContextRelayEnabled(CMessagingConnectionContext* pContext,
                                                          bool bEnabled) {
    if (pContext == nullptr || !m_pMonitorSide) return;
    const uint32_t dwContextId = pContext->GetContextId();
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(dwContextId, true);
    if (!state) return;
    SMonitorSide& side = *m_pMonitorSide;
    CMutualExclusionLock lock(side.mutexStates);
    // Only a real change touches the count: turning a relay off moves it from 0 to 1, and turning
    // it off again finds false already stored and returns here.
    if (state->bRelay.exchange(bEnabled) == bEnabled) return;
    // Counted only while listed: a state dropped since it was found counts no more.
    const auto found = side.states.find(dwContextId);
    // The pointers are compared as well as the id, because a new state may have been listed under
    // the same id since FindState released the lock.
    if (found != side.states.end() && found->second.Get() == state.Get())
        side.iRelayOffStates.fetch_add(bEnabled ? -1 : 1, std::memory_order_release);
}

int32_t CMessagingProtocolManagement::GetContextRemoteMonitorId(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || !m_pMonitorSide) return 0;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    return state ? state->iRemoteMonitorId.load() : 0;
}

bool CMessagingProtocolManagement::IsContextReady(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || !m_pMonitorSide) return false;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    // Unlike the relay flag, a missing state means no here: a conversation is not ready until its
    // state says so.
    return state && state->bReady.load();
}

void CMessagingProtocolManagement::MarkContextOpenedForPeer(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || !m_pMonitorSide) return;
    // Creates the state if needed, so that the mark is there for ClassifyMonitorConversation,
    // which then answers Remote whatever the peer's address.
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), true);
    if (state) state->bOpenedForPeer.store(true);
}

SConversationAccess CMessagingProtocolManagement::DescribeConversationAccess(
    CMessagingConnectionContext* pContext, CStickyPtr<CMonitorChannel>& holder) {
    SConversationAccess access;
    holder = nullptr;
    if (pContext == nullptr) return access;
    CStickyPtr<CConversationMonitorState> state;
    // Looked up without creating, so describing a conversation leaves no entry behind; the
    // classification accepts a null state.
    if (m_pMonitorSide) state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    access.eClass = ClassifyMonitorConversation(pContext, state.Get(), GetServersAddress().c_str());
    access.pMonitorChannel = GetContextMonitorChannel(pContext, holder);
    return access;
}
