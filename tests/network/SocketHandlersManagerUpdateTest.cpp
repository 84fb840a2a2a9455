#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kIn = ISocketTrafficHandler::kWantInput;

// A thread that waits on the manager in waits of 20 s until `served` has processed input (at most 20
// waits). The checks below give it 10 s, far less than one of its waits: they pass only when something
// ends a wait early. The destructor ends a wait still running.
class LongWaiter {
  public:
    LongWaiter(CSocketHandlersManager& manager, TestSocketHandler& served) : m_manager(manager) {
        m_done = std::async(std::launch::async, [this, &served] {
            for (int i = 0; i < 20 && !m_bStop.load() && served.m_processed.load() == 0; ++i) {
                m_bWaiting = true;
                m_manager.Wait(20'000);
            }
            return served.m_processed.load() > 0;
        });
    }
    ~LongWaiter() {
        m_bStop = true;
        while (m_done.valid() && m_done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            m_manager.WakeWaiters();
    }
    // Until the thread has begun its first wait, then 100 ms more for it to block in the system wait.
    void LetItBlock() {
        while (!m_bWaiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool Served() {
        return m_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready && m_done.get();
    }

  private:
    CSocketHandlersManager& m_manager;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bWaiting{false};
    std::future<bool> m_done;
};

// A thread waits on a socket armed for input only; the handler then wants output too. Without the
// update the wait would run its full 30 s and time out; with it the writable socket is served.
TEST(SocketHandlersManagerUpdateTest, UpdatedHandlerIsServedForItsNewEventsDuringAWait) {
    CSocketHandlersManager manager;
    CallLog log;
    uint16_t port = 0;
    CStickyPtr<TestSocketHandler> handler = MakeSticky<TestSocketHandler>(
        "A", OpenLoopbackDatagramSocket(&port), &log, ISocketTrafficHandler::kWantInput);
    manager.AddHandler(handler.Get());
    std::atomic<int32_t> result{0};
    std::thread waiter([&] { result = manager.Wait(30'000); });
    // Let the waiter arm the socket and block (bounded: the update below is harmless before that).
    for (int i = 0; i < 200 && manager.GetCycleNumber() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handler->SetWanted(ISocketTrafficHandler::kWantInput | ISocketTrafficHandler::kWantOutput);
    // Repeated until served, in case the first update came before the waiter had armed the socket.
    for (int i = 0; i < 2000 && result.load() == 0; ++i) {
        manager.UpdateHandler(handler.Get());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, result.load());
    EXPECT_EQ((std::vector<std::string>{"out:A"}), log.Entries());
    manager.UpdateHandler(nullptr);  // ignored
    manager.RemoveHandler(handler.Get());
    manager.UpdateHandler(handler.Get());  // no longer registered: ignored
}

// A handler armed in a blocked wait tells, from another thread, that it holds input of its own: that
// wait ends, and the next serves the input though the socket stays quiet.
TEST(SocketHandlersManagerUpdateTest, InputPendingToldDuringAWaitIsServedWithoutWaitingForTheSocket) {
    CSocketHandlersManager manager;
    CallLog log;
    CStickyPtr<TestSocketHandler> handler =
        MakeSticky<TestSocketHandler>("A", OpenLoopbackDatagramSocket(nullptr), &log, kIn);
    manager.AddHandler(handler.Get());
    LongWaiter waiter(manager, *handler);
    waiter.LetItBlock();
    handler->SetWanted(kIn | ISocketTrafficHandler::kInputPending);
    manager.UpdateHandler(handler.Get());
    EXPECT_TRUE(waiter.Served());
    handler->SetWanted(kIn);
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), log.Entries());
}

// A socket that no wait holds (served by a thread that then stopped waiting, while another blocked in
// its wait) is updated from a third thread: the waiting thread is woken to arm it, and its datagram is
// served.
TEST(SocketHandlersManagerUpdateTest, UpdateOfASocketNoWaitHoldsWakesAWaitingThread) {
    CSocketHandlersManager manager;
    CallLog log;
    uint16_t port = 0;
    CStickyPtr<TestSocketHandler> handler =
        MakeSticky<TestSocketHandler>("A", OpenLoopbackDatagramSocket(&port), &log, kIn);
    CStickyPtr<TestSocketHandler> quiet =
        MakeSticky<TestSocketHandler>("Q", OpenLoopbackDatagramSocket(nullptr), &log, kIn);
    const platform::UniqueSocket sender(OpenLoopbackDatagramSocket(nullptr));
    manager.AddHandler(handler.Get());
    ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), port));
    // The first thread serves the datagram, and holds that serving until the waiter below has taken
    // what it could (the quiet socket only: the served one is in a serving list).
    std::atomic<bool> bServing{false};
    std::atomic<bool> bRelease{false};
    handler->onInput = [&] {
        bServing = true;
        for (int i = 0; i < 10'000 && !bRelease.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::future<int32_t> first = std::async(std::launch::async, [&] { return manager.Wait(10'000); });
    while (!bServing.load()) std::this_thread::yield();
    manager.AddHandler(quiet.Get());
    {
        LongWaiter waiter(manager, *handler);
        waiter.LetItBlock();
        bRelease = true;
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, first.get());
        handler->onInput = nullptr;
        handler->m_processed = 0;
        log.Clear();
        ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), port));
        manager.UpdateHandler(handler.Get());
        EXPECT_TRUE(waiter.Served());
    }
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), log.Entries());
}

// A handler that wants nothing until a time of its own (a pause), and says nothing when it ends, is
// asked again within the full-sweep interval although the waits are 20 s long: its datagram is served.
TEST(SocketHandlersManagerUpdateTest, HandlerPausedUntilATimeIsAskedAgainWhileAWaitBlocks) {
    class Paused : public TestSocketHandler {
      public:
        Paused(platform::SocketHandle socket, CallLog* log, int64_t llUntilUs)
            : TestSocketHandler("P", socket, log, kIn), m_llUntilUs(llUntilUs) {}
        uint32_t GetWantedEvents() override {
            return platform::MonotonicMicroseconds() < m_llUntilUs ? 0 : TestSocketHandler::GetWantedEvents();
        }

      private:
        const int64_t m_llUntilUs;
    };
    CSocketHandlersManager manager;
    CallLog log;
    uint16_t port = 0;
    CStickyPtr<Paused> paused = MakeSticky<Paused>(OpenLoopbackDatagramSocket(&port), &log,
                                                   platform::MonotonicMicroseconds() + 300'000);
    CStickyPtr<TestSocketHandler> quiet =
        MakeSticky<TestSocketHandler>("Q", OpenLoopbackDatagramSocket(nullptr), &log, kIn);
    const platform::UniqueSocket sender(OpenLoopbackDatagramSocket(nullptr));
    ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), port));
    manager.AddHandler(paused.Get());
    manager.AddHandler(quiet.Get());
    {
        LongWaiter waiter(manager, *paused);
        EXPECT_TRUE(waiter.Served());
    }
    EXPECT_EQ((std::vector<std::string>{"in:P", "proc:P"}), log.Entries());
    manager.RemoveHandler(paused.Get());
    manager.RemoveHandler(quiet.Get());
}

}  // namespace
