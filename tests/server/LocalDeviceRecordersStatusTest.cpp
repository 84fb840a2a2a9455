// A local capture device's status carries the server's recorders part: when a recording of the server
// starts or stops, the device's status is refreshed with the active recordings and with whether the
// server can record at all, before it goes out to the monitors.
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/device/doubles/TestCaptureDevice.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

class CRecordedCamera : public CTestCaptureDevice {
  public:
    void InitIdentity() override { m_configuration.DeviceID = kId; }
    static constexpr int32_t kId = 4545;
};

class LocalDeviceRecordersStatusTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        m_server.manager->SetFileTransferRoots(UTF8ToWide((m_dir.Path() / "recordings").string()), u"", u"");
        ASSERT_TRUE(m_server.Start());
        camera = MakeSticky<CRecordedCamera>();
        camera->SetMessagingManagement(m_server.manager->GetDeviceMessagingManager());
        camera->SetLogger(&logger);
        camera->InitIdentity();
        camera->Configuration().VideoChannelsQuantity = 1;
        camera->PrepareDevice(true);
        camera->UnscheduleTasks();
        SVideoChannelStatus& channel = camera->Status().VideoChannels[0];
        channel.Enable = true;
        m_server.manager->RegisterCaptureDeviceHandler(camera.Get());
    }
    void TearDown() override { camera->Terminate(); }

    SCaptureDeviceCommand Command(int32_t type) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = CRecordedCamera::kId;
        command.MachineRole = 3;  // the server's own storage
        return command;
    }

    ScratchDirectory m_dir;
    RunningManager m_server{&provider, &traffic, &logger};
    CStickyPtr<CRecordedCamera> camera;
};

TEST_F(LocalDeviceRecordersStatusTest, ARecordingOfTheServerIsListedInTheLocalDeviceStatusUntilItStops) {
    EXPECT_TRUE(camera->Status().Recordings.empty());
    SCaptureDeviceCommand start = Command(kCommandStartRecording);
    start.VideoChannel = 0;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(start, nullptr));
    // The start refreshed the device's status through the manager.
    ASSERT_TRUE(manager_test::WaitFor([&] { return camera->Status().Recordings.size() == 1; }));
    const SRecordingInfo recording = camera->Status().Recordings[0];
    EXPECT_EQ(CRecordedCamera::kId, recording.DeviceID);
    EXPECT_EQ(0, recording.VideoChannel);
    EXPECT_TRUE(recording.Manual);
    EXPECT_TRUE(camera->Status().HasRecordableStorage);

    SCaptureDeviceCommand stop = Command(kCommandStopRecording);
    stop.Index = recording.Identifier;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    EXPECT_TRUE(manager_test::WaitFor([&] { return camera->Status().Recordings.empty(); }));
}

// The bridge answers from the recorders collection; once the manager released its recorders it has
// nothing to answer and leaves the status as it was.
TEST_F(LocalDeviceRecordersStatusTest, TheBridgeFillsTheRecordersPartOnlyWhileRecordersExist) {
    IDeviceMessagingManager* pBridge = m_server.manager->GetDeviceMessagingManager();
    CCaptureDeviceStatus status;
    status.Recordings = {{9, 1, 0, -1, true}};
    ASSERT_TRUE(pBridge->GetRecordersStatus(status));
    EXPECT_TRUE(status.Recordings.empty());
    EXPECT_TRUE(status.HasRecordableStorage);

    m_server.manager->ReleaseAllResources();
    CCaptureDeviceStatus untouched;
    untouched.Recordings = {{9, 1, 0, -1, true}};
    EXPECT_FALSE(pBridge->GetRecordersStatus(untouched));
    EXPECT_EQ(1u, untouched.Recordings.size());
}

}  // namespace
