/*
 * Serialises AMF0 values to big-endian bytes and rebuilds them from such bytes. The work is done
 * by two sets of recursive helpers that pass a position along: each returns the position after
 * what it handled, or -1, and a -1 is passed straight up. The public entry points check the buffer
 * range once, and the helpers then compare the room left before they touch bytes. Nesting depth is
 * bounded both ways, and decoding also spends a budget of values shared by the whole call. A
 * failed call may leave a partly written buffer or a partly filled value behind.
 */
#include "media/AMFValue.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

namespace {

// An empty name (u16 length 0) followed by the type 9 byte, the form in which DecodeProperties
// meets the end of an object.
constexpr uint8_t kObjectEnd[3] = {0x00, 0x00, amftObjectEnd};
constexpr uint32_t kReserveLimit = 1024;  // most elements reserved up front for an array or object
constexpr uint32_t kObjectReserve = 16;   // properties reserved for an object (which has no count)

// What one top-level decode may still build.
struct SDecodeBudget {
    // DecodeValue takes one off for each value it starts, nested ones included, so wide and deep
    // inputs draw on the same allowance.
    int32_t m_iValuesLeft = kAMFMaximumDecodedValues;
};

// A position equal to size is valid and means no room is left. A null buffer passes only with size
// 0, where every room check fails before a byte is touched. The helpers rely on this check: with 0
// <= position <= size, the subtraction in Room can neither overflow nor go negative.
bool ValidRange(const void* buffer, int32_t position, int32_t size) {
    return position >= 0 && size >= 0 && position <= size && (buffer != nullptr || size == 0);
}

// Room left at `position`, which the callers have checked to lie within the buffer.
inline int32_t Room(int32_t position, int32_t size) {
    return size - position;
}

int32_t EncodeValue(const SAMFValue& value, uint8_t* buffer, int32_t position, int32_t size, int32_t depth);

// u16 length and bytes.
int32_t EncodeShortString(const std::string& text, uint8_t* buffer, int32_t position, int32_t size) {
    // Tested on the size_t, before the length is narrowed for the room check and the u16 prefix.
    if (text.size() > kAMFMaximumStringLength) return -1;
    const int32_t length = static_cast<int32_t>(text.size());
    if (Room(position, size) < 2 + length) return -1;
    WriteUInt16BE(buffer + position, static_cast<uint16_t>(length));
    if (length > 0) std::memcpy(buffer + position + 2, text.data(), static_cast<size_t>(length));
    return position + 2 + length;
}

// Writes names and values only; the caller adds the count, if there is one, and the end marker.
// `depth` is the level of the property values, one below the object that holds them. Order and
// duplicate names are kept as stored.
int32_t EncodeProperties(const SAMFObject& object, uint8_t* buffer, int32_t position, int32_t size,
                         int32_t depth) {
    for (const SAMFProperty& property : object.m_vProperties) {
        position = EncodeShortString(property.m_sName, buffer, position, size);
        if (position < 0) return -1;
        position = EncodeValue(property.m_Value, buffer, position, size, depth);
        if (position < 0) return -1;
    }
    return position;
}

int32_t EncodeObjectEnd(uint8_t* buffer, int32_t position, int32_t size) {
    if (Room(position, size) < 3) return -1;
    std::memcpy(buffer + position, kObjectEnd, 3);
    return position + 3;
}

// Writes the elements back to back with no count and no end marker, so a strict array has to write
// its count first.
int32_t EncodeList(const SAMFValueList& list, uint8_t* buffer, int32_t position, int32_t size,
                   int32_t depth) {
    for (const SAMFValue& element : list.m_vValues) {
        position = EncodeValue(element, buffer, position, size, depth);
        if (position < 0) return -1;
    }
    return position;
}

// `depth` is the nesting level of `value` (1 at the top).
int32_t EncodeValue(const SAMFValue& value, uint8_t* buffer, int32_t position, int32_t size, int32_t depth) {
    // Bounds the recursion through EncodeProperties and EncodeList, so a tree nested too deeply
    // fails instead of using up the stack.
    if (depth > kAMFMaximumNestingDepth) return -1;
    // The type is checked before it is narrowed to one byte. Without this, a type of 265 would go
    // out as 9, the object end marker.
    switch (value.m_iType) {
        case amftNumber:
        case amftBoolean:
        case amftString:
        case amftObject:
        case amftNull:
        case amftUndefined:
        case amftECMAArray:
        case amftObjectEnd:
        case amftStrictArray:
        case amftUnsupported:
            break;
        default:
            return -1;
    }
    if (Room(position, size) < 1) return -1;
    buffer[position++] = static_cast<uint8_t>(value.m_iType);
    switch (value.m_iType) {
        case amftNumber: {
            if (Room(position, size) < 8) return -1;
            uint64_t bits;
            // Copies the bit pattern, so the double travels unchanged, NaN payloads included, and
            // only the byte order is converted.
            std::memcpy(&bits, &value.m_dNumber, sizeof bits);
            WriteUInt64BE(buffer + position, bits);
            return position + 8;
        }
        case amftBoolean:
            if (Room(position, size) < 1) return -1;
            buffer[position] = value.m_bBoolean ? 1 : 0;
            return position + 1;
        case amftString:
            return EncodeShortString(value.m_sString, buffer, position, size);
        case amftObject:
            // A missing object is written as an empty one: the type byte and the 3-byte end
            // marker, 4 bytes in all.
            if (value.m_pObject) {
                position = EncodeProperties(*value.m_pObject, buffer, position, size, depth + 1);
                if (position < 0) return -1;
            }
            return EncodeObjectEnd(buffer, position, size);
        case amftStrictArray: {
            // A missing list counts as empty and is written as the type byte and a count of 0.
            const size_t count = value.m_pList ? value.m_pList->Size() : 0;
            if (count > 0xFFFFFFFFu || Room(position, size) < 4) return -1;
            WriteUInt32BE(buffer + position, static_cast<uint32_t>(count));
            position += 4;
            return value.m_pList ? EncodeList(*value.m_pList, buffer, position, size, depth + 1) : position;
        }
        case amftECMAArray: {
            // The unnamed values travel as properties named by their index, as AMF0 writes the dense
            // part of an associative array; the count announces every property.
            const size_t unnamed = value.m_pList ? value.m_pList->Size() : 0;
            const size_t named = value.m_pObject ? value.m_pObject->Size() : 0;
            if (unnamed + named > 0xFFFFFFFFu || Room(position, size) < 4) return -1;
            WriteUInt32BE(buffer + position, static_cast<uint32_t>(unnamed + named));
            position += 4;
            // With two unnamed values and one named "w", the count is 3 and the names are "0", "1"
            // and "w". Decoding puts all three into m_pObject and leaves m_pList null, so a round
            // trip keeps the content but not the split.
            for (size_t i = 0; i < unnamed; ++i) {
                position = EncodeShortString(std::to_string(i), buffer, position, size);
                if (position < 0) return -1;
                position = EncodeValue((*value.m_pList)[i], buffer, position, size, depth + 1);
                if (position < 0) return -1;
            }
            if (value.m_pObject) {
                position = EncodeProperties(*value.m_pObject, buffer, position, size, depth + 1);
                if (position < 0) return -1;
            }
            return EncodeObjectEnd(buffer, position, size);
        }
        default:  // null, undefined, object end, unsupported: the type byte alone
            return position;
    }
}

int32_t DecodeValue(SAMFValue& value, const uint8_t* buffer, int32_t position, int32_t size, int32_t depth,
                    SDecodeBudget& budget);

// Properties until the end marker, or until the bytes end exactly between two properties. `expected`
// is the number of properties the caller expects (an ECMA array's count): room is reserved for no more
// than the remaining bytes can hold (each property takes at least 3), so a count from the wire
// never sizes memory by itself.
int32_t DecodeProperties(SAMFObject& object, const uint8_t* buffer, int32_t position, int32_t size,
                         int32_t depth, SDecodeBudget& budget, uint32_t expected) {
    const uint32_t fit = static_cast<uint32_t>(Room(position, size)) / 3;
    // With 30 bytes left and a count of 0xFFFFFFFF, room is reserved for 10 properties; with 6000
    // bytes left, 2000 would fit and kReserveLimit cuts that to 1024.
    object.m_vProperties.reserve(std::min({expected, fit, kReserveLimit}));
    while (position < size) {
        // A single leftover byte cannot hold a name length and fails, whereas running out exactly
        // here ends the loop and counts as success.
        if (Room(position, size) < 2) return -1;
        const int32_t nameLength = ReadUInt16BE(buffer + position);
        position += 2;
        // If the name takes up all the remaining bytes, the marker test below is skipped, and
        // DecodeValue then fails because there is no type byte.
        if (Room(position, size) < nameLength) return -1;
        // The end marker: a value of type 9, whatever name precedes it (normally the empty one).
        if (Room(position, size) > nameLength && buffer[position + nameLength] == amftObjectEnd) {
            // The marker adds no property and spends no budget. For 00 00 09 at position 10, the
            // name length is 0, position moves to 12 and 13 is returned.
            return position + nameLength + 1;
        }
        // The reference stays valid during the recursive decode, because nested values append to
        // containers of their own and not to this vector. The property is added before its value
        // is decoded, so a failure leaves it in the object.
        SAMFProperty& property = object.m_vProperties.emplace_back();
        property.m_sName.assign(reinterpret_cast<const char*>(buffer + position),
                                static_cast<size_t>(nameLength));
        position = DecodeValue(property.m_Value, buffer, position + nameLength, size, depth, budget);
        if (position < 0) return -1;
    }
    return position;
}

int32_t DecodeValue(SAMFValue& value, const uint8_t* buffer, int32_t position, int32_t size, int32_t depth,
                    SDecodeBudget& budget) {
    // Drops the old payload first, so nothing from an earlier use of the value mixes with the new
    // one.
    value.Release();
    // The decrement comes before the test, so a budget of 3 admits three values and refuses the
    // fourth.
    if (depth > kAMFMaximumNestingDepth || --budget.m_iValuesLeft < 0) return -1;
    if (Room(position, size) < 1) return -1;
    const int32_t type = buffer[position++];
    switch (type) {
        case amftNumber: {
            value.m_iType = type;
            if (Room(position, size) < 8) return -1;
            const uint64_t bits = ReadUInt64BE(buffer + position);
            std::memcpy(&value.m_dNumber, &bits, sizeof bits);
            return position + 8;
        }
        case amftBoolean:
            value.m_iType = type;
            if (Room(position, size) < 1) return -1;
            // Any nonzero byte reads as true, though EncodeValue writes only 1.
            value.m_bBoolean = buffer[position] != 0;
            return position + 1;
        case amftString: {
            value.m_iType = type;
            if (Room(position, size) < 2) return -1;
            const int32_t length = ReadUInt16BE(buffer + position);
            position += 2;
            if (Room(position, size) < length) return -1;
            // Assigned by length, so NUL bytes inside the string are kept.
            value.m_sString.assign(reinterpret_cast<const char*>(buffer + position),
                                   static_cast<size_t>(length));
            return position + length;
        }
        case amftObject:
            value.m_iType = type;
            value.m_pObject = std::make_unique<SAMFObject>();
            return DecodeProperties(*value.m_pObject, buffer, position, size, depth + 1, budget,
                                    kObjectReserve);
        case amftECMAArray:
            // The count only announces the properties; the end marker closes them. All of them land in
            // the named part.
            value.m_iType = type;
            if (Room(position, size) < 4) return -1;
            value.m_pObject = std::make_unique<SAMFObject>();
            // The count goes in only as a reservation hint: an array announcing 2 properties but
            // carrying 5 before the marker yields all 5.
            return DecodeProperties(*value.m_pObject, buffer, position + 4, size, depth + 1, budget,
                                    ReadUInt32BE(buffer + position));
        case amftStrictArray: {
            value.m_iType = type;
            if (Room(position, size) < 4) return -1;
            const uint32_t count = ReadUInt32BE(buffer + position);
            position += 4;
            // Every value takes at least one byte: a larger count cannot be met.
            if (count > static_cast<uint32_t>(Room(position, size))) return -1;
            value.m_pList = std::make_unique<SAMFValueList>();
            // Reserve for a plausible count only: the rest grows with the bytes actually decoded.
            value.m_pList->m_vValues.reserve(count < kReserveLimit ? count : kReserveLimit);
            // Passing the count check does not ensure success. With a count of 5 and 5 bytes left,
            // five nulls decode, but a number needs 9 bytes and fails.
            for (uint32_t i = 0; i < count; ++i) {
                position = DecodeValue(value.m_pList->m_vValues.emplace_back(), buffer, position, size,
                                       depth + 1, budget);
                if (position < 0) return -1;
            }
            return position;
        }
        // These are the type byte alone. An object end is accepted as a plain value in a list or
        // at the top level; among properties, DecodeProperties catches it first.
        case amftNull:
        case amftUndefined:
        case amftObjectEnd:
        case amftUnsupported:
            value.m_iType = type;
            return position;
        default:  // 4, 7, 11, 12 and everything above 13
            return -1;
    }
}

}  // namespace

SAMFValue::SAMFValue() = default;
SAMFValue::SAMFValue(int32_t type) : m_iType(type) {}
SAMFValue::~SAMFValue() = default;
// Moving leaves the source's type in place but its object and list null, so a moved-from object
// value would encode as an empty object.
SAMFValue::SAMFValue(SAMFValue&& other) noexcept = default;
SAMFValue& SAMFValue::operator=(SAMFValue&& other) noexcept = default;

// Copies deeply: an owned object or list gets an allocation of its own, and a null one stays null.
SAMFValue::SAMFValue(const SAMFValue& other)
    : m_iType(other.m_iType),
      m_dNumber(other.m_dNumber),
      m_bBoolean(other.m_bBoolean),
      m_sString(other.m_sString),
      m_pObject(other.m_pObject ? std::make_unique<SAMFObject>(*other.m_pObject) : nullptr),
      m_pList(other.m_pList ? std::make_unique<SAMFValueList>(*other.m_pList) : nullptr) {}

SAMFValue& SAMFValue::operator=(const SAMFValue& other) {
    if (this != &other) {
        // The copy is complete before anything in this value is released. That keeps the old
        // content if copying throws, and lets a value be assigned from one of its own nested
        // elements.
        SAMFValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SAMFValue SAMFValue::FromDouble(double value) {
    SAMFValue v(amftNumber);
    v.m_dNumber = value;
    return v;
}

// Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
SAMFValue SAMFValue::FromInt(int64_t value) {
    return FromDouble(static_cast<double>(value));
}

SAMFValue SAMFValue::FromBool(bool value) {
    SAMFValue v(amftBoolean);
    v.m_bBoolean = value;
    return v;
}

// The length is not limited here; a string over kAMFMaximumStringLength makes the later Encode
// return -1.
SAMFValue SAMFValue::FromString(std::string_view value) {
    SAMFValue v(amftString);
    v.m_sString.assign(value.data(), value.size());
    return v;
}

// A null pointer gives an empty string value, not an AMF null.
SAMFValue SAMFValue::FromCString(const char* value) {
    return FromString(value ? std::string_view(value) : std::string_view());
}

SAMFValue SAMFValue::FromObject(SAMFObject&& object) {
    SAMFValue v(amftObject);
    v.m_pObject = std::make_unique<SAMFObject>(std::move(object));
    return v;
}

SAMFValue SAMFValue::FromStrictArray(SAMFValueList&& values) {
    SAMFValue v(amftStrictArray);
    v.m_pList = std::make_unique<SAMFValueList>(std::move(values));
    return v;
}

SAMFValue SAMFValue::FromECMAArrayParts(SAMFValueList&& unnamed, SAMFObject&& named) {
    SAMFValue v(amftECMAArray);
    // An empty unnamed part leaves m_pList null while m_pObject is set regardless, the same shape
    // DecodeValue gives an ECMA array.
    if (unnamed.Size() > 0) v.m_pList = std::make_unique<SAMFValueList>(std::move(unnamed));
    v.m_pObject = std::make_unique<SAMFObject>(std::move(named));
    return v;
}

// Clears the payload but leaves m_iType, which DecodeValue replaces once it has read a type it
// knows.
void SAMFValue::Release() {
    m_dNumber = 0.0;
    m_bBoolean = false;
    m_sString.clear();
    m_pObject.reset();
    m_pList.reset();
}

int32_t SAMFValue::Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const {
    TRACE_FRAME("AMFV::Enc");
    if (!ValidRange(pBuffer, iPosition, iSize)) return -1;
    return EncodeValue(*this, pBuffer, iPosition, iSize, 1);
}

int32_t SAMFValue::Decode(const uint8_t* pBuffer, int32_t iPosition, int32_t iSize) {
    TRACE_FRAME("AMFV::Dec");
    if (!ValidRange(pBuffer, iPosition, iSize)) return -1;
    SDecodeBudget budget;
    return DecodeValue(*this, pBuffer, iPosition, iSize, 1, budget);
}

// Appends without looking for the name, so duplicates can arise. A null name is stored as an empty
// one.
void SAMFObject::AddProperty(const char* szName, const SAMFValue& value) {
    SAMFProperty& property = m_vProperties.emplace_back();
    if (szName) property.m_sName = szName;
    property.m_Value = value;
}

void SAMFObject::AddProperty(std::string_view name, SAMFValue&& value) {
    SAMFProperty& property = m_vProperties.emplace_back();
    property.m_sName.assign(name.data(), name.size());
    property.m_Value = std::move(value);
}

// Returns the first match when names repeat. The pointer leads into m_vProperties, so adding
// properties later may invalidate it.
const SAMFValue* SAMFObject::Find(std::string_view name) const {
    for (const SAMFProperty& property : m_vProperties) {
        if (property.m_sName == name) return &property.m_Value;
    }
    return nullptr;
}

int32_t SAMFObject::Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const {
    TRACE_FRAME("AMFO::Enc");
    if (!ValidRange(pBuffer, iPosition, iSize)) return -1;
    // Writes the object's body without a leading type byte. Starting at depth 2 counts the object
    // itself as level 1, so the nesting limit is the same as for an object wrapped in a SAMFValue.
    const int32_t position = EncodeProperties(*this, pBuffer, iPosition, iSize, 2);
    return position < 0 ? -1 : EncodeObjectEnd(pBuffer, position, iSize);
}

int32_t SAMFObject::Decode(const uint8_t* pBuffer, int32_t iPosition, int32_t iSize) {
    TRACE_FRAME("AMFO::Dec");
    if (!ValidRange(pBuffer, iPosition, iSize)) return -1;
    SDecodeBudget budget;
    // Expects the body without a type byte and appends to the properties already held. An empty
    // range succeeds and returns iPosition.
    return DecodeProperties(*this, pBuffer, iPosition, iSize, 2, budget, kObjectReserve);
}

int32_t SAMFValueList::Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const {
    TRACE_FRAME("AMFVL::Enc");
    if (!ValidRange(pBuffer, iPosition, iSize)) return -1;
    // No count is written and each element counts as a top-level value, which is the layout
    // DecodeAMFValues reads.
    return EncodeList(*this, pBuffer, iPosition, iSize, 1);
}

// Appends values until the body ends exactly after one; an empty body succeeds and adds nothing.
// On failure, the values decoded so far stay in the list.
bool DecodeAMFValues(const uint8_t* pBody, int32_t iLength, SAMFValueList& values) {
    TRACE_FRAME("AMF::DecVals");
    if (!ValidRange(pBody, 0, iLength)) return false;
    // One budget serves the whole body, so splitting content into many top-level values does not
    // raise the limit.
    SDecodeBudget budget;
    int32_t position = 0;
    values.m_vValues.reserve(values.m_vValues.size() + std::min(iLength, 8));
    while (position < iLength) {
        SAMFValue& value = values.m_vValues.emplace_back();
        position = DecodeValue(value, pBody, position, iLength, 1, budget);
        if (position < 0) {
            // Replaces the half-decoded value, so the list ends with an unsupported marker where
            // decoding stopped.
            value = SAMFValue(amftUnsupported);
            return false;
        }
    }
    return true;
}
