#pragma once
#include <cstdint>
#include <string>

#include "device/DeviceMessagingManager.h"

class CMessagingProtocolManagement;

// The relay manager as the local capture devices see it. The manager's own operations of the same
// names return what the server's callers need (bool results), so the device-side interface is served
// by this member object, which forwards every call to its manager.
//
// Counting: the bridge is part of the manager. AddRef and Release count the manager itself, so a
// device that holds the bridge keeps the manager alive, and the bridge lives exactly as long as the
// manager. Thread-safety: that of the manager's operations it forwards to.
class CDeviceMessagingBridge final : public IDeviceMessagingManager {
  public:
    explicit CDeviceMessagingBridge(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
    CDeviceMessagingBridge(const CDeviceMessagingBridge&) = delete;
    CDeviceMessagingBridge& operator=(const CDeviceMessagingBridge&) = delete;
    ~CDeviceMessagingBridge() override = default;

    int32_t AddRef() override;
    int32_t Release() override;

    void DistributeDeviceEvent(const SCaptureDeviceEvent& event) override;
    void DistributeDeviceStatus(const CCaptureDeviceStatus& status) override;
    void DistributeDeviceRules(const CCaptureDeviceRules& rules) override;
    // Returns 1 when the message was delivered or consumed, 0 when nobody took it.
    int32_t DistributeMonitorMessage(const SMonitorMessage& message, int32_t mode) override;
    bool GetRecordersStatus(CCaptureDeviceStatus& status) override;
    bool DistributeDevicePacketToRelevantMonitors(int32_t deviceId, SBinaryPacketFields* packet, int32_t kind,
                                                  bool reset) override;
    // Copies the answer into a pool packet of the manager and routes it to the monitors; the copy goes
    // back to the pool when it could not be sent.
    bool SendDevicePacketToMonitors(SBinaryPacketFields* packet) override;
    void SetMaxPlaybackDataSize(int32_t size) override;
    void InsertActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) override;
    void RemoveActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) override;
    void SetTimeServer(bool enabled, const std::string& serverUtf8) override;
    void SetTimeCheckCounter(int32_t value) override;
    void SetTimeFromServer(const std::u16string& timeText) override;
    int32_t GetStorageFunctionalState() override;
    int64_t GetStorageSize() override;
    IScheduler* GetScheduler() override;
    IScheduler* GetTaskScheduler() override;
    // Starts a client stream of the manager (defined with the client streams, ClientStreamOutput.cpp).
    IMediaOutputStream* StartStreamToServer(int32_t videoChannel, int32_t audioChannel,
                                            const std::string& nameUtf8, const std::u16string& address,
                                            const std::u16string& userName, const std::u16string& password,
                                            int32_t transportProtocol, int32_t deviceId,
                                            uintptr_t commandContextId) override;
    // The link-quality readings of the stream-rate adaptation, from the manager's media streams.
    bool GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status, int32_t* piRecorded,
                                             int32_t* piLive) override;
    bool GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status, uint32_t* pdwKept, uint32_t* pdwResent,
                                        uint32_t* pdwLost, bool reset) override;
    bool CollectMediaStreamCounters(int32_t deviceId, int32_t channelType, int32_t channelIndex, int32_t* piRecorded,
                                    int32_t* piLive) override;
    bool ReduceSendLimit(bool recordingPath, bool livePath, bool both) override;
    // The fullest output queue (0 to 1) among the monitors' conversations that watch the device; -1
    // when none does.
    double GetDeviceWorstReceiverQueueFraction(int32_t deviceId) override;
    // A packet of the manager's pool, and its way to the device's monitors (DistributeLocalDevicePacket).
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t type) override;
    bool DistributeLocalDevicePacket(SBinaryPacketFields* packet) override;
    int32_t PublishDeviceFile(IFilePublisherCB* pCallback, uint32_t cookie, const std::u16string& name,
                              const uint8_t* pData, int32_t length) override;
    void ForgetFilePublisher(IFilePublisherCB* pCallback) override;

  private:
    CMessagingProtocolManagement* const m_pManager;
};
