#include "records/BinaryPacketsPool.h"

#include <new>
#include <vector>

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLLogger.h"
#include "records/BinaryPacketTypes.h"

namespace {

// A formatted piece counts only when it was written whole with room left for a NUL.
bool FitsWhole(int n, int32_t room) { return n >= 1 && n < room; }

// Asks for the cache line at `p` to be brought close for writing. Only a hint: it reads and writes
// nothing and never faults. On x86 the write form (prefetchw) is used whatever the compile target:
// processors without it take it as no operation, and the read form would leave the line shared, so
// the later write would still have to fetch it again.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

}  // namespace

CBinaryPacketsPool::CBinaryPacketsPool(int32_t iConfiguredCount)
    : m_iConfiguredCount(iConfiguredCount < 0 ? 0 : iConfiguredCount) {
    CMutualExclusionLock guard(m_lock);
    CreateLocked();
}

CBinaryPacketsPool::~CBinaryPacketsPool() {
    CMutualExclusionLock guard(m_lock);
    m_pSlots.reset();  // the packets go before the buffer they borrow
    m_pPacketBuffer.reset();
}

bool CBinaryPacketsPool::Create() {
    TRACE_FRAME("BPP::Create");
    CMutualExclusionLock guard(m_lock);
    return CreateLocked();
}

bool CBinaryPacketsPool::CreateLocked() {
    if (m_iUsed > 0) return false;  // re-creating would destroy packets their holders still use
    const size_t bytes = static_cast<size_t>(m_iConfiguredCount) * kPacketBufferSize;
    std::unique_ptr<uint8_t, SFree> buffer;
    std::unique_ptr<SSlot[]> slots;
    if (m_iConfiguredCount > 0) {
        buffer.reset(static_cast<uint8_t*>(std::malloc(bytes)));
        if (!buffer) return false;
        try {
            slots = std::make_unique<SSlot[]>(static_cast<size_t>(m_iConfiguredCount));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The old packets go before the buffer they borrowed.
    m_pSlots = std::move(slots);
    m_pPacketBuffer = std::move(buffer);
    m_iSlotCount = m_iConfiguredCount;
    for (int32_t i = 0; i < m_iSlotCount; ++i) {
        SSlot& slot = m_pSlots[static_cast<size_t>(i)];
        slot.iNext = i + 1 < m_iSlotCount ? i + 1 : -1;
        slot.bInUse = 0;
        slot.packet.AttachMemory(m_pPacketBuffer.get() + static_cast<size_t>(i) * kPacketBufferSize,
                                 kPacketBufferSize);
        slot.packet.m_pPool = this;
    }
    m_iFreeHead = m_iSlotCount > 0 ? 0 : -1;
    m_iUsed = m_iPeak = m_iFailed = 0;
    return true;
}

bool CBinaryPacketsPool::ReconfigureIfIdle() {
    if (m_iConfiguredCount == m_iSlotCount || m_iUsed > 0) return false;
    return CreateLocked();
}

void CBinaryPacketsPool::SetConfiguredCount(int32_t iCount) {
    CMutualExclusionLock guard(m_lock);
    m_iConfiguredCount = iCount < 0 ? 0 : iCount;
    ReconfigureIfIdle();
}

SBinaryPacketFields* CBinaryPacketsPool::TakeSlot() {
    if (m_iFreeHead < 0) {
        ++m_iFailed;
        return nullptr;
    }
    const int32_t h = m_iFreeHead;
    SSlot& slot = m_pSlots[static_cast<size_t>(h)];
    m_iFreeHead = slot.iNext;
    slot.bInUse = 1;
    if (++m_iUsed > m_iPeak) m_iPeak = m_iUsed;
    slot.iNext = -1;
    return &slot.packet;
}

void CBinaryPacketsPool::FreeSlot(int32_t index) {
    if (index < 0 || index >= m_iSlotCount || !m_pSlots) return;
    SSlot& slot = m_pSlots[static_cast<size_t>(index)];
    if (!slot.bInUse) return;
    slot.iNext = m_iFreeHead;
    slot.bInUse = 0;
    --m_iUsed;
    m_iFreeHead = index;
}

int32_t CBinaryPacketsPool::SlotIndexOf(const SBinaryPacketFields* pPacket) const {
    if (!m_pSlots || pPacket == nullptr) return -1;
    // Compared as numbers: a foreign packet's address has no defined pointer relation to the array.
    const uintptr_t first = reinterpret_cast<uintptr_t>(&m_pSlots[0].packet);
    const uintptr_t address = reinterpret_cast<uintptr_t>(pPacket);
    if (address < first) return -1;
    const uintptr_t distance = address - first;
    if (distance % sizeof(SSlot) != 0 || distance / sizeof(SSlot) >= static_cast<uintptr_t>(m_iSlotCount)) return -1;
    return static_cast<int32_t>(distance / sizeof(SSlot));
}

void CBinaryPacketsPool::ResetForPool(SBinaryPacketFields* pPacket) {
    // Release order is enough: readers see the status through the pool's lock or as a plain report,
    // and a sequentially consistent store would cost a full fence per returned packet.
    pPacket->m_ebpsPacketStatus.store(ebpsAvail, std::memory_order_release);
    pPacket->m_bValid = false;
    pPacket->m_bNotifyOnTransmit = false;
    pPacket->m_bInlinePayload = true;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pSentHandler = nullptr;
}

SBinaryPacketFields* CBinaryPacketsPool::GetAvailable() {
    TRACE_FRAME("BPP::GA");
    SBinaryPacketFields* packet;
    {
        CMutualExclusionLock guard(m_lock);
        ReconfigureIfIdle();
        packet = TakeSlot();
    }
    // The taker marks the packet next and the pool resets the same line when it comes back: fetch it
    // now, outside the lock.
    if (packet != nullptr) PrefetchForWrite(&packet->m_ebpsPacketStatus);
    return packet;
}

int32_t CBinaryPacketsPool::GetMultipleAvailable(int32_t iMinimum, int32_t iWanted, SBinaryPacketFields** ppOut) {
    TRACE_FRAME("BPP::GMA");
    if (ppOut == nullptr || iWanted <= 0) return 0;
    CMutualExclusionLock guard(m_lock);
    ReconfigureIfIdle();
    if (m_iSlotCount - m_iUsed < iMinimum) return 0;
    int32_t taken = 0;
    while (taken < iWanted) {
        SBinaryPacketFields* packet = TakeSlot();
        if (packet == nullptr) break;
        ppOut[taken++] = packet;
    }
    if (taken < iMinimum) {
        while (taken > 0) {
            --taken;
            FreeSlot(SlotIndexOf(ppOut[taken]));
            ppOut[taken] = nullptr;
        }
        return 0;
    }
    return taken;
}

void CBinaryPacketsPool::ReturnPacket(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("BPP::RP");
    if (pPacket == nullptr) return;
    // The members reset below share one cache line, which another thread may have written last: ask
    // for it before waiting for the lock, so the lock is not held while it travels.
    PrefetchForWrite(&pPacket->m_ebpsPacketStatus);
    CMutualExclusionLock guard(m_lock);
    ResetForPool(pPacket);
    FreeSlot(SlotIndexOf(pPacket));
}

int32_t CBinaryPacketsPool::ReturnAllMarkedPackets() {
    TRACE_FRAME("BPP::RAMP");
    CMutualExclusionLock guard(m_lock);
    int32_t count = 0;
    for (int32_t i = 0; i < m_iSlotCount; ++i) {
        SSlot& slot = m_pSlots[static_cast<size_t>(i)];
        if (slot.packet.m_ebpsPacketStatus == ebpsAvail) continue;
        ResetForPool(&slot.packet);
        if (slot.bInUse) {
            FreeSlot(i);
            ++count;
        }
    }
    return count;
}

int32_t CBinaryPacketsPool::GetAvailableCount() {
    CMutualExclusionLock guard(m_lock);
    return m_iSlotCount - m_iUsed;
}

int32_t CBinaryPacketsPool::GetSlotCount() {
    CMutualExclusionLock guard(m_lock);
    return m_iSlotCount;
}

int32_t CBinaryPacketsPool::GetUsedCount() {
    CMutualExclusionLock guard(m_lock);
    return m_iUsed;
}

int32_t CBinaryPacketsPool::GetPeakCount() {
    CMutualExclusionLock guard(m_lock);
    return m_iPeak;
}

int32_t CBinaryPacketsPool::GetFailedCount() {
    CMutualExclusionLock guard(m_lock);
    return m_iFailed;
}

void CBinaryPacketsPool::LogPackets(IXMLLogger* pLogger) {
    TRACE_FRAME("BPP::LP");
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    struct SRow {
        int32_t index;
        int32_t type;
        uint32_t status;
    };
    std::vector<SRow> rows;
    {
        CMutualExclusionLock guard(m_lock);
        rows.reserve(static_cast<size_t>(m_iSlotCount));
        for (int32_t i = 0; i < m_iSlotCount; ++i) {
            const SBinaryPacketFields& packet = m_pSlots[static_cast<size_t>(i)].packet;
            rows.push_back({i, static_cast<int32_t>(packet.m_bptPacketType), packet.m_ebpsPacketStatus});
        }
    }
    for (const SRow& row : rows) {
        CXMLLogMessage message(u"Pool Packet");
        message.AddParameter(u"Index", row.index);
        message.AddParameter(u"Type", row.type);
        message.AddParameter(u"Status", GetBinaryPacketStatusName(row.status));
        message.Log(pLogger, kLogLevelNormal);
    }
}

int32_t CBinaryPacketsPool::WriteHTMLStatus(char* buffer, int32_t size) {
    TRACE_FRAME("BPP::WHS");
    if (buffer == nullptr || size <= 0) return 0;
    CMutualExclusionLock guard(m_lock);
    int32_t written = 0;
    int n = FormatText(buffer, static_cast<size_t>(size),
                       "Used: %d; Available: %d<br/><table border='1'><tr><th>index</th><th>Type</th>"
                       "<th>Status</th><th>Size</th><th>Device</th></tr>",
                       m_iUsed, m_iSlotCount - m_iUsed);
    if (FitsWhole(n, size)) written = n;
    for (int32_t i = 0; i < m_iSlotCount; ++i) {
        const SBinaryPacketFields& packet = m_pSlots[static_cast<size_t>(i)].packet;
        const int32_t room = size - written;
        n = FormatText(buffer + written, static_cast<size_t>(room),
                       "<tr><td>%d</td><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>", i,
                       static_cast<int32_t>(packet.m_bptPacketType), GetBinaryPacketStatusName(packet.m_ebpsPacketStatus),
                       static_cast<int32_t>(packet.m_iPacketLength), static_cast<int32_t>(packet.DeviceID));
        if (!FitsWhole(n, room)) break;
        written += n;
    }
    n = FormatText(buffer + written, static_cast<size_t>(size - written), "</table><br/>");
    if (FitsWhole(n, size - written)) written += n;
    return written;
}
