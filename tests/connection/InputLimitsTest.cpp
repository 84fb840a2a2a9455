// What an accepted conversation may hold of a message it has not received whole: the free allowance
// before a login, the process's input budget after one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "connection/InputBudget.h"
#include "connection/MessagingConnectionContext.h"
#include "tests/connection/doubles/BinaryFrames.h"
#include "tests/connection/doubles/ContextFixture.h"
#include "tests/support/AllocatedBytes.h"

namespace {

constexpr int64_t kAllowance = CMessagingConnectionContext::kFreeInputAllowance;
constexpr uint32_t kDeviceLoginLimit = CMessagingConnectionContext::kMaxDeviceLoginLength;
const std::string kAddressHolder = "address 127.0.0.9";  // the fixture's peer before a login

// A document of `length` bytes (a Test Message padded with spaces inside its root).
std::string PaddedDocument(size_t length) {
    const std::string head = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MaintenanceMessage qvx:Type=\"Test Message\"/>";
    const std::string tail = "</qvx:Message>";
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

TEST(InputLimitsTest, BeforeALoginADocumentAboveTheAllowanceIsRefusedAndOneWithinItIsRead) {
    struct Case {
        size_t length;
        bool authenticated;
        bool refused;
    } const cases[] = {
        {static_cast<size_t>(kAllowance), false, false},
        {static_cast<size_t>(kAllowance) + 1, false, true},
        {static_cast<size_t>(kAllowance) + 1, true, false},
        {CMessagingConnectionContext::kMaxXMLMessageLength, true, false},
    };
    for (const Case& c : cases) {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        if (c.authenticated) f.context->MarkAuthenticated();
        const std::string document = PaddedDocument(c.length);
        // In pieces, as a slow peer sends it: the refusal comes as soon as the allowance is passed.
        for (size_t at = 0; at < document.size() && f.connection.state != csDisconnected; at += 20000) {
            EXPECT_TRUE(f.Feed(document.substr(at, 20000)));
        }
        EXPECT_EQ(c.refused, f.connection.state == csDisconnected) << c.length;
        EXPECT_EQ(c.refused, f.logger.Contains(u"XML message too long")) << c.length;
        EXPECT_EQ(c.refused ? 0u : 1u, f.manager.CallCount()) << c.length;
        EXPECT_EQ(0, f.context->GetReservedInput()) << c.length;
    }
    EXPECT_EQ(0, CInputBudget::Global().GetInUse());
}

// A frame body that could still be a device's configuration (its login) is refused at its first bytes
// instead, once they show it is not one.
TEST(InputLimitsTest, BeforeALoginAnAttachmentOrFrameAboveTheAllowanceIsRefusedAtItsAnnouncement) {
    struct Case {
        const char* name;
        std::string input;
        const char16_t* log;
    } const cases[] = {
        {"attachment",
         XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Binary Packet\"><qvx:DataSize>70000</qvx:DataSize>"
                    "</qvx:MaintenanceMessage>") + std::string(1, '\0'),
         u"XML message too long"},
        {"frame", "\x01" + binary_frames::kMarker + binary_frames::LittleEndian32(70000) +
                      "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MaintenanceMessage",
         u"Binary message too big!"},
        {"frame above a device login", "\x01" + binary_frames::kMarker +
                                           binary_frames::LittleEndian32(kDeviceLoginLimit + 1) + "<qvx:",
         u"Binary message too big!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.Feed(c.input);
        EXPECT_EQ(csDisconnected, f.connection.state);
        EXPECT_TRUE(f.logger.Contains(c.log));
        EXPECT_EQ(0u, f.manager.CallCount());
    }
}

TEST(InputLimitsTest, ALoggedInConversationTakesFromTheBudgetAndIsRefusedWhenItIsSpent) {
    CInputBudget& budget = CInputBudget::Global();
    ASSERT_EQ(0, budget.GetInUse());
    // Spend all but 50 KiB of the budget elsewhere.
    const int64_t llOther = budget.GetCapacity() - 50 * 1024;
    ASSERT_TRUE(budget.TryTake(llOther));
    {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.context->MarkAuthenticated();
        // 150 KiB of a document held over a pass: 86 KiB beyond the allowance, more than is left.
        EXPECT_TRUE(f.Feed(PaddedDocument(300 * 1024).substr(0, 150 * 1024)));
        EXPECT_EQ(csDisconnected, f.connection.state);
        EXPECT_TRUE(f.logger.Contains(u"Input budget exhausted"));
        EXPECT_EQ(0, f.context->GetReservedInput());
        EXPECT_EQ(llOther, budget.GetInUse());
    }
    budget.Give(llOther);
    {
        // With the budget back, the same document is read, and what it took is given back.
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.context->MarkAuthenticated();
        const std::string document = PaddedDocument(300 * 1024);
        EXPECT_TRUE(f.Feed(document.substr(0, 150 * 1024)));
        EXPECT_GT(budget.GetInUse(), 0);
        EXPECT_TRUE(f.Feed(document.substr(150 * 1024)));
        EXPECT_EQ(1u, f.manager.CallCount());
        EXPECT_EQ(0, budget.GetInUse());
    }
}

// A device's configuration of about `length` bytes (input ports until it is that long), optionally
// after an XML declaration.
std::string DeviceConfiguration(size_t length, bool declaration = false) {
    const std::string port =
        "<qvx:InputPort qvx:DefaultValue=\"0\"><qvx:VideoChannels><qvx:Index>0</qvx:Index>"
        "</qvx:VideoChannels></qvx:InputPort>";
    std::string head = "<qvx:CaptureDeviceConfig qvx:DeviceID=\"7\" qvx:Password=\"p\"><qvx:InputPorts>";
    const std::string tail = "</qvx:InputPorts></qvx:CaptureDeviceConfig>";
    std::string ports;
    while (head.size() + ports.size() + tail.size() + 60 < length) ports += port;
    return (declaration ? "<?xml version=\"1.0\"?>\n" : "") + XmlMessage(head + ports + tail);
}

// Feeds `input` in pieces of 20,000 bytes, as a peer's sends arrive, until the connection closes.
// The most the address's share held at the end of a piece is returned.
int64_t FeedInPieces(ContextFixture& f, const std::string& input) {
    int64_t llMost = 0;
    for (size_t at = 0; at < input.size() && f.connection.state != csDisconnected; at += 20000) {
        f.Feed(input.substr(at, 20000));
        llMost = std::max(llMost, CInputBudget::Global().GetHeldBy(kAddressHolder));
    }
    return llMost;
}

// A device's configuration is its login: before one it may pass the free allowance up to the device
// login's limit, over XML or in a frame (clear or compressed), taking from its address's share; any
// other message stays within the allowance.
TEST(InputLimitsTest, BeforeALoginOnlyADeviceConfigurationMayGrowPastTheAllowanceFromItsAddressShare) {
    using binary_frames::Deflate;
    using binary_frames::Frame;
    const std::string large = DeviceConfiguration(300 * 1024);
    const std::string other = PaddedDocument(300 * 1024);
    struct Case {
        const char* name;
        std::string input;
        bool accepted;
        const char16_t* refusal;
        bool fromShare;  // the message held more than the allowance while it arrived
    } const cases[] = {
        {"xml", large, true, nullptr, true},
        {"xml after a declaration", DeviceConfiguration(300 * 1024, true), true, nullptr, true},
        {"xml at the limit", DeviceConfiguration(kDeviceLoginLimit - 200), true, nullptr, true},
        {"xml above the limit", DeviceConfiguration(kDeviceLoginLimit + 200), false, u"XML message too long",
         true},
        {"xml of another kind", other, false, u"XML message too long", false},
        {"clear frame", Frame(large), true, nullptr, true},
        {"clear frame of another kind", Frame(other), false, u"Binary message too big!", false},
        {"frame of bytes that are no text", Frame(std::string(300 * 1024, 'u')), false,
         u"Binary message too big!", false},
        {"compressed frame", Frame(Deflate(large)), true, nullptr, false},
        {"compressed frame of another kind", Frame(Deflate(other)), false, u"Decompressed message too big!",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        const int64_t llMost = FeedInPieces(f, c.input);
        EXPECT_EQ(!c.accepted, f.connection.state == csDisconnected);
        EXPECT_EQ(c.accepted ? 1u : 0u, f.manager.CallCount());
        if (c.accepted) EXPECT_EQ("CaptureDeviceConfigMessage", f.manager.Calls()[0].handler);
        if (c.refusal != nullptr) EXPECT_TRUE(f.logger.Contains(c.refusal));
        EXPECT_EQ(c.fromShare, llMost > 0);
        EXPECT_LE(llMost, CMessagingConnectionContext::kAddressInputShare);
        EXPECT_EQ(0, CInputBudget::Global().GetHeldBy(kAddressHolder));
    }
    EXPECT_EQ(0, CInputBudget::Global().GetInUse());
}

// A large configuration's login is decided from its start tag before more than the allowance is read:
// refused, the conversation is closed with nothing taken from its address's share and nothing
// handed to a handler; admitted, it is read whole and handled (asked once, also for a compressed
// frame whose text is decided again once inflated).
TEST(InputLimitsTest, ALargeConfigurationIsDecidedByItsStartBeforeMoreIsHeld) {
    using binary_frames::Deflate;
    using binary_frames::Frame;
    const std::string large = DeviceConfiguration(300 * 1024);
    // Bytes that do not compress, so that a frame of them stays above the allowance.
    std::string noise(200000, '\0');
    uint32_t state = 1;
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    const std::string start = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceConfig "
                              "qvx:DeviceID=\"7\" qvx:Password=\"p\"></qvx:CaptureDeviceConfig></qvx:Message>";
    struct Case {
        const char* name;
        std::string input;
        bool admit;
        bool fromShare;  // an admitted one held more than the allowance while it arrived
    } const cases[] = {
        {"xml refused", large, false, false},
        {"xml admitted", large, true, true},
        {"clear frame refused", Frame(large), false, false},
        {"clear frame admitted", Frame(large), true, true},
        {"large compressed frame refused", Frame(Deflate(large + noise)), false, false},
        {"small compressed frame refused", Frame(Deflate(large)), false, false},
        {"small compressed frame admitted", Frame(Deflate(large)), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.manager.admitDeviceLogins = c.admit;
        const int64_t llMost = FeedInPieces(f, c.input);
        EXPECT_EQ(!c.admit, f.connection.state == csDisconnected);
        EXPECT_EQ(c.admit ? 1u : 0u, f.manager.CallCount());
        ASSERT_EQ(1u, f.manager.DeviceLoginStarts().size());
        EXPECT_EQ(start, f.manager.DeviceLoginStarts()[0]);
        EXPECT_EQ(c.fromShare, llMost > 0);
        EXPECT_EQ(0, CInputBudget::Global().GetHeldBy(kAddressHolder));
    }
    EXPECT_EQ(0, CInputBudget::Global().GetInUse());
}

// The configurations of an address's devices together hold at most the address's share.
TEST(InputLimitsTest, DeviceConfigurationsBeforeALoginAreRefusedOnceTheirAddressShareIsSpent) {
    CInputBudget& budget = CInputBudget::Global();
    const SInputHolder address{kAddressHolder, CMessagingConnectionContext::kAddressInputShare, true};
    // Other conversations of the address hold all but 100 KiB of its share.
    const int64_t llOthers = CMessagingConnectionContext::kAddressInputShare - 100 * 1024;
    ASSERT_TRUE(budget.TryTake(address, llOthers));
    {
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        FeedInPieces(f, DeviceConfiguration(300 * 1024));
        EXPECT_EQ(csDisconnected, f.connection.state);
        const CMemoryLogger::SEntry refusal = f.logger.Find(u"Input budget exhausted");
        ASSERT_NE(-1, refusal.Level);
        EXPECT_EQ(u"address 127.0.0.9", CMemoryLogger::Parameter(refusal, u"Holder"));
        EXPECT_EQ(llOthers, budget.GetHeldBy(kAddressHolder));
    }
    budget.Give(address, llOthers);
    EXPECT_EQ(0, budget.GetInUse());
}

// One user or device cannot spend another's input: each takes from its own share.
TEST(InputLimitsTest, ALoggedInConversationTakesFromItsOwnShareNotAnothers) {
    CInputBudget& budget = CInputBudget::Global();
    const SInputHolder device7{"device 7", CMessagingConnectionContext::kInputShare, false};
    const int64_t llOther = CMessagingConnectionContext::kInputShare - 50 * 1024;
    ASSERT_TRUE(budget.TryTake(device7, llOther));  // device 7's other conversations
    for (const int32_t iDevice : {7, 8}) {
        SCOPED_TRACE(iDevice);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.context->MarkAuthenticated(iDevice);
        const std::string document = PaddedDocument(300 * 1024);
        f.Feed(document.substr(0, 150 * 1024));
        f.Feed(document.substr(150 * 1024));
        EXPECT_EQ(iDevice == 7, f.connection.state == csDisconnected);
        EXPECT_EQ(iDevice == 7 ? 0u : 1u, f.manager.CallCount());
        EXPECT_EQ(llOther, budget.GetHeldBy("device 7"));
        EXPECT_EQ(0, budget.GetHeldBy("device 8"));
    }
    budget.Give(device7, llOther);
    EXPECT_EQ(0, budget.GetInUse());
}

// A conversation refused for what it sent holds none of it afterwards, though it is ended only at its
// next periodic pass: not the reader's buffer full of the peer's bytes, not the message's room.
TEST(InputLimitsTest, ARefusedConversationGivesBackWhatItHeldInTheSamePass) {
    struct Case {
        const char* name;
        std::string opening;  // a first message, so that the conversation's own buffers are made
        std::string input;
    } const cases[] = {
        {"frame", binary_frames::Frame(""), binary_frames::Frame(std::string(200 * 1024, 'u'))},
        {"announced frame", binary_frames::Frame(""),
         binary_frames::kMarker + binary_frames::LittleEndian32(2u << 20) + std::string(120 * 1024, 'u')},
        {"document", XmlMessage(""), PaddedDocument(200 * 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        f.Feed(c.opening);
        f.connection.AddInput(c.input);  // the peer's bytes, held by the connection until they are read
        const int64_t llBefore = AllocatedBytes();
        f.Pass();
        EXPECT_EQ(csDisconnected, f.connection.state);
        EXPECT_LT(AllocatedBytes() - llBefore, 16 * 1024);
    }
}

}  // namespace
