#include "recording/FLVFileFormatWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "media/FLVTags.h"
#include "media/H264Units.h"
#include "recording/AdtsFrame.h"

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint32_t kTagHeaderSize = 11;  // type, data size, timestamp, extension, stream id
constexpr uint32_t kPreviousTagSize = 4;
constexpr int32_t kFlvHeaderSize = 13;          // "FLV", version, flags, header size 9, previous tag size 0
constexpr uint32_t kMaxTagDataSize = 0xFFFFFF;  // the u24 data size
// Held tags: {u64 time, u32 tag length, u32 header part length, u32 payload length, u32 flags}.
constexpr uint32_t kPendingTagHeadSize = 24;
constexpr uint32_t kStartCodeSize = 4;
constexpr uint32_t kVideoHeaderSize = 5;  // frame type and codec, AVC packet type, composition time (3)
constexpr int64_t kMaxCompositionMs = 0x7FFFFF;  // the signed 24-bit composition time
// A flag of placed tags, above the packet flags: the tag is a sequence header, written without an
// index entry and not counted as a frame.
constexpr uint32_t kTagFlagSequenceHeader = 0x80000000u;

// Units that travel in the sequence header (parameter sets) or nowhere (delimiters), not in media tags.
bool IsSequenceUnit(uint32_t type) {
    return type == kH264UnitSPS || type == kH264UnitPPS || type == kH264UnitDelimiter;
}

// The rate code of the audio tag byte for linear PCM: FLV states 5.5, 11, 22 and 44.1 kHz only. False
// at any other rate (the codes 4 and 5 that other rates might seem to take name Nellymoser, not PCM).
bool FlvPcmRateCode(int32_t sampleRate, int* pCode) {
    switch (sampleRate) {
        case 5500:
        case 5512:
        case 5513:
            *pCode = 0;
            return true;
        case 11025:
            *pCode = 1;
            return true;
        case 22050:
            *pCode = 2;
            return true;
        case 44100:
            *pCode = 3;
            return true;
        default:
            return false;
    }
}

// The PCM format byte: format 3 (linear PCM, little-endian) << 4 | rate << 2 | (sample size − 1) << 1 |
// (channels − 1). Only for a rate FlvPcmRateCode knows.
uint8_t PcmFormatByte(const SAudioChannelInfo& audio) {
    constexpr int kFormatLinearPcm = 3;
    int rate = 0;
    FlvPcmRateCode(audio.SampleRate, &rate);
    const int size = audio.ChannelSampleSize >= 2 ? 1 : 0;
    const int channels = audio.NumberOfChannels >= 2 ? 1 : 0;
    return static_cast<uint8_t>(kFormatLinearPcm * 16 + rate * 4 + size * 2 + channels);
}

// The format byte of G.711 (A-law 7, µ-law 8, at 8 kHz only); 0 for anything else.
uint8_t G711FormatByte(const SAudioChannelInfo& audio) {
    if (audio.CompressionAlgorithm != kCompressionPCMA && audio.CompressionAlgorithm != kCompressionPCMU)
        return 0;
    return FLVAudioFormatByte(audio.CompressionAlgorithm, audio.SampleRate, audio.NumberOfChannels);
}

}  // namespace

bool FlvCanStateAudio(int32_t compression, int32_t sampleRate, int32_t channels) {
    int rate = 0;
    switch (compression) {
        case kCompressionAAC:
            return true;
        case kCompressionPCM:
            return FlvPcmRateCode(sampleRate, &rate);
        case kCompressionPCMA:
        case kCompressionPCMU:
            // G.711 at 8 kHz; a rate of 0 (not stated) is not taken for 8 kHz here.
            return sampleRate == 8000 && FLVAudioFormatByte(compression, sampleRate, channels) != 0;
        default:
            return false;
    }
}

namespace {

bool FlvCarriesAudio(const SAudioChannelInfo& audio) {
    return FlvCanStateAudio(audio.CompressionAlgorithm, audio.SampleRate, audio.NumberOfChannels);
}

}  // namespace

CFLVFileFormatWriter::CFLVFileFormatWriter() : m_pendingTags(kPendingTagHeadSize) {}

bool CFLVFileFormatWriter::WriteFileHeader() {
    TRACE_FRAME("FLVFFW::WFH");
    // Audio FLV cannot state is left out of the file altogether (no audio flag, no interleaving with
    // it): silence is better than the noise a player would make of it.
    m_bAudioLeftOut = m_bHasAudio && !FlvCarriesAudio(m_audioInfo);
    if (m_bAudioLeftOut) LogEvent(u"Audio format not supported by FLV; audio left out of the file");
    uint8_t header[kFlvHeaderSize] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    header[4] = static_cast<uint8_t>((m_bHasVideo ? 0x01 : 0) | (m_bHasAudio && !m_bAudioLeftOut ? 0x04 : 0));
    return WriteMediaFile(header, sizeof header) == static_cast<int32_t>(sizeof header);
}

int32_t CFLVFileFormatWriter::Write(const void* pData, int32_t iLength) {
    if (pData == nullptr || iLength <= 0) return 0;
    return WriteMedia(static_cast<const uint8_t*>(pData), static_cast<uint32_t>(iLength)) ? iLength : 0;
}

bool CFLVFileFormatWriter::WriteMedia(const uint8_t* data, uint32_t size) {
    TRACE_FRAME("FLVFFW::W2FLV");
    if (!IsOpen()) return false;
    if (!m_bHeadersWritten) {
        if (!WriteCodecHeaderTags()) return false;
        m_bHeadersWritten = true;
    }
    if (m_iMediaType != kWriterMediaAudio && m_iMediaType != kWriterMediaVideo) return true;
    if (m_iMediaType == kWriterMediaAudio && m_bAudioLeftOut) return false;  // not even its time counts

    if (m_sequence.HasCarriedPacket()) WriteCarriedPacket();
    if (m_iMediaType == kWriterMediaAudio && m_bAudioHeaderPending && !WriteLateAudioHeader())
        return true;                // AAC frames before their sequence header would not decode: dropped
    if (!AdmitTime()) return true;  // late: dropped
    return m_iMediaType == kWriterMediaAudio ? WriteAudio(data, size) : WriteVideo(data, size);
}

bool CFLVFileFormatWriter::AdmitTime() {
    // Timestamps count from the first media packet of the file.
    if (!m_bHasFirstPacketTime) {
        m_iFirstPacketTime = m_iTime;
        m_bHasFirstPacketTime = true;
    } else if (m_iTime < m_iFirstPacketTime) {
        if (m_bAnyMediaTag) return false;
        m_iFirstPacketTime = m_iTime;
    }
    return true;
}

void CFLVFileFormatWriter::WriteCarriedPacket() {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    int64_t carriedTime = 0;
    uint32_t carriedFlags = 0;
    if (!m_sequence.TakeCarriedPacket(&data, &size, &carriedTime, &carriedFlags)) return;
    const int32_t type = m_iMediaType;
    const int64_t time = m_iTime;
    const uint32_t flags = m_dwFlags;
    m_iMediaType = kWriterMediaVideo;
    m_iTime = carriedTime;
    m_dwFlags = carriedFlags;
    if (AdmitTime()) WriteVideo(data, size);
    m_iMediaType = type;
    m_iTime = time;
    m_dwFlags = flags;
}

bool CFLVFileFormatWriter::WriteAudio(const uint8_t* data, uint32_t size) {
    if (m_audioInfo.CompressionAlgorithm == kCompressionPCM) {
        const uint8_t header = PcmFormatByte(m_audioInfo);
        return WriteTag(kTagAudio, &header, 1, data, size, 0);
    }
    if (const uint8_t g711 = G711FormatByte(m_audioInfo); g711 != 0)
        return WriteTag(kTagAudio, &g711, 1, data, size, 0);  // the samples as they come
    if (m_audioInfo.CompressionAlgorithm != kCompressionAAC) return false;
    static const uint8_t kAacFrame[2] = {0xAF, 0x01};
    if (!HasAdtsSync(data, size))
        return WriteTag(kTagAudio, kAacFrame, 2, data, size, 0);  // a bare AAC frame
    bool ok = true;
    SAdtsFrame frame;
    while (ReadAdtsFrame(data, size, frame)) {
        ok = WriteTag(kTagAudio, kAacFrame, 2, data, frame.m_dwLength, frame.m_dwHeaderLength) && ok;
        data += frame.m_dwLength;
        size -= frame.m_dwLength;
        m_iTime += m_iAudioFrameDuration;
    }
    return ok;
}

bool CFLVFileFormatWriter::WriteVideo(const uint8_t* data, uint32_t size) {
    // At least a start code and a unit header byte.
    if (size <= kStartCodeSize) return false;
    // Parameter sets travel in the sequence header tag, not as media: a tag holding only parameter sets
    // is an access unit without a picture, which players report as broken. A change of the sequence
    // parameters starts a new file, whose sequence header will carry the new ones.
    bool anySlice = false;
    if (m_sequence.Scan(data, size, &anySlice)) {
        LogEvent(u"Video sequence parameters changed; closing the FLV file");
        const int64_t time = m_iTime;  // the close clears the current packet
        const uint32_t flags = m_dwFlags;
        Close();
        m_sequence.BeginNewSequence(data, size, time, flags);
        return true;
    }
    SH264Picture picture;
    const EH264OrderResult order = m_sequence.PictureOrder().ReadAccessUnit(data, size, &picture);
    if (!anySlice) return true;  // no picture: parameter sets, delimiters or SEI only
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t length = 0;
    uint64_t bodyLength = 0;
    while (NextH264Unit(data, size, &position, &unit, &length))
        if (!IsSequenceUnit(H264UnitType(unit))) bodyLength += kStartCodeSize + length;
    if (bodyLength > kMaxTagDataSize) return false;

    uint8_t* body = m_videoBody.EnsureSize(static_cast<uint32_t>(bodyLength));
    if (body == nullptr) return false;
    uint32_t offset = 0;
    position = 0;
    while (NextH264Unit(data, size, &position, &unit, &length)) {
        if (IsSequenceUnit(H264UnitType(unit))) continue;
        WriteUInt32BE(body + offset, length);
        std::memcpy(body + offset + kStartCodeSize, unit, length);
        offset += kStartCodeSize + length;
    }
    // The composition time is filled in when the picture's presentation time is known.
    const uint8_t header[kVideoHeaderSize] = {
        static_cast<uint8_t>((m_dwFlags & kPacketFlagKeyFrame) ? 0x17 : 0x27), 0x01, 0, 0, 0};
    const int64_t relative = m_iTime - m_iFirstPacketTime;
    const auto timestamp = static_cast<uint32_t>(relative > 0 ? relative / 1000 : 0);
    const uint32_t tagLength = BuildTag(kTagVideo, timestamp, header, kVideoHeaderSize, body, offset);
    if (tagLength == 0) return false;
    m_bAnyMediaTag = true;
    SHeldVideoTag held;
    held.time = m_iTime;
    held.flags = m_dwFlags;
    held.headerPart = kVideoHeaderSize + kTagHeaderSize;
    held.tag.assign(m_tag.GetData(), m_tag.GetData() + tagLength);
    m_heldVideo.push_back(std::move(held));
    m_presentation.Add(m_iTime, order == h264oPicture ? &picture : nullptr);
    return ReleaseVideoTags();
}

bool CFLVFileFormatWriter::ReleaseVideoTags() {
    bool ok = true;
    int64_t decodeTime = 0, presentationTime = 0;
    while (!m_heldVideo.empty() && m_presentation.TakeNext(&decodeTime, &presentationTime)) {
        SHeldVideoTag& held = m_heldVideo.front();
        // Both times are rounded to milliseconds from the file's first packet as the tag timestamp is,
        // so that timestamp + composition time is the presentation time in milliseconds.
        const int64_t decodeMs = held.time > m_iFirstPacketTime ? (held.time - m_iFirstPacketTime) / 1000 : 0;
        const int64_t presentMs =
            presentationTime > m_iFirstPacketTime ? (presentationTime - m_iFirstPacketTime) / 1000 : 0;
        const int64_t composition = std::clamp<int64_t>(presentMs - decodeMs, 0, kMaxCompositionMs);
        uint8_t* field = held.tag.data() + kTagHeaderSize + 2;
        field[0] = static_cast<uint8_t>(composition >> 16);
        field[1] = static_cast<uint8_t>(composition >> 8);
        field[2] = static_cast<uint8_t>(composition);
        ok = PlaceTag(kWriterMediaVideo, held.time, held.flags, held.headerPart, held.tag.data(),
                      static_cast<uint32_t>(held.tag.size())) &&
             ok;
        m_heldVideo.pop_front();
    }
    return ok;
}

uint32_t CFLVFileFormatWriter::BuildTag(uint8_t tagType, uint32_t timestamp, const uint8_t* header,
                                        uint32_t headerLength, const uint8_t* payload,
                                        uint32_t payloadLength) {
    const uint64_t dataSize = static_cast<uint64_t>(headerLength) + payloadLength;
    if (dataSize > kMaxTagDataSize) return 0;
    const auto tagLength = static_cast<uint32_t>(kTagHeaderSize + dataSize + kPreviousTagSize);
    uint8_t* tag = m_tag.EnsureSize(tagLength);
    if (tag == nullptr) return 0;
    tag[0] = tagType;
    tag[1] = static_cast<uint8_t>(dataSize >> 16);
    tag[2] = static_cast<uint8_t>(dataSize >> 8);
    tag[3] = static_cast<uint8_t>(dataSize);
    tag[4] = static_cast<uint8_t>(timestamp >> 16);
    tag[5] = static_cast<uint8_t>(timestamp >> 8);
    tag[6] = static_cast<uint8_t>(timestamp);
    tag[7] = static_cast<uint8_t>(timestamp >> 24);
    tag[8] = tag[9] = tag[10] = 0;
    if (headerLength > 0) std::memcpy(tag + kTagHeaderSize, header, headerLength);
    if (payloadLength > 0) std::memcpy(tag + kTagHeaderSize + headerLength, payload, payloadLength);
    WriteUInt32BE(tag + kTagHeaderSize + dataSize, static_cast<uint32_t>(dataSize + kTagHeaderSize));
    return tagLength;
}

bool CFLVFileFormatWriter::WriteFinishedTag(int32_t mediaType, int64_t time, uint32_t flags,
                                            const uint8_t* tag, uint32_t length) {
    if (flags & kTagFlagSequenceHeader)
        return WriteMediaFile(tag, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
    bool ok = WriteIndexRecord(mediaType, flags, 0, time, length);
    ok = WriteMediaFile(tag, static_cast<int32_t>(length)) == static_cast<int32_t>(length) && ok;
    if (ok) {
        ++m_dwFramesWritten;
        ++(mediaType == kWriterMediaAudio ? m_dwAudioFrames : m_dwVideoFrames);
    }
    return ok;
}

bool CFLVFileFormatWriter::WriteTag(uint8_t tagType, const uint8_t* header, uint32_t headerLength,
                                    const uint8_t* data, uint32_t length, uint32_t skip) {
    if (skip > length) return false;
    const int64_t relative = m_iTime - m_iFirstPacketTime;
    const auto timestamp = static_cast<uint32_t>(relative > 0 ? relative / 1000 : 0);
    const uint32_t tagLength = BuildTag(tagType, timestamp, header, headerLength, data + skip, length - skip);
    if (tagLength == 0) return false;
    m_bAnyMediaTag = true;
    return PlaceTag(m_iMediaType, m_iTime, m_dwFlags, headerLength + kTagHeaderSize, m_tag.GetData(),
                    tagLength);
}

bool CFLVFileFormatWriter::PlaceTag(int32_t mediaType, int64_t time, uint32_t flags, uint32_t headerPart,
                                    const uint8_t* tag, uint32_t tagLength) {
    if (!m_bHasBoth || m_bAudioLeftOut) return WriteFinishedTag(mediaType, time, flags, tag, tagLength);

    // Interleave by time, as the base does with packets.
    if (!m_pendingTags.IsEmpty() && m_pendingTags.GetPendingType() != mediaType) {
        WritePendingTagsUpTo(mediaType, time);
        if (!m_pendingTags.IsEmpty()) return WriteFinishedTag(mediaType, time, flags, tag, tagLength);
    }
    if (!m_pendingTags.Push(time, flags, headerPart, tag, tagLength)) {
        if (m_pendingTags.IsEmpty()) m_pendingTags.SetPendingType(0);
        LogEvent(u"Recording interleave buffer full; packet dropped");
        return false;
    }
    m_pendingTags.SetPendingType(mediaType);
    return true;
}

bool CFLVFileFormatWriter::WriteLateAudioHeader() {
    FetchCodecHeaders();
    if (m_dwAudioHeaderSize == 0) {
        // The audio frame is dropped: the video held for interleaving up to its time goes now, as it
        // would have gone ahead of the frame (else it would wait for audio that may never be written).
        if (m_bHasFirstPacketTime) WritePendingTagsUpTo(kWriterMediaAudio, m_iTime);
        return false;
    }
    // The tag goes where the audio's first frame goes (interleaved by its time, so that the tag times
    // stay in order), just ahead of that frame.
    if (!AdmitTime()) return false;
    m_bAudioHeaderPending = false;
    static const uint8_t kAacSequence[2] = {0xAF, 0x00};
    const int64_t relative = m_iTime - m_iFirstPacketTime;
    const auto timestamp = static_cast<uint32_t>(relative > 0 ? relative / 1000 : 0);
    const uint32_t length =
        BuildTag(kTagAudio, timestamp, kAacSequence, 2, m_audioHeader.GetData(), m_dwAudioHeaderSize);
    if (length == 0) return false;
    return PlaceTag(kWriterMediaAudio, m_iTime, kTagFlagSequenceHeader, 2 + kTagHeaderSize, m_tag.GetData(),
                    length);
}

void CFLVFileFormatWriter::WritePendingTagsUpTo(int32_t mediaType, int64_t time) {
    if (m_pendingTags.IsEmpty() || m_pendingTags.GetPendingType() == mediaType) return;
    while (!m_pendingTags.IsEmpty() && m_pendingTags.Front().m_iTime <= time) {
        const CPendingMediaQueue::SRecord& record = m_pendingTags.Front();
        WriteFinishedTag(m_pendingTags.GetPendingType(), record.m_iTime, record.m_dwFlags,
                         record.m_data.data(), static_cast<uint32_t>(record.m_data.size()));
        m_pendingTags.PopFront();
    }
    if (m_pendingTags.IsEmpty()) m_pendingTags.SetPendingType(0);
}

bool CFLVFileFormatWriter::WriteCodecHeaderTags() {
    TRACE_FRAME("FLVFFW::WFLVCH");
    if (!FetchCodecHeaders()) {
        // A device on the network sends the AAC header with its first audio frame, which may come
        // after the first key frame: the video starts without it and the AAC sequence header tag
        // follows once the header is known (WriteLateAudioHeader). Without video there is nothing to
        // start with.
        const bool audioMissing = m_bHasAudio && !m_bAudioLeftOut && m_dwAudioHeaderSize == 0 &&
                                  RequiresCodecHeader(kWriterMediaAudio);
        const bool videoReady =
            m_bHasVideo && (m_dwVideoHeaderSize > 0 || !RequiresCodecHeader(kWriterMediaVideo));
        if (!audioMissing || !videoReady) return false;
        m_bAudioHeaderPending = true;
    }
    bool ok = true;
    if (m_bHasAudio && m_audioInfo.CompressionAlgorithm == kCompressionAAC && m_dwAudioHeaderSize > 0) {
        static const uint8_t kAacSequence[2] = {0xAF, 0x00};
        const uint32_t length =
            BuildTag(kTagAudio, 0, kAacSequence, 2, m_audioHeader.GetData(), m_dwAudioHeaderSize);
        ok = length > 0 &&
             WriteMediaFile(m_tag.GetData(), static_cast<int32_t>(length)) == static_cast<int32_t>(length);
    }
    if (ok && m_bHasVideo && m_dwVideoHeaderSize > 0) {
        m_sequence.PictureOrder().ReadConfigurationRecord(m_videoHeader.GetData(), m_dwVideoHeaderSize);
        static const uint8_t kAvcSequence[5] = {0x17, 0x00, 0, 0, 0};
        const uint32_t length =
            BuildTag(kTagVideo, 0, kAvcSequence, 5, m_videoHeader.GetData(), m_dwVideoHeaderSize);
        ok = length > 0 &&
             WriteMediaFile(m_tag.GetData(), static_cast<int32_t>(length)) == static_cast<int32_t>(length);
    }
    return ok;
}

void CFLVFileFormatWriter::FlushPendingTags() {
    TRACE_FRAME("FLVFFW::FDP");
    const int32_t type = m_pendingTags.GetPendingType();
    while (!m_pendingTags.IsEmpty()) {
        const CPendingMediaQueue::SRecord& record = m_pendingTags.Front();
        WriteFinishedTag(type, record.m_iTime, record.m_dwFlags, record.m_data.data(),
                         static_cast<uint32_t>(record.m_data.size()));
        m_pendingTags.PopFront();
    }
    m_pendingTags.SetPendingType(0);
}

bool CFLVFileFormatWriter::ResumeContainer(uint64_t, int64_t, std::u16string* pReason) {
    uint8_t header[kFlvHeaderSize] = {};
    if (!SetDataPosition(0) || ReadMediaFile(header, kFlvHeaderSize) != kFlvHeaderSize ||
        std::memcmp(header, "FLV", 3) != 0 || header[3] != 1) {
        *pReason = u"the data file does not begin with an FLV header";
        return false;
    }
    return true;
}

int64_t CFLVFileFormatWriter::MeasureEmptyContainer(int64_t iDataSize) {
    TRACE_FRAME("FLVFFW::MEC");
    // The header, then the tags that precede the first unit: metadata and the codec sequence headers
    // (AVC or HEVC packet type 0, AAC packet type 0). The first other tag is a unit.
    uint8_t header[kFlvHeaderSize] = {};
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(iDataSize, kFlvHeaderSize));
    if (!SetDataPosition(0) || ReadMediaFile(header, length) != length ||
        std::memcmp(header, "FLV\x01", static_cast<size_t>(std::min(length, 4))) != 0)
        return -1;
    constexpr int32_t kMaxLeadingTags = 16;  // a file of this writer has three at most
    int64_t position = kFlvHeaderSize;
    for (int32_t i = 0; i < kMaxLeadingTags && position < iDataSize; ++i) {
        uint8_t tag[kTagHeaderSize + 2] = {};
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(iDataSize - position, sizeof tag));
        if (!SetDataPosition(position) || ReadMediaFile(tag, want) != want) return -1;
        if (want < static_cast<int32_t>(sizeof tag)) return iDataSize;  // a tag head cut by the end
        const uint32_t size = (uint32_t{tag[1]} << 16) | (uint32_t{tag[2]} << 8) | tag[3];
        const uint8_t first = tag[kTagHeaderSize];
        const uint8_t packetType = tag[kTagHeaderSize + 1];
        const bool metadata = tag[0] == 18;
        const bool videoSequence =
            tag[0] == 9 && ((first & 0x0F) == 7 || (first & 0x0F) == 12) && packetType == 0;
        const bool audioSequence = tag[0] == 8 && (first >> 4) == 10 && packetType == 0;
        if (!metadata && !videoSequence && !audioSequence) break;
        position += kTagHeaderSize + int64_t{size} + kPreviousTagSize;
    }
    return position;
}

bool CFLVFileFormatWriter::RebuildIndex(int64_t iDataSize, std::u16string* pReason) {
    TRACE_FRAME("FLVFFW::RbI");
    auto fail = [pReason](const char16_t* reason) {
        *pReason = reason;
        return false;
    };
    uint8_t header[kFlvHeaderSize] = {};
    if (iDataSize < kFlvHeaderSize || !SetDataPosition(0) ||
        ReadMediaFile(header, kFlvHeaderSize) != kFlvHeaderSize || std::memcmp(header, "FLV\x01", 4) != 0)
        return fail(u"the data file does not begin with an FLV header");
    // Every whole tag, each checked by its previous-tag-size field; the tags this writer leaves out of
    // the index (metadata and sequence headers) stay out. A tag cut by the end ends the walk, as the
    // cut unit of a whole index would.
    std::vector<SRecordIndexEntry> entries;
    int64_t position = kFlvHeaderSize;
    while (iDataSize - position >= int64_t{kTagHeaderSize} + 2) {
        uint8_t tag[kTagHeaderSize + 2] = {};
        if (!SetDataPosition(position) || ReadMediaFile(tag, sizeof tag) != static_cast<int32_t>(sizeof tag))
            return fail(u"the data file cannot be read");
        const uint32_t size = (uint32_t{tag[1]} << 16) | (uint32_t{tag[2]} << 8) | tag[3];
        const uint32_t timestamp =
            (uint32_t{tag[7]} << 24) | (uint32_t{tag[4]} << 16) | (uint32_t{tag[5]} << 8) | tag[6];
        if ((tag[0] != kTagVideo && tag[0] != kTagAudio && tag[0] != 18) || tag[8] != 0 || tag[9] != 0 ||
            tag[10] != 0 || size < 2)
            return fail(u"the data file's FLV tags are damaged");
        const int64_t length = int64_t{kTagHeaderSize} + size + kPreviousTagSize;
        if (length > iDataSize - position) break;  // cut by the end
        uint8_t previous[kPreviousTagSize] = {};
        if (!SetDataPosition(position + kTagHeaderSize + size) ||
            ReadMediaFile(previous, kPreviousTagSize) != static_cast<int32_t>(kPreviousTagSize) ||
            ReadUInt32BE(previous) != kTagHeaderSize + size)
            return fail(u"the data file's FLV tags are damaged");
        const uint8_t first = tag[kTagHeaderSize];
        const uint8_t packetType = tag[kTagHeaderSize + 1];
        const bool video = tag[0] == kTagVideo;
        const bool sequence = video ? ((first & 0x0F) == 7 || (first & 0x0F) == 12) && packetType == 0
                                    : tag[0] == kTagAudio && (first >> 4) == 10 && packetType == 0;
        if (tag[0] != 18 && !sequence) {
            SRecordIndexEntry entry;
            entry.m_iVersion = kRecordIndexVersionCurrent;
            entry.m_bMediaType = static_cast<uint8_t>(video ? kWriterMediaVideo : kWriterMediaAudio);
            entry.m_qwPosition = static_cast<uint64_t>(position);
            entry.m_iTime = int64_t{timestamp} * 1000;
            entry.m_dwValue = static_cast<uint32_t>(length);
            if (video && (first >> 4) == 1) entry.m_dwFlags = kRecordIndexFlagKeyFrame;
            entries.push_back(entry);
        }
        position += length;
    }
    CFileAccess& index = IndexFile();
    const int64_t start = GetRecordIndexHeaderSize(kRecordIndexVersionCurrent);
    if (!index.SetSize(start) || !index.SetPosition(start))
        return fail(u"the index file cannot be written");
    for (const SRecordIndexEntry& entry : entries)
        if (!entry.Write(index)) return fail(u"the index file cannot be written");
    return true;
}

void CFLVFileFormatWriter::Close() {
    if (IsOpen()) {
        // Pictures whose order is still open get theirs now, so that no video is lost.
        m_presentation.Finish(m_iVideoFrameDuration);
        ReleaseVideoTags();
        FlushPendingTags();
    }
    CFileFormatStreamWriter::Close();
}

void CFLVFileFormatWriter::Reset() {
    CFileFormatStreamWriter::Reset();
    m_pendingTags.Clear();
    m_heldVideo.clear();
    m_presentation.Reset();
    m_bAnyMediaTag = false;
    m_bAudioLeftOut = false;
    m_bAudioHeaderPending = false;
}
