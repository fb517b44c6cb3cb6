/*
 * Runs real FFTs through FFTW in single precision and provides plain loops for the vector
 * operations. A set-up borrows the process-wide plan of its size and owns two aligned arrays. A
 * transform interleaves the caller's split halves into the first array, executes the plan into the
 * second, and writes the doubled bins back over the caller's data. The vector functions keep no
 * state.
 */
#include "platform/vdsp/vdsp.h"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <mutex>

namespace platform::vdsp {

namespace {

// One plan per size for the whole process. Planning is not thread-safe in
// the FFT library, so every plan is made under this lock; executing a plan
// on a set-up's own arrays is.
std::mutex g_planMutex;
// Indexed by log2n. A null entry means not planned yet; if planning fails the entry stays null,
// and the next request for that size tries again.
std::array<fftwf_plan, FftSetup::kMaxLog2n + 1> g_plans{};

// The caller must have checked log2n, which indexes the table directly. The lock covers the lookup
// as well as the planning, so no thread reads an entry while another writes it.
fftwf_plan planFor(uint32_t log2n) {
    std::lock_guard lock(g_planMutex);
    fftwf_plan &plan = g_plans[log2n];
    if (plan == nullptr) {
        const size_t n = size_t{1} << log2n;
        // Planned on scratch arrays of the library's own alignment, which
        // every set-up's arrays share, so the plan runs on any of them.
        auto *time = static_cast<float *>(fftwf_malloc(sizeof(float) * n));
        // A real transform of n samples has n / 2 + 1 distinct bins, 9 for n = 16; the rest are
        // their conjugates.
        auto *freq = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
        if (time != nullptr && freq != nullptr) {
            // FFTW_ESTIMATE picks a plan without timing trial runs, so the scratch arrays need no
            // contents. The cast fits, as n is at most 2^24.
            plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), time, freq, FFTW_ESTIMATE);
        }
        // The plan outlives these arrays, so it must be executed only through the call that names
        // its arrays, as forwardReal does.
        fftwf_free(time);
        fftwf_free(freq);
    }
    return plan;
}

}  // namespace

std::unique_ptr<FftSetup> FftSetup::create(uint32_t log2n) {
    // This must come before planFor, whose table ends at kMaxLog2n.
    if (log2n < 1 || log2n > kMaxLog2n) return nullptr;
    fftwf_plan plan = planFor(log2n);
    if (plan == nullptr) return nullptr;
    const size_t n = size_t{1} << log2n;
    auto *time = static_cast<float *>(fftwf_malloc(sizeof(float) * n));
    auto *freq = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    if (time == nullptr || freq == nullptr) {
        fftwf_free(time);
        fftwf_free(freq);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<FftSetup>(new FftSetup(log2n, plan, time, freq));
}

// Takes ownership of time and freq, but not of plan.
FftSetup::FftSetup(uint32_t log2n, void *plan, float *time, void *freq)
    : log2n_(log2n), plan_(plan), time_(time), freq_(freq) {}

// Destroying the plan here would leave a dangling pointer in the table and in other set-ups of
// this size.
FftSetup::~FftSetup() {
    fftwf_free(time_);
    fftwf_free(freq_);
}

void FftSetup::forwardReal(SplitComplex &data) {
    // log2n_ is at least 1, so the shift count is never negative.
    const size_t half = size_t{1} << (log2n_ - 1);
    for (size_t k = 0; k < half; ++k) {
        time_[2 * k] = data.realp[k];
        time_[2 * k + 1] = data.imagp[k];
    }
    auto *freq = static_cast<fftwf_complex *>(freq_);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), time_, freq);
    // FFTW does not scale its result, so the factor of two is applied here. The imaginary parts of
    // bins 0 and half are zero for real input, and dropping them frees imagp[0] for the Nyquist
    // term.
    data.realp[0] = 2.0f * freq[0][0];
    data.imagp[0] = 2.0f * freq[half][0];
    for (size_t k = 1; k < half; ++k) {
        data.realp[k] = 2.0f * freq[k][0];
        data.imagp[k] = 2.0f * freq[k][1];
    }
}

void magnitude(const SplitComplex &a, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = std::sqrt(a.realp[k] * a.realp[k] + a.imagp[k] * a.imagp[k]);
}

// Element k is read before out[k] is written and is not needed again, so out may be the same array
// as a or b. This holds for the other elementwise loops too.
void add(const float *a, const float *b, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = a[k] + b[k];
}

void subtract(const float *a, const float *b, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = a[k] - b[k];
}

void multiply(const float *a, const float *b, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = a[k] * b[k];
}

void scalarMultiply(const float *a, float s, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = a[k] * s;
}

void scalarMultiplyAdd(const float *a, float s, const float *b, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = a[k] * s + b[k];
}

float sum(const float *a, size_t n) {
    float total = 0.0f;
    for (size_t k = 0; k < n; ++k) total += a[k];
    return total;
}

float mean(const float *a, size_t n) { return n == 0 ? 0.0f : sum(a, n) / static_cast<float>(n); }

// Integers beyond 2^24 in magnitude may be rounded: 16777217 becomes 16777216.
void intToFloat(const int32_t *a, float *out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<float>(a[k]);
}

}  // namespace platform::vdsp
