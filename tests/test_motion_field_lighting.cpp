// Still pictures read as still: identical frames give exactly no motion, sensor
// noise almost never reads as motion, and neither do exposure steps, gain
// changes, smooth ramps, flicker bands or a new JPEG encode of the same scene;
// and motion is measured through such changes of light.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "motion_pyramid.hpp"
#include "motion_scenes.hpp"

namespace torvane::testing {
namespace {

// Each still case puts noise of this sigma on both frames, with a different seed per draw.
constexpr double kNoiseSigma = 2;
// Share of pixels reading IsMotion >= 1 on two copies of a still picture with
// independent noise: a real picture (this share is N below) and a flat one.
constexpr double kStillNoiseRealShare = 0.002;
// The flat picture has no texture, so it is held to a limit twenty times tighter than the real
// pictures.
constexpr double kStillNoiseFlatShare = 0.0001;
// A lighting change on a still picture may add at most this to N.
constexpr double kLightingExtraShare = 0.001;
// Mean endpoint error of (2, 1) motion together with a +8 exposure step.
constexpr double kMotionWithLightingError = 0.2;

// JpegEncoded passes this as the quality for every encode.
constexpr int kJpegQuality = 75;
// StillNoiseShare tries seeds 1 to kNoiseSeeds and keeps the worst share among them.
constexpr int kNoiseSeeds = 3;  // independent noise pairs per still case

const cv::Size kFrame(kFrameWidth, kFrameHeight);

// Holds per-pixel horizontal (x) and vertical (y) motion planes from ComputeMotionField.
struct Field {
    cv::Mat x, y;
};

// A fresh workspace on each call, so no pyramid from one case is reused in the next.
Field MotionField(const cv::Mat& previous, const cv::Mat& current) {
    Field field;
    MotionFieldWorkspace workspace;
    ComputeMotionField(previous, current, field.x, field.y, workspace);
    return field;
}

// The share is taken over the field's own readings, the same way the host readings are measured.
double ShareOfFieldReadingMotion(const Field& field) { return ShareReadingMotion(ReadingsOfField(field.x, field.y)); }

// A constant grey of 128, 40 pixels larger than the frame in each direction. It is built once as a
// static.
const cv::Mat& FlatCanvas() {
    static const cv::Mat canvas(kFrameHeight + 40, kFrameWidth + 40, CV_32F, cv::Scalar(128));
    return canvas;
}

const cv::Mat& SyntheticStillCanvas() {
    static const cv::Mat canvas = SyntheticCanvas(cv::Size(700, 520), 3);
    return canvas;
}

// A zero translation means the two frames differ only in their noise and in whatever the lighting
// function changes. An empty lighting leaves both frames as the noise made them.
MotionScene StillScene(const cv::Mat& canvas, std::uint64_t seed, const Lighting& lighting = {}) {
    FrameOptions options;
    options.noiseSigma = kNoiseSigma;
    options.noiseSeed = seed;
    options.lighting = lighting;
    return MakeScene(canvas, Translation(0, 0), options);
}

// Encodes and decodes to 8-bit grey, so each frame carries its own compression artefacts.
cv::Mat JpegEncoded(const cv::Mat& grey) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", grey, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
    return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
}

// N: the share a still picture with noise alone reads as moving, worst of a few noise draws.
double StillNoiseShare(const cv::Mat& canvas) {
    // Starting at 0 and keeping the largest share makes N the worst of the draws, so lighting
    // limits built on it are not set by one lucky draw.
    double worst = 0;
    for (int seed = 1; seed <= kNoiseSeeds; ++seed) {
        const MotionScene scene = StillScene(canvas, static_cast<std::uint64_t>(seed));
        worst = std::max(worst, ShareOfFieldReadingMotion(MotionField(scene.previous, scene.current)));
    }
    return worst;
}

TEST(MotionFieldStill, IdenticalFramesGiveExactlyZero) {
    // Uniform noise over the full 0 to 255 range.
    cv::Mat noise(kFrame, CV_8U);
    cv::randu(noise, 0, 256);
    cv::Mat checkerboard(kFrame, CV_8U);
    for (int y = 0; y < kFrameHeight; ++y) {
        // The checkerboard has 3x3-pixel cells alternating between 250 and 5. Pixels (0..2, 0..2)
        // get 5, and (3, 0) gets 250 because (1 + 0) % 2 is 1.
        for (int x = 0; x < kFrameWidth; ++x) checkerboard.at<std::uint8_t>(y, x) = ((x / 3 + y / 3) % 2) ? 250 : 5;
    }
    const struct {
        const char* name;
        cv::Mat picture;
    } cases[] = {
        {"rubberwhale", StillScene(RubberWhaleCanvas(), 1).current},
        {"home", StillScene(HomeCanvas(), 1).current},
        {"synthetic", StillScene(SyntheticStillCanvas(), 1).current},
        {"flat", cv::Mat(kFrame, CV_8U, cv::Scalar(77))},
        {"uniform noise", noise},
        {"checkerboard", checkerboard},
    };
    // One workspace serves every case, so the second call for each picture can reuse the pyramid
    // just built from that same picture.
    MotionFieldWorkspace workspace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field field;
        ComputeMotionField(c.picture, c.picture, field.x, field.y, workspace);
        // Identical frames must give exactly zero, not merely small values, in both planes.
        EXPECT_EQ(cv::countNonZero(field.x), 0);
        EXPECT_EQ(cv::countNonZero(field.y), 0);
        // Again with the previous picture's pyramid kept from the last call.
        ComputeMotionField(c.picture, c.picture, field.x, field.y, workspace, 0, true);
        EXPECT_EQ(cv::countNonZero(field.x), 0);
        EXPECT_EQ(cv::countNonZero(field.y), 0);
    }
}

TEST(MotionFieldStill, NoiseAloneIsAlmostNeverMotion) {
    const struct {
        const char* name;
        const cv::Mat* canvas;
        double maxShare;
    } cases[] = {
        {"rubberwhale", &RubberWhaleCanvas(), kStillNoiseRealShare},
        {"home", &HomeCanvas(), kStillNoiseRealShare},
        {"synthetic", &SyntheticStillCanvas(), kStillNoiseRealShare},
        {"flat", &FlatCanvas(), kStillNoiseFlatShare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double share = StillNoiseShare(*c.canvas);
        Report(std::string("still ") + c.name + " sigma 2 noise: IsMotion >= 1 on " + Percent(share) + " (worst of " +
               std::to_string(kNoiseSeeds) + ")");
        // Each canvas is checked against its own limit: the real and synthetic pictures against
        // the real-picture share, the flat canvas against the flat share.
        EXPECT_LE(share, c.maxShare);
    }
}

struct LightingCase {
    const char* name;
    Lighting lighting;
    // jpeg is false unless set; only the JPEG case sets it.
    bool jpeg = false;  // both frames re-encoded as JPEG after the noise
};

// Brightens only the current frame by a fixed number of levels; the previous frame is untouched.
Lighting Offset(double levels) {
    return [=](cv::Mat&, cv::Mat& current) { current += levels; };
}

// Scales the current frame by the gain and then adds the offset. With gain 1.05 and +8, a level of
// 100 becomes 113.
Lighting GainAndOffset(double gain, double levels) {
    return [=](cv::Mat&, cv::Mat& current) { current = current * gain + levels; };
}

// Adds levels * x / (cols - 1) to each column: 0 at the left edge, the full amount at the right
// edge, and about half in the middle.
Lighting HorizontalRamp(double levels) {
    return [=](cv::Mat&, cv::Mat& current) {
        for (int x = 0; x < current.cols; ++x) current.col(x) += levels * x / (current.cols - 1);
    };
}

// Bands of +-amplitude, a sine over `period` rows, moved down by `shift` rows in the second frame.
Lighting FlickerBands(double amplitude, double period, double shift) {
    // Both frames get bands. A 30-row shift on a 120-row period moves the current frame's bands a
    // quarter period down.
    return [=](cv::Mat& previous, cv::Mat& current) {
        for (int y = 0; y < current.rows; ++y) {
            previous.row(y) += amplitude * std::sin(2 * CV_PI * y / period);
            current.row(y) += amplitude * std::sin(2 * CV_PI * (y - shift) / period);
        }
    };
}

// Exposure steps: met on every picture.
std::vector<LightingCase> ExposureSteps() {
    // Three offsets, each twice the one before: +4, +8 and +16 levels.
    return {
        {"+4 levels", Offset(4)},
        {"+8 levels", Offset(8)},
        {"+16 levels", Offset(16)},
    };
}

// The JPEG case changes no light (empty Lighting) and relies only on the jpeg flag.
std::vector<LightingCase> OtherLightChanges() {
    return {
        {"gain 1.05", GainAndOffset(1.05, 0)},
        {"gain 1.10", GainAndOffset(1.10, 0)},
        {"gain 1.05 and +8", GainAndOffset(1.05, 8)},
        {"ramp 0 to +12 left to right", HorizontalRamp(12)},
        {"flicker bands +-4, period 120 rows, moved 30 rows", FlickerBands(4, 120, 30)},
        {"JPEG quality 75, two encodes", Lighting(), true},
    };
}

void CheckLightingOnStillPicture(const char* pictureName, const cv::Mat& canvas,
                                 const std::vector<LightingCase>& cases) {
    // N is measured on this picture first, so every lighting case is judged against the same
    // picture's noise alone.
    const double noiseShare = StillNoiseShare(canvas);
    Report(std::string(pictureName) + " N (sigma 2 noise alone) " + Percent(noiseShare) + ", limit N + " +
           Percent(kLightingExtraShare, 1));
    for (const LightingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Seed 21 lies outside the seeds 1 to 3 used for N, so the lighting case draws different
        // noise from the one N was taken on.
        MotionScene scene = StillScene(canvas, 21, c.lighting);
        // The encode happens after noise and lighting are applied, and to both frames, so each
        // frame carries separate artefacts.
        if (c.jpeg) {
            scene.previous = JpegEncoded(scene.previous);
            scene.current = JpegEncoded(scene.current);
        }
        const double share = ShareOfFieldReadingMotion(MotionField(scene.previous, scene.current));
        Report(std::string(pictureName) + " still, " + c.name + ": IsMotion >= 1 on " + Percent(share));
        // With N at 0.1 %, a lighting case may read motion on up to 0.2 % of pixels.
        EXPECT_LE(share, noiseShare + kLightingExtraShare);
    }
}

TEST(MotionFieldLighting, ExposureStepsOnTheRealPictureAreNotMotion) {
    CheckLightingOnStillPicture("rubberwhale", RubberWhaleCanvas(), ExposureSteps());
}

TEST(MotionFieldLighting, ExposureStepsOnAnotherPictureAreNotMotion) {
    if (kUnderSanitizers) GTEST_SKIP() << "the real picture's cases cover the sanitizer build";
    CheckLightingOnStillPicture("home", HomeCanvas(), ExposureSteps());
}

TEST(MotionFieldLighting, OtherChangesOfLightAreNotMotion) {
    CheckLightingOnStillPicture("rubberwhale", RubberWhaleCanvas(), OtherLightChanges());
    CheckLightingOnStillPicture("home", HomeCanvas(), OtherLightChanges());
}

// (2, 1) motion of the whole picture, measured through each change of light.
void CheckMotionThroughLighting(const char* pictureName, const cv::Mat& canvas,
                                const std::vector<LightingCase>& cases) {
    for (const LightingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the lighting is set, so these scenes carry no added noise.
        FrameOptions options;
        options.lighting = c.lighting;
        const MotionScene scene = MakeScene(canvas, Translation(2, 1), options);
        const Field field = MotionField(scene.previous, scene.current);
        const SceneFigures figures = MeasureScene(scene, field.x, field.y, ReadingsOfField(field.x, field.y));
        Report(std::string(pictureName) + " (2, 1) and " + c.name, figures);
        EXPECT_LE(figures.judged.meanEndpointError, kMotionWithLightingError);
    }
}

// A single +8 offset, matching the step named in kMotionWithLightingError.
std::vector<LightingCase> ExposureStep() { return {{"+8 levels", Offset(8)}}; }

TEST(MotionFieldLighting, MotionMeasuredThroughAnExposureStep) {
    CheckMotionThroughLighting("home", HomeCanvas(), ExposureStep());
}

TEST(MotionFieldLighting, MotionMeasuredThroughAnExposureStepOverFineTexture) {
    CheckMotionThroughLighting("rubberwhale", RubberWhaleCanvas(), ExposureStep());
}

// The row and column profiles take out bands and ramps, not the motion.
std::vector<LightingCase> LightChangesUnderMotion() {
    // Gain, ramp and flicker bands from OtherLightChanges, leaving out the combined
    // gain-and-offset case and the JPEG case.
    return {
        {"gain 1.10", GainAndOffset(1.10, 0)},
        {"ramp 0 to +12 left to right", HorizontalRamp(12)},
        {"flicker bands +-4, period 120 rows, moved 30 rows", FlickerBands(4, 120, 30)},
    };
}

TEST(MotionFieldLighting, MotionMeasuredThroughOtherChangesOfLight) {
    CheckMotionThroughLighting("rubberwhale", RubberWhaleCanvas(), LightChangesUnderMotion());
}

TEST(MotionFieldLighting, MotionMeasuredThroughOtherChangesOfLightOnAnotherPicture) {
    if (kUnderSanitizers) GTEST_SKIP() << "the real picture's cases cover the sanitizer build";
    CheckMotionThroughLighting("home", HomeCanvas(), LightChangesUnderMotion());
}

// LibraryTest is the fixture needed by ReadThroughHost.
class MotionFieldStillThroughHost : public LibraryTest {};

TEST_F(MotionFieldStillThroughHost, StillPicturesReadStill) {
    const MotionScene still = StillScene(RubberWhaleCanvas(), 5);
    cv::Mat readings;
    // The current frame is passed as both frames, so any non-zero reading counts as a failure.
    ASSERT_NO_FATAL_FAILURE(ReadThroughHost(still.current, still.current, readings));
    EXPECT_EQ(cv::countNonZero(readings), 0) << "identical frames";

    ASSERT_NO_FATAL_FAILURE(ReadThroughHost(still.previous, still.current, readings));
    // This is a single noise draw (seed 5), not the worst of several.
    const double noiseShare = ShareReadingMotion(readings);
    Report("host rubberwhale still, sigma 2 noise: IsMotion >= 1 on " + Percent(noiseShare));
    EXPECT_LE(noiseShare, kStillNoiseRealShare);

    // The same seed 5 as above, so this case differs from the noise case only by the +8 step on
    // the current frame.
    const MotionScene brighter = StillScene(RubberWhaleCanvas(), 5, Offset(8));
    ASSERT_NO_FATAL_FAILURE(ReadThroughHost(brighter.previous, brighter.current, readings));
    const double lightingShare = ShareReadingMotion(readings);
    Report("host rubberwhale still, +8 levels: IsMotion >= 1 on " + Percent(lightingShare));
    // The host's lighting share is bounded by its own noise share just measured, plus the allowed
    // extra.
    EXPECT_LE(lightingShare, noiseShare + kLightingExtraShare);
}

}  // namespace
}  // namespace torvane::testing
