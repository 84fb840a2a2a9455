#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Sticky.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMonitorIdentification;
struct SBatteryInfo;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SDeviceLocation;
struct SFence;
struct SMonitorMessage;
struct SRecordingInfo;
struct SType36Info;
struct SType51Info;

// A receiver of the relay server's device news and monitor messages inside the process (the media
// recorders collection, the device-interface web extension, ...). The manager reaches every one
// through the monitor handlers vector. Counted. A monitor channel (a logged-in user) is not one.
//
// Records and packets are the caller's: valid during the call only, never kept. Calls come from the
// relay core's polling threads and from local devices' threads; a handler guards its own state and
// must not call back into the monitor handlers vector that called it.
class IMonitorHandler : public virtual ISticky {
  public:
    // The handler's monitor identity (user name and password), owned by the handler.
    virtual const CMonitorIdentification* GetMonitorIdentification() = 0;
    // Stores the id under which the handlers vector knows the handler; returns it.
    virtual uint32_t SetHandlerID(uint32_t dwHandlerId) = 0;

    virtual void OnDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) = 0;
    virtual void OnDeviceStatus(const CCaptureDeviceStatus& status) = 0;
    virtual void OnDeviceRules(const CCaptureDeviceRules& rules) = 0;
    virtual void OnDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) = 0;
    // Whether the handler takes monitor messages now (true in the default behaviour).
    virtual bool IsMonitorMessageReady() = 0;
    // Kept for the interface's order; no caller in this system.
    virtual void OnReservedNotification() = 0;
    virtual void OnMonitorMessage(const SMonitorMessage& message) = 0;
    virtual void OnMediaPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void OnPlaybackPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void OnDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations) = 0;
    virtual void OnDeviceEvent(const SCaptureDeviceEvent& event) = 0;
    // Binary packet type 20: the device id and one flag byte.
    virtual void OnBinaryRecord20(int32_t iDeviceId, uint8_t uchFlag) = 0;
    // Binary packet type 27: two values.
    virtual void OnBinaryRecord27(int32_t iFirst, int32_t iSecond) = 0;
    virtual void OnBatteryStatus(const SBatteryInfo& battery) = 0;
    // Maintenance "Media Recording Status" of the conversation `dwContextId`.
    virtual void OnMediaRecordingStatus(uint32_t dwContextId,
                                        const std::vector<SRecordingInfo>& recordings) = 0;
    virtual void OnLocalRecordingStatus(const std::vector<SRecordingInfo>& recordings) = 0;
    // Binary packet type 31: the device id and one value.
    virtual void OnBinaryRecord31(int32_t iDeviceId, int32_t iValue) = 0;
    virtual void OnPlaybackList(SBinaryPacketFields* pPacket) = 0;
    virtual void OnBinaryRecord36(const SType36Info& record) = 0;
    virtual void OnMaintenanceError(const std::u16string& text) = 0;
    virtual void OnDeviceAccessLevel(int32_t iDeviceId, int32_t iAccessLevel) = 0;
    // Kept for the interface's order; no caller in this system.
    virtual void OnReservedValue(int32_t iValue) = 0;
    // Binary packet type 43 (the packet carries the record).
    virtual void OnBinaryRecord43(SBinaryPacketFields* pPacket) = 0;
    virtual void OnBinaryRecord51(const SType51Info& record) = 0;
    virtual void OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) = 0;
    virtual void OnDeviceUrl(int32_t iDeviceId, const std::u16string& address) = 0;

    // The notifications a monitor message turns into (the default behaviour's dispatch).
    virtual void OnDeviceDisconnection(int32_t iDeviceId) = 0;
    virtual void OnTextMessage(int32_t iDeviceId, const std::u16string& text) = 0;
    virtual void OnMediaFilesList(const SMonitorMessage& message) = 0;
    virtual void OnNodeConnection(const SMonitorMessage& message) = 0;
    virtual void OnNodeDisconnection(const SMonitorMessage& message) = 0;
    virtual void OnPlaybackInitialization(const SMonitorMessage& message) = 0;
    virtual void OnDiagnosticInformation(int32_t iDeviceId, int32_t iIndex, const uint8_t* pData,
                                         int32_t iSize) = 0;
    virtual void OnWebContent(int32_t iReceiveToken, const uint8_t* pData, int32_t iSize) = 0;
    virtual void OnDynamicInputPortDefinition(int32_t iDeviceId, const std::u16string& name, int32_t iFirst,
                                              int32_t iSecond) = 0;
    virtual void OnDynamicInputPortRemoved(int32_t iDeviceId, const std::u16string& name) = 0;
    virtual void OnCallResponse(int32_t iDeviceId, bool bEnable) = 0;
    virtual void OnNewMediaSection(const SMonitorMessage& message) = 0;
    virtual void OnMediaSectionNotFound(const SMonitorMessage& message) = 0;
    virtual void OnAbstractPlaybackNotFound(const SMonitorMessage& message) = 0;
    virtual void OnDeviceGeoFences(int32_t iDeviceId, const std::vector<SFence>& fences) = 0;
    virtual void OnDeviceStorageConditions(const SMonitorMessage& message) = 0;
    virtual void OnDeviceRoutingStatistics(const SMonitorMessage& message) = 0;
    virtual void OnClientNotice(const SMonitorMessage& message) = 0;
    virtual void OnDevicePacket66(SBinaryPacketFields* pPacket) = 0;
    virtual void OnDevicePacket34(SBinaryPacketFields* pPacket) = 0;
    virtual void OnSelfImageUpdate(const SMonitorMessage& message) = 0;
};
