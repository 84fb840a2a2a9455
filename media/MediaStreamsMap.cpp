/*
 * Keeps the live media streams in an ordered map, one per device channel, creating a stream when
 * the first target connects and erasing it when its last target leaves, its channel is disabled,
 * its device is disconnected or the map is released. One lock guards the map, and calls into
 * streams are made with it held, so the order is map first, then stream. Lookups hand out a
 * counted reference through a holder, so a stream can outlive its entry. Resources are therefore
 * released explicitly on erasure, not left to the last reference.
 */
#include "media/MediaStreamsMap.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"

namespace {

constexpr int32_t kChannelVideo = 1;
constexpr int32_t kChannelAudio = 2;
constexpr int32_t kChannelSerialPort = 13;
// Device events that end a channel's stream when their value is 0.
constexpr int32_t kEventAudioChannelEnabled = 3;
constexpr int32_t kEventSerialPortEnabled = 52;
constexpr int32_t kEventVideoChannelEnabled = 66;

}  // namespace

CMediaStreamsMap::~CMediaStreamsMap() {
    TRACE_FRAME("MSM::~");
    ReleaseAll();
}

// Streams take the owner when Connect creates them, so those already in the map keep the one they
// have.
void CMediaStreamsMap::SetOwner(IMediaRelayCore* pOwner) {
    CMutualExclusionLock lock(m_lock);
    m_pOwner = pOwner;
}

CMediaStream* CMediaStreamsMap::GetMediaStream(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder) {
    TRACE_FRAME("MSM::GMS");
    CMutualExclusionLock lock(m_lock);
    const auto position = m_map.find(key);
    // The holder takes its reference while the lock is held; after that another thread may erase
    // the entry without destroying the stream under the caller.
    holder = position == m_map.end() ? nullptr : position->second.Get();
    return holder.Get();
}

// False means only that the lock was not had within the wait, and the holder is then untouched.
// True with a null holder means there is no such stream.
bool CMediaStreamsMap::GetMediaStreamNoWait(const SMediaStreamKey& key, CStickyPtr<CMediaStream>& holder,
                                            uint32_t dwWaitMs) {
    CMutualExclusionLock lock(m_lock, dwWaitMs);
    if (!lock.IsLocked()) return false;
    const auto position = m_map.find(key);
    holder = position == m_map.end() ? nullptr : position->second.Get();
    return true;
}

uint32_t CMediaStreamsMap::CopyElementaryStreamHeader(const SMediaStreamKey& key, int32_t i,
                                                      CMemBlockPtr& block) {
    TRACE_FRAME("MSM::CESH");
    if (CMediaStream* pDelivering = CMediaStream::GetDeliveringStream()) {
        // This thread holds the delivering stream's lock, which comes after the map's: waiting for the
        // map's lock here, or for another stream's, could wait forever for a thread that holds the
        // map's lock and waits for the delivering stream.
        if (pDelivering->GetKey() == key) return pDelivering->CopyElementaryStreamHeader(i, block);
        // The map's lock is already released when the header is copied, so this reference keeps
        // the stream alive. A result of 0 here can also mean that a lock was busy, not only that
        // the header is unknown.
        CStickyPtr<CMediaStream> other;
        if (!GetMediaStreamNoWait(key, other) || !other) return 0;
        return other->CopyElementaryStreamHeaderNoWait(i, block);
    }
    CMutualExclusionLock lock(m_lock);
    const auto position = m_map.find(key);
    return position == m_map.end() ? 0 : position->second->CopyElementaryStreamHeader(i, block);
}

// Returns the pointer that `holder` keeps counted, or null when a new stream would exceed the
// limit. For a stream that already exists, `pLogger` and `llMaxPacketAgeUs` are ignored.
CMediaStream* CMediaStreamsMap::Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                        bool* pbStreamHadNoTarget, bool* pbSetWasEmpty, IXMLLogger* pLogger,
                                        int64_t llMaxPacketAgeUs, CStickyPtr<CMediaStream>& holder) {
    TRACE_FRAME("MSM::Con");
    CMutualExclusionLock lock(m_lock);
    if (pbStreamHadNoTarget) *pbStreamHadNoTarget = false;
    if (pbSetWasEmpty) *pbSetWasEmpty = false;
    auto position = m_map.find(key);
    if (position != m_map.end()) {
        // Has to be read before AddTarget below, which would make the count nonzero.
        if (pbStreamHadNoTarget) *pbStreamHadNoTarget = position->second->GetTotalTargets() == 0;
    } else {
        // The limit applies to new keys only: a full map still accepts further targets on the
        // streams it has.
        if (m_map.size() >= kMaxStreams) {
            holder = nullptr;
            return nullptr;
        }
        CStickyPtr<CMediaStream> stream = MakeSticky<CMediaStream>();
        // Owner and key must be set before LookupCodecs and UpdatePacketsManager, which ask the
        // owner about this channel. The entry is added last, so the map never shows a half set-up
        // stream.
        stream->SetOwner(m_pOwner);
        stream->SetLogger(pLogger);
        stream->SetMaximumPacketAge(llMaxPacketAgeUs);
        stream->SetKey(key);
        stream->LookupCodecs();
        stream->UpdatePacketsManager();
        if (m_pOwner) stream->SetScheduler(m_pOwner->GetTaskScheduler());
        position = m_map.emplace(key, std::move(stream)).first;
        if (pbStreamHadNoTarget) *pbStreamHadNoTarget = true;
    }
    // A target that is already present is refused without effect, and the caller still gets the
    // stream.
    position->second->AddTarget(target, pbSetWasEmpty);
    holder = position->second.Get();
    return holder.Get();
}

// The caller holds the map's lock. The reference is moved out first so that the stream survives
// the removal of its entry and can release its packets, requests and owner even while other
// holders still refer to it. Returning the next position lets loops erase as they walk.
CMediaStreamsMap::Map::iterator CMediaStreamsMap::Erase(Map::iterator position) {
    CStickyPtr<CMediaStream> stream = std::move(position->second);
    const auto next = m_map.erase(position);
    stream->ReleaseResources();
    return next;  // the map's reference goes with `stream`
}

// The caller holds the map's lock. False covers both an unknown key and a stream that had no
// targets; the latter is still erased.
bool CMediaStreamsMap::EraseStream(const SMediaStreamKey& key) {
    const auto position = m_map.find(key);
    if (position == m_map.end()) return false;
    const bool bHadTargets = !position->second->HasNoTargets();
    Erase(position);
    return bHadTargets;
}

void CMediaStreamsMap::DisconnectTarget(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                                        bool* pbStreamHasNoTarget, bool* pbSetNowEmpty) {
    TRACE_FRAME("MSM::DT");
    CMutualExclusionLock lock(m_lock);
    // An unknown stream counts as having no target; `pbSetNowEmpty` is left untouched in that
    // case.
    if (pbStreamHasNoTarget) *pbStreamHasNoTarget = true;
    const auto position = m_map.find(key);
    if (position == m_map.end()) return;
    if (position->second->RemoveTarget(target, pbSetNowEmpty) == 0) {
        // Nothing was removed, so the stream stays and is not reported as emptied. With two
        // targets, removing the first also gives false through the path below; removing the second
        // gives true and erases the stream.
        if (pbStreamHasNoTarget) *pbStreamHasNoTarget = false;
        return;
    }
    const bool bEmpty = position->second->HasNoTargets();
    if (pbStreamHasNoTarget) *pbStreamHasNoTarget = bEmpty;
    if (bEmpty) Erase(position);
}

// `keys` receives only the streams this call erased, not those that merely lost the target and
// still have others. `deviceID` matters only when `bOneDevice` is set.
void CMediaStreamsMap::DisconnectTargetWhere(const SMediaStreamTarget& target, bool bOneDevice,
                                             int32_t deviceID, KeyList& keys) {
    CMutualExclusionLock lock(m_lock);
    keys.clear();
    for (auto position = m_map.begin(); position != m_map.end();) {
        if (bOneDevice && position->first.DeviceID != deviceID) {
            ++position;
            continue;
        }
        bool bSetEmpty = false;
        if (position->second->RemoveTarget(target, &bSetEmpty) > 0 && position->second->HasNoTargets()) {
            // The key is copied before Erase destroys the entry that holds it.
            keys.push_back(position->first);
            position = Erase(position);
        } else {
            ++position;
        }
    }
}

void CMediaStreamsMap::DisconnectTargetFromAllStreams(const SMediaStreamTarget& target, KeyList& keys) {
    TRACE_FRAME("MSM::DTFAS");
    DisconnectTargetWhere(target, false, 0, keys);
}

void CMediaStreamsMap::DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t deviceID,
                                              KeyList& keys) {
    TRACE_FRAME("MSM::DTD");
    DisconnectTargetWhere(target, true, deviceID, keys);
}

// Erases the device's streams even when they still have targets. The search key uses the lowest
// type and index, so it lands at or before the device's first stream.
void CMediaStreamsMap::DisconnectDevice(int32_t deviceID) {
    TRACE_FRAME("MSM::DD");
    CMutualExclusionLock lock(m_lock);
    // The device's streams are one run of the map: keys order by device first.
    auto position = m_map.lower_bound(SMediaStreamKey{deviceID, INT32_MIN, INT32_MIN});
    while (position != m_map.end() && position->first.DeviceID == deviceID) position = Erase(position);
}

void CMediaStreamsMap::AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("MSM::ACDE");
    CMutualExclusionLock lock(m_lock);
    // Only value 0 ends a stream. For example, type 66 with value 0 and index 2 from device 7
    // erases the stream {7, 1, 2}.
    if (m_map.empty() || event.Value != 0) return;
    int32_t channelType = 0;
    if (event.Type == kEventAudioChannelEnabled)
        channelType = kChannelAudio;
    else if (event.Type == kEventSerialPortEnabled)
        channelType = kChannelSerialPort;
    else if (event.Type == kEventVideoChannelEnabled)
        channelType = kChannelVideo;
    else
        return;
    EraseStream({event.DeviceID, channelType, event.Index});
}

void CMediaStreamsMap::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                                 IMediaDeviceChannels* pChannels, bool bSendRequests) {
    TRACE_FRAME("MSM::ACDS");
    CMutualExclusionLock lock(m_lock);
    if (m_map.empty()) return;  // the usual case on a relay: no command is even made
    // Filled under the lock but declared outside the block, because the commands are sent after
    // the lock is released.
    SCaptureDeviceCommand commands[2];
    {
        const int32_t deviceID = status.DeviceID;
        for (int32_t k = 0; k < 2; ++k) {
            const bool bVideo = k == 0;
            const int32_t channelType = bVideo ? kChannelVideo : kChannelAudio;
            const size_t count = bVideo ? status.VideoChannels.size() : status.AudioChannels.size();
            SCaptureDeviceCommand& command = commands[k];
            command.Type = kCommandStartStreamingMultipleChannels;
            command.DeviceID = deviceID;
            command.MediaType = channelType;  // media type 1 video, 2 audio
            // The bound on `n` keeps the cast to a 32-bit index valid. Streams whose index lies
            // beyond the reported channels are not touched.
            for (size_t n = 0; n < count && n <= INT32_MAX; ++n) {
                const auto i = static_cast<int32_t>(n);
                const SMediaStreamKey key{deviceID, channelType, i};
                const bool bEnabled =
                    bVideo ? status.IsVideoChannelEnabled(i) : status.IsAudioChannelEnabled(i);
                // A disabled channel loses its stream, targets or not; an enabled one is listed
                // only if it has a stream. With channel 0 enabled and streamed, 1 disabled, and 2
                // enabled without a stream, the command lists just 0.
                if (!bEnabled)
                    EraseStream(key);
                else if (bSendRequests && m_map.count(key) != 0)
                    command.Indices.push_back(i);
            }
        }
    }
    // A connection's locks come before the map's in the lock order, so fetching the connection and
    // sending on it with the map locked could deadlock.
    lock.Unlock();
    if (!pChannels || (commands[0].Indices.empty() && commands[1].Indices.empty())) return;
    CStickyPtr<IMediaConnection> connection;
    // The returned reference is already counted, so it is attached rather than counted again.
    connection.Attach(pChannels->GetDefaultConnection(status.DeviceID));
    if (!connection) return;
    for (SCaptureDeviceCommand& command : commands)
        if (!command.Indices.empty()) connection->SendXMLMessage(command, 0);
}

int32_t CMediaStreamsMap::GetDeviceStreamsStatus(int32_t deviceID, KeyList& keys) {
    TRACE_FRAME("MSM::GDSS");
    CMutualExclusionLock lock(m_lock);
    keys.clear();
    // The keys come out ordered by channel type, then index.
    for (auto position = m_map.lower_bound(SMediaStreamKey{deviceID, INT32_MIN, INT32_MIN});
         position != m_map.end() && position->first.DeviceID == deviceID; ++position)
        keys.push_back(position->first);
    return static_cast<int32_t>(keys.size());
}

void CMediaStreamsMap::HandlePerSecondCounters() {
    TRACE_FRAME("MSM::HPSC");
    CMutualExclusionLock lock(m_lock);
    // Each call shifts every stream's current count into its previous-second slot, so the figures
    // are per second only if the calls come once a second.
    for (auto& [key, stream] : m_map) stream->NextSecond();
}

void CMediaStreamsMap::ReleaseAll() {
    TRACE_FRAME("MSM::RA");
    CMutualExclusionLock lock(m_lock);
    for (auto position = m_map.begin(); position != m_map.end();) position = Erase(position);
}

// The size may already have changed when the caller reads it, since the lock is released on
// return.
size_t CMediaStreamsMap::GetSize() {
    CMutualExclusionLock lock(m_lock);
    return m_map.size();
}
