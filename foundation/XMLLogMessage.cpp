#include "foundation/XMLLogMessage.h"

#include <string_view>
#include <vector>

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"

namespace {

constexpr char16_t kMessageElement[] = u"qvx:Message";
constexpr char16_t kParameterElement[] = u"qvx:Parameter";
constexpr char16_t kTextAttribute[] = u"qvx:Text";
constexpr char16_t kNameAttribute[] = u"qvx:Name";
constexpr char16_t kValueAttribute[] = u"qvx:Value";

// Appends `text` with every character that could end or rewrite a rendered line escaped: C0 and C1
// control characters and DEL as "\xNN", the Unicode line and paragraph separators as "\uNNNN". Texts
// in records often come from the network (a URL, a header, a peer's name): this keeps each record on
// its own line, whatever a peer sends.
void AppendEscaped(std::u16string& out, std::u16string_view text) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (const char16_t c : text) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += u"\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else if (c == 0x2028 || c == 0x2029) {
            out += c == 0x2028 ? u"\\u2028" : u"\\u2029";
        } else {
            out += c;
        }
    }
}

}  // namespace

CXMLLogMessage::CXMLLogMessage(const char16_t* text)
    : CXMLLogMessage(text != nullptr ? std::u16string(text) : std::u16string()) {}

CXMLLogMessage::CXMLLogMessage(const std::u16string& text) {
    TRACE_FRAME("XLM::XLM");
    m_root = m_document.CreateRoot(kMessageElement, kQvxNamespaceURI);
    m_root.SetAttribute(kTextAttribute, kQvxNamespaceURI, text);
}

// Every overload appends one parameter element and sets its value through the element setter of the
// value's type, which does the conversion.
#define QVX_ADD_PARAMETER_BODY(valueExpr)                                             \
    TRACE_FRAME("XLM::AP");                                                           \
    CXMLElementRef parameter = m_root.AddChild(kParameterElement, kQvxNamespaceURI);  \
    parameter.SetAttribute(kNameAttribute, kQvxNamespaceURI, name != nullptr ? name : u""); \
    parameter.SetAttribute(kValueAttribute, kQvxNamespaceURI, valueExpr)

void CXMLLogMessage::AddParameter(const char16_t* name, int32_t value) { QVX_ADD_PARAMETER_BODY(value); }

void CXMLLogMessage::AddParameter(const char16_t* name, uint32_t value) {
    QVX_ADD_PARAMETER_BODY(static_cast<int64_t>(value));
}

void CXMLLogMessage::AddParameter(const char16_t* name, int64_t value) { QVX_ADD_PARAMETER_BODY(value); }

void CXMLLogMessage::AddParameter(const char16_t* name, bool value) { QVX_ADD_PARAMETER_BODY(value); }

void CXMLLogMessage::AddParameter(const char16_t* name, const char* utf8) {
    QVX_ADD_PARAMETER_BODY(utf8 != nullptr ? utf8 : "");
}

void CXMLLogMessage::AddParameter(const char16_t* name, const std::string& utf8) { QVX_ADD_PARAMETER_BODY(utf8); }

void CXMLLogMessage::AddParameter(const char16_t* name, const char16_t* value) {
    QVX_ADD_PARAMETER_BODY(value != nullptr ? value : u"");
}

void CXMLLogMessage::AddParameter(const char16_t* name, const std::u16string& value) {
    QVX_ADD_PARAMETER_BODY(value);
}

void CXMLLogMessage::AddParameter(const char16_t* name, const void* pointer) {
    QVX_ADD_PARAMETER_BODY(UInt64ToHexWString(reinterpret_cast<uintptr_t>(pointer)));
}

#undef QVX_ADD_PARAMETER_BODY

void CXMLLogMessage::Log(IXMLLogger* logger, int32_t level) const {
    TRACE_FRAME("XLM::Log");
    if (logger != nullptr) logger->WriteLog(level, *this);
}

void LogXMLText(IXMLLogger* logger, int32_t level, const char16_t* text) {
    TRACE_FRAME("XLM::LXT");
    if (logger == nullptr) return;
    CXMLLogMessage message(text);
    message.Log(logger, level);
}

void LogXMLTextIfLevel(IXMLLogger* logger, int32_t level, const char16_t* text) {
    TRACE_FRAME("XLM::LXTIL");
    if (IsLogLevelEnabled(logger, level)) LogXMLText(logger, level, text);
}

void FormatXMLMessageText(CXMLElementRef element, std::u16string& text, const char16_t* separator) {
    TRACE_FRAME("XLM::FXMT");
    const std::u16string_view lineEnd = separator != nullptr ? separator : u"";
    // Elements still to render, the next one last: popping gives the same order as rendering each
    // element's other children right after its own line.
    std::vector<CXMLElementRef> pending;
    if (element.IsValid()) pending.push_back(element);
    std::u16string name;
    std::u16string value;
    std::vector<CXMLElementRef> others;
    while (!pending.empty()) {
        const CXMLElementRef current = pending.back();
        pending.pop_back();
        if (current.GetAttribute(kTextAttribute, value)) {
            AppendEscaped(text, value);
        } else if (current.GetName(name) && name != kMessageElement) {
            AppendEscaped(text, name);
        }
        others.clear();
        for (CXMLElementRef child = current.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
            child.GetName(name);
            if (name != kParameterElement) {
                others.push_back(child);
                continue;
            }
            text += u' ';
            value.clear();
            child.GetAttribute(kNameAttribute, value);
            AppendEscaped(text, value);
            text += u"=\"";
            value.clear();
            child.GetAttribute(kValueAttribute, value);
            AppendEscaped(text, value);
            text += u'"';
        }
        text += lineEnd;
        pending.insert(pending.end(), others.rbegin(), others.rend());
    }
}
