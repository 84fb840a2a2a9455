// RTMP chunk headers: written headers against golden bytes laid out by hand from the published chunk
// format, and the message reader fed through a reader double in every split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "media/RTMPChunkHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves scripted bytes: at most `m_iStep` bytes per call (0 = all that is asked), and only up to
// `m_available` bytes in total until more are released; then -1 when told to fail.
class FakeReader : public IBufferedReader {
  public:
    // The size is taken from m_bytes, since the parameter has been moved from by then. This relies
    // on m_bytes being declared before m_available, as members are initialised in the order of
    // their declaration.
    explicit FakeReader(Bytes bytes) : m_bytes(std::move(bytes)), m_available(m_bytes.size()) {}

    int32_t Read(void* destination, int32_t count, bool) override {
        ++m_iCalls;
        // Failure takes precedence over bytes that are still waiting, and the position stays where
        // it was.
        if (m_bFail) return -1;
        // The subtraction is unsigned, so m_available must not fall below m_position. A result of
        // 0 means that nothing has arrived yet, which the message reader has to tell apart from
        // the -1 of a failure.
        size_t n = std::min(static_cast<size_t>(count), m_available - m_position);
        if (m_iStep > 0) n = std::min(n, static_cast<size_t>(m_iStep));
        std::memcpy(destination, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int32_t>(n);
    }

    // The limit counts from the start of the script and is not an increment: Limit(112) after 100
    // bytes were read releases 12 more. Callers may only raise it past what was already read.
    void Limit(size_t available) { m_available = std::min(available, m_bytes.size()); }
    // Compares with the whole script and not with the released part, so it stays false while the
    // reader is merely waiting for more.
    bool AtEnd() const { return m_position == m_bytes.size(); }

    Bytes m_bytes;
    size_t m_position = 0;
    size_t m_available;
    int32_t m_iStep = 0;
    bool m_bFail = false;
    int m_iCalls = 0;
};

Bytes Header(const SRTMPChunkHeader& header) {
    uint8_t out[kRTMPMaximumHeaderLength];
    const int32_t n = header.Write(out);
    // A header that Write refuses has length 0 and gives an empty vector.
    return Bytes(out, out + n);
}

Bytes Pattern(size_t length, uint8_t seed = 0) {
    Bytes body(length);
    // The step of 7 is odd, so 256 values pass before one repeats, and bytes 128 apart always
    // differ. A chunk that is skipped, repeated or shifted therefore changes the body. The cast
    // keeps the low 8 bits: index 37 gives 259, stored as 3 with seed 0.
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(seed + i * 7);
    return body;
}

// Cuts `body` into chunks of `chunkSize` after `header`, with continuation headers between them.
Bytes Chunked(const SRTMPChunkHeader& header, const Bytes& body, size_t chunkSize = kRTMPDefaultChunkSize) {
    Bytes out = Header(header);
    uint8_t continuation[kRTMPMaximumHeaderLength];
    // One byte, or five when the timestamp is an extended one, because each continuation then
    // repeats it.
    const int32_t continuationLength = header.WriteContinuation(continuation);
    // A 300-byte body gives the offsets 0, 128 and 256, hence two continuation headers and a last
    // piece of 44 bytes. An empty body skips the loop and leaves the header alone.
    for (size_t offset = 0; offset < body.size(); offset += chunkSize) {
        if (offset > 0) out.insert(out.end(), continuation, continuation + continuationLength);
        out.insert(out.end(), body.begin() + offset,
                   body.begin() + std::min(body.size(), offset + chunkSize));
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes BodyOf(const SRTMPChunkHeader& reader) {
    // Uses the announced length, so it is meant for a header whose Read has just reported a
    // complete message; before that, fewer bytes may be there. The copy does not depend on the
    // reader's buffer.
    return Bytes(reader.GetBody(), reader.GetBody() + reader.m_dwMessageLength);
}

TEST(RTMPChunkHeaderTest, WritesTheGoldenBytesOfEveryForm) {
    struct Case {
        const char* name;
        SRTMPChunkHeader header;
        Bytes expected;
    };
    // The number of constructor arguments picks the format: five give 0, four give 1, two give 2
    // and one gives 3. The format fills the top two bits of the first byte, so format 1 on chunk
    // stream 4 is 0x44. From 64 on, the id is written less 64: 100 becomes 36 in one byte, and 400
    // becomes 336, written low byte first as 0x50 0x01. Timestamps from 0xFFFFFF up put FF FF FF
    // in the 3-byte field and follow in four bytes.
    const Case cases[] = {
        {"format 0",
         SRTMPChunkHeader(3, 0x010203, 0x000105, 0x14, 1),
         {0x03, 0x01, 0x02, 0x03, 0x00, 0x01, 0x05, 0x14, 0x01, 0x00, 0x00, 0x00}},
        {"format 0, stream id little-endian",
         SRTMPChunkHeader(2, 0, 4, 1, 0x11223344),
         {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0x44, 0x33, 0x22, 0x11}},
        {"format 1", SRTMPChunkHeader(4, 40, 300, 9), {0x44, 0x00, 0x00, 0x28, 0x00, 0x01, 0x2C, 0x09}},
        {"format 2", SRTMPChunkHeader(5, 23), {0x85, 0x00, 0x00, 0x17}},
        {"format 3", SRTMPChunkHeader(3), {0xC3}},
        {"largest 3-byte timestamp",
         SRTMPChunkHeader(4, 0xFFFFFE, 1, 9),
         {0x44, 0xFF, 0xFF, 0xFE, 0, 0, 1, 9}},
        {"extended timestamp, format 0",
         SRTMPChunkHeader(4, 0x01000000, 10, 9, 1),
         {0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"extended timestamp at the mark itself, format 1",
         SRTMPChunkHeader(5, 0xFFFFFF, 2, 8),
         {0x45, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x08, 0x00, 0xFF, 0xFF, 0xFF}},
        {"extended timestamp, format 2",
         SRTMPChunkHeader(6, 0xDEADBEEF),
         {0x86, 0xFF, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"two-byte basic header", SRTMPChunkHeader(100), {0xC0, 36}},
        {"two-byte basic header, largest", SRTMPChunkHeader(319, 1), {0x80, 255, 0, 0, 1}},
        {"three-byte basic header",
         SRTMPChunkHeader(400, 7, 1, 20),
         {0x41, 0x50, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x14}},
        {"three-byte basic header, largest", SRTMPChunkHeader(65599), {0xC1, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        // The length is read from the constructed header before anything is written, so the
        // constructor's count has to agree with the bytes that Write produces.
        EXPECT_EQ(c.header.m_iHeaderLength, static_cast<int32_t>(c.expected.size())) << c.name;
        EXPECT_EQ(Header(c.header), c.expected) << c.name;
    }
}

TEST(RTMPChunkHeaderTest, ContinuationRepeatsTheExtendedTimestamp) {
    uint8_t out[kRTMPMaximumHeaderLength];
    EXPECT_EQ(SRTMPChunkHeader(4, 100, 500, 9, 1).WriteContinuation(out), 1);
    // Format 3 in the top two bits and chunk stream 4 below them: 0xC0 + 4.
    EXPECT_EQ(out[0], 0xC4);
    // ASSERT, because the next check reads five bytes of out.
    ASSERT_EQ(SRTMPChunkHeader(4, 0x12345678, 500, 9, 1).WriteContinuation(out), 5);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0xC4, 0x12, 0x34, 0x56, 0x78}));
}

TEST(RTMPChunkHeaderTest, WriteRefusesFieldsWithoutAWireForm) {
    uint8_t out[kRTMPMaximumHeaderLength];
    EXPECT_EQ(SRTMPChunkHeader(1, 0, 1, 9, 1).Write(out), 0);
    // In the low six bits of the first byte, 0 and 1 announce the longer forms of the chunk stream
    // id, so neither can be used as an id.
    EXPECT_EQ(SRTMPChunkHeader(0, 0, 1, 9, 1).Write(out), 0);
    // 65600 less 64 is 65536, one more than the two id bytes can hold.
    EXPECT_EQ(SRTMPChunkHeader(65600, 0, 1, 9, 1).Write(out), 0);
    EXPECT_EQ(SRTMPChunkHeader(3, 0, 0x1000000, 9, 1).Write(out), 0);
    // The largest length that fits three bytes is still written: one basic byte and eleven for the
    // format 0 fields make 12.
    EXPECT_EQ(SRTMPChunkHeader(3, 0, 0xFFFFFF, 9, 1).Write(out), 12);
}

TEST(RTMPChunkHeaderTest, A300ByteMessageNeedsMoreDataUntilItsLastByte) {
    // A 12-byte header, 128 bytes, C3, 128 bytes, C3, 44 bytes.
    const Bytes body = Pattern(300);
    const Bytes wire = Chunked(SRTMPChunkHeader(3, 1000, 300, 20, 0), body);
    ASSERT_EQ(wire.size(), 12u + 128 + 1 + 128 + 1 + 44);
    ASSERT_EQ(wire[12 + 128], 0xC3);

    FakeReader reader(wire);
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    // The same header and reader are kept for all rounds, so each Read has to resume where the
    // last one stopped, with one more byte at a time. The first round offers none at all. This
    // stops the reader inside the header, inside each chunk and just before each C3.
    for (size_t available = 0; available < wire.size(); ++available) {
        reader.Limit(available);
        ASSERT_EQ(header.Read(reader, table), rtmprrNeedMoreData) << available;
    }
    reader.Limit(wire.size());
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    EXPECT_EQ(BodyOf(header), body);
    EXPECT_EQ(header.m_bTypeID, 20);
    EXPECT_EQ(header.m_dwMessageTimestamp, 1000u);
    EXPECT_TRUE(header.m_bNewMessage);
    // The body counter is already back at 0 for the next message, while the finished body can
    // still be read.
    EXPECT_EQ(header.m_dwBodyRead, 0u);
    EXPECT_TRUE(reader.AtEnd());
}

TEST(RTMPChunkHeaderTest, PartialChunkReadsStopAtTheChunkBoundary) {
    // 100 of a chunk's 128 bytes arrive, then the rest with the next chunk's header right behind it:
    // the reader must take the 28 bytes and then the C3, not 128 bytes across it.
    const Bytes body = Pattern(200);
    const Bytes wire = Chunked(SRTMPChunkHeader(3, 0, 200, 20, 0), body);
    FakeReader reader(wire);
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    reader.Limit(12 + 100);
    ASSERT_EQ(header.Read(reader, table), rtmprrNeedMoreData);
    reader.Limit(wire.size());
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    // If the C3 were taken as body, index 128 would hold it and everything after it would be
    // shifted by one.
    EXPECT_EQ(BodyOf(header), body);
}

TEST(RTMPChunkHeaderTest, HeaderFieldsAndTimestampsFollowEachChunkStream) {
    // Chunk stream 3: format 0 (stream 7, t 1000), format 1 (+40), format 2 (+40), format 3 (+40 again).
    // Chunk stream 4 in between: format 0 at t 5000, then format 3 (its delta is the format 0 time).
    const Bytes wire = Concat({Chunked(SRTMPChunkHeader(3, 1000, 2, 20, 7), {1, 2}),
                               Chunked(SRTMPChunkHeader(4, 5000, 1, 9, 1), {9}),
                               Chunked(SRTMPChunkHeader(3, 40, 3, 8), {3, 4, 5}),
                               Header(SRTMPChunkHeader(3, 40)), Bytes{6, 7, 8}, Header(SRTMPChunkHeader(3)),
                               Bytes{9, 10, 11}, Header(SRTMPChunkHeader(4)), Bytes{12}});
    struct Expected {
        uint32_t chunkStream;
        uint8_t format;
        uint32_t timestamp;
        uint32_t messageStream;
        uint8_t type;
        Bytes body;
    };
    // On chunk stream 3 the times add up as 1000, 1040, 1080 and 1120. On chunk stream 4 the
    // format 3 header adds the format 0 time once more: 5000 + 5000 = 10000.
    const Expected expected[] = {
        {3, 0, 1000, 7, 20, {1, 2}},   {4, 0, 5000, 1, 9, {9}},         {3, 1, 1040, 7, 8, {3, 4, 5}},
        {3, 2, 1080, 7, 8, {6, 7, 8}}, {3, 3, 1120, 7, 8, {9, 10, 11}}, {4, 3, 10000, 1, 9, {12}},
    };
    FakeReader reader(wire);
    SRTMPChunkHeader header;
    // The table carries the fields of each chunk stream from one message to the next. With the
    // fields of the latest message alone, the last header on chunk stream 4 would pick up those of
    // chunk stream 3.
    SRTMPChunkStreamTable table;
    for (const Expected& e : expected) {
        ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete) << e.timestamp;
        EXPECT_EQ(header.m_dwChunkStreamID, e.chunkStream);
        EXPECT_EQ(header.m_bFormat, e.format);
        EXPECT_EQ(header.m_dwMessageTimestamp, e.timestamp);
        EXPECT_EQ(header.m_dwMessageStreamID, e.messageStream);
        EXPECT_EQ(header.m_bTypeID, e.type);
        EXPECT_EQ(BodyOf(header), e.body);
        // In this sequence the flag is set for format 0 headers and cleared for the three formats
        // that build on earlier fields.
        EXPECT_EQ(header.m_bNewMessage, e.format == 0);
    }
    EXPECT_TRUE(reader.AtEnd());
    // Running out of bytes between messages is a wait and not an error.
    EXPECT_EQ(header.Read(reader, table), rtmprrNeedMoreData);
}

TEST(RTMPChunkHeaderTest, ReadsExtendedTimestampsAndExtendedChunkStreamIds) {
    // Golden bytes: format 0 on chunk stream 4 with the mark and 0x01000000, a 130-byte body whose second
    // chunk carries the timestamp again after C4; then a format 0 message on chunk stream 400.
    Bytes wire = {0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x82, 0x09,
                  0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const Bytes body = Pattern(130, 3);
    wire.insert(wire.end(), body.begin(), body.begin() + 128);
    wire.insert(wire.end(), {0xC4, 0x01, 0x00, 0x00, 0x00});
    wire.insert(wire.end(), body.begin() + 128, body.end());
    wire.insert(wire.end(),
                {0x01, 0x50, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0xAB});
    // A format 3 message on chunk stream 4 repeats the extended delta, so it carries the 4 bytes too.
    wire.insert(wire.end(), {0xC4, 0x01, 0x00, 0x00, 0x00});
    wire.insert(wire.end(), body.begin(), body.begin() + 128);
    wire.insert(wire.end(), {0xC4, 0x01, 0x00, 0x00, 0x00});
    wire.insert(wire.end(), body.begin() + 128, body.end());

    // Step 0 hands over all that is asked, 1 goes byte by byte, and 3 splits each 4-byte timestamp
    // across calls.
    for (int32_t step : {0, 1, 3}) {
        FakeReader reader(wire);
        reader.m_iStep = step;
        SRTMPChunkHeader header;
        SRTMPChunkStreamTable table;
        // In the loops below, a reader that still wants data after the last byte fails the test
        // instead of spinning forever.
        ERTMPReadResult result;
        while ((result = header.Read(reader, table)) == rtmprrNeedMoreData) ASSERT_FALSE(reader.AtEnd());
        ASSERT_EQ(result, rtmprrMessageComplete) << step;
        EXPECT_EQ(header.m_dwMessageTimestamp, 0x01000000u);
        // One basic byte, eleven bytes of fields and four of extended timestamp; the continuation
        // header inside the message does not change it.
        EXPECT_EQ(header.m_iHeaderLength, 16);
        EXPECT_EQ(BodyOf(header), body);

        while ((result = header.Read(reader, table)) == rtmprrNeedMoreData) ASSERT_FALSE(reader.AtEnd());
        ASSERT_EQ(result, rtmprrMessageComplete) << step;
        // 0x50 + 0x01 * 256 + 64 = 400.
        EXPECT_EQ(header.m_dwChunkStreamID, 400u);
        EXPECT_EQ(header.m_dwMessageStreamID, 2u);
        EXPECT_EQ(header.m_dwMessageTimestamp, 5u);
        EXPECT_EQ(BodyOf(header), Bytes{0xAB});

        while ((result = header.Read(reader, table)) == rtmprrNeedMoreData) ASSERT_FALSE(reader.AtEnd());
        ASSERT_EQ(result, rtmprrMessageComplete) << step;
        EXPECT_EQ(header.m_dwChunkStreamID, 4u);
        // The repeated four bytes count as a delta when they open a message, so 0x01000000 is
        // added to 0x01000000. Inside a message, after a full chunk, they leave the time alone.
        EXPECT_EQ(header.m_dwMessageTimestamp, 0x02000000u);
        EXPECT_EQ(BodyOf(header), body);
        EXPECT_TRUE(reader.AtEnd());
    }
}

TEST(RTMPChunkHeaderTest, WrittenMessagesReadBackInAnySplit) {
    struct Case {
        SRTMPChunkHeader header;
        size_t length;
    };
    // The lengths sit around the chunk size of 128: none, one byte, exactly one chunk, one byte
    // over, and two chunks plus one. The ids 63 and 64 lie on either side of the change to a
    // two-byte basic header, 1234 needs three bytes, and the timestamps 0x7FFFFFFF and 0xFFFFFF
    // bring in the extended form.
    const Case cases[] = {
        {SRTMPChunkHeader(2, 0, 0, 4, 0), 0},
        {SRTMPChunkHeader(3, 7, 1, 20, 0), 1},
        {SRTMPChunkHeader(4, 123456, 128, 9, 1), 128},
        {SRTMPChunkHeader(5, 0x7FFFFFFF, 1000, 8, 1), 1000},
        {SRTMPChunkHeader(63, 1, 129, 18, 3), 129},
        {SRTMPChunkHeader(64, 2, 257, 18, 3), 257},
        {SRTMPChunkHeader(1234, 0xFFFFFF, 300, 9, 9), 300},
    };
    // The fixed seed gives the same splits on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (const Case& c : cases) {
        const Bytes body = Pattern(c.length, static_cast<uint8_t>(c.length));
        const Bytes wire = Chunked(c.header, body);
        for (int attempt = 0; attempt < 20; ++attempt) {
            FakeReader reader(wire);
            SRTMPChunkHeader header;
            SRTMPChunkStreamTable table;
            ERTMPReadResult result = rtmprrNeedMoreData;
            size_t available = 0;
            // The cap on calls turns a reader that never finishes into a failed ASSERT below. It
            // is far from normal use: the longest wire here is 1051 bytes, at about 20 bytes a
            // round.
            for (int calls = 0; calls < 10000 && result == rtmprrNeedMoreData; ++calls) {
                // Adds 0 to 39 bytes, so some calls find nothing new and must leave the state
                // untouched.
                available = std::min(wire.size(), available + random() % 40);
                reader.Limit(available);
                result = header.Read(reader, table);
            }
            ASSERT_EQ(result, rtmprrMessageComplete) << c.header.m_dwChunkStreamID;
            EXPECT_TRUE(reader.AtEnd());
            EXPECT_EQ(header.m_dwChunkStreamID, c.header.m_dwChunkStreamID);
            // These are format 0 headers, whose timestamp is the message time itself and not a
            // delta.
            EXPECT_EQ(header.m_dwMessageTimestamp, c.header.m_dwTimestamp);
            EXPECT_EQ(header.m_dwMessageStreamID, c.header.m_dwMessageStreamID);
            EXPECT_EQ(header.m_bTypeID, c.header.m_bTypeID);
            EXPECT_EQ(BodyOf(header), body);
        }
    }
}

TEST(RTMPChunkHeaderTest, SetChunkSizeChangesHowTheNextMessagesAreCut) {
    const Bytes setChunkSize =
        Chunked(SRTMPChunkHeader(2, 0, 4, kRTMPMessageSetChunkSize, 0), {0x00, 0x00, 0x10, 0x00});
    const Bytes body = Pattern(5000);
    // The second message is cut at 4096, into 4096 and 904 bytes. A reader still working with 128
    // would look for a header in the middle of the body.
    const Bytes wire = Concat({setChunkSize, Chunked(SRTMPChunkHeader(3, 0, 5000, 9, 1), body, 4096)});
    FakeReader reader(wire);
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    EXPECT_EQ(header.m_bTypeID, kRTMPMessageSetChunkSize);
    // Read applies the new size on its own as it completes the message; nothing has to be called
    // before the next Read.
    EXPECT_EQ(header.GetIncomingChunkSize(), 4096);
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    EXPECT_EQ(BodyOf(header), body);

    // The top bit is not part of the size; a size of 0 cannot be followed.
    FakeReader zero(
        Chunked(SRTMPChunkHeader(2, 0, 4, kRTMPMessageSetChunkSize, 0), {0x80, 0x00, 0x00, 0x00}));
    SRTMPChunkHeader zeroHeader;
    // Without its top bit 0x80000000 is 0, and chunks of no bytes would never bring a body to its
    // end.
    EXPECT_EQ(zeroHeader.Read(zero, table), rtmprrMalformed);
}

TEST(RTMPChunkHeaderTest, StreamsThatCannotBeFollowedAreMalformed) {
    const Bytes body = Pattern(200);
    const Bytes firstChunk = [&] {
        Bytes wire = Chunked(SRTMPChunkHeader(3, 0, 200, 20, 0), body);
        // Keeps the header and one full chunk, 140 bytes, and leaves 72 body bytes outstanding.
        // The next byte the reader can accept is the continuation 0xC3.
        wire.resize(12 + 128);
        return wire;
    }();
    struct Case {
        const char* name;
        Bytes wire;
    };
    // The byte after the first chunk is 0xC4, 0x43 or 0x03 in turn: a wrong chunk stream, then a
    // wrong format twice.
    const Case cases[] = {
        {"another chunk stream interleaved", Concat({firstChunk, Bytes{0xC4}})},
        {"a new header on the same chunk stream", Concat({firstChunk, Header(SRTMPChunkHeader(3, 0, 5, 9))})},
        {"a new format 0 header", Concat({firstChunk, Header(SRTMPChunkHeader(3, 0, 5, 9, 1))})},
    };
    for (const Case& c : cases) {
        FakeReader reader(c.wire);
        SRTMPChunkHeader header;
        SRTMPChunkStreamTable table;
        EXPECT_EQ(header.Read(reader, table), rtmprrMalformed) << c.name;
    }

    // More than the table's extra chunk streams.
    Bytes many;
    // Each of these messages has no body and completes with its header, so the table fills by one
    // id per message. The loop writes one message more than kMaximumExtraStreams.
    for (uint32_t id = 64; id < 64 + SRTMPChunkStreamTable::kMaximumExtraStreams + 1; ++id) {
        many = Concat({many, Header(SRTMPChunkHeader(id, 0, 0, 4, 0))});
    }
    FakeReader reader(many);
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    for (size_t i = 0; i < SRTMPChunkStreamTable::kMaximumExtraStreams; ++i) {
        ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete) << i;
    }
    // The ids before it took all the extra places, so the last one is refused instead of replacing
    // an entry that is in use.
    EXPECT_EQ(header.Read(reader, table), rtmprrMalformed);
}

TEST(RTMPChunkHeaderTest, ReadFailureAndOversizedMessagesEndTheConversation) {
    FakeReader failing(Header(SRTMPChunkHeader(3, 0, 10, 20, 0)));
    failing.m_bFail = true;
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    EXPECT_EQ(header.Read(failing, table), rtmprrReadFailed);

    FakeReader midBody(Chunked(SRTMPChunkHeader(3, 0, 10, 20, 0), Pattern(10)));
    // Lets the 12-byte header and 2 of the 10 body bytes through, so the failure below strikes in
    // the middle of a body and not in a header.
    midBody.Limit(14);
    SRTMPChunkHeader reading;
    ASSERT_EQ(reading.Read(midBody, table), rtmprrNeedMoreData);
    midBody.m_bFail = true;
    EXPECT_EQ(reading.Read(midBody, table), rtmprrReadFailed);

    // No body follows: the announced 1001 bytes alone must be enough for the refusal.
    FakeReader large(Header(SRTMPChunkHeader(3, 0, 1001, 20, 0)));
    SRTMPChunkHeader limited;
    limited.SetMaximumMessageLength(1000);
    EXPECT_EQ(limited.Read(large, table), rtmprrBodyNotAllocated);
}

TEST(RTMPChunkHeaderTest, BodyMemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
    // A header that announces the largest message, and only a few bytes of it.
    const Bytes wire =
        Concat({Header(SRTMPChunkHeader(3, 0, kRTMPMaximumMessageLength, 9, 1)), Pattern(100)});
    FakeReader reader(wire);
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    EXPECT_EQ(header.Read(reader, table), rtmprrNeedMoreData);
    // Only 100 body bytes have arrived, so the buffer has to grow with the data. Reserving the
    // announced length would let a 12-byte header claim the largest message's memory.
    EXPECT_LE(header.m_mbBody.GetSize(), 4096u);
}

TEST(RTMPChunkHeaderTest, ZeroLengthMessageCompletesAtOnce) {
    FakeReader reader(
        Concat({Header(SRTMPChunkHeader(3, 9, 0, 20, 0)), Chunked(SRTMPChunkHeader(3, 1, 1, 20), {0x42})}));
    SRTMPChunkHeader header;
    SRTMPChunkStreamTable table;
    // Read has to return here although the next header is already waiting, or the empty message
    // would be lost.
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    EXPECT_EQ(header.m_dwMessageLength, 0u);
    ASSERT_EQ(header.Read(reader, table), rtmprrMessageComplete);
    EXPECT_EQ(BodyOf(header), Bytes{0x42});
    // The format 1 header adds its delta of 1 to the time of the empty message: 9 + 1 = 10. A
    // message without a body still has to leave its fields in the table.
    EXPECT_EQ(header.m_dwMessageTimestamp, 10u);
}

}  // namespace
