#pragma once
// Small synthetic media for the writer tests, made by ffmpeg (lavfi testsrc and sine, one second or
// less) and cut into the packets a device sends: H.264 NAL units with 4-byte start codes (parameter
// sets flagged 0x10, IDR slices 0x08) and AAC ADTS frames; plus the decoder configurations the relay
// core would hand out (AVC configuration record, AAC audio specific configuration). And ffprobe's view
// of a file.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SSyntheticPacket {
    int32_t type = 0;  // 1 video, 2 audio
    int64_t time = 0;  // microseconds
    uint32_t flags = 0;
    std::string bytes;
};

struct SSyntheticVideo {
    std::vector<SSyntheticPacket> packets;  // parameter sets, then slices, in decoding order
    std::vector<uint8_t> avcC;
    int frames = 0;
    std::string error;  // set when the media could not be made
};

struct SSyntheticAudio {
    std::vector<SSyntheticPacket> packets;  // one ADTS frame each
    std::vector<uint8_t> asc;
    int frames = 0;
    std::string error;
};

// `frames` frames of width x height at `fps`, baseline profile without B-frames, key frame every
// `gop` frames; times from `startTime` µs. Made in `dir`.
SSyntheticVideo MakeH264(const std::string& dir, int width, int height, int fps, int frames, int gop,
                         int64_t startTime = 0);
// `seconds` of a 440 Hz tone as AAC-LC ADTS at `sampleRate`, mono; frame times from `startTime` µs,
// 1024 samples apart.
SSyntheticAudio MakeAac(const std::string& dir, int sampleRate, double seconds, int64_t startTime = 0);
// Merges packets of both kinds in time order (video first at equal times).
std::vector<SSyntheticPacket> MergeByTime(const std::vector<SSyntheticPacket>& a,
                                          const std::vector<SSyntheticPacket>& b);

// ffprobe's flat view of `path` ("streams.stream.0.codec_name" -> "h264", "format.duration" -> ...),
// with frames counted. `format` forces the input format (empty: probe). Empty when ffprobe fails.
std::map<std::string, std::string> Probe(const std::string& path, const std::string& format = "");
// What `ffmpeg -v error -i path -f null -` reports (empty when it decodes without error); a failure to
// run it is reported too.
std::string DecodeErrors(const std::string& path, const std::string& format = "");
