/*
 * Feeds hand-made byte streams to the reader of binary conversations and checks which handlers are
 * reached, what is logged and whether the connection stays up. A frame is a four-byte marker, a
 * little-endian 32-bit body length and the body, which holds XML in the clear or as a zlib stream.
 * A receiving conversation first needs one extra byte 0x01, sent once ahead of its first frame.
 * The later tests turn round: they take what a sending conversation wrote and give it to a second
 * conversation, or to Python's zlib, to read.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Compression.h"
#include "tests/connection/doubles/BinaryFrames.h"
#include "tests/connection/doubles/ContextFixture.h"
#include "tests/support/ShellPipe.h"

namespace {

// The two documents reach different handlers, kEvent CaptureDeviceEvent and kCommand
// MonitorMessage, so a list of handler names shows which document arrived and in what order.
const std::string kEvent = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"Alarm\"/>");
const std::string kCommand = XmlMessage("<qvx:MonitorCommand/>");

using binary_frames::Deflate;
using binary_frames::Frame;
using binary_frames::kMarker;
using binary_frames::LittleEndian32;

// A server-side conversation whose first byte selected the binary reader.
// An accepted binary conversation of a peer that has logged in (the limits of one that has not are
// tested on their own).
struct BinaryFixture : ContextFixture {
    // A constructor cannot use ASSERT, so a failed Start is recorded and the test runs on.
    BinaryFixture() {
        EXPECT_TRUE(Start());
        context->MarkAuthenticated();
    }
    // Names come in call order with repeats kept, so one comparison checks order and count
    // together.
    std::vector<std::string> Handlers() {
        std::vector<std::string> names;
        for (const auto& call : manager.Calls()) names.push_back(call.handler);
        return names;
    }
};

struct BodyCase {
    const char* name;
    std::string body;
    std::vector<std::string> handlers;  // reached, in order
    const char16_t* logged;             // a record the frame leaves, or null
};

// The opening bytes and the length decide how a body is read. Text starting with "<qvx:" is XML,
// even when nothing follows it; "QVX" with four more bytes is an embedded packet, while "QVX1" and
// "QVX" alone are too short for one and go to the inflater, as does everything else. The rows with
// no handlers are bodies that fail, each with the record it must leave.
std::vector<BodyCase> BodyCases() {
    return {
        {"clear XML", kEvent, {"CaptureDeviceEvent"}, nullptr},
        {"compressed XML", Deflate(kEvent), {"CaptureDeviceEvent"}, nullptr},
        {"compressed two documents",
         Deflate(kEvent + kCommand),
         {"CaptureDeviceEvent", "MonitorMessage"},
         nullptr},
        {"clear two documents", kCommand + kEvent, {"MonitorMessage", "CaptureDeviceEvent"}, nullptr},
        {"embedded packet", std::string("QVX\x01\x02\x03\x04", 7), {}, u"Embedded packet dropped: no free packet"},
        {"QVX of 4 bytes is compressed", "QVX1", {}, u"Message decompression failure"},
        {"QVX of 3 bytes is compressed", "QVX", {}, u"Message decompression failure"},
        {"exactly <qvx: is XML text", "<qvx:", {}, u"Missing end of message"},
        {"corrupt stream", "not a zlib stream", {}, u"Message decompression failure"},
        {"truncated stream", Deflate(kEvent).substr(0, 10), {}, u"Message decompression failure"},
        {"one byte", "x", {}, u"Message decompression failure"},
    };
}

TEST(BinaryFrameTest, EveryBodyKindSplitAtEveryByteIsReadAsOneFrame) {
    for (const BodyCase& c : BodyCases()) {
        // Noise before the marker is skipped; a frame of a known kind follows to show resynchronisation.
        const std::string stream = "\x01noise" + Frame(c.body) + Frame(Deflate(kCommand));
        // The closing frame adds one MonitorMessage to every row, so a bad body may cost its own
        // frame but not the one after it.
        std::vector<std::string> expected = c.handlers;
        expected.push_back("MonitorMessage");
        // Splits run from 1 to size - 1, so both reads carry data and the cut falls once at each
        // place in the noise, markers, lengths and bodies. Each split needs a new fixture, because
        // a conversation keeps its read state and its recorded calls.
        for (size_t split = 1; split < stream.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
            BinaryFixture f;
            EXPECT_TRUE(f.Feed(stream.substr(0, split)));
            EXPECT_TRUE(f.Feed(stream.substr(split)));
            EXPECT_EQ(expected, f.Handlers());
            if (c.logged != nullptr) EXPECT_TRUE(f.logger.Contains(c.logged));
            // Idle means that no part of a frame is still awaited, and the connection must survive
            // even the bodies that failed.
            EXPECT_EQ(mrsIdle, f.context->GetReadState());
            EXPECT_EQ(csConnected, f.connection.state);
        }
    }
}

TEST(BinaryFrameTest, FramesPackedInOneReadAreHandledInOrder) {
    // The selecting byte stands once, before all the frames. The eleven bodies add up to six
    // handler calls, as the failing ones add none.
    std::string stream = "\x01";
    std::vector<std::string> expected;
    for (const BodyCase& c : BodyCases()) {
        stream += Frame(c.body);
        expected.insert(expected.end(), c.handlers.begin(), c.handlers.end());
    }
    BinaryFixture f;
    EXPECT_TRUE(f.Feed(stream));
    EXPECT_EQ(expected, f.Handlers());
}

TEST(BinaryFrameTest, AFrameWithoutBodyIsCompleteAndTheNextFrameIsRead) {
    BinaryFixture f;
    EXPECT_TRUE(f.Feed("\x01" + Frame("")));
    // With length 0 no body byte will come to finish the frame, so the reader must be idle again
    // as soon as the length is read. The next feed goes on without 0x01, since the conversation is
    // already binary.
    EXPECT_EQ(mrsIdle, f.context->GetReadState());
    EXPECT_TRUE(f.Feed(Frame("") + Frame(kEvent)));
    EXPECT_EQ(std::vector<std::string>{"CaptureDeviceEvent"}, f.Handlers());
    EXPECT_FALSE(f.logger.Contains(u"Binary data read failure"));
}

TEST(BinaryFrameTest, ABodyAboveTheCapRefusesTheConversation) {
    struct Case {
        uint32_t length;
        bool refused;
    } const cases[] = {{CMessagingConnectionContext::kMaxBinaryBodyLength + 1, true}, {0xFFFFFFFFu, true}};
    for (const Case& c : cases) {
        BinaryFixture f;
        // Only five body bytes follow the announced length, so the refusal has to come from the
        // length field itself and not from data received.
        f.Feed("\x01" + kMarker + LittleEndian32(c.length) + "<qvx:");
        EXPECT_EQ(c.refused, f.connection.state == csDisconnected) << c.length;
        const CMemoryLogger::SEntry entry = f.logger.Find(u"Binary message too big!");
        EXPECT_EQ(kLogLevelFailure, entry.Level);
        const std::string digits = std::to_string(c.length);
        // The logged length must be unsigned: 0xFFFFFFFF has to read 4294967295, where a signed
        // 32-bit value would give -1.
        EXPECT_EQ(std::u16string(digits.begin(), digits.end()), CMemoryLogger::Parameter(entry, u"Length"));
        EXPECT_TRUE(f.Handlers().empty());
    }
}

TEST(BinaryFrameTest, ABodyAtTheCapIsRead) {
    // One document padded with spaces after it up to exactly the cap.
    std::string body = kEvent;
    // The padding brings the length to the cap itself, the largest accepted value, and must not
    // count as a second document: one handler call is expected.
    body.resize(CMessagingConnectionContext::kMaxBinaryBodyLength, ' ');
    BinaryFixture f;
    f.connection.AddInput("\x01" + Frame(body));
    // A body this long may need several passes. The loop ends at the first handler call, and the
    // limit of 100 turns a stalled reader into a failed check instead of an endless loop.
    for (int pass = 0; pass < 100 && f.manager.CallCount() == 0; ++pass) ASSERT_TRUE(f.Pass());
    EXPECT_EQ(std::vector<std::string>{"CaptureDeviceEvent"}, f.Handlers());
    EXPECT_EQ(csConnected, f.connection.state);
}

// Here the cap applies to the inflated text: the packed body is far below it, so the length field
// alone cannot give the size away.
TEST(BinaryFrameTest, InflationStopsAtTheCapAndRefusesTheConversation) {
    struct Case {
        uint32_t textLength;
        bool refused;
    } const cases[] = {
        {CMessagingConnectionContext::kMaxBinaryBodyLength, false},
        {CMessagingConnectionContext::kMaxBinaryBodyLength + 1, true},
        {64u << 20, true},  // a zip bomb: 64 MiB of spaces in about 64 KiB
    };
    for (const Case& c : cases) {
        std::string text = kEvent;
        text.resize(c.textLength, ' ');
        // Room for about 1% of the text plus 1000 bytes, 672,088 for the 64 MiB row, is enough
        // because the text is nearly all spaces. CompressBuffer takes the room in length and
        // leaves the packed size there.
        std::string packed(c.textLength / 100 + 1000, '\0');
        uint32_t length = static_cast<uint32_t>(packed.size());
        ASSERT_EQ(0, CompressBuffer(packed.data(), &length, text.data(), c.textLength));
        packed.resize(length);
        // clear() alone keeps the capacity, so shrink_to_fit asks for up to 64 MiB to be given
        // back before the receiver runs.
        text.clear();
        text.shrink_to_fit();
        BinaryFixture f;
        // Feed returns true for the refused rows too; the refusal shows in the connection state.
        EXPECT_TRUE(f.Feed("\x01" + Frame(packed)));
        EXPECT_EQ(c.refused, f.connection.state == csDisconnected) << c.textLength;
        EXPECT_EQ(c.refused, f.logger.Contains(u"Decompressed message too big!")) << c.textLength;
        EXPECT_EQ(c.refused ? 0u : 1u, f.manager.CallCount()) << c.textLength;
        // Inflation must stop early, not measure the text afterwards: the buffer may not pass
        // twice the cap whatever the stream would unpack to.
        EXPECT_LE(f.context->GetMessageBuffer(0)->mbData.GetSize(),
                  2 * CMessagingConnectionContext::kMaxBinaryBodyLength);
    }
}

TEST(BinaryFrameTest, SentFramesAreReadBackByAnotherConversation) {
    std::mt19937 random(7);
    std::string noise(600000, '\0');
    // The fixed seed gives the same bytes on each run. The values run from 1 to 254, so the noise
    // holds no zero byte.
    for (char& ch : noise) ch = static_cast<char>(random() % 254 + 1);
    struct Case {
        const char* name;
        std::string text;
        bool compressed;
    } const cases[] = {
        {"small", kEvent, true},
        {"empty", "", true},
        // Incompressible bytes do not fit the deflate room: the text goes in the clear.
        {"incompressible", kCommand + noise, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture sender;
        ASSERT_TRUE(sender.Start(false, cfBinary));
        EXPECT_TRUE(
            sender.context->SendCompressedFrame(c.text.data(), static_cast<int32_t>(c.text.size()), nullptr));
        const std::string sent = sender.connection.Sent();
        ASSERT_GE(sent.size(), 8u);
        EXPECT_EQ(kMarker, sent.substr(0, 4));
        // The length field counts the body alone: a frame of 108 bytes in all carries 100.
        EXPECT_EQ(LittleEndian32(static_cast<uint32_t>(sent.size() - 8)), sent.substr(4, 4));
        EXPECT_EQ(!c.compressed, sent.compare(8, 5, "<qvx:") == 0);
        EXPECT_EQ(!c.compressed, sender.logger.Contains(u"Message compression failure"));

        BinaryFixture receiver;
        receiver.manager.keepData = true;
        receiver.connection.AddInput("\x01" + sent);
        // An empty text brings no handler call that could end the loop, so for that row only the
        // sent frame is checked.
        for (int pass = 0; pass < 100 && receiver.manager.CallCount() == 0 && !c.text.empty(); ++pass)
            ASSERT_TRUE(receiver.Pass());
        if (c.text.empty()) continue;
        ASSERT_EQ(1u, receiver.manager.CallCount());
        EXPECT_TRUE(receiver.manager.Calls()[0].data == c.text);
    }
}

TEST(BinaryFrameTest, AMessageSentOnABinaryConversationIsAFrame) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfBinary));
    // Start was given cfBinary, so an ordinary send of two documents must come out framed, and
    // they must be read back in the order given.
    EXPECT_TRUE(f.context->SendXMLTextMessages({kEvent, kCommand}, 4));
    BinaryFixture receiver;
    EXPECT_TRUE(receiver.Feed("\x01" + f.connection.Sent()));
    EXPECT_EQ((std::vector<std::string>{"CaptureDeviceEvent", "MonitorMessage"}), receiver.Handlers());
}

// Bytes of two frames mixed on the connection would break a marker, a length or a zlib stream.
// Four threads with 25 frames each must therefore give exactly 100 handler calls; their order is
// left open because the threads race.
TEST(BinaryFrameTest, SendersOnSeveralThreadsEachSendWholeFrames) {
    constexpr int kThreads = 4;
    constexpr int kFramesPerThread = 25;
    ContextFixture sender;
    ASSERT_TRUE(sender.Start(false, cfBinary));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sender, t] {
            const std::string text = t % 2 ? kEvent : kCommand;
            for (int i = 0; i < kFramesPerThread; ++i) {
                sender.context->SendCompressedFrame(text.data(), static_cast<int32_t>(text.size()), nullptr);
            }
        });
    }
    // All threads must end before Sent() is read, and before the sender they hold by reference
    // goes away.
    for (std::thread& thread : threads) thread.join();
    BinaryFixture receiver;
    EXPECT_TRUE(receiver.Feed("\x01" + sender.connection.Sent()));
    EXPECT_EQ(static_cast<size_t>(kThreads * kFramesPerThread), receiver.manager.CallCount());
    EXPECT_FALSE(receiver.logger.Contains(u"Message decompression failure"));
}

TEST(BinaryFrameTest, ExternalCompressedMessagesAreInflatedAndDispatched) {
    BinaryFixture f;
    const std::string packed = Deflate(kCommand);
    // Such a message comes without marker or length, as a bare zlib stream. A bad one returns
    // false, leaves a record at normal level and reaches no handler.
    EXPECT_TRUE(
        f.context->HandleExternalCompressedMessage(packed.data(), static_cast<int32_t>(packed.size())));
    EXPECT_EQ(std::vector<std::string>{"MonitorMessage"}, f.Handlers());
    EXPECT_FALSE(f.context->HandleExternalCompressedMessage("garbage", 7));
    EXPECT_EQ(kLogLevelNormal, f.logger.Find(u"External message decompression failure").Level);
    EXPECT_EQ(1u, f.manager.CallCount());
}

// Python's zlib is the peer: its streams (every level, and several frames in one stream) are read,
// and the frames we write are parsed and inflated by it.
TEST(BinaryFrameTest, ZlibStreamsArePortableWithPython) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    // The shell passes the script in single quotes, so it must contain none itself. Documents are
    // split at newlines, and each is packed at level index % 10: twelve documents use levels 0 to
    // 9, then 0 and 1.
    const std::string make =
        "python3 -c '\n"
        "import sys, zlib, struct\n"
        "docs = sys.stdin.buffer.read().split(b\"\\n\")\n"
        "out = b\"\\x01\"\n"
        "for level, doc in enumerate(docs):\n"
        "    body = zlib.compress(doc, level % 10)\n"
        "    out += b\"\\x01\\x2a\\x53\\xe8\" + struct.pack(\"<I\", len(body)) + body\n"
        "sys.stdout.buffer.write(out)\n'";
    std::string docs;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        // The newline goes between documents only; one at the end would make the script add a
        // thirteenth, empty frame.
        docs += (i ? "\n" : "") + (i % 2 ? kEvent : kCommand);
        expected.push_back(i % 2 ? "CaptureDeviceEvent" : "MonitorMessage");
    }
    const SShellResult made = RunShellWithInput(make, docs);
    ASSERT_EQ(0, made.exitCode);
    BinaryFixture f;
    EXPECT_TRUE(f.Feed(made.output));
    EXPECT_EQ(expected, f.Handlers());

    ContextFixture sender;
    ASSERT_TRUE(sender.Start(false, cfBinary));
    std::string big = kEvent;
    big.resize(200000, ' ');
    for (const std::string& text : {kEvent, kCommand, big}) {
        EXPECT_TRUE(
            sender.context->SendCompressedFrame(text.data(), static_cast<int32_t>(text.size()), nullptr));
    }
    // The script moves on by 8 + n bytes a frame. A wrong marker, a wrong length or a body that is
    // not zlib raises an exception, which the exit code check catches.
    const std::string read =
        "python3 -c '\n"
        "import sys, zlib, struct\n"
        "data = sys.stdin.buffer.read()\n"
        "texts = []\n"
        "while data:\n"
        "    assert data[:4] == b\"\\x01\\x2a\\x53\\xe8\"\n"
        "    (n,) = struct.unpack(\"<I\", data[4:8])\n"
        "    texts.append(zlib.decompress(data[8:8 + n]))\n"
        "    data = data[8 + n:]\n"
        "sys.stdout.buffer.write(b\"|\".join(texts))\n'";
    const SShellResult inflated = RunShellWithInput(read, sender.connection.Sent());
    ASSERT_EQ(0, inflated.exitCode);
    EXPECT_EQ(kEvent + "|" + kCommand + "|" + big, inflated.output);
}

}  // namespace
