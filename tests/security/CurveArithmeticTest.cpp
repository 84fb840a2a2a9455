// Scalar multiplication works in projective coordinates and the field product on carry-less
// multiplication; these tests hold them to the affine group law (PointAdd / PointDouble) and to the
// schoolbook product built from the base-field multiply, for many values.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "security/BinaryFieldCurve.h"
#include "security/SigNumber.h"

namespace {

// k × P by plain affine double-and-add from the lowest bit.
CurvePoint AffineMultiple(const SigNumber& k, CurvePoint p) {
    CurvePoint sum;
    for (int bit = 0; bit < SigBitLength(k); ++bit) {
        if (SigTestBit(k, bit)) PointAdd(sum, p);
        PointDouble(p);
    }
    return sum;
}

bool SamePoint(const CurvePoint& a, const CurvePoint& b) {
    return a.IsInfinity() == b.IsInfinity() && FieldEqual(a.x, b.x) && FieldEqual(a.y, b.y);
}

SigNumber RandomBelowOrder(std::mt19937& generator) {
    SigNumber wide;
    for (int i = 1; i <= 16; ++i) wide.w[i] = static_cast<uint16_t>(generator());
    wide.w[0] = 16;
    SigTrim(wide);
    SigNumber k;
    SigRemainder(wide, CurveOrder(), k);
    return k;
}

}  // namespace

TEST(CurveArithmeticTest, ProjectiveMultipleEqualsAffineDoubleAndAdd) {
    std::mt19937 generator(2026);
    std::vector<SigNumber> scalars = {SigNumber(), SigFromUInt16(1), SigFromUInt16(2), SigFromUInt16(3),
                                      SigFromUInt16(4), SigFromUInt16(7), SigFromUInt16(0xFFFF)};
    SigNumber nMinus;
    for (uint16_t d : {1, 2, 3}) {
        SigSubtract(CurveOrder(), SigFromUInt16(d), nMinus);
        scalars.push_back(nMinus);
    }
    scalars.push_back(CurveOrder());
    for (int i = 0; i < 12; ++i) scalars.push_back(RandomBelowOrder(generator));

    // The base point and another point of the group (a multiple of it).
    CurvePoint other = CurveBasePoint();
    ASSERT_TRUE(PointMultiply(SigFromUInt16(12345), other));
    for (const CurvePoint& base : {CurveBasePoint(), other}) {
        for (const SigNumber& k : scalars) {
            CurvePoint projective = base;
            ASSERT_TRUE(PointMultiply(k, projective));
            EXPECT_TRUE(SamePoint(projective, AffineMultiple(k, base))) << SigToHex(k);
        }
    }
    // Infinity stays infinity.
    CurvePoint infinity;
    ASSERT_TRUE(PointMultiply(SigFromUInt16(5), infinity));
    EXPECT_TRUE(infinity.IsInfinity());
}

TEST(CurveArithmeticTest, FieldProductEqualsTheSchoolbookProduct) {
    std::mt19937 generator(15);
    for (int round = 0; round < 200; ++round) {
        const int countA = round % (kFieldDegree + 1);
        const int countB = (round * 7) % (kFieldDegree + 1);
        uint16_t a[kFieldDegree] = {};
        uint16_t b[kFieldDegree] = {};
        for (int i = 0; i < countA; ++i) a[i] = static_cast<uint16_t>(generator() & 0x7FFF);
        for (int i = 0; i < countB; ++i) b[i] = static_cast<uint16_t>(generator() & 0x7FFF);
        if (round % 5 == 0 && countA > 0) a[countA - 1] = 0x7FFF;  // the largest coefficient
        // Coefficient products through the base field, then x^17 = x^3 + 1 from the top down.
        uint16_t wide[2 * kFieldDegree] = {};
        for (int i = 0; i < countA; ++i)
            for (int j = 0; j < countB; ++j) wide[i + j] ^= GF15Multiply(a[i], b[j]);
        for (int d = 2 * kFieldDegree - 1; d >= kFieldDegree; --d) {
            wide[d - kFieldDegree] ^= wide[d];
            wide[d - kFieldDegree + 3] ^= wide[d];
            wide[d] = 0;
        }
        const FieldElement x = FieldFromCoefficients(a, countA);
        const FieldElement y = FieldFromCoefficients(b, countB);
        const FieldElement expected = FieldFromCoefficients(wide, kFieldDegree);
        EXPECT_TRUE(FieldEqual(FieldMultiply(x, y), expected)) << round;
        EXPECT_TRUE(FieldEqual(FieldSquare(x), FieldMultiply(x, x))) << round;
    }
}

TEST(CurveArithmeticTest, RemainderOfEveryRangeIsTheRemainder) {
    // Below n, between n and 2n (one subtraction) and far above (the bit-by-bit reduction): each
    // result is below n and differs from the input by a multiple of n.
    std::mt19937 generator(7);
    const SigNumber& n = CurveOrder();
    for (int round = 0; round < 50; ++round) {
        const SigNumber below = RandomBelowOrder(generator);
        SigNumber once, twice, r;
        SigAdd(below, n, once);
        SigAdd(once, n, twice);
        for (const SigNumber& a : {below, once, twice}) {
            ASSERT_TRUE(SigRemainder(a, n, r));
            EXPECT_EQ(SigCompare(r, below), 0) << round;
        }
    }
}
