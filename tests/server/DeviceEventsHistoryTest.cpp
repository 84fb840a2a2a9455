// A busy device peer's events through the relay server into the day's events history file: a Python
// device sends ten thousand events over loopback, the server writes every one (no cap per open file),
// and a Python reader of the file format reads all of them back, in the order they were sent.
#include <gtest/gtest.h>

#include <string>

#include "server/channels/EventsHistory.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// Prints, for every events file under ROOT (in name order, so a run across midnight reads both days),
// "count N" of its "Input Port Value Set" lines for DEVICE and "ordered True" when their indexes are
// 0, 1, 2 … in file order. Every line must pass the format reader.
constexpr char kCountScript[] = R"PY(
import glob, json, os, subprocess, sys
root, reader, device = sys.argv[1], sys.argv[2], sys.argv[3]
indexes = []
for path in sorted(glob.glob(os.path.join(root, "**", "EventsLog_*.txt"), recursive=True)):
    out = subprocess.run([sys.executable, reader, "events", path], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    for line in out.splitlines():
        a = json.loads(line)["attributes"]
        if a.get("qvx:Type") == "Input Port Value Set" and a.get("qvx:DeviceID") == device:
            indexes.append(int(a["qvx:Index"]))
print("count", len(indexes))
print("ordered", indexes == list(range(len(indexes))))
)PY";

class DeviceEventsHistoryTest : public ManagerLoopbackFixture {};

TEST_F(DeviceEventsHistoryTest, TenThousandEventsOfADevicePeerAreAllWrittenAndReadBackInPython) {
    constexpr int kEvents = 10'000;
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetDataRoot(dir.FileW("data"));
    ASSERT_TRUE(server.Start());

    const SShellResult peer =
        RunShellWithInput("python3 " + SourcePath("tests/tools/xml_peer.py") + " events " +
                              std::to_string(server.TCPPort()) + " 3001 '' " + std::to_string(kEvents),
                          "", 240);
    ASSERT_EQ(0, peer.exitCode) << peer.output;
    ASSERT_NE(std::string::npos, peer.output.find("sent 10000 synced True")) << peer.output;
    // Every event was handled before the ping's answer; the history has written them all by then.
    EXPECT_TRUE(
        WaitFor([&] { return server.manager->GetEventsHistory()->GetUnwrittenCount() == 0; }, 60'000));
    EXPECT_FALSE(logger.Contains(u"Event rejected because device is offline"));

    const std::string script = dir.File("count.py");
    ASSERT_TRUE(WriteBytesToFile(script, kCountScript));
    const SShellResult read =
        RunShellWithInput("python3 '" + script + "' '" + dir.File("data") + "' " +
                              SourcePath("tests/server/scripts/history_reader.py") + " 3001",
                          "", 240);
    ASSERT_EQ(0, read.exitCode) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("count 10000\n")) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("ordered True\n")) << read.output;
}

}  // namespace
