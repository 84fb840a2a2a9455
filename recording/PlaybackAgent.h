#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/TimeHelpers.h"
#include "recording/DataFileCipher.h"
#include "recording/PlaybackHost.h"
#include "recording/RecordIndexFile.h"
#include "records/BinaryPacketInfo.h"
#include "records/ChannelDescriptors.h"

class CLocationHistoryReader;
class IScheduler;

// What a playback agent is created with (from the "Initialize Playback" command and the collection).
struct SPlaybackAgentSettings {
    uint32_t AgentId = 0;
    int32_t CommandDeviceId = 0;   // carried in every packet
    std::u16string MonitorsChain;  // comma-separated monitor ids; the first one receives the packets
    int32_t StorageHostType = 1;
    int32_t DeliveryMode = 2;  // 1 local monitor handler, 2 monitor channel
    bool SendLocations = false;
    int32_t MaxPacketDataSize = 1000;
};

// Plays one recording file set back to the monitor that asked for it: walks the record index entry by
// entry, reads each frame from the data file (undoing the recording's cipher), cuts it into playback
// packets of at most the maximum packet data size and hands them, one in flight at a time, to the
// relay server, paced by the index times (scaled by the speed) or, for the headerless ".index" form,
// by frame and bit rates. Frames go out ahead of real time by at most the read-ahead allowance (1 s).
//
// Created as AutoDeleteThreadObjectImpl<CPlaybackAgent>. No thread of its own: reading runs as tasks on
// the host's storage scheduler, sending on its task scheduler; every pending task and the packet in
// flight hold a reference. The agent's lock guards everything below; it is released while a packet is
// handed to the host (which may call HandleTransportData back on any thread).
class CPlaybackAgent : public IDataTransportHandler, public virtual ISticky {
  public:
    static constexpr int32_t kStateCreated = 0;
    static constexpr int32_t kStateReady = 1;  // ready, stopped, paused or at the end
    static constexpr int32_t kStatePlaying = 2;
    static constexpr int32_t kStateClosed = 3;
    // Frames larger than this are refused as corrupt (a recording's frame is far smaller).
    static constexpr uint64_t kMaxFrameSize = 64ull << 20;

    CPlaybackAgent(IPlaybackHost* pHost, const SPlaybackAgentSettings& settings);
    ~CPlaybackAgent() override;
    CPlaybackAgent(const CPlaybackAgent&) = delete;
    CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

    // Opens the recording `name` in `fullPath` (a folder with or without its trailing separator;
    // `directory` is the relative form echoed to the monitor): description, index, header and data
    // file; positions at entry 0; state ready. False (logged) when the monitor list is empty, the
    // description is missing or invalid, the cipher key is not configured for an enciphered recording,
    // the bit rates sum to 0, no index or data file opens, or entry 0 cannot be read.
    bool Init(const std::u16string& directory, const std::u16string& fullPath, const std::u16string& name);
    // Sends the "Playback Initialization" monitor message to the monitors of the command.
    void SendInformationMessage();

    // Starts (or resumes) playing; `bReset` clears the pacing accumulators.
    void Start(int32_t iCommandIndex, bool bReset);
    // Stops and goes back to entry 0.
    void Stop(int32_t iCommandIndex);
    // Stops where it is.
    void Pause(int32_t iCommandIndex);
    // Moves to index entry `qwEntry`. False when the entry cannot be read.
    bool SetPosition(int32_t iCommandIndex, uint64_t qwEntry, bool bReset);
    // Moves to the entry `iSeconds` after the first entry's second (interpolation search). False for a
    // negative value, a ".index" recording, or a time past the last entry.
    bool FindTime(int32_t iSeconds);
    // Speed factor; false (unchanged) when not above 0.
    bool SetSpeed(double dSpeed);
    void SetFrameRate(int32_t iFrameRate);
    void SetCommandIndex(int32_t iCommandIndex);
    void SetMaxPacketDataSize(int32_t iSize);
    // Opens the next recording of the same device and channels in the folder (the earliest starting
    // after this one), announces it and plays it. False when there is none (nothing changes then).
    bool SwitchToNextMediaFile(int32_t iCommandIndex);
    // Cancels every pending task and closes the files; state closed.
    void Close();

    // IDataTransportHandler: the packet in flight went out (any thread).
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;

    // Observers (tests and the collection).
    uint32_t GetId() const { return m_settings.AgentId; }
    int32_t GetState();
    uint64_t GetFrameNumber();
    uint64_t GetEntryCount();
    double GetSpeed();
    int64_t GetReadAheadUs();
    int32_t GetIndexVersion();
    const std::u16string& GetName() const { return m_name; }

  private:
    static void ReadTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2, bool* pbReschedule);
    static void SendTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2, bool* pbReschedule);
    static void LocationTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2, bool* pbReschedule);
    static void ReleaseTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2);

    // Each takes a reference for the pending task (released when it runs or is removed). Lock held.
    void ScheduleRead(int64_t iDelayUs, const char* szName);
    void ScheduleSend(int64_t iDelayUs, const char* szName);
    void ScheduleLocation();
    void CancelTasksLocked();

    void DoRead();
    void DoSend();
    void DoSendLocation();
    // Reads entry `qwEntry` as the current frame and positions the data file there. Lock held.
    bool PositionAtEntryLocked(uint64_t qwEntry);
    // Hands one piece to the host. Lock held on entry and on return (released during the hand-off).
    // kPieceRefused: not delivered (nothing advanced); kPieceDelivered: delivered and the packet given
    // back at once; kPieceKept: the host keeps it and HandleTransportData carries on.
    static constexpr int32_t kPieceRefused = 0;
    static constexpr int32_t kPieceDelivered = 1;
    static constexpr int32_t kPieceKept = 2;
    int32_t SendPieceLocked(uint32_t dwMediaType, uint32_t dwFlags, const uint8_t* pData, uint32_t dwLength);
    void AdvanceFrameLocked();
    void ClearAccumulatorsLocked();
    void RefreshRecordingLocked();
    bool ReadDescription(const std::u16string& basePath);
    void CloseFilesLocked();
    void Log(const char16_t* wszText, const std::u16string& detail = std::u16string());

    CStickyPtr<IPlaybackHost> m_pHost;
    SPlaybackAgentSettings m_settings;
    std::vector<uint32_t> m_monitors;
    CMutualExclusion m_mutex;

    // Recording.
    std::u16string m_directory, m_fullPath, m_name, m_extension, m_startingTimeText, m_indexTimeText;
    int32_t m_iRecordingDeviceId = 0;
    bool m_bLocalDevice = false;
    FileTime m_startingTime = 0;  // UTC
    bool m_bEncrypted = false;
    CDataFileCipher m_cipher;
    SVideoChannelInfo m_video;
    SAudioChannelInfo m_audio;
    CMemBlockPtr m_header;
    uint64_t m_qwDataSize = 0;

    // Index.
    CRecordIndexReader m_index;
    std::u16string m_indexPath;
    CFileAccess m_data;
    uint64_t m_qwEntryCount = 0;
    int64_t m_iFirstTime = 0, m_iLastTime = 0, m_iDuration = 0;
    uint64_t m_qwCurrentEntry = 0;
    SRecordIndexEntry m_current, m_next;
    uint64_t m_qwFrameNumber = 0;

    // Frame.
    std::vector<uint8_t> m_frame;
    uint32_t m_dwFrameSent = 0;  // bytes of the frame handed over so far
    uint32_t m_dwPacketCounter = 0;
    int64_t m_iLastRefreshUs = 0;

    // Pacing.
    double m_dSpeed = 1.0;
    int32_t m_iVideoFrameRate = 0, m_iVideoBitRate = 0, m_iAudioBitRate = 0;
    int64_t m_iReadAheadUs = 0;
    int64_t m_iMediaTime = 0, m_iBytes = 0, m_iPlayTime = 0, m_iIdealTime = 0, m_iLargestStep = 0;
    int64_t m_iStepCount = 0;
    int64_t m_iStopwatchStart = 0;

    // State.
    int32_t m_iState = kStateCreated;
    int32_t m_iCommandIndex = 0;
    bool m_bReposition = false, m_bReading = false, m_bPacketInFlight = false, m_bEndOfStream = false;
    bool m_bLocationPending = false;
    bool m_bFrameReady = false;  // the frame buffer holds the current frame, read and deciphered
    SDeviceLocation m_location;

    std::unique_ptr<CLocationHistoryReader> m_pLocations;
};
