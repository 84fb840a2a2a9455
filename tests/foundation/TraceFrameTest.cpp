/*
 * Exercises the per-thread chain of trace frames and the text dumped from it. Constructing a
 * CTraceFrame links it to the frame currently in the thread's slot and puts its own address there;
 * closing or destroying it puts the parent back. Variables are attached by address with a type
 * code that selects their text form. DumpChain then walks from a given frame to its parents and
 * writes one line per tagged frame within the room it is told about.
 */
#include "foundation/TraceFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/CrashReport.h"

namespace {

// Cuts the buffer to the count DumpChain returns, so comparisons see exactly the text it reports
// as written. A smaller size lets a test probe the room limits.
std::string Dump(const CTraceFrame* frame, int size = 1024) {
    std::string buffer(static_cast<size_t>(size), '\0');
    const int n = CTraceFrame::DumpChain(frame, buffer.data(), size);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// The value part of a one-variable dump: "TAG name=<value>\r\n".
template <class T>
std::string DumpValue(const T& value, uint32_t type, int size = 1024) {
    CTraceFrame frame("T::V");
    STraceVariable variable("v", &value, type);
    frame.AddVariable(&variable);
    std::string text = Dump(&frame, size);
    const std::string prefix = "T::V v=";
    // On an unexpected start the whole dump comes back in angle brackets, so the failure message
    // shows what was really written.
    if (text.rfind(prefix, 0) != 0) return "<" + text + ">";
    text = text.substr(prefix.size());
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

}  // namespace

TEST(TraceFrameTest, NestedFramesLinkAndRestoreTheSlot) {
    void** slot = platform::GetAllocExVarsStorage();
    // Remembered rather than assumed null, so the test also holds if a frame is already open on
    // this thread.
    void* before = *slot;
    {
        CTraceFrame outer("A::Outer");
        EXPECT_EQ(*slot, &outer);
        {
            CTraceFrame inner("A::Inner");
            EXPECT_EQ(*slot, &inner);
            EXPECT_EQ(inner.m_pParent, &outer);
            EXPECT_EQ(outer.m_pChild, &inner);
        }
        EXPECT_EQ(*slot, &outer);
        EXPECT_EQ(outer.m_pChild, nullptr);
    }
    EXPECT_EQ(*slot, before);
}

TEST(TraceFrameTest, ClosingTwiceLeavesTheSlotUnchangedTheSecondTime) {
    CTraceFrame outer("A::Outer");
    void** slot = platform::GetAllocExVarsStorage();
    {
        CTraceFrame inner("A::Inner");
        // Closing by hand restores the parent early, while the object itself lives on until the
        // end of the block.
        inner.Close();
        EXPECT_EQ(*slot, &outer);
        CTraceFrame later("A::Later");  // opened after the explicit close
        EXPECT_EQ(*slot, &later);
        later.Close();
        inner.Close();  // second close: nothing changes
        EXPECT_EQ(*slot, &outer);
    }
    // Leaving the block has destroyed two frames that were already closed, and that must not move
    // the slot either.
    EXPECT_EQ(*slot, &outer);
}

TEST(TraceFrameTest, EachThreadHasItsOwnSlot) {
    CTraceFrame mine("Main::Frame");
    // A non-null start value, so the null seen later must have been read by the other thread. The
    // join guarantees that the write is finished before the comparison.
    void* seenByOther = reinterpret_cast<void*>(1);
    std::thread other([&] { seenByOther = *platform::GetAllocExVarsStorage(); });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(CTraceFrame::Current(), &mine);
}

TEST(TraceFrameTest, DumpWritesChainInnermostFirstWithVariables) {
    CTraceFrame outer("SCH::Poll");
    int32_t tasks = 1234567;
    STraceVariable tasksVar("iNumTasksExecuted", &tasks, tvtInt32);
    outer.AddVariable(&tasksVar);
    CTraceFrame inner("ME::Lock");
    const char* state = "Waiting";
    bool flag = true;
    // A text variable takes the address of the pointer, not of the characters, so the dump follows
    // two levels of indirection.
    STraceVariable stateVar("szState", &state, tvtString);
    STraceVariable flagVar("bFlag", &flag, tvtBool);
    inner.AddVariable(&stateVar);
    inner.AddVariable(&flagVar);
    // Variables appear in the order they were added, and decimal integers get thousands
    // separators.
    EXPECT_EQ(Dump(&inner), "ME::Lock szState=\"Waiting\" bFlag=True\r\nSCH::Poll iNumTasksExecuted=1,234,567\r\n");
}

TEST(TraceFrameTest, ValueFormatsByTypeCode) {
    struct Case {
        std::string got;
        std::string want;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that simply negates the
    // value would overflow on it.
    const int32_t zero = 0, minusFive = -5, big = 1234567, minInt = INT32_MIN;
    // Written as a subtraction because 9223372036854775808 does not fit in a long long literal.
    const int64_t big64 = -9223372036854775807LL - 1;
    const int16_t small = -32768;
    const uint32_t hex = 0xBEEF, bits = 0x80000001u;
    const uint8_t byte = 0xA5;
    const uint16_t word = 0x1F;
    const bool no = false;
    const char* nullText = nullptr;
    const char16_t* wide = u"abc";
    const char16_t* nullWide = nullptr;
    const void* nullPointer = nullptr;
    const void* pointer = reinterpret_cast<const void*>(&hex);
    char expectedPointer[40];
    // An address differs from run to run, so the expected text is built here: 16 upper-case hex
    // digits padded with zeros.
    std::snprintf(expectedPointer, sizeof(expectedPointer), "0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    // Hex width follows the type: two digits for a byte, four for 16 bits, eight for 32 bits. Code
    // 99, which the table passes as a raw number, prints like tvtUInt32Hex.
    const Case cases[] = {
        {DumpValue(zero, tvtInt32), "0"},
        {DumpValue(minusFive, tvtInt32), "-5"},
        {DumpValue(big, tvtInt32), "1,234,567"},
        {DumpValue(minInt, tvtInt32), "-2,147,483,648"},
        {DumpValue(big64, tvtInt64), "-9,223,372,036,854,775,808"},
        {DumpValue(small, tvtInt16), "-32,768"},
        {DumpValue(hex, tvtUInt32Hex), "0x0000BEEF"},
        {DumpValue(hex, 99u), "0x0000BEEF"},
        {DumpValue(bits, tvtUInt32Bits), "0b10000000000000000000000000000001"},
        {DumpValue(byte, tvtByte), "0xA5"},
        {DumpValue(word, tvtUInt16Hex), "0x001F"},
        {DumpValue(no, tvtBool), "False"},
        {DumpValue(nullText, tvtString), "NULL"},
        {DumpValue(wide, tvtWString), "\"abc\""},
        {DumpValue(nullWide, tvtWString), "NULL"},
        {DumpValue(nullPointer, tvtPointer), "NULL"},
        {DumpValue(pointer, tvtPointer), expectedPointer},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(TraceFrameTest, UnreadableTextAndPointerAreMarked) {
    // Address 16 is not null but is normally unmapped, so a null check alone would not keep the
    // dump from faulting.
    const char* bad = reinterpret_cast<const char*>(static_cast<uintptr_t>(16));
    EXPECT_EQ(DumpValue(bad, tvtString), "INVALID");
    const void* badPointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(DumpValue(badPointer, tvtPointer), "(BAD)0x0000000000000010");
    // An odd address cannot be aligned for char16_t; it is reported as NULL, unlike the bad narrow
    // text above.
    const char16_t* oddWide = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(0x11));
    EXPECT_EQ(DumpValue(oddWide, tvtWString), "NULL");
}

TEST(TraceFrameTest, DumpRespectsRoomLimits) {
    CTraceFrame frame("AB::Cd");
    // Fewer than 11 characters of room: nothing at all.
    char small[10];
    EXPECT_EQ(CTraceFrame::DumpChain(&frame, small, sizeof(small)), 0);
    // A variable whose name does not leave 15 characters of room ends the frame's list.
    int32_t value = 5;
    STraceVariable variable("aLongVariableName", &value, tvtInt32);
    frame.AddVariable(&variable);
    // The tag takes 6 of the 20 characters, leaving 14 for a 17-letter name. The variable is
    // dropped, yet the line ending is still written.
    EXPECT_EQ(Dump(&frame, 20), "AB::Cd\r\n");
    // Text values stop while fewer than 16 characters of room remain; the buffer is never overrun.
    const char* text = "0123456789012345678901234567890123456789";
    CTraceFrame textFrame("T::X");
    STraceVariable textVar("s", &text, tvtString);
    textFrame.AddVariable(&textVar);
    // The buffer has 40 characters but the dump is told 30, so the last ten act as a guard zone.
    std::string buffer(40, '#');
    const int n = CTraceFrame::DumpChain(&textFrame, buffer.data(), 30);
    EXPECT_LE(n, 30);
    EXPECT_EQ(buffer.substr(30), std::string(10, '#'));
    EXPECT_EQ(buffer.substr(0, 8), "T::X s=\"");
}

TEST(TraceFrameTest, FrameWithNullTagIsSkipped) {
    CTraceFrame outer("O::Ok");
    // It prints no line but stays linked, so the walk still passes through it to the outer frame.
    CTraceFrame blank(nullptr);
    CTraceFrame inner("I::Ok");
    EXPECT_EQ(Dump(&inner), "I::Ok\r\nO::Ok\r\n");
}
