// The device channels' network time source is the server's SNTP client: before a reply it is not
// synchronised and a device's timestamp-sync pair maps nothing; after an accepted reply the pair and
// the client's synchronisation give the channel its global-time offset (NTP seconds beyond 2^31
// included, as today's are).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TimeHelpers.h"
#include "network/EarthTime.h"
#include "network/SntpPacket.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/EarthTimeSource.h"
#include "tests/network/doubles/FakeNetworkProvider.h"
#include "tests/network/doubles/SntpReply.h"
#include "tests/support/MemoryLogger.h"

namespace {

// Keeps the requests the client sends.
class CapturingSender : public IPacketsSender {
  public:
    bool SetTarget(const char*, bool, bool, uint32_t) override { return true; }
    // The bytes are copied while the lock is held, so Last() can return a request after the
    // caller's buffer is gone. Returning iLength reports the whole packet as sent; the transport
    // handler is not called.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler*, uintptr_t) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto* bytes = static_cast<const uint8_t*>(pData);
        m_sent.emplace_back(bytes, bytes + iLength);
        return iLength;
    }
    const char* GetAddress() override { return ""; }
    uint32_t GetPort() override { return 0; }
    bool IsValid() override { return true; }
    void Disconnect() override {}
    std::vector<uint8_t> Last() {
        std::lock_guard<std::mutex> guard(m_mutex);
        // An empty result stands for "nothing sent yet". back() on an empty vector would be
        // undefined, whereas the empty copy simply fails the test's 48-byte size check.
        return m_sent.empty() ? std::vector<uint8_t>() : m_sent.back();
    }

  private:
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_sent;
};

class TimeReceiver : public IPacketsReceiver {
  public:
    // The member keeps a counted reference of its own beside the returned one, so the test can
    // read the captured request through it. A second call would replace the sender and its
    // captured packets.
    CStickyPtr<IPacketsSender> CreateSender() override {
        sender = MakeSticky<CapturingSender>();
        return CStickyPtr<IPacketsSender>(sender.Get());
    }
    int32_t GetPort() override { return 40123; }
    const char* GetAddress() override { return "10.0.0.1"; }
    const char16_t* GetInterfaceName() override { return u"eth0"; }
    void Disconnect() override {}
    CStickyPtr<CapturingSender> sender;
};

class TimeProvider : public FakeNetworkProvider {
  public:
    TimeProvider() : FakeNetworkProvider(false) {}
    // Writes through `port` unconditionally, so the caller must pass a valid pointer. The number
    // matches what TimeReceiver::GetPort() reports.
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t*, const char*, uint32_t* port, bool,
                                                         IPacketParser*) override {
        *port = 40123;
        receiver = MakeSticky<TimeReceiver>();
        return CStickyPtr<IPacketsReceiver>(receiver.Get());
    }
    // Null until a listener has been requested, which is why the test asserts it before reaching
    // through it.
    CStickyPtr<TimeReceiver> receiver;
};

using sntp_test::PutTimestamp;
using sntp_test::ReplyTo;

// Seconds sit in the upper 32 bits and the fraction in the lower 32. As 3,909,091,328 exceeds
// 2^31, the same bits read as int64_t are negative.
constexpr uint64_t kT2 = static_cast<uint64_t>(3'909'091'328u) << 32;  // 2023, beyond 2^31 seconds
constexpr uint64_t kT3 = kT2 + 0x80000000ull;                          // half a second later
// Halfway between kT2 and kT3: 0x40000000 / 2^32 is a quarter of a second.
constexpr uint64_t kMidpoint = kT2 + 0x40000000ull;

TEST(EarthTimeSourceTest, AnAcceptedReplyGivesTheChannelItsGlobalTimeOffset) {
    TimeProvider provider;
    CMemoryLogger logger;
    CStickyPtr<CEarthTime> time = MakeSticky<CEarthTime>();
    time->SetServerName("192.0.2.5");
    time->SetLogger(&logger);
    // The listener and its sender must exist when this call returns, since the next line checks
    // both.
    time->HandleNewNetworkAddress(&provider, u"eth0", 2, 1, "10.0.0.1");
    ASSERT_TRUE(provider.receiver && provider.receiver->sender);

    CStickyPtr<CEarthTimeSource> source = MakeSticky<CEarthTimeSource>(time.Get());
    CStickyPtr<CCaptureDeviceChannel> channel = MakeSticky<CCaptureDeviceChannel>();
    channel->SetTimeSource(source.Get());
    // The device was at 2 s on its clock at the midpoint's NTP time plus 3.5 s.
    CCaptureDeviceStatusExtension extension;
    // 7 << 31 equals 3.5 * 2^32, that is 3.5 seconds in this format. The sum is made unsigned and
    // cast afterwards, which avoids signed overflow.
    extension.SetTimestampSync(2'000'000, static_cast<int64_t>(kMidpoint + (uint64_t{7} << 31)));
    channel->SetStatusExtensionRecord(extension);

    // Before any reply: nothing to map with.
    int64_t network = 0;
    int64_t local = 0;
    EXPECT_FALSE(source->IsSynchronized());
    EXPECT_FALSE(source->GetLastSynchronization(network, local));
    // The channel already holds the device's pair here, so osNone shows that the pair alone yields
    // no offset.
    channel->UpdateGlobalTimeOffset();
    int32_t state = -1;
    channel->GetClockOffset(&state);
    EXPECT_EQ(CCaptureDeviceChannel::osNone, state);

    const std::vector<uint8_t> request = provider.receiver->sender->Last();
    ASSERT_EQ(48u, request.size());
    // The reply is built from the captured request because an SNTP client matches a reply by the
    // transmit timestamp it echoes.
    const std::vector<uint8_t> reply = ReplyTo(request, kT2, kT3);
    time->ProcessPacket(provider.receiver.Get(), &provider, "192.0.2.5", 123, reply.data(),
                        static_cast<int32_t>(reply.size()), nullptr);
    ASSERT_TRUE(time->IsTimeKnown()) << logger.Count();

    ASSERT_TRUE(source->IsSynchronized());
    ASSERT_TRUE(source->GetLastSynchronization(network, local));
    EXPECT_EQ(static_cast<int64_t>(kMidpoint), network);
    EXPECT_EQ(time->GetLocalTime(), local);
    channel->UpdateGlobalTimeOffset();
    // In microseconds: device time 2,000,000 falls 3,500,000 after `local`, so the offset is local
    // + 1,500,000. Adding it to 2,000,000 gives the local + 3,500,000 expected from MapDeviceTime
    // below.
    EXPECT_EQ(3'500'000 + local - 2'000'000, channel->GetClockOffset(&state));
    EXPECT_EQ(CCaptureDeviceChannel::osGlobalTime, state);
    EXPECT_EQ(local + 3'500'000, channel->MapDeviceTime(2'000'000));

    // The channel lets go of the source before the client behind it is disconnected.
    channel->SetTimeSource(nullptr);
    time->Disconnect();
}

TEST(EarthTimeSourceTest, WithoutAClientItIsNeverSynchronised) {
    // With a null client both queries must answer false instead of reaching through the pointer.
    CStickyPtr<CEarthTimeSource> source = MakeSticky<CEarthTimeSource>(nullptr);
    int64_t network = 0;
    int64_t local = 0;
    EXPECT_FALSE(source->IsSynchronized());
    EXPECT_FALSE(source->GetLastSynchronization(network, local));
}

}  // namespace
