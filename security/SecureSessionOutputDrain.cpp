#include "security/SecureSessionOutputDrain.h"

#include <utility>

namespace {

// The drain the calling thread is sending through (set by CSendScope), so a batch completed inside
// that very Send is recognised.
thread_local CSecureSessionOutputDrain* t_pSendingDrain = nullptr;

}  // namespace

CSecureSessionOutputDrain::CSendScope::CSendScope(CSecureSessionOutputDrain* pDrain)
    : m_pPrevious(t_pSendingDrain) {
    t_pSendingDrain = pDrain;
}

CSecureSessionOutputDrain::CSendScope::~CSendScope() {
    t_pSendingDrain = m_pPrevious;
}

void CSecureSessionOutputDrain::AddBatch(std::vector<SNotice> notices, bool bCloseMarker) {
    AddRef();  // held by the batch until the carrier completes it
    std::lock_guard<std::mutex> lock(m_mutex);
    m_batches.push_back(SBatch{std::move(notices), bCloseMarker});
}

std::vector<CSecureSessionOutputDrain::SNotice> CSecureSessionOutputDrain::CancelLastBatch() {
    std::vector<SNotice> notices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_batches.empty()) return notices;
        notices = std::move(m_batches.back().notices);
        m_batches.pop_back();
    }
    Release();  // not the last reference: the caller holds one
    return notices;
}

void CSecureSessionOutputDrain::AddReady(std::vector<SNotice> notices) {
    if (notices.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready.insert(m_ready.end(), notices.begin(), notices.end());
}

void CSecureSessionOutputDrain::DeliverReady() {
    std::vector<SNotice> ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ready.swap(m_ready);
    }
    Tell(ready);
}

bool CSecureSessionOutputDrain::TakeCloseMarker() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool marker = m_bMarkerReady;
    m_bMarkerReady = false;
    return marker;
}

int32_t CSecureSessionOutputDrain::GetOutstandingBatches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int32_t>(m_batches.size());
}

void CSecureSessionOutputDrain::Detach() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pOwner = nullptr;
    m_idle.wait(lock, [this] { return m_iOwnerCalls == 0; });
}

void CSecureSessionOutputDrain::Tell(std::vector<SNotice>& notices) {
    for (const SNotice& notice : notices) {
        if (notice.pHandler)
            notice.pHandler->HandleTransportData(notice.pData, notice.iLength, notice.iResult);
    }
}

bool CSecureSessionOutputDrain::HandleTransportData(const void*, int32_t, int32_t iResult) {
    SBatch batch{{}, false};
    void* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_batches.empty()) {
            batch = std::move(m_batches.front());
            m_batches.pop_front();
        }
        for (SNotice& notice : batch.notices) notice.iResult = iResult;
        if (t_pSendingDrain == this) {
            // Completed inside the owner's own carrier Send: the owner goes on by itself and tells
            // these once its lock is released.
            m_ready.insert(m_ready.end(), batch.notices.begin(), batch.notices.end());
            batch.notices.clear();
            if (batch.bCloseMarker) m_bMarkerReady = true;
        } else if (m_pOwner != nullptr) {
            owner = m_pOwner;
            ++m_iOwnerCalls;
        }
    }
    if (owner != nullptr) {
        m_pfnBatchLeft(owner, iResult == 0, batch.bCloseMarker);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_iOwnerCalls == 0) m_idle.notify_all();
        // What the owner's call noted (batches completed inside its own Sends) goes with this batch's.
        batch.notices.insert(batch.notices.end(), m_ready.begin(), m_ready.end());
        m_ready.clear();
    }
    // The handlers last, with no call into the owner under way: a handler may release the session.
    Tell(batch.notices);
    Release();  // the batch's reference; may be the last one
    return true;
}
