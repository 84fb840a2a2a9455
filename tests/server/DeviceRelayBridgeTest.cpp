// The device-side bridge of the relay manager sends a local device's type-66 answers to monitors:
// each answer is copied into a pool packet, and whoever ends up holding the copy gives it back once,
// even while the addressed monitor joins and leaves on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorConversation.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/MemoryLogger.h"

namespace {

constexpr uint32_t kSecondMonitorId = 7;  // the rest of the list: the packet goes on to a second monitor

class InitializedManager {
  public:
    InitializedManager() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
    }
    ~InitializedManager() { manager->ReleaseAllResources(); }
    int32_t Free() { return manager->GetNumberOfFreePackets(); }
    // A monitor channel with no conversation: every packet sent to it is refused and completed at once.
    int32_t AddMonitor() {
        CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        return manager->GetMonitorChannelsMap()->AddMonitorChannel(channel.Get());
    }
    CMemoryLogger logger{kLogLevelFailure};
    CStickyPtr<CMessagingProtocolManagement> manager;
};

// Makes `answer` a local device's answer addressed to `ids` (first id first).
void MakeAnswer(SBinaryPacketFields& answer, const std::vector<uint32_t>& ids) {
    static const uint8_t kPayload[] = {'p', 'o', 'n', 'g'};
    answer.m_bptPacketType = bptForwardedFromDevice;
    answer.DeviceID = 12;
    answer.m_vItems = ids;
    answer.m_bInlinePayload = true;
    answer.m_pPayloadPtr = kPayload;
    answer.m_iPayloadLength = sizeof(kPayload);
}

class LocalPacketCounter : public FakeMonitorHandler {
  public:
    void OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) override {
        if (pPacket != nullptr && pPacket->m_bptPacketType == bptForwardedFromDevice) ++packets;
    }
    std::atomic<int32_t> packets{0};
};

struct OwnerCase {
    const char* name;
    bool bMonitorListed;  // the first id names a monitor channel that exists
    bool bLocalHandler;   // the list has one id: a local monitor handler's position
    bool bExpectSent;
};

// Every owner of the copy gives it back exactly once: a monitor's send (refused here), the bridge
// after a local handler read it, and the bridge when no monitor has the first id.
TEST(DeviceRelayBridgeTest, EveryOwnerOfTheCopyGivesItBackOnce) {
    const OwnerCase cases[] = {
        {"listed monitor", true, false, false},  // its conversation is gone: refused, but handed over
        {"unknown monitor", false, false, false},
        {"local handler", false, true, true},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        InitializedManager m;
        CStickyPtr<LocalPacketCounter> handler = MakeSticky<LocalPacketCounter>();
        const uint32_t dwHandlerId = static_cast<uint32_t>(m.manager->RegisterMonitorHandler(handler.Get()));
        const int32_t iFull = m.Free();
        const uint32_t dwFirst =
            c.bLocalHandler ? dwHandlerId : (c.bMonitorListed ? static_cast<uint32_t>(m.AddMonitor()) : 999u);
        const std::vector<uint32_t> ids = c.bLocalHandler ? std::vector<uint32_t>{dwFirst}
                                                          : std::vector<uint32_t>{dwFirst, kSecondMonitorId};
        SBinaryPacketFields answer;
        MakeAnswer(answer, ids);
        EXPECT_EQ(c.bExpectSent, m.manager->GetDeviceMessagingManager()->SendDevicePacketToMonitors(&answer));
        EXPECT_EQ(c.bLocalHandler ? 1 : 0, handler->packets.load());
        EXPECT_EQ(iFull, m.Free());
    }
}

// A monitor whose channel refuses a device packet is a failed send for every local device: each
// handler counts it (CountIncomingPacket), as its stream-rate adaptation reads it. A monitor that
// takes the packet, and a list that names no monitor, count nothing.
TEST(DeviceRelayBridgeTest, AMonitorThatRefusesThePacketIsCountedByEveryLocalDevice) {
    InitializedManager m;
    CStickyPtr<FakeDeviceHandler> camera = MakeSticky<FakeDeviceHandler>(12);
    CStickyPtr<FakeDeviceHandler> other = MakeSticky<FakeDeviceHandler>(13);
    m.manager->RegisterCaptureDeviceHandler(camera.Get());
    m.manager->RegisterCaptureDeviceHandler(other.Get());
    FakeMonitorConversation taking;
    CStickyPtr<CMonitorChannel> takingChannel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    takingChannel->SetConnectionContext(&taking);
    const uint32_t dwTaking =
        static_cast<uint32_t>(m.manager->GetMonitorChannelsMap()->AddMonitorChannel(takingChannel.Get()));
    const uint32_t dwRefusing = static_cast<uint32_t>(m.AddMonitor());
    IDeviceMessagingManager* pBridge = m.manager->GetDeviceMessagingManager();
    struct Case {
        const char* name;
        uint32_t dwFirst;
        int32_t iCounted;  // by each local device after the send
    } const cases[] = {{"taken", dwTaking, 0}, {"refused", dwRefusing, 1}, {"no such monitor", 999u, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SBinaryPacketFields answer;
        MakeAnswer(answer, {c.dwFirst, kSecondMonitorId});
        pBridge->SendDevicePacketToMonitors(&answer);
        EXPECT_EQ(c.iCounted, camera->incomingPackets.load());
        EXPECT_EQ(c.iCounted, other->incomingPackets.load());
    }
    ASSERT_EQ(1u, taking.packets.size());
    taking.packets[0]->HandleTransportData(nullptr, 0, 0);  // the taken copy's send completes
    takingChannel->SetConnectionContext(nullptr);
}

// A monitor joins and leaves over and over while a local device keeps answering it: whether a given
// answer finds the monitor or not, its copy comes back to the pool exactly once (no packet lost, none
// given back twice). Bounded in rounds; run under ThreadSanitizer too.
TEST(DeviceRelayBridgeTest, MonitorLeavingDuringAnAnswerNeitherLeaksNorDoubleReturnsTheCopy) {
    InitializedManager m;
    const int32_t iFull = m.Free();
    ASSERT_GT(iFull, 0);
    constexpr int kRounds = 20000;
    std::atomic<uint32_t> currentId{static_cast<uint32_t>(m.AddMonitor())};
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < kRounds && !stop.load(); ++i) {
            const uint32_t dwOld = currentId.load();
            const int32_t iNew = m.AddMonitor();
            currentId.store(static_cast<uint32_t>(iNew));
            m.manager->GetMonitorChannelsMap()->LeaveMonitorChannel(static_cast<int32_t>(dwOld), nullptr);
        }
    });
    IDeviceMessagingManager* pBridge = m.manager->GetDeviceMessagingManager();
    std::thread answers([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The id may be gone by the time the bridge looks: both outcomes must be clean.
            SBinaryPacketFields answer;
            MakeAnswer(answer, {currentId.load(), kSecondMonitorId});
            pBridge->SendDevicePacketToMonitors(&answer);
            SBinaryPacketFields late;
            MakeAnswer(late, {currentId.load() - 1, kSecondMonitorId});
            pBridge->SendDevicePacketToMonitors(&late);
        }
        stop.store(true);
    });
    answers.join();
    churn.join();
    EXPECT_EQ(iFull, m.Free());
    EXPECT_FALSE(m.logger.Contains(u"Binary packet allocation failure"));
}

}  // namespace
