/*
 * Turns 64 Hz samples into a heart rate and a confidence with integer arithmetic, one sample per
 * process call. A recursive filter feeds two kernel filters, and the beat stage reads both kernel
 * outputs to store beat times and amplitudes in a ring. Every 64th sample that stage re-evaluates
 * the ring and writes the public outputs, which hold their values in between. A restart has to
 * reach each stage with the same sample, because each clears its own part of the state.
 */
#include "heartrate/algorithms/spectral/frx_lofi.h"

#include <algorithm>
#include <iterator>

namespace heartrate {

namespace {

// Scaled by 1024: a[0] is unity and appears in the filter only as the shift by 10. The b values
// sum to zero, so a constant input adds nothing.
constexpr int64_t front_end_iir_coeffs_a[3] = {1024, -1724, 714};
constexpr int64_t front_end_iir_coeffs_b[3] = {155, 0, -155};
// Both kernels are centred on index 36, which the ring indexing maps to the sample 40 steps back,
// so d1 and d2 describe the same moment. The lag is equal for each beat and cancels in the
// intervals.
constexpr int32_t derivative_gaussian_2_filter[FrxLoFi::kKernelLength] = {
    0,   0,   0,   0,   0,   0,   1,   1,   2,   3,   4,   5,   6,   8,   10,  12,  15,  18,  21,
    24,  26,  28,  29,  28,  26,  22,  16,  9,   0,   -10, -21, -32, -42, -51, -58, -62, -64, -62,
    -58, -51, -42, -32, -21, -10, 0,   9,   16,  22,  26,  28,  29,  28,  26,  24,  21,  18,  15,
    12,  10,  8,   6,   5,   4,   3,   2,   1,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0};
constexpr int32_t derivative_gaussian_3_filter[FrxLoFi::kKernelLength] = {
    0,   0,   0,   1,   1,   2,   3,   4,   5,   7,   8,   11,  13,  16,  18,  21,  23,  24,  23,
    21,  17,  11,  2,   -10, -23, -38, -53, -66, -78, -86, -89, -86, -78, -64, -46, -24, 0,   24,
    46,  64,  78,  86,  89,  86,  78,  66,  53,  38,  23,  10,  -2,  -11, -17, -21, -23, -24, -23,
    -21, -18, -16, -13, -11, -8,  -7,  -5,  -4,  -3,  -2,  -1,  -1,  0,   0,   0,   0,   0,   1};

// The sample counts below and the 3840 = 60 * 64 in the rate formula hold for this rate alone.
constexpr int kRequiredRate = 64;
constexpr int kMinBeatSpacing = 20;   // samples
constexpr int kAverageSpan = 960;     // samples (15 s)
constexpr int kMinInterval = 17;      // samples (226 bpm)
constexpr int kMaxInterval = 191;     // samples (21 bpm)

int sign(int32_t v) { return (v > 0) - (v < 0); }

}  // namespace

FrxLoFi::FrxLoFi() {
    clearRun();
    m_iLastHr = 60;
}

void FrxLoFi::clearRun() {
    m_iBaseline = 0;
    m_iDecimCount = 0;
    std::fill(std::begin(m_alIirY), std::end(m_alIirY), 0);
    std::fill(std::begin(m_alIirX), std::end(m_alIirX), 0);
    std::fill(std::begin(m_aiRing2), std::end(m_aiRing2), 0);
    std::fill(std::begin(m_aiRing3), std::end(m_aiRing3), 0);
    m_iIdx2 = m_iIdx3 = 0;
    std::fill(std::begin(m_aiBeatTime), std::end(m_aiBeatTime), 0);
    std::fill(std::begin(m_aiBeatAmp), std::end(m_aiBeatAmp), 0);
    m_iBeatIdx = 0;
    m_bHaveBeat = false;
    m_iSampleCount = 0;
    m_iPrevD1 = 0;
    m_iPrevY = 0;
    m_iBeatCount = 0;
}

// Any rate is accepted here, but one other than 64 makes later process calls fail. The last heart
// rate survives init, whereas a sample with start = 1 sets it back to 60.
void FrxLoFi::init(int rate) {
    const int lastHr = m_iLastHr;
    clearRun();
    m_iLastHr = lastHr;
    m_iFs = rate;
}

int32_t FrxLoFi::sibd_front_end_iir_filter(int32_t x, bool start) {
    if (start) {
        std::fill(std::begin(m_alIirY), std::end(m_alIirY), 0);
        std::fill(std::begin(m_alIirX), std::end(m_alIirX), 0);
    }
    // Index 2 is the newest entry of both histories. Shifting first leaves the outputs one and two
    // steps back in Y[1] and Y[0], as the sum needs them.
    m_alIirX[0] = m_alIirX[1];
    m_alIirX[1] = m_alIirX[2];
    m_alIirX[2] = x;
    m_alIirY[0] = m_alIirY[1];
    m_alIirY[1] = m_alIirY[2];
    const int64_t acc = front_end_iir_coeffs_b[0] * m_alIirX[2] + front_end_iir_coeffs_b[1] * m_alIirX[1] +
                        front_end_iir_coeffs_b[2] * m_alIirX[0] - front_end_iir_coeffs_a[1] * m_alIirY[1] -
                        front_end_iir_coeffs_a[2] * m_alIirY[0];
    // Adding half of 1024 makes the shift round to nearest: 1600 gives 2112 >> 10 = 2. The rounded
    // value is what feeds back.
    m_alIirY[2] = (acc + 512) >> 10;
    return static_cast<int32_t>(m_alIirY[2]);
}

void FrxLoFi::sibd_derivative_gaussian_filtering(int32_t y, bool start, int32_t &d1, int32_t &d2) {
    if (start) {
        std::fill(std::begin(m_aiRing2), std::end(m_aiRing2), 0);
        std::fill(std::begin(m_aiRing3), std::end(m_aiRing3), 0);
        m_iIdx2 = m_iIdx3 = 0;
    }
    m_aiRing2[m_iIdx2] = y;
    m_aiRing3[m_iIdx3] = y;
    int64_t sum2 = 0, sum3 = 0;
    // m = 0 meets the newest sample, m = 1 the oldest (75 back) and m = 75 the previous one, so
    // the indices may advance only after the sums.
    for (int m = 0; m < kKernelLength; ++m) {
        sum2 += int64_t{m_aiRing2[(m_iIdx2 + m) % kKernelLength]} * derivative_gaussian_2_filter[m];
        sum3 += int64_t{m_aiRing3[(m_iIdx3 + m) % kKernelLength]} * derivative_gaussian_3_filter[m];
    }
    d1 = static_cast<int32_t>((sum2 + 64) >> 7);
    // A zero sum gives -64 >> 7 = -1, so a silent input still passes d2 < 0 and only the resting
    // test keeps it from marking beats.
    d2 = static_cast<int32_t>((-64 - sum3) >> 7);
    m_iIdx2 = (m_iIdx2 + 1) % kKernelLength;
    m_iIdx3 = (m_iIdx3 + 1) % kKernelLength;
}

// Scores regularity as about 100 minus the interval variance, less a share for amplitude spread.
// The last entry is left out; the caller sorts the intervals, so the longest does not count.
// Intervals 60, 62, 64, 90 with equal amplitudes: mean 62, sqInt 8, t = 2048, q = 1024, result
// 24704 / 256 = 96.
uint32_t FrxLoFi::sibd_compute_confidence_metric(const int *intervals, const int *amplitudes, int n) {
    // Two entries would make the divisor n - 2 zero.
    if (n < 3) return 0;
    const int64_t m = n - 1;
    int64_t sumInt = 0, sumAmp = 0;
    for (int i = 0; i < m; ++i) {
        sumInt += intervals[i];
        sumAmp += amplitudes[i];
    }
    const int64_t avgInt = sumInt / m, avgAmp = sumAmp / m;
    int64_t sqAmp = 0, sqInt = 0;
    for (int i = 0; i < m; ++i) {
        const int64_t da = (amplitudes[i] - avgAmp) / 1024;
        sqAmp += da * da;
        const int64_t di = intervals[i] - avgInt;
        sqInt += di * di;
    }
    // The cap holds the amplitude share of q to 102400 / 8 = 12800, or 50 points; the interval
    // share has no cap.
    const int64_t t = std::min<int64_t>(256 * sqAmp, int64_t{102400} * (n - 2)) / 8 + 256 * sqInt;
    const int64_t q = t / (n - 2);
    if (q > 25600) return 0;
    if (t < n - 2) return 100;
    return static_cast<uint32_t>((25728 - q) / 256);
}

void FrxLoFi::sibd_scrub_and_compute_average_heart_rate(int32_t y, int32_t d1, int32_t d2, bool start) {
    if (start) {
        m_iLastHr = 60;
        m_iPrevY = 0;
        m_iBeatCount = 0;
        std::fill(std::begin(m_aiBeatTime), std::end(m_aiBeatTime), 0);
        std::fill(std::begin(m_aiBeatAmp), std::end(m_aiBeatAmp), 0);
        m_iBeatIdx = 0;
        m_bHaveBeat = false;
        m_iPrevD1 = 0;
        m_iSampleCount = 0;
    }
    // A zero crossing of d1; d1 resting at zero is none, or a flat signal
    // would give a beat every few samples.
    const int crossing = sign(d1) + sign(m_iPrevD1);
    const bool resting = d1 == 0 && m_iPrevD1 == 0;
    // The sum is 0 for opposite signs and 1 for a positive value next to a zero. Leaving out -1
    // counts a crossing that lands on zero once: 3, 0, -2 gives sums 1 and -1.
    if (d2 < 0 && !resting && (crossing == 0 || crossing == 1)) {
        const int newest = (m_iBeatIdx + kBeatHistory - 1) % kBeatHistory;
        if (!m_bHaveBeat || m_iSampleCount - m_aiBeatTime[newest] > kMinBeatSpacing) {
            m_aiBeatTime[m_iBeatIdx] = m_iSampleCount;
            m_aiBeatAmp[m_iBeatIdx] = y;
            m_iBeatIdx = (m_iBeatIdx + 1) % kBeatHistory;
            m_bHaveBeat = true;
            ++m_iBeatCount;
        }
    }
    // process has already refused rates other than 64, so the modulus is never zero.
    if (start || m_iSampleCount % m_iFs == 0) {
        int intervals[kBeatHistory] = {};
        int amplitudes[kBeatHistory] = {};
        int count = 0;
        if (m_bHaveBeat) {
            const int newest = (m_iBeatIdx + kBeatHistory - 1) % kBeatHistory;
            int cur = newest;
            // Walks back from the newest beat until 15 s are covered or the ring is used up. With
            // more than one beat stored, a time of 0 marks an empty slot.
            while (m_aiBeatTime[newest] - m_aiBeatTime[cur] < kAverageSpan && count < kBeatHistory) {
                if (m_aiBeatTime[cur] == 0 && m_iBeatCount > 1) break;
                const int prev = (cur + kBeatHistory - 1) % kBeatHistory;
                intervals[count] = m_aiBeatTime[cur] - m_aiBeatTime[prev];
                amplitudes[count] = m_aiBeatAmp[prev];
                ++count;
                cur = prev;
            }
        }
        std::sort(intervals, intervals + count);
        m_uiConf = sibd_compute_confidence_metric(intervals, amplitudes, count);
        int valid[kBeatHistory];
        int numValid = 0;
        for (int i = 0; i < count; ++i) {
            if (intervals[i] >= kMinInterval && intervals[i] <= kMaxInterval) valid[numValid++] = intervals[i];
        }
        if (numValid == 0) {
            m_uiHr = static_cast<uint32_t>(m_iLastHr);
            m_uiInvalid = 1;
        } else {
            // valid keeps the ascending order, so the middle element is the median, the upper one
            // for an even count. Division truncates before 1 is added: 50 samples give 76 + 1 =
            // 77.
            m_uiHr = static_cast<uint32_t>(3840 / valid[numValid / 2] + 1);
            m_iLastHr = static_cast<int>(m_uiHr);
            m_uiInvalid = 0;
        }
    }
    m_iPrevD1 = d1;
    m_iPrevY = y;
    ++m_iSampleCount;
}

bool FrxLoFi::process(int sample, uint8_t start) {
    if (m_iFs != kRequiredRate) {
        m_uiInvalid = 1;
        return false;
    }
    const bool restart = start == 1;
    // Taken before the subtraction, so the first filter input is 0 and the signal's level causes
    // no step.
    if (restart) m_iBaseline = sample;
    const int32_t x = static_cast<int32_t>(int64_t{sample} - m_iBaseline);
    const int32_t y = sibd_front_end_iir_filter(x, restart);
    int32_t d1 = 0, d2 = 0;
    sibd_derivative_gaussian_filtering(y, restart, d1, d2);
    sibd_scrub_and_compute_average_heart_rate(y, d1, d2, restart);
    return true;
}

}  // namespace heartrate
