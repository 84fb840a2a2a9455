/*
 * Carries datagrams both ways between a monitor relay and the target of a forwarding rule.
 * SetupReceivers opens listener and sender pairs; SendDatagram pushes a payload through all the
 * senders, and OnDatagram wraps an answer in a packet addressed by the agent's key. Both reset the
 * idle counter that the owner advances with Tick. The pairs and the reused answer packet have
 * separate locks, so sending doesn't wait for an answer being relayed.
 */
#include "device/forwarding/UDPAgent.h"

#include "device/forwarding/ForwardingEventRouter.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"

// Opens nothing yet; that is left to SetupReceivers. The address is converted once here and reused
// for each sender's target.
CUDPAgent::CUDPAgent(IDeviceMessagingManager* pRelay, const SForwardingRule& rule, uint32_t deviceId,
                     const SUDPAgentKey& key)
    : m_pRelay(pRelay),
      m_rule(rule),
      m_targetAddress(WideToUTF8(rule.Address)),
      m_deviceId(deviceId),
      m_key(key) {}

CUDPAgent::~CUDPAgent() {
    Close();
}

bool CUDPAgent::AddReceiver(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                            const char* szAddress) {
    uint32_t port = 0;
    CForwardingEventRouter& router = CForwardingEventRouter::Instance();
    CStickyPtr<IPacketsReceiver> listener =
        pProvider->CreateDatagramsListener(wszInterface, szAddress, &port, false, &router);
    if (!listener) return false;
    CStickyPtr<IPacketsSender> sender = listener->CreateSender();
    // Valid ports are 1 to 65535: with 0 or 65536 each interface fails here and SetupReceivers
    // returns false. What was opened is disconnected first.
    if (!sender || m_rule.PortNumber <= 0 || m_rule.PortNumber > 0xFFFF) {
        if (sender) sender->Disconnect();
        listener->Disconnect();
        return false;
    }
    sender->SetTarget(m_targetAddress.c_str(), true, false, static_cast<uint32_t>(m_rule.PortNumber));
    // Registered before it joins m_receivers; an answer arriving in between can still be relayed,
    // since OnDatagram doesn't read that list.
    router.RegisterReceiver(listener.Get(), this);
    CMutualExclusionLock lock(m_lock);
    m_receivers.push_back(SReceiver{listener, sender});
    return true;
}

bool CUDPAgent::SetupReceivers(INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("UDPA::SR");
    if (pProvider == nullptr) return false;
    INetworkInterfaces* interfaces = pProvider->GetNetworkInterfaces();
    if (interfaces == nullptr) {
        AddReceiver(pProvider, u"", "");
    } else {
        const int32_t count = interfaces->GetCount();
        for (int32_t i = 0; i < count; ++i) {
            std::u16string name;
            std::string address;
            {
                const SNetworkInterfaceEntry* entry = interfaces->GetEntry(i);
                if (entry == nullptr) continue;
                name = entry->m_wszName;
                address = entry->m_szAddress;
            }
            // A failing interface doesn't stop the rest: of three with one failure, two receivers
            // remain and setup succeeds. An empty interface list opens none and fails.
            AddReceiver(pProvider, name.c_str(), address.c_str());
        }
    }
    return GetReceiverCount() > 0;
}

size_t CUDPAgent::GetReceiverCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_receivers.size();
}

std::vector<int32_t> CUDPAgent::GetReceiverPorts() const {
    CMutualExclusionLock lock(m_lock);
    std::vector<int32_t> ports;
    for (const auto& receiver : m_receivers) ports.push_back(receiver.Listener->GetPort());
    return ports;
}

void CUDPAgent::SendDatagram(const uint8_t* pData, int32_t length) {
    TRACE_FRAME("UDPA::SD");
    // Reset before the payload check, so an empty packet sends nothing yet still postpones the
    // idle timeout.
    m_iIdle.store(0, std::memory_order_release);
    if (pData == nullptr || length <= 0) return;
    // Counted copies let the sends run without m_lock and keep the senders alive if Close empties
    // the list meanwhile.
    std::vector<CStickyPtr<IPacketsSender>> senders;
    {
        CMutualExclusionLock lock(m_lock);
        for (const auto& receiver : m_receivers) senders.push_back(receiver.Sender);
    }
    for (auto& sender : senders) sender->Send(pData, length, nullptr, 0);
}

void CUDPAgent::OnDatagram(const uint8_t* pData, int32_t length) {
    TRACE_FRAME("UDPA::PP");
    if (m_bClosed.load(std::memory_order_acquire) || pData == nullptr || length <= 0) return;
    m_iIdle.store(0, std::memory_order_release);
    if (!m_pRelay) return;
    CMutualExclusionLock lock(m_answerLock);
    m_answer.ResetFields();
    m_answer.m_bptPacketType = bptForwardedFromDevice;
    m_answer.DeviceID = m_deviceId;
    // Mirrors the key ForwardPacket took from the request: Channel 3 and FileID 17 come back as
    // the same two values.
    m_answer.Channel = m_key.Rule;
    m_answer.FileID = m_key.Session;
    m_answer.m_vItems = m_key.Monitors;
    m_answer.m_pPayloadPtr = pData;
    m_answer.m_iPayloadLength = static_cast<uint32_t>(length);
    if (!m_answer.CreatePacketFromInfo()) return;
    m_pRelay->SendDevicePacketToMonitors(&m_answer);
    // The datagram lives in the listener's buffer: the packet never keeps a pointer into it.
    m_answer.m_pPayloadPtr = nullptr;
    m_answer.m_iPayloadLength = 0;
}

void CUDPAgent::Close() {
    if (m_bClosed.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<SReceiver> receivers;
    {
        CMutualExclusionLock lock(m_lock);
        // After the swap, later SendDatagram calls find no sender, and the teardown below runs
        // without m_lock.
        receivers.swap(m_receivers);
    }
    CForwardingEventRouter& router = CForwardingEventRouter::Instance();
    for (auto& receiver : receivers) {
        router.UnregisterReceiver(receiver.Listener.Get());
        receiver.Sender->Disconnect();
        receiver.Listener->Disconnect();
    }
}
