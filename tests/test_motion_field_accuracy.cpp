// How well the motion field measures known motion: large translations, a turn,
// a zoom and two regions at once on real and synthetic pictures, noise on both
// frames, a full-HD frame, and small motion against the single-scale field.
// Every figure is judged on the current frame's grid (see motion_scenes.hpp).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "dense_flow.hpp"
#include "library_fixture.hpp"
#include "motion_pyramid.hpp"
#include "motion_scenes.hpp"

namespace torvane::testing {
namespace {

// Mean endpoint error over judged pixels, in pixels.
constexpr double kUpToSixPixelsError = 0.15;      // (2, 1), (4, 2), (6.5, 0)
// Limits widen with the size of the shift, and each trailing note names the shifts or warps that
// use that limit below. For example, both the (10, 5) and (16.5, 0) cases are held to a mean error
// of 0.5 px.
constexpr double kUpToSixteenPixelsError = 0.5;   // (10, 5), (16.5, 0)
constexpr double kEighteenPixelsError = 0.6;      // (18.5, 0)
constexpr double kRotationError = 0.25;           // 1 degree about the centre
constexpr double kZoomError = 0.5;                // 3 % zoom
constexpr double kTwoHalvesError = 0.3;           // away from the seam
constexpr double kFullHdError = 1.0;              // 1920x1080 at (40.5, 0)
// CheckNoisyMotion holds every noisy case to this one limit. That includes the (2, 1) and (4, 2)
// cases over fine texture, which lie below the (6.5, 0) shift named here.
constexpr double kNoisyError = 0.3;               // sigma 2 noise on both frames, up to (6.5, 0)
// IsMotion >= 1 where the true speed is >= 1.
constexpr double kTranslationDetection = 0.99;
// Rotation and zoom cases, both in CheckLargeMotion and in the host test, accept a lower detected
// share than pure translations do.
constexpr double kWarpDetection = 0.97;  // rotation and zoom
// IsMotion equal to the true speed's whole part (speeds up to 6.5, away from whole numbers).
constexpr double kWholePartAgreement = 0.95;
// Small motion: error at most this times the single-scale field's on the same frames.
constexpr double kSmallMotionErrorRatio = 1.1;
// Host readings at small motion: wrong whole parts at most the ratio above times
// the single-scale field's share, plus this much.
constexpr double kSmallMotionReadingSlack = 0.001;

// CheckNoisyMotion passes this as FrameOptions::noiseSigma with noise seed 11.
constexpr double kNoiseSigma = 2;
// The strip runs from colRange(W/2 - 16, W/2 + 16). colRange's end is exclusive, so a frame of
// width W loses 32 columns: W/2 - 16 through W/2 + 15.
constexpr int kSeamMargin = 16;  // pixels each side of the seam between two motions left out
// TruthExplainsTheCurrentFrame turns by 3 degrees instead, so the yardstick is checked on a larger
// turn than the field is judged on.
constexpr double kRotationDegrees = 1;
constexpr double kZoomScale = 1.03;

// Centre-based warps (turn, zoom, halves) and the seam mask are laid out on this frame size.
const cv::Size kFrame(kFrameWidth, kFrameHeight);
const cv::Size kFullHd(1920, 1080);

// Holds per-pixel horizontal (x) and vertical (y) motion planes, as filled by either field
// function below.
struct Field {
    cv::Mat x, y;
};

// A fresh workspace on each call means no pyramid or buffer carries from one case to the next. The
// previous frame goes first, then the current one.
Field MotionField(const MotionScene& scene) {
    Field field;
    MotionFieldWorkspace workspace;
    ComputeMotionField(scene.previous, scene.current, field.x, field.y, workspace);
    return field;
}

// Runs the same two frames through ComputeDenseFlow. The small-motion tests use it as their
// baseline.
Field SingleScaleField(const MotionScene& scene) {
    Field field;
    DenseFlowWorkspace workspace;
    ComputeDenseFlow(scene.previous, scene.current, field.x, field.y, workspace);
    return field;
}

// The readings are derived from the field's own planes, so figures for the field and for its
// readings come from one computation. TwoRegionsMovingApart passes its seam strip as the
// exclusion; every other caller leaves it empty.
SceneFigures Measure(const MotionScene& scene, const Field& field, const cv::Mat& exclusion = cv::Mat()) {
    return MeasureScene(scene, field.x, field.y, ReadingsOfField(field.x, field.y), exclusion);
}

// Function-local static, so it is built once on first use and shared by every test here that draws
// on the synthetic canvas.
const cv::Mat& SyntheticFrameCanvas() {
    static const cv::Mat canvas = SyntheticCanvas(cv::Size(760, 560), 7);
    return canvas;
}

// The yardstick itself: the previous frame sampled where the truth says each
// current pixel's content came from gives back the current frame.
TEST(MotionFieldAccuracy, TruthExplainsTheCurrentFrame) {
    // Mean absolute difference, in grey levels, between the current frame and the previous frame
    // resampled along the truth.
    constexpr double kMaxMeanGreyDifference = 1.0;  // levels; bilinear resampling of 8-bit frames
    const struct {
        const char* name;
        SourceMap motion;
    } cases[] = {
        {"(6.5, -3)", Translation(6.5, -3)},
        {"rotation", TurnAboutCentre(kFrame, 3)},
        {"zoom", ZoomAboutCentre(kFrame, kZoomScale)},
        {"halves", TwoHalves(kFrame, {6.5, 0}, {-4, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MotionScene scene = MakeScene(SyntheticFrameCanvas(), c.motion);
        // Converted to float because SampleBilinear reads the previous frame at fractional
        // positions. The current frame stays 8-bit and is read as uint8_t.
        cv::Mat previous;
        scene.previous.convertTo(previous, CV_32F);
        double differenceSum = 0;
        long counted = 0;
        // Only the interior is summed, leaving kJudgedBorder pixels out at each edge.
        for (int y = kJudgedBorder; y < kFrameHeight - kJudgedBorder; ++y) {
            for (int x = kJudgedBorder; x < kFrameWidth - kJudgedBorder; ++x) {
                // Pixels whose source falls outside the previous frame have nothing to sample, so
                // they are left out of both the sum and the count.
                if (!scene.cameFromInside.at<std::uint8_t>(y, x)) continue;
                // The truth is the displacement from previous to current, so a pixel's source is
                // its position minus the truth. With (6.5, -3), pixel (100, 50) samples the
                // previous frame at (93.5, 53).
                const float cameFrom = SampleBilinear(previous, x - scene.truthX.at<float>(y, x), y - scene.truthY.at<float>(y, x));
                differenceSum += std::abs(cameFrom - scene.current.at<std::uint8_t>(y, x));
                ++counted;
            }
        }
        EXPECT_LT(differenceSum / static_cast<double>(counted), kMaxMeanGreyDifference);
    }
}

// The canvas is held by pointer. Every caller points at a function-local static canvas, which
// outlives the call.
struct LargeMotionCase {
    std::string name;
    const cv::Mat* canvas;
    SourceMap motion;
    double maxError;
    double minDetection;
};

// Each case builds its scene, measures the multi-scale field, reports the figures, and then checks
// error, detection and whole-part agreement against that case's own limits.
void CheckLargeMotion(const std::vector<LargeMotionCase>& cases) {
    for (const LargeMotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MotionScene scene = MakeScene(*c.canvas, c.motion);
        const SceneFigures figures = Measure(scene, MotionField(scene));
        Report(c.name, figures);
        // A fatal assertion returns from this helper, so a case with too few textured pixels also
        // stops every case listed after it.
        ASSERT_GT(figures.judged.pixels, 10000) << "too few textured pixels to judge";
        EXPECT_LE(figures.judged.meanEndpointError, c.maxError);
        EXPECT_GE(figures.judged.detected, c.minDetection);
        // The whole-part check is skipped when MeasureScene judged no pixel for whole parts, so an
        // empty share is never compared.
        if (figures.judged.wholePartPixels > 0) EXPECT_GE(figures.judged.wholePart, kWholePartAgreement);
    }
}

TEST(MotionFieldAccuracy, LargeMotionOnTheRealPicture) {
    const cv::Mat& picture = RubberWhaleCanvas();
    CheckLargeMotion({
        {"rubberwhale (6.5, 0)", &picture, Translation(6.5, 0), kUpToSixPixelsError, kTranslationDetection},
        {"rubberwhale (10, 5)", &picture, Translation(10, 5), kUpToSixteenPixelsError, kTranslationDetection},
        {"rubberwhale (16.5, 0)", &picture, Translation(16.5, 0), kUpToSixteenPixelsError, kTranslationDetection},
        {"rubberwhale (18.5, 0)", &picture, Translation(18.5, 0), kEighteenPixelsError, kTranslationDetection},
        {"rubberwhale (-6.5, -3)", &picture, Translation(-6.5, -3), kUpToSixPixelsError, kTranslationDetection},
        {"rubberwhale rotation 1 deg", &picture, TurnAboutCentre(kFrame, kRotationDegrees), kRotationError,
         kWarpDetection},
        {"rubberwhale zoom 3 %", &picture, ZoomAboutCentre(kFrame, kZoomScale), kZoomError, kWarpDetection},
    });
}

// The fine knitted fabric at the picture's right edge aliases on the coarse
// levels: small motions over it must not be sent astray there.
TEST(MotionFieldAccuracy, SmallTranslationsOverFineRepeatingTexture) {
    // This reuses the large-motion helper but holds both shifts to the tightest (six-pixel) limit.
    const cv::Mat& picture = RubberWhaleCanvas();
    CheckLargeMotion({
        {"rubberwhale (2, 1)", &picture, Translation(2, 1), kUpToSixPixelsError, kTranslationDetection},
        {"rubberwhale (4, 2)", &picture, Translation(4, 2), kUpToSixPixelsError, kTranslationDetection},
    });
}

// The same limits on pictures the field was not tuned on.
TEST(MotionFieldAccuracy, LargeMotionOnOtherPictures) {
    // Under sanitizers only the rubberwhale cases run, which keeps that build shorter.
    if (kUnderSanitizers) GTEST_SKIP() << "the real picture's cases cover the sanitizer build";
    const cv::Mat& home = HomeCanvas();
    const cv::Mat& synthetic = SyntheticFrameCanvas();
    CheckLargeMotion({
        {"home (2, 1)", &home, Translation(2, 1), kUpToSixPixelsError, kTranslationDetection},
        {"home (6.5, 0)", &home, Translation(6.5, 0), kUpToSixPixelsError, kTranslationDetection},
        {"home (10, 5)", &home, Translation(10, 5), kUpToSixteenPixelsError, kTranslationDetection},
        {"home rotation 1 deg", &home, TurnAboutCentre(kFrame, kRotationDegrees), kRotationError, kWarpDetection},
        {"home zoom 3 %", &home, ZoomAboutCentre(kFrame, kZoomScale), kZoomError, kWarpDetection},
        {"synthetic (4, 2)", &synthetic, Translation(4, 2), kUpToSixPixelsError, kTranslationDetection},
        {"synthetic (16.5, 0)", &synthetic, Translation(16.5, 0), kUpToSixteenPixelsError, kTranslationDetection},
        {"synthetic (0, -18.5)", &synthetic, Translation(0, -18.5), kEighteenPixelsError, kTranslationDetection},
        {"synthetic rotation 1 deg", &synthetic, TurnAboutCentre(kFrame, kRotationDegrees), kRotationError,
         kWarpDetection},
    });
}

// The building's fine ornament moves more than a whole pixel of the coarsest
// level, in each direction along the axes.
TEST(MotionFieldAccuracy, EighteenPixelsOnAnotherPicture) {
    // All four cases shift by 18.5 px along a single axis, each in a different direction, and
    // share the 0.6 px limit.
    const cv::Mat& home = HomeCanvas();
    CheckLargeMotion({
        {"home (18.5, 0)", &home, Translation(18.5, 0), kEighteenPixelsError, kTranslationDetection},
        {"home (-18.5, 0)", &home, Translation(-18.5, 0), kEighteenPixelsError, kTranslationDetection},
        {"home (0, 18.5)", &home, Translation(0, 18.5), kEighteenPixelsError, kTranslationDetection},
        {"home (0, -18.5)", &home, Translation(0, -18.5), kEighteenPixelsError, kTranslationDetection},
    });
}

TEST(MotionFieldAccuracy, TwoRegionsMovingApart) {
    // Both the real and the synthetic canvas are cut into halves moving (6.5, 0) and (-4, 3).
    for (const cv::Mat* canvas : {&RubberWhaleCanvas(), &SyntheticFrameCanvas()}) {
        // Comparing addresses tells the two canvases apart, since each accessor returns the same
        // static object on every call.
        const bool real = canvas == &RubberWhaleCanvas();
        SCOPED_TRACE(real ? "rubberwhale" : "synthetic");
        const MotionScene scene = MakeScene(*canvas, TwoHalves(kFrame, {6.5, 0}, {-4, 3}));
        // Marks the seam strip with 1 so that MeasureScene can leave those pixels out.
        cv::Mat nearSeam(kFrame, CV_8U, cv::Scalar(0));
        nearSeam.colRange(kFrameWidth / 2 - kSeamMargin, kFrameWidth / 2 + kSeamMargin).setTo(1);
        const Field field = MotionField(scene);
        const SceneFigures figures = Measure(scene, field, nearSeam);
        Report(std::string(real ? "rubberwhale" : "synthetic") + " halves (6.5, 0) | (-4, 3), seam +-16 px out", figures);
        ASSERT_GT(figures.judged.pixels, 10000);
        EXPECT_LE(figures.judged.meanEndpointError, kTwoHalvesError);
        EXPECT_GE(figures.judged.detected, kTranslationDetection);
        // Unlike CheckLargeMotion, this asserts whole-part agreement whether or not any pixel was
        // judged for it.
        EXPECT_GE(figures.judged.wholePart, kWholePartAgreement);
    }
}

// dx and dy give a pure translation. Noise options are added inside CheckNoisyMotion.
struct NoisyCase {
    const char* name;
    const cv::Mat* canvas;
    double dx, dy;
};

void CheckNoisyMotion(const std::vector<NoisyCase>& cases) {
    for (const NoisyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only noise is set, on both frames. The default lighting is kept.
        FrameOptions noisy;
        noisy.noiseSigma = kNoiseSigma;
        noisy.noiseSeed = 11;
        const MotionScene scene = MakeScene(*c.canvas, Translation(c.dx, c.dy), noisy);
        const SceneFigures figures = Measure(scene, MotionField(scene));
        Report(c.name, figures);
        // Only the endpoint error is checked here; noisy cases have no detection or whole-part
        // limit.
        EXPECT_LE(figures.judged.meanEndpointError, kNoisyError);
    }
}

TEST(MotionFieldAccuracy, NoiseOnBothFrames) {
    CheckNoisyMotion({
        {"rubberwhale (6.5, 0) noisy", &RubberWhaleCanvas(), 6.5, 0},
        {"home (6.5, 0) noisy", &HomeCanvas(), 6.5, 0},
    });
}

// The same fine texture as above, with noise on both frames.
TEST(MotionFieldAccuracy, NoiseOnBothFramesOverFineRepeatingTexture) {
    CheckNoisyMotion({
        {"rubberwhale (2, 1) noisy", &RubberWhaleCanvas(), 2, 1},
        {"rubberwhale (4, 2) noisy", &RubberWhaleCanvas(), 4, 2},
    });
}

// Loaded at three times the picture's usual scale, for the full-HD frame.
const cv::Mat& RubberWhaleFullHdCanvas() {
    static const cv::Mat canvas = LoadGreyFloat("rubberwhale1.png", kRubberWhaleScale * 3);
    return canvas;
}

TEST(MotionFieldAccuracy, FullHdFortyPixels) {
    // This MakeScene overload takes an explicit frame size, here 1920x1080 instead of kFrame.
    const MotionScene scene = MakeScene(RubberWhaleFullHdCanvas(), kFullHd, Translation(40.5, 0));
    const SceneFigures figures = Measure(scene, MotionField(scene));
    Report("rubberwhale x3 1920x1080 (40.5, 0)", figures);
    ASSERT_GT(figures.judged.pixels, 10000);
    EXPECT_LE(figures.judged.meanEndpointError, kFullHdError);
    EXPECT_GE(figures.judged.detected, kTranslationDetection);
}

TEST(MotionFieldAccuracy, FullHdFortyPixelsOnSyntheticScene) {
    if (kUnderSanitizers) GTEST_SKIP() << "the real picture's case covers the sanitizer build";
    // The canvas is 120 columns and 60 rows larger than the frame. It is built on each run rather
    // than kept as a static.
    const MotionScene scene = MakeScene(SyntheticCanvas(cv::Size(2040, 1140), 5), kFullHd, Translation(-40.5, 0));
    const SceneFigures figures = Measure(scene, MotionField(scene));
    Report("synthetic 1920x1080 (-40.5, 0)", figures);
    ASSERT_GT(figures.judged.pixels, 10000);
    EXPECT_LE(figures.judged.meanEndpointError, kFullHdError);
    EXPECT_GE(figures.judged.detected, kTranslationDetection);
}

// Each case is measured twice on the same scene, once with the multi-scale field and once with the
// single-scale one. If the single-scale error is 0.05 px, the field may reach 0.055.
TEST(MotionFieldAccuracy, SmallMotionAtLeastAsPreciseAsTheSingleScaleField) {
    const struct {
        const char* name;
        const cv::Mat* canvas;
        double dx, dy;
    } cases[] = {
        {"rubberwhale (0.25, 0)", &RubberWhaleCanvas(), 0.25, 0},
        {"rubberwhale (0.5, 0.5)", &RubberWhaleCanvas(), 0.5, 0.5},
        {"rubberwhale (1, 0)", &RubberWhaleCanvas(), 1, 0},
        {"home (0.25, 0)", &HomeCanvas(), 0.25, 0},
        {"home (0.5, 0.5)", &HomeCanvas(), 0.5, 0.5},
        {"home (1, 0)", &HomeCanvas(), 1, 0},
        {"synthetic (0.5, 0.5)", &SyntheticFrameCanvas(), 0.5, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MotionScene scene = MakeScene(*c.canvas, Translation(c.dx, c.dy));
        const SceneFigures field = Measure(scene, MotionField(scene));
        const SceneFigures singleScale = Measure(scene, SingleScaleField(scene));
        // The report line carries the single-scale figures beside the field's, so a failure shows
        // both.
        Report(std::string(c.name) + " small | single scale: " + Describe(singleScale.judged), field);
        EXPECT_LE(field.judged.meanEndpointError, kSmallMotionErrorRatio * singleScale.judged.meanEndpointError);
    }
}

// LibraryTest is the fixture needed by ReadThroughHost.
class MotionFieldThroughHost : public LibraryTest {};

// Readings come from the host instead of a field, so MeasureScene gets empty x and y planes. Only
// detection and whole-part agreement are checked, and both cases use the lower warp detection
// limit.
TEST_F(MotionFieldThroughHost, LargeMotionReadsItsWholePart) {
    const struct {
        const char* name;
        SourceMap motion;
    } cases[] = {
        {"host rubberwhale (6.5, 0)", Translation(6.5, 0)},
        {"host rubberwhale rotation 1 deg", TurnAboutCentre(kFrame, kRotationDegrees)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MotionScene scene = MakeScene(RubberWhaleCanvas(), c.motion);
        cv::Mat readings;
        // ASSERT_NO_FATAL_FAILURE ends the test if the host read failed fatally, so empty readings
        // are never measured.
        ASSERT_NO_FATAL_FAILURE(ReadThroughHost(scene.previous, scene.current, readings));
        const SceneFigures figures = MeasureScene(scene, cv::Mat(), cv::Mat(), readings);
        Report(c.name, figures);
        EXPECT_GE(figures.judged.detected, kWarpDetection);
        EXPECT_GE(figures.judged.wholePart, kWholePartAgreement);
    }
}

// Under sanitizers this is skipped, leaving the in-process full-HD test to run the 40.5 px shift.
TEST_F(MotionFieldThroughHost, FullHdFortyPixelsDetected) {
    if (kUnderSanitizers) GTEST_SKIP() << "the internal full-HD case covers the sanitizer build";
    const MotionScene scene = MakeScene(RubberWhaleFullHdCanvas(), kFullHd, Translation(40.5, 0));
    cv::Mat readings;
    ASSERT_NO_FATAL_FAILURE(ReadThroughHost(scene.previous, scene.current, readings));
    const SceneFigures figures = MeasureScene(scene, cv::Mat(), cv::Mat(), readings);
    Report("host rubberwhale x3 1920x1080 (40.5, 0)", figures);
    EXPECT_GE(figures.judged.detected, kTranslationDetection);
    // Judged pixels are the textured ones on the noise-free current frame whose source lies inside
    // the previous frame.
    const cv::Mat judged = TexturedMask(scene.currentWithoutNoise) & scene.cameFromInside;
    // Readings of 39 to 41 bracket the true speed of 40.5. This share is only reported, never
    // asserted.
    const cv::Mat nearTruth = (readings >= 39) & (readings <= 41) & judged;
    Report("host rubberwhale x3 1920x1080 (40.5, 0): reading 39-41 on " +
           Percent(static_cast<double>(cv::countNonZero(nearTruth)) / cv::countNonZero(judged), 2) + " of judged pixels");
}

// Small motion as the host reads it: wrong whole parts no more often than the
// single-scale field would give.
TEST_F(MotionFieldThroughHost, SmallMotionReadsNoWorseThanTheSingleScaleField) {
    // Two sub-pixel shifts. For (0.5, 0.5) the true speed is about 0.71, so the correct whole part
    // is 0.
    for (const cv::Point2d shift : {cv::Point2d(0.5, 0.5), cv::Point2d(0.25, 0)}) {
        SCOPED_TRACE(shift);
        const MotionScene scene = MakeScene(RubberWhaleCanvas(), Translation(shift.x, shift.y));
        cv::Mat readings;
        ASSERT_NO_FATAL_FAILURE(ReadThroughHost(scene.previous, scene.current, readings));
        const SceneFigures host = MeasureScene(scene, cv::Mat(), cv::Mat(), readings);
        // The single-scale field runs on the same scene, and its readings serve as the baseline
        // share of wrong whole parts.
        const Field single = SingleScaleField(scene);
        const SceneFigures singleScale = MeasureScene(scene, single.x, single.y, ReadingsOfField(single.x, single.y));
        std::ostringstream name;
        name << "host rubberwhale " << shift << " wrong whole part " << Percent(1 - host.judged.wholePart)
             << " single scale " << Percent(1 - singleScale.judged.wholePart);
        Report(name.str());
        // If the single-scale field gets 2 % of whole parts wrong, the host may get up to 1.1 *
        // 0.02 + 0.001 = 2.3 % wrong.
        EXPECT_LE(1 - host.judged.wholePart,
                  kSmallMotionErrorRatio * (1 - singleScale.judged.wholePart) + kSmallMotionReadingSlack);
    }
}

}  // namespace
}  // namespace torvane::testing
