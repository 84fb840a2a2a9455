// The introduction of conversations and devices: the first messages of a conversation, a device's
// connection messages for a monitor (access level, geo-fences), the device's image address, the
// node connection notices to local monitor handlers, "Node Local Addresses", and command 97 (a
// device's user lets another device's user reach it) answered by the server between two Python
// device peers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "network/NetworkConnectionsProvider.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "tests/server/DeviceTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/server/doubles/MemoryConnection.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// A monitor handler that keeps the image addresses and node notices it is told.
class NoticeHandler : public FakeMonitorHandler {
  public:
    void OnDeviceUrl(int32_t iDeviceId, const std::u16string& address) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        urls.push_back(std::to_string(iDeviceId) + " " + device_test::Utf8(address));
    }
    void OnMonitorMessage(const SMonitorMessage& message) override {
        if (message.Type != 10 && message.Type != 11) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        notices.push_back(message);
    }
    std::vector<std::string> Urls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return urls;
    }
    std::vector<SMonitorMessage> Notices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return notices;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> urls;
    std::vector<SMonitorMessage> notices;
};

// A provider that knows no local address and makes nothing.
class NoAddressProvider final : public INetworkConnectionsProvider {
  public:
    CStickyPtr<IInternetConnection> CreateReliableConnection() override { return {}; }
    CStickyPtr<IConnectionsListener> CreateConnectionsServer(const char*, uint32_t*,
                                                             IConnectionProtocolManagement*) override {
        return {};
    }
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t*, const char*, uint32_t*, bool,
                                                         IPacketParser*) override {
        return {};
    }
    CStickyPtr<IPacketsSender> CreateDatagramSender() override { return {}; }
    void ReservedSlot4(uintptr_t) override {}
    int32_t ReservedSlot5() override { return 3; }
    bool ReservedSlot6() override { return true; }
    uint32_t ReservedSlot7() override { return 0; }
    int32_t GetLocalIPAddressesCount() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int32_t, char*, size_t) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int32_t GetDNSServerAddresses(const std::u16string&, const std::string&,
                                  std::vector<std::string>*) override {
        return 0;
    }
    uint32_t ReservedSlot13() override { return 0; }
    void AddSocketHandler(ISocketTrafficHandler*) override {}
    void RemoveSocketHandler(ISocketTrafficHandler*) override {}
};

class DeviceIntroductionTest : public ::testing::Test {
  protected:
    DeviceIntroductionTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
    }
    ~DeviceIntroductionTest() override { manager->ReleaseAllResources(); }

    // Device `iId` connected over `conversation`.
    void Connect(device_test::MemoryConversation& conversation, int32_t iId) {
        ASSERT_TRUE(
            conversation.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='" + std::to_string(iId) + "'/>",
                                 &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
        ASSERT_TRUE(manager->IsDeviceKnown(iId));
    }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
};

// An outgoing (client-side) conversation over an in-memory connection, with the given provider.
CStickyPtr<CMessagingConnectionContext> ClientContext(CMessagingProtocolManagement* pManager,
                                                      IInternetConnection* pConnection,
                                                      INetworkConnectionsProvider* pProvider) {
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    context->StartTCPClientConnection(pManager, pConnection, false, "192.0.2.9", "192.0.2.9", 15000, false,
                                      nullptr, pProvider, cfXML, false);
    return context;
}

TEST_F(DeviceIntroductionTest, ServerSideConversationAlsoTellsItsDatagramPort) {
    device_test::MemoryConversation accepted(manager.Get(), "192.0.2.7");
    std::vector<std::string> texts;
    ASSERT_TRUE(manager->BuildConnectionMessages(accepted.Context(), &texts));
    ASSERT_EQ(3u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Node Attributes"));
    EXPECT_NE(std::string::npos, texts[1].find("Set UDP Port Number"));
    EXPECT_NE(std::string::npos, texts[2].find("Set Connection Token"));

    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    CStickyPtr<CMessagingConnectionContext> client = ClientContext(manager.Get(), connection.Get(), nullptr);
    texts.clear();
    ASSERT_TRUE(manager->BuildConnectionMessages(client.Get(), &texts));
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(std::string::npos, texts[1].find("Set UDP Port Number"));
    client->ReleaseResources();
}

// Geo-fences go only to a monitor at level 5 ("Passive") or more, as the last message, with the
// fence list as the attachment after the text's zero byte; below level 2 the device is not shown.
TEST_F(DeviceIntroductionTest, GeoFencesOnlyForPassiveMonitors) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(path,
                                 "<Access DefaultLevel='1'><User Name='hidden' Password='h' Level='1'/>"
                                 "<User Name='low' Password='l' Level='2'/>"
                                 "<User Name='high' Password='p' Level='5'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(manager->LoadAccessFile(path));
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1");
    Connect(device, 5);
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_NE(nullptr, manager->GetDeviceChannelsMap()->FindDevice(5, channel));
    SFence fence;
    fence.Name = u"Yard";
    fence.Boundary = {{60.1, 24.9}, {60.2, 24.9}, {60.2, 25.0}};
    channel->SetInformationList({fence});

    struct Case {
        const char16_t* user;
        const char16_t* password;
        bool shown;
        bool fences;
    } cases[] = {{u"hidden", u"h", false, false}, {u"low", u"l", true, false}, {u"high", u"p", true, true}};
    for (const Case& c : cases) {
        device_test::MemoryConversation monitor(manager.Get(), "192.0.2.7");
        CMonitorIdentification identification;
        identification.UserName = c.user;
        identification.Password = c.password;
        ASSERT_TRUE(manager->HandleMonitorIdentification(monitor.Context(), identification, false));
        std::vector<std::string> texts;
        EXPECT_EQ(c.shown, manager->BuildDeviceConnectionMessagesForMonitor(5, &texts, monitor.Context()))
            << device_test::Utf8(c.user);
        if (!c.shown) continue;
        ASSERT_FALSE(texts.empty());
        size_t fenceMessages = 0;
        for (const std::string& text : texts)
            if (text.find("Device Geo-fences") != std::string::npos) ++fenceMessages;
        EXPECT_EQ(c.fences ? 1u : 0u, fenceMessages) << device_test::Utf8(c.user);
        if (!c.fences) continue;
        const std::string& last = texts.back();
        ASSERT_NE(std::string::npos, last.find("Device Geo-fences"));
        const size_t zero = last.find('\0');
        ASSERT_NE(std::string::npos, zero);
        const std::string attachment = last.substr(zero + 1);
        EXPECT_NE(std::string::npos, attachment.find("qvx:Fences"));
        EXPECT_NE(std::string::npos, attachment.find("Yard"));
        // The announced size is the attachment's.
        EXPECT_NE(std::string::npos, last.find(std::to_string(attachment.size())));
    }
}

// A network clock the test sets.
class FixedTimeSource : public INetworkTimeSource {
  public:
    bool IsSynchronized() override { return synchronized; }
    bool GetLastSynchronization(int64_t& networkTime, int64_t& localMicroseconds) override {
        if (!synchronized) return false;
        networkTime = network;
        localMicroseconds = local;
        return true;
    }
    std::atomic<bool> synchronized{false};
    std::atomic<int64_t> network{0};
    std::atomic<int64_t> local{0};
};

// The status extension text among a device's connection messages ("" when there is none).
std::string ExtensionText(const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (text.find("qvx:CaptureDeviceStatusExtension") != std::string::npos) return text;
    return "";
}

// A local device's status extension goes to a monitor with the network clock's last synchronisation
// as its Time (when the clock has one) and the monitor conversation's connection type; a remote
// device's goes as the device sent it.
TEST_F(DeviceIntroductionTest, LocalDeviceExtensionTakesTheNetworkTimeAndTheMonitorsConnection) {
    CStickyPtr<FakeDeviceHandler> local = MakeSticky<FakeDeviceHandler>(61);
    local->extension.DeviceID = 61;
    local->extension.ConnectionType = 7;  // "Bluetooth": whatever the device said of itself
    manager->RegisterCaptureDeviceHandler(local.Get());
    CStickyPtr<FixedTimeSource> source = MakeSticky<FixedTimeSource>();
    FixedTimeSource& clock = *source;
    manager->SetConnectionMessagesTimeSource(source.Get());
    struct Case {
        int32_t interfaceType;     // given by an automatic connection (0: none)
        const char* localAddress;  // the conversation's local address ("" : none)
        bool synchronized;
        const char* connection;  // the connection type the monitor gets
    } cases[] = {
        {0, "", false, "Unknown"},
        {3, "", true, "WiFi"},
        {0, "127.0.0.1", true, "Local host"},
        {2, "127.0.0.1", false, "Ethernet"},
    };
    for (const Case& c : cases) {
        clock.synchronized = c.synchronized;
        clock.network = (int64_t{3'909'091'328} << 32) + c.interfaceType;
        clock.local = 13'400'000'000'000'000 + c.interfaceType;
        device_test::MemoryConversation monitor(manager.Get(), "127.0.0.1");  // the operator's: level 8
        monitor.Context()->SetInterfaceType(c.interfaceType);
        if (c.localAddress[0] != '\0') monitor.Context()->SetLocalTCPEndpoint(c.localAddress, 12654);
        std::vector<std::string> texts;
        ASSERT_TRUE(manager->BuildDeviceConnectionMessagesForMonitor(61, &texts, monitor.Context()));
        const std::string extension = ExtensionText(texts);
        ASSERT_NE("", extension) << c.connection;
        EXPECT_NE(std::string::npos, extension.find(std::string("qvx:Type=\"") + c.connection + "\""))
            << extension;
        const bool bSync = extension.find("qvx:TimestampSync") != std::string::npos;
        EXPECT_EQ(c.synchronized, bSync) << extension;
        if (c.synchronized) {
            EXPECT_NE(std::string::npos,
                      extension.find("qvx:NTPTime=\"" + std::to_string(clock.network.load()) + "\""))
                << extension;
            EXPECT_NE(std::string::npos,
                      extension.find("qvx:Timestamp=\"" + std::to_string(clock.local.load()) + "\""))
                << extension;
        }
    }
    // The device's own record is left as it was.
    EXPECT_EQ(7, local->extension.ConnectionType);
    EXPECT_FALSE(local->extension.HasTimestampSync);

    // A device on a conversation of its own keeps what it reported.
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1");
    Connect(device, 5);
    ASSERT_TRUE(
        device.Deliver("<qvx:CaptureDeviceStatusExtension qvx:DeviceID='5'>"
                       "<qvx:Connection qvx:Type='Cellular'/></qvx:CaptureDeviceStatusExtension>",
                       &CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage));
    clock.synchronized = true;
    device_test::MemoryConversation monitor(manager.Get(), "127.0.0.1");
    monitor.Context()->SetInterfaceType(3);
    std::vector<std::string> texts;
    ASSERT_TRUE(manager->BuildDeviceConnectionMessagesForMonitor(5, &texts, monitor.Context()));
    const std::string extension = ExtensionText(texts);
    EXPECT_NE(std::string::npos, extension.find("qvx:Type=\"Cellular\"")) << extension;
    EXPECT_EQ(std::string::npos, extension.find("qvx:TimestampSync")) << extension;
    manager->SetConnectionMessagesTimeSource(nullptr);
}

// A device's configuration reaches a monitor stamped with the time it is sent, on the server's
// clock (moved here far from the machine's), whatever time the device stored: a local device's and a
// remote device's alike.
TEST_F(DeviceIntroductionTest, ConfigurationGoesOutStampedWithTheServersTimeOfSending) {
    CStickyPtr<FakeDeviceHandler> local = MakeSticky<FakeDeviceHandler>(63);
    local->configuration.Timestamp = 1000;
    manager->RegisterCaptureDeviceHandler(local.Get());
    device_test::MemoryConversation remote(manager.Get(), "127.0.0.1");  // a device peer on this machine
    Connect(remote, 64);
    ASSERT_TRUE(manager->SetTimeFromServer(u"2031/02/03 04:05:06"));
    const int64_t llServerNow = manager->GetServerClock().GetUnixMicroseconds() / 1'000'000;
    device_test::MemoryConversation monitor(manager.Get(), "127.0.0.1");  // the operator's: level 8
    for (const int32_t iDevice : {63, 64}) {
        SCOPED_TRACE(iDevice);
        std::vector<std::string> texts;
        ASSERT_TRUE(manager->BuildDeviceConnectionMessagesForMonitor(iDevice, &texts, monitor.Context()));
        ASSERT_FALSE(texts.empty());
        const std::string& configuration = texts[0];
        const size_t start = configuration.find("<qvx:Timestamp>");
        ASSERT_NE(std::string::npos, start) << configuration;
        const int64_t llStamp = std::stoll(configuration.substr(start + std::strlen("<qvx:Timestamp>")));
        EXPECT_GE(llStamp, llServerNow);
        EXPECT_LE(llStamp, llServerNow + 5);
    }
    EXPECT_EQ(1000, local->configuration.Timestamp);  // the device's own record is left as it was
}

// A grant of command 97 to a user the lists do not name makes that user a named one, with the
// password it logged in with, so nobody else gets the access under its name; a named user's entry
// stays as it was.
TEST_F(DeviceIntroductionTest, GrantMakesTheTargetUserANamedUser) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(path,
                                 "<Access DefaultLevel='3' AcceptUnknownUsers='true' "
                                 "AcceptUnknownDevices='true'>"
                                 "<User Name='alice' Password='alicepw' Level='3'/>"
                                 "<User Name='carol' Password='carolpw' Level='3'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(manager->LoadAccessFile(path));
    const auto identification = [](const char16_t* user, const char16_t* password) {
        CMonitorIdentification identity;
        identity.UserName = user;
        identity.Password = password;
        return identity;
    };
    device_test::MemoryConversation source(manager.Get(), "192.0.2.31");
    Connect(source, 3001);
    ASSERT_TRUE(
        manager->HandleMonitorIdentification(source.Context(), identification(u"alice", u"alicepw"), false));
    device_test::MemoryConversation remote(manager.Get(), "192.0.2.40");
    struct Case {
        int32_t device;
        const char16_t* user;
        const char16_t* password;  // the one it logs in with
        const char16_t* other;     // another password, refused afterwards
    } cases[] = {{3002, u"bob", u"bobpw", u"guess"}, {3003, u"carol", u"carolpw", u"guess"}};
    for (const Case& c : cases) {
        device_test::MemoryConversation target(manager.Get(), "192.0.2.32");
        Connect(target, c.device);
        ASSERT_TRUE(manager->HandleMonitorIdentification(target.Context(), identification(c.user, c.password),
                                                         false));
        SCaptureDeviceCommand grant;
        grant.Type = kCommandAllowUserDeviceAccess;
        grant.DeviceID = c.device;
        grant.SourceDeviceID = 3001;
        grant.Name = u"alice";
        grant.Enable = true;
        manager->HandleDeviceAccessRequest(grant, source.Context());
        EXPECT_TRUE(manager->CheckMonitorUserPassword(remote.Context(), identification(c.user, c.password)));
        EXPECT_FALSE(manager->CheckMonitorUserPassword(remote.Context(), identification(c.user, c.other)));
    }
}

// The image address: made absolute on the conversation's address and server port, stored in the
// channel and told to the monitor handlers; refused for an unknown device or a foreign conversation.
TEST_F(DeviceIntroductionTest, ImageAddressOnlyFromTheDevicesOwnConversation) {
    CStickyPtr<NoticeHandler> handler = MakeSticky<NoticeHandler>();
    manager->RegisterMonitorHandler(handler.Get());
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1");
    device_test::MemoryConversation stranger(manager.Get(), "127.0.0.1");
    Connect(device, 5);
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_NE(nullptr, manager->GetDeviceChannelsMap()->FindDevice(5, channel));
    struct Case {
        int32_t deviceId;
        const char16_t* address;
        bool own;
        bool stored;
        const char* expected;  // the channel's image address afterwards
    } cases[] = {
        {5, u"/snap/5.jpg", true, true, "http://127.0.0.1:12654/snap/5.jpg"},
        {5, u"http://cam.example/5.jpg", true, true, "http://cam.example/5.jpg"},
        {9, u"/snap/9.jpg", true, false, "http://cam.example/5.jpg"},
        {5, u"/evil.jpg", false, false, "http://cam.example/5.jpg"},
    };
    size_t told = 0;
    for (const Case& c : cases) {
        SMaintenanceMessage message;
        message.Type = kMaintenanceDeviceImageAddress;
        message.DeviceID = c.deviceId;
        message.Address = c.address;
        CMessagingConnectionContext* pContext = c.own ? device.Context() : stranger.Context();
        EXPECT_EQ(c.stored, manager->SetDeviceImageAddress(message, pContext)) << c.expected;
        EXPECT_EQ(c.expected, device_test::Utf8(channel->GetImageAddress()));
        if (c.stored) ++told;
        ASSERT_EQ(told, handler->Urls().size());
        if (c.stored) EXPECT_EQ(std::string("5 ") + c.expected, handler->Urls().back());
    }
}

TEST_F(DeviceIntroductionTest, NodeNoticesCarryTheConversationsAddress) {
    CStickyPtr<NoticeHandler> handler = MakeSticky<NoticeHandler>();
    manager->RegisterMonitorHandler(handler.Get());
    device_test::MemoryConversation peer(manager.Get(), "192.0.2.8");
    EXPECT_TRUE(manager->SendNetworkConnectionNotificationToMonitorHandlers(peer.Context(), true));
    EXPECT_TRUE(manager->SendNetworkConnectionNotificationToMonitorHandlers(peer.Context(), false));
    const std::vector<SMonitorMessage> notices = handler->Notices();
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ(10, notices[0].Type);
    EXPECT_EQ(11, notices[1].Type);
    for (const SMonitorMessage& notice : notices) {
        EXPECT_EQ(static_cast<int32_t>(peer.Context()->GetContextId()), notice.DeviceID);
        EXPECT_EQ(u"192.0.2.8", notice.Text);
        EXPECT_EQ(40000, notice.Index);
        EXPECT_FALSE(notice.Enable);
    }
    // A conversation whose peer is nowhere known tells nothing.
    CStickyPtr<CMessagingConnectionContext> unknown = MakeSticky<CMessagingConnectionContext>();
    EXPECT_FALSE(manager->SendNetworkConnectionNotificationToMonitorHandlers(unknown.Get(), true));
    EXPECT_EQ(2u, handler->Notices().size());
}

// Once the peer introduced itself, its notices carry its application name and version ("Node
// Attributes") and its node flags ("Ready"): the "Ready" itself sends the connected notice.
TEST_F(DeviceIntroductionTest, NodeNoticesCarryThePeersIdentityAndFlags) {
    CStickyPtr<NoticeHandler> handler = MakeSticky<NoticeHandler>();
    manager->RegisterMonitorHandler(handler.Get());
    struct Case {
        const char* ready;
        int32_t flags;
    } cases[] = {
        {"<qvx:HasRecordableStorage>true</qvx:HasRecordableStorage>"
         "<qvx:HasDownloadsFolder>false</qvx:HasDownloadsFolder>",
         CMessagingProtocolManagement::kNodeFlagRecordableStorage},
        {"<qvx:HasRecordableStorage>false</qvx:HasRecordableStorage>"
         "<qvx:HasDownloadsFolder>true</qvx:HasDownloadsFolder>",
         CMessagingProtocolManagement::kNodeFlagDownloadsFolder},
        {"<qvx:HasRecordableStorage>true</qvx:HasRecordableStorage>"
         "<qvx:HasDownloadsFolder>true</qvx:HasDownloadsFolder>",
         CMessagingProtocolManagement::kNodeFlagRecordableStorage |
             CMessagingProtocolManagement::kNodeFlagDownloadsFolder},
    };
    size_t told = 0;
    for (const Case& c : cases) {
        told = handler->Notices().size();  // the end of the previous conversation told its notice
        device_test::MemoryConversation peer(manager.Get(), "192.0.2.9");
        manager->InsertConnectionContext(peer.Context());  // the peer's state is kept by its id
        ASSERT_TRUE(
            peer.Deliver("<qvx:MaintenanceMessage qvx:Type=\"Node Attributes\">"
                         "<qvx:ApplicationName>Peer Relay</qvx:ApplicationName>"
                         "<qvx:Version>7.1.0.2</qvx:Version></qvx:MaintenanceMessage>",
                         &CMessagingProtocolManagement::HandleMaintenanceMessage));
        ASSERT_TRUE(peer.Deliver(std::string("<qvx:MaintenanceMessage qvx:Type=\"Ready\">") + c.ready +
                                     "</qvx:MaintenanceMessage>",
                                 &CMessagingProtocolManagement::HandleMaintenanceMessage));
        std::vector<SMonitorMessage> notices = handler->Notices();
        ASSERT_EQ(++told, notices.size()) << c.flags;
        EXPECT_EQ(10, notices.back().Type);
        EXPECT_EQ(u"Peer Relay", notices.back().StartingTime);
        EXPECT_EQ(u"7.1.0.2", notices.back().EndingTime);
        EXPECT_EQ(c.flags, notices.back().Control);
        EXPECT_TRUE(manager->SendNetworkConnectionNotificationToMonitorHandlers(peer.Context(), false));
        notices = handler->Notices();
        ASSERT_EQ(++told, notices.size());
        EXPECT_EQ(11, notices.back().Type);
        EXPECT_EQ(u"Peer Relay", notices.back().StartingTime);
        EXPECT_EQ(c.flags, notices.back().Control);
    }
    // A peer that said nothing of itself leaves them empty.
    device_test::MemoryConversation silent(manager.Get(), "192.0.2.10");
    ASSERT_TRUE(manager->SendNetworkConnectionNotificationToMonitorHandlers(silent.Context(), true));
    EXPECT_EQ(u"", handler->Notices().back().StartingTime);
    EXPECT_EQ(0, handler->Notices().back().Control);
}

// "Device Allowed Features" from the device's own conversation becomes that conversation's feature
// list (each replaces the last); from a conversation that does not carry the device it changes nothing.
TEST_F(DeviceIntroductionTest, AllowedFeaturesBecomeTheDeviceConversationsFeatureList) {
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1");
    device_test::MemoryConversation stranger(manager.Get(), "127.0.0.1");
    Connect(device, 5);
    const auto features = [](const char* names) {
        return std::string(
                   "<qvx:MaintenanceMessage qvx:Type=\"Device Allowed Features\">"
                   "<qvx:DeviceID>5</qvx:DeviceID><qvx:DeviceFeatures>") +
               names + "</qvx:DeviceFeatures></qvx:MaintenanceMessage>";
    };
    ASSERT_TRUE(stranger.Deliver(features("<qvx:DeviceFeature qvx:Name=\"Playback\"/>"),
                                 &CMessagingProtocolManagement::HandleMaintenanceMessage));
    EXPECT_TRUE(stranger.Context()->GetDeviceFeatures().empty());
    EXPECT_TRUE(device.Context()->GetDeviceFeatures().empty());
    ASSERT_TRUE(device.Deliver(features("<qvx:DeviceFeature qvx:Name=\"Watch Video\"/>"
                                        "<qvx:DeviceFeature qvx:Name=\"View Log\"/>"),
                               &CMessagingProtocolManagement::HandleMaintenanceMessage));
    EXPECT_EQ((std::vector<int32_t>{1, 29}), device.Context()->GetDeviceFeatures());
    ASSERT_TRUE(device.Deliver(features("<qvx:DeviceFeature qvx:Name=\"Hear Audio\"/>"),
                               &CMessagingProtocolManagement::HandleMaintenanceMessage));
    EXPECT_EQ((std::vector<int32_t>{2}), device.Context()->GetDeviceFeatures());
    EXPECT_TRUE(stranger.Context()->GetDeviceFeatures().empty());
}

// A machine with no local address sends no "Node Local Addresses"; neither does a conversation
// without a provider.
TEST_F(DeviceIntroductionTest, NoLocalAddressNoMessage) {
    NoAddressProvider provider;
    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    for (INetworkConnectionsProvider* pProvider : {static_cast<INetworkConnectionsProvider*>(&provider),
                                                   static_cast<INetworkConnectionsProvider*>(nullptr)}) {
        CStickyPtr<CMessagingConnectionContext> client =
            ClientContext(manager.Get(), connection.Get(), pProvider);
        const int32_t iBefore = client->GetSentMessages().iCount;
        manager->SendLocalAddresses(client.Get());
        EXPECT_EQ(iBefore, client->GetSentMessages().iCount);
        client->ReleaseResources();
    }
}

std::string LineStarting(const std::string& output, const std::string& prefix) {
    for (const std::string& line : OutputLines(output))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

class DeviceAccessLoopbackTest : public ManagerLoopbackFixture {};

// Command 97 between two Python device peers whose conversations carry their users: the grant gives
// the target's user level 6 on the source device, sends the target the source's connection messages
// and lets the command go on to the target device; granting again and withdrawing stop at the
// server; withdrawing twice changes nothing the second time. The source's image address and its
// "Ready" reach the server's monitor handlers.
TEST_F(DeviceAccessLoopbackTest, AllowUserDeviceAccessIsAnsweredByTheServer) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(path,
                                 "<Access DefaultLevel='3'><User Name='alice' Password='alicepw' Level='3'/>"
                                 "<User Name='bob' Password='bobpw' Level='3'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.manager->LoadAccessFile(path));
    CStickyPtr<NoticeHandler> handler = MakeSticky<NoticeHandler>();
    server.manager->RegisterMonitorHandler(handler.Get());
    ASSERT_TRUE(server.Start());
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/device_access_peer.py") + " " +
                              std::to_string(server.TCPPort()),
                          "", 90);
    ASSERT_EQ(0, result.exitCode) << result.output;
    const std::string& output = result.output;
    EXPECT_EQ("source login True", LineStarting(output, "source login")) << output;
    EXPECT_EQ("target login True", LineStarting(output, "target login")) << output;
    // The source's news may have told the target about it already at level "Aware"; the grant then
    // sends the whole device once more at "Active", and no queued copy follows.
    std::string grant = LineStarting(output, "target grant:");
    const std::string aware = "target grant: config:3001 other:MaintenanceMessage:Device User level:3001:Aware status:3001 ";
    if (grant.rfind(aware, 0) == 0) grant = "target grant: " + grant.substr(aware.size());
    EXPECT_EQ(0u, grant.find("target grant: level:3001:Active config:3001")) << output;
    EXPECT_EQ(grant.find("config:3001"), grant.rfind("config:3001")) << output;
    EXPECT_NE(std::string::npos, grant.find("status:3001")) << output;
    EXPECT_NE(std::string::npos, grant.find("command:Allow User Device Access")) << output << [&] {
        std::string all;
        for (const auto& e : logger.Entries()) all += device_test::Utf8(e.Rendered) + "\n";
        return all;
    }();
    EXPECT_EQ("target grant-again: ", LineStarting(output, "target grant-again:")) << output;
    const std::string withdraw = LineStarting(output, "target withdraw:");
    EXPECT_EQ("target withdraw: level:3001:Aware", withdraw) << output;
    EXPECT_EQ("target withdraw-again: ", LineStarting(output, "target withdraw-again:")) << output;
    EXPECT_EQ("done", OutputLines(output).back()) << output;

    const std::vector<std::string> urls = handler->Urls();
    ASSERT_EQ(1u, urls.size());
    EXPECT_EQ("3001 http://127.0.0.1:12654/snap/3001.jpg", urls[0]);
    // "Ready" of the source's conversation, then its end.
    const auto endOfReady = [&] {
        const std::vector<SMonitorMessage> notices = handler->Notices();
        if (notices.empty() || notices[0].Type != 10) return false;
        for (const SMonitorMessage& notice : notices)
            if (notice.Type == 11 && notice.DeviceID == notices[0].DeviceID) return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(endOfReady));
    EXPECT_EQ(u"127.0.0.1", handler->Notices()[0].Text);
}

}  // namespace

namespace {

// On a running server, an outgoing conversation's "Node Local Addresses" lists every local address of
// the machine with the port of the datagram listener that serves it.
TEST_F(DeviceAccessLoopbackTest, LocalAddressesCarryTheDatagramListenersPort) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const int32_t iAddresses = provider.GetLocalIPAddressesCount();
    if (iAddresses <= 0) GTEST_SKIP() << "the machine has no local IPv4 address";
    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    CStickyPtr<CMessagingConnectionContext> client =
        ClientContext(server.manager.Get(), connection.Get(), &provider);
    const SMessageRing& ring = client->GetSentMessages();
    const int32_t iBefore = ring.iCount;
    server.manager->SendLocalAddresses(client.Get());
    ASSERT_EQ(iBefore + 1, ring.iCount);
    const std::string& text =
        ring.aEntries[(ring.iIndex + SMessageRing::kSize - 1) % SMessageRing::kSize].strText;
    EXPECT_NE(std::string::npos, text.find("Node Local Addresses")) << text;
    char szFirst[50] = {};
    ASSERT_TRUE(provider.GetLocalIPAddress(0, szFirst, sizeof(szFirst)));
    EXPECT_NE(std::string::npos, text.find(szFirst)) << text;
    EXPECT_NE(std::string::npos, text.find(std::to_string(server.manager->GetUDPPort()))) << text;
    client->ReleaseResources();
}

}  // namespace

namespace {

class HTTPNoticeLoopbackTest : public ManagerLoopbackFixture {};

// Two requests on one HTTP connection: the first tells the local monitor handlers that a peer
// connected, the second tells nothing, and the connection's end tells that it left.
TEST_F(HTTPNoticeLoopbackTest, TheFirstRequestOfAConversationTellsTheMonitorHandlersOnce) {
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<NoticeHandler> handler = MakeSticky<NoticeHandler>();
    server.manager->RegisterMonitorHandler(handler.Get());
    ASSERT_TRUE(server.Start());
    const std::string codes = Curl("-s -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                                   Url(server, "/") + " " + Url(server, "/crossdomain.xml"));
    EXPECT_EQ("200 1\n200 0\n", codes);  // the second request went on the same connection
    ASSERT_TRUE(WaitFor([&] { return handler->Notices().size() >= 2; }));
    const std::vector<SMonitorMessage> notices = handler->Notices();
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ(10, notices[0].Type);
    EXPECT_EQ(11, notices[1].Type);
    EXPECT_EQ(notices[0].DeviceID, notices[1].DeviceID);
    EXPECT_EQ(u"127.0.0.1", notices[0].Text);
    EXPECT_EQ(u"HTTP", notices[0].Name);
}

}  // namespace
