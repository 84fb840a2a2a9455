#pragma once
#include <cstddef>
#include <new>

// Per-thread caches of freed blocks of one size, for the many small nodes a parsed document is made of
// (JSON values, their member entries). A parse followed by a release cycles the same few hundred blocks,
// and taking them from a thread's own list is several times cheaper than the general allocator.
//
// A block is an ordinary ::operator new block; one freed on another thread simply joins that thread's
// cache. Each thread keeps at most kMaxCachedBlocks blocks per size (the rest go back to ::operator
// delete) and frees its cache when it ends. Under AddressSanitizer and ThreadSanitizer there is no cache,
// so the tools see every allocation and every free.
//
// Thread-safety: every operation works on the calling thread's own list only.

#include "platform/Sanitizers.h"

#if defined(QVX_ANY_SANITIZER)
#define QVX_SMALL_BLOCK_CACHE 0
#else
#define QVX_SMALL_BLOCK_CACHE 1
#endif

// Blocks kept per size and thread: 512 blocks of 96 bytes are 48 KiB, enough for the messages of a
// conversation to be parsed and released without reaching the general allocator.
constexpr size_t kMaxCachedBlocks = 512;

template <size_t kBlockSize>
class CSmallBlockCache {
    static_assert(kBlockSize >= sizeof(void*), "a free block holds the link to the next one");

  public:
    // A block of kBlockSize bytes, aligned for any fundamental type. Throws std::bad_alloc as
    // ::operator new does.
    static void* Take() {
#if QVX_SMALL_BLOCK_CACHE
        if (FreeBlock* block = t_head) {
            t_head = block->next;
            --t_count;
            return block;
        }
#endif
        return ::operator new(kBlockSize);
    }

    // Gives back a block from Take (of any thread). Null is ignored.
    static void Give(void* p) noexcept {
        if (!p) return;
#if QVX_SMALL_BLOCK_CACHE
        if (t_count < kMaxCachedBlocks && !t_ended) {
            if (t_count == 0 && !t_reaperArmed) ArmReaper();
            FreeBlock* block = static_cast<FreeBlock*>(p);
            block->next = t_head;
            t_head = block;
            ++t_count;
            return;
        }
#endif
        ::operator delete(p);
    }

  private:
    struct FreeBlock {
        FreeBlock* next;
    };

#if QVX_SMALL_BLOCK_CACHE
    // Frees the thread's cache when the thread ends; blocks given back after that go straight to
    // ::operator delete.
    struct Reaper {
        ~Reaper() {
            t_ended = true;
            while (FreeBlock* block = t_head) {
                t_head = block->next;
                ::operator delete(block);
            }
            t_count = 0;
        }
    };

    static void ArmReaper() noexcept {
        static thread_local Reaper reaper;
        static_cast<void>(reaper);
        t_reaperArmed = true;
    }

    // Plain thread-locals (no constructor or destructor), so the fast paths need no guard.
    static inline thread_local FreeBlock* t_head = nullptr;
    static inline thread_local size_t t_count = 0;
    static inline thread_local bool t_reaperArmed = false;
    static inline thread_local bool t_ended = false;
#endif
};

// A standard allocator over CSmallBlockCache for node containers (std::map, std::list): single
// objects come from the cache of their size, arrays from ::operator new. Stateless; all instances are
// equal.
template <class T>
class CSmallBlockAllocator {
  public:
    using value_type = T;

    CSmallBlockAllocator() noexcept = default;
    template <class U>
    CSmallBlockAllocator(const CSmallBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding converts freely

    T* allocate(size_t n) {
        if (n == 1) return static_cast<T*>(CSmallBlockCache<BlockSize()>::Take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1) {
            CSmallBlockCache<BlockSize()>::Give(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const CSmallBlockAllocator<U>&) const noexcept {
        return true;
    }

  private:
    static constexpr size_t BlockSize() { return sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T); }
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks have the default alignment");
};
