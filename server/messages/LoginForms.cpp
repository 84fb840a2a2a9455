/*
 * Builds the HTML pages and raw HTTP headers for login, logout, task progress, the device map and
 * the user menu, and reads and checks the form values behind them. The functions keep no state and
 * hand back strings. A header builder needs the length of the finished body, so the body is built
 * first, and an empty header means that none could be made. The page builders escape a redirect
 * target but do not check where it leads; that is the work of SafeRedirect, which they do not
 * call.
 */
#include "server/messages/LoginForms.h"

#include <cstdio>

#include "foundation/URLParametersMap.h"

namespace login_pages {

namespace {

// Leaves the head element open; each user goes on with its title and closes it.
constexpr const char kPageHead[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

// A session id is Base64 text; anything else would break the Set-Cookie line.
bool IsCookieValueByte(char ch) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '+' || byte == '/' || byte == '=';
}

// The bytes a URL path and query may hold unencoded (RFC 3986 unreserved, the sub-delimiters but '\'',
// ':', '@', '/', '?', '%' and '#'): no quote, blank, angle bracket or backslash can reach a page.
bool IsRedirectByte(char ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
    for (const char allowed : std::string_view("-._~!$&()*+,;=:@/?%#")) {
        if (ch == allowed) return true;
    }
    // Bytes from 0x80 up end here too, so non-ASCII characters must arrive percent-encoded.
    return false;
}

// The browser moves on to strTarget after one second. Title and heading go in as they are, so the
// caller escapes whatever is not fixed text. The body is left open for the caller to close.
std::string RefreshPage(const char* szTitle, const std::string& strTarget, const std::string& strHeading) {
    std::string page = kPageHead;
    page += "<title>";
    page += szTitle;
    page += "</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' content='1;url=";
    page += EscapeHTML(strTarget);
    page += "'/></head><body><h1>";
    page += strHeading;
    page += "</h1>";
    return page;
}

}  // namespace

// Works in one pass, so the ampersands it writes are not escaped again. Text that is already
// escaped would be escaped a second time, so pass raw text. The single quote matters as much as
// the double one, because these pages put their attributes in single quotes.
std::string EscapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Control bytes are dropped, not replaced: the break leaves the switch before the
                // append. Without the cast, UTF-8 bytes from 0x80 up would be negative where char
                // is signed and would be dropped as well.
                if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\r' && ch != '\n') break;
                if (ch == 0x7F) break;
                out += ch;
        }
    }
    return out;
}

// Accepts a path on this same host: "/user_menu" and a lone "/" pass, while "user_menu", an empty
// text and a full address with a scheme fail at the first character.
bool IsSafeRedirect(std::string_view target) {
    if (target.empty() || target[0] != '/') return false;
    // Browsers read a leading "//" as the start of another host's address and treat a backslash
    // there like a slash, so "//host/x" must fail although each of its bytes is allowed.
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
    for (const char ch : target) {
        if (!IsRedirectByte(ch)) return false;
    }
    return true;
}

// bKeepEmpty lets a caller tell "no target given" from a refused one: an empty target then stays
// empty, whereas a refused one still becomes kDefaultRedirect.
std::string SafeRedirect(std::string_view target, bool bKeepEmpty) {
    if (target.empty() && bKeepEmpty) return std::string();
    if (IsSafeRedirect(target)) return std::string(target);
    return kDefaultRedirect;
}

// Cuts blanks and control bytes (up to 32) from both ends and leaves those in the middle. The
// casts keep UTF-8 bytes from counting as negative and being cut. For a text of blanks alone,
// begin reaches the size, the second loop stops at once and the result is empty.
void TrimLoginField(std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    size_t end = text.size();
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    text = text.substr(begin, end - begin);
}

// False means that the user name or the password is missing; the form may then be partly filled,
// so use it only after true. Fields that are present but blank still give true, with empty
// strings.
bool ReadLoginForm(const CURLParametersMap& parameters, SLoginForm& form) {
    form = SLoginForm();
    if (!parameters.GetString("username", form.strUserName) ||
        !parameters.GetString("password", form.strPassword))
        return false;
    // Optional, so the result is ignored. The value is kept as the browser sent it and has to pass
    // SafeRedirect before it is used as a target.
    parameters.GetString("redirect", form.strRedirect);
    TrimLoginField(form.strUserName);
    // The password is trimmed too, so blanks at its ends do not count when it is compared later.
    TrimLoginField(form.strPassword);
    return true;
}

// Both texts must match exactly, case included; one alone is not enough.
bool IsLogoutIdentity(const std::u16string& wstrUserName, const std::u16string& wstrPassword) {
    return wstrUserName == kLogoutUserName && wstrPassword == kLogoutPassword;
}

// The input names must stay the same as the keys ReadLoginForm asks for: username, password and
// redirect. The target makes a round trip through the hidden field, so that it comes back with the
// posted form.
std::string BuildLoginFormPage(const std::string& strApplicationName, const std::string& strRedirect) {
    const std::string strName = EscapeHTML(strApplicationName);
    std::string page = kPageHead;
    page += "<title>";
    page += strName;
    page +=
        " User Login</title><style>div.center-div { height: 100px; width: 300px; position: absolute; top: "
        "50%; "
        "left: 50%; margin-top: -100px; margin-left: -150px; }</style></head><body><div "
        "class='center-div'><H1>";
    page += strName;
    page +=
        " User Login</H1><BR/><form name='input' action='userlogin' method='post'><input name='redirect' "
        "type='hidden' value='";
    page += EscapeHTML(strRedirect);
    page +=
        "'/><table><tr><th>User:</th><td><input type='text' name='username'/></td></tr><tr><th>Password:</th>"
        "<td><input type='password' name='password'/></td></tr></table><br/><input type='submit' "
        "value='Login'/></form></div></body></html>";
    return page;
}

std::string BuildLoginSuccessBody(const std::string& strTarget) {
    return RefreshPage("User Login Successful", strTarget, "User Login Successful") + "<br/></body></html>";
}

// Returns an empty string when the session id holds a byte outside Base64 or the header does not
// fit its buffer, so the caller must test for that before sending.
std::string BuildLoginSuccessHeader(size_t bodyLength, const std::string& strSessionId) {
    for (const char ch : strSessionId) {
        if (!IsCookieValueByte(ch)) return std::string();
    }
    char header[kLoginSuccessHeaderCapacity];
    const int iLength =
        std::snprintf(header, sizeof(header),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\nCache-Control: "
                      "no-cache, no-store, "
                      "max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=%s; Path=/\r\n\r\n",
                      bodyLength, strSessionId.c_str());
    // snprintf returns the length the full text would have, without the NUL. A result equal to the
    // buffer size is therefore already cut by one character, and a cut header would lose the blank
    // line that separates it from the body.
    if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(header)) return std::string();
    return std::string(header, static_cast<size_t>(iLength));
}

std::string BuildLoginFailureBody(const std::string& strTarget) {
    return RefreshPage("User Login Failure", strTarget, "User Login Failure!") + "<br/></body></html>";
}

// The name is escaped here because RefreshPage inserts the heading unchanged.
std::string BuildLogoutBody(const std::string& strTarget, const std::string& strUserName) {
    return RefreshPage("User Logout", strTarget, "Goodbye " + EscapeHTML(strUserName)) + "</body></html>";
}

// Overwrites the session cookie with an empty value. The cookie name and Path must match those in
// BuildLoginSuccessHeader, or the browser would keep the old cookie beside the new one.
std::string BuildLogoutHeader(size_t bodyLength) {
    char header[kLogoutHeaderCapacity];
    const int iLength =
        std::snprintf(header, sizeof(header),
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\nCache-Control: "
                      "no-cache, no-store, "
                      "max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=; Path=/\r\n\r\n",
                      bodyLength);
    if (iLength <= 0 || static_cast<size_t>(iLength) >= sizeof(header)) return std::string();
    return std::string(header, static_cast<size_t>(iLength));
}

// The page reloads its own address every two seconds, since the refresh names no other. A negative
// percentage shows no text but goes on reloading, and so does 100; the reloading ends when the
// server answers with a different page.
std::string BuildTaskProgressBody(int32_t iPercentage) {
    std::string page = "<html><head><meta http-equiv='refresh' content='2'></head><body>";
    if (iPercentage >= 0) page += std::to_string(iPercentage) + "% Done";
    page += "</body></html>";
    return page;
}

// A positive iSessionDeviceId limits the markers to that device; zero or a negative value shows
// every device in the answer.
std::string BuildDeviceMapPage(int32_t iSessionDeviceId, const std::string& strDataAddress,
                               const std::string& strBackLink) {
    // The map comes from Leaflet with OpenStreetMap tiles; the positions from the server's own query,
    // which the browser asks with its session cookie (same origin), never with credentials in the URL.
    std::string page =
        "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Device Locations</title>"
        "<link rel='stylesheet' href='https://unpkg.com/leaflet@1.9.4/dist/leaflet.css'/>"
        "<script src='https://unpkg.com/leaflet@1.9.4/dist/leaflet.js'></script>"
        "<style>html, body { height: 100%; margin: 0; } #map { position: absolute; top: 2em; bottom: 0; "
        "left: 0; right: 0; }</style></head><body><div><a href='";
    page += EscapeHTML(strBackLink);
    page += "'>Devices List</a></div><div id='map'></div><script>\nvar iSessionDeviceID = ";
    // A number prints as digits with perhaps a minus sign, so it needs no escaping inside the
    // script.
    page += std::to_string(iSessionDeviceId);
    page += ";\nvar szDataAddress = '";
    page += EscapeHTML(strDataAddress);
    // The script schedules the next request one second after the last has finished, whatever its
    // status, so requests do not overlap. Elements and attributes are sought with the qvx prefix
    // first and then without it. The map is made at the first position shown, and markers are kept
    // by device id, so a device that moves shifts its marker instead of gaining a second one. If
    // Leaflet did not load, positions are skipped and polling goes on.
    page +=
        "';\n"
        "var map = null; var markers = {};\n"
        "function child(node, name) {\n"
        "  var list = node.getElementsByTagName('qvx:' + name);\n"
        "  if (list.length == 0) list = node.getElementsByTagNameNS('*', name);\n"
        "  return list;\n"
        "}\n"
        "function attr(node, name) {\n"
        "  var value = node.getAttribute('qvx:' + name);\n"
        "  if (value === null) value = node.getAttribute(name);\n"
        "  return value;\n"
        "}\n"
        "function show(xml) {\n"
        "  if (xml === null) { alert('XML is null!'); return; }\n"
        "  var message = child(xml, 'Message'); if (message.length == 0) { alert('No message tag!'); return; "
        "}\n"
        "  var summary = child(message[0], 'LocationsSummary');\n"
        "  if (summary.length == 0) { alert('No summary tag!'); return; }\n"
        "  var locations = child(summary[0], 'DeviceLocations');\n"
        "  if (locations.length == 0) { alert('No locations node!'); return; }\n"
        "  var items = child(locations[0], 'DeviceLocation');\n"
        "  for (var i = 0; i < items.length; i++) {\n"
        "    var id = parseInt(attr(items[i], 'DeviceID'));\n"
        "    if (iSessionDeviceID > 0 && id != iSessionDeviceID) continue;\n"
        "    var position = [parseFloat(attr(items[i], 'Latitude')), parseFloat(attr(items[i], "
        "'Longitude'))];\n"
        "    if (typeof L === 'undefined') continue;\n"
        "    if (map === null) {\n"
        "      map = L.map('map').setView(position, 13);\n"
        "      L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {maxZoom: 19}).addTo(map);\n"
        "    }\n"
        "    if (markers[id]) markers[id].setLatLng(position);\n"
        "    else markers[id] = L.marker(position, {title: attr(items[i], 'Name')}).addTo(map);\n"
        "  }\n"
        "}\n"
        "function poll() {\n"
        "  var request = new XMLHttpRequest();\n"
        "  request.onreadystatechange = function() {\n"
        "    if (request.readyState != 4) return;\n"
        "    if (request.status == 200) show(request.responseXML);\n"
        "    setTimeout(poll, 1000);\n"
        "  };\n"
        "  request.open('GET', szDataAddress, true);\n"
        "  request.send();\n"
        "}\n"
        "poll();\n"
        "</script></body></html>";
    return page;
}

// The application name and the login text are escaped here, so pass them raw.
std::string BuildUserMenuPage(const std::string& strApplicationName, const std::string& strLoginText,
                              bool bLoggedIn, const std::string& strDeviceListHtml) {
    const std::string strName = EscapeHTML(strApplicationName);
    std::string page = "<html><head><title>";
    page += strName;
    page +=
        " Video Streams</title><meta http-equiv='Content-Type' content='text/html; "
        "charset=UTF-8'/></head><body>"
        "<H1><u>";
    page += strName;
    page += " Devices</u></H1><P><BR/>";
    page += EscapeHTML(strLoginText);
    // The login link carries "/user_menu" as its redirect, a target that IsSafeRedirect accepts,
    // so a user can be brought back to this page.
    page +=
        bLoggedIn
            ? "&nbsp;&nbsp;<button type='button' onclick='window.location=\"/userlogout\"'>Logout</button>"
            : "&nbsp;&nbsp;<button type='button' "
              "onclick='window.location=\"/userlogin?redirect=/user_menu\"'>"
              "Login</button>";
    page +=
        "<br/><br/><p><button type='button' onclick='window.location.reload();'>Refresh</button></p><br/>";
    // Inserted as ready markup; whoever builds the list must have escaped the device names and
    // other texts in it.
    page += strDeviceListHtml;
    page += "</body></html>";
    return page;
}

}  // namespace login_pages
