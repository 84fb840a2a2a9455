#include "network/ReliableConnection.h"

#include <algorithm>
#include <cstring>

#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "network/HostResolverRegistry.h"
#include "network/NetworkConnectionsProvider.h"
#include "platform/ErrorCodes.h"
#include "platform/LingeringClose.h"

namespace {
constexpr const char* kUnknownAddress = "unknown";

bool IsWouldBlock(int error) { return error == platform::kErrorWouldBlock || error == EAGAIN; }
}  // namespace

CReliableConnection::CReliableConnection(INetworkConnectionsProvider* pProvider)
    : m_llLastActivityTicks(GetClockTicks()), m_pProvider(pProvider) {}

CReliableConnection::~CReliableConnection() {
    // A registered connection is held by its record, so one being destroyed is not registered any
    // more (or the socket handlers manager is going away): close without unregistering.
    m_pProvider = nullptr;
    m_pManager = nullptr;
    CloseSocket();
    if (m_pResolver) m_pResolver->Disconnect();
    if (CSafeStreamBuffer* pQueue = m_pSendQueue.load(std::memory_order_acquire)) pQueue->Release();
}

void CReliableConnection::Touch() { m_llLastActivityTicks.store(GetClockTicks(), std::memory_order_release); }

void CReliableConnection::SetSocketOptions(platform::SocketHandle hSocket) {
    TRACE_FRAME("RelCon::SSO");
    platform::SetKeepAlive(hSocket, true);
    platform::SetSendBufferSize(hSocket, kSocketBufferSize);
    platform::SetReceiveBufferSize(hSocket, kSocketBufferSize);
    platform::SetNoDelay(hSocket, true);
    platform::SetNonBlocking(hSocket, true);
}

void CReliableConnection::Disconnect() {
    TRACE_FRAME("RelCon::Dis");
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutex);
        m_gate.Abandon();  // the owner closes: no event 4
        m_szRemoteHost.clear();
        m_szRemoteAddress.clear();
        m_dwRemotePort = 0;
        m_szLocalAddress.clear();
        m_dwLocalPort.store(0, std::memory_order_release);
        m_iDirection = 0;
        m_pManager = nullptr;
        resolver = m_pResolver;  // kept: a later Connect uses it again
    }
    CloseSocket();
    m_iState.store(csDisconnected, std::memory_order_release);
    if (resolver) resolver->Disconnect();
}

void CReliableConnection::Abort() {
    TRACE_FRAME("RelCon::Abort");
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (hSocket != platform::kInvalidSocket) platform::SetLinger(hSocket, true, 0);
    }
    Disconnect();
}

int32_t CReliableConnection::GetCurrentWriteQueueLength() {
    TRACE_FRAME("RelCon::GCWQL");
    return static_cast<int32_t>(std::min<int64_t>(QueuedLength(), INT32_MAX));
}

int64_t CReliableConnection::QueuedLength() const {
    const CSafeStreamBuffer* pQueue = PeekSendQueue();
    return static_cast<int64_t>(pQueue != nullptr ? pQueue->GetDataSize() : 0) +
           m_iFileBytesOwed.load(std::memory_order_acquire) +
           m_iSharedBytesOwed.load(std::memory_order_acquire);
}

int CReliableConnection::Send(const uint8_t* data, int length) { return Send(data, length, nullptr); }

int32_t CReliableConnection::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    TRACE_FRAME("RelCon::Send");
    // An empty or negative send queues nothing and leaves the queue as it is.
    if (iLength <= 0 || pData == nullptr || iLength > kMaxBlockLength) return 0;
    return QueueEntry(SBlockRecord{pData, pHandler, 0, iLength, 0, 0, ekBytes}, pData, iLength) ? iLength : 0;
}

bool CReliableConnection::AcceptsFileRanges() {
    return m_iState.load(std::memory_order_acquire) == csConnected &&
           m_socket.load(std::memory_order_acquire) != platform::kInvalidSocket;
}

int32_t CReliableConnection::SendFileRange(ISharedFile* pFile, int64_t llOffset, int32_t iLength,
                                           IDataTransportHandler* pHandler) {
    TRACE_FRAME("RelCon::SFR");
    if (pFile == nullptr || pFile->GetFileDescriptor() < 0 || llOffset < 0 || iLength <= 0 ||
        iLength > kMaxBlockLength || llOffset > INT64_MAX - iLength) {
        return 0;
    }
    const SBlockRecord record{static_cast<const void*>(pFile), pHandler, 0, iLength, 0, 0, ekFileRange};
    return QueueEntry(record, &llOffset, kFileRangeDataSize) ? iLength : 0;
}

bool CReliableConnection::HasRoomForFileRange(int32_t iLength) {
    const int64_t llQueued = QueuedLength();
    // An empty queue takes any range (up to kMaxBlockLength), as it takes any block.
    return llQueued == 0 || llQueued + iLength <= kSendQueueSize;
}

int32_t CReliableConnection::SendShared(ISharedBytes* pBytes, IDataTransportHandler* pHandler) {
    TRACE_FRAME("RelCon::SSh");
    if (pBytes == nullptr || pBytes->GetBytes() == nullptr) return 0;
    const int32_t iLength = pBytes->GetLength();
    if (iLength < 1 || iLength > kMaxBlockLength) return 0;
    const SBlockRecord record{static_cast<const void*>(pBytes), pHandler, 0, iLength, 0, 0, ekSharedBytes};
    return QueueEntry(record, nullptr, 0) ? iLength : 0;
}

bool CReliableConnection::HasRoomForSharedBytes(int32_t iLength) const {
    const int64_t llQueued = QueuedLength();
    // Counted as the block a copy would be: its record and its bytes. An empty queue takes any.
    return llQueued == 0 || llQueued + kBlockRecordSize + iLength <= kSendQueueSize;
}

bool CReliableConnection::QueueEntry(SBlockRecord record, const void* pStored, int32_t iStored) {
    const bool bFileRange = record.iKind == ekFileRange;
    const bool bShared = record.iKind == ekSharedBytes;
    const uint64_t qwBatch = COutputGatheringScope::CurrentBatch();
    bool bRegister = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iState.load(std::memory_order_acquire) != csConnected ||
            m_socket.load(std::memory_order_acquire) == platform::kInvalidSocket) {
            return false;
        }
        const uint32_t wantedBefore = GetWantedEvents();
        SDoneBlocks done;
        const bool bIdle = m_bWritable.load(std::memory_order_acquire) && m_pBlockInFlight == nullptr;
        // The blocks held for one dispatch are queued within it: they take the time the first of them
        // was queued (one clock reading per connection and dispatch, not one per block).
        const bool bHoldingForBatch =
            qwBatch != 0 && m_qwHoldingBatch == qwBatch && m_bHeldBack.load(std::memory_order_acquire);
        record.llQueuedTicks = bHoldingForBatch ? m_llHoldingTicks : GetClockTicks();
        // The entry's reference to a file range or shared bytes, given back by FinishEntry (or below
        // when refused).
        if (bFileRange) FileOf(record)->AddRef();
        if (bShared) SharedOf(record)->AddRef();
        const auto hasRoom = [&] {
            if (bFileRange) return HasRoomForFileRange(record.iLength);
            return !bShared || HasRoomForSharedBytes(record.iLength);
        };
        bool bWasEmpty = !IsQueueDataAvailable();
        bool bQueued = hasRoom() && AppendQueueEntry(record, pStored, iStored);
        if (!bQueued && bIdle && m_bHeldBack.load(std::memory_order_acquire)) {
            // Held blocks would have left by now without the holding: write them to make the room.
            WriteWhileTaken(&done);
            bWasEmpty = !IsQueueDataAvailable();
            bQueued = hasRoom() && AppendQueueEntry(record, pStored, iStored);
        }
        if (bFileRange && !bQueued) FileOf(record)->Release();
        if (bFileRange && bQueued) m_iFileBytesOwed.fetch_add(record.iLength, std::memory_order_acq_rel);
        if (bShared && !bQueued) SharedOf(record)->Release();
        if (bShared && bQueued) m_iSharedBytesOwed.fetch_add(record.iLength, std::memory_order_acq_rel);
        if (!bQueued) {
            TellDone(done);
            // The held blocks written above to make room may have met a full socket: the connection
            // then waits for room, so its poll must ask for the writable report although this block is
            // refused (the end of the dispatch finds them in flight and changes nothing).
            if (GetWantedEvents() == wantedBefore) return false;
            lock.Unlock();
            if (m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
            return false;
        }
        if (m_bWritable.load(std::memory_order_acquire) && m_pBlockInFlight == nullptr) {
            if (bWasEmpty) m_iHeldBlocks = 0;
            const bool bHold = qwBatch != 0 && (bWasEmpty || m_bHeldBack.load(std::memory_order_acquire)) &&
                               m_iHeldBlocks < kMaxHeldBlocks &&
                               PeekSendQueue()->GetDataSize() <= kMaxHeldBytes;
            if (bHold) {
                // Held for the end of this thread's dispatch; the socket stays writable, so the poll
                // interest does not change.
                ++m_iHeldBlocks;
                m_bHeldBack.store(true, std::memory_order_release);
                bRegister = m_qwHoldingBatch != qwBatch;
                if (bRegister) m_llHoldingTicks = record.llQueuedTicks;
                m_qwHoldingBatch = qwBatch;
            } else {
                WriteWhileTaken(&done);
            }
        }
        TellDone(done);
        if (!bRegister && GetWantedEvents() == wantedBefore) return true;
    }
    if (bRegister) {
        COutputGatheringScope::Hold(this);
        return true;
    }
    // The connection now waits for room (or for the drained report): a thread waiting on the socket
    // for input only must wait for output too, not only from its next wait on.
    if (m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
    return true;
}

int32_t CReliableConnection::SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength,
                                                  int32_t iCount) {
    TRACE_FRAME("RelCon::SGWI");
    constexpr int32_t kMaxParts = 16;
    if (iCount < 1 || iCount > kMaxParts || ppData == nullptr || piLength == nullptr) return 0;
    platform::SendPart parts[kMaxParts];
    int64_t llTotal = 0;
    for (int32_t i = 0; i < iCount; ++i) {
        if (piLength[i] < 0 || (piLength[i] > 0 && ppData[i] == nullptr)) return 0;
        parts[i].data = ppData[i];
        parts[i].length = static_cast<size_t>(piLength[i]);
        llTotal += piLength[i];
    }
    if (llTotal < 1 || llTotal > kMaxBlockLength) return 0;
    const int32_t iTotal = static_cast<int32_t>(llTotal);
    bool bWaitsForRoom = false;  // held blocks written here left output waiting for a writable report
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (m_iState.load(std::memory_order_acquire) != csConnected || hSocket == platform::kInvalidSocket) return 0;
        if (m_bHeldBack.load(std::memory_order_acquire) && m_bWritable.load(std::memory_order_acquire) &&
            m_pBlockInFlight == nullptr) {
            // Held blocks go first, as they would have without the holding; the batch's end still
            // reports the drained queue to whoever saw them queued.
            const uint32_t wantedBefore = GetWantedEvents();
            SDoneBlocks done;
            WriteWhileTaken(&done);
            TellDone(done);
            if (m_socket.load(std::memory_order_acquire) != hSocket ||
                m_iState.load(std::memory_order_acquire) != csConnected) {
                return 0;
            }
            bWaitsForRoom = GetWantedEvents() != wantedBefore;
        }
        if (m_pBlockInFlight != nullptr || IsQueueDataAvailable()) {
            lock.Unlock();
            if (bWaitsForRoom && m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
            return 0;
        }
        const platform::IoResult io = platform::SendGathered(hSocket, parts, static_cast<size_t>(iCount));
        if (io.bytes < 0 && !IsWouldBlock(io.error)) return 0;  // a broken socket: the queued path reports it
        const int32_t iSent = io.bytes > 0 ? static_cast<int32_t>(io.bytes) : 0;
        // Output that leaves is activity, as a writable report is: a conversation that only receives
        // (a player) is not idle while its media goes out.
        if (iSent > 0) Touch();
        if (iSent >= iTotal) {
            // The socket took everything: it is writable still and nothing waits for output.
            m_bWritable.store(true, std::memory_order_release);
            return iTotal;
        }
        // The rest is queued as one block and goes out when the socket has room.
        const int32_t iRest = iTotal - iSent;
        // The queue is empty, so the rest fits once its memory is had (at most kSendQueueSize).
        uint8_t* block = AllocateQueueBlock(iRest + kBlockRecordSize);
        if (block == nullptr) {
            // No memory for the rest: the stream would lose bytes it had begun, so the connection
            // fails as a failed send does (the owner hears the disconnection from the poll).
            platform::Shutdown(hSocket, platform::ShutdownHow::kBoth);
            return 0;
        }
        const SBlockRecord record{nullptr, nullptr, GetClockTicks(), iRest, 0, 0, 0};
        std::memcpy(block, &record, sizeof(record));
        uint8_t* pOut = block + kBlockRecordSize;
        int64_t llSkip = iSent;
        for (int32_t i = 0; i < iCount; ++i) {
            const int64_t llLength = piLength[i];
            if (llSkip >= llLength) {
                llSkip -= llLength;
                continue;
            }
            const size_t n = static_cast<size_t>(llLength - llSkip);
            std::memcpy(pOut, static_cast<const uint8_t*>(ppData[i]) + llSkip, n);
            pOut += n;
            llSkip = 0;
        }
        if (iSent > 0) m_llPartialSends.fetch_add(1, std::memory_order_relaxed);
        m_bWritable.store(false, std::memory_order_release);
        PeekSendQueue()->CommitWriteBlock(block, iRest + kBlockRecordSize);
    }
    // The connection now waits for room.
    if (m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
    return iTotal;
}

CReliableConnection::ESendResult CReliableConnection::WriteQueuedBlocks(SDoneBlocks* pDone) {
    TRACE_FRAME("RelCon::WQB");
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    if (hSocket == platform::kInvalidSocket) return srNothing;
    if (m_pBlockInFlight != nullptr && m_blockInFlight.iResult != 0) return srFailed;  // completed by the caller
    CSafeStreamBuffer* pQueue = PeekSendQueue();
    if (pQueue == nullptr) return srNothing;  // nothing was ever queued
    int32_t iRun = 0;
    // The block in flight, when there is one, lies at the read position: the run starts with it.
    const uint8_t* run = pQueue->PeekBlockToRead(&iRun);
    if (run == nullptr || iRun < kBlockRecordSize) {
        if (run != nullptr) pQueue->ReleaseReadBlock(run, 0);
        return srNothing;
    }
    // Layout of a run: [40-byte record][data] for each block, back to back; the queue wraps between
    // runs, never inside a block. The write takes the blocks of the run at the read position and, when
    // it holds them all and the queue has wrapped, goes on with the run at the ring start.
    SBlockRecord records[kMaxGatheredBlocks];
    platform::SendPart parts[kMaxGatheredBlocks];
    const int32_t iMaxBlocks = std::min<int32_t>(kMaxGatheredBlocks, pDone->Room());
    int32_t iBlocks = 0;
    int32_t iFirstRunBlocks = -1;  // blocks that lie in the first run, once the write went past it
    const uint8_t* wrapped = nullptr;
    int32_t iWrapped = 0;
    const uint8_t* at = run;
    int32_t iAvailable = iRun;
    int32_t iOffset = 0;
    while (iBlocks < iMaxBlocks) {
        if (iAvailable - iOffset < kBlockRecordSize) {
            if (iFirstRunBlocks >= 0 || iOffset != iAvailable) break;
            wrapped = pQueue->PeekWrappedRun(&iWrapped);
            if (wrapped == nullptr || iWrapped < kBlockRecordSize) break;
            iFirstRunBlocks = iBlocks;
            at = wrapped;
            iAvailable = iWrapped;
            iOffset = 0;
        }
        SBlockRecord record;
        if (iBlocks == 0 && m_pBlockInFlight != nullptr) {
            record = m_blockInFlight;
        } else {
            std::memcpy(&record, at + iOffset, sizeof(record));
        }
        if (record.iLength < 1 || StoredLength(record) > iAvailable - iOffset - kBlockRecordSize ||
            record.iBytesSent < 0 || record.iBytesSent >= record.iLength) {
            break;  // never the case for blocks this connection queued
        }
        if (record.iKind == ekFileRange) {
            // A file range goes alone, with its own system call, once the bytes before it went.
            if (iBlocks == 0) return WriteFileRange(pDone, pQueue, run, record);
            break;
        }
        records[iBlocks] = record;
        // Shared bytes are written from the shared object, a block's from behind its record.
        const uint8_t* bytes =
            record.iKind == ekSharedBytes ? SharedOf(record)->GetBytes() : at + iOffset + kBlockRecordSize;
        parts[iBlocks].data = bytes + record.iBytesSent;
        parts[iBlocks].length = static_cast<size_t>(record.iLength - record.iBytesSent);
        iOffset += kBlockRecordSize + StoredLength(record);
        ++iBlocks;
    }
    if (iFirstRunBlocks == iBlocks) iFirstRunBlocks = -1;  // no block of the second run was taken
    if (iBlocks == 0) {
        pQueue->ReleaseReadBlock(run, 0);
        return srNothing;
    }

    m_bWritable.store(false, std::memory_order_release);
    const platform::IoResult io = platform::SendGathered(hSocket, parts, static_cast<size_t>(iBlocks));
    m_llGatheredWrites.fetch_add(1, std::memory_order_relaxed);
    if (io.bytes < 0) {
        m_blockInFlight = records[0];
        m_pBlockInFlight = run;
        if (IsWouldBlock(io.error)) return srPending;
        m_blockInFlight.iResult = io.error;
        return srFailed;
    }
    // The blocks sent whole lie back to back at the read position: those of each run leave the queue
    // together (the first run's whole, which moves the read position to the ring start, then the
    // second's).
    int64_t llLeft = io.bytes;
    int32_t iReleased = 0;
    const uint8_t* releaseAt = run;
    int32_t i = 0;
    for (; i < iBlocks; ++i) {
        const int64_t llRemaining = records[i].iLength - records[i].iBytesSent;
        if (llLeft < llRemaining) break;
        if (i == iFirstRunBlocks) {
            pQueue->ReleaseReadBlock(releaseAt, iReleased);
            releaseAt = wrapped;
            iReleased = 0;
        }
        llLeft -= llRemaining;
        records[i].iBytesSent = records[i].iLength;
        iReleased += kBlockRecordSize + StoredLength(records[i]);
        if (records[i].iKind == ekSharedBytes)
            m_iSharedBytesOwed.fetch_sub(records[i].iLength, std::memory_order_acq_rel);
        pDone->records[pDone->iCount++] = records[i];
    }
    if (iReleased > 0) pQueue->ReleaseReadBlock(releaseAt, iReleased);
    if (i == iBlocks) {
        m_pBlockInFlight = nullptr;
        m_blockInFlight = SBlockRecord{};
        return srSent;
    }
    // The socket is full: the first block not sent whole keeps its offset as the block in flight, held
    // at the read position (peeked again, so that a ring grown meanwhile keeps it valid).
    records[i].iBytesSent += static_cast<int32_t>(llLeft);
    int32_t iNextRun = 0;
    m_pBlockInFlight = pQueue->PeekBlockToRead(&iNextRun);
    m_blockInFlight = records[i];
    m_llPartialSends.fetch_add(1, std::memory_order_relaxed);
    return srPending;
}

CReliableConnection::ESendResult CReliableConnection::WriteFileRange(SDoneBlocks* pDone, CSafeStreamBuffer* pQueue,
                                                                    const uint8_t* at, SBlockRecord record) {
    TRACE_FRAME("RelCon::WFR");
    int64_t llOffset = 0;
    std::memcpy(&llOffset, at + kBlockRecordSize, sizeof(llOffset));
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    m_bWritable.store(false, std::memory_order_release);
    const platform::IoResult io =
        platform::SendFile(hSocket, FileOf(record)->GetFileDescriptor(), llOffset + record.iBytesSent,
                           static_cast<size_t>(record.iLength - record.iBytesSent));
    m_pBlockInFlight = at;
    m_blockInFlight = record;
    if (io.bytes < 0) {
        if (IsWouldBlock(io.error)) return srPending;
        m_blockInFlight.iResult = io.error;
        return srFailed;
    }
    if (io.bytes == 0) {
        // The file ends before the range does: the bytes owed can never be sent, and the peer was
        // promised them, so the connection ends (never a wait for bytes that will not come).
        m_blockInFlight.iResult = kTransportFileShrank;
        return srFailed;
    }
    if (io.bytes > 0) Touch();
    m_blockInFlight.iBytesSent += static_cast<int32_t>(
        std::min<int64_t>(io.bytes, record.iLength - record.iBytesSent));
    if (m_blockInFlight.iBytesSent < record.iLength) {
        // The socket is full (or the file ends inside the range: the next write tells).
        m_llPartialSends.fetch_add(1, std::memory_order_relaxed);
        return srPending;
    }
    pQueue->ReleaseReadBlock(at, kBlockRecordSize + kFileRangeDataSize);
    m_iFileBytesOwed.fetch_sub(record.iLength, std::memory_order_acq_rel);
    pDone->records[pDone->iCount++] = m_blockInFlight;
    m_pBlockInFlight = nullptr;
    m_blockInFlight = SBlockRecord{};
    return srSent;
}

void CReliableConnection::FinishEntry(const SBlockRecord& record) {
    if (record.pHandler != nullptr) record.pHandler->HandleTransportData(record.pData, record.iBytesSent, record.iResult);
    if (record.iKind == ekFileRange) FileOf(record)->Release();
    if (record.iKind == ekSharedBytes) SharedOf(record)->Release();
}

CReliableConnection::ESendResult CReliableConnection::WriteWhileTaken(SDoneBlocks* pDone) {
    ESendResult result = srNothing;
    // Bounded: every round takes at least one block out of a queue that nothing fills meanwhile (the
    // lock is held), and the rounds stop when `pDone` is full.
    while (pDone->Room() > 0) {
        result = WriteQueuedBlocks(pDone);
        if (result != srSent) break;
        m_bWritable.store(true, std::memory_order_release);
        if (!IsQueueDataAvailable()) break;
    }
    return result;
}

void CReliableConnection::TellDone(SDoneBlocks& done) {
    const int32_t iCount = done.iCount;
    done.iCount = 0;
    for (int32_t i = 0; i < iCount; ++i) {
        const SBlockRecord& record = done.records[i];
        if (record.pHandler == nullptr && record.iKind != ekFileRange) {
            // Shared bytes without a handler only give their reference back, which calls nothing
            // (see ISharedBytes): no need to let the lock go for it.
            if (record.iKind == ekSharedBytes) SharedOf(record)->Release();
            continue;
        }
        m_mutex.Unlock();
        FinishEntry(record);
        m_mutex.Lock();
    }
}

bool CReliableConnection::CompleteBlockInFlight() {
    TRACE_FRAME("RelCon::ACP");
    const char* szStage = "initial";
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    if (m_pBlockInFlight == nullptr) return false;
    szStage = "commit";
    const SBlockRecord record = m_blockInFlight;
    // A block in flight lies in the queue, so the queue exists.
    PeekSendQueue()->ReleaseReadBlock(m_pBlockInFlight, StoredLength(record) + kBlockRecordSize);
    if (record.iKind == ekFileRange) m_iFileBytesOwed.fetch_sub(record.iLength, std::memory_order_acq_rel);
    if (record.iKind == ekSharedBytes)
        m_iSharedBytesOwed.fetch_sub(record.iLength, std::memory_order_acq_rel);
    m_pBlockInFlight = nullptr;
    m_blockInFlight = SBlockRecord{};
    if (record.pHandler != nullptr || record.iKind != ekBytes) {
        szStage = "unlock";
        m_mutex.Unlock();
        szStage = "handler";
        FinishEntry(record);
        szStage = "relock";
        m_mutex.Lock();
    }
    return true;
}

bool CReliableConnection::IsQueueDataAvailable() const {
    const CSafeStreamBuffer* pQueue = PeekSendQueue();
    return pQueue != nullptr && pQueue->IsDataAvailable();
}

CSafeStreamBuffer* CReliableConnection::MakeSendQueueLocked() {
    CSafeStreamBuffer* pQueue = m_pSendQueue.load(std::memory_order_acquire);
    if (pQueue != nullptr) return pQueue;
    // The reference MakeSticky gives is the connection's own, given back by the destructor.
    pQueue = MakeSticky<CSafeStreamBuffer>().Detach();
    m_pSendQueue.store(pQueue, std::memory_order_release);
    return pQueue;
}

bool CReliableConnection::GrowSendQueue(CSafeStreamBuffer* pQueue, int32_t iSize) {
    const int32_t iCapacity = pQueue->GetCapacity();
    if (iCapacity >= kSendQueueSize) return false;
    int32_t iNext = iCapacity < kInitialSendQueueSize ? kInitialSendQueueSize : iCapacity * 2;
    while (iNext < iSize && iNext < kSendQueueSize) iNext *= 2;
    return pQueue->Reserve(std::min(iNext, kSendQueueSize));
}

uint8_t* CReliableConnection::AllocateQueueBlock(int32_t iSize) {
    if (iSize < 1 || iSize > kSendQueueSize) return nullptr;
    CSafeStreamBuffer* pQueue = MakeSendQueueLocked();
    uint8_t* block = pQueue->AllocateBlock(iSize);
    // Bounded: the capacity at least doubles each round up to kSendQueueSize.
    for (int32_t iRound = 0; block == nullptr && iRound < 16 && GrowSendQueue(pQueue, iSize); ++iRound)
        block = pQueue->AllocateBlock(iSize);
    return block;
}

bool CReliableConnection::AppendQueueEntry(const SBlockRecord& record, const void* pStored, int32_t iStored) {
    const int32_t iSize = kBlockRecordSize + iStored;
    if (iSize > kSendQueueSize) return false;
    CSafeStreamBuffer* pQueue = MakeSendQueueLocked();
    bool bAppended = pQueue->WriteBlock(&record, kBlockRecordSize, pStored, iStored);
    // Bounded: the capacity at least doubles each round up to kSendQueueSize.
    for (int32_t iRound = 0; !bAppended && iRound < 16 && GrowSendQueue(pQueue, iSize); ++iRound)
        bAppended = pQueue->WriteBlock(&record, kBlockRecordSize, pStored, iStored);
    return bAppended;
}

void CReliableConnection::AbortPendingBlocks() {
    TRACE_FRAME("RelCon::APB");
    CSafeStreamBuffer* pQueue = PeekSendQueue();
    if (pQueue == nullptr) return;  // nothing was ever queued
    // Every block still queued is told it was dropped: none may go out on a later connection.
    for (;;) {
        if (m_pBlockInFlight == nullptr) {
            int32_t iRun = 0;
            const uint8_t* block = pQueue->PeekBlockToRead(&iRun);
            if (block == nullptr || iRun < kBlockRecordSize) break;
            std::memcpy(&m_blockInFlight, block, sizeof(m_blockInFlight));
            m_pBlockInFlight = block;
        }
        if (m_blockInFlight.iResult == 0) m_blockInFlight.iResult = kTransportDroppedOnClose;
        CompleteBlockInFlight();
    }
    if (pQueue->IsDataAvailable()) pQueue->Reset();  // a damaged queue never survives a close
}

void CReliableConnection::CloseSocket(bool bPeerEnded) {
    TRACE_FRAME("RelCon::SClSo");
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        SDoneBlocks done;
        if (hSocket != platform::kInvalidSocket && bPeerEnded &&
            m_iState.load(std::memory_order_acquire) == csConnected) {
            // A peer that half-closed still reads: the replies to what it sent last (queued while the
            // connection waited for its first writable report, say) go out before the close. A socket
            // without room or a peer that is gone takes nothing, and the rest is dropped below.
            WriteWhileTaken(&done);
        } else if (hSocket != platform::kInvalidSocket && m_bHeldBack.load(std::memory_order_acquire) &&
                   m_bWritable.load(std::memory_order_acquire) && m_pBlockInFlight == nullptr) {
            // Held blocks would have been written when they were sent: they go before the close (what
            // the socket does not take now is dropped below, as queued blocks are).
            WriteWhileTaken(&done);
        }
        m_bHeldBack.store(false, std::memory_order_release);
        m_qwHoldingBatch = 0;
        if (hSocket != platform::kInvalidSocket) {
            // A connection this side ends while the peer may still send lingers (its input read and
            // dropped until the peer ends too), so that the peer gets everything written before the
            // end instead of a reset; one whose peer ended, or that never connected, closes at once.
            const bool bLinger = !bPeerEnded && m_iState.load(std::memory_order_acquire) == csConnected;
            // Unregistered while GetSocket still gives the socket the manager knows it by. A socket
            // closed at once leaves the readiness poller with its close; a lingering one stays open
            // (the lingering thread waits on it), so it is taken out of the poller here: left there, it
            // would be reported at every wait, for a record that no longer exists, while the peer sends.
            if (m_pProvider != nullptr) {
                if (bLinger)
                    m_pProvider->RemoveSocketHandler(this);
                else
                    m_pProvider->RemoveSocketHandlerBeforeClose(this);
            }
            resolver = std::move(m_pResolver);
            m_socket.store(platform::kInvalidSocket, std::memory_order_release);
            // Disconnected before the close, so that whoever learns of the close from the peer's side
            // finds the state changed (GetConnectionState reads it without the lock).
            m_iState.store(csDisconnected, std::memory_order_release);
            if (bLinger) platform::CloseLingering(hSocket);
            else platform::CloseSocket(hSocket);
        }
        m_iState.store(csDisconnected, std::memory_order_release);
        m_bInputReady.store(false, std::memory_order_release);
        m_bInputDrained.store(false, std::memory_order_release);
        m_bInputTurnRequested.store(false, std::memory_order_release);
        m_bWritable.store(false, std::memory_order_release);
        // The blocks written above are told first (the socket is closed: their handlers' sends are
        // refused), then the rest is dropped.
        TellDone(done);
        AbortPendingBlocks();
    }
    if (resolver) resolver->Disconnect();
}

int32_t CReliableConnection::Receive(void* pBuffer, int32_t iLength) {
    TRACE_FRAME("RelCon::Recv");
    if (iLength < 1 || pBuffer == nullptr) return 0;
    platform::IoResult io;
    if (!ReceiveOnce(pBuffer, iLength, false, io)) return 0;
    if (io.bytes > 0) return static_cast<int32_t>(io.bytes);
    if (io.bytes == 0) {
        // The peer closed: the owner hears it once.
        CloseSocket(true);
        Notify(ceDisconnected);
    }
    return 0;  // nothing there now, or an error the next readiness report shows
}

int32_t CReliableConnection::ReceiveAvailable(void* pBuffer, int32_t iRoom) {
    TRACE_FRAME("RelCon::RecvA");
    if (iRoom < 1 || pBuffer == nullptr) return 0;
    if (m_bInputDrained.load(std::memory_order_acquire)) return 0;
    platform::IoResult io;
    if (!ReceiveOnce(pBuffer, iRoom, true, io)) return 0;
    return io.bytes > 0 ? static_cast<int32_t>(io.bytes) : 0;
}

bool CReliableConnection::ReceiveOnce(void* pBuffer, int32_t iLength, bool bNoteDrained,
                                      platform::IoResult& io) {
    m_bInputReady.store(false, std::memory_order_release);
    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    if (hSocket == platform::kInvalidSocket || m_iState.load(std::memory_order_acquire) != csConnected)
        return false;
    io = platform::Receive(hSocket, pBuffer, static_cast<size_t>(iLength));
    m_dwReceives.fetch_add(1, std::memory_order_relaxed);
    // A stream socket's receive stops short only when its queue ran empty. Only a polled socket is
    // sure to be reported again when more arrives.
    if (bNoteDrained && io.bytes < iLength && m_pProvider != nullptr)
        m_bInputDrained.store(true, std::memory_order_release);
    return true;
}

int32_t CReliableConnection::GetConnectionState() {
    TRACE_FRAME("RelCon::GCS");
    // Only an attempt still waiting for its name lookup can change here; every other state is read as
    // it stands, without the lock (the once-a-second passes ask every connection).
    const int32_t state = m_iState.load(std::memory_order_acquire);
    if (state != csConnecting) return state;
    CStickyPtr<IHostAddressResolver> expired;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iState.load(std::memory_order_acquire) == csConnecting &&
            m_socket.load(std::memory_order_acquire) == platform::kInvalidSocket && m_pResolver &&
            GetClockTicks() - m_llLookupStartTicks >= MicrosecondsToClockTicks(kNameLookupTimeoutUs)) {
            expired = m_pResolver;
            m_iLastConnectError.store(kNameNotResolved, std::memory_order_release);
            m_iState.store(csDisconnected, std::memory_order_release);
            m_gate.Abandon();  // the caller learns it from this state
        }
    }
    if (expired) expired->Disconnect();
    return m_iState.load(std::memory_order_acquire);
}

int32_t CReliableConnection::Reconnect() {
    TRACE_FRAME("RelCon::Rec");
    CloseSocket();
    std::string host;
    bool bAllow;
    uint32_t dwPort;
    IConnectionProtocolManagement* manager;
    {
        CMutualExclusionLock lock(m_mutex);
        m_gate.Abandon();
        if (m_szRemoteHost.empty() || m_dwRemotePort == 0 || m_iDirection != 1) return rrNotPossible;
        host = m_szRemoteHost;
        bAllow = m_bAllowNameLookup;
        dwPort = m_dwRemotePort;
        manager = m_pManager;
    }
    return Connect(host.c_str(), bAllow, dwPort, manager) ? rrStarted : rrFailed;
}

int32_t CReliableConnection::GetReadQueueState() {
    TRACE_FRAME("RelCon::GRQS");
    switch (m_iState.load(std::memory_order_acquire)) {
        case csDisconnected:
            return rqsClosed;
        case csConnected:
            return m_bInputReady.load(std::memory_order_acquire) ? rqsDataWaiting : rqsEmpty;
        default:
            return rqsNotOpen;
    }
}

int32_t CReliableConnection::GetAvailableReadQueueLength() {
    TRACE_FRAME("RelCon::GARQS");
    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    if (m_iState.load(std::memory_order_acquire) != csConnected || hSocket == platform::kInvalidSocket) return 0;
    int bytes = 0;
    if (platform::GetAvailableBytes(hSocket, &bytes) != 0) return 0;
    return bytes;
}

int32_t CReliableConnection::GetAvailableWriteQueueLength() {
    TRACE_FRAME("RelCon::GAWQL");
    if (m_iState.load(std::memory_order_acquire) != csConnected) return 0;
    // The room the queue has once grown to its full size (it grows when a block does not fit); a
    // connection that never queued anything has all of it.
    CSafeStreamBuffer* pQueue = PeekSendQueue();
    // File ranges owed take their length of the room too.
    const int32_t room =
        (pQueue != nullptr ? pQueue->GetContiguousFreeSizeWhenGrown(kSendQueueSize) : kSendQueueSize) -
        m_iFileBytesOwed.load(std::memory_order_acquire);
    return room > kBlockRecordSize ? room - kBlockRecordSize : 0;
}

int64_t CReliableConnection::GetOutputQueueDelayTime() {
    TRACE_FRAME("RelCon::GOQDT");
    CMutualExclusionLock lock(m_mutex);
    if (m_pBlockInFlight == nullptr) return 0;
    const int64_t now = GetClockTicks();
    return now > m_blockInFlight.llQueuedTicks ? now - m_blockInFlight.llQueuedTicks : 0;
}

const char* CReliableConnection::GetLocalAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_szLocalAddress.c_str();
}

void CReliableConnection::SetLocalAddress(const char* szAddress) {
    CMutualExclusionLock lock(m_mutex);
    m_szLocalAddress = szAddress != nullptr ? szAddress : "";
}

void CReliableConnection::SetLocalInterfaceName(const char16_t* wszName) {
    CMutualExclusionLock lock(m_mutex);
    m_wszLocalInterfaceName = wszName != nullptr ? wszName : u"";
}

bool CReliableConnection::HasElapsed(int64_t llMicroseconds) {
    if (llMicroseconds <= 0) return true;
    const int64_t elapsed = GetClockTicks() - m_llLastActivityTicks.load(std::memory_order_acquire);
    return elapsed > MicrosecondsToClockTicks(llMicroseconds);
}

bool CReliableConnection::RequestInputTurn() {
    TRACE_FRAME("RelCon::RIT");
    if (m_iState.load(std::memory_order_acquire) != csConnected ||
        m_socket.load(std::memory_order_acquire) == platform::kInvalidSocket) {
        return false;
    }
    m_bInputTurnRequested.store(true, std::memory_order_release);
    // Served at the next wait, which does not block (a thread blocked in its wait now is woken for it).
    if (m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
    return true;
}

void CReliableConnection::DelayAcknowledgements() {
    TRACE_FRAME("RelCon::DA");
    // Under the lock that closes the socket: a descriptor closed meanwhile, and perhaps reused by
    // another socket, is never given the option.
    CMutualExclusionLock lock(m_mutex);
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    if (hSocket != platform::kInvalidSocket && m_iState.load(std::memory_order_acquire) == csConnected)
        platform::SetDelayedAcknowledgement(hSocket);
}

bool CReliableConnection::Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                                  IConnectionProtocolManagement* pManager) {
    TRACE_FRAME("RelCon::Con");
    CloseSocket();
    const std::string host = szHost != nullptr ? szHost : "";
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutex);
        m_pManager = pManager;
        m_szRemoteHost = host;
        m_szRemoteAddress.clear();
        m_bAllowNameLookup = bAllowNameLookup;
        m_remote = platform::Ipv4Endpoint{0, static_cast<uint16_t>(dwPort)};
        m_dwRemotePort = dwPort;
        m_iDirection = 1;
        m_bAttachedSocket.store(false, std::memory_order_release);
        m_bAttachedFresh.store(false, std::memory_order_release);
        m_iState.store(csConnecting, std::memory_order_release);
        m_gate.BeginAttempt();
        if (dwPort == 0 || dwPort > 0xFFFF) {
            m_iState.store(csDisconnected, std::memory_order_release);
            m_gate.Abandon();
            return false;
        }
        const uint32_t address = platform::ParseIpv4Address(host.c_str());
        if (address != platform::kIpv4None) {
            m_remote.address = address;
            m_szRemoteAddress = host;
        } else if (!bAllowNameLookup || host.empty()) {
            m_iState.store(csDisconnected, std::memory_order_release);
            m_gate.Abandon();
            return false;
        } else {
            if (!m_pResolver) {
                m_pResolver = GetHostResolverFactory()->CreateResolver(
                    kResolverForStreams, m_pProvider, m_szLocalAddress.c_str(), m_wszLocalInterfaceName.c_str());
                if (!m_pResolver) {
                    m_iState.store(csDisconnected, std::memory_order_release);
                    m_gate.Abandon();
                    return false;
                }
            }
            resolver = m_pResolver;
            m_llLookupStartTicks = GetClockTicks();
        }
    }
    if (resolver) {
        std::string text;
        if (!resolver->Resolve(host.c_str(), dwPort, &text, this)) return true;  // the answer comes later
        const uint32_t address = platform::ParseIpv4Address(text.c_str());
        CMutualExclusionLock lock(m_mutex);
        if (address == platform::kIpv4None) {
            m_iLastConnectError.store(kNameNotResolved, std::memory_order_release);
            m_iState.store(csDisconnected, std::memory_order_release);
            m_gate.Abandon();
            return false;
        }
        m_remote.address = address;
        m_szRemoteAddress = text;
    }
    if (CreateAndConnectSocket()) return true;
    m_gate.Abandon();  // failed at once: the caller learns it from the result
    return false;
}

void CReliableConnection::HandleAddressResolution(const char* szAddressText, uint32_t dwAddress) {
    TRACE_FRAME("RelCon::HAR");
    {
        CMutualExclusionLock lock(m_mutex);
        m_remote.address = dwAddress;
        m_szRemoteAddress = szAddressText != nullptr ? szAddressText : platform::FormatIpv4Address(dwAddress);
        if (m_iState.load(std::memory_order_acquire) != csConnecting ||
            m_socket.load(std::memory_order_acquire) != platform::kInvalidSocket) {
            return;
        }
    }
    // Connect returned true long ago: a failure now is the attempt's end, told as event 4.
    if (!CreateAndConnectSocket()) Notify(ceDisconnected);
}

bool CReliableConnection::CreateAndConnectSocket() {
    TRACE_FRAME("RelCon::CTRA");
    int error = 0;
    platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream, &error));
    if (!socket.IsValid()) {
        m_iLastConnectError.store(error, std::memory_order_release);
        m_iState.store(csDisconnected, std::memory_order_release);
        return false;
    }
    SetSocketOptions(socket.Get());
    platform::Ipv4Endpoint remote;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_szLocalAddress.empty()) {
            const uint32_t local = platform::ParseIpv4Address(m_szLocalAddress.c_str());
            const int bound = local == platform::kIpv4None
                                  ? platform::kErrorAddressNotAvailable
                                  : platform::Bind(socket.Get(), platform::Ipv4Endpoint{local, 0});
            if (bound != 0) {
                m_iLastConnectError.store(bound, std::memory_order_release);
                m_iState.store(csDisconnected, std::memory_order_release);
                return false;
            }
        }
        remote = m_remote;
    }
    const int result = platform::Connect(socket.Get(), remote);
    if (result != 0 && result != platform::kErrorIoPending && !IsWouldBlock(result)) {
        // Failed at once (the socket is closed here rather than kept until the next close).
        m_iLastConnectError.store(result, std::memory_order_release);
        m_iState.store(csDisconnected, std::memory_order_release);
        return false;
    }
    {
        CMutualExclusionLock lock(m_mutex);
        m_socket.store(socket.Release(), std::memory_order_release);
    }
    if (m_pProvider != nullptr) m_pProvider->AddSocketHandler(this);
    if (result == 0) CompleteConnect();  // connected at once: event 1 on this thread
    return true;
}

bool CReliableConnection::MarkConnected(const platform::Ipv4Endpoint* pLocal) {
    TRACE_FRAME("RelCon::HCO");
    CMutualExclusionLock lock(m_mutex);
    int32_t expected = csConnecting;
    if (!m_iState.compare_exchange_strong(expected, csConnected, std::memory_order_acq_rel)) return false;
    FillLocalEndpoint(pLocal);
    return true;
}

void CReliableConnection::FillLocalEndpoint(const platform::Ipv4Endpoint* pLocal) {
    TRACE_FRAME("RelCon::FLCP");
    platform::Ipv4Endpoint local;
    if (pLocal != nullptr) {
        local = *pLocal;
    } else if (platform::GetLocalEndpoint(m_socket.load(std::memory_order_acquire), &local) != 0) {
        return;
    }
    if (m_szLocalAddress.empty()) {
        m_szLocalAddress = local.address != 0 ? platform::FormatIpv4Address(local.address) : kUnknownAddress;
    }
    m_dwLocalPort.store(local.port, std::memory_order_release);
}

void CReliableConnection::CompleteConnect() {
    int pending = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (hSocket == platform::kInvalidSocket) return;
        if (platform::GetPendingError(hSocket, &pending) != 0 && pending == 0) pending = platform::kErrorNotConnected;
    }
    if (pending != 0) {  // refused, unreachable, timed out: the attempt ends
        m_iLastConnectError.store(pending, std::memory_order_release);
        CloseSocket();
        Notify(ceDisconnected);
        return;
    }
    m_iLastConnectError.store(0, std::memory_order_release);
    if (MarkConnected()) ReportConnected();
}

void CReliableConnection::ReportConnected() {
    Notify(ceConnected);
    if (!m_bAttachedFresh.load(std::memory_order_acquire)) return;
    // A fresh socket is writable from the start: its drained report follows event 1 here, unless
    // output queued meanwhile gives one when it has left.
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_socket.load(std::memory_order_acquire) == platform::kInvalidSocket ||
            m_iState.load(std::memory_order_acquire) != csConnected || m_pBlockInFlight != nullptr ||
            IsQueueDataAvailable()) {
            return;
        }
    }
    Notify(ceOutputDrained);
}

void CReliableConnection::Attach(platform::SocketHandle hSocket, const char* szPeerAddress, uint32_t dwPeerPort,
                                 bool bAccepted, IConnectionProtocolManagement* pManager,
                                 const SAcceptedSocket& accepted) {
    TRACE_FRAME("RelCon::Att");
    CloseSocket();
    {
        CMutualExclusionLock lock(m_mutex);
        m_szRemoteHost = szPeerAddress != nullptr ? szPeerAddress : "";
        m_szRemoteAddress = m_szRemoteHost;
        m_dwRemotePort = dwPeerPort;
        m_pManager = pManager;
        m_iDirection = bAccepted ? 2 : 1;
        m_bAttachedSocket.store(true, std::memory_order_release);
        m_iState.store(csConnecting, std::memory_order_release);
        m_gate.BeginAttempt();
        if (!accepted.bOptionsInherited) SetSocketOptions(hSocket);
        // Nothing was sent on a fresh socket: it takes output at once (a send that meets a full
        // socket waits for the writable report as any other).
        m_bAttachedFresh.store(accepted.bFresh, std::memory_order_release);
        m_bWritable.store(accepted.bFresh, std::memory_order_release);
        m_socket.store(hSocket, std::memory_order_release);
    }
    if (m_pProvider != nullptr) m_pProvider->AddSocketHandler(this);
    if (MarkConnected(accepted.bLocalEndpointKnown ? &accepted.local : nullptr)) ReportConnected();
}

uint32_t CReliableConnection::GetWantedEvents() {
    switch (m_iState.load(std::memory_order_acquire)) {
        case csConnecting:
            return m_socket.load(std::memory_order_acquire) != platform::kInvalidSocket ? kWantOutput : 0;
        case csConnected: {
            const uint32_t input = m_bInputTurnRequested.load(std::memory_order_acquire)
                                       ? kWantInput | kInputPending
                                       : kWantInput;
            // Held blocks wait for their dispatch's end, not for a writable report.
            if (!m_bWritable.load(std::memory_order_acquire) ||
                (IsQueueDataAvailable() && !m_bHeldBack.load(std::memory_order_acquire))) {
                return input | kWantOutput;
            }
            return input;
        }
        default:
            return 0;
    }
}

void* CReliableConnection::HandleInput() {
    TRACE_FRAME("RelCon::HIn");
    Touch();
    const short report = m_sInputReport.exchange(0, std::memory_order_acq_rel);
    const int32_t state = m_iState.load(std::memory_order_acquire);
    if (state == csConnecting) {  // a failed connect reports itself readable too
        CompleteConnect();
        return nullptr;
    }
    if (state != csConnected) return nullptr;
    // A turn the reader asked for comes whether or not new bytes arrived: what it holds is read first,
    // and an end of the stream behind it keeps the socket readable for the next wait.
    const bool bTurnRequested = m_bInputTurnRequested.exchange(false, std::memory_order_acq_rel);
    m_bInputDrained.store(false, std::memory_order_release);
    m_bInputReady.store(true, std::memory_order_release);
    bool bEnded = false;
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (hSocket == platform::kInvalidSocket) return nullptr;
        // A report of input without the peer's shutdown or an error says that bytes wait (event 2),
        // as long as nobody read the socket since the input was last served: the report came after
        // that (a socket is armed again only once its serving ended), and only this connection's
        // reads take bytes from it. Anything else takes one peek to tell new bytes from nothing (read
        // meanwhile by another thread) and from the end of the stream or a failure.
        constexpr short kEndOrFailure =
            platform::kPollReadHangUp | platform::kPollHangUp | platform::kPollError;
        const bool bBelieved = !bTurnRequested && (report & platform::kPollReadNormal) != 0 &&
                               (report & kEndOrFailure) == 0 &&
                               m_dwReceives.load(std::memory_order_relaxed) == m_dwReceivesServed;
        int error = 0;
        const platform::StreamPeek peek =
            bBelieved ? platform::StreamPeek::kData : platform::PeekStream(hSocket, &error);
        if (peek != platform::StreamPeek::kData) {
            if (bTurnRequested) {
                // Nothing new on the socket: the event is for the input the reader holds.
                m_bInputReady.store(false, std::memory_order_release);
            } else if (peek == platform::StreamPeek::kNothing) {
                // The data was read meanwhile by another thread: nothing happens.
                m_bInputReady.store(false, std::memory_order_release);
                return nullptr;
            } else {
                bEnded = true;
            }
        }
    }
    if (bEnded) {
        CloseSocket(true);
        Notify(ceDisconnected);
    } else {
        Notify(ceDataToRead);
        // The reads of this serving are done: a later report is believed only if no read follows.
        CMutualExclusionLock lock(m_mutex);
        m_dwReceivesServed = m_dwReceives.load(std::memory_order_relaxed);
    }
    return nullptr;
}

void CReliableConnection::HandleOutput() {
    TRACE_FRAME("RelCon::HOut");
    Touch();
    if (m_iState.load(std::memory_order_acquire) == csConnecting) {
        // A connect attempt that completed: the socket takes output at once. A socket Attach handed
        // over is connected already, and the polling thread got here before Attach marked it so: it
        // marks it (Attach then does not) and, unless the socket is fresh, leaves the writable report
        // to the next wait, so that ceOutputDrained follows ceConnected as when Attach is first.
        if (!m_bAttachedSocket.load(std::memory_order_acquire))
            m_bWritable.store(true, std::memory_order_release);
        CompleteConnect();
        return;
    }
    bool bFailed = false;
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (hSocket == platform::kInvalidSocket || m_iState.load(std::memory_order_acquire) != csConnected) return;
        m_bWritable.store(true, std::memory_order_release);
        for (;;) {
            SDoneBlocks done;
            const ESendResult result = WriteQueuedBlocks(&done);
            // The system took all it was asked, so the socket can take more: a Send from a completion
            // handler or from event 3 may go out at once.
            if (result == srSent) m_bWritable.store(true, std::memory_order_release);
            TellDone(done);
            if (result == srFailed) {
                CompleteBlockInFlight();
                bFailed = true;
                break;
            }
            if (result == srPending) break;
            // A handler may have closed the connection.
            if (m_socket.load(std::memory_order_acquire) != hSocket ||
                m_iState.load(std::memory_order_acquire) != csConnected) {
                break;
            }
            if (result == srSent) continue;
            // srNothing with output left means a queue this connection cannot read: never spin on it.
            if (m_pBlockInFlight != nullptr || IsQueueDataAvailable()) break;
            // Nothing queued any more: the drained report, which also settles what held blocks owed.
            m_bHeldBack.store(false, std::memory_order_release);
            m_qwHoldingBatch = 0;
            lock.Unlock();
            Notify(ceOutputDrained);
            lock.Lock();
            // Stop when the manager queued nothing, or its Send already started sending.
            if (!IsQueueDataAvailable() || m_pBlockInFlight != nullptr ||
                m_socket.load(std::memory_order_acquire) != hSocket ||
                !m_bWritable.load(std::memory_order_acquire)) {
                break;
            }
        }
    }
    if (bFailed) {  // the connection is broken: end it
        CloseSocket();
        Notify(ceDisconnected);
    }
}

void CReliableConnection::WriteHeldOutput() {
    TRACE_FRAME("RelCon::WHO");
    bool bFailed = false;
    bool bDrained = false;
    bool bWantsChanged = false;
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        const bool bOwed = m_bHeldBack.load(std::memory_order_acquire);
        if (hSocket == platform::kInvalidSocket || m_iState.load(std::memory_order_acquire) != csConnected) {
            m_bHeldBack.store(false, std::memory_order_release);
            return;
        }
        const uint32_t wantedBefore = GetWantedEvents();
        m_bHeldBack.store(false, std::memory_order_release);
        m_qwHoldingBatch = 0;
        m_iHeldBlocks = 0;
        ESendResult result = srNothing;
        // Bounded: each round writes up to kMaxGatheredBlocks; what is left after the last round waits
        // for the writable report (the poll interest is updated below).
        for (int32_t iRound = 0; iRound < 8; ++iRound) {
            if (!m_bWritable.load(std::memory_order_acquire) || m_pBlockInFlight != nullptr) break;
            SDoneBlocks done;
            result = WriteWhileTaken(&done);
            TellDone(done);
            if (result != srSent || m_socket.load(std::memory_order_acquire) != hSocket) break;
        }
        if (m_socket.load(std::memory_order_acquire) != hSocket) return;  // a handler closed it
        if (result == srFailed) {
            CompleteBlockInFlight();
            bFailed = true;
        } else {
            // Held blocks were seen queued: whoever saw them hears they went. Without held blocks the
            // queue was written by another thread, which made its own report.
            bDrained = bOwed && m_pBlockInFlight == nullptr && !IsQueueDataAvailable();
            bWantsChanged = GetWantedEvents() != wantedBefore;
        }
    }
    if (bFailed) {  // the connection is broken: end it
        CloseSocket();
        Notify(ceDisconnected);
        return;
    }
    if (bWantsChanged && m_pProvider != nullptr) m_pProvider->UpdateSocketHandler(this);
    if (bDrained) Notify(ceOutputDrained);
}

void CReliableConnection::HandleError() {
    TRACE_FRAME("RelCon::HErr");
    if (m_iState.load(std::memory_order_acquire) == csConnecting) {
        CompleteConnect();
        return;
    }
    {
        CMutualExclusionLock lock(m_mutex);
        const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
        if (hSocket == platform::kInvalidSocket) return;
        int pending = 0;
        platform::GetPendingError(hSocket, &pending);
        if (m_dwLocalPort.load(std::memory_order_acquire) < 1 || m_szLocalAddress.empty()) FillLocalEndpoint();
    }
    CloseSocket();
    Notify(ceDisconnected);
}

void CReliableConnection::Notify(int32_t iEvent) {
    if (!m_gate.Admit(iEvent)) return;
    // The manager may drop its last reference from inside the event: keep the connection alive.
    CStickyPtr<ISticky> self(static_cast<IInternetConnection*>(this));
    DeliverEvent(iEvent);
    if (iEvent != ceConnected) return;
    // What other threads reported while the manager took the connection in goes now, in order.
    const int32_t deferred = m_gate.FinishConnected();
    if (deferred & CConnectionEventGate::dfInput) {
        // Read as a turn of this socket's own serving, not here: the thread may be serving another
        // socket (the listener that accepted this one), and then a polling thread could see the
        // stream's end behind the bytes read here and close the socket before their replies left.
        if (m_pProvider == nullptr || !RequestInputTurn()) Notify(ceDataToRead);
    }
    if (deferred & CConnectionEventGate::dfOutput) Notify(ceOutputDrained);
    if (deferred & CConnectionEventGate::dfDisconnect) Notify(ceDisconnected);
}

void CReliableConnection::DeliverEvent(int32_t iEvent) {
    IConnectionProtocolManagement* manager;
    bool bAccepted;
    std::string host, address, local;
    uint32_t dwRemotePort;
    {
        CMutualExclusionLock lock(m_mutex);
        manager = m_pManager;
        if (manager == nullptr) return;
        bAccepted = m_iDirection == 2;
        host = m_szRemoteHost;
        address = m_szRemoteAddress;
        local = m_szLocalAddress;
        dwRemotePort = m_dwRemotePort;
    }
    manager->ManageConnectionProtocol(bAccepted, host.c_str(), address.c_str(), dwRemotePort, local.c_str(),
                                      m_dwLocalPort.load(std::memory_order_acquire), this, iEvent, m_pProvider);
}
