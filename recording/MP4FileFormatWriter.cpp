/*
 * Writes H.264 video and audio into an MP4 file: samples go to the media data box as they arrive,
 * and the movie box is built at close. WritePacket turns a packet into a sample, adds an index
 * record and feeds the presentation order; Close sizes the media box, and WriteMovie makes the
 * sample tables from the index records. PushAtom and PopAtom share a stack of positions, so boxes
 * must close in reverse order of opening. Write ends the file when the sequence parameters change.
 * ResumeContainer rebuilds this state from the index, the note and the stored samples.
 */
#include "recording/MP4FileFormatWriter.h"

#include <cstring>
#include <string>

#include "foundation/ByteOrder.h"
#include "foundation/FileHelpers.h"
#include "foundation/TraceFrame.h"
#include "media/H264Units.h"
#include "platform/SystemTime.h"
#include "recording/AdtsFrame.h"
#include "recording/PartialRecordingNote.h"
#include "recording/PcmAudioLayout.h"
#include "recording/RecordIndexFile.h"

namespace {

constexpr uint64_t kSecondsFrom1904To1970 = 2'082'844'800;
// Packet times are microseconds, so video times and composition offsets go into the tables without
// conversion.
constexpr uint32_t kVideoTimescale = 1'000'000;
constexpr uint32_t kMovieTimescale = 1000;
// Also the size of the length field that replaces a start code in a sample; ReadPictureOrder
// relies on the two being equal to convert samples in place.
constexpr uint32_t kStartCodeSize = 4;
constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint64_t kVersion1Limit = 0x80000000ull;  // durations from here on need 64-bit fields
constexpr uint32_t kMaxFileTypeBox = 256;           // the "ftyp" this writer writes is 24 or 28 bytes
constexpr uint32_t kMaxReadBackSample = 16 << 20;   // larger video samples are taken in decode order
constexpr uint64_t kSecondsFrom1601To1904 = 9'561'628'800;

// Big-endian box building in memory; Begin/End nest boxes and fill in their sizes.
struct SBox {
    std::vector<uint8_t> v;
    // Start offsets of the boxes not yet ended, innermost last. They are offsets, not pointers,
    // because `v` may move its bytes when it grows.
    std::vector<size_t> open;

    // Keeps the low 8 bits; the wider writers shift and rely on that cut, so U16(0x1234) appends
    // 0x12, then 0x34.
    void U8(uint32_t x) { v.push_back(static_cast<uint8_t>(x)); }
    void U16(uint32_t x) {
        U8(x >> 8);
        U8(x);
    }
    void U24(uint32_t x) {
        U8(x >> 16);
        U16(x);
    }
    void U32(uint32_t x) {
        U16(x >> 16);
        U16(x);
    }
    void U64(uint64_t x) {
        U32(static_cast<uint32_t>(x >> 32));
        U32(static_cast<uint32_t>(x));
    }
    void Type(const char* t) { v.insert(v.end(), t, t + 4); }
    void Zeros(size_t n) { v.insert(v.end(), n, 0); }
    void Raw(const uint8_t* p, size_t n) {
        if (n > 0) v.insert(v.end(), p, p + n);
    }
    void Begin(const char* type) {
        open.push_back(v.size());
        U32(0);
        Type(type);
    }
    void BeginFull(const char* type, uint32_t version, uint32_t flags) {
        Begin(type);
        U8(version);
        U24(flags);
    }
    void End() {
        // The size counts from the box's own size field, so it includes the 8 header bytes and the
        // boxes nested inside: 4 bytes of content give 12. There must be an open box.
        const size_t start = open.back();
        open.pop_back();
        WriteUInt32BE(v.data() + start, static_cast<uint32_t>(v.size() - start));
    }
    // The MPEG-4 descriptor header: tag, then the length in 7-bit groups, most significant first.
    void Descriptor(uint8_t tag, uint32_t length) {
        // A length of 200 needs two groups: 200 >> 7 is 1, written as 0x81 with the continuation
        // bit, then 200 & 0x7F is 0x48. Four groups are the limit, so a length must stay below
        // 2^28.
        U8(tag);
        int groups = 1;
        while (groups < 4 && (length >> (7 * groups)) != 0) ++groups;
        for (int g = groups - 1; g >= 0; --g) U8(((length >> (7 * g)) & 0x7F) | (g > 0 ? 0x80 : 0));
    }
    void Matrix() {
        const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t m : matrix) U32(m);
    }
};

// The whole size of a descriptor, header included. The group count must follow the same rule as
// SBox::Descriptor, or the lengths of the enclosing descriptors go wrong. A content of 17 bytes
// gives 1 + 1 + 17 = 19.
uint32_t DescriptorSize(uint32_t length) {
    uint32_t groups = 1;
    while (groups < 4 && (length >> (7 * groups)) != 0) ++groups;
    return 1 + groups + length;
}

// Units "avcC" carries (parameter sets) or that have no place in a sample (delimiters).
bool IsSequenceUnit(uint32_t type) {
    return type == kH264UnitSPS || type == kH264UnitPPS || type == kH264UnitDelimiter;
}

uint32_t Clamp32(uint64_t x) {
    return x > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
}

// The "edts" box of a track whose first sample lies `start` µs after the recording's first packet: an
// empty edit of that length (in the movie's milliseconds), then the track's media from its start to
// the end of the movie (`movieDuration` ms). Nothing for a track that starts with the movie.
void AddEditList(SBox& b, int64_t start, uint64_t movieDuration) {
    // Rounded to the nearest millisecond: a start of 40,000 µs gives an empty edit of 40, while
    // 499 µs gives 0 and needs no edit list.
    const uint64_t empty = start > 0 ? (static_cast<uint64_t>(start) + 500) / 1000 : 0;
    if (empty == 0) return;
    // The two edits add up to the movie's length: 10,000 ms with 40 empty leaves 9,960. A movie no
    // longer than the gap gives 0 instead of wrapping.
    const uint64_t media = movieDuration > empty ? movieDuration - empty : 0;
    const bool v1 = movieDuration >= kVersion1Limit;
    b.Begin("edts");
    b.BeginFull("elst", v1 ? 1 : 0, 0);
    b.U32(2);
    const uint64_t durations[2] = {empty, media};
    const int64_t mediaTimes[2] = {-1, 0};  // -1: an empty edit
    for (int i = 0; i < 2; ++i) {
        if (v1) {
            b.U64(durations[i]);
            b.U64(static_cast<uint64_t>(mediaTimes[i]));
        } else {
            b.U32(static_cast<uint32_t>(durations[i]));
            b.U32(static_cast<uint32_t>(mediaTimes[i]));
        }
        b.U16(1);  // rate 1.0
        b.U16(0);
    }
    b.End();
    b.End();
}

}  // namespace

// Handles one packet, described by the current media type, time and flags. The result is `iLength`
// on each path, so it does not tell whether the packet was stored.
int32_t CMP4FileFormatWriter::Write(const void* pData, int32_t iLength) {
    if (pData == nullptr || iLength <= 0) return iLength;
    const auto* data = static_cast<const uint8_t*>(pData);
    const auto size = static_cast<uint32_t>(iLength);
    const uint8_t* carried = nullptr;
    uint32_t carriedSize = 0;
    int64_t carriedTime = 0;
    uint32_t carriedFlags = 0;
    // TakeCarriedPacket stands last because it clears the carried flag: while the file is closed,
    // the packet has to stay for a later call.
    if (m_sequence.HasCarriedPacket() && IsOpen() &&
        (m_iMediaType == kWriterMediaVideo || m_iMediaType == kWriterMediaAudio) &&
        m_sequence.TakeCarriedPacket(&carried, &carriedSize, &carriedTime, &carriedFlags)) {
        // The picture that came with new sequence parameters opens this file.
        const int32_t type = m_iMediaType;
        const int64_t time = m_iTime;
        const uint32_t flags = m_dwFlags;
        // The current packet fields are lent to the carried packet and put back afterwards, since
        // the caller's packet still has to be scanned and written with its own.
        SetCurrentPacket(kWriterMediaVideo, carriedTime, carriedFlags);
        WriteChannelData(carried, carriedSize);
        SetCurrentPacket(type, time, flags);
    }
    // "avcC" holds one configuration for the whole file, so new sequence parameters start a new file
    // (the recorder opens it at the next packet and its "avcC" gets the new configuration); the
    // pictures of the held packets go with the old.
    if (m_iMediaType == kWriterMediaVideo && m_sequence.Scan(data, size, nullptr)) {
        LogEvent(u"Video sequence parameters changed; closing the MP4 file");
        const int64_t time = m_iTime;  // the close clears the current packet
        const uint32_t flags = m_dwFlags;
        // Close must come before BeginNewSequence: it flushes delayed packets, whose pictures
        // belong to the old parameters, while BeginNewSequence may already feed the new ones to
        // the picture order reader. The packet itself is not written here; if it was carried, a
        // later Write into an open file puts it first.
        Close();
        m_sequence.BeginNewSequence(data, size, time, flags);
        return iLength;
    }
    WriteChannelData(data, size);
    return iLength;
}

bool CMP4FileFormatWriter::WriteBox(const std::vector<uint8_t>& box) {
    return WriteMediaFile(box.data(), static_cast<int32_t>(box.size())) == static_cast<int32_t>(box.size());
}

// Leaves "mdat" open on the atom stack: samples follow directly, and Close sizes it. With video
// the type box takes 8 + 4 + 4 + 3 * 4 = 28 bytes, so the "free" box lies at 28, the "mdat" header
// at 36 and the first sample at 44.
bool CMP4FileFormatWriter::WriteFileHeader() {
    SBox b;
    b.Begin("ftyp");
    b.Type(m_bHasVideo ? "m4v " : "m4a ");
    b.U32(512);
    b.Type("isom");
    b.Type("iso2");
    if (m_bHasVideo) b.Type("avc1");
    b.End();
    return WriteBox(b.v) && PushAtom("mdat", true);
}

// Writes a box header with size 0 and remembers its position for PopAtom. `large` puts an 8-byte
// "free" box in front, which leaves room for a 16-byte header later without moving the content.
bool CMP4FileFormatWriter::PushAtom(const char* type, bool large) {
    TRACE_FRAME("MP4FFW::PuA");
    if (large) {
        static const uint8_t kFree[8] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
        if (WriteMediaFile(kFree, 8) != 8) return false;
    }
    const int64_t position = GetDataPosition();
    if (position < 0) return false;
    m_atomStack.push_back(position);
    uint8_t header[8] = {0, 0, 0, 0};
    std::memcpy(header + 4, type, 4);
    return WriteMediaFile(header, 8) == 8;
}

// Closes the innermost open box by writing its size, the 8-byte header included, and returns to
// the end of the data, where the next box is appended.
bool CMP4FileFormatWriter::PopAtom() {
    TRACE_FRAME("MP4FFW::PoA");
    if (m_atomStack.empty()) return false;
    const int64_t p = m_atomStack.back();
    m_atomStack.pop_back();
    const int64_t end = GetDataPosition();
    if (end < p + 8) return false;
    const uint64_t size = static_cast<uint64_t>(end - p);
    bool ok;
    if (size <= 0xFFFFFFFFull) {
        uint8_t field[4];
        WriteUInt32BE(field, static_cast<uint32_t>(size));
        ok = SetDataPosition(p) && WriteMediaFile(field, 4) == 4;
    } else {
        // The 64-bit form: size 1, the type, the large size, over the "free" box before the box.
        if (p < 8) return false;
        // With the header at 36 and a size of 5,000,000,000, the new header starts at 28 and the
        // size becomes 5,000,000,008. It ends at 44, just where the old one ended, so the sample
        // positions in the index still hold. The type is read back from the file because the stack
        // keeps positions alone.
        uint8_t header[16];
        WriteUInt32BE(header, 1);
        ok = SetDataPosition(p + 4) && ReadMediaFile(header + 4, 4) == 4;
        WriteUInt64BE(header + 8, size + 8);
        ok = ok && SetDataPosition(p - 8) && WriteMediaFile(header, 16) == 16;
    }
    return SetDataPosition(end) && ok;
}

// Stores one packet as one sample: its bytes in the media box and a record in the index, from
// which WriteMovie makes the tables. False means a dropped packet or a failed write. The end time
// and the last times change only after the last check that can drop the packet.
bool CMP4FileFormatWriter::WritePacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time,
                                       uint32_t flags) {
    TRACE_FRAME("MP4FFW::WDP");
    if (!IsOpen()) return false;
    if (m_bHeadersMissing && FetchCodecHeaders()) {
        m_bHeadersMissing = false;
        // The configuration's parameter sets, for streams that do not repeat them in band.
        if (m_bHasVideo)
            m_sequence.PictureOrder().ReadConfigurationRecord(m_videoHeader.GetData(), m_dwVideoHeaderSize);
    }
    uint32_t skip = 0;
    uint32_t sampleLength = 0;
    SH264Picture picture;
    EH264OrderResult order = h264oNoSlice;
    if (mediaType == kWriterMediaVideo) {
        // Every packet tells the picture order reader its parameter sets, written or not.
        order = m_sequence.PictureOrder().ReadAccessUnit(data, size, &picture);
        if (m_bWaitingForKeyFrame && !(flags & kPacketFlagKeyFrame)) return false;
        if (size <= kStartCodeSize) return false;  // no unit behind the start code
        // The sample: each unit but parameter sets (already in "avcC") and delimiters, behind its length.
        uint64_t total = 0;
        bool anySlice = false;
        uint32_t position = 0;
        const uint8_t* unit = nullptr;
        uint32_t length = 0;
        // The first pass measures, so that the buffer is sized once; the second must skip the same
        // units, or the copy would not fit. Parameter sets of 20 and 8 bytes with a slice of 1,000
        // give a sample of 4 + 1,000 = 1,004 bytes.
        while (NextH264Unit(data, size, &position, &unit, &length)) {
            const uint32_t type = H264UnitType(unit);
            if (IsSequenceUnit(type)) continue;
            if (type == kH264UnitSlice || type == kH264UnitIDRSlice) anySlice = true;
            total += kStartCodeSize + length;
        }
        if (!anySlice || total > 0x7FFFFFFFu) return false;  // no picture in it
        m_bWaitingForKeyFrame = false;  // the first key frame that carries a picture ends the wait
        uint8_t* sample = m_sample.EnsureSize(static_cast<uint32_t>(total));
        if (sample == nullptr) return false;
        position = 0;
        uint32_t offset = 0;
        while (NextH264Unit(data, size, &position, &unit, &length)) {
            if (IsSequenceUnit(H264UnitType(unit))) continue;
            WriteUInt32BE(sample + offset, length);
            std::memcpy(sample + offset + kStartCodeSize, unit, length);
            offset += kStartCodeSize + length;
        }
        sampleLength = offset;
        // Samples of a track must not go back in time (a negative duration), but every picture is
        // needed to decode the ones after it up to the next key frame: a late one keeps its place with
        // the time of the one before it.
        if (m_bAnyVideo && time < m_iLastVideoTime) time = m_iLastVideoTime;
    } else if (mediaType == kWriterMediaAudio) {
        // Audio waits for the first picture that can be decoded, so a file with video does not
        // begin with sound alone.
        if (m_bHasVideo && m_bWaitingForKeyFrame) return false;
        // Late audio is dropped where late video is kept with a changed time: no picture needs it
        // for decoding. An equal time passes.
        if (m_bAnyAudio && time < m_iLastAudioTime) return false;
        // Only AAC travels in ADTS frames; other samples are stored as they come, whatever their first
        // bytes.
        SAdtsFrame frame;
        if (m_audioInfo.CompressionAlgorithm != kCompressionAAC) {
            // stored whole
        } else if (ReadAdtsFrame(data, size, frame)) {
            // From here `size` is the frame's length with its header, so bytes behind the frame
            // are left out: a 7-byte header and a length of 300 store 293 bytes.
            skip = frame.m_dwHeaderLength;
            size = frame.m_dwLength;
        } else if (HasAdtsSync(data, size)) {
            return false;  // a cut or malformed frame
        }
        if (size <= skip) return false;
    } else {
        return false;
    }

    // Set past the last check, so a dropped packet does not stretch the movie. The frame duration
    // is added because the movie ends where its last sample ends, not where it starts.
    m_iEndTime = time + (mediaType == kWriterMediaVideo ? m_iVideoFrameDuration : m_iAudioFrameDuration);
    // The first stored packet is the zero point of the movie's length, and the wall clock at that
    // moment gives the creation time. A clock before 1970 counts as 1970.
    if (!m_bFirstPacketSeen) {
        m_bFirstPacketSeen = true;
        m_iFirstPacketTime = time;
        m_bHasFirstPacketTime = true;
        const int64_t now = platform::RealtimeMicroseconds() / 1'000'000;
        m_qwCreationTime = static_cast<uint64_t>(now > 0 ? now : 0) + kSecondsFrom1904To1970;
    }
    if (mediaType == kWriterMediaVideo) {
        m_bAnyVideo = true;
        m_iLastVideoTime = time;
    } else {
        m_bAnyAudio = true;
        m_iLastAudioTime = time;
    }

    if (mediaType == kWriterMediaVideo) {
        bool ok = WriteIndexRecord(mediaType, flags, 0, time, sampleLength);
        // Each video index record gets one entry here, with or without a known picture order:
        // WriteTrack uses the offsets only if their number equals that of the records.
        m_presentation.Add(time, order == h264oPicture ? &picture : nullptr);
        TakeCompositionOffsets();
        ok = WriteMediaFile(m_sample.GetData(), static_cast<int32_t>(sampleLength)) ==
                 static_cast<int32_t>(sampleLength) &&
             ok;
        if (ok) {
            ++m_dwFramesWritten;
            ++m_dwVideoFrames;
        }
        return ok;
    }
    const uint32_t payload = size - skip;
    bool ok = WriteIndexRecord(mediaType, flags, 0, time, payload);
    ok = WriteMediaFile(data + skip, static_cast<int32_t>(payload)) == static_cast<int32_t>(payload) && ok;
    if (ok) {
        ++m_dwFramesWritten;
        ++m_dwAudioFrames;
    }
    return ok;
}

// Collects the offsets that have become final, possibly none or several for one packet, as runs of
// equal values: 40,000, 40,000, 0 becomes (2, 40,000), (1, 0). A run whose 32-bit count is full is
// followed by a new one instead of wrapping.
void CMP4FileFormatWriter::TakeCompositionOffsets() {
    int64_t decodeTime = 0, presentationTime = 0;
    while (m_presentation.TakeNext(&decodeTime, &presentationTime)) {
        const int64_t difference = presentationTime - decodeTime;  // never negative, see the class
        const uint32_t offset = difference > 0 ? Clamp32(static_cast<uint64_t>(difference)) : 0;
        if (offset != 0) m_bAnyComposition = true;
        if (!m_compositionRuns.empty() && m_compositionRuns.back().second == offset &&
            m_compositionRuns.back().first < 0xFFFFFFFFu) {
            ++m_compositionRuns.back().first;
        } else {
            m_compositionRuns.emplace_back(1, offset);
        }
        ++m_qwCompositionCount;
    }
}

void CMP4FileFormatWriter::Close() {
    if (IsOpen()) {
        // The delayed packets go first because they can still add samples. The index is closed
        // before WriteMovie reads it, and "mdat" gets its size before "moov" is appended behind
        // it. The three results are kept apart, so a failed step does not skip the ones after it.
        FlushDelayedPackets();
        // Pictures whose order is still open get theirs now, so that every sample has its offset.
        m_presentation.Finish(m_iVideoFrameDuration);
        TakeCompositionOffsets();
        if (m_bHeadersMissing && FetchCodecHeaders()) m_bHeadersMissing = false;
        const bool indexClosed = CloseIndexFile();
        const bool mediaClosed = PopAtom();  // "mdat"
        const bool movieWritten = WriteMovie();
        // A movie not written whole leaves the note, and the next start writes it again.
        if (!indexClosed || !mediaClosed || !movieWritten) m_bContainerComplete = false;
    }
    CFileFormatStreamWriter::Close();
}

// Length of a file that holds the opening boxes and no sample: 28 + 16 = 44 with the video type
// box, 24 + 16 = 40 with the audio one. A data size under 8 is returned as it is; -1 means that
// the start is not a file type box of an accepted size.
int64_t CMP4FileFormatWriter::MeasureEmptyContainer(int64_t iDataSize) {
    // "ftyp", then the "free" box and the "mdat" header (16 bytes); a file cut inside "ftyp" holds
    // nothing more.
    uint8_t head[8];
    if (iDataSize < 8) return iDataSize;
    if (!SetDataPosition(0) || ReadMediaFile(head, 8) != 8 || std::memcmp(head + 4, "ftyp", 4) != 0) return -1;
    const uint32_t fileType = ReadUInt32BE(head);
    if (fileType < 16 || fileType > kMaxFileTypeBox) return -1;
    return int64_t{fileType} + 16;
}

// Brings an unfinished file back to a state in which it can be closed, using the index entries
// that `qwUnits` covers. On failure the reason goes to `pReason`.
bool CMP4FileFormatWriter::ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) {
    TRACE_FRAME("MP4FFW::Res");
    auto fail = [pReason](const char16_t* reason) {
        *pReason = reason;
        return false;
    };
    // "ftyp", the "free" box that a 64-bit "mdat" header may take over, then "mdat".
    uint8_t head[8];
    if (!SetDataPosition(0) || ReadMediaFile(head, 8) != 8 || std::memcmp(head + 4, "ftyp", 4) != 0)
        return fail(u"the data file does not begin with an MP4 file type box");
    const uint32_t fileType = ReadUInt32BE(head);
    if (fileType < 16 || fileType > kMaxFileTypeBox) return fail(u"the MP4 file type box is damaged");
    // Where the "mdat" header sits behind the 8-byte "free" box: 36 for a type box of 28. The 16
    // bytes read next cover both headers, or the single 64-bit one.
    const int64_t media = int64_t{fileType} + 8;
    uint8_t boxes[16];
    if (media + 8 > iDataEnd || !SetDataPosition(fileType) || ReadMediaFile(boxes, 16) != 16)
        return fail(u"the MP4 file has no media data box");
    const bool freeBox = ReadUInt32BE(boxes) == 8 && std::memcmp(boxes + 4, "free", 4) == 0 &&
                         std::memcmp(boxes + 12, "mdat", 4) == 0;
    // A close that had begun may have turned a media box past 4 GiB into its 64-bit form.
    const bool largeBox = ReadUInt32BE(boxes) == 1 && std::memcmp(boxes + 4, "mdat", 4) == 0;
    if (!freeBox && !largeBox) return fail(u"the MP4 file has no media data box");

    SPartialRecordingNote note;
    ReadPartialRecordingNote(m_notePath, &note);
    // Samples are stored without their parameter sets, so the pictures could not be decoded
    // without the configuration record.
    if (m_bHasVideo && note.m_dwVideoHeaderSize == 0) return fail(u"the video configuration is not known");
    const bool sampleAudio = PcmAudioLayoutOf(m_audioInfo).known;
    if (m_bHasAudio && !sampleAudio && note.m_dwAudioHeaderSize == 0)
        return fail(u"the audio configuration is not known");
    if (note.m_dwVideoHeaderSize > 0) {
        m_videoHeader.SetData(note.m_videoHeader.GetData(), note.m_dwVideoHeaderSize);
        m_dwVideoHeaderSize = note.m_dwVideoHeaderSize;
    }
    if (note.m_dwAudioHeaderSize > 0) {
        m_audioHeader.SetData(note.m_audioHeader.GetData(), note.m_dwAudioHeaderSize);
        m_dwAudioHeaderSize = note.m_dwAudioHeaderSize;
    }
    m_bHeadersMissing = false;
    // The position PushAtom would have kept for "mdat"; PopAtom sizes the box from there at close.
    m_atomStack = {media};
    // Keeps a later packet from setting the movie's zero point and creation time anew.
    m_bFirstPacketSeen = true;
    m_bWaitingForKeyFrame = false;
    // Replays the entries for their times alone: the last one of each kind gives that kind's last
    // time, and the last video or audio entry gives the end time.
    const bool visited = VisitIndexEntries(qwUnits, [this](const SRecordIndexEntry& entry) {
        if (entry.m_bMediaType == kWriterMediaVideo) {
            m_bAnyVideo = true;
            m_iLastVideoTime = entry.m_iTime;
            m_iEndTime = entry.m_iTime + m_iVideoFrameDuration;
        } else if (entry.m_bMediaType == kWriterMediaAudio) {
            m_bAnyAudio = true;
            m_iLastAudioTime = entry.m_iTime;
            m_iEndTime = entry.m_iTime + m_iAudioFrameDuration;
        }
        return true;
    });
    if (!visited) return fail(u"the index entries cannot be read back");
    // The movie's creation is the recording's, which its index keeps.
    FileTime creation = 0;
    if (GetKeptFileCreationTime(GetIndexPath(), &creation) ||
        GetFileTimes(GetIndexPath(), &creation, nullptr, nullptr)) {
        // File times count from 1601 and the movie's from 1904, so 9,561,628,800 seconds come off;
        // a time before 1904 becomes 0.
        const uint64_t seconds = creation / kFileTimeTicksPerSecond;
        m_qwCreationTime = seconds > kSecondsFrom1601To1904 ? seconds - kSecondsFrom1601To1904 : 0;
    }
    if (m_bHasVideo && !ReadPictureOrder(qwUnits)) return fail(u"the video samples cannot be read back");
    // Done after the other checks, so a resume they refuse leaves these headers as they were. The
    // "mdat" header returns to the position on the atom stack, and the content behind the 16 bytes
    // does not move.
    if (largeBox) {
        // Back to the "free" box and the 32-bit header the close sizes.
        static const uint8_t kHeaders[16] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
        if (!SetDataPosition(fileType) || WriteMediaFile(kHeaders, 16) != 16)
            return fail(u"the MP4 media data box cannot be written");
    }
    return true;
}

// Repeats for stored samples what WritePacket does for arriving ones: each goes through the
// picture order reader and into the presentation order, and the composition offsets come out
// again. The configuration record is read first because the samples lack their parameter sets.
bool CMP4FileFormatWriter::ReadPictureOrder(uint64_t qwUnits) {
    CH264PictureOrder& order = m_sequence.PictureOrder();
    order.ReadConfigurationRecord(m_videoHeader.GetData(), m_dwVideoHeaderSize);
    CMemBlockPtr sample;
    bool ok = true;
    bool done = false;
    const bool visited = VisitIndexEntries(qwUnits, [&](const SRecordIndexEntry& entry) {
        if (entry.m_bMediaType != kWriterMediaVideo) return true;
        SH264Picture picture;
        EH264OrderResult result = h264oNoSlice;
        const uint32_t size = entry.m_dwValue;
        // A sample without a buffer is not read, but still gets its presentation entry below, so
        // the offsets keep up with the index.
        uint8_t* bytes = size <= kMaxReadBackSample ? sample.EnsureSize(size) : nullptr;
        if (bytes != nullptr) {
            if (!SetDataPosition(static_cast<int64_t>(entry.m_qwPosition)) ||
                ReadMediaFile(bytes, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
                ok = false;
                return false;
            }
            // Each unit's 4-byte length becomes a start code: the picture order reader takes Annex B.
            bool whole = true;
            // Each length is read before the start code overwrites it. In a 1,004-byte sample with
            // one unit of 1,000, the position goes from 0 to 1,004 and the loop ends. A sample
            // with broken lengths counts as one of unknown order.
            for (uint32_t position = 0; position < size;) {
                if (size - position < kStartCodeSize) {
                    whole = false;
                    break;
                }
                const uint32_t length = ReadUInt32BE(bytes + position);
                static const uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};
                std::memcpy(bytes + position, kStartCode, kStartCodeSize);
                if (length > size - position - kStartCodeSize) {
                    whole = false;
                    break;
                }
                position += kStartCodeSize + length;
            }
            if (whole) result = order.ReadAccessUnit(bytes, size, &picture);
        }
        // Can hold only while no sample has been added, hence for the first one; once entries or
        // offsets exist, the walk goes on to the end.
        if (result == h264oPicture && m_presentation.GetWaiting() == 0 && m_qwCompositionCount == 0 &&
            picture.bDepthStated && picture.iReorderDepth == 0) {
            // The stream says it never reorders: every offset is 0, nothing more to read.
            done = true;
            return false;
        }
        m_presentation.Add(entry.m_iTime, result == h264oPicture ? &picture : nullptr);
        TakeCompositionOffsets();
        return true;
    });
    // Tested before `visited`, since the walk was stopped on purpose. WriteTrack then writes a
    // single run of 0, as the number of offsets stays below that of the index records.
    if (done) {
        m_presentation.Reset();
        m_compositionRuns.clear();
        m_qwCompositionCount = 0;
        m_bAnyComposition = false;
        return true;
    }
    return visited && ok;
}

void CMP4FileFormatWriter::Reset() {
    // `m_sequence` is not touched below: the kept parameter set, the picture order and a carried
    // packet have to outlive the file. The codec headers count as missing again, because a new
    // file may have another configuration.
    CFileFormatStreamWriter::Reset();
    m_atomStack.clear();
    m_bFirstPacketSeen = false;
    m_bHeadersMissing = true;
    m_bWaitingForKeyFrame = true;
    m_qwCreationTime = 0;
    m_iEndTime = 0;
    m_iLastVideoTime = m_iLastAudioTime = 0;
    m_bAnyVideo = m_bAnyAudio = false;
    m_iTrackCounter = m_iVideoTrack = m_iAudioTrack = 0;
    m_presentation.Reset();
    m_compositionRuns.clear();
    m_qwCompositionCount = 0;
    m_bAnyComposition = false;
}

uint64_t CMP4FileFormatWriter::ToTimescale(const STrack& track, int64_t time) const {
    if (time <= 0) return 0;
    if (track.timescale == kVideoTimescale) return static_cast<uint64_t>(time);
    // Rounded, so that 1024-sample frames at rates that do not divide a second stay 1024 apart.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(time) * track.timescale + kVideoTimescale / 2;
    // At 48,000 Hz, 21,333 µs gives (1,023,984,000 + 500,000) / 1,000,000 = 1,024, where plain
    // truncation would give 1,023. The product is 128 bits wide so that long times cannot overflow
    // it.
    return static_cast<uint64_t>(scaled / kVideoTimescale);
}

// Builds "moov" behind the media data from the index file, which Close has closed by then. The
// records are split by kind in file order; those of a kind the recording does not have are left
// out.
bool CMP4FileFormatWriter::WriteMovie() {
    TRACE_FRAME("MP4FFW::WMOOV");
    STrack video, audio;
    video.mediaType = kWriterMediaVideo;
    video.timescale = kVideoTimescale;
    audio.mediaType = kWriterMediaAudio;
    audio.timescale =
        m_audioInfo.SampleRate > 0 ? static_cast<uint32_t>(m_audioInfo.SampleRate) : kVideoTimescale;
    {
        CRecordIndexReader reader;
        if (reader.Open(GetIndexPath()) != rioOpened) return false;
        SRecordIndexEntry entry;
        while (reader.ReadNext(entry)) {
            if (entry.m_bMediaType == kWriterMediaVideo && m_bHasVideo) video.samples.push_back(entry);
            if (entry.m_bMediaType == kWriterMediaAudio && m_bHasAudio) audio.samples.push_back(entry);
        }
    }
    if (m_bHasVideo) m_iVideoTrack = ++m_iTrackCounter;
    if (m_bHasAudio) m_iAudioTrack = ++m_iTrackCounter;
    video.trackId = m_iVideoTrack;
    audio.trackId = m_iAudioTrack;

    const int64_t span =
        m_bFirstPacketSeen && m_iEndTime > m_iFirstPacketTime ? m_iEndTime - m_iFirstPacketTime : 0;
    uint64_t movieDuration = static_cast<uint64_t>(span) / 1000;
    // A track's media lasts from its first sample (see the edit list) to the end.
    auto mediaSpan = [span](const STrack& track) {
        const int64_t start = track.samples.empty() ? 0 : track.samples.front().m_iTime;
        // With a span of 10,000,000 µs and a first sample at 40,000, the media lasts 9,960,000. A
        // start outside the span leaves it uncut.
        return start > 0 && start < span ? span - start : span;
    };
    video.mediaDuration = static_cast<uint64_t>(mediaSpan(video));
    audio.mediaDuration = ToTimescale(audio, mediaSpan(audio));
    const SPcmAudioLayout pcm = PcmAudioLayoutOf(m_audioInfo);
    if (m_bHasAudio && pcm.known && pcm.frameBytes > 0 && m_audioInfo.SampleRate > 0) {
        // Uncompressed and G.711 tracks last as long as their samples play (see the sample times).
        uint64_t frames = 0;
        // At 8,000 Hz with 1-byte frames, a 160-byte packet adds 160 frames, or 20 ms. The
        // division is done packet by packet, as for the sample times in WriteTrack, so that both
        // sums agree.
        for (const SRecordIndexEntry& entry : audio.samples) frames += entry.m_dwValue / pcm.frameBytes;
        audio.mediaDuration = frames;
        const uint64_t milliseconds = frames * 1000 / static_cast<uint64_t>(m_audioInfo.SampleRate);
        if (milliseconds > movieDuration) movieDuration = milliseconds;
    }
    // Taken before "moov" is appended: the samples lie before this point, so it decides for both
    // tracks whether 32-bit offsets are enough.
    const int64_t dataEnd = GetDataPosition();
    const bool largeOffsets = dataEnd > 0xFFFFFFFFLL;

    if (!PushAtom("moov", false)) return false;
    {
        TRACE_FRAME("MP4FFW::WMVHD");
        SBox b;
        const bool v1 = movieDuration >= kVersion1Limit;
        b.BeginFull("mvhd", v1 ? 1 : 0, 0);
        if (v1) {
            b.U64(m_qwCreationTime);
            b.U64(m_qwCreationTime);
            b.U32(kMovieTimescale);
            b.U64(movieDuration);
        } else {
            // Seconds since 1904 outgrow 32 bits in 2040; from then on this form holds the
            // maximum.
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(kMovieTimescale);
            b.U32(static_cast<uint32_t>(movieDuration));
        }
        b.U32(0x00010000);
        b.U16(0x0100);
        b.Zeros(10);
        b.Matrix();
        b.Zeros(24);
        b.U32(static_cast<uint32_t>(m_iTrackCounter + 1));
        b.End();
        if (!WriteBox(b.v)) return false;
    }
    bool ok = true;
    if (m_bHasVideo) ok = WriteTrack(video, movieDuration, largeOffsets) && ok;
    if (m_bHasAudio) ok = WriteTrack(audio, movieDuration, largeOffsets) && ok;
    return PopAtom() && ok;
}

// Writes one "trak" with its nested boxes. Durations in the track header and the edit list are in
// the movie's milliseconds, those in the media header and the time table in the track's own scale.
bool CMP4FileFormatWriter::WriteTrack(STrack& track, uint64_t movieDuration, bool largeOffsets) {
    TRACE_FRAME("MP4FFW::WTRAK");
    const bool isVideo = track.mediaType == kWriterMediaVideo;
    if (!PushAtom("trak", false)) return false;
    {
        TRACE_FRAME("MP4FFW::WTKHD");
        SBox b;
        const bool v1 = movieDuration >= kVersion1Limit;
        b.BeginFull("tkhd", v1 ? 1 : 0, 15);
        if (v1) {
            b.U64(m_qwCreationTime);
            b.U64(m_qwCreationTime);
            b.U32(static_cast<uint32_t>(track.trackId));
            b.U32(0);
            b.U64(movieDuration);
        } else {
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(static_cast<uint32_t>(track.trackId));
            b.U32(0);
            b.U32(static_cast<uint32_t>(movieDuration));
        }
        b.Zeros(8);
        b.U16(0);  // layer
        b.U16(0);  // alternate group
        b.U16(isVideo ? 0 : 0x0100);
        b.U16(0);
        b.Matrix();
        // The presentation size keeps the picture's aspect ratio between 1:2 and 2:1.
        uint64_t width = 0, height = 0;
        if (isVideo && m_videoInfo.Width > 0 && m_videoInfo.Height > 0) {
            width = static_cast<uint64_t>(m_videoInfo.Width);
            height = static_cast<uint64_t>(m_videoInfo.Height);
            // 704 x 288 is wider than 2:1, so the height doubles to 576. This changes the shown
            // size alone; "avc1" below gets the coded size.
            for (int i = 0; i < 32 && width > 2 * height; ++i) height *= 2;
            for (int i = 0; i < 32 && 2 * width < height; ++i) width *= 2;
        }
        b.U32(Clamp32(width * 65536));
        b.U32(Clamp32(height * 65536));
        b.End();
        // Appended behind the ended track header, as a box beside it in "trak". An empty track has
        // no first time to take.
        if (!track.samples.empty()) AddEditList(b, track.samples.front().m_iTime, movieDuration);
        if (!WriteBox(b.v)) return false;
    }
    bool ok = PushAtom("mdia", false);
    {
        TRACE_FRAME("MP4FFW::WMDHD");
        SBox b;
        // In microseconds the limit is reached after 2,147 seconds, under 36 minutes, so a longer
        // video track takes the 64-bit form here while the movie header, in milliseconds, still
        // uses 32 bits.
        const bool v1 = track.mediaDuration >= kVersion1Limit;
        b.BeginFull("mdhd", v1 ? 1 : 0, 0);
        if (v1) {
            b.U64(m_qwCreationTime);
            b.U64(m_qwCreationTime);
            b.U32(track.timescale);
            b.U64(track.mediaDuration);
        } else {
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(Clamp32(m_qwCreationTime));
            b.U32(track.timescale);
            b.U32(static_cast<uint32_t>(track.mediaDuration));
        }
        b.U16(0x55C4);  // "und"
        b.U16(0);
        b.End();
        b.BeginFull("hdlr", 0, 0);
        b.Type("mhlr");
        b.Type(isVideo ? "vide" : "soun");
        b.Zeros(12);
        const char* name = isVideo ? "VideoHandler" : "SoundHandler";
        b.Raw(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
        b.End();
        ok = ok && WriteBox(b.v);
    }
    ok = ok && PushAtom("minf", false);
    {
        SBox b;
        if (isVideo) {
            b.BeginFull("vmhd", 0, 1);
            b.Zeros(8);
        } else {
            b.BeginFull("smhd", 0, 0);
            b.Zeros(4);
        }
        b.End();
        b.Begin("dinf");
        b.BeginFull("dref", 0, 0);
        b.U32(1);
        b.BeginFull("url ", 0, 1);
        b.End();
        b.End();
        b.End();
        ok = ok && WriteBox(b.v);
    }
    ok = ok && PushAtom("stbl", false);
    {
        TRACE_FRAME("MP4FFW::WSTSD");
        SBox b;
        b.BeginFull("stsd", 0, 0);
        b.U32(1);
        if (isVideo) {
            TRACE_FRAME("MP4FFW::WVD");
            b.Begin("avc1");
            b.Zeros(6);
            b.U16(1);
            b.Zeros(16);
            b.U16(static_cast<uint32_t>(m_videoInfo.Width > 0 ? m_videoInfo.Width : 0));
            b.U16(static_cast<uint32_t>(m_videoInfo.Height > 0 ? m_videoInfo.Height : 0));
            b.U32(0x00480000);
            b.U32(0x00480000);
            b.U32(0);
            b.U16(1);
            b.Zeros(32);
            b.U16(0x0018);
            b.U16(0xFFFF);
            // The file's one copy of the parameter sets that decoding needs, since WritePacket
            // leaves them out of the samples.
            b.Begin("avcC");
            b.Raw(m_videoHeader.GetData(), m_dwVideoHeaderSize);
            b.End();
            b.End();
        } else {
            TRACE_FRAME("MP4FFW::WAD");
            const SPcmAudioLayout pcm = PcmAudioLayoutOf(m_audioInfo);
            if (pcm.known) {
                // Uncompressed or G.711 samples: the sound sample description names the coding and the
                // sample layout; the samples are the packets' bytes as they came.
                b.Begin(pcm.mp4Type);
                b.Zeros(6);
                b.U16(1);
                b.U16(0);  // version
                b.U16(0);  // revision
                b.U32(0);  // vendor
                b.U16(pcm.channels);
                b.U16(8u * pcm.bytesPerSample);
                b.U16(0);  // compression id
                b.U16(0);  // packet size
                // The field has 16 bits for whole hertz: 96,000 does not fit and becomes 0, while
                // the media header's scale still holds the rate.
                b.U16(track.timescale <= 0xFFFF ? track.timescale : 0);
                b.U16(0);
                b.End();
            } else {
                b.Begin("mp4a");
                b.Zeros(6);
                b.U16(1);
                b.U16(0);  // version
                b.U16(0);  // revision
                b.U32(0);  // vendor
                b.U16(2);
                b.U16(16);
                b.U16(0);
                b.U16(0);
                b.U16(track.timescale <= 0xFFFF ? track.timescale : 0);
                b.U16(0);
                {
                    TRACE_FRAME("MP4FFW::WESDS");
                    const uint32_t bitrate =
                        m_audioInfo.Bitrate > 0 ? static_cast<uint32_t>(m_audioInfo.Bitrate) : 0;
                    const uint32_t specific =
                        m_dwAudioHeaderSize > 0 ? DescriptorSize(m_dwAudioHeaderSize) : 0;
                    // The 13 bytes are two single bytes, 3 for bitrate / 8 and two 4-byte fields.
                    // A 2-byte audio header adds 1 + 1 + 2 = 4, giving 17.
                    const uint32_t decoderConfig = 13 + specific;
                    b.BeginFull("esds", 0, 0);
                    // Lengths are written before their content, so they are worked out first: a
                    // decoder part of 17 takes 19 as a descriptor, and 2 bytes of track id, 1 byte
                    // and the closing 3-byte descriptor make 25.
                    b.Descriptor(3, DescriptorSize(decoderConfig) + 2 + 1 + 3);
                    b.U16(static_cast<uint32_t>(track.trackId));
                    b.U8(0);
                    b.Descriptor(4, decoderConfig);
                    b.U8(0x40);
                    b.U8(0x15);
                    b.U24(bitrate / 8);
                    b.U32(bitrate);
                    b.U32(0);
                    if (m_dwAudioHeaderSize > 0) {
                        b.Descriptor(5, m_dwAudioHeaderSize);
                        b.Raw(m_audioHeader.GetData(), m_dwAudioHeaderSize);
                    }
                    b.Descriptor(6, 1);
                    b.U8(2);
                    b.End();
                }
                b.End();
            }
        }
        b.End();
        ok = ok && WriteBox(b.v);
    }
    const std::vector<SRecordIndexEntry>& samples = track.samples;
    const auto count = static_cast<uint32_t>(samples.size());
    {
        TRACE_FRAME("MP4FFW::WSTTS");
        // Runs of equal sample durations. The last sample lasts one frame (or as long as the one before
        // it when the frame duration is unknown), so that the runs cover every sample.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        auto add = [&runs](uint64_t delta) {
            const uint32_t d = Clamp32(delta);
            if (!runs.empty() && runs.back().second == d) {
                ++runs.back().first;
            } else {
                runs.emplace_back(1, d);
            }
        };
        const uint32_t pcmFrameBytes = isVideo ? 0 : PcmAudioLayoutOf(m_audioInfo).frameBytes;
        if (pcmFrameBytes > 0) {
            // Uncompressed and G.711 samples last as long as their bytes play, whatever the packet
            // times say; a partial frame at a packet's end is not counted.
            for (uint32_t i = 0; i < count; ++i) add(samples[i].m_dwValue / pcmFrameBytes);
        } else {
            for (uint32_t i = 1; i < count; ++i) {
                // Converting both times and then subtracting keeps rounding errors from adding up
                // over the recording. A time that does not advance gives 0.
                const uint64_t a = ToTimescale(track, samples[i - 1].m_iTime);
                const uint64_t b = ToTimescale(track, samples[i].m_iTime);
                add(b > a ? b - a : 0);
            }
        }
        if (count > 0 && pcmFrameBytes == 0) {
            uint64_t last = 0;
            if (isVideo && m_iVideoFrameDuration > 0) last = static_cast<uint64_t>(m_iVideoFrameDuration);
            if (!isVideo && m_audioInfo.SampleRate > 0) last = kAacFrameSamples;
            if (last == 0 && !runs.empty()) last = runs.back().second;
            add(last);
        }
        SBox b;
        b.BeginFull("stts", 0, 0);
        b.U32(static_cast<uint32_t>(runs.size()));
        for (const auto& run : runs) {
            b.U32(run.first);
            b.U32(run.second);
        }
        b.End();
        ok = ok && WriteBox(b.v);
    }
    if (isVideo) {
        TRACE_FRAME("MP4FFW::WSTSS");
        SBox b;
        std::vector<uint32_t> keys;
        // Sample numbers count from 1: key frames at positions 0 and 25 are listed as 1 and 26.
        for (uint32_t i = 0; i < count; ++i)
            if (samples[i].m_dwFlags & kRecordIndexFlagKeyFrame) keys.push_back(i + 1);
        b.BeginFull("stss", 0, 0);
        b.U32(static_cast<uint32_t>(keys.size()));
        for (uint32_t k : keys) b.U32(k);
        b.End();
        {
            TRACE_FRAME("MP4FFW::WCTTS");
            b.BeginFull("ctts", 0, 0);
            // Offsets belong to samples by position, so a missing one would shift the rest onto
            // wrong pictures; hence the counts must be equal.
            if (m_bAnyComposition && m_qwCompositionCount == count) {
                b.U32(static_cast<uint32_t>(m_compositionRuns.size()));
                for (const auto& run : m_compositionRuns) {
                    b.U32(run.first);
                    b.U32(run.second);
                }
            } else {
                // Presented in decode order (or the offsets do not match the samples the index holds).
                b.U32(1);
                b.U32(count);
                b.U32(0);
            }
            b.End();
        }
        ok = ok && WriteBox(b.v);
    }
    {
        TRACE_FRAME("MP4FFW::WSTSC");
        SBox b;
        b.BeginFull("stsc", 0, 0);
        // One entry serves the whole track, with one sample in each chunk. A chunk offset is then
        // a sample position, as audio and video samples lie mixed in "mdat".
        b.U32(1);
        b.U32(1);
        b.U32(1);
        b.U32(1);
        b.End();
        {
            TRACE_FRAME("MP4FFW::WSTSZ");
            b.BeginFull("stsz", 0, 0);
            b.U32(0);
            b.U32(count);
            for (const SRecordIndexEntry& sample : samples) b.U32(sample.m_dwValue);
            b.End();
        }
        {
            TRACE_FRAME("MP4FFW::WSTCO");
            b.BeginFull(largeOffsets ? "co64" : "stco", 0, 0);
            b.U32(count);
            for (const SRecordIndexEntry& sample : samples) {
                if (largeOffsets) {
                    b.U64(sample.m_qwPosition);
                } else {
                    // The cast loses nothing, since this form is chosen only when the media data
                    // ends within 32 bits.
                    b.U32(static_cast<uint32_t>(sample.m_qwPosition));
                }
            }
            b.End();
        }
        ok = ok && WriteBox(b.v);
    }
    // Innermost first: PopAtom takes the top of the stack, and an outer box can be sized only when
    // the boxes inside it are complete.
    ok = PopAtom() && ok;  // stbl
    ok = PopAtom() && ok;  // minf
    {
        TRACE_FRAME("MP4FFW::WMDIA");
        ok = PopAtom() && ok;  // mdia
    }
    return PopAtom() && ok;  // trak
}
