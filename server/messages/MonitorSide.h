#pragma once
// The monitor side's members of the relay manager: the monitor channels map, the per-conversation
// monitor state and the streaming-application admissions. Private to the server's monitor files.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"

// What the monitor side keeps of one conversation. Counted: the conversation's monitor adapter and the
// manager's table share it. Every field is atomic: any thread.
class CConversationMonitorState : public virtual ISticky {
  public:
    std::atomic<bool> bRelay{true};   // the messages-enabled gate; true from the conversation's start
    std::atomic<bool> bReady{false};  // the first "Ready" acted
    std::atomic<bool> bRecordingStatusSent{false};
    std::atomic<bool> bOpenedForPeer{false};   // opened because a peer asked ("Start New Connections")
    std::atomic<int32_t> iRemoteMonitorId{0};  // given by a relay server above this one
    // A keep-alive time the peer asked for before it logged in (0: none); applied at its login.
    std::atomic<int32_t> iPendingDisconnectionTime{0};
    // "Send Features": the peer asked for this side's features; this side has features waiting for
    // that request.
    std::atomic<bool> bFeaturesRequested{false};
    std::atomic<bool> bSendFeaturesPending{false};
    // What the peer said of itself ("Ready", "Node Attributes") and of its recordings.
    CMutualExclusion mutexPeer;
    CMessagingProtocolManagement::SConversationPeer peer;  // guarded by mutexPeer
    bool bPeerKnown = false;                               // guarded by mutexPeer
};

// The manager as the monitor channels' host: their calls end through the manager's command path.
class CManagerMonitorChannelHost final : public IMonitorChannelHost {
  public:
    explicit CManagerMonitorChannelHost(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
    bool SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command, bool bSendFlag) override;
    void ConnectPeers(IMonitorConversation* pFirst, IMonitorConversation* pSecond) override;

  private:
    CMessagingProtocolManagement* m_pManager;  // owns this object
};

struct CMessagingProtocolManagement::SMonitorSide {
    explicit SMonitorSide(CMessagingProtocolManagement* pManager) : host(pManager) {}

    // The state of the conversation with id `dwContextId`, made on first use when `bCreate`; null for
    // id 0 (a conversation the server does not know) or when absent and not made.
    CStickyPtr<CConversationMonitorState> FindState(uint32_t dwContextId, bool bCreate);
    void DropState(uint32_t dwContextId);

    // Made by InitializeMonitorChannels and never replaced; read by every thread after.
    std::unique_ptr<CMonitorChannelsMap> pMap;
    CManagerMonitorChannelHost host;
    CMutualExclusion mutexStates;  // guards `states`
    std::map<uint32_t, CStickyPtr<CConversationMonitorState>> states;
    // How many of `states` have their relay flag off, changed under mutexStates with the flag and the
    // list; while 0, every conversation relays and the relay check needs no look-up.
    std::atomic<int32_t> iRelayOffStates{0};
    std::set<int32_t> streamingDevices;  // admitted streaming applications (guarded by mutexStates)
    int32_t iStreamingAppLimit = 0;      // 0: every one is refused; negative: no limit (mutexStates)
    int32_t iStreamingAppCount = 0;      // (mutexStates)
};
