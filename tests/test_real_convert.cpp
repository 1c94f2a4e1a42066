// The conversions of the host's reals to integers, over the values that trip
// up a plain cast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "real_convert.hpp"

namespace torvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// 2^31 and 2^63 are the first values past the signed 32-bit and 64-bit ranges, 2^53 is where a
// double stops holding every whole number, and 2^64 is past the unsigned 64-bit range.
const double TwoPow31 = std::ldexp(1.0, 31);
const double TwoPow53 = std::ldexp(1.0, 53);
const double TwoPow63 = std::ldexp(1.0, 63);
const double TwoPow64 = std::ldexp(1.0, 64);

// The range is checked on the real before truncating, so -0.5 is refused even though it truncates
// to 0, while 9.999 is accepted as 9 below 10.
TEST(RealConvert, IndexIsTestedAsARealThenTruncated) {
    struct Case {
        double value;
        bool accepted;
        int32_t index;
    };
    const Case cases[] = {
        {0.0, true, 0},     {-0.0, true, 0},    {0.99, true, 0},      {2.9, true, 2},
        {9.999, true, 9},   {10.0, false, 0},   {-0.5, false, 0},     {-1.5, false, 0},
        {NaN, false, 0},    {-NaN, false, 0},   {Inf, false, 0},      {-Inf, false, 0},
        {TwoPow31, false, 0}, {TwoPow63, false, 0}, {1e300, false, 0}, {-1e300, false, 0},
        {std::numeric_limits<double>::denorm_min(), true, 0},
    };
    for (const Case& c : cases) {
        // A sentinel that no accepted case produces, so a write on refusal would show.
        int32_t index = -7;
        EXPECT_EQ(TruncateIndex(c.value, 10, index), c.accepted) << c.value;
        EXPECT_EQ(index, c.accepted ? c.index : -7) << "a refused value leaves the index alone: " << c.value;
    }
}

TEST(RealConvert, Low32BitsOfTheTruncatedValue) {
    struct Case {
        double value;
        uint32_t bits;
    };
    // Out of range, NaN and infinities give 0; in range, the low bits wrap, e.g. -1.5 truncates to
    // -1, giving 0xFFFFFFFF, and 4294967297 (2^32 + 1) gives 1.
    const Case cases[] = {
        {0.0, 0u},          {-0.0, 0u},          {2.9, 2u},           {-1.5, 0xFFFFFFFFu},
        {-0.5, 0u},         {0.99, 0u},          {NaN, 0u},           {Inf, 0u},
        {-Inf, 0u},         {TwoPow31, 0x80000000u}, {TwoPow53, 0u},  {TwoPow53 + 8, 8u},
        {TwoPow63, 0u},     {-TwoPow63, 0u},     {TwoPow64, 0u},      {1e300, 0u},
        {-1e300, 0u},       {16777216.0, 16777216u}, {-1.0, 0xFFFFFFFFu}, {4294967297.0, 1u},
    };
    for (const Case& c : cases) EXPECT_EQ(TruncateLow32Bits(c.value), c.bits) << c.value;
    // The signed form reads the same 32 bits as two's complement, so 2^31 comes back as the
    // smallest int32_t.
    EXPECT_EQ(TruncateLow32BitsSigned(-1.5), -1);
    EXPECT_EQ(TruncateLow32BitsSigned(2.9), 2);
    EXPECT_EQ(TruncateLow32BitsSigned(TwoPow31), std::numeric_limits<int32_t>::min());
}

TEST(RealConvert, NearestFloatRoundsLikeIeee) {
    const float largest = std::numeric_limits<float>::max();
    EXPECT_EQ(NearestFloat(0.1), 0.1f);
    EXPECT_EQ(NearestFloat(-2.5), -2.5f);
    EXPECT_EQ(NearestFloat(1e300), INFINITY);
    EXPECT_EQ(NearestFloat(-1e300), -INFINITY);
    EXPECT_EQ(NearestFloat(Inf), INFINITY);
    EXPECT_EQ(NearestFloat(static_cast<double>(largest) * (1 + 1e-9)), largest);  // within half an ulp
    // 2^128 - 2^103 lies halfway between the largest float and 2^128; the tie goes to the even
    // side, which overflows to infinity.
    EXPECT_EQ(NearestFloat(std::ldexp(1.0, 128) - std::ldexp(1.0, 103)), INFINITY);  // the halfway point
    EXPECT_TRUE(std::isnan(NearestFloat(NaN)));
    EXPECT_EQ(NearestFloat(std::numeric_limits<double>::denorm_min()), 0.0f);
}

// The plain meaning of the two integer-only conversions, as comparisons and casts.
bool PlainTruncateIndex(double value, double upperExclusive, int32_t& index) {
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused.
    if (!(value >= 0.0 && value < upperExclusive)) return false;
    index = static_cast<int32_t>(value);
    return true;
}

uint32_t PlainTruncateLow32Bits(double value) {
    // The range check comes first because converting an out-of-range double to int64_t is
    // undefined behaviour; the casts then keep the low 32 bits modulo 2^32.
    if (!(value >= -TwoPow63 && value < TwoPow63)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

TEST(RealConvert, BitReadingMatchesThePlainComparisonAndCast) {
    // Random bit patterns cover every exponent; values near the bounds and
    // near whole numbers cover the cut-offs.
    std::mt19937_64 random(11);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        const uint64_t bits = random();
        double value;
        // Reinterpreting raw bits yields NaNs, infinities and subnormals as well as ordinary
        // values.
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    std::uniform_real_distribution<double> near(-3000.0, 3000.0);
    for (int i = 0; i < 200000; ++i) values.push_back(near(random));
    for (double whole : {0.0, 1.0, 479.0, 480.0, 640.0, 1920.0, 255.0, 256.0, TwoPow31, TwoPow53, TwoPow63, TwoPow64}) {
        // Each whole number with its neighbour on either side and the negatives of all three,
        // where truncation and the bounds change.
        for (double value : {whole, -whole, std::nextafter(whole, 0.0), std::nextafter(whole, Inf),
                             -std::nextafter(whole, Inf), -std::nextafter(whole, 0.0)})
            values.push_back(value);
    }
    for (double value : values) {
        // An upper bound of 0 accepts nothing; the int32_t maximum is the widest bound.
        for (int32_t upper : {0, 1, 256, 480, 640, 1080, 1920, std::numeric_limits<int32_t>::max()}) {
            int32_t plain = -7, fromBits = -7;
            const bool plainAccepted = PlainTruncateIndex(value, upper, plain);
            // ASSERT stops at the first mismatch rather than reporting thousands over more than
            // 400000 values.
            ASSERT_EQ(TruncateIndex(value, upper, fromBits), plainAccepted) << value << " below " << upper;
            ASSERT_EQ(fromBits, plain) << value << " below " << upper;
        }
        ASSERT_EQ(TruncateLow32Bits(value), PlainTruncateLow32Bits(value)) << value;
    }
}

}  // namespace
}  // namespace torvane
