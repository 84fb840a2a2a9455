// Compact chunk headers of one RTMP guest's media, read back by the conversation's own message reader:
// the times a player adds up from the differences equal the times the messages were written at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/RTMPChunkHeader.h"
#include "media/RTMPGuestChunks.h"

namespace {

class BytesReader : public IBufferedReader {
  public:
    explicit BytesReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    int32_t Read(void* destination, int32_t count, bool) override {
        const size_t n = std::min(static_cast<size_t>(count), m_bytes.size() - m_position);
        std::memcpy(destination, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int32_t>(n);
    }
    bool AtEnd() const { return m_position == m_bytes.size(); }

  private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

struct Step {
    enum { kMedia, kNoteAbsolute, kForget } action;
    uint32_t chunkStream;
    uint32_t timestamp;
    bool forceFull;
    int32_t expectedFormat;  // media steps only
};

TEST(RTMPGuestChunksTest, DifferencesAddUpToTheWrittenTimesInEveryCase) {
    constexpr uint32_t kVideo = 4, kAudio = 5;
    const Step steps[] = {
        {Step::kMedia, kVideo, 0, true, 0},           // key frame: whole time
        {Step::kMedia, kAudio, 5, false, 0},          // first message on its chunk stream
        {Step::kMedia, kVideo, 40, false, 1},         // difference 40
        {Step::kMedia, kAudio, 28, false, 1},         // difference 23
        {Step::kMedia, kVideo, 80, false, 1},         // difference 40
        {Step::kMedia, kVideo, 70, false, 0},         // time went back: whole time
        {Step::kMedia, kVideo, 120, true, 0},         // key frame
        {Step::kNoteAbsolute, kAudio, 0, false, 0},   // a configuration at 0 on the audio stream
        {Step::kMedia, kAudio, 51, false, 1},         // difference from 0
        {Step::kForget, 0, 0, false, 0},              // the send buffer was emptied
        {Step::kMedia, kAudio, 74, false, 0},         // whole time again
        {Step::kMedia, kVideo, 0x1000000, false, 0},  // forgotten too; a time beyond 24 bits
        {Step::kMedia, kVideo, 0x1000028, false, 1},
    };
    CRTMPGuestChunkTimes times;
    RTMPBytes wire;
    std::vector<uint32_t> written;
    // A body longer than the chunk size, so continuation chunks follow each first header.
    const std::vector<uint8_t> body(300, 0xAB);
    const std::vector<uint8_t> noted(2, 0x00);
    for (const Step& step : steps) {
        if (step.action == Step::kForget) {
            times.Forget();
            continue;
        }
        if (step.action == Step::kNoteAbsolute) {
            // What the other writer put on the wire: a format 0 message at that time.
            const SRTMPChunkHeader header(step.chunkStream, step.timestamp, 2, 8, 1);
            ASSERT_TRUE(AppendRTMPMessage(wire, header, noted.data(), 2, 128));
            times.NoteAbsolute(step.chunkStream, step.timestamp);
            written.push_back(step.timestamp);
            continue;
        }
        const size_t before = wire.size();
        ASSERT_TRUE(times.AppendMediaMessage(wire, step.chunkStream, step.chunkStream == kVideo ? 9 : 8, 1,
                                             step.timestamp, body.data(), static_cast<uint32_t>(body.size()),
                                             128, step.forceFull));
        EXPECT_EQ(times.GetLastFormat(), step.expectedFormat) << step.timestamp;
        EXPECT_EQ(wire[before] >> 6, step.expectedFormat) << step.timestamp;
        written.push_back(step.timestamp);
    }

    BytesReader reader(wire);
    SRTMPChunkStreamTable table;
    SRTMPChunkHeader header;
    for (uint32_t expected : written) {
        ERTMPReadResult result = rtmprrNeedMoreData;
        for (int i = 0; i < 64 && result == rtmprrNeedMoreData && !reader.AtEnd(); ++i)
            result = header.Read(reader, table);
        ASSERT_EQ(result, rtmprrMessageComplete) << expected;
        EXPECT_EQ(header.m_dwMessageTimestamp, expected);
        EXPECT_EQ(header.m_dwMessageStreamID, 1u);  // a format 1 header keeps the chunk stream's id
    }
    EXPECT_TRUE(reader.AtEnd());
}

TEST(RTMPGuestChunksTest, AMessageThatCannotBeWrittenLeavesTheTimesAlone) {
    CRTMPGuestChunkTimes times;
    RTMPBytes wire;
    const uint8_t body[4] = {1, 2, 3, 4};
    ASSERT_TRUE(times.AppendMediaMessage(wire, 4, 9, 1, 100, body, 4, 128, true));
    const size_t size = wire.size();
    EXPECT_FALSE(times.AppendMediaMessage(wire, 4, 9, 1, 140, body, 4, 0, false));  // chunk size 0
    EXPECT_EQ(wire.size(), size);
    ASSERT_TRUE(times.AppendMediaMessage(wire, 4, 9, 1, 140, body, 4, 128, false));
    EXPECT_EQ(wire[size], 0x44);    // format 1, chunk stream 4
    EXPECT_EQ(wire[size + 3], 40);  // the difference to 100
    // Chunk streams outside those followed are always written whole.
    ASSERT_TRUE(times.AppendMediaMessage(wire, 20, 9, 1, 150, body, 4, 128, false));
    ASSERT_TRUE(times.AppendMediaMessage(wire, 20, 9, 1, 160, body, 4, 128, false));
    EXPECT_EQ(times.GetLastFormat(), 0);
}

// A caller that lays the body out itself (shared by many guests) takes only the headers: the first
// header, the continuation header between chunks and the times they leave behind are those of the
// whole message, in every format and with extended times.
TEST(RTMPGuestChunksTest, HeadersWrittenAloneAreThoseOfTheWholeMessage) {
    struct Case {
        uint32_t chunkStream;
        uint32_t timestamp;
        bool forceFull;
        uint32_t length;
    };
    const Case cases[] = {
        {4, 0, true, 300},           // format 0, three chunks
        {4, 40, false, 300},         // format 1
        {5, 10, false, 128},         // first on its chunk stream, exactly one chunk
        {4, 30, false, 129},         // time went back: format 0, a one-byte second chunk
        {4, 0x100001D, false, 300},  // a difference (0xFFFFFF) that needs the extended time in each chunk
        {4, 0x1FFFFFE, true, 300},   // a whole extended time
        {20, 5, false, 10},          // a chunk stream whose times are not followed
        {64, 6, true, 200},          // a two-byte basic header
    };
    CRTMPGuestChunkTimes whole, alone;
    for (const Case& c : cases) {
        std::vector<uint8_t> body(c.length);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + c.timestamp);
        RTMPBytes wire;
        ASSERT_TRUE(whole.AppendMediaMessage(wire, c.chunkStream, 9, 1, c.timestamp, body.data(), c.length, 128,
                                             c.forceFull));
        uint8_t first[kRTMPMaximumHeaderLength];
        uint8_t next[kRTMPMaximumHeaderLength];
        int32_t iNext = 0;
        const int32_t iFirst =
            alone.WriteMediaHeaders(c.chunkStream, 9, 1, c.timestamp, c.length, c.forceFull, first, next, &iNext);
        ASSERT_GT(iFirst, 0) << c.timestamp;
        RTMPBytes laidOut(first, first + iFirst);
        for (uint32_t at = 0; at < c.length; at += 128) {
            if (at > 0) laidOut.insert(laidOut.end(), next, next + iNext);
            laidOut.insert(laidOut.end(), body.begin() + at, body.begin() + std::min<uint32_t>(at + 128, c.length));
        }
        EXPECT_EQ(wire, laidOut) << c.timestamp;
        EXPECT_EQ(whole.GetLastFormat(), alone.GetLastFormat()) << c.timestamp;
    }
    // A header that cannot be written (chunk stream 1 is not a media stream's) leaves the times alone.
    uint8_t first[kRTMPMaximumHeaderLength];
    uint8_t next[kRTMPMaximumHeaderLength];
    int32_t iNext = 0;
    EXPECT_EQ(0, alone.WriteMediaHeaders(1, 9, 1, 100, 10, false, first, next, &iNext));
    EXPECT_EQ(0, alone.WriteMediaHeaders(4, 9, 1, 100, 10, false, nullptr, next, &iNext));
    ASSERT_GT(alone.WriteMediaHeaders(4, 9, 1, 0x1FFFFFE + 40, 10, false, first, next, &iNext), 0);
    EXPECT_EQ(first[0], 0x44);  // format 1 from the last message on chunk stream 4
    EXPECT_EQ(1, iNext);
}

}  // namespace
