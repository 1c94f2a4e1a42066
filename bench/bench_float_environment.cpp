// What the floating-point state switch costs the two probes, measured in one
// run against the same probes without it.
//
//   *_Export            the exported call as hosts make it, host in the
//                       library's own state
//   *_WithoutSwitch     the probe as it was before the switch existed
//   *_Export/HostState  the exported call from a host in another state (x87 at
//                       53-bit precision, as several Windows runtimes set it)
//
// Both probes now compute nothing the host's state could change, and skip the
// switch; without AVX-512 the colour probe's root switches MXCSR around itself.
//
// Setup: a 640x480 camera (the test picture and the same moved), mode 0, two
// updates; one probe per iteration walking the picture; one thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "camera_state.hpp"
#include "host_float_state.hpp"
#include "real_convert.hpp"
#include "scripted_camera.hpp"
#include "support/warp_fixture.hpp"
#include "torvane.h"

namespace {

using torvane::cameraState;

struct ProbedCamera {
    cv::Mat frames[2];
    std::unique_ptr<torvane::testing::ScriptedCamera> camera;

    ProbedCamera() {
        cv::resize(torvane::testing::LoadTestPictureColour(), frames[0], cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        frames[1] = torvane::testing::WarpByMotion(frames[0], torvane::testing::ShiftMotion(0.6, 0.3));
        camera = std::make_unique<torvane::testing::ScriptedCamera>(std::vector<cv::Mat>{frames[0], frames[1]});
        InitCam();
        SetMode(0);
        UpdateFrame();
        UpdateFrame();
    }
    ~ProbedCamera() { UnloadCam(); }
};

template <typename Probe>
void RunProbe(benchmark::State& state, Probe probe) {
    ProbedCamera open;
    const torvane::testing::HostFloatState before = torvane::testing::ReadHostFloatState();
    if (state.range(0) != 0) {
        torvane::testing::HostFloatState host = before;
        host.x87Control = static_cast<uint16_t>((host.x87Control & ~0x0300) | 0x0200);  // 53-bit precision
        torvane::testing::WriteHostFloatState(host);
    }
    double x = 0, y = 0, sum = 0;
    for (auto _ : state) {
        sum += probe(x, y);
        x += 7.25;
        if (x >= 640) {
            x -= 640;
            y = y + 3 >= 480 ? 0 : y + 3;
        }
    }
    torvane::testing::WriteHostFloatState(before);
    benchmark::DoNotOptimize(sum);
}

// The probes as they were before the floating-point switch existed: reals
// tested by comparison and cast, the motion probe's root taken per call.
bool PlainIndex(double value, int32_t upperExclusive, int32_t& index) {
    if (!(value >= 0.0 && value < upperExclusive)) return false;
    index = static_cast<int32_t>(value);
    return true;
}

uint32_t PlainLow32Bits(double value) {
    constexpr double TwoPow63 = 9223372036854775808.0;
    if (!(value >= -TwoPow63 && value < TwoPow63)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

__attribute__((noinline)) double MotionWithoutSwitch(double x, double y) {
    try {
        int32_t ix = 0, iy = 0;
        const auto& camera = cameraState.camera;
        if (!PlainIndex(x, camera.frameWidth, ix) || !PlainIndex(y, camera.frameHeight, iy)) return 0.0;
        const double vx = cameraState.images.flowX.at<float>(iy, ix);
        const double vy = cameraState.images.flowY.at<float>(iy, ix);
        return static_cast<double>(PlainLow32Bits(std::sqrt(vx * vx + vy * vy)));
    } catch (...) {
        return 0.0;
    }
}

__attribute__((noinline)) double ColorWithoutSwitch(double x, double y, double color) {
    try {
        int32_t ix = 0, iy = 0;
        const auto& camera = cameraState.camera;
        if (!PlainIndex(x, camera.frameWidth, ix) || !PlainIndex(y, camera.frameHeight, iy)) return -1.0;
        const uint32_t packed = PlainLow32Bits(color);
        const cv::Vec3b pixel = cameraState.images.keptFrame.at<cv::Vec3b>(iy, ix);
        const double red = static_cast<double>(packed & 0xFFu) - pixel[2];
        const double green = static_cast<double>((packed >> 8) & 0xFFu) - pixel[1];
        const double blue = static_cast<double>(packed >> 16) - pixel[0];
        return std::sqrt(red * red + green * green + blue * blue);
    } catch (...) {
        return -1.0;
    }
}

void BM_IsMotion_Export(benchmark::State& state) {
    RunProbe(state, [](double x, double y) { return IsMotion(x, y); });
}
void BM_IsMotion_WithoutSwitch(benchmark::State& state) { RunProbe(state, MotionWithoutSwitch); }
void BM_IsColor_Export(benchmark::State& state) {
    RunProbe(state, [](double x, double y) { return IsColor(x, y, 0x3366CC); });
}
void BM_IsColor_WithoutSwitch(benchmark::State& state) {
    RunProbe(state, [](double x, double y) { return ColorWithoutSwitch(x, y, 0x3366CC); });
}

BENCHMARK(BM_IsMotion_WithoutSwitch)->Arg(0)->ArgName("HostState")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsMotion_Export)->Arg(0)->Arg(1)->ArgName("HostState")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsColor_WithoutSwitch)->Arg(0)->ArgName("HostState")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsColor_Export)->Arg(0)->Arg(1)->ArgName("HostState")->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
