#pragma once
#include <cstdint>

#include "connection/WebServerExtension.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "sensors/DeviceInterfaceHost.h"
#include "sensors/DeviceInterfacePath.h"
#include "server/monitor/MonitorBehaviorBase.h"

struct SCaptureDeviceCommand;

// The browser's tunnel to the web interface of any capture device the relay server knows, local or
// connected over the network. Registered with the relay server's web server, it takes the requests
// whose path begins "/DeviceInterface/" (see DeviceInterfacePath.h), turns each into a device command
// (75 "Web Service Get", 76 "Web Service Post", and 77 "Web Service Continue" when the browser's
// connection can take more output) whose request key is the browser's connection id, and writes the
// device's answer, which comes back as "Web Content", to that connection as it is.
//
// Per request it keeps only the device id and service index, packed into the connection's word of
// this extension, so nothing is allocated per connection and nothing has to be freed when the
// connection goes. As a monitor handler of the relay server it receives the devices' "Web Content"
// answers whose route ends at its handler id. Created with MakeSticky; counted. The request operations run on
// the relay server's connection threads, HandleWebCommand on the thread that delivers the device's answer
// (possibly the same one, inside SendCommandToDevice); the host is the only shared state, guarded by its
// lock.
class CDeviceInterfaceWebExtension : public IWebServerExtension, public CMonitorBehaviorBase {
  public:
    // The 404 answer for an unknown device or service, byte for byte (132 bytes).
    static constexpr char kNotFoundReply[] =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 86\r\n\r\n"
        "<html><head><title>Not Found</title></head><body><h1>Page Not Found</h1></body></html>";
    static constexpr int32_t kNotFoundReplyLength = sizeof(kNotFoundReply) - 1;

    CDeviceInterfaceWebExtension();
    ~CDeviceInterfaceWebExtension() override;

    // Sets the relay server the extension works through (counted; null: every request is declined).
    // Any thread.
    void SetHost(IDeviceInterfaceHost* pHost);
    // Drops the host reference (shutdown). Later requests are declined, later answers dropped.
    void ReleaseResources();

    // IWebServerExtension. HandleGet and HandlePost return false for a path outside "/DeviceInterface/",
    // a malformed one, a context without a connection word or a conversation the server does not know
    // (the request is left to others); an unknown device or service is answered with kNotFoundReply; a
    // conversation without the right to use the device gets the authentication challenge; otherwise
    // the command goes to the device and the answer follows through HandleWebCommand.
    bool HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) override;
    bool HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                    int32_t iLength) override;
    bool AcceptsLargeContent(IWebServerExtContext*, const char*, int32_t) override { return false; }
    // Nothing is handed out: requests keep their record in the connection word.
    void FreeReplyBuffer(void*) override {}
    // The browser's connection can take more output (or its request broke off): when the connection's
    // last request went to a device, sends command 77 so that the device continues or drops it.
    void ContinueWithReadBlock(IWebServerExtContext* pContext) override;

    // A device's answer to a web command: writes `data` to the conversation `connectionId` (the
    // command's request key) when it still exists; dropped otherwise. Any thread.
    void HandleWebCommand(uint32_t connectionId, const uint8_t* data, int32_t length);
    // IMonitorHandler: a "Web Content" message for this handler; its receive token is the connection.
    void OnWebContent(int32_t iReceiveToken, const uint8_t* pData, int32_t iSize) override;

    // The connection word of a request record, and back (exposed for tests).
    static uintptr_t PackRecord(int32_t deviceId, int32_t serviceIndex);
    static void UnpackRecord(uintptr_t word, int32_t* deviceId, int32_t* serviceIndex);

  private:
    bool HandleRequest(IWebServerExtContext* pContext, const char* szTarget, bool bPost, bool bSendBody,
                       const uint8_t* pBody, int32_t iLength);
    CStickyPtr<IDeviceInterfaceHost> GetHost() const;

    mutable CMutualExclusion m_mutex;  // guards m_pHost
    CStickyPtr<IDeviceInterfaceHost> m_pHost;
};
