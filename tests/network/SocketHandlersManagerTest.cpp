#include "network/SocketHandlersManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "doubles/TestSocketHandler.h"
#include "network/SocketTrafficListener.h"
#include "platform/Clock.h"
#include "tests/network/SocketHandlersTestSupport.h"

namespace {

constexpr uint32_t kIn = ISocketTrafficHandler::kWantInput;
constexpr uint32_t kOut = ISocketTrafficHandler::kWantOutput;

class SocketHandlersManagerTest : public SocketHandlersFixture {};

// `count` threads waiting on `manager` again and again until Stop (or the destructor).
class WaitingThreads {
  public:
    WaitingThreads(CSocketHandlersManager& manager, int count) {
        for (int t = 0; t < count; ++t) {
            m_threads.emplace_back([this, &manager] {
                while (!m_stop.load()) {
                    if (manager.Wait(20) == ISocketTrafficListener::kWaitNothingToWait) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
    }
    ~WaitingThreads() { Stop(); }
    void Stop() {
        m_stop = true;
        for (auto& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
    }

  private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Waits (at most 5 s) until every handler read `expected` bytes.
template <class Handlers>
void WaitUntilEachRead(const Handlers& handlers, int64_t expected) {
    for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (auto& handler : handlers) all = all && handler->m_bytesRead.load() == expected;
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(SocketHandlersManagerTest, WaitWithNoHandlerReturnsNothingToWaitAtOnce) {
    CSocketHandlersManager manager;
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, manager.Wait(INFINITE));
}

TEST_F(SocketHandlersManagerTest, HandlersWantingNothingAreNotWaitedOn) {
    CSocketHandlersManager manager;
    uint16_t port = 0;
    auto handler = MakeDatagramHandler("A", &m_log, 0, &port);
    manager.AddHandler(handler.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, manager.Wait(INFINITE));
    EXPECT_TRUE(m_log.Entries().empty());

    // Once it wants input, the datagram that waited meanwhile is served.
    handler->SetWanted(kIn);
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), m_log.Entries());
}

TEST_F(SocketHandlersManagerTest, QuietSocketTimesOutAndCountsIdleTime) {
    CSocketHandlersManager manager;
    auto handler = MakeDatagramHandler("A", &m_log, kIn, nullptr);
    manager.AddHandler(handler.Get());
    manager.GetAndResetIdleTime();
    EXPECT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(20));
    EXPECT_GT(manager.GetAndResetIdleTime(), 0);
    EXPECT_EQ(0, manager.GetAndResetIdleTime());
    EXPECT_EQ(0u, manager.GetCycleNumber());
}

TEST_F(SocketHandlersManagerTest, ReadableSocketGetsHandleInputThenProcessInputWithItsWork) {
    CSocketHandlersManager manager;
    uint16_t port = 0;
    auto handler = MakeDatagramHandler("A", &m_log, kIn, &port);
    manager.AddHandler(handler.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port, 100));
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    // "proc:A" without "!" means ProcessInput received what HandleInput returned.
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), m_log.Entries());
    EXPECT_EQ(100, handler->m_bytesRead.load());
    EXPECT_EQ(1u, manager.GetCycleNumber());
    // Drained: the next wait finds nothing ready.
    EXPECT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(10));
}

TEST_F(SocketHandlersManagerTest, RegisteringTheSameSocketTwiceKeepsTheFirstHandler) {
    CSocketHandlersManager manager;
    uint16_t port = 0;
    auto first = MakeDatagramHandler("first", &m_log, kIn, &port);
    // A second handler that claims the same socket number (it does not own the socket).
    class SameSocket : public TestSocketHandler {
    public:
        SameSocket(platform::SocketHandle s, CallLog* log)
            : TestSocketHandler("second", platform::kInvalidSocket, log, kIn), m_s(s) {}
        platform::SocketHandle GetSocket() override { return m_s; }

    private:
        platform::SocketHandle m_s;
    };
    auto impostor = MakeSticky<SameSocket>(first->GetSocket(), &m_log);
    manager.AddHandler(first.Get());
    manager.AddHandler(impostor.Get());
    EXPECT_EQ(1u, manager.GetHandlerCount());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ((std::vector<std::string>{"in:first", "proc:first"}), m_log.Entries());
}

TEST_F(SocketHandlersManagerTest, HandlersAreFoundByTheirSocketNumberHoweverHighOrMissing) {
    CSocketHandlersManager manager;
    uint16_t lowPort = 0, highPort = 0;
    auto low = MakeDatagramHandler("low", &m_log, kIn, &lowPort);
    // A socket whose descriptor number lies far above every other one.
    const platform::UniqueSocket made(OpenLoopbackDatagramSocket(&highPort));
    const int highSocket = ::fcntl(made.Get(), F_DUPFD_CLOEXEC, 1000);
    ASSERT_GE(highSocket, 1000) << "the descriptor limit is 1000 or less";
    auto high = MakeSticky<TestSocketHandler>("high", highSocket, &m_log, kIn);
    // A handler that reports no socket: it cannot be armed, so it is served as an error.
    auto none = MakeSticky<TestSocketHandler>("none", platform::kInvalidSocket, &m_log, kIn);
    manager.AddHandler(high.Get());
    manager.AddHandler(low.Get());
    manager.AddHandler(none.Get());
    manager.AddHandler(high.Get());
    EXPECT_EQ(3u, manager.GetHandlerCount());

    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), highPort));
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), lowPort));
    std::vector<std::string> served;
    for (int i = 0; i < 5 && served.size() < 5; ++i) {
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
        for (const std::string& entry : m_log.Entries())
            if (std::find(served.begin(), served.end(), entry) == served.end()) served.push_back(entry);
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ((std::vector<std::string>{"err:none", "in:high", "in:low", "proc:high", "proc:low"}), served);

    manager.RemoveHandler(high.Get());
    manager.RemoveHandler(none.Get());
    manager.RemoveHandler(high.Get());  // not registered any more: nothing happens
    EXPECT_EQ(1u, manager.GetHandlerCount());
    manager.RemoveHandler(low.Get());
    EXPECT_EQ(0u, manager.GetHandlerCount());
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, manager.Wait(INFINITE));
}

TEST_F(SocketHandlersManagerTest, SocketsReadyEveryCycleAlternateLeastRecentlyServedFirst) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    manager.AddHandler(a.Get());
    manager.AddHandler(b.Get());
    // Serve A alone first, so that B is the one served longest ago.
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    std::vector<std::string> firsts;
    for (int cycle = 0; cycle < 4; ++cycle) {
        m_log.Clear();
        ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
        ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
        // Both datagrams are queued on loopback before the wait: one wait serves both.
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
        const auto entries = m_log.Entries();
        ASSERT_EQ(4u, entries.size());
        firsts.push_back(entries[0]);
    }
    // Both are served in every cycle, so the serving order keeps the map's order for ties: what
    // decides is the first cycle, in which B had waited longer.
    EXPECT_EQ("in:B", firsts[0]);
    // Now serve only B for a cycle: A becomes the one served longest ago and goes first.
    m_log.Clear();
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    m_log.Clear();
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ("in:A", m_log.Entries().at(0));
}

// A handler that stopped reading to let the others have a turn holds input the poller cannot see: the
// next wait serves it without blocking, beside the sockets found ready, and only while it says so.
TEST_F(SocketHandlersManagerTest, InputAHandlerHoldsIsServedAtTheNextWaitWithoutBlocking) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0, portC = 0;
    auto holding = MakeDatagramHandler("A", &m_log, kIn | ISocketTrafficHandler::kInputPending, &portA);
    auto ready = MakeDatagramHandler("B", &m_log, kIn, &portB);
    auto quiet = MakeDatagramHandler("C", &m_log, kIn, &portC);
    manager.AddHandler(holding.Get());
    manager.AddHandler(ready.Get());
    manager.AddHandler(quiet.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    // B's datagram is on loopback before the wait: one wait that does not block serves A and B.
    const int64_t started = platform::MonotonicMicroseconds();
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, manager.Wait(5000));
    EXPECT_LT(platform::MonotonicMicroseconds() - started, 2'000'000);
    auto entries = m_log.Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"in:A", "in:B", "proc:A", "proc:B"}), entries);
    EXPECT_EQ(0, holding->m_bytesRead.load());
    // Asked again at every wait while it holds input; once it holds none, the quiet sockets time out.
    m_log.Clear();
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, manager.Wait(5000));
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), m_log.Entries());
    holding->SetWanted(kIn);
    m_log.Clear();
    EXPECT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(50));
    EXPECT_TRUE(m_log.Entries().empty());
}

TEST_F(SocketHandlersManagerTest, AHandlerHoldingInputIsNotServedOnceRemoved) {
    CSocketHandlersManager manager;
    uint16_t portA = 0;
    auto holding = MakeDatagramHandler("A", &m_log, kIn | ISocketTrafficHandler::kInputPending, &portA);
    manager.AddHandler(holding.Get());
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, manager.Wait(1000));
    m_log.Clear();
    manager.RemoveHandler(holding.Get());
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, manager.Wait(50));
    EXPECT_TRUE(m_log.Entries().empty());
}

// A socket removed right before its close (RemoveHandler with bClosing) is not taken out of its
// poller: the close does that. Its pending report is not served, and the socket that gets its number
// next is added to the same poller and served.
TEST_F(SocketHandlersManagerTest, ASocketRemovedBeforeItsCloseIsNotServedAndItsNumberServesTheNext) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    manager.AddHandler(a.Get());
    ASSERT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(10));  // armed in this thread's poller
    const platform::SocketHandle number = a->GetSocket();
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    manager.RemoveHandler(a.Get(), true);
    a->CloseSocket();
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    ASSERT_EQ(number, b->GetSocket());  // the lowest free number
    manager.AddHandler(b.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    EXPECT_EQ((std::vector<std::string>{"in:B", "proc:B"}), m_log.Entries());
    EXPECT_EQ(0, a->m_processed.load());
    EXPECT_EQ(1u, manager.GetHandlerCount());
}

TEST_F(SocketHandlersManagerTest, InputsComeBeforeErrorsAndErrorsBeforeOutputs) {
    CSocketHandlersManager manager;
    // R: readable and writable datagram socket. E: a stream socket whose peer reset, waited on for
    // output only, so it reports an error. W: writable only.
    uint16_t portR = 0;
    auto r = MakeDatagramHandler("R", &m_log, kIn | kOut, &portR);
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    auto e = MakeSticky<TestSocketHandler>("E", pair.client.Release(), &m_log, kOut);
    auto w = MakeDatagramHandler("W", &m_log, kOut, nullptr);
    // An abortive close of the accepted side resets the connection.
    platform::SetLinger(pair.accepted.Get(), true, 0);
    platform::CloseSocket(pair.accepted.Release());
    manager.AddHandler(w.Get());
    manager.AddHandler(e.Get());
    manager.AddHandler(r.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portR));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    const auto entries = m_log.Entries();
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ("in:R", entries[0]);
    EXPECT_EQ("proc:R", entries[1]);
    EXPECT_EQ("err:E", entries[2]);
    // Outputs last, in serving order (all equally old: map order).
    std::vector<std::string> outputs(entries.begin() + 3, entries.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "out:R"), outputs.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "out:W"), outputs.end());
    for (const auto& entry : outputs) EXPECT_EQ(0u, entry.rfind("out:", 0)) << entry;
}

TEST_F(SocketHandlersManagerTest, PeerCloseOrResetIsServedAsOneInputAndNoError) {
    // A reset raises readable, error and hang-up together on Linux; an orderly close raises readable.
    // Either way the owner meets the end once, through its read.
    struct Case {
        const char* name;
        bool reset;
    } const cases[] = {{"close", false}, {"reset", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        CSocketHandlersManager manager;
        SLoopbackTcpPair pair = MakeLoopbackTcpPair();
        ASSERT_TRUE(pair.accepted.IsValid());
        auto handler = MakeSticky<TestSocketHandler>("C", pair.client.Release(), &log, kIn);
        manager.AddHandler(handler.Get());
        const char data[3] = {'a', 'b', 'c'};
        if (!c.reset) platform::Send(pair.accepted.Get(), data, sizeof(data));
        if (c.reset) platform::SetLinger(pair.accepted.Get(), true, 0);
        platform::CloseSocket(pair.accepted.Release());
        ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
        EXPECT_EQ((std::vector<std::string>{"in:C", "proc:C"}), log.Entries());
        EXPECT_TRUE(handler->m_sawEnd.load());
        EXPECT_EQ(c.reset ? 0 : 3, handler->m_bytesRead.load());
        EXPECT_EQ(0, handler->m_errors.load());
    }
}

TEST_F(SocketHandlersManagerTest, HandlerRemovedByAnotherHandlerInTheSameCycleIsStillCalled) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    // Whichever of the two comes first removes the other, and releases its own reference to it.
    a->onInput = [&] { manager.RemoveHandler(b.Get()); };
    b->onInput = [&] { manager.RemoveHandler(a.Get()); };
    manager.AddHandler(a.Get());
    manager.AddHandler(b.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    ASSERT_EQ(ISocketTrafficListener::kWaitHandled, WaitForService(manager));
    const auto entries = m_log.Entries();
    EXPECT_EQ(4u, entries.size());
    EXPECT_EQ(1, a->m_processed.load());
    EXPECT_EQ(1, b->m_processed.load());
    EXPECT_EQ(0u, manager.GetHandlerCount());
}

TEST_F(SocketHandlersManagerTest, HandlerRemovedDuringABlockedWaitIsNotServed) {
    CSocketHandlersManager manager;
    uint16_t portA = 0, portB = 0;
    auto a = MakeDatagramHandler("A", &m_log, kIn, &portA);
    auto b = MakeDatagramHandler("B", &m_log, kIn, &portB);
    manager.AddHandler(a.Get());
    manager.AddHandler(b.Get());
    std::atomic<int32_t> result{0};
    std::thread waiter([&] { result = WaitForService(manager, 3); });
    // Let the waiter block (bounded: the removal is correct whether or not it blocked yet).
    for (int i = 0; i < 100 && manager.GetAndResetIdleTime() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    manager.RemoveHandler(a.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portA));
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), portB));
    waiter.join();
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, result.load());
    EXPECT_EQ((std::vector<std::string>{"in:B", "proc:B"}), m_log.Entries());
    EXPECT_EQ(0, a->m_processed.load());
}

TEST_F(SocketHandlersManagerTest, SeveralWaitingThreadsServeEachSocketOnOneThreadAtATime) {
    CSocketHandlersManager manager;
    constexpr int kSockets = 8;
    constexpr int kRounds = 50;
    std::vector<CStickyPtr<TestSocketHandler>> handlers;
    std::vector<uint16_t> ports(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        handlers.push_back(MakeDatagramHandler("S" + std::to_string(i), nullptr, kIn, &ports[i]));
        // Slow the handler down a little so that overlapping calls would be seen.
        handlers.back()->onInput = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
        manager.AddHandler(handlers.back().Get());
    }
    WaitingThreads waiting(manager, 4);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), ports[i], 10));
    }
    const int64_t expected = int64_t{kRounds} * 10;
    WaitUntilEachRead(handlers, expected);
    waiting.Stop();
    for (auto& handler : handlers) {
        EXPECT_EQ(expected, handler->m_bytesRead.load()) << handler->Name();
        EXPECT_FALSE(handler->m_overlapped.load()) << handler->Name();
    }
}

// A handler that reads its socket only in HandleInput may believe a report of input without asking
// the socket: the report handed to it (NoteInputReport) was taken after its last input call ended, so
// the bytes it saw are still there. Several threads wait while datagrams keep coming, also while the
// handler is inside its input call.
TEST_F(SocketHandlersManagerTest, AReportOfInputHandedToAHandlerCameAfterItsLastInputCallEnded) {
    class ReportCheckingHandler : public TestSocketHandler {
      public:
        using TestSocketHandler::TestSocketHandler;
        void NoteInputReport(short events) override { m_report = events; }
        void* HandleInput() override {
            if ((m_report & platform::kPollReadNormal) != 0) {
                ++m_reported;
                int error = 0;
                if (platform::PeekStream(GetSocket(), &error) != platform::StreamPeek::kData)
                    ++m_reportedEmpty;
            }
            m_report = 0;
            return TestSocketHandler::HandleInput();
        }
        short m_report = 0;  // only the serving thread touches it
        std::atomic<int> m_reported{0};
        std::atomic<int> m_reportedEmpty{0};
    };
    CSocketHandlersManager manager;
    constexpr int kSockets = 4;
    constexpr int kRounds = 200;
    std::vector<CStickyPtr<ReportCheckingHandler>> handlers;
    std::vector<uint16_t> ports(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        handlers.push_back(
            MakeDatagramHandler<ReportCheckingHandler>("S" + std::to_string(i), nullptr, kIn, &ports[i]));
        // Datagrams arrive while the handler is inside its call.
        handlers.back()->onInput = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
        manager.AddHandler(handlers.back().Get());
    }
    WaitingThreads waiting(manager, 4);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), ports[i], 10));
        if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150));
    }
    const int64_t expected = int64_t{kRounds} * 10;
    WaitUntilEachRead(handlers, expected);
    waiting.Stop();
    for (auto& handler : handlers) {
        EXPECT_EQ(expected, handler->m_bytesRead.load()) << handler->Name();
        EXPECT_GT(handler->m_reported.load(), 0) << handler->Name();
        EXPECT_EQ(0, handler->m_reportedEmpty.load()) << handler->Name();
        EXPECT_FALSE(handler->m_overlapped.load()) << handler->Name();
    }
}

TEST_F(SocketHandlersManagerTest, TenThousandRegisteredSocketsServeOnlyTheReadyOnes) {
    constexpr int kSockets = 10'000;
    ASSERT_GE(platform::RaiseOpenDescriptorLimit(kSockets + 200), kSockets + 100)
        << "the descriptor limit is below what the test needs";
    CSocketHandlersManager manager;
    std::vector<CStickyPtr<TestSocketHandler>> handlers;
    handlers.reserve(kSockets);
    std::vector<uint16_t> ports(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        handlers.push_back(MakeDatagramHandler(std::to_string(i), nullptr, kIn, &ports[i]));
        ASSERT_NE(platform::kInvalidSocket, handlers.back()->GetSocket());
        manager.AddHandler(handlers.back().Get());
    }
    ASSERT_EQ(static_cast<size_t>(kSockets), manager.GetHandlerCount());
    const int active[] = {0, 17, 4999, 9998, 9999};
    for (int index : active) ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), ports[index]));
    int served = 0;
    for (int i = 0; i < 10 && served < 5; ++i) {
        if (manager.Wait(1000) == ISocketTrafficListener::kWaitHandled) {
            served = 0;
            for (auto& handler : handlers) served += handler->m_processed.load();
        }
    }
    EXPECT_EQ(5, served);
    for (int index : active) EXPECT_EQ(1, handlers[index]->m_processed.load()) << index;
}

TEST_F(SocketHandlersManagerTest, ListenerForwardsToItsManager) {
    CSocketTrafficListener listener;
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, listener.Wait(0));
    uint16_t port = 0;
    auto handler = MakeDatagramHandler("A", &m_log, kIn, &port);
    listener.AddHandler(handler.Get());
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
    int32_t result = 0;
    for (int i = 0; i < 5 && result != ISocketTrafficListener::kWaitHandled; ++i) result = listener.Wait(1000);
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, result);
    listener.RemoveHandler(handler.Get());
    listener.RemoveHandler(nullptr);
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, listener.Wait(0));
    EXPECT_GE(listener.GetAndResetIdleTime(), 0);
}

// Waits that would block for 20 s end when woken: WakeWaiters ends a blocked wait (through the
// listener too), and a socket registered while a thread waits wakes that thread, whose next wait
// serves it. Each wake is given again until the wait ends (the waiter may not have blocked yet), and
// 10 s bound every step, well below the waits' own 20 s.
TEST_F(SocketHandlersManagerTest, BlockedWaitEndsWhenWokenOrWhenASocketIsAdded) {
    CSocketTrafficListener listener;
    CSocketHandlersManager& manager = listener.GetManager();
    auto quiet = MakeDatagramHandler("Q", &m_log, kIn, nullptr);
    manager.AddHandler(quiet.Get());
    ASSERT_EQ(ISocketTrafficListener::kWaitTimedOut, manager.Wait(0));  // armed, nothing ready

    const auto endsWhile = [](std::future<int32_t>& waited, const std::function<void()>& wake) {
        for (int i = 0; i < 1000; ++i) {
            if (wake) wake();
            if (waited.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
        }
        return false;
    };
    std::future<int32_t> waited = std::async(std::launch::async, [&manager] { return manager.Wait(20'000); });
    ASSERT_TRUE(endsWhile(waited, [&listener] { listener.WakeWaiters(); }));
    EXPECT_EQ(ISocketTrafficListener::kWaitTimedOut, waited.get());
    EXPECT_TRUE(m_log.Entries().empty());

    // A handler whose datagram waits already, added while the thread waits on the quiet socket only.
    uint16_t port = 0;
    auto added = MakeDatagramHandler("A", &m_log, kIn, &port);
    ASSERT_TRUE(SendLoopbackDatagram(m_sender.Get(), port));
    std::atomic<bool> bBlocked{false};
    waited = std::async(std::launch::async, [&] {
        bBlocked = true;
        const int32_t first = manager.Wait(20'000);
        return first == ISocketTrafficListener::kWaitHandled ? first : manager.Wait(20'000);
    });
    while (!bBlocked) std::this_thread::yield();
    // Added once (a second AddHandler of the same socket changes nothing); a wait that had not
    // blocked yet arms it itself.
    manager.AddHandler(added.Get());
    ASSERT_TRUE(endsWhile(waited, nullptr));
    EXPECT_EQ(ISocketTrafficListener::kWaitHandled, waited.get());
    EXPECT_EQ((std::vector<std::string>{"in:A", "proc:A"}), m_log.Entries());
}

}  // namespace
