/*
 * Turns wire frames into a table of sensors keyed by 16-bit address and keeps that table current.
 * A frame finds or creates its sensor and updates its parameters; the resulting change records go
 * to DispatchChanges, and then the address, the timers, duplicate identifiers and missing
 * parameters are dealt with in that order. Shared pointers and state are copied under the mutex
 * and mostly used after it is released, so callbacks may re-enter the map. Presence timeouts and
 * signal queries are queued per address, which is why a change of address must move them. Shutdown
 * has to run before the services are released.
 */
#include "sensors/WSDevicesMap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "sensors/WSParameterCatalog.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr size_t kPortNameFieldSize = 16;  // output names are compared as 16-byte zero-filled fields

// The sensor's stored text (cut at its first NUL) equals the name.
bool OutputNameMatches(const CWSDeviceParameters& parameters, uint32_t id, const uint8_t* field,
                       const std::string& name) {
    // HasValue needs an exact length match, so this finds only a name stored as a full 16-byte
    // field. A sensor that stores "Door" as 4 bytes is matched by the text comparison below.
    if (parameters.HasValue(id, kPortNameFieldSize, field)) return true;
    std::string stored;
    return parameters.GetString(id, stored) && stored == name;
}

}  // namespace

// The three tasks are members bound to this object, so a queued run must keep the map alive.
// ScheduleTask takes that reference, and either the Execute method or AbortTask gives it back.
CWSDevicesMap::CWSDevicesMap(IWiredSender* pSender)
    : m_timeoutTask(this, &CWSDevicesMap::ExecuteDeviceTimeout, &CWSDevicesMap::AbortTask),
      m_pingTask(this, &CWSDevicesMap::ExecuteUsbPing, &CWSDevicesMap::AbortTask),
      m_signalTask(this, &CWSDevicesMap::ExecuteSignalQuery, &CWSDevicesMap::AbortTask),
      m_pSender(pSender) {}

CWSDevicesMap::~CWSDevicesMap() {
    TRACE_FRAME("WSDM::~WSDM");
    // No task is queued any more (each held a reference); what remains are the sensors.
    Shutdown();
}

// Like the other setters, ignored once shutdown has begun: Shutdown clears these pointers last,
// and a pointer stored after that would stay referenced until the map is destroyed.
void CWSDevicesMap::SetSender(IWiredSender* pSender) {
    CMutualExclusionLock lock(m_mutex);
    if (!m_bShutdown) m_pSender = pSender;
}

void CWSDevicesMap::SetScheduler(IScheduler* pScheduler) {
    CMutualExclusionLock lock(m_mutex);
    if (!m_bShutdown) m_pScheduler = pScheduler;
}

void CWSDevicesMap::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    if (!m_bShutdown) m_pLogger = pLogger;
}

void CWSDevicesMap::SetPortOwner(ICaptureDeviceDynamicPorts* pOwner) {
    CMutualExclusionLock lock(m_mutex);
    if (!m_bShutdown) m_pPortOwner = pOwner;
}

void CWSDevicesMap::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
    CMutualExclusionLock lock(m_mutex);
    if (!m_bShutdown) m_pProvider = pProvider;
}

void CWSDevicesMap::ProcessWireMessage(const SWireFrameHeader& header, const uint8_t* data) {
    TRACE_FRAME("WSDM::PWM");
    CStickyPtr<CWSDevice> device = AddDevice(header.Address);
    // Null once the map is shut down; the frame is then dropped.
    if (!device) return;
    CWSParameterChanges changes;
    device->HandleReport(header, data, changes);
    DispatchChanges(*device, changes);

    // The sensor reports a new address: move it there, with its timers.
    uint16_t key = header.Address;
    const uint16_t reported = device->GetAddress();
    if (reported != header.Address && ChangeDeviceAddress(header.Address, reported)) {
        // Queued runs carry the address they were made for. When a sensor moves from 5 to 9, a
        // timeout left under 5 would no longer find it and a signal query would still go to 5. The
        // ping needs no move because it reads the USB address when it runs.
        const bool bHadSignalQuery = CancelTask(&m_signalTask, header.Address);
        CancelTask(&m_timeoutTask, header.Address);
        key = reported;
        // Restarted only if one was pending, so a sensor without the low-signal alarm gains no
        // queries by moving. The presence timeout is armed again by RearmTimers below.
        if (bHadSignalQuery) ScheduleSignalQuery(*device);
    }
    // Runs before CheckIdentifier, which may hand this sensor the USB role and must then cancel
    // the timeout armed here. The key is the map's key, which stays the frame's address when the
    // reported one is already taken.
    RearmTimers(*device, key);
    CheckIdentifier(*device, key);
    QueryMissingParameters(*device);
}

// Looks up, creates and inserts in separate steps so that the sensor is built without the mutex
// held. Two threads may both build one for the same address; the second lookup keeps the first
// inserted and discards the other.
CStickyPtr<CWSDevice> CWSDevicesMap::AddDevice(uint16_t address) {
    TRACE_FRAME("WSDM::AD");
    CStickyPtr<IWiredSender> sender;
    CStickyPtr<IScheduler> scheduler;
    INetworkConnectionsProvider* provider;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bShutdown) return nullptr;
        auto found = m_devices.find(address);
        if (found != m_devices.end()) return found->second;
        sender = m_pSender;
        scheduler = m_pScheduler;
        provider = m_pProvider;
    }
    CStickyPtr<CWSDevice> created = MakeSticky<CWSDevice>(address);
    created->SetBridgeServices(sender.Get(), provider, scheduler.Get());
    {
        CMutualExclusionLock lock(m_mutex);
        // Checked again because Shutdown may have emptied the map since the first lock; a sensor
        // inserted now would miss that cleanup.
        if (m_bShutdown) return nullptr;
        auto found = m_devices.find(address);
        if (found != m_devices.end()) return found->second;  // added meanwhile by another thread
        m_devices.emplace(address, created);
    }
    // Reached only by the thread whose sensor went into the map, so losing the race logs nothing.
    LogAddress(kLogLevelDetail, u"New wireless sensor device", address);
    return FindDevice(address);
}

CStickyPtr<CWSDevice> CWSDevicesMap::FindDevice(uint16_t address) {
    CMutualExclusionLock lock(m_mutex);
    auto found = m_devices.find(address);
    // The counted copy is made while the lock is held, so a concurrent RemoveDevice cannot destroy
    // the sensor the caller is about to use.
    return found == m_devices.end() ? nullptr : found->second;
}

int32_t CWSDevicesMap::ListDevices(uint16_t* buffer, int32_t capacity) {
    CMutualExclusionLock lock(m_mutex);
    int32_t count = 0;
    for (const auto& entry : m_devices) {
        // Tested before the write, so a capacity of 0 or less leaves the buffer untouched and
        // returns 0.
        if (count >= capacity) break;
        buffer[count++] = entry.first;
    }
    return count;
}

int32_t CWSDevicesMap::GetNumberOfDevices() {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_devices.size());
}

CStickyPtr<CWSDevice> CWSDevicesMap::FindDeviceByParameter(uint32_t id, size_t length, const uint8_t* value,
                                                           int32_t excludedAddress, uint16_t* pAddress) {
    TRACE_FRAME("WSDM::FDBP");
    // A snapshot with counted references: parameters are compared without the mutex, and sensors
    // removed meanwhile stay alive. It keeps the map's ascending order, so the lowest matching
    // address wins.
    std::vector<std::pair<uint16_t, CStickyPtr<CWSDevice>>> devices;
    {
        CMutualExclusionLock lock(m_mutex);
        devices.assign(m_devices.begin(), m_devices.end());
    }
    for (const auto& [address, device] : devices) {
        // Compared as 32-bit values so that -1 excludes nothing; the address 65535 widens to
        // 65535, not to -1.
        if (static_cast<int32_t>(address) == excludedAddress) continue;
        if (device->GetParameters().HasValue(id, length, value)) {
            if (pAddress != nullptr) *pAddress = address;
            return device;
        }
    }
    return nullptr;
}

CStickyPtr<CWSDevice> CWSDevicesMap::FindDeviceByIdentifier(size_t length, const uint8_t* value,
                                                            int32_t excludedAddress, uint16_t* pAddress) {
    return FindDeviceByParameter(wspHardwareIdentifier, length, value, excludedAddress, pAddress);
}

bool CWSDevicesMap::ChangeDeviceAddress(uint16_t oldAddress, uint16_t newAddress) {
    TRACE_FRAME("WSDM::CDA");
    CMutualExclusionLock lock(m_mutex);
    auto found = m_devices.find(oldAddress);
    // Both tests and the move share one lock, so no other thread can take the new address in
    // between. A sensor already there is never overwritten. Timers are left to the caller.
    if (found == m_devices.end() || m_devices.count(newAddress) != 0) return false;
    if (m_wUsbAddress == oldAddress) m_wUsbAddress = newAddress;
    CStickyPtr<CWSDevice> device = std::move(found->second);
    m_devices.erase(found);
    m_devices.emplace(newAddress, std::move(device));
    return true;
}

bool CWSDevicesMap::RemoveDevice(uint16_t address) {
    TRACE_FRAME("WSDM::RD");
    CStickyPtr<CWSDevice> device;
    bool bUsbDevice = false;
    {
        CMutualExclusionLock lock(m_mutex);
        auto found = m_devices.find(address);
        if (found == m_devices.end()) return false;
        // Taking the entry out under the lock makes one caller the owner of the cleanup; a second
        // caller for the same address gets false. The local reference keeps the sensor alive for
        // the steps below.
        device = std::move(found->second);
        m_devices.erase(found);
        bUsbDevice = address == m_wUsbAddress;
    }
    // Timers and bridge stop before the ports are withdrawn, so neither works for a sensor that is
    // on its way out.
    CancelDeviceTimers(address, bUsbDevice);
    device->StopUartBridge();
    CWSParameterChanges changes;
    // Lists the parameters as removal records, so the ports are withdrawn by the same handlers
    // that published them.
    device->GetParameters().ReportAllRemoved(changes);
    DispatchChanges(*device, changes);
    device = nullptr;
    LogAddress(kLogLevelNormal, u"Removed Wireless Sensor Device", address);
    return true;
}

void CWSDevicesMap::Clear() {
    TRACE_FRAME("WSDM::Clear");
    std::map<uint16_t, CStickyPtr<CWSDevice>> devices;
    uint16_t usbAddress = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        // The swap empties the map in one step: lookups find no sensor while the old ones are
        // taken down from the local copy.
        devices.swap(m_devices);
        usbAddress = m_wUsbAddress;
        m_wUsbAddress = 0;
    }
    // The first pass stops timers and bridges of all sensors; only then does the second pass
    // withdraw ports.
    for (const auto& [address, device] : devices) {
        CancelDeviceTimers(address, address == usbAddress);
        device->StopUartBridge();
    }
    for (const auto& [address, device] : devices) {
        CWSParameterChanges changes;
        device->GetParameters().ReportAllRemoved(changes);
        DispatchChanges(*device, changes);
    }
}

bool CWSDevicesMap::SetPortValueByName(const std::u16string& name, int32_t value) {
    TRACE_FRAME("WSDM::SPVBN");
    // The port was published with the sensor's whole name (up to its first NUL), so that is what
    // is compared; the 16-byte zero-filled field form is kept for sensors that store it padded.
    std::string utf8 = WideToUTF8(name);
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos) utf8.resize(nul);
    if (utf8.empty()) return false;
    uint8_t field[kPortNameFieldSize] = {};
    // Copies at most 16 bytes and leaves the rest zero: "Door" becomes 4 letters and 12 zero
    // bytes.
    std::memcpy(field, utf8.data(), std::min(utf8.size(), kPortNameFieldSize));

    std::vector<std::pair<uint16_t, CStickyPtr<CWSDevice>>> devices;
    {
        CMutualExclusionLock lock(m_mutex);
        devices.assign(m_devices.begin(), m_devices.end());
    }
    CStickyPtr<CWSDevice> target;
    uint16_t bit = 0;
    // Output 1 of every sensor is tried before output 2 of any. With duplicate names an output 1
    // therefore wins, and among equals the lowest address.
    for (const auto& entry : devices) {
        if (OutputNameMatches(entry.second->GetParameters(), wspOutput1Name, field, utf8)) {
            target = entry.second;
            bit = wsfOutput1Set;
            break;
        }
    }
    if (!target) {
        for (const auto& entry : devices) {
            if (OutputNameMatches(entry.second->GetParameters(), wspOutput2Name, field, utf8)) {
                target = entry.second;
                bit = wsfOutput2Set;
                break;
            }
        }
    }
    if (!target) return false;
    // The command carries the whole flags word, so the other bits are taken from the table and
    // sent back unchanged. Were the bit 0x0002 and the flags 0x0005, setting would send 0x0007 as
    // bytes 07 00, and clearing would send 05 00.
    uint16_t flags = target->GetParameters().GetUInt16(wspFlags, 0);
    flags = value != 0 ? static_cast<uint16_t>(flags | bit) : static_cast<uint16_t>(flags & ~bit);
    uint8_t bytes[2];
    WriteUInt16LE(bytes, flags);
    Send(wcSet, wspFlags, target->GetAddress(), 2, bytes);
    // True means that a sensor's output has the name; the result of Send does not change it.
    return true;
}

void CWSDevicesMap::Shutdown() {
    TRACE_FRAME("WSDM::Shutdown");
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bShutdown) return;
        // Set first, so that from here on AddDevice inserts nothing and ScheduleTask queues
        // nothing while the rest is torn down.
        m_bShutdown = true;
    }
    // Needs the scheduler to cancel timers and the port owner to withdraw ports, which is why the
    // pointers are cleared only at the end.
    Clear();
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        scheduler = m_pScheduler;
    }
    if (scheduler) {
        // Timers of addresses no longer in the map (a timeout that lost the race with a removal).
        scheduler->RemoveTask(&m_timeoutTask, nullptr);
        scheduler->RemoveTask(&m_pingTask, nullptr);
        scheduler->RemoveTask(&m_signalTask, nullptr);
    }
    CMutualExclusionLock lock(m_mutex);
    m_pScheduler = nullptr;
    m_pSender = nullptr;
    m_pLogger = nullptr;
    m_pPortOwner = nullptr;
    m_pProvider = nullptr;
}

uint16_t CWSDevicesMap::GetUsbAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_wUsbAddress;
}

int32_t CWSDevicesMap::GetPingPeriod() {
    CMutualExclusionLock lock(m_mutex);
    return m_iPingPeriod;
}

void CWSDevicesMap::OnDeviceTimeout(uint16_t address) {
    TRACE_FRAME("WSDM::ODT");
    // Stays -1 when the sensor has already gone, and LogAddress then leaves the timeout out of the
    // record.
    int32_t timeoutSeconds = -1;
    if (CStickyPtr<CWSDevice> device = FindDevice(address)) {
        const uint16_t frequency = device->GetParameters().GetUInt16(wspPresenceFrequency, 0);
        // Worked out again for the log only, by the rule RearmTimers uses: a frequency of 60 gives
        // 180 seconds.
        timeoutSeconds = frequency != 0 ? frequency * 3 : kDefaultDeviceTimeoutSeconds;
    }
    LogAddress(kLogLevelNormal, u"Wireless Sensor Device Timeout", address, timeoutSeconds);
    RemoveDevice(address);
}

void CWSDevicesMap::OnUsbPingTime() {
    TRACE_FRAME("WSDM::OUPT");
    // The address is read when the ping runs, so a USB device that has moved is pinged at its new
    // address.
    Send(wcPing, 0, GetUsbAddress(), 0, nullptr);
}

void CWSDevicesMap::OnSignalQueryTime(uint16_t address) {
    TRACE_FRAME("WSDM::OSQT");
    Send(wcQuery, kWireIndexSignal, address, 0, nullptr);
}

void CWSDevicesMap::ExecuteDeviceTimeout(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    // The first context is the address that ScheduleTask passed when it queued the run.
    OnDeviceTimeout(static_cast<uint16_t>(context1));
    Release();  // the queued run's reference; may destroy the map
}

void CWSDevicesMap::ExecuteUsbPing(IScheduler*, uintptr_t, uintptr_t, bool*) {
    OnUsbPingTime();
    Release();
}

void CWSDevicesMap::ExecuteSignalQuery(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule) {
    OnSignalQueryTime(static_cast<uint16_t>(context1));
    // Copied out so that the lock is gone before Release below, which may destroy the map together
    // with its mutex.
    bool bStopped;
    {
        CMutualExclusionLock lock(m_mutex);
        bStopped = m_bShutdown;
    }
    if (!bStopped) {
        *pbReschedule = true;  // the run keeps its reference
        return;
    }
    Release();
}

// A queued run that is dropped instead of executed ends here, which balances the AddRef made in
// ScheduleTask.
void CWSDevicesMap::AbortTask(IScheduler*, uintptr_t, uintptr_t) {
    Release();
}

bool CWSDevicesMap::ScheduleTask(IScheduledTask* pTask, const char* szName, int64_t delayUs,
                                 uint16_t address) {
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bShutdown) return false;
        scheduler = m_pScheduler;
    }
    if (!scheduler) return false;
    // Taken before Schedule because the task may run on another thread, and release its reference,
    // before Schedule returns. If nothing was queued, the reference is given back at once.
    AddRef();
    if (!scheduler->Schedule(delayUs, szName, pTask, nullptr, nullptr, address, 0)) {
        Release();
        return false;
    }
    return true;
}

bool CWSDevicesMap::CancelTask(IScheduledTask* pTask, uint16_t address) {
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        // The shutdown flag is not tested here, because Clear still has to cancel timers after
        // Shutdown has set it.
        scheduler = m_pScheduler;
    }
    // All sensors share one task object per kind, so the address picks out the run. The contexts
    // must be the pair ScheduleTask used: the address, then 0.
    return scheduler && scheduler->RemoveTaskWithContexts(pTask, nullptr, address, 0);
}

void CWSDevicesMap::CancelDeviceTimers(uint16_t address, bool bUsbDevice) {
    CancelTask(&m_timeoutTask, address);
    CancelTask(&m_signalTask, address);
    if (bUsbDevice) {
        CStickyPtr<IScheduler> scheduler;
        {
            CMutualExclusionLock lock(m_mutex);
            scheduler = m_pScheduler;
        }
        // Removed whatever its address: the ping may have been queued before the USB device moved,
        // under a context that no longer matches.
        if (scheduler) scheduler->RemoveTask(&m_pingTask, nullptr);
    }
}

// The USB device is kept under watch by pings and gets no presence timeout; any other sensor has
// its timeout restarted by each frame.
void CWSDevicesMap::RearmTimers(CWSDevice& device, uint16_t address) {
    TRACE_FRAME("WSDM::RT");
    const CWSDeviceParameters& parameters = device.GetParameters();
    bool bUsbDevice;
    bool bPingNow = false;
    int32_t period = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        bUsbDevice = address == m_wUsbAddress;
        if (bUsbDevice) {
            const uint16_t usbTimeout = parameters.GetUInt16(wspUsbTimeout, 0);
            // Half the device's own timeout, so a ping falls due before it expires: 60 gives 30
            // seconds, 3 gives 1. Values 0 and 1 would halve to 0 and use the default instead.
            period = usbTimeout > 1 ? usbTimeout / 2 : kDefaultPingPeriodSeconds;
            // The stored period starts at 0 and a computed one is at least 1, so the first frame
            // from the USB device starts the ping. Later frames change nothing while the period
            // stays the same.
            if (period != m_iPingPeriod) {
                m_iPingPeriod = period;
                bPingNow = true;
            }
        }
    }
    if (bUsbDevice) {
        if (!bPingNow) return;
        Send(wcPing, 0, address, 0, nullptr);
        CStickyPtr<IScheduler> scheduler;
        {
            CMutualExclusionLock lock(m_mutex);
            scheduler = m_pScheduler;
        }
        // The queued ping still has the old delay and is replaced, not joined, by the new one.
        if (scheduler) scheduler->RemoveTask(&m_pingTask, nullptr);
        ScheduleTask(&m_pingTask, "usb ping time", period * kMicrosecondsPerSecond, address);
        return;
    }
    const uint16_t frequency = parameters.GetUInt16(wspPresenceFrequency, 0);
    // Three presence periods may pass in silence: a frequency of 20 gives 60 seconds, an absent
    // one 300. The 64-bit type matters for the conversion to microseconds, where 65535 * 3 seconds
    // is far beyond 32 bits.
    const int64_t timeoutSeconds = frequency != 0 ? int64_t{frequency} * 3 : kDefaultDeviceTimeoutSeconds;
    // Cancelling first leaves one timeout per sensor, counted from its latest frame.
    CancelTask(&m_timeoutTask, address);
    ScheduleTask(&m_timeoutTask, "device network timeout", timeoutSeconds * kMicrosecondsPerSecond, address);
}

void CWSDevicesMap::CheckIdentifier(CWSDevice& device, uint16_t address) {
    TRACE_FRAME("WSDM::CI");
    CWSDeviceParameters& parameters = device.GetParameters();
    if (!parameters.IsIdentifierStored()) return;
    // Cleared before the search, so the map is scanned once per stored identifier and not on every
    // frame.
    parameters.SetIdentifierStored(false);
    const CWSParameterBlock identifier = parameters.Get(wspHardwareIdentifier);
    if (!identifier) return;
    uint16_t otherAddress = 0;
    if (!FindDeviceByIdentifier(identifier->size(), identifier->data(), address, &otherAddress)) return;
    // The same sensor was known under another address: that entry is stale.
    const bool bWasUsbDevice = otherAddress == GetUsbAddress();
    RemoveDevice(otherAddress);
    if (bWasUsbDevice) {
        // RearmTimers has just armed a presence timeout for this address, but the USB device does
        // not use one. For example, if the USB device known at 0 shows up at 7 with the same
        // identifier, entry 0 is removed, the timeout of 7 is cancelled and 7 becomes the USB
        // address.
        CancelTask(&m_timeoutTask, address);
        CMutualExclusionLock lock(m_mutex);
        m_wUsbAddress = address;
    }
}

void CWSDevicesMap::QueryMissingParameters(CWSDevice& device) {
    CWSDeviceParameters& parameters = device.GetParameters();
    if (!parameters.HasMissingParameters()) return;
    uint8_t ids[kWSMaxMissingIdsPerQuery];
    // One query asks for at most kWSMaxMissingIdsPerQuery parameters. The missing flag stays set
    // after it, so the next frame asks again for what is still absent; only an empty collection
    // clears the flag.
    const int32_t count = parameters.CollectMissingIds(ids);
    if (count > 0) {
        Send(wcQuery, kWireIndexBundle, device.GetAddress(), static_cast<uint16_t>(count), ids);
    } else {
        parameters.SetMissingParameters(false);
    }
}

bool CWSDevicesMap::Send(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                         const uint8_t* data) {
    // The counted copy keeps the sender alive through the call even if SetSender or Shutdown
    // replaces it meanwhile. Without a sender the result is false.
    CStickyPtr<IWiredSender> sender;
    {
        CMutualExclusionLock lock(m_mutex);
        sender = m_pSender;
    }
    return sender && sender->SendToWire(command, index, address, length, data);
}

void CWSDevicesMap::LogAddress(int32_t level, const char16_t* text, uint16_t address,
                               int32_t timeoutSeconds) {
    CStickyPtr<IXMLLogger> logger;
    {
        CMutualExclusionLock lock(m_mutex);
        logger = m_pLogger;
    }
    // Tested before the message is built, so a disabled level costs no formatting.
    if (!IsLogLevelEnabled(logger.Get(), level)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Address", static_cast<int32_t>(address));
    if (timeoutSeconds >= 0) message.AddParameter(u"Timeout (seconds)", timeoutSeconds);
    message.Log(logger.Get(), level);
}
