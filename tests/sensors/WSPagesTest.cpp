/*
 * Exercises the sensor web pages by calling the form helpers directly and by sending requests
 * through the extension's GET and POST handlers. The fixture plays the sensor side: it reports
 * parameter values into the device map, then compares the returned HTML and the frames the
 * extension recorded. Reported values decide what a later form post counts as changed, so reports
 * come before requests. Recorded frames are cleared in between, so that a comparison sees only
 * what the request sent. Several pages also go through xmllint, which has to be installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"
#include "tests/sensors/doubles/PageDoubles.h"
#include "tests/support/ShellPipe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = RecordingWebExtension::SFrame;

// The head element is left open on purpose: each expected page adds its own title or refresh tag
// and closes the head itself.
const std::string kHead = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

// Expected pages are compared as whole strings, so a changed space or quote in the served error
// page fails the tests. The message is inserted as given, without escaping.
std::string ErrorPage(const std::string& message) {
    return kHead +
           "<title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: " + message +
           "</h1></p></body></html>";
}

// The url is relative and follows the delay in the same attribute: 2 and main_devices give
// content='2;url=main_devices'.
std::string RedirectPage(int seconds, const std::string& url) {
    return kHead + "<title>Redirect</title><meta http-equiv='refresh' content='" + std::to_string(seconds) +
           ";url=" + url + "'/></head><body><p>Redirecting</p></body></html>";
}

// Puts the low byte first, the order in which the reported 16-bit values are read: 125 becomes 7D
// 00, and the page shows it as 02:05 hours. Bits above the sixteenth are dropped.
Bytes U16(uint32_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A bundle frame (command 2, index 20) to `address` holding `records`.
Frame Bundle(uint16_t address, const Bytes& records) {
    // The records are a run of length, parameter id and value bytes, so {2, 37, 0x71, 0x17} sets
    // parameter 37 to 0x1771.
    return {wcSet, kWireIndexBundle, address, records};
}

// What xmllint's HTML parser says of `html`: empty when it found nothing to report.
std::string HtmlLint(const std::string& html) {
    // xmllint writes its complaints to the error stream, so 2>&1 is needed to get them into the
    // captured output. With --noout the parsed document is not printed, which leaves the output
    // empty for a page without complaints.
    return RunShellWithInput("xmllint --html --noout - 2>&1", html, 20).output;
}

// Gives each test a fresh extension with its own wire and device map. Tests feed the map with
// Report or AddSensor, call Get or Post, and read the reply together with the recorded frames.
class PagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        extension->SetWireConnection(&wire);
        map = extension->GetDevicesMap();
    }
    void TearDown() override {
        // The fixture gives up its own reference to the map before the extension stops. Members
        // are destroyed in reverse order, so the wire goes before the extension; stopping here
        // happens while both still exist.
        map = nullptr;
        extension->Stop();
    }

    // Hands one parameter value to the map as a report frame from the sensor. The size field is a
    // single byte, so a value may hold at most 255 bytes. The same path carries UART input when
    // the id is kWireIndexUart.
    void Report(uint16_t address, uint8_t id, const Bytes& value) {
        SWireFrameHeader header;
        header.Command = wcReport;
        header.Index = id;
        header.Size = static_cast<uint8_t>(value.size());
        header.Address = address;
        map->ProcessWireMessage(header, value.data());
    }
    // A sensor with a name, an identifier and the given flags.
    void AddSensor(uint16_t address, const std::string& name, const Bytes& identifier, uint16_t flags = 0) {
        // The identifier discards what was reported before it, so the flags and any further
        // parameters have to follow it. The final ClearFrames drops whatever was sent while the
        // sensor was being introduced.
        Report(address, wspDeviceName, Text(name));
        Report(address, wspHardwareIdentifier, identifier);
        Report(address, wspDeviceName, Text(name));  // a new identifier empties the table
        Report(address, wspFlags, U16(flags));
        extension->ClearFrames();
    }
    // Returns the captured reply by value and passes the handler's result out only when the caller
    // asks for it. The target is the path with its query, and the path needs the leading slash to
    // match.
    CapturedReply Get(const std::string& target, bool* pbHandled = nullptr) {
        CapturedReply reply;
        const bool bHandled = extension->HandlePageGet(target.c_str(), &reply);
        if (pbHandled != nullptr) *pbHandled = bHandled;
        return reply;
    }
    CapturedReply Post(const std::string& target, const std::string& body, bool* pbHandled = nullptr) {
        CapturedReply reply;
        // The body is passed as bytes with an explicit length, so the handler does not depend on a
        // terminating zero.
        const bool bHandled =
            extension->HandlePagePost(target.c_str(), reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<int32_t>(body.size()), &reply);
        if (pbHandled != nullptr) *pbHandled = bHandled;
        return reply;
    }

    // Declared before the wire and the map, so it is constructed first and destroyed last. SetUp
    // then connects it to the wire by address.
    CStickyPtr<RecordingWebExtension> extension = MakeSticky<RecordingWebExtension>();
    // Tests switch its state to make the pages behave as if the wired interface were gone.
    StateWire wire;
    CStickyPtr<CWSDevicesMap> map;
};

// Forms ----------------------------------------------------------------------------------------------

TEST(WSPageFormsTest, NumbersAreReadStrictly) {
    // Surrounding spaces are accepted, inner ones are not. A leading # selects hexadecimal, so #1A
    // is 1 * 16 + 10 = 26, and no sign may follow it. The accepted range is that of a signed
    // 32-bit number: 2147483647 passes and 2147483648 is refused, not wrapped.
    struct Case {
        const char* value;
        bool valid;
        int64_t number;
    } const cases[] = {
        {"42", true, 42},
        {" 42 ", true, 42},
        {"-75", true, -75},
        {"+7", true, 7},
        {"#1A", true, 26},
        {"#ff", true, 255},
        {"0", true, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"1 2", false, 0},
        {"4.5", false, 0},
        {"#", false, 0},
        {"-", false, 0},
        {"#-1", false, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        CURLParametersMap parameters;
        parameters.Insert("n", c.value);
        // A value that no case expects, so a reader that reports success without storing a number
        // is noticed.
        int64_t value = -999;
        EXPECT_EQ(c.valid, ReadFormInt(parameters, "n", &value)) << "'" << c.value << "'";
        if (c.valid) {
            EXPECT_EQ(c.number, value) << c.value;
        }
        // GetFormInt has to fall back on the same inputs that ReadFormInt refuses. A stored 0 is a
        // valid number and must not be replaced by the fallback.
        EXPECT_EQ(c.valid ? c.number : -1, GetFormInt(parameters, "n", -1)) << c.value;
    }
    CURLParametersMap empty;
    // A missing parameter is treated like a malformed one and yields the fallback.
    EXPECT_EQ(7, GetFormInt(empty, "n", 7));
}

TEST(WSPageFormsTest, AddressIsASixteenBitNumber) {
    // Values outside 0 to 65535 have to be refused instead of cut to 16 bits: 65536 would
    // otherwise become address 0 and 70000 would become 4464, so a command could reach the wrong
    // sensor. Hexadecimal works as for other numbers.
    struct Case {
        const char* value;
        bool valid;
        uint16_t address;
    } const cases[] = {{"0", true, 0},   {"65535", true, 65535}, {"#2A51", true, 0x2A51}, {"65536", false, 0},
                       {"-1", false, 0}, {"x", false, 0},        {"70000", false, 0}};
    for (const Case& c : cases) {
        CURLParametersMap parameters;
        parameters.Insert("address", c.value);
        uint16_t address = 0;
        EXPECT_EQ(c.valid, ReadFormAddress(parameters, &address)) << c.value;
        if (c.valid) {
            EXPECT_EQ(c.address, address);
        }
    }
}

TEST(WSPageFormsTest, TextsAreCheckedCutAndEscaped) {
    EXPECT_TRUE(IsCleanFormText("Door sensor"));
    EXPECT_TRUE(IsCleanFormText("Tür \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_TRUE(IsCleanFormText(""));
    // Covers control characters, including DEL and the two-byte U+0085, and malformed UTF-8: an
    // overlong form (C0 AF), an encoded surrogate (ED A0 80), a sequence that ends early (E2 82)
    // and a byte that cannot occur at all (FF).
    for (const char* bad :
         {"a\x01z", "tab\t", "line\n", "\x7F", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF", "\xC2\x85"}) {
        EXPECT_FALSE(IsCleanFormText(bad)) << bad;
    }
    EXPECT_EQ("abc", CutUtf8("abcdef", 3));
    // The euro sign takes three bytes, so the text is five bytes long. A limit of 4 would split
    // the sign, and the cut moves back to 2; a limit of 5 keeps it whole.
    EXPECT_EQ("ab", CutUtf8("ab\xE2\x82\xAC", 4));  // never half a character
    EXPECT_EQ("ab\xE2\x82\xAC", CutUtf8("ab\xE2\x82\xAC", 5));
    EXPECT_EQ("&lt;script&gt;&amp;&apos;&quot;", HtmlText("<script>&'\""));
    // A control character and an invalid byte are each replaced by U+FFFD, which is EF BF BD in
    // UTF-8. The literals are split because b is a hexadecimal digit: written in one piece, it
    // would be read as part of the escape before it.
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        HtmlText("a\x01"
                 "b\xFF"));
    EXPECT_EQ("\xE2\x82\xAC", HtmlText("\xE2\x82\xAC"));
}

TEST(WSPageFormsTest, BundlesStayWithinOneFrame) {
    CWSBundle bundle;
    EXPECT_TRUE(bundle.AddByte(4, 7));
    EXPECT_TRUE(bundle.AddUInt16(2, 0x1234));
    EXPECT_TRUE(bundle.Add(15, nullptr, 0));
    // Each record is length, id, value, with 16-bit values low byte first. The three calls give 3
    // + 4 + 2 = 9 bytes, and a record without a value still takes its two leading bytes.
    EXPECT_EQ((Bytes{1, 4, 7, 2, 2, 0x34, 0x12, 0, 15}), bundle.Bytes());
    const Bytes big(244, 'x');
    EXPECT_TRUE(bundle.Add(21, big.data(), big.size()));  // 9 + 246 = 255
    EXPECT_EQ(255, bundle.Size());
    // At 255 bytes the bundle is full, the most a one-byte frame size can express. A refused
    // record must leave the bundle as it was, which the unchanged size shows.
    EXPECT_FALSE(bundle.AddByte(4, 1));
    EXPECT_EQ(255, bundle.Size());
}

TEST(WSPageFormsTest, UpTimeInMinutesHoursAndDays) {
    // The format changes just after one hour and exactly at one day: 60 is still shown in minutes,
    // 61 becomes 01:01. From 1440 on, the minutes are dropped, so 3000 = 2 * 1440 + 120 reads 2
    // days, 2 hours.
    struct Case {
        int64_t minutes;
        const char* text;
    } const cases[] = {{0, "0 minutes"},          {59, "59 minutes"},       {60, "60 minutes"},
                       {61, "01:01 hours"},       {125, "02:05 hours"},     {1439, "23:59 hours"},
                       {1440, "1 days, 0 hours"}, {3000, "2 days, 2 hours"}};
    for (const Case& c : cases) EXPECT_EQ(c.text, FormatUpTime(c.minutes)) << c.minutes;
}

// Dispatch and frame ------------------------------------------------------------------------------

TEST_F(PagesTest, PathsMatchExactlyWithoutTheQuery) {
    bool bHandled = false;
    CapturedReply reply = Get("/main_devices?x=1", &bHandled);
    EXPECT_TRUE(bHandled);
    EXPECT_EQ("HTTP/1.1 200 OK", reply.Status());
    EXPECT_EQ("text/html", reply.Header("Content-Type"));
    EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate", reply.Header("Cache-Control"));
    EXPECT_EQ(std::to_string(reply.Body().size()), reply.Header("Content-Length"));
    // A trailing slash, other letter case, an unknown name and a missing leading slash all count
    // as no match. The reply must then stay untouched, not even carrying a status line.
    for (const char* path : {"/main_devices/", "/MAIN_DEVICES", "/nothing", "main_devices"}) {
        reply = Get(path, &bHandled);
        EXPECT_FALSE(bHandled) << path;
        EXPECT_TRUE(reply.Bytes().empty());
    }
    Post("/main_devices", "", &bHandled);
    EXPECT_FALSE(bHandled);  // a GET page is no POST page
}

TEST_F(PagesTest, RootRedirectsToTheDevicesList) {
    EXPECT_EQ(RedirectPage(0, "main_devices"), Get("/").Body());
}

TEST_F(PagesTest, WithoutTheWireEveryGetShowsTheSelfReloadingPageAndPostsStillRun) {
    // The connection is checked before the path, so even an unknown path is answered and reported
    // as handled while the wire is down.
    wire.SetState(csDisconnected);
    const std::string notReady =
        kHead +
        "<title>Error</title><meta http-equiv='refresh' content='20'/></head><body><p "
        "style='text-align:center;color:red;'><h1>Error: Wired interface not "
        "ready!</h1></p></body></html>";
    for (const char* path : {"/", "/main_devices", "/nothing"}) {
        bool bHandled = false;
        EXPECT_EQ(notReady, Get(path, &bHandled).Body()) << path;
        EXPECT_TRUE(bHandled);
    }
    // The post reaches its own address check and fails there, which shows that the wire state did
    // not stop it.
    EXPECT_EQ(ErrorPage("Invalid device address"), Post("/set_uart_params", "tcp_port=5").Body());
}

TEST_F(PagesTest, LargeFormBodiesAreRefused) {
    // One byte above the limit. The body has no address either, so the 413 status shows that the
    // size is checked before the form's content.
    const std::string body(CWSControlWebExtension::kMaxFormBodySize + 1, 'a');
    EXPECT_EQ("HTTP/1.1 413 Payload Too Large", Post("/uart_out", body).Status());
    EXPECT_TRUE(extension->Frames().empty());
}

// Devices list -----------------------------------------------------------------------------------

TEST_F(PagesTest, DevicesListWithoutSensorsSaysSo) {
    const std::string body = Get("/main_devices").Body();
    EXPECT_NE(std::string::npos,
              body.find("<title>Koltmark</title><meta http-equiv='refresh' content='50'/>"));
    EXPECT_NE(std::string::npos,
              body.find("<table><tr><th>Version</th><td>6.6.0.0</td></tr><tr><th>Up time</th><td>"));
    EXPECT_NE(std::string::npos, body.find("<p>No devices found.</p></body></html>"));
    EXPECT_NE(std::string::npos, Get("/main_devices?refresh=5").Body().find("content='5'/>"));
    // A negative refresh time falls back to the default of 50 seconds.
    EXPECT_NE(std::string::npos, Get("/main_devices?refresh=-3").Body().find("content='50'/>"));
}

TEST_F(PagesTest, DevicesListShowsOneRowPerSensor) {
    // The higher address is added first, so the order check further down cannot pass merely by
    // order of insertion.
    AddSensor(300, "Door <1> & 'x'", {0x01, 0x02, 0xAB}, wsfHasAccelerometer | wsfHasUart);
    Report(300, wspSoftwareVersion, {0, 0, 6, 1});
    Report(300, wspRole, {1});
    // Signal strength travels as one signed byte: -70 is sent as 0xBA and must be shown as -70
    // again, not as 186.
    Report(300, wspSignalStrength, {static_cast<uint8_t>(-70)});
    Report(300, wspParentAddress, U16(5));
    AddSensor(7, "Plain", {0x09});
    // A parent address of 65535 stands for no parent and leaves the cell empty.
    Report(7, wspParentAddress, U16(65535));
    const std::string body = Get("/main_devices").Body();
    // Identifier and version are shown last byte first: 01 02 AB becomes AB0201, and 0 0 6 1
    // becomes 1.6.0.0. The address appears in decimal and in four hexadecimal digits, 300 being
    // 012C. The name has to be escaped because it comes from the sensor.
    const std::string row300 =
        "<tr><td>300</td><td>012C</td><td>AB0201</td><td>1.6.0.0</td><td>Door &lt;1&gt; &amp; "
        "&apos;x&apos;</td>"
        "<td>Router</td><td><a href='edit_general_device?address=300'>General</a></td><td><a "
        "href='edit_ports?address=300'>Ports</a></td><td><a "
        "href='edit_accelerometer?address=300'>Accelerometer</a></td><td><a "
        "href='uart_exchange?address=300'>UART</a></td><td><a href='edit_signal_params?address=300'>-70 "
        "dBm</a></td><td>5</td><td><input type='button' value='Reset' "
        "onclick=\"window.location.href='reset_device?address=300';\"/></td></tr>";
    EXPECT_NE(std::string::npos, body.find(row300)) << body;
    // Without the accelerometer and UART flags those cells stay empty, yet they are still written
    // so that the columns line up. With no signal reported, the link reads Signal instead of a dBm
    // value.
    const std::string row7 =
        "<tr><td>7</td><td>0007</td><td>09</td><td></td><td>Plain</td><td></td><td><a "
        "href='edit_general_device?address=7'>General</a></td><td><a "
        "href='edit_ports?address=7'>Ports</a></td><td>"
        "</td><td></td><td><a href='edit_signal_params?address=7'>Signal</a></td><td></td>";
    EXPECT_NE(std::string::npos, body.find(row7)) << body;
    EXPECT_LT(body.find(row7), body.find(row300));  // ascending addresses
    EXPECT_EQ("", HtmlLint(body));
}

TEST_F(PagesTest, ActionPagesSendTheirCommands) {
    // Each entry pairs a request with the exact frames it sends and the page it returns. A refused
    // address must send nothing: a missing, negative or too large address gives the error page and
    // an empty frame list.
    struct Case {
        const char* target;
        std::vector<Frame> frames;
        std::string page;
    } const cases[] = {
        {"/reset_device?address=#1A", {{wcReset, 0, 0x1A, {}}}, RedirectPage(2, "main_devices")},
        {"/reset_device", {}, ErrorPage("Invalid device address")},
        {"/reset_device?address=70000", {}, ErrorPage("Invalid device address")},
        {"/set_device_defaults?address=9", {{wcRestoreDefaults, 0, 9, {}}}, RedirectPage(2, "main_devices")},
        {"/set_device_defaults?address=-1", {}, ErrorPage("Invalid device address")},
        {"/disconnect_wire", {{wcDisconnect, 0, 0, {}}}, RedirectPage(1, "main_devices")},
        {"/reset", {{wcQuery, kWireIndexInitialQuery, 0, {}}}, RedirectPage(2, "main_devices")},
    };
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(c.page, Get(c.target).Body()) << c.target;
        EXPECT_EQ(c.frames, extension->Frames()) << c.target;
    }
}

// General page -----------------------------------------------------------------------------------

TEST_F(PagesTest, GeneralPageShowsTheSensor) {
    // The first flag word ticks has_acc and has_uart through 0x0001 and 0x0200, and 0x0080 in the
    // second word ticks watchdog.
    AddSensor(12, "Gate", {0x10, 0x20}, 0x0001 | 0x0200);
    Report(12, wspFlags2, U16(0x0080));
    Report(12, wspRole, {2});
    Report(12, wspTimeAlive, U16(125));
    Report(12, wspRestartReason, Text("Watchdog <reset>"));
    const std::string body = Get("/edit_general_device?address=12").Body();
    EXPECT_EQ(0u,
              body.find(kHead +
                        "<title>KOLT: General Device Parameters</title></head><body><H1>Koltmark</H1><BR/><a "
                        "href='main_devices'>Devices List</a><br/><br/>"));
    // Parameters that were not reported show defaults: panid 65535 and transmit power index 0. The
    // options shown here follow index - 22, so 0 is -22 dBm and 41 is +19 dBm.
    for (const char* part :
         {"<form name='input' action='set_general_device' method='post'>",
          "<input type='hidden' name='role' id='role' value='2'/>",
          "<tr><th>Address</th><td>12 (0x000C)</td>", "<td>2010</td>", "<td>02:05 hours</td>",
          "<input type='text' name='panid' value='65535'/>",
          "<option value='2' selected='true'>End Device</option>",
          "<option value='0' selected='true'>-22 dBm</option>", "<option value='41'>+19 dBm</option>",
          "<input type='checkbox' name='has_acc' checked/>",
          "<input type='checkbox' name='has_uart' checked/>",
          "<input type='checkbox' name='watchdog' checked/>", "<input type='checkbox' name='secure'/>",
          "<td>Watchdog &lt;reset&gt;</td>", "</form></body></html>"}) {
        EXPECT_NE(std::string::npos, body.find(part)) << part;
    }
    EXPECT_EQ("", HtmlLint(body));
    EXPECT_EQ(ErrorPage("Device address not listed"), Get("/edit_general_device?address=13").Body());
}

TEST_F(PagesTest, GeneralFormSendsOnlyValidChangedValues) {
    // With both flag words full of ones, any bit the form clears becomes visible, and so does any
    // bit it must leave alone.
    AddSensor(12, "Gate", {0x10}, 0xFFFF);
    Report(12, wspRole, {1});
    Report(12, wspFlags2, U16(0xFFFF));
    const std::string forty(40, 'n');
    const std::string euro = "\xE2\x82\xAC";
    // Browsers leave unchecked boxes out of a form, so a missing box clears its bit. The first
    // word goes from 0xFFFF to 0xFDD0, losing 0x022F, and the second to 0xFE7C, losing 0x0183.
    // Bits outside these belong to other settings and have to survive.
    struct Case {
        std::string body;
        Bytes records;
    } const cases[] = {
        // Nothing changed, no box checked: only the two flag words, the form's bits cleared.
        {"address=12", {2, 16, 0xD0, 0xFD, 2, 29, 0x7C, 0xFE}},
        {"address=12&devname=" + forty,
         {32,  15,  'n', 'n', 'n', 'n', 'n', 'n', 'n',  'n',  'n', 'n', 'n',  'n',
          'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n',  'n',  'n', 'n', 'n',  'n',
          'n', 'n', 'n', 'n', 'n', 'n', 2,   16,  0xD0, 0xFD, 2,   29,  0x7C, 0xFE}},
        {"address=12&devname=Gate&role=3&group=65535&endpoint=255&panid=65535&txpower=42&net_msg_tgt=4",
         {2, 16, 0xD0, 0xFD, 2, 29, 0x7C, 0xFE}},
        {"address=12&role=0&group=7&endpoint=254&presmsgfreq=20&txpower=41&net_msg_tgt=3&nettimeout=60&"
         "usbtimeout="
         "30&panid=0",
         {1, 6,  0,  2, 2, 7,  0,  1, 4, 254, 2, 5, 20, 0,  1,    25,   41, 1,  30,   3,
          2, 34, 60, 0, 2, 33, 30, 0, 2, 38,  0, 0, 2,  16, 0xD0, 0xFD, 2,  29, 0x7C, 0xFE}},
        // Malformed numbers and unclean names never reach the sensor.
        {"address=12&group=12abc&panid=&endpoint=%2B&devname=a%01b&nettimeout=5&usbtimeout=3&presmsgfreq="
         "70000",
         {2, 16, 0xD0, 0xFD, 2, 29, 0x7C, 0xFE}},
        {"address=12&has_acc=on&has_uart=on&watchdog=on&secure=yes", {2, 16, 0xD1, 0xFF, 2, 29, 0xFC, 0xFE}},
    };
    // The 40-letter name is cut to 32 bytes. Role 3, endpoint 255, txpower 42 and net_msg_tgt 4
    // produce no record, whereas 0, 254, 41 and 3 do. In the last case secure=yes sets no bit,
    // since the value on is what marks a checked box.
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(RedirectPage(2, "main_devices"), Post("/set_general_device", c.body).Body()) << c.body;
        EXPECT_EQ(std::vector<Frame>{Bundle(12, c.records)}, extension->Frames()) << c.body;
    }
    // A multi-byte name is cut at a character boundary.
    extension->ClearFrames();
    std::string name;
    for (int i = 0; i < 11; ++i) name += euro;  // 33 bytes
    Post("/set_general_device", "address=12&devname=" + name);
    ASSERT_EQ(1u, extension->Frames().size());
    // The first data byte is the length of the name record. Of the 33 bytes, 32 would fit, but
    // that would split the eleventh sign, so ten signs of three bytes remain.
    EXPECT_EQ(30, extension->Frames()[0].Data[0]);

    extension->ClearFrames();
    EXPECT_EQ(ErrorPage("Device not listed"), Post("/set_general_device", "address=13").Body());
    EXPECT_EQ(ErrorPage("Invalid device address"), Post("/set_general_device", "address=x").Body());
    EXPECT_TRUE(extension->Frames().empty());
}

// Ports and accelerometer ------------------------------------------------------------------------

TEST_F(PagesTest, PortsPageAndForm) {
    // The flag word 0x4480 makes output 1 connected and set, and input 1 normally closed. Later
    // cases are compared with this word.
    AddSensor(5, "Box", {0x05}, 0x0400 | 0x0080 | 0x4000);
    Report(5, wspOutput1Name, Text("Lamp"));
    Report(5, wspInput1Name, Text("Door<"));
    // Bit 0 set makes input 1 read as now open, and the clear bit after it makes input 2 read as
    // now closed.
    Report(5, wspInputStates, U16(0x1));
    Report(5, wspInputPollingTime, U16(100));
    extension->ClearFrames();
    const std::string page = Get("/edit_ports?address=5").Body();
    for (const char* part : {"<title>KOLT: Logical Ports</title></head><body><H1>KOLT: Logical "
                             "Ports</H1><BR/>Device: Box<br/><a "
                             "href='main_devices'>Devices List</a><br/><br/>",
                             "<input type='hidden' name='inport1_defstate' id='inport1_defstate' value='1'/>",
                             "<input type='hidden' name='inport2_defstate' id='inport2_defstate' value='0'/>",
                             "<input type='checkbox' name='outport1_con' checked/> Connected",
                             "<input type='text' name='outport1_name' value='Lamp'/>",
                             "<input type='checkbox' name='setout1' checked/> Set",
                             "<input type='text' name='inport1_name' value='Door&lt;'/>",
                             "<option value='1' selected='true'>Normally Close</option></select> now open",
                             "<option value='0' selected='true'>Normally Open</option><option "
                             "value='1'>Normally Close</option></select> "
                             "now closed",
                             "<input type='text' name='inp_poll_time' value='100'/> ms"}) {
        EXPECT_NE(std::string::npos, page.find(part)) << part;
    }
    EXPECT_EQ("", HtmlLint(page));

    // Repeats what the sensor reported, with %3C decoding to the < in the name, so that no record
    // is due.
    const std::string unchanged =
        "address=5&outport1_con=on&setout1=on&outport1_name=Lamp&inport1_name=Door%3C&inport1_defstate=1&"
        "inport2_defstate=0&inp_poll_time=100";
    // A name field that is present but empty clears the name with a zero-length record, {0, 21},
    // while an absent field changes nothing. Longer names are cut to 16 bytes. A polling time of 0
    // is not sent. Checking inport2_con adds 0x2000, turning 0x4480 into 0x6480, sent as 80 64.
    struct Case {
        std::string body;
        Bytes records;
    } const cases[] = {
        {unchanged, {}},
        {unchanged + "&inport1_defstate=-1", {}},
        {"address=5&outport1_con=on&setout1=on&inport1_defstate=x&outport2_name=&inport2_name=", {}},
        {"address=5&outport1_con=on&setout1=on&inport1_defstate=1&outport1_name=", {0, 21}},
        {"address=5&outport1_con=on&setout1=on&inport1_defstate=1&outport1_name=ABCDEFGHIJKLMNOPQRST",
         {16, 21, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}},
        {"address=5&inport1_defstate=0&inp_poll_time=0", {2, 16, 0x00, 0x00}},
        {"address=5&outport1_con=on&setout1=on&inport1_defstate=1&inp_poll_time=250&inport2_con=on",
         {2, 27, 250, 0, 2, 16, 0x80, 0x64}},
    };
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(RedirectPage(0, "main_devices"), Post("/set_port_params", c.body).Body()) << c.body;
        // This form sends its bundle even when it holds no records, so an unchanged form still
        // produces one empty frame.
        EXPECT_EQ(std::vector<Frame>{Bundle(5, c.records)}, extension->Frames()) << c.body;
    }
    EXPECT_EQ(ErrorPage("Device not listed"), Post("/set_port_params", "address=6").Body());
}

TEST_F(PagesTest, AccelerometerPageAndForm) {
    AddSensor(8, "Acc", {0x08}, wsfHasAccelerometer | wsfAccelerometerRuns);
    Report(8, wspAccelerometerThreshold, {10});
    Report(8, wspAccelerometerAxis, {2});
    // Bit 0x0020 of the second flag word is what the page shows as norm_closed 1.
    Report(8, wspFlags2, U16(0x0020));
    extension->ClearFrames();
    const std::string page = Get("/edit_accelerometer?address=8").Body();
    for (const char* part : {"<title>KOLT: Accelerometer Parameters</title></head><body><H1>KOLT: "
                             "Accelerometer Parameters</H1><BR/>Device: Acc",
                             "<input type='hidden' name='axis' id='axis' value='2'/>",
                             "<input type='hidden' name='norm_closed' id='norm_closed' value='1'/>",
                             "<option value='2' selected='true'>Y</option>",
                             "<input type='text' name='thresh' value='10'/> * 15.6 mg",
                             "<option value='1' selected='true'>Normally Closed</option>",
                             "<input type='checkbox' name='run_acc' checked/>Run Accelerometer"}) {
        EXPECT_NE(std::string::npos, page.find(part)) << part;
    }
    EXPECT_EQ("", HtmlLint(page));

    // The threshold is one byte, so 200 is sent and 300 is not; axis 4 and polltime 70000 are
    // ignored as well. A missing norm_closed keeps bit 0x20, giving 0x24 with run_acc, while
    // norm_closed=0 clears it, as in the 0x4C of the last case. The polling time 500 is 0x01F4,
    // sent as F4 01.
    struct Case {
        std::string body;
        Bytes records;
    } const cases[] = {
        // run_acc with bit 0x10 already set still sends parameter 29 with bit 0x4.
        {"address=8&run_acc=on&thresh=10&axis=2&norm_closed=1", {2, 29, 0x24, 0x00}},
        {"address=8&run_acc=on&thresh=200", {1, 32, 200, 2, 29, 0x24, 0x00}},
        {"address=8&run_acc=on&thresh=300&axis=4&polltime=70000", {2, 29, 0x24, 0x00}},
        // Without run_acc bit 0x10 is cleared, bit 0x4 of 29 is never cleared, and 29 is not due.
        {"address=8&axis=1&polltime=500&port_alarm_time=0", {1, 31, 1, 2, 28, 0xF4, 0x01, 2, 16, 0x01, 0x00}},
        {"address=8&run_acc=on&led=on&setout1=on&norm_closed=0&network_accelerometer=on&port_alarm_time=20",
         {2, 16, 0x51, 0x00, 2, 36, 20, 0, 2, 29, 0x4C, 0x00}},
    };
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(RedirectPage(0, "main_devices"), Post("/set_acc_params", c.body).Body()) << c.body;
        EXPECT_EQ(std::vector<Frame>{Bundle(8, c.records)}, extension->Frames()) << c.body;
    }
}

// UART pages -------------------------------------------------------------------------------------

TEST_F(PagesTest, UartConsolePages) {
    AddSensor(3, "Serial", {0x03}, wsfHasUart);
    const std::string exchange = Get("/uart_exchange?address=3").Body();
    EXPECT_EQ(0u, exchange.find(
                      kHead + "<title>Wireless Sensor UART Messaging</title></head><body><h1>Wireless Sensor "
                              "UART Messaging</h1><br/>Device: Serial"));
    EXPECT_NE(
        std::string::npos,
        exchange.find("<iframe width=400 height=400 seamless='seamless' src='uart_out?address=3'></iframe>"
                      "<iframe width=400 height=400 seamless='seamless' src='uart_in?address=3'></iframe>"
                      "</body></html>"));
    const std::string out = Get("/uart_out?address=3").Body();
    EXPECT_NE(std::string::npos, out.find("<form name='output' action='uart_out' method='post'>"));
    EXPECT_NE(std::string::npos, out.find("<textarea name='outtext' cols='40' rows='20'></textarea>"));
    const std::string in = Get("/uart_in?address=3").Body();
    // The page carries its own polling script, and the address it polls is the uart_input page of
    // the same sensor.
    EXPECT_NE(std::string::npos, in.find("Msxml2.XMLHTTP.6.0"));
    EXPECT_NE(std::string::npos, in.find("value='uart_input?address=3'"));
    for (const std::string& page : {exchange, out, in}) EXPECT_EQ("", HtmlLint(page));
}

TEST_F(PagesTest, UartOutputLeavesInMessagesOfAtMostOneHundredBytes) {
    AddSensor(3, "Serial", {0x03}, wsfHasUart);
    // 250 bytes need two full messages of 100 and a rest of 50, all addressed to the same sensor
    // and sent in order.
    const std::string text(250, 'q');
    EXPECT_EQ(RedirectPage(0, "uart_out?address=3"), Post("/uart_out", "address=3&outtext=" + text).Body());
    const std::vector<Frame> frames = extension->Frames();
    // Stops the test on a wrong count, because the loop below indexes three frames.
    ASSERT_EQ(3u, frames.size());
    const size_t sizes[] = {100, 100, 50};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(wcSet, frames[i].Command);
        EXPECT_EQ(kWireIndexUart, frames[i].Index);
        EXPECT_EQ(3, frames[i].Address);
        EXPECT_EQ(sizes[i], frames[i].Data.size());
    }
    extension->ClearFrames();
    // A form without outtext has its own error, and none of the three refused posts may send a
    // frame.
    EXPECT_EQ(ErrorPage("No text field"), Post("/uart_out", "address=3").Body());
    EXPECT_EQ(ErrorPage("Device address not listed"), Post("/uart_out", "address=4&outtext=a").Body());
    EXPECT_EQ(ErrorPage("Invalid device address"), Post("/uart_out", "outtext=a").Body());
    EXPECT_TRUE(extension->Frames().empty());
}

TEST_F(PagesTest, UartInputAnswersQueuedBytesOnce) {
    AddSensor(3, "Serial", {0x03}, wsfHasUart);
    CapturedReply reply = Get("/uart_input?address=3");
    EXPECT_EQ("text/plain", reply.Header("Content-Type"));
    EXPECT_EQ("0", reply.Header("Content-Length"));
    Report(3, kWireIndexUart, Text("abc"));
    // Reading takes the bytes out of the queue, so the second poll gets an empty body instead of
    // the same text again.
    EXPECT_EQ("abc", Get("/uart_input?address=3").Body());
    EXPECT_EQ("", Get("/uart_input?address=3").Body());
    Report(3, kWireIndexUart, Text("de"));
    // A reply that was not taken leaves the bytes for the next poll.
    CapturedReply refused;
    refused.Refuse();
    // The handler reports failure when the reply cannot be delivered, and only a delivered reply
    // may empty the queue; otherwise the bytes would be lost.
    EXPECT_FALSE(extension->HandlePageGet("/uart_input?address=3", &refused));
    EXPECT_EQ("de", Get("/uart_input?address=3").Body());
    // An unlisted or missing address gives an empty body, not an error page, so the polling page
    // does not show HTML as sensor output.
    EXPECT_EQ("", Get("/uart_input?address=9").Body());
    EXPECT_EQ("", Get("/uart_input").Body());
}

TEST_F(PagesTest, UartParametersPageAndForm) {
    AddSensor(3, "Serial", {0x03}, wsfHasUart);
    Report(3, wspUartTcpPort, U16(5000));
    extension->ClearFrames();
    const std::string page = Get("/edit_uart_params?address=3").Body();
    // The baud rate was not reported, so index 2 is the default shown here, while the port comes
    // from the report.
    for (const char* part :
         {"<title>KOLT: UART Parameteres</title></head><body><H1>KOLT: UART Parameteres</H1><BR/>Device: "
          "Serial",
          "<input type='hidden' name='baud_rate_index' id='baud_rate_index' value='2'/>",
          "<option value='2' selected='true'>38400</option>", "<option value='4'>115200</option>",
          "<input type='text' name='tcp_port' value='5000'/>"}) {
        EXPECT_NE(std::string::npos, page.find(part)) << part;
    }
    EXPECT_EQ("", HtmlLint(page));
    // With nothing to change, this form sends no frame at all, unlike the ports form. Index 7 and
    // port 70000 are ignored, but port 0 is a valid value and is sent. 6001 is 0x1771, so its
    // bytes are 71 17.
    struct Case {
        std::string body;
        std::vector<Frame> frames;
    } const cases[] = {
        {"address=3&baud_rate_index=2&tcp_port=5000", {}},
        {"address=3&baud_rate_index=7&tcp_port=70000", {}},
        {"address=3&baud_rate_index=4&tcp_port=0", {Bundle(3, {2, 12, 4, 0, 2, 37, 0, 0})}},
        {"address=3&tcp_port=6001", {Bundle(3, {2, 37, 0x71, 0x17})}},
    };
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(RedirectPage(0, "uart_exchange?address=3"), Post("/set_uart_params", c.body).Body())
            << c.body;
        EXPECT_EQ(c.frames, extension->Frames()) << c.body;
    }
}

// Signal pages -----------------------------------------------------------------------------------

TEST_F(PagesTest, SignalPageListsTheOtherSensorsAsTargets) {
    AddSensor(1, "Self", {0x11, 0x01});
    AddSensor(2, "Other <2>", {0x22, 0x02});
    AddSensor(4, "", {0x44});  // no name: not listed
    AddSensor(6, "Third", {0x66});
    // Names the target by its identifier bytes, which selects sensor 2 in the list. The option
    // value shows them last byte first, as 0222.
    Report(1, wspSignalTestTarget, {0x22, 0x02});
    Report(1, wspMinimalSignal, {static_cast<uint8_t>(-80)});
    // The RSSI for the target is taken from sensor 2's own report. Sensor 1 has reported none, so
    // its own value reads Unknown.
    Report(2, wspSignalStrength, {static_cast<uint8_t>(-61)});
    const std::string page = Get("/edit_signal_params?address=1").Body();
    for (const char* part :
         {"<title>KOLT: Network Signal</title></head><body><H1>KOLT: Network Signal</H1><BR/>Device: Self",
          "<tr><th>Last measured RSSI:</th><td>Unknown</td>",
          "<input type='text' name='min_rssi' value='-80'/> dBm",
          "<option value='0222' selected='true'>Other &lt;2&gt;</option><option "
          "value='66'>Third</option></select>",
          "<tr><th>Last measured RSSI for target:</th><td>-61 dBm</td>",
          "measure_signal_chg_tgt?address=1&amp;ext_addr="}) {
        EXPECT_NE(std::string::npos, page.find(part)) << part;
    }
    // A sensor cannot be its own target, so its name must not appear as an option.
    EXPECT_EQ(std::string::npos, page.find(">Self</option>"));
    EXPECT_EQ("", HtmlLint(page));
}

TEST_F(PagesTest, MeasurePagesAskForTheSignal) {
    AddSensor(1, "Self", {0x11});
    AddSensor(2, "Other", {0x22, 0x02});
    const std::string measuring = kHead +
                                  "<title>Measuring RSSI</title><meta http-equiv='refresh' "
                                  "content='2;url=edit_signal_params?address=1'/></head>"
                                  "<body><p>Measuring...</p></body></html>";
    // Digits are read in pairs and sent last pair first, so 0222 becomes 22 02. If a listed sensor
    // has that identifier, it is queried before the new target is set; AB matches none, so only
    // the setting is sent. An empty text and one of 17 digits fail on length, 0G on its digits.
    struct Case {
        const char* target;
        std::vector<Frame> frames;
        std::string page;
    } const cases[] = {
        {"/measure_signal?address=1", {{wcQuery, kWireIndexSignal, 1, {}}}, measuring},
        {"/measure_signal", {}, ErrorPage("Invalid device address")},
        {"/measure_signal_chg_tgt?address=1&ext_addr=0222",
         {{wcQuery, kWireIndexSignal, 2, {}}, {wcSet, wspSignalTestTarget, 1, {0x22, 0x02}}},
         measuring},
        {"/measure_signal_chg_tgt?address=1&ext_addr=ABC",
         {{wcSet, wspSignalTestTarget, 1, {0xAB}}},
         measuring},
        {"/measure_signal_chg_tgt?address=1", {}, ErrorPage("No extended address")},
        {"/measure_signal_chg_tgt?address=1&ext_addr=", {}, ErrorPage("Invalid extended address length")},
        {"/measure_signal_chg_tgt?address=1&ext_addr=00112233445566778",
         {},
         ErrorPage("Invalid extended address length")},
        {"/measure_signal_chg_tgt?address=1&ext_addr=0G", {}, ErrorPage("Invalid extended address")},
    };
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(c.page, Get(c.target).Body()) << c.target;
        EXPECT_EQ(c.frames, extension->Frames()) << c.target;
    }
    EXPECT_EQ("", HtmlLint(measuring));
}

TEST_F(PagesTest, SignalFormSendsChangedSettings) {
    AddSensor(1, "Self", {0x11});
    Report(1, wspMinimalSignal, {static_cast<uint8_t>(-80)});
    Report(1, wspFlags2, U16(0x0001));
    extension->ClearFrames();
    // The minimum is a signed byte: -75 is sent as 0xB5 and -129 does not fit. Malformed numbers
    // and targets are skipped without an error page. The two boxes and norm_closed=1 together add
    // 0x4A00 to the reported 0x0001, which is sent as 01 4A.
    struct Case {
        std::string body;
        std::vector<Frame> frames;
    } const cases[] = {
        {"address=1&min_rssi=-80", {}},
        {"address=1&min_rssi=-75", {Bundle(1, {1, 42, 0xB5})}},
        {"address=1", {Bundle(1, {1, 42, 0})}},  // an absent minimum counts as 0
        {"address=1&min_rssi=abc", {}},
        {"address=1&min_rssi=-129", {}},
        {"address=1&min_rssi=-80&low_signal_alarm=on&led=on&norm_closed=1", {Bundle(1, {2, 29, 0x01, 0x4A})}},
        {"address=1&min_rssi=-80&target_test_address=0222", {Bundle(1, {2, 43, 0x22, 0x02})}},
        {"address=1&min_rssi=-80&target_test_address=zz", {}},
        {"address=1&min_rssi=-80&target_test_address=", {}},
    };
    // Posting does not alter the stored values: after -75 has been sent, -80 still counts as
    // unchanged. The cases therefore share one starting state and need no new reports in between.
    for (const Case& c : cases) {
        extension->ClearFrames();
        EXPECT_EQ(RedirectPage(0, "main_devices"), Post("/set_signal_params", c.body).Body()) << c.body;
        EXPECT_EQ(c.frames, extension->Frames()) << c.body;
    }
    EXPECT_EQ(ErrorPage("Device address not listed"), Post("/set_signal_params", "address=2").Body());
}

}  // namespace
