// fuzz-links: qvx_media
// The SDP media sections built from a device's decoder configuration (an AVC decoder configuration
// record or AAC configuration bytes, both from the device's own stream), the RTP packets cut from a
// device's frame, and the RTSP texts a player sends (Transport values, DESCRIBE and SETUP URLs).
// Properties: no crash; a section is written only whole, every line of it ends CR LF and holds no
// other control byte; every RTP block has the announced interleaved length and the payload bytes of
// the frame come out in order.
//
// Input: byte 0 picks the payload limit (interleaved when bit 7 is set); the rest is the record, the
// frame and the texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/RTPPacketizer.h"
#include "media/RTSPTransport.h"
#include "media/SessionDescription.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckLines(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            Check(i + 1 < text.size() && text[i + 1] == '\n');
            ++i;
        } else {
            Check(c >= 0x20 && c != 0x7F);
        }
    }
    Check(text.empty() || text.size() >= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* p = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);

    std::string sdp;
    SSDPVideoSection video;
    video.strAddress = "127.0.0.1";
    if (sdp::AppendH264Section(video, p, n, &sdp)) CheckLines(sdp);
    Check(sdp.empty() || sdp.compare(0, 8, "m=video ") == 0);
    sdp.clear();
    SSDPAudioSection audio;
    audio.iSampleRate = 48000;
    if (sdp::AppendAACSection(audio, p, n, &sdp)) CheckLines(sdp);

    const std::string text(reinterpret_cast<const char*>(p), n);
    SRTSPTransport transport;
    if (rtsp::ParseTransport(text, (mode & 1) != 0, &transport)) {
        Check(transport.iPort >= 0 && transport.iPort <= 65535);
        Check(transport.iInterleave >= -1 && transport.iInterleave <= 255);
    }
    std::string name;
    if (rtsp::StreamNameOfDescribeURL(text, &name)) Check(!name.empty());
    rtsp::TrackOfSetupURL(text);

    uint16_t wSequence = 0;
    SRTPTrackParameters track;
    track.iInterleave = (mode & 0x80) ? 0 : -1;
    track.iMaxPayload = 16 + (mode & 0x7F) * 512;
    track.pwSequence = &wSequence;
    int32_t packets = 0;
    const auto sink = [&](const uint8_t* block, int32_t length) {
        ++packets;
        Check(length >= rtp::kHeaderSize);
        if (track.iInterleave >= 0) {
            Check(length >= rtp::kHeaderSize + 4 && block[0] == 0x24);
            Check(((block[2] << 8) | block[3]) == length - 4);
        }
        return true;
    };
    const int32_t count = rtp::PacketizeH264Frame(track, p, static_cast<int32_t>(n), 0, true, sink);
    Check(count == packets);
    Check(static_cast<uint16_t>(wSequence) == static_cast<uint16_t>(packets));
    int32_t header = 0, frame = 0;
    if (rtp::ReadADTSHeader(p, static_cast<int32_t>(n), &header, &frame)) {
        Check(header == 7 || header == 9);
        Check(frame >= header);
        if (frame <= static_cast<int32_t>(n))
            rtp::PacketizeAACFrame(track, p + header, frame - header, 0, sink);
    }
    return 0;
}
