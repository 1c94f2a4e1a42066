// Coarse-to-fine dense motion field on the current picture's grid.
//
// Each level runs the 5x5 guarded window solve of window_solve.hpp between the
// current picture (whose gradients the window uses) and the previous picture
// warped by the coarser level's estimate, so that every level only has to find
// a small remainder. The answer at pixel (x, y) is the velocity of whatever the
// current frame shows at (x, y): where it came from is (x - vx, y - vy) in the
// previous frame.
//
// Lighting: a whole-frame gain and offset between the two pictures is fitted
// first and taken out of the previous picture's samples, on the coarser levels
// together with what is left of it row by row and column by column (flicker
// bands, ramps); every window also removes its own mean brightness change, so
// exposure steps, gain changes, bands and ramps do not read as motion.
//
// The coarsest level starts from no motion, and one linearised step there falls
// short of a motion near a whole pixel on sharp texture; so each of its windows
// also tries the starts one whole pixel away, and keeps the answer from the best
// of them where it explains the area round the window clearly better.
// Windows of the coarsest level with too little texture for a solve of their
// own take the mean motion of the textured windows around them, and those that
// still find nothing to follow take the picture's dominant motion, so fine
// textures that the pyramid averages away still start near the right answer.
// On the coarser levels a window that starts still needs clear texture to start
// a motion, so that noise, compression or a small error of the brightness fit
// in a smooth region does not grow into a blob of motion level after level.
// The finest level damps its remainder towards the start the coarser levels
// agreed on, and keeps a motion only where it explains the window better than
// no motion at all.
// Last, round a moving object's outline, background that the object just
// uncovered and background whose window reaches over the outline are set still
// (motion_outline.hpp).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "motion_outline.hpp"
#include "motion_warp.hpp"
#include "window_solve.hpp"

namespace torvane {

// Levels used for a frame of this size: the picture is halved while its shorter
// side stays at least kMinCoarsestSide pixels, so a 640x480 frame has 5 levels
// (coarsest 40x30), 1920x1080 has 6, and one whose shorter side is under 59 px has 1.
constexpr int kMinCoarsestSide = 30;
constexpr int kMaxMotionLevels = 8;
int MotionLevelCount(int width, int height);

// Scratch and history of the field, reused across frames so that steady-state
// calls allocate nothing.
struct MotionFieldWorkspace {
    // One pyramid: level 0 is the picture itself, each next one half the size.
    struct Pyramid {
        std::vector<cv::Mat> levels;  // 8-bit grey
        int levelCount = 0;
    };
    Pyramid previous;  // pyramid of the previous picture (the last call's current one)
    Pyramid current;   // pyramid of the current picture; the two exchange roles after each call
    // Per level: the start estimate (from the coarser level) and this level's result.
    std::vector<cv::Mat> startX, startY, levelFlowX, levelFlowY;
    std::vector<cv::Mat> warpedPrevious;  // previous level picture sampled at x + start, corrected, 16x fixed point
    cv::Mat correctedPrevious;            // finest previous picture corrected, not moved, 16x fixed point
    WindowResiduals finestResiduals;      // the finest level's window residuals, for the outline checks
    OutlineWorkspace outline;             // scratch of the outline checks
    std::vector<LevelStartScratch> startScratch;  // per level: scratch of its start from the coarser result
    std::vector<std::uint16_t> halvingScratch;  // one row of vertical filter sums while a level is halved
    std::vector<float> medianScratchX, medianScratchY;  // the coarsest level's motions, for their median
    std::vector<std::vector<float>> rowOffsets, columnOffsets;  // per level from 1: the brightness profiles
    BrightnessProfileScratch profileScratch;
    // The coarsest level's window tensors, which windows are textured, and sums of their motions.
    struct TexturedFill {
        cv::Mat products, windows;  // CV_32SC(5): Sobel products, then their window sums
        cv::Mat textured;           // CV_8UC1
        cv::Mat corners;            // CV_64FC3: count, x and y summed above and left of each corner
    };
    TexturedFill texturedFill;
    // The coarsest level's search of whole-pixel starts (CV_32FC1 unless noted): one start
    // and its warp (CV_16SC1), the residual it leaves, the best start so far and its residual,
    // the solve's own answer and its residual, and per pixel the terms of a residual, their
    // sums along rows and one row of their sums down columns (CV_64FC3).
    struct WholePixelSearch {
        cv::Mat startX, startY, warped, residual;
        cv::Mat bestX, bestY, bestResidual;
        cv::Mat solvedX, solvedY, solvedResidual;
        cv::Mat terms, rowSums, columnSums;
    };
    WholePixelSearch wholePixelSearch;
    WindowSolveWorkspace windowSolve;
    // AVX2 when the CPU has it (same result, faster); false keeps the baseline path.
    bool useWideSimd = true;
};

// Velocity of every pixel of currentGray (pixels per frame, content moving right
// gives positive x) from previousGray. Both CV_8UC1 and the same size (>= 1x1).
// flowX/flowY: CV_32FC1, (re)created at that size. levelCount 0 picks
// MotionLevelCount; a larger count than the size allows is reduced to it.
// When reusePreviousPyramid is true the caller promises that previousGray is the
// currentGray of the last call on this workspace, whose pyramid is then reused.
void ComputeMotionField(const cv::Mat& previousGray, const cv::Mat& currentGray, cv::Mat& flowX, cv::Mat& flowY,
                        MotionFieldWorkspace& workspace, int levelCount = 0, bool reusePreviousPyramid = false);

// One pyramid step: the 5-tap [1 4 6 4 1] / 16 Gaussian in both directions
// with mirrored borders, every second pixel kept, rounded to nearest: the same
// picture as cv::pyrDown, without its per-call buffers. target: (w+1)/2 x (h+1)/2.
void HalvePicture(const cv::Mat& source, cv::Mat& target, std::vector<std::uint16_t>& columnSums);

// Plain per-pixel version of the whole method, the yardstick of the fast one.
void ComputeMotionFieldReference(const cv::Mat& previousGray, const cv::Mat& currentGray, cv::Mat& flowX,
                                 cv::Mat& flowY, int levelCount = 0);

}  // namespace torvane
