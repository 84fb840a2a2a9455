#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "records/MonitorIdentification.h"
#include "server/collections/MonitorHandler.h"

class CMessagingProtocolManagement;
struct SCaptureDeviceCommand;

// The default IMonitorHandler: a component inside the server that acts like a monitor (the device web
// tunnel, the media recorders) derives from it and overrides only what it needs. Every notification
// does nothing by default; OnMonitorMessage turns a monitor message into the specific notification of
// its type, and OnDeviceBinaryPacket passes packet types 34 and 66 on.
//
// The reference count comes from the derived object's AutoDeleteThreadObjectImpl. Thread-safety: the
// owner is guarded by a lock (set at registration, released at shutdown, read by SendCommandToDevice
// from any thread); the handler id and identity are set before the handler is registered.
class CMonitorBehaviorBase : public IMonitorHandler {
  public:
    CMonitorBehaviorBase() = default;
    // Releases the owner.
    ~CMonitorBehaviorBase() override;
    CMonitorBehaviorBase(const CMonitorBehaviorBase&) = delete;
    CMonitorBehaviorBase& operator=(const CMonitorBehaviorBase&) = delete;

    // Takes a reference to the new owner, then releases the old one (null clears).
    void SetProtocolManagement(CMessagingProtocolManagement* pOwner);
    // Releases the owner and clears it.
    void ReleaseProtocolManagement();
    // Replaces the command's text with this handler's id in decimal (the start of the index list by
    // which answers find their way back) and hands it to the owner's command path with `bFlag`. False
    // without an owner or when the owner refuses.
    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool bFlag);
    uint32_t GetHandlerID() const { return m_dwHandlerId; }
    // The identity the handler presents (set before registration).
    void SetMonitorIdentification(const CMonitorIdentification& identification) {
        m_identification = identification;
    }

    // IMonitorHandler.
    const CMonitorIdentification* GetMonitorIdentification() override { return &m_identification; }
    uint32_t SetHandlerID(uint32_t dwHandlerId) override;
    void OnDeviceConfiguration(const CCaptureDeviceConfiguration&) override {}
    void OnDeviceStatus(const CCaptureDeviceStatus&) override {}
    void OnDeviceRules(const CCaptureDeviceRules&) override {}
    void OnDeviceStatusExtension(const CCaptureDeviceStatusExtension&) override {}
    bool IsMonitorMessageReady() override { return true; }
    void OnReservedNotification() override {}
    void OnMonitorMessage(const SMonitorMessage& message) override;
    void OnMediaPacket(SBinaryPacketFields*) override {}
    void OnPlaybackPacket(SBinaryPacketFields*) override {}
    void OnDeviceLocations(int32_t, const std::vector<SDeviceLocation>&) override {}
    void OnDeviceEvent(const SCaptureDeviceEvent&) override {}
    void OnBinaryRecord20(int32_t, uint8_t) override {}
    void OnBinaryRecord27(int32_t, int32_t) override {}
    void OnBatteryStatus(const SBatteryInfo&) override {}
    void OnMediaRecordingStatus(uint32_t, const std::vector<SRecordingInfo>&) override {}
    void OnLocalRecordingStatus(const std::vector<SRecordingInfo>&) override {}
    void OnBinaryRecord31(int32_t, int32_t) override {}
    void OnPlaybackList(SBinaryPacketFields*) override {}
    void OnBinaryRecord36(const SType36Info&) override {}
    // Passed on as a text message of device 0.
    void OnMaintenanceError(const std::u16string& text) override { OnTextMessage(0, text); }
    void OnDeviceAccessLevel(int32_t, int32_t) override {}
    void OnReservedValue(int32_t) override {}
    void OnBinaryRecord43(SBinaryPacketFields*) override {}
    void OnBinaryRecord51(const SType51Info&) override {}
    // Packet type 34 goes to OnDevicePacket34, 66 to OnDevicePacket66; other types are dropped.
    void OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) override;
    void OnDeviceUrl(int32_t, const std::u16string&) override {}
    void OnDeviceDisconnection(int32_t) override {}
    void OnTextMessage(int32_t, const std::u16string&) override {}
    void OnMediaFilesList(const SMonitorMessage&) override {}
    void OnNodeConnection(const SMonitorMessage&) override {}
    void OnNodeDisconnection(const SMonitorMessage&) override {}
    void OnPlaybackInitialization(const SMonitorMessage&) override {}
    void OnDiagnosticInformation(int32_t, int32_t, const uint8_t*, int32_t) override {}
    void OnWebContent(int32_t, const uint8_t*, int32_t) override {}
    void OnDynamicInputPortDefinition(int32_t, const std::u16string&, int32_t, int32_t) override {}
    void OnDynamicInputPortRemoved(int32_t, const std::u16string&) override {}
    void OnCallResponse(int32_t, bool) override {}
    void OnNewMediaSection(const SMonitorMessage&) override {}
    void OnMediaSectionNotFound(const SMonitorMessage&) override {}
    void OnAbstractPlaybackNotFound(const SMonitorMessage&) override {}
    void OnDeviceGeoFences(int32_t, const std::vector<SFence>&) override {}
    void OnDeviceStorageConditions(const SMonitorMessage&) override {}
    void OnDeviceRoutingStatistics(const SMonitorMessage&) override {}
    void OnClientNotice(const SMonitorMessage&) override {}
    void OnDevicePacket66(SBinaryPacketFields*) override {}
    void OnDevicePacket34(SBinaryPacketFields*) override {}
    void OnSelfImageUpdate(const SMonitorMessage&) override {}

  private:
    uint32_t m_dwHandlerId = 0;
    CMonitorIdentification m_identification;
    mutable CMutualExclusion m_mutexOwner;
    CStickyPtr<CMessagingProtocolManagement> m_pOwner;
};
