#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/XMLElement.h"
#include "records/EnumNameTables.h"

// Field helpers from which every record's Serialize routine is built. Each takes the element E, the
// field's qualified name ("qvx:..."), the protocol namespace URI, the write flag and the field.
//
// Write mode: child forms obtain the child with GetChild(create = true), so an existing child of that
// name is reused and a missing one is appended as E's last child; the result is true (false only for
// an enumerated value without a name, which writes nothing).
// Read mode: a missing child or attribute leaves the field as it is and gives false; a present one is
// converted by the element getters (an unparsable number stores what the C conversion gives) and
// gives true. An enumerated name that is not in its table leaves the field and gives false.
// Under an empty handle every helper writes nothing and reads nothing.

// Text of child `name`: "%d" / wcstol.
bool SerializeChildInt(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                       int32_t& value);
// Text of child `name`: "True"/"False"; read true when the text begins with 'T', 't', 'Y' or 'y'.
bool SerializeChildBool(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        bool& value);
bool SerializeChildText(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::u16string& value);
// Text of child `name`: "%lld" / 64-bit wcstol.
bool SerializeChildInt64(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                         int64_t& value);
// Text of child `name`: "%g" / wcstod.
bool SerializeChildDouble(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                          double& value);
// Text of child `name`, held by the record as UTF-8.
bool SerializeChildUTF8(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::string& value);

// Attribute `name` of E itself. The URI is accepted for symmetry and not used: attributes make no
// namespace declarations.
bool SerializeAttributeText(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::u16string& value);
bool SerializeAttributeInt(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                           int32_t& value);
bool SerializeAttributeInt64(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                             int64_t& value);
bool SerializeAttributeDouble(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                              double& value);
bool SerializeAttributeBool(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            bool& value);

// Enumerated fields travel as their table names. Write: a value without a named row writes nothing
// (no child is created) and gives false. Read: the text of the first child named `name` exactly /
// the attribute / E's own text, looked up in the table.
bool SerializeEnumChild(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::span<const SEnumName> table, int32_t& value);
bool SerializeEnumChild(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::span<const SCompressionAlgorithm> table, int32_t& value);
bool SerializeEnumAttribute(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::span<const SEnumName> table, int32_t& value);
bool SerializeEnumAttribute(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::span<const SCompressionAlgorithm> table, int32_t& value);
bool SerializeEnumText(CXMLElementRef element, bool write, std::span<const SEnumName> table, int32_t& value);
bool SerializeEnumText(CXMLElementRef element, bool write, std::span<const SCompressionAlgorithm> table,
                       int32_t& value);

// The same for fields declared with an enumeration type of 32 bits.
template <class E, class Table>
    requires(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t))
bool SerializeEnumChild(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        const Table& table, E& value) {
    int32_t raw = static_cast<int32_t>(value);
    const bool result = SerializeEnumChild(element, name, uri, write, std::span(table), raw);
    value = static_cast<E>(raw);
    return result;
}
template <class E, class Table>
    requires(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t))
bool SerializeEnumAttribute(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            const Table& table, E& value) {
    int32_t raw = static_cast<int32_t>(value);
    const bool result = SerializeEnumAttribute(element, name, uri, write, std::span(table), raw);
    value = static_cast<E>(raw);
    return result;
}

// A list of integers as children `itemName` of `container`. Write: removes every child of that name,
// then appends one per value in list order. Read: empties the list, then appends the GetTextInt value
// of every child named exactly `itemName`, in document order; other children are skipped and a
// missing container (empty handle) leaves the list empty.
void SerializeIntList(const char16_t* itemName, const char16_t* uri, CXMLElementRef container, bool write,
                      std::vector<int32_t>& list);

// A list of sub-records as children `itemName` of `container`, in the same pattern: write removes every
// child of that name and appends one per entry, calling `serializeEntry(entry, itemElement, true)`;
// read empties the list and, for every child of that exact name in document order, default-constructs
// an entry, calls `serializeEntry(entry, child, false)` and appends it.
template <class T, class F>
void SerializeRecordList(const char16_t* itemName, const char16_t* uri, CXMLElementRef container, bool write,
                         std::vector<T>& list, F&& serializeEntry) {
    if (write) {
        container.RemoveChildren(itemName);
        if (!container.IsValid()) return;
        for (T& entry : list) serializeEntry(entry, container.AddChild(itemName, uri), true);
        return;
    }
    list.clear();
    const std::u16string_view wanted(itemName);
    for (CXMLElementRef child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        if (child.GetNode()->GetName() != wanted) continue;  // compared in place, not copied
        T entry{};
        serializeEntry(entry, child, false);
        list.push_back(std::move(entry));
    }
}
