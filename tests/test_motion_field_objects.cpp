// Objects moving over a still picture, as a hand over a room: the object reads
// its speed, the background around it reads still, and the band of wrong
// answers at the object's outline stays narrow.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>
#include <string>

#include "library_fixture.hpp"
#include "motion_outline.hpp"
#include "motion_pyramid.hpp"
#include "motion_scenes.hpp"
#include "window_solve.hpp"

namespace torvane::testing {
namespace {

// A textured 160x160 patch: IsMotion within 1 of the truth more than 8 px inside its edge.
constexpr double kPatchWithinOneShare = 0.9;
constexpr float kPatchInsideMargin = 8;
// The still background: reading motion more than 8 px from the patch, and in the band 2-8 px from it.
constexpr double kFarBackgroundShare = 0.002;
constexpr double kNearBackgroundShare = 0.1;
constexpr float kNearBandFrom = 2, kNearBandTo = 8;
// A 48x48 patch: detected more than 4 px inside its edge.
constexpr double kSmallPatchDetection = 0.9;
constexpr float kSmallPatchInsideMargin = 4;
// A patch blurred along its motion: detected more than 8 px inside its edge.
constexpr double kBlurredPatchDetection = 0.9;
constexpr int kMotionBlurLength = 5;
// A smoothly shaded disc: detected on the ring 1-4 px inside its outline.
constexpr double kDiscRingDetection = 0.9;
constexpr float kDiscRingFrom = 1, kDiscRingTo = 4;
constexpr int kDiscDiameter = 120;
// The band of wrong answers at an outline ends where a 1 px ring has fewer wrong than this.
constexpr double kBandWrongShare = 0.1;
// Straight high-contrast edges drifting (0.32, 0.24) px per frame beside a
// moving patch: pixels within 2 px of the edges reading motion.
constexpr double kDriftingEdgeShare = 0.0025;

struct Field {
    cv::Mat x, y;
};

cv::Mat Readings(const ObjectScene& scene) {
    Field field;
    MotionFieldWorkspace workspace;
    ComputeMotionField(scene.frames.previous, scene.frames.current, field.x, field.y, workspace);
    return ReadingsOfField(field.x, field.y);
}

double TrueWholePart(const ObjectScene& scene) { return std::floor(std::hypot(scene.motion.x, scene.motion.y)); }

// Share of `region` where `yes` holds (both 8-bit masks).
double ShareOf(const cv::Mat& yes, const cv::Mat& region) {
    const int pixels = cv::countNonZero(region);
    return pixels ? static_cast<double>(cv::countNonZero(yes & region)) / pixels : 0.0;
}

cv::Mat Between(const cv::Mat& distance, float from, float to) { return (distance >= from) & (distance <= to); }

cv::Mat WithinOneOfTruth(const ObjectScene& scene, const cv::Mat& readings) {
    cv::Mat difference;
    cv::absdiff(readings, TrueWholePart(scene), difference);
    return difference <= 1;
}

// Width of the band of wrong answers: the farthest 1 px ring from the outline
// (inside or outside) where more than kBandWrongShare of the ring is wrong.
int BandWidth(const cv::Mat& distance, const cv::Mat& wrong, std::string& ringShares) {
    int width = 0;
    std::ostringstream text;
    for (int ring = 1; ring <= 30; ++ring) {
        const cv::Mat inRing = (distance > ring - 1) & (distance <= ring);
        const int pixels = cv::countNonZero(inRing);
        if (pixels == 0) break;
        const double share = static_cast<double>(cv::countNonZero(inRing & wrong)) / pixels;
        if (share > kBandWrongShare) width = ring;
        if (ring <= 12) text << (ring > 1 ? " " : "") << static_cast<int>(std::lround(100 * share));
    }
    ringShares = text.str();
    return width;
}

void ReportBands(const std::string& name, const ObjectScene& scene, const cv::Mat& readings) {
    std::string insideRings, outsideRings;
    const cv::Mat wrongInside = ~WithinOneOfTruth(scene, readings);
    const int inside = BandWidth(scene.insideDistance, wrongInside, insideRings);
    const int outside = BandWidth(scene.outsideDistance, readings >= 1, outsideRings);
    Report(name + " wrong band: inside " + std::to_string(inside) + " px (ring %: " + insideRings + "), outside " +
           std::to_string(outside) + " px (ring %: " + outsideRings + ")");
}

// Synthetic texture for the moving patches, of its own, unlike the background.
cv::Mat PatchTexture(int side, std::uint64_t seed) { return SyntheticCanvas(cv::Size(side, side), seed); }

cv::Mat FullCoverage(int side) { return cv::Mat(side, side, CV_32F, cv::Scalar(1)); }

struct PatchCase {
    const char* name;
    const cv::Mat* background;
    cv::Mat texture;
    cv::Point motion;
};

// checkNearBand: whether the band 2-8 px outside the patch is held to its limit
// (the host case checks the patch and the far background only).
void CheckTexturedPatch(const PatchCase& c, const cv::Mat& readings, const ObjectScene& scene,
                        bool checkNearBand = false) {
    const cv::Mat deepInside = scene.insideDistance > kPatchInsideMargin;
    const cv::Mat farOutside = scene.outsideDistance > kNearBandTo;
    const cv::Mat nearOutside = Between(scene.outsideDistance, kNearBandFrom, kNearBandTo);
    const double withinOne = ShareOf(WithinOneOfTruth(scene, readings), deepInside);
    const double far = ShareReadingMotion(readings, farOutside);
    const double near = ShareReadingMotion(readings, nearOutside);
    Report(std::string(c.name) + ": patch within 1 " + Percent(withinOne, 2) + ", background >8 px " + Percent(far) +
           ", band 2-8 px " + Percent(near, 2));
    ReportBands(c.name, scene, readings);
    EXPECT_GE(withinOne, kPatchWithinOneShare);
    EXPECT_LE(far, kFarBackgroundShare);
    if (checkNearBand) EXPECT_LE(near, kNearBackgroundShare);
}

void CheckTexturedPatches(bool checkNearBand) {
    const cv::Point start(200, 150);
    const PatchCase cases[] = {
        {"patch 160 (8, 0) over rubberwhale", &RubberWhaleCanvas(), PatchTexture(160, 31), {8, 0}},
        {"patch 160 (3, 2) over rubberwhale", &RubberWhaleCanvas(), PatchTexture(160, 31), {3, 2}},
        {"patch 160 (-8, 0) over home", &HomeCanvas(), PatchTexture(160, 32), {-8, 0}},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectScene scene = MakeObjectScene(*c.background, c.texture, FullCoverage(160), start, c.motion);
        CheckTexturedPatch(c, Readings(scene), scene, checkNearBand);
    }
}

TEST(MotionFieldObjects, TexturedPatchOverStillPicture) { CheckTexturedPatches(false); }
TEST(MotionFieldObjects, TexturedPatchLeavesTheBandRoundItStill) { CheckTexturedPatches(true); }

TEST(MotionFieldObjects, SmallPatchIsDetected) {
    const ObjectScene scene =
        MakeObjectScene(RubberWhaleCanvas(), PatchTexture(48, 33), FullCoverage(48), {300, 220}, {8, 0});
    const cv::Mat readings = Readings(scene);
    const double detected = ShareReadingMotion(readings, scene.insideDistance > kSmallPatchInsideMargin);
    Report("patch 48 (8, 0) over rubberwhale: detected " + Percent(detected, 2) + " more than 4 px inside");
    ReportBands("patch 48 (8, 0)", scene, readings);
    EXPECT_GE(detected, kSmallPatchDetection);
}

TEST(MotionFieldObjects, BlurredPatchIsDetected) {
    cv::Mat blurred;
    cv::blur(PatchTexture(160, 31), blurred, cv::Size(kMotionBlurLength, 1), cv::Point(-1, -1), cv::BORDER_REFLECT);
    const ObjectScene scene = MakeObjectScene(RubberWhaleCanvas(), blurred, FullCoverage(160), {200, 150}, {8, 0});
    const cv::Mat readings = Readings(scene);
    const double detected = ShareReadingMotion(readings, scene.insideDistance > kPatchInsideMargin);
    Report("patch 160 blurred 5 px (8, 0): detected " + Percent(detected, 2) + " more than 8 px inside");
    ReportBands("patch 160 blurred", scene, readings);
    EXPECT_GE(detected, kBlurredPatchDetection);
}

void CheckShadedDisc(const std::string& name, const cv::Mat& background) {
    cv::Mat disc, coverage;
    ShadedDisc(kDiscDiameter, disc, coverage);
    const ObjectScene scene = MakeObjectScene(background, disc, coverage, {250, 170}, {6, 0});
    const cv::Mat readings = Readings(scene);
    const double ring = ShareReadingMotion(readings, Between(scene.insideDistance, kDiscRingFrom, kDiscRingTo));
    const cv::Mat inner = scene.insideDistance > kDiscRingTo;
    const double innerDetected = ShareReadingMotion(readings, inner);
    const double innerWithinOne = ShareOf(WithinOneOfTruth(scene, readings), inner);
    const double far = ShareReadingMotion(readings, scene.outsideDistance > kNearBandTo);
    Report("disc 120 (6, 0) over " + name + ": ring 1-4 px detected " + Percent(ring, 2) + "; inside >4 px: detected " +
           Percent(innerDetected, 2) + ", within 1 " + Percent(innerWithinOne, 2) + ", mean reading " +
           std::to_string(cv::mean(readings, inner)[0]) + "; background >8 px " + Percent(far));
    ReportBands("disc 120 over " + name, scene, readings);
    EXPECT_GE(ring, kDiscRingDetection);
}

TEST(MotionFieldObjects, ShadedDiscIsDetectedAtItsOutline) {
    const struct {
        const char* name;
        const cv::Mat* background;
    } cases[] = {{"rubberwhale", &RubberWhaleCanvas()}, {"home", &HomeCanvas()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckShadedDisc(c.name, *c.background);
    }
}

// The outline checks after the finest level's solve only ever stop a motion:
// every answer of the field is the solve's own or exactly 0 where the solve
// found motion. The solve is run again on the finest level's inputs, which the
// workspace keeps from the call.
TEST(MotionFieldObjects, OutlineChecksOnlyStopMotionTheSolveFound) {
    cv::Mat disc, coverage;
    ShadedDisc(kDiscDiameter, disc, coverage);
    const struct {
        const char* name;
        MotionScene frames;
    } cases[] = {
        {"patch (8, 0) over rubberwhale",
         MakeObjectScene(RubberWhaleCanvas(), PatchTexture(160, 31), FullCoverage(160), {200, 150}, {8, 0}).frames},
        {"patch (-8, 0) over home",
         MakeObjectScene(HomeCanvas(), PatchTexture(160, 32), FullCoverage(160), {200, 150}, {-8, 0}).frames},
        {"shaded disc (6, 0) over rubberwhale",
         MakeObjectScene(RubberWhaleCanvas(), disc, coverage, {250, 170}, {6, 0}).frames},
        {"rubberwhale moving (6.5, 0)", MakeScene(RubberWhaleCanvas(), Translation(6.5, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field field;
        MotionFieldWorkspace workspace;
        ComputeMotionField(c.frames.previous, c.frames.current, field.x, field.y, workspace);
        // The pyramids exchanged roles at the end of the call: the current picture is now the previous one.
        const LevelInputs inputs{&workspace.previous.levels[0], &workspace.warpedPrevious[0],
                                 &workspace.correctedPrevious, &workspace.startX[0], &workspace.startY[0]};
        Field solved, checked;
        WindowResiduals residuals;
        WindowSolveWorkspace solveWorkspace;
        SolveLevel(inputs, solved.x, solved.y, solveWorkspace, workspace.useWideSimd, &residuals);
        checked.x = solved.x.clone();
        checked.y = solved.y.clone();
        OutlineWorkspace outline;
        ClearOutlineMotion({inputs.templateGray, inputs.warped, inputs.stillWarped, &residuals}, checked.x, checked.y,
                           outline);
        EXPECT_EQ(cv::norm(checked.x, field.x, cv::NORM_INF) + cv::norm(checked.y, field.y, cv::NORM_INF), 0.0)
            << "the field is the solve's answer after the checks";
        const cv::Mat solveMoves = (solved.x != 0) | (solved.y != 0);
        const cv::Mat kept = (checked.x == solved.x) & (checked.y == solved.y);
        const cv::Mat stopped = (checked.x == 0) & (checked.y == 0) & solveMoves;
        EXPECT_EQ(cv::countNonZero(~(kept | stopped)), 0) << "answers other than the solve's or a stop";
        Report(std::string("outline checks, ") + c.name + ": stopped " +
               Percent(static_cast<double>(cv::countNonZero(stopped & ~kept)) / static_cast<double>(solveMoves.total())) +
               " of pixels");
    }
}

class MotionFieldObjectsThroughHost : public LibraryTest {};

TEST_F(MotionFieldObjectsThroughHost, TexturedPatchOverStillPicture) {
    const PatchCase c{"host patch 160 (8, 0) over rubberwhale", &RubberWhaleCanvas(), PatchTexture(160, 31), {8, 0}};
    const ObjectScene scene = MakeObjectScene(*c.background, c.texture, FullCoverage(160), {200, 150}, c.motion);
    cv::Mat readings;
    ASSERT_NO_FATAL_FAILURE(ReadThroughHost(scene.frames.previous, scene.frames.current, readings));
    CheckTexturedPatch(c, readings, scene);
}

// A room seen by a camera that is not quite still: a faint grain under light
// and dark blocks whose straight edges are as sharp as a lens leaves them, and
// the outline of every block (2 px either side of its edge) in `outlines`.
cv::Mat BlocksPicture(cv::Size size, std::uint64_t seed, cv::Mat& outlines) {
    cv::RNG rng(seed);
    cv::Mat grain(size, CV_32F);
    rng.fill(grain, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(grain, grain, cv::Size(0, 0), 2.4);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grain, mean, deviation);
    cv::Mat picture = 120.0 + (grain - mean[0]) * (16.0 / deviation[0]);
    outlines = cv::Mat(size, CV_8U, cv::Scalar(0));
    for (int i = 0; i < size.area() / 3000; ++i) {
        const cv::Rect block(rng.uniform(0, size.width - 22), rng.uniform(0, size.height - 22), rng.uniform(8, 22),
                             rng.uniform(8, 22));
        picture(block).setTo(rng.uniform(0, 2) ? 215.0 : 45.0);
        cv::rectangle(outlines, block, cv::Scalar(1), 5);
    }
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 0.7);
    return picture;
}

// The blocks drifting by a fraction of a pixel per frame beside a textured
// patch moving (8, 0), over several sub-pixel phases. Each frame is resampled
// from the picture with cubic interpolation, as a camera sees a moving scene,
// not with the bilinear interpolation of the field's own warp; where the
// blocks' straight edges meet the warp's interpolation error, the field must
// not read a shift along the edge. The background round the patch is left out.
TEST_F(MotionFieldObjectsThroughHost, StraightEdgesDriftingBesideAMovingPatchReadStill) {
    const cv::Size frame(kFrameWidth, kFrameHeight);
    constexpr int kMargin = 16;  // of the picture round the frame, for the drift
    cv::Mat outlines;
    const cv::Mat picture = BlocksPicture(frame + cv::Size(2 * kMargin, 2 * kMargin), 7, outlines);
    const cv::Mat patch = PatchTexture(120, 34);
    const cv::Point2d drift(0.32, 0.24);
    const cv::Point patchStart(60, 180), patchMotion(8, 0);
    cv::Mat edges(frame, CV_8U, cv::Scalar(0)), edgesMoving(frame, CV_8U, cv::Scalar(0));
    long background = 0, backgroundMoving = 0;
    for (int pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE(pair);
        // Frame n shows the picture at x + kMargin - n * drift.
        const auto lookup = [&](int n) {
            return cv::Matx23d(1, 0, kMargin - n * drift.x, 0, 1, kMargin - n * drift.y);
        };
        cv::Mat frames[2];
        for (int n = 0; n < 2; ++n) {
            cv::Mat light;
            cv::warpAffine(picture, light, lookup(pair + n), frame, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
            patch.copyTo(light(cv::Rect(patchStart + (pair + n) * patchMotion, patch.size())));
            light.convertTo(frames[n], CV_8U);
        }
        cv::Mat readings;
        ASSERT_NO_FATAL_FAILURE(ReadThroughHost(frames[0], frames[1], readings));
        cv::Mat judged(frame, CV_8U, cv::Scalar(0));
        judged(cv::Rect(kJudgedBorder, kJudgedBorder, frame.width - 2 * kJudgedBorder, frame.height - 2 * kJudgedBorder))
            .setTo(1);
        const cv::Rect swept(patchStart + pair * patchMotion, patch.size() + cv::Size(patchMotion.x, patchMotion.y));
        judged(cv::Rect(swept.tl() - cv::Point(32, 32), swept.br() + cv::Point(32, 32)) & cv::Rect(cv::Point(), frame))
            .setTo(0);
        cv::Mat outlinesNow;
        cv::warpAffine(outlines, outlinesNow, lookup(pair + 1), frame, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
        const cv::Mat moving = readings >= 1;
        edges += judged & outlinesNow;
        edgesMoving += judged & outlinesNow & moving;
        background += cv::countNonZero(judged);
        backgroundMoving += cv::countNonZero(judged & moving);
    }
    const double edgeShare = static_cast<double>(cv::sum(edgesMoving)[0]) / cv::sum(edges)[0];
    Report("blocks drifting (0.32, 0.24) beside patch (8, 0): edges reading motion " + Percent(edgeShare) +
           ", whole background " + Percent(static_cast<double>(backgroundMoving) / background));
    EXPECT_LE(edgeShare, kDriftingEdgeShare);
}

}  // namespace
}  // namespace torvane::testing
