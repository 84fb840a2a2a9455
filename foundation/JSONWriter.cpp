/*
 * Turns a tree of JSON nodes into text. The two append methods each wrap the caller's string in a
 * sink and hand it to WriteValue, which recurses through structs and arrays and passes strings and
 * doubles on to their own writers. Syntax and escaping are decided in these shared templates, so
 * the two outputs differ only in how a sink encodes what it is given. The sinks only add at the
 * end, so text already in the string stays in front.
 */
#include <charconv>
#include <cmath>

#include "foundation/JSONObject.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"

// The JSON writer. One template over the output: 16-bit text, or UTF-8 written directly (the same
// text the 16-bit writer gives, converted with the system's UTF-8 conversion).

namespace {

// Appends to 16-bit text.
class WideSink {
public:
    explicit WideSink(std::u16string& out) : m_out(out) {}
    void Ascii(const char* text, size_t n) {
        const size_t at = m_out.size();
        m_out.resize(at + n);
        // The step through unsigned char keeps a byte of 0x80 or above from being sign-extended
        // where char is signed.
        for (size_t i = 0; i < n; ++i) m_out[at + i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    void Ascii(char c) { m_out.push_back(static_cast<char16_t>(c)); }
    // Units below 0x80 that need no escape.
    void PlainAscii(const char16_t* units, size_t n) { m_out.append(units, n); }
    // A run of units of 0x80 and above (whole surrogate pairs stay in one run).
    void NonAscii(const char16_t* units, size_t n) { m_out.append(units, n); }

private:
    std::u16string& m_out;
};

// Appends UTF-8.
class Utf8Sink {
public:
    explicit Utf8Sink(std::string& out) : m_out(out) {}
    void Ascii(const char* text, size_t n) { m_out.append(text, n); }
    void Ascii(char c) { m_out.push_back(c); }
    void PlainAscii(const char16_t* units, size_t n) {
        const size_t at = m_out.size();
        m_out.resize(at + n);
        for (size_t i = 0; i < n; ++i) m_out[at + i] = static_cast<char>(units[i]);
    }
    void NonAscii(const char16_t* units, size_t n) {
        const size_t at = m_out.size();
        // Measuring first lets the string grow once per run; the unit 0x00E9 needs two bytes, so
        // it grows by three and is then cut back to the count the conversion reports.
        const size_t bytes = UTF8LengthOfWide(units, n);
        m_out.resize(at + bytes + 1);  // the conversion writes a terminating NUL
        const size_t written = WideToUTF8Buffer(units, n, m_out.data() + at, bytes + 1);
        m_out.resize(at + written);
    }

private:
    std::string& m_out;
};

// Splits the text into runs so that a sink gets many units per call: the units a, quote, 0x00E9 go
// out as a plain run, an escape and a non-ASCII run. Each pass consumes at least one unit, which
// is what ends the loop.
template <class Sink>
void WriteString(const std::u16string& text, Sink& sink) {
    static const char kHex[] = "0123456789abcdef";
    sink.Ascii('"');
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    while (p < end) {
        const char16_t* run = p;
        if (*p >= 0x80) {
            while (p < end && *p >= 0x80) ++p;
            sink.NonAscii(run, static_cast<size_t>(p - run));
            continue;
        }
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\' && *p != u'/') ++p;
        if (p > run) {
            sink.PlainAscii(run, static_cast<size_t>(p - run));
            continue;
        }
        // Reached only when neither scan moved, so the unit is a quote, a backslash, a slash or a
        // control below 0x20. 0x7F counts as plain.
        const char16_t unit = *p++;
        switch (unit) {
            case u'"': sink.Ascii("\\\"", 2); break;
            case u'\\': sink.Ascii("\\\\", 2); break;
            case u'/': sink.Ascii("\\/", 2); break;
            case 8: sink.Ascii("\\b", 2); break;
            case 9: sink.Ascii("\\t", 2); break;
            case 10: sink.Ascii("\\n", 2); break;
            case 12: sink.Ascii("\\f", 2); break;
            case 13: sink.Ascii("\\r", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
                sink.Ascii(escape, 6);
                break;
            }
        }
    }
    sink.Ascii('"');
}

template <class Sink>
void WriteDouble(double value, Sink& sink) {
    if (!std::isfinite(value)) {
        // JSON has no text for infinities and NaN.
        sink.Ascii("null", 4);
        return;
    }
    // The shortest form has at most 24 characters, as in -2.2250738585072014e-308, so the
    // conversion fits and its error code needs no check. The two bytes held back are for the ".0"
    // below.
    char buffer[40];
    // The shortest text that reads back to exactly this double.
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer) - 2, value);
    char* end = r.ptr;
    // 5.0 comes out as 5 and becomes 5.0, while 0.5 and 1e+30 already carry a mark and stay as
    // they are.
    bool hasMark = false;
    for (const char* c = buffer; c < end; ++c) {
        if (*c == '.' || *c == 'e') {
            hasMark = true;
            break;
        }
    }
    // An integral double keeps a fraction so that it reads back as a double, not as an integer.
    if (!hasMark) {
        *end++ = '.';
        *end++ = '0';
    }
    sink.Ascii(buffer, static_cast<size_t>(end - buffer));
}

// A null pointer, a jvtNull node and a node of unknown type all give null, so a colon or comma is
// not left without a value.
template <class Sink>
void WriteValue(const CJSONObject* node, Sink& sink) {
    if (!node) {
        sink.Ascii("null", 4);
        return;
    }
    switch (node->GetType()) {
        case jvtInteger: {
            char buffer[24];
            const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), node->GetInteger());
            sink.Ascii(buffer, static_cast<size_t>(r.ptr - buffer));
            break;
        }
        case jvtDouble:
            WriteDouble(node->GetDouble(), sink);
            break;
        case jvtBoolean:
            if (node->GetBoolean()) {
                sink.Ascii("true", 4);
            } else {
                sink.Ascii("false", 5);
            }
            break;
        case jvtString:
            WriteString(node->GetString(), sink);
            break;
        case jvtStruct: {
            sink.Ascii("{ ", 2);
            // The separator goes before each member but the first, so none trails. A struct with a
            // set to 1 and b an empty array gives { "a":1, "b":[  ] }, the empty brackets keeping
            // both their spaces.
            bool first = true;
            if (const CJSONVariablesMap* members = node->GetMembers()) {
                for (const auto& [name, value] : *members) {
                    if (!first) sink.Ascii(", ", 2);
                    first = false;
                    WriteString(name, sink);
                    sink.Ascii(':');
                    WriteValue(value.Get(), sink);
                }
            }
            sink.Ascii(" }", 2);
            break;
        }
        case jvtArray: {
            sink.Ascii("[ ", 2);
            bool first = true;
            if (const CJSONArray* elements = node->GetElements()) {
                for (const CJSONObjectPtr& element : *elements) {
                    if (!first) sink.Ascii(", ", 2);
                    first = false;
                    WriteValue(element.Get(), sink);
                }
            }
            sink.Ascii(" ]", 2);
            break;
        }
        case jvtNull:
        default:
            sink.Ascii("null", 4);
            break;
    }
}

}  // namespace

void CJSONObject::AppendText(std::u16string& out) const {
    TRACE_FRAME("JSON::AT");
    WideSink sink(out);
    WriteValue(this, sink);
}

void CJSONObject::AppendUTF8(std::string& out) const {
    TRACE_FRAME("JSON::AU8");
    Utf8Sink sink(out);
    WriteValue(this, sink);
}
