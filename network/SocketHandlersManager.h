#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Poller.h"

struct SSocketWaitState;

// One registered socket. Created as AutoDeleteThreadObjectImpl<SSocketHandlerRecord>; the manager's
// table holds one reference, and every wait list that holds the record holds one more. All fields but
// the handler are guarded by the manager's lock.
struct alignas(64) SSocketHandlerRecord : public ISticky {
    // Bits of m_dwFlags.
    static constexpr uint32_t kInInputList = 1;
    static constexpr uint32_t kInOutputList = 2;
    static constexpr uint32_t kInErrorList = 4;
    // "Taken by a waiting thread" is not a bit: the record names the taking thread's wait (state and
    // wait number), so the mark lapses for every record at once when that wait ends, with no pass over
    // the records. IsTaken tells it (the manager's lock held).
    static constexpr uint32_t kTaken = 8;

    SSocketHandlerRecord(ISocketTrafficHandler* pHandler, platform::SocketHandle hSocket, uint32_t dwServingIndex,
                         uint64_t qwToken)
        : m_hSocket(hSocket), m_pHandler(pHandler), m_dwServingIndex(dwServingIndex), m_qwToken(qwToken) {}

    // What a full sweep reads for every record comes first, within the record's first cache line (the
    // record is cache-line aligned): ten thousand records are walked per sweep.
    uint32_t m_dwFlags = 0;  // the list bits
    platform::SocketHandle m_hSocket;
    SSocketWaitState* m_pTaker = nullptr;
    uint64_t m_qwTakenInWait = 0;
    // Where the socket stands with the readiness pollers: the wait state whose poller holds it (or null),
    // and whether it is armed there (it stays so when reported: the next wait asks its handler again
    // and changes the arming only when the wishes changed). A record armed in a thread's poller stays
    // taken by that thread while it waits, wait after wait, until it is moved or wants nothing.
    SSocketWaitState* m_pHolder = nullptr;
    bool m_bArmed = false;
    // Its handler wanted nothing when last asked (counted in the manager's m_nWantingNothing).
    bool m_bWantsNothing = false;
    short m_sArmedEvents = 0;
    // Its place in the manager's list of records to ask again at the next wait, or kNotQueued.
    static constexpr size_t kNotQueued = ~size_t{0};
    size_t m_nQueueIndex = kNotQueued;

    CStickyPtr<ISocketTrafficHandler> m_pHandler;
    uint32_t m_dwServingIndex;  // the cycle in which it was added or last served
    // Unique to this record, so that a late report for a socket number that was closed and reused is
    // not taken for this one.
    uint64_t m_qwToken;
    size_t m_nSweepIndex = 0;  // its place in the manager's sweep array
};

// The readiness loop over every registered socket. Each waiting thread waits, through a readiness
// poller of its own, on the sockets that no other thread has taken; the ready ones are served least
// recently served first: every input (HandleInput, then ProcessInput), then every error, then every
// output. A socket reported readable together with an error or hang-up is served as input only (its
// read sees the end), so its owner meets one end of the connection, not two. A handler that holds
// input of its own (kInputPending) is served as readable at the next wait, which then does not block:
// a conversation that stops after its share of a turn is served again there, after the sockets that
// have waited longer, so one flooding peer cannot starve the others. Each input is served inside a
// COutputGatheringScope: the messages its handling sends to one idle connection leave together when
// that input's handling ends.
//
// A socket stays armed in its thread's poller between waits, so a wait does not ask every handler what
// it wants: it asks the handlers registered, served or updated (UpdateHandler) since the last wait, and
// asks all of them (a full sweep) when the thread's last wait served nothing and when nothing is armed.
// A thread that serves wait after wait sweeps at least every kSweepIntervalUs, asking every handler
// its poller does not hold armed and a tenth of those it does (kSweepSlices; with ten thousand quiet
// conversations held, asking them all every 100 ms was most of what a busy thread's waits cost). So a
// handler that wants nothing is asked again within that time (while one does, no wait lasts longer);
// one whose wishes change otherwise is asked at the next wait, or within a second while the thread is
// busy (an idle polling loop waits up to a second), and a socket reported for a handler that no longer
// wants it is not served. Changes told through UpdateHandler count at once: a socket armed in a
// waiting thread's poller is re-armed there (and that wait ends when the handler holds input of its
// own); a socket no wait holds is asked at the caller's next wait when the caller is a thread between
// two waits on this manager, and otherwise wakes one waiting thread for it. A socket registered while
// a thread waits wakes one waiting thread, which arms it at its next wait; WakeWaiters ends every wait
// running now, and the next wait of every other thread that has waited before.
//
// Thread-safe: any thread may register, remove and wait. The table, the flags and the counters change
// under the manager's lock; the system wait and every handler call run without it. The manager must
// outlive every Wait running on it.
class CSocketHandlersManager {
public:
    // A busy thread sweeps at least this often; a handler its poller holds armed is asked in one sweep
    // of kSweepSlices (so at least every second), every other handler in each.
    static constexpr int64_t kSweepIntervalUs = 100'000;
    static constexpr uint64_t kSweepSlices = 10;

    CSocketHandlersManager();
    // Releases every record (each releases its handler) and closes the pollers.
    ~CSocketHandlersManager();
    CSocketHandlersManager(const CSocketHandlersManager&) = delete;
    CSocketHandlersManager& operator=(const CSocketHandlersManager&) = delete;

    // See ISocketTrafficListener for the contracts of these five. A handler added while a thread waits
    // wakes one waiting thread, which arms it at its next wait. `bClosing`: the socket is closed right
    // after (RemoveHandlerBeforeClose), so it is not taken out of its poller first.
    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler, bool bClosing = false);
    void UpdateHandler(ISocketTrafficHandler* pHandler);
    int32_t Wait(uint32_t timeoutMs);
    void WakeWaiters();
    int64_t GetAndResetIdleTime() { return m_llIdleTime.exchange(0, std::memory_order_acq_rel); }

    // The errno of the last failed system wait (or of a poller that could not be made).
    // Whether a waiting thread has taken `pRecord` (lock held).
    static bool IsTaken(const SSocketHandlerRecord* pRecord);
    // The record's flags as the design states them: the list bits, and kTaken while taken (lock held).
    static uint32_t GetFlags(const SSocketHandlerRecord* pRecord);

    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_acquire); }
    // How many times a socket was added to a poller or had its arming changed there (a system call
    // each): a socket served wait after wait for the same wishes is armed once.
    uint64_t GetArmingCount() const { return m_qwArmings.load(std::memory_order_relaxed); }
    // Rises by one after every wait that served at least one socket.
    uint32_t GetCycleNumber();
    size_t GetHandlerCount();

private:
    struct SListEntry {
        CStickyPtr<SSocketHandlerRecord> pRecord;
        uint32_t dwAge;  // cycles since it was last served: the sort key
        platform::SocketHandle hSocket;  // ties go in socket order
        short sEvents;  // the poll bits of the report that put it in the list; 0 without a report
    };
    // The records as the prepare step walks them: a flat array (cheap to walk for 10,000 sockets),
    // unordered; removal moves the last entry into the hole. Each entry also holds what a sliced sweep
    // needs to pass a record over without touching it: the poller holding it armed (the record's
    // m_pHolder while m_bArmed, else null; SyncSweepEntry keeps it so wherever either changes) and its
    // slice. So ten thousand quiet records armed out of the slice cost a walk of this array, not a
    // cache line each.
    struct SSweepEntry {
        SSocketHandlerRecord* pRecord;
        ISocketTrafficHandler* pHandler;
        const SSocketWaitState* pArmedIn = nullptr;
        uint64_t qwSlice = 0;  // the record's token % kSweepSlices
    };
    using RecordList = std::vector<SListEntry>;

    SSocketWaitState* FindOrAddThreadState(uint32_t dwThreadId);
    // Asks the record's handler what it wants and takes the record for `state`'s wait: arms it in the
    // state's poller unless it is armed there for the same events already, or takes it out of every
    // poller when its handler wants nothing. A failed arming adds it to `pArmFailures`. Lock held.
    void PrepareRecord(SSocketWaitState& state, SSocketHandlerRecord* pRecord,
                       std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures);
    // Prepares every record no other thread has taken (the full sweep, `qwSlice` kAllSlices), or those
    // of them this thread's poller does not hold armed and, of the armed ones, those whose token falls
    // in slice `qwSlice` (of kSweepSlices; a sliced sweep). Lock held.
    static constexpr uint64_t kAllSlices = ~uint64_t{0};
    void PrepareAll(SSocketWaitState& state, std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures,
                    uint64_t qwSlice);
    // Prepares the queued records; those served or taken by another thread meanwhile stay queued.
    void PrepareQueued(SSocketWaitState& state, std::vector<CStickyPtr<SSocketHandlerRecord>>* pArmFailures);
    // The queue of records to ask again at the next wait. Lock held.
    void Queue(SSocketHandlerRecord* pRecord);
    void Unqueue(SSocketHandlerRecord* pRecord);
    // Takes the record out of the poller that holds it (if any); with `bClosing` only forgets that the
    // poller holds it (the close takes the socket out). Lock held.
    void Unregister(SSocketHandlerRecord* pRecord, bool bClosing = false);
    void SetUnarmed(SSocketHandlerRecord* pRecord);
    // Copies the record's arming into its sweep entry (when the entry is still its own). Lock held.
    void SyncSweepEntry(const SSocketHandlerRecord* pRecord);
    // Marks the state as waiting or not, and keeps m_waiters so. Lock held.
    void SetInWait(SSocketWaitState& state, bool bInWait);
    // Wakes one thread in a wait now, if any. Lock held or not.
    void WakeOneWaiter();
    // Whether thread `dwThreadId` has waited on this manager and is not in a wait now (it serves, or
    // runs other work before its next wait, which asks the queued records). Lock held.
    bool IsBetweenWaits(uint32_t dwThreadId) const;
    // Ends this thread's wait, which clears the taken marks of its records, and hands over the records
    // removed meanwhile, to be released by the caller after it dropped the lock. Lock held.
    void ReleaseTakenRecords(SSocketWaitState& state, std::vector<CStickyPtr<SSocketHandlerRecord>>* pRetired);
    void AddToList(RecordList& list, SSocketHandlerRecord* pRecord, uint32_t dwFlag, short sEvents);
    void ClearFlag(SSocketHandlerRecord* pRecord, uint32_t dwFlag);

    // The slot of `hSocket` in m_records: the record there, or null when it has none (nor a slot).
    // Lock held.
    CStickyPtr<SSocketHandlerRecord>* FindSlot(platform::SocketHandle hSocket);

    // The records by socket number, in slot `hSocket + 1` (slot 0 holds a handler that reports no
    // socket). The system hands out descriptors as the lowest free numbers, so the slots stay dense:
    // a slot per number costs less than a tree node per record, and a lookup is one load whatever the
    // count. The array keeps the length the highest socket registered gave it.
    std::vector<CStickyPtr<SSocketHandlerRecord>> m_records;
    size_t m_nRecordCount = 0;  // slots that hold a record
    size_t m_nWantingNothing = 0;  // records whose handlers wanted nothing when last asked
    std::vector<SSweepEntry> m_sweep;
    std::vector<SSocketHandlerRecord*> m_queue;  // records to ask again at the next wait
    short m_wInputEvents;   // POLLIN
    short m_wOutputEvents;  // POLLOUT
    CMutualExclusion m_mutex;
    uint32_t m_dwCycleNumber = 0;
    std::atomic<int> m_iLastSocketError{0};
    std::atomic<int64_t> m_llIdleTime{0};
    std::atomic<uint64_t> m_qwArmings{0};
    uint64_t m_qwNextToken = 1;
    std::map<uint32_t, std::unique_ptr<SSocketWaitState>> m_mapThreadStates;
    // The thread states in a wait now (bInWait), and every thread state (kept until destruction), for
    // the wakes. Their lock is taken last, under the manager's lock or alone, and nothing is called
    // under it but the pollers' Wake: WakeWaiters may be called while the caller holds other locks.
    std::mutex m_waitersMutex;
    std::vector<SSocketWaitState*> m_waiters;
    std::vector<SSocketWaitState*> m_allStates;
};
