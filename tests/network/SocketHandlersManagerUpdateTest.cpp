#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"

namespace {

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

}  // namespace
