#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "device/CaptureDeviceCommandQueue.h"
#include "foundation/JSONObject.h"
#include "foundation/Sticky.h"
#include "foundation/XMLElement.h"

class CFCMClients;
class CMessagingConnectionContext;
struct SCaptureDeviceCommand;

// One capture device that runs as a mobile application and is reached through the push service while
// it is not connected: its push application and registration token, the host under which it reached
// this server, its ping counters and the commands waiting for it. Its password is not kept: it is
// checked once, when the device registers.
//
// Always made as AutoDeleteThreadObjectImpl<CFCMDevice> (MakeSticky). The identity and the counters
// are guarded by the devices map's lock (the map changes them only under it); the command queue
// guards itself.
class CFCMDevice : public virtual ISticky {
  public:
    CFCMDevice(const std::string& strApplication, const std::string& strToken,
               const std::string& strServerAddress, int32_t iDeviceId);
    ~CFCMDevice() override = default;
    CFCMDevice(const CFCMDevice&) = delete;
    CFCMDevice& operator=(const CFCMDevice&) = delete;

    // A command for the device while it can only be reached by push: queued (unless the queue's
    // identical-command rule drops it) with `pCallback` (counted by the queue), and announced with a
    // visible notification naming `strUserName` when the command type has one. True when nothing had
    // to be sent or the notification was accepted by `pClients`. Any thread.
    bool NotifyDeviceAndStoreCommand(CFCMClients* pClients, const SCaptureDeviceCommand& command,
                                     ISticky* pCallback, const std::u16string& strUserName);
    // Sends every queued command, oldest first, to `pContext` as an XML message; the queue ends empty.
    // Returns how many were sent. Any thread.
    int32_t SendPendingDeviceCommands(CMessagingConnectionContext* pContext);
    // Drops the queued commands that carry `pCallback` (text messages stay, without it).
    void HandleConnectionTermination(ISticky* pCallback) { m_commands.RemoveCommandsWithCallback(pCallback); }

    // The ping's data object: "query" "Ping", "device_id" (decimal text), "server_address".
    void FillPingData(CJSONObjectPtr& data) const;
    // One more ping sent: returns the pings now unanswered.
    int32_t CountPing();
    // A pong: the unanswered count starts again; the last pong time is now (Unix seconds).
    void HandlePong();

    // Writes (`bWrite`) the device's attributes to `element`, or reads them from it. Reading needs
    // "qvx:DeviceID" (above 0), "qvx:ApplicationName", "qvx:Token" and "qvx:ServerAddress"; false when
    // one is missing or wrong.
    bool XMLExchange(CXMLElementRef element, bool bWrite);

    const std::string& GetApplicationName() const { return m_strApplication; }
    const std::string& GetToken() const { return m_strToken; }
    const std::string& GetServerAddress() const { return m_strServerAddress; }
    int32_t GetDeviceId() const { return m_iDeviceId; }
    int32_t GetUnansweredPings() const { return m_iUnansweredPings; }
    int32_t GetPings() const { return m_iPings; }
    int32_t GetPongs() const { return m_iPongs.load(); }
    int64_t GetLastPongTime() const { return m_llLastPongTime; }
    size_t GetQueuedCommandCount() const { return m_commands.GetCount(); }

    // Identity changes (devices map, under its lock).
    void SetIdentity(const std::string& strApplication, const std::string& strToken) {
        m_strApplication = strApplication;
        m_strToken = strToken;
    }
    void SetDeviceId(int32_t iDeviceId) { m_iDeviceId = iDeviceId; }

  private:
    std::string m_strApplication;
    std::string m_strToken;
    std::string m_strServerAddress;
    int32_t m_iDeviceId;
    int32_t m_iUnansweredPings = 0;
    int32_t m_iPings = 0;
    std::atomic<int32_t> m_iPongs{0};  // counted by the reading thread, read by any
    int64_t m_llLastPongTime = 0;
    CCaptureDeviceCommandQueue m_commands;
};
