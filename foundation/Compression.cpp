#include "foundation/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "platform/Clock.h"
#include "platform/Memory.h"

namespace {

constexpr int kCompressionLevel = 1;  // fastest: bodies are compressed on the connection's thread
constexpr uint32_t kFirstGrowth = 64;  // the smallest output buffer once growth starts
constexpr int kMinWindowBits = 9;      // 512 bytes: zlib's smallest window for deflate
constexpr int kMaxWindowBits = 15;     // 32 KiB: zlib's default, and the most a zlib stream states
constexpr uint32_t kLookahead = 262;   // deflate reaches back at most its window less this

// The window for a body of `sourceLength` bytes: the smallest that reaches back over the whole body,
// so no match is out of its reach. deflate's tables follow it through the memory level (window bits
// less 7, as at zlib's defaults of 15 and 8: as many hash heads as the window has bytes), so a body
// of a few hundred bytes (a device command) touches a few KiB of working memory instead of the
// ~90 KiB the 32 KiB window's tables take (each call clears its hash heads, 64 KiB at 32 KiB). The
// stream's header still states the 32 KiB window (StateTheLargestWindow), as every stream before
// did, and a body above about 16 KiB is compressed as before.
int WindowBitsFor(uint32_t sourceLength) {
    int bits = kMinWindowBits;
    while (bits < kMaxWindowBits && (uint64_t{1} << bits) < uint64_t{sourceLength} + kLookahead) ++bits;
    return bits;
}

// Rewrites a finished zlib stream's two header bytes (CMF, FLG) to state the largest window,
// keeping the level and dictionary flags. The first byte of every compressed body is then 0x78, the
// byte by which peers and the push service tell a compressed message from a clear one or a packet.
// A header may state a larger window than the compressor used: the window only bounds how far back
// a match reaches, and every inflater with the standard window reads the stream.
void StateTheLargestWindow(uint8_t* header) {
    constexpr uint8_t kCMFLargestWindow = (kMaxWindowBits - 8) << 4 | Z_DEFLATED;  // 0x78
    constexpr uint8_t kFLGFlags = 0xE0;                                            // FLEVEL, FDICT
    header[0] = kCMFLargestWindow;
    uint8_t flg = header[1] & kFLGFlags;
    const unsigned remainder = (unsigned{kCMFLargestWindow} << 8 | flg) % 31;  // FCHECK makes it 0
    if (remainder != 0) flg = static_cast<uint8_t>(flg + 31 - remainder);
    header[1] = flg;
}

// The working memory of deflate streams (at the largest window and memory level: the state, a
// 64 KiB window, hash chains, hash heads and pending output, about 268 KB), one per thread that
// compresses, reused by each of its compressions. From the allocator every compression took it anew,
// wherever the thread's arena had room, and gave it back to the arena, resident: deflate clears its
// 64 KiB of hash heads, so a thread that compressed a few times (a device's start commands) kept
// several such cleared copies (about 250 KB on a polling thread). Here every stream of a thread lies
// in the same pages: a thread keeps resident what one stream touches (a few KiB for a command), a
// compression allocates nothing, and the pages go back to the system once the thread has stopped
// compressing for a while (ReleaseIdleCompressionMemory). Requests are served in order from one
// reservation; one that does not fit comes from the heap.
//
// Thread-safety: the owning thread uses the memory only while it holds the in-use flag, and the
// releasing thread frees its pages only while holding the same flag; the registry's lock keeps a
// memory alive (its thread's exit waits) while a release walks it.
class DeflateWorkingMemory {
  public:
    static constexpr size_t kReserved = 288 * 1024;  // bytes of address space reserved per thread
    static constexpr size_t kAlignment = 64;         // each piece starts on a cache line

    DeflateWorkingMemory() {
        CMutualExclusionLock lock(Registry().lock);
        Registry().members.push_back(this);
    }
    ~DeflateWorkingMemory() {
        {
            CMutualExclusionLock lock(Registry().lock);
            auto& members = Registry().members;
            members.erase(std::find(members.begin(), members.end(), this));
        }
        platform::ReleasePages(m_pRegion, kReserved);
    }
    DeflateWorkingMemory(const DeflateWorkingMemory&) = delete;
    DeflateWorkingMemory& operator=(const DeflateWorkingMemory&) = delete;

    // Hands `stream`'s allocation (before deflateInit) to the calling thread's memory, the stream's
    // until Release (after deflateEnd). Null, the stream then using the heap, while the memory is
    // busy (another stream of the thread, or a release looking at it).
    static DeflateWorkingMemory* AttachForThisThread(z_stream& stream) {
        thread_local DeflateWorkingMemory memory;
        if (memory.m_bInUse.exchange(true, std::memory_order_acquire)) return nullptr;
        memory.m_used = 0;
        stream.zalloc = &Allocate;
        stream.zfree = &Free;
        stream.opaque = &memory;
        return &memory;
    }
    void Release() {
        m_llLastUsedUs.store(platform::MonotonicMicroseconds(), std::memory_order_relaxed);
        m_bInUse.store(false, std::memory_order_release);
    }

    // Frees the pages of every thread's memory unused for `llIdleUs` (at `llNowUs`) and not busy.
    // Returns how many were freed.
    static int32_t ReleaseIdle(int64_t llNowUs, int64_t llIdleUs) {
        int32_t released = 0;
        CMutualExclusionLock lock(Registry().lock);
        for (DeflateWorkingMemory* pMemory : Registry().members) {
            if (pMemory->m_bInUse.exchange(true, std::memory_order_acquire)) continue;
            if (pMemory->m_pRegion != nullptr &&
                llNowUs - pMemory->m_llLastUsedUs.load(std::memory_order_relaxed) >= llIdleUs) {
                platform::ReleasePages(pMemory->m_pRegion, kReserved);
                pMemory->m_pRegion = nullptr;
                ++released;
            }
            pMemory->m_bInUse.store(false, std::memory_order_release);
        }
        return released;
    }

  private:
    struct SRegistry {
        CMutualExclusion lock;
        std::vector<DeflateWorkingMemory*> members;  // every thread's memory
    };
    // Never destroyed: threads may still end (and leave it) while the process exits.
    static SRegistry& Registry() {
        static SRegistry* pRegistry = new SRegistry;
        return *pRegistry;
    }

    static voidpf Allocate(voidpf opaque, uInt items, uInt size) {
        auto* self = static_cast<DeflateWorkingMemory*>(opaque);
        const size_t bytes = static_cast<size_t>(items) * size;
        const size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
        if (self->m_pRegion == nullptr && !self->m_bReserveFailed) {
            self->m_pRegion = static_cast<uint8_t*>(platform::ReservePages(kReserved));
            self->m_bReserveFailed = self->m_pRegion == nullptr;
        }
        if (self->m_pRegion != nullptr && rounded <= kReserved - self->m_used) {
            uint8_t* p = self->m_pRegion + self->m_used;
            self->m_used += rounded;
            return p;
        }
        return std::malloc(bytes);
    }
    static void Free(voidpf opaque, voidpf address) {
        const auto* self = static_cast<DeflateWorkingMemory*>(opaque);
        const auto* p = static_cast<const uint8_t*>(address);
        // Pieces of the reservation are used again by the thread's next stream.
        if (self->m_pRegion != nullptr && p >= self->m_pRegion && p < self->m_pRegion + kReserved) return;
        std::free(address);
    }

    // Only with m_bInUse held.
    uint8_t* m_pRegion = nullptr;  // null until a stream needs it, and again once released
    size_t m_used = 0;
    bool m_bReserveFailed = false;

    std::atomic<bool> m_bInUse{false};
    std::atomic<int64_t> m_llLastUsedUs{0};  // when the last stream ended
};

// Ends a stream's use of its thread's working memory on every path out of a function.
class WorkingMemoryRelease {
  public:
    explicit WorkingMemoryRelease(DeflateWorkingMemory* pMemory) : m_pMemory(pMemory) {}
    ~WorkingMemoryRelease() {
        if (m_pMemory) m_pMemory->Release();
    }
    WorkingMemoryRelease(const WorkingMemoryRelease&) = delete;
    WorkingMemoryRelease& operator=(const WorkingMemoryRelease&) = delete;

  private:
    DeflateWorkingMemory* m_pMemory;
};

// Ends the stream on every path out of a function.
class DeflateStream {
public:
    explicit DeflateStream(z_stream& stream) : m_stream(stream) {}
    ~DeflateStream() {
        if (m_active) deflateEnd(&m_stream);
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    int End() {
        m_active = false;
        return deflateEnd(&m_stream);
    }

private:
    z_stream& m_stream;
    bool m_active = true;
};

class InflateStream {
public:
    explicit InflateStream(z_stream& stream) : m_stream(stream) {}
    ~InflateStream() {
        if (m_active) inflateEnd(&m_stream);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    int End() {
        m_active = false;
        return inflateEnd(&m_stream);
    }

private:
    z_stream& m_stream;
    bool m_active = true;
};

// zlib reports a stream that cannot go on for want of input as Z_BUF_ERROR (or Z_OK having used all
// input); for a one-shot call over the whole body that is a truncated stream.
int TruncatedOrCorrupt(int zlibResult) {
    return (zlibResult == Z_BUF_ERROR || zlibResult == Z_OK || zlibResult == Z_NEED_DICT) ? Z_DATA_ERROR : zlibResult;
}

// Starts `stream` on the `sourceLength` bytes at `source` (none when it is null): inflateInit's result.
int BeginInflate(z_stream& stream, const void* source, uint32_t sourceLength) {
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    stream.avail_in = source ? sourceLength : 0;
    return inflateInit(&stream);
}

}  // namespace

int32_t ReleaseIdleCompressionMemory(int64_t llIdleUs) {
    return DeflateWorkingMemory::ReleaseIdle(platform::MonotonicMicroseconds(), llIdleUs);
}

int CompressBuffer(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength) {
    uint8_t spare = 0;  // zlib refuses a null output pointer even when no room is offered
    const uint32_t room = destinationLength ? *destinationLength : 0;
    z_stream stream{};
    // Declared before the stream's guard: the stream has ended when the memory is released.
    const WorkingMemoryRelease release(DeflateWorkingMemory::AttachForThisThread(stream));
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    stream.avail_in = source ? sourceLength : 0;
    stream.next_out = destination ? static_cast<Bytef*>(destination) : &spare;
    stream.avail_out = destination ? room : 0;

    const int windowBits = WindowBitsFor(stream.avail_in);
    int rc =
        deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, windowBits, windowBits - 7, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return rc;
    DeflateStream guard(stream);

    rc = deflate(&stream, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) return kCompressDestinationTooSmall;  // no room to make any progress
    if (rc != Z_OK) return rc;
    if (stream.avail_in != 0) return kCompressDestinationTooSmall;
    rc = deflate(&stream, Z_FINISH);
    if (rc != Z_STREAM_END) return kCompressDestinationTooSmall;

    rc = guard.End();
    StateTheLargestWindow(static_cast<uint8_t*>(destination));  // a finished stream has its header
    if (destinationLength) *destinationLength = static_cast<uint32_t>(stream.total_out);
    return rc;
}

int UncompressToMemBlock(const void* source, uint32_t sourceLength, CMemBlockPtr& block, uint32_t* outputLength,
                         uint32_t maxOutputLength) {
    if (outputLength) *outputLength = 0;
    z_stream stream{};
    int rc = BeginInflate(stream, source, sourceLength);
    if (rc != Z_OK) return rc;
    InflateStream guard(stream);

    // Output room: the block's size or the input's, whichever is larger, within the limit.
    uint32_t capacity = std::min(std::max(block.GetSize(), sourceLength), maxOutputLength);
    if (capacity > 0 && !block.EnsureSize(capacity)) return kUncompressNoMemory;

    for (;;) {
        const uint32_t produced = static_cast<uint32_t>(stream.total_out);
        if (produced == capacity) {
            if (capacity >= maxOutputLength) {
                // At the limit: the stream may still end without another byte of output (its
                // checksum may be all that is left). Offer one spare byte to find out.
                uint8_t spare = 0;
                stream.next_out = &spare;
                stream.avail_out = 1;
                rc = inflate(&stream, Z_NO_FLUSH);
                if (stream.avail_out == 0) return Z_BUF_ERROR;
                if (rc == Z_STREAM_END) break;
                if (rc == Z_OK && stream.avail_in != 0) continue;  // consumed input, no output yet
                return TruncatedOrCorrupt(rc);
            }
            const uint64_t doubled = std::max<uint64_t>(static_cast<uint64_t>(capacity) * 2, kFirstGrowth);
            capacity = static_cast<uint32_t>(std::min<uint64_t>(doubled, maxOutputLength));
            if (!block.EnsureSize(capacity)) return kUncompressNoMemory;
        }
        stream.next_out = block.GetData() + produced;
        stream.avail_out = capacity - produced;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (stream.avail_out == 0) continue;  // more room needed
            if (stream.avail_in == 0) return Z_DATA_ERROR;  // input ended before the stream did
            if (rc == Z_OK) continue;
        }
        return TruncatedOrCorrupt(rc);
    }

    rc = guard.End();
    if (rc == Z_OK && outputLength) *outputLength = static_cast<uint32_t>(stream.total_out);
    return rc;
}

int InflatePrefix(const void* source, uint32_t sourceLength, void* destination, uint32_t capacity,
                  uint32_t* outputLength) {
    if (outputLength) *outputLength = 0;
    z_stream stream{};
    int rc = BeginInflate(stream, source, sourceLength);
    if (rc != Z_OK) return rc;
    InflateStream guard(stream);
    stream.next_out = static_cast<Bytef*>(destination);
    stream.avail_out = destination ? capacity : 0;
    // Z_SYNC_FLUSH: whatever the input decides goes out now, whether or not the stream is whole.
    rc = inflate(&stream, Z_SYNC_FLUSH);
    if (outputLength) *outputLength = static_cast<uint32_t>(stream.total_out);
    // Z_BUF_ERROR: no progress was possible (no input yet, or no room): nothing wrong with the bytes.
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? 0 : rc;
}
