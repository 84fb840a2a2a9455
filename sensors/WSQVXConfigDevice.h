#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "sensors/CaptureDeviceDynamicPorts.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WireConnection.h"

class CMessagingProtocolManagement;
class INetworkConnectionsProvider;

// The sensor configurator as one capture device of the relay server. Its web interface "KOLT"
// (service 1) is the sensor pages; the sensors' inputs, outputs and alarms are its dynamic ports; a
// user's change of a dynamic output port reaches the sensor. It owns the wire to the coordinator and
// the sensor control web extension. Everything else of a capture device is the behaviour base's.
//
// Created with MakeSticky (one count for every interface). Set-up (SetWireSpec, SetRelayServer,
// SetLogger, SetConnectionsProvider, Init, InitIdentity, PrepareAndStartWebExtension) and ReleaseWire
// run on the start-up thread; commands and ports on the relay server's and the wire's threads.
class CWSQVXConfigDevice : public CCaptureDeviceBehaviorBase, public ICaptureDeviceDynamicPorts {
  public:
    static constexpr int32_t kWebInterfaceAccessLevel = 6;  // "Active": the sensor pages' level
    static constexpr const char16_t* kWebInterfaceName = u"KOLT";
    static constexpr const char16_t* kResourceName = u"KOLT Library Resources";
    static constexpr size_t kDeviceNameCapacity = 100;  // characters of "KOLT Config Device %d"

    CWSQVXConfigDevice();
    ~CWSQVXConfigDevice() override;

    // The coordinator's bus as `--wire` names it ("sim:DIR" or "usb:VID:PID[:interface]"); "" (the
    // default) means no coordinator: the wire thread runs without a link and every page says the wire
    // is not ready. Before Init.
    void SetWireSpec(const std::string& spec) { m_strWireSpec = spec; }
    // The relay server the device belongs to (counted): the base's upward link, the scheduler of the
    // sensors' timers and the clock of the devices list. Before Init.
    void SetRelayServer(CMessagingProtocolManagement* pManager);
    // The provider new sensors open their UART bridge listeners with (process-wide, not counted).
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }

    // Creates the wire connection (logged when `--wire` is malformed or its backend missing) and the
    // sensor control web extension and wires them together; the resource list becomes
    // "KOLT Library Resources".
    void Init() override;
    // The device id is the random source's next value + 1 (kept in the configuration, so that
    // PrepareDevice makes it the device's id); the name "KOLT Config Device %d".
    void InitIdentity() override;
    // Prepares the device, registers the sensor pages as web interface "KOLT" (level 6, index 0) and
    // starts the wire thread with its initial query. False when the wire thread did not start or the
    // query could not be sent (the thread keeps reconnecting), and without a wire (no coordinator
    // named: no thread is started, logged once).
    bool PrepareAndStartWebExtension();
    // Stops the wire thread, closes the wire and drops the links to the relay server and the logger.
    // Safe twice.
    void ReleaseWire();

    // The id the device presents (the configuration's, set by InitIdentity). Any thread.
    int32_t GetConfiguredDeviceId() const { return m_iConfiguredId; }
    const std::u16string& GetDeviceName() const { return m_status.Name; }
    std::vector<std::u16string> GetResourceNames() const;
    CStickyPtr<CWSControlWebExtension> GetWebExtension() const;
    CStickyPtr<IWireConnection> GetWireConnection() const;

    // Selector 0: the wire statistics text (three "KOLT ..." lines); other selectors: nothing (0).
    int32_t GetDiagnosticInformation(int32_t index, CMemBlockPtr& block, int32_t limit) override;

    // ICaptureDeviceDynamicPorts: the sensors' ports, published through the behaviour base.
    void SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t flag) override;
    void RemoveDynamicInputPort(const std::u16string& name) override;
    void SetDynamicOutputPort(const std::u16string& name, int32_t value) override;
    void RemoveDynamicOutputPort(const std::u16string& name) override;

    // The behaviour base's hardware operations: this device has no channels, ports or machine of its
    // own; what returns a flag returns false, the rest does nothing.
    bool StartVideoChannel(int32_t) override { return false; }
    void StopVideoChannel(int32_t) override {}
    void RestartVideoChannel(int32_t) override {}
    bool StartAudioChannel(int32_t) override { return false; }
    void StopAudioChannel(int32_t) override {}
    void RestartAudioChannel(int32_t) override {}
    void StartAudioOutChannel(int32_t) override {}
    void StopAudioOutChannel(int32_t) override {}
    void RestartAudioOutChannel(int32_t) override {}
    void OpenSerialPort(int32_t) override {}
    void CloseSerialPort(int32_t) override {}
    int32_t StartVideoChannels(const std::vector<int32_t>&) override { return 0; }
    int32_t StartAudioChannels(const std::vector<int32_t>&) override { return 0; }
    void HandleVideoChannelEvent(int32_t, int32_t, int32_t) override {}
    void RefreshVideoEncoder(int32_t, int32_t) override {}
    int64_t GetRateValue0() override { return 0; }
    int64_t GetRateValue1() override { return 0; }
    int32_t GetRateValue2() override { return 0; }
    int32_t GetRateValue3() override { return 0; }
    int32_t GetRateValue4() override { return 0; }
    bool SetOutputPortValue(int32_t, int32_t) override { return false; }
    bool ApplyVideoChannelParameters(int32_t, int32_t, int32_t) override { return false; }
    bool ApplyAudioChannelSettings(int32_t, uint32_t) override { return false; }
    bool ApplyAudioOutChannelSettings(int32_t, uint32_t) override { return false; }
    void ApplyVMDSettings(int32_t) override {}
    bool ApplySerialPortSettings(int32_t, uint32_t) override { return false; }
    bool SetAudioChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetAudioOutChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetVideoChannelControlValue(int32_t, int32_t, const std::u16string&) override { return false; }
    bool SetGeneralChannelControlValue(int32_t, const std::u16string&) override { return false; }
    bool SetEncoderControlValue(int32_t, int32_t, int32_t, const std::u16string&) override { return false; }
    void RestartMachine(const char16_t*) override {}
    void RestartController() override {}
    void HandleTextMessage(const SCaptureDeviceCommand&) override {}
    bool ScheduleWakeUp(const std::u16string&) override { return false; }
    void ShutDownCompletely() override {}
    void SendImageSMS(int32_t) override {}
    bool SendCameraEngineBuffer(const uint8_t*, uint32_t) override { return false; }

  private:
    std::string m_strWireSpec;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    int32_t m_iConfiguredId = 0;

    mutable CMutualExclusion m_mutex;  // guards the references and the resource list below
    CStickyPtr<CMessagingProtocolManagement> m_pRelayServer;
    CStickyPtr<IWireConnection> m_pWireConnection;
    CStickyPtr<CWSControlWebExtension> m_pWebExtension;
    std::vector<std::u16string> m_resourceNames;
};
