/*
 * Holds the live state of one capture device for threads that call at the same time. Incoming
 * records are stored under a state lock and read back as copies, while a new status is also shared
 * out by counted reference. The status extension feeds the clock: it yields an offset that turns
 * device time into local time, and packet timestamps later confirm that offset or replace it. The
 * connection list hands out counted contexts, which the routing statistics walk as a snapshot.
 * Most methods copy what they need under a short hold and do slower work, such as logging or
 * dropping references, after it.
 */
#include "server/channels/CaptureDeviceChannel.h"

#include <cmath>

#include "connection/MessagingConnectionContext.h"
#include "foundation/HumanReadable.h"
#include "foundation/TimeHelpers.h"
#include "foundation/XMLLogMessage.h"

namespace {

// A signed 32.32 fixed-point time difference in microseconds, truncated toward zero.
int64_t FixedPointToMicroseconds(int64_t difference) {
    // The product is formed in double because in 64-bit integers it would overflow once the
    // difference passed about 2,147 seconds. Half a second is 2,147,483,648 in 32.32 form and
    // gives 500,000.
    return static_cast<int64_t>(std::trunc(static_cast<double>(difference) * 1'000'000.0 / 4294967296.0));
}

// The integer division drops the fraction of a second, so a drift of 61,500,000 microseconds is
// reported as 61 seconds.
void LogDrift(IXMLLogger* pLogger, const char16_t* text, int64_t differenceUs) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    char span[64];
    FormatShortTimeSpan(differenceUs / 1'000'000, span, sizeof(span));
    CXMLLogMessage message(text);
    message.AddParameter(u"Difference", span);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// --- CConnectionContextsList ---

void CConnectionContextsList::AddConnection(CMessagingConnectionContext* pContext) {
    // Null is refused here, which is why the other methods can call the contexts of their entries
    // without checking them.
    if (pContext == nullptr) return;
    PinRef pin = std::make_shared<const SPin>(pContext);  // the reference is taken outside the lock
    CMutualExclusionLock guard(m_lock);
    m_contexts.push_back(std::move(pin));
}

// With entries A, B, A, removing A returns true and leaves B, A: B becomes the default, and
// IsConnectedThrough(A) still holds. Removing A again returns false, because that entry is no
// longer the first.
bool CConnectionContextsList::RemoveConnection(CMessagingConnectionContext* pContext) {
    PinRef removed;  // its reference goes after the lock
    CMutualExclusionLock guard(m_lock);
    for (size_t i = 0; i < m_contexts.size(); ++i) {
        if (m_contexts[i]->pContext != pContext) continue;
        // Moving the pin out keeps the erase from dropping the reference under the lock. If
        // another thread has copied the pin, the reference goes when that last copy does.
        removed = std::move(m_contexts[i]);
        m_contexts.erase(m_contexts.begin() + static_cast<std::ptrdiff_t>(i));
        guard.Unlock();
        return i == 0;
    }
    return false;
}

bool CConnectionContextsList::HasConnections() {
    CMutualExclusionLock guard(m_lock);
    return !m_contexts.empty();
}

bool CConnectionContextsList::IsConnectedThrough(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr) return false;
    CMutualExclusionLock guard(m_lock);
    for (const PinRef& pin : m_contexts) {
        if (pin->pContext == pContext) return true;
    }
    return false;
}

// Only the shared pin is copied under the lock. It keeps the context alive if RemoveConnection
// runs before `holder` takes its own reference. The returned pointer is good for as long as
// `holder` keeps that reference.
CMessagingConnectionContext* CConnectionContextsList::GetDefaultConnection(ContextRef& holder) {
    PinRef first;
    {
        CMutualExclusionLock guard(m_lock);
        if (m_contexts.empty()) return nullptr;
        first = m_contexts.front();
    }
    holder = first->ref;
    return holder.Get();
}

// Queues may grow or shrink while the loop runs, so the choice is a momentary one. The strict
// comparison keeps the earlier entry on a tie: lengths 3, 1, 1 select the second entry.
CMessagingConnectionContext* CConnectionContextsList::GetLeastLoadedConnection(ContextRef& holder) {
    // The queue lengths are asked outside the list lock: a context takes its own locks to answer.
    const std::vector<ContextRef> contexts = Snapshot();
    if (contexts.empty()) return nullptr;
    size_t best = 0;
    int32_t bestLength = contexts[0]->GetCurrentWriteQueueLength();
    for (size_t i = 1; i < contexts.size(); ++i) {
        const int32_t length = contexts[i]->GetCurrentWriteQueueLength();
        if (length < bestLength) {
            best = i;
            bestLength = length;
        }
    }
    holder = contexts[best];
    return holder.Get();
}

// A context removed after the pins are copied still appears in the result and stays alive through
// it, so callers can meet one that has already left the list.
std::vector<CConnectionContextsList::ContextRef> CConnectionContextsList::Snapshot() {
    std::vector<PinRef> pins;
    {
        CMutualExclusionLock guard(m_lock);
        pins = m_contexts;
    }
    std::vector<ContextRef> contexts;
    contexts.reserve(pins.size());
    for (const PinRef& pin : pins) contexts.push_back(pin->ref);
    return contexts;
}

void CConnectionContextsList::ReleaseAll() {
    // Declared before the guard so that the swapped-out pins outlive it, even if the explicit
    // unlock below were dropped.
    std::vector<PinRef> released;
    CMutualExclusionLock guard(m_lock);
    released.swap(m_contexts);
    guard.Unlock();
}

// --- CCaptureDeviceChannel ---

CCaptureDeviceChannel::CCaptureDeviceChannel() = default;

CCaptureDeviceChannel::~CCaptureDeviceChannel() {
    // The connection list is the first member and would otherwise be destroyed last; releasing it
    // here lets the contexts go before the histories do.
    m_connections.ReleaseAll();
    m_pEventsHistory.reset();
    m_pLocationsHistory.reset();
}

// Reads into a fresh record, so nothing of the previous configuration carries over, unlike the
// status, status extension and rules, which are read over the kept values.
void CCaptureDeviceChannel::SetConfiguration(CXMLElementRef element) {
    CCaptureDeviceConfiguration configuration;
    configuration.FromXML(element);
    SetConfiguration(configuration);
}

// The record and the separate id change in one hold, so GetDeviceID never disagrees with the
// stored configuration.
void CCaptureDeviceChannel::SetConfiguration(const CCaptureDeviceConfiguration& configuration) {
    CMutualExclusionLock guard(m_stateLock);
    m_configuration = configuration;
    m_iDeviceID = configuration.DeviceID;
}

void CCaptureDeviceChannel::SetStatus(CXMLElementRef element, int32_t deviceID,
                                      CStickyPtr<CDeviceStatusSnapshot>& result) {
    // One hold: the element is read over the kept status (its missing parts keep the last values)
    // and the result shared out. Reading a record from a tree calls nothing that locks.
    CMutualExclusionLock guard(m_stateLock);
    // This reference is for use under the lock and before Share() only: a later write through it
    // would change the record that `result` already exposes to readers.
    CCaptureDeviceStatus& status = m_status.Writable();
    status.FromXML(element, deviceID);
    // An empty name leaves the last known one in place, so GetDeviceName keeps answering after a
    // status that carries no name.
    if (!status.Name.empty()) m_deviceName = status.Name;
    result = m_status.Share();
}

void CCaptureDeviceChannel::SetStatusRecord(const CCaptureDeviceStatus& status) {
    CMutualExclusionLock guard(m_stateLock);
    m_status.Assign(status);
    if (!status.Name.empty()) m_deviceName = status.Name;
}

void CCaptureDeviceChannel::SetStatusExtension(CXMLElementRef element) {
    CCaptureDeviceStatusExtension extension;
    {
        CMutualExclusionLock guard(m_stateLock);
        extension = m_statusExtension;
    }
    extension.FromXML(element);
    SetStatusExtensionRecord(extension);
    // This must follow the store above, because the offset is computed from the synchronisation
    // pair in the kept extension, not from the local copy.
    UpdateGlobalTimeOffset();
}

void CCaptureDeviceChannel::SetStatusExtensionRecord(const CCaptureDeviceStatusExtension& extension) {
    CMutualExclusionLock guard(m_stateLock);
    m_statusExtension = extension;
}

void CCaptureDeviceChannel::SetRules(CXMLElementRef element) {
    CCaptureDeviceRules rules;
    {
        CMutualExclusionLock guard(m_stateLock);
        rules = m_rules;
    }
    rules.FromXML(element);
    SetRulesRecord(rules);
}

void CCaptureDeviceChannel::SetRulesRecord(const CCaptureDeviceRules& rules) {
    CMutualExclusionLock guard(m_stateLock);
    m_rules = rules;
}

void CCaptureDeviceChannel::SetInformationList(const std::vector<SFence>& list) {
    CMutualExclusionLock guard(m_stateLock);
    m_informationList = list;
}

CCaptureDeviceConfiguration CCaptureDeviceChannel::GetConfiguration() {
    CMutualExclusionLock guard(m_stateLock);
    return m_configuration;
}

// Returns a full copy, made before the guard is released, so the caller's record is unaffected by
// a later status.
CCaptureDeviceStatus CCaptureDeviceChannel::GetStatus() {
    CMutualExclusionLock guard(m_stateLock);
    return m_status.Current();
}

CCaptureDeviceRules CCaptureDeviceChannel::GetRules() {
    CMutualExclusionLock guard(m_stateLock);
    return m_rules;
}

CCaptureDeviceStatusExtension CCaptureDeviceChannel::GetStatusExtension() {
    CMutualExclusionLock guard(m_stateLock);
    return m_statusExtension;
}

std::vector<SFence> CCaptureDeviceChannel::GetInformationList() {
    CMutualExclusionLock guard(m_stateLock);
    return m_informationList;
}

int32_t CCaptureDeviceChannel::GetDeviceID() {
    CMutualExclusionLock guard(m_stateLock);
    return m_iDeviceID;
}

std::u16string CCaptureDeviceChannel::GetDeviceName() {
    CMutualExclusionLock guard(m_stateLock);
    return m_deviceName;
}

void CCaptureDeviceChannel::SetLastContactTime(int64_t value) {
    CMutualExclusionLock guard(m_stateLock);
    m_iLastContactTime = value;
}

int64_t CCaptureDeviceChannel::GetLastContactTime() {
    CMutualExclusionLock guard(m_stateLock);
    return m_iLastContactTime;
}

void CCaptureDeviceChannel::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock guard(m_stateLock);
    m_pLogger = pLogger;
}

// Without a source UpdateGlobalTimeOffset returns early, so an offset learnt before stays in use.
void CCaptureDeviceChannel::SetTimeSource(INetworkTimeSource* pSource) {
    CStickyPtr<INetworkTimeSource> old;  // released after the lock
    CMutualExclusionLock guard(m_stateLock);
    old = std::move(m_pTimeSource);
    m_pTimeSource = pSource;
}

void CCaptureDeviceChannel::SetTracker(bool bTracker) {
    CMutualExclusionLock guard(m_stateLock);
    m_bTracker = bTracker;
}

bool CCaptureDeviceChannel::IsTracker() {
    CMutualExclusionLock guard(m_stateLock);
    return m_bTracker;
}

void CCaptureDeviceChannel::SetUserName(const std::u16string& name) {
    CMutualExclusionLock guard(m_stateLock);
    m_userName = name;
}

std::u16string CCaptureDeviceChannel::GetUserName() {
    CMutualExclusionLock guard(m_stateLock);
    return m_userName;
}

void CCaptureDeviceChannel::SetImageAddress(const std::u16string& address) {
    CMutualExclusionLock guard(m_stateLock);
    m_imageAddress = address;
}

std::u16string CCaptureDeviceChannel::GetImageAddress() {
    CMutualExclusionLock guard(m_stateLock);
    return m_imageAddress;
}

void CCaptureDeviceChannel::AddAllowedFeature(int32_t feature) {
    CMutualExclusionLock guard(m_stateLock);
    if (!m_pAllowedFeatures) m_pAllowedFeatures = std::make_unique<std::set<int32_t>>();
    m_pAllowedFeatures->insert(feature);
}

// The set exists only after the first AddAllowedFeature; until then every feature is refused.
bool CCaptureDeviceChannel::IsFeatureAllowed(int32_t feature) {
    CMutualExclusionLock guard(m_stateLock);
    return m_pAllowedFeatures && m_pAllowedFeatures->count(feature) != 0;
}

// Works out what the local clock read at the device's pair, then subtracts the device time. Say
// the source synchronised at network second 100 with local time 5,000,000, and the device pairs
// second 102 with its own 1,000,000. The offset is 2,000,000 + 4,000,000 = 6,000,000, and device
// time 1,000,000 maps to 7,000,000, two seconds after the synchronisation.
void CCaptureDeviceChannel::UpdateGlobalTimeOffset() {
    CStickyPtr<INetworkTimeSource> source;
    int64_t globalTime = 0;
    int64_t deviceTime = 0;
    {
        CMutualExclusionLock guard(m_stateLock);
        // The counted copy keeps the source alive for the calls made outside the lock, even if
        // SetTimeSource replaces it meanwhile. Each early return leaves the previous offset and
        // state as they were.
        source = m_pTimeSource;
        if (!source || !m_statusExtension.GetTimestampSync(deviceTime, globalTime)) return;
    }
    int64_t networkTime = 0;
    int64_t localMicroseconds = 0;
    if (!source->IsSynchronized() || !source->GetLastSynchronization(networkTime, localMicroseconds)) return;
    const int64_t offset =
        FixedPointToMicroseconds(globalTime - networkTime) + (localMicroseconds - deviceTime);
    CMutualExclusionLock guard(m_stateLock);
    m_iClockOffset = offset;
    m_iOffsetState = osGlobalTime;
}

// The state decides, not the offset, since zero can be a genuine offset.
int64_t CCaptureDeviceChannel::MapDeviceTime(int64_t deviceMicroseconds) {
    CMutualExclusionLock guard(m_stateLock);
    return m_iOffsetState != osNone ? deviceMicroseconds + m_iClockOffset : deviceMicroseconds;
}

// Suppose the offset is 10 s, a packet says 100 s and the local clock 200 s. The packet maps to
// 110 s, 90 s early, so the offset is dropped and relearnt as 200 - 100 - 0.5 = 99.5 s; the packet
// now maps to 199.5 s. A drift of exactly 60 s still keeps the offset.
void CCaptureDeviceChannel::CheckDeviceTimestamp(int64_t deviceMicroseconds) {
    const int64_t now = static_cast<int64_t>(GetUTCTimeMicroseconds());
    int64_t earlierBy = 0;
    int64_t laterBy = 0;
    IXMLLogger* pLogger = nullptr;
    {
        CMutualExclusionLock guard(m_stateLock);
        pLogger = m_pLogger;
        if (m_iOffsetState != osNone) {
            const int64_t mapped = deviceMicroseconds + m_iClockOffset;
            if (mapped + kMaxTimestampDriftUs < now) {
                earlierBy = now - mapped;
                m_iOffsetState = osNone;
            }
            if (now + kMaxTimestampDriftUs < mapped) {
                laterBy = mapped - now;
                m_iOffsetState = osNone;
            }
        }
        // Reached both after a drift and on the first packet of a channel with no offset. The
        // second case logs nothing, because both differences are still zero.
        if (m_iOffsetState == osNone) {
            m_iClockOffset = now - deviceMicroseconds - kLearntOffsetMarginUs;
            m_iOffsetState = osTimestamps;
        }
    }
    if (earlierBy != 0) LogDrift(pLogger, u"Device timestamp much earlier than my timestamp", earlierBy);
    if (laterBy != 0) LogDrift(pLogger, u"Device timestamp much later than my timestamp", laterBy);
}

int64_t CCaptureDeviceChannel::GetClockOffset(int32_t* pState) {
    CMutualExclusionLock guard(m_stateLock);
    if (pState != nullptr) *pState = m_iOffsetState;
    return m_iClockOffset;
}

// Entries already in `message` stay, and the returned count covers only those added by this call.
int32_t CCaptureDeviceChannel::FillRoutingStatistics(SMonitorMessage& message) {
    message.Type = kMonitorMessageDeviceRoutingStatistics;
    message.DeviceID = GetDeviceID();
    int32_t appended = 0;
    for (const CConnectionContextsList::ContextRef& context : m_connections.Snapshot()) {
        if (!context->IsServerSide()) continue;
        SRouteStatisticsEntry entry;
        if (!context->GetRemoteAddressText(entry.Address)) continue;
        const uint64_t bytes =
            static_cast<uint64_t>(context->GetSendTrafficCounter()->dwPreviousIntervalBytes) +
            context->GetReceiveTrafficCounter()->dwPreviousIntervalBytes;
        // The sum is formed in 64 bits and capped, so 3,000,000,000 bytes are reported as
        // 2,147,483,647 rather than as a negative size.
        entry.Size = bytes > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(bytes);
        message.RouteStatistics.push_back(std::move(entry));
        ++appended;
    }
    return appended;
}

// Creation happens under the lock, so just one caller sees `created` as true and has the object to
// configure. The pointer stays usable after the lock because the slot is not emptied before the
// destructor.
CEventsHistory* CCaptureDeviceChannel::GetEventsHistory(bool& created) {
    CMutualExclusionLock guard(m_eventsHistoryLock);
    created = !m_pEventsHistory;
    if (created) m_pEventsHistory = std::make_unique<CEventsHistory>();
    return m_pEventsHistory.get();
}

CLocationsHistory* CCaptureDeviceChannel::GetLocationsHistory(bool& created) {
    CMutualExclusionLock guard(m_locationsHistoryLock);
    created = !m_pLocationsHistory;
    if (created) m_pLocationsHistory = std::make_unique<CLocationsHistory>();
    return m_pLocationsHistory.get();
}

namespace {

// The history in `slot`, made and configured under `lock` on first use.
template <class History>
History* ConfiguredHistory(CMutualExclusion& lock, std::unique_ptr<History>& slot,
                           const std::u16string& directory, const CServerClock* pClock, int32_t deviceID) {
    CMutualExclusionLock guard(lock);
    // An existing history is returned as it is and the arguments are ignored, even when
    // GetEventsHistory or GetLocationsHistory made it.
    if (!slot) {
        auto history = std::make_unique<History>();
        history->SetClock(pClock);
        history->Configure(directory, deviceID);
        // The slot is filled last, so a failure while configuring leaves it empty and the next
        // call starts again.
        slot = std::move(history);
    }
    return slot.get();
}

}  // namespace

CEventsHistory* CCaptureDeviceChannel::GetConfiguredEventsHistory(const std::u16string& directory,
                                                                  const CServerClock* pClock) {
    // The id is passed on only when the history is created. The configuration must therefore be
    // set first, as the id is 0 until then.
    const int32_t deviceID = GetDeviceID();  // the state lock is not taken under a history lock
    return ConfiguredHistory(m_eventsHistoryLock, m_pEventsHistory, directory, pClock, deviceID);
}

CLocationsHistory* CCaptureDeviceChannel::GetConfiguredLocationsHistory(const std::u16string& directory,
                                                                        const CServerClock* pClock) {
    const int32_t deviceID = GetDeviceID();  // the state lock is not taken under a history lock
    return ConfiguredHistory(m_locationsHistoryLock, m_pLocationsHistory, directory, pClock, deviceID);
}

void CCaptureDeviceChannel::CheckHistoryFiles() {
    {
        // The inner scope ends this hold before the locations lock is taken, so the two are not
        // nested here and need no fixed order.
        CMutualExclusionLock guard(m_eventsHistoryLock);
        if (m_pEventsHistory) m_pEventsHistory->ResetFile();
    }
    CMutualExclusionLock guard(m_locationsHistoryLock);
    if (m_pLocationsHistory) m_pLocationsHistory->ResetFile();
}

void CCaptureDeviceChannel::SetListed(bool bListed) {
    bool leaving = false;
    int32_t deviceID = 0;
    {
        CMutualExclusionLock guard(m_stateLock);
        // Only the change from listed to unlisted counts: a repeated SetListed(false), or one on a
        // channel that was never listed, logs nothing.
        leaving = m_bListed && !bListed;
        m_bListed = bListed;
        deviceID = m_iDeviceID;
    }
    if (!leaving) return;
    CEventsHistory* pHistory = nullptr;
    {
        CMutualExclusionLock guard(m_eventsHistoryLock);
        // Reads the pointer without creating a history, so a device that never had one gets no
        // event.
        pHistory = m_pEventsHistory.get();
    }
    // The history lives as long as the channel; it locks itself while it writes.
    if (pHistory == nullptr) return;
    SCaptureDeviceEvent event;
    event.Type = kDeviceDisconnectedEvent;
    event.DeviceID = deviceID;
    pHistory->LogEvent(event, true);
}

bool CCaptureDeviceChannel::IsListed() {
    CMutualExclusionLock guard(m_stateLock);
    return m_bListed;
}
