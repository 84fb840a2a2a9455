#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Compression.h"
#include "foundation/FileHelpers.h"
#include "foundation/JSONObject.h"
#include "foundation/MemBlock.h"
#include "foundation/SimpleThread.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextFormat.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLTree.h"
#include "platform/CrashReport.h"
#include "platform/NativeThread.h"
#include "platform/Sanitizers.h"

// Measures how much of its stack a system thread uses for a realistic mix of the work system threads
// do (formatting log texts, compressing and inflating bodies, time and file calls, a fatal report with
// its trace chain, nested operations each with its own frame and text buffer), and checks that the
// stack the threads get leaves a wide margin. The unused stack is painted with a pattern first; the
// lowest byte that lost the pattern is the high-water mark.

namespace {

constexpr uint64_t kPaint = 0x5A5A'C3C3'A5A5'3C3CULL;

// Paints [low, own frame - margin) with the pattern. Uses no callee and is not instrumented, so it
// never writes below itself or into memory the sanitizer watches.
__attribute__((noinline, no_sanitize_address)) void PaintStack(uintptr_t low) {
    const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    constexpr uintptr_t kMargin = 2048;
    uintptr_t p = (low + 64 + 7) & ~static_cast<uintptr_t>(7);
    for (; p + 8 <= frame - kMargin; p += 8) *reinterpret_cast<volatile uint64_t*>(p) = kPaint;
}

__attribute__((noinline, no_sanitize_address)) uintptr_t LowestTouched(uintptr_t low, uintptr_t high) {
    uintptr_t p = (low + 64 + 7) & ~static_cast<uintptr_t>(7);
    while (p + 8 <= high && *reinterpret_cast<volatile uint64_t*>(p) == kPaint) p += 8;
    return p;
}

void NoteFatal(const char*, const char*) {}

// Documents received from peers: JSON nested as deep as the reader accepts, and an XML message.
void ParseReceivedDocuments() {
    // Objects and arrays alternate, each a level: as deep as the reader takes.
    std::string json;
    for (int i = 0; i < kMaxJSONNestingDepth / 2; ++i) json += "{\"a\":[";
    json += "1.5e300";
    for (int i = 0; i < kMaxJSONNestingDepth / 2; ++i) json += "]}";
    CJSONObjectPtr value;
    if (!value.ParseUTF8(json)) ADD_FAILURE() << "JSON nested " << kMaxJSONNestingDepth << " deep was refused";
    std::u16string text;
    value.ToText(text);

    std::u16string xml = u"<qvx:Message qvx:Text=\"Device event\">";
    for (int i = 0; i < 40; ++i) xml += u"<qvx:Parameter qvx:Name=\"Level\" qvx:Value=\"1\">";
    for (int i = 0; i < 40; ++i) xml += u"</qvx:Parameter>";
    xml += u"</qvx:Message>";
    CStickyPtr<CXMLTree> tree = MakeSticky<CXMLTree>();
    if (!tree->FromXML(xml.c_str(), xml.size())) ADD_FAILURE() << "XML message was refused";
    std::u16string back;
    tree->ToXML(back);
}

// One level of a nested operation: its frame, a variable, a text buffer formatted from its caller's.
// At the deepest level, `documents` reads received documents before the fatal report.
int NestedOperation(int depth, const char* parentText, bool documents) {
    TRACE_FRAME("XML::Nested");
    TRACE_VARIABLE("iDepth", &depth, tvtInt32);
    char text[256];
    FormatText(text, sizeof(text), "<qvx:Element qvx:Level=\"%d\" qvx:Parent=\"%.40s\" qvx:Value=\"%g\"/>", depth,
               parentText, depth * 1.25);
    if (depth == 0) {
        // The deepest point: documents from a peer are read, and a fatal report writes the chain.
        if (documents) ParseReceivedDocuments();
        const platform::FatalHook previous = platform::SetFatalHook(&NoteFatal);
        platform::FatalProgramState("stack measurement");
        platform::SetFatalHook(previous);
        return static_cast<int>(std::strlen(text));
    }
    return NestedOperation(depth - 1, text, documents) + static_cast<int>(text[0]);
}

void RealisticWorkload() {
    // Log texts, 8-bit and 16-bit, with the widest numbers the C library formats.
    std::string narrow(8192, '\0');
    std::snprintf(narrow.data(), narrow.size(), "%f %.300g %Lf", 1e308, 1e-300, 1e4000L);
    char16_t wide[512];
    FormatTextW(wide, 512, u"Error opening file %ls: (%d) %ls %g", u"/var/lib/qvx/file.mfd", 2,
                GetErrorText(2).c_str(), 1e308);

    // Compressed message bodies both ways.
    std::vector<uint8_t> body(64 * 1024);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    std::vector<uint8_t> packed(body.size() + 1024);
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    CompressBuffer(packed.data(), &packedLength, body.data(), static_cast<uint32_t>(body.size()));
    CMemBlockPtr block;
    uint32_t length = 0;
    UncompressToMemBlock(packed.data(), packedLength, block, &length, 1u << 20);

    // Time-zone and file calls.
    SDateTime local;
    GetLocalDateTime(&local);
    FileTime utc = 0;
    LocalDateTimeToFileTime(SDateTime(2024, 7, 1, 12, 0, 0), &utc);
    std::vector<std::u16string> names;
    ListSubdirectories(u"/tmp", &names);
    uint64_t total = 0;
    uint64_t available = 0;
    GetAvailableDiskSpace(u"/tmp", &total, &available);

    // A long call chain through the subsystems (polling thread, listener, connection, context,
    // protocol reader, message handler ...) ending in reading documents from a peer.
    NestedOperation(16, "root", true);
}

class StackMeasuringThread : public CSimpleThread {
public:
    explicit StackMeasuringThread(std::function<void()> work) : m_work(std::move(work)) {}
    size_t stackSize = 0;
    size_t usedBytes = 0;

protected:
    uint32_t Run(uintptr_t) override {
        void* low = nullptr;
        if (!platform::GetCurrentStackBounds(&low, &stackSize)) return 1;
        const uintptr_t lowest = reinterpret_cast<uintptr_t>(low);
        PaintStack(lowest);
        m_work();
        usedBytes = lowest + stackSize - LowestTouched(lowest, lowest + stackSize);
        return 0;
    }

private:
    std::function<void()> m_work;
};

size_t MeasureOnSystemThread(std::function<void()> work, size_t* stackSize) {
    StackMeasuringThread thread(std::move(work));
    EXPECT_TRUE(thread.Start("stack probe", 0));
    uint32_t exitCode = 1;
    EXPECT_TRUE(thread.WaitForExit(INFINITE, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    if (stackSize) *stackSize = thread.stackSize;
    return thread.usedBytes;
}

// A thread that used `used` bytes of its `stackSize`-byte stack left at least half of it free.
void ExpectHalfTheStackFree(size_t used, size_t stackSize) {
    EXPECT_GT(used, 0u);
#if defined(QVX_THREAD_SANITIZER)
    // ThreadSanitizer keeps its large per-thread state in the thread's static TLS, which the C library
    // carves from the stack, and enlarges every stack by as much: only the room left is meaningful.
    EXPECT_GT(stackSize - used, 64u * 1024);
#else
    EXPECT_LT(used * 2, stackSize);
#endif
}

// A peer's documents nested as deep as the readers accept, read at the top of a thread: the
// recursive readers stop well inside the stack a system thread gets.
TEST(ThreadStackTest, DocumentsNestedAsDeepAsAcceptedLeaveHalfTheStackFree) {
    size_t stackSize = 0;
    const size_t used = MeasureOnSystemThread(&ParseReceivedDocuments, &stackSize);
    ExpectHalfTheStackFree(used, stackSize);
}

// What one more level of nested operations costs: a frame, a variable and a 256-byte text.
TEST(ThreadStackTest, NestedOperationCostIsMeasured) {
    const size_t shallow = MeasureOnSystemThread([] { NestedOperation(0, "root", false); }, nullptr);
    const size_t deep = MeasureOnSystemThread([] { NestedOperation(64, "root", false); }, nullptr);
    ASSERT_GT(deep, shallow);
    std::printf("nested operation: %zu bytes per level\n", (deep - shallow) / 64);
    RecordProperty("BytesPerLevel", static_cast<int>((deep - shallow) / 64));
}

TEST(ThreadStackTest, RealisticWorkLeavesHalfTheStackFree) {
    size_t stackSize = 0;
    const size_t used = MeasureOnSystemThread(&RealisticWorkload, &stackSize);
    std::printf("thread stack: %zu bytes, used at most %zu bytes (%.0f%%)\n", stackSize, used,
                100.0 * static_cast<double>(used) / static_cast<double>(stackSize));
    RecordProperty("StackBytes", static_cast<int>(stackSize));
    RecordProperty("UsedBytes", static_cast<int>(used));
    ExpectHalfTheStackFree(used, stackSize);
}

}  // namespace
