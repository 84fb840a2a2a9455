#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Name=value maps of the web pages: query strings, form bodies and Cookie headers. Names and values
// are 8-bit text (bytes), ordered by byte comparison, one value per name: a name already in the map
// keeps its first value. Values made on the stack by one thread; not thread-safe.

class CBasicStringMap {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    // Copies the value of the name (exact, case-sensitive) into `value`; false and `value` unchanged
    // when the name is absent (or null).
    bool GetString(const char* name, std::string& value) const;

    // The value as a number, or `defaultValue` when the name is absent: a value beginning with '#' is
    // read as hexadecimal after the '#', any other as decimal, both as strtol reads them (leading
    // white space and a sign accepted, reading stops at the first non-digit, no digits give 0) and
    // clamped to the signed 32-bit range.
    int32_t GetInt(const char* name, int32_t defaultValue) const;

    // Adds the cookies of a Cookie header ("a=1; b=2"): blanks before each cookie are skipped, a cookie
    // is split at its first '=', nothing is decoded or trimmed; a cookie without '=' or with an empty
    // name is skipped.
    void FromCookieHeader(const char* text, size_t length);

    // Inserts the pair unless the name is present. True when inserted.
    bool Insert(std::string name, std::string value);

    const Map& GetMap() const { return m_mapValues; }
    size_t Size() const { return m_mapValues.size(); }
    void Clear() { m_mapValues.clear(); }

protected:
    Map m_mapValues;
};

class CURLParametersMap : public CBasicStringMap {
public:
    // Adds the name=value pairs of a query string or an "application/x-www-form-urlencoded" body:
    // pairs separated by '&', split at their first '=' (the value may hold further '='), both
    // URL-decoded ('+' a blank, '%' and two hex digits that byte). A pair without '=' or with an empty
    // name is skipped. Trace frame "URLPM::FB".
    void FromBuffer(const char* text, size_t length);

    // Appends the whole map in name order as URL-encoded "name=value" pairs joined by '&'.
    void ToText(std::string& out) const;
};
