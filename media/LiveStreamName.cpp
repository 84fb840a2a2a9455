/*
 * Splits a stream name at its underscores and walks the parts once, taking the part after a
 * keyword as that keyword's value. The query has to be cut off a play path before parsing:
 * "device_5?x" would otherwise give the part "5?x", which is refused as a number. The functions
 * keep no state between calls.
 */
#include "media/LiveStreamName.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Folds ASCII capitals of `a` alone, so `b` has to be passed in lower case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// A decimal number of 1 to 10 digits up to 2^31 - 1.
bool ParseNumber(std::string_view text, int32_t* pValue) {
    // Ten digits keep the sum at 9999999999 or less, well inside 64 bits, so one range check at
    // the end is enough: 2147483647 passes, 2147483648 does not.
    if (text.empty() || text.size() > 10) return false;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) return false;
    *pValue = static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::string_view LiveStreamNameOfPlayPath(std::string_view path) {
    return path.substr(0, path.find('?'));
}

bool ParseLiveStreamName(std::string_view name, SLiveStreamName* pName) {
    if (pName == nullptr) return false;
    *pName = SLiveStreamName();
    std::vector<std::string_view> parts;
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find('_', start), name.size());
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
        if (parts.size() > 64) return false;
    }
    // "device_12_camera_3_udp" gives device 12, video index 2 and transport 2. A keyword given
    // twice keeps its last value, and a keyword in last place has no value and is passed over.
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const bool bHasNext = i + 1 < parts.size();
        int32_t value = 0;
        if (EqualsNoCase(part, "device") && bHasNext) {
            if (!ParseNumber(parts[++i], &value) || value <= 0) return false;
            pName->m_iDeviceId = value;
        } else if (EqualsNoCase(part, "camera") && bHasNext) {
            if (!ParseNumber(parts[++i], &value) || value <= 0) return false;
            pName->m_iVideoIndex = value - 1;
        } else if (EqualsNoCase(part, "mic") && bHasNext) {
            if (!ParseNumber(parts[++i], &value) || value <= 0) return false;
            pName->m_iAudioIndex = value - 1;
        } else if (EqualsNoCase(part, "tcp")) {
            pName->m_iTransport = 1;
        } else if (EqualsNoCase(part, "udp")) {
            pName->m_iTransport = 2;
        } else if (EqualsNoCase(part, "no") && bHasNext && EqualsNoCase(parts[i + 1], "multicast")) {
            pName->m_bMulticastAllowed = false;
            ++i;
        }
    }
    return pName->m_iDeviceId > 0 && (pName->m_iVideoIndex >= 0 || pName->m_iAudioIndex >= 0);
}
