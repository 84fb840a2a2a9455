#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecordersHost.h"
#include "recording/OldFilesRemover.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusEntries.h"
#include "records/Fences.h"
#include "records/MediaRecorderConfiguration.h"

// Recording reasons of a recorder (a recording lives while its mask is not zero).
constexpr uint32_t kRecordReasonManual = 1;
constexpr uint32_t kRecordReasonMotion = 2;
constexpr uint32_t kRecordReasonInputPort = 4;
constexpr uint32_t kRecordReasonMonitor = 8;
constexpr uint32_t kRecordReasonFence = 16;
// A temperature reading beyond the device's rules ("Temperature Too Low" 46 / "Too High" 47). The
// server itself judges the readings, so it records any device it knows, local or reached over the
// network, as it does for input-port and fence alarms.
constexpr uint32_t kRecordReasonTemperature = 32;
constexpr uint32_t kRecordReasonAlarms =
    kRecordReasonInputPort | kRecordReasonFence | kRecordReasonTemperature;
constexpr uint32_t kRecordReasonAll = 63;

// The server's recording manager: one recorder per active recording (recording ids from 1, never
// reused), the recorder configuration, an optional recording buffer between network threads and disk
// writes, and the old-files remover. It starts, joins, stops and delays the stop of recordings, files
// device media packets into their recorders, reacts to write failures and a full disk, and turns device
// notifications (status, events, disconnections, fences, first locations, temperature alarms) into
// automatic recordings.
//
// Created as AutoDeleteThreadObjectImpl<CMediaRecordersCollection>; scheduled tasks hold a reference
// while pending. One mutex guards the map, the id counter and the buffer; recorders are called with it
// released through counted references. Notifications may come from any thread: statuses, events and
// disconnections are copied and weighed in scheduled tasks; input ports, fences, locations and a
// recordings list are weighed on the calling thread. A device's statuses share one pending task: the
// task weighs the device's newest status, so statuses that come while it waits add nothing to it.
class CMediaRecordersCollection : public virtual ISticky {
  public:
    // `pHost` is counted until ReleaseAllResources.
    explicit CMediaRecordersCollection(IMediaRecordersHost* pHost);
    ~CMediaRecordersCollection() override;
    CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
    CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

    // ----- Recordings -----

    // Starts or joins the recording of the command's device, video and audio channel with `reasons`.
    // Returns the recording id; -1 when the channels cannot be recorded.
    int32_t SetRecording(const SCaptureDeviceCommand& command, uint32_t reasons);
    // The channels a recording of `video` and `audio` (-1 = none) takes, by the device's last status
    // when it is known (`pStatus` null: taken as given): a video channel brings its attached audio
    // channel when no audio is named, and disabled channels are dropped. False when nothing is left to
    // record. SetRecording and every lookup of "the recording of these channels" use this one rule, so
    // a stop finds exactly what the matching start began.
    static bool ResolveRecordedChannels(const CCaptureDeviceStatus* pStatus, int32_t& video, int32_t& audio);
    // Removes `reasons` from the recording; true when it ended (streams no other recording uses are
    // stopped). False for an unknown id or when reasons remain.
    bool StopRecording(int32_t recordingId, bool report, uint32_t reasons);
    // The delayed removal of the reasons of the stop record with `mask` (immediate for kRecordReasonAll).
    void ScheduleRecordingStop(CMediaRecorder* pRecorder, uint32_t mask);
    // Cancels a pending delayed stop of that record; true when one was pending.
    bool CancelRecordingStop(int32_t recordingId, uint32_t mask);
    // One entry per active recording in id order.
    void GetStatus(RecordingsList* pList);
    // Whether any recorder writes that file.
    bool IsWritingFile(const std::u16string& folder, const std::u16string& fileName);
    int32_t GetNumberOfRecordings();
    // The recorder of exactly (device, video, audio), counted for the caller; null when none.
    CStickyPtr<CMediaRecorder> FindRecorder(int32_t deviceId, int32_t videoIndex, int32_t audioIndex);
    CStickyPtr<CMediaRecorder> FindRecorderById(int32_t recordingId);

    // ----- Packets -----

    // A device media packet (any thread): filed at once, or buffered for the filing task.
    void OnMediaPacket(const SMediaPacketInfo& packet);
    // A device media packet handed on by the relay's live streams, whose caller may hold a stream's
    // lock: it is never filed on the calling thread but always buffered for the filing task (a buffer
    // of kRelayBufferSize bytes is made when the configuration sets none). Dropped, as a full buffer
    // drops, when it cannot be buffered. Any thread.
    void OnRelayedMediaPacket(const SMediaPacketInfo& packet);
    // Whether buffered packets wait for the filing task.
    bool HasBufferedPackets();
    // Hands the packet to every recorder of its channel; runs the remover or reports the storage state
    // after write failures. Returns the bytes written.
    int32_t FileMediaPacket(const SMediaPacketInfo& packet);
    // Files at most 10 buffered packets; returns how many.
    int32_t FileBufferedMediaPackets();
    bool SetRecordingBufferSize(int32_t size);

    static constexpr int32_t kRelayBufferSize = 8 << 20;  // bytes; relayed packets wait here when no
                                                          // configured buffer exists (some 15 s of
                                                          // a 4 Mbit/s stream)

    // ----- Configuration and housekeeping -----

    // Replaces the configuration and applies it (HandleConfigurationChange). Storage scheduler or the
    // thread that owns the collection.
    void SetConfiguration(const CMediaRecorderConfiguration& configuration);
    const CMediaRecorderConfiguration& GetConfiguration() const { return m_configuration; }
    void HandleConfigurationChange();
    // Every recorder splits at its next allowed packet (a new day, a clock change).
    void CloseAllIncompleteFiles();
    // Completes the recordings below the recordings root that a previous run left unfinished (see
    // recording/UnfinishedRecordings.h); returns how many. Once at start, after the configuration is
    // in place and before any recording begins.
    int32_t CompleteUnfinishedRecordings();
    void RemoveOldFilesIfNeeded();
    int32_t DeleteDirectory(const std::u16string& relativePath, int32_t purpose);
    void SetLogger(IXMLLogger* pLogger);
    COldFilesRemover* GetOldFilesRemover() { return m_pRemover.get(); }
    // Drops every recorder (no commands, no report), cancels the pending tasks, the buffer and the host.
    void ReleaseAllResources();

    // ----- Notifications (any thread; see the class comment for where each is weighed) -----

    void OnDeviceStatus(int32_t deviceId);
    void OnDeviceEvent(const SCaptureDeviceEvent& event);
    void OnDeviceDisconnection(int32_t deviceId);
    // A device's information changed; bit 0x100 of `changeMask` (its first known location) weighs its
    // fence alarms again, now that a location is known.
    void OnDeviceInformation(int32_t deviceId, uint32_t changeMask);
    void OnInputPortChange(int32_t deviceId);
    void OnDeviceFences(int32_t deviceId, const std::vector<SFence>& fences);
    // Resumes the manual recordings of a device's recordings list; returns how many started.
    int32_t ResumeRecordings(const RecordingsList& list);
    // A local device's recordings list (the one its status holds, when it joins the server): its manual
    // recordings resume, and a start is reported to monitors and local devices. Returns how many started.
    int32_t OnRecordingsList(const RecordingsList& list);

    // The evaluations (public for the tests; the tasks call them).
    void HandleDeviceStatus(int32_t deviceId);
    void HandleDeviceEvent(const SCaptureDeviceEvent& event);
    void HandleDeviceDisconnection(int32_t deviceId);

  private:
    struct SStopRecord {
        CMediaRecordersCollection* collection;
        uint32_t mask;
    };
    SStopRecord* StopRecordFor(uint32_t mask);
    // A new recorder of `deviceId`'s channels `videoIndex` / `audioIndex` (-1: none), its secondary-encoder
    // choice and reasons set, active, and only then put in the collection: from that moment the filing
    // thread and the status readers see it whole.
    CStickyPtr<CMediaRecorder> CreateNewRecorder(int32_t deviceId, int32_t videoIndex, int32_t audioIndex,
                                                 bool bSecondaryEncoder, uint32_t reasons);
    std::vector<CStickyPtr<CMediaRecorder>> CopyRecorders();
    CStickyPtr<CMediaRecorder> FindVideoRecorder(int32_t deviceId, int32_t videoIndex);
    CStickyPtr<CMediaRecorder> FindAudioRecorder(int32_t deviceId, int32_t audioIndex);
    // True when the host handed the command on.
    bool SendStreamingCommand(int32_t commandType, int32_t deviceId, int32_t mediaType, int32_t index);
    bool BufferMediaPacket(const SMediaPacketInfo& packet);
    // With the lock held: whether some recorder takes the packet's channel.
    bool IsPacketRecorded(const SMediaPacketInfo& packet);
    bool RunRemover();
    IXMLLogger* Logger() const { return m_pLogger.Get(); }
    void Log(int32_t level, const char16_t* text);

    void OpenChannels(const CCaptureDeviceStatus& status);
    void RecordOnMotionDetection(const CCaptureDeviceStatus& status);
    void UpdateAllInputPortRecording(const CCaptureDeviceStatus& status);
    void UpdateInputPortRecording(int32_t deviceId, int32_t port);
    void UpdateFenceRecording(int32_t deviceId, const std::vector<SFence>& fences, bool locationRequired);
    void UpdateFenceRecordingForDevice(int32_t deviceId, bool locationRequired);
    // The channels an alarm records by the device's last status (copied into `status`): its default
    // video channel (with its attached audio when only video is recorded on alarms) and default audio
    // channel, as the alarm settings ask. False when the status is unknown or nothing is to be recorded.
    bool GetAlarmChannels(int32_t deviceId, CCaptureDeviceStatus& status, int32_t* pVideo, int32_t* pAudio);
    // A temperature alarm of the device: its alarm channels record, and the recording ends
    // RecordingEventTime seconds after the device's last alarm (each alarm moves the end).
    void RecordTemperatureAlarm(int32_t deviceId);
    void StartTriggeredRecording(int32_t deviceId, int32_t video, int32_t audio, uint32_t reason, bool exact);
    void EndTriggeredRecording(int32_t deviceId, int32_t video, int32_t audio, uint32_t reason, bool exact);

    // Scheduled task actions.
    void StopTask(IScheduler*, uintptr_t record, uintptr_t id, bool*);
    void ReleaseTask(IScheduler*, uintptr_t, uintptr_t);
    void FileTask(IScheduler*, uintptr_t, uintptr_t, bool*);
    void FileTaskAbort(IScheduler*, uintptr_t, uintptr_t);
    void StatusTask(IScheduler*, uintptr_t device, uintptr_t, bool*);
    void StatusTaskAbort(IScheduler*, uintptr_t device, uintptr_t);
    // Forgets the device's pending status task (it runs or was aborted).
    void EndPendingStatus(int32_t deviceId);
    void EventTask(IScheduler*, uintptr_t event, uintptr_t, bool*);
    void EventTaskAbort(IScheduler*, uintptr_t event, uintptr_t);
    void DisconnectionTask(IScheduler*, uintptr_t device, uintptr_t, bool*);

    std::map<int32_t, CStickyPtr<CMediaRecorder>> m_recorders;
    CMutualExclusion m_mutex;
    int32_t m_iLastRecordingId = 0;
    CMediaRecorderConfiguration m_configuration;
    std::unique_ptr<COldFilesRemover> m_pRemover;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<IMediaRecordersHost> m_pHost;
    CStickyPtr<CSafeStreamBuffer> m_pBuffer;
    CScheduledTaskMethod<CMediaRecordersCollection> m_statusTask;
    CMutualExclusion m_mutexStatusDevices;  // the set below
    std::set<int32_t> m_statusDevices;      // devices with a status task queued and not yet running
    CScheduledTaskMethod<CMediaRecordersCollection> m_eventTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_disconnectionTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_stopTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_fileTask;
    bool m_bBufferWarningArmed = true;
    bool m_bFilingTaskPending = false;
    std::atomic<uint64_t> m_qwBytesSinceOldFilesCheck{0};  // network threads add, any may reset
    SStopRecord m_stopRecords[6];
};
