#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "connection/MessagingProtocolManager.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "records/MonitorIdentification.h"
#include "server/collections/AccessProfile.h"

class CAccessLists;
class CMessagingConnectionContext;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;

// What a monitor channel and the monitor channels map use of a monitor's conversation. The relay
// server implements it over its connection context; tests use doubles. Counted. Every operation may be
// called from any thread and must not call back into the channel or the map.
class IMonitorConversation : public virtual ISticky {
  public:
    // The connection context behind the conversation (its identity for device routes); may be null.
    virtual CMessagingConnectionContext* GetContext() = 0;
    // Who is on the other side (see ClassifyConversation).
    virtual EConversationClass GetConversationClass() = 0;
    // Accepted by this server (not opened by this side).
    virtual bool IsServerSide() = 0;
    // The relay (messages-enabled) flag.
    virtual bool IsRelayEnabled() = 0;
    virtual bool IsDirectConnectionMode() = 0;
    virtual bool IsMonitorMessageReady() = 0;
    virtual bool CanSendFileData() = 0;
    // 0 the device was sent already, 1 sent now, 2 queued, 3 already queued.
    virtual int32_t QueueDeviceToSend(uint32_t dwDeviceId) = 0;
    // Sends a message text by the conversation's format with the send class. True when sent.
    virtual bool SendMessageByFormat(const void* pData, int32_t iLength, uint32_t dwSendClass) = 0;
    // The same for a text other conversations send too: a conversation may queue a reference to
    // `pText` instead of a copy. By default it sends the bytes as SendMessageByFormat does.
    virtual bool SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwSendClass) {
        return SendMessageByFormat(pText->GetBytes(), pText->GetLength(), dwSendClass);
    }
    // Sends `iCount` message texts (at least 1) that lie one after another in `pTexts`, the text `i`
    // ending at offset `piEnds[i]`, in order; the peer receives the same bytes as from one
    // SendMessageByFormat per text. Returns how many of the first texts were sent (the rest were
    // refused). By default each text goes as SendMessageByFormat sends it (one text: shared).
    virtual int32_t SendSharedMessagesByFormat(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                               uint32_t dwSendClass) {
        if (iCount == 1) return SendSharedMessageByFormat(pTexts, dwSendClass) ? 1 : 0;
        return SendMessagesOneByOne(pTexts, piEnds, iCount, dwSendClass);
    }
    // Sends `pPacket` through the context that sends for this one, with the packet as its own completion
    // handler. False, and the packet untouched, when no such context can take file data now.
    virtual bool SendDevicePacket(SBinaryPacketFields* pPacket) = 0;

  protected:
    // SendSharedMessagesByFormat as one SendMessageByFormat per text, up to the first refusal.
    int32_t SendMessagesOneByOne(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                 uint32_t dwSendClass) {
        const uint8_t* pBytes = pTexts->GetBytes();
        int32_t iStart = 0;
        for (int32_t i = 0; i < iCount; ++i) {
            if (!SendMessageByFormat(pBytes + iStart, piEnds[i] - iStart, dwSendClass)) return i;
            iStart = piEnds[i];
        }
        return iCount;
    }
};

class IKeptMonitoredDevice;

// What the monitor side uses of a device channel. Implemented over the device channel. Any thread.
class IMonitoredDevice {
  public:
    virtual int32_t GetMonitoredDeviceId() = 0;
    // Whether `pConversation`'s context is one of the device's connections.
    virtual bool IsConnectedThrough(IMonitorConversation* pConversation) = 0;
    // The device's default conversation, counted for `holder`; null when it has none.
    virtual IMonitorConversation* GetDefaultConversation(CStickyPtr<IMonitorConversation>& holder) = 0;
    // A counted view of the same device that stays valid after the call that was given this one, for
    // news sent later in the same dispatch; null (into `holder` too) when the view cannot be kept, and
    // the news then goes at once. By default it cannot.
    virtual IKeptMonitoredDevice* KeepMonitoredDevice(CStickyPtr<IKeptMonitoredDevice>& holder);

  protected:
    virtual ~IMonitoredDevice() = default;
};

// A device view that is counted (see IMonitoredDevice::KeepMonitoredDevice).
class IKeptMonitoredDevice : public IMonitoredDevice, public virtual ISticky {};

inline IKeptMonitoredDevice* IMonitoredDevice::KeepMonitoredDevice(CStickyPtr<IKeptMonitoredDevice>& holder) {
    holder = nullptr;
    return nullptr;
}

// What the monitor side asks of the manager. Any thread; called without the map's lock.
class IMonitorChannelHost {
  public:
    // The manager's command path for commands that come from inside the server.
    virtual bool SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command, bool bSendFlag) = 0;
    // Introduces two conversations to each other ("Start New Connections" to each).
    virtual void ConnectPeers(IMonitorConversation* pFirst, IMonitorConversation* pSecond) = 0;

  protected:
    virtual ~IMonitorChannelHost() = default;
};

// The relay server's object for one identified monitor (a user's client): the identities it
// presented, its conversation, its monitor id and the devices it is in a call with. Created through
// AutoDeleteThreadObjectImpl<CMonitorChannel>; owned by the monitor channels map by monitor id.
//
// Access decisions take the server's access lists and profile; the class of the channel's conversation
// picks the defaults (an operator conversation may do everything).
//
// Thread-safety: every operation may be called from any thread; one lock guards the identities, the
// calls, the conversation and the flags. Sending runs outside the lock on a counted conversation.
class CMonitorChannel : public IConversationMonitorChannel {
  public:
    CMonitorChannel() = default;
    ~CMonitorChannel() override = default;
    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    // ---- Identity ----

    // Clears the logged-out flag; appends a copy unless an identity with the same user name and
    // password is held.
    void AddIdentification(const CMonitorIdentification& identification);
    // Removes every identity and sets the logged-out flag.
    void Logout();
    bool IsLoggedOut() const;
    // Reads and clears the logged-out flag (the logout identity toggles it).
    bool TakeLoggedOut();
    bool FindUserByName(const std::u16string& wstrUser) const;
    // The first user name that is not empty; false when none is (the output then holds the last name
    // looked at, or is untouched without identities).
    bool GetActiveUserName(std::u16string& wstrUser) const override;
    // The first identity whose user name is not empty; false when none.
    bool GetSessionMonitorIdentification(CMonitorIdentification& identification) const;
    // "You are logged in as anna, bob." and the count of names written, or "You are not logged in."
    // and 0 without identities. UTF-8.
    int32_t GetUserLoginText(std::string& strText) const;
    int32_t GetIdentificationCount() const;

    // ---- Access ----

    // The monitor's level for the device: 8 on an operator conversation; without identities, 1 unless
    // the class accepts unknown users (then the device's level); else the highest level any identity's
    // user has for the device, never below 1.
    int32_t GetDeviceAccessLevel(int32_t iDeviceId, const CAccessLists& lists,
                                 const CAccessProfile& profile) const;
    // GetDeviceAccessLevel compared with `iRequired`.
    bool IsDeviceAccessAllowed(int32_t iDeviceId, const CAccessLists& lists, const CAccessProfile& profile,
                               int32_t iRequired) const;
    // The highest user level of the identities (device-independent), at least 1; 8 on an operator
    // conversation.
    int32_t GetDefaultAccessLevel(const CAccessLists& lists, const CAccessProfile& profile) const;

    // ---- Conversation and sending ----

    // Replaces the conversation (counted; null clears it).
    void SetConnectionContext(IMonitorConversation* pConversation);
    // The conversation, counted for `holder`; null when none.
    IMonitorConversation* GetConnectionContext(CStickyPtr<IMonitorConversation>& holder) const;
    // GetConnectionContext and, when `iDeviceId` is not 0 and there is a conversation,
    // GetDeviceAccessLevel into `iLevel` (else it is left alone), read under one hold of the lock, so
    // that a message to many monitors takes each channel's lock once to choose them.
    IMonitorConversation* GetConversationAndDeviceAccess(int32_t iDeviceId, const CAccessLists& lists,
                                                         const CAccessProfile& profile,
                                                         CStickyPtr<IMonitorConversation>& holder,
                                                         int32_t& iLevel) const;
    // Whether the monitor's conversation is one of the device's connections.
    bool SharesConnectionWithDevice(IMonitoredDevice* pDevice) const;
    // Sends a message text by the conversation's format; false without a conversation or when refused.
    bool SendMessageToMonitor(const void* pData, int32_t iLength, uint32_t dwSendClass);
    // Sends a device packet with the packet as completion handler. When the conversation cannot take it,
    // counts a dropped packet, completes the packet's transport with length 0 and status -799, and
    // returns false.
    bool SendDevicePacketToMonitor(SBinaryPacketFields* pPacket);
    bool CanSendFileData() const;
    void SetMonitorId(int32_t iMonitorId);
    int32_t GetMonitorId() const;
    uint32_t GetDroppedPackets() const;

    // ---- Device status while the conversation's output is full ----
    //
    // A device's status is state, not media: when the conversation refuses a status (its output queue
    // is full), the channel keeps the device marked instead of dropping it, and the owner later sends
    // the device's newest status (ResendParkedStatuses of the map). While any device is marked, later
    // statuses are marked too (a newer status of a marked device replaces the older one: counted).

    // Sends the status text of `iDeviceId` on `pConversation`, the conversation the monitor was chosen
    // on (GetConnectionContext; the caller holds it counted); false when it was marked instead
    // (refused, no conversation, or marked devices are waiting). A send racing with another thread
    // that marks a device may go out before that device's newest status, as it could before the mark.
    // `pShared`, when not null, holds the same text for every monitor of the status: the conversation
    // is given it to queue without a copy (SendSharedMessageByFormat).
    bool SendStatusToMonitor(int32_t iDeviceId, IMonitorConversation* pConversation, const void* pData,
                             int32_t iLength, uint32_t dwSendClass, ISharedBytes* pShared = nullptr);
    // The same for `iCount` statuses of the device that lie one after another in `pTexts` (ends in
    // `piEnds`), given to the conversation as one send (SendSharedMessagesByFormat; null `pTexts`: as
    // refused). False when any was not sent: the device is marked, and every status not sent counts as
    // it would have one by one (the first marks the device, the others replace a marked status).
    bool SendStatusesToMonitor(int32_t iDeviceId, IMonitorConversation* pConversation, ISharedBytes* pTexts,
                               const int32_t* piEnds, int32_t iCount, uint32_t dwSendClass);
    // Takes the marked devices (ascending ids); the channel keeps the episode's counts.
    std::vector<int32_t> TakeParkedStatuses();
    // Marks again the devices that could not be sent (a device marked meanwhile counts as replaced).
    void ReturnParkedStatuses(const std::vector<int32_t>& deviceIds);
    // When no device is marked and an episode was running: ends it and gives its counts (statuses
    // replaced by newer ones, devices marked). False otherwise.
    bool TakeFinishedParkingEpisode(uint32_t& dwReplaced, uint32_t& dwParked);

    // ---- Calls ----

    void AddCall(int32_t iDeviceId);
    // How many were removed (0 or 1).
    int32_t RemoveCall(int32_t iDeviceId);
    bool IsInCall(int32_t iDeviceId) const;
    // For every device in a call, in ascending order: a "Call Request" (98) with Enable clear for that
    // device through the host's command path. Called without any lock held.
    void DisconnectAllDeviceCalls(IMonitorChannelHost* pHost);

    // IConversationMonitorChannel.
    void HandleConversationGone(CMessagingConnectionContext* pContext) override;
    bool HasUserIdentification() override;

    static constexpr int32_t kDroppedPacketStatus = -799;

  private:
    // The defaults of the conversation's class; `*pbOperator` tells an operator conversation.
    SAccessDefaults GetDefaultsLocked(const CAccessProfile& profile, bool* pbOperator) const;
    // GetDeviceAccessLevel with the lock held.
    int32_t GetDeviceAccessLevelLocked(int32_t iDeviceId, const CAccessLists& lists,
                                       const CAccessProfile& profile) const;
    // Marks `iDeviceId` as waiting for `iStatuses` statuses not sent: the first counts a device marked
    // (or, when it was marked already, a replaced status), every other one a replaced status. Lock held.
    void ParkStatusLocked(int32_t iDeviceId, int32_t iStatuses = 1);
    // ParkStatusLocked under the lock.
    void ParkStatus(int32_t iDeviceId, int32_t iStatuses);
    // When devices wait already, marks this one too (`iStatuses` not sent) and returns true: a status
    // never overtakes a waiting device's newest. False, with nothing marked, when none waits.
    bool ParkBehindWaitingDevices(int32_t iDeviceId, int32_t iStatuses);

    mutable CMutualExclusion m_mutex;
    std::vector<CMonitorIdentification> m_identities;
    CStickyPtr<IMonitorConversation> m_pConversation;
    int32_t m_iMonitorId = 0;
    std::set<int32_t> m_calls;
    uint32_t m_dwDroppedPackets = 0;
    std::set<int32_t> m_parkedStatuses;   // devices whose newest status waits for room
    // Whether m_parkedStatuses holds any device: written under the lock, read without it by the
    // status send, which takes the lock only when devices wait.
    std::atomic<bool> m_bStatusesParked{false};
    uint32_t m_dwReplacedStatuses = 0;    // in the current parking episode
    uint32_t m_dwParkedStatuses = 0;      // in the current parking episode
    bool m_bLoggedOut = false;
};
