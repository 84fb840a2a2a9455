#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "media/MediaStream.h"
#include "media/MediaStreamServices.h"

class CCaptureDeviceStatus;
class CMemBlockPtr;
struct SCaptureDeviceEvent;

// The relay server core's register of live media streams, one per device channel (device id, channel
// type, channel index). It creates a stream when the first target of a channel connects, finds streams
// for the packet path, removes targets and streams, follows device status changes and events, and
// drives the streams' per-second counters.
//
// Thread-safe: every operation takes the map's lock for its whole run, except that
// AcceptCaptureDeviceStatus sends its commands after leaving it and CopyElementaryStreamHeader never
// waits for it inside a stream's delivery. Lock order: the map's lock, then a
// stream's. Lookups hand out counted references; the packet path works on the stream outside the map
// lock. An erased stream's resources are released at once (its kept packets go back to the pool), and
// the map's reference is dropped.
class CMediaStreamsMap {
  public:
    using KeyList = std::vector<SMediaStreamKey>;

    static constexpr size_t kMaxStreams = 4096;  // streams at once; Connect refuses more

    CMediaStreamsMap() = default;
    // Releases every stream (ReleaseAll).
    ~CMediaStreamsMap();
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    // The owner new streams get, and whose task scheduler they use. Not counted: the owner owns the
    // map and outlives it. Set before the first Connect.
    void SetOwner(IMediaRelayCore* pOwner);

    // The stream of `key`, counted into `holder` (whose old content is released), or null.
    CMediaStream* GetMediaStream(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder);
    // As GetMediaStream, for a caller that may hold a stream's lock: waits for the map's lock at most
    // `dwWaitMs` milliseconds (0: not at all), so that a thread that holds the map's lock and waits for
    // that stream is never waited for long. False when the lock stayed busy (holder untouched); true
    // otherwise, with the stream or null in `holder`.
    bool GetMediaStreamNoWait(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder,
                              uint32_t dwWaitMs = 0);
    // CMediaStream::CopyElementaryStreamHeader of the stream of `key`; 0 when there is none. Inside a
    // stream's delivery (the distribution, which holds that stream's lock) it never waits: the
    // delivering stream's own header is copied directly, and another stream's header is 0 while the
    // map's lock or that stream's is busy (the distribution asks again with a later packet).
    uint32_t CopyElementaryStreamHeader(const SMediaStreamKey& key, int32_t i, CMemBlockPtr& block);

    // Adds `target` to the stream of `key`, creating the stream (with `pLogger` and the maximum packet
    // age `llMaxPacketAgeUs`) when there is none. `pbStreamHadNoTarget`: the stream had no target
    // before; `pbSetWasEmpty`: the target's set was empty. Returns the stream, counted into `holder`;
    // null (holder emptied, flags false) when the map already holds kMaxStreams streams.
    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                          bool* pbStreamHadNoTarget, bool* pbSetWasEmpty, IXMLLogger* pLogger,
                          int64_t llMaxPacketAgeUs, CStickyPtr<CMediaStream>& holder);
    // Removes `target` from the stream of `key`; a stream left without targets is erased.
    // `pbStreamHasNoTarget`: true when there is no stream, or it has no target now (false when the
    // target was not there); `pbSetNowEmpty`: the target's set is empty now.
    void DisconnectTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                          bool* pbStreamHasNoTarget, bool* pbSetNowEmpty);
    // Removes `target` from every stream (of device `deviceID` only, for DisconnectTargetDevice); the
    // keys of the streams it leaves without targets, which are erased, are listed in `keys` (emptied
    // first).
    void DisconnectTargetFromAllStreams(const SMediaStreamTarget& target, KeyList& keys);
    void DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t deviceID, KeyList& keys);
    // Erases every stream of the device.
    void DisconnectDevice(int32_t deviceID);

    // An event of value 0 and type 3 (audio channel), 52 (serial port) or 66 (video channel) disabled
    // ends the stream of that channel (types 2, 13 and 1). Other events change nothing.
    void AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    // Erases the streams of the video and audio channels the status shows disabled; with
    // `bSendRequests`, asks the device again (one type-46 command per media type, on the device's
    // default connection found through `pChannels`) for the enabled channels that have streams.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status, IMediaDeviceChannels* pChannels,
                                   bool bSendRequests);

    // Lists the keys of the device's streams in `keys` (emptied first); returns how many.
    int32_t GetDeviceStreamsStatus(int32_t deviceID, KeyList& keys);
    // Once a second: every stream's NextSecond.
    void HandlePerSecondCounters();
    // Releases every stream and empties the map.
    void ReleaseAll();
    size_t GetSize();

  private:
    using Map = std::map<SMediaStreamKey, CStickyPtr<CMediaStream>>;

    // With the lock held: erases the entry at `position` (releasing the stream's resources and the
    // map's reference) and returns the next one.
    Map::iterator Erase(Map::iterator position);
    // With the lock held: erases the stream of `key`; returns whether it had targets (false when none).
    bool EraseStream(const SMediaStreamKey& key);
    void DisconnectTargetWhere(const SMediaStreamTarget& target, bool bOneDevice, int32_t deviceID,
                               KeyList& keys);

    CMutualExclusion m_lock;
    Map m_map;
    IMediaRelayCore* m_pOwner = nullptr;
};
