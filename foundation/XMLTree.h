#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Sticky.h"

// The in-memory XML document: a counted CXMLTree owning a tree of CXMLNode elements. Element names are
// qualified names taken literally ("qvx:Message"); namespaces are resolved only on request, through the
// "xmlns" / "xmlns:<prefix>" attributes, which are kept as ordinary attributes.
//
// Thread-safety: none inside. A tree, its nodes and every handle into it are used by one thread at a
// time; owners that share a tree across threads guard it with their own lock.

class CXMLTree;
class CXMLStore;

// One attribute: (qualified name, value).
using XMLAttribute = std::pair<std::u16string, std::u16string>;

// One element. Owned by its tree: nodes live in the tree's node store and are deleted with their
// subtree when their parent removes them, when the root is replaced, or with the tree (a deleted
// node's memory serves the store's next nodes). Element names are kept once per document (every
// "qvx:Device" element refers to the same string). Children form a linked list; walking them in order
// by index or by sibling costs O(1) a step. Subtrees of any depth are deleted without recursion.
class CXMLNode {
public:
    CXMLNode(const CXMLNode&) = delete;
    CXMLNode& operator=(const CXMLNode&) = delete;

    const std::u16string& GetName() const { return *m_pName; }
    CXMLTree* GetTree() const { return m_pTree; }
    // The parent element; null for the root.
    CXMLNode* GetParent() const { return m_pParent; }
    // Position in the parent's children (0 for the root).
    int32_t GetIndex() const { return m_iIndex; }

    // The element's character data (all text pieces joined).
    const std::u16string& GetText() const { return m_strText; }
    std::u16string& MutableText() { return m_strText; }

    // Attributes in ascending order of their names (plain 16-bit code-unit comparison).
    const std::vector<XMLAttribute>& GetAttributes() const { return m_attributes; }
    // The value of the attribute `name`, or null when absent. The pointer is valid until the
    // attributes change.
    const std::u16string* FindAttribute(std::u16string_view name) const;
    // Inserts the attribute or replaces its value.
    void SetAttribute(std::u16string_view name, std::u16string value);
    // Inserts the attribute unless one of that name exists (the first value stays). Returns whether
    // it was inserted.
    bool InsertAttributeIfAbsent(std::u16string_view name, std::u16string value);
    // Appends an attribute without keeping the order; `FinishAppendedAttributes` must follow before any
    // lookup. Used by the parser so that a tag with many attributes costs O(n log n), not O(n^2).
    void AppendAttributeUnordered(std::u16string name, std::u16string value);
    // Sorts appended attributes and drops later duplicates, keeping the first value of each name.
    void FinishAppendedAttributes();

    size_t GetChildCount() const { return m_nChildren; }
    // The child at `i`, or null when out of range. O(1) for the first, the last and the child after
    // the one reached last (the usual walk by index); O(i) otherwise.
    CXMLNode* GetChild(size_t i) const;
    // The first child named exactly `name`, or null.
    CXMLNode* FindChild(std::u16string_view name) const;
    // The first and the last child, null without children.
    CXMLNode* GetFirstChild() const { return m_pFirstChild; }
    CXMLNode* GetLastChild() const { return m_pLastChild; }
    // The next child of the parent, or null for the last child and for the root.
    CXMLNode* GetNextSibling() const { return m_pNextSibling; }

    // Appends a new last child named `name` and returns it (owned by the tree, under this node).
    CXMLNode* AppendChild(std::u16string_view name);
    // Removes and deletes every child named exactly `name`; the others keep their order and are
    // renumbered. Returns how many were removed.
    int32_t RemoveChildren(std::u16string_view name);
    // Removes and deletes the last child; false when there is none.
    bool RemoveLastChild();

    // The namespace URI that `prefix` resolves to, looking at this node and then its ancestors
    // ("xmlns" for an empty prefix, "xmlns:" + prefix otherwise; a trailing ':' of the prefix is
    // ignored). Null when the prefix is not declared.
    const std::u16string* ResolvePrefix(std::u16string_view prefix) const;
    // Declares `uri` for the prefix of this node's name, unless the prefix already resolves to it
    // from here. Nothing happens for a null or empty URI.
    void DeclareNamespace(const char16_t* uri);

    // The prefix of a qualified name (before its first ':'; empty without ':') and its local name
    // (after the first ':'; the whole name without ':').
    static std::u16string_view PrefixOf(std::u16string_view qualifiedName);
    static std::u16string_view LocalNameOf(std::u16string_view qualifiedName);

private:
    friend class CXMLTree;
    friend class CXMLStore;
    template <class Char>
    friend class CXMLReader;

    // Made only by the tree, in its store, with a name interned there.
    CXMLNode(const std::u16string* name, CXMLTree* tree, CXMLNode* parent)
        : m_pName(name), m_pTree(tree), m_pParent(parent) {}
    ~CXMLNode() = default;
    // Makes a dormant node (one deleted earlier) new, as the constructor would, except that its
    // attribute list is left to the caller (see CXMLStore). The text keeps its memory.
    void Revive(const std::u16string* name, CXMLTree* tree, CXMLNode* parent) {
        m_pName = name;
        m_pTree = tree;
        m_pParent = parent;
        m_pFirstChild = m_pLastChild = m_pNextSibling = m_pPrevSibling = nullptr;
        m_pCursor.store(nullptr, std::memory_order_relaxed);
        m_nChildren = 0;
        m_iIndex = 0;
        m_strText.clear();
    }

    // Links `child` (already made with this node as its parent) as the new last child.
    void LinkLastChild(CXMLNode* child);

    const std::u16string* m_pName;  // interned in the tree's store
    std::vector<XMLAttribute> m_attributes;
    std::u16string m_strText;
    CXMLTree* m_pTree;
    CXMLNode* m_pParent;
    CXMLNode* m_pFirstChild = nullptr;
    CXMLNode* m_pLastChild = nullptr;
    CXMLNode* m_pNextSibling = nullptr;
    CXMLNode* m_pPrevSibling = nullptr;
    // The child GetChild reached last (speeds walks by index). Atomic only so that readers sharing a
    // tree under a shared lock stay race-free; it is a hint, relaxed order suffices.
    mutable std::atomic<CXMLNode*> m_pCursor{nullptr};
    size_t m_nChildren = 0;
    int32_t m_iIndex = 0;
};

// The document: the root element, the declaration flag and the store its nodes and names live in.
// Created counted through `Create`; the last release deletes the root subtree and the tree.
class CXMLTree : public ISticky {
public:
    // A new empty tree, held by the returned pointer (count 1).
    static CStickyPtr<CXMLTree> Create();

    // The root element, or null for an empty document.
    CXMLNode* GetRoot() const { return m_pRoot; }
    // Deletes the current root subtree (if any) and makes a new root named `name`; returns it.
    CXMLNode* CreateRoot(std::u16string_view name);
    // Deletes the root subtree; the tree is empty afterwards. Its nodes are not walked: the store
    // they live in is emptied or freed as a whole.
    void DeleteRoot();

    // True when the text was read with a processing instruction; the writer then begins with the XML
    // declaration. Set by the parser; cleared only through SetHasDeclaration (CXMLElement::Reset
    // does, so that a reused tree starts as a new one).
    bool HasDeclaration() const { return m_bHasDeclaration; }
    void SetHasDeclaration(bool value) { m_bHasDeclaration = value; }

    // Writes the tree as text into `out` (its content replaced), reserved to its exact final length
    // first. False (out emptied) when the tree has no root. Never recurses.
    bool ToXML(std::u16string& out) const;
    // The exact number of 16-bit characters that ToXML writes (0 without a root).
    size_t GetTextLength() const;

    // Parses the text into this tree. The text ends at `length` characters or at its first NUL,
    // whichever comes first. On success the previous root is replaced; on failure it stays and the
    // result is false. Never recurses and never reads past the text.
    bool FromXML(const char16_t* text, size_t length);
    // The same for a NUL-terminated text (null gives false).
    bool FromXML(const char16_t* text);
    // Parses UTF-8 text of `length` bytes exactly as FromXML parses the 16-bit text that UTF8ToWide
    // makes of it (decoding ends at the first malformed or cut-off sequence), without making that
    // copy. Same results and failure behaviour as FromXML.
    bool FromUTF8XML(const char* text, size_t length);
    // Writes the tree as UTF-8 into `out` (its content replaced): the bytes WideToUTF8 makes of
    // ToXML's text, without making that text. False (out emptied) when the tree has no root.
    bool ToUTF8XML(std::string& out) const;

    // Reads the file (UTF-8, or UTF-16 by its byte-order mark or its first bytes), turns every NUL into
    // a space and parses it. False when the file cannot be read or the text is rejected.
    bool LoadFile(const std::u16string& path);
    // Writes the UTF-8 byte-order mark and the UTF-8 text into the file, created or truncated (not
    // shared while open). False without touching the file when the tree has no root; otherwise true
    // only when every byte was written.
    bool SaveFile(const std::u16string& path) const;

protected:
    CXMLTree();
    ~CXMLTree() override;

private:
    friend class CXMLNode;
    template <class Char>
    friend class CXMLReader;

    // Deletes `node` and its subtree, returning their memory to `store`. The node must already be
    // unlinked from its parent.
    static void DestroySubtree(CXMLStore& store, CXMLNode* node);

    std::unique_ptr<CXMLStore> m_pStore;  // nodes and names of the current root's tree
    CXMLNode* m_pRoot = nullptr;
    bool m_bHasDeclaration = false;
    // Bytes of the text last read or written: the first guess for the next write (a hint; atomic so
    // that concurrent readers of one tree stay race-free).
    mutable std::atomic<size_t> m_nSizeHint{0};
};
