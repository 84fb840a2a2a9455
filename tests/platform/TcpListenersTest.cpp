/*
 * Checks the lookup of addresses listening on a TCP port, first against a handwritten table in a
 * temporary file, then against the system's own table with a socket opened here. Expected
 * addresses go through the platform's parser, so both sides compare in the same integer form.
 */
#include "platform/TcpListeners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tests/support/TempDirectory.h"

namespace {

uint32_t Address(const char* text) {
    uint32_t address = 0;
    EXPECT_TRUE(platform::ParseDottedQuad(text, &address)) << text;
    return address;
}

// The kernel's table as it prints it: a heading, then one socket a line ("local_address" in network
// byte order as a word, the port in hexadecimal, "st" 0A for a listener).
TEST(TcpListenersTest, TheListenersOfOnePortAreReadFromTheTable) {
    TempDirectory dir;
    // Port 316E is 12654 and 0050 is 80. Row 2 has the right port but state 01, a connection, so
    // it must be skipped. Row 4 repeats row 0, and rows 5 to 7 are malformed: no fields, an
    // address that is not hexadecimal, and no colon before the port.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0101090A:316E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:316E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0101090A:316E 0201090A:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
        "   3: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
        "   4: 0101090A:316E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 1\n"
        "   5: garbage\n"
        "   6: ZZZZZZZZ:316E 00000000:0000 0A\n"
        "   7: 0101090A316E 00000000:0000 0A\n";
    const std::string path = dir.WriteFile("tcp", table);
    // The leftover 42 must be gone afterwards: the call replaces the list rather than appending to
    // it.
    std::vector<uint32_t> listeners{42};
    ASSERT_EQ(0, platform::ListTcpListenerAddresses(12654, &listeners, path.c_str()));
    EXPECT_EQ((std::vector<uint32_t>{Address("10.9.1.1"), Address("127.0.0.1")}), listeners);

    ASSERT_EQ(0, platform::ListTcpListenerAddresses(80, &listeners, path.c_str()));
    EXPECT_EQ((std::vector<uint32_t>{0}), listeners);  // every address
    // A port without listeners is a success with an empty list; only the unreadable table below
    // gives an error.
    ASSERT_EQ(0, platform::ListTcpListenerAddresses(12655, &listeners, path.c_str()));
    EXPECT_TRUE(listeners.empty());
    EXPECT_NE(0, platform::ListTcpListenerAddresses(12654, &listeners, dir.Join("absent").c_str()));
    EXPECT_TRUE(listeners.empty());
}

TEST(TcpListenersTest, AListenerOfThisProcessIsFound) {
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    // Port 0 lets the kernel pick a free port, so the number has to be read back before the
    // lookup. The socket must also be listening by then, and stay open, to appear in the table as
    // a listener.
    ASSERT_EQ(0, platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0}));
    ASSERT_EQ(0, platform::Listen(listener.Get(), 1));
    platform::Ipv4Endpoint bound;
    ASSERT_EQ(0, platform::GetLocalEndpoint(listener.Get(), &bound));
    std::vector<uint32_t> listeners;
    ASSERT_EQ(0, platform::ListTcpListenerAddresses(bound.port, &listeners));
    EXPECT_EQ((std::vector<uint32_t>{platform::Ipv4LoopbackAddress()}), listeners);
}

}  // namespace
