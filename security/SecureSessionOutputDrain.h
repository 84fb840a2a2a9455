#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/Sticky.h"

// What the drain calls when one of its owner's record batches has left the carrier: `bSent` handed to
// the network (otherwise failed or dropped); `bCloseMarker` the batch carried the fatal alert after
// which the session closes. Called without the drain's lock, from the thread that completed the
// batch, never from inside a carrier Send the owner itself made (see CSendScope). A plain function,
// not a virtual one: it may run while the owner's destruction has begun (Detach then waits for it).
using BatchLeftFunction = void (*)(void* pOwner, bool bSent, bool bCloseMarker);

// The completion handler of the record batches a secure session hands to its carrier. The carrier
// completes its blocks in the order they were queued, so the drain keeps one entry per outstanding
// batch in that order: the callers' completion notices whose data ended in that batch, and whether the
// batch is the close marker. When a batch completes, the callers' handlers are told (with their own data
// pointer and length) and the owner hears of it, so it can hand the carrier more of its held output.
//
// The drain lives apart from the session: the carrier may complete a batch after the session is gone.
// Every outstanding batch holds a counted reference to the drain; the session holds one and detaches
// before it is destroyed. Always created as AutoDeleteThreadObjectImpl<CSecureSessionOutputDrain>.
//
// Thread-safety: all operations may be called from any thread. The drain's lock is never held while
// the owner or a caller's handler is called. Detach waits for a call into the owner that is under way.
class CSecureSessionOutputDrain : public IDataTransportHandler, public virtual ISticky {
  public:
    // A completion notice of one caller's Send.
    struct SNotice {
        const void* pData;
        int32_t iLength;
        IDataTransportHandler* pHandler;
        int32_t iResult;  // set when the batch completes (or when the data is dropped unsent)
    };

    // Marks the calling thread as sending through this drain for the scope's life: a batch the
    // carrier completes at once, inside that Send, is only noted (its notices and marker are kept for
    // DeliverReady and TakeCloseMarker), since the owner's lock is held there and its state is changing.
    class CSendScope {
      public:
        explicit CSendScope(CSecureSessionOutputDrain* pDrain);
        ~CSendScope();
        CSendScope(const CSendScope&) = delete;
        CSendScope& operator=(const CSendScope&) = delete;

      private:
        CSecureSessionOutputDrain* m_pPrevious;
    };

    CSecureSessionOutputDrain(BatchLeftFunction pfnBatchLeft, void* pOwner)
        : m_pfnBatchLeft(pfnBatchLeft), m_pOwner(pOwner) {}
    CSecureSessionOutputDrain(const CSecureSessionOutputDrain&) = delete;
    CSecureSessionOutputDrain& operator=(const CSecureSessionOutputDrain&) = delete;

    // Registers the batch about to be handed to the carrier with this drain as its handler, and takes
    // the reference that batch holds. Call immediately before the carrier Send; when the carrier
    // refuses the batch, call CancelLastBatch. `notices` are told when the batch completes.
    void AddBatch(std::vector<SNotice> notices, bool bCloseMarker);
    // Undoes the last AddBatch (the carrier refused the batch); its notices are returned to the
    // caller, and the reference is released.
    std::vector<SNotice> CancelLastBatch();
    // Notices to be told later, outside the owner's lock (for example data dropped unsent).
    void AddReady(std::vector<SNotice> notices);
    // Tells the handlers of the notices noted so far (batches completed inside the owner's own Send,
    // data dropped). Call without the owner's lock, and not from the batch-left function (a handler may
    // release the owner; the drain tells them itself once that call has returned).
    void DeliverReady();
    // Whether the close-marker batch completed inside the owner's own Send since the last call.
    bool TakeCloseMarker();
    // Batches handed to the carrier and not completed yet.
    int32_t GetOutstandingBatches();
    // The owner is going away: no later completion calls it. Waits for a call into it under way on
    // another thread.
    void Detach();

    // IDataTransportHandler: one batch completed (`iResult` 0: sent). Releases that batch's reference.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;

  private:
    struct SBatch {
        std::vector<SNotice> notices;
        bool bCloseMarker;
    };
    static void Tell(std::vector<SNotice>& notices);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    BatchLeftFunction m_pfnBatchLeft;
    void* m_pOwner;
    int32_t m_iOwnerCalls = 0;  // calls into the owner under way
    std::deque<SBatch> m_batches;
    std::vector<SNotice> m_ready;
    bool m_bMarkerReady = false;
};
