// The push client against a stand-in of the push service's XMPP endpoint (tests/tools/xmpp_push_server.py:
// Python's TLS 1.0 with an openssl-made certificate), driven through a real relay server on loopback:
// TLS, SASL PLAIN, binding, data and notification messages, upstream messages, the pin, and the
// session's return after the endpoint restarts.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Compression.h"
#include "foundation/Encodings.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevicesMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/PushTestSupport.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using push_test::FakePushService;
using push_test::TestCertificate;

constexpr int64_t kSenderId = 4242;
constexpr char kApplication[] = "org.example.app";
constexpr char kServerKey[] = "secret-server-key-0123";
constexpr char kIdentity[] = "4242@push.test";

class XmppPushClientTest : public ManagerLoopbackFixture {
  protected:
    // The service presents the first certificate. The second is a valid certificate that the
    // service does not use, so its DER bytes serve as a wrong pin.
    XmppPushClientTest() : certificate(directory, "service"), other(directory, "other") {}

    // Points the manager's push clients at the stand-in with `pin` and the test application.
    void Configure(RunningManager& server, const std::vector<uint8_t>& pin) {
        SFCMEndpoint endpoint;
        endpoint.strHost = "127.0.0.1";
        // The port is read once, here. An endpoint that restarts during a test must therefore come
        // back on the same number, or the client would go on trying the old one.
        endpoint.dwPort = service.Port();
        endpoint.strDomain = "push.test";
        endpoint.pinnedCertificate = pin;
        // The delays are in microseconds: the first retry waits 0.1 s and the wait is capped at
        // 0.4 s, which keeps a reconnection well inside the time limits of the waits below.
        endpoint.llReconnectDelayUs = 100'000;
        endpoint.llMaxReconnectDelayUs = 400'000;
        Clients(server)->SetEndpoint(endpoint);
        SFCMApplicationParameters application;
        application.llSenderId = kSenderId;
        application.strApplicationName = kApplication;
        application.strServerKey = kServerKey;
        Clients(server)->SetApplication(application);
        // The streaming-application limit is 0 after construction, which refuses every new phone:
        // these tests register phones without that limit (its own test sets it).
        server.manager->SetStreamingAppLimit(-1);
    }
    static CFCMClients* Clients(RunningManager& server) { return server.manager->GetPushClients(); }
    // Connect returns before the session is negotiated, so the state has to be polled. The result
    // is false when the state has not been seen within timeoutMs. A state that is entered and left
    // between two polls can be missed.
    bool WaitForState(RunningManager& server, int32_t state, int timeoutMs = 20'000) {
        return test_support::WaitUntil([&] { return Clients(server)->GetClientState(kApplication) == state; },
                                       timeoutMs);
    }
    // The text of every log record (the whole record, parameters included).
    std::string AllLogText() {
        // This takes the XML form because a secret could sit in a parameter as well as in the
        // message text; the searches for the server key run over this string.
        std::string text;
        for (const auto& entry : logger.Entries()) text += entry.XML + "\n";
        return text;
    }
    // The texts of the log records, one a line (for failure messages).
    std::string LogTexts() {
        std::string text;
        for (const auto& entry : logger.Entries()) {
            std::u16string line = entry.Text;
            for (const auto& [name, value] : entry.Parameters) line += u" " + name + u"=" + value;
            // Each UTF-16 unit is cut down to one char, so text beyond Latin-1 becomes unreadable.
            // That is acceptable for failure output, but the result should not be used for
            // comparisons.
            text += std::string(line.begin(), line.end()) + "\n";
        }
        return text;
    }
    // Sends a form body to the relay's /fcm page and returns the HTTP status as text, for example
    // "200"; the response body is thrown away. Body and host are placed between single quotes on a
    // shell command line, so neither may contain a single quote.
    std::string Post(RunningManager& server, const std::string& body, const std::string& host = "") {
        // With an empty host, curl writes the Host header from the URL. A given host replaces it,
        // which lets a test appear to come through another site while still connecting to
        // loopback.
        const std::string hostHeader = host.empty() ? "" : "-H 'Host: " + host + "' ";
        return Curl("-o /dev/null -w '%{http_code}' " + hostHeader + "--data '" + body + "' " +
                    Url(server, "/fcm"));
    }

    // Members are built in the order of declaration and destroyed in reverse. The directory has to
    // stay ahead of the certificates and the service, which are constructed with it, and the
    // certificate ahead of the service.
    TempDirectory directory;
    TestCertificate certificate;
    TestCertificate other;
    FakePushService service{directory, certificate, kIdentity, kServerKey};
};

TEST_F(XmppPushClientTest, ConnectsOverTLSAuthenticatesAndSendsDataAndNotifications) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    ASSERT_TRUE(Clients(server)->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << service.EventsText();
    // A second connect for the application opens nothing.
    EXPECT_TRUE(Clients(server)->Connect(&provider, kApplication));

    // The snapshot is taken after the session is Ready, so the TLS, authentication and binding
    // events are already in it. The searches match the recorded JSON literally, including the
    // blank after each colon.
    const std::string events = service.EventsText();
    EXPECT_NE(std::string::npos, events.find("\"version\": \"TLSv1\"")) << events;
    EXPECT_NE(std::string::npos, events.find("\"identity\": \"4242@push.test\", \"secret_ok\": true"))
        << events;
    EXPECT_NE(std::string::npos, events.find("\"mechanism\": \"PLAIN\"")) << events;
    EXPECT_EQ(2, service.Count("header"));  // before and after authentication
    EXPECT_EQ(1, service.Count("bind"));
    // The authentication reply is logged without the secret in any form.
    const CMemoryLogger::SEntry reply = logger.Find(u"Sending authentication reply");
    EXPECT_EQ(u"PLAIN", CMemoryLogger::Parameter(reply, u"Mechanism"));
    EXPECT_TRUE(CMemoryLogger::Parameter(reply, u"Message").empty());
    // SASL PLAIN joins an empty authorization identity, the identity and the password with NUL
    // bytes. The NULs are built with std::string(1, '\0') because a "\0" literal would be taken as
    // an empty C string and the separators would vanish.
    const std::string plain = std::string(1, '\0') + kIdentity + std::string(1, '\0') + kServerKey;
    const std::string encoded =
        Base64EncodeToString(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    const std::string log = AllLogText();
    // Two forms are looked for: the bare key, and the Base64 text that goes over the wire. The
    // second needs its own search, since the key cannot be recognised inside the encoded form.
    EXPECT_EQ(std::string::npos, log.find(kServerKey));
    EXPECT_EQ(std::string::npos, log.find(encoded));

    // A protocol message to a device, and a command's notification.
    const std::string bytes = "<qvx:Message/>";
    EXPECT_TRUE(server.manager->EnqueueFCMDataMessage(u"org.example.app", "tok-1", bytes.data(),
                                                      static_cast<int32_t>(bytes.size())));
    // The device is constructed here and not registered through the page, so this part exercises
    // the notification alone, without the devices map or its pings adding messages to the count.
    CStickyPtr<CFCMDevice> device = MakeSticky<CFCMDevice>(kApplication, "tok-2", "h", 17);
    SCaptureDeviceCommand command;
    // Type 79 is the command whose notification text names the user: together with the last
    // argument, alice, it gives the body "Text message from alice" expected below.
    command.Type = 79;
    EXPECT_TRUE(device->NotifyDeviceAndStoreCommand(Clients(server), command, nullptr, u"alice"));
    // The two messages are the data message to tok-1 and the notification to tok-2. Their contents
    // are read after both have arrived, because sending is asynchronous.
    ASSERT_TRUE(service.WaitForCount("message", 2)) << service.EventsText();
    const std::string messages = service.EventsText();
    // Payload bytes travel as Base64 in a member called data inside the message's own data object,
    // hence the doubled name in the search. The 14 bytes of <qvx:Message/> become the 20
    // characters PHF2eDpNZXNzYWdlLz4=.
    const std::string data =
        Base64EncodeToString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_NE(std::string::npos, messages.find("\"to\": \"tok-1\"")) << messages;
    EXPECT_NE(std::string::npos, messages.find("\"data\": {\"data\": \"" + data + "\"}")) << messages;
    EXPECT_NE(std::string::npos, messages.find("\"body\": \"Text message from alice\"")) << messages;
    EXPECT_NE(std::string::npos, messages.find("\"title\": \"org.example.app\"")) << messages;
    std::string prefix;
    Clients(server)->VisitClient(kApplication, [&](CFCMXMPPClient& client) {
        // Data messages and notifications share one counter, so one of each makes 2.
        EXPECT_EQ(2u, client.GetMessageCounter());
        EXPECT_EQ(19u, client.GetMessageIdPrefix().size());  // "0x" + 16 hexadecimal digits + "_"
    });
}

TEST_F(XmppPushClientTest, GreaterThanInsideAPayloadKeepsTheSession) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    ASSERT_TRUE(Clients(server)->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << service.EventsText();
    // An upstream data message whose JSON holds ">" (and an escaped "<") in its text, sent in one piece
    // with a keep-alive blank and an acknowledgement behind it.
    const std::string bytes = "<qvx:Message/>";
    // The Base64 alphabet has no quote, angle bracket or ampersand, so the encoded bytes can be
    // pasted into JSON inside XML without escaping.
    const std::string data =
        Base64EncodeToString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    service.Inject(
        "<message id='u1'><gcm xmlns='google:mobile:data'>{\"from\":\"tok-1\",\"message_id\":\"up-1\","
        "\"category\":\"org.example.app\",\"data\":{\"note\":\"a > b &lt;c&gt; -> d\",\"data\":\"" +
        data +
        "\"}}</gcm></message> "
        "<message><gcm xmlns='google:mobile:data'>{\"from\":\"tok-1\",\"message_id\":\"m-1\","
        "\"message_type\":\"ack\"}</gcm></message>");
    // The upstream message is acknowledged on the same session.
    ASSERT_TRUE(service.WaitForCount("message", 1)) << service.EventsText();
    EXPECT_NE(std::string::npos, service.EventsText().find("\"message_type\": \"ack\""))
        << service.EventsText();
    // The acknowledgement has to name the id of the upstream message, up-1, and not m-1, which
    // belongs to the injected acknowledgement.
    EXPECT_NE(std::string::npos, service.EventsText().find("\"message_id\": \"up-1\""));
    // The counters are copied out inside the visitor and compared afterwards. Polling is needed
    // because the injected acknowledgement comes second and may still be unread when the client's
    // own reply has reached the service.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        CFCMXMPPClient::SCounters counters;
        Clients(server)->VisitClient(kApplication,
                                     [&](CFCMXMPPClient& client) { counters = client.GetCounters(); });
        // The two injected stanzas are counted apart: the one with message_type ack raises dwAcks
        // and does not count as an upstream message.
        return counters.dwUpstream == 1 && counters.dwAcks == 1;
    }));
    // Ready alone could also mean a session that was lost and opened again. The count of closed
    // connections, still 0, shows that it is the same one.
    EXPECT_EQ(CFCMXMPPClient::stReady, Clients(server)->GetClientState(kApplication));
    EXPECT_EQ(0, service.Count("closed"));
    EXPECT_FALSE(logger.Contains(u"Invalid end of XML tag in FCM XMPP"));
    // Without a push conversation for the token the message is reported, not lost silently.
    EXPECT_TRUE(
        test_support::WaitUntil([&] { return logger.Contains(u"FCM message from device but no context"); }));
}

TEST_F(XmppPushClientTest, MismatchedEndTagEndsTheSession) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    ASSERT_TRUE(Clients(server)->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << service.EventsText();
    // The end tag of message arrives while body is still the innermost open element. The log entry
    // therefore reports message as Tag, the name being closed, and body as Last, the element that
    // was expected to close first.
    service.Inject("<message><body></message>");
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return logger.Contains(u"Invalid end of XML tag in FCM XMPP"); }));
    const CMemoryLogger::SEntry entry = logger.Find(u"Invalid end of XML tag in FCM XMPP");
    EXPECT_EQ(u"message", CMemoryLogger::Parameter(entry, u"Tag"));
    EXPECT_EQ(u"body", CMemoryLogger::Parameter(entry, u"Last"));
    // The client closes its side with the stream's tail.
    EXPECT_TRUE(service.WaitForCount("tail", 1)) << service.EventsText();
}

TEST_F(XmppPushClientTest, WrongPinOrNoPinSendsNoCredentials) {
    ASSERT_TRUE(service.Start());
    struct Case {
        const char* name;
        // An empty vector means that no certificate is pinned, which the client treats as a
        // refusal and not as permission to accept whatever certificate is shown.
        std::vector<uint8_t> pin;
        const char16_t* logged;
    };
    const Case cases[] = {
        {"another certificate pinned", other.Der(),
         u"FCM XMPP server certificate does not match the pinned one"},
        {"no pin", {}, u"FCM XMPP server not trusted: no pinned certificate; credentials not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log outlives the loop's servers. Without clearing it, text from the first case could
        // satisfy or spoil the checks of the second.
        logger.Clear();
        RunningManager server(&provider, &traffic, &logger);
        ASSERT_TRUE(server.Start());
        Configure(server, c.pin);
        ASSERT_TRUE(Clients(server)->Connect(&provider, kApplication));
        // The state is the same for both causes, and also for a key the service rejects. The log
        // text is what tells a wrong pin from a missing one.
        EXPECT_TRUE(WaitForState(server, CFCMXMPPClient::stAuthenticationFailure)) << service.EventsText();
        EXPECT_TRUE(test_support::WaitUntil([&] { return logger.Contains(c.logged); }));
        // The service runs on through both cases, so its count is cumulative: 0 after the second
        // case covers the first as well.
        EXPECT_EQ(0, service.Count("auth")) << service.EventsText();
        EXPECT_EQ(std::string::npos, AllLogText().find(kServerKey));
    }
}

TEST_F(XmppPushClientTest, ReconnectsAfterTheEndpointRestarts) {
    ASSERT_TRUE(service.Start());
    // The port is remembered before the stop so that the restarted service can be bound to the
    // number the client still holds.
    const uint32_t port = service.Port();
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    ASSERT_TRUE(Clients(server)->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << service.EventsText();
    const std::string first = "<first/>";
    // The length is passed by hand: <first/> is 8 bytes.
    EXPECT_TRUE(server.manager->EnqueueFCMDataMessage(u"org.example.app", "tok-1", first.data(), 8));
    ASSERT_TRUE(service.WaitForCount("message", 1));

    service.Stop();
    // The client must have noticed the loss before the test goes on. Otherwise the next message
    // could be given to the dying session, and the later wait for Ready could be met by the old
    // state.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return Clients(server)->GetClientState(kApplication) != CFCMXMPPClient::stReady; }));
    // Messages wait for the session meanwhile.
    EXPECT_TRUE(server.manager->EnqueueFCMDataMessage(u"org.example.app", "tok-1", first.data(), 8));
    ASSERT_TRUE(service.Start(port));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady, 30'000))
        << service.EventsText() << LogTexts() << "state " << Clients(server)->GetClientState(kApplication);
    // The service's events are kept across its restart, so the counts run over both sessions: one
    // authentication each makes 2, and likewise the message sent before the stop and the queued
    // one.
    EXPECT_EQ(2, service.Count("auth"));
    ASSERT_TRUE(service.WaitForCount("message", 2)) << service.EventsText();
    Clients(server)->VisitClient(kApplication, [&](CFCMXMPPClient& client) {
        EXPECT_EQ(1u, client.GetCounters().dwReconnections);
        // The counter belongs to the current session: the queued message is number 1 there,
        // although it is the second one the service has received.
        EXPECT_EQ(1u, client.GetMessageCounter());  // the numbering started again
        EXPECT_EQ(0u, client.GetQueueLength());
    });
}

TEST_F(XmppPushClientTest, FCMPageRegistersCheckedDevicesThatArePingedAndAnswer) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    // This Host value names the relay's own loopback address and port, which makes the request
    // count as local. The remote case below differs from the accepted request in this header
    // alone.
    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    struct Case {
        const char* name;
        std::string body;
        std::string host;
        const char* status;
    };
    // Each entry departs from an acceptable request in one point, so a 400 can be put down to that
    // point. The unknown action also leaves out the password, which plays no part once the action
    // is not recognised.
    const Case refused[] = {
        {"device id 0", "action=set-device&appname=org.example.app&token=tok-1&device_id=0&password=p", host,
         "400"},
        {"no token", "action=set-device&appname=org.example.app&device_id=17&password=p", host, "400"},
        {"unknown action", "action=reset&appname=org.example.app&token=tok-1&device_id=17", host, "400"},
        {"connect without a device", "action=connect&appname=org.example.app&token=tok-1", host, "400"},
        {"disconnect without a device", "action=disconnect&appname=org.example.app&token=tok-1", host, "400"},
        // A page of another site: the peer counts as remote, where unknown devices are refused.
        {"remote peer", "action=set-device&appname=org.example.app&token=tok-1&device_id=17&password=p",
         "relay.example:80", "400"},
        {"unknown application", "action=set-device&appname=other.app&token=tok-1&device_id=17&password=p",
         host, "400"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, Post(server, c.body, c.host));
    }
    // A refusal here must leave nothing behind. This is checked before the first accepted request,
    // while the expected count is still 0.
    EXPECT_EQ(0u, server.manager->GetPushDevicesMap()->GetCount());
    EXPECT_TRUE(logger.Contains(u"FCM Device Rejection (internal permissions)"));

    // The body is the same as in the remote peer case. No test line calls Connect here: the
    // registration itself brings up the push session that the ping needs.
    EXPECT_EQ(
        "200",
        Post(server, "action=set-device&appname=org.example.app&token=tok-1&device_id=17&password=p", host));
    EXPECT_TRUE(server.manager->IsPushDevice(17));
    // The first ping goes out 2 s after the registration, once the session is ready.
    ASSERT_TRUE(service.WaitForCount("message", 1, 30'000)) << service.EventsText();
    const std::string events = service.EventsText();
    EXPECT_NE(std::string::npos, events.find("\"query\": \"Ping\"")) << events;
    EXPECT_NE(std::string::npos, events.find("\"device_id\": \"17\"")) << events;
    EXPECT_NE(std::string::npos, events.find("\"server_address\": \"127.0.0.1\"")) << events;
    service.Inject(
        "<message><gcm xmlns='google:mobile:data'>{\"from\":\"tok-1\",\"message_id\":\"p1\",\"category\":"
        "\"org.example.app\",\"data\":{\"response\":\"Pong\",\"device_id\":\"17\"}}</gcm></message>");
    // The sticky pointer is new on each poll and is filled by FindDevice. The null check comes
    // first, so the pong count is read only when the device was found.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        CStickyPtr<CFCMDevice> device;
        return server.manager->GetPushDevicesMap()->FindDevice(17, device) != nullptr &&
               device->GetPongs() == 1;
    }));
    // A negative acknowledgement for the token drops the registration.
    service.Inject(
        "<message><gcm xmlns='google:mobile:data'>{\"from\":\"tok-1\",\"message_id\":\"n1\",\"message_type\":"
        "\"nack\",\"error\":\"DEVICE_UNREGISTERED\",\"error_description\":\"gone\"}</gcm></message>");
    // The injected refusal carries the token and no device id, so the registration of device 17
    // has to be found through tok-1.
    ASSERT_TRUE(test_support::WaitUntil([&] { return !server.manager->IsPushDevice(17); }));
    // The removal is logged after the device has left the map.
    ASSERT_TRUE(test_support::WaitUntil([&] { return logger.Contains(u"FCM Device Removed"); }));
    const CMemoryLogger::SEntry removed = logger.Find(u"FCM Device Removed");
    EXPECT_EQ(u"device unreachable error from FCM", CMemoryLogger::Parameter(removed, u"Reason"));
}

TEST_F(XmppPushClientTest, RegisteredDeviceKeepsItsChannelUntilTheRegistrationGoes) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    ASSERT_EQ("200",
              Post(server, "action=set-device&appname=org.example.app&token=tok-7&device_id=1007&password=p",
                   host));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << service.EventsText();
    // The device logs in over XML and leaves: its channel stays, kept by the push registration.
    const SShellResult peer =
        RunShellWithInput("python3 " + SourcePath("tests/tools/xml_peer.py") + " device " +
                              std::to_string(server.TCPPort()) + " 1007 p 'Push phone'",
                          "", 90);
    ASSERT_EQ(0, peer.exitCode) << peer.output;
    // The peer script may exit before the server has finished handling the disconnect, so its exit
    // code is not enough: the log line marks the point where the channel was kept.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return logger.Contains(u"Leaving a (semi-online) device channel with only an FCM entry");
    })) << LogTexts();
    EXPECT_TRUE(server.manager->IsDeviceKnown(1007));
    // The push service reports the token unreachable: the registration and the channel go.
    service.Inject(
        "<message><gcm xmlns='google:mobile:data'>{\"from\":\"tok-7\",\"message_id\":\"n7\",\"message_type\":"
        "\"nack\",\"error\":\"DEVICE_UNREGISTERED\"}</gcm></message>");
    ASSERT_TRUE(test_support::WaitUntil([&] { return logger.Contains(u"FCM Device Removed"); }))
        << LogTexts();
    const CMemoryLogger::SEntry removed = logger.Find(u"FCM Device Removed");
    // With the registration gone nothing holds the offline channel any longer, so it is removed in
    // the same step and the entry says so.
    EXPECT_EQ(u"True", CMemoryLogger::Parameter(removed, u"Channel-Removed"));
    EXPECT_FALSE(server.manager->IsPushDevice(1007));
    EXPECT_FALSE(server.manager->GetDeviceChannelsMap()->HasDevice(1007));
}

TEST_F(XmppPushClientTest, CommandForAPushOnlyDeviceWaitsAndReachesItWhenItConnects) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    ASSERT_EQ("200",
              Post(server, "action=set-device&appname=org.example.app&token=tok-8&device_id=1008&password=p",
                   host));
    SCaptureDeviceCommand command;
    command.Type = kCommandSetPortValue;
    command.DeviceID = 1008;
    command.Index = 1;
    command.Value = 1;
    command.MonitorsChain = u"0";
    // The call succeeds although the device has no connection, because storing the command for a
    // push device counts as accepting it.
    EXPECT_TRUE(server.manager->SendCommandToDeviceFromComponent(command, false)) << LogTexts();
    CStickyPtr<CFCMDevice> device;
    // The pointer is held until the end of the test, so the same device object shows 1 queued
    // command now and 0 after the delivery.
    ASSERT_NE(nullptr, server.manager->GetPushDevicesMap()->FindDevice(1008, device));
    EXPECT_EQ(1u, device->GetQueuedCommandCount());
    EXPECT_TRUE(logger.Contains(u"Command stored for FCM device"));
    // The device connects: the stored command is the first it is given.
    const SShellResult peer =
        RunShellWithInput("python3 " + SourcePath("tests/tools/xml_peer.py") + " device " +
                              std::to_string(server.TCPPort()) + " 1008 p 'Push phone' answer",
                          "", 90);
    ASSERT_EQ(0, peer.exitCode) << peer.output;
    EXPECT_NE(std::string::npos, peer.output.find("command Set Port Value")) << peer.output;
    EXPECT_EQ(0u, device->GetQueuedCommandCount());
}

TEST_F(XmppPushClientTest, SetDeviceBeyondTheStreamingApplicationLimitIsRefusedButStored) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    // This undoes the unlimited setting made by Configure, so it has to come after that call. A
    // limit of 0 refuses every new phone, while -1 switches the limit off.
    server.manager->SetStreamingAppLimit(0);
    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    EXPECT_EQ("400",
              Post(server, "action=set-device&appname=org.example.app&token=tok-9&device_id=1009&password=p",
                   host));
    EXPECT_TRUE(server.manager->IsPushDevice(1009)) << "the registration stays stored";
    server.manager->SetStreamingAppLimit(-1);
    EXPECT_EQ("200",
              Post(server, "action=set-device&appname=org.example.app&token=tok-10&device_id=1010&password=p",
                   host));
}

}  // namespace

namespace {

// The size is taken from the string, so NUL bytes inside packets and compressed data are encoded
// too.
std::string Base64Of(const std::string& bytes) {
    return Base64EncodeToString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// An upstream data message of `token` whose "data" member carries `bytes`.
std::string UpstreamMessage(const std::string& token, const std::string& id, const std::string& bytes) {
    // Token and id are inserted unescaped and must not contain quotes or markup. The payload may
    // be any bytes, since it is encoded first.
    return "<message><gcm xmlns='google:mobile:data'>{\"from\":\"" + token + "\",\"message_id\":\"" + id +
           "\",\"category\":\"org.example.app\",\"data\":{\"data\":\"" + Base64Of(bytes) + "\"}}</gcm></message>";
}

std::string Deflated(const std::string& text) {
    // Compression can make short input longer, so the buffer gets 100 bytes of room beyond the
    // text. The length goes in as the capacity and comes back as the compressed size, to which the
    // string is then cut.
    std::string out(text.size() + 100, '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0, CompressBuffer(out.data(), &length, text.data(), static_cast<uint32_t>(text.size())));
    out.resize(length);
    return out;
}

}  // namespace

// "/fcm connect" makes a push conversation: its start message ("Node Attributes") reaches the device
// as a compressed message through the push service; what the device sends back is taken by its first
// byte: a compressed and a clear "Test Message" are answered (compressed), a ping packet is answered
// by a pong packet sent through the push service, and bytes of no known kind are refused by name.
TEST_F(XmppPushClientTest, PushConversationSendsCompressedMessagesAndTakesDeviceMessagesByFirstByte) {
    ASSERT_TRUE(service.Start());
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, certificate.Der());
    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    ASSERT_EQ("200",
              Post(server, "action=connect&appname=org.example.app&token=tok-5&device_id=1005&password=p", host));
    // The service records JSON, in which quotes are escaped; the search text therefore contains a
    // backslash before each quote. The message went out compressed but is matched here as readable
    // text.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return service.EventsText().find("qvx:Type=\\\"Node Attributes\\\"") != std::string::npos;
    })) << service.EventsText() << LogTexts();
    EXPECT_NE(std::string::npos, service.EventsText().find("\"to\": \"tok-5\"")) << service.EventsText();

    const std::string test = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MaintenanceMessage "
                             "qvx:Type=\"Test Message\"/></qvx:Message>";
    // The same message is injected twice, first compressed and then clear. The clear form begins
    // with a less-than sign, and the client has to tell the two apart without any label in the
    // JSON.
    service.Inject(UpstreamMessage("tok-5", "u1", Deflated(test)));
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return service.EventsText().find("qvx:Type=\\\"Test Message Received\\\"") != std::string::npos;
    })) << service.EventsText() << LogTexts();
    service.Inject(UpstreamMessage("tok-5", "u2", test));
    // The answer to the compressed message is still in the events, so a single search would
    // succeed at once. Looking again from first + 1 demands a second answer.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        const std::string events = service.EventsText();
        const size_t first = events.find("Test Message Received");
        return first != std::string::npos && events.find("Test Message Received", first + 1) != std::string::npos;
    })) << service.EventsText() << LogTexts();

    SBinaryPacketFields ping;
    ping.m_bptPacketType = bptPing;
    ping.FileID = 77;
    // The fields must be set before this call, which builds the packet buffer and its length from
    // them; both are used in the next statement.
    ASSERT_TRUE(ping.CreatePacketFromInfo());
    service.Inject(UpstreamMessage(
        "tok-5", "u3", std::string(reinterpret_cast<const char*>(ping.m_pBuffer), ping.m_iPacketLength)));
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return service.EventsText().find("\"packet_type\": " + std::to_string(bptPong)) != std::string::npos;
    })) << service.EventsText() << LogTexts();

    service.Inject(UpstreamMessage("tok-5", "u4", "?unknown"));
    ASSERT_TRUE(test_support::WaitUntil([&] { return logger.Contains(u"Failed to handle external binary message"); }))
        << LogTexts();
    // The first byte is reported as a decimal number: the question mark at the start of ?unknown
    // is 63.
    EXPECT_EQ(u"63", CMemoryLogger::Parameter(logger.Find(u"Failed to handle external binary message"),
                                               u"First-Char"));
    // An unknown payload is refused on its own and the session stays up, unlike broken XML in the
    // stream, which ends it.
    EXPECT_EQ(CFCMXMPPClient::stReady, Clients(server)->GetClientState(kApplication));
}
