#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/XMLLogger.h"
#include "sensors/MainDialogServices.h"
#include "sensors/MainDialogView.h"

class CSocketConnectionsProvider;
class CSocketTrafficListener;

// What the dialog is given beside its services.
struct SMainDialogSettings {
    // The address the local servers listen on ("" = every interface).
    std::string listenAddress;
    uint32_t tcpPort = 12654;  // the relay server's TCP port, in both modes
    uint32_t udpPort = 12655;  // the relay server's UDP port, in both modes
    std::u16string webSite = u"https://www.quorvex.com/";
    std::u16string supportAddress = u"support@quorvex.com";
    // Parts of the program that will not work, found before the dialog opened (an unwritable data
    // folder): each is logged once at start (its detail) and shown on the server's status page.
    std::vector<SStatusNotice> startNotices;
};

// The main dialog: the operator's console and the program's logger. It starts every service when it
// opens, runs the relay server locally or connects to a remote one, opens the sensor pages in the
// browser, shows the log, and stops everything in a fixed order when it closes.
//
// It lives on the entry's stack: its reference count (as an ISticky logger) never deletes it. The
// view, the provider and the launcher are not owned and must outlive it. Every operation but
// WriteLog, GetLogLevel and PostUpgradeReady runs on the user-interface thread.
class CMainDlg final : public IXMLLogger, public IUpgradeReadySink {
  public:
    static constexpr int32_t kLogLevel = 2;                  // records below this level are not shown
    static constexpr uint32_t kProgramVersion = 0x06060000;  // 6.6.0.0, one byte per part
    static constexpr const char16_t* kDefaultRemoteAddress = u"127.0.0.1";
    static constexpr size_t kConfigUrlCapacity = 256;  // characters of the "Config" address

    CMainDlg(IMainDialogServices& services, IMainDialogView& view, CSocketConnectionsProvider* pProvider,
             IDesktopLauncher* pLauncher, SMainDialogSettings settings = {});
    // Stops the services when the dialog was not closed before.
    ~CMainDlg() override;
    CMainDlg(const CMainDlg&) = delete;
    CMainDlg& operator=(const CMainDlg&) = delete;

    // Starts the services, chooses the server mode and shows the device id.
    void OnInitDialog();

    // Runs one command. Returns true when the command ended the dialog (Close): the services are
    // stopped and the caller leaves its loop with result 0.
    bool HandleCommand(EMainDialogCommand command);

    void StartServices();
    void InitServerMode();
    void OnConnect();
    void OnLocalServer();
    void OnRemoteServer();
    void OnConfig();
    void OnClear();
    void OnWebSite();
    void OnEmailSupport();
    void OnUpgrade();
    void OnAppUpgradeReady();
    // Stops every service in order. Later calls do nothing.
    void StopServices();

    // The address "Config" opens: "http://%ls:%d/DeviceInterface/%d/1/". Empty when it does not fit.
    std::u16string GetConfigUrl();
    // The configuration device's id (0 when this build has no configuration device).
    int32_t GetDeviceId();
    bool IsRemoteMode() const { return m_bRemoteMode; }
    bool HasRemoteConnection() const { return static_cast<bool>(m_pRemoteConnection); }
    bool IsStopped() const { return m_bStopped; }

    // ISticky: counted for the services that hold the dialog as logger; never deletes the dialog.
    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override { return --m_iRefCount; }
    // IBaseLogger: 2. Any thread.
    int32_t GetLogLevel() override { return kLogLevel; }
    // IXMLLogger: renders the record as one line per element and appends it to the log. Any thread.
    void WriteLog(int32_t level, const CXMLLogMessage& message) override;
    // IUpgradeReadySink: queues UpgradeReady for the user-interface thread. Any thread.
    void PostUpgradeReady() override;
    void PostUpgradeBrowse() override;

  private:
    void ReleaseRemoteConnection();
    // Logs `notice` (level 3; its detail when it has one) and puts it on the server's status page.
    void Notice(const SStatusNotice& notice);
    // StartServers, else the TCP server alone when only the UDP port is taken (told by a notice). False
    // when the TCP port is taken too.
    bool StartLocalServers();
    // The address at which the server that holds the TCP port on this machine answers: 127.0.0.1,
    // unless every listener of the port is narrowed to one other address. User-interface thread.
    std::u16string FindServerOnThisMachine();

    IMainDialogServices& m_services;
    IMainDialogView* m_pView;
    CSocketConnectionsProvider* m_pProvider;
    IDesktopLauncher* m_pLauncher;
    const SMainDialogSettings m_settings;

    CStickyPtr<IDialogRelayManager> m_pManager;
    CStickyPtr<IDialogConfigDevice> m_pConfigDevice;
    CStickyPtr<IDialogInterfaceExtension> m_pInterfaceExtension;
    std::unique_ptr<CSocketTrafficListener> m_pListener;
    CStickyPtr<IDialogServerConnection> m_pRemoteConnection;
    std::unique_ptr<IDialogUpgrader> m_pUpgrader;

    bool m_bRemoteMode = false;
    bool m_bStarted = false;
    bool m_bStopped = false;
    std::atomic<int32_t> m_iRefCount{0};
    // Guards the view pointer for the logging threads: StopServices detaches the view under it, so a
    // record logged late is dropped rather than shown in a view that may be gone.
    CMutualExclusion m_logMutex;
    bool m_bLogViewAttached = true;
};
