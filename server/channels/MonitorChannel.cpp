/*
 * Keeps one monitor's identities, conversation, calls and waiting device statuses behind a single
 * lock, and answers access questions and sends messages from them. A send works on a counted
 * conversation after the lock is released, so a slow send does not hold up other threads. When a
 * status is refused, only its device id stays behind: the owner takes the ids, sends fresh
 * statuses and returns the ids that failed again. Methods ending in Locked expect the caller to
 * hold the lock.
 */
#include "server/channels/MonitorChannel.h"

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "server/collections/AccessLists.h"

// ---- Identity ----

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification) {
    CMutualExclusionLock lock(m_mutex);
    // Cleared before the duplicate check, so presenting an identity that is already held also ends
    // the logged-out state.
    m_bLoggedOut = false;
    for (const CMonitorIdentification& held : m_identities)
        if (held.Equals(identification)) return;
    m_identities.push_back(identification);
}

// Only the identities go. The conversation, the calls and the waiting statuses stay as they are
// and have to be ended separately.
void CMonitorChannel::Logout() {
    CMutualExclusionLock lock(m_mutex);
    m_identities.clear();
    m_bLoggedOut = true;
}

bool CMonitorChannel::IsLoggedOut() const {
    CMutualExclusionLock lock(m_mutex);
    return m_bLoggedOut;
}

bool CMonitorChannel::TakeLoggedOut() {
    CMutualExclusionLock lock(m_mutex);
    // Read and clear share one hold of the lock, so when two threads ask at once, only one of them
    // sees true for a logout.
    const bool bLoggedOut = m_bLoggedOut;
    m_bLoggedOut = false;
    return bLoggedOut;
}

bool CMonitorChannel::FindUserByName(const std::u16string& wstrUser) const {
    CMutualExclusionLock lock(m_mutex);
    for (const CMonitorIdentification& held : m_identities)
        if (held.UserName == wstrUser) return true;
    return false;
}

bool CMonitorChannel::GetActiveUserName(std::u16string& wstrUser) const {
    CMutualExclusionLock lock(m_mutex);
    for (const CMonitorIdentification& held : m_identities) {
        wstrUser = held.UserName;
        if (!wstrUser.empty()) return true;
    }
    return false;
}

bool CMonitorChannel::GetSessionMonitorIdentification(CMonitorIdentification& identification) const {
    CMutualExclusionLock lock(m_mutex);
    for (const CMonitorIdentification& held : m_identities) {
        if (held.UserName.empty()) continue;
        // Only the name and password are copied; whatever else the caller's object holds stays as
        // it was.
        identification.UserName = held.UserName;
        identification.Password = held.Password;
        return true;
    }
    return false;
}

int32_t CMonitorChannel::GetUserLoginText(std::string& strText) const {
    CMutualExclusionLock lock(m_mutex);
    if (m_identities.empty()) {
        strText = "You are not logged in.";
        return 0;
    }
    strText = "You are logged in as ";
    int32_t iCount = 0;
    for (const CMonitorIdentification& held : m_identities) {
        if (held.UserName.empty()) continue;
        // The count of names written decides the comma, not the position, so a skipped first
        // identity leaves no leading comma: the names "", "anna" and "bob" give "anna, bob" and 2.
        if (iCount > 0) strText += ", ";
        strText += WideToUTF8(held.UserName);
        ++iCount;
    }
    strText += ".";
    return iCount;
}

int32_t CMonitorChannel::GetIdentificationCount() const {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_identities.size());
}

// ---- Access ----

SAccessDefaults CMonitorChannel::GetDefaultsLocked(const CAccessProfile& profile, bool* pbOperator) const {
    // Without a conversation nobody vouches for the monitor: the remote class's defaults.
    const EConversationClass eClass =
        m_pConversation ? m_pConversation->GetConversationClass() : EConversationClass::Remote;
    const SAccessDefaults defaults = profile.GetDefaults(eClass);
    *pbOperator = defaults.bTrusted;
    return defaults;
}

int32_t CMonitorChannel::GetDeviceAccessLevel(int32_t iDeviceId, const CAccessLists& lists,
                                              const CAccessProfile& profile) const {
    TRACE_FRAME("MC::GDAL");
    CMutualExclusionLock lock(m_mutex);
    return GetDeviceAccessLevelLocked(iDeviceId, lists, profile);
}

int32_t CMonitorChannel::GetDeviceAccessLevelLocked(int32_t iDeviceId, const CAccessLists& lists,
                                                    const CAccessProfile& profile) const {
    bool bOperator = false;
    const SAccessDefaults defaults = GetDefaultsLocked(profile, &bOperator);
    // Decided before the identities are looked at: an operator conversation needs none, and the
    // lists are not asked.
    if (bOperator) return kAccessAdministrative;
    if (m_identities.empty())
        return defaults.bAcceptUnknownUsers ? lists.GetDeviceAccessLevel(iDeviceId, defaults)
                                            : kAccessForbidden;
    int32_t iLevel = kAccessForbidden;
    for (const CMonitorIdentification& held : m_identities) {
        const int32_t iUserLevel = lists.GetUserDeviceAccessLevel(held.UserName, iDeviceId, defaults);
        // The best identity wins: levels 1, 4 and 2 give 4. Starting from kAccessForbidden means a
        // lower answer from the lists cannot pull the result below it.
        if (iUserLevel >= iLevel) iLevel = iUserLevel;
    }
    return iLevel;
}

bool CMonitorChannel::IsDeviceAccessAllowed(int32_t iDeviceId, const CAccessLists& lists,
                                            const CAccessProfile& profile, int32_t iRequired) const {
    return IsAccessLevelAtLeast(GetDeviceAccessLevel(iDeviceId, lists, profile), iRequired);
}

int32_t CMonitorChannel::GetDefaultAccessLevel(const CAccessLists& lists,
                                               const CAccessProfile& profile) const {
    CMutualExclusionLock lock(m_mutex);
    bool bOperator = false;
    const SAccessDefaults defaults = GetDefaultsLocked(profile, &bOperator);
    if (bOperator) return kAccessAdministrative;
    // Without identities the loop does not run and this value is returned, even for a class that
    // accepts unknown users; GetDeviceAccessLevelLocked treats that case differently.
    int32_t iLevel = kAccessForbidden;
    for (const CMonitorIdentification& held : m_identities) {
        const int32_t iUserLevel = lists.GetUserAccessLevel(held.UserName, defaults);
        if (iUserLevel >= iLevel) iLevel = iUserLevel;
    }
    return iLevel;
}

// ---- Conversation and sending ----

void CMonitorChannel::SetConnectionContext(IMonitorConversation* pConversation) {
    // Locals are destroyed in reverse order, the lock first and then this pointer. Its release may
    // be the last one and destroy the conversation, which must not happen with m_mutex held.
    CStickyPtr<IMonitorConversation> previous;  // released after the lock
    CMutualExclusionLock lock(m_mutex);
    previous = std::move(m_pConversation);
    m_pConversation = pConversation;
}

IMonitorConversation* CMonitorChannel::GetConnectionContext(CStickyPtr<IMonitorConversation>& holder) const {
    CMutualExclusionLock lock(m_mutex);
    holder = m_pConversation;
    // The raw pointer is good only while the holder keeps its reference; the channel may drop its
    // own as soon as the lock is free.
    return holder.Get();
}

IMonitorConversation* CMonitorChannel::GetConversationAndDeviceAccess(int32_t iDeviceId, const CAccessLists& lists,
                                                                     const CAccessProfile& profile,
                                                                     CStickyPtr<IMonitorConversation>& holder,
                                                                     int32_t& iLevel) const {
    // One hold pairs the level with the conversation it was computed for. With two separate calls
    // the conversation could be replaced in between, and the level would belong to another class.
    CMutualExclusionLock lock(m_mutex);
    holder = m_pConversation;
    if (holder && iDeviceId != 0) iLevel = GetDeviceAccessLevelLocked(iDeviceId, lists, profile);
    return holder.Get();
}

bool CMonitorChannel::SharesConnectionWithDevice(IMonitoredDevice* pDevice) const {
    if (pDevice == nullptr) return false;
    CStickyPtr<IMonitorConversation> conversation;
    if (GetConnectionContext(conversation) == nullptr) return false;
    // The device is asked with m_mutex already released, so locks it may take are not nested
    // inside the channel's.
    return pDevice->IsConnectedThrough(conversation.Get());
}

bool CMonitorChannel::SendMessageToMonitor(const void* pData, int32_t iLength, uint32_t dwSendClass) {
    CStickyPtr<IMonitorConversation> conversation;
    if (GetConnectionContext(conversation) == nullptr) return false;
    return conversation->SendMessageByFormat(pData, iLength, dwSendClass);
}

bool CMonitorChannel::SendStatusToMonitor(int32_t iDeviceId, IMonitorConversation* pConversation,
                                          const void* pData, int32_t iLength, uint32_t dwSendClass,
                                          ISharedBytes* pShared) {
    // Comes before the send so that this status does not pass devices already waiting. The call
    // has then parked the device itself, and ParkStatus must not count it again.
    if (ParkBehindWaitingDevices(iDeviceId, 1)) return false;
    if (pConversation != nullptr &&
        (pShared != nullptr ? pConversation->SendSharedMessageByFormat(pShared, dwSendClass)
                            : pConversation->SendMessageByFormat(pData, iLength, dwSendClass)))
        return true;
    ParkStatus(iDeviceId, 1);
    return false;
}

bool CMonitorChannel::SendStatusesToMonitor(int32_t iDeviceId, IMonitorConversation* pConversation,
                                            ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                            uint32_t dwSendClass) {
    // An empty batch is a success and must not reach the parking code, which would mark a device
    // that has no unsent status.
    if (iCount < 1) return true;
    if (ParkBehindWaitingDevices(iDeviceId, iCount)) return false;
    const int32_t iSent = pConversation != nullptr && pTexts != nullptr
                              ? pConversation->SendSharedMessagesByFormat(pTexts, piEnds, iCount, dwSendClass)
                              : 0;
    if (iSent >= iCount) return true;
    // With five statuses and two sent, three are parked: a device not yet marked adds 1 to the
    // parked count and 2 to the replaced count. A negative result from the conversation counts as
    // none sent.
    ParkStatus(iDeviceId, iCount - (iSent > 0 ? iSent : 0));
    return false;
}

bool CMonitorChannel::ParkBehindWaitingDevices(int32_t iDeviceId, int32_t iStatuses) {
    if (!m_bStatusesParked.load(std::memory_order_acquire)) return false;
    CMutualExclusionLock lock(m_mutex);
    // The flag was read without the lock, and TakeParkedStatuses may have emptied the set since,
    // so the set itself decides.
    if (m_parkedStatuses.empty()) return false;
    // Waiting devices go first; this one waits with them (its newest status goes then).
    ParkStatusLocked(iDeviceId, iStatuses);
    return true;
}

void CMonitorChannel::ParkStatus(int32_t iDeviceId, int32_t iStatuses) {
    CMutualExclusionLock lock(m_mutex);
    ParkStatusLocked(iDeviceId, iStatuses);
}

void CMonitorChannel::ParkStatusLocked(int32_t iDeviceId, int32_t iStatuses) {
    if (m_parkedStatuses.insert(iDeviceId).second)
        ++m_dwParkedStatuses;
    else
        ++m_dwReplacedStatuses;
    // The first unsent status was counted above; each further one counts as replaced. Three
    // statuses for a device already marked therefore add 1 + 2 = 3 replaced.
    if (iStatuses > 1) m_dwReplacedStatuses += static_cast<uint32_t>(iStatuses - 1);
    m_bStatusesParked.store(true, std::memory_order_release);
}

std::vector<int32_t> CMonitorChannel::TakeParkedStatuses() {
    CMutualExclusionLock lock(m_mutex);
    std::vector<int32_t> ids(m_parkedStatuses.begin(), m_parkedStatuses.end());
    m_parkedStatuses.clear();
    // From here new statuses are sent directly again, even while the caller still works through
    // the ids it took.
    m_bStatusesParked.store(false, std::memory_order_release);
    return ids;
}

void CMonitorChannel::ReturnParkedStatuses(const std::vector<int32_t>& deviceIds) {
    CMutualExclusionLock lock(m_mutex);
    for (int32_t iDeviceId : deviceIds) {
        // A returned device was counted as parked when it was first marked, so putting it back
        // adds nothing. If it is in the set again, a newer status was parked meanwhile and the
        // returned one counts as replaced.
        if (!m_parkedStatuses.insert(iDeviceId).second) ++m_dwReplacedStatuses;
    }
    // Computed from the set rather than set to true, because an empty list returned to an empty
    // set must leave the direct path open.
    m_bStatusesParked.store(!m_parkedStatuses.empty(), std::memory_order_release);
}

bool CMonitorChannel::TakeFinishedParkingEpisode(uint32_t& dwReplaced, uint32_t& dwParked) {
    CMutualExclusionLock lock(m_mutex);
    // Ask after ReturnParkedStatuses: between taking and returning, the set is empty and the
    // episode would be reported as finished while devices still wait to be sent. A parked count of
    // 0 means no episode has begun since the last report.
    if (!m_parkedStatuses.empty() || m_dwParkedStatuses == 0) return false;
    dwReplaced = m_dwReplacedStatuses;
    dwParked = m_dwParkedStatuses;
    m_dwReplacedStatuses = 0;
    m_dwParkedStatuses = 0;
    return true;
}

bool CMonitorChannel::SendDevicePacketToMonitor(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MC::SDPTM");
    if (pPacket == nullptr) return false;
    CStickyPtr<IMonitorConversation> conversation;
    GetConnectionContext(conversation);
    if (conversation && conversation->SendDevicePacket(pPacket)) return true;
    {
        CMutualExclusionLock lock(m_mutex);
        ++m_dwDroppedPackets;
    }
    // A conversation that refuses leaves the packet untouched, so its completion has to be given
    // here. The block above has already released the lock, so the handler runs without it.
    pPacket->HandleTransportData(nullptr, 0, kDroppedPacketStatus);
    return false;
}

bool CMonitorChannel::CanSendFileData() const {
    CStickyPtr<IMonitorConversation> conversation;
    // The left side fills the holder that the right side uses, so the order of the two operands
    // matters.
    return GetConnectionContext(conversation) != nullptr && conversation->CanSendFileData();
}

void CMonitorChannel::SetMonitorId(int32_t iMonitorId) {
    CMutualExclusionLock lock(m_mutex);
    m_iMonitorId = iMonitorId;
}

int32_t CMonitorChannel::GetMonitorId() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iMonitorId;
}

uint32_t CMonitorChannel::GetDroppedPackets() const {
    CMutualExclusionLock lock(m_mutex);
    return m_dwDroppedPackets;
}

// ---- Calls ----

void CMonitorChannel::AddCall(int32_t iDeviceId) {
    CMutualExclusionLock lock(m_mutex);
    m_calls.insert(iDeviceId);
}

int32_t CMonitorChannel::RemoveCall(int32_t iDeviceId) {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_calls.erase(iDeviceId));
}

bool CMonitorChannel::IsInCall(int32_t iDeviceId) const {
    CMutualExclusionLock lock(m_mutex);
    return m_calls.count(iDeviceId) != 0;
}

void CMonitorChannel::DisconnectAllDeviceCalls(IMonitorChannelHost* pHost) {
    TRACE_FRAME("MC::DADC");
    if (pHost == nullptr) return;
    std::set<int32_t> calls;
    {
        // A copy: the command path may end a call (RemoveCall) while this runs.
        CMutualExclusionLock lock(m_mutex);
        calls = m_calls;
    }
    // The calls stay in m_calls here; an id leaves it only through RemoveCall, so running this
    // twice without that sends the requests again.
    for (int32_t iDeviceId : calls) {
        // Built anew for each device, since the host takes it by non-const reference and may
        // change it.
        SCaptureDeviceCommand command;
        command.Type = kCommandCallRequest;
        command.Enable = false;
        command.DeviceID = iDeviceId;
        pHost->SendCommandToDeviceFromComponent(command, true);
    }
}

// ---- IConversationMonitorChannel ----

void CMonitorChannel::HandleConversationGone(CMessagingConnectionContext* pContext) {
    CStickyPtr<IMonitorConversation> previous;
    CMutualExclusionLock lock(m_mutex);
    // Comparing contexts keeps late news of an old connection from clearing a conversation set
    // since. As in SetConnectionContext, the release happens after the lock is gone.
    if (m_pConversation && m_pConversation->GetContext() == pContext) previous = std::move(m_pConversation);
}

bool CMonitorChannel::HasUserIdentification() {
    CMutualExclusionLock lock(m_mutex);
    // An identity with an empty user name counts here too, unlike in GetActiveUserName.
    return !m_identities.empty();
}
