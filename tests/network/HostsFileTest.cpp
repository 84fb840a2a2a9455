/*
 * Checks the lookup of a host name in hosts-format text, first on strings in memory and then on
 * files in a temporary directory. The table-driven tests try several names against one text, and a
 * null address in a table means the lookup must return false. The file tests cover what reading
 * adds: paths that give no text, and the cut at kMaxHostsFileBytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "network/HostsFile.h"
#include "platform/Socket.h"
#include "tests/support/TempDirectory.h"

namespace {

TEST(HostsFileTest, NamesOnALineShareItsAddressAndOnlyWholeNamesMatch) {
    // One line ends in CRLF and another has a tab after its address, so both forms must parse.
    const std::string text = "# comment line\r\n127.0.0.1 localhost\n10.0.0.9\talpha beta\n";
    struct Case {
        const char* name;
        const char* address;  // null: not found
    };
    const Case cases[] = {
        {"alpha", "10.0.0.9"}, {"beta", "10.0.0.9"}, {"localhost", "127.0.0.1"}, {"alph", nullptr},
        {"alphab", nullptr},   {"Alpha", nullptr},   {"comment", nullptr},       {"", nullptr},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        std::string text_address;
        const bool found = FindHostInHostsText(text, c.name, &address, &text_address);
        EXPECT_EQ(c.address != nullptr, found) << c.name;
        // The outputs are compared only after a hit, so a wrong miss is reported once, by the
        // check above.
        if (c.address != nullptr && found) {
            EXPECT_EQ(c.address, text_address) << c.name;
            // Going through the parser keeps the expected number free of any byte order written
            // out here.
            EXPECT_EQ(platform::ParseIpv4Address(c.address), address) << c.name;
        }
    }
}

TEST(HostsFileTest, CommentsIPv6LinesAndNamesBeginningWithADigitAreNotMatched) {
    const std::string text =
        "::1 ip6-localhost\n"
        "fe80::1%lo0 linklocal\n"
        "10.0.0.1 commented#out\n"
        "10.0.0.2 # gamma\n"
        "10.0.0.3 9lives .dotted\n"
        "10.0.0.4#delta\n"
        "300.1.1.1 badaddress\n"
        "   10.0.0.5    indented   # trailing comment\n"
        "10.0.0.6 last-without-newline";
    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {
        {"ip6-localhost", nullptr},
        {"linklocal", nullptr},
        {"commented", nullptr},
        {"gamma", nullptr},
        {"9lives", nullptr},
        {"lives", nullptr},
        {".dotted", nullptr},
        {"delta", nullptr},
        {"badaddress", nullptr},
        {"indented", "10.0.0.5"},
        {"last-without-newline", "10.0.0.6"},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        std::string found_address;
        const bool found = FindHostInHostsText(text, c.name, &address, &found_address);
        EXPECT_EQ(c.address != nullptr, found) << c.name;
        if (c.address != nullptr && found) {
            EXPECT_EQ(c.address, found_address) << c.name;
        }
    }
}

TEST(HostsFileTest, TheFirstLineWithTheNameWinsAndAnIPv6LineDoesNotHideALaterOne) {
    const std::string text = "::1 localhost\n127.0.0.1 localhost\n127.0.1.1 localhost\n";
    uint32_t address = 0;
    std::string found;
    ASSERT_TRUE(FindHostInHostsText(text, "localhost", &address, &found));
    EXPECT_EQ("127.0.0.1", found);
}

TEST(HostsFileTest, AFileIsReadFromItsPathAndAMissingFileMatchesNothing) {
    TempDirectory dir;
    const std::string path = dir.WriteFile("hosts", "192.0.2.44 files-host\n");
    uint32_t address = 0;
    std::string found;
    EXPECT_TRUE(FindHostInHostsFile(path.c_str(), "files-host", &address, &found));
    EXPECT_EQ("192.0.2.44", found);
    // Both outputs may still hold the earlier hit, so from here on only the return value tells.
    EXPECT_FALSE(FindHostInHostsFile(dir.Join("none").c_str(), "files-host", &address, &found));
    EXPECT_FALSE(FindHostInHostsFile(dir.Path().c_str(), "files-host", &address, &found));  // a directory
    EXPECT_FALSE(FindHostInHostsFile(nullptr, "files-host", &address, &found));
}

TEST(HostsFileTest, AFileLongerThanTheLimitIsReadUpToItsLastWholeLine) {
    TempDirectory dir;
    std::string text = "192.0.2.1 early\n";
    // A filler line is 10 + 100 + 1 = 111 bytes. Each pass leaves more than 200 bytes below the
    // limit, so subtracting 15 afterwards does not wrap around.
    const std::string filler = "192.0.2.2 " + std::string(100, 'f') + "\n";
    while (text.size() + filler.size() + 200 < kMaxHostsFileBytes) text += filler;
    // The limit falls inside "alphabet": the cut "alph" must not match.
    text += std::string(kMaxHostsFileBytes - text.size() - 15, '#') + "\n";
    // The text now ends 14 bytes before the limit: 10 for the address and its blank, 4 for "alph".
    text += "192.0.2.3 alphabet\n";
    ASSERT_GT(text.size(), kMaxHostsFileBytes);
    ASSERT_EQ("alph", text.substr(kMaxHostsFileBytes - 4, 4));
    const std::string path = dir.WriteFile("hosts", text);
    uint32_t address = 0;
    std::string found;
    EXPECT_TRUE(FindHostInHostsFile(path.c_str(), "early", &address, &found));
    EXPECT_FALSE(FindHostInHostsFile(path.c_str(), "alph", &address, &found));
    EXPECT_FALSE(FindHostInHostsFile(path.c_str(), "alphabet", &address, &found));
}

}  // namespace
