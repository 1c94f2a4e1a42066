// Outline checks on the finest level's motion. See motion_outline.hpp.
#include "motion_outline.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <opencv2/core/hal/intrin.hpp>

#include "float_environment.hpp"

namespace torvane {
namespace {

// Residuals are mean squared grey levels per pixel, as the window solve gives them.
// Uncovered background: the source's answer must explain its window better than
// the pixel's motion explains the pixel's own by this much.
constexpr float kUncoveredMargin = 2.0f;
// The rim: a window this far off (the window's radius) no longer reaches over an
// outline that the pixel's own window just touches.
constexpr int kRimOffset = 2;
// Such a window explains the pixel far better in place when the pixel's motion
// leaves more than this multiple of its residual, plus the floor.
constexpr float kRimContrast = 4.0f;
constexpr float kRimFloor = 0.5f;
// Then the 3x3 core round the pixel keeps the motion unless no motion explains
// the core better by more than this.
constexpr float kRimCoreMargin = 0.3f;
constexpr int kCoreRadius = 1;
constexpr int kCorePixels = (2 * kCoreRadius + 1) * (2 * kCoreRadius + 1);
// Core sums are in 16x fixed point: this turns count * sum of squares - sum²
// into mean squared grey levels.
constexpr double kCoreScale =
    1.0 / (static_cast<double>(kCorePixels) * kCorePixels * kWarpFixedScale * kWarpFixedScale);

// Whether the motion at a pixel, whose content came from (sourceX, sourceY), is
// on uncovered background: the answer where it claims to come from stays in
// place and explains that window better than the motion explains the pixel's own.
bool Uncovered(const cv::Mat& inPlace, float movingResidual, float sourceX, float sourceY) {
    // Written so that NaN counts as outside.
    if (!(sourceX >= 0.0f && sourceX <= static_cast<float>(inPlace.cols - 1) && sourceY >= 0.0f &&
          sourceY <= static_cast<float>(inPlace.rows - 1))) {
        return false;
    }
    const int column = static_cast<int>(sourceX + 0.5f), row = static_cast<int>(sourceY + 0.5f);
    return movingResidual > inPlace.at<float>(row, column) + kUncoveredMargin;
}

// Mean squared differences, each about its own mean, of the moved and the
// unmoved previous picture from the current one over the 3x3 core round (x, y),
// replicated borders.
struct CoreResiduals {
    double moving;
    double still;
};

CoreResiduals CoreAround(const OutlineInputs& inputs, int x, int y) {
    const cv::Mat& image = *inputs.currentGray;
    std::int64_t sumMoving = 0, squaresMoving = 0, sumStill = 0, squaresStill = 0;
    for (int dy = -kCoreRadius; dy <= kCoreRadius; ++dy) {
        const int row = ClampIndex(y + dy, image.rows);
        const std::uint8_t* picture = image.ptr<std::uint8_t>(row);
        const std::int16_t* warped = inputs.warped->ptr<std::int16_t>(row);
        const std::int16_t* stillWarped = inputs.stillWarped->ptr<std::int16_t>(row);
        for (int dx = -kCoreRadius; dx <= kCoreRadius; ++dx) {
            const int column = ClampIndex(x + dx, image.cols);
            const std::int64_t own = kWarpFixedScale * static_cast<std::int64_t>(picture[column]);
            const std::int64_t moving = warped[column] - own;
            const std::int64_t still = stillWarped[column] - own;
            sumMoving += moving;
            squaresMoving += moving * moving;
            sumStill += still;
            squaresStill += still * still;
        }
    }
    return {static_cast<double>(kCorePixels * squaresMoving - sumMoving * sumMoving) * kCoreScale,
            static_cast<double>(kCorePixels * squaresStill - sumStill * sumStill) * kCoreScale};
}

// The smallest in-place residual of the windows kRimOffset away along the row
// and the column, replicated borders.
inline float NearestInPlace(const cv::Mat& inPlace, int x, int y) {
    const float* row = inPlace.ptr<float>(y);
    const int width = inPlace.cols, height = inPlace.rows;
    return std::min(std::min(row[ClampIndex(x - kRimOffset, width)], row[ClampIndex(x + kRimOffset, width)]),
                    std::min(inPlace.at<float>(ClampIndex(y - kRimOffset, height), x),
                             inPlace.at<float>(ClampIndex(y + kRimOffset, height), x)));
}

// The rim: a window off to one side stays in place and explains itself far
// better than the motion explains the pixel's window (the cheap part, first) ...
inline bool NearRim(float movingResidual, float nearestInPlace) {
    return movingResidual > kRimContrast * nearestInPlace + kRimFloor;
}

// ... and the pixel's own core is explained better without motion.
bool CoreStill(const OutlineInputs& inputs, int x, int y) {
    const CoreResiduals core = CoreAround(inputs, x, y);
    return core.moving > core.still + static_cast<double>(kRimCoreMargin);
}

// Marks the pixels whose motion a check clears, with the span of each row's
// marks; reads only the solve's answer and its residuals.
class CheckLoop : public cv::ParallelLoopBody {
public:
    CheckLoop(const OutlineInputs& inputs, const cv::Mat& flowX, const cv::Mat& flowY, OutlineWorkspace& workspace)
        : inputs_(inputs), flowX_(flowX), flowY_(flowY), workspace_(workspace) {}

    void operator()(const cv::Range& rows) const override {
        // A pool thread does not carry the calling thread's floating-point state.
        const LibraryFloatScope floatScope;
        const cv::Mat& inPlace = inputs_.residuals->inPlace;
        const int width = flowX_.cols;
        for (int y = rows.start; y < rows.end; ++y) {
            const float* velocityX = flowX_.ptr<float>(y);
            const float* velocityY = flowY_.ptr<float>(y);
            const float* moving = inputs_.residuals->moving.ptr<float>(y);
            const float* here = inPlace.ptr<float>(y);
            std::uint8_t* clear = workspace_.cleared.ptr<std::uint8_t>(y);
            std::fill(clear, clear + width, std::uint8_t{0});
            int first = width, end = 0;
            const auto check = [&](int x) {
                // Only answers that move away are checked, and neither check
                // clears a motion that leaves less than the lower of their floors.
                if (here[x] != kMovesAway || !(moving[x] > std::min(kUncoveredMargin, kRimFloor))) return;
                const float sourceX = static_cast<float>(x) - velocityX[x];
                const float sourceY = static_cast<float>(y) - velocityY[x];
                if (Uncovered(inPlace, moving[x], sourceX, sourceY) ||
                    (NearRim(moving[x], NearestInPlace(inPlace, x, y)) && CoreStill(inputs_, x, y))) {
                    clear[x] = 1;
                    first = std::min(first, x);
                    end = x + 1;
                }
            };
            int x = 0;
#if CV_SIMD128
            // Four at a time: groups with nothing to check are passed over.
            constexpr int kLanes = cv::v_float32x4::nlanes;
            const cv::v_float32x4 movesAway = cv::v_setall_f32(kMovesAway);
            const cv::v_float32x4 lowest = cv::v_setall_f32(std::min(kUncoveredMargin, kRimFloor));
            for (; x + kLanes <= width; x += kLanes) {
                const cv::v_float32x4 checked = (cv::v_load(here + x) == movesAway) & (cv::v_load(moving + x) > lowest);
                if (!cv::v_check_any(checked)) continue;
                for (int lane = 0; lane < kLanes; ++lane) check(x + lane);
            }
#endif
            for (; x < width; ++x) check(x);
            workspace_.firstCleared[static_cast<std::size_t>(y)] = first;
            workspace_.endCleared[static_cast<std::size_t>(y)] = end;
        }
    }

private:
    const OutlineInputs& inputs_;
    const cv::Mat& flowX_;
    const cv::Mat& flowY_;
    OutlineWorkspace& workspace_;
};

// Whether fewer than half of the pixels move away, judged on every fourth pixel
// of every fourth row.
bool MostlyStill(const cv::Mat& inPlace) {
    constexpr int kStride = 4;
    std::size_t sampled = 0, movingAway = 0;
    for (int y = 0; y < inPlace.rows; y += kStride) {
        const float* row = inPlace.ptr<float>(y);
        for (int x = 0; x < inPlace.cols; x += kStride) {
            ++sampled;
            movingAway += row[x] == kMovesAway ? 1 : 0;
        }
    }
    return 2 * movingAway < sampled;
}

}  // namespace

void ClearOutlineMotion(const OutlineInputs& inputs, cv::Mat& flowX, cv::Mat& flowY, OutlineWorkspace& workspace) {
    const cv::Size size = inputs.currentGray->size();
    CV_Assert(inputs.currentGray->type() == CV_8UC1);
    CV_Assert(inputs.warped->type() == CV_16SC1 && inputs.warped->size() == size);
    CV_Assert(inputs.stillWarped->type() == CV_16SC1 && inputs.stillWarped->size() == size);
    CV_Assert(inputs.residuals->moving.type() == CV_32FC1 && inputs.residuals->moving.size() == size);
    CV_Assert(inputs.residuals->inPlace.type() == CV_32FC1 && inputs.residuals->inPlace.size() == size);
    CV_Assert(flowX.type() == CV_32FC1 && flowY.type() == CV_32FC1 && flowX.size() == size && flowY.size() == size);
    // Both checks look for background that stays in place; where most of the
    // picture moves, what stays in place is rather where the field failed.
    if (!MostlyStill(inputs.residuals->inPlace)) return;
    workspace.cleared.create(size, CV_8UC1);
    const std::size_t rows = static_cast<std::size_t>(size.height);
    if (workspace.firstCleared.size() < rows) {
        workspace.firstCleared.resize(rows);
        workspace.endCleared.resize(rows);
    }
    const CheckLoop loop(inputs, flowX, flowY, workspace);
    const int stripes = std::max(1, std::min(cv::getNumThreads(), size.height / 32));
    if (stripes == 1) {
        loop(cv::Range(0, size.height));
    } else {
        cv::parallel_for_(cv::Range(0, size.height), loop, stripes);
    }
    // Every pixel was decided from the solve's answer; only now do answers change.
    for (int y = 0; y < size.height; ++y) {
        const std::uint8_t* clear = workspace.cleared.ptr<std::uint8_t>(y);
        float* velocityX = flowX.ptr<float>(y);
        float* velocityY = flowY.ptr<float>(y);
        const int end = workspace.endCleared[static_cast<std::size_t>(y)];
        for (int x = workspace.firstCleared[static_cast<std::size_t>(y)]; x < end; ++x) {
            if (clear[x]) velocityX[x] = velocityY[x] = 0.0f;
        }
    }
}

}  // namespace torvane
