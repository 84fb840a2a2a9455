/*
 * Puts two layers over an XML tree: CXMLElement holds the tree and loads, saves or resets it, and
 * CXMLElementRef wraps one node pointer and forwards to the node. A reference may be null, and the
 * methods test for that, so look-ups can be chained through an absent element and checked once at
 * the end. On a null reference setters do nothing and the text and attribute getters return false
 * with their output unchanged. Values are kept as UTF-16 text: setters format into it and getters
 * parse out of it.
 */
#include "foundation/XMLElement.h"

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLText.h"

// ---- CXMLElement ----

CXMLElement::CXMLElement() : m_pTree(CXMLTree::Create()) {}

// Empties the document for this holder only. A tree that others also hold is left to them and
// replaced here by a new one; an unshared tree is reused.
void CXMLElement::Reset() {
    // AddRef returns the count it made: 2 means this holder's reference was the only one.
    const bool shared = m_pTree->AddRef() != 2;
    // Balances the AddRef above, which was made only to learn the count.
    m_pTree->Release();
    if (shared) {
        m_pTree = CXMLTree::Create();
        return;
    }
    m_pTree->DeleteRoot();
    // The tree object lives on in this branch, so its declaration flag is cleared together with
    // the root.
    m_pTree->SetHasDeclaration(false);
}

CXMLElementRef CXMLElement::GetRoot() const { return CXMLElementRef(m_pTree->GetRoot()); }

CXMLElementRef CXMLElement::CreateRoot(const char16_t* name, const char16_t* namespaceURI) {
    // A u16string_view must not be built from a null pointer, so a null name becomes an empty one.
    CXMLNode* root = m_pTree->CreateRoot(name ? std::u16string_view(name) : std::u16string_view());
    root->DeclareNamespace(namespaceURI);
    return CXMLElementRef(root);
}

CXMLElementRef CXMLElement::LoadFromTextW(const char16_t* text) {
    TRACE_FRAME("EXML::LFTW");
    TRACE_VARIABLE("wszText", &text, tvtWString);
    // A failed parse is reported as an invalid reference, so callers test the returned element
    // instead of a status.
    if (!m_pTree->FromXML(text)) return CXMLElementRef();
    return GetRoot();
}

CXMLElementRef CXMLElement::LoadFromTextW(const std::u16string& text) {
    TRACE_FRAME("EXML::LFTW");
    // The trace macro is given the address of a pointer, and the result of c_str() has no address
    // until it is stored in a variable.
    const char16_t* wszText = text.c_str();
    TRACE_VARIABLE("wszText", &wszText, tvtWString);
    // The length goes along, so text with an embedded NUL is passed on whole; the pointer overload
    // has only the terminator to go by.
    if (!m_pTree->FromXML(text.data(), text.size())) return CXMLElementRef();
    return GetRoot();
}

CXMLElementRef CXMLElement::LoadFromText(const char* text, size_t length) {
    TRACE_FRAME("EXML::LFT");
    TRACE_VARIABLE("szText", &text, tvtString);
    // The trace reads the value through its address as tvtInt64, so the length is first put into a
    // variable that is 64 bits wide on every platform.
    const int64_t iTextLength = static_cast<int64_t>(length);
    TRACE_VARIABLE("iTextLength", &iTextLength, tvtInt64);
    if (!text) return CXMLElementRef();
    if (!m_pTree->FromUTF8XML(text, length)) return CXMLElementRef();
    return GetRoot();
}

// data() of a std::string is not null, so an empty string does reach the parser, unlike a null
// pointer, which is turned away before it.
CXMLElementRef CXMLElement::LoadFromText(const std::string& text) { return LoadFromText(text.data(), text.size()); }

CXMLElementRef CXMLElement::LoadFromFile(const std::u16string& path) {
    if (!m_pTree->LoadFile(path)) return CXMLElementRef();
    return GetRoot();
}

bool CXMLElement::SaveToFile(const std::u16string& path) const {
    TRACE_FRAME("EXML::STF");
    return m_pTree->SaveFile(path);
}

bool CXMLElement::ToText(std::u16string& out) const { return m_pTree->ToXML(out); }

bool CXMLElement::ToUTF8Text(std::string& out) const { return m_pTree->ToUTF8XML(out); }

// ---- CXMLElementRef: navigation and structure ----

bool CXMLElementRef::GetName(std::u16string& name) const {
    // Unlike the text and attribute getters, this one clears the output on a null reference, so no
    // earlier name stays in it.
    if (!m_pNode) {
        name.clear();
        return false;
    }
    name = m_pNode->GetName();
    return true;
}

CXMLElementRef CXMLElementRef::GetFirstChild() const {
    return CXMLElementRef(m_pNode ? m_pNode->GetChild(0) : nullptr);
}

CXMLElementRef CXMLElementRef::GetNextSibling() const {
    return CXMLElementRef(m_pNode ? m_pNode->GetNextSibling() : nullptr);
}

CXMLElementRef CXMLElementRef::GetParent() const { return CXMLElementRef(m_pNode ? m_pNode->GetParent() : nullptr); }

CXMLElementRef CXMLElementRef::FindChild(std::u16string_view name) const {
    return CXMLElementRef(m_pNode ? m_pNode->FindChild(name) : nullptr);
}

// Matches by local name and namespace, whatever the prefix: a child a:item and a child b:item both
// match "item" if their prefixes resolve to the same URI. The first match in document order is
// returned.
CXMLElementRef CXMLElementRef::FindChildNS(std::u16string_view localName, std::u16string_view namespaceURI) const {
    if (!m_pNode) return CXMLElementRef();
    for (CXMLNode* child = m_pNode->GetFirstChild(); child; child = child->GetNextSibling()) {
        if (CXMLNode::LocalNameOf(child->GetName()) != localName) continue;
        // Resolution starts at the child, not at this node, because an element's own xmlns
        // declarations apply to its own name.
        const std::u16string* uri = child->ResolvePrefix(CXMLNode::PrefixOf(child->GetName()));
        // A prefix that resolves to nothing gives null and does not match, not even when
        // namespaceURI is empty.
        if (uri && *uri == namespaceURI) return CXMLElementRef(child);
    }
    return CXMLElementRef();
}

// Looks up by name alone. namespaceURI matters only when a child is created, so an existing child
// of that name is returned whatever its namespace. On a null reference the result is invalid even
// with `create` set.
CXMLElementRef CXMLElementRef::GetChild(std::u16string_view name, const char16_t* namespaceURI, bool create) const {
    CXMLElementRef found = FindChild(name);
    if (found.IsValid() || !create) return found;
    return AddChild(name, namespaceURI);
}

CXMLElementRef CXMLElementRef::AddChild(std::u16string_view name, const char16_t* namespaceURI) const {
    if (!m_pNode) return CXMLElementRef();
    CXMLNode* child = m_pNode->AppendChild(name);
    child->DeclareNamespace(namespaceURI);
    return CXMLElementRef(child);
}

int32_t CXMLElementRef::RemoveChildren(std::u16string_view name) const {
    return m_pNode ? m_pNode->RemoveChildren(name) : 0;
}

bool CXMLElementRef::RemoveLastChild() const { return m_pNode && m_pNode->RemoveLastChild(); }

// ---- text ----

void CXMLElementRef::SetText(const std::u16string& value) const {
    if (m_pNode) m_pNode->MutableText() = value;
}
void CXMLElementRef::SetText(const char16_t* value) const {
    // Null sets an empty text; it does not leave the old one in place.
    if (m_pNode) m_pNode->MutableText() = value ? value : u"";
}
void CXMLElementRef::SetText(const std::string& utf8) const {
    // UTF8ToWide stops at the first malformed byte, so the node then gets just the text before it
    // and the caller is not told.
    if (m_pNode) m_pNode->MutableText() = UTF8ToWide(utf8);
}
// The pointer overloads have to stay: without them a string literal would convert to bool in
// preference to a string class and be stored through the bool overload.
void CXMLElementRef::SetText(const char* utf8) const {
    if (m_pNode) m_pNode->MutableText() = utf8 ? UTF8ToWide(utf8, std::char_traits<char>::length(utf8)) : u"";
}
void CXMLElementRef::SetText(int32_t value) const {
    if (m_pNode) m_pNode->MutableText() = IntToWString(value);
}
void CXMLElementRef::SetText(int64_t value) const {
    if (m_pNode) m_pNode->MutableText() = Int64ToWString(value);
}
void CXMLElementRef::SetText(bool value) const {
    if (m_pNode) m_pNode->MutableText() = BoolToWString(value);
}
void CXMLElementRef::SetText(double value) const {
    if (m_pNode) m_pNode->MutableText() = DoubleToWString(value);
}

bool CXMLElementRef::GetText(std::u16string& value) const {
    if (!m_pNode) return false;
    // An element with empty text still returns true; false means there is no element.
    value = m_pNode->GetText();
    return true;
}
bool CXMLElementRef::GetTextUTF8(std::string& value) const {
    if (!m_pNode) return false;
    value = WideToUTF8(m_pNode->GetText());
    return true;
}
bool CXMLElementRef::GetTextInt(int32_t& value) const {
    if (!m_pNode) return false;
    // True says that the element exists, not that its text is a number. Whatever StringToInt makes
    // of other text is handed on, and the other typed getters follow the same rule.
    value = StringToInt(m_pNode->GetText());
    return true;
}
bool CXMLElementRef::GetTextInt64(int64_t& value) const {
    if (!m_pNode) return false;
    value = WStringToInt64(m_pNode->GetText());
    return true;
}
bool CXMLElementRef::GetTextDouble(double& value) const {
    if (!m_pNode) return false;
    value = WStringToDouble(m_pNode->GetText());
    return true;
}
bool CXMLElementRef::GetTextBool(bool& value) const {
    if (!m_pNode) return false;
    value = WStringToBool(m_pNode->GetText());
    return true;
}

// ---- attributes ----

void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, const std::u16string& value) const {
    // The unnamed second parameter, here and in the other overloads, is accepted but not used: the
    // attribute is set under `name` exactly as given, with any prefix it contains.
    if (m_pNode) m_pNode->SetAttribute(name, value);
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, const char16_t* value) const {
    // Null passes an empty value to the node, so the call still sets the attribute.
    if (m_pNode) m_pNode->SetAttribute(name, value ? std::u16string(value) : std::u16string());
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, const std::string& utf8) const {
    // Malformed UTF-8 shortens the value in the same way as in SetText.
    if (m_pNode) m_pNode->SetAttribute(name, UTF8ToWide(utf8));
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, const char* utf8) const {
    if (m_pNode)
        m_pNode->SetAttribute(name, utf8 ? UTF8ToWide(utf8, std::char_traits<char>::length(utf8)) : std::u16string());
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, int32_t value) const {
    if (m_pNode) m_pNode->SetAttribute(name, IntToWString(value));
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, int64_t value) const {
    if (m_pNode) m_pNode->SetAttribute(name, Int64ToWString(value));
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, bool value) const {
    if (m_pNode) m_pNode->SetAttribute(name, BoolToWString(value));
}
void CXMLElementRef::SetAttribute(std::u16string_view name, const char16_t*, double value) const {
    if (m_pNode) m_pNode->SetAttribute(name, DoubleToWString(value));
}

bool CXMLElementRef::GetAttribute(std::u16string_view name, std::u16string& value) const {
    // One null covers both a null reference and a missing attribute, so the test below serves for
    // both. An attribute present with an empty value counts as found.
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    value = *found;
    return true;
}
bool CXMLElementRef::GetAttributeUTF8(std::u16string_view name, std::string& value) const {
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    value = WideToUTF8(*found);
    return true;
}
bool CXMLElementRef::GetAttributeInt(std::u16string_view name, int32_t& value) const {
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    // `value` is overwritten whenever the attribute exists, numeric or not, so a default put there
    // beforehand survives only when the attribute is missing.
    value = StringToInt(*found);
    return true;
}
bool CXMLElementRef::GetAttributeInt64(std::u16string_view name, int64_t& value) const {
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    value = WStringToInt64(*found);
    return true;
}
bool CXMLElementRef::GetAttributeDouble(std::u16string_view name, double& value) const {
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    value = WStringToDouble(*found);
    return true;
}
bool CXMLElementRef::GetAttributeBool(std::u16string_view name, bool& value) const {
    const std::u16string* found = m_pNode ? m_pNode->FindAttribute(name) : nullptr;
    if (!found) return false;
    value = WStringToBool(*found);
    return true;
}

// Appends to `out` without clearing it. Each attribute brings its own leading blank, as in ` a="1"
// b="2"`, so the result can directly follow an element name.
bool CXMLElementRef::GetAttributesText(std::u16string& out) const {
    if (!m_pNode) return false;
    for (const XMLAttribute& attribute : m_pNode->GetAttributes()) {
        const std::u16string& name = attribute.first;
        // Leaves out namespace declarations, both the default one and the prefixed ones. The colon
        // matters: "xmlns:a" is skipped, but an ordinary name such as "xmlnsx" is written. A name
        // shorter than six characters simply compares unequal.
        if (name == u"xmlns" || name.compare(0, 6, u"xmlns:") == 0) continue;
        out += u' ';
        out += name;
        out += u"=\"";
        // The value is encoded because it is placed between double quotes; the name is written as
        // stored.
        xml_text::AppendEncoded(attribute.second, out);
        out += u'"';
    }
    return true;
}

// Works in two stages, parsing the whole text and then inserting. Insertion only adds names that
// are absent, so an attribute the element already has keeps its value despite the method's name.
bool CXMLElementRef::SetAttributesFromText(std::u16string_view text) const {
    if (!m_pNode) return false;
    // Parse into a scratch list first so malformed text changes nothing.
    std::vector<XMLAttribute> scratch;
    // ParseAttributes moves `pos` forward as it reads, and the comparison with `end` after it
    // relies on that to see whether the whole text was used.
    const char16_t* pos = text.data();
    const char16_t* end = text.data() + text.size();
    if (!xml_text::ParseAttributes(pos, end, 0, true, scratch)) return false;
    // Only the end of the text may end the list here: a '/' or '>' would be left over.
    if (pos != end) return false;
    // In text order, so the first value of a repeated name is the one inserted.
    for (XMLAttribute& attribute : scratch)
        m_pNode->InsertAttributeIfAbsent(attribute.first, std::move(attribute.second));
    return true;
}
