#pragma once
// What the manager's guest-monitor files share: the manager's guest state and the stream-name parser.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "server/MessagingProtocolManagement.h"

// The manager's guest state: the map and, per conversation (by context id), its guest id (the RTSP
// session id). `mutex` guards the two containers; it is taken alone.
struct CMessagingProtocolManagement::SGuestState {
    std::unique_ptr<CGuestMonitorChannelsMap> pMap;
    CMutualExclusion mutex;
    std::map<uint32_t, int32_t> conversationGuests;
    std::vector<int32_t> replacedGuests;
    std::map<uint32_t, int32_t> conversationRequests;  // RTSP requests per conversation
    // A run of the guest housekeeping is queued (or running and about to queue the next). It runs while
    // guests exist: the first guest after a time without any starts it again.
    std::atomic<bool> bHousekeepingQueued{false};
};

// A guest stream name: "_"-separated parts "device" + id, "camera" + n (video index n - 1), "mic" + n
// (audio index n - 1), "tcp" / "udp" (transport 1 / 2), "no" + "multicast".
struct SGuestStreamName {
    int32_t iDeviceId = 0;
    int32_t iVideoIndex = -1;
    int32_t iAudioIndex = -1;
    int32_t iTransport = 0;
    bool bMulticastAllowed = true;
};

// Parses `strName` (already lower-cased); false for an unknown part or a malformed number.
bool ParseGuestStreamName(const std::string& strName, SGuestStreamName* pName);

// Adds (`bStart`) or removes the guest as a target of kind 2 of its device's video and audio streams
// in the manager's media streams map. False when the manager has no streams map.
bool JoinGuestStreams(CMessagingProtocolManagement* pManager, CGuestMonitorChannel* pChannel, bool bStart);

// The manager's media streams map (not counted), or null when it has none.
class CMediaStreamsMap* GetGuestMediaStreams(CMessagingProtocolManagement* pManager);

// The RTP payload type of a codec number (PCMA 8, PCMU/G711 0, PCM 10, AAC 96, JPEG 26, H264 97,
// VP8 98, VP9 99, HEVC 100); 96 for an unknown audio codec, 97 for unknown video.
int32_t PayloadTypeOfCodec(int32_t iCodec, bool bAudio);
