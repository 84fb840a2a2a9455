#include "network/OutputGathering.h"

#include <atomic>
#include <vector>

#include "foundation/TraceFrame.h"

namespace {

std::atomic<uint64_t> s_nextBatch{1};

// The calling thread's batch. `held` keeps its memory between batches.
struct SThreadBatch {
    uint64_t qwBatch = 0;  // 0: none open
    std::vector<CStickyPtr<IHeldOutput>> held;
    std::vector<CStickyPtr<IDeferredOutput>> deferred;
};

thread_local SThreadBatch t_batch;

}  // namespace

COutputGatheringScope::COutputGatheringScope() {
    if (t_batch.qwBatch != 0) return;
    t_batch.qwBatch = s_nextBatch.fetch_add(1, std::memory_order_relaxed);
    m_bOpened = true;
}

COutputGatheringScope::~COutputGatheringScope() {
    if (!m_bOpened) return;
    TRACE_FRAME("OGS::~OGS");
    // The deferred output goes while the batch is open, so the connections hold it with the rest.
    SendDeferred();
    // Closed first: what the writers' handlers and events send goes out at once.
    t_batch.qwBatch = 0;
    if (t_batch.held.empty()) return;
    std::vector<CStickyPtr<IHeldOutput>> held;
    held.swap(t_batch.held);
    for (CStickyPtr<IHeldOutput>& output : held) output->WriteHeldOutput();
    held.clear();
    // The memory comes back for the next batch (nothing could be held while this one wrote).
    if (t_batch.held.empty()) t_batch.held.swap(held);
}

uint64_t COutputGatheringScope::CurrentBatch() { return t_batch.qwBatch; }

bool COutputGatheringScope::Hold(IHeldOutput* pOutput) {
    if (t_batch.qwBatch == 0 || pOutput == nullptr) return false;
    t_batch.held.emplace_back(pOutput);
    return true;
}

bool COutputGatheringScope::Defer(IDeferredOutput* pOutput) {
    if (t_batch.qwBatch == 0 || pOutput == nullptr) return false;
    t_batch.deferred.emplace_back(pOutput);
    return true;
}

void COutputGatheringScope::SendDeferred() {
    // Each round takes the list out first: an output may defer again (or another one) while it sends;
    // the next round sends that.
    while (!t_batch.deferred.empty()) {
        std::vector<CStickyPtr<IDeferredOutput>> deferred;
        deferred.swap(t_batch.deferred);
        for (CStickyPtr<IDeferredOutput>& output : deferred) output->SendDeferredOutput();
    }
}
