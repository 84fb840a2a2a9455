#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/XMLTree.h"

// Entity encoding of the XML text form, the same table for writing and reading:
//   NUL "&null;"  '"' "&quot;"  '\'' "&apos;"  '&' "&amp;"  '<' "&lt;"  '>' "&gt;"
// Every other character stands for itself. Reentrant.

// Replaces every character of the table by its entity, in place (16-bit and 8-bit forms).
void EncodeXMLEntitiesW(std::u16string& text);
void EncodeXMLEntities(std::string& text);

// Decodes, in place: the six entities above; "&#" + decimal digits + ';' and "&#x" (or "&#X") + hex
// digits + ';' as character references (a value above U+FFFF becomes a surrogate pair; a value above
// U+10FFFF is not a reference). Anything else, an '&' included, stays as it is.
void DecodeXMLEntities(std::u16string& text);

// Lower-level pieces shared by the writer, the reader and the element handles.
namespace xml_text {

// The length of `text` once entity-encoded.
size_t EncodedLength(std::u16string_view text);
// Appends `text` entity-encoded.
void AppendEncoded(std::u16string_view text, std::u16string& out);
// The length and the form of an element's text as written: entity-encoded, and a white-space first
// character written as a character reference so that the reader (which skips white space before
// character data) gets it back.
size_t ElementTextLength(std::u16string_view text);
void AppendElementText(std::u16string_view text, std::u16string& out);
// Appends the decoded form of [begin, end).
void AppendDecoded(const char16_t* begin, const char16_t* end, std::u16string& out);
// The same for UTF-8 text: [begin, end) must hold only whole sequences that decode without error
// (the reader checks the text first); the result is that of the 16-bit form of the same text.
void AppendDecoded(const char* begin, const char* end, std::u16string& out);
// Appends the 16-bit units of UTF-8 text that decodes without error (as above), as UTF8ToWide gives
// them.
void AppendUTF8Units(const char* begin, const char* end, std::u16string& out);

// The first `c` in [p, end), or `end`. Values and texts are mostly short: a plain look at the first
// bytes, the C library's vector search beyond them.
inline const char* FindByte(const char* p, const char* end, char c) {
    const char* const near = end - p > 32 ? p + 32 : end;
    for (; p < near; ++p) {
        if (*p == c) return p;
    }
    if (p == end) return end;
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

// True for the XML white space the reader knows: tab, line feed, carriage return, space.
inline bool IsWhiteSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Reads attributes `name="value"` or `name='value'` from `pos`, appending them to `out` in the order
// of the text (duplicates included: CXMLNode::FinishAppendedAttributes keeps the first of a name).
// Stops, successfully, before '/', '>' or `extraTerminator` (0: none); with `endIsTerminator` the
// end of the text also ends the list successfully, otherwise it is an error. On success `pos` is
// left at the terminator; false for malformed attributes (`out` may then hold some of them). Never
// reads at or past `end`. The UTF-8 form takes text checked as for AppendDecoded.
bool ParseAttributes(const char16_t*& pos, const char16_t* end, char16_t extraTerminator, bool endIsTerminator,
                     std::vector<XMLAttribute>& out);
bool ParseAttributes(const char*& pos, const char* end, char extraTerminator, bool endIsTerminator,
                     std::vector<XMLAttribute>& out);
// The same, writing the attributes read into out[count], out[count + 1] ... : an entry that exists
// is overwritten (its strings keep their memory), past the end one is appended. `count` ends at the
// number of entries written; the entries after it are left as they were, for the caller to drop.
bool ParseAttributesInto(const char16_t*& pos, const char16_t* end, char16_t extraTerminator,
                         bool endIsTerminator, std::vector<XMLAttribute>& out, size_t& count);
bool ParseAttributesInto(const char*& pos, const char* end, char extraTerminator, bool endIsTerminator,
                         std::vector<XMLAttribute>& out, size_t& count);

}  // namespace xml_text
