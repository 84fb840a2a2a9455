#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "media/MediaStreamStatistics.h"
#include "recording/MediaRecordersHost.h"
#include "server/monitor/MonitorBehaviorBase.h"

class CMediaRecordersCollection;
class IHasCaptureDeviceInformation;
class CMessagingProtocolManagement;

// Joins the media recorders collection (recording/, which knows nothing of the server) to the
// messaging protocol manager: it serves the collection's host interface from the manager (device
// records, codec headers of the live streams, the server clock, commands, schedulers, storage state)
// and, as one of the manager's monitor handlers, hands the collection the device news it reacts to
// (media packets, statuses, events, disconnections, fences).
//
// For a device reached over the network the recorders are one target (kind 0, the adapter's handler id)
// of the device's media streams: their stream commands join and leave the streams, the device is asked
// to start a channel when its stream gets its first target and to stop it after the last one, and the
// streams hand the recorders the device's packets, which are filed on the storage scheduler. A device
// that comes back after a disconnection is asked again for the channels whose streams still have
// targets. Local devices get the recorders' commands directly.
//
// Created as AutoDeleteThreadObjectImpl; the manager holds it from Initialize to ReleaseAllResources,
// where Detach cuts both links. Any thread; the manager pointer is read under the adapter's lock.
class CRecorderManagerAdapter : public IMediaRecordersHost, public CMonitorBehaviorBase {
  public:
    explicit CRecorderManagerAdapter(CMessagingProtocolManagement* pManager);
    ~CRecorderManagerAdapter() override;

    // Sets the collection the notifications go to (counted).
    void SetCollection(CMediaRecordersCollection* pCollection);
    // Forgets the manager and the collection; later calls do nothing.
    void Detach();
    // A local device that joins the server: the manual recordings its status lists resume. Returns how
    // many started.
    int32_t ResumeLocalDeviceRecordings(IHasCaptureDeviceInformation* pDevice);

    // IMediaRecordersHost.
    int32_t GetMP4StreamHeader(int32_t deviceId, int32_t channelType, int32_t channelIndex,
                               int32_t streamIndex, CMemBlockPtr& header, bool& headerKnown) override;
    bool GetDeviceRecords(int32_t deviceId, CCaptureDeviceConfiguration* pConfiguration,
                          CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules) override;
    bool IsLocalRecordingDevice(int32_t deviceId) override;
    void GetRecordingLocalTime(SDateTime* pTime) override;
    IXMLLogger* GetRecordingLogger() override;
    bool SendRecorderCommand(SCaptureDeviceCommand& command) override;
    void ReportRecordingStateChange(bool manual) override;
    IScheduler* GetRecordingTaskScheduler() override;
    IScheduler* GetRecordingStorageScheduler() override;
    int32_t GetStorageState() override;
    void SetStorageState(int32_t state) override;
    bool GetDeviceStatusExtension(int32_t deviceId, CCaptureDeviceStatusExtension* pExtension) override;
    bool GetDeviceFences(int32_t deviceId, std::vector<SFence>* pFences) override;
    bool HasDeviceLocation(int32_t deviceId) override;
    void ReleaseRecordedChannel(int32_t deviceId, int32_t mediaType, int32_t index) override;

    // IMonitorHandler notifications the recorders react to.
    void OnDeviceStatus(const CCaptureDeviceStatus& status) override;
    void OnMediaPacket(SBinaryPacketFields* pPacket) override;
    void OnDeviceEvent(const SCaptureDeviceEvent& event) override;
    void OnDeviceDisconnection(int32_t iDeviceId) override;
    void OnDeviceGeoFences(int32_t iDeviceId, const std::vector<SFence>& fences) override;
    // A device's locations: their flags are the change mask (0x100: the device's first location).
    void OnDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations) override;
    // A dynamic input port defined, changed or removed: the device's alarm recording is weighed again.
    void OnDynamicInputPortDefinition(int32_t iDeviceId, const std::u16string& name, int32_t iFirst,
                                      int32_t iSecond) override;
    void OnDynamicInputPortRemoved(int32_t iDeviceId, const std::u16string& name) override;

  private:
    static constexpr size_t kMaxAwayDevices = 65536;  // devices remembered as away at once

    CStickyPtr<CMediaRecordersCollection> Collection();
    // The recorders as a target of a device's streams.
    SMediaStreamTarget RecorderTarget();

    CMutualExclusion m_mutex;
    CMessagingProtocolManagement* m_pManager;
    CStickyPtr<CMediaRecordersCollection> m_pCollection;
    std::set<int32_t> m_awayDevices;  // network devices disconnected since their last status
};
