// A local capture device's status carries the server's recorders part: when a recording of the server
// starts or stops, the device's status is refreshed with the active recordings and with whether the
// server can record at all, before it goes out to the monitors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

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

    // Runs `work` on the manager's polling thread (its scheduler's thread) and waits for it: the
    // device's status is written there, by the commands and by the recorders' status task alike, as
    // the program's one polling thread does it.
    void OnPollingThread(const std::function<void()>& work) {
        struct SRun {
            const std::function<void()>* pWork;
            std::atomic<bool> bDone{false};
        } run{&work};
        const auto execute = [](IScheduler*, uintptr_t context, uintptr_t, bool*) {
            SRun* pRun = reinterpret_cast<SRun*>(context);
            (*pRun->pWork)();
            pRun->bDone.store(true);
        };
        IScheduler* pScheduler = m_server.manager->GetScheduler();
        const uintptr_t context = reinterpret_cast<uintptr_t>(&run);
        ASSERT_TRUE(pScheduler->Schedule(0, "test work", nullptr, execute, nullptr, context, 0));
        if (!manager_test::WaitFor([&] { return run.bDone.load(); })) {
            // Not run in time: it must not run later, on a `run` gone with this frame.
            pScheduler->RemoveTaskWithContexts(nullptr, execute, context, 0);
            ADD_FAILURE() << "the polling thread did not run the work";
        }
    }
    bool SendOnPollingThread(SCaptureDeviceCommand& command) {
        bool bSent = false;
        OnPollingThread([&] { bSent = m_server.manager->SendCommandToDevice(command, nullptr); });
        return bSent;
    }
    std::vector<SRecordingInfo> Recordings() {
        std::vector<SRecordingInfo> recordings;
        OnPollingThread([&] { recordings = camera->Status().Recordings; });
        return recordings;
    }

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
    EXPECT_TRUE(Recordings().empty());
    SCaptureDeviceCommand start = Command(kCommandStartRecording);
    start.VideoChannel = 0;
    ASSERT_TRUE(SendOnPollingThread(start));
    // The start refreshed the device's status through the manager.
    ASSERT_TRUE(manager_test::WaitFor([&] { return Recordings().size() == 1; }));
    const SRecordingInfo recording = Recordings()[0];
    EXPECT_EQ(CRecordedCamera::kId, recording.DeviceID);
    EXPECT_EQ(0, recording.VideoChannel);
    EXPECT_TRUE(recording.Manual);
    bool bRecordable = false;
    OnPollingThread([&] { bRecordable = camera->Status().HasRecordableStorage; });
    EXPECT_TRUE(bRecordable);

    SCaptureDeviceCommand stop = Command(kCommandStopRecording);
    stop.Index = recording.Identifier;
    ASSERT_TRUE(SendOnPollingThread(stop));
    EXPECT_TRUE(manager_test::WaitFor([&] { return Recordings().empty(); }));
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
