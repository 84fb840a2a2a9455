#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

class CMessagingConnectionContext;
class IConnectionProtocolManagement;
class IScheduler;
struct SMessageBuffer;

// What a connection context needs of the relay server's messaging protocol manager, in this
// subsystem's terms. The relay server core implements it; tests use doubles.

// The manager's handlers of the children of a "qvx:Message" document. Each receives the context the
// message arrived on and the buffer whose current element (SMessageBuffer::xmlCurrentElement) is the
// child to handle; its attachment, if any, is read through CMessagingConnectionContext::ReadData.
// Called on the thread that reads the conversation, with the context's conversation lock held; a
// handler may send on the context. Results are not used.
class IMessageHandlers {
  public:
    virtual void HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                  SMessageBuffer* pBuffer) = 0;
    // "qvx:CaptureDeviceStatus" and "qvx:CaptureDeviceStatusUpdate".
    virtual void HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                  SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                           SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                 SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual void HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                    SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                   SMessageBuffer* pBuffer) = 0;
    // "qvx:MonitorCommand".
    virtual void HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual void HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;

  protected:
    virtual ~IMessageHandlers() = default;
};

// The manager as its connection contexts see it. Counted: a context holds a reference from its start
// until its resources are released. Every operation may be called from any thread.
class IMessagingProtocolManager : public virtual ISticky, public IMessageHandlers {
  public:
    // Whether conversations without SSL/TLS (XML, binary, RTMP, tracker, HTTP) are accepted.
    virtual bool AllowsInsecureConversations() = 0;
    // Whether SSL/TLS and the older secure packet conversations are accepted.
    virtual bool AllowsSSL() = 0;
    // True once the manager is stopping (polled while a context waits for readable data).
    virtual bool IsStopping() = 0;
    // The monitor-message readiness that client conversations report.
    virtual bool IsClientMonitorMessageReady() = 0;
    // The manager's scheduler, on which the contexts' tasks run; not counted for the caller (it adds
    // its own reference). Null before the manager has started.
    virtual IScheduler* GetScheduler() = 0;
    // The receiver of the connection events of the conversations the manager opens (given to
    // IInternetConnection::Connect when a client conversation reconnects). Not counted.
    virtual IConnectionProtocolManagement* GetConnectionEventReceiver() = 0;
    // Cleans up what the manager holds for an ended conversation (its monitors, devices, agents).
    // False when the conversation needs nothing more. Called with the context's conversation lock held.
    virtual bool HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;
};

// Told when a conversation becomes connected or disconnected (the automatic connections of the
// network layer watch their contexts this way). Counted.
class IConnectionProbe : public virtual ISticky {
  public:
    // `szLocalAddress`: the conversation's local address text (valid during the call); `iRemoteId`:
    // the value the context was given for its peer; `bConnected`: the new state. Called with the
    // context's conversation lock held, so it must not wait for another thread that takes it.
    virtual void HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                             const char* szLocalAddress, int32_t iRemoteId,
                                             bool bConnected) = 0;
};

// The logged-in monitor bound to a conversation (the relay core's monitor channel). Counted.
class IConversationMonitorChannel : public virtual ISticky {
  public:
    // Told that the conversation it was bound to has gone (the context then releases it).
    virtual void HandleConversationGone(CMessagingConnectionContext* pContext) = 0;
    // Whether the channel holds at least one user identification.
    virtual bool HasUserIdentification() = 0;
};
