/*
 * Builds the sensor pages' HTML by appending fragments to a string that the caller owns, and sends
 * the finished string as one reply. Only the sensor name is encoded here, through HtmlText; the
 * other helpers write their arguments as given, so callers must pass text that is ready for the
 * page. Some pieces depend on each other: a list started by AppendWSSelectStart needs a hidden
 * input from AppendWSHidden under the same id.
 */
#include "sensors/WSPageHtml.h"

#include "foundation/TextFormat.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSParameterCatalog.h"

const char kWSPageHead[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

bool SendWSPage(const std::string& html, IHttpResponseSink* pReply) {
    return SendHttpOKResponse("text/html", false, reinterpret_cast<const uint8_t*>(html.data()),
                              static_cast<int>(html.size()), pReply);
}

std::string GetWSDeviceNameHtml(const CWSDevice& device) {
    std::string name;
    device.GetParameters().GetString(wspDeviceName, name);
    return HtmlText(name);
}

void AppendWSDeviceFrame(std::string& html, const CWSDevice& device) {
    html += GetWSDeviceNameHtml(device);
    html += "<br/><a href='main_devices'>Devices List</a><br/><br/>";
}

// `url` ends up in a single-quoted script string inside a double-quoted attribute, so a quote of
// either kind in it would break the button.
void AppendWSButton(std::string& html, const char* label, const std::string& url) {
    html += "<input type='button' value='";
    html += label;
    html += "' onclick=\"window.location.href='";
    html += url;
    html += "';\"/>";
}

// `name` is also written as the id, which is how the script of AppendWSSelectStart finds the
// input.
void AppendWSHidden(std::string& html, const char* name, const std::string& value) {
    html += "<input type='hidden' name='";
    html += name;
    html += "' id='";
    html += name;
    html += "' value='";
    html += value;
    html += "'/>";
}

// No value attribute is written, so a browser posts "on" for a checked box, the text IsFormChecked
// compares with.
void AppendWSCheckbox(std::string& html, const char* name, bool bChecked) {
    html += "<input type='checkbox' name='";
    html += name;
    html += bChecked ? "' checked/>" : "'/>";
}

void AppendWSOption(std::string& html, int32_t value, bool bSelected, const std::string& label) {
    html += "<option value='";
    html += std::to_string(value);
    html += "'";
    if (bSelected) html += " selected='true'";
    html += ">";
    html += label;
    html += "</option>";
}

void AppendWSTextInput(std::string& html, const char* name, const std::string& value) {
    html += "<input type='text' name='";
    html += name;
    html += "' value='";
    html += value;
    html += "'/>";
}

// The select has no name and is not posted itself. The hidden input changes only on a new choice,
// so it must start with the value of the selected option. The caller adds the options and the
// closing tag.
void AppendWSSelectStart(std::string& html, const char* hiddenId) {
    html += "<select onchange=\"document.getElementById('";
    html += hiddenId;
    html += "').value=this.value;\">";
}

void AppendWSSubmit(std::string& html) {
    html += "<input type='submit' value='Submit'/>";
}

std::string FormatUpTime(int64_t minutes) {
    // Exactly 60 still counts as minutes; 61 is the first value shown as "01:01 hours".
    if (minutes <= 60) return FormatString("%lld minutes", static_cast<long long>(minutes));
    const int64_t hours = minutes / 60;
    // Minutes are dropped from here on: 1500 minutes are 25 hours, shown as "1 days, 1 hours".
    if (hours >= 24) {
        return FormatString("%lld days, %lld hours", static_cast<long long>(hours / 24),
                            static_cast<long long>(hours % 24));
    }
    return FormatString("%02lld:%02lld hours", static_cast<long long>(hours),
                        static_cast<long long>(minutes - 60 * hours));
}
