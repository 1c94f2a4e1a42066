// The coarse-to-fine driver of the motion field. See motion_pyramid.hpp.
#include "motion_pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "motion_outline.hpp"
#include "motion_warp.hpp"

namespace torvane {
namespace {

// Index into [0, size) mirrored about the end pixels (b a | a b c | c b).
inline int Reflect101(int index, int size) {
    if (size == 1) return 0;
    while (index < 0 || index >= size) index = index < 0 ? -index : 2 * size - 2 - index;
    return index;
}

}  // namespace

void HalvePicture(const cv::Mat& source, cv::Mat& target, std::vector<std::uint16_t>& columnSums) {
    CV_Assert(source.type() == CV_8UC1 && !source.empty());
    const int width = source.cols, height = source.rows;
    target.create((height + 1) / 2, (width + 1) / 2, CV_8UC1);
    // Two columns of mirrored margin each side, so the row filter needs no checks.
    // Both filters' sums fit 16 bits: 16 * 255 down the columns, 256 * 255 + 128 across.
    columnSums.resize(static_cast<std::size_t>(width) + 4);
    std::uint16_t* sums = columnSums.data() + 2;
    for (int y = 0; y < target.rows; ++y) {
        const std::uint8_t* rows[5];
        for (int tap = 0; tap < 5; ++tap) rows[tap] = source.ptr<std::uint8_t>(Reflect101(2 * y + tap - 2, height));
        int x = 0;
#if CV_SIMD128
        for (; x + cv::v_uint16x8::nlanes <= width; x += cv::v_uint16x8::nlanes) {
            const cv::v_uint16x8 middle = cv::v_load_expand(rows[2] + x);
            const cv::v_uint16x8 inner = cv::v_load_expand(rows[1] + x) + cv::v_load_expand(rows[3] + x);
            cv::v_store(sums + x, cv::v_load_expand(rows[0] + x) + (inner << 2) + (middle << 2) + (middle << 1) +
                                      cv::v_load_expand(rows[4] + x));
        }
#endif
        for (; x < width; ++x) {
            sums[x] = static_cast<std::uint16_t>(rows[0][x] + 4 * (rows[1][x] + rows[3][x]) + 6 * rows[2][x] +
                                                 rows[4][x]);
        }
        for (int margin = 1; margin <= 2; ++margin) {
            sums[-margin] = sums[Reflect101(-margin, width)];
            sums[width - 1 + margin] = sums[Reflect101(width - 1 + margin, width)];
        }
        std::uint8_t* out = target.ptr<std::uint8_t>(y);
        x = 0;
#if CV_SIMD128
        // Even and odd columns apart: outputs x..x+7 read sums 2x-2 .. 2x+17.
        for (; x + cv::v_uint16x8::nlanes <= target.cols && 2 * x + 17 <= width + 1; x += cv::v_uint16x8::nlanes) {
            cv::v_uint16x8 leftEven, leftOdd, centreEven, rightOdd, rightEven, unused;
            cv::v_load_deinterleave(sums + 2 * x - 2, leftEven, leftOdd);
            cv::v_load_deinterleave(sums + 2 * x, centreEven, rightOdd);
            cv::v_load_deinterleave(sums + 2 * x + 2, rightEven, unused);
            const cv::v_uint16x8 total = leftEven + ((leftOdd + rightOdd) << 2) + (centreEven << 2) +
                                         (centreEven << 1) + rightEven;
            cv::v_rshr_pack_store<8>(out + x, total);
        }
#endif
        for (; x < target.cols; ++x) {
            const std::uint16_t* centre = sums + 2 * x;
            const int total = centre[-2] + 4 * (centre[-1] + centre[1]) + 6 * centre[0] + centre[2];
            out[x] = static_cast<std::uint8_t>((total + 128) >> 8);
        }
    }
}

namespace {

// Pyramid levels 0..levelCount-1 of a picture; level 0 is a copy, so the
// pyramid stays valid when the caller reuses its image.
void BuildPyramid(const cv::Mat& picture, int levelCount, MotionFieldWorkspace::Pyramid& pyramid,
                  std::vector<std::uint16_t>& rowScratch) {
    pyramid.levels.resize(static_cast<std::size_t>(std::max<int>(levelCount, static_cast<int>(pyramid.levels.size()))));
    // Every level is a view into a buffer a few columns wider, so that the warp's
    // four-byte gathers never reach past its end.
    constexpr int kGatherRoom = 4;
    cv::Size size = picture.size();
    for (std::size_t level = 0; level < static_cast<std::size_t>(levelCount); ++level) {
        cv::Mat& image = pyramid.levels[level];
        if (image.size() != size || image.type() != CV_8UC1) {
            image = cv::Mat(size.height, size.width + kGatherRoom, CV_8UC1)(cv::Rect(0, 0, size.width, size.height));
        }
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
    }
    picture.copyTo(pyramid.levels[0]);
    for (std::size_t level = 1; level < static_cast<std::size_t>(levelCount); ++level) {
        HalvePicture(pyramid.levels[level - 1], pyramid.levels[level], rowScratch);
    }
    pyramid.levelCount = levelCount;
}

int ChooseLevelCount(const cv::Mat& picture, int requested) {
    const int automatic = MotionLevelCount(picture.cols, picture.rows);
    return requested <= 0 ? automatic : std::min(requested, automatic);
}

void CheckPictures(const cv::Mat& previousGray, const cv::Mat& currentGray) {
    CV_Assert(previousGray.type() == CV_8UC1 && currentGray.type() == CV_8UC1);
    CV_Assert(previousGray.size() == currentGray.size() && !previousGray.empty());
}

// Per-level images of the workspace, grown to the level count.
void SizeLevelImages(MotionFieldWorkspace& workspace, int levelCount) {
    const std::size_t count = static_cast<std::size_t>(levelCount);
    for (std::vector<cv::Mat>* images : {&workspace.startX, &workspace.startY, &workspace.levelFlowX,
                                         &workspace.levelFlowY, &workspace.warpedPrevious}) {
        if (images->size() < count) images->resize(count);
    }
    if (workspace.startScratch.size() < count) workspace.startScratch.resize(count);
    for (std::vector<std::vector<float>>* profiles : {&workspace.rowOffsets, &workspace.columnOffsets}) {
        if (profiles->size() < count) profiles->resize(count);
    }
}

// Brightness profiles correct the coarser levels, where a band or a ramp would
// start motion in smooth regions; within a window of the finest level they
// leave a slope of a fraction of a grey level, which its window offsets and
// damping take. They are fitted this many levels below the coarsest (or on
// level 1, if that comes first), where 120-row flicker bands at 640 x 480 are
// still 30 rows long and the pass is cheap, and carried to the other levels.
constexpr int kProfileLevelsBelowCoarsest = 2;

// Profiles of levels 1 to levelCount - 1; at least two levels.
void FitProfiles(const MotionFieldWorkspace::Pyramid& previous, const MotionFieldWorkspace::Pyramid& current,
                 int levelCount, BrightnessFit wholeFrame, MotionFieldWorkspace& workspace) {
    const std::size_t fitted = static_cast<std::size_t>(std::max(levelCount - 1 - kProfileLevelsBelowCoarsest, 1));
    std::vector<std::vector<float>>& rows = workspace.rowOffsets;
    std::vector<std::vector<float>>& columns = workspace.columnOffsets;
    FitBrightnessProfiles(previous.levels[fitted], current.levels[fitted], wholeFrame, rows[fitted], columns[fitted],
                          workspace.profileScratch);
    for (std::size_t level = fitted + 1; level < static_cast<std::size_t>(levelCount); ++level) {
        HalveProfile(rows[level - 1], rows[level]);
        HalveProfile(columns[level - 1], columns[level]);
    }
    for (std::size_t level = fitted; level-- > 1;) {
        DoubleProfile(rows[level + 1], current.levels[level].rows, rows[level]);
        DoubleProfile(columns[level + 1], current.levels[level].cols, columns[level]);
    }
}

// A coarsest window is textured when the weak eigenvalue of its centred
// structure tensor (grey levels² / pixel², as the window solve measures it)
// exceeds this: enough for a full solve of its own. The others take the mean
// motion of the textured windows within kTexturedReach pixels in x and in y,
// or none where there are none: what they found themselves is mostly noise,
// or the aliasing of a texture too fine for the level.
constexpr double kMinTexturedEigenvalue = 2.0;
constexpr int kTexturedReach = 10;

// Sobel products of every pixel of a small picture (the window solve's 3x3
// Sobel at 8x scale, replicated borders), then their 5x5 window sums: x, y,
// xx, xy, yy. Exact integers.
void WindowTensorSums(const cv::Mat& image, cv::Mat& products, cv::Mat& sums) {
    const int width = image.cols, height = image.rows;
    products.create(height, width, CV_32SC(5));
    sums.create(height, width, CV_32SC(5));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* above = image.ptr<std::uint8_t>(std::max(y - 1, 0));
        const std::uint8_t* centre = image.ptr<std::uint8_t>(y);
        const std::uint8_t* below = image.ptr<std::uint8_t>(std::min(y + 1, height - 1));
        cv::Vec<int, 5>* out = products.ptr<cv::Vec<int, 5>>(y);
        for (int x = 0; x < width; ++x) {
            const int left = std::max(x - 1, 0), right = std::min(x + 1, width - 1);
            const int gradientX =
                (above[right] + 2 * centre[right] + below[right]) - (above[left] + 2 * centre[left] + below[left]);
            const int gradientY =
                (below[left] + 2 * below[x] + below[right]) - (above[left] + 2 * above[x] + above[right]);
            out[x] = cv::Vec<int, 5>(gradientX, gradientY, gradientX * gradientX, gradientX * gradientY,
                                     gradientY * gradientY);
        }
    }
    // Five rows down into `sums`, then five columns across, one row at a time in place.
    for (int y = 0; y < height; ++y) {
        cv::Vec<int, 5>* out = sums.ptr<cv::Vec<int, 5>>(y);
        for (int x = 0; x < width; ++x) out[x] = cv::Vec<int, 5>::all(0);
        for (int row = y - 2; row <= y + 2; ++row) {
            const cv::Vec<int, 5>* in = products.ptr<cv::Vec<int, 5>>(std::min(std::max(row, 0), height - 1));
            for (int x = 0; x < width; ++x) out[x] += in[x];
        }
    }
    for (int y = 0; y < height; ++y) {
        // The row's column sums are kept in `products`, no longer needed, while `sums` takes the windows.
        cv::Vec<int, 5>* columns = products.ptr<cv::Vec<int, 5>>(y);
        cv::Vec<int, 5>* out = sums.ptr<cv::Vec<int, 5>>(y);
        for (int x = 0; x < width; ++x) columns[x] = out[x];
        for (int x = 0; x < width; ++x) {
            cv::Vec<int, 5> window = cv::Vec<int, 5>::all(0);
            for (int column = x - 2; column <= x + 2; ++column) {
                window += columns[std::min(std::max(column, 0), width - 1)];
            }
            out[x] = window;
        }
    }
}

void FillUntexturedFromTextured(const cv::Mat& image, cv::Mat& flowX, cv::Mat& flowY,
                                MotionFieldWorkspace::TexturedFill& scratch) {
    const int width = image.cols, height = image.rows;
    WindowTensorSums(image, scratch.products, scratch.windows);
    cv::Mat& textured = scratch.textured;
    textured.create(image.size(), CV_8UC1);
    for (int y = 0; y < height; ++y) {
        const cv::Vec<int, 5>* windows = scratch.windows.ptr<cv::Vec<int, 5>>(y);
        std::uint8_t* out = textured.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            // Centred on the window means, in grey levels per pixel, as the window solve's tensor.
            constexpr double kScale = 1.0 / (64.0 * 25.0 * 25.0);
            const std::int64_t sumX = windows[x][0], sumY = windows[x][1];
            const double a = static_cast<double>(25 * static_cast<std::int64_t>(windows[x][2]) - sumX * sumX) * kScale;
            const double b = static_cast<double>(25 * static_cast<std::int64_t>(windows[x][3]) - sumX * sumY) * kScale;
            const double d = static_cast<double>(25 * static_cast<std::int64_t>(windows[x][4]) - sumY * sumY) * kScale;
            const double weak = (a + d) * 0.5 - std::sqrt((a - d) * (a - d) * 0.25 + b * b);
            out[x] = weak > kMinTexturedEigenvalue;
        }
    }
    // Sums over the rectangle above and left of each corner: count, x, y.
    cv::Mat& corners = scratch.corners;
    corners.create(height + 1, width + 1, CV_64FC3);
    corners.row(0) = cv::Scalar::all(0.0);
    for (int y = 0; y < height; ++y) {
        const cv::Vec3d* above = corners.ptr<cv::Vec3d>(y);
        cv::Vec3d* below = corners.ptr<cv::Vec3d>(y + 1);
        const std::uint8_t* isTextured = textured.ptr<std::uint8_t>(y);
        const float* rowX = flowX.ptr<float>(y);
        const float* rowY = flowY.ptr<float>(y);
        cv::Vec3d rowSum(0.0, 0.0, 0.0);
        below[0] = rowSum;
        for (int x = 0; x < width; ++x) {
            if (isTextured[x]) rowSum += cv::Vec3d(1.0, rowX[x], rowY[x]);
            below[x + 1] = above[x + 1] + rowSum;
        }
    }
    for (int y = 0; y < height; ++y) {
        const int top = std::max(y - kTexturedReach, 0), bottom = std::min(y + kTexturedReach, height - 1) + 1;
        const std::uint8_t* isTextured = textured.ptr<std::uint8_t>(y);
        float* rowX = flowX.ptr<float>(y);
        float* rowY = flowY.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            if (isTextured[x]) continue;
            const int left = std::max(x - kTexturedReach, 0), right = std::min(x + kTexturedReach, width - 1) + 1;
            const cv::Vec3d total = corners.at<cv::Vec3d>(bottom, right) - corners.at<cv::Vec3d>(top, right) -
                                    corners.at<cv::Vec3d>(bottom, left) + corners.at<cv::Vec3d>(top, left);
            const bool any = total[0] > 0.5;
            rowX[x] = any ? static_cast<float>(total[1] / total[0]) : 0.0f;
            rowY[x] = any ? static_cast<float>(total[2] / total[0]) : 0.0f;
        }
    }
}

// Windows of the coarsest level that found nothing to follow (flat there, like a
// fine texture that the pyramid averages away) would hold a start of exactly zero
// and keep every finer level from catching up with fast motion. When most of the
// picture moves together, they take the median motion of the windows that found
// some. A median below kSmallestDominantMotion (coarsest pixels) is left alone,
// so that a still scene with a moving object keeps its still regions still.
constexpr float kSmallestDominantMotion = 0.1f;

void FillFromDominantMotion(cv::Mat& flowX, cv::Mat& flowY, std::vector<float>& scratchX,
                            std::vector<float>& scratchY) {
    scratchX.clear();
    scratchY.clear();
    scratchX.reserve(flowX.total());  // once: later frames of this size never grow them
    scratchY.reserve(flowX.total());
    for (int y = 0; y < flowX.rows; ++y) {
        const float* rowX = flowX.ptr<float>(y);
        const float* rowY = flowY.ptr<float>(y);
        for (int x = 0; x < flowX.cols; ++x) {
            if (rowX[x] != 0.0f || rowY[x] != 0.0f) {
                scratchX.push_back(rowX[x]);
                scratchY.push_back(rowY[x]);
            }
        }
    }
    // Only when the windows that found motion are the majority.
    if (scratchX.size() * 2 < flowX.total()) return;
    const std::size_t middle = scratchX.size() / 2;
    std::nth_element(scratchX.begin(), scratchX.begin() + static_cast<std::ptrdiff_t>(middle), scratchX.end());
    std::nth_element(scratchY.begin(), scratchY.begin() + static_cast<std::ptrdiff_t>(middle), scratchY.end());
    const float dominantX = scratchX[middle], dominantY = scratchY[middle];
    if (!(dominantX * dominantX + dominantY * dominantY >= kSmallestDominantMotion * kSmallestDominantMotion)) return;
    for (int y = 0; y < flowX.rows; ++y) {
        float* rowX = flowX.ptr<float>(y);
        float* rowY = flowY.ptr<float>(y);
        for (int x = 0; x < flowX.cols; ++x) {
            if (rowX[x] == 0.0f && rowY[x] == 0.0f) {
                rowX[x] = dominantX;
                rowY[x] = dominantY;
            }
        }
    }
}

// Which kernels a pass runs: the fast ones, or their plain references.
struct Kernels {
    bool reference;
    bool useWideSimd;
};

// The coarsest level solves from no motion, and one linearised step there falls
// well short of a motion near a whole pixel on sharp, fine texture (ornament at
// a sixteenth of its size): every finer level then starts a pixel or more off
// and cannot catch up. So every window also tries the starts one whole pixel
// away in each direction, is solved again from the one that explains the area
// round it best, and keeps that answer where it explains the area clearly
// better than the first. The area is wider than the solve's window, so that one
// window's aliasing of a fine texture does not send it a pixel astray.
constexpr int kWholePixelReach = 1;
constexpr int kComparedRadius = 4;  // compared over 9x9 pixels, replicated borders
// The new answer is kept where it leaves at most this share of the first
// answers' residual, and those leave more than kMinResidualToImprove (grey
// levels² per pixel; below it they explain the area to 8-bit rounding).
constexpr double kClearlyBetterShare = 0.5;
constexpr double kMinResidualToImprove = 1.0;
// Only the samples the warp took inside the previous picture count; an area
// needs more than half of its samples inside.
constexpr int kComparedArea = (2 * kComparedRadius + 1) * (2 * kComparedRadius + 1);

// Per pixel, the mean squared difference (grey levels², after the mean
// difference) between the warped previous picture and the template over the
// compared area round it, counting the samples inside the previous picture (as
// the warp decides: 0 <= x + start <= width - 1, the same in y); infinite with
// too few. Count, difference and squared difference are summed as running sums
// along rows, then down columns: whole numbers, exact in doubles.
void AreaResiduals(const cv::Mat& templateGray, const cv::Mat& warped, const cv::Mat& startX, const cv::Mat& startY,
                   MotionFieldWorkspace::WholePixelSearch& search, cv::Mat& residual) {
    const int width = templateGray.cols, height = templateGray.rows;
    search.terms.create(templateGray.size(), CV_64FC3);
    search.rowSums.create(templateGray.size(), CV_64FC3);
    search.columnSums.create(1, width, CV_64FC3);
    residual.create(templateGray.size(), CV_32FC1);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* image = templateGray.ptr<std::uint8_t>(y);
        const std::int16_t* sample = warped.ptr<std::int16_t>(y);
        const float* rowX = startX.ptr<float>(y);
        const float* rowY = startY.ptr<float>(y);
        cv::Vec3d* terms = search.terms.ptr<cv::Vec3d>(y);
        for (int x = 0; x < width; ++x) {
            const float sampleX = static_cast<float>(x) + rowX[x], sampleY = static_cast<float>(y) + rowY[x];
            const bool inside = sampleX >= 0.0f && sampleX <= static_cast<float>(width - 1) && sampleY >= 0.0f &&
                                sampleY <= static_cast<float>(height - 1);
            const double difference = sample[x] - kWarpFixedScale * image[x];
            terms[x] = inside ? cv::Vec3d(1.0, difference, difference * difference) : cv::Vec3d(0.0, 0.0, 0.0);
        }
        cv::Vec3d* sums = search.rowSums.ptr<cv::Vec3d>(y);
        cv::Vec3d total(0.0, 0.0, 0.0);
        for (int column = -kComparedRadius; column <= kComparedRadius; ++column) total += terms[ClampIndex(column, width)];
        for (int x = 0; x < width; ++x) {
            sums[x] = total;
            total += terms[ClampIndex(x + kComparedRadius + 1, width)] - terms[ClampIndex(x - kComparedRadius, width)];
        }
    }
    cv::Vec3d* columns = search.columnSums.ptr<cv::Vec3d>(0);
    for (int x = 0; x < width; ++x) columns[x] = cv::Vec3d(0.0, 0.0, 0.0);
    for (int row = -kComparedRadius; row <= kComparedRadius; ++row) {
        const cv::Vec3d* sums = search.rowSums.ptr<cv::Vec3d>(ClampIndex(row, height));
        for (int x = 0; x < width; ++x) columns[x] += sums[x];
    }
    constexpr double kFixedSquared = kWarpFixedScale * kWarpFixedScale;
    for (int y = 0; y < height; ++y) {
        float* out = residual.ptr<float>(y);
        const cv::Vec3d* entering = search.rowSums.ptr<cv::Vec3d>(ClampIndex(y + kComparedRadius + 1, height));
        const cv::Vec3d* leaving = search.rowSums.ptr<cv::Vec3d>(ClampIndex(y - kComparedRadius, height));
        for (int x = 0; x < width; ++x) {
            const double count = columns[x][0], perSample = 1.0 / std::max(count, 1.0);
            const double centred = columns[x][2] - columns[x][1] * columns[x][1] * perSample;
            out[x] = 2.0 * count <= kComparedArea ? std::numeric_limits<float>::infinity()
                                                  : static_cast<float>(centred * perSample * (1.0 / kFixedSquared));
            columns[x] += entering[x] - leaving[x];
        }
    }
}

void SearchWholePixelStarts(const cv::Mat& previousImage, const cv::Mat& image, BrightnessFit fit, cv::Mat& flowX,
                            cv::Mat& flowY, MotionFieldWorkspace& workspace, Kernels kernels) {
    MotionFieldWorkspace::WholePixelSearch& search = workspace.wholePixelSearch;
    // Sized on every call, so that the first moving picture after still ones allocates nothing either.
    for (cv::Mat* field : {&search.startX, &search.startY, &search.bestX, &search.bestY, &search.bestResidual,
                           &search.residual}) {
        field->create(image.size(), CV_32FC1);
    }
    const auto warpFrom = [&](const cv::Mat& startX, const cv::Mat& startY) {
        if (kernels.reference) {
            WarpPreviousReference(previousImage, image, startX, startY, fit, search.warped);
        } else {
            WarpPrevious(previousImage, image, startX, startY, fit, search.warped, kernels.useWideSimd);
        }
    };
    flowX.copyTo(search.solvedX);
    flowY.copyTo(search.solvedY);
    warpFrom(flowX, flowY);
    AreaResiduals(image, search.warped, flowX, flowY, search, search.solvedResidual);
    const auto couldImprove = [](float solved) {
        return solved > kMinResidualToImprove && solved < std::numeric_limits<float>::infinity();
    };
    bool anyCouldImprove = false;
    for (int y = 0; y < image.rows && !anyCouldImprove; ++y) {
        const float* solved = search.solvedResidual.ptr<float>(y);
        for (int x = 0; x < image.cols && !anyCouldImprove; ++x) anyCouldImprove = couldImprove(solved[x]);
    }
    if (!anyCouldImprove) return;  // a still picture, or motion the solve already explains
    // No start better than none: solved again from there, a window gives its first answer.
    search.bestX = cv::Scalar::all(0.0);
    search.bestY = cv::Scalar::all(0.0);
    search.bestResidual = cv::Scalar::all(std::numeric_limits<double>::infinity());
    for (int stepY = -kWholePixelReach; stepY <= kWholePixelReach; ++stepY) {
        for (int stepX = -kWholePixelReach; stepX <= kWholePixelReach; ++stepX) {
            if (stepX == 0 && stepY == 0) continue;  // the solve started there
            search.startX = cv::Scalar::all(stepX);
            search.startY = cv::Scalar::all(stepY);
            warpFrom(search.startX, search.startY);
            AreaResiduals(image, search.warped, search.startX, search.startY, search, search.residual);
            for (int y = 0; y < image.rows; ++y) {
                const float* residual = search.residual.ptr<float>(y);
                float* best = search.bestResidual.ptr<float>(y);
                float* bestX = search.bestX.ptr<float>(y);
                float* bestY = search.bestY.ptr<float>(y);
                for (int x = 0; x < image.cols; ++x) {
                    if (!(residual[x] < best[x])) continue;
                    best[x] = residual[x];
                    bestX[x] = static_cast<float>(stepX);
                    bestY[x] = static_cast<float>(stepY);
                }
            }
        }
    }
    // Every window is solved again from its best start, and keeps the new answer
    // where it explains the area clearly better than the first (never where the
    // first answers' residual is infinite or NaN).
    warpFrom(search.bestX, search.bestY);
    const LevelInputs inputs{&image, &search.warped, nullptr, &search.bestX, &search.bestY};
    if (kernels.reference) {
        SolveLevelReference(inputs, flowX, flowY);
    } else {
        SolveLevel(inputs, flowX, flowY, workspace.windowSolve, kernels.useWideSimd);
    }
    warpFrom(flowX, flowY);
    AreaResiduals(image, search.warped, flowX, flowY, search, search.residual);
    for (int y = 0; y < image.rows; ++y) {
        const float* solved = search.solvedResidual.ptr<float>(y);
        const float* again = search.residual.ptr<float>(y);
        float* rowX = flowX.ptr<float>(y);
        float* rowY = flowY.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (couldImprove(solved[x]) && again[x] < kClearlyBetterShare * solved[x]) continue;
            rowX[x] = search.solvedX.at<float>(y, x);
            rowY[x] = search.solvedY.at<float>(y, x);
        }
    }
}

// All levels, coarsest first; the finest writes the velocity into flowX/flowY.
void RunLevels(const MotionFieldWorkspace::Pyramid& previous, const MotionFieldWorkspace::Pyramid& current,
               int levelCount, cv::Mat& flowX, cv::Mat& flowY, MotionFieldWorkspace& workspace, Kernels kernels) {
    SizeLevelImages(workspace, levelCount);
    const BrightnessFit wholeFrame = FitBrightness(previous.levels[static_cast<std::size_t>(levelCount - 1)],
                                                   current.levels[static_cast<std::size_t>(levelCount - 1)]);
    if (levelCount > 1) FitProfiles(previous, current, levelCount, wholeFrame, workspace);
    for (int level = levelCount - 1; level >= 0; --level) {
        const std::size_t index = static_cast<std::size_t>(level);
        const cv::Mat& image = current.levels[index];
        const cv::Mat& previousImage = previous.levels[index];
        cv::Mat& startX = workspace.startX[index];
        cv::Mat& startY = workspace.startY[index];
        if (level == levelCount - 1) {
            startX.create(image.size(), CV_32FC1);
            startY.create(image.size(), CV_32FC1);
            startX = cv::Scalar::all(0.0);
            startY = cv::Scalar::all(0.0);
        } else {
            const cv::Mat& coarseX = workspace.levelFlowX[index + 1];
            const cv::Mat& coarseY = workspace.levelFlowY[index + 1];
            if (kernels.reference) {
                StartFromCoarserReference(coarseX, coarseY, image.size(), startX, startY);
            } else {
                StartFromCoarser(coarseX, coarseY, image.size(), startX, startY, workspace.startScratch[index],
                                 kernels.useWideSimd);
            }
        }
        BrightnessFit fit = wholeFrame;
        if (level > 0) {
            fit.rowOffsets = workspace.rowOffsets[index].data();
            fit.columnOffsets = workspace.columnOffsets[index].data();
        }
        cv::Mat& warped = workspace.warpedPrevious[index];
        const bool finest = level == 0;
        // The finest level compares with no motion at all; its still runs are that same picture.
        if (finest) CorrectPrevious(previousImage, fit, workspace.correctedPrevious, kernels.useWideSimd);
        if (kernels.reference) {
            WarpPreviousReference(previousImage, image, startX, startY, fit, warped);
        } else {
            WarpPrevious(previousImage, image, startX, startY, fit, warped, kernels.useWideSimd,
                         finest ? &workspace.correctedPrevious : nullptr);
        }
        const LevelInputs inputs{&image, &warped, finest ? &workspace.correctedPrevious : nullptr, &startX, &startY};
        cv::Mat& outX = finest ? flowX : workspace.levelFlowX[index];
        cv::Mat& outY = finest ? flowY : workspace.levelFlowY[index];
        WindowResiduals* residuals = finest ? &workspace.finestResiduals : nullptr;
        if (kernels.reference) {
            SolveLevelReference(inputs, outX, outY, residuals);
        } else {
            SolveLevel(inputs, outX, outY, workspace.windowSolve, kernels.useWideSimd, residuals);
        }
        if (finest) {
            ClearOutlineMotion({&image, &warped, &workspace.correctedPrevious, residuals}, outX, outY,
                               workspace.outline);
        }
        if (level == levelCount - 1 && !finest) {
            SearchWholePixelStarts(previousImage, image, fit, outX, outY, workspace, kernels);
            FillUntexturedFromTextured(image, outX, outY, workspace.texturedFill);
            FillFromDominantMotion(outX, outY, workspace.medianScratchX, workspace.medianScratchY);
        }
    }
}

}  // namespace

int MotionLevelCount(int width, int height) {
    int side = std::min(width, height);
    int levels = 1;
    while (levels < kMaxMotionLevels && (side + 1) / 2 >= kMinCoarsestSide) {
        side = (side + 1) / 2;
        ++levels;
    }
    return levels;
}

void ComputeMotionField(const cv::Mat& previousGray, const cv::Mat& currentGray, cv::Mat& flowX, cv::Mat& flowY,
                        MotionFieldWorkspace& workspace, int levelCount, bool reusePreviousPyramid) {
    CheckPictures(previousGray, currentGray);
    const int levels = ChooseLevelCount(currentGray, levelCount);
    BuildPyramid(currentGray, levels, workspace.current, workspace.halvingScratch);
    const bool previousUsable = reusePreviousPyramid && workspace.previous.levelCount == levels &&
                                workspace.previous.levels[0].size() == previousGray.size();
    if (!previousUsable) BuildPyramid(previousGray, levels, workspace.previous, workspace.halvingScratch);
    flowX.create(currentGray.size(), CV_32FC1);
    flowY.create(currentGray.size(), CV_32FC1);
    RunLevels(workspace.previous, workspace.current, levels, flowX, flowY, workspace, {false, workspace.useWideSimd});
    // This picture is the next call's previous one.
    std::swap(workspace.previous, workspace.current);
}

void ComputeMotionFieldReference(const cv::Mat& previousGray, const cv::Mat& currentGray, cv::Mat& flowX,
                                 cv::Mat& flowY, int levelCount) {
    CheckPictures(previousGray, currentGray);
    const int levels = ChooseLevelCount(currentGray, levelCount);
    // The pyramids from the imaging library's own pyrDown, the yardstick of HalvePicture.
    MotionFieldWorkspace workspace;
    for (auto [picture, pyramid] : {std::pair{&previousGray, &workspace.previous}, std::pair{&currentGray, &workspace.current}}) {
        cv::buildPyramid(*picture, pyramid->levels, levels - 1);
        pyramid->levelCount = levels;
    }
    flowX.create(currentGray.size(), CV_32FC1);
    flowY.create(currentGray.size(), CV_32FC1);
    RunLevels(workspace.previous, workspace.current, levels, flowX, flowY, workspace, {true, false});
}

}  // namespace torvane
