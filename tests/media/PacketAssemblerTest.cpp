/*
 * Feeds numbered media fragments to a CPacketAssembler and checks which frames come out, where
 * they go and what stays behind. Fragment wraps a string owned by the test as one input, the
 * recording sinks keep what they are handed, and HeldFrame reads back a frame that the assembler
 * itself still holds. Without a sink a finished frame stays in the assembler; with one it is
 * passed on during the Add that completes it. Sinks are declared ahead of the assembler that uses
 * them, because its destructor still calls Release on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MemBlock.h"
#include "media/PacketAssembler.h"

namespace {

// The two flags are bits and combine: a frame that fits one packet carries both, a middle fragment
// carries 0.
constexpr uint32_t kFirst = 0x01;
constexpr uint32_t kLast = 0x02;

// A stream sink that records every write; it takes at most `m_iTake` bytes of one write (all when
// negative). Lives on the test's stack: the counts are kept but never delete.
class RecordingStreamSink : public IStreamWriter {
  public:
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    int32_t Write(const void* data, int32_t length) override {
        // The whole offered buffer is recorded before the limit applies, so a write that is only
        // partly taken still appears in full.
        m_writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        // With m_iTake at 3, a 9-byte write returns 3, and the assembler sees a short write.
        return m_iTake < 0 ? length : std::min(length, m_iTake);
    }
    void CloseWriter() override { ++m_iCloses; }

    std::vector<std::string> m_writes;
    int32_t m_iTake = -1;
    int32_t m_iCloses = 0;
    // Starts at 0 and not 1, so it counts just the references the assembler takes: 1 while the
    // sink is set, 0 once it is released.
    int32_t m_iRefs = 0;
};

class RecordingCallbackSink : public IAssembledPacketSink {
  public:
    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    bool HandleAssembledPacket(const uint8_t* data, uint32_t size, uint64_t timestamp) override {
        // Frame and timestamp are appended together, so equal indexes in the two vectors belong to
        // one call. Both are recorded even when m_bResult makes the call report failure.
        m_frames.emplace_back(reinterpret_cast<const char*>(data), size);
        m_timestamps.push_back(timestamp);
        return m_bResult;
    }
    void CloseSink() override { ++m_iCloses; }

    std::vector<std::string> m_frames;
    std::vector<uint64_t> m_timestamps;
    bool m_bResult = true;
    int32_t m_iCloses = 0;
    int32_t m_iRefs = 0;
};

// A fragment whose payload points into `text` (kept alive by the caller).
SMediaPacketInfo Fragment(uint32_t flags, uint32_t sequence, const std::string& text,
                          uint64_t timestamp = 0) {
    SMediaPacketInfo info;
    info.m_dwFlags = flags;
    info.m_dwIndex = sequence;
    info.m_qwTimestamp = timestamp;
    info.m_pPayload = reinterpret_cast<const uint8_t*>(text.data());
    info.m_dwPayloadLength = static_cast<uint32_t>(text.size());
    return info;
}

std::string HeldFrame(const CPacketAssembler& assembler) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The marker keeps "no frame to read" apart from a frame of zero length, which would give an
    // empty string.
    if (!assembler.GetPacket(&data, &length)) return "<none>";
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

TEST(PacketAssemblerTest, WholeFramePacketGoesToTheStreamSinkAtOnceAndNothingIsKept) {
    RecordingStreamSink sink;
    CPacketAssembler assembler;
    assembler.SetStreamSink(&sink);
    const std::string frame = "key frame";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst | kLast, 5, frame)));
    ASSERT_EQ(sink.m_writes, std::vector<std::string>{"key frame"});
    EXPECT_EQ(assembler.GetAssembledLength(), 0u);
    EXPECT_EQ(HeldFrame(assembler), "<none>");

    sink.m_iTake = 3;  // a sink that takes only part reports failure
    EXPECT_FALSE(assembler.Add(Fragment(kFirst | kLast, 6, frame)));
}

TEST(PacketAssemblerTest, ThreeFragmentsWithoutSinksAreReadableOnlyAfterTheLast) {
    CPacketAssembler assembler;
    const std::string a = "abc", b = "defg", c = "hi";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 100, a)));
    EXPECT_TRUE(assembler.Add(Fragment(0, 101, b)));
    // Seven bytes are collected here, but GetPacket refuses to show them while the last fragment
    // is outstanding.
    EXPECT_EQ(HeldFrame(assembler), "<none>");
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 102, c)));
    EXPECT_EQ(HeldFrame(assembler), "abcdefghi");
    EXPECT_EQ(assembler.GetAssembledLength(), 9u);

    // Held until the next first fragment begins a frame.
    const std::string d = "next";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 103, d)));
    // The completed nine bytes are given up as soon as the new frame starts, and the new one is
    // not readable yet.
    EXPECT_EQ(HeldFrame(assembler), "<none>");
}

TEST(PacketAssemblerTest, GapInSequenceDropsTheRestOfTheFrameUntilTheNextFirstFragment) {
    RecordingStreamSink sink;
    CPacketAssembler assembler;
    assembler.SetStreamSink(&sink);
    const std::string a = "A", b = "B", c = "C";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 7, a)));
    EXPECT_TRUE(assembler.Add(Fragment(0, 8, b)));
    // After 8 the assembler expects 9, so 10 is a gap: the fragment is refused and the collected
    // "AB" never reaches the sink.
    EXPECT_FALSE(assembler.Add(Fragment(kLast, 10, c)));
    EXPECT_TRUE(sink.m_writes.empty());

    const std::string x = "X", y = "Y";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 11, x)));
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 12, y)));
    // Exactly "XY" shows that nothing of the broken frame was left in front of the new one.
    EXPECT_EQ(sink.m_writes, std::vector<std::string>{"XY"});
}

TEST(PacketAssemblerTest, ContinuationsWithoutABeginningAreDropped) {
    struct Case {
        const char* name;
        std::vector<SMediaPacketInfo> before;  // fed first, results not checked
    };
    // The fragments in the cases hold bare pointers into these strings, so the strings must be
    // declared first and live until the loop ends.
    const std::string p = "p", q = "q", big(64, 'z');
    const Case cases[] = {
        {"fresh assembler", {}},
        {"after a whole frame in one packet", {Fragment(kFirst | kLast, 1, p)}},
        {"after a frame completed from fragments", {Fragment(kFirst, 1, p), Fragment(kLast, 2, q)}},
        {"after a frame over the limit", {Fragment(kFirst, 1, big)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 32 lets "p" and "q" through and makes the 64-byte fragment fail.
        CPacketAssembler assembler(32);
        for (const SMediaPacketInfo& info : c.before) assembler.Add(info);
        // Taken as a reference and not compared with a fixed text, since what is held differs by
        // case: a fresh assembler has nothing, the two-fragment frame leaves "pq".
        const std::string held = HeldFrame(assembler);
        const std::string tail = "tail";
        // Sequence numbers that follow every fragment fed above.
        EXPECT_FALSE(assembler.Add(Fragment(0, 2, tail)));
        // For the two-fragment frame, which ended at 2, this 3 is the fitting next number; a
        // fragment that fits must still not extend a finished frame.
        EXPECT_FALSE(assembler.Add(Fragment(kLast, 3, tail)));
        // Refused fragments must leave a finished frame as it was, neither longer nor cleared.
        EXPECT_EQ(HeldFrame(assembler), held);
    }
}

TEST(PacketAssemblerTest, CallbackSinkGetsTheFrameWithTheLastFragmentsTimestampAndDecidesTheResult) {
    RecordingCallbackSink sink;
    CPacketAssembler assembler;
    assembler.SetCallbackSink(&sink);
    const std::string a = "12", b = "34", one = "single";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 1, a, 1000)));
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 2, b, 2000)));
    EXPECT_TRUE(assembler.Add(Fragment(kFirst | kLast, 3, one, 3000)));
    sink.m_bResult = false;
    // The sink's own answer becomes the result of Add.
    EXPECT_FALSE(assembler.Add(Fragment(kFirst | kLast, 4, one, 4000)));
    EXPECT_EQ(sink.m_frames, (std::vector<std::string>{"1234", "single", "single"}));
    // The first frame carries 2000, from its last fragment, and not 1000. The frame the sink
    // turned down is listed too, as it was delivered before the answer came.
    EXPECT_EQ(sink.m_timestamps, (std::vector<uint64_t>{2000, 3000, 4000}));
    // The last frame was turned down, yet it is not kept for another try.
    EXPECT_EQ(assembler.GetAssembledLength(), 0u);
    EXPECT_EQ(HeldFrame(assembler), "<none>");
}

TEST(PacketAssemblerTest, StreamSinkIsPreferredOverTheCallbackSink) {
    RecordingStreamSink stream;
    RecordingCallbackSink callback;
    CPacketAssembler assembler;
    assembler.SetStreamSink(&stream);
    // Set after the stream sink, so the preference cannot come from which sink was set first.
    assembler.SetCallbackSink(&callback);
    const std::string a = "ab", b = "cd";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 9, a)));
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 10, b)));
    EXPECT_EQ(stream.m_writes, std::vector<std::string>{"abcd"});
    EXPECT_TRUE(callback.m_frames.empty());
}

TEST(PacketAssemblerTest, SequenceNumbersWrapAroundAt32Bits) {
    CPacketAssembler assembler;
    const std::string a = "w", b = "r", c = "ap";
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 0xFFFFFFFEu, a)));
    EXPECT_TRUE(assembler.Add(Fragment(0, 0xFFFFFFFFu, b)));
    // The number after 0xFFFFFFFF is 0 in 32-bit arithmetic, so this is the expected successor and
    // not a gap.
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 0, c)));
    EXPECT_EQ(HeldFrame(assembler), "wrap");
}

TEST(PacketAssemblerTest, FrameThatWouldPassTheLimitIsDroppedAndTheNextFrameIsAssembled) {
    RecordingStreamSink sink;
    CPacketAssembler assembler(10);
    assembler.SetStreamSink(&sink);
    const std::string six(6, 's'), five(5, 'f'), four(4, 'x');
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 1, six)));
    EXPECT_FALSE(assembler.Add(Fragment(0, 2, five)));  // 11 bytes: over the limit
    // The six bytes collected earlier go as well, not just the fragment that did not fit.
    EXPECT_EQ(assembler.GetAssembledLength(), 0u);
    // Six and four bytes would fit the limit of 10, so this refusal comes from the lost frame and
    // not from the size.
    EXPECT_FALSE(assembler.Add(Fragment(kLast, 3, four)));  // the frame is gone
    EXPECT_TRUE(sink.m_writes.empty());

    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 4, six)));
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 5, four)));  // exactly the limit
    EXPECT_EQ(sink.m_writes, std::vector<std::string>{six + four});

    // A first fragment alone over the limit is refused too, and so is a whole frame in one packet.
    const std::string big(11, 'b');
    EXPECT_FALSE(assembler.Add(Fragment(kFirst, 6, big)));
    EXPECT_EQ(assembler.GetAssembledLength(), 0u);
    EXPECT_FALSE(assembler.Add(Fragment(kFirst | kLast, 7, big)));
    // Still the one write from before: the limit also covers a whole frame that needs no
    // assembling.
    EXPECT_EQ(sink.m_writes.size(), 1u);
}

TEST(PacketAssemblerTest, ManySmallFragmentsAssembleInOrder) {
    CPacketAssembler assembler;
    std::string expected;
    std::vector<std::string> parts;
    // The parts run from "0," to "1999,", 8890 bytes in all, and each differs from the others, so
    // a lost, repeated or swapped fragment shows in the comparison.
    for (int i = 0; i < 2000; ++i) parts.push_back(std::to_string(i) + ",");
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint32_t flags = (i == 0 ? kFirst : 0) | (i + 1 == parts.size() ? kLast : 0);
        ASSERT_TRUE(assembler.Add(Fragment(flags, static_cast<uint32_t>(50 + i), parts[i])));
        expected += parts[i];
    }
    EXPECT_EQ(HeldFrame(assembler), expected);
}

TEST(PacketAssemblerTest, AllocationFailureDropsTheFrameAndTheAssemblerRecovers) {
    CPacketAssembler assembler;
    const std::string a = "abc", b = "def";
    {
        const MemBlockReallocateFunction previous =
            SetMemBlockReallocateFunction([](void*, size_t) -> void* { return nullptr; });
        // EXPECT and not ASSERT: a failing ASSERT would leave the test before the previous
        // function is put back, and later allocations would go on failing.
        EXPECT_FALSE(assembler.Add(Fragment(kFirst, 1, a)));
        SetMemBlockReallocateFunction(previous);
    }
    // The number follows on from 1, but the frame it would continue was dropped when its memory
    // could not be had.
    EXPECT_FALSE(assembler.Add(Fragment(kLast, 2, b)));
    EXPECT_TRUE(assembler.Add(Fragment(kFirst, 3, a)));
    EXPECT_TRUE(assembler.Add(Fragment(kLast, 4, b)));
    EXPECT_EQ(HeldFrame(assembler), "abcdef");
}

TEST(PacketAssemblerTest, CloseSinksClosesBothAndDropsTheAssembly) {
    RecordingStreamSink stream;
    RecordingCallbackSink callback;
    {
        // The inner scope ends the assembler's life while both sinks still exist, so their counts
        // can be read afterwards.
        CPacketAssembler assembler;
        assembler.SetStreamSink(&stream);
        assembler.SetCallbackSink(&callback);
        EXPECT_EQ(stream.m_iRefs, 1);
        EXPECT_EQ(callback.m_iRefs, 1);
        const std::string a = "partial", b = "rest";
        EXPECT_TRUE(assembler.Add(Fragment(kFirst, 1, a)));
        assembler.CloseSinks();
        EXPECT_EQ(stream.m_iCloses, 1);
        EXPECT_EQ(callback.m_iCloses, 1);
        EXPECT_EQ(assembler.GetAssembledLength(), 0u);
        // The number fits, but CloseSinks discarded the seven bytes of "partial", so there is no
        // frame to finish.
        EXPECT_FALSE(assembler.Add(Fragment(kLast, 2, b)));
        EXPECT_TRUE(stream.m_writes.empty());
    }
    EXPECT_EQ(stream.m_iRefs, 0);  // destruction released both sinks
    EXPECT_EQ(callback.m_iRefs, 0);
}

TEST(PacketAssemblerTest, PayloadPointerMissingForALengthIsRefused) {
    CPacketAssembler assembler;
    // Only the flags and the length are set below; the pointer keeps the value that
    // SMediaPacketInfo starts with.
    SMediaPacketInfo info;
    info.m_dwFlags = kFirst | kLast;
    info.m_dwPayloadLength = 100;
    EXPECT_FALSE(assembler.Add(info));
    EXPECT_EQ(HeldFrame(assembler), "<none>");
}
