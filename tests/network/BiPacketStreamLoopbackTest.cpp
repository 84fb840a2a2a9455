// The packet stream between two ends over real UDP sockets on loopback, each end served by its own
// management polling thread, directly and through a seeded lossy relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "doubles/UdpStreamHarness.h"

namespace {

constexpr size_t kLoopbackBytes = 20u << 20;                              // 20 MB in every build
// Through the relay the stream spends most of its time waiting for resend times (the resends are
// spaced by the round-trip time the delayed datagrams make long), not computing: 20 MB take about a
// minute in every build, well inside the transfer's 400-second bound.
constexpr size_t kLossyBytes = 20u << 20;
constexpr uint32_t kWindow = 256;

std::vector<uint8_t> MakeData(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    uint64_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        data[i] = static_cast<uint8_t>(x >> 56);
    }
    return data;
}

// Carries `data` from the client to the server, through `relay` settings when given, within
// `timeLimit`; returns what the server read.
struct TransferResult {
    std::vector<uint8_t> received;
    size_t written = 0;
    SPacketStreamStatistics clientStats;
    SPacketStreamStatistics serverStats;
    double seconds = 0;
};

// How the client's application writes: polling for window room, or woken by each acknowledgement.
enum class Writer { kPolling, kOnAcknowledgements };

TransferResult Transfer(const std::vector<uint8_t>& data, const LossyRelay::Settings* relaySettings,
                        std::chrono::seconds timeLimit, uint32_t window = kWindow, Writer writer = Writer::kPolling) {
    TransferResult result;
    UdpStreamEnd server(true, window);
    UdpStreamEnd client(false, window);
    EXPECT_TRUE(server.Start());
    EXPECT_TRUE(client.Start());
    std::unique_ptr<LossyRelay> relay;
    uint16_t target = server.Port();
    if (relaySettings) {
        relay = std::make_unique<LossyRelay>(server.Port(), *relaySettings);
        target = relay->ClientPort();
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + timeLimit;
    EXPECT_TRUE(client.Connect(target));
    while (client.stream->GetConnectionState() != csConnected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(csConnected, client.stream->GetConnectionState());
    result.written = writer == Writer::kPolling ? WriteAll(*client.stream, data, deadline)
                                                : WriteAllOnAcknowledgements(client, data, deadline);
    while (server.ReceivedBytes() < data.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.clientStats = client.stream->GetStatistics();
    result.serverStats = server.stream->GetStatistics();
    client.Stop();
    server.Stop();
    relay.reset();
    result.received = server.Received();
    // Every packet went back to its pool.
    EXPECT_EQ(client.source.pool.GetSlotCount(), client.source.GetNumberOfFreePackets());
    EXPECT_EQ(server.source.pool.GetSlotCount(), server.source.GetNumberOfFreePackets());
    return result;
}

TEST(BiPacketStreamLoopbackTest, TwentyMegabytesArriveIdenticalAndInOrder) {
    const std::vector<uint8_t> data = MakeData(kLoopbackBytes, 11);
    const TransferResult r = Transfer(data, nullptr, std::chrono::seconds(240));
    EXPECT_EQ(data.size(), r.written);
    ASSERT_EQ(data.size(), r.received.size());
    EXPECT_TRUE(data == r.received);
    RecordProperty("seconds", std::to_string(r.seconds));
    RecordProperty("resent", std::to_string(r.clientStats.dwPacketsResent));
}

TEST(BiPacketStreamLoopbackTest, BytesArriveIdenticalAndInOrderThroughALossyReorderingRelay) {
    const std::vector<uint8_t> data = MakeData(kLossyBytes, 12);
    LossyRelay::Settings settings;
    settings.seed = 20240611;
    const TransferResult r = Transfer(data, &settings, std::chrono::seconds(400));
    EXPECT_EQ(data.size(), r.written);
    ASSERT_EQ(data.size(), r.received.size());
    EXPECT_TRUE(data == r.received);
    EXPECT_GT(r.clientStats.dwPacketsResent, 0u);
    EXPECT_GT(r.serverStats.dwDuplicateDataPackets + r.clientStats.dwPacketsResent, 0u);
    RecordProperty("seconds", std::to_string(r.seconds));
}

// Small windows keep the writer, woken by every acknowledgement, and the resend task (sending what the
// acknowledgements made room for) both sending all the time; with and without loss the bytes arrive
// whole and in order, and every datagram sent is counted.
TEST(BiPacketStreamLoopbackTest, AWriterWokenByAcknowledgementsCarriesTheBytesWholeThroughSmallWindows) {
    struct Case {
        uint32_t window;
        double dropShare;
    };
    for (const Case c : {Case{1, 0.0}, Case{8, 0.0}, Case{79, 0.0}, Case{8, 0.05}}) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " drop " << c.dropShare);
        const std::vector<uint8_t> data = MakeData(2u << 20, c.window);
        LossyRelay::Settings settings;
        settings.seed = 77;
        settings.dropShare = c.dropShare;
        settings.delayShare = 0.0;
        const TransferResult r =
            Transfer(data, &settings, std::chrono::seconds(300), c.window, Writer::kOnAcknowledgements);
        EXPECT_EQ(data.size(), r.written);
        ASSERT_EQ(data.size(), r.received.size());
        EXPECT_TRUE(data == r.received);
        const uint64_t frames = (data.size() + CBiPacketStream::kMaxFrameSize - 1) / CBiPacketStream::kMaxFrameSize;
        EXPECT_GE(r.clientStats.ullPacketsSent, frames);
        EXPECT_GE(r.clientStats.ullBytesSent,
                  data.size() + r.clientStats.ullPacketsSent * CBiPacketStream::kDatagramHeaderBytes);
    }
}

}  // namespace
