#include "float_environment.hpp"

#include <cmath>

namespace torvane {

#if TORVANE_X86_FLOAT_STATE

namespace {

void StoreX87Environment(X87Environment& environment) {
    // fnstenv also masks every x87 exception; callers load a control word next.
    __asm__ __volatile__("fnstenv %0" : "=m"(environment) : : "memory");
}

void LoadX87Environment(const X87Environment& environment) {
    __asm__ __volatile__("fldenv %0" : : "m"(environment) : "memory");
}

void LoadMxcsr(uint32_t value) { __asm__ __volatile__("ldmxcsr %0" : : "m"(value) : "memory"); }

void LoadLibraryState() {
    const uint16_t control = LibraryX87Control;
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(control) : "memory");
    LoadMxcsr(LibraryMxcsr);
}

}  // namespace

void LibraryFloatScope::SwitchToLibraryState() noexcept {
    StoreX87Environment(savedX87_);
    LoadLibraryState();
}

void LibraryFloatScope::RestoreSavedState() noexcept {
    LoadMxcsr(savedMxcsr_);
    LoadX87Environment(savedX87_);
}

void LibraryFloatScope::RestoreX87Status() noexcept {
    // The control word stays as it is (the host's own, equal to the library's);
    // only the status word goes back to what the host had.
    X87Environment current;
    StoreX87Environment(current);
    current.status = (current.status & 0xFFFF0000u) | savedX87Status_;
    LoadX87Environment(current);
}

void LibraryFloatScope::RunUnderSavedState(void (*action)(void*), void* context) const {
    if (!switched_) {
        action(context);
        return;
    }
    const uint32_t libraryMxcsr = ReadMxcsr();
    X87Environment libraryX87;
    StoreX87Environment(libraryX87);
    LoadMxcsr(savedMxcsr_);
    LoadX87Environment(savedX87_);
    action(context);
    LoadMxcsr(libraryMxcsr);
    LoadX87Environment(libraryX87);
}

#else

void LibraryFloatScope::RunUnderSavedState(void (*action)(void*), void* context) const { action(context); }

#endif

#if TORVANE_X86_FLOAT_STATE

namespace {

bool DetectAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}

}  // namespace

const bool cpuHasAvx512 = DetectAvx512();

__attribute__((noinline)) double SquareRootUnderLibraryMxcsr(double value) noexcept {
    // An SSE root reads and changes MXCSR alone, so only MXCSR is switched,
    // and it is loaded back as it was: the host's controls and flags, without
    // the inexact flag of the root. The three statements are volatile, so the
    // compiler keeps them in this order.
    const uint32_t saved = ReadMxcsr();
    const uint32_t library = LibraryMxcsr;
    if ((saved & ~MxcsrFlagBits) != LibraryMxcsr) __asm__ __volatile__("ldmxcsr %0" : : "m"(library));
    double root;
    __asm__ __volatile__("sqrtsd %1, %0" : "=x"(root) : "x"(value));
    __asm__ __volatile__("ldmxcsr %0" : : "m"(saved));
    return root;
}

#else

double SquareRootUnderLibraryMxcsr(double value) noexcept { return std::sqrt(value); }

#endif

const ExportedCallFloatScope* ExportedCallFloatScope::innermost_ = nullptr;

void ExportedCallFloatScope::RunUnderCallerState(void (*action)(void*), void* context) {
    if (innermost_) {
        innermost_->RunUnderSavedState(action, context);
    } else {
        action(context);
    }
}

}  // namespace torvane
