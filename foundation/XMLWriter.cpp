// The writer of the XML text form: CXMLTree::ToXML, CXMLTree::ToUTF8XML and CXMLTree::GetTextLength.
//
// Form: '<' name, then for each attribute in name order ` name="encoded value"`; an element with
// neither children nor text ends with "/>"; otherwise '>' then the children, then the encoded text,
// then "</" name '>'. No white space is added anywhere. A tree read from text that had a processing
// instruction begins with the XML declaration.
//
// The UTF-8 form is written directly, not through 16-bit text: every piece (a name, a value, a text)
// is bounded by ASCII delimiters, so encoding piece by piece gives the bytes that encoding the whole
// 16-bit text would (a surrogate pair never spans two pieces; a lone one is U+FFFD either way).

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/XMLText.h"
#include "foundation/XMLTree.h"

namespace {

constexpr char16_t kDeclaration[] = u"<?xml version='1.0' encoding='UTF-8'?>";
constexpr size_t kDeclarationLength = sizeof(kDeclaration) / sizeof(kDeclaration[0]) - 1;  // 38
constexpr char kDeclarationUTF8[] = "<?xml version='1.0' encoding='UTF-8'?>";

inline bool IsEmptyElement(const CXMLNode& node) { return node.GetChildCount() == 0 && node.GetText().empty(); }

// The characters of one element's own tags, attributes and text (not its children's).
size_t OwnLength(const CXMLNode& node) {
    size_t length = 1 + node.GetName().size();
    for (const XMLAttribute& attribute : node.GetAttributes())
        length += attribute.first.size() + xml_text::EncodedLength(attribute.second) + 4;
    if (IsEmptyElement(node)) return length + 2;
    return length + 1 + node.GetName().size() + xml_text::ElementTextLength(node.GetText()) + 3;
}

// Calls `start(node)` for every element in document order and `end(node)` after its children, for
// elements that are not empty; no recursion.
template <class Start, class End>
void Walk(const CXMLNode* root, Start&& start, End&& end) {
    const CXMLNode* node = root;
    for (;;) {
        start(*node);
        if (const CXMLNode* child = node->GetFirstChild()) {
            node = child;
            continue;
        }
        if (!IsEmptyElement(*node)) end(*node);
        while (node != root && !node->GetNextSibling()) {
            node = node->GetParent();
            end(*node);
        }
        if (node == root) return;
        node = node->GetNextSibling();
    }
}

// ---- 16-bit output ----

void AppendStartTag(const CXMLNode& node, std::u16string& out) {
    out += u'<';
    out += node.GetName();
    for (const XMLAttribute& attribute : node.GetAttributes()) {
        out += u' ';
        out += attribute.first;
        out += u"=\"";
        xml_text::AppendEncoded(attribute.second, out);
        out += u'"';
    }
    out += IsEmptyElement(node) ? u"/>" : u">";
}

void AppendEndTag(const CXMLNode& node, std::u16string& out) {
    xml_text::AppendElementText(node.GetText(), out);
    out += u"</";
    out += node.GetName();
    out += u'>';
}

// ---- UTF-8 output ----

// The entity of each ASCII character the table replaces, empty for the others.
struct SEntityTable {
    const char* entity[128] = {};
    unsigned char length[128] = {};
    constexpr SEntityTable() {
        Set(0, "&null;", 6);
        Set('"', "&quot;", 6);
        Set('\'', "&apos;", 6);
        Set('&', "&amp;", 5);
        Set('<', "&lt;", 4);
        Set('>', "&gt;", 4);
    }
    constexpr void Set(int c, const char* text, unsigned char n) {
        entity[c] = text;
        length[c] = n;
    }
};
constexpr SEntityTable kEntities;

constexpr size_t kMaxBytesPerUnit = 6;  // an entity; a unit never takes more than 3 bytes of UTF-8

// A growing byte buffer over the caller's string: room is made per piece for its worst case, bytes are
// stored through a pointer, and the string is cut to the bytes written at the end.
class CUTF8Output {
public:
    CUTF8Output(std::string& out, size_t guess) : m_out(out) {
        m_out.clear();
        m_out.resize(std::max<size_t>(guess, 256));
    }
    size_t Finish() {
        m_out.resize(m_used);
        return m_used;
    }

    void Ascii(const char* text, size_t n) {
        char* o = Room(n);
        std::memcpy(o, text, n);
        m_used += n;
    }
    void Byte(char c) {
        *Room(1) = c;
        ++m_used;
    }
    // `text` as UTF-8; with `encode`, the entity table applied first.
    void Units(std::u16string_view text, bool encode) {
        char* const start = Room(text.size() * kMaxBytesPerUnit);
        char* o = start;
        const char16_t* p = text.data();
        const char16_t* const end = p + text.size();
        while (p < end) {
            const char16_t c = *p++;
            if (c < 0x80) {
                if (encode && kEntities.length[c] != 0) {
                    std::memcpy(o, kEntities.entity[c], kEntities.length[c]);
                    o += kEntities.length[c];
                } else {
                    *o++ = static_cast<char>(c);
                }
            } else if (c < 0x800) {
                o[0] = static_cast<char>(0xC0 | (c >> 6));
                o[1] = static_cast<char>(0x80 | (c & 0x3F));
                o += 2;
            } else {
                uint32_t cp = c;
                if (c >= 0xD800 && c <= 0xDFFF) {
                    // A pair gives its code point; a lone surrogate U+FFFD, as the system's encoder.
                    if (c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                        cp = 0x10000u + ((static_cast<uint32_t>(c) - 0xD800u) << 10) + (*p++ - 0xDC00u);
                    } else {
                        cp = 0xFFFD;
                    }
                }
                if (cp < 0x10000) {
                    o[0] = static_cast<char>(0xE0 | (cp >> 12));
                    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
                    o += 3;
                } else {
                    o[0] = static_cast<char>(0xF0 | (cp >> 18));
                    o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
                    o += 4;
                }
            }
        }
        m_used += static_cast<size_t>(o - start);
    }

private:
    char* Room(size_t n) {
        if (m_out.size() - m_used < n) m_out.resize(std::max(m_out.size() * 2, m_used + n));
        return m_out.data() + m_used;
    }

    std::string& m_out;
    size_t m_used = 0;
};

// The reference that stands for a white-space first character of an element's text.
std::string_view WhiteSpaceReference(char16_t c) {
    switch (c) {
        case u'\t':
            return "&#9;";
        case u'\n':
            return "&#10;";
        case u'\r':
            return "&#13;";
        default:
            return "&#32;";
    }
}

void WriteStartTag(const CXMLNode& node, CUTF8Output& out) {
    out.Byte('<');
    out.Units(node.GetName(), false);
    for (const XMLAttribute& attribute : node.GetAttributes()) {
        out.Byte(' ');
        out.Units(attribute.first, false);
        out.Ascii("=\"", 2);
        out.Units(attribute.second, true);
        out.Byte('"');
    }
    if (IsEmptyElement(node)) {
        out.Ascii("/>", 2);
    } else {
        out.Byte('>');
    }
}

void WriteEndTag(const CXMLNode& node, CUTF8Output& out) {
    std::u16string_view text = node.GetText();
    if (!text.empty() && xml_text::IsWhiteSpace(text.front())) {
        const std::string_view reference = WhiteSpaceReference(text.front());
        out.Ascii(reference.data(), reference.size());
        text.remove_prefix(1);
    }
    out.Units(text, true);
    out.Ascii("</", 2);
    out.Units(node.GetName(), false);
    out.Byte('>');
}

}  // namespace

size_t CXMLTree::GetTextLength() const {
    TRACE_FRAME("VT::TXL");
    int64_t iLoopIndex = 0;
    int64_t iTotalLength = 0;
    TRACE_VARIABLE("iLoopIndex", &iLoopIndex, tvtInt64);
    TRACE_VARIABLE("iTotalLength", &iTotalLength, tvtInt64);
    const CXMLNode* root = m_pRoot;
    if (!root) return 0;
    size_t total = m_bHasDeclaration ? kDeclarationLength : 0;
    Walk(
        root,
        [&](const CXMLNode& node) {
            total += OwnLength(node);
            ++iLoopIndex;
            iTotalLength = static_cast<int64_t>(total);
        },
        [](const CXMLNode&) {});
    return total;
}

bool CXMLTree::ToXML(std::u16string& out) const {
    TRACE_FRAME("VT::TXML");
    out.clear();
    const CXMLNode* root = m_pRoot;
    if (!root) return false;
    out.reserve(GetTextLength());
    if (m_bHasDeclaration) out.append(kDeclaration, kDeclarationLength);
    Walk(
        root, [&](const CXMLNode& node) { AppendStartTag(node, out); },
        [&](const CXMLNode& node) { AppendEndTag(node, out); });
    return true;
}

bool CXMLTree::ToUTF8XML(std::string& out) const {
    TRACE_FRAME("VT::TXML8");
    const CXMLNode* root = m_pRoot;
    if (!root) {
        out.clear();
        return false;
    }
    // The last text read or written is the best guess of this one's size; the buffer grows if not.
    const size_t hint = m_nSizeHint.load(std::memory_order_relaxed);
    CUTF8Output writer(out, hint + hint / 8 + 64);
    if (m_bHasDeclaration) writer.Ascii(kDeclarationUTF8, sizeof(kDeclarationUTF8) - 1);
    Walk(
        root, [&](const CXMLNode& node) { WriteStartTag(node, writer); },
        [&](const CXMLNode& node) { WriteEndTag(node, writer); });
    m_nSizeHint.store(writer.Finish(), std::memory_order_relaxed);
    return true;
}
