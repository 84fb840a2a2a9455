#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/H264Units.h"

namespace {

std::vector<std::string> Units(const std::string& data) {
    std::vector<std::string> units;
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t length = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (int guard = 0;
         guard < 100 && NextH264Unit(p, static_cast<uint32_t>(data.size()), &position, &unit, &length);
         ++guard)
        units.emplace_back(reinterpret_cast<const char*>(unit), length);
    return units;
}

TEST(H264UnitsTest, UnitsAreCutAtEitherStartCodeAndPaddingBelongsToNone) {
    using S = std::string;
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> units;
    } cases[] = {
        {"one unit, 4-byte code", S("\0\0\0\1\x65\x88\x80", 7), {S("\x65\x88\x80", 3)}},
        {"one unit, 3-byte code", S("\0\0\1\x41\x9a", 5), {S("\x41\x9a", 2)}},
        {"access unit of four",
         S("\0\0\0\1\x09\xf0\0\0\0\1\x67\x42\0\0\1\x68\xce\0\0\1\x65\x88", 22),
         {S("\x09\xf0", 2), S("\x67\x42", 2), S("\x68\xce", 2), S("\x65\x88", 2)}},
        {"zeros before a code are padding",
         S("\0\0\1\x41\x01\0\0\0\0\0\1\x41\x02", 13),
         {S("\x41\x01", 2), S("\x41\x02", 2)}},
        {"zeros at the end stay with the unit", S("\0\0\0\1\x41\x05\0\0", 8), {S("\x41\x05\0\0", 4)}},
        {"no start code: all one unit", S("\x41\x9a\x01", 3), {S("\x41\x9a\x01", 3)}},
        {"leading padding zeros", S("\0\0\0\0\0\1\x41\x07", 8), {S("\x41\x07", 2)}},
        {"empty units are skipped", S("\0\0\1\0\0\1\x41\x08\0\0\1", 11), {S("\x41\x08", 2)}},
        {"a start code alone", S("\0\0\0\1", 4), {}},
        {"nothing", S(), {}},
        {"lone zero is data", S("\0\x01\x41", 3), {S("\0\x01\x41", 3)}},
    };
    for (const Case& c : cases) EXPECT_EQ(Units(c.data), c.units) << c.name;
}

TEST(H264UnitsTest, NullDataGivesNoUnit) {
    uint32_t position = 0;
    EXPECT_FALSE(NextH264Unit(nullptr, 10, &position, nullptr, nullptr));
}

}  // namespace
