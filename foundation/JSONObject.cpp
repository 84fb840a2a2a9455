/*
 * Implements the JSON value node, the holder that may or may not have a node, and the name-sorted
 * member table of an object value. Writing through a holder creates the node on demand, while
 * reading through an empty one gives an empty holder, false or the text null. The node changes its
 * type tag and its containers together. The typed member setters build a new node and end in one
 * SetMember, which decides between inserting, replacing and removing. Memory comes from block
 * caches chosen by object size.
 */
#include "foundation/JSONObject.h"

#include <algorithm>

#include "foundation/JSONNodeArena.h"
#include "foundation/Utf8.h"

// Node, holder and members map. The writer is in JSONWriter.cpp, the parser in JSONParser.cpp.

namespace {

// Every node is created as this type (CJSONObjectPtr::Create, EnsureNode).
constexpr size_t kNodeBlockSize = sizeof(AutoDeleteSimpleObjectImpl<CJSONObject>);
// Blocks for `size` bytes from the cache of kSize-byte blocks when the size matches, else from
// ::operator new.
template <size_t kSize>
void* TakeBlock(size_t size) {
    // GiveBlock repeats this size test, so a block returns to the allocator it came from. A
    // derived class of another size uses the general heap both ways.
    return size == kSize ? CSmallBlockCache<kSize>::Take() : ::operator new(size);
}

template <size_t kSize>
void GiveBlock(void* p, size_t size) noexcept {
    if (size == kSize) {
        CSmallBlockCache<kSize>::Give(p);
    } else {
        ::operator delete(p);
    }
}

}  // namespace

CJSONObject::CJSONObject() = default;
CJSONObject::~CJSONObject() = default;

void* CJSONObject::operator new(size_t size) {
    return size == kNodeBlockSize ? json_detail::TakeNodeBlock() : ::operator new(size);
}

void CJSONObject::operator delete(void* p, size_t size) noexcept {
    if (p == nullptr) return;
    // This test must mirror the one in operator new: GiveNodeBlock reads a hidden header in front
    // of the node, which a block from the general heap does not have.
    if (size == kNodeBlockSize) {
        json_detail::GiveNodeBlock(p);
    } else {
        ::operator delete(p);
    }
}

void* CJSONVariablesMap::operator new(size_t size) {
    return TakeBlock<sizeof(CJSONVariablesMap)>(size);
}

void CJSONVariablesMap::operator delete(void* p, size_t size) noexcept {
    GiveBlock<sizeof(CJSONVariablesMap)>(p, size);
}

void* CJSONArray::operator new(size_t size) {
    return TakeBlock<sizeof(CJSONArray)>(size);
}

void CJSONArray::operator delete(void* p, size_t size) noexcept {
    GiveBlock<sizeof(CJSONArray)>(p, size);
}

// The result is borrowed and stays owned by the node. It is null for any other type, so callers
// can test the pointer instead of the type.
CJSONVariablesMap* CJSONObject::GetMembers() const {
    return m_iType == jvtStruct ? m_pMembers.get() : nullptr;
}

CJSONArray* CJSONObject::GetElements() const { return m_iType == jvtArray ? m_pElements.get() : nullptr; }

// Each setter of a plain value calls this before changing the tag, so no container outlives the
// type it belongs to. The string member is not touched here.
void CJSONObject::FreeContainers() {
    m_pMembers.reset();
    m_pElements.reset();
}

void CJSONObject::SetNull() {
    FreeContainers();
    m_iType = jvtNull;
}

void CJSONObject::SetInteger(int64_t value) {
    FreeContainers();
    m_iType = jvtInteger;
    m_llInteger = value;
}

void CJSONObject::SetDouble(double value) {
    FreeContainers();
    m_iType = jvtDouble;
    m_dblDouble = value;
}

void CJSONObject::SetBoolean(bool value) {
    FreeContainers();
    m_iType = jvtBoolean;
    m_bBoolean = value;
}

// The containers are released before the text is copied, so the view must not point into text that
// only this node's members or elements keep alive.
void CJSONObject::SetString(std::u16string_view value) {
    FreeContainers();
    m_iType = jvtString;
    m_wsString.assign(value);
}

void CJSONObject::SetString(std::string_view utf8) {
    FreeContainers();
    m_iType = jvtString;
    m_wsString = UTF8ToWide(utf8.data(), utf8.size());
}

// Calling this on a node that is already an object keeps its members, which lets repeated member
// setters build up one object. Any other value is replaced by an empty object.
CJSONVariablesMap* CJSONObject::SetObject() {
    m_pElements.reset();
    m_iType = jvtStruct;
    if (!m_pMembers) m_pMembers = std::make_unique<CJSONVariablesMap>();
    return m_pMembers.get();
}

// The counterpart of SetObject: existing elements are kept, but members are dropped, so a node
// holds at most one kind of container.
CJSONArray* CJSONObject::SetArray() {
    m_pMembers.reset();
    m_iType = jvtArray;
    if (!m_pElements) m_pElements = std::make_unique<CJSONArray>();
    return m_pElements.get();
}

// An empty holder stands both for a missing name and for a node that is not an object.
CJSONObjectPtr CJSONObject::GetMember(std::u16string_view name) const {
    if (m_iType != jvtStruct || !m_pMembers) return CJSONObjectPtr();
    return m_pMembers->GetMember(name);
}

// ---- holder ----

CJSONObjectPtr CJSONObjectPtr::Create() {
    return CJSONObjectPtr(new AutoDeleteSimpleObjectImpl<CJSONObject>());
}

// An existing node is reused, so parsing and member setters change it in place instead of
// replacing it.
CJSONObject* CJSONObjectPtr::EnsureNode() {
    if (!m_pNode) m_pNode = new AutoDeleteSimpleObjectImpl<CJSONObject>();
    return m_pNode.Get();
}

void CJSONObjectPtr::ToText(std::u16string& out) const {
    out.clear();
    if (m_pNode) {
        m_pNode->AppendText(out);
    } else {
        // An empty holder is written like a null value, so the output is valid JSON either way.
        out.append(u"null");
    }
}

void CJSONObjectPtr::ToUTF8(std::string& out) const {
    out.clear();
    if (m_pNode) {
        m_pNode->AppendUTF8(out);
    } else {
        out.append("null");
    }
}

// The node is created before the text is read, so a holder that was empty has a node afterwards
// even when parsing fails.
bool CJSONObjectPtr::Parse(std::u16string_view text) { return EnsureNode()->Parse(text); }

bool CJSONObjectPtr::ParseUTF8(std::string_view text) { return EnsureNode()->ParseUTF8(text); }

CJSONObjectPtr CJSONObjectPtr::GetMember(std::u16string_view name) const {
    return m_pNode ? m_pNode->GetMember(name) : CJSONObjectPtr();
}

bool CJSONObjectPtr::GetMemberString(std::u16string_view name, std::u16string& out) const {
    const CJSONVariablesMap* members = m_pNode ? m_pNode->GetMembers() : nullptr;
    return members && members->GetMemberString(name, out);
}

bool CJSONObjectPtr::GetMemberUTF8(std::u16string_view name, std::string& out) const {
    const CJSONVariablesMap* members = m_pNode ? m_pNode->GetMembers() : nullptr;
    return members && members->GetMemberUTF8(name, out);
}

// SetObject converts whatever the node held: a holder of the integer 5 ends up as an object with
// just this member. Even a removal does so, leaving an empty object.
void CJSONObjectPtr::SetMember(std::u16string_view name, const CJSONObjectPtr& value) {
    EnsureNode()->SetObject()->SetMember(name, value);
}

void CJSONObjectPtr::SetMemberString(std::u16string_view name, std::u16string_view value) {
    EnsureNode()->SetObject()->SetMemberString(name, value);
}

void CJSONObjectPtr::SetMemberString(std::u16string_view name, const char16_t* value) {
    EnsureNode()->SetObject()->SetMemberString(name, value);
}

void CJSONObjectPtr::SetMemberUTF8(std::u16string_view name, std::string_view utf8) {
    EnsureNode()->SetObject()->SetMemberUTF8(name, utf8);
}

void CJSONObjectPtr::SetMemberInteger(std::u16string_view name, int64_t value) {
    EnsureNode()->SetObject()->SetMemberInteger(name, value);
}

void CJSONObjectPtr::SetMemberDouble(std::u16string_view name, double value) {
    EnsureNode()->SetObject()->SetMemberDouble(name, value);
}

void CJSONObjectPtr::SetMemberBoolean(std::u16string_view name, bool value) {
    EnsureNode()->SetObject()->SetMemberBoolean(name, value);
}

// ---- members map ----

CJSONVariablesMap::Map::iterator CJSONVariablesMap::LowerBound(std::u16string_view name) {
    // Gives the first entry whose name is not less than the key, comparing UTF-16 code units, so
    // "B" sorts before "a". With entries "a" and "c", the key "b" gives the position of "c";
    // callers must therefore compare the name before using the entry.
    return std::lower_bound(m_mapMembers.begin(), m_mapMembers.end(), name,
                            [](const Member& member, std::u16string_view key) { return member.first < key; });
}

CJSONVariablesMap::Map::const_iterator CJSONVariablesMap::LowerBound(std::u16string_view name) const {
    return std::lower_bound(m_mapMembers.begin(), m_mapMembers.end(), name,
                            [](const Member& member, std::u16string_view key) { return member.first < key; });
}

CJSONVariablesMap::Map::const_iterator CJSONVariablesMap::Find(std::u16string_view name) const {
    const auto it = LowerBound(name);
    return it != m_mapMembers.end() && it->first == name ? it : m_mapMembers.end();
}

CJSONObjectPtr CJSONVariablesMap::GetMember(std::u16string_view name) const {
    const auto it = Find(name);
    return it == m_mapMembers.end() ? CJSONObjectPtr() : it->second;
}

bool CJSONVariablesMap::GetMemberString(std::u16string_view name, std::u16string& out) const {
    const auto it = Find(name);
    // Only string values match; a number is not converted. On failure the output keeps its old
    // content.
    if (it == m_mapMembers.end() || !it->second || it->second->GetType() != jvtString) return false;
    out = it->second->GetString();
    return true;
}

bool CJSONVariablesMap::GetMemberUTF8(std::u16string_view name, std::string& out) const {
    const auto it = Find(name);
    if (it == m_mapMembers.end() || !it->second || it->second->GetType() != jvtString) return false;
    out = WideToUTF8(it->second->GetString());
    return true;
}

void CJSONVariablesMap::SetMember(std::u16string_view name, const CJSONObjectPtr& value) {
    const auto it = LowerBound(name);
    const bool found = it != m_mapMembers.end() && it->first == name;
    // Setting an empty holder or a null node removes the member, and does nothing when the name is
    // absent.
    if (!value || value->IsNull()) {
        if (found) m_mapMembers.erase(it);
        return;
    }
    if (found) {
        it->second = value;
    } else {
        // Inserting at the lower bound keeps the table sorted, which the binary searches depend
        // on.
        m_mapMembers.emplace(it, std::u16string(name), value);
    }
}

void CJSONVariablesMap::SetMemberString(std::u16string_view name, std::u16string_view value) {
    CJSONObjectPtr node = CJSONObjectPtr::Create();
    node->SetString(value);
    SetMember(name, node);
}

void CJSONVariablesMap::SetMemberString(std::u16string_view name, const char16_t* value) {
    // A null pointer stores an empty string instead of removing the member. A view cannot be built
    // from null, as its constructor would read the characters to find the length.
    SetMemberString(name, value ? std::u16string_view(value) : std::u16string_view());
}

void CJSONVariablesMap::SetMemberUTF8(std::u16string_view name, std::string_view utf8) {
    CJSONObjectPtr node = CJSONObjectPtr::Create();
    // The narrow view selects the overload that converts from UTF-8.
    node->SetString(utf8);
    SetMember(name, node);
}

void CJSONVariablesMap::SetMemberInteger(std::u16string_view name, int64_t value) {
    CJSONObjectPtr node = CJSONObjectPtr::Create();
    node->SetInteger(value);
    SetMember(name, node);
}

void CJSONVariablesMap::SetMemberDouble(std::u16string_view name, double value) {
    CJSONObjectPtr node = CJSONObjectPtr::Create();
    node->SetDouble(value);
    SetMember(name, node);
}

void CJSONVariablesMap::SetMemberBoolean(std::u16string_view name, bool value) {
    CJSONObjectPtr node = CJSONObjectPtr::Create();
    node->SetBoolean(value);
    SetMember(name, node);
}

size_t CJSONVariablesMap::RemoveMember(std::u16string_view name) {
    const auto it = LowerBound(name);
    // SetMember replaces the value under an existing name instead of adding a second entry, so
    // removing one entry is enough.
    if (it == m_mapMembers.end() || it->first != name) return 0;
    m_mapMembers.erase(it);
    return 1;
}
