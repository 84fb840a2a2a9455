// Addresses of outside servers for client streams: schemes, default ports, user info, the RTMP
// application and stream names, and the refusals, as one table.
#include <gtest/gtest.h>

#include "connection/ConnectionFormats.h"
#include "server/streaming/ClientStreamAddress.h"

namespace {

TEST(ClientStreamAddressTest, TableOfAddresses) {
    struct Case {
        const char* address;
        int32_t result;
        int32_t format;
        const char* host;
        uint32_t port;
        const char* user;
        const char* password;
        const char* application;
        const char* stream;
    } const cases[] = {
        {"rtmp://example.org/live/cam", captOK, cfRTMP, "example.org", 1935, "", "", "live", "cam"},
        {"RTMP://h:1940/app/name/extra", captOK, cfRTMP, "h", 1940, "", "", "app", "name"},
        {"rtmp://u:p@h/app", captOK, cfRTMP, "h", 1935, "u", "p", "",
         ""},  // no stream: logged, still started
        {"rtsp://cam.local/stream/1", captOK, cfRTSP, "cam.local", 554, "", "", "", ""},
        {"http://anna@h:8080/x.flv", captOK, cfHTTP, "h", 8080, "anna", "", "", ""},
        {"rtmp://", captTooShort, 0, "", 0, "", "", "", ""},
        {"example.org/live", captNoScheme, 0, "", 0, "", "", "", ""},
        {"ftp://host/file", captUnknownScheme, 0, "", 0, "", "", "", ""},
        {"rtmp://:1935/a/b", captNoHost, cfRTMP, "", 0, "", "", "", ""},
        {"rtmp://h:0/a/b", captBadPort, cfRTMP, "", 0, "", "", "", ""},
        {"rtmp://h:70000/a/b", captBadPort, cfRTMP, "", 0, "", "", "", ""},
        {"rtmp://h:12x/a/b", captBadPort, cfRTMP, "", 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SClientStreamAddress address;
        EXPECT_EQ(ParseClientStreamAddress(c.address, &address), c.result);
        if (c.result != captOK) continue;
        EXPECT_EQ(address.iFormat, c.format);
        EXPECT_EQ(address.strHost, c.host);
        EXPECT_EQ(address.dwPort, c.port);
        EXPECT_EQ(address.strUser, c.user);
        EXPECT_EQ(address.strPassword, c.password);
        EXPECT_EQ(address.strApplication, c.application);
        EXPECT_EQ(address.strStream, c.stream);
    }
}

}  // namespace
