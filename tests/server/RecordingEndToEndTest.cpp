// Recording end to end on a real manager on loopback: a local device's motion notification starts a
// recording by itself and its end stops it. The file decodes with the frame count that was recorded,
// the index closes with its End Of Stream entry, and the ".sig" verifies against the data file (one
// altered byte fails).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordingSignatureCheck.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "security/RecordingSignature.h"
#include "security/RecordingSignatureVerifier.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/StorageMonitorSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;
using manager_test::RunningManager;
using manager_test::WaitFor;

namespace {

void FixedLocalTime(SDateTime* pTime) {
    *pTime = SDateTime(2026, 3, 7, 12, 5, 9);
}


// A local device's motion notification starts a recording by itself (reason motion) and its end stops
// it after the configured event time; the file decodes, its index closes and its signature verifies.
class RecordingTriggerTest : public manager_test::ManagerLoopbackFixture {
  protected:
    ScratchDirectory m_dir;
    CMemoryLogger m_logger;
    RunningManager m_server{&provider, &traffic, &m_logger};
};

TEST_F(RecordingTriggerTest, MotionEventOfALocalDeviceStartsARecordingAndItsEndStopsIt) {
    const SSyntheticVideo video = MakeH264(m_dir.Path().string(), 160, 120, 25, 50, 25, 0);
    ASSERT_TRUE(video.error.empty()) << video.error;
    const fs::path root = m_dir.Path() / "recordings";
    m_server.manager->SetLocalTimeReader(&FixedLocalTime);
    m_server.manager->SetFileTransferRoots(UTF8ToWide(root.string()), u"", u"");
    ASSERT_TRUE(m_server.Start());
    CMediaRecorderConfiguration configuration;
    configuration.VideoFileFormat = rftRaw;
    configuration.SignFiles = true;
    configuration.DeleteOldFiles = false;
    configuration.RecordIfMotionDetected = true;
    configuration.RecordingEventTime = 1;
    m_server.manager->SetMediaRecorderConfiguration(configuration);
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(7);
    device->status = MakeDeviceStatus(7, 1, false);
    device->configuration.DeviceID = 7;
    m_server.manager->RegisterCaptureDeviceHandler(device.Get());

    SCaptureDeviceEvent motion;
    motion.Type = 75;  // visual motion detected
    motion.DeviceID = 7;
    motion.Index = 0;
    motion.Value = 1;
    ASSERT_TRUE(m_server.manager->DistributeDeviceEvent(motion));
    SMaintenanceMessage status;
    ASSERT_TRUE(WaitFor(
        [&] { return m_server.manager->GetRecordersStatus(&status) && status.Recordings.size() == 1; },
        10'000));
    EXPECT_FALSE(status.Recordings[0].Manual);

    // The device's media as the relay hands it to the recorders.
    FeedDeviceVideo(m_server, video.packets);
    motion.Value = 0;
    ASSERT_TRUE(m_server.manager->DistributeDeviceEvent(motion));
    ASSERT_TRUE(WaitFor(
        [&] { return m_server.manager->GetRecordersStatus(&status) && status.Recordings.empty(); }, 15'000));

    const auto data = FilesWithSuffix(root, ".H264");
    ASSERT_EQ(data.size(), 1u);
    const std::string base = data[0].substr(0, data[0].size() - 5);
    const std::string stored = ReadBytesFromFile(data[0]);
    const fs::path copy = m_dir.Path() / "copy.h264";
    ASSERT_TRUE(WriteBytesToFile(copy.string(), stored));
    const auto probe = Probe(copy.string(), "h264");
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(video.frames));
    EXPECT_EQ(DecodeErrors(copy.string(), "h264"), "");
    const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front().m_iTime, 0);
    EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);
    EXPECT_EQ(entries.back().m_qwPosition, stored.size());

    const CurvePoint key = RecordingPublicKeyFromPassPhrase(GetRecordingSignaturePassPhrase());
    EXPECT_EQ(CheckRecordingSignature(UTF8ToWide(data[0]), UTF8ToWide(base + ".sig"), u"", key),
              ERecordingSignatureCheck::kValid);
    std::string altered = stored;
    altered[altered.size() - 1] ^= 0x01;
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("altered.h264"), altered));
    EXPECT_EQ(CheckRecordingSignature(m_dir.FileW("altered.h264"), UTF8ToWide(base + ".sig"), u"", key),
              ERecordingSignatureCheck::kSignatureMismatch);
}

}  // namespace
