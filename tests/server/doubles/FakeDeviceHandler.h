/*
 * Stands in for a capture device in tests: the getters hand out records that the test fills in
 * directly, and a few notifications leave a count or a last value to check. The other calls do
 * nothing.
 */
#pragma once
#include <atomic>
#include <vector>

#include "device/CaptureDeviceHandler.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"

// A local capture device with records the test fills, counting the notifications it receives. Made
// with MakeSticky; records are written before the object is shared.
class FakeDeviceHandler : public ICaptureDeviceHandler {
  public:
    // The three records that get the id here agree from the start; extension and fences are left
    // for the test to fill.
    explicit FakeDeviceHandler(int32_t iDeviceId) {
        configuration.DeviceID = iDeviceId;
        status.DeviceID = iDeviceId;
        rules.DeviceID = iDeviceId;
    }
    // The getters return the address of a member, so the result is never null, shows later edits
    // and lives only as long as the handler.
    const CCaptureDeviceConfiguration* GetConfiguration() override { return &configuration; }
    const CCaptureDeviceStatus* GetStatus() override { return &status; }
    const CCaptureDeviceRules* GetRules() override { return &rules; }
    const CCaptureDeviceStatusExtension* GetStatusExtension() override { return &extension; }
    const std::vector<SFence>* GetInformationList() override { return &fences; }
    void HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand*) override {}
    void NotifyStatusChange(bool bState) override {
        ++statusChanges;
        lastState = bState;
    }
    void HandleOutgoingMedia(const SMediaPacketInfo*) override {}
    void OnChannelEvent(int32_t, int32_t, int32_t, bool) override {}
    void CountIncomingPacket() override { ++incomingPackets; }
    void HandleStorageFunctionalState(int32_t iState) override { storageState = iState; }
    void HandleBinaryPacket(SBinaryPacketFields*) override {}
    void Terminate() override {}

    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    std::vector<SFence> fences;
    // Atomic because notifications may come from other threads, unlike the plain records above.
    std::atomic<int32_t> statusChanges{0};
    std::atomic<bool> lastState{false};
    std::atomic<int32_t> incomingPackets{0};
    // Starts at -1, so a reported state of 0 can be told from no report.
    std::atomic<int32_t> storageState{-1};
};
