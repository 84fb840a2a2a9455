/*
 * Runs the operator's console: it creates and wires the services, chooses between serving locally
 * and connecting to another server, and takes everything down again. OnInitDialog starts the
 * services first and then picks the mode; after that the user's commands arrive through
 * HandleCommand, and upgrade events are queued through the view to reach it too. The started and
 * stopped flags let the services be started once and stopped once, with no restart afterwards.
 * Most service pointers may be null, so they are tested before use. Log records can come from
 * other threads and share only the log lock and its flag with the rest.
 */
#include "sensors/MainDialog.h"

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "platform/Socket.h"
#include "platform/TcpListeners.h"
#include "sensors/ServerAddressText.h"

namespace {

constexpr const char16_t* kUpgradeProductFolder = u"KOLT_WinConfig";
constexpr uint32_t kUpgradeReadyMessage = 0x0401;  // the notification the upgrader posts
constexpr int32_t kProductCode = 16;
constexpr const char16_t* kApplicationLongName = u"KOLT Configuration";
constexpr const char16_t* kApplicationShortName = u"KOLT";
constexpr int32_t kApplicationNumber = 5;
constexpr int32_t kPollingThreads = 1;
constexpr int32_t kConcurrentDevicesLimit = 1;

}  // namespace

CMainDlg::CMainDlg(IMainDialogServices& services, IMainDialogView& view,
                   CSocketConnectionsProvider* pProvider, IDesktopLauncher* pLauncher,
                   SMainDialogSettings settings)
    : m_services(services),
      m_pView(&view),
      m_pProvider(pProvider),
      m_pLauncher(pLauncher),
      m_settings(std::move(settings)) {}

// The services hold this object as their logger and its reference count does not keep it alive, so
// they must be stopped before its members go. After a normal Close this call returns at once.
CMainDlg::~CMainDlg() {
    StopServices();
}

// The order matters: InitServerMode needs the manager that StartServices creates, and the device
// id is read only after the configuration device has set up its identity.
void CMainDlg::OnInitDialog() {
    CTraceFrame frame("MDlg::OID");
    StartServices();
    InitServerMode();
    char16_t text[50];
    if (FormatTextW(text, 50, u"Device ID: %d", GetDeviceId()) > 0) m_pView->SetDeviceIdText(text);
}

// Only Close returns true. Other code that wants the dialog to end must therefore queue Close
// rather than call StopServices itself, or the caller's loop would go on.
bool CMainDlg::HandleCommand(EMainDialogCommand command) {
    CTraceFrame frame("MDlg::HC");
    switch (command) {
        case EMainDialogCommand::LocalServer:
            OnLocalServer();
            break;
        case EMainDialogCommand::RemoteServer:
            OnRemoteServer();
            break;
        case EMainDialogCommand::Connect:
            OnConnect();
            break;
        case EMainDialogCommand::Config:
            OnConfig();
            break;
        case EMainDialogCommand::Clear:
            OnClear();
            break;
        case EMainDialogCommand::WebSite:
            OnWebSite();
            break;
        case EMainDialogCommand::Support:
            OnEmailSupport();
            break;
        case EMainDialogCommand::Upgrade:
            OnUpgrade();
            break;
        case EMainDialogCommand::UpgradeBrowse:
            // Opened where a display exists, else printed, as "Web Site" is.
            if (m_pUpgrader && m_pLauncher) {
                const std::string address = m_pUpgrader->GetBrowseAddress();
                if (!address.empty()) m_pLauncher->OpenTarget(UTF8ToWide(address));
            }
            break;
        case EMainDialogCommand::CancelUpgrade:
            if (m_pUpgrader) m_pUpgrader->Cancel();
            break;
        case EMainDialogCommand::UpgradeReady:
            OnAppUpgradeReady();
            break;
        case EMainDialogCommand::Close:
            StopServices();
            return true;
    }
    return false;
}

void CMainDlg::StartServices() {
    CTraceFrame frame("MDlg::SS");
    // The second test keeps a dialog that has already been stopped from starting its services
    // again.
    if (m_bStarted || m_bStopped) return;
    m_bStarted = true;

    // Services a test leaves out give null; each is used only when present.
    m_pUpgrader =
        m_services.CreateUpgrader(kUpgradeProductFolder, kUpgradeReadyMessage, kProgramVersion, this);
    m_pManager = m_services.CreateManager();
    m_pConfigDevice = m_services.CreateConfigDevice();
    m_pInterfaceExtension = m_services.CreateInterfaceExtension();
    m_pListener = std::make_unique<CSocketTrafficListener>();

    // The manager is set up before the device and the extension, because both are handed its
    // pointer below.
    if (m_pManager) {
        m_pManager->Initialize();
        m_pManager->SetLogger(this);
        m_pManager->SetConcurrentDevicesLimit(kConcurrentDevicesLimit);
        m_pManager->SetApplicationIdentity(kProductCode, kApplicationLongName, kApplicationShortName,
                                           kApplicationNumber, kProgramVersion);
    }
    if (m_pConfigDevice) {
        m_pConfigDevice->SetMessagingManagement(m_pManager.Get());
        m_pConfigDevice->SetLogger(this);
        m_pConfigDevice->Init();
        m_pConfigDevice->InitIdentity();
        m_pConfigDevice->PrepareAndStartWebExtension();
    }
    if (m_pInterfaceExtension) {
        m_pInterfaceExtension->SetProtocolManagement(m_pManager.Get());
        if (m_pManager) {
            // The extension is registered in two roles: as web server extension it receives the
            // browsers' requests, as monitor handler the devices' answers to them. With only one
            // of them a request would never be completed.
            m_pManager->RegisterMonitorHandler(m_pInterfaceExtension.Get());
            m_pManager->RegisterWebServerExtension(m_pInterfaceExtension.Get());
        }
    }
    // The device is registered only after its Init, InitIdentity and PrepareAndStartWebExtension
    // calls, so the manager gets a device that is ready for use.
    if (m_pConfigDevice && m_pManager) m_pManager->RegisterCaptureDeviceHandler(m_pConfigDevice.Get());
    if (m_pProvider) {
        // The provider gets a plain pointer to a listener this dialog owns; StopServices takes it
        // back before deleting the listener.
        m_pProvider->SetSocketTrafficListener(m_pListener.get());
        m_pProvider->FindLocalIPAddresses();
    }
    // Polling starts last, when the handlers, the extension and the traffic listener are all in
    // place.
    if (m_pManager) m_pManager->StartPolling(m_pListener.get(), kPollingThreads);
}

void CMainDlg::Notice(const SStatusNotice& notice) {
    // The log gets the longer detail where there is one, else the text; the status page gets both.
    // The UDP notice from StartLocalServers has no detail, so its text is logged.
    LogXMLTextIfLevel(this, kLogLevelFailure, (notice.detail.empty() ? notice.text : notice.detail).c_str());
    if (m_pManager) m_pManager->AddStatusNotice(notice.text, notice.detail);
}

// There are three outcomes. Both ports work: true, without a notice. Only TCP works, either
// because StartServers succeeded without datagrams or because the second attempt did: a notice,
// and still true. TCP fails as well: false, on which InitServerMode switches to remote mode.
bool CMainDlg::StartLocalServers() {
    if (!m_pManager) return false;
    // Only the UDP port taken (by another program: an instance of this one holds both): the server runs
    // without datagrams and says what does not work.
    if (m_pManager->StartServers(m_pProvider, m_settings.listenAddress.c_str(), m_settings.tcpPort,
                                 m_settings.udpPort)) {
        if (m_pManager->IsServingDatagrams()) return true;
    } else if (!m_pManager->StartServersWithoutDatagrams(m_pProvider, m_settings.listenAddress.c_str(),
                                                         m_settings.tcpPort)) {
        return false;
    }
    Notice({u"UDP port " + UTF8ToWide(std::to_string(m_settings.udpPort)) +
                u" is used by another program: datagram conversations and packet streams will not work",
            u""});
    return true;
}

void CMainDlg::InitServerMode() {
    CTraceFrame frame("MDlg::ISM");
    m_pView->EnableRemoteControls(false);
    m_bRemoteMode = false;
    m_pView->ShowServerMode(false);
    // These wait until now because Notice also puts them on the status page, which needs the
    // manager from StartServices.
    for (const SStatusNotice& notice : m_settings.startNotices) Notice(notice);
    if (StartLocalServers()) return;
    // The ports are taken (most likely by another instance): become a device of that server.
    const std::u16string address = FindServerOnThisMachine();
    LogXMLTextIfLevel(this, kLogLevelNormal,
                      (u"TCP port " + UTF8ToWide(std::to_string(m_settings.tcpPort)) +
                       u" is taken: connecting to the server at " + address + u" as a device")
                          .c_str());
    // The mode is set even without a manager; then only the connection is left out.
    m_bRemoteMode = true;
    m_pView->ShowServerMode(true);
    m_pView->EnableRemoteControls(true);
    m_pView->SetAddressText(address);
    if (m_pManager) {
        m_pRemoteConnection = m_pManager->StartConnectionToServer(m_pProvider, WideToUTF8(address).c_str(),
                                                                  m_settings.tcpPort, m_settings.udpPort);
    }
}

std::u16string CMainDlg::FindServerOnThisMachine() {
    // A server that listens on every address, or on loopback, is reached on loopback. One narrowed to
    // another single address (its --listen) answers only there: loopback would be refused for ever.
    std::vector<uint32_t> listeners;
    // The range is checked before the cast, since a port such as 65537 would be cut to 1 and the
    // wrong listeners would be listed. A failed listing also falls back to loopback.
    if (m_settings.tcpPort == 0 || m_settings.tcpPort > 65535 ||
        platform::ListTcpListenerAddresses(static_cast<uint16_t>(m_settings.tcpPort), &listeners) != 0)
        return kDefaultRemoteAddress;
    for (uint32_t dwAddress : listeners) {
        // The address is held in network byte order, so its first byte in memory is the first part
        // of the dotted form on any processor; 127 there means loopback, and 0 as a whole means
        // every address.
        if (dwAddress == 0 || reinterpret_cast<const unsigned char*>(&dwAddress)[0] == 127)
            return kDefaultRemoteAddress;
    }
    if (listeners.empty()) return kDefaultRemoteAddress;
    // Reached only when no listener covers loopback; with several such addresses the first one
    // listed is used.
    return UTF8ToWide(platform::FormatIpv4Address(listeners.front()));
}

void CMainDlg::ReleaseRemoteConnection() {
    if (!m_pRemoteConnection) return;
    // Stopped explicitly, because dropping one counted reference does not end a connection that
    // something else still holds.
    m_pRemoteConnection->Stop();
    m_pRemoteConnection = nullptr;
}

void CMainDlg::OnConnect() {
    CTraceFrame frame("MDlg::OC");
    if (m_bStopped) return;
    SServerAddressText address;
    const std::u16string wstrProblem =
        ParseServerAddressText(WideToUTF8(m_pView->GetAddressText()), &address);
    if (!wstrProblem.empty()) {
        // Told at once; the connection held (if any) stays.
        LogXMLTextIfLevel(this, kLogLevelFailure, wstrProblem.c_str());
        return;
    }
    // The old connection goes only after the new address has parsed, and before the new one
    // starts, so the dialog holds one connection at a time.
    ReleaseRemoteConnection();
    if (m_pManager) {
        // A port typed with the address wins, and 0 stands for none typed: "HOST:9000" connects to
        // 9000, "HOST" to the configured TCP port. The UDP port comes from the settings in both
        // cases.
        const uint32_t dwTcpPort = address.dwPort != 0 ? address.dwPort : m_settings.tcpPort;
        m_pRemoteConnection = m_pManager->StartConnectionToServer(m_pProvider, address.host.c_str(),
                                                                  dwTcpPort, m_settings.udpPort);
    }
}

void CMainDlg::OnLocalServer() {
    CTraceFrame frame("MDlg::OLS");
    if (m_bStopped) return;
    // The remote connection is given up before the local servers start. The mode flag also matters
    // to GetConfigUrl, which then stops using the typed address.
    ReleaseRemoteConnection();
    m_bRemoteMode = false;
    m_pView->ShowServerMode(false);
    m_pView->EnableRemoteControls(false);
    StartLocalServers();
}

void CMainDlg::OnRemoteServer() {
    CTraceFrame frame("MDlg::ORS");
    if (m_bStopped) return;
    // Ends the manager's connections but opens none: the dialog is in remote mode from here on,
    // and connects when the operator gives the Connect command.
    if (m_pManager) m_pManager->DisconnectEverything();
    m_bRemoteMode = true;
    m_pView->ShowServerMode(true);
    m_pView->EnableRemoteControls(true);
}

int32_t CMainDlg::GetDeviceId() {
    return m_pConfigDevice ? m_pConfigDevice->GetDeviceId() : 0;
}

// Builds the address from the current mode, so it has to be asked for again after a switch. Device
// 58 gives the path "/DeviceInterface/58/1/", in which the 1 is the service number that
// ParseDeviceInterfacePath turns into index 0.
std::u16string CMainDlg::GetConfigUrl() {
    std::u16string host;
    uint32_t dwPort = m_settings.tcpPort;
    if (m_bRemoteMode) {
        host = m_pView->GetAddressText();
        // A server typed as HOST:PORT serves its pages on that port.
        SServerAddressText address;
        // An empty result means the text parsed. Otherwise the text is used as typed, with the
        // configured port.
        if (ParseServerAddressText(WideToUTF8(host), &address).empty()) {
            host = UTF8ToWide(address.host);
            if (address.dwPort != 0) dwPort = address.dwPort;
        }
    } else if (!m_settings.listenAddress.empty() && m_settings.listenAddress != "0.0.0.0") {
        // The servers answer only on the address they were narrowed to.
        host = UTF8ToWide(m_settings.listenAddress.data(), m_settings.listenAddress.size());
    } else {
        host = kDefaultRemoteAddress;
    }
    char16_t url[kConfigUrlCapacity];
    const int length = FormatTextW(url, kConfigUrlCapacity, u"http://%ls:%d/DeviceInterface/%d/1/",
                                   host.c_str(), static_cast<int>(dwPort), GetDeviceId());
    // A negative length means the address did not fit the buffer. Returning nothing keeps OnConfig
    // from opening a cut-off address.
    if (length < 0) return {};
    return std::u16string(url, static_cast<size_t>(length));
}

void CMainDlg::OnConfig() {
    CTraceFrame frame("MDlg::OCfg");
    const std::u16string url = GetConfigUrl();
    if (url.empty()) {
        LogXMLTextIfLevel(this, kLogLevelFailure,
                          u"The server address is too long for the configuration page address");
        return;
    }
    if (m_pLauncher) m_pLauncher->OpenTarget(url);
}

void CMainDlg::OnClear() {
    m_pView->ClearLog();
}

void CMainDlg::OnWebSite() {
    if (m_pLauncher) m_pLauncher->OpenTarget(m_settings.webSite);
}

void CMainDlg::OnEmailSupport() {
    if (m_pLauncher) m_pLauncher->OpenTarget(u"mailto:" + m_settings.supportAddress);
}

void CMainDlg::OnUpgrade() {
    if (m_pUpgrader) m_pUpgrader->Open();
}

void CMainDlg::OnAppUpgradeReady() {
    CTraceFrame frame("MDlg::OAUR");
    if (!m_pUpgrader) return;
    const std::u16string installer = m_pUpgrader->GetInstallerPath();
    // The installer is opened before Close is queued, while the upgrader that knows its path still
    // exists; StopServices deletes it.
    if (!installer.empty() && m_pLauncher) m_pLauncher->OpenTarget(installer);
    // The program shuts down normally while the installer runs.
    m_pView->PostCommand(EMainDialogCommand::Close);
}

// Queued rather than done here, so that the upgrader and the launcher are used on the
// user-interface thread. If the dialog has stopped by the time the command is handled, the
// upgrader is null and nothing happens.
void CMainDlg::PostUpgradeBrowse() {
    m_pView->PostCommand(EMainDialogCommand::UpgradeBrowse);
}

void CMainDlg::PostUpgradeReady() {
    m_pView->PostCommand(EMainDialogCommand::UpgradeReady);
}

void CMainDlg::StopServices() {
    CTraceFrame frame("MDlg::StS");
    if (m_bStopped) return;
    // Set before the work begins, so that a second call, such as the one from the destructor,
    // returns at once.
    m_bStopped = true;
    // The connection, the manager, the device and the extension are all told to let go while every
    // one of them still exists, because they were given pointers to each other. Only then are the
    // references dropped.
    ReleaseRemoteConnection();
    if (m_pManager) m_pManager->ReleaseAllResources();
    if (m_pConfigDevice) m_pConfigDevice->ReleaseWire();
    if (m_pInterfaceExtension) m_pInterfaceExtension->ReleaseResources();
    m_pManager = nullptr;
    m_pConfigDevice = nullptr;
    m_pInterfaceExtension = nullptr;
    m_pUpgrader.reset();
    // The provider outlives the listener: it must not keep registering sockets with a deleted one.
    if (m_pProvider && m_pListener) m_pProvider->SetSocketTrafficListener(nullptr);
    m_pListener.reset();
    // The view is detached last, so records written by the services while they shut down are still
    // shown. Taking the lock waits for a record that is being appended at this moment.
    CMutualExclusionLock lock(m_logMutex);
    m_bLogViewAttached = false;
}

// The level is not looked at here, so a record that reaches this method is shown whatever its
// level. The text is built before the lock is taken, which keeps other logging threads waiting
// only for the append.
void CMainDlg::WriteLog(int32_t /*level*/, const CXMLLogMessage& message) {
    std::u16string text;
    message.AppendText(text, u"\r\n");
    // The view's AppendLog never calls back into the dialog, so holding the lock across it cannot
    // deadlock; it keeps StopServices from detaching the view while a record is being shown.
    CMutualExclusionLock lock(m_logMutex);
    if (m_bLogViewAttached) m_pView->AppendLog(text);
}
