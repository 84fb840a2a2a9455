/*
 * Acts as a monitor handler that logs which notifications arrive instead of handling them. Nearly
 * every override passes its own name to Record, which appends it to a guarded list, runs the
 * test's onCall hook and keeps busy set meanwhile; tests read the list through Calls or CallCount.
 * The static members outlive the instances, so a test can check after the last release whether
 * handlers were destroyed, and whether that happened during a Record.
 */
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/collections/MonitorHandler.h"

// A monitor handler that records the name of every notification it receives, in order. Made with
// MakeSticky; `alive` counts live instances; `calls` is guarded by a mutex. `busy` is set while a
// notification runs, so a test can see that a handler is never destroyed in the middle of one.
// Most notifications record only their name, so their parameters go unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class FakeMonitorHandler : public IMonitorHandler {
  public:
    // Static and inline, so all files that include this header share one counter. It also spans
    // tests in the same process, so leftover instances from one test show up in the next.
    static inline std::atomic<int32_t> alive{0};
    FakeMonitorHandler() { ++alive; }
    // Runs on whichever thread drops the last reference. Finding busy set means that Record is
    // still at work on this object, for example inside an onCall hook.
    ~FakeMonitorHandler() override {
        if (busy.load()) destroyedWhileBusy = true;
        --alive;
    }
    // Kept outside the instance, because the test reads it once the handler is gone. Nothing here
    // sets it back to false, so one hit stays visible to later tests in the process.
    static inline std::atomic<bool> destroyedWhileBusy{false};

    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on recording.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Cheaper than Calls for a test that polls until a number of notifications has arrived, since
    // no strings are copied.
    size_t CallCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

    // Code under test that asks this handler for its identification gets null.
    const CMonitorIdentification* GetMonitorIdentification() override { return nullptr; }
    // Accepts the proposed id unchanged and is not logged, so registering a handler adds nothing
    // to Calls.
    uint32_t SetHandlerID(uint32_t dwHandlerId) override {
        handlerId = dwHandlerId;
        return dwHandlerId;
    }
    void OnDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) override {
        Record("OnDeviceConfiguration");
    }
    void OnDeviceStatus(const CCaptureDeviceStatus& status) override { Record("OnDeviceStatus"); }
    void OnDeviceRules(const CCaptureDeviceRules& rules) override { Record("OnDeviceRules"); }
    void OnDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) override {
        Record("OnDeviceStatusExtension");
    }
    // Always ready, so this handler never gives a reason to hold messages back; the query is not
    // logged either.
    bool IsMonitorMessageReady() override { return true; }
    void OnReservedNotification() override { Record("OnReservedNotification"); }
    // The name is in the list, and onCall has already run, before onMonitorMessage is called. A
    // hook that reads Calls therefore finds this notification included.
    void OnMonitorMessage(const SMonitorMessage& message) override {
        Record("OnMonitorMessage");
        if (onMonitorMessage) onMonitorMessage();
    }
    // The pointer is neither read nor kept, so a test may pass null, and the packet need not
    // outlive the call. The same holds for the other packet overrides.
    void OnMediaPacket(SBinaryPacketFields* pPacket) override { Record("OnMediaPacket"); }
    void OnPlaybackPacket(SBinaryPacketFields* pPacket) override { Record("OnPlaybackPacket"); }
    void OnDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations) override {
        Record("OnDeviceLocations");
    }
    void OnDeviceEvent(const SCaptureDeviceEvent& event) override { Record("OnDeviceEvent"); }
    void OnBinaryRecord20(int32_t iDeviceId, uint8_t uchFlag) override { Record("OnBinaryRecord20"); }
    void OnBinaryRecord27(int32_t iFirst, int32_t iSecond) override { Record("OnBinaryRecord27"); }
    void OnBatteryStatus(const SBatteryInfo& battery) override { Record("OnBatteryStatus"); }
    void OnMediaRecordingStatus(uint32_t dwContextId,
                                const std::vector<SRecordingInfo>& recordings) override {
        Record("OnMediaRecordingStatus");
    }
    void OnLocalRecordingStatus(const std::vector<SRecordingInfo>& recordings) override {
        Record("OnLocalRecordingStatus");
    }
    void OnBinaryRecord31(int32_t iDeviceId, int32_t iValue) override { Record("OnBinaryRecord31"); }
    void OnPlaybackList(SBinaryPacketFields* pPacket) override { Record("OnPlaybackList"); }
    void OnBinaryRecord36(const SType36Info& record) override { Record("OnBinaryRecord36"); }
    void OnMaintenanceError(const std::u16string& text) override { Record("OnMaintenanceError"); }
    void OnDeviceAccessLevel(int32_t iDeviceId, int32_t iAccessLevel) override {
        Record("OnDeviceAccessLevel");
    }
    void OnReservedValue(int32_t iValue) override { Record("OnReservedValue"); }
    void OnBinaryRecord43(SBinaryPacketFields* pPacket) override { Record("OnBinaryRecord43"); }
    void OnBinaryRecord51(const SType51Info& record) override { Record("OnBinaryRecord51"); }
    void OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) override { Record("OnDeviceBinaryPacket"); }
    void OnDeviceUrl(int32_t iDeviceId, const std::u16string& address) override { Record("OnDeviceUrl"); }
    void OnDeviceDisconnection(int32_t iDeviceId) override { Record("OnDeviceDisconnection"); }
    void OnTextMessage(int32_t iDeviceId, const std::u16string& text) override { Record("OnTextMessage"); }
    void OnMediaFilesList(const SMonitorMessage& message) override { Record("OnMediaFilesList"); }
    void OnNodeConnection(const SMonitorMessage& message) override { Record("OnNodeConnection"); }
    void OnNodeDisconnection(const SMonitorMessage& message) override { Record("OnNodeDisconnection"); }
    void OnPlaybackInitialization(const SMonitorMessage& message) override {
        Record("OnPlaybackInitialization");
    }
    // The bytes are not copied; a test that cares about the content needs a different double.
    void OnDiagnosticInformation(int32_t iDeviceId, int32_t iIndex, const uint8_t* pData,
                                 int32_t iSize) override {
        Record("OnDiagnosticInformation");
    }
    void OnWebContent(int32_t iReceiveToken, const uint8_t* pData, int32_t iSize) override {
        Record("OnWebContent");
    }
    void OnDynamicInputPortDefinition(int32_t iDeviceId, const std::u16string& name, int32_t iFirst,
                                      int32_t iSecond) override {
        Record("OnDynamicInputPortDefinition");
    }
    void OnDynamicInputPortRemoved(int32_t iDeviceId, const std::u16string& name) override {
        Record("OnDynamicInputPortRemoved");
    }
    void OnCallResponse(int32_t iDeviceId, bool bEnable) override { Record("OnCallResponse"); }
    void OnNewMediaSection(const SMonitorMessage& message) override { Record("OnNewMediaSection"); }
    void OnMediaSectionNotFound(const SMonitorMessage& message) override { Record("OnMediaSectionNotFound"); }
    void OnAbstractPlaybackNotFound(const SMonitorMessage& message) override {
        Record("OnAbstractPlaybackNotFound");
    }
    void OnDeviceGeoFences(int32_t iDeviceId, const std::vector<SFence>& fences) override {
        Record("OnDeviceGeoFences");
    }
    void OnDeviceStorageConditions(const SMonitorMessage& message) override {
        Record("OnDeviceStorageConditions");
    }
    void OnDeviceRoutingStatistics(const SMonitorMessage& message) override {
        Record("OnDeviceRoutingStatistics");
    }
    void OnClientNotice(const SMonitorMessage& message) override { Record("OnClientNotice"); }
    void OnDevicePacket66(SBinaryPacketFields* pPacket) override { Record("OnDevicePacket66"); }
    void OnDevicePacket34(SBinaryPacketFields* pPacket) override { Record("OnDevicePacket34"); }
    void OnSelfImageUpdate(const SMonitorMessage& message) override { Record("OnSelfImageUpdate"); }

    // Holds the last id given to SetHandlerID, and 0 before that.
    std::atomic<uint32_t> handlerId{0};
    std::atomic<bool> busy{false};
    // Runs for OnMonitorMessage only, whereas onCall runs for each notification that goes through
    // Record. Neither hook is guarded, so set them before the handler can receive calls; an empty
    // one is skipped.
    std::function<void()> onMonitorMessage;
    std::function<void()> onCall;

  private:
    void Record(const char* name) {
        // Set before the name is stored, so a test that sees a new entry while its hook still
        // blocks can rely on busy being true.
        busy = true;
        {
            // The inner scope releases the lock before the hook runs. std::mutex is not recursive,
            // so a hook calling Calls or CallCount would otherwise block on its own thread. In the
            // first notification such a hook gets a CallCount of 1.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.emplace_back(name);
        }
        // A hook that waits here holds the notification open, which gives another thread time to
        // remove the handler.
        if (onCall) onCall();
        busy = false;
    }
    std::mutex m_mutex;
    // Repeated names are kept, and calls from several threads appear in the order in which they
    // took the lock.
    std::vector<std::string> m_calls;
};
#pragma GCC diagnostic pop
