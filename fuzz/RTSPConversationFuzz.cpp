// fuzz-links: qvx_server
// RTSP requests from a player into a real connection context and a real relay manager with one local
// device (one video and one audio channel), in chunks of any size; then the device's stream delivers
// an H.264 key frame and an AAC frame, so that whatever guest the requests made gets its SDP answer
// and RTP packets by the transport they chose. Properties: no crash or sanitizer report; everything
// the server writes on the conversation is RTSP answers ("RTSP/1.0 ") or interleaved RTP blocks ("$"
// with a length that stays inside what was written); the conversation's guests go with it.
//
// Input: byte 0 picks the chunk size (1 to 64, or everything at once when 0); the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "media/GuestMonitorChannelsMap.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "platform/Wait.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/server/doubles/FakeDeviceHandler.h"

namespace {

constexpr int32_t kDevice = 5;

void Check(bool condition) {
    if (!condition) std::abort();
}

CMessagingProtocolManagement& Manager() {
    static CStickyPtr<FakeDeviceHandler> device = [] {
        CStickyPtr<FakeDeviceHandler> made = MakeSticky<FakeDeviceHandler>(kDevice);
        SVideoChannelStatus video;
        video.Encoders[0].FrameRate = 25;
        video.Encoders[0].Bitrate = 100000;
        video.Encoders[0].CompressionAlgorithm = 7;
        made->status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.SampleRate = 8000;
        audio.CompressionAlgorithm = 5;
        made->status.AudioChannels.push_back(audio);
        return made;
    }();
    static CStickyPtr<CMessagingProtocolManagement> manager = [] {
        CStickyPtr<CMessagingProtocolManagement> made = MakeSticky<CMessagingProtocolManagement>();
        made->Initialize();
        made->SetNetworkTimeEnabled(false);
        made->RegisterCaptureDeviceHandler(device.Get());
        return made;
    }();
    return *manager;
}

// One whole frame of `type` through the stream (headers learned) and the guest distribution.
void Deliver(CMessagingProtocolManagement& manager, int32_t type, const std::vector<uint8_t>& payload,
             uint32_t index, uint32_t flags) {
    CStickyPtr<CMediaStream> stream;
    if (manager.GetMediaStreamsMap()->GetMediaStream({kDevice, type, 0}, stream) == nullptr) return;
    SMediaPacketInfo info;
    info.m_dwDeviceID = kDevice;
    info.m_dwMediaType = static_cast<uint32_t>(type);
    info.m_dwIndex = index;
    info.m_dwFlags = flags;
    info.m_qwTimestamp = 1'000'000 + index * 40'000ULL;
    info.m_pPayload = payload.data();
    info.m_dwPayloadLength = static_cast<uint32_t>(payload.size());
    if (SBinaryPacketFields* packet = manager.AllocateBinaryPacket(static_cast<uint32_t>(type))) {
        if (!stream->Update(info, packet, nullptr)) manager.ReturnPacketToPool(packet);
    }
    SMediaStreamStatistics statistics;
    stream->GetStatistics(statistics);
    manager.DistributeGuestDeviceMedia(stream.Get(), info, statistics.Targets);
}

// The written bytes are RTSP answers and interleaved blocks only.
void CheckSent(const std::string& sent) {
    size_t at = 0;
    while (at < sent.size()) {
        if (sent[at] == '$') {
            Check(at + 4 <= sent.size());
            const size_t length =
                (static_cast<uint8_t>(sent[at + 2]) << 8) | static_cast<uint8_t>(sent[at + 3]);
            Check(at + 4 + length <= sent.size());
            at += 4 + length;
            continue;
        }
        Check(sent.compare(at, 9, "RTSP/1.0 ") == 0);
        const size_t end = sent.find("\r\n\r\n", at);
        Check(end != std::string::npos);
        size_t body = 0;
        const size_t lengthAt = sent.find("Content-Length: ", at);
        if (lengthAt != std::string::npos && lengthAt < end)
            body = std::strtoul(sent.c_str() + lengthAt + 16, nullptr, 10);
        at = end + 4 + body;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = data[0] % 65;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    CMessagingProtocolManagement& manager = Manager();

    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.1", "127.0.0.1", 5555, false,
                                          nullptr, nullptr, cfUnknown, false);
        manager.InsertConnectionContext(context.Get());
        const size_t step = chunk == 0 ? (stream.empty() ? 1 : stream.size()) : chunk;
        for (size_t at = 0; at < stream.size(); at += step) {
            connection.AddInput(stream.substr(at, step));
            context->Lock(INFINITE);
            context->Converse();
            context->Unlock();
        }
        const std::vector<uint8_t> key = {0, 0, 0, 1,    0x67, 0x42, 0xC0, 0x1E, 0xDA,
                                          0, 0, 0, 1,    0x68, 0xCE, 0x3C, 0x80, 0,
                                          0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        std::vector<uint8_t> adts = {0xFF, 0xF1, 0x6C, 0x40, 0x02, 0x1F, 0xFC};
        adts.resize(16, 0x21);
        for (uint32_t i = 0; i < 3; ++i) {
            Deliver(manager, 1, key, i, 0x01 | 0x02 | 0x08 | 0x10);
            Deliver(manager, 2, adts, i, 0x01 | 0x02);
        }
        CheckSent(connection.Sent());
        manager.HandleConnectionTermination(context.Get());
        context->Disconnect();
        Check(manager.GetConversationGuestId(context.Get()) == 0);
    }
    Check(manager.GetGuestMonitorChannelsMap()->GetCount() == 0);
    return 0;
}
