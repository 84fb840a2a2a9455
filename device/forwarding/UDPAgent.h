#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/TransportInterfaces.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceRules.h"

class INetworkConnectionsProvider;

// What selects a UDP agent: the forwarding rule number, the session value and the monitor list of the
// packets (type 65) that reach it.
struct SUDPAgentKey {
    uint32_t Rule = 0;
    uint32_t Session = 0;
    std::vector<uint32_t> Monitors;

    bool operator==(const SUDPAgentKey& other) const = default;
};

// The device side of one UDP forwarding tunnel: the monitor's datagrams (packets of type 65) go to
// the rule's address and port out of every local interface; the answers go back to the monitors as
// packets of type 66 that carry the tunnel's device id, rule number, session value and monitor list.
//
// Counted (MakeSticky); held by its collection, by the event router (one reference per listener) and
// by a running datagram event. One datagram at a time goes to the monitors (the answer packet is
// reused under the agent's lock); nothing is buffered. The idle counter is atomic: the scheduler's
// thread counts it up, the datagram threads reset it.
class CUDPAgent : public virtual ISticky {
  public:
    // `pRelay` is counted (may be null). `deviceId` and `key` fill the answers.
    CUDPAgent(IDeviceMessagingManager* pRelay, const SForwardingRule& rule, uint32_t deviceId,
              const SUDPAgentKey& key);
    ~CUDPAgent() override;
    CUDPAgent(const CUDPAgent&) = delete;
    CUDPAgent& operator=(const CUDPAgent&) = delete;

    // Opens one datagram listener (any local port) and its sender per network interface of the
    // provider, or one without interface when the provider has no list; each sender's target is the
    // rule's address and port. True when at least one receiver opened.
    bool SetupReceivers(INetworkConnectionsProvider* pProvider);
    // Sends `length` bytes to the target through every receiver, in order; resets the idle counter.
    void SendDatagram(const uint8_t* pData, int32_t length);
    // A datagram from the target (through the event router): relayed to the monitors as one packet
    // of type 66; resets the idle counter.
    void OnDatagram(const uint8_t* pData, int32_t length);
    // Closes every receiver (sender first, then listener). Safe more than once; datagrams that come
    // later are dropped.
    void Close();

    // Adds one idle tick and returns the new count.
    int32_t Tick() { return m_iIdle.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int32_t GetIdleCount() const { return m_iIdle.load(std::memory_order_acquire); }
    const SUDPAgentKey& GetKey() const { return m_key; }
    const SForwardingRule& GetRule() const { return m_rule; }
    size_t GetReceiverCount() const;
    // The local ports of the receivers (tests).
    std::vector<int32_t> GetReceiverPorts() const;

  private:
    struct SReceiver {
        CStickyPtr<IPacketsReceiver> Listener;
        CStickyPtr<IPacketsSender> Sender;
    };
    bool AddReceiver(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                     const char* szAddress);

    const CStickyPtr<IDeviceMessagingManager> m_pRelay;
    const SForwardingRule m_rule;
    const std::string m_targetAddress;  // the rule's address in UTF-8
    const uint32_t m_deviceId;
    const SUDPAgentKey m_key;
    std::atomic<int32_t> m_iIdle{0};
    std::atomic<bool> m_bClosed{false};

    mutable CMutualExclusion m_lock;  // guards the receivers
    std::vector<SReceiver> m_receivers;

    CMutualExclusion m_answerLock;  // guards the answer packet
    SBinaryPacketFields m_answer;
};
