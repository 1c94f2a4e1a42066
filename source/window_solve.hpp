// One level of the motion field: the 5x5 guarded window solve between a
// template picture and the previous picture warped onto it.
//
// Per pixel of the template T (the current picture at this level):
//  * Ix, Iy: 3x3 Sobel of T at 8x scale; It = W - 16 T, where W is the warped,
//    brightness-corrected previous picture in 16x fixed point. All exact integers,
//    replicated borders.
//  * Window sums over 5x5 (replicated borders) of Ix², IxIy, Iy², Ix, Iy, IxIt,
//    IyIt, It, It² in 32-bit integers: exact, so they never depend on evaluation
//    order, SIMD width or how rows are split among threads. The finest level also
//    sums It0 and It0², the temporal difference with no motion at all.
//  * Each window allows its own brightness offset: the sums are centred on the
//    window means before the 2x2 least-squares solve, which is guarded by the
//    structure tensor's eigenvalues against thresholds that grow with the window's
//    own residual. A window whose weak direction is not well above its noise gives
//    normal flow along the strong direction; one with no usable gradient, nothing.
//    On the coarser levels a window whose start is still must clear higher
//    floors to start a motion at all.
//  * The remainder found is added to the start displacement. On the finest level
//    the remainder is damped (a ridge term on the tensor); on a straight edge
//    (weak eigenvalue a small share of the strong one) the full solve's shift
//    along the edge is taken only where it slows the answer, as the warp's
//    interpolation error at a sharp edge reads as such a shift; the result is kept
//    only where it explains the window better than no motion at all (see
//    KeepsMotion), and is turned into the velocity the probes read. The finest
//    level can also hand back its window residuals, for the outline checks of
//    motion_outline.hpp.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace torvane {

// Index into [0, size) with replicated borders, as every stage of the field reads its pictures.
inline int ClampIndex(int index, int size) { return std::min(std::max(index, 0), size - 1); }

// Fixed-point scale of warped samples: 4 fractional bits.
constexpr int kWarpFixedScale = 16;
// Warped samples are clamped to this range (in 16x units), so that every window
// sum fits a 32-bit integer whatever the brightness correction.
constexpr int kWarpFixedMin = -4095;
constexpr int kWarpFixedMax = 8191;

// Scratch reused across calls: sized on the first call (or when the picture gets
// wider or more row bands run), so that steady-state calls allocate nothing.
struct WindowSolveWorkspace {
    // One per row band processed in parallel; every band owns its rows.
    struct BandScratch {
        // Vertical halves of the Sobel for one row, 1 replicated column each side:
        // T[y-1] + 2 T[y] + T[y+1], and T[y+1] - T[y-1].
        std::vector<std::int16_t> verticalSmooth;
        std::vector<std::int16_t> verticalDifference;
        // Per row: Ix, Iy, It and (finest level) the no-motion It, for the last six
        // rows, then one slot of zeros. The window sums' products are made from
        // these as rows enter and leave, instead of being stored.
        std::vector<std::int16_t> factorRing;
        std::vector<std::int32_t> columnSums;  // planes of 5-row sums, 2 replicated columns each side
    };
    std::vector<BandScratch> bands;
    int preparedWidth = 0;
    // How many times the scratch was (re)sized: steady-state calls leave it unchanged.
    std::size_t scratchResizeCount = 0;
};

// The finest level keeps a motion where it leaves a smaller window residual
// than no motion does. Where no motion leaves a residual at the level of 8-bit
// rounding (from kMinStillChange to kMaxTieResidual), a motion within
// kTieAllowance of it is kept too: inside a weakly textured object both are at
// that level, and such ties went to "still" by chance. A window that did not
// change at all stays still. Residuals are mean squared grey levels per pixel,
// after each window's own brightness offset. Written so that a NaN residual
// keeps nothing.
constexpr float kMinStillChange = 0.02f;
constexpr float kTieAllowance = 0.25f;
constexpr float kMaxTieResidual = 1.0f;
inline bool KeepsMotion(float movingResidual, float stillResidual) {
    const float allowance = stillResidual > kMinStillChange && stillResidual < kMaxTieResidual ? kTieAllowance : 0.0f;
    return movingResidual < stillResidual + allowance;
}

// Whether this CPU runs the AVX2 path of the level solve.
bool WindowSolveWideSimdAvailable();

// The inputs of one level, all of the template's size.
struct LevelInputs {
    const cv::Mat* templateGray;   // CV_8UC1: the current picture at this level
    const cv::Mat* warped;         // CV_16SC1: previous picture sampled at x + start, corrected, 16x fixed point
    const cv::Mat* stillWarped;    // CV_16SC1: the same sampled at x (no motion); finest level only, else null
    const cv::Mat* startX;         // CV_32FC1: start displacement (where content at x was in the previous picture, minus x)
    const cv::Mat* startY;
};

// The finest level's window residuals at every pixel, CV_32FC1.
struct WindowResiduals {
    cv::Mat moving;   // what the motion found leaves, whether kept or not
    cv::Mat inPlace;  // where the answer stays in place (moves under kInPlaceSpeed), what it leaves: the
                      // moving residual where the motion is kept, else the still one; kMovesAway elsewhere
};
constexpr float kInPlaceSpeed = 0.5f;  // pixels per frame
constexpr float kMovesAway = std::numeric_limits<float>::infinity();

// Coarser levels write the displacement start + remainder into outX/outY; the
// finest (inputs.stillWarped set) writes the velocity, 0 where no motion explains
// the window as well (KeepsMotion), and, when `residuals` is given, its window
// residuals. outX/outY are CV_32FC1 of the template's size.
void SolveLevel(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY, WindowSolveWorkspace& workspace,
                bool useWideSimd, WindowResiduals* residuals = nullptr);

// Plain per-pixel version of the same, the yardstick of SolveLevel.
void SolveLevelReference(const LevelInputs& inputs, cv::Mat& outX, cv::Mat& outY,
                         WindowResiduals* residuals = nullptr);

}  // namespace torvane
