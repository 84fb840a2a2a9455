// The peer's version is checked once per conversation, on its "Node Attributes", except while the
// conversation's frame reader is in the middle of a frame header: a "Node Attributes" that reaches
// the conversation by another way (a compressed message handed in from outside) then leaves the check
// to the next one, which arrives in a frame. The check answers with "Send Features", which the test
// reads from the frames the server wrote.
#include <gtest/gtest.h>

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Compression.h"
#include "tests/connection/doubles/BinaryFrames.h"
#include "foundation/MemBlock.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/support/MemoryLogger.h"

namespace {

const std::string kNodeAttributes =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MaintenanceMessage qvx:Type=\"Node Attributes\">"
    "<qvx:ApplicationName>peer</qvx:ApplicationName></qvx:MaintenanceMessage></qvx:Message>";
const std::string kSendFeatures = "qvx:Type=\"Send Features\"";

using binary_frames::Deflate;
using binary_frames::Frame;
using binary_frames::kMarker;
using binary_frames::LittleEndian32;

// The message texts of the frames in `stream`, compressed bodies inflated.
std::string Texts(const std::string& stream) {
    std::string texts;
    size_t at = 0;
    while (at + 8 <= stream.size()) {
        EXPECT_EQ(kMarker, stream.substr(at, 4));
        const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + at + 4);
        const uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        const std::string body = stream.substr(at + 8, length);
        at += 8 + length;
        if (body.rfind("<qvx:", 0) == 0) {
            texts += body;
            continue;
        }
        CMemBlockPtr block;
        uint32_t dwText = 0;
        EXPECT_EQ(0, UncompressToMemBlock(body.data(), static_cast<uint32_t>(body.size()), block, &dwText,
                                          1u << 20));
        texts.append(reinterpret_cast<const char*>(block.GetData()), dwText);
    }
    EXPECT_EQ(at, stream.size());
    return texts;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class PeerVersionDeferralTest : public ::testing::Test {
  protected:
    PeerVersionDeferralTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
        context->SetSleepFunction([](uint32_t) {});
        context->SetContextId(7);
        context->SetTimeouts(60, true);
        EXPECT_TRUE(context->StartTCPClientConnection(manager.Get(), &connection, true, "127.0.0.9", "127.0.0.9",
                                                      5555, false, &logger, nullptr, cfUnknown, false));
    }
    ~PeerVersionDeferralTest() override {
        manager->HandleConnectionTermination(context.Get());
        context->ReleaseResources();
        manager->ReleaseAllResources();
    }

    // One reading pass over `bytes` with the conversation lock held, as on a data event.
    void Feed(const std::string& bytes) {
        connection.AddInput(bytes);
        context->Lock(INFINITE);
        context->Converse();
        context->Unlock();
    }
    // A compressed message handed to the conversation from outside its reader.
    void HandOver(const std::string& text) {
        const std::string packed = Deflate(text);
        context->Lock(INFINITE);
        EXPECT_TRUE(context->HandleExternalCompressedMessage(packed.data(), static_cast<int32_t>(packed.size())));
        context->Unlock();
    }
    size_t SendFeaturesSoFar() { return Count(Texts(connection.Sent()), kSendFeatures); }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    FakeInternetConnection connection;
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
};

TEST_F(PeerVersionDeferralTest, AttributesHandedInMidHeaderWaitForTheNextAndTheCheckRunsOnce) {
    const std::string frame = Frame(kNodeAttributes);
    // The first byte picks the binary reader; the marker and half the length leave it mid-header.
    Feed("\x01" + frame.substr(0, 6));
    ASSERT_EQ(2, context->GetReadState());
    HandOver(kNodeAttributes);
    EXPECT_EQ(0u, SendFeaturesSoFar()) << Texts(connection.Sent());
    EXPECT_EQ(2, context->GetReadState());

    // The rest of the frame: its "Node Attributes" runs the check.
    Feed(frame.substr(6));
    EXPECT_EQ(1u, SendFeaturesSoFar()) << Texts(connection.Sent());
    // Never twice, whichever way the next ones come.
    Feed(frame);
    HandOver(kNodeAttributes);
    EXPECT_EQ(1u, SendFeaturesSoFar());
    EXPECT_FALSE(context->TakePeerVersionCheck());
}

TEST_F(PeerVersionDeferralTest, AttributesHandedInBetweenFramesAreCheckedAtOnce) {
    Feed("\x01" + Frame(std::string("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"/>")));
    ASSERT_NE(2, context->GetReadState());
    HandOver(kNodeAttributes);
    EXPECT_EQ(1u, SendFeaturesSoFar()) << Texts(connection.Sent());
    Feed(Frame(kNodeAttributes));
    EXPECT_EQ(1u, SendFeaturesSoFar());
}

}  // namespace
