// fuzz-links: qvx_records
// Reads arbitrary bytes as a protocol message (UTF-8 XML) into the capture-device status, the rules
// (full and short form), the maintenance message and a fence list. Each record read is written, read
// back into a fresh record and written again: the two texts must be equal. The device event and the
// monitor message found in the same document are then applied to the status, the rules and the
// fences, and the fences' prepared geometry is queried at every vertex and at the origin.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/RecordStability.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/Fences.h"
#include "records/MaintenanceMessage.h"

namespace {

template <class T>
void CheckRecord(T& record) {
    CheckStable(
        record, [](T& r, CXMLElementRef root) { r.ToXML(root); },
        [](T& r, CXMLElementRef root) { r.FromXML(root.GetFirstChild()); });
}

void ReadEverything(CXMLElementRef element, const SCaptureDeviceEvent& event,
                    const SMonitorMessage& message) {
    CCaptureDeviceStatus status;
    status.FromXML(element);
    CheckRecord(status);
    status.ApplyDeviceEvent(event);
    status.ApplyMonitorMessage(message);
    CheckRecord(status);

    CCaptureDeviceRules rules;
    rules.FromXMLWithTimePart(element);
    CheckRecord(rules);
    CheckStable(
        rules, [](CCaptureDeviceRules& r, CXMLElementRef root) { r.ToShortXML(root); },
        [](CCaptureDeviceRules& r, CXMLElementRef root) { r.FromXML(root.GetFirstChild()); });
    rules.ApplyDeviceEvent(event);
    CheckRecord(rules);

    SMaintenanceMessage maintenance;
    maintenance.FromXML(element);
    CheckRecord(maintenance);

    FenceList fences;
    SerializeFenceList(fences, element, false);
    CheckStable(
        fences, [](FenceList& f, CXMLElementRef root) { SerializeFenceList(f, root, true); },
        [](FenceList& f, CXMLElementRef root) { SerializeFenceList(f, root, false); });
    ApplyZoneEvent(fences, event);
    IsFenceAlarmActive(fences);
    FenceGeometryList geometry;
    PrepareFenceGeometry(geometry, fences);
    FindFenceAtPoint(geometry, 0.0, 0.0);
    for (const SFence& fence : fences) {
        for (const SFenceVertex& vertex : fence.Boundary)
            FindFenceAtPoint(geometry, vertex.Latitude, vertex.Longitude);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(data), size);
    if (!root.IsValid()) return 0;
    SCaptureDeviceEvent event;
    event.FromXML(root.FindChild(u"qvx:CaptureDeviceEvent"));
    SMonitorMessage message;
    message.FromXML(root.FindChild(u"qvx:MonitorCommand"));
    ReadEverything(root, event, message);
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        ReadEverything(child, event, message);
    }
    return 0;
}
