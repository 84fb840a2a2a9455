/*
 * Collects a message text and its named values and renders them either as one display line or as
 * an XML document. The AddParameter overloads turn their values into text and pass it to
 * AddParameterText, which stores it in one flat string with a list of lengths. BuildDocument makes
 * the tree from that storage at the first GetDocument or GetRoot. From then on new parameters go
 * to both places, and AppendText renders the tree instead of the flat string. FormatXMLMessageText
 * does that rendering and accepts any element handle.
 */
#include "foundation/XMLLogMessage.h"

#include <string_view>
#include <vector>

#include "foundation/TextFormat.h"
#include "foundation/Utf8.h"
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
    // The characters between two that need escaping go in one append.
    size_t plain = 0;
    // `plain` marks the start of the run not yet copied. For "a", line feed, "b", the hit at index
    // 1 appends "a", moves `plain` to 2 and writes "\x0A"; the append after the loop adds "b".
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool bControl = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!bControl && c != 0x2028 && c != 0x2029) continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (bControl) {
            // Two digits are enough, as control characters end at 0x9F. The array has no
            // terminating NUL, so the append must give the length.
            const char16_t escape[] = {u'\\', u'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
            out.append(escape, 4);
        } else {
            out += c == 0x2028 ? u"\\u2028" : u"\\u2029";
        }
    }
    out.append(text.substr(plain));
}

// One parameter as a record's line shows it: ` name="value"`, both escaped.
void AppendParameterText(std::u16string& out, std::u16string_view name, std::u16string_view value) {
    out += u' ';
    AppendEscaped(out, name);
    out += u"=\"";
    AppendEscaped(out, value);
    out += u'"';
}

}  // namespace

CXMLLogMessage::CXMLLogMessage(const char16_t* text)
    : CXMLLogMessage(text != nullptr ? std::u16string(text) : std::u16string()) {}

CXMLLogMessage::CXMLLogMessage(const std::u16string& text) : m_strings(text), m_nTextLength(text.size()) {}

void CXMLLogMessage::AddParameterText(const char16_t* name, std::u16string_view value) {
    TRACE_FRAME("XLM::AP");
    const std::u16string_view nameText = name != nullptr ? name : u"";
    m_strings.append(nameText);
    m_strings.append(value);
    m_parameters.emplace_back(nameText.size(), value.size());
    // BuildDocument fills the tree only once, so a parameter that comes later must be added to it
    // here.
    if (m_bBuilt) AddParameterElement(nameText, value);
}

// Needs a valid m_root, which BuildDocument sets before it calls this for the stored parameters.
void CXMLLogMessage::AddParameterElement(std::u16string_view name, std::u16string_view value) const {
    CXMLElementRef parameter = m_root.AddChild(kParameterElement, kQvxNamespaceURI);
    parameter.SetAttribute(kNameAttribute, kQvxNamespaceURI, std::u16string(name));
    parameter.SetAttribute(kValueAttribute, kQvxNamespaceURI, std::u16string(value));
}

// Walks m_strings by the stored lengths. With text "Hi" and parameter Port=80 the string is
// "HiPort80" and the lengths are (4, 2): the offset starts at 2, the name is at 2 and the value at
// 6. The views point into m_strings, so `visit` must not append to it.
template <class Visit>
void CXMLLogMessage::ForEachParameter(Visit visit) const {
    const std::u16string_view strings = m_strings;
    size_t offset = m_nTextLength;
    for (const auto& [nameLength, valueLength] : m_parameters) {
        visit(strings.substr(offset, nameLength), strings.substr(offset + nameLength, valueLength));
        offset += nameLength + valueLength;
    }
}

// Every overload turns the value into the text the document's attribute setter of its type would
// store.
void CXMLLogMessage::AddParameter(const char16_t* name, int32_t value) { AddParameterText(name, IntToWString(value)); }

void CXMLLogMessage::AddParameter(const char16_t* name, uint32_t value) {
    // Widened to 64 bits so that values above the signed 32-bit range stay positive: 4294967295 is
    // not written as -1.
    AddParameterText(name, Int64ToWString(static_cast<int64_t>(value)));
}

void CXMLLogMessage::AddParameter(const char16_t* name, int64_t value) {
    AddParameterText(name, Int64ToWString(value));
}

void CXMLLogMessage::AddParameter(const char16_t* name, bool value) { AddParameterText(name, BoolToWString(value)); }

void CXMLLogMessage::AddParameter(const char16_t* name, const char* utf8) {
    // The converted string is a temporary that lives until the call returns; AddParameterText
    // copies it before that.
    AddParameterText(name, utf8 != nullptr ? UTF8ToWide(utf8, std::char_traits<char>::length(utf8)) : u"");
}

void CXMLLogMessage::AddParameter(const char16_t* name, const std::string& utf8) {
    AddParameterText(name, UTF8ToWide(utf8));
}

void CXMLLogMessage::AddParameter(const char16_t* name, const char16_t* value) {
    AddParameterText(name, value != nullptr ? value : u"");
}

void CXMLLogMessage::AddParameter(const char16_t* name, const std::u16string& value) { AddParameterText(name, value); }

// Pointers to other object types, such as int*, also land here: overload resolution ranks the
// conversion to const void* above the one to bool.
void CXMLLogMessage::AddParameter(const char16_t* name, const void* pointer) {
    AddParameterText(name, UInt64ToHexWString(reinterpret_cast<uintptr_t>(pointer)));
}

void CXMLLogMessage::BuildDocument() const {
    if (m_bBuilt) return;
    TRACE_FRAME("XLM::BD");
    m_bBuilt = true;
    // The root declares the namespace, so the parameter elements below it find the prefix already
    // bound and do not declare it again.
    m_root = m_document.emplace().CreateRoot(kMessageElement, kQvxNamespaceURI);
    m_root.SetAttribute(kTextAttribute, kQvxNamespaceURI, m_strings.substr(0, m_nTextLength));
    ForEachParameter([this](std::u16string_view name, std::u16string_view value) {
        AddParameterElement(name, value);
    });
}

const CXMLElement& CXMLLogMessage::GetDocument() const {
    BuildDocument();
    return *m_document;
}

CXMLElementRef CXMLLogMessage::GetRoot() const {
    BuildDocument();
    return m_root;
}

void CXMLLogMessage::AppendText(std::u16string& text, const char16_t* separator) const {
    TRACE_FRAME("XLM::AT");
    // A document handed out may have been changed: it is the record then.
    if (m_bBuilt) {
        FormatXMLMessageText(m_root, text, separator);
        return;
    }
    AppendEscaped(text, std::u16string_view(m_strings).substr(0, m_nTextLength));
    ForEachParameter([&text](std::u16string_view name, std::u16string_view value) {
        AppendParameterText(text, name, value);
    });
    if (separator != nullptr) text += separator;
}

void CXMLLogMessage::Log(IXMLLogger* logger, int32_t level) const {
    TRACE_FRAME("XLM::Log");
    if (logger != nullptr) logger->WriteLog(level, *this);
}

void LogXMLText(IXMLLogger* logger, int32_t level, const char16_t* text) {
    TRACE_FRAME("XLM::LXT");
    // Tested before the record is built, so that a null logger costs no copy of the text.
    if (logger == nullptr) return;
    CXMLLogMessage message(text);
    message.Log(logger, level);
}

void LogXMLTextIfLevel(IXMLLogger* logger, int32_t level, const char16_t* text) {
    TRACE_FRAME("XLM::LXTIL");
    // Also false for a null logger. With a threshold of 2, a text of level 1 is dropped and one of
    // level 2 is logged.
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
        // Copied, not referenced: pop_back destroys the entry.
        const CXMLElementRef current = pending.back();
        pending.pop_back();
        // An attribute that is present but empty counts as found, so the element's name is not
        // shown in its place.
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
            // GetAttribute leaves its output untouched when the attribute is absent. Without the
            // two clears, a parameter lacking a name would show its element name, and one lacking
            // a value could repeat the value of an earlier one.
            name.clear();
            child.GetAttribute(kNameAttribute, name);
            value.clear();
            child.GetAttribute(kValueAttribute, value);
            AppendParameterText(text, name, value);
        }
        text += lineEnd;
        // Pushed in reverse so that the first child is popped first. For children A and B the
        // stack ends in B, A: A is rendered, then everything below A, then B.
        pending.insert(pending.end(), others.rbegin(), others.rend());
    }
}
