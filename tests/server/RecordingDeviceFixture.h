// A real manager on loopback that records into a folder of its own, with one Python network device
// (see MediaDeviceFixture.h): what the recording tests share to start the server, let the
// device's media flow, wait until it is filed and read back the raw tracks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordIndex.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"

namespace media_device_test {

// How many times `what` stands in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RecordingDeviceFixture : public MediaDeviceFixture {
  protected:
    // The device's id; the server reads the local time with `pfnLocalTime` (null: the clock's).
    RecordingDeviceFixture(int32_t iDeviceId, void (*pfnLocalTime)(SDateTime*))
        : m_iDeviceId(iDeviceId), m_pfnLocalTime(pfnLocalTime) {}

    // Starts the servers recording below `m_root` with `configuration`. Call with
    // ASSERT_NO_FATAL_FAILURE.
    void StartServer(const CMediaRecorderConfiguration& configuration) {
        if (m_pfnLocalTime != nullptr) m_server.manager->SetLocalTimeReader(m_pfnLocalTime);
        m_server.manager->SetFileTransferRoots(UTF8ToWide(m_root.string()), u"", u"");
        ASSERT_TRUE(m_server.Start());
        m_server.manager->SetMediaRecorderConfiguration(configuration);
    }

    // The recordings the server runs now.
    size_t Recordings() {
        SMaintenanceMessage status;
        return m_server.manager->GetRecordersStatus(&status) ? status.Recordings.size() : 0;
    }

    // Lets the device send its media and waits (bounded) until the server has handled every packet
    // (the status the device sends after them is known) and the recorders have filed them.
    void StreamAndWaitUntilFiled() {
        ASSERT_TRUE(WriteBytesToFile(m_handshake + "/go", "1"));
        ASSERT_TRUE(DeviceSentItsMedia(m_server, m_iDeviceId, 90'000));
        ASSERT_TRUE(manager_test::WaitFor(
            [&] { return !m_server.manager->GetMediaRecordersCollection()->HasBufferedPackets(); }, 30'000));
    }

    // Waits until the device was asked to stop what it streamed, ends it and returns what it printed.
    std::string FinishDevice() {
        EXPECT_TRUE(
            manager_test::WaitFor([&] { return std::filesystem::exists(m_handshake + "/stopped"); }, 30'000));
        WriteBytesToFile(m_handshake + "/finish", "1");
        return m_device.get();
    }

    // ffprobe's frame counts of a copy of `data` named with `extension` (so the raw formats are known).
    live_samples::SProbe ProbeCopy(const std::string& data, const std::string& extension) {
        const std::string copy = m_dir.File("copy" + std::to_string(++m_iCopies) + extension);
        std::filesystem::copy_file(data, copy, std::filesystem::copy_options::overwrite_existing);
        return live_samples::Probe(copy, 60);
    }

    // One raw video file (".H264") and one raw audio file (".AAC") below `m_root` hold every frame of
    // `samples`, and each one's index ends with its End Of Stream entry at the file's end.
    // `checkFile(data, extension)`, when given, checks more of each file.
    void ExpectRawTracksRecorded(
        const live_samples::SSamples& samples,
        const std::function<void(const std::string&, const std::string&)>& checkFile = {}) {
        struct Track {
            const char* extension;
            const char* probeExtension;
            bool video;
        };
        for (const Track& track : {Track{".H264", ".h264", true}, Track{".AAC", ".aac", false}}) {
            const auto data = FilesWithSuffix(m_root, track.extension);
            ASSERT_EQ(data.size(), 1u) << track.extension;
            const live_samples::SProbe probe = ProbeCopy(data[0], track.probeExtension);
            ASSERT_TRUE(probe.bOk) << probe.text;
            if (track.video)
                EXPECT_EQ(probe.iVideoFrames, samples.iVideoFrames) << probe.text;
            else
                EXPECT_EQ(probe.iAudioFrames, samples.iAudioFrames) << probe.text;
            const std::string base = data[0].substr(0, data[0].size() - std::string(track.extension).size());
            const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
            ASSERT_GE(entries.size(), 2u) << base;
            EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);
            EXPECT_EQ(entries.back().m_qwPosition, std::filesystem::file_size(data[0]));
            if (checkFile) checkFile(data[0], track.extension);
        }
    }

    const int32_t m_iDeviceId;
    void (*const m_pfnLocalTime)(SDateTime*);
    std::filesystem::path m_root = m_dir.Path() / "recordings";
    manager_test::RunningManager m_server{&provider, &traffic, &logger};
    int m_iCopies = 0;
};

}  // namespace media_device_test
