/*
 * Checks how a monitor behavior turns incoming messages, device packets and maintenance errors
 * into notifications, and what it writes into an outgoing command. A handler derived from the
 * behavior overrides the notifications, and each override appends one string to a list. A test
 * feeds the handler a record and compares that list, which shows which notification ran, how often
 * and in what order. The command test looks at the return value and at the command itself, which
 * the call changes in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/Fences.h"
#include "records/MonitorMessage.h"
#include "server/monitor/MonitorBehaviorBase.h"

namespace {

// Records which notification each call reached, with its main arguments.
class RecordingHandler : public CMonitorBehaviorBase {
  public:
    // One entry per notification in order of arrival, written as "what @id"; a disconnection of
    // device 5 becomes "disconnection @5".
    std::vector<std::string> calls;

    void OnDeviceDisconnection(int32_t iDeviceId) override { Note("disconnection", iDeviceId); }
    void OnTextMessage(int32_t iDeviceId, const std::u16string& text) override {
        // Copies each UTF-16 unit into one char, which keeps only ASCII text readable. The texts
        // that arrive here, "hi" and "oops", are ASCII.
        Note("text " + std::string(text.begin(), text.end()), iDeviceId);
    }
    void OnMediaFilesList(const SMonitorMessage& m) override { Note("files", m.DeviceID); }
    void OnPlaybackInitialization(const SMonitorMessage& m) override { Note("playback", m.DeviceID); }
    void OnNodeConnection(const SMonitorMessage& m) override { Note("node connection", m.DeviceID); }
    void OnNodeDisconnection(const SMonitorMessage& m) override { Note("node disconnection", m.DeviceID); }
    // Leaves the data pointer unread and notes only index and size, so a message without an
    // attachment is fine: index 3 gives "diagnostic 3/0".
    void OnDiagnosticInformation(int32_t iDeviceId, int32_t iIndex, const uint8_t*, int32_t iSize) override {
        Note("diagnostic " + std::to_string(iIndex) + "/" + std::to_string(iSize), iDeviceId);
    }
    void OnWebContent(int32_t iToken, const uint8_t* pData, int32_t iSize) override {
        // Takes the bytes by their size, since the data need not end in a zero. The number after
        // the @ is the receive token here, not a device id.
        Note("web " + std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)), iToken);
    }
    void OnDynamicInputPortDefinition(int32_t iDeviceId, const std::u16string&, int32_t a,
                                      int32_t b) override {
        // Keeps both numbers in parameter order, so swapped arguments would show as "port 12,11"
        // instead of "port 11,12".
        Note("port " + std::to_string(a) + "," + std::to_string(b), iDeviceId);
    }
    void OnDynamicInputPortRemoved(int32_t iDeviceId, const std::u16string&) override {
        Note("port removed", iDeviceId);
    }
    void OnCallResponse(int32_t iDeviceId, bool bEnable) override {
        Note(bEnable ? "call on" : "call off", iDeviceId);
    }
    void OnNewMediaSection(const SMonitorMessage& m) override { Note("section", m.DeviceID); }
    void OnMediaSectionNotFound(const SMonitorMessage& m) override { Note("section missing", m.DeviceID); }
    void OnAbstractPlaybackNotFound(const SMonitorMessage& m) override {
        Note("playback missing", m.DeviceID);
    }
    void OnDeviceGeoFences(int32_t iDeviceId, const std::vector<SFence>& fences) override {
        // Notes only how many fences were read, so their names and contents are not compared.
        Note("fences " + std::to_string(fences.size()), iDeviceId);
    }
    void OnDeviceStorageConditions(const SMonitorMessage& m) override { Note("storage", m.DeviceID); }
    void OnDeviceRoutingStatistics(const SMonitorMessage& m) override { Note("routing", m.DeviceID); }
    // Types 33, 34 and 35 all end here and leave the same string.
    void OnClientNotice(const SMonitorMessage& m) override { Note("client", m.DeviceID); }
    void OnSelfImageUpdate(const SMonitorMessage& m) override { Note("image", m.DeviceID); }
    // The packet notifications pass no device id, so the 0 is a fixed filler and says nothing
    // about the packet.
    void OnDevicePacket34(SBinaryPacketFields*) override { Note("packet 34", 0); }
    void OnDevicePacket66(SBinaryPacketFields*) override { Note("packet 66", 0); }

  private:
    void Note(const std::string& what, int32_t iId) { calls.push_back(what + " @" + std::to_string(iId)); }
};

CStickyPtr<RecordingHandler> MakeHandler() {
    return MakeSticky<RecordingHandler>();
}

}  // namespace

TEST(MonitorBehaviorBaseTest, MonitorMessagesReachTheNotificationOfTheirType) {
    struct Case {
        int32_t type;
        const char* expected;  // null: no notification
    };
    // Rows with a null expectation pin the types that must stay silent, among them gaps between
    // handled types such as 12 and 30.
    const Case cases[] = {
        {2, "disconnection @5"},
        {3, "text hi @5"},
        {4, "text hi @5"},
        {8, "files @5"},
        {9, "playback @5"},
        {10, "node connection @5"},
        {11, "node disconnection @5"},
        {13, "diagnostic 3/0 @5"},
        {17, "port 11,12 @5"},
        {19, "port removed @5"},
        {23, "call on @5"},
        {26, "section @5"},
        {27, "section missing @5"},
        {28, "playback missing @5"},
        {29, "fences 0 @5"},
        {31, "storage @5"},
        {32, "routing @5"},
        {33, "client @5"},
        {34, "client @5"},
        {35, "client @5"},
        {39, "image @5"},
        {0, nullptr},
        {1, nullptr},
        {12, nullptr},
        {14, nullptr},
        {15, nullptr},
        {30, nullptr},
        {40, nullptr},
    };
    for (const Case& c : cases) {
        // A new handler for each row keeps the calls of one type out of the next, so a size of 1
        // means exactly one notification for this type.
        CStickyPtr<RecordingHandler> handler = MakeHandler();
        SMonitorMessage message;
        message.Type = c.type;
        // The numbers 5, 3, 11 and 12 all differ, so a notification fed from the wrong field gives
        // a string that does not match.
        message.DeviceID = 5;
        message.Text = u"hi";
        message.Index = 3;
        message.Value = 11;
        message.DefaultValue = 12;
        message.Enable = true;
        handler->OnMonitorMessage(message);
        if (c.expected == nullptr) {
            EXPECT_TRUE(handler->calls.empty()) << c.type;
        } else {
            // Must be an ASSERT: it ends the test before calls[0] would be read from an empty
            // list.
            ASSERT_EQ(1u, handler->calls.size()) << c.type;
            EXPECT_EQ(c.expected, handler->calls[0]) << c.type;
        }
    }
}

TEST(MonitorBehaviorBaseTest, WebContentWithoutAttachmentIsTheTextInUTF8) {
    CStickyPtr<RecordingHandler> handler = MakeHandler();
    SMonitorMessage message;
    message.Type = 16;
    message.ReceiveToken = 9;
    // The last letter is one UTF-16 unit but two UTF-8 bytes, C3 A9, so the handler must receive
    // five bytes for these four letters.
    message.Text = u"caf\u00e9";
    handler->OnMonitorMessage(message);
    const uint8_t attachment[] = {'r', 'a', 'w'};
    // The text stays set in this second message, which shows that an attachment takes precedence
    // over it.
    message.BinaryData = attachment;
    message.BinaryDataSize = 3;
    handler->OnMonitorMessage(message);
    ASSERT_EQ(2u, handler->calls.size());
    EXPECT_EQ("web caf\xc3\xa9 @9", handler->calls[0]);
    EXPECT_EQ("web raw @9", handler->calls[1]);
}

TEST(MonitorBehaviorBaseTest, GeoFencesAreReadFromTheAttachment) {
    CStickyPtr<RecordingHandler> handler = MakeHandler();
    const std::string fences =
        "<qvx:Fences xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Fence qvx:Name=\"a\"/><qvx:Fence qvx:Name=\"b\"/>"
        "</qvx:Fences>";
    SMonitorMessage message;
    message.Type = 29;
    message.DeviceID = 7;
    message.BinaryData = reinterpret_cast<const uint8_t*>(fences.data());
    message.BinaryDataSize = static_cast<int32_t>(fences.size());
    handler->OnMonitorMessage(message);
    // An element that is cut off cannot be parsed. The notification must still come, with an empty
    // list, hence "fences 0" and not a missing entry.
    const std::string broken = "<qvx:Fences";
    message.BinaryData = reinterpret_cast<const uint8_t*>(broken.data());
    // The size has to change together with the pointer; the old, larger one would reach past the
    // end of this short text.
    message.BinaryDataSize = static_cast<int32_t>(broken.size());
    handler->OnMonitorMessage(message);
    EXPECT_EQ((std::vector<std::string>{"fences 2 @7", "fences 0 @7"}), handler->calls);
}

TEST(MonitorBehaviorBaseTest, DevicePacketsOtherThan34And66AreDropped) {
    CStickyPtr<RecordingHandler> handler = MakeHandler();
    // 35 and 65 are direct neighbors of the two accepted types, so a range test in place of an
    // exact match would be caught.
    for (uint32_t type : {34u, 66u, 35u, 0u, 65u}) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = type;
        handler->OnDeviceBinaryPacket(&packet);
    }
    // A null packet must be tolerated and add no entry.
    handler->OnDeviceBinaryPacket(nullptr);
    EXPECT_EQ((std::vector<std::string>{"packet 34 @0", "packet 66 @0"}), handler->calls);
}

TEST(MonitorBehaviorBaseTest, MaintenanceErrorIsATextOfDeviceZeroAndTheIdIsKept) {
    CStickyPtr<RecordingHandler> handler = MakeHandler();
    // The error has no notification of its own: it arrives through OnTextMessage with device id 0.
    handler->OnMaintenanceError(u"oops");
    EXPECT_EQ((std::vector<std::string>{"text oops @0"}), handler->calls);
    // The setter returns the id now in force, and the getter must then agree with it.
    EXPECT_EQ(4u, handler->SetHandlerID(4));
    EXPECT_EQ(4u, handler->GetHandlerID());
    // These two answers come from the base class, as the handler overrides neither: it is ready
    // without any setup, and its identification exists but names no user.
    EXPECT_TRUE(handler->IsMonitorMessageReady());
    EXPECT_TRUE(handler->GetMonitorIdentification()->UserName.empty());
}

// A component's command carries the component's handler id as the start of its chain, so the answer
// finds its way back, and keeps its text (the body of a relayed POST, a new name) untouched.
TEST(MonitorBehaviorBaseCommandTest, CommandCarriesTheHandlerIdInItsChainAndKeepsItsText) {
    CStickyPtr<RecordingHandler> handler = MakeSticky<RecordingHandler>();
    handler->SetHandlerID(7);
    SCaptureDeviceCommand command;
    command.Type = 76;
    command.Text = u"name=caf\u00e9&mode=2";
    // A chain left over from elsewhere must be replaced, not extended: the result is "7", not
    // "3,12,7" or "7,3,12".
    command.MonitorsChain = u"3,12";
    EXPECT_FALSE(handler->SendCommandToDevice(command, false));  // no owner: nothing is sent
    // The chain is written even though the send returned false, so a caller finds its command
    // changed after a failure too.
    EXPECT_EQ(u"7", command.MonitorsChain);
    EXPECT_EQ(u"name=caf\u00e9&mode=2", command.Text);
}
