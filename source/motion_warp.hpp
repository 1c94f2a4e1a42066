// The stages of the motion field around the window solve: the whole-frame
// brightness fit and the row and column profiles left after it, the start of
// each level from the coarser one, and the warp of the previous picture onto
// the current one.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace torvane {

// Previous picture brightness mapped onto the current one at (x, y):
// gain * previous + offset + rowOffsets[y] + columnOffsets[x]. The profiles
// are optional (null: none), of the picture's height and width.
struct BrightnessFit {
    float gain = 1.0f;
    float offset = 0.0f;
    const float* rowOffsets = nullptr;
    const float* columnOffsets = nullptr;
};

// Matches the two pictures' mean and spread, which motion barely changes while
// an exposure or gain step changes them wholesale. Identical pictures give
// exactly gain 1 and offset 0.
BrightnessFit FitBrightness(const cv::Mat& previousGray, const cv::Mat& currentGray);

// What the whole-frame gain and offset leave behind that changes only from
// row to row (the bands of a rolling shutter under flickering light) or from
// column to column (a ramp or falloff across the picture). Measured where
// motion changes next to nothing, on the pixels nearly flat in both pictures:
// per row a mean of its differences that a few outliers barely move, then the
// same per column of what the rows leave, twice over. Differences of more than 16 grey
// levels are left out: the flat band a moving edge sweeps over looks as much
// brighter or darker as the edge's contrast. Rows or columns with too few flat
// pixels take their neighbours' values. Both profiles come out of the
// pictures' height and width; identical pictures give exactly zero.
struct BrightnessProfileScratch {
    std::vector<std::uint8_t> flatRow;  // one row: 1 where flat in both pictures
    // The flat pixels' differences (1/256 grey level) and places along their
    // lines, row by row and column by column, and where each line starts.
    std::vector<int> rowValues, columnValues, rowAcross, columnAcross, rowStarts, columnStarts, columnFill;
    std::vector<int> values, acrossFixed;  // one line's differences; the profile across, fixed point
    std::vector<unsigned char> rowFitted, columnFitted;  // 1 where a line had flat pixels enough
};
void FitBrightnessProfiles(const cv::Mat& previousGray, const cv::Mat& currentGray, BrightnessFit fit,
                           std::vector<float>& rowOffsets, std::vector<float>& columnOffsets,
                           BrightnessProfileScratch& scratch);
// A profile carried to the next coarser pyramid level (the pyramid's own
// [1 4 6 4 1] / 16 filter with mirrored ends, every second value kept) or to
// the next finer one (linear, centres aligned as in StartFromCoarser).
void HalveProfile(const std::vector<float>& fine, std::vector<float>& coarse);
void DoubleProfile(const std::vector<float>& coarse, int fineSize, std::vector<float>& fine);

// A level's start displacement from the coarser level's result: a 5x5 box
// average (it steadies the coarse estimate), bilinear x2 upsampling onto the
// given size, values doubled, and starts shorter than kStillStart set to exactly
// zero, so that still regions sample the previous picture in place.
constexpr float kStillStart = 0.125f;  // pixels at the finer level
// Scratch of StartFromCoarser, kept so that steady-state calls allocate nothing.
struct LevelStartScratch {
    cv::Mat boxedX, boxedY;    // the coarser result's box averages
    std::vector<float> lines;  // one row of 5-row sums; one row of each component between two coarse rows
    std::vector<std::uint8_t> stillRows;  // per coarse row, 1 where all zero: the result's rows, then the box's
};
// With useWideSimd, an AVX2 path (same result) runs where the CPU has AVX2.
void StartFromCoarser(const cv::Mat& coarseX, const cv::Mat& coarseY, cv::Size size, cv::Mat& startX,
                      cv::Mat& startY, LevelStartScratch& scratch, bool useWideSimd = true);
// Plain per-pixel version of StartFromCoarser, the yardstick of the fast one.
void StartFromCoarserReference(const cv::Mat& coarseX, const cv::Mat& coarseY, cv::Size size, cv::Mat& startX,
                               cv::Mat& startY);

// warped(x, y) = 16 * (gain * P(x + startX, y + startY) + offsets at (x, y)), P sampled
// bilinearly and the result rounded and clamped to the fixed-point range. A
// sample outside the previous picture gives 16 * T(x, y): a temporal difference
// of 0, so content that entered the frame does not pull on the window.
// previousGray, templateGray: CV_8UC1; start: CV_32FC1; warped: CV_16SC1, all one size.
// With useWideSimd, an AVX2 path (same result) runs where the CPU has AVX2 and
// the previous picture's buffer has two bytes of room after its last pixel, as
// the pyramid levels of the motion field have. Where the previous picture was
// already corrected with the same fit (CorrectPrevious), passing that
// saves correcting it again: still runs are copied from it.
void WarpPrevious(const cv::Mat& previousGray, const cv::Mat& templateGray, const cv::Mat& startX,
                  const cv::Mat& startY, BrightnessFit fit, cv::Mat& warped, bool useWideSimd = true,
                  const cv::Mat* correctedPrevious = nullptr);
// The same with no motion: 16 * (gain * P(x, y) + offsets at (x, y)); an AVX2
// path (same result) with useWideSimd where the CPU has AVX2.
void CorrectPrevious(const cv::Mat& previousGray, BrightnessFit fit, cv::Mat& corrected, bool useWideSimd = true);

// Plain per-pixel version of WarpPrevious, the yardstick of the fast one.
void WarpPreviousReference(const cv::Mat& previousGray, const cv::Mat& templateGray, const cv::Mat& startX,
                           const cv::Mat& startY, BrightnessFit fit, cv::Mat& warped);

}  // namespace torvane
