// The logical ports page and the accelerometer page, with their forms.
#include <string>

#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"

namespace {

// The redirect after either form in this part follows without a delay.
constexpr int32_t kRedirectSeconds = 0;

// Describes one port for both PageEditPorts and PostSetPortParams. Output decides which members
// are meaningful: SetField belongs to outputs, DefStateField and InputBit to inputs, and the
// unused pointers are null, so Output has to be tested before they are used.
struct SPortRow {
    const char* Type;
    const char* ConnectedField;
    uint16_t ConnectedBit;
    const char* NameField;
    // Also the key for the catalogue entry whose MaxLength limits the posted name.
    uint8_t NameId;
    bool Output;
    const char* SetField;       // outputs: the "Set" checkbox
    // Read from the same word as ConnectedBit, so the two must differ within a row and between
    // rows.
    uint16_t StateBit;          // outputs: set bit of 16; inputs: normally-closed bit of 16
    const char* DefStateField;  // inputs: the hidden default-state field
    uint16_t InputBit;          // inputs: the open bit of parameter 26
};

// The eight bits used here are distinct and together make 0xFD80 of wspFlags, which keeps them
// apart from the 0x022F edited by the general page and the 0x0040 of the accelerometer page. A
// further input row would also need its own hidden default-state field in PageEditPorts, where
// those are written out one by one.
const SPortRow kPortRows[] = {
    {"Output Port 1", "outport1_con", 0x0400, "outport1_name", wspOutput1Name, true, "setout1", 0x0080,
     nullptr, 0},
    {"Output Port 2", "outport2_con", 0x0800, "outport2_name", wspOutput2Name, true, "setout2", 0x0100,
     nullptr, 0},
    {"Input Port 1", "inport1_con", 0x1000, "inport1_name", wspInput1Name, false, nullptr, 0x4000,
     "inport1_defstate", 0x1},
    {"Input Port 2", "inport2_con", 0x2000, "inport2_name", wspInput2Name, false, nullptr, 0x8000,
     "inport2_defstate", 0x2},
};

// A 16-bit or 8-bit record of `id` when the field holds a number within the catalogue's bounds that
// differs from `current`.
void AddIfChanged(CWSBundle& bundle, const CURLParametersMap& parameters, const char* field, uint8_t id,
                  uint32_t current) {
    int64_t value = 0;
    if (!ReadFormInt(parameters, field, &value)) return;
    const SWSParameterInfo& info = *FindWSParameterInfo(id);
    if (!IsWSParameterValueSendable(info, value) || value == current) return;
    // The record size follows the catalogue's width, so callers need not know it. Any width other
    // than 1 is sent as 16 bits, which is why port names do not come through here but are added
    // with their own length.
    if (info.Width == 1) {
        bundle.AddByte(id, static_cast<uint8_t>(value));
    } else {
        bundle.AddUInt16(id, static_cast<uint16_t>(value));
    }
}

// Gives the default when the device has no such byte stored, so a page and its form see the same
// value as long as both pass the same default.
uint32_t GetByteOr(const CWSDeviceParameters& parameters, uint8_t id, uint32_t defaultValue) {
    uint8_t value = 0;
    return parameters.GetByte(id, value) ? value : defaultValue;
}

// The cell is inserted as markup; text that comes from a device or user has to be escaped before
// it gets here.
void AppendTableRow(std::string& html, const char* label, const std::string& cell) {
    html += "<tr><th>";
    html += label;
    html += "</th><td>";
    html += cell;
    html += "</td></tr>";
}

// The label follows the box as plain text in the same string, so the pair can fill a table cell or
// stand alone.
std::string Checkbox(const char* name, bool bChecked, const char* label) {
    std::string html;
    AppendWSCheckbox(html, name, bChecked);
    html += label;
    return html;
}

// Lists the two polarities as 0 for open and 1 for closed, the numbers the hidden fields hold too.
// The two selected arguments are opposites, so exactly one option is marked. The closed label is a
// parameter because the two pages word it differently.
std::string PolarityList(const char* hiddenId, bool bNormallyClosed, const char* closedLabel) {
    std::string html;
    AppendWSSelectStart(html, hiddenId);
    AppendWSOption(html, 0, !bNormallyClosed, "Normally Open");
    AppendWSOption(html, 1, bNormallyClosed, closedLabel);
    html += "</select>";
    return html;
}

}  // namespace

// Shows the four ports from kPortRows using the stored flags, names and input states. Nothing is
// requested from the device, so the states are those last stored for it.
bool CWSControlWebExtension::PageEditPorts(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PEP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();
    const uint16_t flags = p.GetUInt16(wspFlags, 0);
    const uint16_t inputs = p.GetUInt16(wspInputStates, 0);

    std::string html =
        std::string(kWSPageHead) +
        "<title>KOLT: Logical Ports</title></head><body><H1>KOLT: Logical Ports</H1><BR/>Device: ";
    AppendWSDeviceFrame(html, *device);
    html += "<form name='input' action='set_port_params' method='post'>";
    AppendWSHidden(html, "address", std::to_string(address));
    // The hidden fields read their bits through named constants, while the lists in the loop use
    // StateBit of the row. Both must mean the same bit, or the hidden value and the marked option
    // would contradict each other.
    AppendWSHidden(html, "inport1_defstate", (flags & wsfInput1NormallyClosed) ? "1" : "0");
    AppendWSHidden(html, "inport2_defstate", (flags & wsfInput2NormallyClosed) ? "1" : "0");
    html += "<table border=1><tr><th>Type</th><th>Connected</th><th>Name</th><th>State</th></tr>";
    for (const SPortRow& row : kPortRows) {
        std::string name;
        p.GetString(row.NameId, name);
        html += "<tr><th>";
        html += row.Type;
        html += "</th><td>";
        html += Checkbox(row.ConnectedField, (flags & row.ConnectedBit) != 0, " Connected");
        html += "</td><td>";
        AppendWSTextInput(html, row.NameField, HtmlText(name));
        html += "</td><td>";
        // The same StateBit has two meanings: for an output it is whether the port is set, for an
        // input whether it is normally closed.
        if (row.Output) {
            html += Checkbox(row.SetField, (flags & row.StateBit) != 0, " Set");
        } else {
            html += PolarityList(row.DefStateField, (flags & row.StateBit) != 0, "Normally Close");
            html += " now ";
            // The present state comes from a different parameter than the polarity and is shown as
            // reported, not inverted by it. With inputs at 0x2, port 1 reads "closed" and port 2
            // "open".
            html += (inputs & row.InputBit) ? "open" : "closed";
        }
        html += "</td></tr>";
    }
    html += "</table><br/>Polling time ";
    AppendWSTextInput(html, "inp_poll_time", std::to_string(p.GetUInt16(wspInputPollingTime, 0)));
    html += " ms<br/>";
    AppendWSSubmit(html);
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

// Works in three steps that share one bundle: the polling time, the port names, then the flag
// word. Names become separate records, but the eight port bits are collected first and go out as a
// single word.
bool CWSControlWebExtension::PostSetPortParams(IHttpResponseSink* pReply,
                                               const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSPP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    CWSBundle bundle;
    AddIfChanged(bundle, parameters, "inp_poll_time", wspInputPollingTime,
                 p.GetUInt16(wspInputPollingTime, 0));
    for (const SPortRow& row : kPortRows) {
        std::string name;
        // A field missing from the request leaves the stored name alone. An empty one goes on to
        // the checks below, unlike the device name on the general page.
        if (!parameters.GetString(row.NameField, name)) continue;
        // Names fit the sensors' name fields (which also keeps the bundle within one frame); a name
        // that is not clean text never reaches the sensor.
        name = CutUtf8(name, FindWSParameterInfo(row.NameId)->MaxLength);
        std::string stored;
        p.GetString(row.NameId, stored);
        // The comparison comes after the cut, so a long entry that shortens to the stored name is
        // not sent again.
        if (!IsCleanFormText(name) || name == stored) continue;
        bundle.Add(row.NameId, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    }
    const uint16_t flags = p.GetUInt16(wspFlags, 0);
    uint16_t updated = flags;
    // Each call receives the result of the one before, so the changes add up in one word. Passing
    // flags instead would keep just the last change. Ticking "Connected" for output 2 on a stored
    // 0x0400 gives 0x0C00.
    for (const SPortRow& row : kPortRows) {
        updated = ApplyFormCheckbox(parameters, row.ConnectedField, updated, row.ConnectedBit);
        if (row.Output) {
            updated = ApplyFormCheckbox(parameters, row.SetField, updated, row.StateBit);
        } else {
            // The polarity arrives as a number from a field, not as a checkbox, hence the other
            // helper.
            updated = ApplyFormFlagNumber(parameters, row.DefStateField, updated, row.StateBit);
        }
    }
    // The original word is kept for this test: without a changed bit, no flag record is added.
    if (updated != flags) bundle.AddUInt16(wspFlags, updated);
    SendToWire(wcSet, kWireIndexBundle, address, bundle.Size(), bundle.Bytes().data());
    return PageRedirect("main_devices", pReply, kRedirectSeconds);
}

// Draws its settings from both flag words: the LED and run boxes from wspFlags, the output,
// polarity and network options from wspFlags2.
bool CWSControlWebExtension::PageEditAccelerometer(IHttpResponseSink* pReply,
                                                   const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PEA");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();
    const uint32_t threshold = GetByteOr(p, wspAccelerometerThreshold, 0);
    const uint32_t axis = GetByteOr(p, wspAccelerometerAxis, 0);
    const uint16_t flags = p.GetUInt16(wspFlags, 0);
    const uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    const bool bNormallyClosed = (flags2 & 0x0020) != 0;

    std::string html = std::string(kWSPageHead) +
                       "<title>KOLT: Accelerometer Parameters</title></head><body><H1>KOLT: Accelerometer "
                       "Parameters</H1><BR/>Device: ";
    AppendWSDeviceFrame(html, *device);
    html += "<form name='input' action='set_acc_params' method='post'>";
    AppendWSHidden(html, "address", std::to_string(address));
    // Holds the stored axis under the name the list below uses; the polarity that follows is set
    // up in the same way.
    AppendWSHidden(html, "axis", std::to_string(axis));
    AppendWSHidden(html, "norm_closed", bNormallyClosed ? "1" : "0");
    html += "<table border=1>";
    std::string list;
    AppendWSSelectStart(list, "axis");
    for (uint32_t i = 0; i < 4; ++i)
        AppendWSOption(list, static_cast<int32_t>(i), i == axis, GetWSAccelerometerAxisName(i));
    list += "</select>";
    AppendTableRow(html, "Axis", list);
    std::string cell;
    AppendWSTextInput(cell, "thresh", std::to_string(threshold));
    // The device value is a count of 15.6 mg steps and is posted as such; 64 stands for 998.4 mg,
    // about 1 g. The factor is just printed beside the box.
    AppendTableRow(html, "Threshold [1-128]", cell + " * 15.6 mg");
    cell.clear();
    AppendWSTextInput(cell, "polltime", std::to_string(p.GetUInt16(wspAccelerometerPollTime, 0)));
    AppendTableRow(html, "Time between polls [1-65000]", cell + " milliseconds.");
    // The field names setout1 and setout2 are used on the ports and signal pages too, but stand
    // for other bits there. Here they are 0x0008 and 0x0010 of wspFlags2, so the form's action
    // decides their meaning.
    AppendTableRow(html, "Output Port 1", Checkbox("setout1", (flags2 & 0x0008) != 0, "Set automatically"));
    AppendTableRow(html, "Output Port 2", Checkbox("setout2", (flags2 & 0x0010) != 0, "Set automatically"));
    AppendTableRow(html, "Automatic output polarity",
                   PolarityList("norm_closed", bNormallyClosed, "Normally Closed"));
    AppendTableRow(html, "Green LED", Checkbox("led", (flags & 0x0040) != 0, "Light automatically"));
    cell.clear();
    AppendWSTextInput(cell, "port_alarm_time", std::to_string(p.GetUInt16(wspOutputMinimalTime, 0)));
    AppendTableRow(html, "Output port minimal time [0-65000]", cell + " milliseconds.");
    AppendTableRow(
        html, "Network accelerometers",
        Checkbox("network_accelerometer", (flags2 & 0x0040) != 0, "Set output port automatically"));
    html += "</table><br/>";
    html += Checkbox("run_acc", (flags & wsfAccelerometerRuns) != 0, "Run Accelerometer");
    html += "<br/>";
    AppendWSSubmit(html);
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

// Sends numeric settings that changed and up to two flag words in one bundle. The "run_acc" box is
// used twice, once for its bit in wspFlags and once for a bit in wspFlags2.
bool CWSControlWebExtension::PostSetAccParams(IHttpResponseSink* pReply,
                                              const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSAP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    CWSBundle bundle;
    AddIfChanged(bundle, parameters, "thresh", wspAccelerometerThreshold,
                 GetByteOr(p, wspAccelerometerThreshold, 0));
    AddIfChanged(bundle, parameters, "axis", wspAccelerometerAxis, GetByteOr(p, wspAccelerometerAxis, 0));
    AddIfChanged(bundle, parameters, "polltime", wspAccelerometerPollTime,
                 p.GetUInt16(wspAccelerometerPollTime, 0));
    const uint16_t flags = p.GetUInt16(wspFlags, 0);
    uint16_t updated = ApplyFormCheckbox(parameters, "run_acc", flags, wsfAccelerometerRuns);
    // Continues from the word with the run bit already applied, so both changes end up in one
    // record.
    updated = ApplyFormCheckbox(parameters, "led", updated, 0x0040);
    if (updated != flags) bundle.AddUInt16(wspFlags, updated);
    AddIfChanged(bundle, parameters, "port_alarm_time", wspOutputMinimalTime,
                 p.GetUInt16(wspOutputMinimalTime, 0));

    const uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    uint16_t updated2 = flags2;
    // Forces the second word into the bundle whenever the run box is ticked. If flags2 already
    // holds 0x0004 and nothing else changes, the comparison alone would leave it out.
    bool bDue = false;
    // Running the accelerometer also sets its bit of the second word; nothing here ever clears it.
    if (IsFormChecked(parameters, "run_acc")) {
        // The OR keeps the other bits, so 0x0040 becomes 0x0044; the cast is there because the
        // operation yields an int.
        updated2 = static_cast<uint16_t>(updated2 | 0x0004);
        bDue = true;
    }
    updated2 = ApplyFormCheckbox(parameters, "setout1", updated2, 0x0008);
    updated2 = ApplyFormCheckbox(parameters, "setout2", updated2, 0x0010);
    updated2 = ApplyFormCheckbox(parameters, "network_accelerometer", updated2, 0x0040);
    updated2 = ApplyFormFlagNumber(parameters, "norm_closed", updated2, 0x0020);
    // Sent for a ticked run box or for a changed bit; with the box clear and the options
    // untouched, the word stays out.
    if (bDue || updated2 != flags2) bundle.AddUInt16(wspFlags2, updated2);
    SendToWire(wcSet, kWireIndexBundle, address, bundle.Size(), bundle.Bytes().data());
    return PageRedirect("main_devices", pReply, kRedirectSeconds);
}
