/*
 * Runs a table of address texts through ParseServerAddressText and checks both of its results, the
 * returned reason and the address it fills in. An empty reason means the text was taken, and then
 * host and port must equal the row's. Otherwise the reason must contain the row's phrase and the
 * address must be left as it was.
 */
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "sensors/ServerAddressText.h"

namespace {

TEST(ServerAddressTextTest, AddressesAreTakenAndEverythingElseIsToldWhatIsWrong) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        uint32_t port;
        const char* problem;  // part of the reason when refused
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 0, nullptr},
        {"  10.9.0.1 ", "10.9.0.1", 0, nullptr},
        {"127.0.0.1:12654", "127.0.0.1", 12654, nullptr},
        {"localhost", "localhost", 0, nullptr},
        {"relay-1.example.org:2000", "relay-1.example.org", 2000, nullptr},
        {"", nullptr, 0, "No server address"},
        {"http://127.0.0.1:12654/", nullptr, 0, "is a web address"},
        {"127.0.0.1/x", nullptr, 0, "is a web address"},
        {"999.1.1.1", nullptr, 0, "is not a valid IPv4 address"},
        {"1.2.3", nullptr, 0, "is not a valid IPv4 address"},
        {"1.2.3.4.5", nullptr, 0, "is not a valid IPv4 address"},
        {"127.0.0.1:", nullptr, 0, "has a bad port"},
        {"127.0.0.1:0", nullptr, 0, "has a bad port"},
        {"127.0.0.1:65536", nullptr, 0, "has a bad port"},
        {"127.0.0.1:12a", nullptr, 0, "has a bad port"},
        {"::1", nullptr, 0, "IPv6"},
        {"bad_name", nullptr, 0, "is not a valid host name"},
        {"-relay.example", nullptr, 0, "is not a valid host name"},
        {"relay..example", nullptr, 0, "is not a valid host name"},
        {"0.0.0.0", nullptr, 0, "names no host"},
        {"0.1.2.3:12654", nullptr, 0, "names no host"},
        {"224.0.0.1", nullptr, 0, "is a multicast group"},
        {"239.255.255.250", nullptr, 0, "is a multicast group"},
        {"255.255.255.255", nullptr, 0, "is a broadcast or reserved address"},
        {"240.0.0.1", nullptr, 0, "is a broadcast or reserved address"},
        {"223.255.255.254", "223.255.255.254", 0, nullptr},
        {"1.0.0.0", "1.0.0.0", 0, nullptr},
    };
    for (const auto& c : cases) {
        SServerAddressText address;
        // A marker set before each parse, so a refused text that had already written its host
        // would show.
        address.host = "unchanged";
        const std::string problem = WideToUTF8(ParseServerAddressText(c.text, &address));
        if (c.host != nullptr) {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.dwPort, c.port) << c.text;
        } else {
            // An empty reason cannot contain the phrase, so a text taken by mistake fails here
            // too.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
            EXPECT_EQ(address.host, "unchanged") << c.text;
        }
    }
}

}  // namespace
