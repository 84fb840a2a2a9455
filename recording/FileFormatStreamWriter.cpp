#include "recording/FileFormatStreamWriter.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "foundation/FileHelpers.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "platform/FileSystem.h"
#include "recording/AdtsFrame.h"
#include "recording/PartialRecordingNote.h"
#include "recording/RecordIndex.h"

namespace {

// Pending records of the interleaving: {u64 time, u32 size, u32 flags} ahead of the data.
constexpr uint32_t kPendingHeadSize = 16;
constexpr const char16_t* kSignatureSuffix = u".sig";
constexpr const char16_t* kIndexSuffix = u".mif";

}  // namespace

CFileFormatStreamWriter::CFileFormatStreamWriter() : m_pending(kPendingHeadSize) {}

CFileFormatStreamWriter::~CFileFormatStreamWriter() = default;

bool CFileFormatStreamWriter::WritePacket(const uint8_t*, uint32_t, int32_t, int64_t, uint32_t) {
    return false;
}

bool CFileFormatStreamWriter::Create(const std::u16string& basePath, const std::u16string& extension,
                                     const std::u16string& indexSuffix) {
    TRACE_FRAME("FFSW::Cr");
    m_dataFile.Close();
    m_indexFile.Close();
    m_basePath = basePath;
    m_indexPath = basePath + indexSuffix;
    if (!m_dataFile.Open(basePath + extension, CFileAccess::kModeCreateAlways, true)) return false;
    if (!m_indexFile.Open(m_indexPath, CFileAccess::kModeCreateAlways, true)) {
        m_dataFile.Close();
        return false;
    }
    // The recording's creation time, kept with its index where Linux keeps no settable one: the
    // recordings list takes its duration from it and the index's last write (a file system without
    // the attribute falls back to the index's own times).
    KeepFileCreationTime(m_indexPath, GetUTCFileTime());
    SRecordIndexEntry header;
    header.m_iVersion = kRecordIndexVersionCurrent;
    // The note goes last: a note always has its data and index file beside it.
    const std::u16string note = basePath + extension + kPartialNoteSuffix;
    if (!header.WriteHeader(m_indexFile) || !CreatePartialRecordingNote(note)) {
        m_dataFile.Close();
        m_indexFile.Close();
        return false;
    }
    m_notePath = note;
    m_cipher.SetPosition(0);
    return true;
}

int64_t CFileFormatStreamWriter::Reopen(const std::u16string& basePath, const std::u16string& extension,
                                        std::u16string* pReason, const std::u16string& root) {
    TRACE_FRAME("FFSW::Reo");
    Discard();
    auto fail = [this, pReason](std::u16string reason) {
        *pReason = std::move(reason);
        m_dataFile.Close();
        m_indexFile.Close();
        Reset();
        return int64_t{-1};
    };
    // Completing rewrites both files: a link would have the rewrite land wherever it points.
    if (!m_dataFile.OpenNoFollow(basePath + extension, CFileAccess::kModeOpenExisting, true))
        return fail(m_dataFile.GetLastError() == ELOOP ? u"the data file is a symbolic link"
                                                       : u"the data file cannot be opened");
    if (!m_indexFile.OpenNoFollow(basePath + kIndexSuffix, CFileAccess::kModeOpenExisting, true))
        return fail(m_indexFile.GetLastError() == ELOOP ? u"the index file is a symbolic link"
                                                        : u"the index file cannot be opened");
    if (!root.empty()) {
        // The files as the system opened them (any link among the folders resolved) lie in the root.
        std::string realRoot;
        std::string dataPath;
        std::string indexPath;
        if (!platform::ResolveRealPath(WideToUTF8(root).c_str(), &realRoot))
            return fail(u"the recordings folder cannot be resolved");
        if (realRoot.empty() || realRoot.back() != '/') realRoot += '/';
        if (!m_dataFile.GetOpenPath(dataPath) || !m_indexFile.GetOpenPath(indexPath) ||
            dataPath.compare(0, realRoot.size(), realRoot) != 0 ||
            indexPath.compare(0, realRoot.size(), realRoot) != 0)
            return fail(u"the data or index file lies outside the recordings folder");
    }
    SRecordIndexEntry header;
    if (!header.ReadHeader(m_indexFile) || header.m_iVersion != kRecordIndexVersionCurrent)
        return fail(u"the index file has no version 2 header");

    // The units whose bytes all reached the data file, in file order; the first one that does not (cut
    // by the end) and everything after it go, as does a tail of blank entries (an index whose end the
    // system had not yet written when the machine stopped). An End Of Stream entry means a close had
    // begun: it is written anew. Writers write each entry before its unit, so a cut leaves no more than
    // these; an entry no writer writes is damage, and what the data file holds past it cannot be
    // told from the index: nothing is cut then.
    const int64_t dataSize = static_cast<int64_t>(m_dataFile.GetSize());
    uint64_t kept = 0;
    int64_t media = 0;
    int64_t end = 0;
    int64_t lastTime = 0;
    int32_t lastType = kWriterMediaNone;
    auto scan = [&]() -> const char16_t* {
        kept = 0;
        media = 0;
        end = 0;
        lastTime = 0;
        lastType = kWriterMediaNone;
        SRecordIndexEntry entry;
        entry.m_iVersion = kRecordIndexVersionCurrent;
        if (!m_indexFile.SetPosition(GetRecordIndexHeaderSize(kRecordIndexVersionCurrent)))
            return u"the index file cannot be read";
        while (entry.Read(m_indexFile)) {
            const int32_t type = entry.m_bMediaType;
            if (type == kWriterMediaEndOfStream) break;
            const bool blank = type == kWriterMediaNone && entry.m_qwPosition == 0 && entry.m_iTime == 0 &&
                               entry.m_dwValue == 0 && entry.m_dwFlags == 0;
            if (blank) break;
            if (type != kWriterMediaNone && type != kWriterMediaVideo && type != kWriterMediaAudio)
                return u"the index is damaged: an entry names no media type";
            if (static_cast<int64_t>(entry.m_qwPosition) < end || entry.m_qwPosition > INT64_MAX / 2)
                return u"the index is damaged: an entry lies before the unit listed before it";
            if (entry.m_qwPosition > static_cast<uint64_t>(dataSize) ||
                entry.m_dwValue > static_cast<uint64_t>(dataSize) - entry.m_qwPosition)
                break;
            end = static_cast<int64_t>(entry.m_qwPosition + entry.m_dwValue);
            lastTime = entry.m_iTime;
            lastType = type;
            ++kept;
            if (type != kWriterMediaNone) ++media;
        }
        if (media > 0) return nullptr;
        // Nothing listed: the set holds no media only when its data file holds no more than the
        // container's own start (and the units the index lists, codec header blocks of raw data).
        const int64_t empty = dataSize > end ? MeasureEmptyContainer(dataSize) : 0;
        if (empty < 0 || dataSize > std::max(end, empty))
            return u"the index lists no media unit, yet the data file holds more than an empty container";
        return nullptr;
    };
    m_basePath = basePath;
    m_indexPath = basePath + kIndexSuffix;
    m_notePath = basePath + extension + kPartialNoteSuffix;
    if (const char16_t* damage = scan()) {
        // The index lost what the data file holds: a container whose units can be walked in the data
        // file itself gets its index anew from them; any other set stays as found.
        std::u16string why;
        if (!RebuildIndex(dataSize, &why)) return fail(why.empty() ? std::u16string(damage) : damage + (u"; " + why));
        if (const char16_t* again = scan()) return fail(again);
        LogEvent(u"Recording index rebuilt from its data file");
    }
    if (media == 0) return 0;

    // Index times are relative to the first packet already.
    m_iFirstPacketTime = 0;
    m_bHasFirstPacketTime = true;
    m_iTime = lastTime;
    m_iMediaType = lastType;
    m_dwFramesWritten = static_cast<uint32_t>(std::min<uint64_t>(kept, UINT32_MAX));
    const bool sign = m_bSign;
    m_bSign = false;
    Prepare();
    m_bSign = sign;
    std::u16string reason;
    if (!ResumeContainer(kept, end, &reason)) return fail(reason);
    const int64_t indexEnd = GetRecordIndexHeaderSize(kRecordIndexVersionCurrent) +
                             static_cast<int64_t>(kept) * GetRecordIndexEntrySize(kRecordIndexVersionCurrent);
    if (!m_indexFile.SetSize(indexEnd) || !m_indexFile.SetPosition(indexEnd) || !m_dataFile.SetSize(end) ||
        !SetDataPosition(end))
        return fail(u"the files cannot be cut after the last whole unit");
    return media;
}

void CFileFormatStreamWriter::Discard() {
    m_dataFile.Close();
    m_indexFile.Close();
    m_pSignature.reset();
    Reset();
}

bool CFileFormatStreamWriter::ResumeContainer(uint64_t, int64_t, std::u16string*) {
    return true;
}

int64_t CFileFormatStreamWriter::MeasureEmptyContainer(int64_t) {
    return 0;
}

bool CFileFormatStreamWriter::RebuildIndex(int64_t, std::u16string* pReason) {
    pReason->clear();
    return false;
}

bool CFileFormatStreamWriter::VisitIndexEntries(uint64_t qwCount,
                                                const std::function<bool(const SRecordIndexEntry&)>& visit) {
    SRecordIndexEntry entry;
    entry.m_iVersion = kRecordIndexVersionCurrent;
    bool ok = m_indexFile.SetPosition(GetRecordIndexHeaderSize(kRecordIndexVersionCurrent));
    for (uint64_t i = 0; ok && i < qwCount; ++i) {
        ok = entry.Read(m_indexFile);
        if (ok && !visit(entry)) break;
    }
    return m_indexFile.SetPosition(static_cast<int64_t>(m_indexFile.GetSize())) && ok;
}

void CFileFormatStreamWriter::SetMessagingManagement(IStreamHeaderSource* pManagement) {
    m_pManagement = pManagement;
}

void CFileFormatStreamWriter::SetLogger(IXMLLogger* pLogger) {
    m_pLogger = pLogger;
}

void CFileFormatStreamWriter::SetChannels(int32_t deviceId, int32_t audioIndex, int32_t videoIndex) {
    m_iDeviceID = deviceId;
    m_iAudioIndex = audioIndex;
    m_iVideoIndex = videoIndex;
    m_bHasAudio = audioIndex >= 0;
    m_bHasVideo = videoIndex >= 0;
    m_bHasBoth = m_bHasAudio && m_bHasVideo;
}

void CFileFormatStreamWriter::SetEncryption(bool enable, const std::u16string& key) {
    if (enable && !key.empty()) {
        m_cipher.SetKey(key);
    } else {
        m_cipher.Clear();
    }
}

void CFileFormatStreamWriter::Prepare() {
    TRACE_FRAME("FFSW::Pr");
    if (m_bHasAudio && m_audioInfo.SampleRate > 0)
        m_iAudioFrameDuration = 1'024'000'000LL / m_audioInfo.SampleRate;
    if (m_bHasVideo && m_videoInfo.FrameRate > 0) m_iVideoFrameDuration = 1'000'000LL / m_videoInfo.FrameRate;
    if (m_bSign) m_pSignature = CreateSignatureContext();
}

void CFileFormatStreamWriter::SetCurrentPacket(int32_t mediaType, int64_t time, uint32_t flags) {
    m_iMediaType = mediaType;
    m_iTime = time;
    m_dwFlags = flags;
}

bool CFileFormatStreamWriter::SetDataPosition(int64_t position) {
    if (!m_dataFile.SetPosition(position)) return false;
    m_cipher.SetPosition(position);
    return true;
}

int64_t CFileFormatStreamWriter::GetDataPosition() {
    return m_dataFile.GetPosition();
}

int32_t CFileFormatStreamWriter::WriteMediaFile(const void* data, int32_t size) {
    TRACE_FRAME("FFSW::WMF");
    if (size <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_pSignature) SignatureHashInput(m_pSignature.get(), bytes, static_cast<uint32_t>(size));
    int32_t written;
    if (m_cipher.IsOn()) {
        uint8_t* buffer = m_cipherBuffer.EnsureSize(static_cast<uint32_t>(size));
        if (buffer == nullptr) {
            ++m_dwWriteErrors;
            return 0;
        }
        m_cipher.Apply(bytes, buffer, static_cast<uint32_t>(size));
        written = m_dataFile.Write(buffer, size);
        // Keep the key aligned with the file when the system took fewer bytes.
        if (written != size) {
            const int64_t position = m_dataFile.GetPosition();
            if (position >= 0) m_cipher.SetPosition(position);
        }
    } else {
        written = m_dataFile.Write(bytes, size);
    }
    if (written < size) ++m_dwWriteErrors;
    return written;
}

int32_t CFileFormatStreamWriter::ReadMediaFile(void* buffer, int32_t size) {
    TRACE_FRAME("FFSW::RMF");
    const int32_t read = m_dataFile.Read(buffer, size);
    if (read > 0 && m_cipher.IsOn()) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        m_cipher.Apply(bytes, bytes, static_cast<uint32_t>(read));
    }
    return read;
}

bool CFileFormatStreamWriter::WriteIndexRecord(int32_t mediaType, uint32_t packetFlags, int64_t offset,
                                               int64_t time, uint32_t value) {
    TRACE_FRAME("FFSW::WIR");
    if (!m_indexFile.IsOpen()) return false;
    const int64_t position = m_dataFile.GetPosition();
    if (position < 0) return false;
    SRecordIndexEntry entry;
    entry.m_iVersion = kRecordIndexVersionCurrent;
    entry.m_bMediaType = static_cast<uint8_t>(mediaType);
    entry.m_qwPosition = static_cast<uint64_t>(position + offset);
    entry.m_iTime = time - m_iFirstPacketTime;
    entry.m_dwValue = value;
    if (packetFlags & kPacketFlagParameterSet) entry.m_dwFlags |= kRecordIndexFlagParameterSet;
    if (packetFlags & kPacketFlagKeyFrame) entry.m_dwFlags |= kRecordIndexFlagKeyFrame;
    return entry.Write(m_indexFile);
}

bool CFileFormatStreamWriter::RequiresCodecHeader(int32_t mediaType) const {
    if (mediaType == kWriterMediaAudio) return m_audioInfo.CompressionAlgorithm == kCompressionAAC;
    if (mediaType == kWriterMediaVideo)
        return m_videoInfo.CompressionAlgorithm == kCompressionH264 ||
               m_videoInfo.CompressionAlgorithm == kCompressionHEVC;
    return false;
}

bool CFileFormatStreamWriter::FetchCodecHeaders() {
    TRACE_FRAME("FFSW::VMP4HA");
    bool ok = true;
    struct SChannel {
        bool recorded;
        int32_t type;
        int32_t index;
        CMemBlockPtr& block;
        uint32_t& size;
        bool& known;
    };
    SChannel channels[] = {
        {m_bHasAudio, kWriterMediaAudio, m_iAudioIndex, m_audioHeader, m_dwAudioHeaderSize,
         m_bAudioHeaderKnown},
        {m_bHasVideo, kWriterMediaVideo, m_iVideoIndex, m_videoHeader, m_dwVideoHeaderSize,
         m_bVideoHeaderKnown},
    };
    for (SChannel& channel : channels) {
        if (!channel.recorded || channel.size > 0) continue;
        int32_t length = 0;
        if (m_pManagement)
            length = m_pManagement->GetMP4StreamHeader(m_iDeviceID, channel.type, channel.index, 0,
                                                       channel.block, channel.known);
        // The source sizes the block; never trust a length beyond what it holds.
        if (length > 0 && static_cast<uint32_t>(length) <= channel.block.GetSize()) {
            channel.size = static_cast<uint32_t>(length);
            // Kept in the note too: an MP4 file states it only on close, and a recording the program
            // could not close is completed from it.
            if (!m_notePath.empty() && !AppendPartialRecordingHeader(m_notePath, channel.type,
                                                                     channel.block.GetData(), channel.size))
                LogEvent(u"Codec header not kept in the recording's note");
        } else if (RequiresCodecHeader(channel.type)) {
            ok = false;
        }
    }
    return ok;
}

bool CFileFormatStreamWriter::DelayChannelPacket(const uint8_t* data, uint32_t size) {
    TRACE_FRAME("FFSW::DCPBT");
    if (!m_bHasBoth) return WritePacket(data, size, m_iMediaType, m_iTime, m_dwFlags);

    if (!m_pending.IsEmpty() && m_pending.GetPendingType() != m_iMediaType) {
        // Release what of the other channel is not later than this packet.
        while (!m_pending.IsEmpty() && m_pending.Front().m_iTime <= m_iTime) {
            const CPendingMediaQueue::SRecord& record = m_pending.Front();
            WritePacket(record.m_data.data(), static_cast<uint32_t>(record.m_data.size()),
                        m_pending.GetPendingType(), record.m_iTime, record.m_dwFlags);
            m_pending.PopFront();
        }
        // The other channel is ahead: this packet goes at once.
        if (!m_pending.IsEmpty()) return WritePacket(data, size, m_iMediaType, m_iTime, m_dwFlags);
    }
    if (!m_pending.Push(m_iTime, m_dwFlags, 0, data, size)) {
        if (m_pending.IsEmpty()) m_pending.SetPendingType(0);
        LogEvent(u"Recording interleave buffer full; packet dropped");
        return false;
    }
    m_pending.SetPendingType(m_iMediaType);
    return true;
}

void CFileFormatStreamWriter::FlushDelayedPackets() {
    TRACE_FRAME("FFSW::FDP");
    if (!m_bHasBoth || m_pending.GetPendingType() == 0) return;
    const int32_t type = m_pending.GetPendingType();
    while (!m_pending.IsEmpty()) {
        const CPendingMediaQueue::SRecord& record = m_pending.Front();
        WritePacket(record.m_data.data(), static_cast<uint32_t>(record.m_data.size()), type, record.m_iTime,
                    record.m_dwFlags);
        m_pending.PopFront();
    }
    m_pending.SetPendingType(0);
}

bool CFileFormatStreamWriter::WriteChannelData(const uint8_t* data, uint32_t size) {
    if (m_iMediaType == kWriterMediaVideo) return DelayChannelPacket(data, size);
    if (m_iMediaType != kWriterMediaAudio) return true;  // the codec header block: nothing to store
    // Only AAC travels in ADTS frames. Samples of PCM or G.711 may begin with the same two bytes (0xFF
    // 0xF?: a loud 16-bit sample, or u-law silence) and are one unit whatever they hold.
    if (m_audioInfo.CompressionAlgorithm != kCompressionAAC || !HasAdtsSync(data, size))
        return DelayChannelPacket(data, size);
    bool ok = true;
    SAdtsFrame frame;
    while (ReadAdtsFrame(data, size, frame)) {
        ok = DelayChannelPacket(data, frame.m_dwLength) && ok;
        data += frame.m_dwLength;
        size -= frame.m_dwLength;
        m_iTime += m_iAudioFrameDuration;
    }
    return ok;
}

bool CFileFormatStreamWriter::CloseIndexFile() {
    TRACE_FRAME("FFSW::CIF");
    if (!m_indexFile.IsOpen()) return false;
    // The entry goes at the end of the index even when a container writer read the file back.
    bool ok = m_indexFile.SetPosition(static_cast<int64_t>(m_indexFile.GetSize()));
    ok = WriteIndexRecord(kWriterMediaEndOfStream, 0, 0, m_iTime, 0) && ok;
    // On the device before the note can go (see Close).
    ok = ok && m_indexFile.Flush();
    m_indexFile.Close();
    return ok;
}

void CFileFormatStreamWriter::Close() {
    TRACE_FRAME("FFSW::Cl");
    m_iMediaType = kWriterMediaEndOfStream;
    const bool wasOpen = m_dataFile.IsOpen();
    // (A container writer may have closed the index already, to read it back.)
    if (m_indexFile.IsOpen() && !CloseIndexFile()) m_bContainerComplete = false;
    // The closed container reaches the device before its note goes: a machine that stops in between
    // must not find the note gone and the file's closing structures (the MP4 "moov") still unwritten.
    if (wasOpen && m_bContainerComplete && m_dwWriteErrors == 0 && !m_dataFile.Flush())
        m_bContainerComplete = false;
    m_dataFile.Close();
    // The recording is whole once its container and index are: only then does its note go (a crash
    // after this point leaves a whole recording, at worst without its ".sig"), and only then is it
    // signed: the bytes hashed are those handed to the file, and a file that did not take them all
    // gets no signature that would not be its own.
    const bool whole = m_bContainerComplete && m_dwWriteErrors == 0;
    if (wasOpen && !m_notePath.empty()) {
        if (whole) {
            DeleteFileLogged(m_notePath);
        } else {
            LogEvent(u"Recording not closed whole; it is completed later from what it holds");
        }
    }
    if (!whole) m_pSignature.reset();
    if (m_pSignature) {
        std::string signature;
        if (SignDigestWithPassPhrase(std::move(m_pSignature), GetRecordingSignaturePassPhrase(), signature)) {
            CFileAccess file;
            bool written = false;
            if (file.Open(m_basePath + kSignatureSuffix, CFileAccess::kModeCreateAlways, false)) {
                const auto length = static_cast<int32_t>(signature.size());
                written = file.Write(signature.data(), length) == length;
            }
            if (!written) LogEvent(u"Failed to write recording signature file");
        }
        m_pSignature.reset();
    }
    Reset();
}

void CFileFormatStreamWriter::Reset() {
    m_iMediaType = kWriterMediaNone;
    m_iTime = 0;
    m_iFirstPacketTime = 0;
    m_bHasFirstPacketTime = false;
    m_dwFlags = 0;
    m_dwFramesWritten = 0;
    m_dwAudioFrames = 0;
    m_dwVideoFrames = 0;
    m_iAudioFrameDuration = 0;
    m_iVideoFrameDuration = 0;
    m_dwAudioHeaderSize = 0;
    m_dwVideoHeaderSize = 0;
    m_bHeadersWritten = false;
    m_cipher.SetPosition(0);
    m_dwWriteErrors = 0;
    m_basePath.clear();
    m_indexPath.clear();
    m_notePath.clear();
    m_bContainerComplete = true;
    m_pending.Clear();
}

void CFileFormatStreamWriter::LogEvent(const char16_t* text) {
    IXMLLogger* logger = m_pLogger.Get();
    if (!IsLogLevelEnabled(logger, kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Device ID", m_iDeviceID);
    message.Log(logger, kLogLevelNormal);
}
