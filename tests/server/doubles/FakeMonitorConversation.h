#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "records/BinaryPacketFields.h"
#include "server/channels/MonitorChannel.h"

// A monitor conversation whose answers the test sets. Counted but never deleted by its holders: the
// test owns it. Thread-safe: the flags are atomics and the records are guarded.
class FakeMonitorConversation : public IMonitorConversation {
  public:
    explicit FakeMonitorConversation(EConversationClass eClass = EConversationClass::Remote)
        : m_eClass(eClass) {}

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    CMessagingConnectionContext* GetContext() override { return nullptr; }
    EConversationClass GetConversationClass() override { return m_eClass.load(); }
    bool IsServerSide() override { return m_eClass.load() != EConversationClass::Operator; }
    bool IsRelayEnabled() override { return bRelay.load(); }
    bool IsDirectConnectionMode() override { return bDirect.load(); }
    bool IsMonitorMessageReady() override { return bReady.load(); }
    bool CanSendFileData() override { return bCanSendFileData.load(); }
    int32_t QueueDeviceToSend(uint32_t dwDeviceId) override {
        std::lock_guard lock(m_mutex);
        if (m_sent.count(dwDeviceId) != 0) return 0;
        if (!m_queued.insert(dwDeviceId).second) return 3;
        return 2;
    }
    bool SendMessageByFormat(const void* pData, int32_t iLength, uint32_t dwSendClass) override {
        std::lock_guard lock(m_mutex);
        messages.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        sendClasses.push_back(dwSendClass);
        return bAcceptSends.load();
    }
    // Records which shared text it was given, then takes its bytes as SendMessageByFormat does.
    bool SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwSendClass) override {
        {
            std::lock_guard lock(m_mutex);
            sharedTexts.push_back(pText);
        }
        return SendMessageByFormat(pText->GetBytes(), pText->GetLength(), dwSendClass);
    }
    // Records how many texts came together; with bOneSendPerBatch (as an XML conversation) takes them
    // as one shared send of all their bytes, all or none, else each as the interface's default does.
    int32_t SendSharedMessagesByFormat(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                       uint32_t dwSendClass) override {
        {
            std::lock_guard lock(m_mutex);
            batchSizes.push_back(iCount);
        }
        if (!bOneSendPerBatch.load())
            return IMonitorConversation::SendSharedMessagesByFormat(pTexts, piEnds, iCount, dwSendClass);
        return SendSharedMessageByFormat(pTexts, dwSendClass) ? iCount : 0;
    }
    bool SendDevicePacket(SBinaryPacketFields* pPacket) override {
        if (!bCanSendFileData.load()) return false;
        std::lock_guard lock(m_mutex);
        packets.push_back(pPacket);
        return true;
    }

    void SetClass(EConversationClass eClass) { m_eClass = eClass; }
    // Marks the device as already sent on this conversation.
    void MarkDeviceSent(uint32_t dwDeviceId) {
        std::lock_guard lock(m_mutex);
        m_sent.insert(dwDeviceId);
    }
    bool IsDeviceQueued(uint32_t dwDeviceId) {
        std::lock_guard lock(m_mutex);
        return m_queued.count(dwDeviceId) != 0;
    }
    size_t MessageCount() {
        std::lock_guard lock(m_mutex);
        return messages.size();
    }
    int32_t RefCount() const { return m_iRefs.load(); }

    std::atomic<bool> bRelay{true};
    std::atomic<bool> bDirect{false};
    std::atomic<bool> bReady{true};
    std::atomic<bool> bCanSendFileData{true};
    std::atomic<bool> bAcceptSends{true};
    std::atomic<bool> bOneSendPerBatch{false};
    std::vector<std::string> messages;
    std::vector<uint32_t> sendClasses;
    std::vector<const ISharedBytes*> sharedTexts;  // the shared texts among the messages, in order
    std::vector<int32_t> batchSizes;               // the texts of each SendSharedMessagesByFormat
    std::vector<SBinaryPacketFields*> packets;

  private:
    std::atomic<EConversationClass> m_eClass;
    std::atomic<int32_t> m_iRefs{0};
    std::mutex m_mutex;
    std::set<uint32_t> m_sent;
    std::set<uint32_t> m_queued;
};

// A device reached through a set of conversations; the first is its default. It keeps itself as a
// counted copy of its id and conversations (TFakeMonitoredDevice<IKeptMonitoredDevice>) when bKeepable.
template <class TBase = IMonitoredDevice>
class TFakeMonitoredDevice : public TBase {
  public:
    explicit TFakeMonitoredDevice(int32_t iDeviceId, std::vector<IMonitorConversation*> through = {})
        : conversations(std::move(through)), m_iDeviceId(iDeviceId) {}
    int32_t GetMonitoredDeviceId() override { return m_iDeviceId; }
    bool IsConnectedThrough(IMonitorConversation* pConversation) override {
        for (IMonitorConversation* p : conversations)
            if (p == pConversation) return true;
        return false;
    }
    IMonitorConversation* GetDefaultConversation(CStickyPtr<IMonitorConversation>& holder) override {
        holder = conversations.empty() ? nullptr : conversations.front();
        return holder.Get();
    }
    IKeptMonitoredDevice* KeepMonitoredDevice(CStickyPtr<IKeptMonitoredDevice>& holder) override {
        holder = nullptr;
        if (bKeepable) {
            holder = MakeSticky<TFakeMonitoredDevice<IKeptMonitoredDevice>>(m_iDeviceId, conversations);
            ++iKept;
        }
        return holder.Get();
    }
    std::vector<IMonitorConversation*> conversations;
    bool bKeepable = true;
    int32_t iKept = 0;

  private:
    int32_t m_iDeviceId;
};

using FakeMonitoredDevice = TFakeMonitoredDevice<>;

// Records the host calls.
class FakeMonitorChannelHost : public IMonitorChannelHost {
  public:
    bool SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command, bool bSendFlag) override;
    void ConnectPeers(IMonitorConversation* pFirst, IMonitorConversation* pSecond) override {
        peers.emplace_back(pFirst, pSecond);
    }
    struct SCommand {
        int32_t iType;
        int32_t iDeviceId;
        bool bEnable;
        bool bSendFlag;
    };
    std::vector<SCommand> commands;
    std::vector<std::pair<IMonitorConversation*, IMonitorConversation*>> peers;
};

#include "records/CaptureDeviceCommand.h"

inline bool FakeMonitorChannelHost::SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command,
                                                                     bool bSendFlag) {
    commands.push_back(SCommand{command.Type, command.DeviceID, command.Enable, bSendFlag});
    return true;
}
