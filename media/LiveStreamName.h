#pragma once
#include <cstdint>
#include <string_view>

// A live stream name as players ask for it: "_"-separated parts "device_<id>", "camera_<n>" (video
// channel n, from 1) and "mic_<n>" (audio channel n, from 1), in any order; the parts "tcp", "udp"
// and "no_multicast" are options; unknown parts are passed over. Compared without regard to case.
struct SLiveStreamName {
    int32_t m_iDeviceId = 0;
    int32_t m_iVideoIndex = -1;  // from 0; -1 none
    int32_t m_iAudioIndex = -1;
    int32_t m_iTransport = 0;  // 1 "tcp", 2 "udp", 0 not given
    bool m_bMulticastAllowed = true;
};

// The stream name a player's play path or request names: the text before the first "?". Players
// append a query (a token, a cache breaker) that names no other stream.
std::string_view LiveStreamNameOfPlayPath(std::string_view path);

// Parses `name`. False when it names no device (an id above 0) or neither a camera nor a microphone,
// or a number is malformed or out of range (ids and channel numbers up to 2^31 - 1).
bool ParseLiveStreamName(std::string_view name, SLiveStreamName* pName);
