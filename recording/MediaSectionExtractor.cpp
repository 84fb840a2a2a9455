// The "Clone media section" command's work on the files: finding the recording that covers the
// requested start, locating the start in its index, and copying the units of the section into a new
// recording file set.
#include "recording/MediaSectionExtractor.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TextFormat.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"
#include "recording/DataFileCipher.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordIndexFile.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"

namespace {

// Cuts a stretch out of a finished recording by copying whole units, never decoding them. Extract
// checks the command, settles the folder and name, and lets FindSource pick the source and
// CopySection write the new set; it then reads the summary back from the new files to fill the
// reply. A recording is one base path with three suffixes: the data file's own extension, the
// index and the .mfd description. Index times are microseconds from the recording's start while
// dates count whole seconds, so the methods convert between the two.
constexpr int32_t kCopyChunkBytes = 64 * 1024;  // one read of the data file while copying
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr int32_t kPurposeRecordings = 1;
constexpr int32_t kPurposeDownloads = 3;
constexpr int32_t kMediaFilesListType = 8;

// Leaves an empty path empty: adding a separator there would turn "no folder" into the file system
// root.
void EnsureSeparator(std::u16string& folder) {
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
}

// Copies `length` bytes from `source` at `from` to `target` at its position, deciphering with
// `sourceCipher` and enciphering with `targetCipher` (both aligned here). False on a short read or
// write.
bool CopyBytes(CFileAccess& source, int64_t from, uint64_t length, CFileAccess& target,
               CDataFileCipher* pCipher, std::vector<uint8_t>& buffer) {
    // The source is positioned once and then read in sequence, so `from` only has to keep step for
    // the cipher. A length of zero succeeds without writing. `buffer` must not be empty, or each
    // chunk would be 0 bytes and the loop would not end.
    if (!source.SetPosition(from)) return false;
    int64_t to = target.GetPosition();
    if (to < 0) return false;
    while (length > 0) {
        const int32_t chunk = static_cast<int32_t>(std::min<uint64_t>(length, buffer.size()));
        if (source.Read(buffer.data(), chunk) != chunk) return false;
        if (pCipher != nullptr) {
            // The data file is combined with the key at its own positions: undo it at the source's
            // position, redo it at the section's.
            pCipher->SetPosition(from);
            pCipher->Apply(buffer.data(), buffer.data(), static_cast<uint32_t>(chunk));
            pCipher->SetPosition(to);
            pCipher->Apply(buffer.data(), buffer.data(), static_cast<uint32_t>(chunk));
        }
        if (target.Write(buffer.data(), chunk) != chunk) return false;
        from += chunk;
        to += chunk;
        length -= static_cast<uint64_t>(chunk);
    }
    return true;
}

}  // namespace

// What FindSource learns about the chosen recording and CopySection needs to reopen its files. An
// index of -1 means that the recording has no such channel.
struct CMediaSectionExtractor::SSource {
    std::u16string basePath;  // folder + base name
    // Appended directly to a base path, for the source and the section alike, so the section keeps
    // the source's container type.
    std::u16string extension;
    SDateTime start;
    int32_t deviceId = 0;
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
    int32_t type = 0;
    std::u16string startText;
};

// Works on its own copy of the configuration, which the destructor deletes.
CMediaSectionExtractor::CMediaSectionExtractor(const CMediaRecorderConfiguration& configuration,
                                               IXMLLogger* pLogger)
    : m_pConfiguration(new CMediaRecorderConfiguration(configuration)), m_pLogger(pLogger) {}

CMediaSectionExtractor::~CMediaSectionExtractor() {
    delete m_pConfiguration;
}

// Channels are counted from 1 in the name: a start at 10:15:30 on device 12, channel index 0,
// gives "Section_10_15_30_0012_1".
std::u16string CMediaSectionExtractor::BuildSectionName(const SDateTime& start, int32_t deviceId,
                                                        int32_t channelIndex) {
    return FormatWString(u"Section_%02d_%02d_%02d_%04d_%d", start.hour, start.minute, start.second, deviceId,
                         channelIndex + 1);
}

void CMediaSectionExtractor::Log(const char16_t* text, const std::u16string& detail) const {
    if (!IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    if (!detail.empty()) message.AddParameter(u"File", detail);
    message.Log(m_pLogger, kLogLevelNormal);
}

// Takes the first recording that passes every test and fills `pSource` only then. Candidates that
// cannot be read or do not fit are skipped rather than ending the search.
bool CMediaSectionExtractor::FindSource(const SCaptureDeviceCommand& command, const std::u16string& folder,
                                        bool hasStart, const SDateTime& start,
                                        const std::function<bool(int32_t)>& allowDevice, SSource* pSource) {
    std::vector<std::u16string> names;
    // A named recording is the only candidate; without a name each description in the folder is
    // tried.
    if (!command.Name.empty()) {
        if (FileExists(folder + command.Name + u".mfd")) names.push_back(command.Name + u".mfd");
    } else {
        ListFiles(folder, u".mfd", &names);
    }
    for (const std::u16string& file : names) {
        SSource source;
        // Drops the four characters of ".mfd", leaving the base path that the other suffixes are
        // added to.
        source.basePath = folder + file.substr(0, file.size() - 4);
        std::u16string end;
        int32_t duration = 0;
        bool local = false;
        if (!CMediaRecorder::GetMediaFileSummary(source.basePath, &source.type, &source.startText, &end,
                                                 &duration, &source.extension, &source.deviceId,
                                                 &source.videoIndex, &source.audioIndex, &local))
            continue;
        // Device and channels select only when no name was given. A negative channel in the
        // command matches any recording of the device.
        if (command.Name.empty()) {
            if (source.deviceId != command.DeviceID) continue;
            if (command.VideoChannel >= 0 && command.VideoChannel != source.videoIndex) continue;
            if (command.AudioChannel >= 0 && command.AudioChannel != source.audioIndex) continue;
        }
        // Asked with the device read from the recording, not the one in the command, so naming a
        // file does not bypass the permission. An empty function allows every device.
        if (allowDevice && !allowDevice(source.deviceId)) {
            Log(u"Media section source with no permission skipped", source.basePath);
            continue;
        }
        if (!ParseDateTime(source.startText, &source.start)) continue;
        if (hasStart) {
            // The recording's end: the longer of what its file times tell and what its index holds
            // (the file times of a recording written within a second tell nothing).
            CRecordIndexReader index;
            // The index time is rounded up to whole seconds: a last unit at 2,300,000 us gives 3
            // s, so the starts begin, begin + 1 and begin + 2 are covered and begin + 3 is not.
            int64_t lengthSeconds = duration;
            if (index.Open(source.basePath + u".mif") == rioOpened ||
                index.Open(source.basePath + u".index") == rioOpened) {
                SRecordIndexEntry last;
                if (index.GetEntryCount() > 0 && index.ReadEntry(index.GetEntryCount() - 1, last))
                    lengthSeconds = std::max<int64_t>(
                        lengthSeconds, (last.m_iTime + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond);
            }
            const int64_t begin = source.start.ToUnixTime();
            const int64_t wanted = start.ToUnixTime();
            if (wanted < begin || wanted >= begin + lengthSeconds) continue;
        }
        *pSource = source;
        return true;
    }
    return false;
}

// Offset and length are in microseconds; a length of zero or less copies to the end of the source.
// A false return can leave partly written files behind, which Extract deletes.
bool CMediaSectionExtractor::CopySection(const SSource& source, const std::u16string& folder,
                                         const std::u16string& name, int64_t llOffsetUs, int64_t llLengthUs,
                                         SDateTime* pSectionStart) {
    TRACE_FRAME("MR::ExMedSec");
    CRecordIndexReader index;
    // Either index suffix is accepted for the source, .mif first; the section's index is written
    // as .mif.
    if (index.Open(source.basePath + u".mif") != rioOpened &&
        index.Open(source.basePath + u".index") != rioOpened)
        return false;
    const uint64_t count = index.GetEntryCount();
    SRecordIndexEntry first;
    SRecordIndexEntry last;
    if (count == 0 || !index.ReadEntry(0, first) || !index.ReadEntry(count - 1, last)) return false;
    if (last.m_iTime < llOffsetUs) return false;

    CFileAccess data;
    if (!data.Open(source.basePath + source.extension, CFileAccess::kModeRead, true)) return false;
    const uint64_t dataSize = data.GetSize();
    // Bytes before the first unit are the container's file header.
    const uint64_t headerBytes = first.m_qwPosition;
    if (headerBytes > dataSize) return false;

    // The first unit at or after the requested second.
    int64_t located = index.FindEntryByTime(llOffsetUs - 1) + 1;
    if (located < 0 || static_cast<uint64_t>(located) >= count) return false;
    uint64_t begin = static_cast<uint64_t>(located);
    // The search only goes forward, so a video section may start later than asked: with a request
    // at 10 s and the next key frame at 11.5 s, it starts at 11.5 s. Without a suitable unit
    // before the end, nothing is extracted.
    if (source.videoIndex >= 0) {
        // Video decodes from a key frame; a data file without a container header carries the
        // parameter sets in line, so it starts at the first parameter-set unit of a run.
        bool found = false;
        SRecordIndexEntry previous;
        bool previousIsParameterSet = false;
        // Looks at the unit before the start so that a start in the middle of a parameter-set run
        // is not taken for the run's beginning, which would lose the sets before it.
        if (begin > 0 && index.ReadEntry(begin - 1, previous))
            previousIsParameterSet = (previous.m_dwFlags & kRecordIndexFlagParameterSet) != 0;
        for (uint64_t n = begin; n < count && !found; ++n) {
            SRecordIndexEntry entry;
            if (!index.ReadEntry(n, entry) || entry.m_bMediaType == kRecordIndexMediaEndOfStream) break;
            const bool parameterSet = (entry.m_dwFlags & kRecordIndexFlagParameterSet) != 0;
            if (headerBytes > 0 ? (entry.m_dwFlags & kRecordIndexFlagKeyFrame) != 0
                                : parameterSet && !previousIsParameterSet) {
                begin = n;
                found = true;
            }
            previousIsParameterSet = parameterSet;
        }
        if (!found) return false;
    }

    // Stays null for a plain recording, whose bytes are then copied unchanged. An enciphered one
    // needs encryption enabled and a key in the configuration; otherwise the copy ends before any
    // section file is created.
    std::unique_ptr<CDataFileCipher> cipher;
    {
        CXMLElement document;
        CXMLElementRef root = document.LoadFromFile(source.basePath + u".mfd");
        if (!root.IsValid()) return false;
        std::u16string enable;
        CXMLElementRef encryption = root.FindChild(u"qvx:Encryption");
        if (encryption.IsValid() && encryption.GetAttribute(u"qvx:Enable", enable) && enable == u"True") {
            if (!m_pConfiguration->Encryption.Enable || m_pConfiguration->Encryption.Key.empty())
                return false;
            cipher = std::make_unique<CDataFileCipher>();
            cipher->SetKey(m_pConfiguration->Encryption.Key);
        }
    }

    const std::u16string base = folder + name;
    CFileAccess sectionData;
    CFileAccess sectionIndex;
    if (!sectionData.Open(base + source.extension, CFileAccess::kModeCreateAlways, true) ||
        !sectionIndex.Open(base + u".mif", CFileAccess::kModeCreateAlways, true))
        return false;
    // The index header has to precede the entries, so it is written before any unit is copied.
    SRecordIndexEntry header;
    header.m_iVersion = kRecordIndexVersionCurrent;
    if (!header.WriteHeader(sectionIndex)) return false;
    std::vector<uint8_t> buffer(kCopyChunkBytes);
    // The container header goes first and lands at the same positions as in the source, ahead of
    // the first unit.
    if (headerBytes > 0 && !CopyBytes(data, 0, headerBytes, sectionData, cipher.get(), buffer)) return false;

    SRecordIndexEntry entry;
    if (!index.ReadEntry(begin, entry)) return false;
    // Taken from the unit the copy really starts with, which may lie after the requested offset;
    // the section's times count from here.
    const int64_t firstTime = entry.m_iTime;
    int64_t lastTime = firstTime;
    uint64_t copied = 0;
    for (uint64_t n = begin; n < count; ++n) {
        if (!index.ReadEntry(n, entry) || entry.m_bMediaType == kRecordIndexMediaEndOfStream) break;
        // The limit runs from the first copied unit and includes its end: from 11.5 s with a
        // length of 10 s, a unit at 21.5 s is still copied.
        if (llLengthUs > 0 && entry.m_iTime > firstTime + llLengthUs) break;
        // The index is untrusted: a unit that does not lie wholly in the data file ends the copy.
        if (entry.m_qwPosition > dataSize || entry.m_dwValue > dataSize - entry.m_qwPosition) break;
        // Starts from the source's entry so that media type, flags and length carry over; only
        // version, position and time are replaced. A unit at 12,000,000 us after a first one at
        // 11,500,000 gets 500,000.
        SRecordIndexEntry unit = entry;
        unit.m_iVersion = kRecordIndexVersionCurrent;
        // Read before the bytes are copied, since the entry must point at the unit's first byte.
        const int64_t position = sectionData.GetPosition();
        if (position < 0) return false;
        unit.m_qwPosition = static_cast<uint64_t>(position);
        unit.m_iTime = entry.m_iTime - firstTime;
        if (!CopyBytes(data, static_cast<int64_t>(entry.m_qwPosition), entry.m_dwValue, sectionData,
                       cipher.get(), buffer) ||
            !unit.Write(sectionIndex))
            return false;
        lastTime = entry.m_iTime;
        ++copied;
    }
    if (copied == 0) return false;
    // The closing entry carries the last unit's time and the end of the data; readers here stop at
    // this media type.
    SRecordIndexEntry end;
    end.m_iVersion = kRecordIndexVersionCurrent;
    end.m_bMediaType = kRecordIndexMediaEndOfStream;
    end.m_iTime = lastTime - firstTime;
    const int64_t dataEnd = sectionData.GetPosition();
    end.m_qwPosition = dataEnd < 0 ? 0 : static_cast<uint64_t>(dataEnd);
    if (!end.Write(sectionIndex) || !sectionData.Flush() || !sectionIndex.Flush()) return false;
    // Both files are closed before their times are set below, so that no pending write can move
    // the last-write time again.
    sectionData.Close();
    sectionIndex.Close();

    // The description: the source's, starting at the section's first unit.
    SDateTime sectionStart;
    // The part of a second is dropped: a first unit at 11.5 s puts the section's start 11 s after
    // the source's.
    sectionStart.FromUnixTime(source.start.ToUnixTime() + firstTime / kMicrosecondsPerSecond);
    // Reusing the source's description keeps its encryption mark, which stays true because the
    // data was enciphered again with the same key.
    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(source.basePath + u".mfd");
    if (!root.IsValid()) return false;
    root.GetChild(u"qvx:StartingTime", kQvxNamespaceURI, true).SetText(FormatDateTime(sectionStart));
    if (!document.SaveToFile(base + u".mfd")) return false;

    // The files' creation time is the section's start (kept with each file: Linux sets no birth time)
    // and their last write its end, so that the section's summary reports its duration.
    auto fileTimeOf = [](int64_t unixSeconds) {
        // FileTime counts 100-nanosecond steps from 1601, which lies 11,644,473,600 seconds before
        // the Unix epoch.
        return static_cast<FileTime>(unixSeconds + 11644473600LL) * 10'000'000ULL;
    };
    const FileTime startTime = fileTimeOf(sectionStart.ToUnixTime());
    // Counted from the source's start because `lastTime` is still a source time. A last unit at
    // 21.5 s gives 21 s, and with a start at 11 s the duration is 10 s.
    const FileTime endTime = fileTimeOf(source.start.ToUnixTime() + lastTime / kMicrosecondsPerSecond);
    for (const std::u16string& suffix :
         {source.extension, std::u16string(u".mif"), std::u16string(u".mfd")}) {
        KeepFileCreationTime(base + suffix, startTime);
        SetFileTimes(base + suffix, nullptr, nullptr, &endTime);
    }
    *pSectionStart = sectionStart;
    return true;
}

// `message` is touched only after the section and its summary succeeded, so a false return leaves
// it as it was.
bool CMediaSectionExtractor::Extract(const SCaptureDeviceCommand& command, SMonitorMessage& message,
                                     const std::function<bool(int32_t)>& allowDevice) {
    TRACE_FRAME("MSE::Ex");
    // Checked before any path is built, because both texts come from the command and are joined to
    // the storage root.
    if (!IsSafeRelativePath(command.Directory) || (!command.Name.empty() && !IsPlainFileName(command.Name))) {
        Log(u"Media section invalid relative directory or file name",
            command.Directory + u"/" + command.Name);
        return false;
    }
    const int32_t purpose = command.StorageSource;
    if (purpose != kPurposeRecordings && purpose != kPurposeDownloads) return false;
    SDateTime start;
    const bool hasStart = !command.TimeText.empty();
    if (hasStart && !ParseDateTime(command.TimeText, &start)) {
        Log(u"Media section invalid start time", command.TimeText);
        return false;
    }
    std::u16string folder;
    std::u16string relative;
    // A given directory is taken below the purpose's root, with backslashes turned into slashes.
    // Without one, the start time and device determine the folder; with neither directory nor
    // start, the root itself is searched.
    if (!command.Directory.empty() || !hasStart) {
        folder = m_pConfiguration->GetRootDirectoryForPurpose(purpose);
        if (folder.empty()) return false;
        EnsureSeparator(folder);
        for (char16_t c : command.Directory) relative += c == u'\\' ? u'/' : c;
        folder += relative;
        EnsureSeparator(folder);
    } else if (!m_pConfiguration->GetRecordingFolderForTime(purpose, start, command.DeviceID, relative,
                                                            folder)) {
        return false;
    }
    EnsureSeparator(folder);

    SSource source;
    if (!FindSource(command, folder, hasStart, start, allowDevice, &source)) {
        Log(u"Media section: no recording covers the start", command.TimeText);
        return false;
    }
    // Not negative, since FindSource accepts only a recording that begins at or before the
    // requested start.
    const int64_t offsetUs =
        hasStart ? (start.ToUnixTime() - source.start.ToUnixTime()) * kMicrosecondsPerSecond : 0;
    // Widened before multiplying: one hour is 3,600,000,000 us, more than 32 signed bits hold.
    const int64_t lengthUs = static_cast<int64_t>(command.TimeValue) * kMicrosecondsPerSecond;
    // The name carries the requested time even when the key-frame search moves the real start
    // later.
    const SDateTime named = hasStart ? start : source.start;
    const int32_t channel = source.videoIndex >= 0 ? source.videoIndex : source.audioIndex;
    const std::u16string name = BuildSectionName(named, source.deviceId, channel);
    // Guards a section taken from an earlier section of the same name: creating the target would
    // empty the source while it is being read.
    if (folder + name == source.basePath) return false;
    SDateTime sectionStart;
    if (!CopySection(source, folder, name, offsetUs, lengthUs, &sectionStart)) {
        Log(u"Media section extraction failed", source.basePath);
        // Removes all three files, since the copy can fail after creating only some of them.
        for (const std::u16string& suffix :
             {source.extension, std::u16string(u".mif"), std::u16string(u".mfd")})
            if (FileExists(folder + name + suffix)) DeleteFileLogged(folder + name + suffix);
        return false;
    }

    SMediaFileEntry entry;
    bool local = false;
    if (!CMediaRecorder::GetMediaFileSummary(
            folder + name, &entry.Kind, &entry.StartingTime, &entry.EndingTime, &entry.Duration,
            &entry.MediaFileExtension, &entry.DeviceID, &entry.VideoChannel, &entry.AudioChannel, &local))
        return false;
    entry.Name = name;
    // The size of the data file alone, without index and description.
    entry.Size = static_cast<int64_t>(GetFileSize64(folder + name + source.extension));
    message.Type = kMediaFilesListType;
    message.Directory = relative;
    // Echoes the command's device, which can differ from the recording's when a file was named;
    // the entry itself holds the recording's device.
    message.DeviceID = command.DeviceID;
    message.MonitorsChain = command.MonitorsChain;
    message.ReceiveToken = command.ReceiveToken;
    message.StorageHostType = command.GetStorageHostType();
    message.StorageSource = command.StorageSource;
    message.MediaFiles.assign(1, entry);
    return true;
}
