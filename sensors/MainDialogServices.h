#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Sticky.h"

class IXMLLogger;
class INetworkConnectionsProvider;
class ISocketTrafficListener;

// The services the main dialog starts, drives and stops, as narrow interfaces in the dialog's terms.
// The program implements them over the relay server core and, when they exist, the configuration
// device, the device-interface web extension and the application upgrade; tests use doubles.
// Every operation is called on the dialog's user-interface thread unless said otherwise.

// The automatic connection to a relay server that the dialog holds in Remote Server mode.
class IDialogServerConnection : public virtual ISticky {
  public:
    // Stops connecting and closes the conversation. The object stays valid until released.
    virtual void Stop() = 0;
};

class IDialogRelayManager;

// The configuration device: the utility as a capture device, with the USB wire.
class IDialogConfigDevice : public virtual ISticky {
  public:
    virtual void SetMessagingManagement(IDialogRelayManager* pManager) = 0;
    virtual void SetLogger(IXMLLogger* pLogger) = 0;
    virtual void Init() = 0;
    virtual void InitIdentity() = 0;
    // Registers the sensor web extension and starts the wire thread.
    virtual void PrepareAndStartWebExtension() = 0;
    // Stops the wire thread and closes the coordinator's pipes.
    virtual void ReleaseWire() = 0;
    // The device id the device presents to the relay server.
    virtual int32_t GetDeviceId() = 0;
};

// The device-interface web extension: the browser's tunnel to a device's web interface.
class IDialogInterfaceExtension : public virtual ISticky {
  public:
    virtual void SetProtocolManagement(IDialogRelayManager* pManager) = 0;
    virtual void ReleaseResources() = 0;
};

// Told (on the upgrade's own thread) that an installer is ready; the dialog implements it.
class IUpgradeReadySink {
  public:
    virtual void PostUpgradeReady() = 0;
    // The release site lists no release folder at all: its address is for the operator to browse
    // (IDialogUpgrader::GetBrowseAddress). Any thread.
    virtual void PostUpgradeBrowse() = 0;

  protected:
    virtual ~IUpgradeReadySink() = default;
};

// The application upgrade. Owned by the dialog; deleting it stops its thread.
class IDialogUpgrader {
  public:
    virtual ~IDialogUpgrader() = default;
    // Opens the upgrade window.
    virtual void Open() = 0;
    // Stops a running upgrade at its next block; nothing stays under the installer's name.
    virtual void Cancel() = 0;
    // The address to open in the browser after PostUpgradeBrowse (empty when none).
    virtual std::string GetBrowseAddress() = 0;
    // The full path of the stored installer (empty when none is ready).
    virtual std::u16string GetInstallerPath() = 0;
};

// A part of the program that does not work. `text` names the problem for every client of the server's
// status page; `detail` (empty: the same as `text`) may name this machine's paths and is what the log
// and the page's administrators read.
struct SStatusNotice {
    std::u16string text;
    std::u16string detail;
};

// The relay server core (the messaging protocol manager) as the dialog drives it.
class IDialogRelayManager : public virtual ISticky {
  public:
    virtual void Initialize() = 0;
    // The logger every part of the server logs through (counted by the manager).
    virtual void SetLogger(IXMLLogger* pLogger) = 0;
    // How many capture devices may be handled concurrently; the dialog sets 1.
    virtual void SetConcurrentDevicesLimit(int32_t iLimit) = 0;
    virtual void SetApplicationIdentity(int32_t iProductCode, const char16_t* wszLongName,
                                        const char16_t* wszShortName, int32_t iNumber,
                                        uint32_t dwVersion) = 0;
    virtual void RegisterMonitorHandler(IDialogInterfaceExtension* pExtension) = 0;
    virtual void RegisterWebServerExtension(IDialogInterfaceExtension* pExtension) = 0;
    virtual void RegisterCaptureDeviceHandler(IDialogConfigDevice* pDevice) = 0;
    // Starts `iThreads` polling threads waiting on `pListener` (not owned; it outlives the threads).
    virtual bool StartPolling(ISocketTrafficListener* pListener, int32_t iThreads) = 0;
    // Starts the TCP server and the UDP listener on `szListenAddress` ("" = every interface). False when
    // either cannot start (a port is taken).
    virtual bool StartServers(INetworkConnectionsProvider* pProvider, const char* szListenAddress,
                              uint32_t dwTcpPort, uint32_t dwUdpPort) = 0;
    // Starts the TCP server alone, for a UDP port another program holds. False when the TCP port cannot
    // be served either (another instance runs); a manager without the choice answers false.
    virtual bool StartServersWithoutDatagrams(INetworkConnectionsProvider* /*pProvider*/,
                                              const char* /*szListenAddress*/, uint32_t /*dwTcpPort*/) {
        return false;
    }
    // Whether the servers' UDP listener is open (after StartServers).
    virtual bool IsServingDatagrams() { return true; }
    // A line the server's status page shows from now on: a part of the program that does not work.
    // `wstrNotice` is shown to every client; `wstrDetail` (empty: the same), which may name this
    // machine's paths, only to administrators and local browsers.
    virtual void AddStatusNotice(const std::u16string& /*wstrNotice*/, const std::u16string& /*wstrDetail*/) {
    }
    // Connects as a device to the relay server at `szAddress`, reconnecting when the link drops.
    // Returns the counted connection, or null (the manager logs why).
    virtual CStickyPtr<IDialogServerConnection> StartConnectionToServer(
        INetworkConnectionsProvider* pProvider, const char* szAddress, uint32_t dwTcpPort,
        uint32_t dwUdpPort) = 0;
    // Drops every connection the servers hold.
    virtual void DisconnectEverything() = 0;
    // Stops the polling threads and releases every member collection.
    virtual void ReleaseAllResources() = 0;
};

// Makes the services, in the order the dialog asks for them. A service that does not exist in this
// build is returned as null, and the dialog skips its steps.
class IMainDialogServices {
  public:
    // The application upgrade: `wszProductFolder` names the product on the download site, `dwNotifyMessage`
    // is the notification the dialog expects, `dwVersion` the running version, `pSink` the dialog.
    virtual std::unique_ptr<IDialogUpgrader> CreateUpgrader(const char16_t* wszProductFolder,
                                                            uint32_t dwNotifyMessage, uint32_t dwVersion,
                                                            IUpgradeReadySink* pSink) = 0;
    virtual CStickyPtr<IDialogRelayManager> CreateManager() = 0;
    virtual CStickyPtr<IDialogConfigDevice> CreateConfigDevice() = 0;
    virtual CStickyPtr<IDialogInterfaceExtension> CreateInterfaceExtension() = 0;

  protected:
    virtual ~IMainDialogServices() = default;
};
