#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pages_icon {

// The size of the built-in site icon file.
constexpr size_t kBuiltInIconSize = 1078;

// The built-in site icon: an ICO file with two 16-colour images, 32 x 32 and 16 x 16 (1078 bytes).
// Made on each call; reentrant.
std::vector<uint8_t> BuiltInIcon();

}  // namespace pages_icon
