/*
 * Keeps the registered push devices in two maps, one by id that holds the counted references and
 * one by application and token that holds plain pointers to the same devices. Every add, move or
 * removal therefore changes both under one lock, and the changes made by SetDevice, RemoveDevice
 * and PingDevice also rewrite the file before the lock is released. A scheduled task carries a
 * device id; each run looks the id up again, counts the ping, passes it to the push clients and
 * books the next run, until the device is gone. Replies come back through HandleResponse, which
 * matches them against the maps.
 */
#include "server/push/FCMDevicesMap.h"

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevicesFile.h"

namespace {

constexpr char kReasonNoPongs[] = "did not respond to pings";
constexpr char kReasonParametersChanged[] = "device connection parameters changed";

}  // namespace

CFCMDevicesMap::CFCMDevicesMap(CFCMClients* pClients, IFCMDevicesCallback* pCallback)
    : m_pClients(pClients), m_pingTask(this, &CFCMDevicesMap::PingDeviceTask), m_pCallback(pCallback) {}

CFCMDevicesMap::~CFCMDevicesMap() {
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        scheduler = m_pScheduler;
    }
    // Called with the lock released, because a ping takes the same lock: a removal that waited for
    // a running ping would otherwise never end.
    if (scheduler) scheduler->RemoveTask(&m_pingTask, nullptr);
    CMutualExclusionLock lock(m_mutex);
    m_devicesByPair.clear();
    m_devicesById.clear();
}

void CFCMDevicesMap::SetLogger(IXMLLogger* pLogger) {
    // The pointer is swapped without the mutex, as Logger() is called both with and without it;
    // release pairs with the acquire there.
    m_pLogger.store(pLogger, std::memory_order_release);
}

void CFCMDevicesMap::SetFilePath(const std::u16string& wstrPath) {
    CMutualExclusionLock lock(m_mutex);
    m_wstrPath = wstrPath;
}

size_t CFCMDevicesMap::GetCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_devicesById.size();
}

int32_t CFCMDevicesMap::Load(IScheduler* pScheduler) {
    TRACE_FRAME("FCMDM::Load");
    std::u16string path;
    {
        CMutualExclusionLock lock(m_mutex);
        path = m_wstrPath;
    }
    FCMDeviceList devices;
    if (path.empty() || !ReadFCMDevicesFile(path, devices)) return 0;
    int32_t iAdded = 0;
    CMutualExclusionLock lock(m_mutex);
    if (pScheduler != nullptr && !m_pScheduler) m_pScheduler = pScheduler;
    for (auto& device : devices) {
        const int32_t iDeviceId = device->GetDeviceId();
        const PairKey key(device->GetApplicationName(), device->GetToken());
        // A clash on either key keeps the device already listed, so that no device ends up in one
        // map only. With five devices read and two of them known, the result is 3.
        if (m_devicesById.count(iDeviceId) != 0 || m_devicesByPair.count(key) != 0) continue;
        m_devicesByPair.emplace(key, device.Get());
        m_devicesById.emplace(iDeviceId, device);
        if (m_pScheduler)
            m_pScheduler->Schedule(kFirstPingDelayUs, "first ping fcm device", &m_pingTask, nullptr, nullptr,
                                   static_cast<uintptr_t>(iDeviceId), 0);
        ++iAdded;
    }
    IXMLLogger* pLogger = Logger();
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"FCM Devices loaded");
        message.AddParameter(u"Count", iAdded);
        message.Log(pLogger, kLogLevelNormal);
    }
    return iAdded;
}

void CFCMDevicesMap::SetDevice(IScheduler* pScheduler, const std::string& strApplication,
                               const std::string& strToken, const std::string& strServerAddress,
                               int32_t iDeviceId, int32_t& iPreviousId) {
    TRACE_FRAME("FCMDM::SD");
    iPreviousId = 0;
    IXMLLogger* pLogger = Logger();
    CMutualExclusionLock lock(m_mutex);
    const PairKey key(strApplication, strToken);
    const auto byId = m_devicesById.find(iDeviceId);
    if (byId != m_devicesById.end()) {
        CFCMDevice* pDevice = byId->second.Get();
        if (pDevice->GetApplicationName() == strApplication && pDevice->GetToken() == strToken) return;
        // The pair may belong to another device: that registration is superseded by this one.
        const auto other = m_devicesByPair.find(key);
        // Holds the other device while both its entries go, since its id is read again below. If 5
        // has (A, t1) and 7 has (A, t2), registering 5 with (A, t2) drops 7, returns 7 in
        // iPreviousId and leaves 5 as the owner of t2.
        CStickyPtr<CFCMDevice> superseded;
        if (other != m_devicesByPair.end()) {
            superseded = other->second;
            m_devicesById.erase(other->second->GetDeviceId());
            m_devicesByPair.erase(other);
            iPreviousId = superseded->GetDeviceId();
        }
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Replacing FCM Device attributes");
            message.AddParameter(u"Previous-Token", pDevice->GetToken());
            message.AddParameter(u"Next-Token", strToken);
            message.Log(pLogger, kLogLevelNormal);
        }
        // The old key is built from the device's current identity, so it has to be erased before
        // SetIdentity changes that; otherwise a stale key would keep pointing at the device.
        m_devicesByPair.erase(PairKey(pDevice->GetApplicationName(), pDevice->GetToken()));
        pDevice->SetIdentity(strApplication, strToken);
        m_devicesByPair.emplace(key, pDevice);
        SaveLocked();
        return;
    }
    const auto byPair = m_devicesByPair.find(key);
    if (byPair != m_devicesByPair.end()) {
        // Erasing the id entry gives up the map's reference, so this one keeps the device alive
        // until it is listed again. The pair entry stays as it is: moving (A, t) from 5 to 9 only
        // changes the id.
        CStickyPtr<CFCMDevice> device(byPair->second);
        const int32_t iOldId = device->GetDeviceId();
        m_devicesById.erase(iOldId);
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Replacing FCM Device attributes");
            message.AddParameter(u"Previous-ID", iOldId);
            message.AddParameter(u"Next-ID", iDeviceId);
            message.Log(pLogger, kLogLevelNormal);
        }
        device->SetDeviceId(iDeviceId);
        m_devicesById.emplace(iDeviceId, device);
        iPreviousId = iOldId;
        SaveLocked();
        return;
    }
    CStickyPtr<CFCMDevice> device =
        MakeSticky<CFCMDevice>(strApplication, strToken, strServerAddress, iDeviceId);
    if (pScheduler != nullptr && !m_pScheduler) m_pScheduler = pScheduler;
    bool bScheduled = false;
    if (pScheduler != nullptr) {
        // The result is only logged; the device is listed either way. A ping that fell due before
        // the two inserts below would wait in PingDevice for the lock held here and then find the
        // device.
        bScheduled = pScheduler->Schedule(kFirstPingDelayUs, "first ping fcm device", &m_pingTask, nullptr,
                                          nullptr, static_cast<uintptr_t>(iDeviceId), 0);
    }
    m_devicesByPair.emplace(key, device.Get());
    m_devicesById.emplace(iDeviceId, device);
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"Adding FCM Device");
        message.AddParameter(u"Identifier", iDeviceId);
        message.AddParameter(u"Application", strApplication);
        message.AddParameter(u"Token", strToken);
        message.AddParameter(u"Scheduled", bScheduled);
        message.Log(pLogger, kLogLevelNormal);
    }
    SaveLocked();
}

// The reference put into `holder` is taken under the lock, so the returned pointer stays valid
// even if another thread removes the device; without a match `holder` is left as it was.
CFCMDevice* CFCMDevicesMap::FindDevice(int32_t iDeviceId, CStickyPtr<CFCMDevice>& holder) {
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_devicesById.find(iDeviceId);
    if (it == m_devicesById.end()) return nullptr;
    holder = it->second;
    return holder.Get();
}

bool CFCMDevicesMap::HasDevice(int32_t iDeviceId) {
    CMutualExclusionLock lock(m_mutex);
    return m_devicesById.count(iDeviceId) != 0;
}

int32_t CFCMDevicesMap::RemoveDevice(const std::string& strApplication, const std::string& strToken) {
    TRACE_FRAME("FCMDM::RD");
    CStickyPtr<CFCMDevice> removed;  // released after the lock
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_devicesByPair.find(PairKey(strApplication, strToken));
    if (it == m_devicesByPair.end()) return 0;
    const int32_t iDeviceId = it->second->GetDeviceId();
    removed = it->second;
    m_devicesByPair.erase(it);
    m_devicesById.erase(iDeviceId);
    SaveLocked();
    return iDeviceId;
}

// Each entry is erased only when it points at this very object, so a newer device registered under
// the same pair or id stays. The second of two competing calls finds nothing and returns false,
// which lets the caller report a removal once.
bool CFCMDevicesMap::RemoveDevice(CFCMDevice* pDevice) {
    if (pDevice == nullptr) return false;
    CStickyPtr<CFCMDevice> removed(pDevice);
    CMutualExclusionLock lock(m_mutex);
    bool bRemoved = false;
    const auto byPair = m_devicesByPair.find(PairKey(pDevice->GetApplicationName(), pDevice->GetToken()));
    if (byPair != m_devicesByPair.end() && byPair->second == pDevice) {
        m_devicesByPair.erase(byPair);
        bRemoved = true;
    }
    const auto byId = m_devicesById.find(pDevice->GetDeviceId());
    if (byId != m_devicesById.end() && byId->second.Get() == pDevice) {
        m_devicesById.erase(byId);
        bRemoved = true;
    }
    if (bRemoved) SaveLocked();
    return bRemoved;
}

void CFCMDevicesMap::PingDeviceTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t,
                                    bool* pbReschedule) {
    TRACE_FRAME("FCMDM::PDT");
    // The next run is booked below only while the device exists, so automatic repetition is turned
    // off.
    if (pbReschedule != nullptr) *pbReschedule = false;
    const int32_t iDeviceId = static_cast<int32_t>(context1);
    if (PingDevice(iDeviceId) && pScheduler != nullptr) {
        pScheduler->Schedule(kPingPeriodUs, "ping fcm device", &m_pingTask, nullptr, nullptr, context1, 0);
    }
}

bool CFCMDevicesMap::PingDevice(int32_t iDeviceId) {
    TRACE_FRAME("FCMDM::PD");
    IXMLLogger* pLogger = Logger();
    std::string strApplication;
    std::string strToken;
    CJSONObjectPtr data;
    CStickyPtr<CFCMDevice> dropped;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto it = m_devicesById.find(iDeviceId);
        if (it == m_devicesById.end()) return false;
        CFCMDevice* pDevice = it->second.Get();
        // Counts of 1 to 24 let the ping go out, and 25 drops the device. The count rises before
        // the message is queued, so a ping that could not be queued counts as well.
        if (pDevice->CountPing() > kMaxUnansweredPings) {
            dropped = it->second;
            m_devicesByPair.erase(PairKey(pDevice->GetApplicationName(), pDevice->GetToken()));
            m_devicesById.erase(it);
            SaveLocked();
        } else {
            // Everything the send needs is copied here, because the device may be changed or
            // removed as soon as the lock is released.
            data = CJSONObjectPtr::Create();
            pDevice->FillPingData(data);
            strApplication = pDevice->GetApplicationName();
            strToken = pDevice->GetToken();
        }
    }
    // Out of the lock: the push clients take their own locks, and the owner may call back in.
    if (dropped) {
        if (m_pCallback != nullptr) m_pCallback->DeviceRemoved(iDeviceId, kReasonNoPongs);
        return false;
    }
    if ((m_pClients == nullptr ||
         !m_pClients->EnqueueDeviceMessage(strApplication, strToken, CJSONObjectPtr(), data)) &&
        IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"Failed to enqueue ping device message");
        message.AddParameter(u"DeviceID", iDeviceId);
        message.Log(pLogger, kLogLevelNormal);
    }
    return true;
}

void CFCMDevicesMap::HandleResponse(const std::string& strApplication, const std::string& strToken,
                                    const CJSONObjectPtr& data) {
    TRACE_FRAME("FCMDM::HR");
    IXMLLogger* pLogger = Logger();
    std::string response;
    std::string deviceIdText;
    if (!data.GetMemberUTF8(u"response", response) || !data.GetMemberUTF8(u"device_id", deviceIdText)) return;
    int32_t iDeviceId = 0;
    // stoll throws when there are no digits or the number doesn't fit, and `used` catches trailing
    // characters: "12x" uses 2 of 3 characters. All such input ends as id 0.
    try {
        size_t used = 0;
        const long long value = std::stoll(deviceIdText, &used, 10);
        if (used == deviceIdText.size() && value > 0 && value <= INT32_MAX)
            iDeviceId = static_cast<int32_t>(value);
    } catch (...) {
        iDeviceId = 0;
    }
    CStickyPtr<CFCMDevice> device;
    bool bValid = false;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto it = m_devicesById.find(iDeviceId);
        // The id comes from the message body, so it counts only if the sending application and
        // token are those registered for it; one device's reply is not taken for another's.
        if (it != m_devicesById.end() && it->second->GetToken() == strToken &&
            it->second->GetApplicationName() == strApplication) {
            device = it->second;
            bValid = true;
            if (response == "Pong") device->HandlePong();
        }
    }
    if (response == "Pong") {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"FCM Pong");
            message.AddParameter(u"Device-ID", deviceIdText);
            message.AddParameter(u"Valid", bValid);
            message.Log(pLogger, kLogLevelNormal);
        }
        return;
    }
    if (response != "Error") return;
    std::string reason;
    data.GetMemberUTF8(u"reason", reason);
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"FCM Error Response");
        message.AddParameter(u"Device-ID", deviceIdText);
        message.AddParameter(u"Valid", bValid);
        message.AddParameter(u"Reason", reason);
        message.Log(pLogger, kLogLevelNormal);
    }
    // The lock was released in between, so RemoveDevice checks again that the device is listed;
    // the callback runs only when this call removed it.
    if (bValid && reason == "Invalid parameters" && RemoveDevice(device.Get()) && m_pCallback != nullptr)
        m_pCallback->DeviceRemoved(iDeviceId, kReasonParametersChanged);
}

void CFCMDevicesMap::HandleConnectionTermination(ISticky* pCallback) {
    if (pCallback == nullptr) return;
    // Counted copies let the devices be handled without the lock, even if some are removed
    // meanwhile.
    std::vector<CStickyPtr<CFCMDevice>> devices;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [id, device] : m_devicesById) devices.push_back(device);
    }
    // Each device's queue has its own lock.
    for (auto& device : devices) device->HandleConnectionTermination(pCallback);
}

bool CFCMDevicesMap::Save() {
    CMutualExclusionLock lock(m_mutex);
    return SaveLocked();
}

// The caller holds m_mutex, which makes the files land on disk in the order of the changes. A
// failed write is logged and returned, while the maps keep the change.
bool CFCMDevicesMap::SaveLocked() {
    if (m_wstrPath.empty()) return false;
    FCMDeviceList devices;
    devices.reserve(m_devicesById.size());
    for (const auto& [id, device] : m_devicesById) devices.push_back(device);
    int error = 0;
    const bool bWritten = WriteFCMDevicesFile(m_wstrPath, devices, &error);
    IXMLLogger* pLogger = Logger();
    if (!bWritten && IsLogLevelEnabled(pLogger, kLogLevelFailure)) {
        CXMLLogMessage message(u"Error writing FCM devices file");
        message.AddParameter(u"Path", m_wstrPath);
        message.AddParameter(u"Error", static_cast<int32_t>(error));
        message.Log(pLogger, kLogLevelFailure);
    }
    return bWritten;
}
