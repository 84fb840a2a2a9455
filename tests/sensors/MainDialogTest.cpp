/*
 * Drives CMainDlg without a window: tests call HandleCommand as the buttons would, and fakes stand
 * in for the services, the view and the launcher. The service fakes append to one shared call
 * list, so the order of calls across different objects can be compared as a whole. Covered are
 * start-up, switching between local and remote server, the opened addresses, the log, upgrades and
 * shutdown. The last test logs from several threads while the dialog closes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/SocketConnectionsProvider.h"
#include "sensors/MainDialog.h"

namespace {

// Every call the dialog makes on its services, in order, as "object.Operation(arguments)".
using CallList = std::vector<std::string>;

// Unlike the other counted fakes, this one really deletes itself when its count reaches zero. That
// lets the living counter tell a connection that was merely stopped from one that was also
// released.
class CFakeServerConnection final : public IDialogServerConnection {
  public:
    // The count starts at 0 and the first sticky pointer raises it to 1. The call list and the
    // counter belong to others and have to outlive this object.
    CFakeServerConnection(CallList& calls, std::string address, int* pLiving)
        : m_calls(calls), m_address(std::move(address)), m_pLiving(pLiving) {
        ++*m_pLiving;
    }
    ~CFakeServerConnection() override { --*m_pLiving; }
    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override {
        // The count is copied first because the member no longer exists once the object has
        // deleted itself.
        const int32_t count = --m_iRefCount;
        if (count == 0) delete this;
        return count;
    }
    // The address in the entry tells which connection was stopped when a test makes two of them.
    void Stop() override { m_calls.push_back("connection.Stop(" + m_address + ")"); }

  private:
    CallList& m_calls;
    std::string m_address;
    int* m_pLiving;
    int32_t m_iRefCount = 0;
};

class CFakeManager final : public IDialogRelayManager {
  public:
    explicit CFakeManager(CallList& calls) : m_calls(calls) {}
    int32_t AddRef() override { return ++m_iRefCount; }
    // Records the call but never deletes, because the manager is a member of CFakeServices. The
    // entry makes the moment visible at which the dialog drops its reference; AddRef is left out
    // of the list.
    int32_t Release() override {
        m_calls.push_back("manager.Release");
        return --m_iRefCount;
    }
    void Initialize() override { m_calls.push_back("manager.Initialize"); }
    // Keeps the pointer so that a test can check that the dialog passed itself as the logger.
    void SetLogger(IXMLLogger* pLogger) override {
        m_pLogger = pLogger;
        m_calls.push_back("manager.SetLogger");
    }
    void SetConcurrentDevicesLimit(int32_t iLimit) override {
        m_calls.push_back("manager.SetConcurrentDevicesLimit(" + std::to_string(iLimit) + ")");
    }
    void SetApplicationIdentity(int32_t iProductCode, const char16_t* wszLongName,
                                const char16_t* wszShortName, int32_t iNumber, uint32_t dwVersion) override {
        m_calls.push_back("manager.SetApplicationIdentity(" + std::to_string(iProductCode) + "," +
                          WideToUTF8(wszLongName) + "," + WideToUTF8(wszShortName) + "," +
                          std::to_string(iNumber) + "," + std::to_string(dwVersion) + ")");
    }
    void RegisterMonitorHandler(IDialogInterfaceExtension*) override {
        m_calls.push_back("manager.RegisterMonitorHandler");
    }
    void RegisterWebServerExtension(IDialogInterfaceExtension*) override {
        m_calls.push_back("manager.RegisterWebServerExtension");
    }
    void RegisterCaptureDeviceHandler(IDialogConfigDevice*) override {
        m_calls.push_back("manager.RegisterCaptureDeviceHandler");
    }
    // Pointers are written as the words "listener" or "null", since their values differ from run
    // to run and could not be compared with a fixed list.
    bool StartPolling(ISocketTrafficListener* pListener, int32_t iThreads) override {
        m_calls.push_back(std::string("manager.StartPolling(") + (pListener ? "listener" : "null") + "," +
                          std::to_string(iThreads) + ")");
        return true;
    }
    bool StartServers(INetworkConnectionsProvider* pProvider, const char* szListenAddress, uint32_t dwTcpPort,
                      uint32_t dwUdpPort) override {
        m_calls.push_back(std::string("manager.StartServers(") + (pProvider ? "provider" : "null") + ",'" +
                          szListenAddress + "'," + std::to_string(dwTcpPort) + "," +
                          std::to_string(dwUdpPort) + ")");
        // Set to false by a test to play ports that are already taken.
        return m_bServersStart;
    }
    // The attempt is recorded before its outcome is decided, so a refused connection still shows
    // in the list. The refusal itself is an empty pointer.
    CStickyPtr<IDialogServerConnection> StartConnectionToServer(INetworkConnectionsProvider*,
                                                                const char* szAddress, uint32_t dwTcpPort,
                                                                uint32_t dwUdpPort) override {
        m_calls.push_back(std::string("manager.StartConnectionToServer(") + szAddress + "," +
                          std::to_string(dwTcpPort) + "," + std::to_string(dwUdpPort) + ")");
        if (!m_bConnectionsStart) return {};
        return CStickyPtr<IDialogServerConnection>(
            new CFakeServerConnection(m_calls, szAddress, &m_iLivingConnections));
    }
    void DisconnectEverything() override { m_calls.push_back("manager.DisconnectEverything"); }
    void ReleaseAllResources() override { m_calls.push_back("manager.ReleaseAllResources"); }

    bool m_bServersStart = true;
    bool m_bConnectionsStart = true;
    // Raised and lowered by the connections themselves through the pointer they are given.
    int m_iLivingConnections = 0;
    IXMLLogger* m_pLogger = nullptr;

  private:
    CallList& m_calls;
    int32_t m_iRefCount = 0;
};

// Like the manager it is a member of CFakeServices, so Release only counts and records.
class CFakeConfigDevice final : public IDialogConfigDevice {
  public:
    explicit CFakeConfigDevice(CallList& calls) : m_calls(calls) {}
    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override {
        m_calls.push_back("device.Release");
        return --m_iRefCount;
    }
    void SetMessagingManagement(IDialogRelayManager* p) override {
        m_calls.push_back(std::string("device.SetMessagingManagement(") + (p ? "manager" : "null") + ")");
    }
    void SetLogger(IXMLLogger*) override { m_calls.push_back("device.SetLogger"); }
    void Init() override { m_calls.push_back("device.Init"); }
    void InitIdentity() override { m_calls.push_back("device.InitIdentity"); }
    void PrepareAndStartWebExtension() override { m_calls.push_back("device.PrepareAndStartWebExtension"); }
    void ReleaseWire() override { m_calls.push_back("device.ReleaseWire"); }
    // This number has to turn up in the device label and in the configuration address.
    int32_t GetDeviceId() override { return 4711; }

  private:
    CallList& m_calls;
    int32_t m_iRefCount = 0;
};

class CFakeExtension final : public IDialogInterfaceExtension {
  public:
    explicit CFakeExtension(CallList& calls) : m_calls(calls) {}
    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override {
        m_calls.push_back("extension.Release");
        return --m_iRefCount;
    }
    void SetProtocolManagement(IDialogRelayManager*) override {
        m_calls.push_back("extension.SetProtocolManagement");
    }
    void ReleaseResources() override { m_calls.push_back("extension.ReleaseResources"); }

  private:
    CallList& m_calls;
    int32_t m_iRefCount = 0;
};

// Held by a unique_ptr instead of a reference count, so its end shows as an entry from the
// destructor.
class CFakeUpgrader final : public IDialogUpgrader {
  public:
    explicit CFakeUpgrader(CallList& calls) : m_calls(calls) {}
    ~CFakeUpgrader() override { m_calls.push_back("upgrader.Delete"); }
    void Open() override { m_calls.push_back("upgrader.Open"); }
    void Cancel() override { m_calls.push_back("upgrader.Cancel"); }
    std::string GetBrowseAddress() override { return "http://releases.test/dlds/"; }
    std::u16string GetInstallerPath() override { return u"/tmp/Setup_KOLT.bin"; }

  private:
    CallList& m_calls;
};

// Makes the doubles; the optional services can be left out, as they are in a build without them.
class CFakeServices final : public IMainDialogServices {
  public:
    // Passing one list to all doubles is what keeps their calls in a single sequence. The dialog
    // gets pointers to members of this object, so this object has to outlive the dialog.
    CFakeServices(CallList& calls, bool bOptional)
        : m_calls(calls), m_manager(calls), m_device(calls), m_extension(calls), m_bOptional(bOptional) {}
    std::unique_ptr<IDialogUpgrader> CreateUpgrader(const char16_t* wszProductFolder,
                                                    uint32_t dwNotifyMessage, uint32_t dwVersion,
                                                    IUpgradeReadySink* pSink) override {
        m_calls.push_back("services.CreateUpgrader(" + WideToUTF8(wszProductFolder) + "," +
                          std::to_string(dwNotifyMessage) + "," + std::to_string(dwVersion) + ")");
        // Stored before the optional check, and the call is recorded as well, so a test sees the
        // request even when no upgrader comes back.
        m_pSink = pSink;
        if (!m_bOptional) return nullptr;
        return std::make_unique<CFakeUpgrader>(m_calls);
    }
    // The manager does not depend on m_bOptional: it is the one service that is present in both
    // set-ups.
    CStickyPtr<IDialogRelayManager> CreateManager() override {
        m_calls.push_back("services.CreateManager");
        return CStickyPtr<IDialogRelayManager>(&m_manager);
    }
    CStickyPtr<IDialogConfigDevice> CreateConfigDevice() override {
        m_calls.push_back("services.CreateConfigDevice");
        if (!m_bOptional) return {};
        return CStickyPtr<IDialogConfigDevice>(&m_device);
    }
    CStickyPtr<IDialogInterfaceExtension> CreateInterfaceExtension() override {
        m_calls.push_back("services.CreateInterfaceExtension");
        if (!m_bOptional) return {};
        return CStickyPtr<IDialogInterfaceExtension>(&m_extension);
    }

    CallList& m_calls;
    CFakeManager m_manager;
    CFakeConfigDevice m_device;
    CFakeExtension m_extension;
    bool m_bOptional;
    IUpgradeReadySink* m_pSink = nullptr;
};

// Keeps the state a window would show.
class CFakeView final : public IMainDialogView {
  public:
    void ShowServerMode(bool bRemote) override { m_bRemoteChecked = bRemote; }
    void EnableRemoteControls(bool bEnable) override { m_bRemoteEnabled = bEnable; }
    void SetAddressText(const std::u16string& text) override { m_address = text; }
    std::u16string GetAddressText() override { return m_address; }
    void SetDeviceIdText(const std::u16string& text) override { m_deviceId = text; }
    void ClearLog() override { m_log.clear(); }
    void AppendLog(const std::u16string& text) override { m_log += text; }
    // Commands are only collected, not run. A test that wants the effect has to pass the command
    // to HandleCommand itself, as a message loop would.
    void PostCommand(EMainDialogCommand command) override { m_posted.push_back(command); }

    bool m_bRemoteChecked = false;
    // Starts as true, the opposite of what local mode needs, so that the start-up test notices if
    // the dialog never switches the controls off.
    bool m_bRemoteEnabled = true;
    std::u16string m_address;
    // The question mark lets a test see that the label was really written, even when the id is 0.
    std::u16string m_deviceId = u"Device ID: ?";
    std::u16string m_log;
    std::vector<EMainDialogCommand> m_posted;
};

class CFakeLauncher final : public IDesktopLauncher {
  public:
    bool OpenTarget(const std::u16string& target) override {
        m_opened.push_back(WideToUTF8(target));
        return true;
    }
    std::vector<std::string> m_opened;
};

class MainDialogTest : public ::testing::Test {
  protected:
    // Replaces the services before the dialog, so a test that calls this twice has to reset
    // m_pDialog first; the old dialog would otherwise be left with references to destroyed
    // doubles.
    void Make(bool bOptional, SMainDialogSettings settings = {}) {
        m_pServices = std::make_unique<CFakeServices>(m_calls, bOptional);
        m_pDialog =
            std::make_unique<CMainDlg>(*m_pServices, m_view, &m_provider, &m_launcher, std::move(settings));
    }
    // The calls made since the last look.
    CallList TakeCalls() {
        CallList calls;
        // The swap empties the shared list in the same step, so the next look starts from nothing.
        calls.swap(m_calls);
        return calls;
    }
    void TearDown() override {
        // The dialog goes first because it still releases doubles that live inside the services,
        // and those releases are recorded in m_calls.
        m_pDialog.reset();
        m_pServices.reset();
    }

    CallList m_calls;
    CFakeView m_view;
    CFakeLauncher m_launcher;
    CSocketConnectionsProvider m_provider;
    std::unique_ptr<CFakeServices> m_pServices;
    std::unique_ptr<CMainDlg> m_pDialog;
};

TEST_F(MainDialogTest, StartsEveryServiceInOrderAndStaysLocal) {
    Make(true);
    m_pDialog->OnInitDialog();
    // All four objects are made before the first one is set up. The manager is then prepared, the
    // device and the extension are attached to it, and the handlers are registered; the servers
    // start last, so no client can arrive before a handler is in place.
    const CallList expected = {
        "services.CreateUpgrader(KOLT_WinConfig,1025,101056512)",
        "services.CreateManager",
        "services.CreateConfigDevice",
        "services.CreateInterfaceExtension",
        "manager.Initialize",
        "manager.SetLogger",
        "manager.SetConcurrentDevicesLimit(1)",
        "manager.SetApplicationIdentity(16,KOLT Configuration,KOLT,5,101056512)",
        "device.SetMessagingManagement(manager)",
        "device.SetLogger",
        "device.Init",
        "device.InitIdentity",
        "device.PrepareAndStartWebExtension",
        "extension.SetProtocolManagement",
        "manager.RegisterMonitorHandler",
        "manager.RegisterWebServerExtension",
        "manager.RegisterCaptureDeviceHandler",
        "manager.StartPolling(listener,1)",
        "manager.StartServers(provider,'',12654,12655)",
    };
    EXPECT_EQ(TakeCalls(), expected);
    // The dialog is itself the logger that the services write to.
    EXPECT_EQ(m_pServices->m_manager.m_pLogger, m_pDialog.get());
    EXPECT_FALSE(m_pDialog->IsRemoteMode());
    EXPECT_FALSE(m_view.m_bRemoteChecked);
    EXPECT_FALSE(m_view.m_bRemoteEnabled);
    EXPECT_FALSE(m_pDialog->HasRemoteConnection());
    EXPECT_EQ(m_view.m_deviceId, u"Device ID: 4711");
}

TEST_F(MainDialogTest, WithoutTheLaterServicesOnlyTheManagerStarts) {
    Make(false);
    m_pDialog->OnInitDialog();
    // Compared with the full list, the device, extension and handler lines are gone, while the
    // manager's own calls keep their order.
    const CallList expected = {
        "services.CreateUpgrader(KOLT_WinConfig,1025,101056512)",
        "services.CreateManager",
        "services.CreateConfigDevice",
        "services.CreateInterfaceExtension",
        "manager.Initialize",
        "manager.SetLogger",
        "manager.SetConcurrentDevicesLimit(1)",
        "manager.SetApplicationIdentity(16,KOLT Configuration,KOLT,5,101056512)",
        "manager.StartPolling(listener,1)",
        "manager.StartServers(provider,'',12654,12655)",
    };
    EXPECT_EQ(TakeCalls(), expected);
    EXPECT_EQ(m_view.m_deviceId, u"Device ID: 0");
    // Without a device the id falls back to 0, in the label as well as in the address.
    EXPECT_EQ(m_pDialog->GetConfigUrl(), u"http://127.0.0.1:12654/DeviceInterface/0/1/");
    m_pDialog->HandleCommand(EMainDialogCommand::Upgrade);  // no upgrader: nothing happens
    m_pDialog->HandleCommand(EMainDialogCommand::UpgradeReady);
    EXPECT_TRUE(m_view.m_posted.empty());
    // True tells the caller that the dialog is finished. The other commands, such as those in the
    // mode table, give false.
    EXPECT_TRUE(m_pDialog->HandleCommand(EMainDialogCommand::Close));
    const CallList shutdown = {"manager.ReleaseAllResources", "manager.Release"};
    EXPECT_EQ(TakeCalls(), shutdown);
}

TEST_F(MainDialogTest, TakenPortsFallBackToRemoteServerOnLoopback) {
    Make(true);
    m_pServices->m_manager.m_bServersStart = false;
    m_pDialog->OnInitDialog();
    const CallList calls = TakeCalls();
    // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap
    // around to a huge number.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "manager.StartServers(provider,'',12654,12655)");
    // The fallback uses the same two ports, on the assumption that whoever holds them on this
    // machine is a server that can be reached on loopback.
    EXPECT_EQ(calls.back(), "manager.StartConnectionToServer(127.0.0.1,12654,12655)");
    EXPECT_TRUE(m_pDialog->IsRemoteMode());
    EXPECT_TRUE(m_view.m_bRemoteChecked);
    EXPECT_TRUE(m_view.m_bRemoteEnabled);
    EXPECT_EQ(m_view.m_address, u"127.0.0.1");
    EXPECT_TRUE(m_pDialog->HasRemoteConnection());
}

TEST_F(MainDialogTest, FailedFallbackConnectionLeavesNoneHeld) {
    Make(true);
    m_pServices->m_manager.m_bServersStart = false;
    m_pServices->m_manager.m_bConnectionsStart = false;
    m_pDialog->OnInitDialog();
    // The dialog stays in remote mode even though the connection failed, so the operator can enter
    // another address and connect again.
    EXPECT_TRUE(m_pDialog->IsRemoteMode());
    EXPECT_FALSE(m_pDialog->HasRemoteConnection());
}

TEST_F(MainDialogTest, ConnectTwiceKeepsExactlyOneConnection) {
    Make(true);
    m_pDialog->OnInitDialog();
    m_pDialog->HandleCommand(EMainDialogCommand::RemoteServer);
    EXPECT_TRUE(m_view.m_bRemoteEnabled);
    EXPECT_TRUE(m_view.m_bRemoteChecked);
    m_view.m_address = u"10.1.2.3";
    // Throws away the start-up calls, so that only the two connects remain to be compared.
    TakeCalls();
    m_pDialog->HandleCommand(EMainDialogCommand::Connect);
    m_view.m_address = u"10.1.2.4";
    m_pDialog->HandleCommand(EMainDialogCommand::Connect);
    // The old connection is stopped before the new one is started, so two are never active at
    // once.
    const CallList expected = {
        "manager.StartConnectionToServer(10.1.2.3,12654,12655)",
        "connection.Stop(10.1.2.3)",
        "manager.StartConnectionToServer(10.1.2.4,12654,12655)",
    };
    EXPECT_EQ(TakeCalls(), expected);
    // Stopping alone would leave the count at 2. A count of 1 shows that the dialog also dropped
    // its reference to the first connection.
    EXPECT_EQ(m_pServices->m_manager.m_iLivingConnections, 1);
}

// The rows are steps on one dialog, not independent cases, so their order matters. Choosing the
// remote server only disconnects; the connection waits for Connect. The first LocalServer row has
// a connection to stop, while the second has none and just starts the servers again.
TEST_F(MainDialogTest, ModeSwitchingTable) {
    struct Case {
        EMainDialogCommand command;
        std::vector<std::string> calls;
        bool remote;
        bool controlsEnabled;
    };
    const Case cases[] = {
        {EMainDialogCommand::RemoteServer, {"manager.DisconnectEverything"}, true, true},
        {EMainDialogCommand::Connect, {"manager.StartConnectionToServer(192.0.2.7,12654,12655)"}, true, true},
        {EMainDialogCommand::LocalServer,
         {"connection.Stop(192.0.2.7)", "manager.StartServers(provider,'',12654,12655)"},
         false,
         false},
        {EMainDialogCommand::LocalServer, {"manager.StartServers(provider,'',12654,12655)"}, false, false},
        {EMainDialogCommand::RemoteServer, {"manager.DisconnectEverything"}, true, true},
    };
    Make(true);
    m_pDialog->OnInitDialog();
    m_view.m_address = u"192.0.2.7";
    TakeCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        EXPECT_FALSE(m_pDialog->HandleCommand(c.command));
        EXPECT_EQ(TakeCalls(), c.calls);
        EXPECT_EQ(m_pDialog->IsRemoteMode(), c.remote);
        EXPECT_EQ(m_view.m_bRemoteChecked, c.remote);
        EXPECT_EQ(m_view.m_bRemoteEnabled, c.controlsEnabled);
    }
    // The connection made in the second row must have been released by the switch back to local
    // mode.
    EXPECT_EQ(m_pServices->m_manager.m_iLivingConnections, 0);
}

TEST_F(MainDialogTest, ConfigOpensLoopbackLocallyAndTheTypedAddressRemotely) {
    struct Case {
        bool remote;
        std::string listen;
        std::u16string typed;
        std::string url;
    };
    const Case cases[] = {
        {false, "", u"10.9.9.9", "http://127.0.0.1:12654/DeviceInterface/4711/1/"},
        {false, "0.0.0.0", u"", "http://127.0.0.1:12654/DeviceInterface/4711/1/"},
        {false, "192.168.5.1", u"", "http://192.168.5.1:12654/DeviceInterface/4711/1/"},
        {true, "", u"10.9.9.9", "http://10.9.9.9:12654/DeviceInterface/4711/1/"},
        {true, "", u"relay.example", "http://relay.example:12654/DeviceInterface/4711/1/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SMainDialogSettings settings;
        settings.listenAddress = c.listen;
        Make(true, settings);
        m_pDialog->OnInitDialog();
        if (c.remote) m_pDialog->HandleCommand(EMainDialogCommand::RemoteServer);
        m_view.m_address = c.typed;
        // The launcher belongs to the fixture and lives through all rows, so earlier targets have
        // to be removed.
        m_launcher.m_opened.clear();
        m_pDialog->HandleCommand(EMainDialogCommand::Config);
        EXPECT_EQ(m_launcher.m_opened, std::vector<std::string>{c.url});
        // Needed before the next row calls Make, which destroys the services that this dialog
        // still refers to.
        m_pDialog.reset();
    }
}

TEST_F(MainDialogTest, ConfigRefusesAnAddressThatDoesNotFit) {
    Make(true);
    m_pDialog->OnInitDialog();
    m_pDialog->HandleCommand(EMainDialogCommand::RemoteServer);
    // With 300 characters the address is refused as a whole: nothing is opened, not even a
    // shortened address, and the reason goes to the log.
    m_view.m_address = std::u16string(300, u'a');
    m_pDialog->HandleCommand(EMainDialogCommand::Config);
    EXPECT_TRUE(m_launcher.m_opened.empty());
    EXPECT_NE(m_view.m_log.find(u"too long"), std::u16string::npos);
}

TEST_F(MainDialogTest, WebSiteAndSupportOpenTheirTargets) {
    SMainDialogSettings settings;
    settings.webSite = u"https://maker.example/";
    settings.supportAddress = u"help@maker.example";
    Make(true, settings);
    m_pDialog->OnInitDialog();
    m_pDialog->HandleCommand(EMainDialogCommand::WebSite);
    m_pDialog->HandleCommand(EMainDialogCommand::Support);
    // The web site is opened as configured, while the support address gets the mailto: scheme in
    // front of it.
    EXPECT_EQ(m_launcher.m_opened,
              (std::vector<std::string>{"https://maker.example/", "mailto:help@maker.example"}));
}

TEST_F(MainDialogTest, LogShowsOneLinePerRecordAndClearStartsAtTheTop) {
    Make(true);
    m_pDialog->OnInitDialog();
    CXMLLogMessage message(u"Connection accepted");
    message.AddParameter(u"Port", 12654);
    message.AddParameter(u"Address", u"127.0.0.1");
    message.Log(m_pDialog.get(), kLogLevelNormal);
    // A record becomes its text followed by each parameter as name="value" in the order added,
    // with numbers quoted too, and ends in a carriage return and line feed. The exact comparison
    // also shows that start-up left nothing in the log.
    EXPECT_EQ(m_view.m_log, u"Connection accepted Port=\"12654\" Address=\"127.0.0.1\"\r\n");
    m_pDialog->HandleCommand(EMainDialogCommand::Clear);
    EXPECT_EQ(m_view.m_log, u"");
    LogXMLTextIfLevel(m_pDialog.get(), kLogLevelFailure, u"after");
    EXPECT_EQ(m_view.m_log, u"after\r\n");
}

// The dialog has not been initialised here, so records are accepted from construction on. Level 2
// itself is still shown; 1 is the highest level that is left out.
TEST_F(MainDialogTest, RecordsBelowLevelTwoAreNotShown) {
    Make(true);
    EXPECT_EQ(m_pDialog->GetLogLevel(), 2);
    const struct {
        int32_t level;
        bool shown;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const auto& c : cases) {
        m_view.m_log.clear();
        LogXMLTextIfLevel(m_pDialog.get(), c.level, u"record");
        EXPECT_EQ(!m_view.m_log.empty(), c.shown) << c.level;
    }
}

TEST_F(MainDialogTest, CloseStopsEverythingInOrderOnce) {
    Make(true);
    m_pServices->m_manager.m_bServersStart = false;  // so a remote connection is held
    m_pDialog->OnInitDialog();
    TakeCalls();
    EXPECT_TRUE(m_pDialog->HandleCommand(EMainDialogCommand::Close));
    // First everything active is stopped: the remote connection, the manager, the device's wire
    // and the extension. Only then are the references dropped, so no object disappears while
    // another one may still call it. The upgrader goes last.
    const CallList expected = {
        "connection.Stop(127.0.0.1)",
        "manager.ReleaseAllResources",
        "device.ReleaseWire",
        "extension.ReleaseResources",
        "manager.Release",
        "device.Release",
        "extension.Release",
        "upgrader.Delete",
    };
    EXPECT_EQ(TakeCalls(), expected);
    EXPECT_EQ(m_pServices->m_manager.m_iLivingConnections, 0);
    EXPECT_TRUE(m_pDialog->IsStopped());
    // Late records and a second close are harmless.
    LogXMLTextIfLevel(m_pDialog.get(), kLogLevelFailure, u"late");
    EXPECT_EQ(m_view.m_log.find(u"late"), std::u16string::npos);
    // The second close reports true again without calling any service, and deleting the dialog
    // afterwards adds nothing either, so each release happens exactly once.
    EXPECT_TRUE(m_pDialog->HandleCommand(EMainDialogCommand::Close));
    m_pDialog.reset();
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(MainDialogTest, UpgradeReadyOpensTheInstallerThenCloses) {
    Make(true);
    m_pDialog->OnInitDialog();
    ASSERT_NE(m_pServices->m_pSink, nullptr);
    m_pServices->m_pSink->PostUpgradeReady();
    // The sink only posts a command to the view. The installer is opened later, when that command
    // is handled.
    ASSERT_EQ(m_view.m_posted, std::vector<EMainDialogCommand>{EMainDialogCommand::UpgradeReady});
    m_pDialog->HandleCommand(EMainDialogCommand::UpgradeReady);
    EXPECT_EQ(m_launcher.m_opened, std::vector<std::string>{"/tmp/Setup_KOLT.bin"});
    // Close is posted as well and not carried out on the spot, so the dialog is still alive here
    // and the two upgrade commands below reach the upgrader.
    EXPECT_EQ(m_view.m_posted.back(), EMainDialogCommand::Close);
    m_pDialog->HandleCommand(EMainDialogCommand::Upgrade);
    EXPECT_EQ(TakeCalls().back(), "upgrader.Open");
    m_pDialog->HandleCommand(EMainDialogCommand::CancelUpgrade);
    EXPECT_EQ(TakeCalls().back(), "upgrader.Cancel");
}

TEST_F(MainDialogTest, ASiteWithoutReleaseFoldersIsOpenedForTheOperator) {
    Make(true);
    m_pDialog->OnInitDialog();
    ASSERT_NE(m_pServices->m_pSink, nullptr);
    m_pServices->m_pSink->PostUpgradeBrowse();
    ASSERT_EQ(m_view.m_posted, std::vector<EMainDialogCommand>{EMainDialogCommand::UpgradeBrowse});
    m_pDialog->HandleCommand(EMainDialogCommand::UpgradeBrowse);
    EXPECT_EQ(m_launcher.m_opened, std::vector<std::string>{"http://releases.test/dlds/"});
    // The only posted command is still UpgradeBrowse. Unlike the installer case, no Close follows
    // it.
    EXPECT_EQ(m_view.m_posted.size(), 1u);  // the program goes on
}

TEST_F(MainDialogTest, StopDetachesTheListenerFromTheProvider) {
    Make(true);
    m_pDialog->OnInitDialog();
    // Called directly and not through Close, so the provider is checked while the dialog object
    // itself still exists.
    m_pDialog->StopServices();
    // The provider must not register sockets with the deleted listener: with none set it makes no
    // objects at all (no factory), and nothing touches freed memory under AddressSanitizer.
    EXPECT_FALSE(m_provider.CreateReliableConnection());
}

}  // namespace

namespace {

// A view whose log may be written from several threads at once, as the real views allow.
class CThreadSafeLogView final : public IMainDialogView {
  public:
    void ShowServerMode(bool) override {}
    void EnableRemoteControls(bool) override {}
    void SetAddressText(const std::u16string&) override {}
    std::u16string GetAddressText() override { return {}; }
    void SetDeviceIdText(const std::u16string&) override {}
    void ClearLog() override {}
    // The lock covers the push_back, which may move the whole vector while another thread is
    // adding a line.
    void AppendLog(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
    }
    void PostCommand(EMainDialogCommand) override {}
    // Returns a copy made under the lock, so the caller can walk through the lines without holding
    // it.
    std::vector<std::u16string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_lines;
};

TEST(MainDialogThreadsTest, RecordsFromManyThreadsStayWholeAndStopDetachesTheView) {
    CallList calls;
    CFakeServices services(calls, false);
    CThreadSafeLogView view;
    CSocketConnectionsProvider provider;
    // Declared after the services, the view and the provider, so it is destroyed before them. The
    // launcher may be null here because no command in this test opens anything.
    CMainDlg dialog(services, view, &provider, nullptr);
    dialog.OnInitDialog();
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    // Counts the threads that are running. Close waits for all four, so that it has a real chance
    // of meeting records that are being logged.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because t changes with the next turn of the loop.
        // The dialog is captured by reference, which holds because all threads are joined before
        // it goes out of scope.
        threads.emplace_back([&dialog, &started, t] {
            ++started;
            for (int i = 0; i < kRecords; ++i) {
                CXMLLogMessage message(u"Record");
                message.AddParameter(u"Thread", t);
                message.AddParameter(u"Index", i);
                message.Log(&dialog, kLogLevelNormal);
            }
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    dialog.HandleCommand(EMainDialogCommand::Close);  // while the threads may still log
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::u16string> lines = view.Lines();
    // At most 4 * 200 = 800 lines can appear. There is no lower bound, since Close may cut the
    // threads off at any point.
    EXPECT_LE(lines.size(), static_cast<size_t>(kThreads * kRecords));
    for (const std::u16string& line : lines) {
        // rfind with position 0 matches at the start of the line only, so it works as a
        // starts-with test. Together with the check of the last three characters it catches a line
        // that was cut off or mixed with another.
        EXPECT_EQ(line.rfind(u"Record Thread=\"", 0), 0u);
        EXPECT_EQ(line.substr(line.size() - 3), u"\"\r\n");
    }
    const size_t shown = lines.size();
    // Even a failure record, whose level is high enough to be shown, must no longer reach the view
    // once the dialog has closed.
    LogXMLTextIfLevel(&dialog, kLogLevelFailure, u"after close");
    EXPECT_EQ(view.Lines().size(), shown);
}

}  // namespace
