#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Poller.h"

// One registered socket. Created as AutoDeleteThreadObjectImpl<SSocketHandlerRecord>; the manager's
// map holds one reference, and every wait list that holds the record holds one more. All fields but
// the handler are guarded by the manager's lock.
struct SSocketHandlerRecord : public ISticky {
    // Bits of m_dwFlags.
    static constexpr uint32_t kInInputList = 1;
    static constexpr uint32_t kInOutputList = 2;
    static constexpr uint32_t kInErrorList = 4;
    static constexpr uint32_t kTaken = 8;  // a waiting thread waits on it
    static constexpr uint32_t kNoThread = 0xFFFFFFFFu;

    SSocketHandlerRecord(ISocketTrafficHandler* pHandler, platform::SocketHandle hSocket, uint32_t dwServingIndex,
                         uint64_t qwToken)
        : m_pHandler(pHandler), m_dwServingIndex(dwServingIndex), m_hSocket(hSocket), m_qwToken(qwToken) {}

    CStickyPtr<ISocketTrafficHandler> m_pHandler;
    uint32_t m_dwServingIndex;  // the cycle in which it was added or last served
    uint32_t m_dwFlags = 0;
    uint32_t m_dwTakingThread = kNoThread;

    // Where the socket stands with the readiness pollers. The token is unique to this record, so that
    // a late report for a socket number that was closed and reused is not taken for this one.
    platform::SocketHandle m_hSocket;
    uint64_t m_qwToken;
    platform::ReadinessPoller* m_pRegisteredIn = nullptr;  // the poller holding the socket, or null
    bool m_bArmed = false;                                 // armed there and not reported since
    short m_sArmedEvents = 0;
};

// The readiness loop over every registered socket. Each waiting thread waits, through a readiness
// poller of its own, on the sockets that no other thread has taken; the ready ones are served least
// recently served first: every input (HandleInput, then ProcessInput), then every error, then every
// output. A socket reported readable together with an error or hang-up is served as input only (its
// read sees the end), so its owner meets one end of the connection, not two.
//
// Thread-safe: any thread may register, remove and wait. The map, the flags and the counters change
// under the manager's lock; the system wait and every handler call run without it. The manager must
// outlive every Wait running on it.
class CSocketHandlersManager {
public:
    CSocketHandlersManager();
    // Releases every record (each releases its handler) and closes the pollers.
    ~CSocketHandlersManager();
    CSocketHandlersManager(const CSocketHandlersManager&) = delete;
    CSocketHandlersManager& operator=(const CSocketHandlersManager&) = delete;

    // See ISocketTrafficListener for the contracts of these four.
    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    int32_t Wait(uint32_t timeoutMs);
    int64_t GetAndResetIdleTime() { return m_llIdleTime.exchange(0, std::memory_order_acq_rel); }

    // The errno of the last failed system wait (or of a poller that could not be made).
    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_acquire); }
    // Rises by one after every wait that served at least one socket.
    uint32_t GetCycleNumber();
    size_t GetHandlerCount();

private:
    struct SThreadWaitState;
    struct SListEntry {
        CStickyPtr<SSocketHandlerRecord> pRecord;
        uint32_t dwAge;  // cycles since it was last served: the sort key
    };
    using RecordList = std::vector<SListEntry>;

    SThreadWaitState* FindOrAddThreadState(uint32_t dwThreadId);
    // Clears the taken marks of this thread's records and hands over the records removed meanwhile,
    // to be released by the caller after it dropped the lock. Lock held.
    void ReleaseTakenRecords(SThreadWaitState& state, std::vector<CStickyPtr<SSocketHandlerRecord>>* pRetired);
    void AddToList(RecordList& list, SSocketHandlerRecord* pRecord, uint32_t dwFlag);
    void ClearFlag(SSocketHandlerRecord* pRecord, uint32_t dwFlag);

    std::map<platform::SocketHandle, CStickyPtr<SSocketHandlerRecord>> m_mapRecords;
    short m_wInputEvents;   // POLLIN
    short m_wOutputEvents;  // POLLOUT
    CMutualExclusion m_mutex;
    uint32_t m_dwCycleNumber = 0;
    std::atomic<int> m_iLastSocketError{0};
    std::atomic<int64_t> m_llIdleTime{0};
    uint64_t m_qwNextToken = 1;
    std::map<uint32_t, std::unique_ptr<SThreadWaitState>> m_mapThreadStates;
};
