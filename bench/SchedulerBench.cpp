// bench-links: qvx_foundation
// The scheduler with 10,000 tasks against a std::priority_queue with eager removal (find, erase,
// re-heap) under a mutex. Three workloads: schedule 10,000 due tasks and poll them all; the same with
// half of them removed by contexts before the poll (50% removal churn); and schedule only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "foundation/Scheduler.h"
#include "foundation/Sticky.h"

namespace {

// Runs the same task load through CScheduler and through a mutex-guarded heap, in pairs of
// benchmarks with equal due times and contexts. Each task carries its index as context1, which is
// how the removal loops pick out single tasks. Iterations fill the queue, may remove half of it,
// and then either poll it or discard it. The reported item count is kTasks per iteration even
// where half the tasks never run.
constexpr int kTasks = 10'000;

int64_t g_executed = 0;
// Leaves the reschedule flag untouched and never uses the scheduler pointer, which CEagerQueue
// passes as null.
void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) { ++g_executed; }

// The baseline: the same entry fields, ordered by due time, removal done eagerly.
struct SEntry {
    int64_t due;
    ScheduledExecuteFunction execute;
    uintptr_t context1;
    uintptr_t context2;
};
// std::priority_queue keeps its largest element on top, so the comparison is inverted: of dues 0
// and -99, -99 comes out first. Equal dues have no fixed order.
struct SLater {
    bool operator()(const SEntry& a, const SEntry& b) const { return a.due > b.due; }
};
// Derives from the container adaptor to reach its protected members c and comp, which Remove
// needs.
class CEagerQueue : public std::priority_queue<SEntry, std::vector<SEntry>, SLater> {
public:
    void Schedule(int64_t due, ScheduledExecuteFunction execute, uintptr_t context1, uintptr_t context2) {
        std::lock_guard<std::mutex> lock(m_mutex);
        push({due, execute, context1, context2});
    }
    bool Remove(ScheduledExecuteFunction execute, uintptr_t context1, uintptr_t context2) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Linear search in heap order, so among identical entries the one removed need not be the
        // earliest due.
        auto it = std::find_if(c.begin(), c.end(), [&](const SEntry& e) {
            return e.execute == execute && e.context1 == context1 && e.context2 == context2;
        });
        if (it == c.end()) return false;
        c.erase(it);
        // The erase shifts later elements and breaks the parent-child positions, so the heap must
        // be rebuilt before the next push, pop or top.
        std::make_heap(c.begin(), c.end(), comp);
        return true;
    }
    // Runs the entries due at `now` with the lock released, as the scheduler does.
    int Poll(int64_t now) {
        int executed = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!empty() && top().due <= now) {
            // A copy, because pop ends the life of the referenced element and the callback runs
            // after it.
            const SEntry entry = top();
            pop();
            lock.unlock();
            bool reschedule = false;
            entry.execute(nullptr, entry.context1, entry.context2, &reschedule);
            ++executed;
            // Taken again before the loop condition reads the heap, so entries added during the
            // callback are also considered.
            lock.lock();
        }
        return executed;
    }

private:
    std::mutex m_mutex;
};

void BM_Scheduler_ScheduleAndPoll(benchmark::State& state) {
    auto scheduler = MakeSticky<CScheduler>();
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) scheduler->Schedule(-(i % 100), "bench", nullptr, &Execute, nullptr, i, 0);
        scheduler->Poll();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_Scheduler_ScheduleAndPoll)->Unit(benchmark::kMillisecond);

void BM_PriorityQueue_ScheduleAndPoll(benchmark::State& state) {
    CEagerQueue queue;
    for (auto _ : state) {
        // Dues run from 0 down to -99, so Poll(0) finds each one due and leaves the queue empty
        // for the next iteration.
        for (int i = 0; i < kTasks; ++i) queue.Schedule(-(i % 100), &Execute, i, 0);
        queue.Poll(0);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PriorityQueue_ScheduleAndPoll)->Unit(benchmark::kMillisecond);

void BM_Scheduler_RemovalChurn(benchmark::State& state) {
    auto scheduler = MakeSticky<CScheduler>();
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) scheduler->Schedule(-(i % 100), "bench", nullptr, &Execute, nullptr, i, 0);
        for (int i = 0; i < kTasks; i += 2) scheduler->RemoveTaskWithContexts(nullptr, &Execute, i, 0);
        scheduler->Poll();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_Scheduler_RemovalChurn)->Unit(benchmark::kMillisecond);

void BM_PriorityQueue_RemovalChurn(benchmark::State& state) {
    CEagerQueue queue;
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) queue.Schedule(-(i % 100), &Execute, i, 0);
        // Takes out the 5,000 even indexes; Poll then runs the 5,000 odd ones.
        for (int i = 0; i < kTasks; i += 2) queue.Remove(&Execute, i, 0);
        queue.Poll(0);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PriorityQueue_RemovalChurn)->Unit(benchmark::kMillisecond);

// Removal of the most recently scheduled half (the ones a lazy scan finds last).
void BM_Scheduler_RemovalChurnNewestFirst(benchmark::State& state) {
    auto scheduler = MakeSticky<CScheduler>();
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) scheduler->Schedule(1'000'000 + i, "bench", nullptr, &Execute, nullptr, i, 0);
        for (int i = kTasks - 1; i >= 0; i -= 2) scheduler->RemoveTaskWithContexts(nullptr, &Execute, i, 0);
        scheduler->AbortAll();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_Scheduler_RemovalChurnNewestFirst)->Unit(benchmark::kMillisecond);

void BM_PriorityQueue_RemovalChurnNewestFirst(benchmark::State& state) {
    for (auto _ : state) {
        CEagerQueue queue;
        // Ascending dues never move up on push, so the array stays in index order and the first
        // search, for 9999, passes 9,999 entries.
        for (int i = 0; i < kTasks; ++i) queue.Schedule(1'000'000 + i, &Execute, i, 0);
        for (int i = kTasks - 1; i >= 0; i -= 2) queue.Remove(&Execute, i, 0);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PriorityQueue_RemovalChurnNewestFirst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
