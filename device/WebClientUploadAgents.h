#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

class IWebClientAgent;
class IWebServerExtContext;
struct SCaptureDeviceCommand;

// The agents that stream long replies (a file served in blocks) of the web requests a device answers
// for a remote requester: each is registered for the request's context while it streams, and every
// later "Web Service Continue" command of the same request reaches it through FindAgent.
//
// Agents are not counted (they detach themselves before they go away), so the table hands out a
// counted link instead of the agent: CWebClientAgentLink::Continue runs the agent only while it is still
// registered, and a detach from another thread waits for a Continue that is running to return. After
// SetAgent(context, null) has returned, the agent is never called again and may be destroyed.
//
// Thread-safe. The table's lock is never held while an agent runs; the link's own lock is (that is the
// wait above), so an agent must not detach from another thread while holding a lock its own
// ContinueWithReadBlock takes.
//
// A link is created only as AutoDeleteThreadObjectImpl<CWebClientAgentLink>; it holds a counted
// reference on its context and the request's key (DeviceID, MonitorsChain, ReceiveToken) read from it.
class CWebClientAgentLink : public ISticky {
  public:
    CWebClientAgentLink(IWebServerExtContext* pContext, IWebClientAgent* pAgent);

    // Tells the agent that the requester can take more output. False (nothing called) once the agent has
    // detached. The agent may detach itself from inside the call.
    bool Continue();
    // Ends the link: later Continue calls do nothing. Waits for a Continue running on another thread.
    void Detach();
    IWebServerExtContext* GetContext() const { return m_pContext.Get(); }
    // Whether the link serves the request of `command` (always false for a context that carries no
    // device command).
    bool Serves(const SCaptureDeviceCommand& command) const;

  private:
    CMutualExclusion m_lock;  // held while the agent runs; recursive, so the agent may detach itself
    const CStickyPtr<IWebServerExtContext> m_pContext;
    IWebClientAgent* m_pAgent;
    bool m_bHasKey = false;
    int32_t m_iDeviceId = 0;
    std::u16string m_monitorsChain;
    int32_t m_iReceiveToken = 0;
};

// Counted (created only as AutoDeleteThreadObjectImpl<CWebClientUploadAgents>): the device and every
// context of its web requests hold a reference, so a context that an extension keeps past the device's
// end still reaches a live table.
class CWebClientUploadAgents : public ISticky {
  public:
    CWebClientUploadAgents() = default;
    // Ends every link still registered.
    ~CWebClientUploadAgents() override;
    CWebClientUploadAgents(const CWebClientUploadAgents&) = delete;
    CWebClientUploadAgents& operator=(const CWebClientUploadAgents&) = delete;

    // `pAgent` not null: registers {context, agent} at the end. Null: removes the first registration of
    // `pContext` and ends its link (waiting for a Continue of it running on another thread); nothing when
    // there is none. Any thread.
    void SetAgent(IWebServerExtContext* pContext, IWebClientAgent* pAgent);

    // The link of the first registration whose context carries a device command with the same DeviceID,
    // the same MonitorsChain (exact comparison) and the same ReceiveToken as `command`; null when none.
    // The caller owns the returned reference. Contexts that are not device command contexts never
    // match. Any thread.
    CStickyPtr<CWebClientAgentLink> FindAgent(const SCaptureDeviceCommand& command);

    // Ends and drops every registration (the device does so as it goes, which also ends the references
    // its contexts and the table hold on each other). Any thread.
    void Clear();

    // The number of registrations (for tests).
    size_t GetCount() const;

  private:
    mutable CMutualExclusion m_lock;
    std::vector<CStickyPtr<CWebClientAgentLink>> m_links;
};
