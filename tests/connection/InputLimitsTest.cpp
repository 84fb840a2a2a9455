// What an accepted conversation may hold of a message it has not received whole: the free allowance
// before a login, the process's input budget after one.
#include <gtest/gtest.h>

#include <string>

#include "connection/InputBudget.h"
#include "connection/MessagingConnectionContext.h"
#include "tests/connection/doubles/BinaryFrames.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

constexpr int64_t kAllowance = CMessagingConnectionContext::kFreeInputAllowance;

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
        {"frame", "\x01" + binary_frames::kMarker + binary_frames::LittleEndian32(70000) + "<qvx:",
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

}  // namespace
