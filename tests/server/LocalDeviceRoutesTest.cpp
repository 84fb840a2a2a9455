// The manager's routes for devices inside and behind it: a request to a device (media to a local or
// remote device, or to none), a local device's own packets to the monitors (its status first to the
// local receivers), the recording a server upstream reports for a device's channels, and a local
// device's stream-rate adaptation fed by the manager's real streams: a viewer that keeps asking for
// packets the stream no longer has makes the device cut its live encoder and tell the monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "records/MaintenanceMessage.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/device/doubles/CameraDoubles.h"
#include "tests/device/doubles/TestCaptureDevice.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

class CountingDeviceHandler : public FakeDeviceHandler {
  public:
    using FakeDeviceHandler::FakeDeviceHandler;
    void HandleBinaryPacket(SBinaryPacketFields* pPacket) override {
        ++packets;
        lastType = pPacket->m_bptPacketType;
    }
    std::atomic<int32_t> packets{0};
    std::atomic<uint32_t> lastType{0};
};

class LocalDeviceRoutesTest : public ManagerLoopbackFixture {
  protected:
    SBinaryPacketFields* AudioOut(uint32_t dwDevice) {
        SBinaryPacketFields* pPacket = m_server.manager->AllocateBinaryPacket(bptAudioOut);
        static const uint8_t kPayload[6] = {1, 2, 3, 4, 5, 6};
        SMediaPacketInfo info;
        info.m_dwDeviceID = dwDevice;
        info.m_dwMediaType = 2;
        info.m_dwIndex = 1;
        info.m_pPayload = kPayload;
        info.m_dwPayloadLength = sizeof(kPayload);
        EXPECT_TRUE(pPacket->CreateMediaPacket(info));
        pPacket->m_bptPacketType = bptAudioOut;
        return pPacket;
    }
    RunningManager m_server{&provider, &traffic, &logger};
};

// Every request ends with its packet back in the pool: a local device is handed it, an unknown device
// completes it as failed; no packet is refused.
TEST_F(LocalDeviceRoutesTest, ARequestReachesALocalDeviceOrFailsAndAlwaysComesBack) {
    CStickyPtr<CountingDeviceHandler> device = MakeSticky<CountingDeviceHandler>(11);
    m_server.manager->RegisterCaptureDeviceHandler(device.Get());
    const int32_t iFull = m_server.manager->GetNumberOfFreePackets();
    const struct {
        const char* name;
        uint32_t dwDevice;
        int32_t iHandled;
    } cases[] = {{"local device", 11, 1}, {"unknown device", 12, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t iBefore = device->packets.load();
        EXPECT_TRUE(m_server.manager->RouteDeviceRequest(static_cast<int32_t>(c.dwDevice), AudioOut(c.dwDevice)));
        EXPECT_EQ(iBefore + c.iHandled, device->packets.load());
        EXPECT_EQ(iFull, m_server.manager->GetNumberOfFreePackets());
    }
    EXPECT_EQ(static_cast<uint32_t>(bptAudioOut), device->lastType.load());
    EXPECT_FALSE(m_server.manager->RouteDeviceRequest(11, nullptr));
}

// A local device's packet: the local receivers get its current status, and the packet, with no
// monitor to take it, is back in the pool at once.
TEST_F(LocalDeviceRoutesTest, ALocalDevicesPacketTellsTheReceiversItsStatusAndComesBack) {
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(21);
    m_server.manager->RegisterCaptureDeviceHandler(device.Get());
    CStickyPtr<FakeMonitorHandler> receiver = MakeSticky<FakeMonitorHandler>();
    ASSERT_GT(m_server.manager->RegisterMonitorHandler(receiver.Get()), 0);
    const int32_t iFull = m_server.manager->GetNumberOfFreePackets();
    SBinaryPacketFields* pPacket = m_server.manager->AllocateBinaryPacket(bptDeviceChannelValues);
    ASSERT_NE(nullptr, pPacket);
    pPacket->DeviceID = 21;
    pPacket->ValueB = 3000;
    ASSERT_TRUE(pPacket->CreatePacketFromInfo());
    EXPECT_TRUE(m_server.manager->DistributeLocalDevicePacket(pPacket));
    EXPECT_EQ(iFull, m_server.manager->GetNumberOfFreePackets());
    const std::vector<std::string> calls = receiver->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "OnDeviceStatus"), calls.end());
    EXPECT_FALSE(m_server.manager->DistributeLocalDevicePacket(nullptr));
}

class ChannelRecordingTest : public TwoManagersFixture {};

// A device reached through a conversation this side opened reports, as its channel's recording, the
// recording that server told of on that conversation ("Media Recording Status"); channels it does not
// record, and lists told on conversations the other side opened, give -1.
TEST_F(ChannelRecordingTest, TheRecordingAServerUpstreamReportsIsTheChannelsStatus) {
    RunningManager server(&provider, &traffic, &logger);
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    ASSERT_TRUE(server.Start());
    CMessagingConnectionContext* pOpened = ConnectRequester(server, requester, 1, nullptr);
    ASSERT_NE(nullptr, pOpened);
    // Device 31 is reached through the opened conversation.
    CStickyPtr<CCaptureDeviceChannel> channel = MakeSticky<CCaptureDeviceChannel>();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 31;
    channel->SetConfiguration(configuration);
    CCaptureDeviceStatus status;
    status.DeviceID = 31;
    channel->SetStatusRecord(status);
    channel->AddConnection(pOpened);
    bool bNew = false;
    int32_t iKind = 0;
    ASSERT_TRUE(requester.manager->GetDeviceChannelsMap()->AddNewCaptureDeviceChannel(-1, channel.Get(), pOpened,
                                                                                      bNew, iKind));
    SMaintenanceMessage recordings;
    recordings.Type = kMaintenanceMediaRecordingStatus;
    recordings.Recordings = {{8, 31, 0, -1, true}, {9, 31, 1, 0, false}};
    {
        CConversationLock lock(pOpened);
        ASSERT_TRUE(requester.manager->HandleMaintenanceRecord(pOpened, recordings));
    }
    const struct {
        int32_t iVideo, iAudio;
        bool bManual;
        int32_t iChannel;
    } cases[] = {{0, -1, true, 8}, {1, 0, false, 9}, {1, 0, true, -1}, {2, -1, false, -1}};
    for (const auto& c : cases) {
        int32_t iServer = -2, iChannel = -2, iDevice = -2;
        EXPECT_TRUE(requester.manager->GetMediaRecordingStatus(31, c.iVideo, c.iAudio, c.bManual, &iServer,
                                                               &iChannel, &iDevice));
        EXPECT_EQ(c.iChannel, iChannel) << c.iVideo << "/" << c.iAudio;
        EXPECT_EQ(-1, iServer);
    }
    // The same list on a conversation the other side opened is not a server upstream of the device.
    CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
    ASSERT_EQ(1u, snapshot.Contexts().size());
    CMessagingConnectionContext* pAccepted = snapshot.Contexts()[0].Get();
    CStickyPtr<CCaptureDeviceChannel> other = MakeSticky<CCaptureDeviceChannel>();
    configuration.DeviceID = 32;
    other->SetConfiguration(configuration);
    other->AddConnection(pAccepted);
    ASSERT_TRUE(
        server.manager->GetDeviceChannelsMap()->AddNewCaptureDeviceChannel(-1, other.Get(), pAccepted, bNew, iKind));
    recordings.Recordings = {{5, 32, 0, -1, true}};
    {
        CConversationLock lock(pAccepted);
        ASSERT_TRUE(server.manager->HandleMaintenanceRecord(pAccepted, recordings));
    }
    EXPECT_EQ(-1, server.manager->FindChannelRecording(32, 0, -1, true));
}

// A local camera whose variable video channel a monitor watches through the manager's stream.
class CLocalCamera : public CTestCaptureDevice {
  public:
    void InitIdentity() override { m_configuration.DeviceID = kId; }
    static constexpr int32_t kId = 4343;
};

// A viewer's request for packets, through a connection that takes whatever the stream sends.
class CViewerConnection : public IMediaConnection {
  public:
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    bool IsContextOpen() override { return true; }
    bool DeliversPlainDatagrams() override { return true; }
    bool CanSendFileData() override { return true; }
    bool SendPacketWithHandler(SBinaryPacketFields*, IDataTransportHandler*) override { return false; }
    bool SendXMLMessage(IXMLAble&, int32_t) override { return false; }

  private:
    std::atomic<int32_t> m_iRefs{1};
};

class LocalRateAdaptationTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        camera = MakeSticky<CLocalCamera>();
        camera->SetCameraEngineFactory(&engines);
        camera->SetMessagingManagement(m_server.manager->GetDeviceMessagingManager());
        camera->SetLogger(&logger);
        camera->InitIdentity();
        CCaptureDeviceConfiguration& configuration = camera->Configuration();
        configuration.VideoChannelsQuantity = 1;
        configuration.NumEncodersPerChannel = 2;
        configuration.MaxVideoBitrate = 800000;
        configuration.MaxVideoFrameRate = 30;
        configuration.DefaultVideoBitrate = 400000;
        configuration.DefaultVideoFrameRate = 25;
        camera->PrepareDevice(true);
        // The test runs the once-a-second adaptation pass itself.
        camera->UnscheduleTasks();
        camera->applyVideoResult = true;
        SVideoChannelStatus& channel = camera->Status().VideoChannels[0];
        channel.Enable = channel.Streaming = channel.Variable = true;
        channel.UseSingleEncoder = false;
        for (SEncoderParameters& e : channel.Encoders) {
            e.Bitrate = e.RequestedBitrate = 400000;
            e.FrameRate = e.RequestedFramerate = 25;
        }
        m_server.manager->RegisterCaptureDeviceHandler(camera.Get());
        receiver = MakeSticky<FakeMonitorHandler>();
        m_server.manager->RegisterMonitorHandler(receiver.Get());
        // A monitor watches the live channel.
        ASSERT_NE(nullptr, m_server.manager->GetMediaStreamsMap()->Connect(
                               SMediaStreamKey{CLocalCamera::kId, 1, 0}, SMediaStreamTarget{1, 77}, nullptr, nullptr,
                               &logger, CMediaStream::kDefaultMaxPacketAgeUs, stream));
        // The camera's media reached the stream: 40 packets kept for resending.
        static const uint8_t kPayload[20] = {7};
        for (uint32_t i = 1; i <= 40; ++i) {
            SBinaryPacketFields* pPacket = m_server.manager->AllocateBinaryPacket(bptVideo);
            ASSERT_NE(nullptr, pPacket);
            SMediaPacketInfo info;
            info.m_dwDeviceID = CLocalCamera::kId;
            info.m_dwMediaType = 1;
            info.m_dwIndex = i;
            info.m_qwTimestamp = 5'000'000 + 40'000ull * i;
            info.m_pPayload = kPayload;
            info.m_dwPayloadLength = sizeof(kPayload);
            ASSERT_TRUE(pPacket->CreateMediaPacket(info));
            ASSERT_TRUE(pPacket->GetMediaPacketInfo(info));
            {
                CMutualExclusionLock lock(pPacket->m_mutex);
                pPacket->m_ebpsPacketStatus = ebpsSendReserved;
                pPacket->m_iPendingSends = 1;
                pPacket->m_bSending = true;
            }
            stream->Update(info, pPacket, nullptr);
            pPacket->HandleTransportData(nullptr, 0, 0);
        }
    }
    void TearDown() override {
        stream = nullptr;
        camera->Terminate();
    }
    // Runs one adaptation pass as the device's once-a-second task does: on the manager's scheduler,
    // so that it is ordered with the encoder-update task it schedules (bounded wait). False when the
    // pass changed nothing or did not run.
    bool ModifyRatesOnScheduler() {
        struct SPass {
            CLocalCamera* pCamera;
            std::atomic<int32_t> result{-1};
        } pass{camera.Get()};
        auto run = [](IScheduler*, uintptr_t context1, uintptr_t, bool*) {
            SPass* p = reinterpret_cast<SPass*>(context1);
            p->result.store(p->pCamera->ModifyRates() ? 1 : 0);
        };
        m_server.manager->GetTaskScheduler()->Schedule(0, "test rates pass", nullptr, run, nullptr,
                                                       reinterpret_cast<uintptr_t>(&pass), 0);
        EXPECT_TRUE(WaitFor([&] { return pass.result.load() >= 0; }));
        return pass.result.load() == 1;
    }
    // Read after a pass on the scheduler (the wait above orders them).
    int32_t LiveBitrate() { return camera->Status().VideoChannels[0].Encoders[0].Bitrate; }
    int32_t RecordingBitrate() { return camera->Status().VideoChannels[0].Encoders[1].Bitrate; }
    int32_t StatusBroadcasts() {
        const std::vector<std::string> calls = receiver->Calls();
        return static_cast<int32_t>(std::count(calls.begin(), calls.end(), "OnDeviceStatus"));
    }

    // One polling thread, as the program runs: the device's tasks (the adaptation pass, the encoder
    // update it schedules) then never run side by side.
    RunningManager m_server{&provider, &traffic, &logger, 1};
    CCountingCameraEngineFactory engines;
    CStickyPtr<CLocalCamera> camera;
    CStickyPtr<FakeMonitorHandler> receiver;
    CStickyPtr<CMediaStream> stream;
};

// With every packet delivered the camera keeps its values; once the viewer keeps asking for packets
// the stream no longer has (more losses than an eighth of what was kept), the live encoder is cut by a
// quarter, the recording encoder (nobody records) is left, and the new values reach the receivers.
TEST_F(LocalRateAdaptationTest, ALossyViewerMakesTheCameraCutItsLiveEncoder) {
    ModifyRatesOnScheduler();  // each pass reads the stream's counters and starts them again
    EXPECT_EQ(400000, LiveBitrate());
    const int32_t iStatusBefore = StatusBroadcasts();

    CViewerConnection viewer;
    for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(0u, stream->ResendRequestedPackets(1000 + 10 * n, 5, &viewer));
    EXPECT_TRUE(ModifyRatesOnScheduler());
    EXPECT_EQ(300000, LiveBitrate());  // a quarter less
    EXPECT_EQ(400000, RecordingBitrate());
    // The device sends its new values to the monitors (a pool packet that comes back) and the local
    // receivers learn them from its status.
    EXPECT_TRUE(WaitFor([&] { return StatusBroadcasts() > iStatusBefore; }));
    EXPECT_TRUE(WaitFor([&] {
        return m_server.manager->GetNumberOfFreePackets() + m_server.manager->GetReservedPacketCount() ==
               m_server.manager->GetPacketPoolSize();
    }));
}

}  // namespace
