#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sensors/WireFrame.h"

namespace {

// The CRC-7 of the SD card computed one bit at a time (x^7 + x^3 + 1, initial 0, no final XOR), as an
// independent reference for the table-driven code.
uint8_t BitwiseCrc7(uint8_t reg, const std::vector<uint8_t>& data) {
    for (const uint8_t byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const int feedback = ((reg >> 6) & 1) ^ ((byte >> bit) & 1);
            reg = static_cast<uint8_t>((reg << 1) & 0x7F);
            if (feedback != 0) reg ^= 0x09;
        }
    }
    return reg;
}

TEST(WireCrc7Test, KnownVectorsAndTheBitwiseReferenceAgree) {
    struct Case {
        std::vector<uint8_t> data;
        uint8_t crc;
    };
    const Case cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A},
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43},
        {{'a', 'b', 'c'}, 0x3E},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateCRC7(0, c.data.data(), c.data.size()), c.crc);
        EXPECT_EQ(BitwiseCrc7(0, c.data), c.crc);
    }
}

TEST(WireCrc7Test, TableAgreesWithBitwiseCrc7OnRandomInputsAndStartValues) {
    std::mt19937 random(7331);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> data(random() % 300);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        const uint8_t start = static_cast<uint8_t>(random() % 128);
        const uint8_t crc = CalculateCRC7(start, data.data(), data.size());
        ASSERT_EQ(crc, BitwiseCrc7(start, data)) << "input " << i;
        ASSERT_LT(crc, 128);
        // Continuing from a prefix's CRC gives the CRC of the whole.
        const size_t cut = data.empty() ? 0 : random() % data.size();
        EXPECT_EQ(CalculateCRC7(CalculateCRC7(start, data.data(), cut), data.data() + cut, data.size() - cut),
                  crc);
    }
}

}  // namespace
