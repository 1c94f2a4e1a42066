// Brightness fit and profiles, level starts and the warp of the previous picture. See motion_warp.hpp.
#include "motion_warp.hpp"

#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "float_environment.hpp"
#include "window_solve.hpp"

// x86 builds carry an AVX2 warp next to the baseline one, chosen at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TORVANE_WARP_AVX2 1
#include <immintrin.h>
#endif

namespace torvane {
namespace {

// Spreads below this (grey levels) carry no gain information: a flat picture.
constexpr double kMinSpreadForGain = 2.0;
// A real exposure or gain step stays well inside this range.
constexpr double kMinGain = 0.5, kMaxGain = 2.0;

// Rounds a corrected sample to 16x fixed point and clamps it to the range the
// window sums allow. Adding kRoundingBias makes every clamped value positive, so
// that truncation rounds down; the SIMD paths run the same operations.
constexpr float kRoundingBias = 16384.0f;
inline std::int16_t ToFixed(float value) {
    float scaled = value * static_cast<float>(kWarpFixedScale) + 0.5f;
    scaled = std::min(std::max(scaled, static_cast<float>(kWarpFixedMin)), static_cast<float>(kWarpFixedMax) + 0.5f);
    return static_cast<std::int16_t>(static_cast<int>(scaled + kRoundingBias) - static_cast<int>(kRoundingBias));
}

#if CV_SIMD128
inline cv::v_int32x4 ToFixed(const cv::v_float32x4& value) {
    cv::v_float32x4 scaled = value * cv::v_setall_f32(static_cast<float>(kWarpFixedScale)) + cv::v_setall_f32(0.5f);
    scaled = cv::v_min(cv::v_max(scaled, cv::v_setall_f32(static_cast<float>(kWarpFixedMin))),
                       cv::v_setall_f32(static_cast<float>(kWarpFixedMax) + 0.5f));
    return cv::v_trunc(scaled + cv::v_setall_f32(kRoundingBias)) - cv::v_setall_s32(static_cast<int>(kRoundingBias));
}
#endif

// Bilinear sample from the previous picture at (sampleX, sampleY), known to lie inside.
inline float Bilinear(const cv::Mat& previous, float sampleX, float sampleY) {
    const int width = previous.cols, height = previous.rows;
    const int left = std::min(static_cast<int>(sampleX), std::max(width - 2, 0));
    const int top = std::min(static_cast<int>(sampleY), std::max(height - 2, 0));
    const int right = std::min(left + 1, width - 1), bottom = std::min(top + 1, height - 1);
    const float fractionX = sampleX - static_cast<float>(left);
    const float fractionY = sampleY - static_cast<float>(top);
    const std::uint8_t* upper = previous.ptr<std::uint8_t>(top);
    const std::uint8_t* lower = previous.ptr<std::uint8_t>(bottom);
    const float upperValue = upper[left] + fractionX * static_cast<float>(upper[right] - upper[left]);
    const float lowerValue = lower[left] + fractionX * static_cast<float>(lower[right] - lower[left]);
    return upperValue + fractionY * (lowerValue - upperValue);
}

// The fit's offset on row y, and on the sample at column x of that row.
inline float RowOffset(const BrightnessFit& fit, int y) {
    return fit.rowOffsets ? fit.offset + fit.rowOffsets[y] : fit.offset;
}
inline float SampleOffset(const BrightnessFit& fit, float rowOffset, int x) {
    return fit.columnOffsets ? rowOffset + fit.columnOffsets[x] : rowOffset;
}

#if CV_SIMD128
inline cv::v_float32x4 SampleOffsets(const BrightnessFit& fit, float rowOffset, int x) {
    const cv::v_float32x4 row = cv::v_setall_f32(rowOffset);
    return fit.columnOffsets ? row + cv::v_load(fit.columnOffsets + x) : row;
}
#endif

inline bool InsidePicture(float sampleX, float sampleY, int width, int height) {
    // Written so that NaN counts as outside.
    return sampleX >= 0.0f && sampleX <= static_cast<float>(width - 1) && sampleY >= 0.0f &&
           sampleY <= static_cast<float>(height - 1);
}

// One warped sample: the corrected previous picture at (x + startX, y + startY),
// or the template's own value when the sample falls outside.
inline std::int16_t WarpedSample(const cv::Mat& previous, const cv::Mat& image, int x, int y, float startX,
                                 float startY, BrightnessFit fit) {
    const float sampleX = static_cast<float>(x) + startX;
    const float sampleY = static_cast<float>(y) + startY;
    if (!InsidePicture(sampleX, sampleY, previous.cols, previous.rows)) {
        return static_cast<std::int16_t>(kWarpFixedScale * image.at<std::uint8_t>(y, x));
    }
    return ToFixed(fit.gain * Bilinear(previous, sampleX, sampleY) + SampleOffset(fit, RowOffset(fit, y), x));
}

#ifdef TORVANE_WARP_AVX2
// ToFixed on eight values.
__attribute__((target("avx2"), always_inline)) inline __m256i ToFixedAvx2(__m256 value) {
    __m256 scaled = _mm256_add_ps(_mm256_mul_ps(value, _mm256_set1_ps(static_cast<float>(kWarpFixedScale))),
                                  _mm256_set1_ps(0.5f));
    scaled = _mm256_min_ps(_mm256_max_ps(scaled, _mm256_set1_ps(static_cast<float>(kWarpFixedMin))),
                           _mm256_set1_ps(static_cast<float>(kWarpFixedMax) + 0.5f));
    return _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(scaled, _mm256_set1_ps(kRoundingBias))),
                            _mm256_set1_epi32(static_cast<int>(kRoundingBias)));
}

// Eight 32-bit values within the 16-bit range, stored as 16-bit.
__attribute__((target("avx2"), always_inline)) inline void StoreFixedAvx2(std::int16_t* target, __m256i values) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(values, values), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm256_castsi256_si128(packed));
}

// CorrectRow's main loop eight columns at a time, the same float operations;
// returns the first column it left.
__attribute__((target("avx2"))) int CorrectRowAvx2(const std::uint8_t* previous, BrightnessFit fit, float rowOffset,
                                                   std::int16_t* corrected, int from, int to) {
    const __m256 gain = _mm256_set1_ps(fit.gain), offset = _mm256_set1_ps(rowOffset);
    int x = from;
    for (; x + 8 <= to; x += 8) {
        const __m256 value = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(previous + x))));
        const __m256 sampleOffset =
            fit.columnOffsets ? _mm256_add_ps(offset, _mm256_loadu_ps(fit.columnOffsets + x)) : offset;
        StoreFixedAvx2(corrected + x, ToFixedAvx2(_mm256_add_ps(_mm256_mul_ps(gain, value), sampleOffset)));
    }
    return x;
}
#endif

// The corrected previous values of one row, no motion: the path of every still
// run. With `wide`, the AVX2 loop does the most of it (the caller checks the CPU).
void CorrectRow(const std::uint8_t* previous, BrightnessFit fit, float rowOffset, std::int16_t* corrected, int from,
                int to, bool wide) {
    int x = from;
#ifdef TORVANE_WARP_AVX2
    if (wide) x = CorrectRowAvx2(previous, fit, rowOffset, corrected, from, to);
#else
    (void)wide;
#endif
#if CV_SIMD128
    constexpr int kHalf = cv::v_float32x4::nlanes;
    const cv::v_float32x4 gain = cv::v_setall_f32(fit.gain), offset = cv::v_setall_f32(rowOffset);
    const auto correct = [&](const cv::v_float32x4& offsetLow, const cv::v_float32x4& offsetHigh) {
        cv::v_uint32x4 low, high;
        cv::v_expand(cv::v_load_expand(previous + x), low, high);
        const cv::v_int32x4 fixedLow = ToFixed(gain * cv::v_cvt_f32(cv::v_reinterpret_as_s32(low)) + offsetLow);
        const cv::v_int32x4 fixedHigh = ToFixed(gain * cv::v_cvt_f32(cv::v_reinterpret_as_s32(high)) + offsetHigh);
        cv::v_store(corrected + x, cv::v_pack(fixedLow, fixedHigh));
    };
    if (fit.columnOffsets) {
        for (; x + cv::v_uint16x8::nlanes <= to; x += cv::v_uint16x8::nlanes) {
            correct(offset + cv::v_load(fit.columnOffsets + x), offset + cv::v_load(fit.columnOffsets + x + kHalf));
        }
    } else {
        for (; x + cv::v_uint16x8::nlanes <= to; x += cv::v_uint16x8::nlanes) correct(offset, offset);
    }
#endif
    for (; x < to; ++x) {
        corrected[x] = ToFixed(fit.gain * static_cast<float>(previous[x]) + SampleOffset(fit, rowOffset, x));
    }
}

// Warped samples of one row from `from` on, with the bilinear arithmetic in SIMD;
// the four neighbours of each sample are fetched one by one.
void WarpRow(const cv::Mat& previous, const std::uint8_t* image, int y, const float* startX, const float* startY,
             BrightnessFit fit, std::int16_t* warped, int from, int to) {
    int x = from;
#if CV_SIMD128
    constexpr int kLanes = cv::v_float32x4::nlanes;
    const int width = previous.cols, height = previous.rows;
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    const cv::v_float32x4 lastX = cv::v_setall_f32(static_cast<float>(width - 1));
    const cv::v_float32x4 lastY = cv::v_setall_f32(static_cast<float>(height - 1));
    const cv::v_int32x4 leftmostCorner = cv::v_setall_s32(std::max(width - 2, 0));
    const cv::v_int32x4 topmostCorner = cv::v_setall_s32(std::max(height - 2, 0));
    const cv::v_float32x4 gain = cv::v_setall_f32(fit.gain);
    const float rowOffset = RowOffset(fit, y);
    const int stepRight = width > 1 ? 1 : 0;
    const std::ptrdiff_t stepDown = height > 1 ? static_cast<std::ptrdiff_t>(previous.step[0]) : 0;
    const std::uint8_t* origin = previous.ptr<std::uint8_t>(0);
    const float laneOffsets[kLanes] = {0.0f, 1.0f, 2.0f, 3.0f};
    const cv::v_float32x4 lane = cv::v_load(laneOffsets);
    for (; x + kLanes <= to; x += kLanes) {
        const cv::v_float32x4 sampleX = cv::v_setall_f32(static_cast<float>(x)) + lane + cv::v_load(startX + x);
        const cv::v_float32x4 sampleY = cv::v_setall_f32(static_cast<float>(y)) + cv::v_load(startY + x);
        const cv::v_float32x4 inside = (sampleX >= zero) & (sampleX <= lastX) & (sampleY >= zero) & (sampleY <= lastY);
        // Outside lanes sample the corner, then take the template's value instead.
        const cv::v_float32x4 safeX = cv::v_select(inside, sampleX, zero);
        const cv::v_float32x4 safeY = cv::v_select(inside, sampleY, zero);
        const cv::v_int32x4 left = cv::v_min(cv::v_trunc(safeX), leftmostCorner);
        const cv::v_int32x4 top = cv::v_min(cv::v_trunc(safeY), topmostCorner);
        const cv::v_float32x4 fractionX = safeX - cv::v_cvt_f32(left);
        const cv::v_float32x4 fractionY = safeY - cv::v_cvt_f32(top);
        int lefts[kLanes], tops[kLanes];
        cv::v_store(lefts, left);
        cv::v_store(tops, top);
        float upperLeft[kLanes], upperRight[kLanes], lowerLeft[kLanes], lowerRight[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            const std::uint8_t* corner = origin + static_cast<std::ptrdiff_t>(tops[i]) * previous.step[0] + lefts[i];
            upperLeft[i] = corner[0];
            upperRight[i] = corner[stepRight];
            lowerLeft[i] = corner[stepDown];
            lowerRight[i] = corner[stepDown + stepRight];
        }
        const cv::v_float32x4 upperLeftValue = cv::v_load(upperLeft), lowerLeftValue = cv::v_load(lowerLeft);
        const cv::v_float32x4 upperValue = upperLeftValue + fractionX * (cv::v_load(upperRight) - upperLeftValue);
        const cv::v_float32x4 lowerValue = lowerLeftValue + fractionX * (cv::v_load(lowerRight) - lowerLeftValue);
        const cv::v_float32x4 sample = upperValue + fractionY * (lowerValue - upperValue);
        const cv::v_int32x4 fixed = ToFixed(gain * sample + SampleOffsets(fit, rowOffset, x));
        // Built lane by lane: a four-byte load here could sit at any alignment.
        const cv::v_int32x4 ownFixed = cv::v_int32x4(image[x], image[x + 1], image[x + 2], image[x + 3]) << 4;
        const cv::v_int32x4 result = cv::v_select(cv::v_reinterpret_as_s32(inside), fixed, ownFixed);
        cv::v_pack_store(warped + x, result);
    }
#endif
    const float tailRowOffset = RowOffset(fit, y);
    for (; x < to; ++x) {
        const float sampleX = static_cast<float>(x) + startX[x];
        const float sampleY = static_cast<float>(y) + startY[x];
        warped[x] = InsidePicture(sampleX, sampleY, previous.cols, previous.rows)
                        ? ToFixed(fit.gain * Bilinear(previous, sampleX, sampleY) + SampleOffset(fit, tailRowOffset, x))
                        : static_cast<std::int16_t>(kWarpFixedScale * image[x]);
    }
}

#ifdef TORVANE_WARP_AVX2
// Eight warped samples at once with AVX2 gathers: each gather fetches four
// bytes from the sample's row, of which the first two are its left and right
// neighbours. Reads up to two bytes past a row's last pixel, so it runs only
// on pictures with that much room after their last row (see HasGatherRoom).
// Same float operations as WarpRow, in the same order.
__attribute__((target("avx2"))) void WarpRunAvx2(const cv::Mat& previous, const std::uint8_t* image, int y, int x,
                                                 const float* startX, const float* startY, BrightnessFit fit,
                                                 std::int16_t* warped) {
    const int width = previous.cols, height = previous.rows;
    const int stride = static_cast<int>(previous.step[0]);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 sampleX = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)),
                                                       _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7)),
                                         _mm256_loadu_ps(startX + x));
    const __m256 sampleY = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(y)), _mm256_loadu_ps(startY + x));
    const __m256 inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(sampleX, zero, _CMP_GE_OQ),
                      _mm256_cmp_ps(sampleX, _mm256_set1_ps(static_cast<float>(width - 1)), _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(sampleY, zero, _CMP_GE_OQ),
                      _mm256_cmp_ps(sampleY, _mm256_set1_ps(static_cast<float>(height - 1)), _CMP_LE_OQ)));
    const __m256 safeX = _mm256_and_ps(sampleX, inside);
    const __m256 safeY = _mm256_and_ps(sampleY, inside);
    const __m256i left = _mm256_min_epi32(_mm256_cvttps_epi32(safeX), _mm256_set1_epi32(width - 2));
    const __m256i top = _mm256_min_epi32(_mm256_cvttps_epi32(safeY), _mm256_set1_epi32(height - 2));
    const __m256 fractionX = _mm256_sub_ps(safeX, _mm256_cvtepi32_ps(left));
    const __m256 fractionY = _mm256_sub_ps(safeY, _mm256_cvtepi32_ps(top));
    const __m256i offsets = _mm256_add_epi32(_mm256_mullo_epi32(top, _mm256_set1_epi32(stride)), left);
    const int* origin = reinterpret_cast<const int*>(previous.ptr<std::uint8_t>(0));
    const __m256i upper = _mm256_i32gather_epi32(origin, offsets, 1);
    const __m256i lower = _mm256_i32gather_epi32(origin, _mm256_add_epi32(offsets, _mm256_set1_epi32(stride)), 1);
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256 upperLeft = _mm256_cvtepi32_ps(_mm256_and_si256(upper, byteMask));
    const __m256 upperRight = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(upper, 8), byteMask));
    const __m256 lowerLeft = _mm256_cvtepi32_ps(_mm256_and_si256(lower, byteMask));
    const __m256 lowerRight = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(lower, 8), byteMask));
    const __m256 upperValue = _mm256_add_ps(upperLeft, _mm256_mul_ps(fractionX, _mm256_sub_ps(upperRight, upperLeft)));
    const __m256 lowerValue = _mm256_add_ps(lowerLeft, _mm256_mul_ps(fractionX, _mm256_sub_ps(lowerRight, lowerLeft)));
    const __m256 sample = _mm256_add_ps(upperValue, _mm256_mul_ps(fractionY, _mm256_sub_ps(lowerValue, upperValue)));
    // ToFixed, eight at a time.
    const __m256 rowOffset = _mm256_set1_ps(RowOffset(fit, y));
    const __m256 offset =
        fit.columnOffsets ? _mm256_add_ps(rowOffset, _mm256_loadu_ps(fit.columnOffsets + x)) : rowOffset;
    const __m256i fixed = ToFixedAvx2(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(fit.gain), sample), offset));
    const __m256i own = _mm256_slli_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(image + x))), 4);
    StoreFixedAvx2(warped + x, _mm256_blendv_epi8(own, fixed, _mm256_castps_si256(inside)));
}
#endif

// Whether the AVX2 warp may read two bytes past the picture's last pixel.
bool HasGatherRoom(const cv::Mat& previous) {
    if (previous.cols < 2 || previous.rows < 2) return false;
    const std::uint8_t* lastPixel = previous.ptr<std::uint8_t>(previous.rows - 1) + previous.cols - 1;
    return previous.datalimit - lastPixel > 2;
}

// Whether every start of columns [from, to) is zero in both components (a NaN
// is not): the warp asks this of runs of eight, the level starts of whole rows.
inline bool RunIsStill(const float* startX, const float* startY, int from, int to) {
    int x = from;
#if CV_SIMD128
    constexpr int kLanes = cv::v_float32x4::nlanes;
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    for (; x + 2 * kLanes <= to; x += 2 * kLanes) {
        if (!cv::v_check_all((cv::v_load(startX + x) == zero) & (cv::v_load(startX + x + kLanes) == zero) &
                             (cv::v_load(startY + x) == zero) & (cv::v_load(startY + x + kLanes) == zero))) {
            return false;
        }
    }
#endif
    for (; x < to; ++x) {
        if (!(startX[x] == 0.0f && startY[x] == 0.0f)) return false;
    }
    return true;
}

// One row of the warp and what it needs.
struct WarpLineInputs {
    const cv::Mat& previous;
    const std::uint8_t* previousRow;
    const std::uint8_t* imageRow;
    int y;
    const float* startX;
    const float* startY;
    BrightnessFit fit;
    const std::int16_t* correctedRow;  // this row of CorrectPrevious with the same fit, or null
    std::int16_t* warped;
};

// Still runs are corrected (those next to each other in one call), moving ones
// warped: with kWide, whole runs on the AVX2 path.
template <bool kWide>
__attribute__((always_inline)) inline void WarpLine(const WarpLineInputs& line) {
    constexpr int kRun = 8;  // starts are checked for stillness this many at a time
    const int width = line.previous.cols;
    for (int x = 0; x < width;) {
        int end = x;
        while (end < width && RunIsStill(line.startX, line.startY, end, std::min(end + kRun, width))) {
            end = std::min(end + kRun, width);
        }
        if (end > x) {
            if (line.correctedRow) {
                std::copy(line.correctedRow + x, line.correctedRow + end, line.warped + x);
            } else {
                CorrectRow(line.previousRow, line.fit, RowOffset(line.fit, line.y), line.warped, x, end, kWide);
            }
            x = end;
            continue;
        }
        end = std::min(x + kRun, width);
#ifdef TORVANE_WARP_AVX2
        if (kWide && end - x == kRun) {
            WarpRunAvx2(line.previous, line.imageRow, line.y, x, line.startX, line.startY, line.fit, line.warped);
            x = end;
            continue;
        }
#endif
        WarpRow(line.previous, line.imageRow, line.y, line.startX, line.startY, line.fit, line.warped, x, end);
        x = end;
    }
}

#ifdef TORVANE_WARP_AVX2
// The row loop compiled for AVX2, so that the AVX2 runs inline into it.
__attribute__((target("avx2"))) void WarpLineAvx2(const WarpLineInputs& line) { WarpLine<true>(line); }
#endif

class WarpLoop : public cv::ParallelLoopBody {
public:
    WarpLoop(const cv::Mat& previous, const cv::Mat& image, const cv::Mat& startX, const cv::Mat& startY,
             BrightnessFit fit, const cv::Mat* corrected, cv::Mat& warped, bool useWideSimd)
        : previous_(previous),
          image_(image),
          startX_(startX),
          startY_(startY),
          fit_(fit),
          corrected_(corrected),
          warped_(warped),
          useWideSimd_(useWideSimd) {}

    void operator()(const cv::Range& rows) const override {
        // A pool thread does not carry the calling thread's floating-point state.
        const LibraryFloatScope floatScope;
#ifdef TORVANE_WARP_AVX2
        const bool wide = useWideSimd_ && HasGatherRoom(previous_) && WindowSolveWideSimdAvailable();
#endif
        for (int y = rows.start; y < rows.end; ++y) {
            const WarpLineInputs line{previous_, previous_.ptr<std::uint8_t>(y), image_.ptr<std::uint8_t>(y), y,
                                      startX_.ptr<float>(y), startY_.ptr<float>(y), fit_,
                                      corrected_ ? corrected_->ptr<std::int16_t>(y) : nullptr,
                                      warped_.ptr<std::int16_t>(y)};
#ifdef TORVANE_WARP_AVX2
            if (wide) {
                WarpLineAvx2(line);
                continue;
            }
#endif
            WarpLine<false>(line);
        }
    }

private:
    const cv::Mat& previous_;
    const cv::Mat& image_;
    const cv::Mat& startX_;
    const cv::Mat& startY_;
    const BrightnessFit fit_;
    const cv::Mat* corrected_;
    cv::Mat& warped_;
    const bool useWideSimd_;
};

void CheckWarpInputs(const cv::Mat& previous, const cv::Mat& image, const cv::Mat& startX, const cv::Mat& startY) {
    CV_Assert(previous.type() == CV_8UC1 && image.type() == CV_8UC1 && previous.size() == image.size());
    CV_Assert(startX.type() == CV_32FC1 && startY.type() == CV_32FC1);
    CV_Assert(startX.size() == image.size() && startY.size() == image.size());
}

// 5x5 box average with replicated borders, a row at a time: the 5-row sums
// into `sums` (two replicated columns each side), then 5-column sums of them.
// sumsWithMargin: room for width + 4 values.
// Rows whose five source rows are all zero are zero (stillRows: 1 where a
// source row is all zero; targetStillRows gets the same of the target).
void BoxFilter5(const cv::Mat& source, float* sumsWithMargin, cv::Mat& target, const std::uint8_t* stillRows,
                std::uint8_t* targetStillRows) {
    const int width = source.cols, height = source.rows;
    target.create(source.size(), CV_32FC1);
    float* sums = sumsWithMargin + 2;
    for (int y = 0; y < height; ++y) {
        bool still = true;
        for (int offset = -2; offset <= 2; ++offset) still = still && stillRows[ClampIndex(y + offset, height)];
        targetStillRows[y] = still;
        if (still) {
            std::fill(target.ptr<float>(y), target.ptr<float>(y) + width, 0.0f);
            continue;
        }
        const float* rows[5];
        for (int offset = -2; offset <= 2; ++offset) rows[offset + 2] = source.ptr<float>(ClampIndex(y + offset, height));
        int x = 0;
#if CV_SIMD128
        for (; x + cv::v_float32x4::nlanes <= width; x += cv::v_float32x4::nlanes) {
            cv::v_store(sums + x, (((cv::v_load(rows[0] + x) + cv::v_load(rows[1] + x)) + cv::v_load(rows[2] + x)) +
                                   cv::v_load(rows[3] + x)) +
                                      cv::v_load(rows[4] + x));
        }
#endif
        for (; x < width; ++x) sums[x] = (((rows[0][x] + rows[1][x]) + rows[2][x]) + rows[3][x]) + rows[4][x];
        sums[-2] = sums[-1] = sums[0];
        sums[width] = sums[width + 1] = sums[width - 1];
        float* out = target.ptr<float>(y);
        x = 0;
#if CV_SIMD128
        const cv::v_float32x4 zero = cv::v_setzero_f32(), inverseArea = cv::v_setall_f32(1.0f / 25.0f);
        for (; x + cv::v_float32x4::nlanes <= width; x += cv::v_float32x4::nlanes) {
            cv::v_store(out + x, ((((zero + cv::v_load(sums + x - 2)) + cv::v_load(sums + x - 1)) + cv::v_load(sums + x)) +
                                  cv::v_load(sums + x + 1) + cv::v_load(sums + x + 2)) *
                                     inverseArea);
        }
#endif
        for (; x < width; ++x) {
            out[x] = ((((0.0f + sums[x - 2]) + sums[x - 1]) + sums[x]) + sums[x + 1] + sums[x + 2]) * (1.0f / 25.0f);
        }
    }
}

constexpr float kStillStartSquared = kStillStart * kStillStart;

// A start shorter than kStillStart is exactly zero; written so that NaN also ends up still.
inline void CutStill(float& startX, float& startY) {
    const bool moving = startX * startX + startY * startY >= kStillStartSquared;
    startX = moving ? startX : 0.0f;
    startY = moving ? startY : 0.0f;
}

#ifdef TORVANE_WARP_AVX2
// The row between two coarse rows, eight columns at a time; returns the first column it left.
__attribute__((target("avx2"))) int BetweenRowsAvx2(const float* nearValues, const float* farValues, float* line,
                                                    int width) {
    const __m256 quarter = _mm256_set1_ps(0.25f);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 near = _mm256_loadu_ps(nearValues + x);
        _mm256_storeu_ps(line + x,
                         _mm256_add_ps(near, _mm256_mul_ps(quarter, _mm256_sub_ps(_mm256_loadu_ps(farValues + x), near))));
    }
    return x;
}

// Fine columns 2 column + (offset + 1) / 2 of eight coarse columns: offset -1 gives the even ones, +1 the odd.
__attribute__((target("avx2"), always_inline)) inline __m256 FineColumnsAvx2(const float* line, int column,
                                                                           int offset) {
    const __m256 near = _mm256_loadu_ps(line + column);
    const __m256 next = _mm256_loadu_ps(line + column + offset);
    return _mm256_mul_ps(_mm256_set1_ps(2.0f),
                         _mm256_add_ps(near, _mm256_mul_ps(_mm256_set1_ps(0.25f), _mm256_sub_ps(next, near))));
}

// Even and odd fine columns interleaved into out[0 .. 15].
__attribute__((target("avx2"), always_inline)) inline void StoreInterleavedAvx2(float* out, __m256 even, __m256 odd) {
    const __m256 low = _mm256_unpacklo_ps(even, odd), high = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// The interior columns of UpsampleAndCut eight at a time, the same float
// operations; returns the first column it left.
__attribute__((target("avx2"))) int ExpandAndCutAvx2(const float* lineX, const float* lineY, float* outX, float* outY,
                                                     int column, int interiorEnd) {
    const __m256 threshold = _mm256_set1_ps(kStillStartSquared);
    for (; column + 8 <= interiorEnd; column += 8) {
        const __m256 evenX = FineColumnsAvx2(lineX, column, -1), oddX = FineColumnsAvx2(lineX, column, 1);
        const __m256 evenY = FineColumnsAvx2(lineY, column, -1), oddY = FineColumnsAvx2(lineY, column, 1);
        const __m256 evenMoving = _mm256_cmp_ps(
            _mm256_add_ps(_mm256_mul_ps(evenX, evenX), _mm256_mul_ps(evenY, evenY)), threshold, _CMP_GE_OQ);
        const __m256 oddMoving =
            _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(oddX, oddX), _mm256_mul_ps(oddY, oddY)), threshold, _CMP_GE_OQ);
        StoreInterleavedAvx2(outX + 2 * column, _mm256_and_ps(evenX, evenMoving), _mm256_and_ps(oddX, oddMoving));
        StoreInterleavedAvx2(outY + 2 * column, _mm256_and_ps(evenY, evenMoving), _mm256_and_ps(oddY, oddMoving));
    }
    return column;
}
#endif

// x2 upsampling of both components with pixel centres aligned (fine i sits at
// coarse (i + 0.5) / 2 - 0.5, a quarter pixel from its nearest coarse centre),
// values doubled, and the still cut, in one pass over the fine rows.
// lineX, lineY: scratch of at least the coarse width each.
// Fine rows between two all-zero coarse rows (stillRows) are zero.
void UpsampleAndCut(const cv::Mat& coarseX, const cv::Mat& coarseY, const std::uint8_t* stillRows, float* lineX,
                    float* lineY, cv::Mat& fineX, cv::Mat& fineY, bool wide) {
#ifndef TORVANE_WARP_AVX2
    (void)wide;
#endif
    const int coarseWidth = coarseX.cols, coarseHeight = coarseX.rows, fineWidth = fineX.cols;
    for (int y = 0; y < fineX.rows; ++y) {
        const int nearRow = ClampIndex(y >> 1, coarseHeight);
        const int farRow = ClampIndex((y & 1) ? (y >> 1) + 1 : (y >> 1) - 1, coarseHeight);
        if (stillRows[nearRow] && stillRows[farRow]) {
            std::fill(fineX.ptr<float>(y), fineX.ptr<float>(y) + fineWidth, 0.0f);
            std::fill(fineY.ptr<float>(y), fineY.ptr<float>(y) + fineWidth, 0.0f);
            continue;
        }
        for (int component = 0; component < 2; ++component) {
            const cv::Mat& coarse = component == 0 ? coarseX : coarseY;
            float* line = component == 0 ? lineX : lineY;
            const float* nearValues = coarse.ptr<float>(nearRow);
            const float* farValues = coarse.ptr<float>(farRow);
            int x = 0;
#ifdef TORVANE_WARP_AVX2
            if (wide) x = BetweenRowsAvx2(nearValues, farValues, line, coarseWidth);
#endif
#if CV_SIMD128
            const cv::v_float32x4 quarter = cv::v_setall_f32(0.25f);
            for (; x + cv::v_float32x4::nlanes <= coarseWidth; x += cv::v_float32x4::nlanes) {
                const cv::v_float32x4 near = cv::v_load(nearValues + x);
                cv::v_store(line + x, near + quarter * (cv::v_load(farValues + x) - near));
            }
#endif
            for (; x < coarseWidth; ++x) line[x] = nearValues[x] + 0.25f * (farValues[x] - nearValues[x]);
        }
        float* outX = fineX.ptr<float>(y);
        float* outY = fineY.ptr<float>(y);
        const auto expand = [&](int column) {
            // Fine columns 2 column and 2 column + 1, where they exist.
            const int before = ClampIndex(column - 1, coarseWidth), after = ClampIndex(column + 1, coarseWidth);
            float evenX = 2.0f * (lineX[column] + 0.25f * (lineX[before] - lineX[column]));
            float evenY = 2.0f * (lineY[column] + 0.25f * (lineY[before] - lineY[column]));
            CutStill(evenX, evenY);
            outX[2 * column] = evenX;
            outY[2 * column] = evenY;
            if (2 * column + 1 < fineWidth) {
                float oddX = 2.0f * (lineX[column] + 0.25f * (lineX[after] - lineX[column]));
                float oddY = 2.0f * (lineY[column] + 0.25f * (lineY[after] - lineY[column]));
                CutStill(oddX, oddY);
                outX[2 * column + 1] = oddX;
                outY[2 * column + 1] = oddY;
            }
        };
        // Interior columns have both neighbours and both fine columns.
        const int interiorEnd = std::min(coarseWidth - 1, fineWidth / 2);
        int column = 0;
        if (coarseWidth > 0) expand(column++);
#ifdef TORVANE_WARP_AVX2
        if (wide) column = ExpandAndCutAvx2(lineX, lineY, outX, outY, column, interiorEnd);
#endif
#if CV_SIMD128
        const cv::v_float32x4 quarter = cv::v_setall_f32(0.25f), two = cv::v_setall_f32(2.0f);
        const cv::v_float32x4 threshold = cv::v_setall_f32(kStillStartSquared), zero = cv::v_setzero_f32();
        for (; column + cv::v_float32x4::nlanes <= interiorEnd; column += cv::v_float32x4::nlanes) {
            const cv::v_float32x4 nearX = cv::v_load(lineX + column), nearY = cv::v_load(lineY + column);
            const cv::v_float32x4 evenX = two * (nearX + quarter * (cv::v_load(lineX + column - 1) - nearX));
            const cv::v_float32x4 oddX = two * (nearX + quarter * (cv::v_load(lineX + column + 1) - nearX));
            const cv::v_float32x4 evenY = two * (nearY + quarter * (cv::v_load(lineY + column - 1) - nearY));
            const cv::v_float32x4 oddY = two * (nearY + quarter * (cv::v_load(lineY + column + 1) - nearY));
            const cv::v_float32x4 evenMoving = evenX * evenX + evenY * evenY >= threshold;
            const cv::v_float32x4 oddMoving = oddX * oddX + oddY * oddY >= threshold;
            cv::v_store_interleave(outX + 2 * column, cv::v_select(evenMoving, evenX, zero),
                                   cv::v_select(oddMoving, oddX, zero));
            cv::v_store_interleave(outY + 2 * column, cv::v_select(evenMoving, evenY, zero),
                                   cv::v_select(oddMoving, oddY, zero));
        }
#endif
        for (; 2 * column < fineWidth; ++column) expand(column);
    }
}

}  // namespace

BrightnessFit FitBrightness(const cv::Mat& previousGray, const cv::Mat& currentGray) {
    CV_Assert(previousGray.type() == CV_8UC1 && currentGray.type() == CV_8UC1);
    CV_Assert(previousGray.size() == currentGray.size() && !previousGray.empty());
    double sumPrevious = 0, sumCurrent = 0, squaresPrevious = 0, squaresCurrent = 0;
    for (int y = 0; y < previousGray.rows; ++y) {
        const std::uint8_t* previous = previousGray.ptr<std::uint8_t>(y);
        const std::uint8_t* current = currentGray.ptr<std::uint8_t>(y);
        for (int x = 0; x < previousGray.cols; ++x) {
            sumPrevious += previous[x];
            sumCurrent += current[x];
            squaresPrevious += static_cast<double>(previous[x]) * previous[x];
            squaresCurrent += static_cast<double>(current[x]) * current[x];
        }
    }
    const double count = static_cast<double>(previousGray.total());
    const double meanPrevious = sumPrevious / count, meanCurrent = sumCurrent / count;
    const double spreadPrevious = std::sqrt(std::max(squaresPrevious / count - meanPrevious * meanPrevious, 0.0));
    const double spreadCurrent = std::sqrt(std::max(squaresCurrent / count - meanCurrent * meanCurrent, 0.0));
    double gain = 1.0;
    if (spreadPrevious >= kMinSpreadForGain && spreadCurrent >= kMinSpreadForGain) {
        gain = std::min(std::max(spreadCurrent / spreadPrevious, kMinGain), kMaxGain);
    }
    BrightnessFit fit;
    fit.gain = static_cast<float>(gain);
    fit.offset = static_cast<float>(meanCurrent - gain * meanPrevious);
    return fit;
}

void StartFromCoarser(const cv::Mat& coarseX, const cv::Mat& coarseY, cv::Size size, cv::Mat& startX,
                      cv::Mat& startY, LevelStartScratch& scratch, bool useWideSimd) {
    CV_Assert(coarseX.type() == CV_32FC1 && coarseY.type() == CV_32FC1 && coarseX.size() == coarseY.size());
    startX.create(size, CV_32FC1);
    startY.create(size, CV_32FC1);
    const std::size_t width = static_cast<std::size_t>(coarseX.cols);
    if (scratch.lines.size() < 3 * width + 4) scratch.lines.resize(3 * width + 4);
    float* lineX = scratch.lines.data() + width + 4;
    // Most of a usual picture stays exactly still on the coarser levels: rows
    // of zeros give zeros all the way down, and are passed over.
    const std::size_t height = static_cast<std::size_t>(coarseX.rows);
    if (scratch.stillRows.size() < 2 * height) scratch.stillRows.resize(2 * height);
    std::uint8_t* stillRows = scratch.stillRows.data();
    std::uint8_t* boxedStillRows = stillRows + height;
    for (int y = 0; y < coarseX.rows; ++y) {
        stillRows[y] = RunIsStill(coarseX.ptr<float>(y), coarseY.ptr<float>(y), 0, coarseX.cols);
    }
    BoxFilter5(coarseX, scratch.lines.data(), scratch.boxedX, stillRows, boxedStillRows);
    BoxFilter5(coarseY, scratch.lines.data(), scratch.boxedY, stillRows, boxedStillRows);
    UpsampleAndCut(scratch.boxedX, scratch.boxedY, boxedStillRows, lineX, lineX + width, startX, startY,
                   useWideSimd && WindowSolveWideSimdAvailable());
}

void StartFromCoarserReference(const cv::Mat& coarseX, const cv::Mat& coarseY, cv::Size size, cv::Mat& startX,
                               cv::Mat& startY) {
    CV_Assert(coarseX.type() == CV_32FC1 && coarseY.type() == CV_32FC1 && coarseX.size() == coarseY.size());
    const int width = coarseX.cols, height = coarseX.rows;
    startX.create(size, CV_32FC1);
    startY.create(size, CV_32FC1);
    for (const auto& component : {std::pair{&coarseX, &startX}, std::pair{&coarseY, &startY}}) {
        const cv::Mat* coarse = component.first;  // named, not bound: lambdas below capture it
        cv::Mat* start = component.second;
        // Box average: 5-row sums, then 5-column sums of them, in this order, replicated borders.
        const auto rowSum = [&](int x, int y) {
            const auto at = [&](int offset) { return coarse->at<float>(ClampIndex(y + offset, height), x); };
            return (((at(-2) + at(-1)) + at(0)) + at(1)) + at(2);
        };
        const auto boxed = [&](int x, int y) {
            const auto at = [&](int offset) { return rowSum(ClampIndex(x + offset, width), y); };
            return ((((0.0f + at(-2)) + at(-1)) + at(0)) + at(1) + at(2)) * (1.0f / 25.0f);
        };
        // Bilinear x2: the nearest coarse row or column weighs 3/4, the next one 1/4.
        const auto between = [&](int x, int fineY) {
            const int nearRow = ClampIndex(fineY >> 1, height);
            const int farRow = ClampIndex((fineY & 1) ? (fineY >> 1) + 1 : (fineY >> 1) - 1, height);
            return boxed(x, nearRow) + 0.25f * (boxed(x, farRow) - boxed(x, nearRow));
        };
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                const int nearColumn = x >> 1;
                const int farColumn = ClampIndex((x & 1) ? nearColumn + 1 : nearColumn - 1, width);
                const float near = between(nearColumn, y);
                start->at<float>(y, x) = 2.0f * (near + 0.25f * (between(farColumn, y) - near));
            }
        }
    }
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) CutStill(startX.at<float>(y, x), startY.at<float>(y, x));
    }
}

void WarpPrevious(const cv::Mat& previousGray, const cv::Mat& templateGray, const cv::Mat& startX,
                  const cv::Mat& startY, BrightnessFit fit, cv::Mat& warped, bool useWideSimd,
                  const cv::Mat* correctedPrevious) {
    CheckWarpInputs(previousGray, templateGray, startX, startY);
    CV_Assert(!correctedPrevious ||
              (correctedPrevious->type() == CV_16SC1 && correctedPrevious->size() == templateGray.size()));
    warped.create(templateGray.size(), CV_16SC1);
    const WarpLoop loop(previousGray, templateGray, startX, startY, fit, correctedPrevious, warped, useWideSimd);
    const int rows = templateGray.rows;
    const int stripes = std::max(1, std::min(cv::getNumThreads(), rows / 32));
    if (stripes == 1) {
        loop(cv::Range(0, rows));
    } else {
        cv::parallel_for_(cv::Range(0, rows), loop, stripes);
    }
}

void CorrectPrevious(const cv::Mat& previousGray, BrightnessFit fit, cv::Mat& corrected, bool useWideSimd) {
    CV_Assert(previousGray.type() == CV_8UC1);
    corrected.create(previousGray.size(), CV_16SC1);
    const bool wide = useWideSimd && WindowSolveWideSimdAvailable();
    for (int y = 0; y < previousGray.rows; ++y) {
        CorrectRow(previousGray.ptr<std::uint8_t>(y), fit, RowOffset(fit, y), corrected.ptr<std::int16_t>(y), 0,
                   previousGray.cols, wide);
    }
}

void WarpPreviousReference(const cv::Mat& previousGray, const cv::Mat& templateGray, const cv::Mat& startX,
                           const cv::Mat& startY, BrightnessFit fit, cv::Mat& warped) {
    CheckWarpInputs(previousGray, templateGray, startX, startY);
    warped.create(templateGray.size(), CV_16SC1);
    for (int y = 0; y < templateGray.rows; ++y) {
        for (int x = 0; x < templateGray.cols; ++x) {
            warped.at<std::int16_t>(y, x) = WarpedSample(previousGray, templateGray, x, y, startX.at<float>(y, x),
                                                         startY.at<float>(y, x), fit);
        }
    }
}

namespace {

// A pixel is flat when its central differences, across plus down, add up to at
// most this many grey levels in both pictures.
constexpr int kFlatGradient = 10;
// Flat pixels whose difference after the whole-frame fit exceeds this (grey
// levels) are taken for a moving edge's band rather than for light.
constexpr float kMaxProfileDifference = 16.0f;
// A row or column needs at least this share of flat pixels for a value of its own.
constexpr int kMinFlatShareInverse = 8;
// Rows and columns are fitted in turn, each from what the other leaves, this many times.
constexpr int kProfileRounds = 2;

// NaN entries take the straight line between their known neighbours, or the
// nearest known value at the ends; with none known, everything is 0.
void FillGaps(std::vector<float>& profile) {
    const int size = static_cast<int>(profile.size());
    int known = -1;
    for (int i = 0; i < size; ++i) {
        if (std::isnan(profile[i])) continue;
        for (int gap = known + 1; gap < i; ++gap) {
            const float along = known < 0 ? 1.0f : static_cast<float>(gap - known) / static_cast<float>(i - known);
            profile[gap] = known < 0 ? profile[i] : profile[known] + (profile[i] - profile[known]) * along;
        }
        known = i;
    }
    for (int gap = known + 1; gap < size; ++gap) profile[gap] = known < 0 ? 0.0f : profile[known];
}

// Profile differences are added up in fixed point, 1/256 grey level: exact in
// any order, which leaves the compiler free to vectorise the sums.
constexpr float kProfileFixedScale = 256.0f;
inline int ToProfileFixed(float levels) {
    const float scaled = levels * kProfileFixedScale;
    return static_cast<int>(scaled + (scaled >= 0.0f ? 0.5f : -0.5f));
}

// Shifts every fixed-point difference above zero, so that truncation rounds to nearest.
constexpr int kFixedShift = 8192;
constexpr float kRoundingShift = static_cast<float>(kFixedShift) + 0.5f;
static_assert(kMaxProfileDifference * kProfileFixedScale < kFixedShift, "differences stay above zero once shifted");

// Sum and count of the values within `reach` of `centre`.
void SumNear(const int* values, int size, int centre, int reach, std::int64_t& sum, int& count) {
    std::int64_t total = 0;
    int near = 0;
    for (int i = 0; i < size; ++i) {
        const bool within = std::abs(values[i] - centre) <= reach;
        total += within ? values[i] : 0;
        near += within ? 1 : 0;
    }
    sum = total;
    count = near;
}

// Values this far from zero (fixed point) stand for pixels left out: beyond
// the reach of every mean below, which takes all real differences first.
constexpr int kLeftOut = 1 << 28;
constexpr int kAnyDifference = 1 << 24;

// A mean of the first `size` values (fixed point) that a few outliers barely
// move: the mean of all, then twice the mean of those near the last one
// (within 4, then 2 grey levels); NaN when fewer than one in
// kMinFlatShareInverse of the line's `count` pixels gave a value. Not held to
// whole grey levels as the median of 8-bit differences is, and without its sorting.
float RobustMeanOrNothing(const int* values, int size, int count) {
    std::int64_t sum = 0;
    int near = 0, centre = 0;
    for (const int reach : {kAnyDifference, ToProfileFixed(4.0f), ToProfileFixed(2.0f)}) {
        std::int64_t reachSum = 0;
        int reachCount = 0;
        SumNear(values, size, centre, reach, reachSum, reachCount);
        if (reach == kAnyDifference && (reachCount == 0 || reachCount * kMinFlatShareInverse < count)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        if (reachCount == 0) break;
        sum = reachSum;
        near = reachCount;
        centre = static_cast<int>(std::floor(static_cast<double>(sum) / near + 0.5));
    }
    return static_cast<float>(static_cast<double>(sum) / near / kProfileFixedScale);
}

// The flat pixels of one direction's lines: for line l, entries starts[l] to
// starts[l + 1] of `values` (their differences, fixed point) and `across`
// (their place along the line, which is the line across them).
struct FlatLines {
    std::vector<int>& starts;
    std::vector<int>& across;
    std::vector<int>& values;
};

// One profile fitted across the other: per line, the robust mean of
// difference - acrossProfile over the flat pixels whose line across had a
// value of its own (the others are moved out of reach); gaps filled.
void FitLines(const FlatLines& lines, int length, const std::vector<float>& acrossProfile,
              const std::vector<unsigned char>& acrossFitted, std::vector<float>& profile,
              std::vector<unsigned char>& fitted, BrightnessProfileScratch& scratch) {
    std::vector<int>& acrossFixed = scratch.acrossFixed;
    acrossFixed.resize(acrossProfile.size());
    for (std::size_t i = 0; i < acrossProfile.size(); ++i) {
        acrossFixed[i] = acrossFitted[i] ? ToProfileFixed(acrossProfile[i]) : kLeftOut;
    }
    int* values = scratch.values.data();
    const int count = static_cast<int>(profile.size());
    for (int line = 0; line < count; ++line) {
        const int first = lines.starts[line], size = lines.starts[line + 1] - first;
        for (int i = 0; i < size; ++i) values[i] = lines.values[first + i] - acrossFixed[lines.across[first + i]];
        profile[line] = RobustMeanOrNothing(values, size, length);
        fitted[line] = !std::isnan(profile[line]);
    }
    FillGaps(profile);
}

}  // namespace

void FitBrightnessProfiles(const cv::Mat& previousGray, const cv::Mat& currentGray, BrightnessFit fit,
                           std::vector<float>& rowOffsets, std::vector<float>& columnOffsets,
                           BrightnessProfileScratch& scratch) {
    CV_Assert(previousGray.type() == CV_8UC1 && currentGray.type() == CV_8UC1);
    CV_Assert(previousGray.size() == currentGray.size() && !previousGray.empty());
    const int width = currentGray.cols, height = currentGray.rows;
    const std::size_t pixels = previousGray.total();
    for (std::vector<int>* list : {&scratch.rowAcross, &scratch.columnAcross, &scratch.rowValues,
                                   &scratch.columnValues}) {
        list->resize(pixels);
    }
    scratch.rowStarts.resize(static_cast<std::size_t>(height) + 1);
    scratch.columnStarts.assign(static_cast<std::size_t>(width) + 1, 0);
    std::vector<std::uint8_t>& flatRow = scratch.flatRow;
    flatRow.resize(static_cast<std::size_t>(width));
    std::uint8_t* flat = flatRow.data();
    // The flat pixels row by row, counted per column on the way.
    int flatCount = 0;
    for (int y = 0; y < height; ++y) {
        const int above = std::max(y - 1, 0), below = std::min(y + 1, height - 1);
        const std::uint8_t* currentUp = currentGray.ptr<std::uint8_t>(above);
        const std::uint8_t* currentRow = currentGray.ptr<std::uint8_t>(y);
        const std::uint8_t* currentDown = currentGray.ptr<std::uint8_t>(below);
        const std::uint8_t* previousUp = previousGray.ptr<std::uint8_t>(above);
        const std::uint8_t* previousRow = previousGray.ptr<std::uint8_t>(y);
        const std::uint8_t* previousDown = previousGray.ptr<std::uint8_t>(below);
        // Central differences across plus down, in both pictures.
        const auto flatAt = [&](int x, int left, int right) {
            const int currentGradient =
                std::abs(currentRow[right] - currentRow[left]) + std::abs(currentDown[x] - currentUp[x]);
            const int previousGradient =
                std::abs(previousRow[right] - previousRow[left]) + std::abs(previousDown[x] - previousUp[x]);
            return static_cast<std::uint8_t>(std::max(currentGradient, previousGradient) <= kFlatGradient);
        };
        flat[0] = flatAt(0, 0, std::min(1, width - 1));
        for (int x = 1; x < width - 1; ++x) flat[x] = flatAt(x, x - 1, x + 1);
        if (width > 1) flat[width - 1] = flatAt(width - 1, width - 2, width - 1);
        scratch.rowStarts[y] = flatCount;
        for (int x = 0; x < width; ++x) {
            const float difference =
                static_cast<float>(currentRow[x]) - (fit.gain * static_cast<float>(previousRow[x]) + fit.offset);
            const int used = flat[x] & static_cast<int>(std::abs(difference) <= kMaxProfileDifference);
            // Written without a branch: whether a pixel is flat is hard to foresee. Rounded
            // to nearest by truncation above zero: |difference| is at most kMaxProfileDifference.
            const float kept = used ? difference : 0.0f;
            scratch.rowValues[flatCount] = static_cast<int>(kept * kProfileFixedScale + kRoundingShift) - kFixedShift;
            scratch.rowAcross[flatCount] = x;
            flatCount += used;
            scratch.columnStarts[x + 1] += used;
        }
    }
    scratch.rowStarts[height] = flatCount;
    // The same pixels column by column, each column's in order of rows.
    for (int x = 0; x < width; ++x) scratch.columnStarts[x + 1] += scratch.columnStarts[x];
    std::vector<int>& fill = scratch.columnFill;
    fill.assign(scratch.columnStarts.begin(), scratch.columnStarts.end() - 1);
    for (int y = 0; y < height; ++y) {
        for (int entry = scratch.rowStarts[y]; entry < scratch.rowStarts[y + 1]; ++entry) {
            const int slot = fill[scratch.rowAcross[entry]]++;
            scratch.columnValues[slot] = scratch.rowValues[entry];
            scratch.columnAcross[slot] = y;
        }
    }
    const FlatLines rows{scratch.rowStarts, scratch.rowAcross, scratch.rowValues};
    const FlatLines columns{scratch.columnStarts, scratch.columnAcross, scratch.columnValues};
    rowOffsets.assign(static_cast<std::size_t>(height), 0.0f);
    columnOffsets.assign(static_cast<std::size_t>(width), 0.0f);
    scratch.rowFitted.assign(static_cast<std::size_t>(height), 0);
    scratch.columnFitted.assign(static_cast<std::size_t>(width), 1);
    scratch.values.resize(static_cast<std::size_t>(std::max(width, height)));
    // Each line is fitted only from the lines across it that had a value of
    // their own: a gap filled from its neighbours says nothing about them.
    for (int round = 0; round < kProfileRounds; ++round) {
        FitLines(rows, width, columnOffsets, scratch.columnFitted, rowOffsets, scratch.rowFitted, scratch);
        FitLines(columns, height, rowOffsets, scratch.rowFitted, columnOffsets, scratch.columnFitted, scratch);
    }
}

void HalveProfile(const std::vector<float>& fine, std::vector<float>& coarse) {
    const int size = static_cast<int>(fine.size());
    coarse.resize((fine.size() + 1) / 2);
    const auto at = [&](int index) {
        if (size == 1) return fine[0];
        while (index < 0 || index >= size) index = index < 0 ? -index : 2 * size - 2 - index;
        return fine[static_cast<std::size_t>(index)];
    };
    for (std::size_t i = 0; i < coarse.size(); ++i) {
        const int centre = 2 * static_cast<int>(i);
        coarse[i] = (at(centre - 2) + 4.0f * (at(centre - 1) + at(centre + 1)) + 6.0f * at(centre) + at(centre + 2)) *
                    (1.0f / 16.0f);
    }
}

void DoubleProfile(const std::vector<float>& coarse, int fineSize, std::vector<float>& fine) {
    const int size = static_cast<int>(coarse.size());
    fine.resize(static_cast<std::size_t>(fineSize));
    for (int i = 0; i < fineSize; ++i) {
        const int near = ClampIndex(i >> 1, size);
        const int far = ClampIndex((i & 1) ? (i >> 1) + 1 : (i >> 1) - 1, size);
        fine[static_cast<std::size_t>(i)] = coarse[near] + 0.25f * (coarse[far] - coarse[near]);
    }
}

}  // namespace torvane
