#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/MessagingProtocolManager.h"
#include "foundation/Scheduler.h"
#include "network/TransportInterfaces.h"
#include "records/XMLAble.h"

// The relay manager as a connection context sees it, recording every message handed to it. The test
// owns it: AddRef/Release only count. Handler calls may come from a polling thread; the readers return
// copies.
class FakeMessagingManager : public IMessagingProtocolManager {
  public:
    struct SCall {
        std::string handler;  // the handler's name without "Handle"
        std::u16string element;
        std::u16string type;  // "qvx:Type", when present
        CMessagingConnectionContext* context = nullptr;
        std::string attachment;  // what ReadData gave, when `readAttachment` is set
        std::string data;        // the buffer's data block as handed over, when `keepData` is set
    };

    FakeMessagingManager() : scheduler(MakeSticky<CScheduler>()) {}

    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    bool AllowsInsecureConversations() override { return allowInsecure; }
    bool AllowsSSL() override { return allowSSL; }
    bool IsStopping() override { return stopping; }
    bool IsClientMonitorMessageReady() override { return clientMonitorMessageReady; }
    IScheduler* GetScheduler() override { return scheduler.Get(); }
    IConnectionProtocolManagement* GetConnectionEventReceiver() override { return eventReceiver; }
    bool HandleConnectionTermination(CMessagingConnectionContext*) override {
        ++terminations;
        return true;
    }

    bool BuildApplicationIdentityMessage(CMessagingConnectionContext*, std::string* pText) override {
        *pText = identityMessage;
        return !identityMessage.empty();
    }
    bool BuildConnectionMessages(CMessagingConnectionContext*, std::vector<std::string>* pTexts) override {
        pTexts->insert(pTexts->end(), connectionMessages.begin(), connectionMessages.end());
        return true;
    }
    bool BuildConnectionMessagesForDevice(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                          CMessagingConnectionContext*) override {
        if (static_cast<uint32_t>(iDeviceId) == unknownDevice) return false;
        pTexts->push_back(XmlDevice(static_cast<uint32_t>(iDeviceId)));
        if (onDeviceBuilt) onDeviceBuilt(static_cast<uint32_t>(iDeviceId));
        return true;
    }
    bool PrepareMessageText(IXMLAble&, std::string* pText) override {
        *pText = preparedMessage;
        return !preparedMessage.empty();
    }
    bool IsDeviceAccessAllowed(int32_t, CMessagingConnectionContext*, int32_t iLevel) override {
        ++accessQuestions;
        return iLevel <= accessLevel;
    }
    int32_t GetDeviceAccessLevel(int32_t, CMessagingConnectionContext*) override { return accessLevel; }
    CStickyPtr<IPacketsSender> OpenPacketsReceiver(INetworkConnectionsProvider*, const char*, uint32_t) override {
        return packetsSender;
    }
    IBinaryPacketSource* GetBinaryPacketSource() override { return packetSource; }
    uint32_t GetPacketStreamWindow() override { return 64; }
    bool LogsTLSHandshakeData() override { return false; }

    // The device connection message the double builds for `dwDeviceId`.
    static std::string XmlDevice(uint32_t dwDeviceId) {
        return "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceConfig qvx:Type=\"" +
               std::to_string(dwDeviceId) + "\"/></qvx:Message>";
    }

    void HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("CaptureDeviceConfigMessage", c, b);
    }
    void HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("CaptureDeviceStatusMessage", c, b);
    }
    void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* c,
                                                   SMessageBuffer* b) override {
        Record("CaptureDeviceStatusExtensionMessage", c, b);
    }
    void HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("CaptureDeviceRulesMessage", c, b);
    }
    void HandleCaptureDeviceEvent(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("CaptureDeviceEvent", c, b);
    }
    void HandleMonitorIdentificationMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("MonitorIdentificationMessage", c, b);
    }
    void HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("CaptureDeviceCommandMessage", c, b);
    }
    void HandleMonitorMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("MonitorMessage", c, b);
    }
    void HandleMaintenanceMessage(CMessagingConnectionContext* c, SMessageBuffer* b) override {
        Record("MaintenanceMessage", c, b);
        if (disconnectOnMaintenance) c->Disconnect();
    }

    // Push messages the conversations handed over (EnqueueFCMDataMessage), refused while
    // `pushAccepts` is false.
    struct SPushMessage {
        std::string application;
        std::string token;
        std::string bytes;
    };
    bool EnqueueFCMDataMessage(const std::string& strApplication, const std::string& strToken,
                               const void* pData, int32_t iLength) override {
        if (!pushAccepts) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        pushMessages.push_back({strApplication, strToken,
                                std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength))});
        return true;
    }
    std::vector<SPushMessage> PushMessages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pushMessages;
    }

    // The starts of large device configurations asked about, in order; admitted while
    // `admitDeviceLogins` (the device then counts as admitted with id 7).
    bool AdmitDeviceLoginStart(CMessagingConnectionContext* pContext, const std::string& strStart) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        deviceLoginStarts.push_back(strStart);
        if (!admitDeviceLogins.load()) return false;
        pContext->NoteDeviceLoginAdmitted(7);
        return true;
    }
    std::vector<std::string> DeviceLoginStarts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return deviceLoginStarts;
    }

    std::vector<SCall> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t CallCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

    CStickyPtr<CScheduler> scheduler;
    // Set by the test, read by the polling thread: atomic, since the test's only ordering with that
    // thread runs through the kernel (a peer's connection), which ThreadSanitizer cannot see.
    std::atomic<bool> allowInsecure{true};
    std::atomic<bool> allowSSL{true};
    std::atomic<bool> stopping{false};
    std::atomic<bool> clientMonitorMessageReady{false};
    std::atomic<bool> readAttachment{false};
    std::atomic<bool> keepData{false};
    std::atomic<bool> disconnectOnMaintenance{false};
    std::atomic<int> handleDelayUs{0};  // each handled message takes this long (a busy manager)
    std::atomic<int> terminations{0};
    std::atomic<int> accessQuestions{0};
    int32_t accessLevel = 0;
    uint32_t unknownDevice = 0xFFFFFFFF;  // BuildConnectionMessagesForDevice fails for this id
    // Called by BuildConnectionMessagesForDevice once a device's messages are built (before they are
    // sent): what another thread may do in that moment.
    std::function<void(uint32_t)> onDeviceBuilt;
    std::string identityMessage;
    std::vector<std::string> connectionMessages;
    std::string preparedMessage;
    CStickyPtr<IPacketsSender> packetsSender;
    IBinaryPacketSource* packetSource = nullptr;
    IConnectionProtocolManagement* eventReceiver = nullptr;  // of the conversations a context reconnects
    std::atomic<int> refs{0};
    std::atomic<bool> pushAccepts{true};
    std::vector<SPushMessage> pushMessages;  // m_mutex
    std::atomic<bool> admitDeviceLogins{true};
    std::vector<std::string> deviceLoginStarts;  // m_mutex

  private:
    void Record(const char* handler, CMessagingConnectionContext* context, SMessageBuffer* buffer) {
        if (const int delayUs = handleDelayUs.load(); delayUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        SCall call;
        call.handler = handler;
        call.context = context;
        buffer->xmlCurrentElement.GetName(call.element);
        buffer->xmlCurrentElement.GetAttribute(u"qvx:Type", call.type);
        if (keepData && buffer->mbData.GetData() != nullptr)
            call.data.assign(reinterpret_cast<const char*>(buffer->mbData.GetData()), buffer->dwDataLength);
        if (readAttachment) {
            char data[256];
            const int32_t n = context->ReadData(buffer, data, sizeof(data));
            call.attachment.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<SCall> m_calls;
};
