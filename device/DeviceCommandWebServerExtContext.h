#pragma once
#include <cstdint>

#include "connection/WebServerExtension.h"
#include "device/DeviceMessagingManager.h"
#include "device/WebClientUploadAgents.h"
#include "records/CaptureDeviceCommand.h"

// Monitor message type of every piece of a relayed web reply.
constexpr int32_t kMonitorMessageWebContent = 16;

// What stands in for the HTTP connection when a device's web extension answers a relayed web request
// ("Web Service Get", "Post" and "Continue" commands): every WriteData becomes one "Web Content" monitor
// message carrying the command's DeviceID, MonitorsChain and ReceiveToken, distributed by the relay
// manager with mode 4. The request range is the command's (Position, Size).
//
// Created only as AutoDeleteThreadObjectImpl<CDeviceCommandWebServerExtContext> (count 0 at start).
// Holds a copy of the command (its attachment pointer is dropped: the bytes are the sender's), a counted
// reference on the manager (so a reply streamed after the device let go of its manager still has a
// manager to send through) and one on the device's agents table (so a context kept past the device's end
// stays safe). WriteData may be called from any thread; it touches only
// the command copy and the manager.
class CDeviceCommandWebServerExtContext : public IWebServerExtContext {
  public:
    CDeviceCommandWebServerExtContext(IDeviceMessagingManager* pManager, CWebClientUploadAgents* pAgents,
                                      const SCaptureDeviceCommand& command);

    // One "Web Content" message with the bytes as attachment. True when the distribution reached at
    // least one receiver; false without a manager, for a negative length or a null pointer with bytes.
    bool WriteData(const void* pData, int32_t iLength) override;
    uintptr_t* GetConnectionData() override { return nullptr; }
    const char* GetRequestContentType() override { return nullptr; }
    uint32_t GetContextId() override { return 0; }
    const char* GetRequestHost() override { return nullptr; }
    const char* GetRequestAuthorization() override { return nullptr; }
    // Always true: the command's Position and Size (both 0 when the browser asked for no range).
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override;
    const char* GetRequestCookie() override { return nullptr; }
    // Registers (or, with null, removes) the agent streaming this request in the device's table.
    void SetWebClientAgent(IWebClientAgent* pAgent) override;
    // The constant 1000: the manager's queues, not this context, bound what goes up.
    uint32_t GetAvailableWriteQueueLength() override { return 1000; }

    const SCaptureDeviceCommand& GetCommand() const { return m_command; }

  private:
    const CStickyPtr<IDeviceMessagingManager> m_pManager;
    const CStickyPtr<CWebClientUploadAgents> m_pAgents;
    SCaptureDeviceCommand m_command;
};
