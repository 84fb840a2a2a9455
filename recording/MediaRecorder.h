#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "media/PacketAssembler.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/MediaRecorderHost.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaRecorderConfiguration.h"

// Media file types of a recording description ("qvx:MediaFileType") and of a recordings list entry.
constexpr int32_t kMediaFileUndefined = 0;
constexpr int32_t kMediaFileAudio = 1;
constexpr int32_t kMediaFileVideo = 2;
constexpr int32_t kMediaFileMixed = 3;

// Media packet flags the recorder reads.
constexpr uint32_t kMediaFlagFirstFragment = 0x01;
constexpr uint32_t kMediaFlagLastFragment = 0x02;

// Records the media of one device: at most one video and one audio channel, each by index. On the
// first packet it creates the recording file set (description ".mfd", data file, index ".mif"), feeds
// video through a packet assembler and audio straight into the container writer, and closes and
// restarts the set when the file passes the size or time threshold, when asked to split (a change of
// day, a channel format change) or after a write failure.
//
// Created as AutoDeleteThreadObjectImpl<CMediaRecorder>. The media recorders collection calls it with
// counted references and its own lock released. Packet filing, status updates, splits and closes may
// come from different threads at once: they take the recorder's own work lock. MatchesChannel and
// IsWritingFile read fields fixed after creation, or the file names under the collection's lock (see
// IsWritingFile); the reasons and the recording-active flag are atomics.
class CMediaRecorder : public virtual ISticky {
  public:
    // A recorder of `deviceId` with no channel yet. `pConfiguration` (shared, not owned) must outlive
    // it; `pHost` is counted.
    CMediaRecorder(int32_t deviceId, const CMediaRecorderConfiguration* pConfiguration,
                   IMediaRecorderHost* pHost);
    ~CMediaRecorder() override;
    CMediaRecorder(const CMediaRecorder&) = delete;
    CMediaRecorder& operator=(const CMediaRecorder&) = delete;

    // Files one media packet. Returns the bytes it added to the data file (0 when none, or when the
    // packet is not for this recorder); -1 when the file set could not be created or a write failed
    // (the set is then closed; what it holds is completed once the collection made room, or at the
    // next start).
    int32_t HandleMediaPacket(const SMediaPacketInfo& packet);
    // Creates the file set for the current local time. False when the time is not valid, the device
    // is unknown, no channel is set, or a file cannot be created (creation-failed stays set).
    bool CreateFiles();
    // Closes the writer and the assembler; the next packet starts a new set. A set that got no media
    // unit is deleted rather than kept (here and in every close below).
    void Close();
    // Clears the recording-active flag, then Close.
    void Stop();
    // Closes the writer only (the assembler keeps its partial frame) and clears split-requested.
    void CloseFileSet();
    // CloseFileSet and clears creation-failed.
    void CloseAndClearFailure();
    // Completes the last set a write failure left unfinished (recording/UnfinishedRecordings.h: a set
    // without media is deleted), once the caller made room for it; nothing when there is none.
    void CompleteLeftSet();
    // A new status of this device while a set is open: keeps it, and requests a split when the video
    // image size or the audio sample rate or channel count changed.
    void HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status);
    // True when `fileName` in `folder` is the data or index file being written (case-insensitive,
    // '\\' equal to '/').
    bool IsWritingFile(const std::u16string& folder, const std::u16string& fileName) const;
    // Device id equal and, for media type 1, the video index equal, for 2 the audio index.
    bool MatchesChannel(int32_t deviceId, int32_t mediaType, int32_t index) const;
    // True while no video packet carried the parameter-set flag; then only at such a packet.
    bool CanSplitAtPacket(const SMediaPacketInfo& packet) const;
    // Writes base path + ".header" with the codec header block; nothing when the block is empty.
    bool WriteHeaderFile();
    // Writes the description file base path + ".mfd". False when it cannot be saved.
    bool WriteDescriptionFile();

    // The reasons and the recording-active flag are read by status readers on any thread while the
    // collection's tasks change them: atomic.
    bool SetReasonFlags(uint32_t mask);    // true when a bit was added
    bool ClearReasonFlags(uint32_t mask);  // true when a bit of the mask was set
    uint32_t GetReasonFlags() const { return m_dwReasonFlags.load(std::memory_order_acquire); }
    void SetVideoChannel(int32_t index) { m_iVideoChannel = index; }
    void SetAudioChannel(int32_t index) { m_iAudioChannel = index; }
    int32_t GetVideoChannel() const { return m_iVideoChannel; }
    int32_t GetAudioChannel() const { return m_iAudioChannel; }
    int32_t GetDeviceId() const { return m_iDeviceId; }
    void SetRecordingId(int32_t id) { m_iRecordingId = id; }
    int32_t GetRecordingId() const { return m_iRecordingId; }
    void SetRecordingActive(bool active) { m_bRecordingActive.store(active, std::memory_order_release); }
    bool IsRecordingActive() const { return m_bRecordingActive.load(std::memory_order_acquire); }
    void SetSecondaryEncoder(bool secondary) { m_bSecondaryEncoder = secondary; }
    void RequestSplit() {
        CMutualExclusionLock lock(m_mutexWork);
        m_bSplitRequested = true;
    }
    bool IsSplitRequested() const { return m_bSplitRequested; }
    bool HasCreationFailed() const { return m_bCreationFailed; }
    bool HasData() const { return m_bHasData; }
    // The codec header block written as ".header" and as the first data of each set (empty: none).
    void SetCodecHeader(const void* data, uint32_t size) { m_codecHeader.SetData(data, size); }
    // The paths of the open set (empty while none is open).
    const std::u16string& GetBasePath() const { return m_basePath; }
    const std::u16string& GetFolder() const { return m_folder; }
    const std::u16string& GetDataFileName() const { return m_dataFileName; }
    const std::u16string& GetExtension() const { return m_extension; }
    int32_t GetFileType() const { return m_iFileType; }

    // Chooses the container and the data-file extension for the channels (see the table of the
    // recording file set; an audio-only G.711 channel also goes to WAV when the audio file format is
    // WAV; audio-only audio that FLV cannot state goes, when FLV is asked for, where the audio file
    // format would put it without a container: PCM and G.711 asked as WAV to WAV, the rest to its raw
    // file). False when neither channel is set.
    static bool SelectFileFormat(const CMediaRecorderConfiguration& configuration,
                                 const CCaptureDeviceStatus& status, int32_t videoIndex, int32_t videoEncoder,
                                 int32_t audioIndex, int32_t* pFileType, std::u16string* pExtension);
    // The base name of a set: "%02d_%02d_%02d_%ls_%ls" with names when `useNames`, else (or when too
    // long) "%02d_%02d_%02d_%04d_%d".
    static std::u16string BuildBaseName(const SDateTime& start, int32_t deviceId, int32_t channelNumber,
                                        const std::u16string& deviceName, const std::u16string& channelName,
                                        bool useNames);

    // ----- Operations on a stored file set by its base name (recording/RecordingFileSet.cpp) -----

    // The text of "qvx:MediaFileExtension" of base path + ".mfd". False when the file does not load
    // or has no such element.
    static bool ReadMediaFileExtension(const std::u16string& basePath, std::u16string* pExtension);
    // Renames the set in `folder` from `oldName` to `newName` (never replacing an existing file). True
    // when the description, an index and the data file were renamed.
    static bool RenameRecording(std::u16string folder, const std::u16string& oldName,
                                const std::u16string& newName);
    // Deletes the set `name` in `folder` (or the plain file `name` when it has no description). True
    // when the description (or that file) was deleted.
    static bool DeleteRecording(std::u16string folder, const std::u16string& name);
    // The names of the files of set `name` whose data file has `extension`, in the order a deletion
    // takes them: the description first, so that a set is never listed without its data.
    static std::vector<std::u16string> GetRecordingSetFileNames(const std::u16string& name,
                                                                const std::u16string& extension);
    // "HH_MM_SS_DDDD_C" only: gives the time, the device id and the channel index (C − 1).
    static bool ParseBaseFileName(const std::u16string& name, int32_t* pHour, int32_t* pMinute,
                                  int32_t* pSecond, int32_t* pDeviceId, int32_t* pChannelIndex);
    // The summary of a recording from its description and index file. False when the description does
    // not load or has no valid media file type, or the data file it names does not exist.
    static bool GetMediaFileSummary(const std::u16string& basePath, int32_t* pType, std::u16string* pStart,
                                    std::u16string* pEnd, int32_t* pDuration, std::u16string* pExtension,
                                    int32_t* pDeviceId, int32_t* pVideoIndex, int32_t* pAudioIndex,
                                    bool* pLocal);
    // The name of a media file type (0..10); "Undefined" outside.
    static const char16_t* GetMediaFileTypeName(int32_t type);
    // The value of a media file type name; -1 when unknown.
    static int32_t ParseMediaFileTypeName(const std::u16string& name);

  private:
    bool NeedsSplit(const SMediaPacketInfo& packet) const;
    // Deletes the files of the set being created and forgets its names (a creation that failed).
    void RemoveUnstartedSet();
    // Deletes every file of the current set (its names stay).
    void DeleteSetFiles();
    // Closes the writer. A set it could not close whole is remembered for CompleteLeftSet; a set
    // closed without any media unit is deleted.
    void CloseWriter();
    void LogRecord(int32_t level, const char16_t* text, const char16_t* detail = nullptr);

    uint32_t m_dwPacketFlagsSeen = 0;
    std::atomic<uint32_t> m_dwReasonFlags{0};
    int32_t m_iDeviceId = -1;
    int32_t m_iAudioChannel = -1;
    int32_t m_iVideoChannel = -1;
    int32_t m_iRecordingId = 0;
    int32_t m_iChannelCount = 0;
    std::atomic<bool> m_bRecordingActive{false};
    bool m_bHasData = false;
    bool m_bCreationFailed = false;
    bool m_bSplitRequested = false;
    bool m_bSecondaryEncoder = false;
    bool m_bLocalDevice = false;
    int32_t m_iFileType = 0;
    uint32_t m_dwLastSequence = 0x7FFFFFFF;
    int64_t m_llBytesWritten = 0;
    int64_t m_llLastPosition = 0;
    SDateTime m_startTime;
    std::u16string m_basePath;
    std::u16string m_folder;
    std::u16string m_extension;
    std::u16string m_dataFileName;
    std::u16string m_indexFileName;
    // The last set whose close a write failure cut (empty name: none), for CompleteLeftSet.
    std::u16string m_leftSetFolder;
    std::u16string m_leftSetName;
    std::u16string m_leftSetExtension;
    CStickyPtr<CFileFormatStreamWriter> m_pWriter;
    std::unique_ptr<CPacketAssembler> m_pAssembler;
    const CMediaRecorderConfiguration* m_pConfiguration;
    CStickyPtr<IMediaRecorderHost> m_pHost;
    CMemBlockPtr m_codecHeader;
    CCaptureDeviceConfiguration m_deviceConfiguration;
    CCaptureDeviceStatus m_deviceStatus;
    CCaptureDeviceRules m_deviceRules;
    // Held through each of HandleMediaPacket, HandleDeviceStatusUpdate, RequestSplit, Close,
    // CloseAndClearFailure and Stop: the storage scheduler files packets, the status task hands over
    // device status and a stop may close the set from a command's thread, all at once. Recursive;
    // taken with no other lock held by the recorder's callers (the collection releases its own first).
    CMutualExclusion m_mutexWork;
};
