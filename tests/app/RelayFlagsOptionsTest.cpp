// The command-line switches of the binary packet path, and the relay server the program creates
// taking them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgramOptions.h"
#include "app/ProgramServices.h"
#include "app/RelayManagerAdapter.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// The vector is taken by value, so putting the program name in front as argv[0] leaves the
// caller's table as it was. Only the pointers are copied, which is enough because the table holds
// string literals.
bool ParseArgs(std::vector<const char*> args, SProgramOptions* options, std::string* error) {
    args.insert(args.begin(), "qvx-configurator");
    return ParseProgramOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(RelayFlagsOptionsTest, StreamDistributionAndPoolDumpSwitches) {
    // The empty row pins the defaults: distribution on, dump off. In the rows with ok false the
    // last two values are not compared, since the loop goes on to the next row before reaching
    // them.
    const struct {
        std::vector<const char*> args;
        bool ok;
        bool distribution;
        bool dump;
    } cases[] = {
        {{}, true, true, false},
        {{"--stream-distribution", "off"}, true, false, false},
        {{"--stream-distribution=on", "--packet-pool-dump=on"}, true, true, true},
        {{"--packet-pool-dump", "off", "--stream-distribution", "off"}, true, false, false},
        {{"--stream-distribution", "maybe"}, false, true, false},
        {{"--packet-pool-dump"}, false, true, false},
    };
    for (const auto& c : cases) {
        SProgramOptions options;
        std::string error;
        EXPECT_EQ(c.ok, ParseArgs(c.args, &options, &error)) << error;
        if (!c.ok) {
            // A refusal has to leave a text that mentions a switch; its exact wording is left
            // free.
            EXPECT_NE(error.find("--"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(c.distribution, options.streamDistribution);
        EXPECT_EQ(c.dump, options.packetPoolDump);

        // The relay server the program makes takes both.
        SProgramServicesSettings settings;
        // The two values are set by hand, so these checks cover the way from the settings through
        // the adapter to its manager.
        settings.streamDistribution = options.streamDistribution;
        settings.packetPoolDump = options.packetPoolDump;
        CStickyPtr<CRelayManagerAdapter> adapter = MakeSticky<CRelayManagerAdapter>(settings);
        EXPECT_EQ(c.distribution, adapter->GetManager()->IsStreamDistributionOn());
        EXPECT_EQ(c.dump, adapter->GetManager()->IsPacketPoolDumpRequested());
    }
    // The usage text must show both switches with the values they accept.
    const std::string usage = ProgramUsage("qvx-configurator");
    EXPECT_NE(usage.find("--stream-distribution on|off"), std::string::npos);
    EXPECT_NE(usage.find("--packet-pool-dump on|off"), std::string::npos);
}

}  // namespace
