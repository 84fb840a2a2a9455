#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/CameraEngine.h"
#include "device/CameraEngineProtocol.h"
#include "device/Pelco.h"
#include "device/Visca.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/Scheduler.h"
#include "tests/device/CameraTestSupport.h"

namespace {

TEST(CameraEngineProtocolTest, FactoryMakesTheEngineNamedByTheConfiguration) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    std::unique_ptr<ICameraEngineProtocol> visca = CreateCameraEngineProtocol(u"Visca", &sender, &scheduler);
    std::unique_ptr<ICameraEngineProtocol> pelco = CreateCameraEngineProtocol(u"Pelco", &sender, &scheduler);
    ASSERT_NE(dynamic_cast<CVisca*>(visca.get()), nullptr);
    ASSERT_NE(dynamic_cast<CPelco*>(pelco.get()), nullptr);

    // Both write through the sender given to the factory.
    EXPECT_EQ(visca->GoToPreset(1, 2), kCameraResultDone);
    EXPECT_EQ(pelco->GoToPreset(1, 2), kCameraResultDone);
    EXPECT_EQ(sender.TakeFrames(), (std::vector<Frame>{{0x81, 0x01, 0x04, 0x3F, 0x02, 0x02, 0xFF},
                                                       {0xFF, 0x01, 0x00, 0x07, 0x00, 0x02, 0x0A}}));
    // And time their stops on the scheduler given to it.
    EXPECT_EQ(pelco->Zoom(LensOf(1, 40, 1)), kCameraResultDone);
    EXPECT_EQ(scheduler.GetQueueLength(), 1);
}

TEST(CameraEngineProtocolTest, FactoryMakesNothingForAutomaticOrUnknownNames) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    for (const char16_t* name : {u"Automatic", u"visca", u"PELCO", u"", u"Pelco-D", u"Visca "}) {
        EXPECT_EQ(CreateCameraEngineProtocol(name, &sender, &scheduler), nullptr);
    }
}

// A device prepares its engines by protocol position through the built-in factory.
TEST(CameraEngineProtocolTest, BuiltInFactoryMakesAnEngineForEachProtocolPosition) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    ICameraEngineFactory* factory = CCameraEngineFactory::Instance();
    std::unique_ptr<ICameraEngineProtocol> pelco = factory->CreateEngine(kPtzProtocolPelco, &sender, &scheduler);
    std::unique_ptr<ICameraEngineProtocol> visca = factory->CreateEngine(kPtzProtocolVisca, &sender, &scheduler);
    EXPECT_NE(dynamic_cast<CPelco*>(pelco.get()), nullptr);
    EXPECT_NE(dynamic_cast<CVisca*>(visca.get()), nullptr);
    for (int32_t kind : {kPtzProtocolAutomatic, -1, 3}) {
        EXPECT_EQ(factory->CreateEngine(kind, &sender, &scheduler), nullptr) << kind;
    }
}

// An engine replaced or destroyed while one of its stops is queued: the stop runs (or is aborted)
// later and must neither touch the freed engine nor write through a sender that may be gone.
TEST(CameraEngineProtocolTest, StopQueuedByADestroyedEngineSendsNothing) {
    for (const char16_t* name : {u"Visca", u"Pelco"}) {
        for (bool abort : {false, true}) {
            SCOPED_TRACE(abort);
            RecordingCameraSender sender;
            ClockScheduler scheduler;
            std::unique_ptr<ICameraEngineProtocol> engine =
                CreateCameraEngineProtocol(name, &sender, &scheduler);
            ASSERT_EQ(engine->Move(MoveOf(1, 50, 50, 1000, true, false, false, false)), kCameraResultDone);
            ASSERT_EQ(sender.TakeFrames().size(), 1u);
            engine.reset();
            if (abort)
                EXPECT_EQ(scheduler.AbortAll(), 1);
            else
                EXPECT_EQ(scheduler.AdvanceMs(1000), 1);
            EXPECT_TRUE(sender.TakeFrames().empty());
        }
    }
}

// Without a scheduler that takes the stop, the camera is stopped at once rather than left moving.
TEST(CameraEngineProtocolTest, StopThatCannotBeQueuedIsSentAtOnce) {
    const Frame viscaMove = {0x81, 0x01, 0x06, 0x01, 0x0C, 0x0B, 0x03, 0x01, 0xFF};
    const Frame viscaStop = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
    const Frame pelcoMove = {0xFF, 0x01, 0x00, 0x08, 0x1F, 0x1F, 0x47};
    const Frame pelcoStop = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    for (bool withScheduler : {false, true}) {
        SCOPED_TRACE(withScheduler);
        RecordingCameraSender sender;
        ClockScheduler scheduler;
        scheduler.Refuse(true);
        IScheduler* pScheduler = withScheduler ? &scheduler : nullptr;
        CVisca visca(&sender, pScheduler, [](uint32_t) {});
        CPelco pelco(&sender, pScheduler);
        const SCameraMoveParameters move = MoveOf(1, 50, 50, 1000, true, false, false, false);
        EXPECT_EQ(visca.Move(move), kCameraResultDone);
        EXPECT_EQ(pelco.Move(move), kCameraResultDone);
        EXPECT_EQ(sender.TakeFrames(), (std::vector<Frame>{viscaMove, viscaStop, pelcoMove, pelcoStop}));
    }
}

// Commands on several threads while the real scheduler's polling thread sends the stops through the
// same sender; every stop arrives once. The waits are bounded.
TEST(CameraEngineProtocolTest, StopsRunOnTheSchedulerThreadWhileCommandsArrive) {
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
    RecordingCameraSender sender;
    CVisca visca(&sender, scheduler.Get(), [](uint32_t) {});
    CPelco pelco(&sender, scheduler.Get());

    std::atomic<bool> stop{false};
    std::thread polling([&] {
        CManualResetEvent wake;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) scheduler->Wait(&wake, 2);
    });

    constexpr int kThreads = 3;
    constexpr int kRounds = 50;
    std::vector<std::thread> commands;
    for (int t = 0; t < kThreads; ++t)
        commands.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                visca.Move(MoveOf(t, 50, 50, 1, true, false, false, false));
                pelco.Zoom(LensOf(t, 1, 1 + (i & 1)));
                visca.Focus(LensOf(t, 0, 3));
                visca.Focus(LensOf(t, 1, 1));
            }
        });
    for (std::thread& thread : commands) thread.join();

    // Every round queues three stops (VISCA pan/tilt, Pelco-D zoom, VISCA focus), each due 1 ms later.
    const auto countStops = [](const std::vector<Frame>& frames) {
        size_t stops = 0;
        for (const Frame& frame : frames) {
            const bool viscaStop = frame.size() == 9 && frame[4] == 0x01 && frame[6] == 0x03;
            const bool viscaFocusStop = frame.size() == 6 && frame[3] == 0x08 && frame[4] == 0x00;
            const bool pelcoStop = frame.size() == 7 && frame[2] == 0 && frame[3] == 0;
            if (viscaStop || viscaFocusStop || pelcoStop) ++stops;
        }
        return stops;
    };
    constexpr size_t kStops = size_t{kThreads} * kRounds * 3;
    EXPECT_TRUE(sender.WaitUntil(
        [&](const std::vector<Frame>& frames) { return countStops(frames) >= kStops; }, 20'000));
    stop.store(true);
    polling.join();

    EXPECT_EQ(countStops(sender.Frames()), kStops);
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

}  // namespace
