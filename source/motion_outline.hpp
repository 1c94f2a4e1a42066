// Checks on the finest level's motion round the outline of an object moving over
// a still background, where 5x5 windows give background pixels next to the
// object the object's motion. An answer "stays in place" when it moves less than
// kInPlaceSpeed (half a pixel per frame), and "moves away" otherwise.
//  * uncovered background: content that the object hid in the previous picture
//    has nowhere to come from, and its window takes a motion near the object's.
//    Such a pixel claims to come from a place whose own answer stays in place
//    and explains its window better than the claim explains the pixel's.
//  * the rim: a background window that reaches over the outline takes the
//    object's changed pixels into its no-motion residual and moves away. A
//    window two pixels off to one side, no longer reaching over, stays in place
//    and explains itself far better; then the 3x3 core round the pixel decides,
//    and the motion stays only if it explains the core about as well as no motion.
// Both only ever set to 0 an answer that moves away, and only next to answers
// that stay in place; and both are left out while most of the picture moves, so
// a picture that moves as a whole keeps its motion.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "window_solve.hpp"

namespace torvane {

// What the checks read, all of the finest level's size.
struct OutlineInputs {
    const cv::Mat* currentGray;        // CV_8UC1: the current picture
    const cv::Mat* warped;             // CV_16SC1: previous picture sampled at x + start, corrected, 16x fixed point
    const cv::Mat* stillWarped;        // CV_16SC1: the same sampled at x
    const WindowResiduals* residuals;  // the finest level's window residuals
};

// Scratch of the checks, kept across calls so that steady-state calls allocate nothing.
struct OutlineWorkspace {
    cv::Mat cleared;                              // CV_8UC1: where a check sets the motion to 0
    std::vector<int> firstCleared, endCleared;    // per row: the span of its marks
};

// Sets the velocity (flowX, flowY: CV_32FC1, the finest level's answer) to
// exactly 0 where a check finds the motion on the background's side of an
// outline. Every pixel is decided from the solve's answer alone, so the result
// does not depend on how rows are shared among threads.
void ClearOutlineMotion(const OutlineInputs& inputs, cv::Mat& flowX, cv::Mat& flowY, OutlineWorkspace& workspace);

}  // namespace torvane
