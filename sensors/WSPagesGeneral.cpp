// The general device parameters page and its form.
#include <string>

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"

namespace {

// Delay given to PageRedirect after the settings were handed to SendToWire; the ports and
// accelerometer forms pass 0 instead.
constexpr int32_t kRedirectSeconds = 2;
// Applied with CutUtf8 before the name is checked, compared or sent, so a 40-byte entry is first
// cut to fit 32 bytes.
constexpr size_t kMaxNameBytes = 32;  // the device name field of the sensors
// The list offers indexes 0 to 41. The index is what the form posts and the device stores; the dBm
// figure is just its label.
constexpr int32_t kTransmitPowerCount = 42;

// One row drives both directions: PageEditGeneralDevice tests Bit to tick the box, and
// PostSetGeneralDevice applies the posted Field to the same Bit. The page and its form therefore
// cannot disagree about which bit an option means.
struct SCheckboxRow {
    const char* Field;
    const char* Label;
    const char* Help;
    bool Flags2;  // bit of parameter 29, else of 16
    uint16_t Bit;
};

// The rows cover bits 0x022F of wspFlags and 0x0183 of wspFlags2. Both words also hold bits edited
// by the ports, accelerometer and signal pages, so a new row needs a bit that none of them uses;
// 0x0040 of wspFlags, for example, is the LED box of the accelerometer page. Row order is display
// order.
const SCheckboxRow kCheckboxRows[] = {
    {"has_acc", "Has Accelerometer", "An accelerometer is used to measure an applied force on the object.",
     false, 0x0001},
    {"has_uart", "Has UART", "UART is an RS232 2-way connection for receiving and trasmitting data.", false,
     0x0200},
    {"flash_per_led", "Flash Periodic LED",
     "Flash a LED to signal that the device is communicating in the network.", false, 0x0002},
    {"debug_msgs", "Debug Messages", "Select this option to enable sending debug messages via USB.", false,
     0x0004},
    {"watchdog", "Use Watchdog",
     "A watchdog is used to reset a non responsive system. Do not use this option for a battery powered "
     "device.",
     true, 0x0080},
    {"relyonusb", "Rely on USB",
     "Check this option if your zigbee device is an internal coordinator built inside a P/QVX capture "
     "device.<br/>It will make the CPU restart in case the USB connection is lost for the timeout period.",
     true, 0x0100},
    {"secure", "Secure",
     "This option is used to secure the network messages between the devices. Do not use this option.", false,
     0x0008},
    {"powersave", "Battery Powered", "Use this option for battery powered end devices to save power.", false,
     0x0020},
    {"has_rf_fe", "Has RF Front-End", "Use this option for devices with RF power amplifiers.", true, 0x0001},
    {"auto_rf_fe_ctrl", "Automatic RF Front-End Control",
     "Use this option for devices with RF power amplifiers.", true, 0x0002},
};

// Value and help go in as they are, because cells carry inputs, lists and line breaks as markup.
// Plain text from a device has to be escaped by the caller, as the restart reason is with
// HtmlText.
void AppendRow(std::string& html, const char* label, const std::string& value, const char* help) {
    html += "<tr><th>";
    html += label;
    html += "</th><td>";
    html += value;
    html += "</td><td>";
    html += help;
    html += "</td></tr>";
}

// Returns the input as a string, so it can be nested in an AppendRow call or joined with a unit
// such as " seconds.".
std::string TextInput(const char* name, const std::string& value) {
    std::string html;
    AppendWSTextInput(html, name, value);
    return html;
}

// Appends a 16-bit record of `id` when `field` holds a number the catalogue lets the pages send and it
// differs from `current`.
void AddUInt16IfChanged(CWSBundle& bundle, const CURLParametersMap& parameters, const char* field, uint8_t id,
                        uint32_t current) {
    int64_t value = 0;
    if (!ReadFormInt(parameters, field, &value)) return;
    // The bounds are tested on the 64-bit value, before narrowing: 65537 would otherwise be cast
    // to 1 below and look like a valid entry. The id has to be one the catalogue knows, because
    // the lookup result is dereferenced directly.
    if (!IsWSParameterValueSendable(*FindWSParameterInfo(id), value) || value == current) return;
    bundle.AddUInt16(id, static_cast<uint16_t>(value));
}

// Same steps as AddUInt16IfChanged, but for ids held as one byte. It relies on the catalogue's
// bounds for the id staying within a byte, since a value of 300 would be cast to 44.
void AddByteIfChanged(CWSBundle& bundle, const CURLParametersMap& parameters, const char* field, uint8_t id,
                      uint32_t current) {
    int64_t value = 0;
    if (!ReadFormInt(parameters, field, &value)) return;
    if (!IsWSParameterValueSendable(*FindWSParameterInfo(id), value) || value == current) return;
    bundle.AddByte(id, static_cast<uint8_t>(value));
}

// The result is wider than a byte and the default is chosen by the caller to suit the field: 255
// for a role, which is none of the three listed roles, and 0 for the others.
uint32_t GetByteOr(const CWSDeviceParameters& parameters, uint8_t id, uint32_t defaultValue) {
    uint8_t value = 0;
    return parameters.GetByte(id, value) ? value : defaultValue;
}

}  // namespace

// Builds the form from the parameters already held for the device; nothing is sent to the device
// here. Parameters it lacks appear as the defaults given to the getters. PostSetGeneralDevice has
// to compare against the same defaults, or an untouched form would count as a change.
bool CWSControlWebExtension::PageEditGeneralDevice(IHttpResponseSink* pReply,
                                                   const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PEGD");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    // A missing map is treated like an unlisted address, so both end in the error page below. The
    // device pointer stays in scope for the whole method because p is bound to what it returns.
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    const uint32_t txPower = GetByteOr(p, wspTransmitPower, 0);
    // Without a stored role, 255 matches no index in the role list, so no option is marked instead
    // of role 0 appearing to be set.
    const uint32_t role = GetByteOr(p, wspRole, 255);
    const uint32_t endpoint = GetByteOr(p, wspEndpoint, 0);
    const uint32_t target = GetByteOr(p, wspMessagesTarget, 0);
    std::string restartReason;
    p.GetString(wspRestartReason, restartReason);
    const uint16_t flags = p.GetUInt16(wspFlags, 0);
    const uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    const std::string a = std::to_string(address);

    std::string html = std::string(kWSPageHead) +
                       "<title>KOLT: General Device Parameters</title></head><body><H1>Koltmark</H1><BR/><a "
                       "href='main_devices'>Devices List</a><br/><br/>";
    AppendWSButton(html, "Factory Defaults", "set_device_defaults?address=" + a);
    html += "<form name='input' action='set_general_device' method='post'>";
    AppendWSHidden(html, "address", a);
    // These three hidden fields carry the same names as the lists built further down and start
    // with the stored values. A stored value that has no option, such as a role of 255, is thus
    // still present in the form.
    AppendWSHidden(html, "role", std::to_string(role));
    AppendWSHidden(html, "txpower", std::to_string(txPower));
    AppendWSHidden(html, "net_msg_tgt", std::to_string(target));

    html += "<table border=1>";
    // Shows both notations, as settings and logs may use either; address 26 appears as "26
    // (0x001A)".
    AppendRow(html, "Address", FormatString("%d (0x%04X)", address, address),
              "The device's network short address.");
    // The block is tested before its data and size are read, so a device without an identifier
    // gets an empty cell. The software version below is handled the same way.
    const CWSParameterBlock identifier = p.Get(wspHardwareIdentifier);
    AppendRow(html, "HW Identifier",
              identifier ? FormatWSHardwareIdentifier(identifier->data(), identifier->size()) : std::string(),
              "The device's unique hardware identifier.");
    AppendRow(html, "Time Alive", FormatUpTime(p.GetUInt16(wspTimeAlive, 0)),
              "The time since the device was restarted.");
    const CWSParameterBlock version = p.Get(wspSoftwareVersion);
    AppendRow(html, "Software Version",
              version ? FormatWSSoftwareVersion(version->data(), version->size()) : std::string(),
              "The software version installed on the device.");
    AppendRow(html, "Name", TextInput("devname", GetWSDeviceNameHtml(*device)),
              "Use the device name to distinguish this device from others.");

    std::string list;
    AppendWSSelectStart(list, "role");
    for (uint32_t i = 0; i < 3; ++i)
        AppendWSOption(list, static_cast<int32_t>(i), i == role, GetWSRoleName(i));
    list += "</select>";
    AppendRow(
        html, "Role", list,
        "The coordinator coordinates between the sensors network and other networks.<br/>The router repeats "
        "messages between the coordinator, other routers and end devices.<br/>The end device performs "
        "various "
        "operations and can work long time using battery power.");
    // With nothing stored, the box shows the "any network" value instead of 0, which would name a
    // specific network.
    AppendRow(html, "Network PAN Identifier [0-65535]",
              TextInput("panid", std::to_string(p.GetUInt16(wspPanIdentifier, kWSAnyPanIdentifier))),
              "A network PAN identifier distinguishes between different networks.<br/>Select 65535 to "
              "setup/join any "
              "network, or between 0 and 65534 for a specific network.");
    AppendRow(html, "Network (Group) [1-65534]",
              TextInput("group", std::to_string(p.GetUInt16(wspNetworkGroup, 0))),
              "A zigbee group can limit communication between devices of the same group.");
    AppendRow(html, "Endpoing [1-253]", TextInput("endpoint", std::to_string(endpoint)),
              "The endpoint defines the type of communications used in the network.");
    AppendRow(
        html, "Presence message frequency [1-65]",
        TextInput("presmsgfreq", std::to_string(p.GetUInt16(wspPresenceFrequency, 0))) + " seconds.",
        "The time between messages sent that declare the availability of the device.<br/>Recommendation: 20 "
        "seconds.");
    AppendRow(html, "USB Timeout [20-65]",
              TextInput("usbtimeout", std::to_string(p.GetUInt16(wspUsbTimeout, 0))),
              "The idle time without USB messages that should trigger a port toggle.<br/>Recommendation: 30 "
              "seconds.");
    AppendRow(
        html, "Network timeout [6-65]",
        TextInput("nettimeout", std::to_string(p.GetUInt16(wspNetworkTimeout, 0))),
        "The idle time without network messages that should trigger a device restart.<br/>Recommendation: 60 "
        "seconds.");
    AppendRow(html, "Last restart reason", HtmlText(restartReason),
              "The reason why the device was last restarted");

    list.clear();
    AppendWSSelectStart(list, "txpower");
    // The option value is the index and the label its power. The sign is printed for positive
    // values too, so 3 reads "+3 dBm". A stored index of 42 or more marks no option.
    for (int32_t i = 0; i < kTransmitPowerCount; ++i) {
        list += FormatString("<option value='%d'%s>%+d dBm</option>", i,
                             static_cast<uint32_t>(i) == txPower ? " selected='true'" : "",
                             GetWSTransmitPowerDbm(i));
    }
    list += "</select>";
    AppendRow(html, "Transmit Power", list, "Transmission power. Do not change.");
    list.clear();
    AppendWSSelectStart(list, "net_msg_tgt");
    for (uint32_t i = 0; i < 4; ++i)
        AppendWSOption(list, static_cast<int32_t>(i), i == target, GetWSMessagesTargetName(i));
    list += "</select>";
    AppendRow(html, "Network messages target", list,
              "The target of a message sent through the network.<br/>Recommendation: Automatic.");
    html += "</table><br/><table border=1>";
    // The row decides which word is tested: "Has UART" looks at 0x0200 of flags, "Use Watchdog" at
    // 0x0080 of flags2.
    for (const SCheckboxRow& row : kCheckboxRows) {
        std::string box;
        AppendWSCheckbox(box, row.Field, ((row.Flags2 ? flags2 : flags) & row.Bit) != 0);
        AppendRow(html, row.Label, box, row.Help);
    }
    html += "</table><br/>";
    AppendWSSubmit(html);
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

// Compares the posted fields with the stored parameters and gathers the differences in one bundle.
// A field that is missing, not a number or outside its bounds is left out without an error page,
// while the remaining fields still go out.
bool CWSControlWebExtension::PostSetGeneralDevice(IHttpResponseSink* pReply,
                                                  const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSGD");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    CWSBundle bundle;
    std::string name;
    // An empty box is ignored, so the stored name cannot be cleared through this form.
    if (parameters.GetString("devname", name) && !name.empty()) {
        name = CutUtf8(name, kMaxNameBytes);
        std::string current;
        p.GetString(wspDeviceName, current);
        // A name that is not clean text never reaches the sensor.
        if (IsCleanFormText(name) && name != current) {
            bundle.Add(wspDeviceName, reinterpret_cast<const uint8_t*>(name.data()), name.size());
        }
    }
    // With no stored role the comparison value is 255, so choosing role 0 still differs from it
    // and is not mistaken for an unchanged field.
    AddByteIfChanged(bundle, parameters, "role", wspRole, GetByteOr(p, wspRole, 255));
    AddUInt16IfChanged(bundle, parameters, "group", wspNetworkGroup, p.GetUInt16(wspNetworkGroup, 0));
    AddByteIfChanged(bundle, parameters, "endpoint", wspEndpoint, GetByteOr(p, wspEndpoint, 0));
    AddUInt16IfChanged(bundle, parameters, "presmsgfreq", wspPresenceFrequency,
                       p.GetUInt16(wspPresenceFrequency, 0));
    AddByteIfChanged(bundle, parameters, "txpower", wspTransmitPower, GetByteOr(p, wspTransmitPower, 0));
    AddByteIfChanged(bundle, parameters, "net_msg_tgt", wspMessagesTarget,
                     GetByteOr(p, wspMessagesTarget, 0));
    AddUInt16IfChanged(bundle, parameters, "nettimeout", wspNetworkTimeout,
                       p.GetUInt16(wspNetworkTimeout, 0));
    AddUInt16IfChanged(bundle, parameters, "usbtimeout", wspUsbTimeout, p.GetUInt16(wspUsbTimeout, 0));
    // The default must stay the one the page displays; with 0 here, an untouched form for a device
    // without a stored PAN would differ from it.
    AddUInt16IfChanged(bundle, parameters, "panid", wspPanIdentifier,
                       p.GetUInt16(wspPanIdentifier, kWSAnyPanIdentifier));

    // Both words start from the stored values, so bits without a row here, such as the port
    // connection bits, are carried over when the whole word is written back.
    uint16_t flags = p.GetUInt16(wspFlags, 0);
    uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    for (const SCheckboxRow& row : kCheckboxRows) {
        if (row.Flags2) {
            flags2 = ApplyFormCheckbox(parameters, row.Field, flags2, row.Bit);
        } else {
            flags = ApplyFormCheckbox(parameters, row.Field, flags, row.Bit);
        }
    }
    // Unlike the fields above, both words are added even when no box changed, so the bundle sent
    // below holds at least these two records.
    bundle.AddUInt16(wspFlags, flags);
    bundle.AddUInt16(wspFlags2, flags2);
    SendToWire(wcSet, kWireIndexBundle, address, bundle.Size(), bundle.Bytes().data());
    return PageRedirect("main_devices", pReply, kRedirectSeconds);
}
