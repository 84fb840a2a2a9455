#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "records/BinaryPacketInfo.h"
#include "records/MediaRecorderConfiguration.h"

class IScheduler;
class IXMLLogger;
struct SBinaryPacketFields;
struct SMonitorMessage;

// What the playback agents need of the relay server that owns them: its schedulers and clock, the
// storage roots and the recordings' cipher key, pool packets, and the delivery of playback packets,
// location lists and monitor messages to the monitors that asked. The relay server implements it above
// this layer; once it is released every operation answers "nothing" (null, false, empty), so an agent
// that outlives it (a packet still in flight) does no harm. Every operation may be called from any thread.
class IPlaybackHost : public virtual ISticky {
  public:
    // The scheduler that reads recordings and the one that sends packets (not counted; null once the
    // server is released).
    virtual IScheduler* GetPlaybackStorageScheduler() = 0;
    virtual IScheduler* GetPlaybackTaskScheduler() = 0;
    // The server's logger (not counted; null: none).
    virtual IXMLLogger* GetPlaybackLogger() = 0;
    // A monotonic clock in microseconds (pacing reads it).
    virtual int64_t GetPlaybackClock() = 0;
    // The root folder of a storage purpose (1 recordings, 3 downloads); "" when it has none.
    virtual std::u16string GetPlaybackRoot(int32_t iPurpose) = 0;
    // The recordings' cipher setting (the recorder configuration's "qvx:Encryption").
    virtual SEncryptionInfo GetPlaybackEncryption() = 0;
    // The folder of the recordings of `iDeviceId` for a local calendar time, below the root of
    // `iPurpose` (with its trailing separator); "" when there is none.
    virtual std::u16string GetRecordingFolderForTime(int32_t iPurpose, int32_t iDeviceId,
                                                     const struct SDateTime& localTime) = 0;
    // The current local calendar time.
    virtual void GetPlaybackLocalTime(struct SDateTime* pTime) = 0;
    // A packet of the server's pool for one playback piece, and its way back; null when the pool is empty.
    virtual SBinaryPacketFields* AllocatePlaybackPacket() = 0;
    virtual void ReturnPlaybackPacket(SBinaryPacketFields* pPacket) = 0;
    // Whether the monitor may take playback data now (mode 1 local handler, 2 monitor channel).
    virtual bool IsMonitorAllowedForPlayback(int32_t iMonitorId, int32_t iMode) = 0;
    // Hands a built playback packet (types 6, 7, 38) or location list (type 32) to the first monitor
    // of `info`. False: not delivered. `bReturnToPool` false: the server keeps the packet and tells its
    // sent handler when it went out; true: the packet is the caller's again (delivered or not).
    virtual bool SendPlaybackPacket(const SPlaybackPacketInfo& info, int32_t iMode,
                                    SBinaryPacketFields* pPacket, bool& bReturnToPool) = 0;
    virtual bool SendPlaybackList(const SPlaybackLocationInfo& info, int32_t iMode,
                                  SBinaryPacketFields* pPacket, bool& bReturnToPool) = 0;
    // Sends a monitor message ("Playback Initialization", "Abstract Playback Not Found") to the
    // monitors of its chain.
    virtual bool DistributePlaybackMessage(const SMonitorMessage& message) = 0;

  protected:
    ~IPlaybackHost() override = default;
};
