/*
 * Turns a chain of trace frames into text for a fatal-error report. DumpChain walks from the given
 * frame through its parents and sends each tag and variable through a DumpWriter, which drops
 * whatever exceeds the buffer. Memory may already be damaged at that point, so addresses are
 * probed before they are read. Static initialisation registers WriteChainForCrash with the
 * platform layer, which is how the crash path reaches DumpChain. The per-thread slot pointer that
 * frames use to find their parent is also defined here.
 */
#include "foundation/TraceFrame.h"

#include <cstddef>
#include <cstring>

#include "platform/CrashReport.h"
#include "platform/Memory.h"

namespace {

// Writes into the remaining room of a dump without ever passing its end.
class DumpWriter {
public:
    DumpWriter(char* buffer, int size) : m_buffer(buffer), m_size(size) {}

    int Room() const { return m_size - m_used; }
    int Used() const { return m_used; }

    void Put(char c) {
        // Excess characters vanish silently, so m_used never passes m_size. The Room checks
        // elsewhere only decide where output is cut.
        if (m_used < m_size) m_buffer[m_used++] = c;
    }
    void Put(const char* text) {
        while (*text) Put(*text++);
    }
    void Put(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) Put(text[i]);
    }

private:
    char* m_buffer;
    int m_size;
    int m_used = 0;
};

bool Readable(const void* address, size_t size) { return platform::IsReadableMemory(address, size); }

// Decimal with a ',' after every three digits from the right, at most `maxChars` characters.
void PutGroupedDecimal(DumpWriter& out, int64_t value, int maxChars) {
    char digits[32];
    int n = 0;
    // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude 2^63 does
    // not fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The body runs at least once, so 0 yields one digit. Digits are collected lowest first.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char text[48];
    int t = 0;
    if (value < 0) text[t++] = '-';
    for (int i = n - 1; i >= 0; --i) {
        text[t++] = digits[i];
        // `i` is the number of digits still to come. For 1234567 commas follow at i = 6 and i = 3,
        // giving 1,234,567.
        if (i > 0 && i % 3 == 0) text[t++] = ',';
    }
    // The limits passed by PutValue exceed the longest text of each type: "-2,147,483,648" has 14
    // characters against a limit of 15.
    if (t > maxChars) t = maxChars;
    out.Put(text, static_cast<size_t>(t));
}

void PutHex(DumpWriter& out, uint64_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    out.Put("0x");
    // Takes `digits` nibbles from the highest down, so leading zeros are kept: 10 with two digits
    // is 0x0A.
    for (int i = digits - 1; i >= 0; --i) out.Put(kHex[(value >> (i * 4)) & 0xF]);
}

// Probes byte by byte because text without a terminator can run into an unreadable page. It stops
// there, at a NUL or at `limit`.
size_t BoundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && Readable(text + n, 1) && text[n] != '\0') ++n;
    return n;
}

// The caller must have checked that ValueSize bytes are readable at m_pValue. Values are copied
// out with memcpy, so the address needs no particular alignment.
void PutValue(DumpWriter& out, const STraceVariable& variable) {
    const void* value = variable.m_pValue;
    switch (variable.m_dwType) {
        case tvtPointer: {
            uintptr_t pointer = 0;
            std::memcpy(&pointer, value, sizeof(pointer));
            if (pointer == 0) {
                out.Put("NULL");
            } else {
                // The mark only warns; the address itself is still printed.
                if (!Readable(reinterpret_cast<const void*>(pointer), 1)) out.Put("(BAD)");
                PutHex(out, pointer, static_cast<int>(sizeof(pointer) * 2));
            }
            break;
        }
        case tvtInt32: {
            int32_t v;
            std::memcpy(&v, value, sizeof(v));
            PutGroupedDecimal(out, v, 15);
            break;
        }
        case tvtUInt32Bits: {
            // The value takes 34 characters. With 40 or fewer left it is omitted whole, leaving
            // nothing after the '='.
            if (out.Room() <= 40) break;
            uint32_t v;
            std::memcpy(&v, value, sizeof(v));
            out.Put("0b");
            for (int i = 31; i >= 0; --i) out.Put(((v >> i) & 1u) ? '1' : '0');
            break;
        }
        case tvtString: {
            const char* text = nullptr;
            std::memcpy(&text, value, sizeof(text));
            if (text == nullptr) {
                out.Put("NULL");
            } else if (!Readable(text, 1)) {
                out.Put("INVALID");
            } else {
                out.Put('"');
                // Stopping at 15 characters of room cuts long text but leaves space for the
                // closing quote and the line end.
                for (size_t i = 0; out.Room() > 15 && Readable(text + i, 1) && text[i] != '\0'; ++i) out.Put(text[i]);
                out.Put('"');
            }
            break;
        }
        case tvtBool: {
            bool v;
            std::memcpy(&v, value, sizeof(v));
            out.Put(v ? "True" : "False");
            break;
        }
        case tvtWString: {
            const char16_t* text = nullptr;
            std::memcpy(&text, value, sizeof(text));
            // An odd address cannot hold aligned 16-bit units, so it is reported like a null
            // pointer.
            if (text == nullptr || (reinterpret_cast<uintptr_t>(text) & 1u) != 0) {
                out.Put("NULL");
            } else if (!Readable(text, 2)) {
                out.Put("INVALID");
            } else {
                size_t length = 0;
                while (Readable(text + length, 2) && text[length] != 0 && length < 100000) ++length;
                // The text is printed whole or not at all: with 30 characters of room, 14 units
                // are written, while 15 units leave nothing after the '='.
                if (static_cast<size_t>(out.Room()) > length + 15) {
                    // Each unit narrowed to one byte: a dump is a diagnostic, not a text conversion.
                    const size_t limit = static_cast<size_t>(out.Room() - 16);
                    out.Put('"');
                    for (size_t i = 0; i < length && i < limit; ++i) {
                        out.Put(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
                    }
                    out.Put('"');
                }
            }
            break;
        }
        case tvtInt64: {
            int64_t v;
            std::memcpy(&v, value, sizeof(v));
            PutGroupedDecimal(out, v, 32);
            break;
        }
        case tvtByte: {
            uint8_t v;
            std::memcpy(&v, value, sizeof(v));
            PutHex(out, v, 2);
            break;
        }
        case tvtInt16: {
            int16_t v;
            std::memcpy(&v, value, sizeof(v));
            PutGroupedDecimal(out, v, 8);
            break;
        }
        case tvtUInt16Hex: {
            uint16_t v;
            std::memcpy(&v, value, sizeof(v));
            PutHex(out, v, 4);
            break;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, value, sizeof(v));
            PutHex(out, v, 8);
            break;
        }
    }
}

// These sizes must match what PutValue copies for the same type, because DumpChain probes exactly
// this many bytes. A new type code needs a case in both, unless the 4-byte hexadecimal default
// suits it.
size_t ValueSize(uint32_t type) {
    switch (type) {
        case tvtPointer:
        case tvtString:
        case tvtWString:
            return sizeof(void*);
        case tvtBool:
        case tvtByte:
            return 1;
        case tvtInt16:
        case tvtUInt16Hex:
            return 2;
        case tvtInt64:
            return 8;
        default:
            return 4;
    }
}

// Adapts DumpChain to the untyped frame pointer that the platform layer passes.
int WriteChainForCrash(const void* frame, char* buffer, int size) {
    return CTraceFrame::DumpChain(static_cast<const CTraceFrame*>(frame), buffer, size);
}

// Installs the chain writer of the fatal-error path as soon as trace frames are linked in.
const bool g_chainWriterInstalled = (platform::SetChainWriter(&WriteChainForCrash), true);

}  // namespace

namespace trace_detail {

constinit thread_local void** t_ppSlot = nullptr;

// The address is kept for the rest of the thread's life, so the platform must keep returning the
// same slot for a thread.
void** LookUpSlot() {
    t_ppSlot = platform::GetAllocExVarsStorage();
    return t_ppSlot;
}

}  // namespace trace_detail

int CTraceFrame::DumpChain(const CTraceFrame* frame, char* buffer, int size) {
    (void)g_chainWriterInstalled;
    if (buffer == nullptr || size <= 0) return 0;
    // The dump opens a frame of its own on the calling thread. It becomes the innermost one until
    // return, but the walk starts at `frame` and goes outwards, so it is not printed.
    CTraceFrame self("::WSR");
    DumpWriter out(buffer, size);
    // Alignment and readability of the whole frame are checked before any field is read, because a
    // parent link may be corrupt.
    while (frame != nullptr && out.Room() >= 11 &&
           reinterpret_cast<uintptr_t>(frame) % alignof(void*) == 0 && Readable(frame, sizeof(CTraceFrame))) {
        const char* tag = frame->m_szTag;
        if (tag == nullptr) {
            // A frame without a tag is skipped along with its variables, and the walk goes on.
            frame = frame->m_pParent;
            continue;
        }
        if (!Readable(tag, 1)) break;
        const size_t tagLength = BoundedLength(tag, static_cast<size_t>(size));
        // Tag and line end must fit with at least one byte to spare: an 8-character tag needs 11
        // bytes of room.
        if (static_cast<int>(tagLength) + 2 >= out.Room()) break;
        out.Put(tag, tagLength);
        for (const STraceVariable* variable = frame->m_pFirstVariable;
             variable != nullptr && Readable(variable, sizeof(STraceVariable)); variable = variable->m_pNext) {
            if (variable->m_szName == nullptr || !Readable(variable->m_szName, 1) ||
                !Readable(variable->m_pValue, ValueSize(variable->m_dwType))) {
                // Skips only this variable; the loop still follows its m_pNext.
                continue;
            }
            const size_t nameLength = BoundedLength(variable->m_szName, static_cast<size_t>(size));
            // After the space, name and '=' at least 14 bytes remain for the value. A longer one,
            // such as an 18-character pointer, can be cut.
            if (out.Room() <= static_cast<int>(nameLength) + 15) break;
            out.Put(' ');
            out.Put(variable->m_szName, nameLength);
            out.Put('=');
            PutValue(out, *variable);
        }
        // A value may have used up the buffer. The dump then ends without a line end instead of
        // writing half of one.
        if (out.Room() < 2) break;
        out.Put("\r\n");
        frame = frame->m_pParent;
    }
    return out.Used();
}
