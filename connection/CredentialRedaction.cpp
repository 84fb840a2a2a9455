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
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '<' || i + 1 >= n || !IsNameChar(text[i + 1])) {
            out += text[i++];
            continue;
        }
        // A start tag: its name, then its attributes up to '>' or "/>".
        const size_t nameEnd = ScanName(text, i + 1);
        const std::string_view name = text.substr(i + 1, nameEnd - i - 1);
        out += '<';
        out += name;
        i = nameEnd;
        bool bClosed = false;
        bool bEmpty = false;
        while (i < n) {
            const char ch = text[i];
            if (ch == '>') {
                out += ch;
                ++i;
                bClosed = true;
                break;
            }
            if (ch == '/' && i + 1 < n && text[i + 1] == '>') {
                out += "/>";
                i += 2;
                bClosed = bEmpty = true;
                break;
            }
            if (!IsNameChar(ch)) {
                out += ch;
                ++i;
                continue;
            }
            const size_t attrEnd = ScanName(text, i);
            const std::string_view attr = text.substr(i, attrEnd - i);
            out += attr;
            i = attrEnd;
            while (i < n && IsSpace(text[i])) out += text[i++];
            if (i >= n || text[i] != '=') continue;
            out += text[i++];
            while (i < n && IsSpace(text[i])) out += text[i++];
            if (i >= n || (text[i] != '"' && text[i] != '\'')) continue;
            const char quote = text[i];
            const size_t valueEnd = text.find(quote, i + 1);
            const size_t stop = valueEnd == std::string_view::npos ? n : valueEnd + 1;
            if (IsCredentialName(attr)) {
                out += quote;
                out += kMask;
                if (valueEnd != std::string_view::npos) out += quote;
            } else {
                out += text.substr(i, stop - i);
            }
            i = stop;
        }
        if (!bClosed || bEmpty || !IsCredentialName(name)) continue;
        // The content of a credential element, up to its end tag.
        std::string endTag = "</";
        endTag += name;
        const size_t end = text.find(endTag, i);
        out += kMask;
        i = end == std::string_view::npos ? n : end;
    }
    return out;
}
