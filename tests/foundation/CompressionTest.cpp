#include "foundation/Compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemBlock.h"
#include "platform/Sanitizers.h"
#include "tests/support/AllocatedBytes.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/TempDirectory.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

const std::string kPeer = std::string(QVX_SOURCE_DIR) + "/tests/foundation/scripts/zlib_peer.py";

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Repeated(const std::string& s, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), s.begin(), s.end());
    return out;
}

Bytes Compress(const Bytes& data) {
    uint32_t room = static_cast<uint32_t>(data.size() + data.size() / 100 + 64);
    Bytes out(room);
    const int rc = CompressBuffer(out.data(), &room, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(rc, 0);
    out.resize(rc == 0 ? room : 0);
    return out;
}

int Inflate(const Bytes& stream, Bytes* out, uint32_t limit = kNoLimit, CMemBlockPtr* given = nullptr) {
    CMemBlockPtr own;
    CMemBlockPtr& block = given ? *given : own;
    uint32_t length = 12345;
    const int rc = UncompressToMemBlock(stream.data(), static_cast<uint32_t>(stream.size()), block, &length, limit);
    if (rc == 0) {
        EXPECT_LE(length, block.GetSize());
        out->assign(block.GetData(), block.GetData() + length);
    } else {
        EXPECT_EQ(length, 0u);
        out->clear();
    }
    return rc;
}

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> Samples() {
    return {
        {"empty", {}},
        {"one byte", Text("x")},
        {"text", Text("The quick brown fox jumps over the lazy dog. Der Fuchs springt.")},
        {"repetitive", Repeated("qvx:Message qvx:Text=\"hello\" ", 40000)},
        {"random", RandomBytes(100'000, 7)},
        {"zeros", Bytes(1 << 20, 0)},
    };
}

class CompressionPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ToolAvailable("python3")) << "python3 with its zlib module is needed for this test";
    }
    TempDirectory dir;
};

TEST_F(CompressionPeerTest, PythonInflatesWhatWeCompressAtLevelOne) {
    for (const Sample& sample : Samples()) {
        const Bytes compressed = Compress(sample.data);
        const std::string in = dir.Join("ours.z");
        const std::string out = dir.Join("theirs.bin");
        ASSERT_TRUE(TempDirectory::WriteBytes(in, compressed));
        ASSERT_EQ(RunCommandCapture("python3 " + kPeer + " decompress " + in + " " + out, nullptr), 0) << sample.name;
        Bytes back;
        ASSERT_TRUE(TempDirectory::ReadBytes(out, &back));
        EXPECT_EQ(back, sample.data) << sample.name;
        // zlib header: deflate (CM 8) with a 32 KiB window, level 1 marked as "fastest" (FLEVEL 0),
        // whatever the body's size: receivers tell a compressed body by its first byte, 0x78 ('x').
        std::string header;
        ASSERT_EQ(RunCommandCapture("python3 " + kPeer + " header " + in, &header), 0);
        EXPECT_EQ(header, "7801\n") << sample.name;
    }
}

TEST_F(CompressionPeerTest, WindowFitsTheBodyAndPythonInflatesEverySize) {
    // A body's window is the smallest that reaches over it: 512 bytes for a short command, 32 KiB
    // from about 16 KiB of body on. Each body is random bytes followed by as many of them again, so
    // deflate finds the second half only when its window reaches back over the first. Across each
    // step of the window: Python inflates the stream as it stands and its deflate data with the
    // expected window alone (no match reaches further back), the body is about half its size
    // wherever the window reaches over it, and the header states 32 KiB all the same.
    const std::pair<size_t, unsigned> cases[] = {{0, 9},      {250, 9},    {251, 10},
                                                 {1786, 11},  {1787, 12},  {4000, 13},
                                                 {16122, 14}, {16123, 15}, {100000, 15}};
    for (const auto& [size, expectedBits] : cases) {
        const size_t half = size / 2;
        const Bytes first = RandomBytes(size - half, static_cast<uint32_t>(size));
        Bytes data = first;
        data.insert(data.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(half));
        const Bytes compressed = Compress(data);
        ASSERT_GE(compressed.size(), 2u);
        EXPECT_EQ(0x78, compressed[0]) << size;
        if ((size_t{1} << expectedBits) >= size + 262) {
            EXPECT_LT(compressed.size(), half + half / 4 + 64) << size;  // the second half found
        }
        const std::string in = dir.Join("ours.z");
        ASSERT_TRUE(TempDirectory::WriteBytes(in, compressed));
        for (const std::string& inflate :
             {std::string("decompress "), "raw-decompress " + std::to_string(expectedBits) + " "}) {
            const std::string out = dir.Join("theirs.bin");
            ASSERT_EQ(RunCommandCapture("python3 " + kPeer + " " + inflate + in + " " + out, nullptr), 0)
                << size << " " << inflate;
            Bytes back;
            ASSERT_TRUE(TempDirectory::ReadBytes(out, &back));
            EXPECT_EQ(back, data) << size << " " << inflate;
        }
        Bytes ours;
        EXPECT_EQ(Inflate(compressed, &ours), 0) << size;
        EXPECT_EQ(ours, data) << size;
    }
}

TEST_F(CompressionPeerTest, WeInflateWhatPythonCompressesAtEveryLevel) {
    for (const Sample& sample : Samples()) {
        const std::string in = dir.Join("plain.bin");
        ASSERT_TRUE(TempDirectory::WriteBytes(in, sample.data));
        for (const int level : {0, 1, 6, 9}) {
            const std::string out = dir.Join("theirs.z");
            ASSERT_EQ(RunCommandCapture("python3 " + kPeer + " compress " + std::to_string(level) + " " + in + " " + out,
                                        nullptr),
                      0);
            Bytes stream;
            ASSERT_TRUE(TempDirectory::ReadBytes(out, &stream));
            Bytes back;
            EXPECT_EQ(Inflate(stream, &back), 0) << sample.name << " level " << level;
            EXPECT_EQ(back, sample.data) << sample.name << " level " << level;
        }
    }
}

TEST_F(CompressionPeerTest, StreamNeedingAPresetDictionaryIsRefused) {
    const std::string in = dir.WriteFile("plain.bin", "dictionary words dictionary words");
    const std::string out = dir.Join("dict.z");
    ASSERT_EQ(RunCommandCapture("python3 " + kPeer + " compress-dict 'dictionary words' " + in + " " + out, nullptr), 0);
    Bytes stream;
    ASSERT_TRUE(TempDirectory::ReadBytes(out, &stream));
    Bytes back;
    EXPECT_EQ(Inflate(stream, &back), -3);
}

TEST(CompressionTest, DestinationOfZeroBytesIsTooSmall) {
    const Bytes data = Text("some data");
    uint32_t room = 0;
    unsigned char dummy[1];
    EXPECT_EQ(CompressBuffer(dummy, &room, data.data(), static_cast<uint32_t>(data.size())), 1);
    room = 0;
    EXPECT_EQ(CompressBuffer(nullptr, &room, data.data(), static_cast<uint32_t>(data.size())), 1);
}

TEST(CompressionTest, DestinationMustHoldTheWholeStream) {
    const Bytes data = RandomBytes(5000, 3);
    const Bytes compressed = Compress(data);
    ASSERT_FALSE(compressed.empty());
    Bytes out(compressed.size());
    uint32_t room = static_cast<uint32_t>(compressed.size());
    EXPECT_EQ(CompressBuffer(out.data(), &room, data.data(), static_cast<uint32_t>(data.size())), 0);
    EXPECT_EQ(room, compressed.size());
    EXPECT_EQ(out, compressed);
    for (const uint32_t shortBy : {1u, 10u, 4000u}) {
        room = static_cast<uint32_t>(compressed.size()) - shortBy;
        EXPECT_EQ(CompressBuffer(out.data(), &room, data.data(), static_cast<uint32_t>(data.size())), 1) << shortBy;
    }
}

// Compresses `data` into `out` (room enough, allocated by the caller) and checks that the result is
// `expected`; allocates nothing itself, so resident-set readings around it see the compression only.
bool CompressesExactly(const Bytes& data, const Bytes& expected, Bytes& out) {
    uint32_t length = static_cast<uint32_t>(out.size());
    const int rc = CompressBuffer(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()));
    return rc == 0 && length == expected.size() && std::equal(expected.begin(), expected.end(), out.begin());
}

TEST(CompressionTest, AThreadsCompressionsShareOneWorkingMemory) {
    // A compression of a body above 16 KiB takes ~268 KB of working memory and clears 64 KiB of it.
    // A thread that compresses now and then keeps what one compression touches, not a cleared copy
    // per call: on a fresh thread, twelve more compressions of a 40 KB text leave the resident set
    // where the first one put it.
    const Bytes data = Repeated("<qvx:Message Command=\"Start\" Stream=\"1\"/>", 1000);
    const Bytes expected = Compress(data);
    int64_t more = 0;
    std::thread([&] {
        Bytes out(expected.size() + 64);  // no allocation between the readings
        const auto compress = [&] { EXPECT_TRUE(CompressesExactly(data, expected, out)); };
        compress();
        const int64_t afterFirst = ResidentBytes();
        for (int i = 0; i < 12; ++i) compress();
        more = ResidentBytes() - afterFirst;
    }).join();
    EXPECT_LT(more, 64 * 1024);  // a fresh copy per call would add 64 KiB and more each time
}

TEST(CompressionTest, ACommandTouchesAFewPagesOfWorkingMemory) {
    // A device command of a few hundred bytes: its compression on a fresh thread leaves a few pages
    // of working memory resident, not the ~90 KiB a 32 KiB window's cleared tables take.
    const Bytes data = Repeated("<qvx:Message Command=\"Start\" Stream=\"1\"/>", 10);
    const Bytes expected = Compress(data);
    int64_t grown = 0;
    std::thread([&] {
        Bytes out(expected.size() + 64);
        ResidentBytes();  // the reading's own first allocations (the thread's first) come before
        const int64_t before = ResidentBytes();
        EXPECT_TRUE(CompressesExactly(data, expected, out));
        grown = ResidentBytes() - before;
    }).join();
#if defined(QVX_THREAD_SANITIZER)
    // ThreadSanitizer's shadow of the touched pages comes on top: 64-76 KiB in all, where a 32 KiB
    // window's tables made it about 260 KiB.
    constexpr int64_t kBound = 128 * 1024;
#else
    constexpr int64_t kBound = 64 * 1024;  // room for AddressSanitizer's own bookkeeping
#endif
    EXPECT_LT(grown, kBound);
}

TEST(CompressionTest, IdleThreadsCompressionMemoryGoesBackToTheSystem) {
    // A body of 40 KB: the largest window, whose cleared hash heads alone are 64 KiB.
    const Bytes data = Repeated("<qvx:Message Command=\"Stop\" Stream=\"2\"/>", 1000);
    const Bytes expected = Compress(data);
    std::thread([&] {
        Bytes out(expected.size() + 64);
        const auto compress = [&] { EXPECT_TRUE(CompressesExactly(data, expected, out)); };
        compress();
        // Just used: an hour's idleness is not reached, by this thread's memory or any other.
        EXPECT_EQ(ReleaseIdleCompressionMemory(3'600'000'000), 0);
        const int64_t kept = ResidentBytes();
        EXPECT_GE(ReleaseIdleCompressionMemory(0), 1);
        EXPECT_GT(kept - ResidentBytes(), 48 * 1024);   // at least most of the cleared hash heads
        EXPECT_EQ(ReleaseIdleCompressionMemory(0), 0);  // nothing left to give back
        compress();                                     // fresh pages, the same bytes
        EXPECT_GE(ReleaseIdleCompressionMemory(0), 1);
    }).join();
}

TEST(CompressionTest, ReleasesWhileThreadsCompressLoseNothing) {
    // Releases keep running while four threads compress: a thread whose memory is being looked at
    // uses the heap for that call, and every output stays exact.
    const Bytes data = Repeated("<qvx:Status Value=\"42\"/>", 200);
    const Bytes expected = Compress(data);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Bytes out(expected.size() + 64);
            for (int i = 0; i < 300; ++i)
                if (!CompressesExactly(data, expected, out)) wrong.fetch_add(1);
        });
    }
    std::thread releaser([&] {
        for (int i = 0; i < 100'000 && !stop.load(); ++i) ReleaseIdleCompressionMemory(0);
    });
    for (std::thread& thread : threads) thread.join();
    stop.store(true);
    releaser.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CompressionTest, HundredfoldExpansionGrowsTheBlockByDoubling) {
    const Bytes data = Repeated("abcdefghij", 10'000);  // 100,000 bytes
    const Bytes compressed = Compress(data);
    ASSERT_GT(data.size(), 100 * compressed.size());
    CMemBlockPtr block;
    Bytes back;
    ASSERT_EQ(Inflate(compressed, &back, kNoLimit, &block), 0);
    EXPECT_EQ(back, data);
    // The block started at the input's size and doubled until the output fitted.
    uint32_t expected = static_cast<uint32_t>(compressed.size());
    while (expected < data.size()) expected *= 2;
    EXPECT_EQ(block.GetSize(), expected);
}

TEST(CompressionTest, LargerBlockIsFilledInPlace) {
    const Bytes data = Text("fits easily");
    CMemBlockPtr block(4096);
    Bytes back;
    ASSERT_EQ(Inflate(Compress(data), &back, kNoLimit, &block), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(block.GetSize(), 4096u);
}

TEST(CompressionTest, EveryTruncationOfAStreamFails) {
    const Bytes data = Repeated("truncate me ", 500);
    const Bytes compressed = Compress(data);
    for (size_t n = 0; n < compressed.size(); ++n) {
        const Bytes cut(compressed.begin(), compressed.begin() + static_cast<long>(n));
        Bytes back;
        EXPECT_EQ(Inflate(cut, &back), -3) << "length " << n;
    }
}

TEST(CompressionTest, CorruptStreamsFail) {
    const Bytes data = Repeated("corrupt me ", 500);
    const Bytes compressed = Compress(data);
    for (size_t i = 0; i < compressed.size(); ++i) {
        Bytes bad = compressed;
        bad[i] ^= 0x5A;
        Bytes back;
        EXPECT_NE(Inflate(bad, &back), 0) << "byte " << i;
    }
    Bytes back;
    EXPECT_EQ(Inflate(Text("not a zlib stream at all"), &back), -3);
}

TEST(CompressionTest, BytesAfterTheStreamAreIgnored) {
    const Bytes data = Text("payload");
    Bytes stream = Compress(data);
    stream.push_back(0xFF);
    stream.push_back(0x00);
    Bytes back;
    EXPECT_EQ(Inflate(stream, &back), 0);
    EXPECT_EQ(back, data);
}

TEST(CompressionTest, OutputLimitIsExactAndHolds) {
    const Bytes data = Repeated("0123456789", 1000);  // 10,000 bytes
    const Bytes compressed = Compress(data);
    Bytes back;
    EXPECT_EQ(Inflate(compressed, &back, 10'000), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Inflate(compressed, &back, 9'999), -5);
    EXPECT_EQ(Inflate(compressed, &back, 0), -5);
    // An empty body fits a limit of 0.
    EXPECT_EQ(Inflate(Compress({}), &back, 0), 0);
    EXPECT_TRUE(back.empty());
    // A limit below the input's own size still inflates incompressible data that fits.
    const Bytes noise = RandomBytes(1000, 9);
    EXPECT_EQ(Inflate(Compress(noise), &back, 1000), 0);
    EXPECT_EQ(back, noise);
}

TEST(CompressionTest, CompressionBombStopsAtTheLimit) {
    const Bytes zeros(64 << 20, 0);  // 64 MiB of zeros compress to under 1 MiB at level 1
    const Bytes compressed = Compress(zeros);
    ASSERT_LT(compressed.size() * 100, zeros.size());
    CMemBlockPtr block;
    Bytes back;
    EXPECT_EQ(Inflate(compressed, &back, 1 << 20, &block), -5);
    EXPECT_LE(block.GetSize(), 1u << 20);
}

void* FailingReallocate(void*, size_t) { return nullptr; }

TEST(CompressionTest, BlockThatCannotGrowGivesMinusOne) {
    const Bytes compressed = Compress(Repeated("grow ", 1000));
    const MemBlockReallocateFunction previous = SetMemBlockReallocateFunction(&FailingReallocate);
    CMemBlockPtr block;
    uint32_t length = 5;
    const int rc =
        UncompressToMemBlock(compressed.data(), static_cast<uint32_t>(compressed.size()), block, &length, kNoLimit);
    SetMemBlockReallocateFunction(previous);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(length, 0u);
}

}  // namespace

namespace {

// The start of a stream that is still arriving inflates as far as its bytes go; bytes that are no
// stream fail at once.
TEST(CompressionTest, APrefixOfAStreamInflatesAsFarAsItsBytesGo) {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "<qvx:Index>" + std::to_string(i) + "</qvx:Index>";
    const Bytes compressed = Compress(Text(text));
    for (const size_t cut : {size_t{2}, size_t{64}, compressed.size() / 2, compressed.size()}) {
        char out[4096];
        uint32_t produced = 0;
        EXPECT_EQ(0, InflatePrefix(compressed.data(), static_cast<uint32_t>(cut), out, sizeof out, &produced))
            << cut;
        EXPECT_EQ(text.substr(0, produced), std::string(out, produced)) << cut;
        if (cut >= 64) EXPECT_GT(produced, 0u) << cut;
        if (cut == compressed.size()) EXPECT_EQ(sizeof out, produced);  // the room, not the stream, ends it
    }
    const Bytes noise(100, 'u');
    char out[64];
    uint32_t produced = 0;
    EXPECT_NE(0,
              InflatePrefix(noise.data(), static_cast<uint32_t>(noise.size()), out, sizeof out, &produced));
}

}  // namespace
