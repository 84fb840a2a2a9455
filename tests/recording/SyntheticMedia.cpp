/*
 * Generates test media by running ffmpeg and takes the resulting streams apart into timed packets.
 * MakeH264 cuts its stream with SplitAnnexB and MakeAac walks the ADTS headers; both also build
 * the decoder configuration from the bytes they find. MergeByTime interleaves the two lists, and
 * Probe and DecodeErrors run the tools on a finished file to check it. Failures are returned as an
 * error text, an empty map or a message, so callers must look at these before using the result.
 */
#include "tests/recording/SyntheticMedia.h"

#include <algorithm>

#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

std::string Run(const std::string& command, int* exitCode) {
    const SShellResult result = RunShellWithInput(command, "", 60);
    *exitCode = result.exitCode;
    return result.output;
}

// Splits an Annex B stream at its start codes (3 or 4 bytes); each unit is returned without it.
std::vector<std::string> SplitAnnexB(const std::string& stream) {
    std::vector<std::string> units;
    size_t i = 0;
    // Stays npos until the first start code, so bytes before it belong to no unit and are dropped.
    size_t start = std::string::npos;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                // A 4-byte start code is matched at its second zero, which leaves its first zero
                // at the end of the previous unit. For 65 88 00 00 00 01 the match is at 3 and the
                // unit shrinks to 65 88. Nothing real is lost, as a NAL unit never ends in a zero
                // byte.
                size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;
                units.push_back(stream.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < stream.size()) units.push_back(stream.substr(start));
    return units;
}

}  // namespace

SSyntheticVideo MakeH264(const std::string& dir, int width, int height, int fps, int frames, int gop,
                         int64_t startTime) {
    SSyntheticVideo video;
    const std::string path = dir + "/synthetic.h264";
    // Frames are counted by slice units below, so each picture must be a single slice: hence one
    // thread and no sliced threads. Equal key frame limits and scenecut=0 keep key frames exactly
    // `gop` apart, and without B-frames decoding order is also display order.
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=" + std::to_string(fps) + " -frames:v " + std::to_string(frames) +
        " -c:v libx264 -profile:v baseline -bf 0 -g " + std::to_string(gop) +
        " -x264-params keyint_min=" + std::to_string(gop) +
        ":scenecut=0:sliced-threads=0:threads=1 -pix_fmt yuv420p -f h264 " + path;
    int exitCode = 0;
    Run(command, &exitCode);
    if (exitCode != 0) {
        video.error = "ffmpeg failed: " + command;
        return video;
    }
    const std::string stream = ReadBytesFromFile(path);
    std::string sps, pps;
    int frame = 0;
    for (const std::string& unit : SplitAnnexB(stream)) {
        if (unit.empty()) continue;
        // The low five bits of the first byte are the NAL unit type: 7 and 8 are the sequence and
        // picture parameter sets, 5 an IDR slice, 1 any other slice.
        const int nalType = unit[0] & 0x1F;
        SSyntheticPacket packet;
        packet.type = 1;
        // The length 4 is needed because the literal starts with a NUL and would otherwise give an
        // empty string.
        packet.bytes = std::string("\0\0\0\1", 4) + unit;
        // Computed from the frame number, so rounding does not add up: at 30 fps frames 1 and 3
        // are at 33333 and 100000. Parameter sets do not advance the count and share the time of
        // the slice after them.
        packet.time = startTime + static_cast<int64_t>(frame) * 1'000'000 / fps;
        if (nalType == 7 || nalType == 8) {
            packet.flags = 0x10 | 0x03;
            (nalType == 7 ? sps : pps) = unit;
        } else if (nalType == 5 || nalType == 1) {
            packet.flags = 0x03 | (nalType == 5 ? 0x08 : 0);
            ++frame;
        } else {
            continue;  // SEI and delimiters: devices send frames and parameter sets only
        }
        video.packets.push_back(packet);
    }
    video.frames = frame;
    // The configuration record copies bytes 1 to 3 of the sequence parameter set, so it needs at
    // least four.
    if (sps.size() < 4 || pps.empty()) {
        video.error = "no parameter sets";
        return video;
    }
    // Version 1, then profile, compatibility and level. 0xFF stands for 4-byte NAL lengths and
    // 0xE1 for one sequence parameter set, each with its reserved bits set. The set follows behind
    // a 16-bit big-endian length: 23 bytes give 00 17.
    video.avcC = {
        1,   static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]), static_cast<uint8_t>(sps[3]), 0xFF,
        0xE1};
    video.avcC.push_back(static_cast<uint8_t>(sps.size() >> 8));
    video.avcC.push_back(static_cast<uint8_t>(sps.size()));
    video.avcC.insert(video.avcC.end(), sps.begin(), sps.end());
    video.avcC.push_back(1);
    video.avcC.push_back(static_cast<uint8_t>(pps.size() >> 8));
    video.avcC.push_back(static_cast<uint8_t>(pps.size()));
    video.avcC.insert(video.avcC.end(), pps.begin(), pps.end());
    return video;
}

SSyntheticAudio MakeAac(const std::string& dir, int sampleRate, double seconds, int64_t startTime) {
    SSyntheticAudio audio;
    const std::string path = dir + "/synthetic.aac";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                                std::to_string(sampleRate) + ":duration=" + std::to_string(seconds) +
                                " -c:a aac -ac 1 -b:a 32k -f adts " + path;
    int exitCode = 0;
    Run(command, &exitCode);
    if (exitCode != 0) {
        audio.error = "ffmpeg failed: " + command;
        return audio;
    }
    const std::string stream = ReadBytesFromFile(path);
    size_t offset = 0;
    int frame = 0;
    while (offset + 7 <= stream.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + offset);
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) break;
        // The 13-bit frame length includes the header and is spread over three bytes: 40 17 FF
        // gives 0 + 184 + 7 = 191. A length below 7 ends the loop, as 0 would never move the
        // offset on.
        const size_t length = ((p[3] & 3u) << 11) | (p[4] << 3) | (p[5] >> 5);
        if (length < 7 || offset + length > stream.size()) break;
        if (audio.asc.empty()) {
            const int objectType = (p[2] >> 6) + 1;
            const int frequencyIndex = (p[2] >> 2) & 0x0F;
            const int channels = ((p[2] & 1) << 2) | (p[3] >> 6);
            // Packs five bits of object type, four of frequency index and four of channels above
            // three zero bits. AAC-LC (2) at 44100 Hz (index 4) in mono gives 0x1208.
            const int asc = (objectType << 11) | (frequencyIndex << 7) | (channels << 3);
            audio.asc = {static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc)};
        }
        SSyntheticPacket packet;
        packet.type = 2;
        packet.flags = 0x03;
        // The cast comes first because from frame 3 on the product no longer fits in 32 bits.
        packet.time = startTime + static_cast<int64_t>(frame) * 1024 * 1'000'000 / sampleRate;
        packet.bytes = stream.substr(offset, length);
        audio.packets.push_back(packet);
        offset += length;
        ++frame;
    }
    audio.frames = frame;
    if (frame == 0) audio.error = "no ADTS frames";
    return audio;
}

std::vector<SSyntheticPacket> MergeByTime(const std::vector<SSyntheticPacket>& a,
                                          const std::vector<SSyntheticPacket>& b) {
    std::vector<SSyntheticPacket> all(a);
    all.insert(all.end(), b.begin(), b.end());
    // The sort must be stable: parameter sets have the same time and type as their slice and have
    // to stay in front of it.
    std::stable_sort(all.begin(), all.end(), [](const SSyntheticPacket& x, const SSyntheticPacket& y) {
        return x.time < y.time || (x.time == y.time && x.type < y.type);
    });
    return all;
}

std::map<std::string, std::string> Probe(const std::string& path, const std::string& format) {
    std::map<std::string, std::string> values;
    const std::string command =
        "ffprobe -v error -count_frames " + (format.empty() ? "" : "-f " + format + " ") +
        "-show_entries stream=codec_type,codec_name,sample_rate,channels,width,height,"
        "nb_read_frames,duration:format=duration,nb_streams,format_name -of flat " +
        path;
    int exitCode = 0;
    const std::string output = Run(command, &exitCode);
    if (exitCode != 0) return values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        // Splits at the first '=', so a later one stays in the value. Text values come in quotes,
        // which are stripped; numbers come without.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            std::string value = line.substr(equals + 1);
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
            values[line.substr(0, equals)] = value;
        }
        start = end + 1;
    }
    return values;
}

std::string DecodeErrors(const std::string& path, const std::string& format) {
    int exitCode = 0;
    const std::string output =
        Run("ffmpeg -nostdin -v error " + (format.empty() ? "" : "-f " + format + " ") + "-i " + path +
                " -f null - 2>&1",
            &exitCode);
    // ffmpeg can report decoding errors and still exit with 0, so the output is returned in that
    // case as well.
    if (exitCode != 0) return "ffmpeg exit " + std::to_string(exitCode) + ": " + output;
    return output;
}
