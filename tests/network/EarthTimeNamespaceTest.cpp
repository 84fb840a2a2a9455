// The time client against real NTP servers on loopback, inside a network namespace of the test's own
// (so port 123 is ours): chronyd serving its own clock (it never sets the system clock: -x), and a
// Python server that answers with broken replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "doubles/TimeProbes.h"
#include "doubles/UdpSocketObjects.h"
#include "foundation/TimeHelpers.h"
#include "network/EarthTime.h"
#include "network/SntpPacket.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// The script is found through the QVX_SOURCE_DIR macro, so its path does not depend on the
// directory the test is started from.
const std::string kFakeServer = std::string(QVX_SOURCE_DIR) + "/tests/network/scripts/sntp_fake_server.py";

// A background command started through the shell under `timeout`, stopped when the object goes.
class BackgroundCommand {
public:
    // The parentheses put the whole command, with its redirections, into the background as one
    // job, and $! is that job's process id. The shell returns as soon as the id is written.
    // Started() therefore says that the launch worked, not that the server is already listening,
    // and callers have to wait for that themselves.
    BackgroundCommand(const std::string& command, const std::string& pidFile) : m_pidFile(pidFile) {
        m_started = RunNetCommand("(" + command + ") & echo $! > " + pidFile) == 0;
    }
    // The trailing true keeps the exit status at zero when the process has already ended. The pid
    // file must still exist here, so the scratch directory has to be declared before this object.
    ~BackgroundCommand() { RunNetCommand("kill $(cat " + m_pidFile + ") 2>/dev/null; true"); }
    bool Started() const { return m_started; }

private:
    std::string m_pidFile;
    bool m_started = false;
};

// The provider, its datagram objects and a polling thread that serves their sockets.
class PolledProvider {
public:
    // The listener and the factory are set before the thread starts, because the thread begins to
    // serve the sockets at once.
    PolledProvider() {
        provider.SetSocketTrafficListener(&traffic);
        provider.SetSocketObjectFactory(&factory);
        m_thread = std::thread([this] {
            // Bounded: at most 60 s of 20 ms waits.
            for (int i = 0; i < 3000 && !m_stop; ++i) {
                // With no socket to wait for, the 20 ms wait is not used up, so a short sleep
                // keeps the loop from spinning until the client opens its listener.
                if (traffic.Wait(20) == ISocketTrafficListener::kWaitNothingToWait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    // The thread is joined before the factory is cleared, so no socket object goes away while the
    // polling thread is still serving it.
    ~PolledProvider() {
        m_stop = true;
        m_thread.join();
        factory.Clear();
    }

    CSocketTrafficListener traffic;
    UdpTestObjectFactory factory;
    CSocketConnectionsProvider provider;

private:
    // Atomic because the destructor sets it on the test's thread while the polling thread reads
    // it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Waits (at most `limitMs`, in 50 ms steps) until `done` holds; every `resendEvery` steps the client
// queries again (the server may not be listening yet).
template <class F>
bool WaitFor(CEarthTime* time, int limitMs, int resendEvery, F done) {
    for (int step = 0; step * 50 < limitMs; ++step) {
        if (done()) return true;
        if (resendEvery > 0 && step > 0 && step % resendEvery == 0) time->SendTimeQueries();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look, for an answer that came in during the final sleep.
    return done();
}

TEST(EarthTimeNamespaceTest, TimeFromChronydReachesTheProbes) {
    ASSERT_TRUE(ToolAvailable("chronyd")) << "chronyd missing (Debian package chrony)";
    // A failed ASSERT returns from the enclosing function, so the body is a lambda without a
    // result. The destructors of its locals still run then and stop the server.
    const auto body = [] {
        ScratchDirectory scratch;
        const std::string config = scratch.File("chrony.conf");
        // The local stratum line lets chronyd answer although it has no time source of its own,
        // and with a stratum other than zero, which the client insists on. The allow line is
        // needed because chronyd serves no clients by default.
        ASSERT_TRUE(WriteBytesToFile(config, "local stratum 8\n"
                                             "allow 127.0.0.1\n"
                                             "bindaddress 127.0.0.1\n"
                                             "port 123\n"
                                             "cmdport 0\n"
                                             "pidfile " + scratch.File("chronyd.pid") + "\n"));
        // The -d option keeps chronyd in the foreground, so it stays a child of timeout instead of
        // detaching from it.
        BackgroundCommand chronyd("timeout 40 chronyd -x -d -u root -f " + config + " > " +
                                      scratch.File("chronyd.log") + " 2>&1",
                                  scratch.File("timeout.pid"));
        ASSERT_TRUE(chronyd.Started());

        // The provider, logger and probes are declared before the client, so they outlive it.
        PolledProvider net;
        CMemoryLogger logger;
        RecordingTimeProbes probes;
        auto time = MakeSticky<CEarthTime>();
        time->SetServerName("127.0.0.1");
        time->SetLogger(&logger);
        time->SetGlobalTimeProbe(&probes);
        time->SetTimestampSyncProbe(&probes);
        // This call sends the first query, so the server name, the logger and both probes have to
        // be set before it.
        time->HandleNewNetworkAddress(&net.provider, u"lo", 1, 0, "127.0.0.1");

        // Resends every 500 ms, because a query sent before chronyd has opened its port gets no
        // answer.
        const bool answered = WaitFor(time.Get(), 10'000, 10, [&] { return !probes.GlobalTimes().empty(); });
        EXPECT_TRUE(answered) << ReadBytesFromFile(scratch.File("chronyd.log"));
        if (answered) {
            // Server and client read the same machine's clock, so the 5 seconds only have to cover
            // delays of the test itself.
            const int64_t now = GetUnixTime();
            const int64_t reported = probes.GlobalTimes().front();
            EXPECT_LE(std::llabs(reported - now), 5) << reported << " vs " << now;
            const auto sync = probes.Syncs().front();
            // The two halves of a sync have different units: the server's is an NTP timestamp, the
            // local one is Unix time in microseconds. That is why the second tolerance is
            // 5'000'000.
            const int64_t serverUnix = static_cast<int64_t>(NtpSecondsToUnix(sync.server));
            EXPECT_LE(std::llabs(serverUnix - now), 5);
            const int64_t localNow = static_cast<int64_t>(GetUTCTimeMicroseconds());
            EXPECT_LE(std::llabs(sync.local - localNow), 5'000'000);
            const CMemoryLogger::SEntry earth = logger.Find(u"Earth time");
            EXPECT_EQ(CMemoryLogger::Parameter(earth, u"Server-Address"), u"127.0.0.1");
            EXPECT_TRUE(time->IsTimeKnown());
        }
        // Disconnect has to close the client's listener while the polling thread is still running.
        time->Disconnect();
        EXPECT_TRUE(net.factory.OpenListeners().empty());
    };
    EXPECT_TRUE(RunInNetNamespace(body, 60'000));
}

TEST(EarthTimeNamespaceTest, BrokenRepliesFromAFakeServerAreNeverTaken) {
    ASSERT_TRUE(ToolAvailable("python3"));
    const auto body = [] {
        ScratchDirectory scratch;
        const std::string ready = scratch.File("ready");
        // The words after the ready file name the replies in the order they are given. They must
        // stay in step with the reasons in steps[] below, followed by twice and good.
        BackgroundCommand server("timeout 30 python3 " + kFakeServer + " 127.0.0.1 123 " + ready +
                                     " wrong_port wrong_originate zero_stratum zero_transmit short twice good > " +
                                     scratch.File("server.log") + " 2>&1",
                                 scratch.File("server.pid"));
        ASSERT_TRUE(server.Started());
        // Started() does not prove that the port is open. The queries below are not resent, so one
        // sent too early would be lost and its wait would fail. A ready file with something in it
        // is the sign to go on.
        for (int i = 0; i < 600 && ReadBytesFromFile(ready).empty(); ++i) {  // up to 30 s on a busy machine
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(ReadBytesFromFile(ready).empty()) << "fake server did not start";

        PolledProvider net;
        CMemoryLogger logger(kLogLevelDetail);
        RecordingTimeProbes probes;
        auto time = MakeSticky<CEarthTime>();
        time->SetServerName("127.0.0.1");
        time->SetLogger(&logger);
        time->SetGlobalTimeProbe(&probes);
        time->SetTimestampSyncProbe(&probes);

        // An ignored reply reaches no probe, so the growing number of log entries is how the test
        // sees that one has arrived.
        const auto ignoredCount = [&] {
            size_t count = 0;
            for (const auto& entry : logger.Entries()) count += entry.Text == u"Time reply ignored" ? 1 : 0;
            return count;
        };
        // Later entries overwrite earlier ones, so the newest reason is left, or an empty text if
        // there is none.
        const auto lastReason = [&] {
            std::u16string reason;
            for (const auto& entry : logger.Entries()) {
                if (entry.Text == u"Time reply ignored") reason = CMemoryLogger::Parameter(entry, u"Reason");
            }
            return reason;
        };

        struct Step {
            const char16_t* reason;
        } const steps[] = {
            {u"Unexpected sender"}, {u"Wrong originate time"}, {u"Zero stratum"},
            {u"Zero transmit time"}, {u"Too short"},
        };
        // The first query leaves with the new address; each later one after the previous answer.
        time->HandleNewNetworkAddress(&net.provider, u"lo", 1, 0, "127.0.0.1");
        size_t seen = 0;
        for (const Step& step : steps) {
            ASSERT_TRUE(WaitFor(time.Get(), 3000, 0, [&] { return ignoredCount() > seen; }))
                << "no reply for " << WideToUTF8(std::u16string(step.reason)) << "\n"
                << ReadBytesFromFile(scratch.File("server.log"));
            // This relies on one reply per query: the next entry beyond this count then belongs to
            // the next step.
            seen = ignoredCount();
            EXPECT_EQ(lastReason(), step.reason);
            EXPECT_TRUE(probes.GlobalTimes().empty());
            EXPECT_FALSE(time->IsTimeKnown());
            // After the fifth reason this sends the query that "twice" answers.
            time->SendTimeQueries();
        }
        // "twice": the first copy is taken, the second finds no request outstanding.
        ASSERT_TRUE(WaitFor(time.Get(), 3000, 0, [&] { return ignoredCount() > seen; }));
        // The entry waited for comes from the second copy, so the first has been handled by now
        // and must have given exactly one time.
        EXPECT_EQ(lastReason(), u"No request outstanding");
        EXPECT_EQ(probes.GlobalTimes().size(), 1u);
        EXPECT_TRUE(time->IsTimeKnown());

        // "good": one more accepted reply.
        time->SendTimeQueries();
        // Two times in all: one from "twice" and one from "good".
        EXPECT_TRUE(WaitFor(time.Get(), 3000, 0, [&] { return probes.GlobalTimes().size() == 2; }));
        EXPECT_LE(std::llabs(probes.GlobalTimes().back() - GetUnixTime()), 5);
        time->Disconnect();
    };
    EXPECT_TRUE(RunInNetNamespace(body, 60'000));
}

}  // namespace
