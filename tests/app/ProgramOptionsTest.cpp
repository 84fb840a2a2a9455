/*
 * Feeds command lines to ParseProgramOptions and checks which are accepted, which fields they fill
 * and what a refusal reports. Apart from the usage and data-root tests, everything goes through
 * Parse, which supplies the program name. Tables pair arguments with a verdict and expected
 * values, and their loops give the rows fresh options, so a value set by one row cannot pass for
 * the next row's default. Nothing here creates the files that the command lines name, so parsing
 * has to succeed without them. A new option needs its accepted values, its refusals and its usage
 * text covered here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgramOptions.h"

namespace {

// Builds the argument array as main would get it: the name goes in at index 0, so {"--help"}
// becomes a count of 2 with the option at index 1. The vector is taken by value, so the caller's
// table row stays unchanged. Unlike main's argv, the array has no closing null pointer; the parser
// must stop by the count, also when an option's value is missing at the end.
bool Parse(std::vector<const char*> args, SProgramOptions* options, std::string* error) {
    args.insert(args.begin(), "qvx-configurator");
    return ParseProgramOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// An empty list still passes a count of 1, the program name alone, and that must succeed. A
// changed default in SProgramOptions has to be changed here too.
TEST(ProgramOptionsTest, DefaultsAllowBothKindsAndChooseTheViewAutomatically) {
    SProgramOptions options;
    std::string error;
    ASSERT_TRUE(Parse({}, &options, &error));
    EXPECT_TRUE(options.allowInsecure);
    EXPECT_TRUE(options.allowSsl);
    EXPECT_EQ(options.view, EViewKind::Automatic);
    EXPECT_EQ(options.listenAddress, "");
    EXPECT_EQ(options.dataRoot, "");
    EXPECT_FALSE(options.setHostClock);
    EXPECT_EQ(options.accessFile, "");
    EXPECT_FALSE(options.help);
}

// A value may follow its option as the next argument or after "=", and one command line may mix
// the two forms. --set-host-clock is a bare switch: being present turns it on, and the refusal
// table below rejects it with "=on".
TEST(ProgramOptionsTest, EveryOptionInBothSpellings) {
    SProgramOptions options;
    std::string error;
    ASSERT_TRUE(
        Parse({"--listen", "10.0.0.7", "--allow-insecure=off", "--allow-ssl", "off", "--view=terminal",
               "--data-root", "/srv/qvx", "--set-host-clock", "--access-file=/etc/qvx/access.xml"},
              &options, &error))
        << error;
    EXPECT_EQ(options.listenAddress, "10.0.0.7");
    EXPECT_FALSE(options.allowInsecure);
    EXPECT_FALSE(options.allowSsl);
    EXPECT_EQ(options.view, EViewKind::Terminal);
    EXPECT_EQ(options.dataRoot, "/srv/qvx");
    EXPECT_TRUE(options.setHostClock);
    EXPECT_EQ(options.accessFile, "/etc/qvx/access.xml");

    const struct {
        const char* value;
        EViewKind kind;
    } views[] = {
        {"gtk", EViewKind::Gtk}, {"terminal", EViewKind::Terminal}, {"headless", EViewKind::Headless}};
    // New options per value, so a view left from the previous round cannot satisfy the check.
    for (const auto& v : views) {
        SProgramOptions o;
        ASSERT_TRUE(Parse({"--view", v.value}, &o, &error));
        EXPECT_EQ(o.view, v.kind) << v.value;
    }
    // The wire text must come back exactly as typed: "usb:1D6B:104:2" keeps its capitals, its
    // number without a leading zero and its optional third part. A parser that normalized the
    // numbers would fail here.
    for (const char* wire : {"sim:/tmp/qvx-bus", "usb:1d6b:0104", "usb:1D6B:104:2"}) {
        SProgramOptions o;
        ASSERT_TRUE(Parse({"--wire", wire}, &o, &error)) << wire << ": " << error;
        EXPECT_EQ(o.wireSpec, wire);
        SProgramOptions joined;
        // The joined text is a temporary that lives until the full expression ends, so its pointer
        // is valid during the call but not on the next line. The options therefore have to hold a
        // copy of the value, not the pointer.
        ASSERT_TRUE(Parse({(std::string("--wire=") + wire).c_str()}, &joined, &error)) << wire;
        EXPECT_EQ(joined.wireSpec, wire);
    }
    // The vector type is spelled out because the loop deduces the type of its list from the
    // elements, which bare nested braces do not allow.
    for (const std::vector<const char*>& updates :
         {std::vector<const char*>{"--software-updates", "/srv/updates"},
          std::vector<const char*>{"--software-updates=/srv/updates"}}) {
        SProgramOptions o;
        ASSERT_TRUE(Parse(updates, &o, &error)) << error;
        EXPECT_EQ(o.softwareUpdates, "/srv/updates");
    }
    // "=" with nothing after it and an option that ends the command line are both a missing value,
    // and both are refused.
    SProgramOptions noUpdates;
    EXPECT_FALSE(Parse({"--software-updates="}, &noUpdates, &error));
    EXPECT_FALSE(Parse({"--software-updates"}, &noUpdates, &error));
    // Asking for help is a successful parse that sets a flag, not an error; acting on the flag is
    // left to the caller.
    SProgramOptions help;
    ASSERT_TRUE(Parse({"--help"}, &help, &error));
    EXPECT_TRUE(help.help);
}

TEST(ProgramOptionsTest, BadCommandLinesAreRefusedWithAReason) {
    // The --listen rows pin down a strict dotted address: exactly four parts, none empty, none
    // above 255, nothing after the last digit and no host names. "0001.2.3.4" is refused although
    // its first part has the value 1. The switches take "on" or "off", so "yes" fails, and a
    // --wire value needs a known kind as well as usable text after the colon.
    const std::vector<std::vector<const char*>> cases = {
        {"--bogus"},
        {"stray"},
        {"--listen"},
        {"--listen", "example.com"},
        {"--listen", "1.2.3"},
        {"--listen", "1.2.3.4.5"},
        {"--listen", "256.1.1.1"},
        {"--listen", "1.2.3.4x"},
        {"--listen", "1..3.4"},
        {"--listen", "0001.2.3.4"},
        {"--allow-ssl", "yes"},
        {"--allow-insecure="},
        {"--view", "window"},
        {"--data-root", ""},
        {"--set-host-clock=on"},
        {"--access-file"},
        {"--access-file="},
        {"--wire"},
        {"--wire", ""},
        {"--wire", "usb"},
        {"--wire", "usb:xyz:1"},
        {"--wire", "serial:/dev/ttyUSB0"},
        {"--wire=sim:"},
    };
    for (const auto& args : cases) {
        SProgramOptions options;
        // A fresh string per row makes the check for a reason count: text from an earlier refusal
        // cannot stand in for it.
        std::string error;
        EXPECT_FALSE(Parse(args, &options, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProgramOptionsTest, UsageListsEveryOption) {
    const std::string usage = ProgramUsage("qvx-configurator");
    // The search is for plain substrings, so the order and layout of the usage text may change
    // freely as long as the names stay.
    for (const char* option : {"--listen", "--allow-insecure", "--allow-ssl", "--view", "--data-root",
                               "--wire", "--access-file", "--set-host-clock", "--software-updates", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

// The given directory wins over the other two sources and is used without an added folder, even
// when relative; "/data/qvx/" loses its last slash. Without it, an absolute xdg value gets "/QVX"
// appended. An empty or relative xdg value is passed over for home, so "/home/u" gives
// "/home/u/.local/share/QVX". With no source the call fails. A given "/" or "///" is refused
// outright, not replaced by the home directory.
TEST(ProgramOptionsTest, DataRootChoice) {
    const struct {
        const char* given;
        const char* xdg;
        const char* home;
        bool ok;
        const char* root;
    } cases[] = {
        {"/data/qvx/", "/x", "/home/u", true, "/data/qvx"},
        {"relative/dir", "", "", true, "relative/dir"},
        {"", "/home/u/.data", "/home/u", true, "/home/u/.data/QVX"},
        {"", "not-absolute", "/home/u", true, "/home/u/.local/share/QVX"},
        {"", "", "/home/u", true, "/home/u/.local/share/QVX"},
        {"", "", "", false, ""},
        {"/", "", "/home/u", false, ""},
        {"///", "", "/home/u", false, ""},
    };
    for (const auto& c : cases) {
        std::string root;
        std::string error;
        EXPECT_EQ(ResolveDataRoot(c.given, c.xdg, c.home, &root, &error), c.ok) << c.given << "|" << c.xdg;
        // A refused row's root column is a filler; what the call leaves in the output after a
        // failure is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(root, c.root);
        }
    }
}

}  // namespace

namespace {

// Repeating --forward adds an entry instead of replacing the last one, and the entries keep their
// command-line order across both spellings. The suffix selects the protocol number: "/tcp" gives
// 1, "/udp" gives 2 and no suffix gives 0.
TEST(ProgramOptionsTest, ForwardedPortsKeepTheirOrderAndProtocol) {
    SProgramOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--forward", "127.0.0.1:7/tcp", "--forward=printer.lan:9100", "--forward", "10.1.2.3:53/udp"},
                      &o, &error))
        << error;
    // The size is asserted, not merely expected, because the lines below index the vector and must
    // not run when an entry is absent.
    ASSERT_EQ(3u, o.forwards.size());
    EXPECT_EQ("127.0.0.1", o.forwards[0].host);
    EXPECT_EQ(7, o.forwards[0].port);
    EXPECT_EQ(1, o.forwards[0].protocol);
    EXPECT_EQ("printer.lan", o.forwards[1].host);
    EXPECT_EQ(9100, o.forwards[1].port);
    EXPECT_EQ(0, o.forwards[1].protocol);
    EXPECT_EQ(2, o.forwards[2].protocol);
}

// An application value has three parts split at colons: a numeric sender, a name and a key file.
// "1234567890:com.example.app:/etc/qvx/key" therefore yields one entry with the sender stored as a
// number.
TEST(ProgramOptionsTest, PushClientOptions) {
    SProgramOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--push-endpoint", "127.0.0.1:5235", "--push-pin", "/etc/qvx/push.der", "--push-application",
                       "1234567890:com.example.app:/etc/qvx/key", "--push-devices-file=/var/lib/qvx/devices.xml"},
                      &o, &error))
        << error;
    EXPECT_EQ("127.0.0.1", o.pushHost);
    EXPECT_EQ(5235u, o.pushPort);
    EXPECT_EQ("/etc/qvx/push.der", o.pushPinFile);
    ASSERT_EQ(1u, o.pushApplications.size());
    EXPECT_EQ(1234567890, o.pushApplications[0].senderId);
    EXPECT_EQ("com.example.app", o.pushApplications[0].name);
    EXPECT_EQ("/etc/qvx/key", o.pushApplications[0].keyFile);
    EXPECT_EQ("/var/lib/qvx/devices.xml", o.pushDevicesFile);
}

TEST(ProgramOptionsTest, BadForwardAndPushValuesAreRefused) {
    // Ports run from 1 to 65535, so 0 and 65536 fail on either side. A second colon in the host,
    // as in "a:b:80", is refused instead of being split at the last one. An application needs all
    // three parts, none empty, and a sender made of digits.
    const std::vector<std::vector<const char*>> cases = {
        {"--forward", "127.0.0.1"},        {"--forward", "127.0.0.1:0"},      {"--forward", "127.0.0.1:65536"},
        {"--forward", ":80"},              {"--forward", "host:80/sctp"},     {"--forward", "a:b:80"},
        {"--forward", "host:8x"},          {"--push-endpoint", "host"},       {"--push-endpoint", "host:0"},
        {"--push-pin", ""},                {"--push-application", "abc:app:/k"}, {"--push-application", "12::/k"},
        {"--push-application", "12:app"}, {"--push-application", "12:app:"},  {"--push-devices-file="},
    };
    for (const auto& args : cases) {
        SProgramOptions options;
        std::string error;
        EXPECT_FALSE(Parse(args, &options, &error)) << args[0] << " " << args[1];
        EXPECT_FALSE(error.empty());
    }
    const std::string usage = ProgramUsage("qvx-configurator");
    for (const char* option :
         {"--forward", "--push-endpoint", "--push-pin", "--push-application", "--push-devices-file"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

TEST(ProgramOptionsTest, PacketSessionSwitchAndRemoteTransport) {
    // Read without parsing, so these values come from the initializers of SProgramOptions itself.
    SProgramOptions defaults;
    EXPECT_TRUE(defaults.acceptUnsecuredPacketSessions);
    EXPECT_EQ(1, defaults.remoteTransport);
    EXPECT_FALSE(defaults.remoteKeepAll);
    struct Case {
        std::vector<const char*> args;
        bool ok;
        bool accept;
        int32_t transport;
        // The default lets rows that do not concern --remote-keep-all leave the last column out.
        bool keepAll = false;
    };
    // The transport words map to numbers: "stream" is 0, "tcp" is 1 and "datagrams" is 2; "udp" is
    // not a synonym and is refused. Rows that set one option also show that the others keep their
    // defaults.
    const Case cases[] = {
        {{"--accept-unsecured-packet-sessions", "off"}, true, false, 1},
        {{"--accept-unsecured-packet-sessions=on", "--remote-transport=stream"}, true, true, 0},
        {{"--remote-transport", "datagrams"}, true, true, 2},
        {{"--remote-transport", "tcp"}, true, true, 1},
        {{"--remote-transport", "udp"}, false, true, 1},
        {{"--accept-unsecured-packet-sessions", "no"}, false, true, 1},
        {{"--remote-keep-all", "on"}, true, true, 1, true},
        {{"--remote-keep-all=off"}, true, true, 1, false},
        {{"--remote-keep-all=on", "--remote-transport=datagrams"}, true, true, 2, true},
        {{"--remote-keep-all", "yes"}, false, true, 1},
        {{"--remote-keep-all"}, false, true, 1},
    };
    for (const Case& c : cases) {
        SProgramOptions options;
        std::string error;
        EXPECT_EQ(c.ok, Parse(c.args, &options, &error)) << c.args[0];
        // The remaining columns of a refused row are fillers, since the options are not compared
        // after a failure.
        if (!c.ok) continue;
        EXPECT_EQ(c.accept, options.acceptUnsecuredPacketSessions) << c.args[0];
        EXPECT_EQ(c.transport, options.remoteTransport) << c.args[0];
        EXPECT_EQ(c.keepAll, options.remoteKeepAll) << c.args[0];
    }
    const std::string usage = ProgramUsage("qvx-configurator");
    EXPECT_NE(usage.find("--accept-unsecured-packet-sessions"), std::string::npos);
    EXPECT_NE(usage.find("--remote-transport"), std::string::npos);
    EXPECT_NE(usage.find("--remote-keep-all"), std::string::npos);
}

}  // namespace

// A pool size is accepted from 64 to 65536, both included; 63 and 65537 are the nearest refused
// values. The margin may be 0 but not negative. Both fields are 0 when their option is absent, and
// "2k" fails because unit suffixes are not understood.
TEST(ProgramOptionsTest, PacketPoolOptionsWithinTheirBounds) {
    const struct {
        std::vector<const char*> args;
        bool ok;
        int32_t pool;
        int32_t margin;
    } cases[] = {
        {{}, true, 0, 0},
        {{"--packet-pool-size", "300"}, true, 300, 0},
        {{"--packet-pool-size=64", "--packet-reserve-margin=12"}, true, 64, 12},
        {{"--packet-pool-size", "65536", "--packet-reserve-margin", "0"}, true, 65536, 0},
        {{"--packet-pool-size", "63"}, false, 0, 0},
        {{"--packet-pool-size", "65537"}, false, 0, 0},
        {{"--packet-pool-size", "-5"}, false, 0, 0},
        {{"--packet-pool-size", "2k"}, false, 0, 0},
        {{"--packet-reserve-margin", "-1"}, false, 0, 0},
        {{"--packet-reserve-margin"}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SProgramOptions options;
        std::string error;
        EXPECT_EQ(c.ok, Parse(c.args, &options, &error)) << error;
        if (!c.ok) {
            // Both options share this prefix, so one check makes sure that the reason names the
            // option, whichever row failed.
            EXPECT_NE(error.find("--packet-"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(c.pool, options.packetPoolSize);
        EXPECT_EQ(c.margin, options.packetReserveMargin);
    }
    const std::string usage = ProgramUsage("qvx-configurator");
    EXPECT_NE(usage.find("--packet-pool-size N"), std::string::npos);
    EXPECT_NE(usage.find("--packet-reserve-margin N"), std::string::npos);
}

// Without the option the hold is 60. Zero is a valid value of its own, and the upper bound is 24 *
// 60 * 60 = 86400, so 86401 is the first value refused.
TEST(ProgramOptionsTest, DepartedPacketsHoldIsSecondsUpToADay) {
    const struct {
        std::vector<const char*> args;
        bool ok;
        int32_t seconds;
    } cases[] = {
        {{}, true, 60},
        {{"--departed-packets-hold", "2"}, true, 2},
        {{"--departed-packets-hold=0"}, true, 0},
        {{"--departed-packets-hold", "86400"}, true, 86400},
        {{"--departed-packets-hold", "86401"}, false, 0},
        {{"--departed-packets-hold", "-1"}, false, 0},
        {{"--departed-packets-hold"}, false, 0},
    };
    for (const auto& c : cases) {
        SProgramOptions options;
        std::string error;
        EXPECT_EQ(c.ok, Parse(c.args, &options, &error)) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("--departed-packets-hold"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(c.seconds, options.departedPacketsHold);
    }
    EXPECT_NE(ProgramUsage("qvx-configurator").find("--departed-packets-hold SECONDS"), std::string::npos);
}

TEST(ProgramOptionsTest, UpgradeSiteAndRecorderConfiguration) {
    SProgramOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--upgrade-site", "http://releases.test:8080/dlds/", "--recorder-config=/etc/qvx/rec.xml"},
                      &options, &error))
        << error;
    EXPECT_EQ(options.upgradeSite, "http://releases.test:8080/dlds/");
    EXPECT_EQ(options.recorderConfig, "/etc/qvx/rec.xml");
    const char* bad[] = {"ftp://releases.test/dlds/", "http://releases.test/dlds", "http://releases.test:0/dlds/",
                         "http:///dlds/", ""};
    for (const char* site : bad) {
        SProgramOptions o;
        EXPECT_FALSE(Parse({"--upgrade-site", site}, &o, &error)) << site;
        EXPECT_NE(error.find("--upgrade-site"), std::string::npos) << error;
    }
    // An https:// site only with the certificate it must present.
    SProgramOptions secure;
    ASSERT_TRUE(Parse({"--upgrade-site", "https://releases.test/dlds/", "--upgrade-pin", "/etc/qvx/site.der"},
                      &secure, &error))
        << error;
    EXPECT_EQ(secure.upgradeSite, "https://releases.test/dlds/");
    EXPECT_EQ(secure.upgradePinFile, "/etc/qvx/site.der");
    // The same site as above without the pin: the two options are judged together, and the message
    // must tell the user which one is lacking.
    SProgramOptions unpinned;
    EXPECT_FALSE(Parse({"--upgrade-site", "https://releases.test/dlds/"}, &unpinned, &error));
    EXPECT_NE(error.find("needs --upgrade-pin"), std::string::npos) << error;
    SProgramOptions o;
    EXPECT_FALSE(Parse({"--recorder-config="}, &o, &error));
    const std::string usage = ProgramUsage("qvx-configurator");
    EXPECT_NE(usage.find("--upgrade-site URL"), std::string::npos);
    EXPECT_NE(usage.find("--upgrade-pin FILE"), std::string::npos);
    EXPECT_NE(usage.find("--recorder-config FILE"), std::string::npos);
}

// The text after "?" is decoded like a web form: "+" becomes a space and "%21" becomes "!", so
// "Hall+One%21" is stored as "Hall One!". The parameters are compared as a list of pairs, so their
// order on the command line must be kept.
TEST(ProgramOptionsTest, SocialBroadcastServiceAndItsParameters) {
    SProgramOptions options;
    std::string error;
    EXPECT_TRUE(options.socialBroadcast.host.empty());
    ASSERT_TRUE(Parse({"--social-broadcast", "svc.example:8080?channelID=7&broadcastName=Hall+One%21&toRecord=1"},
                      &options, &error))
        << error;
    EXPECT_EQ(options.socialBroadcast.host, "svc.example");
    EXPECT_EQ(options.socialBroadcast.port, 8080);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"channelID", "7"}, {"broadcastName", "Hall One!"}, {"toRecord", "1"}};
    EXPECT_EQ(options.socialBroadcast.parameters, expected);
    SProgramOptions plain;
    ASSERT_TRUE(Parse({"--social-broadcast=10.0.0.1:80"}, &plain, &error)) << error;
    EXPECT_TRUE(plain.socialBroadcast.parameters.empty());
    // Parameter names are checked against a known set, so "channel" fails where "channelID"
    // passes. A name without "=" and a name given twice are refused too, as is a missing or zero
    // port.
    const char* bad[] = {"svc.example", "svc.example:0", "svc.example:80?channel=7", "svc.example:80?uchgId",
                         "svc.example:80?uchgId=a&uchgId=b", ""};
    for (const char* value : bad) {
        SProgramOptions o;
        EXPECT_FALSE(Parse({"--social-broadcast", value}, &o, &error)) << value;
        EXPECT_NE(error.find("--social-broadcast"), std::string::npos) << error;
    }
    EXPECT_NE(ProgramUsage("qvx-configurator").find("--social-broadcast HOST:PORT"), std::string::npos);
}
