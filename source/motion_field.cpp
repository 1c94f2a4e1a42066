// The dense motion field of mode 0, and the whole speeds IsMotion answers from.
#include <opencv2/imgproc.hpp>

#include <emmintrin.h>

#include <cmath>

#include "camera_state.hpp"
#include "real_convert.hpp"
#include "window_solve.hpp"

// x86 builds carry an AVX2 whole-speed pass next to the baseline one, chosen at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TORVANE_WHOLE_SPEEDS_AVX2 1
#include <immintrin.h>
#endif

namespace torvane {

// Both grey conversions of this step use the RGB code on BGR pictures (so blue
// is weighed as red and red as blue); the tracking step uses the BGR code.
// Each mode keeps its own code, which is why each keeps its own grey history.
// What IsMotion answers for a velocity: the integer part of the speed, in
// whole pixels per frame; a magnitude that is not finite gives 0. Also the
// reference of the loop below.
uint32_t WholeSpeed(float vx, float vy) {
    const double x = vx, y = vy;
    return TruncateLow32Bits(std::sqrt(x * x + y * y));
}

#ifdef TORVANE_WHOLE_SPEEDS_AVX2
// The 128-bit loop of StoreWholeSpeeds eight pixels at a time, the same double
// operations; returns the first column it leaves to the loops after it.
__attribute__((target("avx2"))) int StoreWholeSpeedsAvx2(const float* rowX, const float* rowY, int32_t* out,
                                                         int width) {
    const __m256d one = _mm256_set1_pd(1.0), tooLarge = _mm256_set1_pd(2147483648.0);
    // A float sum of squares below this is below 1 in doubles too (three float
    // roundings are far smaller than the margin): most of a picture is settled
    // eight pixels at a time without converting to doubles.
    const __m256 surelySlow = _mm256_set1_ps(0.999f);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 vx8 = _mm256_loadu_ps(rowX + x), vy8 = _mm256_loadu_ps(rowY + x);
        const __m256 squared8 = _mm256_add_ps(_mm256_mul_ps(vx8, vx8), _mm256_mul_ps(vy8, vy8));
        if (_mm256_movemask_ps(_mm256_cmp_ps(squared8, surelySlow, _CMP_LT_OQ)) == 255) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_setzero_si256());
            continue;
        }
        bool settled = true;
        for (int half = 0; half < 8 && settled; half += 4) {
            const __m256d vx = _mm256_cvtps_pd(_mm_loadu_ps(rowX + x + half));
            const __m256d vy = _mm256_cvtps_pd(_mm_loadu_ps(rowY + x + half));
            const __m256d squared = _mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy));
            if (_mm256_movemask_pd(_mm256_cmp_pd(squared, one, _CMP_LT_OQ)) == 15) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + half), _mm_setzero_si128());
                continue;
            }
            const __m256d speed = _mm256_sqrt_pd(squared);
            settled = _mm256_movemask_pd(_mm256_cmp_pd(speed, tooLarge, _CMP_LT_OQ)) == 15;
            if (settled) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + half), _mm256_cvttpd_epi32(speed));
        }
        if (!settled) break;  // the loops after this one redo all eight
    }
    return x;
}
#endif

void StoreWholeSpeeds(const cv::Mat& flowX, const cv::Mat& flowY, cv::Mat& wholeSpeed, bool useWideSimd) {
    wholeSpeed.create(flowX.size(), CV_32SC1);
#ifdef TORVANE_WHOLE_SPEEDS_AVX2
    const bool wide = useWideSimd && WindowSolveWideSimdAvailable();
#else
    (void)useWideSimd;
#endif
    for (int y = 0; y < flowX.rows; ++y) {
        const float* rowX = flowX.ptr<float>(y);
        const float* rowY = flowY.ptr<float>(y);
        int32_t* out = wholeSpeed.ptr<int32_t>(y);
        int x = 0;
#ifdef TORVANE_WHOLE_SPEEDS_AVX2
        if (wide) x = StoreWholeSpeedsAvx2(rowX, rowY, out, flowX.cols);
#endif
        // Two pixels at a time: a pair slower than 1 pixel per frame (most of a
        // usual picture) is 0 without a root; roots from 2^31 up, and magnitudes
        // that are not finite, go to the plain loop.
        const __m128d one = _mm_set1_pd(1.0), tooLarge = _mm_set1_pd(2147483648.0);
        for (; x + 2 <= flowX.cols; x += 2) {
            const __m128d vx = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowX + x))));
            const __m128d vy = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowY + x))));
            const __m128d squared = _mm_add_pd(_mm_mul_pd(vx, vx), _mm_mul_pd(vy, vy));
            if (_mm_movemask_pd(_mm_cmplt_pd(squared, one)) == 3) {
                out[x] = out[x + 1] = 0;
                continue;
            }
            const __m128d speed = _mm_sqrt_pd(squared);
            if (_mm_movemask_pd(_mm_cmplt_pd(speed, tooLarge)) != 3) break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_cvttpd_epi32(speed));
        }
        for (; x < flowX.cols; ++x) out[x] = static_cast<int32_t>(WholeSpeed(rowX[x], rowY[x]));
    }
}

void MotionStep() {
    CameraState::Images& images = cameraState.images;
    cv::cvtColor(cameraState.camera.frame, images.grayCurrent, cv::COLOR_RGB2GRAY);
    if (!images.keptFrameHoldsPicture) {
        // No previous picture yet: report no motion rather than motion against a blank one.
        images.flowX.setTo(0.0f);
        images.flowY.setTo(0.0f);
        images.motionWorkspace.previous.levelCount = 0;  // no pyramid of grayPrevious to reuse next time
    } else {
        // The grey image of keptFrame, and its pyramid, are at hand when the last
        // update was a motion step: keptFrame is then that step's frame.
        const bool lastStepWasMotion = images.grayHistory == GrayHistory::MotionGray;
        if (!lastStepWasMotion) cv::cvtColor(images.keptFrame, images.grayPrevious, cv::COLOR_RGB2GRAY);
        ComputeMotionField(images.grayPrevious, images.grayCurrent, images.flowX, images.flowY, images.motionWorkspace,
                           0, lastStepWasMotion);
    }
    StoreWholeSpeeds(images.flowX, images.flowY, images.wholeSpeed);
    // This frame becomes keptFrame right after this step; keep its grey image beside it.
    cv::swap(images.grayPrevious, images.grayCurrent);
    images.grayHistory = GrayHistory::MotionGray;
}

}  // namespace torvane
