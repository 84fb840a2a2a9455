#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/ProgramOptions.h"

#include "sensors/MainDialogServices.h"

// What the program's services are configured with, from the command line.
struct SProgramServicesSettings {
    bool allowInsecure = true;  // conversations without SSL/TLS are accepted
    bool allowSsl = true;       // SSL/TLS conversations are accepted
    std::string dataRoot;       // recordings, downloads and history go below it
    bool setHostClock = false;  // a server's or GPS time may set the machine's clock
    std::string accessFile;     // the relay server's access file ("" = none)
    std::string wireSpec;       // the coordinator's bus, as --wire names it ("" = no coordinator)
    std::vector<SForwardOption> forwards;  // the configuration device's forwarding rules, in order
    std::string pushHost;                  // the push service ("" = its default)
    uint32_t pushPort = 0;
    std::string pushPinFile;               // its DER certificate ("" = no pin: no credentials sent)
    std::vector<SPushApplicationOption> pushApplications;
    std::string pushDevicesFile;           // "" = registrations are not kept
    int32_t packetPoolSize = 0;            // binary packets of the relay server (0 = its default)
    int32_t packetReserveMargin = 0;       // reserve margin of multi-packet allocations
    int32_t departedPacketsHold = 60;      // seconds a departed device's reserved packets wait for it
    bool acceptUnsecuredPacketSessions = true;  // datagram sessions without a secure layer
    int32_t remoteTransport = 1;                // of the connection to a remote server (1 TCP)
    bool remoteKeepAll = false;                 // it keeps a connection through every local address
    bool streamDistribution = true;        // streams hand media to local handlers and guests
    bool packetPoolDump = false;           // the pool is logged once when it first runs dry
    std::string softwareUpdates;           // the folder of the installers offered ("" = none)
    std::string upgradeSite;               // the upgrade's download directory ("" = the built-in one)
    std::vector<uint8_t> upgradePin;       // the DER certificate an https:// download directory presents
    std::string recorderConfig;            // the recorder configuration file ("" = built-in values)
    SSocialBroadcastOption socialBroadcast;  // the broadcast announcement ("" host = none)
};

// The program's real services for the main dialog: the relay server core, the configuration device
// (with the wire `--wire` names), the device-interface web extension and the application upgrade.
// User-interface thread.
class CProgramServices final : public IMainDialogServices {
  public:
    explicit CProgramServices(SProgramServicesSettings settings);

    std::unique_ptr<IDialogUpgrader> CreateUpgrader(const char16_t* wszProductFolder,
                                                    uint32_t dwNotifyMessage, uint32_t dwVersion,
                                                    IUpgradeReadySink* pSink) override;
    CStickyPtr<IDialogRelayManager> CreateManager() override;
    CStickyPtr<IDialogConfigDevice> CreateConfigDevice() override;
    CStickyPtr<IDialogInterfaceExtension> CreateInterfaceExtension() override;

  private:
    const SProgramServicesSettings m_settings;
};
