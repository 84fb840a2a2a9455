#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CURLParametersMap;

// The texts of the manager's login, logout and small status pages, and the reading of the posted login
// form. Pure functions of their arguments: reentrant, no logging, no I/O. Every value that comes from a
// request and is written into a page goes through EscapeHTML, and every address a page sends the
// browser to goes through SafeRedirect, so a request cannot put markup or another site into a page.

namespace login_pages {

// Where a login or logout page sends the browser when the request named no usable address.
constexpr const char kDefaultRedirect[] = "/user_menu";
// The dummy identity that logs a channel out (compared exactly: length and every character).
constexpr const char16_t kLogoutUserName[] = u"logout";
constexpr const char16_t kLogoutPassword[] = u"fennicot";
// The login success header is formatted into at most this many bytes.
constexpr size_t kLoginSuccessHeaderCapacity = 200;
// The logout header is formatted into at most this many bytes.
constexpr size_t kLogoutHeaderCapacity = 512;

// `text` with '&', '<', '>', '"' and '\'' written as character entities, so that it can stand in
// element text and in a quoted attribute value. Control characters other than tab, CR and LF are
// dropped (a NUL would end the text early for some readers).
std::string EscapeHTML(std::string_view text);

// Whether `target` is an address on this server: a relative path that starts with exactly one '/'
// (not "//", which a browser reads as another host), made only of the bytes a URL holds unencoded:
// letters, digits and "-._~!$&()*+,;=:@/?%#" (no quote, blank, angle bracket, and no '\\', which
// browsers read as '/').
bool IsSafeRedirect(std::string_view target);

// `target` when IsSafeRedirect accepts it; an empty `target` stays empty when `bKeepEmpty`; anything
// else becomes kDefaultRedirect.
std::string SafeRedirect(std::string_view target, bool bKeepEmpty);

// Cuts every byte from 0 to 32 (controls and the blank) from both ends of `text`.
void TrimLoginField(std::string& text);

// The posted login form ("username", "password" and the optional "redirect").
struct SLoginForm {
    std::string strUserName;  // trimmed
    std::string strPassword;  // trimmed
    std::string strRedirect;  // as posted (not yet checked; see SafeRedirect)
};

// Reads the form. False (the form is a bad request) when "username" or "password" is absent; an
// empty value is present.
bool ReadLoginForm(const CURLParametersMap& parameters, SLoginForm& form);

// Whether the identity is the dummy logout identity.
bool IsLogoutIdentity(const std::u16string& wstrUserName, const std::u16string& wstrPassword);

// The login form page: title and heading from `strApplicationName` (UTF-8), the hidden "redirect"
// field from `strRedirect`; both escaped.
std::string BuildLoginFormPage(const std::string& strApplicationName, const std::string& strRedirect);

// The page after an accepted login, refreshing after 1 s to `strTarget` (escaped).
std::string BuildLoginSuccessBody(const std::string& strTarget);
// Its header: 200, text/html, the body length, not cacheable, and the "usid" cookie. Empty when the
// header would not fit kLoginSuccessHeaderCapacity bytes or the session id holds a byte that cannot
// stand in a cookie value.
std::string BuildLoginSuccessHeader(size_t bodyLength, const std::string& strSessionId);

// The page after a refused login, refreshing after 1 s to `strTarget` (escaped; may be empty: the
// browser then reloads the login address, which shows the form again).
std::string BuildLoginFailureBody(const std::string& strTarget);

// The logout page: refresh after 1 s to `strTarget`, "Goodbye " and the user name (both escaped).
std::string BuildLogoutBody(const std::string& strTarget, const std::string& strUserName);
// Its header: 200, text/html, the body length, not cacheable, and the emptied "usid" cookie. Empty
// when it would not fit kLogoutHeaderCapacity bytes.
std::string BuildLogoutHeader(size_t bodyLength);

// The progress page of a long server task: reloads itself every 2 s; "<n>% Done" when `iPercentage`
// is 0 or more.
std::string BuildTaskProgressBody(int32_t iPercentage);

// The device locations map page: polls `strDataAddress` every second and places one marker per device
// (only `iSessionDeviceId` when it is above 0); links back to `strBackLink`. Both texts are escaped;
// neither may carry credentials (the session cookie identifies the browser).
std::string BuildDeviceMapPage(int32_t iSessionDeviceId, const std::string& strDataAddress,
                               const std::string& strBackLink);

// The user menu: the application name as title and heading, `strLoginText` (UTF-8, escaped), a Logout
// button that goes to "/userlogout" when `bLoggedIn` (else a Login button to the login form), a Refresh
// button, and `strDeviceListHtml` (markup the caller built from escaped values) below.
std::string BuildUserMenuPage(const std::string& strApplicationName, const std::string& strLoginText,
                              bool bLoggedIn, const std::string& strDeviceListHtml);

}  // namespace login_pages
