// fuzz-links: qvx_records
// Reads arbitrary bytes as a protocol message (UTF-8 XML) into every record of the device state:
// monitor messages, channel descriptors, status entries, the status extension, the configuration and
// its entries. Each record read is written, read back into a fresh record and written again: the two
// texts must be equal (whatever was read, writing is stable). The device status's read must give
// what its field-by-field read gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/RecordStability.h"
#include "records/CaptureDeviceConfigEntries.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusEntries.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/ChannelDescriptors.h"
#include "records/MonitorMessage.h"

namespace {

// An IXMLAble record: ToXML under the root, FromXML from the root's first child.
template <class T>
void ReadAndCheckRecord(CXMLElementRef element) {
    T record{};
    record.FromXML(element);
    CheckStable(
        record, [](T& r, CXMLElementRef root) { r.ToXML(root); },
        [](T& r, CXMLElementRef root) { r.FromXML(root.GetFirstChild()); });
}

// An entry with Serialize (element, write), in an element named `itemName`.
template <class T>
void ReadAndCheckEntry(CXMLElementRef element, const char16_t* itemName) {
    T entry{};
    entry.Serialize(element, false);
    CheckStable(
        entry,
        [itemName](T& e, CXMLElementRef root) {
            e.Serialize(root.AddChild(itemName, kQvxNamespaceURI), true);
        },
        [](T& e, CXMLElementRef root) { e.Serialize(root.GetFirstChild(), false); });
}

// The device status read (its children found in one walk) against the field-by-field read, from a
// fresh status and from one already filled by the same input: the records must be equal.
void CompareStatusReads(CXMLElementRef element) {
    CCaptureDeviceStatus filled;
    filled.Serialize(element.GetFirstChild(), false);
    for (const CCaptureDeviceStatus& start : {CCaptureDeviceStatus(), filled}) {
        CCaptureDeviceStatus read = start;
        CCaptureDeviceStatus reference = start;
        read.FromXML(element);
        reference.Serialize(element, false);
        if (!(read == reference)) __builtin_trap();
    }
}

// A channel descriptor: ToXML under the root, FromXML from the root.
template <class T>
void ReadAndCheckDescriptor(CXMLElementRef parent) {
    T info{};
    info.FromXML(parent);
    CheckStable(
        info, [](T& i, CXMLElementRef root) { i.ToXML(root); },
        [](T& i, CXMLElementRef root) { i.FromXML(root); });
}

void ReadEverything(CXMLElementRef element) {
    ReadAndCheckRecord<SMonitorMessage>(element);
    ReadAndCheckRecord<CCaptureDeviceStatusExtension>(element);
    ReadAndCheckRecord<CCaptureDeviceConfiguration>(element);
    CompareStatusReads(element);
    ReadAndCheckDescriptor<SAudioChannelInfo>(element);
    ReadAndCheckDescriptor<SVideoChannelInfo>(element);
    ReadAndCheckEntry<SVideoChannelStatus>(element, u"qvx:VideoChannel");
    ReadAndCheckEntry<SAudioChannelStatus>(element, u"qvx:AudioChannel");
    ReadAndCheckEntry<SSerialPortStatus>(element, u"qvx:SerialPort");
    ReadAndCheckEntry<SPortValue>(element, u"qvx:InputPort");
    ReadAndCheckEntry<SPtzEngineStatus>(element, u"qvx:PtzEngine");
    ReadAndCheckEntry<STargetPhoneEntry>(element, u"qvx:PhoneEntry");
    ReadAndCheckEntry<SRecordingInfo>(element, u"qvx:Recording");
    ReadAndCheckEntry<SImageSizeInfo>(element, u"qvx:ImageSize");
    ReadAndCheckEntry<SWebInterfaceInfo>(element, u"qvx:WebInterface");
    ReadAndCheckEntry<SDiagnosticChannelInfo>(element, u"qvx:DiagnosticChannel");
    ReadAndCheckEntry<SDeviceControlInfo>(element, u"qvx:Control");
    ReadAndCheckEntry<SInputPortInfo>(element, u"qvx:InputPort");
    ReadAndCheckEntry<SOutputPortInfo>(element, u"qvx:OutputPort");
    ReadAndCheckEntry<SPtzEngineInfo>(element, u"qvx:PtzEngine");

    // The keyed operations of the extension, driven by a monitor message read from the input.
    SMonitorMessage message;
    message.FromXML(element);
    CCaptureDeviceStatusExtension extension;
    extension.FromXML(element);
    extension.ApplyMonitorMessage(message);
    extension.ApplyMonitorMessage(message);
    RecordingsList recordings;
    SerializeRecordingsList(element, false, recordings);
    FindRecordingIdentifier(recordings, message.DeviceID, message.Index, message.Value, message.Enable);
    RemoveAutomaticRecordings(recordings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(data), size);
    if (!root.IsValid()) return 0;
    ReadEverything(root);
    ReadEverything(root.GetFirstChild());
    return 0;
}
