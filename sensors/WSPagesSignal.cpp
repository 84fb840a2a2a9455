// The network signal pages: the signal settings, the measurements and the standalone test target.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"

namespace {

// Limit for the posted text, at two characters per byte; longer texts are refused before they are
// decoded.
constexpr size_t kMaxIdentifierChars = 16;  // 8 bytes of hardware identifier
// These six bits all belong to wspFlags2 and make 0x7E00 together. The general page uses 0x0183 of
// that word and the accelerometer form 0x007C, so the three forms do not touch each other's
// options. The LED, output and polarity bits here are separate from those of the accelerometer
// page.
constexpr uint16_t kLowSignalAlarm = 0x0200;
constexpr uint16_t kStandaloneTest = 0x0400;
constexpr uint16_t kLed = 0x0800;
constexpr uint16_t kSetOutput1 = 0x1000;
constexpr uint16_t kSetOutput2 = 0x2000;
constexpr uint16_t kNormallyClosed = 0x4000;

// An empty text passes. PageMeasureSignalChangeTarget rejects it beforehand, while
// PostSetSignalParams lets it through as "no target".
bool IsHexText(const std::string& text) {
    for (const char c : text) {
        const bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!bHex) return false;
    }
    return true;
}

// The bytes of an identifier text (two characters per byte, the first pair the last byte).
std::vector<uint8_t> DecodeIdentifier(const std::string& text) {
    // Reversing matters because the result is compared with stored identifiers: "0A1B" gives the
    // bytes 1B 0A.
    std::vector<uint8_t> bytes(text.size() / 2);
    if (!bytes.empty()) HexToBytesReversed(text.data(), text.size(), bytes.data());
    return bytes;
}

// Lets PostSetSignalParams skip a target that has not changed.
bool SameBytes(const CWSParameterBlock& block, const std::vector<uint8_t>& bytes) {
    if (!block) return bytes.empty();  // an absent target and an empty one are the same
    // Sizes are compared first so memcmp stays within both buffers, and it is skipped for empty
    // ones, whose data pointer may be null.
    return block->size() == bytes.size() &&
           (bytes.empty() || std::memcmp(block->data(), bytes.data(), bytes.size()) == 0);
}

// The reading is kept as an unsigned byte but means a signed dBm value: 0xC4 is 196 unsigned and
// -60 after the cast. Without a reading the text is "Unknown".
std::string SignalText(const CWSDeviceParameters& parameters) {
    uint8_t rssi = 0;
    return parameters.GetByte(wspSignalStrength, rssi) ? FormatWSSignal(static_cast<int8_t>(rssi))
                                                       : "Unknown";
}

std::string Checkbox(const char* name, bool bChecked, const char* label) {
    std::string html;
    AppendWSCheckbox(html, name, bChecked);
    html += label;
    return html;
}

}  // namespace

// Shows the device's own signal, its options and a list of other devices to measure against.
// Submitting goes to PostSetSignalParams, but the two measuring buttons and the target list leave
// the page directly for the measuring handlers.
bool CWSControlWebExtension::PageEditSignalParams(IHttpResponseSink* pReply,
                                                  const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PESP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();
    const uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    const CWSParameterBlock target = p.Get(wspSignalTestTarget);
    // Stays "Unknown" when no target is stored, when the target is not in the map, or when it has
    // no reading yet.
    std::string targetSignal = "Unknown";
    if (target) {
        if (CStickyPtr<CWSDevice> targetDevice =
                map->FindDeviceByIdentifier(target->size(), target->data(), -1)) {
            targetSignal = SignalText(targetDevice->GetParameters());
        }
    }
    const std::string a = std::to_string(address);
    // Used inside HTML attributes, where the browser turns the entity back into a plain ampersand.
    // The identifier chosen in the list is appended by the script.
    const std::string changeTarget = "measure_signal_chg_tgt?address=" + a + "&amp;ext_addr=";

    std::string html =
        std::string(kWSPageHead) +
        "<title>KOLT: Network Signal</title></head><body><H1>KOLT: Network Signal</H1><BR/>Device: ";
    AppendWSDeviceFrame(html, *device);
    html += "<form name='input' action='set_signal_params' method='post'>";
    AppendWSHidden(html, "address", a);
    html += "<table border=1><tr><th>Last measured RSSI:</th><td>" + SignalText(p) + "</td><td>";
    AppendWSButton(html, "Measure", "measure_signal?address=" + a);
    html += "</td></tr><tr><th>Minimal RSSI [-128 - 127]:</th><td colspan=2>";
    uint8_t minimal = 0;
    // Shown signed, so a stored 0xB0 appears as -80. Without a stored limit the box stays empty,
    // since 0 is itself a possible limit.
    AppendWSTextInput(
        html, "min_rssi",
        p.GetByte(wspMinimalSignal, minimal) ? std::to_string(static_cast<int8_t>(minimal)) : "");
    html += " dBm</td></tr><tr><td colspan=3>";
    html += Checkbox("low_signal_alarm", (flags2 & kLowSignalAlarm) != 0,
                     "Generate an alarm when the signal drops below minimum.");
    html += "</td></tr><tr><td colspan=3>";
    html +=
        Checkbox("standalone_rssi_test", (flags2 & kStandaloneTest) != 0, "Run the standalone signal test.");
    html += "</td></tr><tr><th>Standalone signal test target device:</th><td colspan=2>";
    // Picking another device opens the change-target address at once, without submitting the form.
    // The list also has a name, so its selection is posted as target_test_address when the form is
    // submitted.
    html += "<select name='target_test_address' id='target_test_address' onchange=\"window.location.href='" +
            changeTarget + "'+this.value;\">";
    const int32_t count = map->GetNumberOfDevices();
    // The count may be zero or less; then the buffer is empty, ListDevices is not called and the
    // loop below does not run.
    std::vector<uint16_t> addresses(static_cast<size_t>(count > 0 ? count : 0));
    const int32_t listed = count > 0 ? map->ListDevices(addresses.data(), count) : 0;
    for (int32_t i = 0; i < listed; ++i) {
        if (addresses[i] == address) continue;  // never its own target
        CStickyPtr<CWSDevice> other = map->FindDevice(addresses[i]);
        // The address list is a copy, so a device may no longer be found when its turn comes.
        if (!other) continue;
        std::string name;
        const CWSParameterBlock identifier = other->GetParameters().Get(wspHardwareIdentifier);
        // An entry needs a name for its label and an identifier for its value; devices lacking
        // either are left out.
        if (!other->GetParameters().GetString(wspDeviceName, name) || !identifier || identifier->empty())
            continue;
        // This text comes back as ext_addr or target_test_address, so its format has to be the one
        // DecodeIdentifier reads.
        html += "<option value='" + FormatWSHardwareIdentifier(identifier->data(), identifier->size()) + "'";
        if (target && *target == *identifier) html += " selected='true'";
        html += ">" + HtmlText(name) + "</option>";
    }
    html += "</select></td></tr><tr><th>Last measured RSSI for target:</th><td>" + targetSignal + "</td><td>";
    // Measures the device that is already selected; the list reacts just to a change of selection.
    html += "<input type='button' value='Measure' onclick=\"window.location.href='" + changeTarget +
            "'+document.getElementById('target_test_address').value;\"/>";
    html += "</td></tr></table><br/><table border=1>";
    html += "<tr><th>Output Port 1</th><td>" +
            Checkbox("setout1", (flags2 & kSetOutput1) != 0, "Set automatically") + "</td></tr>";
    html += "<tr><th>Output Port 2</th><td>" +
            Checkbox("setout2", (flags2 & kSetOutput2) != 0, "Set automatically") + "</td></tr>";
    const bool bNormallyClosed = (flags2 & kNormallyClosed) != 0;
    // This list carries its own field name and is posted directly, with no hidden field beside it.
    html += "<tr><th>Automatic output polarity</th><td><select name='norm_closed'>";
    AppendWSOption(html, 0, !bNormallyClosed, "Normally Open");
    AppendWSOption(html, 1, bNormallyClosed, "Normally Closed");
    html += "</select></td></tr>";
    html += "<tr><th>Green LED</th><td>" + Checkbox("led", (flags2 & kLed) != 0, "Light automatically") +
            "</td></tr>";
    html += "</table><br/>";
    AppendWSSubmit(html);
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

namespace {

// The browser waits 2 seconds and then opens the settings page, which shows whatever reading is
// stored by then. The wait is fixed and not tied to the arrival of an answer.
std::string MeasuringPage(uint16_t address) {
    return std::string(kWSPageHead) +
           "<title>Measuring RSSI</title><meta http-equiv='refresh' "
           "content='2;url=edit_signal_params?address=" +
           std::to_string(address) + "'/></head><body><p>Measuring...</p></body></html>";
}

}  // namespace

// Sends a signal query without looking the device up in the map, so the address just has to be
// readable.
bool CWSControlWebExtension::PageMeasureSignal(IHttpResponseSink* pReply,
                                               const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PMS");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    SendToWire(wcQuery, kWireIndexSignal, address, 0, nullptr);
    return SendWSPage(MeasuringPage(address), pReply);
}

// Makes the chosen device the test target and asks it for a fresh reading. The text is checked for
// length and characters before decoding, so a bad request ends in an error page with nothing sent.
bool CWSControlWebExtension::PageMeasureSignalChangeTarget(IHttpResponseSink* pReply,
                                                           const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PMSCT");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    std::string text;
    if (!parameters.GetString("ext_addr", text)) return PageError("No extended address", pReply);
    if (text.empty() || text.size() > kMaxIdentifierChars)
        return PageError("Invalid extended address length", pReply);
    if (!IsHexText(text)) return PageError("Invalid extended address", pReply);
    const std::vector<uint8_t> identifier = DecodeIdentifier(text);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    uint16_t targetAddress = 0;
    // The lookup also yields the target's short address, which the query needs. A target that is
    // not in the map is not queried, but is still set on the device below.
    if (map && !identifier.empty() &&
        map->FindDeviceByIdentifier(identifier.size(), identifier.data(), -1, &targetAddress)) {
        SendToWire(wcQuery, kWireIndexSignal, targetAddress, 0, nullptr);
    }
    // The target is set directly, not through a bundle.
    SendToWire(wcSet, wspSignalTestTarget, address, static_cast<uint16_t>(identifier.size()),
               identifier.data());
    return SendWSPage(MeasuringPage(address), pReply);
}

// Collects the changed limit, options and target in one bundle. Invalid entries are left out
// without an error page, and the rest is still sent.
bool CWSControlWebExtension::PostSetSignalParams(IHttpResponseSink* pReply,
                                                 const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSSP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    CWSBundle bundle;
    // An absent field counts as 0; one that is present but not a number is left out.
    std::string field;
    int64_t minimal = 0;
    // The presence test comes first so that a missing field keeps minimal at 0 and counts as
    // valid.
    const bool bMinimalValid =
        !parameters.GetString("min_rssi", field) || ReadFormInt(parameters, "min_rssi", &minimal);
    uint8_t stored = 0;
    const bool bStored = p.GetByte(wspMinimalSignal, stored);
    // The stored byte is made signed before comparing: a stored 0xB0 has to equal an entered -80,
    // not 176. Without a stored limit even 0 is sent, because the 0 in stored is then just its
    // initial value.
    if (bMinimalValid && IsWSParameterValueSendable(*FindWSParameterInfo(wspMinimalSignal), minimal) &&
        (!bStored || minimal != static_cast<int8_t>(stored))) {
        // The mask keeps the low byte of the signed value, so -80 is sent as 0xB0.
        bundle.AddByte(wspMinimalSignal, static_cast<uint8_t>(minimal & 0xFF));
    }
    const uint16_t flags2 = p.GetUInt16(wspFlags2, 0);
    // Starts from the stored word and passes each result on, so bits that belong to the other
    // pages are kept and a single record carries the changes.
    uint16_t updated = ApplyFormCheckbox(parameters, "low_signal_alarm", flags2, kLowSignalAlarm);
    updated = ApplyFormCheckbox(parameters, "standalone_rssi_test", updated, kStandaloneTest);
    updated = ApplyFormCheckbox(parameters, "setout1", updated, kSetOutput1);
    updated = ApplyFormCheckbox(parameters, "setout2", updated, kSetOutput2);
    updated = ApplyFormCheckbox(parameters, "led", updated, kLed);
    updated = ApplyFormFlagNumber(parameters, "norm_closed", updated, kNormallyClosed);
    if (updated != flags2) bundle.AddUInt16(wspFlags2, updated);
    std::string text;
    // A missing, overlong or non-hex text leaves the target as it is. An empty one decodes to no
    // bytes, which matches an absent target and otherwise adds a record of zero length.
    if (parameters.GetString("target_test_address", text) && text.size() <= kMaxIdentifierChars &&
        IsHexText(text)) {
        const std::vector<uint8_t> identifier = DecodeIdentifier(text);
        if (!SameBytes(p.Get(wspSignalTestTarget), identifier)) {
            bundle.Add(wspSignalTestTarget, identifier.data(), identifier.size());
        }
    }
    // Without a difference nothing goes on the wire; the browser is sent back to the device list
    // either way.
    if (!bundle.IsEmpty()) SendToWire(wcSet, kWireIndexBundle, address, bundle.Size(), bundle.Bytes().data());
    return PageRedirect("main_devices", pReply, 0);
}
