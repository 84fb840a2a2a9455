#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/XMLElement.h"
#include "foundation/XMLLogger.h"

// One structured log record: a "qvx:Message" document whose attribute "qvx:Text" carries the message
// and whose "qvx:Parameter" children carry named values ("qvx:Name", "qvx:Value"). Built on the stack
// of the logging code, sent with Log and destroyed at the end of the scope:
//
//   if (IsLogLevelEnabled(logger, kLogLevelNormal)) {
//       CXMLLogMessage message(u"Connection accepted");
//       message.AddParameter(u"Port", port);
//       message.Log(logger, kLogLevelNormal);
//   }
//
// The text and the parameters are kept as they come; the document is made from them only when a logger
// asks for it (GetDocument, GetRoot), so that a logger that shows records as lines (AppendText) does not
// pay for a tree per record. Both give the same record.
//
// One thread at a time (the document made on demand included).
class CXMLLogMessage {
public:
    // A record with "qvx:Text" = `text` (null: empty text).
    explicit CXMLLogMessage(const char16_t* text);
    explicit CXMLLogMessage(const std::u16string& text);
    CXMLLogMessage(const CXMLLogMessage&) = delete;
    CXMLLogMessage& operator=(const CXMLLogMessage&) = delete;

    // Appends one "qvx:Parameter" with "qvx:Name" = `name` and "qvx:Value" = the value's text:
    // integers in decimal, booleans "True"/"False", 8-bit text read as UTF-8, 16-bit text unchanged
    // (a null C string gives an empty value), pointers "0x" and 16 upper-case hexadecimal digits.
    void AddParameter(const char16_t* name, int32_t value);
    void AddParameter(const char16_t* name, uint32_t value);
    void AddParameter(const char16_t* name, int64_t value);
    void AddParameter(const char16_t* name, long long value) { AddParameter(name, static_cast<int64_t>(value)); }
    void AddParameter(const char16_t* name, bool value);
    void AddParameter(const char16_t* name, const char* utf8);
    void AddParameter(const char16_t* name, const std::string& utf8);
    void AddParameter(const char16_t* name, const char16_t* value);
    void AddParameter(const char16_t* name, const std::u16string& value);
    void AddParameter(const char16_t* name, const void* pointer);
    // An enumeration value is written as its number.
    template <class E>
        requires std::is_enum_v<E>
    void AddParameter(const char16_t* name, E value) {
        AddParameter(name, static_cast<int64_t>(value));
    }

    // Hands the record to `logger` (when not null) with `level`. Does not test the level: callers test
    // IsLogLevelEnabled before building the record.
    void Log(IXMLLogger* logger, int32_t level) const;

    // The document and its root "qvx:Message", for loggers that store the record or change it (made at
    // the first call; later parameters go into it too).
    const CXMLElement& GetDocument() const;
    CXMLElementRef GetRoot() const;
    // Appends the record rendered for display, as FormatXMLMessageText renders its root.
    void AppendText(std::u16string& text, const char16_t* separator) const;

private:
    void AddParameterText(const char16_t* name, std::u16string_view value);
    // Appends one "qvx:Parameter" to the document (made already).
    void AddParameterElement(std::u16string_view name, std::u16string_view value) const;
    // Calls `visit(name, value)` for each parameter, in order.
    template <class Visit>
    void ForEachParameter(Visit visit) const;
    void BuildDocument() const;

    // The text, then each parameter's name and value, one after the other.
    std::u16string m_strings;
    size_t m_nTextLength = 0;
    std::vector<std::pair<size_t, size_t>> m_parameters;  // the name's and the value's lengths
    mutable std::optional<CXMLElement> m_document;  // made when first asked for
    mutable CXMLElementRef m_root;
    mutable bool m_bBuilt = false;
};

// Builds a record with `text` and no parameters and hands it to `logger` when it is not null.
void LogXMLText(IXMLLogger* logger, int32_t level, const char16_t* text);
// LogXMLText, only when IsLogLevelEnabled(logger, level).
void LogXMLTextIfLevel(IXMLLogger* logger, int32_t level, const char16_t* text);

// Renders a record for display, appending to `text`: the element's "qvx:Text" (or, without it, its
// name unless that is "qvx:Message"), then ` Name="Value"` for each "qvx:Parameter" child in order
// (values not entity-encoded), then `separator`; then every other child element rendered the same
// way. Control characters (C0, DEL, C1) in texts, names and values are written as "\xNN" and the
// Unicode line separators as "\u2028"/"\u2029", so that no text a peer sent can start a line of its
// own or hide in the output. Works for trees of any depth (no recursion). Nothing is appended for an
// empty handle.
void FormatXMLMessageText(CXMLElementRef element, std::u16string& text, const char16_t* separator);
