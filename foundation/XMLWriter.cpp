// The writer of the XML text form: CXMLTree::ToXML and CXMLTree::GetTextLength.
//
// Form: '<' name, then for each attribute in name order ` name="encoded value"`; an element with
// neither children nor text ends with "/>"; otherwise '>' then the children, then the encoded text,
// then "</" name '>'. No white space is added anywhere. A tree read from text that had a processing
// instruction begins with the XML declaration.

#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/XMLText.h"
#include "foundation/XMLTree.h"

namespace {

constexpr char16_t kDeclaration[] = u"<?xml version='1.0' encoding='UTF-8'?>";
constexpr size_t kDeclarationLength = sizeof(kDeclaration) / sizeof(kDeclaration[0]) - 1;  // 38

inline bool IsEmptyElement(const CXMLNode& node) { return node.GetChildCount() == 0 && node.GetText().empty(); }

// The characters of one element's own tags, attributes and text (not its children's).
size_t OwnLength(const CXMLNode& node) {
    size_t length = 1 + node.GetName().size();
    for (const XMLAttribute& attribute : node.GetAttributes())
        length += attribute.first.size() + xml_text::EncodedLength(attribute.second) + 4;
    if (IsEmptyElement(node)) return length + 2;
    return length + 1 + node.GetName().size() + xml_text::ElementTextLength(node.GetText()) + 3;
}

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

}  // namespace

size_t CXMLTree::GetTextLength() const {
    TRACE_FRAME("VT::TXL");
    int64_t iLoopIndex = 0;
    int64_t iTotalLength = 0;
    TRACE_VARIABLE("iLoopIndex", &iLoopIndex, tvtInt64);
    TRACE_VARIABLE("iTotalLength", &iTotalLength, tvtInt64);
    const CXMLNode* root = m_pRoot.get();
    if (!root) return 0;
    size_t total = m_bHasDeclaration ? kDeclarationLength : 0;
    // The sum does not depend on the order: walk every node once with an explicit work list.
    std::vector<const CXMLNode*> pending{root};
    while (!pending.empty()) {
        const CXMLNode* node = pending.back();
        pending.pop_back();
        total += OwnLength(*node);
        for (size_t i = node->GetChildCount(); i-- > 0;) pending.push_back(node->GetChild(i));
        ++iLoopIndex;
        iTotalLength = static_cast<int64_t>(total);
    }
    return total;
}

bool CXMLTree::ToXML(std::u16string& out) const {
    TRACE_FRAME("VT::TXML");
    out.clear();
    const CXMLNode* root = m_pRoot.get();
    if (!root) return false;
    out.reserve(GetTextLength());
    if (m_bHasDeclaration) out.append(kDeclaration, kDeclarationLength);

    // Each entry is an open element and the index of its next child to write.
    struct SOpen {
        const CXMLNode* node;
        size_t nextChild;
    };
    std::vector<SOpen> open;
    AppendStartTag(*root, out);
    if (!IsEmptyElement(*root)) open.push_back({root, 0});
    while (!open.empty()) {
        SOpen& top = open.back();
        if (top.nextChild < top.node->GetChildCount()) {
            const CXMLNode* child = top.node->GetChild(top.nextChild++);
            AppendStartTag(*child, out);
            if (!IsEmptyElement(*child)) open.push_back({child, 0});  // `top` may dangle from here
        } else {
            AppendEndTag(*top.node, out);
            open.pop_back();
        }
    }
    return true;
}
