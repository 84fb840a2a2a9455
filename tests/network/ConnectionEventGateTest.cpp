/*
 * Checks the gate that decides which connection events may pass, and the promise that a send
 * handler hears one result. The gate tests begin an attempt, offer events to Admit and call
 * FinishConnected once an admitted ceConnected has been delivered; that call opens the gate and
 * returns what was held back meanwhile. The completion tests settle the promise by an explicit
 * call or by destruction, and count what the handler hears. The last test puts a gate inside a
 * handler on a real loopback socket, where several paths can report the same end.
 */
#include "network/ConnectionEventGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/RecordingProtocolManager.h"
#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"

namespace {

TEST(ConnectionEventGateTest, AdmitsEventsOnlyInTheOrderConnectionsPromise) {
    // Each case: events offered after BeginAttempt (0 = a new BeginAttempt), and which were admitted.
    struct Case {
        const char* name;
        std::vector<int32_t> offered;
        std::string admitted;  // one 'y' or 'n' per offered event (new attempts count as 'y')
    } const cases[] = {
        {"normal life", {1, 2, 3, 2, 4}, "yyyyy"},
        {"connected only once", {1, 1, 2}, "yny"},
        {"no data before connected", {2, 3, 1, 2}, "nnyy"},
        {"disconnected at most once", {1, 4, 4}, "yyn"},
        {"nothing after disconnected", {1, 4, 1, 2, 3, 4}, "yynnnn"},
        {"failed attempt ends with 4 alone", {4, 1}, "yn"},
        {"a new attempt starts over", {1, 4, 0, 1, 2, 4}, "yyyyyy"},
        {"unknown events refused", {1, 0x7, -1, 5}, "ynnn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConnectionEventGate gate;
        gate.BeginAttempt();
        std::string admitted;
        for (int32_t event : c.offered) {
            if (event == 0) {
                gate.BeginAttempt();
                admitted += 'y';
            } else {
                const bool bAdmitted = gate.Admit(event);
                admitted += bAdmitted ? 'y' : 'n';
                // An admitted event 1 leaves the gate in its connecting phase, where other events
                // are held back. Without this call "normal life" would give "ynnnn" instead of
                // "yyyyy". The result is 0 because nothing was offered in between.
                if (bAdmitted && event == ceConnected) EXPECT_EQ(0, gate.FinishConnected());
            }
        }
        EXPECT_EQ(c.admitted, admitted);
    }
}

TEST(ConnectionEventGateTest, NothingIsAdmittedBeforeTheFirstAttemptOrAfterAbandon) {
    CConnectionEventGate gate;
    EXPECT_FALSE(gate.Admit(ceConnected));
    // With no attempt begun even the end is refused, unlike the case {4, 1} above, where a begun
    // attempt that never connected may still report 4.
    EXPECT_FALSE(gate.Admit(ceDisconnected));
    gate.BeginAttempt();
    EXPECT_TRUE(gate.Admit(ceConnected));
    // Abandon comes while event 1 is still being delivered, so FinishConnected runs afterwards on
    // a dropped attempt. It must leave the phase idle rather than move it to connected.
    gate.Abandon();
    EXPECT_EQ(0, gate.FinishConnected());  // the attempt was dropped meanwhile
    EXPECT_EQ(CConnectionEventGate::phIdle, gate.GetPhase());
    EXPECT_FALSE(gate.Admit(ceDataToRead));
    EXPECT_FALSE(gate.Admit(ceDisconnected));
}

TEST(ConnectionEventGateTest, EventsOfferedWhileTheConnectionIsTakenInAreKeptAndHandedOverInOrder) {
    struct Case {
        const char* name;
        std::vector<int32_t> offered;  // while event 1 is being delivered
        // Kept events are flags, not a queue: two inputs set the same bit, so the repeat is not
        // counted.
        int32_t kept;
    } const cases[] = {
        {"nothing", {}, 0},
        {"input", {ceDataToRead}, CConnectionEventGate::dfInput},
        {"input twice and output", {ceDataToRead, ceOutputDrained, ceDataToRead},
         CConnectionEventGate::dfInput | CConnectionEventGate::dfOutput},
        {"input then the end", {ceDataToRead, ceDisconnected},
         CConnectionEventGate::dfInput | CConnectionEventGate::dfDisconnect},
        {"a second event 1 is refused, not kept", {ceConnected}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConnectionEventGate gate;
        gate.BeginAttempt();
        ASSERT_TRUE(gate.Admit(ceConnected));
        EXPECT_EQ(CConnectionEventGate::phConnecting, gate.GetPhase());
        // Admit answers false both for an event it keeps and for one it refuses. Only the flags
        // from FinishConnected tell the two apart.
        for (int32_t event : c.offered) EXPECT_FALSE(gate.Admit(event));
        EXPECT_EQ(c.kept, gate.FinishConnected());
        // A kept disconnection does not end the attempt by itself. The phase still becomes
        // connected, so that the caller can offer the end to Admit again and have it delivered.
        EXPECT_EQ(CConnectionEventGate::phConnected, gate.GetPhase());
        // The kept events are admitted now, and only once more for the end.
        EXPECT_TRUE(gate.Admit(ceDataToRead));
        EXPECT_TRUE(gate.Admit(ceDisconnected));
        EXPECT_FALSE(gate.Admit(ceDisconnected));
        EXPECT_EQ(0, gate.FinishConnected());
    }
}

class RecordingTransportHandler : public IDataTransportHandler {
public:
    // Stores the data pointer and not the bytes, so a test can compare only which buffer was
    // meant.
    bool HandleTransportData(const void* pData, int32_t iBytesSent, int32_t iResult) override {
        calls.push_back({pData, iBytesSent, iResult});
        return true;
    }
    struct Call {
        const void* data;
        int32_t sent;
        int32_t result;
    };
    std::vector<Call> calls;
};

TEST(SendCompletionTest, HandlerIsToldExactlyOnce) {
    RecordingTransportHandler handler;
    const char data[4] = {};
    {
        CSendCompletion completion(data, &handler);
        EXPECT_TRUE(completion.IsPending());
        EXPECT_TRUE(completion.Complete(4, kTransportSent));
        // The late result must change nothing: the handler keeps the first report of 4 bytes sent.
        EXPECT_FALSE(completion.Complete(0, kTransportDroppedOnClose));
        EXPECT_FALSE(completion.IsPending());
    }
    ASSERT_EQ(1u, handler.calls.size());
    EXPECT_EQ(data, handler.calls[0].data);
    EXPECT_EQ(4, handler.calls[0].sent);
    EXPECT_EQ(kTransportSent, handler.calls[0].result);
}

TEST(SendCompletionTest, PendingCompletionThatIsDroppedReportsDataDropped) {
    RecordingTransportHandler handler;
    const char data[4] = {};
    {
        CSendCompletion first(data, &handler);
        // Nobody calls Complete here, so destruction has to report. Both objects die at the
        // closing brace; a source that still owed its report would make a second call.
        CSendCompletion moved(std::move(first));  // the promise moves; the source owes nothing
        EXPECT_FALSE(first.IsPending());
        EXPECT_TRUE(moved.IsPending());
    }
    ASSERT_EQ(1u, handler.calls.size());
    EXPECT_EQ(0, handler.calls[0].sent);
    EXPECT_EQ(kTransportDroppedOnClose, handler.calls[0].result);
    // No handler: nothing to tell.
    CSendCompletion none(data, nullptr);
    EXPECT_FALSE(none.Complete(4, kTransportSent));
}

// A minimal stream connection over a socket handler, as the transports build theirs: events go
// through the gate; a read that meets the end, an error report and Disconnect all end in event 4.
class GatedStreamConnection : public TestSocketHandler {
public:
    // The connection event is delivered before the handler can be registered anywhere, so no input
    // can arrive during it.
    GatedStreamConnection(platform::SocketHandle socket, IConnectionProtocolManagement* manager)
        : TestSocketHandler("G", socket, nullptr, kWantInput | kWantOutput), m_manager(manager) {
        m_gate.BeginAttempt();
        Deliver(ceConnected);
    }
    void* HandleInput() override {
        void* work = TestSocketHandler::HandleInput();
        // Once the end was seen, each further input call offers the disconnection again, and the
        // gate lets only the first one through.
        if (m_sawEnd) Deliver(ceDisconnected);
        return work;
    }
    void HandleError() override {
        TestSocketHandler::HandleError();
        Deliver(ceDisconnected);
    }
    void HandleOutput() override {
        TestSocketHandler::HandleOutput();
        // Outside the connected phase nothing is offered, so drained output is never kept as a
        // flag for FinishConnected.
        if (m_gate.GetPhase() == CConnectionEventGate::phConnected) Deliver(ceOutputDrained);
    }
    // Every event takes this one path. The manager is called before FinishConnected, so the gate
    // opens only when the manager has taken the connection in.
    void Deliver(int32_t event) {
        if (m_gate.Admit(event)) {
            m_manager->ManageConnectionProtocol(false, "peer", "127.0.0.1", 1, "127.0.0.1", 2, nullptr, event, nullptr);
            if (event == ceConnected) EXPECT_EQ(0, m_gate.FinishConnected());
        }
    }

private:
    IConnectionProtocolManagement* m_manager;
    CConnectionEventGate m_gate;
};

TEST(ConnectionEventGateTest, ResetPeerGivesTheConnectionOneDisconnection) {
    RecordingProtocolManager manager;
    CSocketHandlersManager handlers;
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    auto connection = MakeSticky<GatedStreamConnection>(pair.client.Release(), &manager);
    handlers.AddHandler(connection.Get());
    // Lingering with a timeout of zero makes the close send a reset instead of an orderly end, so
    // the client side meets an error.
    platform::SetLinger(pair.accepted.Get(), true, 0);
    platform::CloseSocket(pair.accepted.Release());
    // The reset may show up as input, output or an error, and in more than one round, so several
    // rounds run.
    for (int i = 0; i < 5; ++i) handlers.Wait(100);
    // Even an error report arriving later adds nothing.
    connection->HandleError();
    const std::vector<int32_t> codes = manager.EventCodes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(ceConnected, codes.front());
    EXPECT_EQ(ceDisconnected, codes.back());
    // The checks on the first and last code would also pass with the end reported twice in a row;
    // the count rules that out.
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), ceDisconnected));
}

}  // namespace
