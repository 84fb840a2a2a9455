// The reader of the XML text form: CXMLTree::FromXML.
//
// A small, tolerant reader of what the writer produces, plus processing instructions. It keeps one
// pointer to the open element instead of recursing, so nesting depth costs heap, never stack; it never
// reads at or past the end of the text; the tree it builds grows linearly with the text.
// Not recognised: comments, document type declarations and CDATA ("<!" starts an element name).

#include <algorithm>
#include <memory>

#include "foundation/TraceFrame.h"
#include "foundation/XMLText.h"
#include "foundation/XMLTree.h"

namespace {

inline bool IsNameTerminator(char16_t c) { return c == u'/' || c == u'>' || xml_text::IsWhiteSpace(c); }

inline const char16_t* ScanName(const char16_t* p, const char16_t* end) {
    while (p < end && !IsNameTerminator(*p)) ++p;
    return p;
}

}  // namespace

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
    const char16_t* p = text;

    std::unique_ptr<CXMLNode> top;  // the document element being built; deleted on any failure
    CXMLNode* current = nullptr;    // the open element, null outside the document element
    for (;;) {
        while (p < end && xml_text::IsWhiteSpace(*p)) ++p;
        if (p == end) break;

        if (*p != u'<') {
            // Character data: only inside an element, and only when a tag follows.
            if (!current) return false;
            const char16_t* lt = std::find(p, end, u'<');
            if (lt == end) return false;
            xml_text::AppendDecoded(p, lt, current->MutableText());
            p = lt;
            continue;
        }

        if (end - p < 2) return false;
        if (p[1] == u'?') {
            // Processing instruction "<?name attributes?>": attributes discarded, declaration noted.
            const char16_t* name = p + 2;
            const char16_t* q = ScanName(name, end);
            if (q == name) return false;
            CXMLNode discarded(std::u16string(), this, nullptr, 0);
            if (!xml_text::ParseAttributes(q, end, u'?', false, discarded)) return false;
            if (end - q < 2 || q[0] != u'?' || q[1] != u'>') return false;
            m_bHasDeclaration = true;
            p = q + 2;
        } else if (p[1] == u'/') {
            // End tag "</name>": no white space before '>', and it must close the open element.
            const char16_t* name = p + 2;
            const char16_t* q = ScanName(name, end);
            if (q == name || q == end || *q != u'>') return false;
            if (!current || current->GetName() != std::u16string_view(name, static_cast<size_t>(q - name)))
                return false;
            current = current->GetParent();
            p = q + 1;
        } else {
            // Start tag "<name attributes>" or "<name attributes/>".
            const char16_t* name = p + 1;
            const char16_t* q = ScanName(name, end);
            if (q == name) return false;
            CXMLNode* node;
            if (current) {
                node = current->AppendChild(std::u16string(name, q));
            } else {
                if (top) return false;  // a second top-level element
                top = std::make_unique<CXMLNode>(std::u16string(name, q), this, nullptr, 0);
                node = top.get();
            }
            if (!xml_text::ParseAttributes(q, end, 0, false, *node)) return false;
            if (*q == u'/') {
                if (end - q < 2 || q[1] != u'>') return false;
                p = q + 2;
            } else {
                current = node;  // *q is '>'
                p = q + 1;
            }
        }
    }
    if (!top || current) return false;
    m_pRoot = std::move(top);
    return true;
}
