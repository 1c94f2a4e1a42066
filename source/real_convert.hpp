// Turning the host's reals into integers, the same way everywhere: NaN,
// infinities and huge values get a defined answer, never a conversion whose
// result C++ leaves undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace torvane {

// The conversions below read the real's bits with integer instructions only:
// they raise no floating-point exception and depend on no rounding or
// flush-to-zero setting, so they give the same answer under any host state.
// Each keeps the meaning of the plain comparison-and-cast it stands for (the
// tests hold both side by side).
namespace real_bits {

struct Parts {
    bool negative;
    int32_t exponent;   // unbiased; below 0 for |value| < 1 (zeros and denormals included), 1024 for infinity and NaN
    uint64_t mantissa;  // with the leading 1 of a normal number
};

inline Parts Split(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {(bits >> 63) != 0, static_cast<int32_t>((bits >> 52) & 0x7FF) - 1023,
            (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)};
}

// |value| truncated, for 0 <= exponent < 64.
inline uint64_t WholeMagnitude(const Parts& parts) {
    return parts.exponent >= 52 ? parts.mantissa << (parts.exponent - 52) : parts.mantissa >> (52 - parts.exponent);
}

}  // namespace real_bits

// Truncates a real that names a pixel coordinate or an object id. Accepts only
// 0 <= value < upperExclusive (NaN fails every comparison; -0 counts as 0);
// -0.5 is refused, 3.9 means 3.
inline bool TruncateIndex(double value, int32_t upperExclusive, int32_t& index) {
    // The bits of reals from +0 up (infinity and NaN above every number, every
    // negative real above those) order as the reals do, so one unsigned
    // comparison keeps 0 <= value < 2^31. For those, value < bound exactly
    // when its whole part is, the bound being whole.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr uint64_t TwoPow31Bits = 0x41E0000000000000u;
    if (bits >= TwoPow31Bits) {
        if (bits != (uint64_t{1} << 63)) return false;  // -0 counts as 0
        bits = 0;
    }
    // The whole part is the mantissa shifted right, 0 below 1.
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const uint32_t shift = 1075u - static_cast<uint32_t>(bits >> 52);
    const int32_t whole = shift < 64 ? static_cast<int32_t>(mantissa >> shift) : 0;
    if (whole >= upperExclusive) return false;
    index = whole;
    return true;
}

// Truncates toward zero to a 64-bit integer and keeps its low 32 bits. NaN and
// reals outside the 64-bit range give 0 (the bits such a conversion leaves).
inline uint32_t TruncateLow32Bits(double value) {
    // The usual case first, a packed colour: 0 <= value < 2^32 (bits below those of 2^32).
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits < 0x41F0000000000000u) {
        const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
        const uint32_t shift = 1075u - static_cast<uint32_t>(bits >> 52);
        return shift < 64 ? static_cast<uint32_t>(mantissa >> shift) : 0;
    }
    const real_bits::Parts parts = real_bits::Split(value);
    // |value| < 1 truncates to 0; from 2^63 up (-2^63 included, whose low bits
    // are 0 anyway), infinities and NaN give 0.
    if (parts.exponent < 0 || parts.exponent >= 63) return 0;
    const uint64_t magnitude = real_bits::WholeMagnitude(parts);
    return static_cast<uint32_t>(parts.negative ? 0 - magnitude : magnitude);
}

// The same, read as a signed 32-bit value (for the mode).
inline int32_t TruncateLow32BitsSigned(double value) {
    return static_cast<int32_t>(TruncateLow32Bits(value));
}

}  // namespace torvane

namespace torvane {

// The nearest 32-bit float to a real, as IEEE rounding gives it: reals beyond
// the float range round to the largest float or to infinity instead of taking
// the undefined path of a plain cast. NaN stays NaN.
inline float NearestFloat(double value) {
    constexpr double LargestFloat = 3.4028234663852886e38;   // FLT_MAX
    constexpr double RoundsToInfinity = 3.4028235677973366e38; // 2^128 - 2^103, halfway to 2^128
    const double magnitude = std::fabs(value);
    if (magnitude >= RoundsToInfinity) return std::signbit(value) ? -INFINITY : INFINITY;
    if (magnitude > LargestFloat) return std::signbit(value) ? -3.4028234663852886e38f : 3.4028234663852886e38f;
    return static_cast<float>(value);
}

}  // namespace torvane
