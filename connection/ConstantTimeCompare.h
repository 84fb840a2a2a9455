#pragma once
#include <cstddef>
#include <string_view>

// Comparison of secrets (digests, MACs, passwords) whose running time does not depend on where the
// two texts first differ, so that a peer cannot learn a secret byte by byte from response times.
// Reentrant.

// True when the two byte ranges are equal. The lengths are compared first (a length is not secret);
// for equal lengths every byte is looked at.
bool ConstantTimeEquals(const void* first, size_t firstLength, const void* second, size_t secondLength);

inline bool ConstantTimeEquals(std::string_view first, std::string_view second) {
    return ConstantTimeEquals(first.data(), first.size(), second.data(), second.size());
}
