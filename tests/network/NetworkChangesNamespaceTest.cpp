// The network changes test on real interfaces: veth links in a network namespace of the test's own,
// the system interface list, and datagram listeners bound to the real addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "doubles/FakeNetworkProvider.h"
#include "doubles/RecordingAddressListener.h"
#include "doubles/UdpSocketObjects.h"
#include "foundation/Scheduler.h"
#include "network/NetworkProvidersMap.h"
#include "network/SocketConnectionsProvider.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/NetNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

bool Has(const Strings& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Polls the scheduler every 20 ms until `done` holds or `limitMs` passed. Returns the milliseconds
// it took, or -1 when it did not happen in time.
template <class F>
int64_t PollUntil(IScheduler* scheduler, int64_t limitMs, F done) {
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < 1000; ++round) {
        scheduler->Poll();
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (done()) return elapsed;
        if (elapsed > limitMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TEST(NetworkChangesNamespaceTest, AddressesComingAndGoingOpenAndCloseListenersWithinOneTestPeriod) {
    const auto body = [] {
        ASSERT_TRUE(AddVethPair("eth9", "wlan9"));
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.1/24"));
        ASSERT_TRUE(WaitForLinkRunning("eth9"));
        ASSERT_TRUE(WaitForLinkRunning("wlan9"));

        CSocketConnectionsProvider provider;
        UdpTestObjectFactory factory;
        provider.SetSocketObjectFactory(&factory);
        RecordingContextsSet contexts;
        CMemoryLogger logger;
        CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
        {
            CNetworkProvidersMap map;
            map.SetLogger(&logger);
            map.SetConnectionContextsSet(&contexts);
            auto listener = MakeSticky<RecordingAddressListener>();
            map.AddAddressChangesListener(&provider, listener.Get());
            map.CallUponLocalAddresses(&provider, listener.Get());
            EXPECT_TRUE(Has(listener->Calls(), "new eth9 10.9.0.1 rank 1 type 2"));
            EXPECT_TRUE(Has(listener->Calls(), "new lo 127.0.0.1 rank 0 type 1"));

            uint32_t port = 0;
            ASSERT_TRUE(map.StartDatagramListener(&provider, nullptr, nullptr, port, nullptr));
            ASSERT_NE(port, 0u);
            const std::string suffix = ":" + std::to_string(port);
            EXPECT_TRUE(Has(factory.OpenListeners(), "10.9.0.1" + suffix));
            EXPECT_TRUE(Has(factory.OpenListeners(), "127.0.0.1" + suffix));

            // The periodic test finds a new address within its 3-second period.
            map.ScheduleNetworkChangesTest(scheduler.Get(), CNetworkProvidersMap::kNetworkChangesTestPeriodUs);
            listener->Clear();
            ASSERT_TRUE(AddAddress("wlan9", "10.9.0.2/24"));
            const int64_t foundMs = PollUntil(scheduler.Get(), 4000, [&] {
                return Has(listener->Calls(), "new wlan9 10.9.0.2 rank 2 type 3");
            });
            EXPECT_GE(foundMs, 0) << "new address not reported";
            EXPECT_LE(foundMs, 3500);
            EXPECT_TRUE(Has(factory.OpenListeners(), "10.9.0.2" + suffix));
            EXPECT_TRUE(logger.Contains(u"Network changes detected"));

            // A vanished address: within the next period its listener is closed, listeners are told and
            // the relay connections on it are disconnected.
            listener->Clear();
            ASSERT_TRUE(RemoveAddress("eth9", "10.9.0.1/24"));
            const int64_t lostMs = PollUntil(scheduler.Get(), 4000, [&] {
                return Has(listener->Calls(), "lost eth9 10.9.0.1 rank 1 type 2");
            });
            EXPECT_GE(lostMs, 0) << "lost address not reported";
            EXPECT_LE(lostMs, 3500);
            EXPECT_FALSE(Has(factory.OpenListeners(), "10.9.0.1" + suffix));
            EXPECT_TRUE(Has(factory.OpenListeners(), "10.9.0.2" + suffix));
            EXPECT_EQ(contexts.Calls(), (Strings{"10.9.0.1"}));

            // Told of a change, the test runs at once rather than at the end of the period.
            listener->Clear();
            ASSERT_TRUE(AddAddress("eth9", "10.9.0.3/24"));
            map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
            const int64_t atOnceMs = PollUntil(scheduler.Get(), 1000, [&] {
                return Has(listener->Calls(), "new eth9 10.9.0.3 rank 1 type 2");
            });
            EXPECT_GE(atOnceMs, 0);
            EXPECT_LE(atOnceMs, 500);
            EXPECT_TRUE(Has(factory.OpenListeners(), "10.9.0.3" + suffix));

            // A link going down takes its addresses with it.
            listener->Clear();
            ASSERT_TRUE(SetLinkUp("wlan9", false));
            map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
            EXPECT_GE(PollUntil(scheduler.Get(), 1000,
                                [&] { return Has(listener->Calls(), "lost wlan9 10.9.0.2 rank 2 type 3"); }),
                      0);
            EXPECT_FALSE(Has(factory.OpenListeners(), "10.9.0.2" + suffix));

            map.DeleteAllEntities();
            EXPECT_TRUE(factory.OpenListeners().empty());
            EXPECT_EQ(listener->Calls().back(), "disconnect");
        }
        factory.Clear();
    };
    EXPECT_TRUE(RunInNetNamespace(body, 30'000));
}

}  // namespace
