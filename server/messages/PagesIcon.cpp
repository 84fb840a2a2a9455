#include "server/messages/PagesIcon.h"

namespace pages_icon {

namespace {

// Byte layout of an ICO file (little-endian):
//   ICONDIR      6 bytes: reserved 0, type 1 (icon), image count
//   ICONDIRENTRY 16 bytes per image: width, height, colour count, reserved, planes (2), bit count (2),
//                image size (4), image offset (4)
//   each image:  BITMAPINFOHEADER (40 bytes, height doubled for the colour and mask rows), a palette of
//                16 BGRA entries (64 bytes), the 4-bit colour rows bottom-up (each padded to 4 bytes),
//                then the 1-bit transparency mask rows bottom-up (each padded to 4 bytes).
constexpr int kImageSizes[2] = {32, 16};
constexpr uint32_t kHeaderSize = 6 + 16 * 2;
constexpr uint32_t kPaletteSize = 16 * 4;

void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

uint32_t ColourRowBytes(int size) {
    return static_cast<uint32_t>(((size * 4 + 31) / 32) * 4);
}
uint32_t MaskRowBytes(int size) {
    return static_cast<uint32_t>(((size + 31) / 32) * 4);
}
uint32_t ImageBytes(int size) {
    return 40 + kPaletteSize + (ColourRowBytes(size) + MaskRowBytes(size)) * static_cast<uint32_t>(size);
}

// A blue square with a white ring: palette index 1 (blue) for the field, 15 (white) for the ring.
uint8_t PixelAt(int size, int x, int y) {
    const int centre2 = size - 1;  // twice the centre coordinate
    const int dx = 2 * x - centre2;
    const int dy = 2 * y - centre2;
    const int distance2 = dx * dx + dy * dy;
    const int outer = size - size / 8;
    const int inner = size / 2;
    return distance2 <= outer * outer && distance2 >= inner * inner ? 15 : 1;
}

void AppendImage(std::vector<uint8_t>& out, int size) {
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(size * 2));
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, (ColourRowBytes(size) + MaskRowBytes(size)) * static_cast<uint32_t>(size));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 16);
    Put32(out, 0);
    for (int i = 0; i < 16; ++i) {
        // The Windows 16-colour palette: index 1 dark blue, 15 white, the rest greys.
        const uint8_t grey = static_cast<uint8_t>(i * 16);
        const uint8_t b = i == 1 ? 0x80 : (i == 15 ? 0xFF : grey);
        const uint8_t g = i == 1 ? 0x00 : (i == 15 ? 0xFF : grey);
        const uint8_t r = i == 1 ? 0x00 : (i == 15 ? 0xFF : grey);
        out.push_back(b);
        out.push_back(g);
        out.push_back(r);
        out.push_back(0);
    }
    for (int y = size - 1; y >= 0; --y) {
        uint32_t written = 0;
        for (int x = 0; x < size; x += 2) {
            out.push_back(static_cast<uint8_t>(PixelAt(size, x, y) << 4 | PixelAt(size, x + 1, y)));
            ++written;
        }
        for (; written < ColourRowBytes(size); ++written) out.push_back(0);
    }
    for (int y = 0; y < size; ++y) {
        for (uint32_t i = 0; i < MaskRowBytes(size); ++i) out.push_back(0);  // every pixel opaque
    }
}

}  // namespace

std::vector<uint8_t> BuiltInIcon() {
    std::vector<uint8_t> icon;
    icon.reserve(kBuiltInIconSize);
    Put16(icon, 0);
    Put16(icon, 1);
    Put16(icon, 2);
    uint32_t offset = kHeaderSize;
    for (const int size : kImageSizes) {
        icon.push_back(static_cast<uint8_t>(size));
        icon.push_back(static_cast<uint8_t>(size));
        icon.push_back(16);
        icon.push_back(0);
        Put16(icon, 1);
        Put16(icon, 4);
        Put32(icon, ImageBytes(size));
        Put32(icon, offset);
        offset += ImageBytes(size);
    }
    for (const int size : kImageSizes) AppendImage(icon, size);
    return icon;
}

}  // namespace pages_icon
