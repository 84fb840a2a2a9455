// Operations on a stored recording file set by its base name: extension, rename, delete, base-name
// parsing, summary and the media file type names.
#include <cstdio>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "recording/MediaRecorder.h"
#include "recording/RecordIndexFile.h"

namespace {

// The position in the array is the type's number, and the texts are matched against stored
// descriptions. Reordering or rewording them changes how existing recordings are read.
const char16_t* const kMediaFileTypeNames[] = {
    u"Undefined",    u"Audio File",     u"Video File",           u"Mixed File",
    u"Files Folder", u"Locations Log",  u"JPEG Image File",      u"Events Log",
    u"Debug Log",    u"Transfers List", u"Modem Diagnostic Log",
};
// Must equal the number of names above, since it is the bound for indexing the array.
constexpr int32_t kMediaFileTypeCount = 11;
constexpr int64_t kSecondsPerDay = 86400;

CXMLElementRef FindQvxChild(CXMLElementRef parent, const char16_t* name) {
    return parent.FindChild(name);
}

// An empty folder stays empty: adding a separator would turn a relative path into one from the
// root.
void EnsureSeparator(std::u16string& folder) {
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
}

// Seconds since 1601 of a FileTime (100-ns units).
int64_t FileTimeSeconds(const FileTime& time) {
    return static_cast<int64_t>(time / 10'000'000ULL);
}

// Whole seconds from the first to the last entry of the index at `path`; 0 when it cannot be read or
// holds no times (the older ".index" form).
int64_t IndexSpanSeconds(const std::u16string& path) {
    CRecordIndexReader index;
    // The test for 0 entries must precede the reads below, where count - 1 would wrap.
    if (index.Open(path) != rioOpened || index.GetEntryCount() == 0) return 0;
    SRecordIndexEntry first;
    SRecordIndexEntry last;
    if (!index.ReadEntry(0, first) || !index.ReadEntry(index.GetEntryCount() - 1, last)) return 0;
    // Covers version 0, whose times all read as 0, and an index whose last time lies before its
    // first.
    if (last.m_iTime <= first.m_iTime) return 0;
    // Unsigned: the times of a damaged index may lie far apart.
    return static_cast<int64_t>((static_cast<uint64_t>(last.m_iTime) - static_cast<uint64_t>(first.m_iTime)) /
                                1'000'000U);
}

}  // namespace

const char16_t* CMediaRecorder::GetMediaFileTypeName(int32_t type) {
    // An unknown number falls back to "Undefined", so the result is never null.
    if (type < 0 || type >= kMediaFileTypeCount) return kMediaFileTypeNames[0];
    return kMediaFileTypeNames[type];
}

int32_t CMediaRecorder::ParseMediaFileTypeName(const std::u16string& name) {
    // The match is exact, including letter case. Since 0 is itself a valid type, "Undefined", no
    // match has to be -1.
    for (int32_t i = 0; i < kMediaFileTypeCount; ++i)
        if (name == kMediaFileTypeNames[i]) return i;
    return -1;
}

// Takes the data file's extension from the ".mfd" description. The extension includes its dot,
// because callers append it directly to the base name. The output is written only on success, and
// an empty extension counts as success, so callers test for it.
bool CMediaRecorder::ReadMediaFileExtension(const std::u16string& basePath, std::u16string* pExtension) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(basePath + u".mfd");
    if (!root.IsValid()) return false;
    CXMLElementRef element = FindQvxChild(root, u"qvx:MediaFileExtension");
    if (!element.IsValid()) return false;
    std::u16string extension;
    element.GetText(extension);
    // The extension names a companion file in the same folder: it must not carry a path.
    if (extension.find(u'/') != std::u16string::npos || extension.find(u'\\') != std::u16string::npos ||
        extension.find(u"..") != std::u16string::npos)
        return false;
    *pExtension = extension;
    return true;
}

bool CMediaRecorder::RenameRecording(std::u16string folder, const std::u16string& oldName,
                                     const std::u16string& newName) {
    TRACE_FRAME("MR::RR");
    EnsureSeparator(folder);
    std::u16string extension;
    // The description must be read while it still has the old name; without it the data file's
    // name is unknown.
    if (!ReadMediaFileExtension(folder + oldName, &extension)) return false;
    // A target name already taken would leave the set half renamed: refuse before moving anything.
    for (const char16_t* suffix : {u".mfd", u".index", u".mif", u".header", u".sig", u".WAV"})
        if (FileExists(folder + newName + suffix)) return false;
    if (!extension.empty() && FileExists(folder + newName + extension)) return false;
    // The files are renamed one by one and none is moved back, so false from here on does not mean
    // that nothing was renamed.
    const bool description = RenameFileInDirectory(folder, oldName + u".mfd", newName + u".mfd");
    const bool index0 = RenameFileInDirectory(folder, oldName + u".index", newName + u".index");
    const bool index2 = RenameFileInDirectory(folder, oldName + u".mif", newName + u".mif");
    const bool data =
        !extension.empty() && RenameFileInDirectory(folder, oldName + extension, newName + extension);
    RenameFileInDirectory(folder, oldName + u".header", newName + u".header");
    RenameFileInDirectory(folder, oldName + u".sig", newName + u".sig");
    // With extension ".WAV" the data file was that file and has already been renamed above.
    if (extension != u".WAV") RenameFileInDirectory(folder, oldName + u".WAV", newName + u".WAV");
    // An index in either form is enough. The results for ".header", ".sig" and the extra ".WAV" do
    // not count, but an empty extension makes `data` false.
    return description && (index0 || index2) && data;
}

std::vector<std::u16string> CMediaRecorder::GetRecordingSetFileNames(const std::u16string& name,
                                                                     const std::u16string& extension) {
    // The description must stay first, as DeleteRecording takes the front name for it. Name "A"
    // with extension ".WAV" gives eight names, because ".WAV" is not added a second time at the
    // end.
    std::vector<std::u16string> names = {name + u".mfd", name + u".index", name + u".mif",
                                         name + u".mif.partial"};
    if (!extension.empty()) {
        names.push_back(name + extension);
        names.push_back(name + extension + u".partial");
    }
    names.push_back(name + u".header");
    names.push_back(name + u".sig");
    if (extension != u".WAV") names.push_back(name + u".WAV");
    return names;
}

bool CMediaRecorder::DeleteRecording(std::u16string folder, const std::u16string& name) {
    TRACE_FRAME("MR::DR");
    EnsureSeparator(folder);
    std::u16string extension;
    // Without a readable description or an accepted extension, the name is taken as that of a
    // single file and deleted just as given, with no suffix added.
    if (!ReadMediaFileExtension(folder + name, &extension)) return DeleteFileLogged(folder + name);
    const std::vector<std::u16string> names = GetRecordingSetFileNames(name, extension);
    const bool description = DeleteFileLogged(folder + names.front());
    // The other files are tried even when the description could not be deleted. Many sets lack
    // some of them, so their results are not counted.
    for (size_t i = 1; i < names.size(); ++i) DeleteFileLogged(folder + names[i]);
    return description;
}

// Splits a name of the form hour_minute_second_device_channel: "14_05_09_12_3" gives 14, 5, 9,
// device 12 and channel index 2, as the name counts channels from 1. Only the shape is checked,
// not whether the hour or minute is in range. The outputs are written only after every check has
// passed.
bool CMediaRecorder::ParseBaseFileName(const std::u16string& name, int32_t* pHour, int32_t* pMinute,
                                       int32_t* pSecond, int32_t* pDeviceId, int32_t* pChannelIndex) {
    int32_t separators = 0;
    size_t fourth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c == u'_') {
            ++separators;
            if (separators == 4) fourth = i;
        } else if (c < u'0' || c > u'9') {
            return false;
        }
    }
    // The length test comes first so that the fixed positions can be indexed. The shortest name
    // accepted is 12 characters, such as "14_05_09_1_2".
    if (separators != 4 || name.size() < 12 || name[2] != u'_' || name[5] != u'_' || name[8] != u'_')
        return false;
    // Refuses an empty device part (the fourth separator directly after the third) and an empty
    // channel part.
    if (fourth == 9 || fourth + 1 >= name.size()) return false;
    auto number = [&](size_t from, size_t to) {
        int64_t value = 0;
        for (size_t i = from; i < to; ++i) value = value * 10 + (name[i] - u'0');
        return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
    };
    // Nine digits at most, so the largest value, 999999999, fits 32 bits and the sum in `number`
    // cannot overflow.
    if (name.size() - fourth - 1 > 9 || fourth - 9 > 9) return false;
    *pHour = number(0, 2);
    *pMinute = number(3, 5);
    *pSecond = number(6, 8);
    *pDeviceId = number(9, fourth);
    *pChannelIndex = number(fourth + 1, name.size()) - 1;
    return true;
}

// Gathers the summary from the description, the index file's times and, where the device is
// missing, the base name. All outputs get defaults first, but a later failure does not restore
// them: when the data file is missing, the type and start are already filled in although the
// result is false.
bool CMediaRecorder::GetMediaFileSummary(const std::u16string& basePath, int32_t* pType,
                                         std::u16string* pStart, std::u16string* pEnd, int32_t* pDuration,
                                         std::u16string* pExtension, int32_t* pDeviceId, int32_t* pVideoIndex,
                                         int32_t* pAudioIndex, bool* pLocal) {
    TRACE_FRAME("MR::GMFS");
    *pType = 0;
    *pDuration = 0;
    *pDeviceId = 0;
    *pVideoIndex = -1;
    *pAudioIndex = -1;
    *pLocal = false;
    pStart->clear();
    pEnd->clear();
    pExtension->clear();
    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(basePath + u".mfd");
    if (!root.IsValid()) return false;
    std::u16string text;
    CXMLElementRef typeElement = FindQvxChild(root, u"qvx:MediaFileType");
    if (!typeElement.IsValid() || !typeElement.GetText(text)) return false;
    const int32_t type = ParseMediaFileTypeName(text);
    if (type < 0) return false;
    *pType = type;
    int32_t deviceId = 0;
    // Only ids from 1 up are taken; 0 stays as the sign that the base name must supply the device
    // further down.
    if (FindQvxChild(root, u"qvx:DeviceID").GetTextInt(deviceId) && deviceId >= 1) *pDeviceId = deviceId;
    FindQvxChild(root, u"qvx:StartingTime").GetText(*pStart);
    FindQvxChild(root, u"qvx:MediaFileExtension").GetText(*pExtension);
    // A description whose data file is gone describes no recording.
    if (!FileExists(basePath + *pExtension)) return false;
    std::u16string local;
    if (root.GetAttribute(u"qvx:LocalDevice", local)) *pLocal = local == u"True";

    // The index file's creation and last write give the duration. Linux keeps no settable creation
    // time (and a status-change time moves with a rename), so the creation time is the one this system
    // kept with the file; a file without one (its file system keeps no attributes, or it was copied
    // without them) gives the span of its index entries instead.
    std::u16string indexPath = basePath + u".mif";
    FileTime lastWrite = 0;
    // The ".mif" index is preferred and ".index" tried only when it gives no times. `indexPath`
    // ends up naming the one found, which the steps below read.
    bool haveTimes = GetFileTimes(indexPath, nullptr, nullptr, &lastWrite);
    if (!haveTimes) {
        indexPath = basePath + u".index";
        haveTimes = GetFileTimes(indexPath, nullptr, nullptr, &lastWrite);
    }
    int64_t duration = 0;
    FileTime creation = 0;
    if (haveTimes && GetKeptFileCreationTime(indexPath, &creation)) {
        // Both times are cut to whole seconds before subtracting, so 10.9 to 12.1 counts as 2. A
        // last write that is not later than the creation leaves 0.
        if (lastWrite > creation) duration = FileTimeSeconds(lastWrite) - FileTimeSeconds(creation);
    } else if (haveTimes) {
        duration = IndexSpanSeconds(indexPath);
    }
    SDateTime start;
    // A duration is believed only when it is above 0 and below one day and the start can be
    // parsed. Otherwise the reported duration stays 0 and the end comes from the last write alone.
    if (duration > 0 && duration < kSecondsPerDay && ParseDateTime(*pStart, &start)) {
        SDateTime end;
        // The end is reckoned from the described start, not from the file's times: a start of
        // 10:00:00 with 90 seconds ends at 10:01:30.
        end.FromUnixTime(start.ToUnixTime() + duration);
        *pEnd = FormatDateTime(end);
        *pDuration = static_cast<int32_t>(duration);
    } else if (haveTimes) {
        SDateTime end;
        // 11644473600 is the number of seconds from 1601, where file times begin, to 1970, where
        // Unix time begins.
        end.FromUnixTime(FileTimeSeconds(lastWrite) - 11644473600LL);
        *pEnd = FormatDateTime(end);
    }

    SAudioChannelInfo audio;
    // An index stays at -1 when the description has no such channel.
    if (audio.FromXML(root)) *pAudioIndex = audio.Index;
    SVideoChannelInfo video;
    if (video.FromXML(root)) *pVideoIndex = video.Index;
    if (*pDeviceId == 0) {
        // Either kind of separator ends the folder part; only the name behind it has the form that
        // can be parsed.
        const size_t slash = basePath.find_last_of(u"/\\");
        const std::u16string name = slash == std::u16string::npos ? basePath : basePath.substr(slash + 1);
        int32_t hour, minute, second, device, channel;
        if (ParseBaseFileName(name, &hour, &minute, &second, &device, &channel)) {
            *pDeviceId = device;
            // The name carries a single channel number, so the type decides which index it
            // replaces. For a mixed file it is the video channel and audio is set to 0; other
            // types keep what the description gave.
            if (type == kMediaFileAudio) {
                *pAudioIndex = channel;
            } else if (type == kMediaFileVideo) {
                *pVideoIndex = channel;
            } else if (type == kMediaFileMixed) {
                *pVideoIndex = channel;
                *pAudioIndex = 0;
            }
        }
    }
    return true;
}
