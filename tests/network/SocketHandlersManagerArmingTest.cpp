// Sockets stay armed between waits: which handlers a wait asks, and what a silent change of wishes does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"
#include "tests/network/SocketHandlersTestSupport.h"

namespace {

constexpr uint32_t kIn = ISocketTrafficHandler::kWantInput;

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

}  // namespace
