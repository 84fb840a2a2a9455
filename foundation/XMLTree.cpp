#include "foundation/XMLTree.h"

#include <algorithm>

#include "foundation/XMLStore.h"

namespace {

bool NameLess(const XMLAttribute& a, std::u16string_view name) { return std::u16string_view(a.first) < name; }

// Up to this many attributes, FindAttribute scans instead of searching in order.
constexpr size_t kScannedAttributes = 8;

// FNV-1a over the 16-bit units: names are short, so a simple hash is the fast one.
inline uint32_t NameHash(std::u16string_view name) {
    uint32_t h = 2166136261u;
    for (char16_t c : name) h = (h ^ c) * 16777619u;
    return h;
}

// "xmlns" or "xmlns:" + prefix, in `buffer` when it fits (declarations are looked up often and
// should not allocate), otherwise in `spill`.
std::u16string_view DeclarationName(std::u16string_view prefix, char16_t (&buffer)[64],
                                    std::u16string& spill) {
    constexpr std::u16string_view kXmlns = u"xmlns";
    if (prefix.empty()) return kXmlns;
    const size_t length = kXmlns.size() + 1 + prefix.size();
    if (length <= std::size(buffer)) {
        std::copy(kXmlns.begin(), kXmlns.end(), buffer);
        buffer[kXmlns.size()] = u':';
        std::copy(prefix.begin(), prefix.end(), buffer + kXmlns.size() + 1);
        return std::u16string_view(buffer, length);
    }
    spill.assign(kXmlns);
    spill += u':';
    spill += prefix;
    return spill;
}

}  // namespace

// ---- CXMLStore ----

namespace {

// This thread's emptied store (see CXMLStore::Take). The pointer and the flag are trivially
// destructible, so they stay usable while other thread-local and static objects are destroyed; the
// closer frees the spare when the thread ends and from then on recycling frees stores at once.
thread_local CXMLStore* t_pSpareStore = nullptr;
thread_local bool t_bSpareStoreClosed = false;
struct SSpareStoreCloser {
    ~SSpareStoreCloser() {
        std::unique_ptr<CXMLStore> spare(t_pSpareStore);
        t_pSpareStore = nullptr;
        t_bSpareStoreClosed = true;
    }
};
thread_local SSpareStoreCloser t_spareStoreCloser;

}  // namespace

std::unique_ptr<CXMLStore> CXMLStore::Take() {
    if (t_pSpareStore) {
        std::unique_ptr<CXMLStore> spare(t_pSpareStore);
        t_pSpareStore = nullptr;
        return spare;
    }
    return std::make_unique<CXMLStore>();
}

template <class Visit>
void CXMLStore::ForEachCarved(size_t count, Visit visit) {
    for (size_t block = 0; count > 0 && block < m_blocks.size(); ++block) {
        const size_t slots = std::min(count, BlockSlots(block));
        for (size_t i = 0; i < slots; ++i) visit(*reinterpret_cast<CXMLNode*>(&m_blocks[block][i]));
        count -= slots;
    }
}

CXMLStore::~CXMLStore() {
    ForEachCarved(m_nConstructed, [](CXMLNode& node) { node.~CXMLNode(); });
}

void CXMLStore::Trim(CXMLNode& node, size_t& budget) {
    // Keeps a string's memory while it is small and the budget lasts; counts what it keeps.
    auto keep = [&budget](std::u16string& text) {
        const size_t bytes = text.capacity() * sizeof(char16_t);
        if (text.capacity() > kKeptTextUnits || bytes > budget) {
            std::u16string().swap(text);
        } else {
            budget -= bytes;
        }
    };
    keep(node.m_strText);
    std::vector<XMLAttribute>& attributes = node.m_attributes;
    const size_t listBytes = attributes.capacity() * sizeof(XMLAttribute);
    if (attributes.capacity() > kKeptAttributes || listBytes > budget) {
        std::vector<XMLAttribute>().swap(attributes);
        return;
    }
    budget -= listBytes;
    for (XMLAttribute& attribute : attributes) {
        keep(attribute.first);
        keep(attribute.second);
    }
}

void CXMLStore::Recycle(std::unique_ptr<CXMLStore> store) {
    if (!store || t_pSpareStore || t_bSpareStoreClosed) return;
    size_t slots = 0;
    for (size_t i = 0; i < store->m_blocks.size(); ++i) slots += BlockSlots(i);
    if (slots > kMaxSpareSlots || store->m_index.size() > kMaxSpareIndex) return;
    store->Empty();
    static_cast<void>(&t_spareStoreCloser);  // makes the closer run when this thread ends
    t_pSpareStore = store.release();
}

size_t CXMLStore::BlockSlots(size_t block) {
    return block >= 8 ? kLargestBlockSlots : std::min(kFirstBlockSlots << block, kLargestBlockSlots);
}

void CXMLStore::NextBlock() {
    const size_t next = m_nBlockSize == 0 ? 0 : m_iBlock + 1;
    if (next == m_blocks.size())
        m_blocks.push_back(std::make_unique_for_overwrite<SSlot[]>(BlockSlots(next)));
    m_iBlock = next;
    m_nBlockSize = BlockSlots(next);
    m_nUsed = 0;
}

void CXMLStore::Empty() {
    // Nodes deleted one by one were trimmed then; the others carved since the last emptying are now.
    size_t budget = kKeptBytes;
    ForEachCarved(m_nCarved, [&budget](CXMLNode& node) { Trim(node, budget); });
    m_nCarved = 0;
    m_iBlock = 0;
    m_nBlockSize = m_blocks.empty() ? 0 : BlockSlots(0);
    m_nUsed = 0;
    m_pFree = nullptr;
    // A stream of messages names the same few elements again and again: a small name table stays
    // for the next document (no node refers to it any more), so its names cost no allocation there.
    if (m_names.size() > kMaxKeptNames) {
        m_names.clear();
        std::fill(m_index.begin(), m_index.end(), nullptr);
        std::fill(std::begin(m_cache), std::end(m_cache), SCachedName{});
    }
}

void CXMLStore::GrowIndex() {
    std::vector<const std::u16string*> index(m_index.empty() ? 16 : m_index.size() * 2, nullptr);
    const size_t mask = index.size() - 1;
    for (const std::u16string* name : m_index) {
        if (!name) continue;
        size_t i = NameHash(*name) & mask;
        while (index[i]) i = (i + 1) & mask;
        index[i] = name;
    }
    m_index.swap(index);
}

const std::u16string* CXMLStore::Intern(std::u16string_view name) {
    // Kept at most half full, so a probe ends at an empty entry soon.
    if ((m_names.size() + 1) * 2 > m_index.size()) GrowIndex();
    const size_t mask = m_index.size() - 1;
    size_t i = NameHash(name) & mask;
    for (; m_index[i]; i = (i + 1) & mask) {
        if (*m_index[i] == name) return m_index[i];
    }
    const std::u16string* stored = &m_names.emplace_back(name);
    m_index[i] = stored;
    return stored;
}

// ---- CXMLNode ----

CXMLNode* CXMLNode::FindChild(std::u16string_view name) const {
    // By sibling links; most names differ from the wanted one in length, which is compared first.
    for (CXMLNode* child = m_pFirstChild; child; child = child->m_pNextSibling) {
        if (*child->m_pName == name) return child;
    }
    return nullptr;
}

const std::u16string* CXMLNode::FindAttribute(std::u16string_view name) const {
    // Elements mostly carry a few attributes: a scan that compares lengths first, and the units of
    // a name only when its length matches, beats the ordered search's full comparisons. Names are
    // unique, so the one equal name is the one the ordered search finds.
    if (m_attributes.size() <= kScannedAttributes) {
        for (const XMLAttribute& attribute : m_attributes) {
            if (attribute.first.size() == name.size() && std::u16string_view(attribute.first) == name)
                return &attribute.second;
        }
        return nullptr;
    }
    auto it = std::lower_bound(m_attributes.begin(), m_attributes.end(), name, NameLess);
    if (it != m_attributes.end() && it->first == name) return &it->second;
    return nullptr;
}

void CXMLNode::SetAttribute(std::u16string_view name, std::u16string value) {
    auto it = std::lower_bound(m_attributes.begin(), m_attributes.end(), name, NameLess);
    if (it != m_attributes.end() && it->first == name) {
        it->second = std::move(value);
        return;
    }
    m_attributes.emplace(it, std::u16string(name), std::move(value));
}

bool CXMLNode::InsertAttributeIfAbsent(std::u16string_view name, std::u16string value) {
    auto it = std::lower_bound(m_attributes.begin(), m_attributes.end(), name, NameLess);
    if (it != m_attributes.end() && it->first == name) return false;
    m_attributes.emplace(it, std::u16string(name), std::move(value));
    return true;
}

void CXMLNode::AppendAttributeUnordered(std::u16string name, std::u16string value) {
    m_attributes.emplace_back(std::move(name), std::move(value));
}

void CXMLNode::FinishAppendedAttributes() {
    if (m_attributes.size() < 2) return;
    auto byName = [](const XMLAttribute& a, const XMLAttribute& b) { return a.first < b.first; };
    // The common case (text written by this system): names strictly ascending, so already ordered
    // and without duplicates; one comparison per neighbouring pair tells.
    if (std::adjacent_find(m_attributes.begin(), m_attributes.end(),
                           [](const XMLAttribute& a, const XMLAttribute& b) {
                               return !(a.first < b.first);
                           }) == m_attributes.end())
        return;
    // Stable, so the first occurrence of a name stays first and `unique` keeps it.
    std::stable_sort(m_attributes.begin(), m_attributes.end(), byName);
    auto last = std::unique(m_attributes.begin(), m_attributes.end(),
                            [](const XMLAttribute& a, const XMLAttribute& b) { return a.first == b.first; });
    m_attributes.erase(last, m_attributes.end());
}

CXMLNode* CXMLNode::GetChild(size_t i) const {
    if (i >= m_nChildren) return nullptr;
    if (i == 0) return m_pFirstChild;
    if (i + 1 == m_nChildren) return m_pLastChild;
    // Start from the child reached last when it is at or before `i`, else from the first.
    CXMLNode* node = m_pFirstChild;
    CXMLNode* cursor = m_pCursor.load(std::memory_order_relaxed);
    if (cursor && static_cast<size_t>(cursor->m_iIndex) <= i) node = cursor;
    while (static_cast<size_t>(node->m_iIndex) < i) node = node->m_pNextSibling;
    m_pCursor.store(node, std::memory_order_relaxed);
    return node;
}

void CXMLNode::LinkLastChild(CXMLNode* child) {
    child->m_iIndex = static_cast<int32_t>(m_nChildren);
    child->m_pPrevSibling = m_pLastChild;
    if (m_pLastChild) {
        m_pLastChild->m_pNextSibling = child;
    } else {
        m_pFirstChild = child;
    }
    m_pLastChild = child;
    ++m_nChildren;
}

CXMLNode* CXMLNode::AppendChild(std::u16string_view name) {
    CXMLNode* child = m_pTree->m_pStore->NewNode(name, m_pTree, this);
    LinkLastChild(child);
    return child;
}

int32_t CXMLNode::RemoveChildren(std::u16string_view name) {
    CXMLStore& store = *m_pTree->m_pStore;
    CXMLNode* node = m_pFirstChild;
    m_pFirstChild = m_pLastChild = nullptr;
    m_pCursor.store(nullptr, std::memory_order_relaxed);
    const size_t before = m_nChildren;
    m_nChildren = 0;
    while (node) {
        CXMLNode* next = node->m_pNextSibling;
        node->m_pNextSibling = nullptr;
        if (*node->m_pName == name) {
            CXMLTree::DestroySubtree(store, node);
        } else {
            LinkLastChild(node);
        }
        node = next;
    }
    return static_cast<int32_t>(before - m_nChildren);
}

bool CXMLNode::RemoveLastChild() {
    CXMLNode* last = m_pLastChild;
    if (!last) return false;
    m_pLastChild = last->m_pPrevSibling;
    if (m_pLastChild) {
        m_pLastChild->m_pNextSibling = nullptr;
    } else {
        m_pFirstChild = nullptr;
    }
    if (m_pCursor.load(std::memory_order_relaxed) == last)
        m_pCursor.store(nullptr, std::memory_order_relaxed);
    --m_nChildren;
    CXMLTree::DestroySubtree(*m_pTree->m_pStore, last);
    return true;
}

std::u16string_view CXMLNode::PrefixOf(std::u16string_view qualifiedName) {
    const size_t colon = qualifiedName.find(u':');
    return colon == std::u16string_view::npos ? std::u16string_view() : qualifiedName.substr(0, colon);
}

std::u16string_view CXMLNode::LocalNameOf(std::u16string_view qualifiedName) {
    const size_t colon = qualifiedName.find(u':');
    return colon == std::u16string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

const std::u16string* CXMLNode::ResolvePrefix(std::u16string_view prefix) const {
    if (!prefix.empty() && prefix.back() == u':') prefix.remove_suffix(1);
    char16_t buffer[64];
    std::u16string spill;
    const std::u16string_view declaration = DeclarationName(prefix, buffer, spill);
    for (const CXMLNode* node = this; node; node = node->m_pParent) {
        if (node->m_attributes.empty()) continue;
        if (const std::u16string* uri = node->FindAttribute(declaration)) return uri;
    }
    return nullptr;
}

void CXMLNode::DeclareNamespace(const char16_t* uri) {
    if (!uri || !*uri) return;
    const std::u16string_view uriView(uri);
    const std::u16string_view prefix = PrefixOf(*m_pName);
    const std::u16string* resolved = ResolvePrefix(prefix);
    if (resolved && *resolved == uriView) return;
    char16_t buffer[64];
    std::u16string spill;
    SetAttribute(DeclarationName(prefix, buffer, spill), std::u16string(uriView));
}

// ---- CXMLTree ----

CXMLTree::CXMLTree() = default;

CXMLTree::~CXMLTree() { DeleteRoot(); }

CStickyPtr<CXMLTree> CXMLTree::Create() {
    // The counting template owns the object; the returned holder takes its first reference.
    return CStickyPtr<CXMLTree>(new AutoDeleteSimpleObjectImpl<CXMLTree>());
}

void CXMLTree::DestroySubtree(CXMLStore& store, CXMLNode* node) {
    // Post-order without recursion: go down first children to a leaf, delete it (its parent's first
    // child becomes the leaf's next sibling) and continue from the parent, until `node` itself is a
    // leaf.
    CXMLNode* current = node;
    for (;;) {
        while (current->m_pFirstChild) current = current->m_pFirstChild;
        if (current == node) break;
        CXMLNode* parent = current->m_pParent;
        parent->m_pFirstChild = current->m_pNextSibling;
        store.DeleteNode(current);
        current = parent;
    }
    store.DeleteNode(node);
}

CXMLNode* CXMLTree::CreateRoot(std::u16string_view name) {
    // The name may live in the old tree: intern it in another store before the old one goes.
    std::unique_ptr<CXMLStore> store = CXMLStore::Take();
    CXMLNode* root = store->NewNode(name, this, nullptr);
    DeleteRoot();
    m_pStore = std::move(store);
    m_pRoot = root;
    return root;
}

void CXMLTree::DeleteRoot() {
    m_pRoot = nullptr;
    CXMLStore::Recycle(std::move(m_pStore));
}
