#pragma once
#include <cstddef>
#include <cstdint>

// File-like interfaces, so that file-format writers and readers can work on a file or in memory.

// Writes at any position of something that already holds the bytes.
class IRandomPositionWriter {
public:
    // Copies `length` bytes of `data` to `offset`. False when the range does not lie within what is
    // held (nothing is written) or a value is negative.
    virtual bool WriteAt(int64_t offset, int32_t length, const void* data) = 0;
    virtual ~IRandomPositionWriter() = default;
};

// Sequential reading with a position.
class IFileReader {
public:
    // Copies up to `length` bytes from the position and advances it. Returns the count; 0 at the end.
    virtual int32_t Read(void* buffer, int32_t length) = 0;
    // Moves the position; false (and the position kept) when the value is not a valid position.
    virtual bool SetPosition(int64_t position) = 0;
    virtual int64_t GetPosition() = 0;
    virtual ~IFileReader() = default;
};

// Sequential writing with a position.
class IFileWriter {
public:
    // Writes `length` bytes at the position and advances it. Returns the count written.
    virtual int32_t Write(const void* data, int32_t length) = 0;
    // The same position as the reader's.
    virtual bool SetPosition(int64_t position) = 0;
    virtual bool Flush() = 0;
    virtual ~IFileWriter() = default;
};

class IFileRW : public IFileReader, public IFileWriter {};

// The system's growable byte block. It either owns a heap buffer or wraps (is attached to) a buffer
// that belongs to someone else, which it never frees or reallocates. It serves as a file: a sequential
// reader and writer with one position (0 <= position <= size), and a writer at random positions.
// Allocation failures show in the results (null, false, a short count); the block stays usable with
// its old contents. Not thread-safe: one owner at a time.
class CMemBlockPtr : public IRandomPositionWriter, public IFileRW {
public:
    // Empty: no buffer.
    CMemBlockPtr() = default;
    // An owned buffer of `size` bytes, not initialised; size 0, or a failed allocation, gives none.
    explicit CMemBlockPtr(uint32_t size);
    // An owned copy of `length` bytes of `data`.
    CMemBlockPtr(const void* data, uint32_t length);
    // Frees the buffer unless attached.
    ~CMemBlockPtr() override;
    CMemBlockPtr(const CMemBlockPtr&) = delete;
    CMemBlockPtr& operator=(const CMemBlockPtr&) = delete;
    CMemBlockPtr(CMemBlockPtr&& other) noexcept;
    CMemBlockPtr& operator=(CMemBlockPtr&& other) noexcept;

    // Frees an owned buffer, then wraps `data` of `size` bytes: attached, position 0. The caller keeps
    // ownership and must keep the buffer alive while attached.
    void Attach(void* data, uint32_t size);

    // Resizes to `size` bytes and returns the data (null for size 0). An owned buffer keeps its
    // contents; an attached one is left untouched and a new owned buffer is allocated without copying.
    // On failure returns null and changes nothing. The position is kept within the new size.
    uint8_t* Reallocate(uint32_t size);

    // The current data when `size` <= the current size, else Reallocate(size).
    uint8_t* EnsureSize(uint32_t size);

    // Replaces the contents with a copy of `length` bytes of `data` (which may lie inside this block).
    // True for length 0; false when the allocation fails (the block unchanged).
    bool SetData(const void* data, uint32_t length);

    // Frees an owned buffer; the block becomes empty, position 0, not attached.
    void Free();

    // IRandomPositionWriter: copies when offset + length <= size; never grows; the position stays.
    bool WriteAt(int64_t offset, int32_t length, const void* data) override;

    // IFileReader: copies min(length, size - position) bytes; a negative length reads nothing.
    int32_t Read(void* buffer, int32_t length) override;
    // Succeeds only for 0 <= position <= size.
    bool SetPosition(int64_t position) override;
    int64_t GetPosition() override { return m_dwPosition; }

    // IFileWriter: a negative length writes nothing. When the bytes do not fit, an owned block grows to
    // the larger of (twice its size, at least 32) and position + length and takes them all; an attached
    // block, or one that cannot grow, takes what fits (the position moves to the end) and returns that.
    int32_t Write(const void* data, int32_t length) override;
    bool Flush() override { return true; }

    uint8_t* GetData() const { return m_pData; }
    uint32_t GetSize() const { return m_dwSize; }
    bool IsAttached() const { return m_bAttached; }

private:
    void ReleaseOwned();

    uint8_t* m_pData = nullptr;
    uint32_t m_dwSize = 0;
    uint32_t m_dwPosition = 0;
    bool m_bAttached = false;
};

// A minimal owner of a plain heap buffer of a given size (not initialised). Get() is null when the
// allocation failed or after Release. Not thread-safe.
class CHeapBuffer {
public:
    explicit CHeapBuffer(size_t size);
    ~CHeapBuffer() { Release(); }
    CHeapBuffer(const CHeapBuffer&) = delete;
    CHeapBuffer& operator=(const CHeapBuffer&) = delete;

    // Frees the buffer; a second call does nothing.
    void Release();
    uint8_t* Get() const { return m_pBuffer; }

private:
    uint8_t* m_pBuffer;
};

// Test seam: replaces the reallocation function the blocks use (realloc semantics: null on failure,
// the old buffer then untouched). Returns the previous one; null restores the default. Not for
// production code.
using MemBlockReallocateFunction = void* (*)(void* data, size_t size);
MemBlockReallocateFunction SetMemBlockReallocateFunction(MemBlockReallocateFunction function);
