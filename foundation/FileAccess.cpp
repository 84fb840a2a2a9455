/*
 * Gives one file interface over either a system descriptor or a shared string held in memory, and
 * builds two whole-file readers on it. The public opens by path differ only in how they treat
 * links and meet in one checked open, which first closes whatever was held. Reading, position and
 * size calls look for in-memory contents first and then use the descriptor. Calls that change a
 * file look at the descriptor alone, which is negative while contents are held, so they fail with
 * EBADF. The text reader detects the encoding from the first bytes, then moves back to just after
 * the mark and reads the rest.
 */
#include "foundation/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "platform/File.h"
#include "platform/FileSystem.h"

namespace {

// The system path for a 16-bit path; false for a path the system cannot name (empty, or with a NUL
// inside, which would silently name a shorter path).
bool ToSystemPath(const std::u16string& path, std::string& systemPath) {
    if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
    systemPath = WideToUTF8(path);
    return true;
}

}  // namespace

CFileAccess::~CFileAccess() { Close(); }

bool CFileAccess::Open(const std::u16string& path, int mode, bool shared) {
    return OpenChecked(path, mode, shared, ELinks::kFollow);
}

bool CFileAccess::OpenWithoutLinks(const std::u16string& path, int mode, bool shared) {
    return OpenChecked(path, mode, shared, ELinks::kNone);
}

bool CFileAccess::OpenNoFollow(const std::u16string& path, int mode, bool shared) {
    return OpenChecked(path, mode, shared, ELinks::kNoFinal);
}

bool CFileAccess::OpenChecked(const std::u16string& path, int mode, bool shared, ELinks links) {
    // Closing comes before the checks, so a bad mode or path also leaves the object empty instead
    // of still holding the earlier file.
    Close();
    platform::FileDisposition disposition;
    switch (mode) {
        // These two modes share a disposition and part only at `write` below, which is false for
        // kModeRead alone.
        case kModeRead:
        case kModeOpenExisting:
            disposition = platform::FileDisposition::OpenExisting;
            break;
        case kModeCreateAlways:
            disposition = platform::FileDisposition::CreateAlways;
            break;
        case kModeOpenAlways:
            disposition = platform::FileDisposition::OpenAlways;
            break;
        default:
            m_iLastError = EINVAL;
            return false;
    }
    std::string systemPath;
    if (!ToSystemPath(path, systemPath)) {
        m_iLastError = EINVAL;
        return false;
    }
    int64_t size = 0;
    const bool write = mode != kModeRead;
    const char* system = systemPath.c_str();
    switch (links) {
        case ELinks::kNone:
            m_iFile = platform::OpenFileWithoutLinks(system, write, disposition, shared, &m_iLastError, &size);
            break;
        case ELinks::kNoFinal:
            m_iFile = platform::OpenFileNoFollow(system, write, disposition, shared, &m_iLastError, &size);
            break;
        default:
            m_iFile = platform::OpenFile(system, write, disposition, shared, &m_iLastError, &size);
            break;
    }
    // The size is taken only with a valid descriptor, so a failed open records 0 whatever the
    // platform call left in `size`.
    m_qwSizeAtOpen = m_iFile >= 0 ? static_cast<uint64_t>(size) : 0;
    return m_iFile >= 0;
}

void CFileAccess::OpenContents(std::shared_ptr<const std::string> contents) {
    Close();
    // The bytes are shared, not copied, and stay alive at least until Close. Because Close ran
    // first, m_iFile is kNoFile here, and that is what makes the writing calls fail.
    m_pContents = std::move(contents);
    m_nContentsPosition = 0;
    m_qwSizeAtOpen = m_pContents ? m_pContents->size() : 0;
}

void CFileAccess::Close() {
    // This also runs when nothing is open, so platform::CloseFile has to accept kNoFile.
    // m_iLastError is left alone, so a caller can still ask for the error after closing.
    platform::CloseFile(m_iFile);
    m_iFile = platform::kNoFile;
    m_pContents.reset();
    m_nContentsPosition = 0;
    m_qwSizeAtOpen = 0;
}

int32_t CFileAccess::Read(void* buffer, int32_t length) {
    if (m_pContents) {
        if (length <= 0 || m_nContentsPosition >= m_pContents->size()) return 0;
        // With 10 bytes held, position 8 and length 5, min(5, 2) copies 2 bytes and moves the
        // position to 10; the next read returns 0. The test above keeps the subtraction from
        // wrapping when the position was set past the end.
        const size_t count = std::min(static_cast<size_t>(length), m_pContents->size() - m_nContentsPosition);
        std::memcpy(buffer, m_pContents->data() + m_nContentsPosition, count);
        m_nContentsPosition += count;
        return static_cast<int32_t>(count);
    }
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return 0;
    }
    // Tested before the cast to size_t, which would turn a negative length into a huge count;
    // Write does the same.
    if (length <= 0) return 0;
    const int64_t n = platform::ReadFile(m_iFile, buffer, static_cast<size_t>(length), &m_iLastError);
    // An error is folded into 0, the same result as the end of the file, so a caller that needs
    // all its bytes has to compare the count with what it asked for.
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t CFileAccess::Write(const void* data, int32_t length) {
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return 0;
    }
    if (length <= 0) return 0;
    return static_cast<int32_t>(platform::WriteFile(m_iFile, data, static_cast<size_t>(length), &m_iLastError));
}

bool CFileAccess::SetPosition(int64_t position) {
    if (m_pContents) {
        // As a file: any position at or past the end is taken; reads there find nothing.
        if (position < 0) {
            m_iLastError = EINVAL;
            return false;
        }
        m_nContentsPosition = static_cast<size_t>(position);
        return true;
    }
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return false;
    }
    // The false flag makes the offset count from the start; GetPosition passes offset 0 with true
    // to learn the position without moving it.
    return platform::SeekFile(m_iFile, position, false, &m_iLastError) >= 0;
}

int64_t CFileAccess::GetPosition() {
    if (m_pContents) return static_cast<int64_t>(m_nContentsPosition);
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return -1;
    }
    return platform::SeekFile(m_iFile, 0, true, &m_iLastError);
}

bool CFileAccess::SetAppendOnly() {
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return false;
    }
    return platform::SetFileAppendOnly(m_iFile, &m_iLastError);
}

bool CFileAccess::SetSize(int64_t size) {
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return false;
    }
    return platform::TruncateFile(m_iFile, size, &m_iLastError);
}

bool CFileAccess::GetOpenPath(std::string& path) const {
    return m_iFile >= 0 && platform::GetOpenFilePath(m_iFile, &path);
}

uint64_t CFileAccess::GetSize() {
    if (m_pContents) return m_pContents->size();
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return 0;
    }
    const int64_t size = platform::GetFileSize(m_iFile, &m_iLastError);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

bool CFileAccess::Flush() {
    if (m_iFile < 0) {
        m_iLastError = EBADF;
        return false;
    }
    return platform::FlushFile(m_iFile, &m_iLastError);
}

bool CFileAccess::WriteAt(int64_t position, int32_t length, const void* data) {
    // The order of the tests matters: a negative length stops before the position moves, and a
    // failed seek stops before bytes are written at the old position. The earlier position is not
    // put back afterwards.
    return length >= 0 && SetPosition(position) && Write(data, length) == length;
}

bool CFileAccess::WriteUTF8BOM() {
    static constexpr unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    IFileWriter& writer = *this;
    return writer.Write(kMark, sizeof(kMark)) == sizeof(kMark);
}

bool CFileAccess::DetectTextEncoding(int32_t& encoding, int32_t& markLength) {
    TRACE_FRAME("FA::DTFE1");
    unsigned char start[3] = {0, 0, 0};
    const uint64_t size = GetSize();
    // A 2-byte file is read whole with start[2] left at 0 and can still be told by its first two
    // bytes. A 1-byte file is read and then refused by the length test below.
    const int32_t wanted = size < 3 ? static_cast<int32_t>(size) : 3;
    if (Read(start, wanted) != wanted) return false;
    if (wanted == 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF) {
        encoding = teUTF8;
        markLength = 3;
        return true;
    }
    if (wanted < 2) return false;
    // The marks are tested before the zero-byte guess, because FF FE has two non-zero bytes and
    // would otherwise count as 8-bit text. Without a mark the place of the zero byte gives the
    // order: 41 00 is little-endian, 00 41 big-endian, and 41 42 is 8-bit.
    if (start[0] == 0xFF && start[1] == 0xFE) {
        encoding = teUTF16LittleEndian;
        markLength = 2;
    } else if (start[0] == 0xFE && start[1] == 0xFF) {
        encoding = teUTF16BigEndian;
        markLength = 2;
    } else if (start[0] != 0 && start[1] != 0) {
        encoding = teUTF8;
        markLength = 0;
    } else if (start[0] != 0) {
        encoding = teUTF16LittleEndian;
        markLength = 0;
    } else if (start[1] != 0) {
        encoding = teUTF16BigEndian;
        markLength = 0;
    } else {
        return false;
    }
    return true;
}

int32_t ReadWholeFile(const std::u16string& path, CMemBlockPtr& block) {
    CFileAccess file;
    if (!file.Open(path, CFileAccess::kModeRead, true)) return -1;
    const uint64_t size = file.GetSize();
    // Counts are 32-bit signed: a file of 2 GiB or more cannot be read into one block.
    if (size > static_cast<uint64_t>(INT32_MAX)) return -1;
    if (size == 0) {
        // The block is released so that bytes from an earlier use do not pass for the contents of
        // an empty file.
        block.Free();
        return 0;
    }
    uint8_t* data = block.Reallocate(static_cast<uint32_t>(size));
    if (!data) return -1;
    // A short read comes back as a smaller count while the block already has the full size, so the
    // result, not the block, tells how many bytes are valid.
    return file.Read(data, static_cast<int32_t>(size));
}

bool ReadTextFile(const std::u16string& path, std::u16string& text) {
    TRACE_FRAME("FA::TOS");
    CFileAccess file;
    if (!file.Open(path, CFileAccess::kModeRead, true)) return false;
    int32_t encoding = 0;
    int32_t markLength = 0;
    if (!file.DetectTextEncoding(encoding, markLength)) return false;
    const uint64_t size = file.GetSize();
    // Detection has moved the position by up to 3 bytes. Without this step an unmarked text would
    // lose its first characters.
    if (!file.SetPosition(markLength)) return false;
    const uint64_t rest = size - static_cast<uint64_t>(markLength);
    if (rest > static_cast<uint64_t>(INT32_MAX)) return false;
    // A file holding only its mark leaves `rest` at 0. One byte is requested all the same, and the
    // zero-byte read below then passes its count check.
    CHeapBuffer buffer(rest == 0 ? 1 : static_cast<size_t>(rest));
    if (!buffer.Get()) return false;
    // A short read (an error, or a file cut while it is read) fails rather than giving part of a text.
    if (file.Read(buffer.Get(), static_cast<int32_t>(rest)) != static_cast<int32_t>(rest)) return false;
    const uint8_t* bytes = buffer.Get();
    const size_t count = static_cast<size_t>(rest);
    if (encoding == teUTF8) {
        text = UTF8ToWide(reinterpret_cast<const char*>(bytes), count);
        return true;
    }
    std::u16string decoded;
    // Halving drops an odd last byte: 7 bytes give 3 units, and the loop reads bytes 0 to 5.
    decoded.resize(count / 2);
    for (size_t i = 0; i < decoded.size(); ++i) {
        const unsigned first = bytes[2 * i];
        const unsigned second = bytes[2 * i + 1];
        // Bytes 20 AC in big-endian order give 256 * 0x20 + 0xAC = 0x20AC; in little-endian order
        // the same character is stored as AC 20. Surrogate pairs need no special step, since each
        // half is copied as its own unit.
        decoded[i] = static_cast<char16_t>(encoding == teUTF16LittleEndian ? first + 256 * second : 256 * first + second);
    }
    // As in the UTF-8 branch, the caller's text is replaced only once the read has succeeded; a
    // false result leaves it as it was.
    text.swap(decoded);
    return true;
}
