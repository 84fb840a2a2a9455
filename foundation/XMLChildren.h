#pragma once
#include <span>
#include <string_view>

#include "foundation/XMLTree.h"

// Finds the first child of `parent` for each of several names in one walk over its children:
// `found[i]` becomes the first child named exactly `names[i]` (what parent->FindChild(names[i])
// gives), or null; all of `found` is null for a null parent. The names must differ from each other;
// entries of `found` past the count of names are left alone. A run of children sharing one name (a
// list) costs one pointer comparison a child after its first, since a document keeps each element
// name once. Reads the tree only: the tree's thread rule applies.
void FindXMLChildren(const CXMLNode* parent, std::span<const std::u16string_view> names,
                     std::span<CXMLNode*> found);
