/*
 * Holds the latest reported location of each device, with its reception time and a count of
 * reports, and writes them out as an XML summary. Storing a report replaces the previous one, and
 * the count decides on reading whether the location is flagged as the device's first. One lock
 * guards the entries; the XML is built from a copy, so the caller's callbacks run without it.
 */
#include "server/collections/DeviceLocationsMap.h"

#include <cstdio>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLNamespace.h"

namespace {

constexpr uint64_t kMinimumGlobalDateSeconds = 86'400;           // a global time carries a date from here on
// One second more would be year 10000, which no longer fits the four-digit date written below.
constexpr uint64_t kMaximumGlobalDateSeconds = 253'402'300'799;  // 9999-12-31 23:59:59, four-digit years

}  // namespace

void CDeviceLocationsMap::SetDeviceLocation(const SDeviceLocation& location, bool& bNewDevice,
                                            uint64_t receptionTimeUs) {
    TRACE_FRAME("DLM::SDL");
    const int32_t deviceID = static_cast<int32_t>(location.m_dwDeviceID);
    // The caller's reception time counts only when the location's flags say so; otherwise the
    // current UTC time is stored and receptionTimeUs is ignored.
    const uint64_t reception =
        (location.m_dwFlags & kFlagSenderReceptionTime) != 0 ? receptionTimeUs : GetUTCTimeMicroseconds();
    CMutualExclusionLock guard(m_lock);
    auto [it, inserted] = m_entries.try_emplace(deviceID);
    bNewDevice = inserted;
    SEntry& entry = it->second;
    ++entry.iCount;
    entry.location = location;
    // An incoming first-location flag is not kept, because GetDeviceLocation derives it from the
    // count: set after one report, absent after the second.
    entry.location.m_dwFlags &= ~kFlagFirstLocation;
    entry.qwReceptionTimeUs = reception;
}

bool CDeviceLocationsMap::GetDeviceLocation(int32_t deviceID, SDeviceLocation& location,
                                            uint64_t* pReceptionTimeUs) {
    CMutualExclusionLock guard(m_lock);
    const auto it = m_entries.find(deviceID);
    if (it == m_entries.end()) return false;
    location = it->second.location;
    // Reading does not change the count, so the flag is returned on each read until another report
    // arrives.
    if (it->second.iCount == 1) location.m_dwFlags |= kFlagFirstLocation;
    if (pReceptionTimeUs != nullptr) *pReceptionTimeUs = it->second.qwReceptionTimeUs;
    return true;
}

void CDeviceLocationsMap::WriteXML(CXMLElementRef parent, const MaySeeDevice& maySee,
                                   const LastDeviceStatus& lastStatus) {
    const char16_t* uri = kQvxNamespaceURI;
    CXMLElementRef locations =
        parent.AddChild(u"qvx:LocationsSummary", uri).AddChild(u"qvx:DeviceLocations", uri);
    std::vector<SDeviceLocation> snapshot;
    {
        CMutualExclusionLock guard(m_lock);
        snapshot.reserve(m_entries.size());
        for (const auto& [deviceID, entry] : m_entries) snapshot.push_back(entry.location);
    }
    char text[64];
    for (const SDeviceLocation& location : snapshot) {
        const int32_t deviceID = static_cast<int32_t>(location.m_dwDeviceID);
        // An empty maySee lets every device through, whereas an empty lastStatus, or one that
        // returns false, leaves the device out.
        if (maySee && !maySee(deviceID)) continue;
        CCaptureDeviceStatus status;
        if (!lastStatus || !lastStatus(deviceID, status)) continue;
        CXMLElementRef element = locations.AddChild(u"qvx:DeviceLocation", uri);
        element.SetAttribute(u"qvx:DeviceID", uri, deviceID);
        if (!status.Name.empty()) element.SetAttribute(u"qvx:Name", uri, status.Name);
        if (!status.ModemIMEI.empty()) element.SetAttribute(u"qvx:IMEI", uri, status.ModemIMEI);
        if ((location.m_dwFlags & kFlagPosition) != 0) {
            std::snprintf(text, sizeof(text), "%.6f", location.m_dLatitude);
            element.SetAttribute(u"qvx:Latitude", uri, text);
            std::snprintf(text, sizeof(text), "%.6f", location.m_dLongitude);
            element.SetAttribute(u"qvx:Longitude", uri, text);
        }
        if ((location.m_dwFlags & kFlagHeight) != 0) {
            // Six significant digits, not six decimals: 1234.567 is written as 1234.57.
            std::snprintf(text, sizeof(text), "%g", location.m_dAltitude);
            element.SetAttribute(u"qvx:Height", uri, text);
        }
        // Outside the range both attributes are omitted, but the element stays: 86399 gives no
        // date, 86400 gives 1970/01/02 and 00:00:00.
        if ((location.m_dwFlags & kFlagGlobalTime) != 0 &&
            location.m_qwTimestamp >= kMinimumGlobalDateSeconds &&
            location.m_qwTimestamp <= kMaximumGlobalDateSeconds) {
            SDateTime time;
            time.FromUnixTime(static_cast<int64_t>(location.m_qwTimestamp));
            std::snprintf(text, sizeof(text), "%04d/%02d/%02d", time.year, time.month, time.day);
            element.SetAttribute(u"qvx:GlobalDate", uri, text);
            std::snprintf(text, sizeof(text), "%02d:%02d:%02d", time.hour, time.minute, time.second);
            element.SetAttribute(u"qvx:GlobalTime", uri, text);
        }
    }
}

void CDeviceLocationsMap::Clear() {
    CMutualExclusionLock guard(m_lock);
    // The counts go too, so a device's next report is new and first again.
    m_entries.clear();
}

size_t CDeviceLocationsMap::GetCount() {
    CMutualExclusionLock guard(m_lock);
    return m_entries.size();
}
