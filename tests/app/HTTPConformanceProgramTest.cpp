// The running utility's web protocols against real clients, in a network namespace of its own: curl
// and raw sockets for HTTP ranges, persistence and logged URLs; curl, Python's HTTP clients and
// ffprobe for every range form; curl for stored files that do not exist; Python's websockets and raw
// frames for WebSocket closing rules and the binary messages of device packets; the push service's
// XMPP stand-in for a push conversation's compressed messages; raw TLS records for the handshake's
// alerts. The scenarios are Python scripts beside the other program tests; each prints PASSED or the
// reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
// The system interpreter: the Debian package python3-websockets is installed for it.
const std::string kPython = "/usr/bin/python3";

void RunScenario(const std::string& script, int seconds = 120) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " " + kPython + " " + script + " '" + kProgram + "' '" +
                                work.Path() + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

TEST(HTTPConformanceProgramTest, RangesPersistenceAndLoggedURLsFollowTheHTTPRules) {
    RunScenario("http_conformance.py");
}

// Every Range form (a suffix, a last position before the first, several ranges, an If-Range, other
// units) from curl, Python's http.client and urllib, and ffprobe seeking in an FLV file over HTTP.
TEST(HTTPConformanceProgramTest, EveryRangeFormOfAStoredFileIsAnsweredAsHTTPDefinesIt) {
    RunScenario("stored_file_ranges.py");
}

// A stored file that does not exist: 404 at once for a user who could fetch it were it there, the
// delayed 401 challenge for anyone else (as for a file that exists and is not theirs).
TEST(HTTPConformanceProgramTest, AMissingStoredFileIsNotFoundOnlyForAUserWithTheRightToItsFolder) {
    RunScenario("missing_stored_files.py");
}

// A small stored file asked again and again on one keep-alive connection (http.client, and a raw
// socket whose last request comes with its close), watched with strace: one receive and no peek a
// request, and one status query of the unchanged file's path, never an open; once the file changes,
// one open and its new bytes.
TEST(HTTPConformanceProgramTest, AKeepAliveRequestTakesOneReceiveAndOneLookupOfAnUnchangedFile) {
    RunScenario("keep_alive_calls.py", 60);
}

TEST(HTTPConformanceProgramTest, WebSocketFramesThatBreakTheProtocolAreClosedWithTheirStatusCode) {
    RunScenario("websocket_conformance.py");
}

TEST(HTTPConformanceProgramTest, PushAndWebSocketConversationsCarryCompressedMessagesAndBinaryPackets) {
    RunScenario("push_and_websocket_packets.py");
}

TEST(HTTPConformanceProgramTest, ASecondClientHelloGetsTheFatalUnexpectedMessageAlertBeforeTheClose) {
    RunScenario("tls_alerts.py");
}

}  // namespace
