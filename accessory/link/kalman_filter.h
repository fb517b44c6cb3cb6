#pragma once
// A one-dimensional Kalman filter over the offset between the accessory's
// clock and the device's. It first trains its measurement noise on a run of
// raw offsets, then seeds itself from one, then filters. Times and offsets
// are seconds; variances are s².

#include <vector>

namespace accessory {

class Acp2KalmanFilter {
  public:
    Acp2KalmanFilter(double reseedTimeout, unsigned countForNoiseTraining);
    static Acp2KalmanFilter *initWithReseedTimeoutAndCountForNoiseTraining(double reseedTimeout,
                                                                            unsigned countForNoiseTraining) {
        return new Acp2KalmanFilter(reseedTimeout, countForNoiseTraining);
    }

    void reset();
    void resetWithInternalTimeSecsRawOffsetFilteredOffsetOffsetUncertainty(double t, double z, double *x, double *u);
    void reseedWithInternalTimeRawOffsetFilteredOffsetOffsetUncertainty(double t, double z, double *x, double *u);
    bool updateMeasurementNoiseEstimate(double z);
    // 1 when a filter step was made; x and u receive the estimate and its
    // uncertainty either way.
    int Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(double t, double z, double *x,
                                                                              double *u);

    bool fIsMeasurementNoiseTrained = false;
    bool fIsSeeded = false;
    double f_P = 0;
    double fFilterOffsetEstimate = 0;
    double fLastInternalTime = -1;
    double fTimeout = 0;
    double fMeasurementVar = 0;
    unsigned fMinCountForMeasNoiseTraining = 0;
    std::vector<double> fOffsetHistory;
};

}  // namespace accessory
