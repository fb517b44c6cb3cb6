#pragma once
// The vector signal-processing library of the platform: a radix-2 real FFT on
// split-complex data and the handful of vector operations the signal
// processing code uses.
//
// Real FFT packing. A real signal x of N = 2^log2n samples is held as N/2
// complex values: realp[k] = x[2k], imagp[k] = x[2k + 1]. The forward
// transform replaces that with twice the DFT X[k] = sum x[n] e^(-2 pi i k n / N):
// realp[0] = 2 X[0] (the DC term), imagp[0] = 2 X[N/2] (the Nyquist term), and
// realp[k] + i imagp[k] = 2 X[k] for 0 < k < N/2.
//
// Set-ups are cheap to create after the first one of a size: the transform
// plan of each size is made once per process and shared. Every set-up owns its
// own work area, so different set-ups may run on different threads at once;
// one set-up is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::vdsp {

struct SplitComplex {
    float *realp = nullptr;
    float *imagp = nullptr;
};

class FftSetup {
  public:
    // Largest transform: 2^kMaxLog2n real samples.
    static constexpr uint32_t kMaxLog2n = 24;

    // A set-up for real transforms of 2^log2n samples (1 <= log2n <=
    // kMaxLog2n); null when the size is out of range or memory runs out.
    static std::unique_ptr<FftSetup> create(uint32_t log2n);

    ~FftSetup();
    FftSetup(const FftSetup &) = delete;
    FftSetup &operator=(const FftSetup &) = delete;

    uint32_t log2n() const { return log2n_; }

    // Forward real FFT in place on packed data of 2^log2n real samples
    // (2^(log2n - 1) values in each half).
    void forwardReal(SplitComplex &data);

  private:
    FftSetup(uint32_t log2n, void *plan, float *time, void *freq);

    uint32_t log2n_;
    void *plan_;   // shared, never destroyed
    float *time_;  // 2^log2n real samples
    void *freq_;   // 2^(log2n - 1) + 1 complex values
};

// out[k] = |a[k]| for the complex values (a.realp[k], a.imagp[k]).
void magnitude(const SplitComplex &a, float *out, size_t n);
// out[k] = a[k] + b[k], a[k] - b[k], a[k] * b[k].
void add(const float *a, const float *b, float *out, size_t n);
void subtract(const float *a, const float *b, float *out, size_t n);
void multiply(const float *a, const float *b, float *out, size_t n);
// out[k] = a[k] * s.
void scalarMultiply(const float *a, float s, float *out, size_t n);
// out[k] = a[k] * s + b[k].
void scalarMultiplyAdd(const float *a, float s, const float *b, float *out, size_t n);
// Mean and sum (0 for n = 0).
float mean(const float *a, size_t n);
float sum(const float *a, size_t n);
void intToFloat(const int32_t *a, float *out, size_t n);

}  // namespace platform::vdsp
