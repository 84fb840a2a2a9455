#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// AMF0 values, the argument format of RTMP commands and data messages, with their encoder and
// decoder. Every multi-byte number on the wire is big-endian:
//
//   type byte, then by type
//     0 number        8 bytes, IEEE double
//     1 boolean       1 byte, 0 false, anything else true
//     2 string        u16 length, bytes
//     3 object        properties, then the end marker 00 00 09
//     5 null, 6 undefined, 9 object end, 13 unsupported: nothing more
//     8 ECMA array    u32 count of the properties, properties, end marker
//     10 strict array u32 count, that many values
//   property: u16 name length, name bytes, value
//
// Types 4 (movie clip), 7 (reference), 11 (date) and 12 (long string) are not supported: encoding or
// decoding one fails. Decoding faces the network: every length and count is checked against the bytes
// that remain, nesting is limited to kAMFMaximumNestingDepth levels, and one top-level decode builds at
// most kAMFMaximumDecodedValues values, so no input can recurse without bound or make memory grow far
// beyond its own size.
//
// Values, objects and lists are plain data: not thread-safe, one owner at a time.

enum EAMFType : int32_t {
    amftNumber = 0,
    amftBoolean = 1,
    amftString = 2,
    amftObject = 3,
    amftNull = 5,
    amftUndefined = 6,
    amftECMAArray = 8,
    amftObjectEnd = 9,
    amftStrictArray = 10,
    amftUnsupported = 13,
};

// Objects and arrays nested deeper than this fail to decode and to encode (the top-level value is level 1).
constexpr int32_t kAMFMaximumNestingDepth = 32;
// One top-level decode (a value, an object or a whole message) builds at most this many values.
constexpr int32_t kAMFMaximumDecodedValues = 1 << 16;
// The longest string or property name that fits the u16 length.
constexpr size_t kAMFMaximumStringLength = 0xFFFF;

struct SAMFObject;
struct SAMFValueList;

// One AMF0 value: its type code and the payload of that type. Copies are deep.
struct SAMFValue {
    int32_t m_iType = amftUndefined;
    double m_dNumber = 0.0;                  // number
    bool m_bBoolean = false;                 // boolean
    std::string m_sString;                   // string (bytes, not necessarily UTF-8)
    std::unique_ptr<SAMFObject> m_pObject;   // object; the named part of an ECMA array (may be null)
    std::unique_ptr<SAMFValueList> m_pList;  // strict array; the unnamed part of an ECMA array (may be null)

    SAMFValue();
    explicit SAMFValue(int32_t type);  // a value of that type with an empty payload
    ~SAMFValue();
    SAMFValue(const SAMFValue& other);
    SAMFValue& operator=(const SAMFValue& other);
    SAMFValue(SAMFValue&& other) noexcept;
    SAMFValue& operator=(SAMFValue&& other) noexcept;

    static SAMFValue FromDouble(double value);
    // A number holding `value` (converted to double; integers beyond 2^53 lose precision).
    static SAMFValue FromInt(int64_t value);
    static SAMFValue FromBool(bool value);
    static SAMFValue FromString(std::string_view value);
    // A copy of the zero-terminated `value`; null gives an empty string.
    static SAMFValue FromCString(const char* value);
    static SAMFValue FromObject(SAMFObject&& object);
    static SAMFValue FromStrictArray(SAMFValueList&& values);
    // An ECMA array from its unnamed values (encoded as properties named "0", "1", ...) and its named
    // properties. Either part may be empty.
    static SAMFValue FromECMAArrayParts(SAMFValueList&& unnamed, SAMFObject&& named);

    // Frees what the value owns; the type stays, the payload becomes empty.
    void Release();

    // Writes the value at `iPosition` of `pBuffer` (`iSize` bytes). Returns the position after it, or -1
    // when it does not fit, its type is not supported, a string or name is longer than 65535 bytes or
    // nesting is too deep (bytes before the failure may have been written).
    int32_t Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const;
    // Reads one value at `iPosition` of `pBuffer` (`iSize` bytes) into this one (replacing it). Returns
    // the position after it, or -1 when the bytes are truncated, malformed, of an unsupported type or
    // beyond the limits above; the value then holds what was read so far.
    int32_t Decode(const uint8_t* pBuffer, int32_t iPosition, int32_t iSize);

    bool IsString() const { return m_iType == amftString; }
    bool IsNumber() const { return m_iType == amftNumber; }
};

// A named value of an object or ECMA array.
struct SAMFProperty {
    std::string m_sName;
    SAMFValue m_Value;
};

// An ordered list of named values; properties keep the order in which they were added, and duplicate
// names are allowed.
struct SAMFObject {
    std::vector<SAMFProperty> m_vProperties;

    // Appends a copy of `value` under `szName` (null counts as the empty name).
    void AddProperty(const char* szName, const SAMFValue& value);
    // Append `value` under the name, taking it.
    void AddProperty(const char* szName, SAMFValue&& value) {
        AddProperty(std::string_view(szName ? szName : ""), std::move(value));
    }
    void AddProperty(std::string_view name, SAMFValue&& value);
    // The first property of that name, or null.
    const SAMFValue* Find(std::string_view name) const;
    size_t Size() const { return m_vProperties.size(); }

    // Writes the properties and the end marker (the object's type byte is not written). Returns the
    // position after them or -1, as SAMFValue::Encode.
    int32_t Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const;
    // Reads properties up to and including the end marker, appending them. Bytes that end exactly
    // between two properties also end the object (some writers leave the marker out). Returns the
    // position after the object, or -1 as SAMFValue::Decode.
    int32_t Decode(const uint8_t* pBuffer, int32_t iPosition, int32_t iSize);
};

// An ordered list of values: the values of one command message, the elements of a strict array, the
// unnamed part of an ECMA array.
struct SAMFValueList {
    std::vector<SAMFValue> m_vValues;

    void Add(SAMFValue&& value) { m_vValues.push_back(std::move(value)); }
    void Add(const SAMFValue& value) { m_vValues.push_back(value); }
    size_t Size() const { return m_vValues.size(); }
    const SAMFValue& operator[](size_t index) const { return m_vValues[index]; }
    SAMFValue& operator[](size_t index) { return m_vValues[index]; }

    // Writes every value one after another. Returns the position after them or -1, as SAMFValue::Encode.
    int32_t Encode(uint8_t* pBuffer, int32_t iPosition, int32_t iSize) const;
    // Destroys every value and empties the list.
    void Clear() { m_vValues.clear(); }
};

// Decodes the values of a message body one after another from position 0 until the body ends or a
// value fails, appending each to `values`. A value that fails is appended as type 13 (unsupported)
// with no payload, so a caller that counts values sees it but never half-read data. Returns true when
// the whole body decoded. The limits of the header above hold for the whole body.
bool DecodeAMFValues(const uint8_t* pBody, int32_t iLength, SAMFValueList& values);
