// The recording state behind the record command page of a running relay server on loopback, driven
// with curl as the browser: a recording started on the page is found by its channels, and "stop"
// ends exactly that recording; channels that record nothing and unknown devices are told apart.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

struct SStatus {
    bool known = false;
    int32_t server = -2, channel = -2, device = -2;
};

class RecordPageStatusTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        m_server.manager->SetFileTransferRoots(UTF8ToWide((m_dir.Path() / "recordings").string()), u"", u"");
        ASSERT_TRUE(m_server.Start());
        m_device = MakeSticky<FakeDeviceHandler>(7);
        m_device->status = MakeDeviceStatus(7, 1, false);
        m_device->configuration.DeviceID = 7;
        m_server.manager->RegisterCaptureDeviceHandler(m_device.Get());
    }
    std::string Record(const std::string& form) {
        return Curl("-i --data-binary '" + form + "' '" + Url(m_server, "/command/record") + "'");
    }
    SStatus Status(int32_t device, int32_t video, int32_t audio, bool manual = true) {
        SStatus s;
        s.known = m_server.manager->GetMediaRecordingStatus(device, video, audio, manual, &s.server,
                                                            &s.channel, &s.device);
        return s;
    }

    ScratchDirectory m_dir;
    RunningManager m_server{&provider, &traffic, &logger};
    CStickyPtr<FakeDeviceHandler> m_device;
};

TEST_F(RecordPageStatusTest, StartedRecordingIsFoundByItsChannelsAndStopEndsIt) {
    SStatus idle = Status(7, 0, -1);
    EXPECT_TRUE(idle.known);
    EXPECT_EQ(-1, idle.server);
    EXPECT_EQ(-1, idle.channel);
    EXPECT_EQ(-1, idle.device);
    EXPECT_FALSE(Status(99, 0, -1).known);  // no such device

    ASSERT_EQ(0u, Record("device_id=7&video_ch=0&target=server&action=start").rfind("HTTP/1.1 200 OK", 0));
    CMediaRecordersCollection* pRecorders = m_server.manager->GetMediaRecordersCollection();
    ASSERT_NE(nullptr, pRecorders);
    ASSERT_EQ(1, pRecorders->GetNumberOfRecordings());
    RecordingsList list;
    pRecorders->GetStatus(&list);
    ASSERT_EQ(1u, list.size());

    // A local device records through this server: its recording is the server's.
    const SStatus recording = Status(7, 0, -1);
    EXPECT_TRUE(recording.known);
    EXPECT_EQ(list[0].Identifier, recording.server);
    EXPECT_EQ(list[0].Identifier, recording.device);
    EXPECT_EQ(-1, recording.channel);
    EXPECT_EQ(-1, Status(7, 0, 0).server);  // other channels record nothing
    EXPECT_EQ(-1, Status(7, -1, 0).server);

    // "stop" for other channels changes nothing; for the recorded ones it ends the recording.
    ASSERT_EQ(0u, Record("device_id=7&audio_ch=0&target=server&action=stop").rfind("HTTP/1.1 200 OK", 0));
    EXPECT_EQ(1, pRecorders->GetNumberOfRecordings());
    ASSERT_EQ(0u, Record("device_id=7&video_ch=0&target=server&action=stop").rfind("HTTP/1.1 200 OK", 0));
    EXPECT_EQ(0, pRecorders->GetNumberOfRecordings());
    EXPECT_EQ(-1, Status(7, 0, -1).server);
}

TEST_F(RecordPageStatusTest, CameraWithItsMicrophoneIsStoppedByTheSameParametersAndNotStartedTwice) {
    CStickyPtr<FakeDeviceHandler> camera = MakeSticky<FakeDeviceHandler>(8);
    camera->status = MakeDeviceStatus(8, 1, true);  // video 0 with microphone 0 attached
    camera->configuration.DeviceID = 8;
    m_server.manager->RegisterCaptureDeviceHandler(camera.Get());
    CMediaRecordersCollection* pRecorders = m_server.manager->GetMediaRecordersCollection();
    ASSERT_NE(nullptr, pRecorders);

    const std::string form = "device_id=8&video_ch=0&target=server&action=";
    ASSERT_EQ(0u, Record(form + "start").rfind("HTTP/1.1 200 OK", 0));
    RecordingsList list;
    pRecorders->GetStatus(&list);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(0, list[0].VideoChannel);
    EXPECT_EQ(0, list[0].AudioChannel);  // the camera's microphone is recorded with it

    // A second start changes nothing and says so; the recording keeps running, alone.
    const std::string again = Record(form + "start");
    EXPECT_EQ(0u, again.rfind("HTTP/1.1 409 Conflict", 0)) << again;
    EXPECT_TRUE(logger.Contains(u"Recording already running"));
    EXPECT_EQ(1, pRecorders->GetNumberOfRecordings());

    // "stop" with the same parameters ends that recording and its streams.
    ASSERT_EQ(0u, Record(form + "stop").rfind("HTTP/1.1 200 OK", 0));
    EXPECT_EQ(0, pRecorders->GetNumberOfRecordings());
    ASSERT_EQ(0u, Record(form + "start").rfind("HTTP/1.1 200 OK", 0));  // and it can start again
    EXPECT_EQ(1, pRecorders->GetNumberOfRecordings());
}

}  // namespace
