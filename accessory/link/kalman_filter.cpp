/*
 * Smooths noisy clock offsets into an estimate with an uncertainty. Measurements enter through the
 * update method, which first passes raw offsets through while it gathers a noise variance, then
 * seeds on one offset, then does a predict-and-correct step for each later one. A gap longer than
 * the timeout seeds again but keeps the trained noise, while a reset discards it. The output
 * pointers x and u may be null.
 */
#include "accessory/link/kalman_filter.h"

#include <algorithm>
#include <cmath>

#include "accessory/link/link_log.h"

namespace accessory {

namespace {
constexpr double kInitialVariance = 5.184e7;  // (7200 s)²
constexpr double kInitialUncertainty = 7200;
constexpr double kMaxMeasurementVar = 0.25;
constexpr double kOutlierTest = 20.25;  // 4.5²
constexpr double kSuspectTest = 9;      // 3²
constexpr double kProcessNoisePerSec = 5.625e-5;
constexpr double kMinVariance = 2.25e-6;
}  // namespace

Acp2KalmanFilter::Acp2KalmanFilter(double reseedTimeout, unsigned countForNoiseTraining)
    : fTimeout(reseedTimeout), fMinCountForMeasNoiseTraining(countForNoiseTraining) {
    reset();
}

void Acp2KalmanFilter::reset() {
    Acp2LogDebug("Resetting Kalman Filter");
    fMeasurementVar = 0;
    fIsMeasurementNoiseTrained = false;
    fIsSeeded = false;
    f_P = kInitialVariance;
    fFilterOffsetEstimate = 0;
    fLastInternalTime = -1;
    fOffsetHistory.clear();
}

// Restarts the estimate at z with the widest uncertainty. The measurement variance is left alone,
// so a trained filter can filter the very next offset.
void Acp2KalmanFilter::reseedWithInternalTimeRawOffsetFilteredOffsetOffsetUncertainty(double t, double z, double *x,
                                                                                       double *u) {
    fFilterOffsetEstimate = z;
    f_P = kInitialVariance;
    fIsSeeded = true;
    fLastInternalTime = t;
    if (x) *x = z;
    if (u) *u = kInitialUncertainty;
}

// Also throws away the noise training. The filter stays seeded, so once training succeeds again it
// continues from this seed if the last offset is recent enough.
void Acp2KalmanFilter::resetWithInternalTimeSecsRawOffsetFilteredOffsetOffsetUncertainty(double t, double z,
                                                                                          double *x, double *u) {
    fIsMeasurementNoiseTrained = false;
    fMeasurementVar = 0;
    fOffsetHistory.clear();
    reseedWithInternalTimeRawOffsetFilteredOffsetOffsetUncertainty(t, z, x, u);
}

bool Acp2KalmanFilter::updateMeasurementNoiseEstimate(double z) {
    // n is taken before z is added, so z triggers the calculation without being part of it: with a
    // training count of 3, the fourth call finishes.
    const size_t n = fOffsetHistory.size();
    fOffsetHistory.push_back(z);
    if (n < 2 || n < fMinCountForMeasNoiseTraining) return false;
    double sumx = 0;
    for (size_t i = 0; i < n; ++i) sumx += fOffsetHistory[i];
    const double mean = sumx / static_cast<double>(n);
    double sumx2 = 0;
    for (size_t i = 0; i < n; ++i) sumx2 += (fOffsetHistory[i] - mean) * (fOffsetHistory[i] - mean);
    // Sample variance, which is why at least two offsets are needed. Offsets 0.1, 0.2 and 0.3 have
    // mean 0.2 and squared deviations summing to 0.02, giving 0.01.
    fMeasurementVar = sumx2 / static_cast<double>(n - 1);
    Acp2LogDebug("HistorySize = %d", static_cast<int>(n));
    Acp2LogDebug("sumx = %.3lf\n", sumx);
    Acp2LogDebug("sumx2 = %.3lf\n", sumx2);
    fIsMeasurementNoiseTrained = true;
    fOffsetHistory.clear();
    return true;
}

int Acp2KalmanFilter::Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(double t, double z,
                                                                                             double *x, double *u) {
    if (!fIsMeasurementNoiseTrained) {
        bool finished = updateMeasurementNoiseEstimate(z);
        bool accepted = false;
        if (finished) {
            // Zero variance, as from identical offsets, is refused along with too much spread. The
            // history is already empty, so training starts over.
            if (fMeasurementVar > 0 && fMeasurementVar < kMaxMeasurementVar) {
                Acp2LogDebug("Estimated,time offset measurement variance(s^2),%.3lf\n", fMeasurementVar);
                accepted = true;
            } else {
                Acp2LogDebug("Unacceptable,time offset measurement variance(s^2),%.3lf\n", fMeasurementVar);
                fIsMeasurementNoiseTrained = false;
                fMeasurementVar = 0;
            }
        }
        if (!accepted) {
            if (x) *x = z;
            if (u) *u = kInitialUncertainty;
            fLastInternalTime = t;
            return 0;
        }
    }
    // The gap runs from the last measurement, training ones included. A negative gap counts as
    // recent.
    if (fIsSeeded && t - fLastInternalTime <= fTimeout) {
        double R = fMeasurementVar;
        double P = f_P;
        const double previous = fLastInternalTime;
        fLastInternalTime = t;
        if (R + P <= 0) {
            resetWithInternalTimeSecsRawOffsetFilteredOffsetOffsetUncertainty(t, z, x, u);
            Acp2LogDebug("Unexpected,state plus measurement covariance < 0.\n");
            return 0;
        }
        const double v = z - fFilterOffsetEstimate;
        const double test = v * v / (R + P);
        double Q;
        if (test > kOutlierTest) {
            // A jump far outside the expected spread is followed, not rejected. With R = P = 0.01
            // and v = 1, test is 50 and Q is 1, so the gain is 1.01 / 1.02 and the estimate moves
            // about 0.99 of the way.
            Q = v > kInitialUncertainty ? kInitialVariance : v * v;
        } else {
            // A clock set back between two measurements adds no noise: a
            // negative variance would turn the gain past 0..1 and leave the
            // filter certain of an offset it moved away from.
            Q = std::max(0.0, t - previous) * kProcessNoisePerSec;
            // A doubtful offset gets less weight. With R = P = 0.01 and v = 0.5, test is 12.5 and
            // the gain drops from about 1/2 to about 1/3. R is a local copy, so the trained
            // variance is unchanged.
            if (test > kSuspectTest) R *= 2;
        }
        const double prior = fFilterOffsetEstimate;
        P = P + Q;
        const double K = P / (R + P);
        fFilterOffsetEstimate += K * v;
        P = (1 - K) * P;
        f_P = P;
        const double uncertainty = P < kMinVariance ? kMinVariance : std::sqrt(P);
        if (x) *x = fFilterOffsetEstimate;
        if (u) *u = uncertainty;
        Acp2LogDebug("fFilterOffsetPrior = %.3lf K = %.3lf v = %.3lf", prior, K, v);
        Acp2LogDebug("fFilterOffsetEstimate = %.3lf", fFilterOffsetEstimate);
        Acp2LogDebug("internalTimeSecs,%.6lf,rawOffset,%.6lf,filteredOffsetSecs,%.6lf,offsetUncertaintySecs,%.6lf,R,"
                     "%.6lf,Q,%.6lf,v,%.6lf,vtest2,%.6lf\n",
                     t, z, fFilterOffsetEstimate, uncertainty, R, Q, v, test);
        return 1;
    }
    // Reached when the filter has no seed yet or the last measurement is too old to build on.
    reseedWithInternalTimeRawOffsetFilteredOffsetOffsetUncertainty(t, z, x, u);
    return 0;
}

}  // namespace accessory
