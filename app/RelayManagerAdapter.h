#pragma once
#include <memory>
#include <string>

#include "app/ProgramServices.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "sensors/MainDialogServices.h"

class CMessagingProtocolManagement;
class CSoftwareUpdateReceiver;
class CTrackerListFile;

// The main dialog's view of the relay server core over the real CMessagingProtocolManagement. It holds
// one counted reference to the manager, which it creates; dropping the adapter's last reference drops
// that one. User-interface thread, as the dialog calls it.
class CRelayManagerAdapter : public IDialogRelayManager {
  public:
    // The product's folder name in the upgrade folders (as the dialog's upgrade names it).
    static constexpr const char16_t* kUpgradeProductFolder = u"KOLT_WinConfig";

    // Creates the manager with the settings' two conversation switches, host clock switch and data root
    // (the folder of the server's history files) set. The access file is read when the servers start.
    explicit CRelayManagerAdapter(const SProgramServicesSettings& settings);
    ~CRelayManagerAdapter() override;

    void Initialize() override;
    void SetLogger(IXMLLogger* pLogger) override;
    void SetConcurrentDevicesLimit(int32_t iLimit) override;
    void SetApplicationIdentity(int32_t iProductCode, const char16_t* wszLongName,
                                const char16_t* wszShortName, int32_t iNumber, uint32_t dwVersion) override;
    // The configuration device and the device-interface web extension, given through their adapters
    // (CConfigDeviceAdapter, CInterfaceExtensionAdapter); anything else is not registered.
    void RegisterMonitorHandler(IDialogInterfaceExtension* pExtension) override;
    void RegisterWebServerExtension(IDialogInterfaceExtension* pExtension) override;
    void RegisterCaptureDeviceHandler(IDialogConfigDevice* pDevice) override;
    bool StartPolling(ISocketTrafficListener* pListener, int32_t iThreads) override;
    bool StartServers(INetworkConnectionsProvider* pProvider, const char* szListenAddress, uint32_t dwTcpPort,
                      uint32_t dwUdpPort) override;
    bool StartServersWithoutDatagrams(INetworkConnectionsProvider* pProvider, const char* szListenAddress,
                                      uint32_t dwTcpPort) override;
    void AddStatusNotice(const std::u16string& wstrNotice, const std::u16string& wstrDetail) override;
    bool IsServingDatagrams() override;
    // The manager keeps the automatic connection it makes (or the direct conversation when the provider
    // knows no local address); the returned object stops whichever it was. Null when neither started.
    CStickyPtr<IDialogServerConnection> StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                                                const char* szAddress, uint32_t dwTcpPort,
                                                                uint32_t dwUdpPort) override;
    void DisconnectEverything() override;
    void ReleaseAllResources() override;

    // The manager itself, for the adapters of the services that register with it.
    CMessagingProtocolManagement* GetManager() const;

  private:
    // Gives the push clients the endpoint, its pin and the applications, and the push devices map its
    // file (after the manager's Initialize). A key or pin file that cannot be read leaves that part
    // unset: without a pin the push client sends no credentials.
    void ConfigurePush();
    // Once (after the logger is set): reads --recorder-config and gives it to the recorders, then lets
    // them complete the recordings the last run left unfinished.
    void ApplyRecorderConfiguration();
    // Reads --recorder-config, when given, and gives it to the recorders; logs what became of it.
    void ReadRecorderConfigurationFile();
    // Announces the broadcast of --social-broadcast once, through `pProvider`, when the manager first
    // runs (its servers or its connection to a server started).
    void StartSocialBroadcastOnce(INetworkConnectionsProvider* pProvider);

    // The data root's GPS tracker list, the manager's tracker lookup. Declared before the manager so
    // that it outlives the adapter's reference to it.
    std::unique_ptr<CTrackerListFile> m_pTrackers;
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
    // The receiver of installers the remote server offers, registered with the manager on the first
    // connection to a remote server; its upgrade folder is the data root's, for this product.
    CStickyPtr<CSoftwareUpdateReceiver> m_pUpdateReceiver;
    CStickyPtr<IXMLLogger> m_pLogger;
    uint32_t m_dwVersion = 0;  // the running version, as SetApplicationIdentity gave it
    const std::string m_strAccessFile;
    const SProgramServicesSettings m_settings;
    bool m_bAccessFileRead = false;
    bool m_bRecorderConfigurationRead = false;
    bool m_bSocialBroadcastStarted = false;
};
