/*
 * Keeps tasks in a heap with the next due at its head, and runs or aborts them by calling back
 * into the caller's code. No thread is started here: due tasks run on whichever thread calls Poll,
 * GetTimeToNextTask or Wait. One mutex guards the heap, the clock reading and the count of removed
 * entries, and it is released around the task callbacks, so these may schedule or remove tasks
 * themselves. Removal by task marks an entry and leaves it in the heap until it reaches the head
 * or the heap is compacted.
 */
#include "foundation/Scheduler.h"

#include <algorithm>

#include "foundation/ManualResetEvent.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"

namespace {

// Delays are clamped to about ±146,000 years so that a due time never overflows its 64 bits.
constexpr int64_t kMaxDelayUs = int64_t{1} << 62;

}  // namespace

CScheduler::CScheduler() : m_pHeap(std::make_unique<CJobEntriesHeap>()) {
    m_swTimeBase.Start();
    m_llLastReading = m_swTimeBase.GetElapsedTicks();
}

// Abort callbacks still run here and receive this scheduler, so whatever they use must outlive it.
CScheduler::~CScheduler() { AbortAll(); }

// Call with the lock held. When the clock went back, the queued due times are shifted by the same
// amount, so waiting tasks are not delayed by the jump: last reading 1000 and new reading 400 give
// a shift of 600.
int64_t CScheduler::ReadClock() {
    const int64_t reading = m_swTimeBase.GetElapsedTicks();
    if (reading < m_llLastReading) m_pHeap->ShiftDueTimes(m_llLastReading - reading);
    m_llLastReading = reading;
    return reading;
}

bool CScheduler::Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                          ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort, uintptr_t context1,
                          uintptr_t context2) {
    TRACE_FRAME("SCH::Sch");
    CMutualExclusionLock guard(m_mutex);
    SJobEntry entry;
    // The delay is stored unclamped for rescheduling; the clamp below applies to the due time
    // alone.
    entry.m_llDelay = delayUs;
    entry.m_llDueTime = m_swTimeBase.GetElapsedTicksPlus(std::clamp(delayUs, -kMaxDelayUs, kMaxDelayUs));
    // Only the pointer is stored, so the text must outlive the entry and its reschedules.
    entry.m_szName = szName;
    entry.m_pTask = pTask;
    entry.m_pfnExecute = pfnExecute;
    entry.m_pfnAbort = pfnAbort;
    entry.m_context1 = context1;
    entry.m_context2 = context2;
    m_iSequence = static_cast<int32_t>(static_cast<uint32_t>(m_iSequence) + 1u);  // wraps, never overflows
    entry.m_iSequence = m_iSequence;
    entry.m_iState = SJobEntry::kValid;
    // A due time before the last reading comes from a negative delay (the stopwatch never runs back);
    // only a reading that really went back shifts the queue.
    if (entry.m_llDueTime < m_llLastReading) ReadClock();
    // Pushed after any shift: this due time already comes from the current clock, and shifting it
    // too would count the jump twice.
    m_pHeap->Push(entry);
    // A waiter needs waking only when the new entry became the head; otherwise its timeout,
    // computed from an earlier head, still ends soon enough. The sequence number identifies the
    // entry just pushed. The hook runs with the lock held.
    if (m_pHeap->Head().m_iSequence == entry.m_iSequence) {
        if (m_pWaitingEvent != nullptr) m_pWaitingEvent->Set();
        if (m_pfnNextRunHook != nullptr) m_pfnNextRunHook(m_pNextRunContext);
    }
    return true;
}

// Hook and context change together under the lock, so Schedule cannot pair a new hook with an old
// context. Null turns the hook off.
void CScheduler::SetNextRunHook(void (*pfnHook)(void*), void* pContext) {
    CMutualExclusionLock guard(m_mutex);
    m_pfnNextRunHook = pfnHook;
    m_pNextRunContext = pContext;
}

// Returns an index that holds only while the caller keeps the lock, or -1. Removed entries are
// skipped, which is what lets RemoveTask search repeatedly and come to an end.
int32_t CScheduler::FindEntry(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, bool bWithContexts,
                              uintptr_t context1, uintptr_t context2) const {
    const int32_t length = m_pHeap->GetLength();
    for (int32_t i = 0; i < length; ++i) {
        const SJobEntry& entry = m_pHeap->At(i);
        if (!entry.IsValid() || !entry.MatchesTask(pTask, pfnExecute)) continue;
        if (bWithContexts && (entry.m_context1 != context1 || entry.m_context2 != context2)) continue;
        return i;
    }
    return -1;
}

// Enters and leaves with the lock held but releases it for the callbacks, so indexes and
// references into the heap are stale afterwards.
void CScheduler::AbortEntry(int32_t index, CMutualExclusionLock& guard, bool bCompact) {
    TRACE_FRAME("SCH::AE");
    SJobEntry& queued = m_pHeap->At(index);
    queued.m_iState = SJobEntry::kRemoved;
    // Copied before compaction, which replaces the heap that the reference points into.
    const SJobEntry entry = queued;
    ++m_iNumInvalidItems;
    if (bCompact) CompactHeap();
    guard.Unlock();
    if (entry.m_pTask != nullptr) entry.m_pTask->Abort(this, entry.m_context1, entry.m_context2);
    if (entry.m_pfnAbort != nullptr) entry.m_pfnAbort(this, entry.m_context1, entry.m_context2);
    guard.Lock();
}

void CScheduler::CompactHeap() {
    TRACE_FRAME("SCH::CREH");
    int32_t iQueueLength = m_pHeap->GetLength();
    TRACE_VARIABLE("iQueueLength", &iQueueLength, tvtInt32);
    TRACE_VARIABLE("m_iNumInvalidItems", &m_iNumInvalidItems, tvtInt32);
    // Compacts only when more than half the entries are removed: of 100 entries, 50 removed leave
    // the heap alone (100 >= 100), 51 rebuild it (100 < 102). Rebuilding thus stays rare compared
    // with removals.
    if (iQueueLength < kCompactMinLength || iQueueLength >= 2 * m_iNumInvalidItems) return;
    auto heap = std::make_unique<CJobEntriesHeap>(
        std::max(static_cast<size_t>(iQueueLength), CJobEntriesHeap::kInitialCapacity));
    heap->MoveValidItemsFrom(*m_pHeap);
    m_pHeap = std::move(heap);
    m_iNumInvalidItems = 0;
}

int32_t CScheduler::RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
    TRACE_FRAME("SCH::RemT1");
    CMutualExclusionLock guard(m_mutex);
    int32_t removed = 0;
    // Searched afresh after every abort: the abort actions ran unlocked and may have changed the heap.
    for (int32_t index; (index = FindEntry(pTask, pfnExecute, false, 0, 0)) >= 0;) {
        // Compaction is put off to a single pass after the loop.
        AbortEntry(index, guard, false);
        ++removed;
    }
    CompactHeap();
    return removed;
}

bool CScheduler::RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                        uintptr_t context1, uintptr_t context2) {
    TRACE_FRAME("SCH::RemT2");
    CMutualExclusionLock guard(m_mutex);
    const int32_t index = FindEntry(pTask, pfnExecute, true, context1, context2);
    if (index < 0) return false;
    AbortEntry(index, guard, true);
    return true;
}

bool CScheduler::FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
    TRACE_FRAME("SCH::FindT2");
    CMutualExclusionLock guard(m_mutex);
    return FindEntry(pTask, pfnExecute, false, 0, 0) >= 0;
}

bool CScheduler::FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                      uintptr_t context1, uintptr_t context2) {
    TRACE_FRAME("SCH::FindT1");
    CMutualExclusionLock guard(m_mutex);
    return FindEntry(pTask, pfnExecute, true, context1, context2) >= 0;
}

// Pops each entry before unlocking, so a callback no longer finds it queued. The heap is checked
// afresh each round, so tasks scheduled by the callbacks are aborted too. Entries already removed
// are dropped without a second abort and are not counted.
int32_t CScheduler::AbortAll() {
    TRACE_FRAME("SCH::AbAll");
    int32_t iNumAborted = 0;
    const char* szTaskName = nullptr;
    TRACE_VARIABLE("iNumAborted", &iNumAborted, tvtInt32);
    TRACE_VARIABLE("szTaskName", &szTaskName, tvtString);
    CMutualExclusionLock guard(m_mutex);
    while (!m_pHeap->IsEmpty()) {
        const SJobEntry entry = m_pHeap->Head();
        m_pHeap->Pop();
        szTaskName = entry.m_szName;
        if (!entry.IsValid()) {
            --m_iNumInvalidItems;
            continue;
        }
        guard.Unlock();
        if (entry.m_pTask != nullptr) entry.m_pTask->Abort(this, entry.m_context1, entry.m_context2);
        if (entry.m_pfnAbort != nullptr) entry.m_pfnAbort(this, entry.m_context1, entry.m_context2);
        guard.Lock();
        ++iNumAborted;
    }
    return iNumAborted;
}

// Call without the lock, since Schedule takes it. If both a task object and a function are set,
// both run and share one reschedule flag, so the function sees and may change the object's answer.
void CScheduler::RunEntry(const SJobEntry& entry) {
    bool bReschedule = false;
    if (entry.m_pTask != nullptr) entry.m_pTask->Execute(this, entry.m_context1, entry.m_context2, &bReschedule);
    if (entry.m_pfnExecute != nullptr) entry.m_pfnExecute(this, entry.m_context1, entry.m_context2, &bReschedule);
    // Periodic tasks drift by their run time: the next run is one delay after this one, not after the
    // old due time.
    if (bReschedule) {
        Schedule(entry.m_llDelay, entry.m_szName, entry.m_pTask, entry.m_pfnExecute, entry.m_pfnAbort,
                 entry.m_context1, entry.m_context2);
    }
}

// Returns false when the lock was not obtained, either at the start or after a task; tasks already
// run stay counted in the state. True means the heap is empty or its head lies in the future, and
// only the latter sets bHasNext.
bool CScheduler::RunDueEntries(uint32_t lockTimeoutMs, SRunState& state) {
    CMutualExclusionLock guard(m_mutex, lockTimeoutMs);
    state.bIsLocked = guard.IsLocked();
    if (!state.bIsLocked) return false;
    while (!m_pHeap->IsEmpty()) {
        const SJobEntry& head = m_pHeap->Head();
        state.szTaskName = head.m_szName;
        if (!head.IsValid()) {
            m_pHeap->Pop();
            --m_iNumInvalidItems;
            continue;
        }
        // A head due by the last reading is due now (the time base never runs back): the clock is read
        // only when the last reading does not settle it. ReadClock shifts in place: `head` stays the head.
        const int64_t reading = head.m_llDueTime <= m_llLastReading ? m_llLastReading : ReadClock();
        // With a head due at 1500 and a reading of 1300, the 200 remaining ticks are converted to
        // microseconds.
        if (head.m_llDueTime > reading) {
            state.bHasNext = true;
            state.llNextDueUs = ClockTicksToMicroseconds(head.m_llDueTime - reading);
            return true;
        }
        // The copy must precede Pop, which ends the life of the head reference.
        const SJobEntry entry = head;
        m_pHeap->Pop();
        guard.Unlock();
        state.bIsLocked = false;
        RunEntry(entry);
        ++state.iNumTasksExecuted;
        state.bIsLocked = guard.Lock(lockTimeoutMs);
        if (!state.bIsLocked) return false;
    }
    return true;
}

// Never waits for the lock: a zero timeout gives up if another thread holds it, even between two
// tasks. Returns 2 if at least one task ran, else 1, also when the lock was busy.
int32_t CScheduler::Poll() {
    TRACE_FRAME("SCH::Poll");
    SRunState state;
    TRACE_VARIABLE("szTaskName", &state.szTaskName, tvtString);
    TRACE_VARIABLE("iNumTasksExecuted", &state.iNumTasksExecuted, tvtInt32);
    TRACE_VARIABLE("bIsLocked", &state.bIsLocked, tvtBool);
    RunDueEntries(0, state);
    return state.iNumTasksExecuted > 0 ? 2 : 1;
}

// Runs the due tasks first, so the time reported belongs to a task still ahead. False, with the
// output untouched, when nothing is left queued.
bool CScheduler::GetTimeToNextTask(int64_t* pllMicroseconds) {
    TRACE_FRAME("SCH::GTTNTP");
    SRunState state;
    TRACE_VARIABLE("szTaskName", &state.szTaskName, tvtString);
    TRACE_VARIABLE("iNumTasksExecuted", &state.iNumTasksExecuted, tvtInt32);
    RunDueEntries(INFINITE, state);
    if (!state.bHasNext) return false;
    if (pllMicroseconds != nullptr) *pllMicroseconds = state.llNextDueUs;
    return true;
}

int32_t CScheduler::GetNumberOfDueTasks() {
    TRACE_FRAME("SCH::GNODT");
    CMutualExclusionLock guard(m_mutex);
    const int64_t reading = ReadClock();
    int32_t count = 0;
    const int32_t length = m_pHeap->GetLength();
    for (int32_t i = 0; i < length; ++i) {
        const SJobEntry& entry = m_pHeap->At(i);
        if (entry.IsValid() && entry.m_llDueTime <= reading) ++count;
    }
    return count;
}

// True means the event was set, whether by the caller's side or by Schedule announcing an earlier
// task. Tasks falling due during the wait are not run here but by the next call that runs due
// tasks.
bool CScheduler::Wait(CManualResetEvent* pEvent, uint32_t timeoutMs) {
    TRACE_FRAME("SCH::Wait");
    if (pEvent == nullptr) return false;
    {
        // Stored before the due tasks run, so a Schedule made meanwhile already wakes this wait.
        CMutualExclusionLock guard(m_mutex);
        m_pWaitingEvent = pEvent;
    }
    // Runs the due tasks with the lock released, as every task runs.
    int64_t llNextUs = 0;
    uint32_t waitMs = timeoutMs;
    if (GetTimeToNextTask(&llNextUs)) waitMs = WaitMillisecondsUntilDue(llNextUs, timeoutMs);
    const bool bSignalled = pEvent->Wait(waitMs);
    // A manual-reset event stays set and would make the next wait return at once.
    pEvent->Reset();
    {
        CMutualExclusionLock guard(m_mutex);
        // Another waiter may have registered its own event meanwhile, which must stay. Clearing
        // under the lock ensures that Schedule no longer touches this event once Wait returns.
        if (m_pWaitingEvent == pEvent) m_pWaitingEvent = nullptr;
    }
    return bSignalled;
}

int32_t CScheduler::DumpQueue(char* buffer, int32_t size) {
    TRACE_FRAME("SCH::DQ");
    if (buffer == nullptr || size <= 0) return 0;
    CMutualExclusionLock guard(m_mutex);
    const int header = FormatText(buffer, static_cast<size_t>(size), "Job Entries Heap Time=%lld Removed=%d\r\n",
                                  static_cast<long long>(m_swTimeBase.GetElapsedTicks()), m_iNumInvalidItems);
    if (header < 0 || header > size) return 0;
    return header + m_pHeap->PrintQueue(buffer + header, size - header);
}

// Includes removed entries that are still in the heap.
int32_t CScheduler::GetQueueLength() {
    TRACE_FRAME("SCH::GQL");
    CMutualExclusionLock guard(m_mutex);
    return m_pHeap->GetLength();
}

int32_t CScheduler::GetNumInvalidItems() {
    CMutualExclusionLock guard(m_mutex);
    return m_iNumInvalidItems;
}

