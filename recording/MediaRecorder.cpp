/*
 * Turns the packets of one device into sets of files on disk, each with a description, a data file
 * and an index. HandleMediaPacket drives it: it filters the packet, closes the set when NeedsSplit
 * says so, lets CreateFiles open a new one when none is open, then passes the payload to the
 * writer, video by way of the assembler. Every close goes through CloseWriter, which keeps the
 * set, remembers it as unfinished or deletes it when it has no media. m_bCreationFailed blocks
 * further packets after a failure until a split is requested or the failure is cleared.
 */
#include "recording/MediaRecorder.h"

#include <algorithm>
#include <cstdio>

#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"
#include "recording/FLVFileFormatWriter.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/PartialRecordingNote.h"
#include "recording/RecordIndexFile.h"
#include "recording/UnfinishedRecordings.h"
#include "records/EnumNameTables.h"

namespace {

constexpr int32_t kMaxBaseNameChars = 119;      // the base name fits a buffer of 120 wide characters
constexpr int32_t kMaxNameCollisionSteps = 60;  // later seconds tried when a set of that name exists

// Gives an empty string for WAV and raw types, whose extensions SelectFileFormat sets by itself.
const char16_t* FileTypeExtension(int32_t fileType) {
    switch (fileType) {
        case rftFLV:
            return u".flv";
        case rftAVI:
            return u".avi";
        case rftMP4:
            return u".mp4";
        default:
            return u"";
    }
}

bool IsContainer(int32_t format) {
    return format == rftFLV || format == rftAVI || format == rftMP4;
}

// Letters, digits and characters above 0x80 stay; everything else becomes '_'.
std::u16string SanitizeName(const std::u16string& name) {
    // "Cam 1/A" becomes "Cam_1_A". Dots and path separators are replaced too, so a device or
    // channel name can add no folder level to the file name.
    std::u16string out = name;
    for (char16_t& c : out) {
        const bool keep =
            (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c > 0x80;
        if (!keep) c = u'_';
    }
    return out;
}

// Widens byte by byte, which is right only for plain ASCII; it is used here on formatted numbers
// and underscores.
std::u16string Ascii(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Folds only the letters A to Z and treats both separators as '/', so "C:\Rec" equals "c:/rec";
// letters outside ASCII must match exactly.
bool SamePathNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] == u'\\' ? u'/' : a[i];
        char16_t y = b[i] == u'\\' ? u'/' : b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

CMediaRecorder::CMediaRecorder(int32_t deviceId, const CMediaRecorderConfiguration* pConfiguration,
                               IMediaRecorderHost* pHost)
    : m_iDeviceId(deviceId), m_pConfiguration(pConfiguration), m_pHost(pHost) {}

// An open set is finished here in the same way as by an explicit Close, including the removal of a
// set without media.
CMediaRecorder::~CMediaRecorder() {
    Close();
}

bool CMediaRecorder::SetReasonFlags(uint32_t mask) {
    // fetch_or gives the value from before the change, so the answer is exact even with concurrent
    // callers: with bit 1 set, adding mask 3 returns true, and adding it again returns false.
    const uint32_t before = m_dwReasonFlags.fetch_or(mask, std::memory_order_acq_rel);
    return (before | mask) != before;
}

bool CMediaRecorder::ClearReasonFlags(uint32_t mask) {
    // The mask is tested against the earlier value: of two threads clearing the same single bit at
    // once, one gets true and the other false.
    const uint32_t before = m_dwReasonFlags.fetch_and(~mask, std::memory_order_acq_rel);
    return (before & mask) != 0;
}

bool CMediaRecorder::MatchesChannel(int32_t deviceId, int32_t mediaType, int32_t index) const {
    if (deviceId != m_iDeviceId) return false;
    // An unset channel is -1, so without the lower bound a packet with index -1 would match a
    // recorder that has no video channel. The audio line needs it for the same reason.
    if (mediaType == kWriterMediaVideo) return index == m_iVideoChannel && index >= 0;
    if (mediaType == kWriterMediaAudio) return index == m_iAudioChannel && index >= 0;
    return false;
}

// Once a parameter set has been seen in the video, a new file has to begin with one, or its first
// frames would lack what a decoder needs to read them. An audio-only recorder never collects these
// flags and can therefore split at any packet.
bool CMediaRecorder::CanSplitAtPacket(const SMediaPacketInfo& packet) const {
    if ((m_dwPacketFlagsSeen & kPacketFlagParameterSet) == 0) return true;
    return packet.m_dwMediaType == kWriterMediaVideo && (packet.m_dwFlags & kPacketFlagParameterSet) != 0;
}

bool CMediaRecorder::IsWritingFile(const std::u16string& folder, const std::u16string& fileName) const {
    // The folder name is emptied when a set is closed or its creation fails, so an empty one means
    // that nothing is being written.
    if (m_folder.empty()) return false;
    if (!SamePathNoCase(fileName, m_dataFileName) && !SamePathNoCase(fileName, m_indexFileName)) return false;
    // Trailing separators are trimmed from copies of both folders, so "C:/Rec/" and "C:\Rec" count
    // as the same place.
    std::u16string a = folder;
    std::u16string b = m_folder;
    while (!a.empty() && (a.back() == u'/' || a.back() == u'\\')) a.pop_back();
    while (!b.empty() && (b.back() == u'/' || b.back() == u'\\')) b.pop_back();
    return SamePathNoCase(a, b);
}

void CMediaRecorder::LogRecord(int32_t level, const char16_t* text, const char16_t* detail) {
    IXMLLogger* logger = m_pHost ? m_pHost->GetRecordingLogger() : nullptr;
    // Tested before the message is built, so a disabled level costs no formatting.
    if (!IsLogLevelEnabled(logger, level)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"DeviceID", m_iDeviceId);
    message.AddParameter(u"VideoChannel", m_iVideoChannel);
    message.AddParameter(u"AudioChannel", m_iAudioChannel);
    // The file is named only while the base path is set, so callers log a failure before they
    // clear the names of the set.
    if (!m_basePath.empty()) message.AddParameter(u"File", m_basePath);
    if (detail != nullptr) message.AddParameter(u"Reason", detail);
    message.Log(logger, level);
}

// Decides before the packet is written, so the packet that would pass a limit becomes the first of
// the next set. A limit that is reached at a packet where no split is allowed is simply tested
// again at the following ones, and the file grows past it until then.
bool CMediaRecorder::NeedsSplit(const SMediaPacketInfo& packet) const {
    if (!m_pWriter || !m_pWriter->IsOpen()) return false;
    // An explicit request skips both thresholds but still waits for a packet at which a file may
    // begin.
    if (m_bSplitRequested) return CanSplitAtPacket(packet);
    bool split = false;
    const int64_t sizeLimit = m_pConfiguration->FileSizeSplitThreshold;
    if (sizeLimit > 0 && m_llBytesWritten > 0) {
        // Bytes of a frame still in the assembler are not in the file yet but will follow. With a
        // limit of 1000, 700 written, 200 pending and a payload of 101, the sum is 1001 and a
        // split is due; a payload of 100 still fits.
        const int64_t pending = m_pAssembler ? m_pAssembler->GetAssembledLength() : 0;
        if (m_llBytesWritten + pending + packet.m_dwPayloadLength > sizeLimit) split = true;
    }
    const int32_t timeLimit = m_pConfiguration->FileTimeSplitThreshold;
    if (!split && timeLimit > 0 && m_pWriter->HasFirstPacketTime()) {
        // The division drops the fraction: with a limit of 60, a difference of 60,999,999 gives 60
        // and stays in the file, while 61,000,000 gives 61 and splits. The signed cast lets a
        // timestamp earlier than the first one give a negative value, which never splits.
        const int64_t elapsed =
            (static_cast<int64_t>(packet.m_qwTimestamp) - m_pWriter->GetFirstPacketTime()) / 1'000'000;
        if (elapsed > timeLimit) split = true;
    }
    return split && CanSplitAtPacket(packet);
}

int32_t CMediaRecorder::HandleMediaPacket(const SMediaPacketInfo& packet) {
    TRACE_FRAME("MR::HMP");
    CMutualExclusionLock lock(m_mutexWork);
    // After a failure packets are dropped without an error, unless a split request allows one more
    // attempt.
    if (m_bCreationFailed && !m_bSplitRequested) return 0;
    const int32_t type = static_cast<int32_t>(packet.m_dwMediaType);
    const int32_t channel = static_cast<int32_t>(packet.m_dwChannel);
    if (!MatchesChannel(static_cast<int32_t>(packet.m_dwDeviceID), type, channel)) return 0;
    if (packet.m_pPayload == nullptr && packet.m_dwPayloadLength > 0) return 0;
    // The flags are gathered before NeedsSplit runs, so the first parameter set already counts for
    // the decision on its own packet. They are kept across sets.
    if (type == kWriterMediaVideo) m_dwPacketFlagsSeen |= packet.m_dwFlags;

    if (NeedsSplit(packet)) CloseFileSet();
    if (m_bCreationFailed) {
        // A split was requested after a failure: try a new set once more.
        if (!CanSplitAtPacket(packet)) return 0;
        // The request is used up before the attempt. If CreateFiles fails again, m_bCreationFailed
        // is still set and later packets are dropped, so each request buys one try.
        m_bSplitRequested = false;
    }

    if (!m_pWriter || !m_pWriter->IsOpen()) {
        if (!CreateFiles()) {
            LogRecord(kLogLevelFailure, u"Recording files cannot be created");
            return -1;
        }
        // Growth is measured from this position, so what CreateFiles already put into the data
        // file is not reported as bytes of this packet.
        m_llLastPosition = m_pWriter->GetDataPosition();
        if (m_codecHeader.GetSize() > 0) {
            WriteHeaderFile();
            // The codec header is marked as belonging to no medium and gets time 0, so that it
            // does not pass for a video or audio unit.
            m_pWriter->SetCurrentPacket(kWriterMediaNone, 0, 0);
            const int32_t taken =
                m_pWriter->Write(m_codecHeader.GetData(), static_cast<int32_t>(m_codecHeader.GetSize()));
            if (taken > 0) m_llBytesWritten += taken;
        }
    }

    // The writer must know the type, time and flags before any bytes arrive, because the payload
    // reaches it as plain data, for video through the assembler.
    m_pWriter->SetCurrentPacket(type, static_cast<int64_t>(packet.m_qwTimestamp), packet.m_dwFlags);
    if (type == kWriterMediaVideo) {
        m_pAssembler->Add(packet);
    } else if (packet.m_dwPayloadLength > 0) {
        m_pWriter->Write(packet.m_pPayload, static_cast<int32_t>(packet.m_dwPayloadLength));
    }

    if (m_pWriter->GetWriteErrorCount() > 0) {
        // A full disk or a failing device: end this set cleanly (its files keep what was written) and
        // take no further packets until the owner clears the failure, so a full disk never turns into
        // a stream of new empty sets.
        LogRecord(kLogLevelFailure, u"Recording stopped after a write failure");
        CloseFileSet();
        // Set after the close, since CloseFileSet clears the split request but leaves this flag
        // alone; together they make line one of this method turn the next packets away.
        m_bCreationFailed = true;
        return -1;
    }
    m_bHasData = true;
    m_dwLastSequence = packet.m_dwIndex;
    const int64_t position = m_pWriter->GetDataPosition();
    int32_t grown = 0;
    // The position may stay where it was, for example while the assembler is still collecting a
    // frame; the packet then counts as 0 bytes and the growth is reported with a later one.
    if (position > m_llLastPosition) {
        grown = static_cast<int32_t>(std::min<int64_t>(position - m_llLastPosition, INT32_MAX));
        m_llLastPosition = position;
    }
    m_llBytesWritten += grown;
    return grown;
}

namespace {

// Whether FLV states the audio of channel `audioIndex` as the device's status describes it.
bool FlvCanStateStatusAudio(const CCaptureDeviceStatus& status, int32_t audioIndex) {
    // An index outside the status list counts as audio that FLV cannot hold, which sends the
    // choice on to WAV or a raw file.
    if (audioIndex < 0 || audioIndex >= static_cast<int32_t>(status.AudioChannels.size())) return false;
    const SAudioChannelStatus& audio = status.AudioChannels[static_cast<size_t>(audioIndex)];
    return FlvCanStateAudio(status.GetAudioCompressionAlgorithm(audioIndex), audio.SampleRate,
                            audio.NumberOfChannels);
}

}  // namespace

// Works only from its arguments and handles three cases in turn: audio alone, video alone, and
// both. Audio alone may end up in a container, WAV or a raw file; with both channels the result is
// always a container, because a raw file cannot keep two streams apart.
bool CMediaRecorder::SelectFileFormat(const CMediaRecorderConfiguration& configuration,
                                      const CCaptureDeviceStatus& status, int32_t videoIndex,
                                      int32_t videoEncoder, int32_t audioIndex, int32_t* pFileType,
                                      std::u16string* pExtension) {
    pExtension->clear();
    if (videoIndex < 0 && audioIndex < 0) return false;
    if (videoIndex < 0) {
        const int32_t format = configuration.AudioFileFormat;
        // FLV is the one container that is checked against the audio. If FLV is asked for and
        // cannot state the channel, PCM falls through to WAV and G.711 goes to a raw file, since
        // the format asked for was not WAV.
        if (IsContainer(format) && !(format == rftFLV && !FlvCanStateStatusAudio(status, audioIndex))) {
            *pFileType = format;
            *pExtension = FileTypeExtension(format);
        } else if (const int32_t coding = status.GetAudioCompressionAlgorithm(audioIndex);
                   coding == kCompressionPCM ||
                   (format == rftWAV && (coding == kCompressionPCMA || coding == kCompressionPCMU))) {
            // PCM always goes to WAV; G.711 when WAV is asked for (else its raw file, as AAC).
            *pFileType = rftWAV;
            *pExtension = u".WAV";
        } else {
            *pFileType = rftRaw;
            // A raw file takes the name of its compression as extension, as it has no container
            // type to be known by.
            std::u16string name;
            status.GetAudioCompressionName(audioIndex, name);
            *pExtension = u"." + name;
        }
        return true;
    }
    if (audioIndex < 0) {
        const int32_t format = configuration.VideoFileFormat;
        if (IsContainer(format)) {
            *pFileType = format;
            *pExtension = FileTypeExtension(format);
        } else if (format == rftWAV) {
            *pFileType = rftWAV;
        } else {
            *pFileType = rftRaw;
            std::u16string name;
            status.GetVideoCompressionName(videoIndex, videoEncoder, name);
            *pExtension = u"." + name;
        }
        return true;
    }
    // WAV cannot carry video, so it is replaced by AVI, and any other format that is no container
    // by FLV. The extension follows from the type finally chosen.
    const int32_t format = configuration.AudioVideoFileFormat;
    if (IsContainer(format)) {
        *pFileType = format;
    } else if (format == rftWAV) {
        *pFileType = rftAVI;
    } else {
        *pFileType = rftFLV;
    }
    *pExtension = FileTypeExtension(*pFileType);
    return true;
}

std::u16string CMediaRecorder::BuildBaseName(const SDateTime& start, int32_t deviceId, int32_t channelNumber,
                                             const std::u16string& deviceName,
                                             const std::u16string& channelName, bool useNames) {
    char buffer[64];
    if (useNames) {
        const std::u16string device =
            deviceName.empty() ? Ascii(std::to_string(deviceId).c_str()) : SanitizeName(deviceName);
        const std::u16string channel =
            channelName.empty() ? Ascii(std::to_string(channelNumber).c_str()) : SanitizeName(channelName);
        std::snprintf(buffer, sizeof(buffer), "%02d_%02d_%02d_", start.hour, start.minute, start.second);
        std::u16string name = Ascii(buffer) + device + u"_" + channel;
        // The time prefix takes 9 characters and the joining underscore one, so the device and
        // channel names may have 109 together. Longer ones are not cut but replaced by the numeric
        // form below.
        if (name.size() <= static_cast<size_t>(kMaxBaseNameChars)) return name;
    }
    // Device 7 and channel number 2 at 08:05:09 give "08_05_09_0007_2". The channel number counts
    // from 1; CreateFiles adds the one to its index.
    std::snprintf(buffer, sizeof(buffer), "%02d_%02d_%02d_%04d_%d", start.hour, start.minute, start.second,
                  deviceId, channelNumber);
    return Ascii(buffer);
}

// Collects time, device records, folder, format and a name, then opens the writer and writes the
// description and the file header. Expects the work lock to be held, as HandleMediaPacket does,
// because it replaces the writer and the names of the set.
bool CMediaRecorder::CreateFiles() {
    TRACE_FRAME("MR::CF");
    SDateTime now;
    m_pHost->GetRecordingLocalTime(&now);
    // A missing time or device record returns before the failure flag is raised, so it does not by
    // itself block the recorder and the next packet can try again.
    if (!now.IsValid()) return false;
    if (!m_pHost->GetDeviceRecords(m_iDeviceId, &m_deviceConfiguration, &m_deviceStatus, &m_deviceRules))
        return false;
    m_bLocalDevice = m_pHost->IsLocalRecordingDevice(m_iDeviceId);

    // Assumes failure from here on: every later return leaves the flag set, and only the end of
    // the method clears it.
    m_bCreationFailed = true;
    std::u16string subfolder;
    std::u16string folder;
    if (!m_pConfiguration->CreateRecordingFolderForTime(kStoragePurposeRecording, now, m_iDeviceId, subfolder,
                                                        folder))
        return false;
    // The path is joined with exactly one '/', and DeleteSetFiles relies on that to cut the base
    // name out again.
    RemoveTrailingPathSeparator(folder);
    // The second encoder is used only when asked for and when the device really has a separate one
    // for this channel; otherwise the description would be taken from an encoder that does not
    // exist.
    const int32_t encoder =
        (m_iVideoChannel >= 0 && m_bSecondaryEncoder && !m_deviceStatus.UsesSingleEncoder(m_iVideoChannel))
            ? 1
            : 0;
    int32_t fileType = 0;
    std::u16string extension;
    if (!SelectFileFormat(*m_pConfiguration, m_deviceStatus, m_iVideoChannel, encoder, m_iAudioChannel,
                          &fileType, &extension))
        return false;
    if (m_iVideoChannel < 0 && m_pConfiguration->AudioFileFormat == rftFLV && fileType != rftFLV) {
        // An FLV file could hold none of this audio (a file of its header alone): the recording goes to
        // the form that holds it.
        LogRecord(kLogLevelNormal, u"Audio format not supported by FLV; recording in another format",
                  fileType == rftWAV ? u"WAV" : u"raw");
    }

    const int32_t channel = m_iVideoChannel >= 0 ? m_iVideoChannel : m_iAudioChannel;
    std::u16string channelName;
    if (m_iVideoChannel >= 0)
        m_deviceStatus.GetVideoChannelName(m_iVideoChannel, channelName);
    else
        m_deviceStatus.GetAudioChannelName(m_iAudioChannel, channelName);

    // Two sets started within one second would share a name and the second would truncate the first:
    // name the new set after the next free second instead.
    std::u16string baseName;
    // Only the name moves on: if the set for 08:05:09 exists, 08_05_10 is tried next. A leftover
    // description or a leftover data file is enough to make a name count as taken.
    SDateTime nameTime = now;
    for (int32_t step = 0; step <= kMaxNameCollisionSteps; ++step) {
        baseName = BuildBaseName(nameTime, m_iDeviceId, channel + 1, m_deviceStatus.Name, channelName,
                                 m_pConfiguration->UseNamesInFiles);
        if (!FileExists(folder + u"/" + baseName + u".mfd") &&
            !FileExists(folder + u"/" + baseName + extension))
            break;
        int64_t unix = nameTime.ToUnixTime() + 1;
        nameTime.FromUnixTime(unix);
        if (nameTime.day != now.day) return false;  // never name a set after the next day
    }

    // A writer of the same type is used again for the next set. A change of type needs a new one,
    // and the assembler goes with the old writer because its sink points to it.
    if (!m_pWriter || m_pWriter->GetFileType() != fileType) {
        if (m_pWriter) m_pWriter->Close();
        m_pWriter = CreateFileFormatWriter(fileType);
        if (!m_pWriter) return false;
        m_pAssembler.reset();
    }
    if (!m_pAssembler) {
        m_pAssembler = std::make_unique<CPacketAssembler>();
        m_pAssembler->SetStreamSink(m_pWriter.Get());
    }
    // The names are stored before the files are created, since the log messages and
    // RemoveUnstartedSet need them if a step below fails.
    m_iFileType = fileType;
    m_folder = folder;
    m_extension = extension;
    m_basePath = folder + u"/" + baseName;
    m_dataFileName = baseName + extension;
    m_indexFileName = baseName + u".mif";
    // The true start, not the second used for the name, goes into the description.
    m_startTime = now;

    if (!m_pWriter->Create(m_basePath, extension, u".mif")) {
        LogRecord(kLogLevelFailure, u"Recording data file cannot be created");
        RemoveUnstartedSet();
        return false;
    }
    m_pWriter->SetFileType(fileType);
    m_pWriter->SetMessagingManagement(m_pHost.Get());
    m_pWriter->SetLogger(m_pHost->GetRecordingLogger());
    m_pWriter->SetChannels(m_iDeviceId, m_iAudioChannel, m_iVideoChannel);
    m_pWriter->SetSigning(m_pConfiguration->SignFiles);
    m_pWriter->SetEncryption(m_pConfiguration->Encryption.Enable, m_pConfiguration->Encryption.Key);
    SVideoChannelInfo video;
    if (m_iVideoChannel >= 0) m_deviceStatus.GetVideoChannelInfo(m_iVideoChannel, encoder, video);
    SAudioChannelInfo audio;
    if (m_iAudioChannel >= 0) m_deviceStatus.GetAudioChannelInfo(m_iAudioChannel, audio);
    // Must come before WriteDescriptionFile, which reads both descriptions back from the writer.
    m_pWriter->SetVideoDescription(video);
    m_pWriter->SetAudioDescription(audio);

    m_iChannelCount = (m_iVideoChannel >= 0 ? 1 : 0) + (m_iAudioChannel >= 0 ? 1 : 0);
    // The size threshold applies to each file, so the count starts again with each set.
    m_llBytesWritten = 0;
    if (!WriteDescriptionFile()) {
        LogRecord(kLogLevelFailure, u"Recording description file cannot be written");
        m_pWriter->Discard();
        RemoveUnstartedSet();
        return false;
    }
    m_pWriter->Prepare();
    if (!m_pWriter->WriteFileHeader()) {
        LogRecord(kLogLevelFailure, u"Recording file header cannot be written");
        m_pWriter->Discard();
        RemoveUnstartedSet();
        return false;
    }
    m_bCreationFailed = false;
    LogRecord(kLogLevelDetail, u"Recording file created");
    return true;
}

void CMediaRecorder::DeleteSetFiles() {
    // Skips the folder and its '/': with folder "C:/Rec" the name starts at position 7. The paths
    // must still be set, so this has to run before they are cleared.
    const std::u16string name = m_basePath.substr(m_folder.size() + 1);
    for (const std::u16string& file : GetRecordingSetFileNames(name, m_extension)) {
        const std::u16string path = m_folder + u"/" + file;
        if (FileExists(path)) DeleteFileLogged(path);
    }
}

void CMediaRecorder::RemoveUnstartedSet() {
    // The set holds no media yet: none of its files stays to be listed or completed.
    DeleteSetFiles();
    // With empty names IsWritingFile no longer claims these files, and a later CloseWriter finds
    // no set to judge.
    m_basePath.clear();
    m_folder.clear();
    m_extension.clear();
    m_dataFileName.clear();
    m_indexFileName.clear();
}

void CMediaRecorder::CompleteLeftSet() {
    CMutualExclusionLock lock(m_mutexWork);
    if (m_leftSetName.empty()) return;
    CompleteUnfinishedRecording(m_leftSetFolder, m_leftSetName, m_leftSetExtension, *m_pConfiguration,
                                m_pHost->GetRecordingLogger());
    // Forgotten whatever the outcome, so a set is tried once here and not again on each call.
    m_leftSetName.clear();
}

bool CMediaRecorder::WriteDescriptionFile() {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:MediaFileDescription", kQvxNamespaceURI);
    if (!root.IsValid()) return false;
    root.AddChild(u"qvx:MediaFileExtension", kQvxNamespaceURI).SetText(m_extension);
    root.AddChild(u"qvx:DeviceID", kQvxNamespaceURI).SetText(m_iDeviceId);
    root.AddChild(u"qvx:StartingTime", kQvxNamespaceURI).SetText(FormatDateTime(m_startTime));
    root.SetAttribute(u"qvx:LocalDevice", kQvxNamespaceURI, m_bLocalDevice ? u"True" : u"False");
    // Encryption is noted only when it is enabled and a key is present.
    if (m_pConfiguration->Encryption.Enable && !m_pConfiguration->Encryption.Key.empty())
        root.AddChild(u"qvx:Encryption", kQvxNamespaceURI)
            .SetAttribute(u"qvx:Enable", kQvxNamespaceURI, u"True");
    if (m_iAudioChannel >= 0) m_pWriter->GetAudioDescription().ToXML(root);
    if (m_iVideoChannel >= 0) m_pWriter->GetVideoDescription().ToXML(root);
    // Both channels give mixed, one alone gives video or audio.
    const int32_t type =
        m_iVideoChannel >= 0 ? (m_iAudioChannel >= 0 ? kMediaFileMixed : kMediaFileVideo) : kMediaFileAudio;
    root.AddChild(u"qvx:MediaFileType", kQvxNamespaceURI).SetText(GetMediaFileTypeName(type));
    return document.SaveToFile(m_basePath + u".mfd");
}

bool CMediaRecorder::WriteHeaderFile() {
    if (m_codecHeader.GetSize() == 0 || m_basePath.empty()) return false;
    CFileAccess file;
    if (!file.Open(m_basePath + u".header", CFileAccess::kModeCreateAlways, false)) return false;
    const int32_t size = static_cast<int32_t>(m_codecHeader.GetSize());
    // A short write counts as failure. HandleMediaPacket does not look at the result, so recording
    // goes on without the ".header" file.
    const bool ok = file.Write(m_codecHeader.GetData(), size) == size;
    file.Close();
    return ok;
}

void CMediaRecorder::HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status) {
    CMutualExclusionLock lock(m_mutexWork);
    // Without an open set there is nothing to compare or split; CreateFiles fetches the current
    // status by itself.
    if (status.DeviceID != m_iDeviceId || !m_pWriter || !m_pWriter->IsOpen()) return;
    m_deviceStatus = status;
    if (m_iVideoChannel >= 0) {
        const int32_t encoder = (m_bSecondaryEncoder && !status.UsesSingleEncoder(m_iVideoChannel)) ? 1 : 0;
        SVideoChannelInfo video;
        if (status.GetVideoChannelInfo(m_iVideoChannel, encoder, video)) {
            const SVideoChannelInfo& current = m_pWriter->GetVideoDescription();
            if (video.Width != current.Width || video.Height != current.Height) {
                // Only requests the split, which happens at the next packet where a file may
                // begin. The writer takes the new description at once, so a repeat of the same
                // status finds no difference and asks for no further split.
                m_bSplitRequested = true;
                m_pWriter->SetVideoDescription(video);
            }
        }
    }
    if (m_iAudioChannel >= 0) {
        SAudioChannelInfo audio;
        if (status.GetAudioChannelInfo(m_iAudioChannel, audio)) {
            const SAudioChannelInfo& current = m_pWriter->GetAudioDescription();
            if (audio.SampleRate != current.SampleRate ||
                audio.NumberOfChannels != current.NumberOfChannels) {
                m_bSplitRequested = true;
                m_pWriter->SetAudioDescription(audio);
            }
        }
    }
}

namespace {

// Whether the index at `path` lists a media unit (true when it cannot be read: nothing is deleted on
// a doubt).
bool IndexListsMedia(const std::u16string& path) {
    CRecordIndexReader index;
    if (index.Open(path) != rioOpened) return true;
    SRecordIndexEntry entry;
    // Stops at the first video or audio entry; entries of another type do not make the set a
    // recording.
    while (index.ReadNext(entry))
        if (entry.m_bMediaType == kWriterMediaVideo || entry.m_bMediaType == kWriterMediaAudio) return true;
    return false;
}

}  // namespace

void CMediaRecorder::CloseWriter() {
    if (!m_pWriter) return;
    // Read before the close, because afterwards it could not be told whether a set was open. This
    // keeps a second close from judging the same set again.
    const bool open = m_pWriter->IsOpen();
    m_pWriter->Close();
    if (!open || m_basePath.empty()) return;
    if (FileExists(m_basePath + m_extension + kPartialNoteSuffix)) {
        // The writer could not close the set whole (a full disk): the collection lets it be completed
        // once room is made (CompleteLeftSet), else the next start does.
        m_leftSetFolder = m_folder;
        // The names are copied because the callers clear the current ones right after this. A
        // later unfinished set replaces the one remembered here.
        m_leftSetName = m_basePath.substr(m_folder.size() + 1);
        m_leftSetExtension = m_extension;
    } else if (!IndexListsMedia(m_basePath + u".mif")) {
        // Closed before its first unit (its first frame never came, or could not be written): a set
        // without media is no recording, and none of its files stays to be listed.
        DeleteSetFiles();
        LogRecord(kLogLevelDetail, u"Recording without media removed");
    }
}

void CMediaRecorder::CloseFileSet() {
    // Has to come before the names are cleared, as it needs them to find the note, the index and
    // the files to delete. The lock is left to the caller.
    CloseWriter();
    m_bSplitRequested = false;
    m_basePath.clear();
    m_folder.clear();
    m_extension.clear();
    m_dataFileName.clear();
    m_indexFileName.clear();
}

void CMediaRecorder::CloseAndClearFailure() {
    CMutualExclusionLock lock(m_mutexWork);
    CloseFileSet();
    // From here HandleMediaPacket accepts packets again and the next one for this recorder starts
    // a new set.
    m_bCreationFailed = false;
}

void CMediaRecorder::Close() {
    CMutualExclusionLock lock(m_mutexWork);
    CloseWriter();
    m_basePath.clear();
    m_folder.clear();
    m_extension.clear();
    m_dataFileName.clear();
    m_indexFileName.clear();
    // Unlike CloseFileSet, which lets a partial frame carry over into the next set, this ends the
    // assembler's output as well. The failure flag is not touched, so closing alone does not let a
    // failed recorder resume.
    if (m_pAssembler) m_pAssembler->CloseSinks();
    m_dwLastSequence = 0x7FFFFFFF;
    m_iChannelCount = 0;
}

void CMediaRecorder::Stop() {
    CMutualExclusionLock lock(m_mutexWork);
    // Lowered before the close, so status readers on other threads stop seeing an active recording
    // while the files are being finished. Close takes the same lock again, which works because the
    // mutex is recursive.
    m_bRecordingActive = false;
    Close();
}
