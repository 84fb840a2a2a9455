// A local capture device is handed the command context of the conversation a command came through: a
// monitor on loopback asks the running server's local device for a media output stream (command 80)
// and for its camera, then stops all its streams; the device gets that conversation's context with
// each, whose id names the provider the server accepted it through (the one a client stream the
// command starts leaves through). A command of the server itself comes without a context.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "connection/NetworkCommandContext.h"
#include "records/CaptureDeviceCommand.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/CommandOutput.h"

namespace {

using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDeviceId = 4207;

// Keeps, per command, its type and the id of the command context it came with (-1: none).
class ContextKeepingDevice : public FakeDeviceHandler {
  public:
    using FakeDeviceHandler::FakeDeviceHandler;
    void HandleCommand(INetworkCommandContext* pContext, const SCaptureDeviceCommand* pCommand) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back({pCommand->Type, pContext != nullptr
                                              ? static_cast<intptr_t>(pContext->GetCommandContextID())
                                              : intptr_t{-1}});
    }
    std::vector<std::pair<int32_t, intptr_t>> Seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::pair<int32_t, intptr_t>> m_seen;
};

class CommandContextTest : public manager_test::ManagerLoopbackFixture {};

TEST_F(CommandContextTest, LocalDeviceAnswersThroughTheRequestingConversation) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    CStickyPtr<ContextKeepingDevice> device = MakeSticky<ContextKeepingDevice>(kDeviceId);
    device->status.VideoChannels.resize(1);  // video channel 0, enabled
    server.manager->RegisterCaptureDeviceHandler(device.Get());

    // Set Media Output Stream; Start Streaming (the first viewer: it reaches the device); Stop all
    // streams (the server answers it, and stops the channel nobody watches any more at the device).
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/server/scripts/command_context_peer.py") + " " +
            std::to_string(server.TCPPort()) + " " + std::to_string(kDeviceId) + " output start stop-all",
        "", 90);
    ASSERT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ("output handled\nstart handled\nstop-all handled\ndone\n", result.output);
    ASSERT_TRUE(WaitFor([&] { return device->Seen().size() >= 3; }));
    const uintptr_t expected =
        reinterpret_cast<uintptr_t>(static_cast<INetworkConnectionsProvider*>(&provider));
    const std::vector<std::pair<int32_t, intptr_t>> seen = device->Seen();
    ASSERT_EQ(3u, seen.size());
    const int32_t types[] = {kCommandSetMediaOutputStream, kCommandStartStreaming, kCommandStopStreaming};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(types[i], seen[i].first) << i;
        EXPECT_EQ(static_cast<intptr_t>(expected), seen[i].second) << i;
    }
    // The manager maps the id back to the provider it serves, and nothing else.
    EXPECT_EQ(static_cast<INetworkConnectionsProvider*>(&provider),
              server.manager->FindCommandContextProvider(expected));
    EXPECT_EQ(nullptr, server.manager->FindCommandContextProvider(expected + 8));
    EXPECT_EQ(nullptr, server.manager->FindCommandContextProvider(0));

    // A command of the server itself has no conversation to answer through.
    SCaptureDeviceCommand own;
    own.Type = kCommandSetMediaOutputStream;
    own.DeviceID = kDeviceId;
    ASSERT_TRUE(server.manager->SendCommandToDeviceFromComponent(own, true));
    ASSERT_EQ(4u, device->Seen().size());
    EXPECT_EQ(-1, device->Seen()[3].second);
}

}  // namespace
