/*
 * Checks how NextH264Unit cuts a byte stream into units at 3-byte and 4-byte start codes. A helper
 * walks the data to its end and collects the units, which are compared first with hand-written
 * cases and then with a slower reference search over random data. A last test covers a null data
 * pointer.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/H264Units.h"

namespace {

// The position starts at 0 and is carried from call to call, so each call continues where the last
// one ended. The guard ends the loop after 100 units, so a walk that stopped advancing would fail
// a comparison instead of hanging.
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
    // Lengths are given explicitly because the literals contain zero bytes, which would otherwise
    // end the string early.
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

// The units of `data` found by testing every byte for a start code: what the walk must give however
// it searches.
std::vector<std::string> UnitsByteByByte(const std::string& data) {
    const size_t size = data.size();
    const auto codeAt = [&](size_t i) -> size_t {
        if (i + 3 > size || data[i] != 0 || data[i + 1] != 0) return 0;
        if (data[i + 2] == 1) return 3;
        return i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1 ? 4 : 0;
    };
    std::vector<std::string> units;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && data[j] == 0) ++j;
        // At least two zeros must precede the 1; with 00 01 41 the count is one, so i stays and
        // the zero remains data.
        if (j < size && data[j] == 1 && j - i >= 2) i = j + 1;
        size_t end = i;
        while (end < size && codeAt(end) == 0) ++end;
        size_t last = end;
        // Zeros are trimmed only before another code. In 41 01 followed by five zeros and a 1, end
        // stops at the third zero and last moves back over two.
        if (end < size)
            while (last > i && data[last - 1] == 0) --last;
        if (last > i) units.push_back(data.substr(i, last - i));
        i = end;
    }
    return units;
}

// Data rich in zeros and ones (start codes of both lengths, padding, lone zeros and codes cut by the
// data's end) is cut exactly where a byte-by-byte search cuts it.
TEST(H264UnitsTest, CutsWhereAByteByByteSearchCuts) {
    std::mt19937 random(11);
    // Three of the seven entries are zero, which makes start codes frequent even in strings of at
    // most 63 bytes.
    const char alphabet[] = {0, 0, 0, 1, 3, 0x41, 0x65};
    for (int round = 0; round < 2000; ++round) {
        std::string data(random() % 64, '\0');
        for (char& c : data) c = alphabet[random() % sizeof alphabet];
        std::vector<std::string> expected = UnitsByteByByte(data);
        if (expected.size() > 100) expected.resize(100);  // Units() stops at 100
        ASSERT_EQ(Units(data), expected) << "round " << round;
    }
}

TEST(H264UnitsTest, NullDataGivesNoUnit) {
    uint32_t position = 0;
    EXPECT_FALSE(NextH264Unit(nullptr, 10, &position, nullptr, nullptr));
}

}  // namespace
