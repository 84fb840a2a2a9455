// Sockets stay armed between waits: which handlers a wait asks, and what a silent change of wishes does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"
#include "tests/network/SocketHandlersTestSupport.h"

namespace {

constexpr uint32_t kIn = ISocketTrafficHandler::kWantInput;
constexpr uint32_t kOut = ISocketTrafficHandler::kWantOutput;

// Counts how often the manager asks it what it wants.
class CountingHandler : public TestSocketHandler {
  public:
    using TestSocketHandler::TestSocketHandler;
    uint32_t GetWantedEvents() override {
        ++m_asked;
        return TestSocketHandler::GetWantedEvents();
    }
    std::atomic<int> m_asked{0};
};

class SocketHandlersManagerArmingTest : public SocketHandlersFixture {};

TEST_F(SocketHandlersManagerArmingTest, WaitsAfterAServedOneAskOnlyTheServedHandlers) {
    CSocketHandlersManager manager;
    uint16_t activePort = 0, idlePort = 0;
    auto active = MakeDatagramHandler("A", nullptr, kIn, &activePort);
    auto idle = MakeDatagramHandler<CountingHandler>("I", nullptr, kIn, &idlePort);
    manager.AddHandler(active.Get());
    manager.AddHandler(idle.Get());
    constexpr int kCycles = 20;
    int served = 0;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), activePort));
        if (WaitForService(manager) == ISocketTrafficListener::kWaitHandled) ++served;
    }
    EXPECT_EQ(kCycles, served);
    EXPECT_EQ(kCycles, active->m_processed.load());
    // Asked at registration and by the periodic full sweeps only (a cycle takes far less than their
    // interval), not once per wait.
    EXPECT_LT(idle->m_asked.load(), kCycles / 2);
    // Still armed: its datagram is served.
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), idlePort));
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ(1, idle->m_processed.load());
}

// A served socket stays armed: wait after wait for the same wishes costs no arming (a system call
// each), and a change of wishes costs one.
TEST_F(SocketHandlersManagerArmingTest, ASocketServedWaitAfterWaitForTheSameWishesIsArmedOnce) {
    CSocketHandlersManager manager;
    uint16_t port = 0;
    auto a = MakeDatagramHandler("A", nullptr, kIn, &port);
    std::atomic<int> outputs{0};
    a->onOutput = [&outputs] { ++outputs; };
    manager.AddHandler(a.Get());
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    }
    EXPECT_EQ(kCycles, a->m_processed.load());
    EXPECT_EQ(1u, manager.GetArmingCount());
    // Output too now: armed anew once, and served as writable (a datagram socket always is).
    a->SetWanted(kIn | kOut);
    manager.UpdateHandler(a.Get());
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_GT(outputs.load(), 0);
    EXPECT_EQ(2u, manager.GetArmingCount());
    // Input alone again: its datagrams are served, and no output more.
    a->SetWanted(kIn);
    manager.UpdateHandler(a.Get());
    const int outputsBefore = outputs.load();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    }
    EXPECT_EQ(kCycles + 3, a->m_processed.load());
    EXPECT_EQ(outputsBefore, outputs.load());
    EXPECT_EQ(3u, manager.GetArmingCount());
}

TEST_F(SocketHandlersManagerArmingTest, SocketReportedForAHandlerThatStoppedWantingItIsNotServed) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    manager.AddHandler(a.Get());
    manager.AddHandler(b.Get());
    // Both armed; A served, so the next wait asks only A again.
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    m_log.Clear();

    // B stops wanting input without telling the manager; its datagram is reported but not served.
    b->SetWanted(0);
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    EXPECT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(1000));
    EXPECT_TRUE(m_log.Entries().empty());

    // Once it wants input again and says so, the datagram that waited is served.
    b->SetWanted(kIn);
    manager.UpdateHandler(b.Get());
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ((std::vector<std::string>{"in:B", "proc:B"}), m_log.Entries());
}

TEST_F(SocketHandlersManagerArmingTest, ServedHandlerThatNowWantsNothingLeavesNothingToWaitFor) {
    CSocketHandlersManager manager;
    uint16_t port = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &port);
    manager.AddHandler(a.Get());
    a->onInput = [&] { a->SetWanted(0); };
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, manager.Wait(1000));
}

TEST_F(SocketHandlersManagerArmingTest, RemovedHandlerArmedInAnEarlierWaitIsNeverServed) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    manager.AddHandler(a.Get());
    manager.AddHandler(b.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    manager.RemoveHandler(b.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    for (const std::string& entry : m_log.Entries()) EXPECT_EQ(entry.find(":B"), std::string::npos) << entry;
    EXPECT_EQ(1u, manager.GetHandlerCount());
}

// Serves datagram after datagram to `active` for `duration`, or until `done` says so; the cycles served.
template <class Done>
int KeepBusy(CSocketHandlersManager& manager, platform::SocketHandle sender, uint16_t activePort,
             std::chrono::milliseconds duration, Done done) {
    const auto until = std::chrono::steady_clock::now() + duration;
    int served = 0;
    while (std::chrono::steady_clock::now() < until && !done()) {
        if (!SendLoopbackDatagram(sender, activePort)) break;
        if (WaitForService(manager) == ISocketTrafficListener::kWaitHandled) ++served;
    }
    return served;
}

TEST_F(SocketHandlersManagerArmingTest, BusyThreadAsksTheHandlersItHoldsArmedATenthAtATime) {
    CSocketHandlersManager manager;
    uint16_t activePort = 0;
    auto active = MakeDatagramHandler("A", nullptr, kIn, &activePort);
    manager.AddHandler(active.Get());
    constexpr int kIdle = 100;
    std::vector<CStickyPtr<CountingHandler>> idle;
    for (int i = 0; i < kIdle; ++i) {
        uint16_t port = 0;
        idle.push_back(MakeDatagramHandler<CountingHandler>("I" + std::to_string(i), nullptr, kIn, &port));
        manager.AddHandler(idle.back().Get());
    }
    // About fifteen sweep intervals of a thread that serves at every wait.
    const int served = KeepBusy(manager, m_sender.Get(), activePort, std::chrono::milliseconds(1500),
                                [] { return false; });
    ASSERT_GT(served, 0);
    int most = 0, total = 0;
    for (const auto& handler : idle) {
        most = std::max(most, handler->m_asked.load());
        total += handler->m_asked.load();
    }
    // Asked when armed and in a slice or two since, not in each of the intervals' sweeps.
    EXPECT_LE(most, 5);
    EXPECT_LE(total, kIdle * 4);
    EXPECT_GE(total, kIdle);
}

TEST_F(SocketHandlersManagerArmingTest, ArmedHandlerWhoseWishesChangeSilentlyIsAskedWithinASecondWhileBusy) {
    CSocketHandlersManager manager;
    uint16_t activePort = 0, quietPort = 0;
    auto active = MakeDatagramHandler("A", nullptr, kIn, &activePort);
    auto quiet = MakeDatagramHandler("Q", &m_log, kIn, &quietPort);
    manager.AddHandler(active.Get());
    manager.AddHandler(quiet.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), activePort));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    // Q now wants to write (its socket has room) and does not say so: a sweep finds it.
    quiet->SetWanted(kIn | kOut);
    const auto before = std::chrono::steady_clock::now();
    const auto wrote = [&] { return !m_log.Entries().empty(); };
    KeepBusy(manager, m_sender.Get(), activePort, std::chrono::milliseconds(5000), wrote);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(wrote());
    EXPECT_EQ("out:Q", m_log.Entries().front());
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// A handler armed in the busy thread's poller that turns to wanting nothing leaves the poller, and from
// then on is asked at every sweep (not only in its slice, as an armed one is) until it wants its socket
// again; then its datagram is served.
TEST_F(SocketHandlersManagerArmingTest, HandlerThatStoppedWantingIsAskedAtEverySweepWhileBusy) {
    CSocketHandlersManager manager;
    uint16_t activePort = 0, pausedPort = 0;
    auto active = MakeDatagramHandler("A", nullptr, kIn, &activePort);
    auto paused = MakeDatagramHandler<CountingHandler>("P", &m_log, kIn, &pausedPort);
    manager.AddHandler(active.Get());
    manager.AddHandler(paused.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), activePort));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));  // P armed here
    paused->SetWanted(0);
    manager.UpdateHandler(paused.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), activePort));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));  // P asked: out of the poller
    paused->m_asked = 0;
    // About fifteen sweep intervals of a thread that serves at every wait.
    KeepBusy(manager, m_sender.Get(), activePort, std::chrono::milliseconds(1500), [] { return false; });
    EXPECT_GE(paused->m_asked.load(), 6);
    EXPECT_TRUE(m_log.Entries().empty());
    // It wants its socket again without saying so: a sweep arms it and its datagram is served.
    paused->SetWanted(kIn);
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), pausedPort));
    const auto served = [&] { return !m_log.Entries().empty(); };
    KeepBusy(manager, m_sender.Get(), activePort, std::chrono::milliseconds(5000), served);
    ASSERT_TRUE(served());
    EXPECT_EQ("in:P", m_log.Entries().front());
}

}  // namespace
