// Viewers and the server's recorders as targets of a device's streams on a running manager: the device
// hears "Start Streaming" only when a channel's stream gets its first target, whoever the later targets
// are (a later viewer of a camera asks for a key frame), and "Stop Streaming" only when the last target
// has left; a device that comes back is asked again for the channels whose streams still have targets.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "server/streaming/StreamTargets.h"
#include "tests/server/DeviceTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/MemoryConnection.h"

namespace {

using manager_test::RunningManager;

constexpr int32_t kDeviceId = 31;

// A local device that keeps the stream commands it is given as "type media index[,index...]".
class CommandKeepingDevice : public FakeDeviceHandler {
  public:
    using FakeDeviceHandler::FakeDeviceHandler;
    void HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand* pCommand) override {
        std::string line = std::to_string(pCommand->Type) + " " + std::to_string(pCommand->MediaType) + " ";
        if (pCommand->Type == kCommandStartStreamingMultipleChannels) {
            for (size_t i = 0; i < pCommand->Indices.size(); ++i)
                line += (i ? "," : "") + std::to_string(pCommand->Indices[i]);
        } else {
            line += std::to_string(pCommand->Index);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    // The commands since the last call.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> lines;
        lines.swap(m_lines);
        return lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class StreamTargetsTest : public manager_test::ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start());
        m_device = MakeSticky<CommandKeepingDevice>(kDeviceId);
        m_server.manager->RegisterCaptureDeviceHandler(m_device.Get());
        m_device->Take();
    }

    bool Viewer(int32_t id, bool bStart, int32_t video, int32_t audio) {
        return ChangeViewerStreams(m_server.manager.Get(), SViewerStreams{kDeviceId, video, audio},
                                   SMediaStreamTarget{2, id}, bStart, u"");
    }
    bool Recorder(int32_t type, int32_t mediaType, int32_t index, std::vector<int32_t> indices = {}) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = kDeviceId;
        command.MediaType = mediaType;
        command.Index = index;
        command.Indices = std::move(indices);
        return SendStreamCommandAsTarget(m_server.manager.Get(), command, SMediaStreamTarget{0, 900});
    }

    CMemoryLogger m_logger;
    RunningManager m_server{&provider, &traffic, &m_logger};
    CStickyPtr<CommandKeepingDevice> m_device;
};

using Lines = std::vector<std::string>;

// An in-memory device connection that keeps the bytes the server sends it.
class KeepingConnection : public MemoryConnection {
  public:
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        const int32_t sent = MemoryConnection::Send(pData, iLength, pHandler);
        if (sent > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes.append(static_cast<const char*>(pData), static_cast<size_t>(sent));
        }
        return sent;
    }
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (size_t at = m_bytes.find(what); at != std::string::npos; at = m_bytes.find(what, at + 1)) ++n;
        return n;
    }

  private:
    std::mutex m_mutex;
    std::string m_bytes;
};

TEST_F(StreamTargetsTest, TheDeviceHearsOfAChannelOnlyForItsFirstAndAfterItsLastTarget) {
    ASSERT_TRUE(Viewer(1, true, 0, 0));
    EXPECT_EQ(m_device->Take(), (Lines{"1 1 0", "1 2 0"}));
    // A second viewer of the camera asks only for a key frame; the recorders join channels that
    // stream already: nothing to tell.
    ASSERT_TRUE(Viewer(2, true, 0, -1));
    EXPECT_EQ(m_device->Take(), (Lines{"20 1 0"}));
    ASSERT_TRUE(Recorder(kCommandStartStreaming, 1, 0));
    ASSERT_TRUE(Recorder(kCommandStartStreaming, 1, 0));  // the same target again
    EXPECT_EQ(m_device->Take(), Lines{});
    // Leaving while others stay says nothing; a leave of a target that is not there neither.
    ASSERT_TRUE(Viewer(1, false, 0, 0));
    EXPECT_EQ(m_device->Take(), (Lines{"2 2 0"}));  // audio had only viewer 1
    ASSERT_TRUE(Viewer(2, false, 0, -1));
    ASSERT_TRUE(Viewer(7, false, 0, -1));
    EXPECT_EQ(m_device->Take(), Lines{});
    ASSERT_TRUE(Recorder(kCommandStopStreaming, 1, 0));
    EXPECT_EQ(m_device->Take(), (Lines{"2 1 0"}));
    // A stop for a channel that has no stream at all still reaches the device.
    ASSERT_TRUE(Recorder(kCommandStopStreaming, 2, 0));
    EXPECT_EQ(m_device->Take(), (Lines{"2 2 0"}));
    EXPECT_EQ(m_server.manager->GetMediaStreamsMap()->GetSize(), 0u);
}

TEST_F(StreamTargetsTest, StartOfSeveralChannelsAsksOnlyForTheNewOnes) {
    ASSERT_TRUE(Viewer(1, true, 1, -1));
    m_device->Take();
    ASSERT_TRUE(Recorder(kCommandStartStreamingMultipleChannels, 1, 0, {0, 1, 2}));
    EXPECT_EQ(m_device->Take(), (Lines{"46 1 0,2"}));
    ASSERT_TRUE(Recorder(kCommandStartStreamingMultipleChannels, 1, 0, {1, 2}));
    EXPECT_EQ(m_device->Take(), Lines{});
    // Not a stream command, or not a video or audio channel: to the device unchanged.
    ASSERT_TRUE(Recorder(kCommandStartStreaming, 13, 0));
    EXPECT_EQ(m_device->Take(), (Lines{"1 13 0"}));
}

TEST_F(StreamTargetsTest, ADeviceThatComesBackIsAskedForTheChannelsThatStillHaveTargets) {
    EXPECT_EQ(RequestDeviceStreamsAgain(m_server.manager.Get(), kDeviceId), 0);
    ASSERT_TRUE(Viewer(1, true, 1, 0));
    ASSERT_TRUE(Recorder(kCommandStartStreaming, 1, 0));
    ASSERT_TRUE(Viewer(2, true, 3, -1));
    ASSERT_TRUE(Viewer(2, false, 3, -1));
    m_device->Take();
    EXPECT_EQ(RequestDeviceStreamsAgain(m_server.manager.Get(), kDeviceId), 2);
    EXPECT_EQ(m_device->Take(), (Lines{"46 1 0,1", "46 2 0"}));
    EXPECT_EQ(RequestDeviceStreamsAgain(m_server.manager.Get(), kDeviceId + 1), 0);
}

// A device reached over the network loses its connection while a viewer watches its camera: once it is
// back (its status arrives on the new conversation) the server asks it for the camera again, once.
TEST_F(StreamTargetsTest, ANetworkDeviceBackAfterADisconnectionIsAskedAgainForTheWatchedChannels) {
    constexpr int32_t kNetworkDevice = 41;
    const std::string config = "<qvx:CaptureDeviceConfig qvx:DeviceID='41'/>";
    const std::string status =
        "<qvx:CaptureDeviceStatus qvx:DeviceID='41'><qvx:VideoChannels><qvx:VideoChannel>"
        "<qvx:Enable>true</qvx:Enable></qvx:VideoChannel></qvx:VideoChannels></qvx:CaptureDeviceStatus>";
    auto connect = [&](device_test::MemoryConversation& conversation) {
        ASSERT_TRUE(
            conversation.Deliver(config, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
        ASSERT_TRUE(
            conversation.Deliver(status, &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage));
    };
    CStickyPtr<KeepingConnection> first = MakeSticky<KeepingConnection>();
    {
        device_test::MemoryConversation conversation(m_server.manager.Get(), "127.0.0.1", first, cfXML);
        ASSERT_NO_FATAL_FAILURE(connect(conversation));
        ASSERT_TRUE(ChangeViewerStreams(m_server.manager.Get(), SViewerStreams{kNetworkDevice, 0, -1},
                                        SMediaStreamTarget{2, 5}, true, u""));
        EXPECT_EQ(first->Count("Start Streaming"), 1u) << first->Bytes();
    }  // the conversation ends: the device is gone
    CStickyPtr<KeepingConnection> second = MakeSticky<KeepingConnection>();
    device_test::MemoryConversation conversation(m_server.manager.Get(), "127.0.0.1", second, cfXML);
    ASSERT_NO_FATAL_FAILURE(connect(conversation));
    EXPECT_EQ(second->Count("Start Streaming Multiple Channels"), 1u);
    // Further statuses ask nothing more.
    ASSERT_TRUE(
        conversation.Deliver(status, &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage));
    EXPECT_EQ(second->Count("Start Streaming"), 1u);
}

}  // namespace
