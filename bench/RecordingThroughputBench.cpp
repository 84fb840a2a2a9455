// bench-links: qvx_recording
// Recording throughput: 16 MiB of video packets (1000 and 16000 bytes, each a whole frame) filed through
// the media recorders collection into a raw recording (data file, index entries, description), against
// a baseline of plain write(2) calls of the same bytes into one file per iteration. Both write below
// the system's temporary directory; the page cache absorbs the writes, so the ratio is the recorder's
// own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTotalBytes = int64_t{16} << 20;

// The relay core for one local device with one JPEG video channel (no codec header needed).
class CBenchHost : public IMediaRecordersHost {
  public:
    CBenchHost() {
        m_status.DeviceID = 5;
        SVideoChannelStatus video;
        video.Name = u"Bench";
        video.Enable = true;
        for (SEncoderParameters& encoder : video.Encoders) {
            encoder.CompressionAlgorithm = 6;
            encoder.Width = 640;
            encoder.Height = 480;
            encoder.FrameRate = 25;
            encoder.Bitrate = 1000000;
        }
        m_status.VideoChannels.push_back(video);
    }
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int32_t GetMP4StreamHeader(int32_t, int32_t, int32_t, int32_t, CMemBlockPtr&, bool& known) override {
        known = false;
        return 0;
    }
    bool GetDeviceRecords(int32_t deviceId, CCaptureDeviceConfiguration*, CCaptureDeviceStatus* pStatus,
                          CCaptureDeviceRules*) override {
        if (deviceId != 5) return false;
        if (pStatus != nullptr) *pStatus = m_status;
        return true;
    }
    bool IsLocalRecordingDevice(int32_t) override { return true; }
    void GetRecordingLocalTime(SDateTime* pTime) override {
        *pTime = SDateTime(2026, 3, 7, 12, 0, m_iSecond++ % 60);
    }
    IXMLLogger* GetRecordingLogger() override { return nullptr; }
    bool SendRecorderCommand(SCaptureDeviceCommand&) override { return true; }
    void ReportRecordingStateChange(bool) override {}
    IScheduler* GetRecordingTaskScheduler() override { return nullptr; }
    IScheduler* GetRecordingStorageScheduler() override { return nullptr; }
    int32_t GetStorageState() override { return 1; }
    void SetStorageState(int32_t) override {}
    bool GetDeviceStatusExtension(int32_t, CCaptureDeviceStatusExtension*) override { return false; }
    bool GetDeviceFences(int32_t, std::vector<SFence>*) override { return false; }
    bool HasDeviceLocation(int32_t) override { return false; }

  private:
    CCaptureDeviceStatus m_status;
    int32_t m_iSecond = 0;
};

fs::path BenchDirectory(const char* name) {
    const fs::path path =
        fs::temp_directory_path() / (std::string("qvx-bench-") + name + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

void BM_Recorder(benchmark::State& state) {
    const uint32_t packetSize = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> payload(packetSize, 0x5A);
    const fs::path directory = BenchDirectory("recorder");
    CBenchHost host;
    for (auto _ : state) {
        CStickyPtr<CMediaRecordersCollection> collection(
            new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>(&host));
        CMediaRecorderConfiguration configuration;
        configuration.RootDirectory = UTF8ToWide(directory.string());
        configuration.DeleteOldFiles = false;
        configuration.VideoFileFormat = rftRaw;
        collection->SetConfiguration(configuration);
        SCaptureDeviceCommand command;
        command.DeviceID = 5;
        command.VideoChannel = 0;
        const int32_t id = collection->SetRecording(command, 1);
        SMediaPacketInfo packet;
        packet.m_dwDeviceID = 5;
        packet.m_dwMediaType = 1;
        packet.m_dwFlags = 3;
        packet.m_pPayload = payload.data();
        packet.m_dwPayloadLength = packetSize;
        for (int64_t written = 0; written < kTotalBytes; written += packetSize) {
            packet.m_qwTimestamp += 40000;
            ++packet.m_dwIndex;
            collection->FileMediaPacket(packet);
        }
        collection->StopRecording(id, false, 1);
        collection->ReleaseAllResources();
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
    fs::remove_all(directory);
}

void BM_PlainWrite(benchmark::State& state) {
    const uint32_t packetSize = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> payload(packetSize, 0x5A);
    const fs::path directory = BenchDirectory("write");
    // The recorder names its files by the (here advancing) second of the minute and rewrites one in place
    // when the name comes round again, never truncating: the baseline does the same, so neither side
    // pays for dropping the previous iteration's cached pages.
    int64_t iteration = 0;
    for (auto _ : state) {
        const std::string name = "plain_" + std::to_string(iteration++ % 60) + ".bin";
        const int fd = ::open((directory / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        for (int64_t written = 0; written < kTotalBytes; written += packetSize)
            benchmark::DoNotOptimize(::write(fd, payload.data(), packetSize));
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
    fs::remove_all(directory);
}

BENCHMARK(BM_Recorder)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
