/*
 * Looks up several child names in one walk over the siblings, filling result slots by index and
 * stopping early once every slot is filled.
 */
#include "foundation/XMLChildren.h"

#include <algorithm>

void FindXMLChildren(const CXMLNode* parent, std::span<const std::u16string_view> names,
                     std::span<CXMLNode*> found) {
    const size_t count = std::min(names.size(), found.size());
    std::fill_n(found.begin(), count, nullptr);
    if (parent == nullptr) return;
    size_t missing = count;
    const std::u16string* previous = nullptr;
    for (CXMLNode* child = parent->GetFirstChild(); child != nullptr && missing != 0;
         child = child->GetNextSibling()) {
        // The same name pointer is the same name: the child before already had its look-up.
        const std::u16string* name = &child->GetName();
        // Skipping loses nothing: the earlier look-up either filled the slot for this name or
        // found that no slot wanted it.
        if (name == previous) continue;
        previous = name;
        const std::u16string_view view(*name);
        for (size_t i = 0; i < count; ++i) {
            // Passing over filled slots keeps the first child of a name.
            if (found[i] == nullptr && names[i] == view) {
                found[i] = child;
                --missing;
                break;
            }
        }
    }
}
