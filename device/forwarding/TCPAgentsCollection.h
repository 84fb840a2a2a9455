#pragma once
#include <cstdint>
#include <vector>

#include "device/forwarding/TCPAgent.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

// The TCP tunnels of one device, in creation order. Lookups copy a counted reference under the lock
// and act on the agent after unlocking, so an agent is never used after its collection let it go and
// never destroyed while one of its events runs.
// Counted (MakeSticky); every operation is thread-safe.
class CTCPAgentsCollection : public virtual ISticky {
  public:
    CTCPAgentsCollection() = default;
    ~CTCPAgentsCollection() override;
    CTCPAgentsCollection(const CTCPAgentsCollection&) = delete;
    CTCPAgentsCollection& operator=(const CTCPAgentsCollection&) = delete;

    // Creates an agent for `command` (command 107) and appends it. Returns the caller's reference.
    CStickyPtr<CTCPAgent> CreateAgent(IDeviceMessagingManager* pRelay, IXMLLogger* pLogger,
                                      const SCaptureDeviceCommand& command);
    // Command 109 "Send": the first agent of the same tunnel takes the command's attachment. True when
    // the attachment was taken (an empty one always is while the agent exists); false when no agent
    // serves the tunnel or the data was dropped. A stuck target closes that agent with "Client
    // Disconnected".
    bool FindAgent(const SCaptureDeviceCommand& command);
    // Command 108 "Disconnect": removes and closes the first agent of the same tunnel. True when one
    // was found.
    bool CloseAgentByCommand(const SCaptureDeviceCommand& command);
    // Removes and closes `pAgent`; nothing when it is not here (already closed).
    void CloseAgent(CTCPAgent* pAgent);
    // Closes every agent (device termination).
    void DisconnectAll();
    size_t GetCount() const;

  private:
    CStickyPtr<CTCPAgent> TakeMatching(const SCaptureDeviceCommand& command);

    mutable CMutualExclusion m_lock;
    std::vector<CStickyPtr<CTCPAgent>> m_agents;
};
