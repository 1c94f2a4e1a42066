// One level of the motion field: a streaming SIMD path for every frame and a
// plain per-pixel path that it is checked against. See window_solve.hpp.
#include "window_solve.hpp"

#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "float_environment.hpp"

// x86 builds carry an AVX2 path next to the baseline one, chosen at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TORVANE_WINDOW_SOLVE_AVX2 1
#include <immintrin.h>
#endif

namespace torvane {
namespace {

constexpr int kWindowRadius = 2;                  // 5x5 window
constexpr int kRingRows = 2 * kWindowRadius + 1;  // product rows a window spans
// Window sums: the tensor and its means, the mismatch, and the residual terms;
// the finest level adds the two sums of the no-motion difference.
enum Plane { kXX = 0, kXY, kYY, kX, kY, kXT, kYT, kT, kTT, kS, kSS };
constexpr int kMovingPlaneCount = 9;
constexpr int kMaxPlaneCount = 11;
// What the planes are products of, per row: Sobel x and y, the temporal
// difference, and (finest level) the no-motion difference.
enum Factor { kFactorX = 0, kFactorY, kFactorT, kFactorS, kFactorCount };
// Factor rows kept: the window's five rows and the one entering; then a slot of
// zeros, which the first window's rows enter against.
constexpr int kFactorSlots = kRingRows + 1;
constexpr int kZeroSlot = kFactorSlots;

// Integer sums hold 25 products of 8x-scale Sobel gradients and 16x-scale
// temporal differences; these scales turn the centred sums into window means in
// grey levels (per pixel).
constexpr float kInverseArea = 1.0f / 25.0f;
constexpr float kTensorScale = 1.0f / (64.0f * 25.0f);
constexpr float kMismatchScale = 1.0f / (8.0f * 16.0f * 25.0f);
constexpr float kResidualScale = 1.0f / (16.0f * 16.0f * 25.0f);

// The velocity error along an eigenvector grows like sqrt(residual / eigenvalue),
// so each solve is accepted only when its eigenvalue clears a floor plus a
// multiple of the mean squared residual it leaves: sigma-2 noise leaves a
// residual of about 8, so the bar rises to about 2 in noise while clean frames
// keep it near the floor and keep full solves on weakly textured windows.
constexpr float kMinWeakEigenvalue = 0.5f;    // full 2-D solve (grey levels² / pixel²)
constexpr float kMinStrongEigenvalue = 2.0f;  // normal flow along the strong direction
constexpr float kResidualWeight = 0.2f;       // bar rise per grey level² of mean residual
// On the coarser levels a window whose start is still (the levels above found
// no motion there) must also clear these floors to start a motion: in a smooth
// region a tenth of a pixel found there in noise, compression or what the
// brightness fit left is a pixel or more on the finest level, where the window
// is no better placed to refute it.
constexpr float kStillMinWeakEigenvalue = 2.0f;
constexpr float kStillMinStrongEigenvalue = 4.0f;
// The finest level's remainder is damped towards the start that the coarser
// levels agreed on: a ridge term on the tensor's diagonal, which shortens the
// noise- and compression-driven remainders of weakly textured windows while
// well-textured ones barely notice it (grey levels² / pixel²).
constexpr float kFinestDamping = 2.0f;
// A finest window whose weak eigenvalue is at most this share of the strong one
// is a straight edge with at most faint texture along it. The warp samples such
// an edge at a sub-pixel offset with an interpolation error of several grey
// levels, which that faint texture reads as a shift along the edge: half a pixel
// or more on a still or slowly drifting background. There the full solve is
// taken only where its answer is slower than normal flow's (whose shift along
// the edge is the start's), so that this error never adds motion.
constexpr float kFinestMinWeakShare = 0.02f;
// Keeps divisions finite on windows that are rejected anyway; every accepted
// solve has a far larger denominator.
constexpr float kSmallestDenominator = 1e-12f;

// Fewer rows per band would spend too much on the recomputed halo rows.
constexpr int kMinRowsPerBand = 32;

// Where the finest level hands back its window residuals (see WindowResiduals):
// one row of each, or both null when they are not wanted.
struct ResidualRows {
    float* moving = nullptr;
    float* inPlace = nullptr;
};

// The guarded, brightness-centred solve of one window and what it leaves behind,
// then the start added and, on the finest level, the no-motion comparison. The
// SIMD versions below perform the same float operations in the same order.
inline void SolveWindow(const std::int32_t* sums, bool finest, float startX, float startY, float& outX,
                        float& outY, float* movingResidualOut = nullptr, float* inPlaceResidualOut = nullptr) {
    const float damping = finest ? kFinestDamping : 0.0f;
    const float sumX = static_cast<float>(sums[kX]);
    const float sumY = static_cast<float>(sums[kY]);
    const float sumT = static_cast<float>(sums[kT]);
    const float meanX = sumX * kInverseArea;
    const float meanY = sumY * kInverseArea;
    const float meanT = sumT * kInverseArea;
    const float a = (static_cast<float>(sums[kXX]) - meanX * sumX) * kTensorScale;
    const float b = (static_cast<float>(sums[kXY]) - meanX * sumY) * kTensorScale;
    const float d = (static_cast<float>(sums[kYY]) - meanY * sumY) * kTensorScale;
    const float e = (static_cast<float>(sums[kXT]) - meanX * sumT) * kMismatchScale;
    const float f = (static_cast<float>(sums[kYT]) - meanY * sumT) * kMismatchScale;
    const float t = std::max((static_cast<float>(sums[kTT]) - meanT * sumT) * kResidualScale, 0.0f);

    const float halfTrace = (a + d) * 0.5f;
    const float halfSpread = (a - d) * 0.5f;
    const float root = std::sqrt(halfSpread * halfSpread + b * b);
    const float strong = halfTrace + root;
    const float weak = halfTrace - root;

    // Strong eigenvector, unnormalised: whichever of its two forms has the larger norm.
    const bool aDominates = a >= d;
    const float axisX = aDominates ? strong - d : b;
    const float axisY = aDominates ? b : strong - a;
    // Both candidate solves share one division.
    const float dampedA = a + damping;
    const float dampedD = d + damping;
    const float determinant = std::max(dampedA * dampedD - b * b, kSmallestDenominator);
    const float axisWeight = std::max(strong * (axisX * axisX + axisY * axisY), kSmallestDenominator);
    const float inverseProduct = 1.0f / (determinant * axisWeight);

    // Damped full solve of [a b; b d] v = -[e f] (Cramer), and the residual it leaves.
    const float inverseDeterminant = axisWeight * inverseProduct;
    const float fullX = (b * f - dampedD * e) * inverseDeterminant;
    const float fullY = (b * e - dampedA * f) * inverseDeterminant;
    const float fullResidual = std::max(
        t + 2.0f * (fullX * e + fullY * f) + (a * fullX * fullX + 2.0f * b * fullX * fullY + d * fullY * fullY), 0.0f);

    // Normal flow along the strong eigenvector, and its residual.
    const float projection = axisX * e + axisY * f;
    const float step = projection * (determinant * inverseProduct);
    const float normalResidual = std::max(t - step * projection, 0.0f);

    const bool startsStill = !finest && startX == 0.0f && startY == 0.0f;
    const float stillWeak = startsStill ? kStillMinWeakEigenvalue : 0.0f;
    const float stillStrong = startsStill ? kStillMinStrongEigenvalue : 0.0f;
    const bool useNormal = strong > kMinStrongEigenvalue + kResidualWeight * normalResidual && strong > stillStrong;
    const float normalX = useNormal ? 0.0f - step * axisX : 0.0f;
    const float normalY = useNormal ? 0.0f - step * axisY : 0.0f;
    bool useFull = weak > kMinWeakEigenvalue + kResidualWeight * fullResidual && weak > stillWeak;
    if (useFull && finest && !(weak > kFinestMinWeakShare * strong)) {
        // On a straight edge, the full solve only where it is the slower answer.
        const float fullDisplacementX = startX + fullX, fullDisplacementY = startY + fullY;
        const float normalDisplacementX = startX + normalX, normalDisplacementY = startY + normalY;
        useFull = fullDisplacementX * fullDisplacementX + fullDisplacementY * fullDisplacementY <=
                  normalDisplacementX * normalDisplacementX + normalDisplacementY * normalDisplacementY;
    }
    const float remainderX = useFull ? fullX : normalX;
    const float remainderY = useFull ? fullY : normalY;
    const float residual = useFull ? fullResidual : (useNormal ? normalResidual : t);
    const float displacementX = startX + remainderX;
    const float displacementY = startY + remainderY;
    if (!finest) {
        outX = displacementX;
        outY = displacementY;
        return;
    }
    const float sumS = static_cast<float>(sums[kS]);
    const float stillResidual = std::max((static_cast<float>(sums[kSS]) - sumS * kInverseArea * sumS) * kResidualScale, 0.0f);
    const bool keep = KeepsMotion(residual, stillResidual);
    outX = keep ? 0.0f - displacementX : 0.0f;
    outY = keep ? 0.0f - displacementY : 0.0f;
    if (movingResidualOut) {
        *movingResidualOut = residual;
        const bool inPlace = outX * outX + outY * outY < kInPlaceSpeed * kInPlaceSpeed;
        *inPlaceResidualOut = inPlace ? (keep ? residual : stillResidual) : kMovesAway;
    }
}

#if CV_SIMD128
// SolveWindow on four windows at once.
inline void SolveWindows(const cv::v_int32x4* sums, bool finest, const float* startX, const float* startY,
                         float* outX, float* outY, ResidualRows residualRows) {
    using cv::v_float32x4;
    const v_float32x4 zero = cv::v_setzero_f32();
    const v_float32x4 inverseArea = cv::v_setall_f32(kInverseArea);
    const v_float32x4 tensorScale = cv::v_setall_f32(kTensorScale);
    const v_float32x4 mismatchScale = cv::v_setall_f32(kMismatchScale);
    const v_float32x4 residualScale = cv::v_setall_f32(kResidualScale);
    const v_float32x4 smallest = cv::v_setall_f32(kSmallestDenominator);
    const v_float32x4 residualWeight = cv::v_setall_f32(kResidualWeight);

    const v_float32x4 sumX = cv::v_cvt_f32(sums[kX]);
    const v_float32x4 sumY = cv::v_cvt_f32(sums[kY]);
    const v_float32x4 sumT = cv::v_cvt_f32(sums[kT]);
    const v_float32x4 meanX = sumX * inverseArea;
    const v_float32x4 meanY = sumY * inverseArea;
    const v_float32x4 meanT = sumT * inverseArea;
    const v_float32x4 a = (cv::v_cvt_f32(sums[kXX]) - meanX * sumX) * tensorScale;
    const v_float32x4 b = (cv::v_cvt_f32(sums[kXY]) - meanX * sumY) * tensorScale;
    const v_float32x4 d = (cv::v_cvt_f32(sums[kYY]) - meanY * sumY) * tensorScale;
    const v_float32x4 e = (cv::v_cvt_f32(sums[kXT]) - meanX * sumT) * mismatchScale;
    const v_float32x4 f = (cv::v_cvt_f32(sums[kYT]) - meanY * sumT) * mismatchScale;
    const v_float32x4 t = cv::v_max((cv::v_cvt_f32(sums[kTT]) - meanT * sumT) * residualScale, zero);

    const v_float32x4 half = cv::v_setall_f32(0.5f);
    const v_float32x4 halfTrace = (a + d) * half;
    const v_float32x4 halfSpread = (a - d) * half;
    const v_float32x4 root = cv::v_sqrt(halfSpread * halfSpread + b * b);
    const v_float32x4 strong = halfTrace + root;
    const v_float32x4 weak = halfTrace - root;

    const v_float32x4 aDominates = a >= d;
    const v_float32x4 axisX = cv::v_select(aDominates, strong - d, b);
    const v_float32x4 axisY = cv::v_select(aDominates, b, strong - a);
    const v_float32x4 damping = cv::v_setall_f32(finest ? kFinestDamping : 0.0f);
    const v_float32x4 dampedA = a + damping;
    const v_float32x4 dampedD = d + damping;
    const v_float32x4 determinant = cv::v_max(dampedA * dampedD - b * b, smallest);
    const v_float32x4 axisWeight = cv::v_max(strong * (axisX * axisX + axisY * axisY), smallest);
    const v_float32x4 inverseProduct = cv::v_setall_f32(1.0f) / (determinant * axisWeight);

    const v_float32x4 inverseDeterminant = axisWeight * inverseProduct;
    const v_float32x4 fullX = (b * f - dampedD * e) * inverseDeterminant;
    const v_float32x4 fullY = (b * e - dampedA * f) * inverseDeterminant;
    const v_float32x4 two = cv::v_setall_f32(2.0f);
    const v_float32x4 fullResidual = cv::v_max(
        t + two * (fullX * e + fullY * f) + (a * fullX * fullX + two * b * fullX * fullY + d * fullY * fullY), zero);

    const v_float32x4 projection = axisX * e + axisY * f;
    const v_float32x4 step = projection * (determinant * inverseProduct);
    const v_float32x4 normalResidual = cv::v_max(t - step * projection, zero);

    const v_float32x4 startValueX = cv::v_load(startX), startValueY = cv::v_load(startY);
    v_float32x4 useFull = weak > cv::v_setall_f32(kMinWeakEigenvalue) + residualWeight * fullResidual;
    v_float32x4 useNormal = strong > cv::v_setall_f32(kMinStrongEigenvalue) + residualWeight * normalResidual;
    if (!finest) {
        const v_float32x4 startsStill = (startValueX == zero) & (startValueY == zero);
        useFull = useFull & (weak > cv::v_select(startsStill, cv::v_setall_f32(kStillMinWeakEigenvalue), zero));
        useNormal = useNormal & (strong > cv::v_select(startsStill, cv::v_setall_f32(kStillMinStrongEigenvalue), zero));
    }
    const v_float32x4 normalX = cv::v_select(useNormal, zero - step * axisX, zero);
    const v_float32x4 normalY = cv::v_select(useNormal, zero - step * axisY, zero);
    // On a finest straight edge, the full solve only where it is the slower answer.
    const v_float32x4 conditioned = weak > cv::v_setall_f32(kFinestMinWeakShare) * strong;
    if (finest && cv::v_check_any(useFull & ~conditioned)) {
        const v_float32x4 fullDisplacementX = startValueX + fullX, fullDisplacementY = startValueY + fullY;
        const v_float32x4 normalDisplacementX = startValueX + normalX, normalDisplacementY = startValueY + normalY;
        const v_float32x4 fullSlower = fullDisplacementX * fullDisplacementX + fullDisplacementY * fullDisplacementY <=
                                       normalDisplacementX * normalDisplacementX + normalDisplacementY * normalDisplacementY;
        useFull = useFull & (conditioned | fullSlower);
    }
    const v_float32x4 remainderX = cv::v_select(useFull, fullX, normalX);
    const v_float32x4 remainderY = cv::v_select(useFull, fullY, normalY);
    const v_float32x4 residual = cv::v_select(useFull, fullResidual, cv::v_select(useNormal, normalResidual, t));
    const v_float32x4 displacementX = startValueX + remainderX;
    const v_float32x4 displacementY = startValueY + remainderY;
    if (!finest) {
        cv::v_store(outX, displacementX);
        cv::v_store(outY, displacementY);
        return;
    }
    const v_float32x4 sumS = cv::v_cvt_f32(sums[kS]);
    const v_float32x4 stillResidual = cv::v_max((cv::v_cvt_f32(sums[kSS]) - sumS * inverseArea * sumS) * residualScale, zero);
    // KeepsMotion, four at a time.
    const v_float32x4 allowance =
        cv::v_select((stillResidual > cv::v_setall_f32(kMinStillChange)) & (stillResidual < cv::v_setall_f32(kMaxTieResidual)),
                     cv::v_setall_f32(kTieAllowance), zero);
    const v_float32x4 keep = residual < stillResidual + allowance;
    const v_float32x4 velocityX = cv::v_select(keep, zero - displacementX, zero);
    const v_float32x4 velocityY = cv::v_select(keep, zero - displacementY, zero);
    cv::v_store(outX, velocityX);
    cv::v_store(outY, velocityY);
    if (residualRows.moving) {
        cv::v_store(residualRows.moving, residual);
        const v_float32x4 inPlace =
            velocityX * velocityX + velocityY * velocityY < cv::v_setall_f32(kInPlaceSpeed * kInPlaceSpeed);
        cv::v_store(residualRows.inPlace,
                    cv::v_select(inPlace, cv::v_select(keep, residual, stillResidual), cv::v_setall_f32(kMovesAway)));
    }
}
#endif

#ifdef TORVANE_WINDOW_SOLVE_AVX2
// AVX2 versions of the hot loops, run only when the CPU reports AVX2. Each does
// the widest whole blocks and returns how many columns it covered; the 128-bit
// and scalar loops finish the row, with identical integer and float operations.

__attribute__((target("avx2"), always_inline)) inline __m256i LoadWidened(const std::int16_t* source) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
}
__attribute__((target("avx2"), always_inline)) inline __m256i Load8(const std::int32_t* source) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
}
__attribute__((target("avx2"), always_inline)) inline void Store8(std::int32_t* target, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target), value);
}

// VerticalSobelAndTemporal's main loop sixteen columns at a time; returns the first column it left.
__attribute__((target("avx2"))) int VerticalSobelAndTemporalAvx2(const std::uint8_t* above, const std::uint8_t* centre,
                                                                 const std::uint8_t* below, const std::int16_t* warped,
                                                                 const std::int16_t* stillWarped, std::int16_t* smooth,
                                                                 std::int16_t* difference, std::int16_t* temporal,
                                                                 std::int16_t* stillTemporal, int width) {
    const auto widen = [](const std::uint8_t* source) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    };
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i up = _mm256_cvtepu8_epi16(widen(above + x));
        const __m256i mid = _mm256_cvtepu8_epi16(widen(centre + x));
        const __m256i down = _mm256_cvtepu8_epi16(widen(below + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(smooth + x),
                            _mm256_add_epi16(_mm256_add_epi16(up, _mm256_add_epi16(mid, mid)), down));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(difference + x), _mm256_sub_epi16(down, up));
        const __m256i scaled = _mm256_slli_epi16(mid, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(temporal + x),
                            _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(warped + x)), scaled));
        if (stillWarped) {
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(stillTemporal + x),
                _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stillWarped + x)), scaled));
        }
    }
    return x;
}

// GradientsOfRow's main loop sixteen columns at a time; returns the first column it left.
__attribute__((target("avx2"))) int GradientsOfRowAvx2(const std::int16_t* smooth, const std::int16_t* difference,
                                                       std::int16_t* gradientX, std::int16_t* gradientY, int width) {
    const auto load = [](const std::int16_t* source) { return reinterpret_cast<const __m256i*>(source); };
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gradientX + x),
                            _mm256_sub_epi16(_mm256_loadu_si256(load(smooth + x + 1)),
                                             _mm256_loadu_si256(load(smooth + x - 1))));
        const __m256i middle = _mm256_loadu_si256(load(difference + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gradientY + x),
                            _mm256_add_epi16(_mm256_add_epi16(_mm256_loadu_si256(load(difference + x - 1)),
                                                              _mm256_add_epi16(middle, middle)),
                                             _mm256_loadu_si256(load(difference + x + 1))));
    }
    return x;
}

// Pairs an entering row's factors with the leaving row's for the 16-bit
// multiply-add: (new, old) and (new, -old) in each 32-bit lane, so that one
// multiply-add of two factors' pairs gives new * new' - old * old', the change
// of a product plane's column sum, exact in 32 bits. Quadword order 0 2 1 3
// makes the in-lane unpacks give pixels 0-7 (half 0) and 8-15 (half 1).
__attribute__((target("avx2"), always_inline)) inline void PairFactorsAvx2(const std::int16_t* entering,
                                                                         const std::int16_t* leaving, int half,
                                                                         __m256i& same, __m256i& negated) {
    const __m256i fresh =
        _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(entering)), 0xD8);
    const __m256i stale =
        _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaving)), 0xD8);
    const __m256i staleNegated = _mm256_sub_epi16(_mm256_setzero_si256(), stale);
    same = half == 0 ? _mm256_unpacklo_epi16(fresh, stale) : _mm256_unpackhi_epi16(fresh, stale);
    negated = half == 0 ? _mm256_unpacklo_epi16(fresh, staleNegated) : _mm256_unpackhi_epi16(fresh, staleNegated);
}

__attribute__((target("avx2"), always_inline)) inline void AddTo(std::int32_t* sums, __m256i change) {
    Store8(sums, _mm256_add_epi32(Load8(sums), change));
}

template <bool kStill>
__attribute__((target("avx2"))) int SlideFactorRowsAvx2(const std::int16_t* const* entering,
                                                        const std::int16_t* const* leaving, std::int32_t* columnSums,
                                                        std::ptrdiff_t planeStride, int width) {
    constexpr int kFactors = kStill ? kFactorCount : kFactorS;
    const std::int16_t* fresh[kFactorCount];  // local, so stores cannot alias them
    const std::int16_t* stale[kFactorCount];
    std::copy(entering, entering + kFactorCount, fresh);
    std::copy(leaving, leaving + kFactorCount, stale);
    const __m256i difference = _mm256_set1_epi32(static_cast<int>(0xFFFF0001u));  // pairs (1, -1): new - old
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        for (int half = 0; half < 2; ++half) {
            __m256i same[kFactorCount], negated[kFactorCount];
            for (int factor = 0; factor < kFactors; ++factor) {
                PairFactorsAvx2(fresh[factor] + x, stale[factor] + x, half, same[factor], negated[factor]);
            }
            std::int32_t* sums = columnSums + x + 8 * half;
            AddTo(sums + kXX * planeStride, _mm256_madd_epi16(same[kFactorX], negated[kFactorX]));
            AddTo(sums + kXY * planeStride, _mm256_madd_epi16(same[kFactorX], negated[kFactorY]));
            AddTo(sums + kYY * planeStride, _mm256_madd_epi16(same[kFactorY], negated[kFactorY]));
            AddTo(sums + kX * planeStride, _mm256_madd_epi16(same[kFactorX], difference));
            AddTo(sums + kY * planeStride, _mm256_madd_epi16(same[kFactorY], difference));
            AddTo(sums + kXT * planeStride, _mm256_madd_epi16(same[kFactorX], negated[kFactorT]));
            AddTo(sums + kYT * planeStride, _mm256_madd_epi16(same[kFactorY], negated[kFactorT]));
            AddTo(sums + kT * planeStride, _mm256_madd_epi16(same[kFactorT], difference));
            AddTo(sums + kTT * planeStride, _mm256_madd_epi16(same[kFactorT], negated[kFactorT]));
            if (kStill) {
                AddTo(sums + kS * planeStride, _mm256_madd_epi16(same[kFactorS], difference));
                AddTo(sums + kSS * planeStride, _mm256_madd_epi16(same[kFactorS], negated[kFactorS]));
            }
        }
    }
    return x;
}

__attribute__((target("avx2"))) int SolveRowAvx2(const std::int32_t* const* columnSums, int planeCount,
                                                 const float* startX, const float* startY, float* outX, float* outY,
                                                 ResidualRows residualRows, int width) {
    const bool finest = planeCount > kMovingPlaneCount;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 inverseArea = _mm256_set1_ps(kInverseArea);
    const __m256 tensorScale = _mm256_set1_ps(kTensorScale);
    const __m256 mismatchScale = _mm256_set1_ps(kMismatchScale);
    const __m256 residualScale = _mm256_set1_ps(kResidualScale);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 smallest = _mm256_set1_ps(kSmallestDenominator);
    const __m256 residualWeight = _mm256_set1_ps(kResidualWeight);
    const __m256 minWeak = _mm256_set1_ps(kMinWeakEigenvalue);
    const __m256 minStrong = _mm256_set1_ps(kMinStrongEigenvalue);
    const __m256 stillMinWeak = _mm256_set1_ps(kStillMinWeakEigenvalue);
    const __m256 stillMinStrong = _mm256_set1_ps(kStillMinStrongEigenvalue);
    const __m256 finestMinWeakShare = _mm256_set1_ps(kFinestMinWeakShare);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 damping = _mm256_set1_ps(finest ? kFinestDamping : 0.0f);
    const __m256 minStillChange = _mm256_set1_ps(kMinStillChange);
    const __m256 tieAllowance = _mm256_set1_ps(kTieAllowance);
    const __m256 maxTieResidual = _mm256_set1_ps(kMaxTieResidual);
    const __m256 movesAway = _mm256_set1_ps(kMovesAway);
    const __m256 inPlaceSpeedSquared = _mm256_set1_ps(kInPlaceSpeed * kInPlaceSpeed);
    const std::int32_t* planes[kMaxPlaneCount];  // local, so stores cannot alias them
    std::copy(columnSums, columnSums + planeCount, planes);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 sums[kMaxPlaneCount];
        for (int plane = 0; plane < planeCount; ++plane) {
            const std::int32_t* column = planes[plane] + x;
            sums[plane] = _mm256_cvtepi32_ps(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(Load8(column - 2), Load8(column - 1)),
                                                  _mm256_add_epi32(Load8(column), Load8(column + 1))),
                                 Load8(column + 2)));
        }
        const __m256 meanX = _mm256_mul_ps(sums[kX], inverseArea);
        const __m256 meanY = _mm256_mul_ps(sums[kY], inverseArea);
        const __m256 meanT = _mm256_mul_ps(sums[kT], inverseArea);
        const __m256 a = _mm256_mul_ps(_mm256_sub_ps(sums[kXX], _mm256_mul_ps(meanX, sums[kX])), tensorScale);
        const __m256 b = _mm256_mul_ps(_mm256_sub_ps(sums[kXY], _mm256_mul_ps(meanX, sums[kY])), tensorScale);
        const __m256 d = _mm256_mul_ps(_mm256_sub_ps(sums[kYY], _mm256_mul_ps(meanY, sums[kY])), tensorScale);
        const __m256 e = _mm256_mul_ps(_mm256_sub_ps(sums[kXT], _mm256_mul_ps(meanX, sums[kT])), mismatchScale);
        const __m256 f = _mm256_mul_ps(_mm256_sub_ps(sums[kYT], _mm256_mul_ps(meanY, sums[kT])), mismatchScale);
        const __m256 t = _mm256_max_ps(
            _mm256_mul_ps(_mm256_sub_ps(sums[kTT], _mm256_mul_ps(meanT, sums[kT])), residualScale), zero);

        const __m256 halfTrace = _mm256_mul_ps(_mm256_add_ps(a, d), half);
        const __m256 halfSpread = _mm256_mul_ps(_mm256_sub_ps(a, d), half);
        const __m256 root = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(halfSpread, halfSpread), _mm256_mul_ps(b, b)));
        const __m256 strong = _mm256_add_ps(halfTrace, root);
        const __m256 weak = _mm256_sub_ps(halfTrace, root);

        const __m256 aDominates = _mm256_cmp_ps(a, d, _CMP_GE_OQ);
        const __m256 axisX = _mm256_blendv_ps(b, _mm256_sub_ps(strong, d), aDominates);
        const __m256 axisY = _mm256_blendv_ps(_mm256_sub_ps(strong, a), b, aDominates);
        const __m256 dampedA = _mm256_add_ps(a, damping);
        const __m256 dampedD = _mm256_add_ps(d, damping);
        const __m256 determinant =
            _mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(dampedA, dampedD), _mm256_mul_ps(b, b)), smallest);
        const __m256 axisWeight = _mm256_max_ps(
            _mm256_mul_ps(strong, _mm256_add_ps(_mm256_mul_ps(axisX, axisX), _mm256_mul_ps(axisY, axisY))), smallest);
        const __m256 inverseProduct = _mm256_div_ps(one, _mm256_mul_ps(determinant, axisWeight));

        const __m256 inverseDeterminant = _mm256_mul_ps(axisWeight, inverseProduct);
        const __m256 fullX =
            _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(b, f), _mm256_mul_ps(dampedD, e)), inverseDeterminant);
        const __m256 fullY =
            _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(b, e), _mm256_mul_ps(dampedA, f)), inverseDeterminant);
        // t + 2 (v . [e f]) + v' A v, in the scalar path's order.
        const __m256 mismatchTerm =
            _mm256_mul_ps(two, _mm256_add_ps(_mm256_mul_ps(fullX, e), _mm256_mul_ps(fullY, f)));
        const __m256 quadraticTerm = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(a, fullX), fullX),
                          _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(two, b), fullX), fullY)),
            _mm256_mul_ps(_mm256_mul_ps(d, fullY), fullY));
        const __m256 fullResidual = _mm256_max_ps(_mm256_add_ps(_mm256_add_ps(t, mismatchTerm), quadraticTerm), zero);

        const __m256 projection = _mm256_add_ps(_mm256_mul_ps(axisX, e), _mm256_mul_ps(axisY, f));
        const __m256 step = _mm256_mul_ps(projection, _mm256_mul_ps(determinant, inverseProduct));
        const __m256 normalResidual = _mm256_max_ps(_mm256_sub_ps(t, _mm256_mul_ps(step, projection)), zero);

        const __m256 startX8 = _mm256_loadu_ps(startX + x), startY8 = _mm256_loadu_ps(startY + x);
        __m256 useFull =
            _mm256_cmp_ps(weak, _mm256_add_ps(minWeak, _mm256_mul_ps(residualWeight, fullResidual)), _CMP_GT_OQ);
        __m256 useNormal =
            _mm256_cmp_ps(strong, _mm256_add_ps(minStrong, _mm256_mul_ps(residualWeight, normalResidual)), _CMP_GT_OQ);
        if (!finest) {
            const __m256 startsStill =
                _mm256_and_ps(_mm256_cmp_ps(startX8, zero, _CMP_EQ_OQ), _mm256_cmp_ps(startY8, zero, _CMP_EQ_OQ));
            useFull = _mm256_and_ps(useFull, _mm256_cmp_ps(weak, _mm256_and_ps(stillMinWeak, startsStill), _CMP_GT_OQ));
            useNormal =
                _mm256_and_ps(useNormal, _mm256_cmp_ps(strong, _mm256_and_ps(stillMinStrong, startsStill), _CMP_GT_OQ));
        }
        const __m256 normalX = _mm256_and_ps(_mm256_sub_ps(zero, _mm256_mul_ps(step, axisX)), useNormal);
        const __m256 normalY = _mm256_and_ps(_mm256_sub_ps(zero, _mm256_mul_ps(step, axisY)), useNormal);
        // On a finest straight edge, the full solve only where it is the slower answer.
        const __m256 conditioned = _mm256_cmp_ps(weak, _mm256_mul_ps(finestMinWeakShare, strong), _CMP_GT_OQ);
        if (finest && _mm256_movemask_ps(_mm256_andnot_ps(conditioned, useFull)) != 0) {
            const __m256 fullDisplacementX = _mm256_add_ps(startX8, fullX);
            const __m256 fullDisplacementY = _mm256_add_ps(startY8, fullY);
            const __m256 normalDisplacementX = _mm256_add_ps(startX8, normalX);
            const __m256 normalDisplacementY = _mm256_add_ps(startY8, normalY);
            const __m256 fullSlower = _mm256_cmp_ps(
                _mm256_add_ps(_mm256_mul_ps(fullDisplacementX, fullDisplacementX),
                              _mm256_mul_ps(fullDisplacementY, fullDisplacementY)),
                _mm256_add_ps(_mm256_mul_ps(normalDisplacementX, normalDisplacementX),
                              _mm256_mul_ps(normalDisplacementY, normalDisplacementY)),
                _CMP_LE_OQ);
            useFull = _mm256_and_ps(useFull, _mm256_or_ps(conditioned, fullSlower));
        }
        const __m256 remainderX = _mm256_blendv_ps(normalX, fullX, useFull);
        const __m256 remainderY = _mm256_blendv_ps(normalY, fullY, useFull);
        const __m256 residual =
            _mm256_blendv_ps(_mm256_blendv_ps(t, normalResidual, useNormal), fullResidual, useFull);
        const __m256 displacementX = _mm256_add_ps(startX8, remainderX);
        const __m256 displacementY = _mm256_add_ps(startY8, remainderY);
        if (!finest) {
            _mm256_storeu_ps(outX + x, displacementX);
            _mm256_storeu_ps(outY + x, displacementY);
            continue;
        }
        const __m256 stillResidual = _mm256_max_ps(
            _mm256_mul_ps(_mm256_sub_ps(sums[kSS], _mm256_mul_ps(_mm256_mul_ps(sums[kS], inverseArea), sums[kS])),
                          residualScale),
            zero);
        const __m256 allowance =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(stillResidual, minStillChange, _CMP_GT_OQ),
                                        _mm256_cmp_ps(stillResidual, maxTieResidual, _CMP_LT_OQ)),
                          tieAllowance);
        const __m256 keep = _mm256_cmp_ps(residual, _mm256_add_ps(stillResidual, allowance), _CMP_LT_OQ);
        const __m256 velocityX = _mm256_and_ps(_mm256_sub_ps(zero, displacementX), keep);
        const __m256 velocityY = _mm256_and_ps(_mm256_sub_ps(zero, displacementY), keep);
        _mm256_storeu_ps(outX + x, velocityX);
        _mm256_storeu_ps(outY + x, velocityY);
        if (residualRows.moving) {
            _mm256_storeu_ps(residualRows.moving + x, residual);
            const __m256 inPlace =
                _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(velocityX, velocityX), _mm256_mul_ps(velocityY, velocityY)),
                              inPlaceSpeedSquared, _CMP_LT_OQ);
            _mm256_storeu_ps(residualRows.inPlace + x,
                             _mm256_blendv_ps(movesAway, _mm256_blendv_ps(stillResidual, residual, keep), inPlace));
        }
    }
    return x;
}
#endif

bool CpuHasAvx2() {
#ifdef TORVANE_WINDOW_SOLVE_AVX2
    static const bool hasAvx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return hasAvx2;
#else
    return false;
#endif
}

// Vertical halves of the separable 3x3 Sobel (8x scale) of one template row and
// the temporal differences; the Sobel rows get one replicated column each side.
void VerticalSobelAndTemporal(const std::uint8_t* above, const std::uint8_t* centre, const std::uint8_t* below,
                              const std::int16_t* warped, const std::int16_t* stillWarped, std::int16_t* smooth,
                              std::int16_t* difference, std::int16_t* temporal, std::int16_t* stillTemporal,
                              int width, bool wide) {
    int x = 0;
#ifdef TORVANE_WINDOW_SOLVE_AVX2
    if (wide) {
        x = VerticalSobelAndTemporalAvx2(above, centre, below, warped, stillWarped, smooth, difference, temporal,
                                         stillTemporal, width);
    }
#else
    (void)wide;
#endif
#if CV_SIMD128
    for (; x + cv::v_int16x8::nlanes <= width; x += cv::v_int16x8::nlanes) {
        const cv::v_int16x8 up = cv::v_reinterpret_as_s16(cv::v_load_expand(above + x));
        const cv::v_int16x8 mid = cv::v_reinterpret_as_s16(cv::v_load_expand(centre + x));
        const cv::v_int16x8 down = cv::v_reinterpret_as_s16(cv::v_load_expand(below + x));
        cv::v_store(smooth + x, up + mid + mid + down);
        cv::v_store(difference + x, down - up);
        const cv::v_int16x8 scaled = mid << 4;
        cv::v_store(temporal + x, cv::v_load(warped + x) - scaled);
        if (stillWarped) cv::v_store(stillTemporal + x, cv::v_load(stillWarped + x) - scaled);
    }
#endif
    for (; x < width; ++x) {
        smooth[x] = static_cast<std::int16_t>(above[x] + 2 * centre[x] + below[x]);
        difference[x] = static_cast<std::int16_t>(below[x] - above[x]);
        temporal[x] = static_cast<std::int16_t>(warped[x] - kWarpFixedScale * centre[x]);
        if (stillWarped) stillTemporal[x] = static_cast<std::int16_t>(stillWarped[x] - kWarpFixedScale * centre[x]);
    }
    smooth[-1] = smooth[0];
    smooth[width] = smooth[width - 1];
    difference[-1] = difference[0];
    difference[width] = difference[width - 1];
}

// Horizontal halves of the Sobel: Ix and Iy of one row (8x scale, exact in 16 bits).
void GradientsOfRow(const std::int16_t* smooth, const std::int16_t* difference, std::int16_t* gradientX,
                    std::int16_t* gradientY, int width, bool wide) {
    int x = 0;
#ifdef TORVANE_WINDOW_SOLVE_AVX2
    if (wide) x = GradientsOfRowAvx2(smooth, difference, gradientX, gradientY, width);
#else
    (void)wide;
#endif
#if CV_SIMD128
    for (; x + cv::v_int16x8::nlanes <= width; x += cv::v_int16x8::nlanes) {
        cv::v_store(gradientX + x, cv::v_load(smooth + x + 1) - cv::v_load(smooth + x - 1));
        const cv::v_int16x8 middle = cv::v_load(difference + x);
        cv::v_store(gradientY + x, cv::v_load(difference + x - 1) + middle + middle + cv::v_load(difference + x + 1));
    }
#endif
    for (; x < width; ++x) {
        gradientX[x] = static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]);
        gradientY[x] = static_cast<std::int16_t>(difference[x - 1] + 2 * difference[x] + difference[x + 1]);
    }
}

// Column sums += products of the entering row - products of the leaving row,
// both made from their factor rows. Exact integers: every path gives the same sums.
template <bool kStill>
void SlideFactorRowsOf(const std::int16_t* const* entering, const std::int16_t* const* leaving,
                       std::int32_t* columnSums, std::ptrdiff_t planeStride, int width, bool wide) {
    int x = 0;
#ifdef TORVANE_WINDOW_SOLVE_AVX2
    if (wide) x = SlideFactorRowsAvx2<kStill>(entering, leaving, columnSums, planeStride, width);
#else
    (void)wide;
#endif
#if CV_SIMD128
    {
        constexpr int kFactors = kStill ? kFactorCount : kFactorS;
        constexpr int kLanes = cv::v_int32x4::nlanes;
        const cv::v_int16x8 zero = cv::v_setzero_s16();
        const cv::v_int16x8 difference(1, -1, 1, -1, 1, -1, 1, -1);  // pairs (1, -1): new - old
        for (; x + cv::v_int16x8::nlanes <= width; x += cv::v_int16x8::nlanes) {
            // (new, old) and (new, -old) pairs, pixels 0-3 and 4-7: see PairFactorsAvx2.
            cv::v_int16x8 same[kFactorCount][2], negated[kFactorCount][2];
            for (int factor = 0; factor < kFactors; ++factor) {
                const cv::v_int16x8 fresh = cv::v_load(entering[factor] + x);
                const cv::v_int16x8 stale = cv::v_load(leaving[factor] + x);
                cv::v_zip(fresh, stale, same[factor][0], same[factor][1]);
                cv::v_zip(fresh, zero - stale, negated[factor][0], negated[factor][1]);
            }
            for (int half = 0; half < 2; ++half) {
                std::int32_t* sums = columnSums + x + kLanes * half;
                const auto add = [&](int plane, const cv::v_int32x4& change) {
                    std::int32_t* target = sums + plane * planeStride;
                    cv::v_store(target, cv::v_load(target) + change);
                };
                add(kXX, cv::v_dotprod(same[kFactorX][half], negated[kFactorX][half]));
                add(kXY, cv::v_dotprod(same[kFactorX][half], negated[kFactorY][half]));
                add(kYY, cv::v_dotprod(same[kFactorY][half], negated[kFactorY][half]));
                add(kX, cv::v_dotprod(same[kFactorX][half], difference));
                add(kY, cv::v_dotprod(same[kFactorY][half], difference));
                add(kXT, cv::v_dotprod(same[kFactorX][half], negated[kFactorT][half]));
                add(kYT, cv::v_dotprod(same[kFactorY][half], negated[kFactorT][half]));
                add(kT, cv::v_dotprod(same[kFactorT][half], difference));
                add(kTT, cv::v_dotprod(same[kFactorT][half], negated[kFactorT][half]));
                if (kStill) {
                    add(kS, cv::v_dotprod(same[kFactorS][half], difference));
                    add(kSS, cv::v_dotprod(same[kFactorS][half], negated[kFactorS][half]));
                }
            }
        }
    }
#endif
    for (; x < width; ++x) {
        const std::int32_t newX = entering[kFactorX][x], newY = entering[kFactorY][x], newT = entering[kFactorT][x];
        const std::int32_t oldX = leaving[kFactorX][x], oldY = leaving[kFactorY][x], oldT = leaving[kFactorT][x];
        std::int32_t* sums = columnSums + x;
        sums[kXX * planeStride] += newX * newX - oldX * oldX;
        sums[kXY * planeStride] += newX * newY - oldX * oldY;
        sums[kYY * planeStride] += newY * newY - oldY * oldY;
        sums[kX * planeStride] += newX - oldX;
        sums[kY * planeStride] += newY - oldY;
        sums[kXT * planeStride] += newX * newT - oldX * oldT;
        sums[kYT * planeStride] += newY * newT - oldY * oldT;
        sums[kT * planeStride] += newT - oldT;
        sums[kTT * planeStride] += newT * newT - oldT * oldT;
        if (kStill) {
            const std::int32_t newS = entering[kFactorS][x], oldS = leaving[kFactorS][x];
            sums[kS * planeStride] += newS - oldS;
            sums[kSS * planeStride] += newS * newS - oldS * oldS;
        }
    }
}

void SlideFactorRows(const std::int16_t* const* entering, const std::int16_t* const* leaving, std::int32_t* columnSums,
                     std::ptrdiff_t planeStride, bool still, int width, bool wide) {
    if (still) {
        SlideFactorRowsOf<true>(entering, leaving, columnSums, planeStride, width, wide);
    } else {
        SlideFactorRowsOf<false>(entering, leaving, columnSums, planeStride, width, wide);
    }
}

// Per pixel: the 5-wide horizontal sums of the column sums, then the solve.
void SolveRow(const std::int32_t* const* columnSums, int planeCount, const float* startX, const float* startY,
              float* outX, float* outY, ResidualRows residualRows, int width, bool wide) {
    const bool finest = planeCount > kMovingPlaneCount;
    // Row pointers from column x on.
    const auto residualsFrom = [&residualRows](int x) {
        return residualRows.moving ? ResidualRows{residualRows.moving + x, residualRows.inPlace + x} : ResidualRows{};
    };
    int x = 0;
#ifdef TORVANE_WINDOW_SOLVE_AVX2
    if (wide) x = SolveRowAvx2(columnSums, planeCount, startX, startY, outX, outY, residualRows, width);
#else
    (void)wide;
#endif
#if CV_SIMD128
    for (; x + cv::v_int32x4::nlanes <= width; x += cv::v_int32x4::nlanes) {
        cv::v_int32x4 sums[kMaxPlaneCount];
        for (int plane = 0; plane < planeCount; ++plane) {
            const std::int32_t* column = columnSums[plane] + x;
            sums[plane] = cv::v_load(column - 2) + cv::v_load(column - 1) + cv::v_load(column) +
                          cv::v_load(column + 1) + cv::v_load(column + 2);
        }
        SolveWindows(sums, finest, startX + x, startY + x, outX + x, outY + x, residualsFrom(x));
    }
#endif
    for (; x < width; ++x) {
        std::int32_t sums[kMaxPlaneCount];
        for (int plane = 0; plane < planeCount; ++plane) {
            const std::int32_t* column = columnSums[plane] + x;
            sums[plane] = column[-2] + column[-1] + column[0] + column[1] + column[2];
        }
        const ResidualRows rows = residualsFrom(x);
        SolveWindow(sums, finest, startX[x], startY[x], outX[x], outY[x], rows.moving, rows.inPlace);
    }
}

// Scratch sizes for pictures up to `width` columns.
void SizeBandScratch(WindowSolveWorkspace::BandScratch& scratch, int width) {
    const std::size_t columns = static_cast<std::size_t>(width);
    scratch.verticalSmooth.assign(columns + 2, 0);
    scratch.verticalDifference.assign(columns + 2, 0);
    scratch.factorRing.assign(static_cast<std::size_t>((kFactorSlots + 1) * kFactorCount) * columns, 0);
    scratch.columnSums.assign(kMaxPlaneCount * (columns + 2 * kWindowRadius), 0);
}

// Streams the rows of one band. The factors of each template row go into a
// ring of rows; running column sums over the five rows of the window slide
// down by one row per output row, taking the products of the entering row and
// giving back those of the leaving one (exact in integers), and each output
// row is solved from 5-wide horizontal sums of them. A band computes its own
// halo rows, so results do not depend on how rows are split.
class BandProcessor {
public:
    BandProcessor(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY, WindowResiduals* residuals,
                  WindowSolveWorkspace::BandScratch& scratch, bool wide)
        : inputs_(inputs),
          outX_(outX),
          outY_(outY),
          residuals_(residuals),
          scratch_(scratch),
          width_(inputs.templateGray->cols),
          height_(inputs.templateGray->rows),
          planeCount_(inputs.stillWarped ? kMaxPlaneCount : kMovingPlaneCount),
          columnStride_(width_ + 2 * kWindowRadius),
          wide_(wide) {
        for (int plane = 0; plane < kMaxPlaneCount; ++plane) {
            columnSums_[plane] = scratch_.columnSums.data() + static_cast<std::size_t>(plane) * columnStride_ +
                                 kWindowRadius;
        }
    }

    void Run(int firstRow, int endRow) {
        for (int plane = 0; plane < planeCount_; ++plane) std::fill(columnSums_[plane], columnSums_[plane] + width_, 0);
        // Rows get their factors once, in order, as they first enter.
        int lastFactoredRow = std::max(firstRow - kWindowRadius, 0) - 1;
        const auto factorUpTo = [&](int row) {
            if (row > lastFactoredRow) {
                ComputeFactors(row);
                lastFactoredRow = row;
            }
        };
        // The first window: its rows (replicated at the edges) enter against zeros.
        for (int offset = -kWindowRadius; offset <= kWindowRadius; ++offset) {
            const int row = ClampIndex(firstRow + offset, height_);
            factorUpTo(row);
            Slide(row % kFactorSlots, kZeroSlot);
        }
        Solve(firstRow);

        for (int row = firstRow + 1; row < endRow; ++row) {
            // Near the top or bottom edge a replicated row enters or leaves.
            const int entering = std::min(row + kWindowRadius, height_ - 1);
            const int leaving = std::max(row - kWindowRadius - 1, 0);
            factorUpTo(entering);
            Slide(entering % kFactorSlots, leaving % kFactorSlots);
            Solve(row);
        }
    }

private:
    // Rows are spaced for the widest picture the scratch was sized for, so that
    // narrower levels never write into the slot of zeros.
    std::int16_t* FactorRow(int slot, Factor factor) const {
        const std::size_t spacing = scratch_.factorRing.size() / ((kFactorSlots + 1) * kFactorCount);
        return scratch_.factorRing.data() + static_cast<std::size_t>(slot * kFactorCount + factor) * spacing;
    }

    void ComputeFactors(int row) {
        std::int16_t* smooth = scratch_.verticalSmooth.data() + 1;
        std::int16_t* difference = scratch_.verticalDifference.data() + 1;
        const cv::Mat& image = *inputs_.templateGray;
        const int slot = row % kFactorSlots;
        VerticalSobelAndTemporal(image.ptr<std::uint8_t>(ClampIndex(row - 1, height_)), image.ptr<std::uint8_t>(row),
                                 image.ptr<std::uint8_t>(ClampIndex(row + 1, height_)),
                                 inputs_.warped->ptr<std::int16_t>(row),
                                 inputs_.stillWarped ? inputs_.stillWarped->ptr<std::int16_t>(row) : nullptr, smooth,
                                 difference, FactorRow(slot, kFactorT), FactorRow(slot, kFactorS), width_, wide_);
        GradientsOfRow(smooth, difference, FactorRow(slot, kFactorX), FactorRow(slot, kFactorY), width_, wide_);
    }

    void Slide(int enteringSlot, int leavingSlot) {
        const std::int16_t* entering[kFactorCount];
        const std::int16_t* leaving[kFactorCount];
        for (int factor = 0; factor < kFactorCount; ++factor) {
            entering[factor] = FactorRow(enteringSlot, static_cast<Factor>(factor));
            leaving[factor] = FactorRow(leavingSlot, static_cast<Factor>(factor));
        }
        SlideFactorRows(entering, leaving, columnSums_[0], columnStride_, planeCount_ > kMovingPlaneCount, width_,
                        wide_);
    }

    void Solve(int row) {
        for (int plane = 0; plane < planeCount_; ++plane) {
            std::int32_t* sums = columnSums_[plane];
            for (int pad = 1; pad <= kWindowRadius; ++pad) {
                sums[-pad] = sums[0];
                sums[width_ - 1 + pad] = sums[width_ - 1];
            }
        }
        const ResidualRows residualRows =
            residuals_ ? ResidualRows{residuals_->moving.ptr<float>(row), residuals_->inPlace.ptr<float>(row)}
                       : ResidualRows{};
        SolveRow(columnSums_, planeCount_, inputs_.startX->ptr<float>(row), inputs_.startY->ptr<float>(row),
                 outX_.ptr<float>(row), outY_.ptr<float>(row), residualRows, width_, wide_);
    }

    const LevelInputs& inputs_;
    cv::Mat& outX_;
    cv::Mat& outY_;
    WindowResiduals* residuals_;  // finest level only, when wanted
    WindowSolveWorkspace::BandScratch& scratch_;
    const int width_;
    const int height_;
    const int planeCount_;
    const std::ptrdiff_t columnStride_;
    const bool wide_;
    std::int32_t* columnSums_[kMaxPlaneCount];
};

class BandLoop : public cv::ParallelLoopBody {
public:
    BandLoop(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY, WindowResiduals* residuals,
             WindowSolveWorkspace& workspace, int bandCount, bool wide)
        : inputs_(inputs),
          outX_(outX),
          outY_(outY),
          residuals_(residuals),
          workspace_(workspace),
          bandCount_(bandCount),
          wide_(wide) {}

    void operator()(const cv::Range& bands) const override {
        // A pool thread does not carry the calling thread's floating-point state.
        const LibraryFloatScope floatScope;
        const std::int64_t height = inputs_.templateGray->rows;
        for (int band = bands.start; band < bands.end; ++band) {
            const int firstRow = static_cast<int>(height * band / bandCount_);
            const int endRow = static_cast<int>(height * (band + 1) / bandCount_);
            BandProcessor processor(inputs_, outX_, outY_, residuals_, workspace_.bands[static_cast<std::size_t>(band)],
                                    wide_);
            processor.Run(firstRow, endRow);
        }
    }

private:
    const LevelInputs& inputs_;
    cv::Mat& outX_;
    cv::Mat& outY_;
    WindowResiduals* residuals_;
    WindowSolveWorkspace& workspace_;
    const int bandCount_;
    const bool wide_;
};

void CheckInputs(const LevelInputs& inputs) {
    const cv::Mat& image = *inputs.templateGray;
    CV_Assert(image.type() == CV_8UC1 && !image.empty());
    CV_Assert(inputs.warped->type() == CV_16SC1 && inputs.warped->size() == image.size());
    CV_Assert(!inputs.stillWarped ||
              (inputs.stillWarped->type() == CV_16SC1 && inputs.stillWarped->size() == image.size()));
    CV_Assert(inputs.startX->type() == CV_32FC1 && inputs.startX->size() == image.size());
    CV_Assert(inputs.startY->type() == CV_32FC1 && inputs.startY->size() == image.size());
}

// Residual images of the finest level's size when they are wanted; null otherwise.
WindowResiduals* PrepareResiduals(const LevelInputs& inputs, WindowResiduals* residuals) {
    if (!residuals || !inputs.stillWarped) return nullptr;
    residuals->moving.create(inputs.templateGray->size(), CV_32FC1);
    residuals->inPlace.create(inputs.templateGray->size(), CV_32FC1);
    return residuals;
}

}  // namespace

bool WindowSolveWideSimdAvailable() { return CpuHasAvx2(); }

void SolveLevel(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY, WindowSolveWorkspace& workspace,
                bool useWideSimd, WindowResiduals* residuals) {
    CheckInputs(inputs);
    const int width = inputs.templateGray->cols;
    const int height = inputs.templateGray->rows;
    outX.create(height, width, CV_32FC1);
    outY.create(height, width, CV_32FC1);
    residuals = PrepareResiduals(inputs, residuals);

    const int bandCount = std::max(1, std::min(cv::getNumThreads(), height / kMinRowsPerBand));
    if (workspace.bands.size() < static_cast<std::size_t>(bandCount) || workspace.preparedWidth < width) {
        const int preparedWidth = std::max(workspace.preparedWidth, width);
        workspace.bands.resize(std::max(workspace.bands.size(), static_cast<std::size_t>(bandCount)));
        for (WindowSolveWorkspace::BandScratch& scratch : workspace.bands) SizeBandScratch(scratch, preparedWidth);
        workspace.preparedWidth = preparedWidth;
        ++workspace.scratchResizeCount;
    }

    const bool wide = useWideSimd && CpuHasAvx2();
    const BandLoop loop(inputs, outX, outY, residuals, workspace, bandCount, wide);
    if (bandCount == 1) {
        loop(cv::Range(0, 1));
    } else {
        cv::parallel_for_(cv::Range(0, bandCount), loop, bandCount);
    }
}

void SolveLevelReference(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY, WindowResiduals* residuals) {
    CheckInputs(inputs);
    const cv::Mat& image = *inputs.templateGray;
    const int width = image.cols;
    const int height = image.rows;
    const bool finest = inputs.stillWarped != nullptr;
    outX.create(height, width, CV_32FC1);
    outY.create(height, width, CV_32FC1);
    residuals = PrepareResiduals(inputs, residuals);

    // Replicated borders: every read clamps its coordinates.
    const auto templateAt = [&](int x, int y) -> std::int32_t {
        return image.at<std::uint8_t>(ClampIndex(y, height), ClampIndex(x, width));
    };
    // Per pixel: 3x3 Sobel at 8x scale, and both temporal differences, exact integers.
    cv::Mat factors(height * width, kMaxPlaneCount, CV_32SC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::int32_t ix = (templateAt(x + 1, y - 1) + 2 * templateAt(x + 1, y) + templateAt(x + 1, y + 1)) -
                                    (templateAt(x - 1, y - 1) + 2 * templateAt(x - 1, y) + templateAt(x - 1, y + 1));
            const std::int32_t iy = (templateAt(x - 1, y + 1) + 2 * templateAt(x, y + 1) + templateAt(x + 1, y + 1)) -
                                    (templateAt(x - 1, y - 1) + 2 * templateAt(x, y - 1) + templateAt(x + 1, y - 1));
            const std::int32_t it = inputs.warped->at<std::int16_t>(y, x) - kWarpFixedScale * templateAt(x, y);
            const std::int32_t is =
                finest ? inputs.stillWarped->at<std::int16_t>(y, x) - kWarpFixedScale * templateAt(x, y) : 0;
            std::int32_t* row = factors.ptr<std::int32_t>(y * width + x);
            const std::int32_t products[kMaxPlaneCount] = {ix * ix, ix * iy, iy * iy, ix,      iy,     ix * it,
                                                           iy * it, it,      it * it, is,      is * is};
            std::copy(products, products + kMaxPlaneCount, row);
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::int32_t sums[kMaxPlaneCount] = {};
            for (int dy = -kWindowRadius; dy <= kWindowRadius; ++dy) {
                for (int dx = -kWindowRadius; dx <= kWindowRadius; ++dx) {
                    const std::int32_t* products =
                        factors.ptr<std::int32_t>(ClampIndex(y + dy, height) * width + ClampIndex(x + dx, width));
                    for (int plane = 0; plane < kMaxPlaneCount; ++plane) sums[plane] += products[plane];
                }
            }
            SolveWindow(sums, finest, inputs.startX->at<float>(y, x), inputs.startY->at<float>(y, x),
                        outX.at<float>(y, x), outY.at<float>(y, x),
                        residuals ? &residuals->moving.at<float>(y, x) : nullptr,
                        residuals ? &residuals->inPlace.at<float>(y, x) : nullptr);
        }
    }
}

}  // namespace torvane
