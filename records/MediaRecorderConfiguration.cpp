/*
 * Moves a recorder's settings to and from XML and works out the folder for a recording of a given
 * day. Serialize runs the same sequence in both directions, and some settings decide whether later
 * ones travel at all. The folder methods build on each other: the purpose selects the root, the
 * device may add a folder, the date adds the rest, and a last step creates the result on disk.
 * They change only the caller's strings, never the configuration.
 */
#include "records/MediaRecorderConfiguration.h"

#include "foundation/DateTime.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLNamespace.h"
#include "records/XMLFieldHelpers.h"

const SEnumName g_RemoteFileSystemTypeNames[] = {
    {0, u"None"},
    {1, u"SMB"},
    {2, u"NFS"},
    {3, u"USB"},
};

namespace {

// Both the device folder name and the date folder text are formatted into buffers of this many units.
constexpr size_t kFolderTextUnits = 30;

}  // namespace

void CMediaRecorderConfiguration::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("MRCfg::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:MediaRecorderConfig", kQvxNamespaceURI);
    if (element.IsValid()) Serialize(element, true);
}

void CMediaRecorderConfiguration::FromXML(CXMLElementRef element) {
    TRACE_FRAME("MRCfg::FromXML");
    Serialize(element, false);
}

// The configuration has no attachment; the caller's pointer is left as it was.
int32_t CMediaRecorderConfiguration::GetBinaryData(const uint8_t**& /*ppBinaryData*/) { return 0; }

// The order matters where one value gates others: Encryption.Enable precedes the key, and the
// remote type precedes the address and credentials. When a gate is missing from the XML, the value
// the record already had decides.
void CMediaRecorderConfiguration::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("MRCfg::Ser");
    const char16_t* uri = kQvxNamespaceURI;
    SerializeChildText(element, u"qvx:RootDirectory", uri, write, RootDirectory);
    SerializeChildInt64(element, u"qvx:FileSizeSplitThreshold", uri, write, FileSizeSplitThreshold);
    SerializeChildInt(element, u"qvx:FileTimeSplitThreshold", uri, write, FileTimeSplitThreshold);
    SerializeChildInt(element, u"qvx:BufferSize", uri, write, BufferSize);
    SerializeChildBool(element, u"qvx:EnableFileSystemOptimizations", uri, write, EnableFileSystemOptimizations);
    SerializeChildBool(element, u"qvx:VerifyWrites", uri, write, VerifyWrites);
    SerializeChildBool(element, u"qvx:RecordIfMotionDetected", uri, write, RecordIfMotionDetected);
    SerializeChildBool(element, u"qvx:DeleteOldFiles", uri, write, DeleteOldFiles);
    SerializeChildBool(element, u"qvx:SignFiles", uri, write, SignFiles);
    SerializeChildBool(element, u"qvx:RecordLocations", uri, write, RecordLocations);
    SerializeChildBool(element, u"qvx:RecordEvents", uri, write, RecordEvents);
    SerializeChildBool(element, u"qvx:RecordVideoOnAlarm", uri, write, RecordVideoOnAlarm);
    SerializeChildBool(element, u"qvx:RecordAudioOnAlarm", uri, write, RecordAudioOnAlarm);
    SerializeChildInt(element, u"qvx:RecordingEventTime", uri, write, RecordingEventTime);
    SerializeChildBool(element, u"qvx:UseNamesInFiles", uri, write, UseNamesInFiles);
    SerializeChildBool(element, u"qvx:RecordMediaTraffic", uri, write, RecordMediaTraffic);

    SerializeEnumChild(element, u"qvx:AudioFileFormat", uri, write, g_RecordingFileFormatNames, AudioFileFormat);
    SerializeEnumChild(element, u"qvx:VideoFileFormat", uri, write, g_RecordingFileFormatNames, VideoFileFormat);
    SerializeEnumChild(element, u"qvx:AudioVideoFileFormat", uri, write, g_RecordingFileFormatNames,
                       AudioVideoFileFormat);

    // The key travels only with encryption on, as written or as just read.
    const CXMLElementRef encryption = element.GetChild(u"qvx:Encryption", uri, write);
    // Reading a configuration with encryption off leaves an earlier Key in the member, because the
    // next line is then skipped.
    SerializeAttributeBool(encryption, u"qvx:Enable", uri, write, Encryption.Enable);
    if (Encryption.Enable) SerializeAttributeText(encryption, u"qvx:Key", uri, write, Encryption.Key);

    // The address and credentials travel only for a remote file system of a real type.
    const CXMLElementRef remote = element.GetChild(u"qvx:RemoteFileSystem", uri, write);
    SerializeEnumChild(remote, u"qvx:RemoteFileSystemType", uri, write, g_RemoteFileSystemTypeNames,
                       RemoteFileSystem.Type);
    // Type 1 "SMB" moves all four children, while type 0 moves only the type. Reading type 0
    // therefore keeps the old address and credentials in memory.
    if (RemoteFileSystem.Type != 0) {
        SerializeChildText(remote, u"qvx:Address", uri, write, RemoteFileSystem.Address);
        SerializeChildText(remote, u"qvx:UserName", uri, write, RemoteFileSystem.UserName);
        SerializeChildText(remote, u"qvx:Password", uri, write, RemoteFileSystem.Password);
    }

    SerializeAttributeBool(element, u"qvx:SeparateDeviceFolders", uri, write, SeparateDeviceFolders);

    // The downloads settings reuse names found elsewhere in the record; only the enclosing
    // "qvx:Downloads" element tells them apart.
    const CXMLElementRef downloads = element.GetChild(u"qvx:Downloads", uri, write);
    SerializeAttributeText(downloads, u"qvx:RootDirectory", uri, write, DownloadsRootDirectory);
    SerializeAttributeBool(downloads, u"qvx:SeparateDeviceFolders", uri, write, DownloadsSeparateDeviceFolders);
}

// An empty downloads root falls back to the general one. Purpose 2 uses RootDirectory even when a
// downloads root is set.
std::u16string CMediaRecorderConfiguration::GetRootDirectoryForPurpose(int32_t storagePurpose) const {
    if (storagePurpose == kStoragePurposeDownloads && !DownloadsRootDirectory.empty()) return DownloadsRootDirectory;
    return RootDirectory;
}

// The paths are compared as plain text, so "/rec" and "/rec/" count as different directories.
bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const {
    return !DownloadsRootDirectory.empty() && DownloadsRootDirectory != RootDirectory;
}

std::u16string CMediaRecorderConfiguration::GetDeviceFolderName(int32_t deviceId) {
    if (deviceId < 1) return {};
    // The largest id has 10 digits, giving 7 + 10 + 1 = 18 units, well within the buffer.
    char16_t buffer[kFolderTextUnits] = {};
    const int length = FormatTextW(buffer, kFolderTextUnits, u"Device %d%c", deviceId, GetPathSeparator());
    if (length < 0) return {};
    return std::u16string(buffer, static_cast<size_t>(length));
}

void CMediaRecorderConfiguration::GetDeviceSubfolder(int32_t deviceId, int32_t storagePurpose,
                                                     std::u16string& subfolder) const {
    bool separate = false;
    if (storagePurpose == kStoragePurposeRecording) {
        separate = SeparateDeviceFolders;
    } else if (storagePurpose == kStoragePurposeDownloads) {
        separate = DownloadsSeparateDeviceFolders;
    } else {
        // GetRecordingFolderForTime then appends the date to whatever text the caller passed in,
        // so for such a purpose the caller must set `subfolder` before each call.
        return;
    }
    // Assigned, not appended, so a string reused from an earlier call does not grow.
    subfolder = separate ? GetDeviceFolderName(deviceId) : std::u16string();
}

// With root "/rec", separate device folders, purpose 1, device 7 and day 5 of month 3 in 2031,
// `subfolder` becomes "Device 7/2031/03 March/05" and `path` "/rec/Device 7/2031/03 March/05",
// where the separator is a slash.
bool CMediaRecorderConfiguration::GetRecordingFolderForTime(int32_t storagePurpose, const SDateTime& date,
                                                            int32_t deviceId, std::u16string& subfolder,
                                                            std::u16string& path) const {
    TRACE_FRAME("MRCfg::GRFFT");
    path = GetRootDirectoryForPurpose(storagePurpose);
    if (path.empty()) return false;
    // The subfolder text does not begin with a separator, so the root must end with one.
    AddTrailingPathSeparator(path);
    GetDeviceSubfolder(deviceId, storagePurpose, subfolder);

    const char16_t separator = GetPathSeparator();
    // The longest four-digit-year text, such as "2031/09 September/05", takes 20 units.
    char16_t buffer[kFolderTextUnits] = {};
    const int length = FormatTextW(buffer, kFolderTextUnits, u"%04d%c%02d %ls%c%02d", date.year, separator,
                                   date.month, GetMonthName(date.month), separator, date.day);
    // Every date of years -999..9999 fits; an absurd one that does not is refused rather than cut.
    if (length < 0) return false;
    // The date goes into `subfolder` first, so the caller gets the same relative path that `path`
    // ends with.
    subfolder.append(buffer, static_cast<size_t>(length));
    path += subfolder;
    return true;
}

// Both strings are filled before the directory is created, so after false a filled `path` does not
// show that the folder exists.
bool CMediaRecorderConfiguration::CreateRecordingFolderForTime(int32_t storagePurpose, const SDateTime& date,
                                                               int32_t deviceId, std::u16string& subfolder,
                                                               std::u16string& path) const {
    TRACE_FRAME("MRCfg::CRFFT");
    if (!GetRecordingFolderForTime(storagePurpose, date, deviceId, subfolder, path)) return false;
    return CreateDirectoryPath(path);
}
