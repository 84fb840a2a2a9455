#include "recording/AVIFileFormatWriter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "media/H264Units.h"
#include "recording/AdtsFrame.h"
#include "recording/RecordIndex.h"
#include "records/EnumNameTables.h"

namespace {

constexpr uint32_t kAviMainHeaderSize = 56;
constexpr uint32_t kAviStreamHeaderSize = 56;
constexpr uint32_t kBitmapInfoHeaderSize = 40;
constexpr uint32_t kWaveFormatSize = 18;
constexpr int64_t kMainHeaderData = 32;        // file offset of the "avih" data
constexpr int64_t kTotalFramesOffset = 48;     // of its total frames field
constexpr int64_t kStreamStartInStrh = 36;     // from the "strh" code to its start field
constexpr int64_t kStreamLengthInStrh = 40;    // from the "strh" code to its length field
constexpr int64_t kRiffSizeOffset = 4;         // of the "RIFF" size field
constexpr int64_t kHeaderListOffset = 12;      // of the "hdrl" list
constexpr uint32_t kMaxStreamLists = 8;        // a file of this writer has two
constexpr uint32_t kIndexFlagKeyFrame = 0x10;  // AVIIF_KEYFRAME
constexpr uint32_t kIndexEntriesPerWrite = 4096;
// Parameter sets are a few dozen bytes; more than this before a frame is not parameter sets.
constexpr uint32_t kMaxHeldParameterBytes = 64 * 1024;
// A gap in the video is filled with empty frames up to this long; a longer jump (a device clock set
// anew) is filled this far and the stream's clock restarts at the frame after it.
constexpr int64_t kMaxFilledGapUs = 600'000'000;  // 10 minutes
constexpr int64_t kMaxFilledFrames = 36'000;      // 10 minutes at 60 frames/s, whatever the rate says
constexpr uint32_t kEmptyChunkSize = 8;           // code and size 0
// The start of a recording waits this long at most (bytes held, packet time) for the AAC header.
constexpr uint64_t kMaxHeldStartBytes = 8 * 1024 * 1024;
constexpr int64_t kMaxHeldStartUs = 3'000'000;

// WAVE format tags.
constexpr uint16_t kFormatUnknown = 0x0000;
constexpr uint16_t kFormatPCM = 0x0001;
constexpr uint16_t kFormatALaw = 0x0006;
constexpr uint16_t kFormatMuLaw = 0x0007;
constexpr uint16_t kFormatRawAAC = 0x00FF;

// Little-endian appending to a byte vector.
struct SBytes {
    std::vector<uint8_t> v;
    void FourCC(const char* code) { v.insert(v.end(), code, code + 4); }
    void U16(uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    }
    void U32(uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
    void Zeros(size_t n) { v.insert(v.end(), n, 0); }
    void Raw(const uint8_t* p, size_t n) {
        if (n > 0) v.insert(v.end(), p, p + n);
    }
};

// The first four characters of a compression algorithm's name, padded with spaces ("H264", "VP8 ").
std::string Handler(int32_t compression) {
    const SCompressionAlgorithm* row = FindCompressionAlgorithm(compression);
    std::string code = row && row->Name ? WideToUTF8(std::u16string(row->Name)) : std::string();
    code.resize(4, ' ');
    return code.substr(0, 4);
}

uint32_t NonNegative(int32_t value) {
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

bool IsSampleFormat(int32_t compression) {
    return compression == kCompressionPCM || compression == kCompressionPCMA ||
           compression == kCompressionPCMU;
}

// Whether an H.264 packet holds a coded picture (a slice), not only parameter sets or the like.
bool HoldsH264Picture(const uint8_t* data, uint32_t size) {
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t length = 0;
    while (NextH264Unit(data, size, &position, &unit, &length)) {
        const uint32_t type = H264UnitType(unit);
        if (type == kH264UnitSlice || type == kH264UnitIDRSlice) return true;
    }
    return false;
}

// The AudioSpecificConfig (2 bytes) that an ADTS header describes: object type = profile + 1, the
// sampling frequency index and the channel configuration. False when `data` holds no ADTS frame or
// names a reserved profile or frequency.
bool AudioConfigFromAdts(const uint8_t* data, uint32_t size, uint8_t config[2]) {
    SAdtsFrame frame;
    if (!ReadAdtsFrame(data, size, frame)) return false;
    const uint32_t objectType = (data[2] >> 6) + 1u;
    const uint32_t frequency = (data[2] >> 2) & 0x0F;
    const uint32_t channels = ((data[2] & 0x01u) << 2) | (data[3] >> 6);
    if (frequency > 12) return false;
    config[0] = static_cast<uint8_t>((objectType << 3) | (frequency >> 1));
    config[1] = static_cast<uint8_t>(((frequency & 1u) << 7) | (channels << 3));
    return true;
}

}  // namespace

uint32_t CAVIFileFormatWriter::SVideoClock::Advance(int64_t time, int64_t frameDuration) {
    if (frameDuration <= 0) return 0;
    if (!started) {
        started = true;
        base = time;
        frames = 1;
        return 0;
    }
    // The frame's number in the stream by its time, to the nearest frame; the frames missing before it
    // are filled. A frame early or on time is the next one. Times come from the device: the arithmetic
    // is wide enough for any of them.
    const __int128 elapsed = static_cast<__int128>(time) - base;
    const __int128 slot = elapsed > 0 ? (elapsed + frameDuration / 2) / frameDuration : 0;
    __int128 fill = slot - static_cast<__int128>(frames);
    if (fill <= 0) {
        ++frames;
        return 0;
    }
    const int64_t maxFill = std::clamp<int64_t>(kMaxFilledGapUs / frameDuration, 1, kMaxFilledFrames);
    if (fill > maxFill) {
        // Restart the clock so that this frame is on time after the largest fill.
        fill = maxFill;
        const __int128 restarted =
            static_cast<__int128>(time) - (frames + maxFill) * static_cast<__int128>(frameDuration);
        base = restarted < INT64_MIN ? INT64_MIN : static_cast<int64_t>(restarted);
    }
    frames += static_cast<uint64_t>(fill) + 1;
    return static_cast<uint32_t>(fill);
}

bool CAVIFileFormatWriter::WriteBytes(const std::vector<uint8_t>& bytes) {
    return WriteMediaFile(bytes.data(), static_cast<int32_t>(bytes.size())) ==
           static_cast<int32_t>(bytes.size());
}

int32_t CAVIFileFormatWriter::Write(const void* pData, int32_t iLength) {
    if (pData != nullptr && iLength > 0)
        WriteChannelData(static_cast<const uint8_t*>(pData), static_cast<uint32_t>(iLength));
    return iLength;
}

bool CAVIFileFormatWriter::PushListSize() {
    const int64_t position = GetDataPosition();
    if (position < 0) return false;
    m_sizeStack.push_back(position);
    const uint8_t zero[4] = {};
    return WriteMediaFile(zero, 4) == 4;
}

bool CAVIFileFormatWriter::PopListSize() {
    if (m_sizeStack.empty()) return false;
    const int64_t p = m_sizeStack.back();
    m_sizeStack.pop_back();
    const int64_t c = GetDataPosition();
    if (c < p + 4) return false;
    const int64_t size = c - p - 4;
    uint8_t field[4];
    // RIFF sizes are 32-bit: a list past 4 GiB keeps the largest size rather than a wrapped one.
    WriteUInt32LE(field, size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
    if (!SetDataPosition(p)) return false;
    const bool ok = WriteMediaFile(field, 4) == 4;
    return SetDataPosition(c) && ok;
}

bool CAVIFileFormatWriter::WriteFileHeader() {
    TRACE_FRAME("AVIFFW::WFH");
    SBytes riff;
    riff.FourCC("RIFF");
    if (!WriteBytes(riff.v) || !PushListSize()) return false;
    SBytes avi;
    avi.FourCC("AVI ");
    return WriteBytes(avi.v) && WriteMainHeader();
}

bool CAVIFileFormatWriter::WriteMainHeader() {
    TRACE_FRAME("AVIFFW::WAVIH");
    SBytes list;
    list.FourCC("LIST");
    if (!WriteBytes(list.v) || !PushListSize()) return false;
    uint32_t maxBytes = 0;
    if (m_bHasVideo) maxBytes += NonNegative(m_videoInfo.Bitrate) / 8;
    if (m_bHasAudio) maxBytes += NonNegative(m_audioInfo.Bitrate) / 8;
    SBytes h;
    h.FourCC("hdrl");
    h.FourCC("avih");
    h.U32(kAviMainHeaderSize);
    h.U32(0);  // microseconds per frame, patched
    h.U32(maxBytes);
    h.U32(2);  // padding granularity
    h.U32(0);  // flags
    h.U32(0);  // total frames, patched
    h.U32(0);  // initial frames
    h.U32((m_bHasAudio ? 1u : 0u) + (m_bHasVideo ? 1u : 0u));
    h.U32(0);  // suggested buffer size
    h.U32(m_bHasVideo ? NonNegative(m_videoInfo.Width) : 0);
    h.U32(m_bHasVideo ? NonNegative(m_videoInfo.Height) : 0);
    h.Zeros(16);
    return WriteBytes(h.v);
}

bool CAVIFileFormatWriter::WriteStreamName(const std::u16string& name) {
    if (name.empty()) return true;
    const std::string utf8 = WideToUTF8(name);
    const auto size = static_cast<uint32_t>(utf8.size() + 1);
    SBytes s;
    s.FourCC("strn");
    s.U32(size);
    s.Raw(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
    s.Zeros(1 + (size & 1));
    return WriteBytes(s.v);
}

bool CAVIFileFormatWriter::WriteAudioStreamHeader() {
    TRACE_FRAME("AVIFFW::WAVIAH");
    SBytes list;
    list.FourCC("LIST");
    if (!WriteBytes(list.v) || !PushListSize()) return false;
    const int32_t compression = m_audioInfo.CompressionAlgorithm;
    const uint32_t channels = NonNegative(m_audioInfo.NumberOfChannels);
    const uint32_t rate = NonNegative(m_audioInfo.SampleRate);
    // Sample formats are described by their block (one sample of every channel); frame formats (AAC)
    // by 1024-sample frames, one per chunk.
    const bool samples = IsSampleFormat(compression);
    const uint32_t bytesPerSample =
        compression == kCompressionPCM ? NonNegative(m_audioInfo.ChannelSampleSize) : 1;
    const uint32_t blockAlign = samples ? channels * bytesPerSample : 0;
    uint16_t tag = kFormatUnknown;
    if (compression == kCompressionAAC) tag = kFormatRawAAC;
    if (compression == kCompressionPCM) tag = kFormatPCM;
    if (compression == kCompressionPCMA) tag = kFormatALaw;
    if (compression == kCompressionPCMU) tag = kFormatMuLaw;

    SBytes s;
    s.FourCC("strl");
    if (!WriteBytes(s.v)) return false;
    m_iAudioStrhPosition = GetDataPosition();
    s.v.clear();
    s.FourCC("strh");
    s.U32(kAviStreamHeaderSize);
    s.FourCC("auds");
    s.FourCC(Handler(compression).c_str());
    s.U32(0);  // flags
    s.U16(0);  // priority
    s.U16(0);  // language
    s.U32(0);  // initial frames
    s.U32(samples ? blockAlign : 1024);
    s.U32(samples ? rate * blockAlign : rate);
    s.U32(0);  // start
    s.U32(0);  // length, patched
    s.U32(0);  // suggested buffer size
    s.U32(0xFFFFFFFFu);
    s.U32(samples ? blockAlign : 0);
    s.Zeros(8);  // frame rectangle
    const uint32_t formatSize = kWaveFormatSize + m_dwAudioHeaderSize;
    s.FourCC("strf");
    s.U32(formatSize);
    s.U16(tag);
    s.U16(channels);
    s.U32(rate);
    s.U32(samples ? rate * blockAlign : NonNegative(m_audioInfo.Bitrate) / 8);
    s.U16(blockAlign);
    s.U16(samples ? 8 * bytesPerSample : 16);
    s.U16(m_dwAudioHeaderSize);
    s.Raw(m_audioHeader.GetData(), m_dwAudioHeaderSize);
    m_bRawAacChunks = compression == kCompressionAAC && m_dwAudioHeaderSize > 0;
    s.Zeros(formatSize & 1);
    if (!WriteBytes(s.v) || !WriteStreamName(m_audioInfo.Name)) return false;
    m_iAudioStream = m_iStreamCounter++;
    return PopListSize();
}

bool CAVIFileFormatWriter::WriteVideoStreamHeader() {
    TRACE_FRAME("AVIFFW::WAVIVH");
    SBytes list;
    list.FourCC("LIST");
    if (!WriteBytes(list.v) || !PushListSize()) return false;
    const std::string handler = Handler(m_videoInfo.CompressionAlgorithm);
    SBytes s;
    s.FourCC("strl");
    if (!WriteBytes(s.v)) return false;
    m_iVideoStrhPosition = GetDataPosition();
    s.v.clear();
    s.FourCC("strh");
    s.U32(kAviStreamHeaderSize);
    s.FourCC("vids");
    s.FourCC(handler.c_str());
    s.Zeros(12);  // flags, priority, language, initial frames
    s.U32(1);     // scale
    s.U32(NonNegative(m_videoInfo.FrameRate));
    s.U32(0);  // start
    s.U32(0);  // length, patched
    s.U32(0);  // suggested buffer size
    s.U32(0xFFFFFFFFu);
    s.U32(0);    // sample size
    s.Zeros(8);  // frame rectangle
    s.FourCC("strf");
    s.U32(kBitmapInfoHeaderSize);
    s.U32(kBitmapInfoHeaderSize);
    s.U32(NonNegative(m_videoInfo.Width));
    s.U32(NonNegative(m_videoInfo.Height));
    s.U16(1);   // planes
    s.U16(24);  // bit count
    s.FourCC(handler.c_str());
    s.Zeros(20);
    // H.264 and HEVC in AVI carry their parameter sets in-band (see WritePacket); their readers take
    // the stream as start-code units, and a configuration record in "strd" would make a reader that
    // uses it expect length-prefixed units instead (and ffmpeg skips it without its pad byte).
    const bool inBand = m_videoInfo.CompressionAlgorithm == kCompressionH264 ||
                        m_videoInfo.CompressionAlgorithm == kCompressionHEVC;
    if (m_dwVideoHeaderSize > 0 && !inBand) {
        s.FourCC("strd");
        s.U32(m_dwVideoHeaderSize);
        s.Raw(m_videoHeader.GetData(), m_dwVideoHeaderSize);
        s.Zeros(m_dwVideoHeaderSize & 1);
    }
    if (!WriteBytes(s.v) || !WriteStreamName(m_videoInfo.Name)) return false;
    m_iVideoStream = m_iStreamCounter++;
    return PopListSize();
}

bool CAVIFileFormatWriter::AwaitsAudioHeader() {
    if (FetchCodecHeaders()) return false;
    // Only the AAC header of a recording with video may be waited for: the rest stays missing.
    const bool videoReady =
        m_bHasVideo && (m_dwVideoHeaderSize > 0 || !RequiresCodecHeader(kWriterMediaVideo));
    return videoReady && m_bHasAudio && m_dwAudioHeaderSize == 0 && RequiresCodecHeader(kWriterMediaAudio);
}

bool CAVIFileFormatWriter::HoldStartPacket(const uint8_t* data, uint32_t size, int32_t mediaType,
                                           int64_t time, uint32_t flags) {
    SHeldPacket held;
    held.mediaType = mediaType;
    held.time = time;
    held.flags = flags;
    held.data.assign(data, data + size);
    m_qwHeldStartBytes += size;
    m_heldStart.push_back(std::move(held));
    bool release = !AwaitsAudioHeader();
    uint8_t config[2];
    if (!release && mediaType == kWriterMediaAudio && AudioConfigFromAdts(data, size, config)) {
        // The device's ADTS frames describe the stream as the header would.
        m_audioHeader.SetData(config, sizeof config);
        m_dwAudioHeaderSize = sizeof config;
        release = true;
    }
    const int64_t span = time - m_heldStart.front().time;
    if (!release && (m_qwHeldStartBytes > kMaxHeldStartBytes || span > kMaxHeldStartUs)) {
        LogEvent(u"Audio codec header not known; recording started without it");
        release = true;
    }
    return release ? ReleaseStartPackets() : true;
}

bool CAVIFileFormatWriter::ReleaseStartPackets() {
    m_bHoldingStart = false;
    m_bStartWithoutAudioHeader = true;  // whatever is known now is what the stream headers get
    std::deque<SHeldPacket> held;
    held.swap(m_heldStart);
    m_qwHeldStartBytes = 0;
    bool ok = true;
    for (const SHeldPacket& packet : held)
        ok = WritePacket(packet.data.data(), static_cast<uint32_t>(packet.data.size()), packet.mediaType,
                         packet.time, packet.flags) &&
             ok;
    return ok;
}

bool CAVIFileFormatWriter::WriteStreamHeaders() {
    TRACE_FRAME("AVIFFW::WAVICH");
    if (!FetchCodecHeaders() && !m_bStartWithoutAudioHeader) return false;
    if (m_bHasAudio && !WriteAudioStreamHeader()) return false;
    if (m_bHasVideo && !WriteVideoStreamHeader()) return false;
    return PopListSize();  // "hdrl"
}

bool CAVIFileFormatWriter::WriteStreamChunk(int32_t mediaType, uint32_t flags, const char* code,
                                            const uint8_t* data, uint32_t size, int64_t time) {
    TRACE_FRAME("AVIFFW::WAVISC");
    if (size > 0xFFFFFFF0u) return false;
    const uint32_t pad = size & 1;
    bool ok = WriteIndexRecord(mediaType, flags, 0, time, size + pad + 8);
    SBytes head;
    head.FourCC(code);
    head.U32(size);
    ok = WriteBytes(head.v) && ok;
    ok = WriteMediaFile(data, static_cast<int32_t>(size)) == static_cast<int32_t>(size) && ok;
    if (pad) {
        const uint8_t zero = 0;
        ok = WriteMediaFile(&zero, 1) == 1 && ok;
    }
    ++m_dwChunks;
    return ok;
}

bool CAVIFileFormatWriter::WaitsForKeyFrame() const {
    // A JPEG frame decodes on its own; other video needs its key frame first.
    return m_bHasVideo && m_bWaitingForKeyFrame && m_videoInfo.CompressionAlgorithm != kCompressionJPEG;
}

bool CAVIFileFormatWriter::HoldParameterSets(const uint8_t* data, uint32_t size, uint32_t flags) {
    const uint32_t held = m_heldParameterSets.GetSize();
    if (held + static_cast<uint64_t>(size) > kMaxHeldParameterBytes) return false;
    if (m_heldParameterSets.Reallocate(held + size) == nullptr) return false;
    std::memcpy(m_heldParameterSets.GetData() + held, data, size);
    m_dwHeldParameterFlags |= flags;
    return true;
}

bool CAVIFileFormatWriter::WriteEmptyVideoChunks(uint32_t count) {
    if (count == 0) return true;
    std::vector<uint8_t> chunks(static_cast<size_t>(count) * kEmptyChunkSize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* chunk = chunks.data() + static_cast<size_t>(i) * kEmptyChunkSize;
        chunk[0] = '0';
        chunk[1] = static_cast<uint8_t>('0' + m_iVideoStream);
        chunk[2] = 'd';
        chunk[3] = 'c';
    }
    m_dwChunks += count;
    m_dwVideoChunks += count;
    return WriteBytes(chunks);
}

bool CAVIFileFormatWriter::WritePacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time,
                                       uint32_t flags) {
    TRACE_FRAME("AVIFFW::W2AVI");
    if (!IsOpen() || (mediaType != kWriterMediaVideo && mediaType != kWriterMediaAudio)) return false;
    if (m_bHoldingStart) return HoldStartPacket(data, size, mediaType, time, flags);
    // A key frame may carry its parameter sets in the same packet: it is a frame, not parameter sets.
    const bool parameterSetsOnly =
        (flags & kPacketFlagParameterSet) &&
        !(m_videoInfo.CompressionAlgorithm == kCompressionH264 && HoldsH264Picture(data, size));
    if (WaitsForKeyFrame()) {
        // Nothing before the first key frame decodes: the recording starts there. Parameter sets are
        // held for it; audio waits with the video.
        if (mediaType == kWriterMediaAudio) return false;
        if (parameterSetsOnly) return HoldParameterSets(data, size, flags);
        if (!(flags & kPacketFlagKeyFrame)) {
            m_heldParameterSets.Free();  // they belonged to the frame dropped here
            m_dwHeldParameterFlags = 0;
            return false;
        }
    }
    if (!m_bHeadersWritten) {
        if (!m_bStartWithoutAudioHeader && AwaitsAudioHeader()) {
            // A device on the network sends the AAC header with its first audio frame, which may
            // come after the first key frame: the start is held (bounded) until the header is known.
            m_bHoldingStart = true;
            return HoldStartPacket(data, size, mediaType, time, flags);
        }
        if (!WriteStreamHeaders()) return false;
        SBytes list;
        list.FourCC("LIST");
        if (!WriteBytes(list.v) || !PushListSize()) return false;
        m_iMoviPosition = GetDataPosition();
        SBytes movi;
        movi.FourCC("movi");
        if (!WriteBytes(movi.v)) return false;
        m_bHeadersWritten = true;
        m_iFirstPacketTime = time;
        m_bHasFirstPacketTime = true;
    }
    if (time < m_iFirstPacketTime) {
        if (m_dwChunks > 0) return false;  // late: dropped
        m_iFirstPacketTime = time;
    }
    m_iLastPacketTime = time;
    char code[5] = {'0', '0', 'd', 'c', 0};
    if (mediaType == kWriterMediaVideo) {
        ++m_dwVideoPackets;
        // Every video chunk is one frame of the stream's frame rate: parameter sets ride in the chunk
        // of the frame that follows them, as one access unit.
        if (parameterSetsOnly) return HoldParameterSets(data, size, flags);
        if (m_heldParameterSets.GetSize() > 0) {
            const uint32_t held = m_heldParameterSets.GetSize();
            if (m_heldParameterSets.Reallocate(held + size) == nullptr) return false;
            std::memcpy(m_heldParameterSets.GetData() + held, data, size);
            flags |= m_dwHeldParameterFlags;
            data = m_heldParameterSets.GetData();
            size += held;
        }
        code[1] = static_cast<char>('0' + m_iVideoStream);
        // The stream's clock is its frame count: a gap in time is filled with empty frames (listed in
        // "idx1" too, see WriteIndexChunk), so that what follows plays at its time, with its audio.
        const uint32_t fill = m_videoClock.Advance(time - m_iFirstPacketTime, m_iVideoFrameDuration);
        const bool filled = WriteEmptyVideoChunks(fill);
        const bool written = WriteStreamChunk(mediaType, flags, code, data, size, time) && filled;
        m_heldParameterSets.Free();
        m_dwHeldParameterFlags = 0;
        m_bWaitingForKeyFrame = false;
        if (!written) return false;
        ++m_dwVideoChunks;
    } else {
        ++m_dwAudioPackets;
        code[1] = static_cast<char>('0' + m_iAudioStream);
        code[2] = 'w';
        code[3] = 'b';
        SAdtsFrame frame;
        if (m_bRawAacChunks && ReadAdtsFrame(data, size, frame)) {
            // The stream header states the configuration: the chunk holds the raw frame.
            data += frame.m_dwHeaderLength;
            size = frame.m_dwLength - frame.m_dwHeaderLength;
        }
        if (m_iFirstAudioTime < 0) m_iFirstAudioTime = time - m_iFirstPacketTime;
        if (!WriteStreamChunk(mediaType, flags, code, data, size, time)) return false;
        ++m_dwAudioChunks;
        m_qwAudioBytes += size;
    }
    return true;
}

bool CAVIFileFormatWriter::WriteIndexChunk() {
    TRACE_FRAME("AVIFFW::WAVIOI");
    SBytes head;
    head.FourCC("idx1");
    if (!WriteBytes(head.v) || !PushListSize()) return false;
    CFileAccess& index = IndexFile();
    bool ok = index.SetPosition(0);
    SRecordIndexEntry entry;
    entry.m_iVersion = kRecordIndexVersionCurrent;
    ok = ok && entry.ReadHeader(index);
    SBytes out;
    // The empty frames that fill the video's gaps lie just before the chunk that follows each gap; the
    // same clock as while writing tells how many.
    SVideoClock clock;
    while (ok && entry.Read(index)) {
        if (entry.m_bMediaType == kWriterMediaVideo) {
            const uint32_t fill = clock.Advance(entry.m_iTime, m_iVideoFrameDuration);
            for (uint32_t i = fill; i > 0; --i) {
                const char code[5] = {'0', static_cast<char>('0' + m_iVideoStream), 'd', 'c', 0};
                out.FourCC(code);
                out.U32(0);  // no flags
                const int64_t position =
                    static_cast<int64_t>(entry.m_qwPosition) - int64_t{kEmptyChunkSize} * i;
                out.U32(static_cast<uint32_t>(position - m_iMoviPosition));
                out.U32(0);
            }
        }
        char code[4] = {'0', 0, 0, 0};
        if (entry.m_bMediaType == kWriterMediaVideo) {
            code[1] = static_cast<char>('0' + m_iVideoStream);
            code[2] = 'd';
            code[3] = 'c';
        } else if (entry.m_bMediaType == kWriterMediaAudio) {
            code[1] = static_cast<char>('0' + m_iAudioStream);
            code[2] = 'w';
            code[3] = 'b';
        }
        out.v.insert(out.v.end(), code, code + 4);
        out.U32((entry.m_dwFlags & kRecordIndexFlagKeyFrame) ? kIndexFlagKeyFrame : 0);
        const int64_t offset = static_cast<int64_t>(entry.m_qwPosition) - m_iMoviPosition;
        out.U32(static_cast<uint32_t>(offset));
        out.U32(entry.m_dwValue >= 8 ? entry.m_dwValue - 8 : 0);
        if (out.v.size() >= kIndexEntriesPerWrite * 16) {
            ok = WriteBytes(out.v);
            out.v.clear();
        }
    }
    if (ok && !out.v.empty()) ok = WriteBytes(out.v);
    index.SetPosition(static_cast<int64_t>(index.GetSize()));
    return PopListSize() && ok;
}

bool CAVIFileFormatWriter::UpdateHeaders() {
    TRACE_FRAME("AVIFFW::UAVIH");
    const int64_t end = GetDataPosition();
    uint8_t field[4];
    const int64_t span = m_iLastPacketTime - m_iFirstPacketTime;
    WriteUInt32LE(field, m_dwChunks > 0 && span > 0 ? static_cast<uint32_t>(span / m_dwChunks) : 0);
    bool ok = SetDataPosition(kMainHeaderData) && WriteMediaFile(field, 4) == 4;
    WriteUInt32LE(field, m_dwChunks);
    ok = SetDataPosition(kTotalFramesOffset) && WriteMediaFile(field, 4) == 4 && ok;
    if (m_iAudioStrhPosition >= 0) {
        // The stream length counts the stream's units: frames (AAC), or sample blocks.
        uint64_t length = m_dwAudioChunks;
        if (IsSampleFormat(m_audioInfo.CompressionAlgorithm)) {
            const uint32_t bytesPerSample = m_audioInfo.CompressionAlgorithm == kCompressionPCM
                                                ? NonNegative(m_audioInfo.ChannelSampleSize)
                                                : 1;
            const uint32_t block = NonNegative(m_audioInfo.NumberOfChannels) * bytesPerSample;
            length = block > 0 ? m_qwAudioBytes / block : 0;
        }
        WriteUInt32LE(field, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length));
        ok = SetDataPosition(m_iAudioStrhPosition + kStreamLengthInStrh) && WriteMediaFile(field, 4) == 4 &&
             ok;
        // The audio starts where its first chunk came after the first packet, to the nearest unit of
        // the stream (a 1024-sample frame of AAC, a sample of PCM and G.711).
        const uint64_t rate = NonNegative(m_audioInfo.SampleRate);
        const uint64_t samplesPerUnit = IsSampleFormat(m_audioInfo.CompressionAlgorithm) ? 1 : 1024;
        uint64_t start = 0;
        if (m_iFirstAudioTime > 0 && rate > 0) {
            const unsigned __int128 scaled = static_cast<unsigned __int128>(m_iFirstAudioTime) * rate;
            const unsigned __int128 unit = static_cast<unsigned __int128>(samplesPerUnit) * 1'000'000;
            start =
                static_cast<uint64_t>(std::min<unsigned __int128>((scaled + unit / 2) / unit, 0xFFFFFFFFu));
        }
        WriteUInt32LE(field, static_cast<uint32_t>(start));
        ok =
            SetDataPosition(m_iAudioStrhPosition + kStreamStartInStrh) && WriteMediaFile(field, 4) == 4 && ok;
    }
    if (m_iVideoStrhPosition >= 0) {
        WriteUInt32LE(field, m_dwVideoChunks);
        ok = SetDataPosition(m_iVideoStrhPosition + kStreamLengthInStrh) && WriteMediaFile(field, 4) == 4 &&
             ok;
    }
    return SetDataPosition(end) && ok;
}

void CAVIFileFormatWriter::Close() {
    if (IsOpen()) {
        FlushDelayedPackets();
        if (m_bHoldingStart) ReleaseStartPackets();
        m_iDataEndPosition = GetDataPosition();
        bool ok = true;
        if (m_iMoviPosition >= 0) {
            ok = PopListSize();  // "movi"
            // Only a file with media gets an index; the lists above "RIFF" close first.
        }
        while (m_sizeStack.size() > 1) ok = PopListSize() && ok;  // "hdrl" when no packet ever came
        if (m_iMoviPosition >= 0) ok = WriteIndexChunk() && ok;
        while (!m_sizeStack.empty()) ok = PopListSize() && ok;  // "RIFF"
        ok = UpdateHeaders() && ok;
        if (!ok) m_bContainerComplete = false;
    }
    CFileFormatStreamWriter::Close();
}

int64_t CAVIFileFormatWriter::MeasureEmptyContainer(int64_t iDataSize) {
    TRACE_FRAME("AVIFFW::MEC");
    // Everything before the chunks of the "movi" list: units lie only in it, so a file without one
    // (the stream headers not written yet) holds none. The headers of this writer are a few hundred
    // bytes; a file whose start does not show them within kMaxHeaderBytes is not told.
    constexpr int64_t kMaxHeaderBytes = 64 * 1024;
    const int32_t length = static_cast<int32_t>(std::min(iDataSize, kMaxHeaderBytes));
    std::string bytes(static_cast<size_t>(length), '\0');
    if (!SetDataPosition(0) || ReadMediaFile(bytes.data(), length) != length) return -1;
    if (bytes.compare(0, std::min<size_t>(bytes.size(), 4), std::string("RIFF").substr(0, bytes.size())) != 0)
        return -1;
    const size_t movi = bytes.find("movi");
    if (movi != std::string::npos && movi >= 8 && bytes.compare(movi - 8, 4, "LIST") == 0)
        return static_cast<int64_t>(movi) + 4;
    return iDataSize <= kMaxHeaderBytes ? iDataSize : -1;
}

bool CAVIFileFormatWriter::ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) {
    TRACE_FRAME("AVIFFW::Res");
    // Reads a chunk head (code and size) at `position`; false beyond the kept data.
    auto head = [this, iDataEnd](int64_t position, char code[4], uint32_t* size) {
        uint8_t bytes[8];
        if (position < 0 || position + 8 > iDataEnd || !SetDataPosition(position) ||
            ReadMediaFile(bytes, 8) != 8)
            return false;
        std::memcpy(code, bytes, 4);
        *size = ReadUInt32LE(bytes + 4);
        return true;
    };
    auto fail = [pReason](const char16_t* reason) {
        *pReason = reason;
        return false;
    };
    char code[4];
    char type[4];
    uint32_t size = 0;
    uint32_t listSize = 0;
    if (!head(0, code, &size) || std::memcmp(code, "RIFF", 4) != 0 || !head(8, type, &size) ||
        std::memcmp(type, "AVI ", 4) != 0)
        return fail(u"the data file is not a RIFF AVI file");
    // "LIST" size "hdrl": its size is written once the stream headers are.
    if (!head(kHeaderListOffset, code, &listSize) || std::memcmp(code, "LIST", 4) != 0 ||
        !head(kHeaderListOffset + 8, type, &size) || std::memcmp(type, "hdrl", 4) != 0 || listSize < 4)
        return fail(u"the AVI file has no stream headers");
    const int64_t headerEnd = kHeaderListOffset + 8 + int64_t{listSize};
    if (headerEnd + 12 > iDataEnd) return fail(u"the AVI file has no stream headers");
    int32_t streams = 0;
    int64_t position = kHeaderListOffset + 12;
    while (position + 8 <= headerEnd) {
        if (!head(position, code, &size) || size > headerEnd - position - 8)
            return fail(u"the AVI stream headers are damaged");
        if (std::memcmp(code, "LIST", 4) == 0 && size >= 12 && head(position + 8, type, &listSize) &&
            std::memcmp(type, "strl", 4) == 0) {
            // "strl" then its "strh": the stream's type tells audio from video.
            char strh[4];
            uint32_t strhSize = 0;
            char kind[4];
            uint32_t unused = 0;
            if (static_cast<uint32_t>(streams) >= kMaxStreamLists || !head(position + 12, strh, &strhSize) ||
                std::memcmp(strh, "strh", 4) != 0 || strhSize < kAviStreamHeaderSize ||
                !head(position + 20, kind, &unused))
                return fail(u"the AVI stream headers are damaged");
            if (std::memcmp(kind, "auds", 4) == 0 && m_bHasAudio && m_iAudioStream < 0) {
                m_iAudioStream = streams;
                m_iAudioStrhPosition = position + 12;
            } else if (std::memcmp(kind, "vids", 4) == 0 && m_bHasVideo && m_iVideoStream < 0) {
                m_iVideoStream = streams;
                m_iVideoStrhPosition = position + 12;
            }
            ++streams;
        }
        position += 8 + int64_t{size} + (size & 1);
    }
    if ((m_bHasAudio && m_iAudioStream < 0) || (m_bHasVideo && m_iVideoStream < 0))
        return fail(u"the AVI stream headers do not match the recording's channels");
    if (!head(headerEnd, code, &size) || std::memcmp(code, "LIST", 4) != 0 ||
        !head(headerEnd + 8, type, &size) || std::memcmp(type, "movi", 4) != 0)
        return fail(u"the AVI file has no movi list");
    m_iStreamCounter = streams;
    m_sizeStack = {kRiffSizeOffset, headerEnd + 4};
    m_iMoviPosition = headerEnd + 8;
    m_bHeadersWritten = true;
    m_bWaitingForKeyFrame = false;

    // The chunks as writing counted them: each unit, and the empty frames the video clock put before
    // each video unit.
    const bool sampleFormat = IsSampleFormat(m_audioInfo.CompressionAlgorithm);
    bool ok = true;
    const bool visited = VisitIndexEntries(qwUnits, [&](const SRecordIndexEntry& entry) {
        if (entry.m_bMediaType == kWriterMediaVideo) {
            const uint32_t fill = m_videoClock.Advance(entry.m_iTime, m_iVideoFrameDuration);
            m_dwChunks += fill + 1;
            m_dwVideoChunks += fill + 1;
            ++m_dwVideoPackets;
        } else if (entry.m_bMediaType == kWriterMediaAudio) {
            ++m_dwChunks;
            ++m_dwAudioChunks;
            ++m_dwAudioPackets;
            if (m_iFirstAudioTime < 0) m_iFirstAudioTime = entry.m_iTime;
            uint32_t bytes = entry.m_dwValue >= 8 ? entry.m_dwValue - 8 : 0;
            // Sample formats count their bytes: the chunk's own size tells an odd one from its pad.
            if (sampleFormat && !head(static_cast<int64_t>(entry.m_qwPosition), code, &bytes)) ok = false;
            m_qwAudioBytes += bytes;
        }
        m_iLastPacketTime = entry.m_iTime;
        return ok;
    });
    if (!visited || !ok) return fail(u"the AVI chunks cannot be read back");
    return true;
}

void CAVIFileFormatWriter::Reset() {
    CFileFormatStreamWriter::Reset();
    m_sizeStack.clear();
    m_dwChunks = m_dwVideoPackets = m_dwVideoChunks = m_dwAudioPackets = m_dwAudioChunks = 0;
    m_iVideoStrhPosition = m_iAudioStrhPosition = m_iMoviPosition = -1;
    m_iDataEndPosition = 0;
    m_iLastPacketTime = 0;
    m_iFirstAudioTime = -1;
    m_bRawAacChunks = false;
    m_qwAudioBytes = 0;
    m_iStreamCounter = 0;
    m_iAudioStream = m_iVideoStream = -1;
    m_heldParameterSets.Free();
    m_dwHeldParameterFlags = 0;
    m_bWaitingForKeyFrame = true;
    m_videoClock = SVideoClock();
    m_heldStart.clear();
    m_qwHeldStartBytes = 0;
    m_bHoldingStart = false;
    m_bStartWithoutAudioHeader = false;
}
