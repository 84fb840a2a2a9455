// A connection this side ends while its peer may still send lingers: its socket stays open, held by
// the lingering thread, which reads and drops the peer's input. The socket must leave the readiness
// poller of the polling thread that served it at once: left there, it is reported at every wait of
// that thread while the peer sends, for a record that no longer exists, and the thread spins.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/LoopbackSocketPair.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/LingeringClose.h"

namespace {

// The epoll instances of this process whose interest lists hold descriptor `socket`, as the system
// lists them in /proc/self/fdinfo.
std::set<int> EpollsWatching(int socket) {
    std::set<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() != "anon_inode:[eventpoll]") continue;
        const std::string number = entry.path().filename().string();
        std::ifstream info("/proc/self/fdinfo/" + number);
        std::string line;
        while (std::getline(info, line)) {
            int watched = -1;
            if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == socket) {
                found.insert(std::stoi(number));
            }
        }
    }
    return found;
}

TEST(ReliableConnectionLingerTest, ALingeringSocketLeavesThePollerOfItsPollingThreadAtOnce) {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    ConnectionEventRecorder recorder;
    recorder.readOnData = false;

    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(&provider);
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    const platform::SocketHandle socket = connection->GetSocket();
    ASSERT_NE(platform::kInvalidSocket, socket);
    // This thread's wait takes the socket into its poller.
    traffic.Wait(0);
    const std::set<int> pollers = EpollsWatching(socket);
    ASSERT_EQ(1u, pollers.size());
    const int poller = *pollers.begin();

    // The peer has not ended: the owner's close lingers, and the peer goes on sending.
    connection->Disconnect();
    ASSERT_EQ(9, platform::Send(pair.peer.Get(), "more data", 9).bytes);
    EXPECT_NE(-1, ::fcntl(socket, F_GETFD)) << "the lingering socket is open still";
    EXPECT_GE(platform::LingeringCount(), 1u);
    EXPECT_EQ(0u, EpollsWatching(socket).count(poller)) << "the polling thread's poller still waits on it";
    // Nothing of it is served any more.
    traffic.Wait(0);
    EXPECT_EQ(0, recorder.Count(ceDataToRead));
    EXPECT_EQ(0, recorder.Count(ceDisconnected));

    // The peer's end lets the lingering thread close it.
    pair.peer.Reset();
}

}  // namespace
