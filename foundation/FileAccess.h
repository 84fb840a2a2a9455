#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/MemBlock.h"

// The system's file object and the whole-file helpers. CFileAccess serves the same file interfaces as the
// memory block (IFileReader, IFileWriter, IRandomPositionWriter, foundation/MemBlock.h), so writers and
// readers work on either. Paths are 16-bit text (converted to UTF-8 for
// the system). Nothing here throws or logs: every operation reports by its result, and CFileAccess
// keeps the last system error code (errno) for its caller.

// Text encodings told by CFileAccess::DetectTextEncoding.
enum ETextEncoding : int32_t {
    teUTF8 = 1,            // UTF-8 or another 8-bit encoding
    teUTF16LittleEndian = 2,
    teUTF16BigEndian = 3,
};

// One open file (or none). Not thread-safe: one user at a time. The destructor closes the file.
class CFileAccess : public IRandomPositionWriter, public IFileRW {
public:
    // Open modes.
    static constexpr int kModeRead = 1;             // read; the file must exist
    static constexpr int kModeCreateAlways = 2;     // read and write; created, or truncated
    static constexpr int kModeOpenAlways = 3;       // read and write; opened, or created
    static constexpr int kModeOpenExisting = 4;     // read and write; the file must exist

    CFileAccess() = default;
    ~CFileAccess() override;
    CFileAccess(const CFileAccess&) = delete;
    CFileAccess& operator=(const CFileAccess&) = delete;

    // Closes any open file, then opens `path` in `mode` (1-4 above). `shared` lets other shared users
    // read and write the file at the same time; otherwise the file is held exclusively, and the open
    // fails while anyone else holds it. Any other mode returns false at once. On failure no file is
    // held and the system error is kept.
    bool Open(const std::u16string& path, int mode, bool shared);
    // Open that refuses a path with a symbolic link in any of its components (the last error is then
    // ELOOP; ENOSYS where the system cannot tell).
    bool OpenWithoutLinks(const std::u16string& path, int mode, bool shared);
    // Open that refuses a path whose last component is a symbolic link (the last error is then
    // ELOOP); links among the folders above it are followed.
    bool OpenNoFollow(const std::u16string& path, int mode, bool shared);
    // Closes any open file, then holds `contents` (not null) as a read-only file: reads, the position
    // and the size are those of the bytes in memory (GetSizeAtOpen their count); writes, flushes and
    // size changes fail with EBADF; there is no descriptor (GetDescriptor gives -1) and no open path.
    void OpenContents(std::shared_ptr<const std::string> contents);
    // Closes the file (or lets go of the contents) and forgets it.
    void Close();
    bool IsOpen() const { return m_iFile >= 0 || m_pContents != nullptr; }
    // Whether the object holds contents in memory (OpenContents) rather than a file.
    bool HoldsContents() const { return m_pContents != nullptr; }
    // The system's descriptor of the open file (-1 when none); it stays the object's own.
    int GetDescriptor() const { return m_iFile; }

    // Reads up to `length` bytes at the position; returns the count (0 at the end, on failure and for
    // a negative length).
    int32_t Read(void* buffer, int32_t length) override;
    // Writes `length` bytes at the position; returns the count written (less on failure; 0 for a
    // negative length).
    int32_t Write(const void* data, int32_t length) override;
    // Moves to `position` bytes from the start; false on failure (a negative position included).
    bool SetPosition(int64_t position) override;
    // The current position; -1 when it cannot be read.
    int64_t GetPosition() override;
    // Flushes the system's buffers of the file to the device; false on failure.
    bool Flush() override;
    // Seeks to `position` and writes `length` bytes; true when the seek worked and every byte was
    // written.
    bool WriteAt(int64_t position, int32_t length, const void* data) override;

    // From now on every write goes to the end of the file, whatever the position (other writers of the
    // same file, in this or another process, are never overwritten). False on failure.
    bool SetAppendOnly();
    // Cuts the file to `size` bytes; false on failure.
    bool SetSize(int64_t size);
    // The size of the open file in bytes (0 when none is open or the size cannot be read).
    uint64_t GetSize();
    // The size the open found, with the file's lock held (0 after a truncation, and when no file is
    // open), without asking the system again: writes since then, by this object or anyone else, are
    // not in it.
    uint64_t GetSizeAtOpen() const { return m_qwSizeAtOpen; }
    // Writes the UTF-8 byte-order mark EF BB BF; true when all three bytes were written.
    bool WriteUTF8BOM();
    // Reads the start of the file (which must be at position 0) and tells its encoding and the length
    // of its byte-order mark (0, 2 or 3): EF BB BF is UTF-8; FF FE UTF-16 little-endian; FE FF UTF-16
    // big-endian; without a mark, two non-zero first bytes mean UTF-8, a zero second byte UTF-16
    // little-endian, a zero first byte UTF-16 big-endian. False for two zero bytes, for a file shorter
    // than 2 bytes and when the read fails.
    bool DetectTextEncoding(int32_t& encoding, int32_t& markLength);

    // The absolute path the system holds for the open file (links resolved when it was opened); false
    // when no file is open, the file was deleted since, or the path cannot be read.
    bool GetOpenPath(std::string& path) const;

    // The last system error code (errno) an operation of this object met; 0 when none yet.
    int GetLastError() const { return m_iLastError; }

private:
    enum class ELinks { kFollow, kNone, kNoFinal };
    bool OpenChecked(const std::u16string& path, int mode, bool shared, ELinks links);

    int m_iFile = -1;
    int m_iLastError = 0;
    uint64_t m_qwSizeAtOpen = 0;
    // The contents held in memory (OpenContents) and the position in them; null with a file or none.
    std::shared_ptr<const std::string> m_pContents;
    size_t m_nContentsPosition = 0;
};

// Reads the whole file (opened for reading, shared) into `block`, which is resized to the file's size.
// Returns the count read, 0 for an empty file, -1 when the file cannot be opened or the block cannot
// grow to the file's size (4 GiB and more never fit a block).
int32_t ReadWholeFile(const std::u16string& path, CMemBlockPtr& block);

// Reads a text file into 16-bit text, decoded by its start (see CFileAccess::DetectTextEncoding): UTF-8
// through the system's conversion (decoding stops at the first malformed sequence), UTF-16 from byte
// pairs (an odd last byte is ignored). False when the file cannot be opened, detected or read.
bool ReadTextFile(const std::u16string& path, std::u16string& text);
