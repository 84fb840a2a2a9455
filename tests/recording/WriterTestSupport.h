#pragma once
// Helpers shared by the recording writer tests: a codec header source double, index read-back, file
// bytes, and the outside tools (python3, ffprobe, ffmpeg) with a time limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/MemBlock.h"
#include "recording/DataFileCipher.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/RecordIndex.h"
#include "recording/RecordIndexFile.h"
#include "recording/StreamHeaderSource.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

// Hands out the codec headers a test gives it, by (device, channel type, channel index). Owned by the
// test (counting never deletes).
class CFakeStreamHeaderSource : public IStreamHeaderSource {
  public:
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    void SetHeader(int32_t device, int32_t type, int32_t index, std::vector<uint8_t> bytes) {
        m_headers[{device, type, index}] = std::move(bytes);
    }
    // Makes the source claim a length larger than the bytes it copies (a faulty implementation).
    void SetOverclaim(int32_t extra) { m_iOverclaim = extra; }
    int32_t GetCalls() const { return m_iCalls; }

    int32_t GetMP4StreamHeader(int32_t device, int32_t type, int32_t index, int32_t, CMemBlockPtr& header,
                               bool& known) override {
        ++m_iCalls;
        const auto it = m_headers.find({device, type, index});
        if (it == m_headers.end() || it->second.empty()) {
            known = false;
            return 0;
        }
        header.SetData(it->second.data(), static_cast<uint32_t>(it->second.size()));
        known = true;
        return static_cast<int32_t>(it->second.size()) + m_iOverclaim;
    }

  private:
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<uint8_t>> m_headers;
    int32_t m_iRefs = 0;
    int32_t m_iCalls = 0;
    int32_t m_iOverclaim = 0;
};

// Every whole entry of an index file (".mif"); empty when it cannot be opened.
inline std::vector<SRecordIndexEntry> ReadIndexEntries(const std::u16string& path) {
    std::vector<SRecordIndexEntry> entries;
    CRecordIndexReader reader;
    if (reader.Open(path) != rioOpened) return entries;
    SRecordIndexEntry entry;
    while (reader.ReadNext(entry)) entries.push_back(entry);
    return entries;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Runs a shell command (60 s at most) and gives its standard output; the test fails when it does not
// exit with 0 or its tool is missing.
inline std::string RunTool(const std::string& command) {
    const SShellResult result = RunShellWithInput(command, "", 60);
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return result.output;
}

inline std::string Script(const std::string& name) {
    return "python3 " + SourcePath("tests/recording/scripts/" + name);
}

// How a test recording is set up: the container, its channels and their descriptions.
struct SRecordingSetup {
    int32_t fileType = rftRaw;
    std::u16string extension;
    int32_t deviceId = 5;
    int32_t audioIndex = -1;
    int32_t videoIndex = -1;
    SAudioChannelInfo audio;
    SVideoChannelInfo video;
    std::u16string key;  // the data-file cipher key (empty: off)
    bool sign = false;
};

inline SVideoChannelInfo H264Description(int32_t width, int32_t height, int32_t fps) {
    SVideoChannelInfo video;
    video.Name = u"Front door";
    video.CompressionAlgorithm = kCompressionH264;
    video.Index = 0;
    video.Width = width;
    video.Height = height;
    video.FrameRate = fps;
    video.Bitrate = 256000;
    return video;
}

inline SAudioChannelInfo AudioDescription(int32_t compression, int32_t rate, int32_t channels = 1,
                                          int32_t sampleSize = 2) {
    SAudioChannelInfo audio;
    audio.Name = u"Mic";
    audio.CompressionAlgorithm = compression;
    audio.Index = 0;
    audio.SampleRate = rate;
    audio.NumberOfChannels = channels;
    audio.ChannelSampleSize = sampleSize;
    audio.Bitrate = 32000;
    return audio;
}

// Creates a writer for `setup` as the media recorder does, opens base + extension, hands it the
// packets (each as the current packet, then Write; `beforePacket`, when set, is called ahead of each)
// and closes it. Returns the writer (closed), or empty when it could not be created or started.
inline CStickyPtr<CFileFormatStreamWriter> RecordPackets(
    const SRecordingSetup& setup, const std::u16string& base, IStreamHeaderSource* source,
    const std::vector<SSyntheticPacket>& packets,
    const std::function<void(const SSyntheticPacket&)>& beforePacket = {}) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(setup.fileType);
    if (!writer || !writer->Create(base, setup.extension, u".mif")) return {};
    writer->SetMessagingManagement(source);
    writer->SetChannels(setup.deviceId, setup.audioIndex, setup.videoIndex);
    writer->SetSigning(setup.sign);
    writer->SetEncryption(!setup.key.empty(), setup.key);
    writer->SetAudioDescription(setup.audio);
    writer->SetVideoDescription(setup.video);
    writer->Prepare();
    if (!writer->WriteFileHeader()) return {};
    for (const SSyntheticPacket& packet : packets) {
        if (beforePacket) beforePacket(packet);
        writer->SetCurrentPacket(packet.type, packet.time, packet.flags);
        writer->Write(packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
    }
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    return writer;
}

// The plain bytes of a whole data file enciphered with `key`.
inline std::string Decipher(const std::string& bytes, const std::u16string& key) {
    CDataFileCipher cipher;
    cipher.SetKey(key);
    cipher.SetPosition(0);
    std::string plain = bytes;
    cipher.Apply(reinterpret_cast<const uint8_t*>(plain.data()), reinterpret_cast<uint8_t*>(plain.data()),
                 static_cast<uint32_t>(plain.size()));
    return plain;
}

// `count` audio packets of `bytes` bytes each (a pattern that changes from packet to packet), 20 ms
// apart from `start` µs: 16-bit PCM at 8 kHz mono for 320 bytes.
inline std::vector<SSyntheticPacket> MakePcmPackets(int64_t start, int count, size_t bytes = 320) {
    std::vector<SSyntheticPacket> packets;
    for (int i = 0; i < count; ++i) {
        SSyntheticPacket packet;
        packet.type = 2;
        packet.time = start + i * 20'000;
        packet.bytes.assign(bytes, '\0');
        for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 5 + i);
        packets.push_back(packet);
    }
    return packets;
}

// `packets` with every time moved by `shift` microseconds.
inline std::vector<SSyntheticPacket> Shifted(std::vector<SSyntheticPacket> packets, int64_t shift) {
    for (SSyntheticPacket& packet : packets) packet.time += shift;
    return packets;
}

// A hook for RecordPackets that gives `source` the audio header of `device` channel 0 as the first
// audio packet comes, as the server's stream of a device on the network learns it.
inline std::function<void(const SSyntheticPacket&)> LearnAudioHeaderAtFirstAudio(
    CFakeStreamHeaderSource& source, int32_t device, std::vector<uint8_t> asc) {
    return [&source, device, asc](const SSyntheticPacket& packet) {
        if (packet.type == kWriterMediaAudio) source.SetHeader(device, kWriterMediaAudio, 0, asc);
    };
}

// The key prefix of each stream type in Probe's view of a file with up to two streams ("video" ->
// "streams.stream.1.").
inline std::map<std::string, std::string> StreamPrefixes(const std::map<std::string, std::string>& probe) {
    std::map<std::string, std::string> byType;
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = "streams.stream." + std::to_string(i) + ".";
        const auto it = probe.find(prefix + "codec_type");
        if (it != probe.end()) byType[it->second] = prefix;
    }
    return byType;
}

// The lines of `text`.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
