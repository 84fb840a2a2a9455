#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Sticky.h"
#include "foundation/XMLNamespace.h"
#include "foundation/XMLTree.h"

class CXMLElementRef;

// The owning holder of one XML document. Constructing it creates an empty tree; copies share the same
// tree (counted); the last holder to go deletes the tree and all its nodes. One thread at a time.
class CXMLElement {
public:
    CXMLElement();
    ~CXMLElement() = default;
    CXMLElement(const CXMLElement& other) = default;
    CXMLElement& operator=(const CXMLElement& other) = default;

    // Makes this holder's document a new empty one, as assigning CXMLElement() does: when no other
    // holder shares the tree, the tree is kept and emptied, so that its memory (nodes, attribute lists,
    // strings, names) serves the next document read into it; otherwise this holder lets go of the
    // tree, which stays whole for the others, and takes a new one. Handles into the old root are
    // invalid afterwards either way (as after LoadFromText).
    void Reset();

    // The root's handle, empty when the document has none.
    CXMLElementRef GetRoot() const;
    // Deletes any previous root subtree, makes a new root named `name` and declares `namespaceURI`
    // (null or empty: none) for its prefix. Returns the root's handle.
    CXMLElementRef CreateRoot(const char16_t* name, const char16_t* namespaceURI = nullptr);

    // Parses 16-bit XML text into this document (up to its end or its first NUL). The root's handle,
    // or the empty handle when the text is rejected (the previous root then stays).
    CXMLElementRef LoadFromTextW(const char16_t* text);
    CXMLElementRef LoadFromTextW(const std::u16string& text);
    // Converts UTF-8 text of `length` bytes to 16-bit text (decoding stops at the first malformed
    // sequence) and parses it. Root handle or empty.
    CXMLElementRef LoadFromText(const char* text, size_t length);
    CXMLElementRef LoadFromText(const std::string& text);
    // Reads and parses a file (see CXMLTree::LoadFile). Root handle or empty.
    CXMLElementRef LoadFromFile(const std::u16string& path);
    // Writes the document as a UTF-8 file with byte-order mark (see CXMLTree::SaveFile).
    bool SaveToFile(const std::u16string& path) const;

    // The document's text; false (out emptied) for a document without root.
    bool ToText(std::u16string& out) const;
    // The same text in UTF-8.
    bool ToUTF8Text(std::string& out) const;

    // The shared tree (never null).
    CXMLTree* GetTree() const { return m_pTree.Get(); }

private:
    CStickyPtr<CXMLTree> m_pTree;
};

// A one-pointer handle of one element, passed by value. It owns nothing: it is valid while the tree
// lives and the element has not been removed (replacing the root or removing a child invalidates the
// handles into that subtree). Every operation on the empty handle does nothing and reports false, 0 or
// the empty handle. Names are compared as exact 16-bit code units. One thread at a time.
//
// The namespace URI that element operations take is declared on the new element only when its prefix
// does not already resolve to that URI from there; attribute setters accept a URI and ignore it.
class CXMLElementRef {
public:
    CXMLElementRef() = default;
    explicit CXMLElementRef(CXMLNode* node) : m_pNode(node) {}

    bool IsValid() const { return m_pNode != nullptr; }
    void Clear() { m_pNode = nullptr; }
    CXMLNode* GetNode() const { return m_pNode; }
    bool operator==(const CXMLElementRef& other) const { return m_pNode == other.m_pNode; }

    // The qualified name; false (and `name` emptied) for the empty handle.
    bool GetName(std::u16string& name) const;

    // Navigation: empty when there is no such element.
    CXMLElementRef GetFirstChild() const;
    CXMLElementRef GetNextSibling() const;
    CXMLElementRef GetParent() const;
    // The first child whose qualified name equals `name` exactly.
    CXMLElementRef FindChild(std::u16string_view name) const;
    // The first child whose local name is `localName` and whose prefix resolves (from the child
    // upwards) to `namespaceURI`.
    CXMLElementRef FindChildNS(std::u16string_view localName, std::u16string_view namespaceURI) const;
    // FindChild; when nothing is found and `create` is set, AddChild(name, namespaceURI).
    CXMLElementRef GetChild(std::u16string_view name, const char16_t* namespaceURI, bool create) const;
    // Appends a new last child named `name` and declares `namespaceURI` on it when needed.
    CXMLElementRef AddChild(std::u16string_view name, const char16_t* namespaceURI = nullptr) const;
    // Removes and deletes every child named exactly `name`; returns how many.
    int32_t RemoveChildren(std::u16string_view name) const;
    // Removes and deletes the last child; false when there is none.
    bool RemoveLastChild() const;

    // The element's own text. Setters do nothing on the empty handle. Numbers are written as "%d",
    // "%lld" and "%g", booleans as "True"/"False"; 8-bit text is read as UTF-8.
    void SetText(const std::u16string& value) const;
    void SetText(const char16_t* value) const;
    void SetText(const std::string& utf8) const;
    void SetText(const char* utf8) const;
    void SetText(int32_t value) const;
    void SetText(int64_t value) const;
    void SetText(long long value) const { SetText(static_cast<int64_t>(value)); }
    void SetText(bool value) const;
    void SetText(double value) const;

    // Getters: false on the empty handle, the output untouched. Otherwise true, also for an empty or
    // non-numeric text (the conversion's result is stored: wcstol / _wcstoi64 / wcstod base-10
    // semantics; a boolean is true when the text begins with 'T', 't', 'Y' or 'y').
    bool GetText(std::u16string& value) const;
    bool GetTextUTF8(std::string& value) const;
    bool GetTextInt(int32_t& value) const;
    bool GetTextInt64(int64_t& value) const;
    bool GetTextDouble(double& value) const;
    bool GetTextBool(bool& value) const;

    // Attributes, by exact qualified name ("qvx:Name"). Setters insert or replace; the URI is accepted
    // and not used (no declaration is made for a prefixed attribute name).
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, const std::u16string& value) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, const char16_t* value) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, const std::string& utf8) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, const char* utf8) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, int32_t value) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, int64_t value) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, long long value) const {
        SetAttribute(name, namespaceURI, static_cast<int64_t>(value));
    }
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, bool value) const;
    void SetAttribute(std::u16string_view name, const char16_t* namespaceURI, double value) const;

    // Attribute getters: false when the handle is empty or the attribute is absent (output untouched);
    // conversions as for the text getters.
    bool GetAttribute(std::u16string_view name, std::u16string& value) const;
    bool GetAttributeUTF8(std::u16string_view name, std::string& value) const;
    bool GetAttributeInt(std::u16string_view name, int32_t& value) const;
    bool GetAttributeInt64(std::u16string_view name, int64_t& value) const;
    bool GetAttributeDouble(std::u16string_view name, double& value) const;
    bool GetAttributeBool(std::u16string_view name, bool& value) const;

    // Appends ` name="value"` (value entity-encoded) for every attribute in name order, leaving out the
    // namespace declarations. False for the empty handle.
    bool GetAttributesText(std::u16string& out) const;
    // Parses attribute text of that form (`a="1" b='2'`) into the element's attributes; an attribute
    // already present keeps its value. False for the empty handle or malformed text, and then nothing
    // is changed.
    bool SetAttributesFromText(std::u16string_view text) const;

private:
    CXMLNode* m_pNode = nullptr;
};
