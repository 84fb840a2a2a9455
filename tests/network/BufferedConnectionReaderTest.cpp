#include "network/BufferedConnectionReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "doubles/ScriptedConnection.h"
#include "network/TrafficCounters.h"

namespace {

using namespace std::string_literals;

// Three lines with NUL bytes inside, the last one empty.
const std::string kLines = "GET /a\0b HTTP/1.0\r\nHost: x\0\r\0y\r\n\r\n"s;
const std::vector<std::string> kExpectedLines = {"GET /a\0b HTTP/1.0"s, "Host: x\0\r\0y"s, ""s};

// Reads every line of the connection the way a protocol reader does on data events: a line that is
// not complete yet ends with rsrNoMoreData, the next chunk arrives, and the read is tried again. The
// loop is bounded by the number of chunks.
std::vector<std::string> ReadAllLines(ScriptedConnection& connection, CBufferedConnectionReader& reader,
                                      bool include) {
    std::vector<std::string> lines;
    std::string line;
    for (int guard = 0; guard < 1000; ++guard) {
        const int32_t result = reader.ReadStringEndingWith(line, "\r\n", include, 0);
        if (result == rsrFound) {
            if (include) {
                EXPECT_EQ("\r\n", line.substr(line.size() >= 2 ? line.size() - 2 : 0));
                line.resize(line.size() - 2);
            } else {
                char terminator[2] = {};
                EXPECT_EQ(2, reader.Read(terminator, 2, true));
                EXPECT_EQ('\r', terminator[0]);
                EXPECT_EQ('\n', terminator[1]);
            }
            lines.push_back(line);
            line.clear();
            continue;
        }
        EXPECT_EQ(rsrNoMoreData, result);
        if (!connection.ReleaseNext()) break;
    }
    EXPECT_TRUE(line.empty());
    return lines;
}

TEST(BufferedConnectionReaderTest, LinesSplitAtEveryByteBoundaryAreReadWhole) {
    struct Case {
        int32_t bufferSize;
        bool include;
    } const cases[] = {{8, true}, {8, false}, {21, true}, {64, false}, {CBufferedConnectionReader::kDefaultBufferSize, true}};
    for (const Case& c : cases) {
        for (size_t split = 0; split <= kLines.size(); ++split) {
            ScriptedConnection connection;
            connection.AddChunk(kLines.substr(0, split), false);
            connection.AddChunk(kLines.substr(split), false);
            CBufferedConnectionReader reader(&connection, c.bufferSize);
            EXPECT_EQ(kExpectedLines, ReadAllLines(connection, reader, c.include))
                << "buffer " << c.bufferSize << " split " << split << " include " << c.include;
            EXPECT_EQ(kLines.size(), reader.GetBytesConsumed());
        }
    }
}

TEST(BufferedConnectionReaderTest, LinesArrivingOneByteAtATimeAreReadWhole) {
    for (int32_t bufferSize : {4, 9, 256}) {
        for (bool include : {true, false}) {
            ScriptedConnection connection;
            for (char ch : kLines) connection.AddChunk(std::string(1, ch), false);
            CBufferedConnectionReader reader(&connection, bufferSize);
            EXPECT_EQ(kExpectedLines, ReadAllLines(connection, reader, include)) << bufferSize;
        }
    }
}

TEST(BufferedConnectionReaderTest, ManyChunksAvailableAtOnceAreJoinedAcrossRefills) {
    // All chunks are released; every refill still stops at a chunk boundary.
    ScriptedConnection connection;
    for (size_t i = 0; i < kLines.size(); i += 3) connection.AddChunk(kLines.substr(i, 3));
    CBufferedConnectionReader reader(&connection, 6);
    EXPECT_EQ(kExpectedLines, ReadAllLines(connection, reader, true));
}

TEST(BufferedConnectionReaderTest, ANulByteBeforeTheTerminatorDoesNotHideIt) {
    ScriptedConnection connection;
    connection.AddChunk("ab\0cd\nnext\n"s);
    CBufferedConnectionReader reader(&connection, 64);
    std::string line;
    ASSERT_EQ(rsrFound, reader.ReadStringEndingWith(line, "\n", false, 0));
    EXPECT_EQ("ab\0cd"s, line);
    char c = 0;
    EXPECT_EQ(1, reader.Read(&c, 1, false));
    EXPECT_EQ('\n', c);
}

TEST(BufferedConnectionReaderTest, ATerminatorSplitAcrossTwoRefillsIsFound) {
    ScriptedConnection connection;
    connection.AddChunk("line\r");
    connection.AddChunk("\nrest");
    CBufferedConnectionReader reader(&connection, 64);
    std::string line;
    EXPECT_EQ(rsrFound, reader.ReadStringEndingWith(line, "\r\n", true, 0));
    EXPECT_EQ("line\r\n", line);
    char rest[8] = {};
    EXPECT_EQ(4, reader.Read(rest, sizeof rest, false));
    EXPECT_STREQ("rest", rest);
}

TEST(BufferedConnectionReaderTest, MaximumLengthDropsTheOverlongLine) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int32_t bufferSize;
    } const cases[] = {
        // The whole line is buffered when the terminator is found.
        {"found", {"abcdefgh\r\nxy\r\n"}, 64},
        // The line outgrows the maximum before its terminator is seen: string and buffer are dropped.
        {"partial", {"abcdefgh", "ij\r\nxy\r\n"}, 64},
    };
    for (const Case& c : cases) {
        ScriptedConnection connection;
        for (const std::string& chunk : c.chunks) connection.AddChunk(chunk);
        CBufferedConnectionReader reader(&connection, c.bufferSize);
        std::string line = "pre";
        EXPECT_EQ(rsrLimitReached, reader.ReadStringEndingWith(line, "\r\n", false, 6)) << c.name;
        line.clear();
        // What follows is read normally once the overlong line is gone.
        int32_t result = reader.ReadStringEndingWith(line, "\r\n", false, 6);
        while (result == rsrFound && line.empty()) {
            reader.Skip(2, true);
            result = reader.ReadStringEndingWith(line, "\r\n", false, 6);
        }
        if (std::string(c.name) == "found") {
            EXPECT_EQ(rsrFound, result);
            EXPECT_EQ("xy", line);
        } else {
            // The tail of the dropped line ("ij") is read as its own line; nothing is lost beyond it.
            EXPECT_EQ(rsrFound, result);
            EXPECT_EQ("ij", line);
        }
    }
}

// Stopping at the limit keeps what fits and leaves the rest unread, never part of the terminator, so
// that the caller can read the line on under a larger limit.
TEST(BufferedConnectionReaderTest, StoppingAtTheLimitKeepsTheStartAndReadsOnUnderALargerLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        uint32_t limit;
        std::string kept;  // the string when the limit is reached
        std::string whole;
    } const cases[] = {
        {"found beyond the limit", {"abcdefgh\r\nxy\r\n"}, 6, "abcdef", "abcdefgh\r\n"},
        {"the terminator straddles the limit", {"abcde\r\nxy\r\n"}, 6, "abcde", "abcde\r\n"},
        {"partial", {"abcdefgh", "ij\r\nxy\r\n"}, 6, "abcdef", "abcdefghij\r\n"},
        {"over refills", {"abc", "def", "ghij\r\nxy\r\n"}, 5, "abcde", "abcdefghij\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedConnection connection;
        for (const std::string& chunk : c.chunks) connection.AddChunk(chunk);
        CBufferedConnectionReader reader(&connection, 64);
        std::string line;
        int32_t result = reader.ReadStringEndingWith(line, "\r\n", true, c.limit, true);
        for (int guard = 0; result == rsrNoMoreData && guard < 10 && connection.ReleaseNext(); ++guard)
            result = reader.ReadStringEndingWith(line, "\r\n", true, c.limit, true);
        EXPECT_EQ(rsrLimitReached, result);
        EXPECT_EQ(c.kept, line);
        for (int guard = 0; guard < 10; ++guard) {
            result = reader.ReadStringEndingWith(line, "\r\n", true, 100, true);
            if (result != rsrNoMoreData || !connection.ReleaseNext()) break;
        }
        EXPECT_EQ(rsrFound, result);
        EXPECT_EQ(c.whole, line);
        line.clear();
        EXPECT_EQ(rsrFound, reader.ReadStringEndingWith(line, "\r\n", true, 100, true));
        EXPECT_EQ("xy\r\n", line);
    }
}

TEST(BufferedConnectionReaderTest, BadArgumentsGiveOneWithoutTouchingTheBuffer) {
    ScriptedConnection connection;
    connection.AddChunk("0123456789abcdef");
    CBufferedConnectionReader reader(&connection, 8);
    std::string line;
    int32_t count = -1;
    char out[4];
    const char longText[] = "01234567";  // as long as the buffer
    EXPECT_EQ(rsrBadArgument, reader.ReadStringEndingWith(line, "", true, 0));
    EXPECT_EQ(rsrBadArgument, reader.ReadStringEndingWith(line, longText, true, 0));
    EXPECT_EQ(rsrBadArgument, reader.ReadUntilText(longText, 8, &count));
    EXPECT_EQ(rsrBadArgument, reader.ReadUntilText("x", -1, &count));
    EXPECT_EQ(rsrBadArgument, reader.ReadBytesUntilText(out, 4, longText, 9, &count));
    EXPECT_EQ(0, reader.GetBufferedLength());
    EXPECT_TRUE(connection.receiveSizes.empty());
}

TEST(BufferedConnectionReaderTest, ReadUntilTextKeepsAPartialTextForTheNextRefill) {
    ScriptedConnection connection;
    connection.AddChunk("xxxxxEN");
    connection.AddChunk("Dtail", false);
    CBufferedConnectionReader reader(&connection, 16);
    int32_t count = 0;
    EXPECT_EQ(rsrNoMoreData, reader.ReadUntilText("END", 3, &count));
    EXPECT_EQ(5, count);  // what cannot start the text is consumed
    EXPECT_EQ(2, reader.GetBufferedLength());  // "EN" waits in front of the next refill
    connection.ReleaseNext();
    EXPECT_EQ(rsrFound, reader.ReadUntilText("END", 3, &count));
    EXPECT_EQ(0, count);
    char rest[8] = {};
    EXPECT_EQ(7, reader.Read(rest, 7, true));
    EXPECT_STREQ("ENDtail", rest);
}

TEST(BufferedConnectionReaderTest, ATextIsFoundAtEveryPlaceAmongDecoys) {
    // The text behind every length of filler, so that it starts at every place of a 16-byte block and
    // ends both inside the blocks and among the last places; the filler holds decoys with the text's
    // first and last bytes at its distance apart, and the text cut short.
    struct Case {
        std::string text;
        std::string filler;
    } const cases[] = {
        {"</qvx:Message>", "<qvx:Messag></qvx:Messagx><qvx:Message>/qvx:Message></qvx:Message"},
        {"<", "abc>def"},
        {"\r\n", "\r\r\n\n"},
        {"ab", "aab"},
        {"0123456789abcdefghij", "0123456789abcdefghiX0123456789abcdefghi"},
    };
    for (const Case& c : cases) {
        for (size_t front = 0; front < 70; ++front) {
            std::string data;
            while (data.size() < front) data += c.filler;
            data.resize(front);
            // A decoy in front may end with the start of the text: the first match is what counts.
            const size_t expected = (data + c.text).find(c.text);
            ScriptedConnection connection;
            connection.AddChunk(data + c.text + "tail" + c.text);
            CBufferedConnectionReader reader(&connection, 256);
            int32_t count = -1;
            EXPECT_EQ(rsrFound, reader.ReadUntilText(c.text.data(), static_cast<int32_t>(c.text.size()), &count))
                << c.text << " " << front;
            EXPECT_EQ(static_cast<int32_t>(expected), count) << c.text << " " << front;
            std::string line;
            EXPECT_EQ(rsrFound, reader.ReadStringEndingWith(line, c.text.c_str(), true, 0));
            EXPECT_EQ(c.text, line) << c.text << " " << front;
        }
    }
}

TEST(BufferedConnectionReaderTest, ReadBytesUntilTextStopsAtTheCapacity) {
    struct Case {
        int32_t capacity;
        int32_t result;
        int32_t count;
        const char* next;  // the bytes a following read returns
    } const cases[] = {
        {20, rsrFound, 10, "END"},
        {10, rsrFound, 10, "END"},  // everything in front of the text fitted exactly
        {4, rsrLimitReached, 4, "456"},
        {0, rsrLimitReached, 0, "012"},
    };
    for (const Case& c : cases) {
        ScriptedConnection connection;
        connection.AddChunk("01234");
        connection.AddChunk("56789E");
        connection.AddChunk("ND!");
        CBufferedConnectionReader reader(&connection, 8);
        char out[32] = {};
        int32_t count = -1;
        EXPECT_EQ(c.result, reader.ReadBytesUntilText(out, c.capacity, "END", 3, &count)) << c.capacity;
        EXPECT_EQ(c.count, count) << c.capacity;
        EXPECT_EQ(std::string("0123456789", c.count), std::string(out)) << c.capacity;
        char next[4] = {};
        EXPECT_EQ(3, reader.Read(next, 3, true));
        EXPECT_STREQ(c.next, next) << c.capacity;
    }
}

TEST(BufferedConnectionReaderTest, CapacityUsedUpWithoutTheTextIsNotReportedAsFound) {
    ScriptedConnection connection;
    connection.AddChunk("0123456789XEND");
    CBufferedConnectionReader reader(&connection, 64);
    char out[10];
    int32_t count = 0;
    EXPECT_EQ(rsrLimitReached, reader.ReadBytesUntilText(out, 10, "END", 3, &count));
    EXPECT_EQ(10, count);
}

TEST(BufferedConnectionReaderTest, ReadWithoutAdvanceThenReadGiveTheSameBytes) {
    ScriptedConnection connection;
    connection.AddChunk("\x16\x03\x01rest");
    CBufferedConnectionReader reader(&connection, 64);
    char peek[3] = {};
    char read[3] = {};
    EXPECT_EQ(3, reader.ReadWithoutAdvance(peek, 3));
    EXPECT_EQ(3, reader.Read(read, 3, false));
    EXPECT_EQ(0, std::memcmp(peek, read, 3));
    EXPECT_EQ('\x16', read[0]);
    EXPECT_EQ(3u, reader.GetBytesConsumed());
}

TEST(BufferedConnectionReaderTest, ALargeReadBypassesTheBuffer) {
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    ScriptedConnection connection;
    connection.AddChunk(data.substr(0, 5));
    connection.AddChunk(data.substr(5));
    CBufferedConnectionReader reader(&connection, 16);
    char first = 0;
    ASSERT_EQ(1, reader.Read(&first, 1, false));  // buffers the first chunk
    std::string out(99, '\0');
    EXPECT_EQ(99, reader.Read(out.data(), 99, true));
    EXPECT_EQ(data.substr(1), out);
    // The rest went straight into the destination, in one request larger than the buffer.
    EXPECT_EQ(95, connection.receiveSizes.back());
    EXPECT_EQ(100u, reader.GetBytesConsumed());
}

TEST(BufferedConnectionReaderTest, ReadWithoutWaitAllTakesOnlyWhatIsAvailable) {
    struct Case {
        bool buffering;
        int32_t want;
    } const cases[] = {{true, 10}, {false, 10}, {true, 100}};
    for (const Case& c : cases) {
        ScriptedConnection connection;
        connection.AddChunk("abc");
        connection.AddChunk("defgh");
        CBufferedConnectionReader reader(&connection, 64);
        reader.SetBuffering(c.buffering);
        char out[128] = {};
        EXPECT_EQ(3, reader.Read(out, c.want, false)) << c.buffering << c.want;
        EXPECT_EQ(5, reader.Read(out + 3, c.want, true)) << c.buffering << c.want;
        EXPECT_STREQ("abcdefgh", out);
        EXPECT_EQ(0, reader.Read(out, c.want, true));
    }
}

TEST(BufferedConnectionReaderTest, SkipAndReadUntilCharDiscardAndCount) {
    ScriptedConnection connection;
    connection.AddChunk("12345");
    connection.AddChunk("678<tag>");
    CBufferedConnectionReader reader(&connection, 64);
    EXPECT_EQ(0, reader.Skip(2, false));  // without wait-all only buffered bytes are skipped
    EXPECT_EQ(2, reader.Skip(2, true));
    EXPECT_EQ(3, reader.Skip(10, false));
    uint32_t running = 100;
    EXPECT_TRUE(reader.ReadUntilChar('<', false, &running));
    EXPECT_EQ(103u, running);
    char c = 0;
    reader.Read(&c, 1, false);
    EXPECT_EQ('<', c);
    EXPECT_TRUE(reader.ReadUntilChar('>', true, &running));
    EXPECT_EQ(106u, running);
    EXPECT_FALSE(reader.ReadUntilChar('>', true, &running));
    EXPECT_FALSE(reader.ReadUntilChar('>', true, &running));  // seen bytes are not counted twice
    EXPECT_EQ(106u, running);
    EXPECT_EQ(0, reader.Skip(1, true));
}

TEST(BufferedConnectionReaderTest, ReadQueueStateAndAvailableSize) {
    {
        CBufferedConnectionReader reader(nullptr, 64);
        EXPECT_EQ(rqsClosed, reader.GetReadQueueState());
        EXPECT_EQ(0, reader.GetAvailableReadQueueSize());
        char c;
        EXPECT_EQ(0, reader.Read(&c, 1, true));
    }
    ScriptedConnection connection;
    CBufferedConnectionReader reader(&connection, 64);
    EXPECT_EQ(rqsEmpty, reader.GetReadQueueState());
    // The connection says data waits but gives none: closed.
    connection.readQueueStateOverride = rqsDataWaiting;
    EXPECT_EQ(rqsClosed, reader.GetReadQueueState());
    connection.readQueueStateOverride = -1;

    connection.AddChunk("abcd");
    connection.AddChunk("ef");
    EXPECT_EQ(4, reader.GetAvailableReadQueueSize());  // the refill buffered the first chunk
    EXPECT_EQ(4, reader.GetBufferedLength());
    EXPECT_EQ(6, reader.GetAvailableReadQueueSize());  // buffered plus what the connection has
    EXPECT_EQ(rqsDataWaiting, reader.GetReadQueueState());
    connection.availableOverride = -5;
    EXPECT_EQ(4, reader.GetAvailableReadQueueSize());  // a negative count adds nothing
}

TEST(BufferedConnectionReaderTest, ResetToPositionRestartsTheCount) {
    ScriptedConnection connection;
    connection.AddChunk("abcdef");
    CBufferedConnectionReader reader(&connection, 64);
    char out[2];
    reader.Read(out, 2, false);
    EXPECT_EQ(2u, reader.GetBytesConsumed());
    reader.SetBuffering(false);
    reader.ResetToPosition(1000);
    EXPECT_EQ(1000u, reader.GetBytesConsumed());
    EXPECT_EQ(0, reader.GetBufferedLength());  // the buffered bytes are dropped
    reader.Reset();
    EXPECT_EQ(0u, reader.GetBytesConsumed());
}

TEST(BufferedConnectionReaderTest, TheBufferIsHeldOnlyWhileBytesAreBuffered) {
    // Each operation consumes the whole chunk "line\r\n" of a fresh reader; the buffer must be gone
    // afterwards, and the operation must have seen the bytes.
    struct Case {
        const char* name;
        std::function<bool(CBufferedConnectionReader&)> consumeAll;
    } const cases[] = {
        {"Read", [](CBufferedConnectionReader& r) { char out[6]; return r.Read(out, 6, false) == 6; }},
        {"Skip", [](CBufferedConnectionReader& r) { return r.Skip(6, true) == 6; }},
        {"ReadUntilChar", [](CBufferedConnectionReader& r) { return r.ReadUntilChar('\n', true, nullptr); }},
        {"ReadStringEndingWith",
         [](CBufferedConnectionReader& r) {
             std::string line;
             return r.ReadStringEndingWith(line, "\r\n", true, 0) == rsrFound && line == "line\r\n";
         }},
        {"ReadUntilText",
         [](CBufferedConnectionReader& r) {
             int32_t count = 0;
             return r.ReadUntilText("\r\n", 2, &count) == rsrFound && count == 4 && r.Skip(2, false) == 2;
         }},
        {"ReadBytesUntilText",
         [](CBufferedConnectionReader& r) {
             char out[8];
             int32_t count = 0;
             return r.ReadBytesUntilText(out, 8, "\r\n", 2, &count) == rsrFound && count == 4 && r.Skip(2, false) == 2;
         }},
        {"ReadWithoutAdvance then Read",
         [](CBufferedConnectionReader& r) {
             char first = 0;
             char out[6];
             return r.ReadWithoutAdvance(&first, 1) == 1 && r.HoldsBuffer() && r.Read(out, 6, false) == 6 &&
                    out[0] == 'l';
         }},
    };
    for (const Case& c : cases) {
        ScriptedConnection connection;
        CBufferedConnectionReader reader(&connection, CBufferedConnectionReader::kDefaultBufferSize);
        EXPECT_FALSE(reader.HoldsBuffer()) << c.name;
        char out[4];
        EXPECT_EQ(0, reader.Read(out, 4, false)) << c.name;  // nothing arrived: still no buffer
        std::string line;
        EXPECT_EQ(rsrNoMoreData, reader.ReadStringEndingWith(line, "\n", true, 0)) << c.name;
        EXPECT_FALSE(reader.HoldsBuffer()) << c.name;
        connection.AddChunk("line\r\n");
        EXPECT_TRUE(c.consumeAll(reader)) << c.name;
        EXPECT_EQ(0, reader.GetBufferedLength()) << c.name;
        EXPECT_FALSE(reader.HoldsBuffer()) << c.name;
        EXPECT_EQ(6u, reader.GetBytesConsumed()) << c.name;
    }

    ScriptedConnection connection;
    CBufferedConnectionReader reader(&connection, 64);
    connection.AddChunk("ab\r");
    std::string line;
    EXPECT_EQ(rsrNoMoreData, reader.ReadStringEndingWith(line, "\r\n", true, 0));
    EXPECT_TRUE(reader.HoldsBuffer());  // the "\r" may start the terminator: kept for the next refill
    connection.AddChunk("\ncd");
    EXPECT_EQ(rsrFound, reader.ReadStringEndingWith(line, "\r\n", true, 0));
    EXPECT_EQ("ab\r\n", line);
    EXPECT_TRUE(reader.HoldsBuffer());  // "cd" is still buffered
    EXPECT_EQ(2, reader.GetBufferedLength());
    reader.Reset();
    EXPECT_FALSE(reader.HoldsBuffer());
    // A connection that says data waits but gives none leaves no buffer behind.
    connection.readQueueStateOverride = rqsDataWaiting;
    connection.availableOverride = 10;
    EXPECT_EQ(rqsClosed, reader.GetReadQueueState());
    EXPECT_FALSE(reader.HoldsBuffer());
    connection.readQueueStateOverride = -1;
    connection.availableOverride = ScriptedConnection::kNoOverride;
    // A read larger than the buffer goes straight to the destination and makes no buffer.
    connection.AddChunk(std::string(100, 'x'));
    std::string big(100, 0);
    EXPECT_EQ(100, reader.Read(big.data(), 100, true));
    EXPECT_FALSE(reader.HoldsBuffer());
}

TEST(BufferedConnectionReaderTest, TheConnectionIsDisconnectedOnDestroyOnlyWhenAsked) {
    ScriptedConnection connection;
    {
        CBufferedConnectionReader reader(&connection, 64);
        EXPECT_EQ(1, connection.refs);
    }
    EXPECT_EQ(0, connection.disconnects);
    EXPECT_EQ(0, connection.refs);
    {
        CBufferedConnectionReader reader(&connection, 64);
        reader.SetDisconnectOnDestroy(true);
    }
    EXPECT_EQ(1, connection.disconnects);
    EXPECT_EQ(0, connection.refs);
}

TEST(TrafficCountersTest, AddCountsBytesAndPacketsPerInterval) {
    STrafficCounters counters;
    counters.Add(100);
    counters.Add(28);
    EXPECT_EQ(128u, counters.ullTotalBytes);
    EXPECT_EQ(2u, counters.ullTotalPackets);
    counters.EndInterval();
    EXPECT_EQ(128u, counters.dwPreviousIntervalBytes);
    EXPECT_EQ(2u, counters.dwPreviousIntervalPackets);
    EXPECT_EQ(0u, counters.dwIntervalBytes);
    counters.Add(-28);  // sign-extended into the total
    EXPECT_EQ(100u, counters.ullTotalBytes);
    EXPECT_EQ(3u, counters.ullTotalPackets);
    counters.Clear();
    EXPECT_EQ(0u, counters.ullTotalBytes);
    EXPECT_EQ(0u, counters.dwPreviousIntervalBytes);
}

}  // namespace
