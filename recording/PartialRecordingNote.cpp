/*
 * Keeps the media headers of an unfinished recording in a small note of length-prefixed records.
 * The note has to be created first, since appending opens an existing file; reading walks the
 * records from the start and ignores a cut tail.
 */
#include "recording/PartialRecordingNote.h"

#include <algorithm>

#include "foundation/ByteOrder.h"
#include "foundation/FileAccess.h"

namespace {

constexpr uint32_t kRecordHeadSize = 5;  // u8 media type, u32 length
// Room for four records of the largest size; a bigger file is refused before its content is
// loaded.
constexpr uint32_t kMaxNoteBytes = 4 * (kRecordHeadSize + kMaxPartialNoteRecordBytes);

}  // namespace

bool CreatePartialRecordingNote(const std::u16string& path) {
    CFileAccess note;
    return note.Open(path, CFileAccess::kModeCreateAlways, false);
}

bool AppendPartialRecordingHeader(const std::u16string& path, int32_t mediaType, const uint8_t* data,
                                  uint32_t size) {
    if (data == nullptr || size == 0 || size > kMaxPartialNoteRecordBytes) return false;
    if (mediaType != 1 && mediaType != 2) return false;
    CMemBlockPtr record(kRecordHeadSize + size);
    uint8_t* bytes = record.GetData();
    if (bytes == nullptr) return false;
    bytes[0] = static_cast<uint8_t>(mediaType);
    WriteUInt32LE(bytes + 1, size);
    std::copy(data, data + size, bytes + kRecordHeadSize);
    CFileAccess note;
    if (!note.Open(path, CFileAccess::kModeOpenExisting, false)) return false;
    // Moves to the end, or the new record would overwrite the earlier ones.
    if (!note.SetPosition(static_cast<int64_t>(note.GetSize()))) return false;
    // One write: a program that ends in the middle leaves at most a cut last record, which is ignored.
    const auto length = static_cast<int32_t>(kRecordHeadSize + size);
    return note.Write(bytes, length) == length;
}

// A header without a record in the note keeps what the caller had in it, and a later record of a
// type replaces an earlier one. An empty note reads successfully.
bool ReadPartialRecordingNote(const std::u16string& path, SPartialRecordingNote* pNote) {
    CFileAccess note;
    if (!note.Open(path, CFileAccess::kModeRead, true)) return false;
    const uint64_t size = note.GetSize();
    if (size > kMaxNoteBytes) return false;
    CMemBlockPtr content(static_cast<uint32_t>(size));
    if (size > 0 && (content.GetData() == nullptr ||
                     note.Read(content.GetData(), static_cast<int32_t>(size)) != static_cast<int32_t>(size)))
        return false;
    const uint8_t* bytes = content.GetData();
    uint64_t position = 0;
    while (size - position >= kRecordHeadSize) {
        const uint8_t type = bytes[position];
        const uint32_t length = ReadUInt32LE(bytes + position + 1);
        // In a 20-byte note whose first record has 7 bytes of data, the second starts at 12 and
        // has 3 bytes after its head; a stored length of 7 exceeds 3 and ends the loop.
        if (length == 0 || length > size - position - kRecordHeadSize) break;  // cut or corrupt
        const uint8_t* header = bytes + position + kRecordHeadSize;
        if (type == 1 && pNote->m_videoHeader.SetData(header, length)) pNote->m_dwVideoHeaderSize = length;
        if (type == 2 && pNote->m_audioHeader.SetData(header, length)) pNote->m_dwAudioHeaderSize = length;
        position += kRecordHeadSize + length;
    }
    return true;
}
