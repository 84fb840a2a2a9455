/*
 * Moves single record fields between C++ values and XML, as a child's text, an attribute or an
 * element's own text, with a flag that picks the direction. The public functions are thin: they
 * choose a typed getter or a place and pass it to one of three templates that hold the shared
 * logic. On a write, true means that the value was put into the XML; on a read, it means that a
 * value was found and accepted. Records may ignore the result, since a field that is absent simply
 * keeps what it had.
 */
#include "records/XMLFieldHelpers.h"

#include "foundation/TraceFrame.h"

namespace {

// Child text fields: write through a created-or-reused child, read from the first child of the name.
template <class T, class Getter>
bool SerializeChildValue(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write, T& value,
                         Getter get) {
    // Passing `write` as the last argument lets a write create the child while a read merely looks
    // for it. A read that finds none returns false before `value` is touched.
    CXMLElementRef child = element.GetChild(name, uri, write);
    if (!child.IsValid()) return false;
    if (write) {
        child.SetText(value);
        return true;
    }
    // The child exists, but its text may still not suit the type, so the getter's own verdict is
    // the result.
    return get(child, value);
}

// Works on the element itself, with no child lookup, so an empty handle has to be turned away
// first in both directions.
template <class T, class Getter>
bool SerializeAttributeValue(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                             T& value, Getter get) {
    if (!element.IsValid()) return false;
    if (write) {
        element.SetAttribute(name, uri, value);
        return true;
    }
    // Reading finds the attribute by the name that the getter captured; `uri` matters to writing
    // alone.
    return get(element, value);
}

// Where an enumerated value's name lives.
enum class EnumPlace { Child, Attribute, OwnText };

// Translates between the number a record holds and the name the XML carries. With the storage
// states, writing 3 stores "Full" and reading "Full" gives 3. The table type is a template
// parameter so that plain name tables and compression algorithm tables share this code, each
// through its own lookup overloads.
template <class Table>
bool SerializeEnum(CXMLElementRef element, EnumPlace place, const char16_t* name, const char16_t* uri, bool write,
                   Table table, int32_t& value) {
    if (!element.IsValid()) return false;
    if (write) {
        const char16_t* text = FindEnumName(table, value);
        // A number without a name writes nothing, for example 9 with the storage states 0 to 6.
        // Returning before the switch avoids leaving an empty child behind, and a reader then
        // keeps its own value.
        if (text == nullptr) return false;
        switch (place) {
            case EnumPlace::Child: {
                // An existing child is reused, so writing the same field twice replaces its text
                // instead of adding a second child of that name.
                CXMLElementRef child = element.FindChild(name);
                if (!child.IsValid()) child = element.AddChild(name, uri);
                child.SetText(std::u16string(text));
                break;
            }
            case EnumPlace::Attribute:
                element.SetAttribute(name, uri, std::u16string(text));
                break;
            case EnumPlace::OwnText:
                element.SetText(std::u16string(text));
                break;
        }
        return true;
    }
    std::u16string text;
    // Stays false unless the place really held a text, which keeps an absent name apart from an
    // unknown one until the final test.
    bool present = false;
    switch (place) {
        case EnumPlace::Child:
            present = element.FindChild(name).GetText(text);
            break;
        case EnumPlace::Attribute:
            present = element.GetAttribute(name, text);
            break;
        case EnumPlace::OwnText:
            present = element.GetText(text);
            break;
    }
    // The table is searched only when a text was found. Keeping the record's field on an unknown
    // name rests on FindEnumValue leaving `value` alone when it returns false.
    return present && FindEnumValue(table, text, value);
}

}  // namespace

// The type of `value` selects the SetText overload for writing, and the lambda names the matching
// getter for reading. The two must stay a pair, or a record could not read back what it wrote; the
// other child functions follow the same pattern.
bool SerializeChildInt(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                       int32_t& value) {
    TRACE_FRAME("XA::SCI");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, int32_t& v) { return child.GetTextInt(v); });
}

bool SerializeChildBool(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        bool& value) {
    TRACE_FRAME("XA::SCB");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, bool& v) { return child.GetTextBool(v); });
}

bool SerializeChildText(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::u16string& value) {
    TRACE_FRAME("XA::SCT");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, std::u16string& v) { return child.GetText(v); });
}

// A separate function is needed because `value` is bound by reference: a 64-bit size or timestamp
// can't pass through the int32_t form.
bool SerializeChildInt64(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                         int64_t& value) {
    TRACE_FRAME("XA::SCI64");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, int64_t& v) { return child.GetTextInt64(v); });
}

bool SerializeChildDouble(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                          double& value) {
    TRACE_FRAME("XA::SCD");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, double& v) { return child.GetTextDouble(v); });
}

// For fields held as UTF-8 bytes in a std::string, such as a route's address, while the text form
// above serves 16-bit strings.
bool SerializeChildUTF8(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::string& value) {
    TRACE_FRAME("XA::SCU");
    return SerializeChildValue(element, name, uri, write, value,
                               [](CXMLElementRef child, std::string& v) { return child.GetTextUTF8(v); });
}

// The lambda captures `name` because the shared template hands its getter just the element and the
// value. The child functions need no capture, as their child has already been found by name.
bool SerializeAttributeText(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::u16string& value) {
    TRACE_FRAME("XA::SAT");
    return SerializeAttributeValue(element, name, uri, write, value,
                                   [name](CXMLElementRef e, std::u16string& v) { return e.GetAttribute(name, v); });
}

bool SerializeAttributeInt(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                           int32_t& value) {
    TRACE_FRAME("XA::SAI");
    return SerializeAttributeValue(element, name, uri, write, value,
                                   [name](CXMLElementRef e, int32_t& v) { return e.GetAttributeInt(name, v); });
}

bool SerializeAttributeInt64(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                             int64_t& value) {
    TRACE_FRAME("XA::SAI64");
    return SerializeAttributeValue(element, name, uri, write, value,
                                   [name](CXMLElementRef e, int64_t& v) { return e.GetAttributeInt64(name, v); });
}

bool SerializeAttributeDouble(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                              double& value) {
    TRACE_FRAME("XA::SAD");
    return SerializeAttributeValue(element, name, uri, write, value,
                                   [name](CXMLElementRef e, double& v) { return e.GetAttributeDouble(name, v); });
}

bool SerializeAttributeBool(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            bool& value) {
    TRACE_FRAME("XA::SAB");
    return SerializeAttributeValue(element, name, uri, write, value,
                                   [name](CXMLElementRef e, bool& v) { return e.GetAttributeBool(name, v); });
}

// This overload and the next differ only in the table they accept; the span's element type decides
// which lookup the shared routine uses.
bool SerializeEnumChild(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::span<const SEnumName> table, int32_t& value) {
    TRACE_FRAME("XA::SEC");
    return SerializeEnum(element, EnumPlace::Child, name, uri, write, table, value);
}

bool SerializeEnumChild(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                        std::span<const SCompressionAlgorithm> table, int32_t& value) {
    TRACE_FRAME("XA::SEC");
    return SerializeEnum(element, EnumPlace::Child, name, uri, write, table, value);
}

// Differs from the child form in the place alone, so a number without a name leaves the attribute
// unwritten and the call returns false.
bool SerializeEnumAttribute(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::span<const SEnumName> table, int32_t& value) {
    TRACE_FRAME("XA::SEA");
    return SerializeEnum(element, EnumPlace::Attribute, name, uri, write, table, value);
}

bool SerializeEnumAttribute(CXMLElementRef element, const char16_t* name, const char16_t* uri, bool write,
                            std::span<const SCompressionAlgorithm> table, int32_t& value) {
    TRACE_FRAME("XA::SEA");
    return SerializeEnum(element, EnumPlace::Attribute, name, uri, write, table, value);
}

// The name is the text of `element` itself, so there is nothing to look up; the null name and URI
// are never used in the OwnText branches.
bool SerializeEnumText(CXMLElementRef element, bool write, std::span<const SEnumName> table, int32_t& value) {
    TRACE_FRAME("XA::SET");
    return SerializeEnum(element, EnumPlace::OwnText, nullptr, nullptr, write, table, value);
}

bool SerializeEnumText(CXMLElementRef element, bool write, std::span<const SCompressionAlgorithm> table,
                       int32_t& value) {
    TRACE_FRAME("XA::SET");
    return SerializeEnum(element, EnumPlace::OwnText, nullptr, nullptr, write, table, value);
}

// Stores the numbers as a run of items named `itemName` under `container`, one number as the text
// of one item. The walk over the items belongs to SerializeRecordList; the lambda handles a single
// entry and is told the direction through `w`.
void SerializeIntList(const char16_t* itemName, const char16_t* uri, CXMLElementRef container, bool write,
                      std::vector<int32_t>& list) {
    TRACE_FRAME("XA::SIL");
    SerializeRecordList(itemName, uri, container, write, list, [](int32_t& value, CXMLElementRef item, bool w) {
        if (w) {
            item.SetText(value);
        } else {
            // The result is dropped, so an item whose text is not accepted as a number does not
            // stop the rest of the list from being read.
            item.GetTextInt(value);
        }
    });
}
