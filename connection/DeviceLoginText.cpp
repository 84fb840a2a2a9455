#include "connection/DeviceLoginText.h"

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Compression.h"

namespace {

constexpr std::string_view kRoot = "<qvx:Message";
constexpr std::string_view kConfiguration = "<qvx:CaptureDeviceConfig";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Skips white space from `*pAt`; false when the text ends first.
bool SkipSpace(std::string_view text, size_t* pAt) {
    while (*pAt < text.size() && IsSpace(text[*pAt])) ++*pAt;
    return *pAt < text.size();
}

// Whether `name` (a start tag's "<" and name) stands at `at`, followed by what ends a name. Undecided
// when the text ends within it.
EDeviceLoginText TagAt(std::string_view text, size_t at, std::string_view name) {
    const size_t have = text.size() - at;
    if (have < name.size() + 1) {
        return text.compare(at, have, name.substr(0, have)) == 0 ? dltUndecided : dltOther;
    }
    if (text.compare(at, name.size(), name) != 0) return dltOther;
    const char after = text[at + name.size()];
    return IsSpace(after) || after == '>' || after == '/' ? dltDeviceLogin : dltOther;
}

// Moves `*pAt` behind the '>' that ends the tag starting there, skipping quoted attribute values.
// False when the text ends first.
bool SkipTag(std::string_view text, size_t* pAt) {
    char quote = 0;
    for (size_t i = *pAt; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            *pAt = i + 1;
            return true;
        }
    }
    return false;
}

// ClassifyDeviceLoginText, with `*pAt` the position of the configuration's "<" when it is a login.
EDeviceLoginText ClassifyAt(const char* pText, size_t length, size_t* pAt) {
    if (pText == nullptr) return dltUndecided;
    const bool bCut = length > kDeviceLoginDecisionBytes;
    const std::string_view text(pText, bCut ? kDeviceLoginDecisionBytes : length);
    // What a start that ends before it shows anything is: within the decision bytes more may come.
    const EDeviceLoginText undecided = bCut ? dltOther : dltUndecided;
    size_t at = 0;
    if (!SkipSpace(text, &at)) return undecided;
    const EDeviceLoginText declaration = TagAt(text, at, "<?xml");
    if (declaration == dltUndecided) return undecided;
    if (declaration == dltDeviceLogin && (!SkipTag(text, &at) || !SkipSpace(text, &at))) return undecided;
    const EDeviceLoginText root = TagAt(text, at, kRoot);
    if (root != dltDeviceLogin) return root == dltUndecided ? undecided : dltOther;
    if (!SkipTag(text, &at)) return undecided;
    if (text[at - 2] == '/') return dltOther;  // an empty message
    if (!SkipSpace(text, &at)) return undecided;
    const EDeviceLoginText first = TagAt(text, at, kConfiguration);
    *pAt = at;
    return first == dltUndecided ? undecided : first;
}

}  // namespace

EDeviceLoginText ClassifyDeviceLoginText(const char* pText, size_t length) {
    size_t at = 0;
    return ClassifyAt(pText, length, &at);
}

EDeviceLoginText FindDeviceLoginStart(const char* pText, size_t length, size_t* pStartLength) {
    size_t at = 0;
    const EDeviceLoginText kind = ClassifyAt(pText, length, &at);
    const bool bAllAtHand = length >= kDeviceLoginStartBytes;
    if (kind == dltOther || (kind == dltUndecided && bAllAtHand)) return dltOther;
    if (kind == dltUndecided) return dltUndecided;
    // The start tag, which carries the device's id and password, ends within the start's bytes.
    const std::string_view start(pText, bAllAtHand ? kDeviceLoginStartBytes : length);
    if (!SkipTag(start, &at)) return bAllAtHand ? dltOther : dltUndecided;
    *pStartLength = at;
    return dltDeviceLogin;
}

std::string DeviceLoginStartDocument(std::string_view start) {
    std::string document(start);
    if (!start.ends_with("/>")) document += "</qvx:CaptureDeviceConfig>";
    document += "</qvx:Message>";
    return document;
}

EDeviceLoginText FindDeviceLoginFrameStart(const uint8_t* pBody, size_t length, std::string* pDocument) {
    if (pBody == nullptr || length < 5) return dltUndecided;
    if (std::memcmp(pBody, "QVX", 3) == 0) return dltOther;
    size_t startLength = 0;
    if (std::memcmp(pBody, "<qvx:", 5) == 0) {
        const char* pText = reinterpret_cast<const char*>(pBody);
        const EDeviceLoginText kind = FindDeviceLoginStart(pText, length, &startLength);
        if (kind == dltDeviceLogin) *pDocument = DeviceLoginStartDocument(std::string_view(pText, startLength));
        return kind;
    }
    // A zlib stream: as much of its text as these bytes give, up to the start's bytes.
    std::string text(kDeviceLoginStartBytes, '\0');
    uint32_t dwProduced = 0;
    const uint32_t dwInput = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    const int iResult = InflatePrefix(pBody, dwInput, text.data(), static_cast<uint32_t>(text.size()), &dwProduced);
    const EDeviceLoginText kind = FindDeviceLoginStart(text.data(), dwProduced, &startLength);
    if (kind == dltDeviceLogin) *pDocument = DeviceLoginStartDocument(std::string_view(text.data(), startLength));
    return kind == dltUndecided && iResult != 0 ? dltOther : kind;
}

EDeviceLoginText ClassifyDeviceLoginFrameBody(const uint8_t* pBody, size_t length) {
    if (pBody == nullptr || length < 5) return dltUndecided;
    if (std::memcmp(pBody, "QVX", 3) == 0) return dltOther;
    if (std::memcmp(pBody, "<qvx:", 5) == 0)
        return ClassifyDeviceLoginText(reinterpret_cast<const char*>(pBody), length);
    // A zlib stream: as much of its text as these bytes give, and a little more than decides.
    char text[kDeviceLoginDecisionBytes + 1];
    uint32_t dwProduced = 0;
    const uint32_t dwInput = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    const int iResult = InflatePrefix(pBody, dwInput, text, sizeof text, &dwProduced);
    // What inflated before a fault decides when it can: a longer start of the same body must not
    // change the answer.
    const EDeviceLoginText kind = ClassifyDeviceLoginText(text, dwProduced);
    return kind == dltUndecided && iResult != 0 ? dltOther : kind;
}
