// Each optimised stage of the motion field against its plain reference: the
// pyramid halving against the imaging library's pyrDown, the warp and the
// level solve against their per-pixel versions. Integer stages and the float
// stages (which run the same IEEE operations in the same order) agree bit for bit.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "motion_pyramid.hpp"
#include "motion_warp.hpp"
#include "window_solve.hpp"

namespace torvane {
namespace {

bool BitIdentical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

cv::Mat RandomGrey(cv::Size size, std::uint64_t seed, double blur) {
    cv::RNG rng(seed);
    cv::Mat noise(size, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    if (blur > 0) cv::GaussianBlur(noise, noise, cv::Size(0, 0), blur, 0, cv::BORDER_REPLICATE);
    return noise;
}

// Bands 5 px wide, across in the upper half and down in the lower one, under a
// faint grain: straight edges whose windows are far stronger across the edge
// than along it, where the finest level weighs its full solve against normal flow.
cv::Mat StraightEdges(cv::Size size, std::uint64_t seed) {
    const cv::Mat grain = RandomGrey(size, seed, 1.2);
    cv::Mat edges(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const int band = (y < size.height / 2 ? y : x) / 5;
            edges.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>((band % 2 ? 200 : 50) + (grain.at<std::uint8_t>(y, x) - 128) / 6);
        }
    }
    return edges;
}

// Starts of every kind: zero runs (the still path), sub-pixel and multi-pixel
// moves, samples past every border, and NaN.
void RandomStarts(cv::Size size, std::uint64_t seed, cv::Mat& startX, cv::Mat& startY) {
    cv::RNG rng(seed);
    startX.create(size, CV_32FC1);
    startY.create(size, CV_32FC1);
    rng.fill(startX, cv::RNG::UNIFORM, -12.0, 12.0);
    rng.fill(startY, cv::RNG::UNIFORM, -12.0, 12.0);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            if ((x / 8 + y) % 3 == 0) startX.at<float>(y, x) = startY.at<float>(y, x) = 0.0f;
        }
    }
    startX.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
}

// Starts still over stretches of any length and alignment, moving between
// them, with a negative zero among the still ones.
void StillStretches(cv::Size size, std::uint64_t seed, cv::Mat& startX, cv::Mat& startY) {
    RandomStarts(size, seed, startX, startY);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            if (((x + 5 * y) / (13 + y % 11)) % 2 == 0) startX.at<float>(y, x) = startY.at<float>(y, x) = 0.0f;
        }
        // One moving component breaks a still stretch: the other is zero.
        startY.at<float>(y, (3 * y) % size.width) = 0.5f;
        startX.at<float>(y, (7 * y + 3) % size.width) = -0.25f;
    }
    startY.at<float>(size.height / 2, 0) = -0.0f;
    startX.at<float>(size.height / 2, 0) = 0.0f;
}

// 45 columns: AVX2 blocks, then a 128-bit block, then single columns.
const cv::Size kSizes[] = {{1, 1}, {2, 3}, {7, 5}, {33, 17}, {45, 37}, {64, 48}, {161, 121}};

TEST(MotionStages, HalvingMatchesPyrDown) {
    std::vector<std::uint16_t> scratch;
    for (const cv::Size size : kSizes) {
        // Random grey, then white and a black-and-white checkerboard, whose sums reach the 16-bit range's top.
        cv::Mat checkerboard(size, CV_8UC1);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) checkerboard.at<std::uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
        }
        for (const cv::Mat& picture :
             {RandomGrey(size, 3, 0.0), cv::Mat(size, CV_8UC1, cv::Scalar(255)), checkerboard}) {
            cv::Mat ours, theirs;
            HalvePicture(picture, ours, scratch);
            cv::pyrDown(picture, theirs);
            EXPECT_TRUE(BitIdentical(ours, theirs)) << size;
        }
    }
}

// Row and column offsets of a picture's size, as the brightness profiles give.
std::vector<float> RandomProfile(int size, std::uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<float> profile(static_cast<std::size_t>(size));
    for (float& value : profile) value = rng.uniform(-16.0f, 16.0f);
    return profile;
}

TEST(MotionStages, WarpMatchesReference) {
    for (const cv::Size size : kSizes) {
        const cv::Mat image = RandomGrey(size, 6, 1.0);
        // The wide path needs room after the picture's last pixel, as pyramid levels have.
        cv::Mat previous = cv::Mat(size.height, size.width + 4, CV_8UC1)(cv::Rect(cv::Point(), size));
        RandomGrey(size, 5, 1.0).copyTo(previous);
        const std::vector<float> rows = RandomProfile(size.height, 8), columns = RandomProfile(size.width, 9);
        const BrightnessFit fits[] = {{1.0f, 0.0f},
                                      {1.07f, -6.5f},
                                      {2.0f, 40.0f},
                                      {0.5f, -200.0f},
                                      {1.07f, -6.5f, rows.data(), nullptr},
                                      {1.07f, -6.5f, nullptr, columns.data()},
                                      {0.93f, 3.25f, rows.data(), columns.data()}};
        for (const auto fillStarts : {RandomStarts, StillStretches}) {
            cv::Mat startX, startY, fast, reference, corrected;
            fillStarts(size, 7, startX, startY);
            for (const BrightnessFit& fit : fits) {
                const char* profiles = fit.rowOffsets ? (fit.columnOffsets ? " rows, columns" : " rows")
                                                      : (fit.columnOffsets ? " columns" : "");
                WarpPreviousReference(previous, image, startX, startY, fit, reference);
                for (const bool wide : {false, true}) {
                    // Still runs corrected on the spot, then copied from the picture corrected beforehand.
                    CorrectPrevious(previous, fit, corrected, wide);
                    const cv::Mat* const copiedFrom[] = {nullptr, &corrected};
                    for (const cv::Mat* correctedPrevious : copiedFrom) {
                        WarpPrevious(previous, image, startX, startY, fit, fast, wide, correctedPrevious);
                        EXPECT_TRUE(BitIdentical(fast, reference))
                            << size << " gain " << fit.gain << profiles << (wide ? " AVX2" : "")
                            << (fillStarts == StillStretches ? " still stretches" : "")
                            << (correctedPrevious ? " copied still runs" : "");
                    }
                }
            }
        }
    }
}

// Profiles measured on a picture of flat squares: bands and a ramp added to
// the second picture come back in their sum, and a square moving by more than
// its flat surroundings can hide adds nothing.
TEST(MotionStages, BrightnessProfilesFollowBandsAndRampsButNotMovingEdges) {
    const cv::Size size(160, 120);
    const auto squares = [&](int shift) {
        cv::Mat picture(size, CV_32F, cv::Scalar(90));
        for (int y = 10; y < size.height; y += 40) {
            for (int x = 10; x < size.width; x += 40) {
                picture(cv::Rect(x + shift, y, 20, 20)).setTo(90 + 3 * (x + y) % 100);
            }
        }
        return picture;
    };
    const auto bands = [](int y, int) { return 4.0 * std::sin(2 * CV_PI * y / 30); };
    const auto ramp = [&](int, int x) { return 12.0 * x / (size.width - 1) - 6.0; };
    const auto none = [](int, int) { return 0.0; };
    const struct {
        const char* name;
        int shift;
        std::function<double(int, int)> light;
    } cases[] = {
        {"identical", 0, none},
        {"bands", 0, bands},
        {"ramp", 0, ramp},
        {"bands and ramp", 0, [&](int y, int x) { return bands(y, x) + ramp(y, x); }},
        {"squares moved 5 px", 5, none},
    };
    BrightnessProfileScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat current = squares(c.shift);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) current.at<float>(y, x) += static_cast<float>(c.light(y, x));
        }
        cv::Mat previousGray, currentGray;
        squares(0).convertTo(previousGray, CV_8U);
        current.convertTo(currentGray, CV_8U);
        std::vector<float> rows, columns;
        FitBrightnessProfiles(previousGray, currentGray, BrightnessFit{}, rows, columns, scratch);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(size.height));
        ASSERT_EQ(columns.size(), static_cast<std::size_t>(size.width));
        double worst = 0;
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                // Where the light was added to flat ground, the sum follows it to the rounding.
                if (previousGray.at<std::uint8_t>(y, x) != 90) continue;
                worst = std::max(worst, std::abs(rows[y] + columns[x] - c.light(y, x)));
            }
        }
        EXPECT_LE(worst, 0.75);
        if (c.name == std::string("identical")) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), 0.0f), size.height) << "identical pictures give exactly zero";
            EXPECT_EQ(std::count(columns.begin(), columns.end(), 0.0f), size.width);
        }
    }
}

// The picture with every pixel moved by -1, 0 or +1 grey level.
cv::Mat NearCopy(const cv::Mat& picture, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat shifts(picture.size(), CV_16SC1), wider, copy;
    rng.fill(shifts, cv::RNG::UNIFORM, -1, 2);
    picture.convertTo(wider, CV_16SC1);
    cv::Mat(wider + shifts).convertTo(copy, CV_8UC1);
    return copy;
}

TEST(MotionStages, LevelSolveMatchesReferenceOnBothSimdPaths) {
    WindowSolveWorkspace workspace;
    // Sizes up, then down again: narrower levels reuse the scratch of wider ones.
    std::vector<cv::Size> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.insert(sizes.end(), std::rbegin(kSizes) + 1, std::rend(kSizes));
    for (const cv::Size size : sizes) {
        const struct {
            const char* name;
            cv::Mat image;
        } templates[] = {{"random", RandomGrey(size, 11, 1.2)}, {"straight edges", StraightEdges(size, 11)}};
        for (const auto& picture : templates) {
            const cv::Mat& image = picture.image;
            cv::Mat startX, startY;
            RandomStarts(size, 12, startX, startY);
            // Zero the NaN: starts handed to the solve come from StartFromCoarser, which never keeps one.
            startX.at<float>(0, 0) = 0.0f;
            struct PreviousPictures {
                const char* name;
                cv::Mat warped, still;
            };
            PreviousPictures cases[2] = {{"unrelated", {}, {}}, {"near copies", {}, {}}};
            WarpPrevious(RandomGrey(size, 13, 1.2), image, startX, startY, BrightnessFit{}, cases[0].warped);
            CorrectPrevious(RandomGrey(size, 14, 1.2), BrightnessFit{}, cases[0].still);
            // Both residuals at the level of rounding, where the finest level's ties are decided.
            CorrectPrevious(NearCopy(image, 15), BrightnessFit{}, cases[1].warped);
            CorrectPrevious(NearCopy(image, 16), BrightnessFit{}, cases[1].still);
            for (const PreviousPictures& previous : cases) {
                for (const bool finest : {false, true}) {
                    const LevelInputs inputs{&image, &previous.warped, finest ? &previous.still : nullptr, &startX,
                                             &startY};
                    cv::Mat referenceX, referenceY;
                    WindowResiduals reference;
                    SolveLevelReference(inputs, referenceX, referenceY, &reference);
                    for (const bool wide : {false, true}) {
                        cv::Mat fastX, fastY;
                        WindowResiduals fast;
                        SolveLevel(inputs, fastX, fastY, workspace, wide, &fast);
                        const std::string where = std::string(", ") + picture.name + ", " + previous.name +
                                                  (finest ? ", finest" : ", coarser") + (wide ? ", AVX2" : ", baseline");
                        EXPECT_TRUE(BitIdentical(fastX, referenceX) && BitIdentical(fastY, referenceY)) << size << where;
                        if (finest) {
                            EXPECT_TRUE(BitIdentical(fast.moving, reference.moving) &&
                                        BitIdentical(fast.inPlace, reference.inPlace))
                                << size << where;
                        }
                    }
                }
            }
        }
    }
}

TEST(MotionStages, LevelStartsMatchReference) {
    LevelStartScratch scratch;  // one for every size, as a level keeps it across frames of other sizes
    for (const cv::Size coarseSize : kSizes) {
        // Coarse results of every kind: small values around the still cut, large ones, and not finite ones.
        cv::RNG rng(21);
        cv::Mat coarseX(coarseSize, CV_32FC1), coarseY(coarseSize, CV_32FC1);
        rng.fill(coarseX, cv::RNG::UNIFORM, -0.2, 0.2);
        rng.fill(coarseY, cv::RNG::NORMAL, 0.0, 0.1);
        for (int y = 0; y < coarseSize.height; ++y) {
            for (int x = 0; x < coarseSize.width; ++x) {
                if ((x + 2 * y) % 7 == 0) coarseX.at<float>(y, x) = rng.uniform(-40.0f, 40.0f);
            }
        }
        coarseY.at<float>(coarseSize.height - 1, coarseSize.width / 2) = std::numeric_limits<float>::quiet_NaN();
        coarseX.at<float>(0, coarseSize.width - 1) = std::numeric_limits<float>::infinity();
        // The same with bands of rows that are exactly still (zeros of either
        // sign), as most of a usual picture is, broken here and there by one
        // value: small, in one component, or not a number.
        cv::Mat bandedX = coarseX.clone(), bandedY = coarseY.clone();
        for (int y = 0; y < coarseSize.height; ++y) {
            if ((y / 4) % 3 == 0) continue;
            bandedX.row(y).setTo((y % 2) ? -0.0f : 0.0f);
            bandedY.row(y).setTo(0.0f);
            const int x = (5 * y) % coarseSize.width;
            if (y % 48 == 6) bandedX.at<float>(y, x) = 0.01f;
            if (y % 48 == 42) bandedY.at<float>(y, x) = 3.0f;
            if (y % 96 == 66) bandedY.at<float>(y, x) = std::numeric_limits<float>::quiet_NaN();
        }
        const std::pair<const cv::Mat*, const cv::Mat*> fields[] = {{&coarseX, &coarseY}, {&bandedX, &bandedY}};
        for (const auto& [fieldX, fieldY] : fields) {
            // The finer level is twice as large, or one less on a side when its side is odd.
            for (const cv::Size trim : {cv::Size(0, 0), cv::Size(1, 0), cv::Size(0, 1), cv::Size(1, 1)}) {
                const cv::Size size(std::max(2 * coarseSize.width - trim.width, 1),
                                    std::max(2 * coarseSize.height - trim.height, 1));
                cv::Mat fastX, fastY, referenceX, referenceY;
                StartFromCoarserReference(*fieldX, *fieldY, size, referenceX, referenceY);
                for (const bool wide : {false, true}) {
                    StartFromCoarser(*fieldX, *fieldY, size, fastX, fastY, scratch, wide);
                    EXPECT_TRUE(BitIdentical(fastX, referenceX) && BitIdentical(fastY, referenceY))
                        << coarseSize << " to " << size << (wide ? " AVX2" : " baseline")
                        << (fieldX == &bandedX ? " still bands" : "");
                }
                EXPECT_GT(cv::countNonZero(referenceX == 0), 0) << "some starts are cut to still";
            }
        }
    }
}

TEST(MotionStages, LevelStartsAreFiniteAndStillWhereTheCoarseFieldIsSmall) {
    // A coarse field that is still on its left half and moving 3 px on its right half.
    cv::Mat coarseX(12, 16, CV_32FC1, cv::Scalar(0.0f)), coarseY(12, 16, CV_32FC1, cv::Scalar(0.0f));
    coarseX(cv::Rect(8, 0, 8, 12)) = 1.5f;
    coarseX.at<float>(5, 1) = 0.05f;  // a whisper of motion in the still half stays still
    cv::Mat startX, startY;
    LevelStartScratch scratch;
    StartFromCoarser(coarseX, coarseY, cv::Size(31, 23), startX, startY, scratch);
    ASSERT_EQ(startX.size(), cv::Size(31, 23));
    EXPECT_TRUE(cv::checkRange(startX) && cv::checkRange(startY));
    EXPECT_EQ(cv::countNonZero(startX(cv::Rect(0, 0, 8, 23))), 0) << "still starts are exactly zero";
    EXPECT_FLOAT_EQ(startX.at<float>(10, 30), 3.0f) << "values double with the picture";
    EXPECT_EQ(cv::countNonZero(startY), 0);
}

}  // namespace
}  // namespace torvane
