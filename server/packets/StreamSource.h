#pragma once
#include <cstdint>

// The source a player asks for by name, e.g. "device_12_camera_1_tcp": a device, its camera and
// microphone, multicast and transport. Filled by CMessagingProtocolManagement::
// ParseStreamSourceIdentifier; the caller sets the defaults first (an item absent from the name
// leaves its field as it was).
struct SStreamSource {
    static constexpr uint32_t kTransportTCP = 1;
    static constexpr uint32_t kTransportUDP = 2;

    uint32_t dwDeviceId = 0;         // "device_<1 to 10 digits>"
    int32_t iVideoChannelIndex = 0;  // "camera_<1 to 9 digits>": camera number - 1
    int32_t iAudioChannelIndex = 0;  // "mic_<1 to 9 digits>": microphone number - 1
    uint32_t dwMulticast = 1;        // "no_multicast" sets 0
    uint32_t dwTransport = 0;        // "tcp" 1, "udp" 2
};
