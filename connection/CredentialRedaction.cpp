#include "connection/CredentialRedaction.h"

#include <cctype>

namespace {

constexpr std::string_view kMask = "***";

bool IsNameChar(char ch) {
    const unsigned char uch = static_cast<unsigned char>(ch);
    return std::isalnum(uch) != 0 || ch == '_' || ch == ':' || ch == '-' || ch == '.' || uch >= 0x80;
}

bool IsSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < word.size() &&
               std::tolower(static_cast<unsigned char>(text[i + j])) == static_cast<unsigned char>(word[j]))
            ++j;
        if (j == word.size()) return true;
    }
    return false;
}

// The end of the name that starts at `i` (i itself when none does).
size_t ScanName(std::string_view text, size_t i) {
    while (i < text.size() && IsNameChar(text[i])) ++i;
    return i;
}

}  // namespace

bool IsCredentialName(std::string_view name) {
    const size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return ContainsNoCase(local, "password") || ContainsNoCase(local, "passwd") ||
           ContainsNoCase(local, "authcode") || ContainsNoCase(local, "secret") || local == "Key" ||
           local == "key";
}

std::string RedactCredentials(std::string_view text) {
    // The scan does not follow the document's structure: a text that is not well formed may be read by
    // the XML parser differently from any tag scanner, so every place that looks like a credential is
    // masked wherever it stands (also inside another attribute's value).
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char ch = text[i];
        if (ch == '<' && i + 1 < n && IsNameChar(text[i + 1])) {
            const size_t nameEnd = ScanName(text, i + 1);
            const std::string_view name = text.substr(i + 1, nameEnd - i - 1);
            out += text.substr(i, nameEnd - i);
            i = nameEnd;
            if (!IsCredentialName(name)) continue;
            size_t j = i;
            while (j < n && IsSpace(text[j])) ++j;
            if (j + 1 < n && text[j] == '/' && text[j + 1] == '>') continue;  // an empty element
            if (i < n && text[i] == '>') out += text[i++];
            // Everything up to the element's end tag (attributes too, when it has any) is masked.
            std::string endTag = "</";
            endTag += name;
            const size_t end = text.find(endTag, i);
            out += kMask;
            i = end == std::string_view::npos ? n : end;
            continue;
        }
        if (IsNameChar(ch) && (i == 0 || !IsNameChar(text[i - 1]))) {
            const size_t nameEnd = ScanName(text, i);
            const std::string_view name = text.substr(i, nameEnd - i);
            out += name;
            i = nameEnd;
            if (!IsCredentialName(name)) continue;
            size_t j = i;
            while (j < n && IsSpace(text[j])) ++j;
            if (j >= n || text[j] != '=') continue;
            ++j;
            while (j < n && IsSpace(text[j])) ++j;
            if (j >= n || (text[j] != '"' && text[j] != '\'')) continue;
            const char quote = text[j];
            out += text.substr(i, j + 1 - i);
            out += kMask;
            const size_t valueEnd = text.find(quote, j + 1);
            if (valueEnd == std::string_view::npos) {
                i = n;
            } else {
                out += quote;
                i = valueEnd + 1;
            }
            continue;
        }
        out += ch;
        ++i;
    }
    return out;
}
