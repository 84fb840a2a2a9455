// The reader of the XML text form: CXMLTree::FromXML and CXMLTree::FromUTF8XML.
//
// A small, tolerant reader of what the writer produces, plus processing instructions. It keeps one
// pointer to the open element instead of recursing, so nesting depth costs heap, never stack; it never
// reads at or past the end of the text; the tree it builds grows linearly with the text.
// Not recognised: comments, document type declarations and CDATA ("<!" starts an element name).
//
// One reader serves both text forms. UTF-8 is read in place: every character the grammar looks at
// ('<', '>', '/', '=', quotes, white space, '&', ';', '#', digits) is ASCII, and in well-formed UTF-8
// an ASCII byte is always that character and never part of a longer sequence; names, values and texts
// are decoded to 16-bit units as they are stored. Before reading, the UTF-8 text is cut where the
// system's decoder would stop (a malformed or cut-off sequence, or a NUL). A text that spells an ASCII
// character with a longer (overlong) sequence decodes to structure the bytes do not show: that rare
// text is converted to 16-bit text first and read in that form, so both ways give the same tree.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLStore.h"
#include "foundation/XMLText.h"
#include "foundation/XMLTree.h"

namespace {

// Character classes of the ASCII characters the grammar looks at: one table look-up per character.
constexpr unsigned char kWhiteSpace = 1;  // tab, line feed, carriage return, space
constexpr unsigned char kNameEnd = 2;     // white space, '/', '>'
struct SCharClasses {
    unsigned char of[128] = {};
    constexpr SCharClasses() {
        for (char c : {' ', '\t', '\n', '\r'}) of[static_cast<int>(c)] = kWhiteSpace | kNameEnd;
        of[static_cast<int>('/')] = kNameEnd;
        of[static_cast<int>('>')] = kNameEnd;
    }
};
constexpr SCharClasses kClasses;

inline unsigned ClassOf(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 ? kClasses.of[u] : 0;
}
inline unsigned ClassOf(char16_t c) { return c < 128 ? kClasses.of[c] : 0; }

template <class Char>
inline const Char* ScanName(const Char* p, const Char* end) {
    while (p < end && !(ClassOf(*p) & kNameEnd)) ++p;
    return p;
}

#if defined(__SSE2__)
// The UTF-8 form looks at sixteen bytes at a time, each compared with the six bytes that end a name;
// the first match is the end.
inline const char* ScanName(const char* p, const char* end) {
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i greater = _mm_set1_epi8('>');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i white = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, tab)),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, lineFeed), _mm_cmpeq_epi8(bytes, carriageReturn)));
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, slash), _mm_cmpeq_epi8(bytes, greater));
        const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(white, marks)));
        if (ends != 0) return p + __builtin_ctz(ends);
        p += 16;
    }
    while (p < end && !(ClassOf(*p) & kNameEnd)) ++p;
    return p;
}
#endif

// The first '<' of [p, end), or `end`.
inline const char16_t* FindLessThan(const char16_t* p, const char16_t* end) { return std::find(p, end, u'<'); }
inline const char* FindLessThan(const char* p, const char* end) {
    return xml_text::FindByte(p, end, '<');
}

template <class Char>
inline const Char* SkipWhiteSpace(const Char* p, const Char* end) {
    while (p < end && (ClassOf(*p) & kWhiteSpace)) ++p;
    return p;
}

// Where the system's decoder stops reading `text`: the offset of the first byte it does not turn into
// a unit (a malformed byte, a sequence cut off by the end) or of the first NUL. False when an ASCII
// character or NUL is spelled with more than one byte (see above).
bool MeasureUTF8(const char* text, size_t length, size_t& usable) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    size_t i = 0;
    while (i < length) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time while none is NUL or above 0x7F.
        while (i + 16 <= length) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i nul = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
            if (_mm_movemask_epi8(_mm_or_si128(bytes, nul)) != 0) break;
            i += 16;
        }
#endif
        // Eight ASCII bytes at a time while none is NUL or above 0x7F.
        while (i + 8 <= length) {
            uint64_t word;
            std::memcpy(&word, in + i, 8);
            if ((word & kHigh) != 0 || ((word - kOnes) & ~word & kHigh) != 0) break;
            i += 8;
        }
        if (i >= length) break;
        const unsigned char lead = in[i];
        if (lead == 0) break;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead < 0xC0) break;  // a continuation byte where a character should start
        const size_t continuations = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        uint32_t cp = lead & (continuations == 1 ? 0x1Fu : continuations == 2 ? 0x0Fu : 0x07u);
        bool whole = true;
        for (size_t k = 1; k <= continuations; ++k) {
            if (i + k >= length || (in[i + k] & 0xC0) != 0x80) {
                whole = false;
                break;
            }
            cp = (cp << 6) | (in[i + k] & 0x3Fu);
        }
        if (!whole) break;
        if (cp < 0x80) return false;
        i += continuations + 1;
    }
    usable = i;
    return true;
}

// This thread's spare list for the attributes of a processing instruction, taken by a reader and given
// back when it ends, so that a stream of documents does not allocate one per document. The same
// shutdown-safe scheme as the spare node store: trivially destructible pointer and flag, a closer
// that frees the spare when the thread ends, after which lists are freed at once.
thread_local std::vector<XMLAttribute>* t_pSpareAttributes = nullptr;
thread_local bool t_bSpareAttributesClosed = false;
struct SSpareAttributesCloser {
    ~SSpareAttributesCloser() {
        std::unique_ptr<std::vector<XMLAttribute>> spare(t_pSpareAttributes);
        t_pSpareAttributes = nullptr;
        t_bSpareAttributesClosed = true;
    }
};
thread_local SSpareAttributesCloser t_spareAttributesCloser;

constexpr size_t kMaxSpareAttributes = 64;  // a larger list is not kept

std::unique_ptr<std::vector<XMLAttribute>> TakeAttributeList() {
    std::unique_ptr<std::vector<XMLAttribute>> list(t_pSpareAttributes);
    t_pSpareAttributes = nullptr;
    if (!list) list = std::make_unique<std::vector<XMLAttribute>>();
    return list;
}

void RecycleAttributeList(std::unique_ptr<std::vector<XMLAttribute>> list) {
    if (t_pSpareAttributes || t_bSpareAttributesClosed || list->capacity() > kMaxSpareAttributes) return;
    list->clear();
    static_cast<void>(&t_spareAttributesCloser);  // makes the closer run when this thread ends
    t_pSpareAttributes = list.release();
}

}  // namespace

// Builds a new tree from one text into a store of its own; the tree takes the result only when the
// whole text is accepted, so a rejected text leaves the previous root (and its store) untouched.
template <class Char>
class CXMLReader {
public:
    explicit CXMLReader(CXMLTree& tree)
        : m_tree(tree),
          m_pStore(CXMLStore::Take()),
          m_pAttributes(TakeAttributeList()),
          m_attributes(*m_pAttributes) {}
    ~CXMLReader() {
        // A rejected text's nodes go with their store (emptied or freed as a whole).
        CXMLStore::Recycle(std::move(m_pStore));
        RecycleAttributeList(std::move(m_pAttributes));
    }
    CXMLReader(const CXMLReader&) = delete;
    CXMLReader& operator=(const CXMLReader&) = delete;

    bool Read(const Char* p, const Char* const end) {
        CXMLNode* current = nullptr;  // the open element, null outside the document element
        for (;;) {
            p = SkipWhiteSpace(p, end);
            if (p == end) break;

            if (*p != '<') {
                // Character data: only inside an element, and only when a tag follows.
                if (!current) return false;
                const Char* lt = FindLessThan(p, end);
                if (lt == end) return false;
                std::u16string& text = current->MutableText();
                text.reserve(text.size() + static_cast<size_t>(lt - p));
                xml_text::AppendDecoded(p, lt, text);
                p = lt;
                continue;
            }

            if (end - p < 2) return false;
            if (p[1] == '?') {
                // Processing instruction "<?name attributes?>": attributes discarded, declaration noted.
                const Char* name = p + 2;
                const Char* q = ScanName(name, end);
                if (q == name) return false;
                m_attributes.clear();
                if (!xml_text::ParseAttributes(q, end, Char('?'), false, m_attributes)) return false;
                if (end - q < 2 || q[0] != '?' || q[1] != '>') return false;
                m_tree.m_bHasDeclaration = true;
                p = q + 2;
            } else if (p[1] == '/') {
                // End tag "</name>": no white space before '>', and it must close the open element.
                const Char* name = p + 2;
                if (!current) return false;
                // Usually spelled with the very bytes of its start tag: those hold no name end and
                // decode to the open element's name, so only the '>' after them is left to check.
                const SOpenName& open = TopOpenName();
                if (static_cast<size_t>(end - name) > open.length && name[open.length] == '>' &&
                    std::memcmp(name, open.begin, open.length * sizeof(Char)) == 0) {
                    p = name + open.length + 1;
                } else {
                    const Char* q = ScanName(name, end);
                    if (q == name || q == end || *q != '>') return false;
                    if (!SameName(name, q, current->GetName())) return false;
                    p = q + 1;
                }
                current = current->GetParent();
                --m_nOpenNames;
            } else {
                // Start tag "<name attributes>" or "<name attributes/>".
                const Char* name = p + 1;
                const Char* q = ScanName(name, end);
                if (q == name) return false;
                const auto nameLength = static_cast<size_t>(q - name);
                if (!current && m_pTop) return false;  // a second top-level element
                CXMLNode* node = m_pStore->NewParsedNode(Intern(name, q), &m_tree, current);
                if (current) {
                    current->LinkLastChild(node);
                } else {
                    m_pTop = node;
                }
                // Straight into the node's list, whose entries (of a dormant node) keep their memory.
                std::vector<XMLAttribute>& attributes = node->m_attributes;
                size_t count = 0;
                if (!xml_text::ParseAttributesInto(q, end, Char(0), false, attributes, count)) return false;
                if (count < attributes.size())
                    attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(count),
                                     attributes.end());
                node->FinishAppendedAttributes();
                if (*q == '/') {
                    if (end - q < 2 || q[1] != '>') return false;
                    p = q + 2;
                } else {
                    current = node;  // *q is '>'
                    // The name alone: `q` has moved past the attributes.
                    PushOpenName(name, nameLength);
                    p = q + 1;
                }
            }
        }
        if (!m_pTop || current) return false;
        m_tree.DeleteRoot();
        m_tree.m_pStore = std::move(m_pStore);
        m_tree.m_pRoot = m_pTop;
        m_pTop = nullptr;
        return true;
    }

private:
    const std::u16string* Intern(const char16_t* begin, const char16_t* end) {
        return m_pStore->Intern(std::u16string_view(begin, static_cast<size_t>(end - begin)));
    }
    const std::u16string* Intern(const char* begin, const char* end) {
        // Documents repeat a few element names many times: the store's cache by the name's bytes
        // skips decoding and hashing for all but the first of each.
        const auto length = static_cast<size_t>(end - begin);
        if (const std::u16string* cached = m_pStore->FindUTF8Name(begin, length)) return cached;
        m_name.clear();
        xml_text::AppendUTF8Units(begin, end, m_name);
        const std::u16string* name = m_pStore->Intern(m_name);
        m_pStore->RememberUTF8Name(begin, length, name);
        return name;
    }

    static bool SameName(const char16_t* begin, const char16_t* end, const std::u16string& name) {
        return name == std::u16string_view(begin, static_cast<size_t>(end - begin));
    }
    bool SameName(const char* begin, const char* end, const std::u16string& name) {
        // ASCII names compare byte to unit; others are decoded first.
        const auto length = static_cast<size_t>(end - begin);
        if (length == name.size()) {
            size_t i = 0;
            while (i < length && static_cast<unsigned char>(begin[i]) < 0x80 && begin[i] == name[i]) ++i;
            if (i == length) return true;
            if (static_cast<unsigned char>(begin[i]) < 0x80) return false;
        }
        m_name.clear();
        xml_text::AppendUTF8Units(begin, end, m_name);
        return m_name == name;
    }

    CXMLTree& m_tree;
    std::unique_ptr<CXMLStore> m_pStore;  // the new tree's nodes and names until it is handed over
    CXMLNode* m_pTop = nullptr;           // the document element being built
    std::unique_ptr<std::vector<XMLAttribute>> m_pAttributes;  // this thread's spare list while reading
    std::vector<XMLAttribute>& m_attributes;                   // the instruction being read
    std::u16string m_name;                   // a decoded UTF-8 name
    // The start-tag names of the open elements, innermost last (one per element from the document
    // element down to `current`): the first levels in place, deeper ones in a vector, so that the
    // usual document costs no allocation for them.
    struct SOpenName {
        const Char* begin;
        size_t length;
    };
    static constexpr size_t kInlineOpenNames = 16;
    SOpenName m_inlineOpenNames[kInlineOpenNames];
    std::vector<SOpenName> m_deeperOpenNames;
    size_t m_nOpenNames = 0;

    void PushOpenName(const Char* begin, size_t length) {
        if (m_nOpenNames < kInlineOpenNames) {
            m_inlineOpenNames[m_nOpenNames] = {begin, length};
        } else {
            m_deeperOpenNames.resize(m_nOpenNames - kInlineOpenNames);
            m_deeperOpenNames.push_back({begin, length});
        }
        ++m_nOpenNames;
    }
    // The innermost open element's name; there must be one.
    const SOpenName& TopOpenName() const {
        return m_nOpenNames <= kInlineOpenNames ? m_inlineOpenNames[m_nOpenNames - 1]
                                                : m_deeperOpenNames[m_nOpenNames - 1 - kInlineOpenNames];
    }
};

bool CXMLTree::FromXML(const char16_t* text) {
    if (!text) return false;
    return FromXML(text, std::char_traits<char16_t>::length(text));
}

bool CXMLTree::FromXML(const char16_t* text, size_t length) {
    TRACE_FRAME("VT::FXML");
    TRACE_VARIABLE("wszXML", &text, tvtWString);
    if (!text) return false;
    // The text is NUL-terminated for the system: anything after a NUL is not part of it.
    const char16_t* const end = std::find(text, text + length, u'\0');
    CXMLReader<char16_t> reader(*this);
    if (!reader.Read(text, end)) return false;
    m_nSizeHint.store(static_cast<size_t>(end - text), std::memory_order_relaxed);
    return true;
}

bool CXMLTree::FromUTF8XML(const char* text, size_t length) {
    TRACE_FRAME("VT::FXML8");
    if (!text) return false;
    size_t usable = 0;
    if (!MeasureUTF8(text, length, usable)) {
        const std::u16string wide = UTF8ToWide(text, length);
        return FromXML(wide.data(), wide.size());
    }
    CXMLReader<char> reader(*this);
    if (!reader.Read(text, text + usable)) return false;
    m_nSizeHint.store(usable, std::memory_order_relaxed);
    return true;
}
