/*
 * Checks the building blocks of the login pages without a server: filtering redirect targets,
 * escaping text for HTML, reading a posted form, and composing the bodies and headers of the
 * login, logout, progress and map pages. Many expectations compare the whole text, so a changed
 * blank or header order fails a test. Redirect filtering and escaping are tested apart, since a
 * page builder must escape even a target that was never filtered. The last test checks the
 * structure of the built-in icon.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/URLParametersMap.h"
#include "server/messages/LoginForms.h"
#include "server/messages/PagesIcon.h"

using namespace login_pages;

namespace {

// Takes URL-encoded text such as "a=1&b=%20", so the tests below feed ReadLoginForm decoded values
// the way a posted form would.
CURLParametersMap Form(const std::string& text) {
    CURLParametersMap parameters;
    parameters.FromBuffer(text.data(), text.size());
    return parameters;
}

}  // namespace

TEST(LoginFormsTest, RedirectIsKeptOnlyAsAPathOnThisServer) {
    struct Case {
        const char* target;
        bool keepEmpty;
        const char* expected;
    };
    // A refused target becomes /user_menu. Browsers read "//host" and "/\host" as another server,
    // a line break could start a new response header, and quotes or angle brackets could end the
    // attribute that holds the address. keepEmpty matters only for the empty target: the line
    // break case passes true and still falls back. Percent-encoded characters and a fragment are
    // kept.
    const Case cases[] = {
        {"/user_menu", false, "/user_menu"},
        {"/map?device_id=3&x=1", false, "/map?device_id=3&x=1"},
        {"/", false, "/"},
        {"", false, "/user_menu"},
        {"", true, ""},
        {"//evil.example/x", false, "/user_menu"},
        {"/\\evil.example", false, "/user_menu"},
        {"/a\\b", false, "/user_menu"},
        {"http://evil.example/", false, "/user_menu"},
        {"javascript:alert(1)", false, "/user_menu"},
        {"user_menu", false, "/user_menu"},
        {"/a b", false, "/user_menu"},
        {"/a\tb", false, "/user_menu"},
        {"/a\r\nSet-Cookie: x=1", true, "/user_menu"},
        {"/\xC3\xA9", false, "/user_menu"},
        {"/x'><script>", false, "/user_menu"},
        {"/x\"y", false, "/user_menu"},
        {"/a%20b#top", false, "/a%20b#top"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SafeRedirect(c.target, c.keepEmpty), c.expected) << c.target;
    }
}

TEST(LoginFormsTest, EscapesEveryMarkupCharacterAndDropsControls) {
    // The single quote has to be escaped as well, because the pages put values into single-quoted
    // attributes.
    EXPECT_EQ(EscapeHTML("<script>alert('x')</script>&\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;");
    // The literal is split because a hex escape would swallow the following c or d as another
    // digit. The explicit length keeps the text from ending at the first NUL; 10 covers nine
    // characters and the closing NUL, which is dropped too. The tab is the one control character
    // here that stays.
    EXPECT_EQ(EscapeHTML(std::string("a\0b\x01"
                                     "c\x7F"
                                     "d\te",
                                     10)),
              "abcd\te");
    EXPECT_EQ(EscapeHTML("Zo\xC3\xAB"), "Zo\xC3\xAB");  // UTF-8 stays as it is
}

TEST(LoginFormsTest, FormNeedsUserAndPasswordAndTrimsThem) {
    SLoginForm form;
    // %20, %09, %0D and %0A decode to blank, tab, CR and LF, all trimmed at the ends of both
    // fields.
    ASSERT_TRUE(ReadLoginForm(Form("username=%20%09anna%20&password=%0Dpw%20x%0A&redirect=/map"), form));
    EXPECT_EQ(form.strUserName, "anna");
    EXPECT_EQ(form.strPassword, "pw x");  // inner blanks stay
    EXPECT_EQ(form.strRedirect, "/map");
    // A field that is present but empty still makes a form; only a missing field makes the call
    // fail. The reused struct shows that the old name is overwritten.
    ASSERT_TRUE(ReadLoginForm(Form("username=&password="), form));
    EXPECT_EQ(form.strUserName, "");
    EXPECT_FALSE(ReadLoginForm(Form("username=anna"), form));
    EXPECT_FALSE(ReadLoginForm(Form("password=pw&redirect=/"), form));
}

TEST(LoginFormsTest, LogoutIdentityIsExact) {
    EXPECT_TRUE(IsLogoutIdentity(u"logout", u"fennicot"));
    EXPECT_FALSE(IsLogoutIdentity(u"Logout", u"fennicot"));
    EXPECT_FALSE(IsLogoutIdentity(u"logout", u"fennicot "));
    EXPECT_FALSE(IsLogoutIdentity(u"logout", u"fennico"));
    // Length 7 keeps the NUL inside the string, so a comparison that stopped at a NUL would
    // wrongly match.
    EXPECT_FALSE(IsLogoutIdentity(std::u16string(u"logout\0", 7), u"fennicot"));
}

TEST(LoginFormsTest, SuccessAndFailurePagesCarryTheirTexts) {
    EXPECT_EQ(
        BuildLoginSuccessBody("/user_menu"),
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
        "Successful</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
        "content='1;url=/user_menu'/></head><body><h1>User Login Successful</h1><br/></body></html>");
    // An empty target gives a bare "url=", which makes the browser reload the address it is on.
    EXPECT_EQ(
        BuildLoginFailureBody(""),
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>User Login "
        "Failure</title><style>h1 { text-align: center; }</style><meta http-equiv='REFRESH' "
        "content='1;url='/></head><body><h1>User Login Failure!</h1><br/></body></html>");
    // The length is written as the caller gives it, so it must be the byte count of the body sent
    // after it. The characters +, / and = are accepted in a session id.
    const std::string header = BuildLoginSuccessHeader(123, "AbCd+/0123456789==");
    EXPECT_EQ(
        header,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 123\r\nCache-Control: no-cache, "
        "no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=AbCd+/0123456789==; "
        "Path=/\r\n\r\n");
    // A semicolon would end the cookie value and a line break would start another header, so the
    // builder returns an empty string instead of a header.
    EXPECT_EQ(BuildLoginSuccessHeader(1, "a;b"), "");
    EXPECT_EQ(BuildLoginSuccessHeader(1, "a\r\nb"), "");
    EXPECT_EQ(BuildLoginSuccessHeader(1, std::string(150, 'A')), "");  // past the 200 bytes
}

TEST(LoginFormsTest, LogoutPageEscapesTheUserAndEmptiesTheCookie) {
    const std::string body = BuildLogoutBody("/user_menu", "<b>eve</b>");
    EXPECT_NE(body.find("<h1>Goodbye &lt;b&gt;eve&lt;/b&gt;</h1></body></html>"), std::string::npos) << body;
    EXPECT_NE(body.find("content='1;url=/user_menu'"), std::string::npos);
    // Name and path equal those of the login cookie, so the empty value replaces it in the
    // browser.
    EXPECT_EQ(
        BuildLogoutHeader(10),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\nCache-Control: no-cache, "
        "no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\nSet-Cookie: usid=; Path=/\r\n\r\n");
}

TEST(LoginFormsTest, LoginFormEscapesTheRedirectAndTheApplicationName) {
    const std::string page = BuildLoginFormPage("KOLT <Configuration>", "/x'><script>");
    EXPECT_NE(page.find("<title>KOLT &lt;Configuration&gt; User Login</title>"), std::string::npos);
    EXPECT_NE(page.find("value='/x&#39;&gt;&lt;script&gt;'/>"), std::string::npos) << page;
    EXPECT_NE(page.find("<form name='input' action='userlogin' method='post'>"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(LoginFormsTest, ProgressPageShowsAPercentageOnlyWhenKnown) {
    EXPECT_EQ(BuildTaskProgressBody(-1),
              "<html><head><meta http-equiv='refresh' content='2'></head><body></body></html>");
    // 0 is a known value and is shown; only -1 leaves the body empty. The page reloads every 2
    // seconds in each case.
    EXPECT_EQ(BuildTaskProgressBody(0),
              "<html><head><meta http-equiv='refresh' content='2'></head><body>0% Done</body></html>");
    EXPECT_EQ(BuildTaskProgressBody(57),
              "<html><head><meta http-equiv='refresh' content='2'></head><body>57% Done</body></html>");
}

TEST(LoginFormsTest, MapPageCarriesNoCredentials) {
    const std::string page = BuildDeviceMapPage(7, "/queries/getdevicelocations", "user_menu");
    EXPECT_NE(page.find("var iSessionDeviceID = 7;"), std::string::npos);
    EXPECT_NE(page.find("'/queries/getdevicelocations'"), std::string::npos);
    EXPECT_NE(page.find("<a href='user_menu'>Devices List</a>"), std::string::npos);
    EXPECT_NE(page.find("setTimeout(poll, 1000)"), std::string::npos);
    EXPECT_EQ(page.find("password"), std::string::npos);
    EXPECT_EQ(page.find("username"), std::string::npos);
}

TEST(LoginFormsTest, BuiltInIconIsATwoImageIcoFile) {
    const std::vector<uint8_t> icon = pages_icon::BuiltInIcon();
    // The assertion stops the test before the fixed positions below are read from a vector of
    // another size.
    ASSERT_EQ(icon.size(), pages_icon::kBuiltInIconSize);
    EXPECT_EQ(icon[2], 1);  // type icon
    EXPECT_EQ(icon[4], 2);  // two images
    // An ICO file has a 6-byte header followed by 16-byte entries, each starting with the image
    // width: the first entry is at 6, the second at 22.
    EXPECT_EQ(icon[6], 32);
    EXPECT_EQ(icon[6 + 16], 16);
    // The second image ends exactly at the end of the file.
    const uint32_t offset = icon[6 + 16 + 12] | icon[6 + 16 + 13] << 8;
    // Size and offset are little-endian at bytes 8 and 12 of the entry. The two low bytes are
    // enough for a file below 64 KiB.
    const uint32_t size = icon[6 + 16 + 8] | icon[6 + 16 + 9] << 8;
    EXPECT_EQ(offset + size, icon.size());
}
