#include "foundation/XMLTree.h"

#include <algorithm>

namespace {

bool NameLess(const XMLAttribute& a, std::u16string_view name) { return std::u16string_view(a.first) < name; }

}  // namespace

CXMLNode::CXMLNode(std::u16string name, CXMLTree* tree, CXMLNode* parent, int32_t index)
    : m_strName(std::move(name)), m_pTree(tree), m_pParent(parent), m_iIndex(index) {}

CXMLNode::~CXMLNode() {
    if (m_children.empty()) return;
    // Flatten the subtree into one work list: every node popped gives its children to the list before
    // it is destroyed, so its own destructor finds no children and returns at once.
    std::vector<std::unique_ptr<CXMLNode>> pending = std::move(m_children);
    m_children.clear();
    while (!pending.empty()) {
        std::unique_ptr<CXMLNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->m_children) pending.push_back(std::move(child));
        node->m_children.clear();
    }
}

const std::u16string* CXMLNode::FindAttribute(std::u16string_view name) const {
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
    auto byName = [](const XMLAttribute& a, const XMLAttribute& b) { return a.first < b.first; };
    if (std::is_sorted(m_attributes.begin(), m_attributes.end(), byName)) {
        // The common case (text written by this system): already ordered; only adjacent duplicates
        // can remain.
        if (std::adjacent_find(m_attributes.begin(), m_attributes.end(),
                               [](const XMLAttribute& a, const XMLAttribute& b) { return a.first == b.first; }) ==
            m_attributes.end())
            return;
    }
    // Stable, so the first occurrence of a name stays first and `unique` keeps it.
    std::stable_sort(m_attributes.begin(), m_attributes.end(), byName);
    auto last = std::unique(m_attributes.begin(), m_attributes.end(),
                            [](const XMLAttribute& a, const XMLAttribute& b) { return a.first == b.first; });
    m_attributes.erase(last, m_attributes.end());
}

CXMLNode* CXMLNode::GetNextSibling() const {
    if (!m_pParent) return nullptr;
    return m_pParent->GetChild(static_cast<size_t>(m_iIndex) + 1);
}

CXMLNode* CXMLNode::AppendChild(std::u16string name) {
    const auto index = static_cast<int32_t>(m_children.size());
    m_children.push_back(std::make_unique<CXMLNode>(std::move(name), m_pTree, this, index));
    return m_children.back().get();
}

int32_t CXMLNode::RemoveChildren(std::u16string_view name) {
    std::vector<std::unique_ptr<CXMLNode>> removed;
    size_t kept = 0;
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (m_children[i]->m_strName == name) {
            removed.push_back(std::move(m_children[i]));
        } else {
            if (kept != i) m_children[kept] = std::move(m_children[i]);
            m_children[kept]->m_iIndex = static_cast<int32_t>(kept);
            ++kept;
        }
    }
    m_children.resize(kept);
    return static_cast<int32_t>(removed.size());
}

bool CXMLNode::RemoveLastChild() {
    if (m_children.empty()) return false;
    m_children.pop_back();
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
    std::u16string declaration = u"xmlns";
    if (!prefix.empty()) {
        declaration += u':';
        declaration += prefix;
    }
    for (const CXMLNode* node = this; node; node = node->m_pParent) {
        if (const std::u16string* uri = node->FindAttribute(declaration)) return uri;
    }
    return nullptr;
}

void CXMLNode::DeclareNamespace(const char16_t* uri) {
    if (!uri || !*uri) return;
    const std::u16string_view uriView(uri);
    const std::u16string_view prefix = PrefixOf(m_strName);
    const std::u16string* resolved = ResolvePrefix(prefix);
    if (resolved && *resolved == uriView) return;
    std::u16string declaration = u"xmlns";
    if (!prefix.empty()) {
        declaration += u':';
        declaration += prefix;
    }
    SetAttribute(declaration, std::u16string(uriView));
}

CStickyPtr<CXMLTree> CXMLTree::Create() {
    // The counting template owns the object; the returned holder takes its first reference.
    return CStickyPtr<CXMLTree>(new AutoDeleteSimpleObjectImpl<CXMLTree>());
}

CXMLNode* CXMLTree::CreateRoot(std::u16string name) {
    m_pRoot.reset();
    m_pRoot = std::make_unique<CXMLNode>(std::move(name), this, nullptr, 0);
    return m_pRoot.get();
}

void CXMLTree::DeleteRoot() { m_pRoot.reset(); }
