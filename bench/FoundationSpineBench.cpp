// bench-links: qvx_foundation
// The cost of the system's lock and counting against the standard library's: CMutualExclusion against
// std::recursive_mutex, AutoDeleteThreadObjectImpl AddRef/Release and CStickyPtr copies against
// std::shared_ptr copies. Each is run on one thread and on four threads sharing one object.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

namespace {

// Times lock and reference-count pairs in tight loops, each beside its standard library
// counterpart. The threads of a run share one global mutex or one counted object. For the counted
// objects thread 0 does the setup before the loop and the teardown after it, relying on the
// benchmark library to hold all threads at the loop's start and end.
class CCounted : public ISticky {
public:
    int m_value = 0;
};

struct SPlain {
    int m_value = 0;
};

CMutualExclusion g_mutex;
std::recursive_mutex g_stdMutex;

void BM_CMutualExclusion_LockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        g_mutex.Lock(INFINITE);
        g_mutex.Unlock();
    }
}
// With four threads the lock is contended, and a waiting thread may use little CPU time, so the
// figures go by wall time.
BENCHMARK(BM_CMutualExclusion_LockUnlock)->Threads(1)->Threads(4)->UseRealTime();

void BM_CMutualExclusionLock_Guard(benchmark::State& state) {
    for (auto _ : state) {
        // The guard's scope is one pass, so the lock is given back before the next pass takes it.
        CMutualExclusionLock lock(g_mutex);
        benchmark::DoNotOptimize(lock);
    }
}
BENCHMARK(BM_CMutualExclusionLock_Guard)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdRecursiveMutex_LockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        g_stdMutex.lock();
        g_stdMutex.unlock();
    }
}
BENCHMARK(BM_StdRecursiveMutex_LockUnlock)->Threads(1)->Threads(4)->UseRealTime();

// One object shared by all threads of a run; created by thread 0 before the loop.
AutoDeleteThreadObjectImpl<CCounted>* g_pCounted = nullptr;
std::shared_ptr<SPlain> g_shared;

void BM_AutoDeleteThreadObject_AddRefRelease(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_pCounted = new AutoDeleteThreadObjectImpl<CCounted>();
        // Thread 0's own reference keeps the object alive: the pairs in the loop never release the
        // last one, whatever the interleaving.
        g_pCounted->AddRef();
    }
    for (auto _ : state) {
        g_pCounted->AddRef();
        g_pCounted->Release();
    }
    // Safe for the other threads only because the loop's end waits until all of them have
    // finished.
    if (state.thread_index() == 0) g_pCounted->Release();
}
BENCHMARK(BM_AutoDeleteThreadObject_AddRefRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_CStickyPtr_Copy(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_pCounted = new AutoDeleteThreadObjectImpl<CCounted>();
        g_pCounted->AddRef();
    }
    for (auto _ : state) {
        // Built from the raw pointer, so a pass measures construction and destruction of the
        // sticky pointer.
        CStickyPtr<CCounted> copy(g_pCounted);
        benchmark::DoNotOptimize(copy);
    }
    if (state.thread_index() == 0) g_pCounted->Release();
}
BENCHMARK(BM_CStickyPtr_Copy)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdSharedPtr_Copy(benchmark::State& state) {
    if (state.thread_index() == 0) g_shared = std::make_shared<SPlain>();
    for (auto _ : state) {
        // All threads only read g_shared here; the use count moves between 1 and 5 with four
        // threads, and reset then drops the last owner.
        std::shared_ptr<SPlain> copy(g_shared);
        benchmark::DoNotOptimize(copy);
    }
    if (state.thread_index() == 0) g_shared.reset();
}
BENCHMARK(BM_StdSharedPtr_Copy)->Threads(1)->Threads(4)->UseRealTime();

void BM_AutoDeleteSimpleObject_AddRefRelease(benchmark::State& state) {
    // The object is local to the function and the benchmark runs on one thread, so no thread 0
    // check is needed.
    auto* object = new AutoDeleteSimpleObjectImpl<CCounted>();
    object->AddRef();
    for (auto _ : state) {
        benchmark::DoNotOptimize(object->AddRef());
        benchmark::DoNotOptimize(object->Release());
    }
    object->Release();
}
BENCHMARK(BM_AutoDeleteSimpleObject_AddRefRelease);

}  // namespace

BENCHMARK_MAIN();
