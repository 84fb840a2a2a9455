#pragma once
#include <cstdint>

// Trace frames: every operation opens a CTraceFrame on its own stack, tagged "CLS::Op". The innermost
// frame of each thread lives in the crash-report slot (platform::GetAllocExVarsStorage), so a fatal
// report can print the chain. Frames are never allocated and nothing is logged when they open or close.

// Type codes of a trace variable: how DumpChain writes the value it points at.
enum ETraceVariableType : uint32_t {
    tvtPointer = 1,     // "NULL", or "0x" and 16 upper-case hex digits ("(BAD)" first when unreadable)
    tvtInt32 = 2,       // decimal with a ',' after every three digits from the right
    tvtUInt32Hex = 3,   // "0x" and 8 hex digits (also any unknown code)
    tvtUInt32Bits = 4,  // "0b" and 32 binary digits
    tvtString = 5,      // 8-bit text pointer, in double quotes
    tvtBool = 6,        // "True" / "False"
    tvtWString = 7,     // 16-bit text pointer, converted to 8-bit, in double quotes
    tvtInt64 = 8,       // as tvtInt32
    tvtByte = 9,        // "0x" and 2 hex digits
    tvtInt16 = 10,      // as tvtInt32
    tvtUInt16Hex = 11,  // "0x" and 4 hex digits
};

// A named pointer to a live value, attached to a frame. The value is read only when a dump is made.
struct STraceVariable {
    const char* m_szName;
    const void* m_pValue;
    uint32_t m_dwType;
    STraceVariable* m_pNext;

    STraceVariable(const char* name, const void* value, uint32_t type)
        : m_szName(name), m_pValue(value), m_dwType(type), m_pNext(nullptr) {}
};

namespace trace_detail {

// The address of the calling thread's crash-report slot, cached per thread: frames open on every
// operation, so they reach the slot with one thread-local load instead of a call. Null until the
// thread's first frame.
extern constinit thread_local void** t_ppSlot;
void** LookUpSlot();

inline void** ThreadSlot() {
    void** slot = t_ppSlot;
    return slot != nullptr ? slot : LookUpSlot();
}

}  // namespace trace_detail

class CTraceFrame {
public:
    // Opens the frame: its parent is the thread's innermost frame, and it becomes the innermost one.
    // `tag` must outlive the frame (a string literal).
    explicit CTraceFrame(const char* tag)
        : m_szTag(tag), m_pFirstVariable(nullptr), m_pLastVariable(nullptr), m_pChild(nullptr) {
        m_ppSlot = trace_detail::ThreadSlot();
        m_pParent = static_cast<CTraceFrame*>(*m_ppSlot);
        if (m_pParent) m_pParent->m_pChild = this;
        *m_ppSlot = this;
    }
    // Closes the frame (see Close).
    ~CTraceFrame() { Close(); }
    CTraceFrame(const CTraceFrame&) = delete;
    CTraceFrame& operator=(const CTraceFrame&) = delete;

    // Gives the thread's slot back to the parent and clears the parent's child link. A second call
    // does nothing.
    void Close() {
        if (m_ppSlot == nullptr) return;
        *m_ppSlot = m_pParent;
        if (m_pParent) m_pParent->m_pChild = nullptr;
        m_ppSlot = nullptr;
    }

    // Appends `variable` (which must live as long as the frame) to the frame's list.
    void AddVariable(STraceVariable* variable) {
        variable->m_pNext = nullptr;
        if (m_pLastVariable) {
            m_pLastVariable->m_pNext = variable;
        } else {
            m_pFirstVariable = variable;
        }
        m_pLastVariable = variable;
    }

    // Writes the chain from `frame` outwards (parent links) into `buffer` of `size` bytes, one line per
    // frame: the tag, then " name=value" for each variable, then "\r\n". Pointers are checked for
    // readability before they are followed. No NUL is written. Returns the number of bytes written.
    // Safe to call on another thread's chain.
    static int DumpChain(const CTraceFrame* frame, char* buffer, int size);

    // The calling thread's innermost open frame, or null.
    static CTraceFrame* Current() { return static_cast<CTraceFrame*>(*trace_detail::ThreadSlot()); }

    const char* m_szTag;
    STraceVariable* m_pFirstVariable;
    STraceVariable* m_pLastVariable;
    CTraceFrame* m_pParent;
    CTraceFrame* m_pChild;
    void** m_ppSlot;
};

// Helpers for the common case: a frame for the enclosing operation, and a variable attached to it.
#define QVX_TRACE_CONCAT2(a, b) a##b
#define QVX_TRACE_CONCAT(a, b) QVX_TRACE_CONCAT2(a, b)
#define TRACE_FRAME(tag) CTraceFrame traceFrame_(tag)
#define TRACE_VARIABLE(name, address, type)                                              \
    STraceVariable QVX_TRACE_CONCAT(traceVar_, __LINE__)(name, address, type);         \
    traceFrame_.AddVariable(&QVX_TRACE_CONCAT(traceVar_, __LINE__))
