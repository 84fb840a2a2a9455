#include "network/SocketHandlersManager.h"

#include <algorithm>

#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "network/OutputGathering.h"
#include "platform/Clock.h"
#include "platform/ErrorCodes.h"
#include "platform/Thread.h"

namespace {
constexpr int kReadyPerWait = 256;  // reports taken from one system wait; the rest come at the next
constexpr short kErrorEvents = platform::kPollError | platform::kPollHangUp | POLLNVAL;
constexpr uint32_t kListFlags =
    SSocketHandlerRecord::kInInputList | SSocketHandlerRecord::kInOutputList | SSocketHandlerRecord::kInErrorList;
}  // namespace

// What one waiting thread keeps between its waits. Guarded by the manager's lock.
struct SSocketWaitState {
    explicit SSocketWaitState(uint32_t dwId) : dwThreadId(dwId) {}

    uint32_t dwThreadId;
    platform::ReadinessPoller poller;
    bool bInWait = false;        // between taking records and releasing them
    uint64_t qwWaitNumber = 1;   // rises when a wait releases its records
    size_t nArmed = 0;           // records armed in this poller (m_pHolder is this state, m_bArmed)
    bool bLastWaitServed = false;   // the thread's last wait served a socket
    int64_t llLastSweepUs = 0;      // platform clock of the last (full or sliced) sweep; 0: none yet
    uint64_t qwSweepSlice = 0;      // the slice of armed records the next sliced sweep asks
    // Records removed while this thread had them taken: kept alive until its wait releases them.
    std::vector<CStickyPtr<SSocketHandlerRecord>> retired;
    // Records prepared in the current wait whose handlers hold input of their own (kInputPending):
    // served as readable whatever the poller reports.
    std::vector<CStickyPtr<SSocketHandlerRecord>> pendingInput;
};

bool CSocketHandlersManager::IsTaken(const SSocketHandlerRecord* pRecord) {
    const SSocketWaitState* taker = pRecord->m_pTaker;
    if (taker == nullptr || !taker->bInWait) return false;
    // Prepared in the taker's current wait, or still armed in its poller from an earlier one.
    return taker->qwWaitNumber == pRecord->m_qwTakenInWait ||
           (pRecord->m_bArmed && pRecord->m_pHolder == taker);
}

void CSocketHandlersManager::SetUnarmed(SSocketHandlerRecord* pRecord) {
    if (pRecord->m_bArmed && pRecord->m_pHolder != nullptr) --pRecord->m_pHolder->nArmed;
    pRecord->m_bArmed = false;
    SyncSweepEntry(pRecord);
}

void CSocketHandlersManager::SyncSweepEntry(const SSocketHandlerRecord* pRecord) {
    const size_t index = pRecord->m_nSweepIndex;
    // A removed record's index may name the entry of the record moved into its place.
    if (index >= m_sweep.size() || m_sweep[index].pRecord != pRecord) return;
    m_sweep[index].pArmedIn = pRecord->m_bArmed ? pRecord->m_pHolder : nullptr;
}

void CSocketHandlersManager::Unregister(SSocketHandlerRecord* pRecord, bool bClosing) {
    if (pRecord->m_pHolder == nullptr) return;
    // The socket may be closed already (then it left the poller by itself): ignore the result.
    if (!bClosing) pRecord->m_pHolder->poller.Disarm(pRecord->m_hSocket);
    SetUnarmed(pRecord);  // clears the sweep entry's poller too
    pRecord->m_pHolder = nullptr;
}

void CSocketHandlersManager::Queue(SSocketHandlerRecord* pRecord) {
    if (pRecord->m_nQueueIndex != SSocketHandlerRecord::kNotQueued) return;
    pRecord->m_nQueueIndex = m_queue.size();
    m_queue.push_back(pRecord);
}

void CSocketHandlersManager::Unqueue(SSocketHandlerRecord* pRecord) {
    const size_t index = pRecord->m_nQueueIndex;
    if (index == SSocketHandlerRecord::kNotQueued) return;
    m_queue[index] = m_queue.back();
    m_queue[index]->m_nQueueIndex = index;
    m_queue.pop_back();
    pRecord->m_nQueueIndex = SSocketHandlerRecord::kNotQueued;
}

uint32_t CSocketHandlersManager::GetFlags(const SSocketHandlerRecord* pRecord) {
    return pRecord->m_dwFlags | (IsTaken(pRecord) ? SSocketHandlerRecord::kTaken : 0);
}

CSocketHandlersManager::CSocketHandlersManager()
    : m_wInputEvents(platform::kPollReadNormal), m_wOutputEvents(platform::kPollWriteNormal) {}

CSocketHandlersManager::~CSocketHandlersManager() {
    TRACE_FRAME("SHM::~SHM");
    std::vector<CStickyPtr<SSocketHandlerRecord>> records;
    std::map<uint32_t, std::unique_ptr<SSocketWaitState>> states;
    {
        CMutualExclusionLock lock(m_mutex);
        records.swap(m_records);
        m_nRecordCount = 0;
        m_nWantingNothing = 0;
        states.swap(m_mapThreadStates);
        std::lock_guard<std::mutex> waiters(m_waitersMutex);
        m_waiters.clear();
        m_allStates.clear();
        m_sweep.clear();
        m_queue.clear();
        for (auto& record : records) {
            if (!record) continue;
            record->m_pTaker = nullptr;
            record->m_pHolder = nullptr;
            record->m_nQueueIndex = SSocketHandlerRecord::kNotQueued;
        }
    }
    // Handlers are released without the lock: a handler's destructor may call back in.
}

CStickyPtr<SSocketHandlerRecord>* CSocketHandlersManager::FindSlot(platform::SocketHandle hSocket) {
    if (hSocket < platform::kInvalidSocket) return nullptr;
    const size_t slot = static_cast<size_t>(hSocket - platform::kInvalidSocket);
    return slot < m_records.size() && m_records[slot] ? &m_records[slot] : nullptr;
}

void CSocketHandlersManager::AddHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("SHM::AH");
    if (pHandler == nullptr) return;
    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle hSocket = pHandler->GetSocket();
    if (hSocket < platform::kInvalidSocket || FindSlot(hSocket) != nullptr) return;
    const size_t slot = static_cast<size_t>(hSocket - platform::kInvalidSocket);
    if (slot >= m_records.size()) m_records.resize(slot + 1);
    // The token carries the socket in its low half (to find the record) and a serial in its high half
    // (to tell this record from an earlier one of the same socket number).
    const uint64_t token = (m_qwNextToken++ << 32) | static_cast<uint32_t>(hSocket);
    CStickyPtr<SSocketHandlerRecord> record(
        new AutoDeleteThreadObjectImpl<SSocketHandlerRecord>(pHandler, hSocket, m_dwCycleNumber, token));
    record->m_nSweepIndex = m_sweep.size();
    m_sweep.push_back(SSweepEntry{record.Get(), pHandler, nullptr, token % kSweepSlices});
    Queue(record.Get());
    m_records[slot] = std::move(record);
    ++m_nRecordCount;
    // A thread waiting now arms the new socket only at its next wait: it is woken for it, so the socket
    // is served without waiting for that wait's time-out. (A thread that adds handlers while it serves
    // is not waiting, and arms them at its own next wait.)
    WakeOneWaiter();
}

void CSocketHandlersManager::WakeOneWaiter() {
    std::lock_guard<std::mutex> waiters(m_waitersMutex);
    if (!m_waiters.empty()) m_waiters.front()->poller.Wake();
}

bool CSocketHandlersManager::IsBetweenWaits(uint32_t dwThreadId) const {
    const auto it = m_mapThreadStates.find(dwThreadId);
    return it != m_mapThreadStates.end() && !it->second->bInWait;
}

void CSocketHandlersManager::WakeWaiters() {
    TRACE_FRAME("SHM::WW");
    // Every thread's poller, waiting or not: a thread about to wait (past its caller's last check,
    // not yet in the system wait) then returns at once instead of missing the wake; a thread that is
    // serving returns from its next wait at once, a harmless extra pass.
    std::lock_guard<std::mutex> waiters(m_waitersMutex);
    for (SSocketWaitState* state : m_allStates) state->poller.Wake();
}

void CSocketHandlersManager::SetInWait(SSocketWaitState& state, bool bInWait) {
    state.bInWait = bInWait;
    std::lock_guard<std::mutex> waiters(m_waitersMutex);
    if (bInWait)
        m_waiters.push_back(&state);
    else
        m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), &state), m_waiters.end());
}

void CSocketHandlersManager::RemoveHandler(ISocketTrafficHandler* pHandler, bool bClosing) {
    TRACE_FRAME("SHM::RH");
    if (pHandler == nullptr) return;
    CStickyPtr<SSocketHandlerRecord> released;
    {
        CMutualExclusionLock lock(m_mutex);
        CStickyPtr<SSocketHandlerRecord>* slot = FindSlot(pHandler->GetSocket());
        if (slot == nullptr) return;
        SSocketHandlerRecord* record = slot->Get();
        const size_t index = record->m_nSweepIndex;
        m_sweep[index] = m_sweep.back();
        m_sweep[index].pRecord->m_nSweepIndex = index;
        m_sweep.pop_back();
        Unqueue(record);
        if (record->m_bWantsNothing) --m_nWantingNothing;
        // Asked before the socket leaves its poller: a record armed there counts as taken by a waiting
        // holder, which may still meet it in its reports.
        const bool taken = IsTaken(record);
        Unregister(record, bClosing);
        if (taken) {
            // The waiting thread may still meet it in its reports: keep it alive until that wait ends.
            record->m_pTaker->retired.push_back(std::move(*slot));
        } else {
            released = std::move(*slot);
        }
        *slot = nullptr;
        --m_nRecordCount;
    }
    // `released` drops the table's reference here, outside the lock.
}

void CSocketHandlersManager::UpdateHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("SHM::UH");
    if (pHandler == nullptr) return;
    CMutualExclusionLock lock(m_mutex);
    CStickyPtr<SSocketHandlerRecord>* slot = FindSlot(pHandler->GetSocket());
    if (slot == nullptr) return;
    SSocketHandlerRecord* record = slot->Get();
    if (record->m_pHandler.Get() != pHandler) return;
    // The next wait asks the handler again. A socket that a thread waits on now, armed for other
    // events, is re-armed at once: the poller takes a new arming while its thread waits.
    Queue(record);
    // Being served: asked again once served.
    if (record->m_dwFlags != 0) return;
    if (!IsTaken(record)) {
        // No wait holds it: the caller's own next wait asks it when the caller is a thread between two
        // waits on this manager; otherwise a waiting thread is woken for it, as for a new socket, so
        // that it is not left to that wait's time-out (up to a second for an idle polling loop).
        if (!IsBetweenWaits(platform::CurrentThreadId())) WakeOneWaiter();
        return;
    }
    if (record->m_pHolder == nullptr || !record->m_bArmed) return;
    const uint32_t asked = pHandler->GetWantedEvents();
    const uint32_t wanted = asked & (ISocketTrafficHandler::kWantInput | ISocketTrafficHandler::kWantOutput);
    if (wanted == 0) return;
    if ((asked & ISocketTrafficHandler::kWantInput) && (asked & ISocketTrafficHandler::kInputPending)) {
        // Input it holds is served without a readiness report, so the holder's wait must not block on
        // the socket: it ends now, and the next wait asks the handler again.
        record->m_pTaker->poller.Wake();
        return;
    }
    const short events = static_cast<short>(((wanted & ISocketTrafficHandler::kWantInput) ? m_wInputEvents : 0) |
                                            ((wanted & ISocketTrafficHandler::kWantOutput) ? m_wOutputEvents : 0));
    if (events == record->m_sArmedEvents) return;
    m_qwArmings.fetch_add(1, std::memory_order_relaxed);
    if (record->m_pHolder->poller.Arm(record->m_hSocket, events, record->m_qwToken, true) == 0) {
        record->m_sArmedEvents = events;
    }
}

uint32_t CSocketHandlersManager::GetCycleNumber() {
    CMutualExclusionLock lock(m_mutex);
    return m_dwCycleNumber;
}

size_t CSocketHandlersManager::GetHandlerCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_nRecordCount;
}

SSocketWaitState* CSocketHandlersManager::FindOrAddThreadState(uint32_t dwThreadId) {
    auto it = m_mapThreadStates.find(dwThreadId);
    if (it == m_mapThreadStates.end()) {
        it = m_mapThreadStates.emplace(dwThreadId, std::make_unique<SSocketWaitState>(dwThreadId)).first;
        std::lock_guard<std::mutex> waiters(m_waitersMutex);
        m_allStates.push_back(it->second.get());
    }
    return it->second.get();
}

void CSocketHandlersManager::ReleaseTakenRecords(SSocketWaitState& state,
                                                 std::vector<CStickyPtr<SSocketHandlerRecord>>* pRetired) {
    SetInWait(state, false);
    ++state.qwWaitNumber;
    for (auto& record : state.retired) pRetired->push_back(std::move(record));
    state.retired.clear();
}

void CSocketHandlersManager::AddToList(RecordList& list, SSocketHandlerRecord* pRecord, uint32_t dwFlag,
                                       short sEvents) {
    pRecord->m_dwFlags |= dwFlag;
    list.push_back(SListEntry{CStickyPtr<SSocketHandlerRecord>(pRecord),
                              m_dwCycleNumber - pRecord->m_dwServingIndex, pRecord->m_hSocket, sEvents});
}

void CSocketHandlersManager::ClearFlag(SSocketHandlerRecord* pRecord, uint32_t dwFlag) {
    CMutualExclusionLock lock(m_mutex);
    pRecord->m_dwFlags &= ~dwFlag;
}

void CSocketHandlersManager::PrepareRecord(SSocketWaitState& state, SSocketHandlerRecord* pRecord,
                                           std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures) {
    Unqueue(pRecord);
    const uint32_t asked = pRecord->m_pHandler->GetWantedEvents();
    const uint32_t wanted = asked & (ISocketTrafficHandler::kWantInput | ISocketTrafficHandler::kWantOutput);
    // A handler that wants nothing may want something again by itself (a pause that ends): while any
    // does, the waits are kept short enough to ask it every kSweepIntervalUs.
    const bool bWantsNothing = wanted == 0;
    if (pRecord->m_bWantsNothing != bWantsNothing) {
        pRecord->m_bWantsNothing = bWantsNothing;
        if (bWantsNothing)
            ++m_nWantingNothing;
        else
            --m_nWantingNothing;
    }
    if (wanted == 0) {
        // Not waited on: out of whichever poller holds it, so that no error or hang-up report wakes a
        // waiter for a socket nobody waits on.
        Unregister(pRecord);
        return;
    }
    const short events = static_cast<short>(((wanted & ISocketTrafficHandler::kWantInput) ? m_wInputEvents : 0) |
                                            ((wanted & ISocketTrafficHandler::kWantOutput) ? m_wOutputEvents : 0));
    pRecord->m_pTaker = &state;
    pRecord->m_qwTakenInWait = state.qwWaitNumber;
    if ((asked & ISocketTrafficHandler::kWantInput) && (asked & ISocketTrafficHandler::kInputPending)) {
        state.pendingInput.emplace_back(pRecord);
    }
    if (pRecord->m_pHolder == &state && pRecord->m_bArmed && pRecord->m_sArmedEvents == events) return;
    // A socket this poller does not hold yet (new, or moved from another thread's) is added to it.
    const bool bHeldHere = pRecord->m_pHolder == &state;
    if (!bHeldHere) Unregister(pRecord);
    m_qwArmings.fetch_add(1, std::memory_order_relaxed);
    const int error = state.poller.Arm(pRecord->m_hSocket, events, pRecord->m_qwToken, bHeldHere);
    if (error != 0) {
        SetUnarmed(pRecord);
        pRecord->m_pHolder = nullptr;
        pArmFailures->emplace_back(pRecord);
        return;
    }
    pRecord->m_pHolder = &state;
    if (!pRecord->m_bArmed) ++state.nArmed;
    pRecord->m_bArmed = true;
    pRecord->m_sArmedEvents = events;
    SyncSweepEntry(pRecord);
}

void CSocketHandlersManager::PrepareAll(SSocketWaitState& state,
                                        std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures,
                                        uint64_t qwSlice) {
    const size_t sweepCount = m_sweep.size();
    // Armed here and not in this slice: its handler tells its changes (UpdateHandler), and a report for
    // it asks it again before it is served. Told by the entry alone.
    const auto passedOver = [&](const SSweepEntry& entry) {
        return qwSlice != kAllSlices && entry.pArmedIn == &state && entry.qwSlice != qwSlice;
    };
    for (size_t i = 0; i < sweepCount; ++i) {
        // Ten thousand sockets are walked in a full sweep: fetch ahead what the next entries touch
        // (the handler only when every record is asked).
        if (i + 8 < sweepCount && !passedOver(m_sweep[i + 8])) {
            __builtin_prefetch(m_sweep[i + 8].pRecord);
            if (qwSlice == kAllSlices) __builtin_prefetch(m_sweep[i + 8].pHandler);
        }
        if (passedOver(m_sweep[i])) continue;
        SSocketHandlerRecord* record = m_sweep[i].pRecord;
        if (record->m_dwFlags != 0 || (IsTaken(record) && record->m_pTaker != &state)) continue;
        PrepareRecord(state, record, pArmFailures);
    }
}

void CSocketHandlersManager::PrepareQueued(SSocketWaitState& state,
                                           std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures) {
    // PrepareRecord unqueues what it prepares; the rest stays, so walk from the end.
    for (size_t i = m_queue.size(); i-- > 0;) {
        if (i >= m_queue.size()) continue;
        SSocketHandlerRecord* record = m_queue[i];
        if (record->m_dwFlags != 0 || (IsTaken(record) && record->m_pTaker != &state)) continue;
        PrepareRecord(state, record, pArmFailures);
    }
}

int32_t CSocketHandlersManager::Wait(uint32_t timeoutMs) {
    TRACE_FRAME("SHM::Wait");
    const char* szState = "Lock";
    TRACE_VARIABLE("szState", &szState, tvtString);

    std::vector<CStickyPtr<SSocketHandlerRecord>> retired;  // released last, without the lock
    // The records whose handlers hold input of their own (kInputPending), taken for this wait; released
    // without the lock too.
    std::vector<CStickyPtr<SSocketHandlerRecord>> pendingInput;
    CMutualExclusionLock lock(m_mutex, timeoutMs);
    if (!lock.IsLocked()) return ISocketTrafficListener::kWaitTimedOut;
    if (m_nRecordCount == 0) return ISocketTrafficListener::kWaitNothingToWait;

    SSocketWaitState& state = *FindOrAddThreadState(platform::CurrentThreadId());
    // A handler that waits on its own manager from inside GetWantedEvents finds nothing to wait for.
    if (state.bInWait) return ISocketTrafficListener::kWaitNothingToWait;
    if (!state.poller.IsValid()) {
        m_iLastSocketError.store(state.poller.CreationError(), std::memory_order_release);
        return ISocketTrafficListener::kWaitFailed;
    }

    // Prepare: the records to ask again, or every record (see the class comment).
    szState = "prepare for poll";
    SetInWait(state, true);
    std::vector<CStickyPtr<SSocketHandlerRecord>> armFailures;  // served as errors, like POLLNVAL
    const int64_t llNowUs = platform::MonotonicMicroseconds();
    bool bFullSweep = !state.bLastWaitServed || state.llLastSweepUs == 0;
    if (!bFullSweep) {
        PrepareQueued(state, &armFailures);
        bFullSweep = state.nArmed == 0 && armFailures.empty();
    }
    if (bFullSweep) {
        PrepareAll(state, &armFailures, kAllSlices);
        state.llLastSweepUs = llNowUs;
    } else if (llNowUs - state.llLastSweepUs >= kSweepIntervalUs) {
        // A busy thread: the records this poller holds armed are asked a slice at a time.
        PrepareAll(state, &armFailures, state.qwSweepSlice);
        state.qwSweepSlice = (state.qwSweepSlice + 1) % kSweepSlices;
        state.llLastSweepUs = llNowUs;
    }
    state.bLastWaitServed = false;
    pendingInput.swap(state.pendingInput);
    if (state.nArmed == 0 && armFailures.empty() && pendingInput.empty()) {
        ReleaseTakenRecords(state, &retired);
        return ISocketTrafficListener::kWaitNothingToWait;
    }

    // A handler that wants nothing now is asked again at the next full sweep: the wait lasts no longer.
    constexpr uint32_t kSweepWaitMs = static_cast<uint32_t>(kSweepIntervalUs / 1000);
    if (m_nWantingNothing > 0 && (timeoutMs == INFINITE || timeoutMs > kSweepWaitMs))
        timeoutMs = kSweepWaitMs;
    szState = "unlock before poll";
    lock.Unlock();
    szState = "get raw time before poll";
    const int64_t llBefore = GetClockTicks();
    szState = "poll";
    platform::PollReady ready[kReadyPerWait];
    int waitError = 0;
    const int waitTimeout = !armFailures.empty() || !pendingInput.empty() ? 0
                            : timeoutMs == INFINITE
                                ? -1
                                : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
    const int count = state.poller.Wait(ready, kReadyPerWait, waitTimeout, &waitError);
    szState = "get raw time after poll";
    const int64_t llAfter = GetClockTicks();
    szState = "lock after poll";
    lock.Lock();
    m_llIdleTime.fetch_add(llAfter - llBefore, std::memory_order_acq_rel);
    if (count < 0) {
        m_iLastSocketError.store(waitError, std::memory_order_release);
        ReleaseTakenRecords(state, &retired);
        return ISocketTrafficListener::kWaitFailed;
    }

    szState = "set handlers for poll result";
    RecordList inputs, outputs, errors;
    const uint32_t dwNextCycle = m_dwCycleNumber + 1;
    const auto takenHere = [&state](const SSocketHandlerRecord* record) {
        return record->m_pTaker == &state && IsTaken(record) && (record->m_dwFlags & kListFlags) == 0;
    };
    for (int i = 0; i < count; ++i) {
        // The report carries the record's token: a socket removed meanwhile, or a record of an earlier
        // socket with the same number, is skipped.
        const uint64_t token = ready[i].token;
        CStickyPtr<SSocketHandlerRecord>* slot = FindSlot(static_cast<platform::SocketHandle>(token & 0xFFFFFFFFu));
        if (slot == nullptr || (*slot)->m_qwToken != token) continue;
        SSocketHandlerRecord* record = slot->Get();
        const bool bTakenHere = takenHere(record);
        // Still armed: the next wait asks its handler again and re-arms only for changed wishes.
        if (record->m_pHolder == &state && record->m_bArmed) Queue(record);
        if (!bTakenHere) continue;
        short events = ready[i].events;
        if (record->m_qwTakenInWait != state.qwWaitNumber) {
            // Armed in an earlier wait: serve only what the handler still wants.
            const uint32_t wanted = record->m_pHandler->GetWantedEvents();
            const bool bInput = (wanted & ISocketTrafficHandler::kWantInput) != 0;
            const bool bOutput = (wanted & ISocketTrafficHandler::kWantOutput) != 0;
            if (!bInput && !bOutput) continue;
            if (!bInput) events = static_cast<short>(events & ~m_wInputEvents);
            if (!bOutput) events = static_cast<short>(events & ~m_wOutputEvents);
            if (events == 0) continue;
        }
        m_dwCycleNumber = dwNextCycle;  // ages below are measured against the new cycle
        if (events & m_wInputEvents) {
            AddToList(inputs, record, SSocketHandlerRecord::kInInputList, events);
        } else if (events & kErrorEvents) {
            AddToList(errors, record, SSocketHandlerRecord::kInErrorList, events);
        }
        if (events & m_wOutputEvents) AddToList(outputs, record, SSocketHandlerRecord::kInOutputList, events);
    }
    for (auto& record : armFailures) {
        if (!takenHere(record.Get())) continue;
        m_dwCycleNumber = dwNextCycle;
        AddToList(errors, record.Get(), SSocketHandlerRecord::kInErrorList, 0);
    }
    // Input the handlers hold besides what the poller reported (a record reported readable is in a
    // list already, so it is not served twice). Asked again at the next wait.
    for (auto& record : pendingInput) {
        // A record removed meanwhile is served no more.
        CStickyPtr<SSocketHandlerRecord>* slot = FindSlot(record->m_hSocket);
        if (slot == nullptr || slot->Get() != record.Get() || !takenHere(record.Get()))
            continue;
        m_dwCycleNumber = dwNextCycle;
        AddToList(inputs, record.Get(), SSocketHandlerRecord::kInInputList, 0);
        Queue(record.Get());
    }

    ReleaseTakenRecords(state, &retired);
    if (inputs.empty() && outputs.empty() && errors.empty()) return ISocketTrafficListener::kWaitTimedOut;
    state.bLastWaitServed = true;

    szState = "set indices";
    for (RecordList* list : {&inputs, &outputs, &errors}) {
        for (SListEntry& entry : *list) entry.pRecord->m_dwServingIndex = m_dwCycleNumber;
    }
    lock.Unlock();

    // The sockets served longest ago come first; ties go in socket order.
    const auto byAge = [](const SListEntry& a, const SListEntry& b) {
        return a.dwAge != b.dwAge ? a.dwAge > b.dwAge : a.hSocket < b.hSocket;
    };
    szState = "sort inputs";
    std::sort(inputs.begin(), inputs.end(), byAge);
    szState = "sort outputs";
    std::sort(outputs.begin(), outputs.end(), byAge);
    szState = "sort errors";
    std::sort(errors.begin(), errors.end(), byAge);

    szState = "handle inputs";
    for (SListEntry& entry : inputs) {
        // What the input's handling sends to idle connections leaves at its end, one gathered write
        // per connection.
        COutputGatheringScope gathering;
        entry.pRecord->m_pHandler->NoteInputReport(entry.sEvents);
        void* work = entry.pRecord->m_pHandler->HandleInput();
        ClearFlag(entry.pRecord.Get(), SSocketHandlerRecord::kInInputList);
        entry.pRecord->m_pHandler->ProcessInput(work);
    }
    szState = "handle errors";
    for (SListEntry& entry : errors) {
        entry.pRecord->m_pHandler->HandleError();
        ClearFlag(entry.pRecord.Get(), SSocketHandlerRecord::kInErrorList);
    }
    szState = "handle outputs";
    for (SListEntry& entry : outputs) {
        entry.pRecord->m_pHandler->HandleOutput();
        ClearFlag(entry.pRecord.Get(), SSocketHandlerRecord::kInOutputList);
    }
    return ISocketTrafficListener::kWaitHandled;
}
