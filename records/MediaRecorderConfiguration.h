#pragma once
#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Remote file system types {value, name}: 0 "None", 1 "SMB", 2 "NFS", 3 "USB".
extern const SEnumName g_RemoteFileSystemTypeNames[4];

// Storage purposes (g_StoragePurposeNames) that the recorder configuration tells apart.
constexpr int32_t kStoragePurposeRecording = 1;
constexpr int32_t kStoragePurposeSoftwareUpdate = 2;
constexpr int32_t kStoragePurposeDownloads = 3;

// Recording file formats (g_RecordingFileFormatNames).
constexpr int32_t kRecordingFileFormatRaw = 1;
constexpr int32_t kRecordingFileFormatFLV = 2;

// A remote file system to record to; children of "qvx:RemoteFileSystem".
struct SRemoteFileSystemInfo {
    int32_t Type = 0;         // "qvx:RemoteFileSystemType", g_RemoteFileSystemTypeNames; 0 "None"
    std::u16string Address;   // "qvx:Address", only when Type is not 0
    std::u16string UserName;  // "qvx:UserName", only when Type is not 0
    std::u16string Password;  // "qvx:Password", only when Type is not 0
};

// Whether recordings are encrypted; attributes of "qvx:Encryption".
struct SEncryptionInfo {
    bool Enable = false;  // "qvx:Enable"
    std::u16string Key;   // "qvx:Key", only when Enable is true
};

// How a node records media (record type code 8, element "qvx:MediaRecorderConfig"): the storage roots,
// when a recording file is split, the file formats, which kinds of data are recorded, signing and
// encryption, and a remote file system. Builds the folder in which a recording of a given day is
// stored. A plain value; one thread at a time.
class CMediaRecorderConfiguration final : public IXMLAble {
public:
    std::u16string RootDirectory;           // child "qvx:RootDirectory"
    std::u16string DownloadsRootDirectory;  // "qvx:Downloads" attribute "qvx:RootDirectory"
    int64_t FileSizeSplitThreshold = 0;     // bytes; child "qvx:FileSizeSplitThreshold"
    int32_t RecordingEventTime = 60;        // child "qvx:RecordingEventTime"
    int32_t BufferSize = 0;                 // child "qvx:BufferSize"
    int32_t FileTimeSplitThreshold = 0;     // child "qvx:FileTimeSplitThreshold"
    bool EnableFileSystemOptimizations = false;
    bool VerifyWrites = false;
    bool RecordIfMotionDetected = true;
    bool DeleteOldFiles = true;
    bool SignFiles = false;
    bool RecordLocations = true;
    bool RecordVideoOnAlarm = false;
    bool RecordAudioOnAlarm = false;
    bool RecordEvents = true;
    bool UseNamesInFiles = false;
    bool RecordMediaTraffic = false;
    bool SeparateDeviceFolders = false;           // attribute "qvx:SeparateDeviceFolders" of the record
    bool DownloadsSeparateDeviceFolders = false;  // "qvx:Downloads" attribute "qvx:SeparateDeviceFolders"
    int32_t AudioFileFormat = kRecordingFileFormatRaw;       // child, g_RecordingFileFormatNames
    int32_t VideoFileFormat = kRecordingFileFormatRaw;       // child, g_RecordingFileFormatNames
    int32_t AudioVideoFileFormat = kRecordingFileFormatFLV;  // child, g_RecordingFileFormatNames
    SRemoteFileSystemInfo RemoteFileSystem;  // child "qvx:RemoteFileSystem"
    SEncryptionInfo Encryption;              // child "qvx:Encryption"

    CMediaRecorderConfiguration() = default;
    ~CMediaRecorderConfiguration() = default;

    // Appends "qvx:MediaRecorderConfig" under `parent` and writes the configuration into it.
    void ToXML(CXMLElementRef parent) override;
    // Reads the configuration; every field whose child or attribute is missing keeps its value.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 8; }

    void Serialize(CXMLElementRef element, bool write);

    // DownloadsRootDirectory for purpose 3 "Downloads" when it is not empty; RootDirectory otherwise.
    std::u16string GetRootDirectoryForPurpose(int32_t storagePurpose) const;
    // True when DownloadsRootDirectory is not empty and differs from RootDirectory (exact comparison).
    bool HasSeparateDownloadsDirectory() const;
    // "Device <id>" followed by the path separator; empty when the id is below 1.
    static std::u16string GetDeviceFolderName(int32_t deviceId);
    // For purpose 1 "Recording" sets `subfolder` to GetDeviceFolderName when SeparateDeviceFolders is
    // set and to empty otherwise; purpose 3 "Downloads" the same with DownloadsSeparateDeviceFolders; any
    // other purpose leaves `subfolder` as it was.
    void GetDeviceSubfolder(int32_t deviceId, int32_t storagePurpose, std::u16string& subfolder) const;
    // Builds in `path` the folder of a recording made on the day of `date` (its time is not used): the
    // root for the purpose with a trailing separator, then `subfolder`, first updated by
    // GetDeviceSubfolder and then extended with the date folders "YYYY/MM Month/DD". False when the root
    // is empty, or when the date text does not fit its 30 units (years of more than four digits).
    bool GetRecordingFolderForTime(int32_t storagePurpose, const SDateTime& date, int32_t deviceId,
                                   std::u16string& subfolder, std::u16string& path) const;
    // GetRecordingFolderForTime, then creates the folder with every missing parent. False when either
    // step fails.
    bool CreateRecordingFolderForTime(int32_t storagePurpose, const SDateTime& date, int32_t deviceId,
                                      std::u16string& subfolder, std::u16string& path) const;
};
