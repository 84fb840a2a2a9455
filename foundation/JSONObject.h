#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SmallBlockCache.h"
#include "foundation/Sticky.h"

// JSON values: a small reference-counted tree of nodes. Text inside the tree is 16-bit (UTF-16);
// UTF-8 conversions happen at the edges (ToUTF8, ParseUTF8, the ...UTF8 accessors).
//
// Writing produces the system's fixed layout: "{ " members ", " " }", "[ " elements " ]", no blank
// around ':', 64-bit integers in decimal, doubles in the shortest form that reads back to the same
// value (always with a '.' or an exponent, so they read back as doubles), non-finite doubles as null.
// Parsing is lenient: trailing commas, "0x" and octal integers, case-insensitive null/true/false and
// unknown escapes taken literally are accepted; nesting deeper than kMaxJSONNestingDepth fails.
//
// Thread-safety: none. A value tree is built and read by one thread at a time; the reference counts
// have no lock. A value must never contain itself.

class CJSONObject;
class CJSONObjectPtr;
class CJSONVariablesMap;
class CJSONArray;

// Node types; the numbers are fixed.
enum EJSONValueType : int32_t {
    jvtNull = 0,
    jvtInteger = 1,
    jvtDouble = 2,
    jvtBoolean = 3,
    jvtString = 4,
    jvtStruct = 5,
    jvtArray = 6,
};

// The deepest nesting of arrays and structs a parse accepts. Parsing, writing and releasing a tree
// recurse once per level, and the system's threads run on fixed stacks (256 KiB): a 64-level
// document read deep inside a thread's work fits with room to spare, also under AddressSanitizer
// (measured: about 20 KB of stack optimised, 86 KB under AddressSanitizer). Received JSON (WebSocket
// messages, push payloads) nests a few levels at most.
constexpr int kMaxJSONNestingDepth = 64;

// One value. Created only through CJSONObjectPtr (CJSONObjectPtr::Create, or a writer of a holder),
// which counts it; the last holder's release deletes it with everything below it.
class CJSONObject : public ISticky {
public:
    CJSONObject();
    ~CJSONObject() override;
    CJSONObject(const CJSONObject&) = delete;
    CJSONObject& operator=(const CJSONObject&) = delete;

    // Nodes come from the calling thread's cache of node-sized blocks (see SmallBlockCache.h), or, for
    // the nodes a parse makes, from chunks carved for that parse (see JSONNodeArena.h); any other size
    // from ::operator new.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    EJSONValueType GetType() const { return m_iType; }
    bool IsNull() const { return m_iType == jvtNull; }
    // The value of the matching type; for a node of another type, the kept field (0, 0.0, false, "").
    int64_t GetInteger() const { return m_llInteger; }
    double GetDouble() const { return m_dblDouble; }
    bool GetBoolean() const { return m_bBoolean; }
    const std::u16string& GetString() const { return m_wsString; }
    // The members of a struct node / the elements of an array node; null for a node of another type.
    CJSONVariablesMap* GetMembers() const;
    CJSONArray* GetElements() const;

    // Scalar setters: the node takes the type and value and frees its members and elements.
    void SetNull();
    void SetInteger(int64_t value);
    void SetDouble(double value);
    void SetBoolean(bool value);
    // Type 4 with the text (UTF-8 text is converted); frees members and elements.
    void SetString(std::u16string_view value);
    void SetString(std::string_view utf8);
    // Type 5; frees the elements; keeps an existing members map with its contents (creates one when
    // there is none) and returns it. Never null.
    CJSONVariablesMap* SetObject();
    // Type 6; frees the members; keeps an existing element vector (creates one when there is none) and
    // returns it. Never null.
    CJSONArray* SetArray();

    // For a struct node the member's value (shared), else an empty holder.
    CJSONObjectPtr GetMember(std::u16string_view name) const;

    // Appends the node's JSON text to `out` (16-bit, or UTF-8 where lone surrogates become U+FFFD).
    void AppendText(std::u16string& out) const;
    void AppendUTF8(std::string& out) const;

    // Parses `text` into this node, reusing it in place. True when the whole text is one value with
    // only blanks after it. On failure the node keeps what was read so far (a struct with the members
    // read, an array with the elements read, an emptied string). UTF-8 text that is not well-formed
    // fails.
    bool Parse(std::u16string_view text);
    bool ParseUTF8(std::string_view text);

private:
    void FreeContainers();

    template <class CharT>
    friend class JSONParser;

    EJSONValueType m_iType = jvtNull;
    int64_t m_llInteger = 0;
    double m_dblDouble = 0.0;
    bool m_bBoolean = false;
    std::u16string m_wsString;
    std::unique_ptr<CJSONVariablesMap> m_pMembers;
    std::unique_ptr<CJSONArray> m_pElements;
};

// A holder of one node, or of none. Copying shares the node; assigning releases the old node and
// shares the new one; the destructor releases. Operations that write create the node on first use.
class CJSONObjectPtr {
public:
    CJSONObjectPtr() = default;
    // Shares `node` (null allowed).
    explicit CJSONObjectPtr(CJSONObject* node) : m_pNode(node) {}

    // A holder of a new null node.
    static CJSONObjectPtr Create();

    CJSONObject* Get() const { return m_pNode.Get(); }
    CJSONObject* operator->() const { return m_pNode.Get(); }
    explicit operator bool() const { return static_cast<bool>(m_pNode); }
    // The node, created (null) when the holder is empty.
    CJSONObject* EnsureNode();
    // Lowers the node's count (deleting it at 0) and empties the holder.
    void Release() { m_pNode = nullptr; }

    // Empties `out`, then writes "null" for an empty holder or the node's text.
    void ToText(std::u16string& out) const;
    // The same text in UTF-8.
    void ToUTF8(std::string& out) const;
    void ToUTF8Text(std::string& out) const { ToUTF8(out); }

    // Creates the node when missing and parses into it (see CJSONObject::Parse).
    bool Parse(std::u16string_view text);
    bool ParseUTF8(std::string_view text);
    bool FromUTF8Text(const char* text, size_t length) { return ParseUTF8(std::string_view(text, length)); }

    // On a struct node: the member (empty holder when missing) / true with the member's text when it
    // exists and is a string. Empty holder or false for any other node or no node.
    CJSONObjectPtr GetMember(std::u16string_view name) const;
    bool GetMemberString(std::u16string_view name, std::u16string& out) const;
    bool GetMemberUTF8(std::u16string_view name, std::string& out) const;

    // Create the node when missing, make it a struct (keeping its members when it already is one)
    // and set the member; a null value (no node, or a type-0 node) removes the member.
    void SetMember(std::u16string_view name, const CJSONObjectPtr& value);
    void SetMemberString(std::u16string_view name, std::u16string_view value);
    void SetMemberString(std::u16string_view name, const char16_t* value);  // null: empty string
    void SetMemberUTF8(std::u16string_view name, std::string_view utf8);
    void SetMemberInteger(std::u16string_view name, int64_t value);
    void SetMemberDouble(std::u16string_view name, double value);
    void SetMemberBoolean(std::u16string_view name, bool value);

    bool operator==(const CJSONObjectPtr& other) const { return Get() == other.Get(); }

private:
    CStickyPtr<CJSONObject> m_pNode;
};

// The members of a struct: names ordered by 16-bit code-unit comparison, one value per name. They are
// kept in one sorted vector: the few members a message struct has are found by a binary search, and a
// parsed struct is one allocation rather than one per member. Adding a member out of order moves the
// members after it.
class CJSONVariablesMap {
public:
    // Maps come from the calling thread's cache of map-sized blocks (see SmallBlockCache.h).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    using Member = std::pair<std::u16string, CJSONObjectPtr>;
    using Map = std::vector<Member>;

    // The member's value (shared), or an empty holder when missing.
    CJSONObjectPtr GetMember(std::u16string_view name) const;
    // True with the text only when the member exists and is a string.
    bool GetMemberString(std::u16string_view name, std::u16string& out) const;
    bool GetMemberUTF8(std::u16string_view name, std::string& out) const;

    // A null value (no node, or a type-0 node) removes the member; otherwise the entry is created or
    // replaced (the old value released, the new one shared).
    void SetMember(std::u16string_view name, const CJSONObjectPtr& value);
    // A new node of that type and value, then SetMember.
    void SetMemberString(std::u16string_view name, std::u16string_view value);
    void SetMemberString(std::u16string_view name, const char16_t* value);  // null: empty string
    void SetMemberUTF8(std::u16string_view name, std::string_view utf8);
    void SetMemberInteger(std::u16string_view name, int64_t value);
    void SetMemberDouble(std::u16string_view name, double value);
    void SetMemberBoolean(std::u16string_view name, bool value);

    // Removes the member; returns the number removed (0 or 1).
    size_t RemoveMember(std::u16string_view name);
    void Clear() { m_mapMembers.clear(); }

    size_t Size() const { return m_mapMembers.size(); }
    bool Empty() const { return m_mapMembers.empty(); }
    Map::const_iterator begin() const { return m_mapMembers.begin(); }
    Map::const_iterator end() const { return m_mapMembers.end(); }

private:
    template <class CharT>
    friend class JSONParser;

    // The first member whose name is not below `name`.
    Map::iterator LowerBound(std::u16string_view name);
    Map::const_iterator LowerBound(std::u16string_view name) const;
    Map::const_iterator Find(std::u16string_view name) const;

    Map m_mapMembers;
};

// The elements of an array, in order. An element may be an empty holder (written as null).
class CJSONArray : public std::vector<CJSONObjectPtr> {
public:
    using std::vector<CJSONObjectPtr>::vector;

    // Arrays come from the calling thread's cache of array-sized blocks (see SmallBlockCache.h).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;
};
