#pragma once
#include <cstdint>

#include "security/SigNumber.h"

// The elliptic curve of the recording signature: y² + xy = x³ + b over GF(2^255), built as
// GF(2^15)[x] / (x^17 + x^3 + 1) on the base field GF(2^15) = GF(2)[t] / (t^15 + t + 1). Base-field
// products go through logarithm and exponent tables (two look-ups, an addition and a third look-up),
// built once per process on first use, thread-safely. Every function is reentrant.

constexpr int kGF15Order = 32767;             // multiplicative group order of GF(2^15)
constexpr uint16_t kGF15Polynomial = 0x8003;  // t^15 + t + 1
constexpr int kFieldDegree = 17;              // coefficients of a reduced element
constexpr int kFieldRoom = 35;                // coefficients an unreduced product may need

// An element of GF(2^255): word 0 is the number of coefficients in use (0 means zero), word i (from 1)
// the coefficient of x^(i-1), a GF(2^15) element in the low 15 bits. Reduced elements have at most 17
// coefficients and no leading zero coefficient.
struct FieldElement {
    uint16_t w[kFieldRoom + 1] = {};

    int Count() const { return w[0]; }
    bool IsZero() const { return w[0] == 0; }
};

// A curve point; both counts 0 is the point at infinity.
struct CurvePoint {
    FieldElement x;
    FieldElement y;

    bool IsInfinity() const { return x.w[0] == 0 && y.w[0] == 0; }
};

// Builds the two tables if they do not exist yet (the first caller builds them; others wait).
void BuildFieldTables();

// GF(2^15): product, and inverse (0 for 0).
uint16_t GF15Multiply(uint16_t a, uint16_t b);
uint16_t GF15Inverse(uint16_t a);

// An element from up to 17 coefficients (x^0 first), trimmed.
FieldElement FieldFromCoefficients(const uint16_t* coefficients, int count);
bool FieldEqual(const FieldElement& a, const FieldElement& b);
FieldElement FieldAdd(const FieldElement& a, const FieldElement& b);
FieldElement FieldMultiply(const FieldElement& a, const FieldElement& b);
FieldElement FieldSquare(const FieldElement& a);
// The inverse by the extended Euclidean algorithm over GF(2^15)[x]; false for zero.
bool FieldInverse(const FieldElement& a, FieldElement& inverse);

// P + Q into P; 2P into P; -P = (x, x + y). Doubling a point with x = 0 (of order 2) gives infinity.
void PointAdd(CurvePoint& p, const CurvePoint& q);
void PointDouble(CurvePoint& p);
CurvePoint PointNegate(const CurvePoint& p);
// k × P into P, by the signed-digit method on h = 3k. False when 3k does not fit a number.
bool PointMultiply(const SigNumber& k, CurvePoint& p);

// The base point G and its prime order n (241 bits).
const CurvePoint& CurveBasePoint();
const SigNumber& CurveOrder();

// The x coordinate as an integer: coefficient i is the base-2^15 digit of weight 2^(15 i).
SigNumber FieldToNumber(const FieldElement& a);
