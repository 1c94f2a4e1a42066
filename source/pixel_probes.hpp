// The two pixel probes. Hosts call them for many pixels of every frame, so
// they are inline, and they compute nothing the host's floating-point state
// could change or that could raise a flag: the exports skip the state switch.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "camera_state.hpp"
#include "float_environment.hpp"

namespace torvane {

// Whole pixels per frame at (x, y), from the speeds the last motion step stored.
inline double MotionAt(int x, int y) {
    // Stored as 32-bit ints, read back as the unsigned whole speeds they hold.
    return static_cast<double>(static_cast<uint32_t>(cameraState.images.wholeSpeed.at<int32_t>(y, x)));
}

// An int as a double, converted into a cleared register: a plain conversion
// keeps the register's old upper half, which made each probe wait for the
// root of the one before.
inline double ExactDouble(int32_t value) { return _mm_cvtsd_f64(_mm_cvtsi32_sd(_mm_setzero_pd(), value)); }

// Distance in RGB between the kept picture at (x, y) and a packed colour.
inline double ColorDistanceAt(int x, int y, uint32_t packedColor) {
    const cv::Vec3b pixel = cameraState.images.keptFrame.at<cv::Vec3b>(y, x);  // blue, green, red
    // Blue takes every bit from 16 up, unmasked, as the packing defines it.
    // Every step below is exact (whole numbers below 2^33), so it raises no
    // flag and no rounding mode can change it; only the root needs care.
    const double red = ExactDouble(static_cast<int32_t>(packedColor & 0xFFu) - pixel[2]);
    const double green = ExactDouble(static_cast<int32_t>((packedColor >> 8) & 0xFFu) - pixel[1]);
    const double blue = ExactDouble(static_cast<int32_t>(packedColor >> 16) - pixel[0]);
    return SquareRootUnderAnyState(red * red + green * green + blue * blue);
}

}  // namespace torvane
