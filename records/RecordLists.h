#pragma once
#include <cstdint>
#include <vector>

#include "foundation/XMLNamespace.h"
#include "records/XMLFieldHelpers.h"

// Small helpers the records share for their lists of entries.

// The entry at `index`, or null for a negative index or one at or past the end.
template <class T>
T* EntryAt(std::vector<T>& list, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(index)];
}
template <class T>
const T* EntryAt(const std::vector<T>& list, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(index)];
}

// SerializeRecordList for entries that have their own `Serialize(element, write)`, in the protocol
// namespace.
template <class T>
void SerializeEntries(const char16_t* itemName, CXMLElementRef container, bool write, std::vector<T>& list) {
    SerializeRecordList(itemName, kQvxNamespaceURI, container, write, list,
                        [](T& entry, CXMLElementRef item, bool w) { entry.Serialize(item, w); });
}
