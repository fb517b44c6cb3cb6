#pragma once
// Finds heart beats in the band-passed channels: each channel and the channel
// average are scanned for local maxima and the average for troughs; once per
// second of samples the candidates are thinned to one per minimum beat period,
// each beat of the average is confirmed against the channels, measured against
// the trough before it and handed to the beat callback.

#include <cstdint>

#include "heartrate/algorithms/beats/tacho_median_filter.h"
#include "heartrate/algorithms/beats/tacho_iter.h"
#include "heartrate/algorithms/beats/tacho_peak.h"
#include "heartrate/algorithms/beats/tachogram_alg.h"

namespace heartrate {

struct Tacho_PeakFinder {
    uint32_t count;  // samples seen
    float threshold;
    float prev;
    int8_t slope;  // +1 rising, -1 falling
    Peak peak;     // the reported peak
};

// A circular array of peaks; pushing into a full ring overwrites the oldest.
struct Tacho_PeakRing {
    Peak *storage;
    uint32_t count;
    uint32_t start;
    uint32_t capacity;
    uint32_t mask;  // storage size (a power of two) - 1
};

struct Tacho_PeakList {
    PeakPtr *entries;
    uint32_t count;
    uint32_t capacity;
    uint32_t rows;
};

struct Tacho_PulseDetector {
    Tacho_PeakRing *channelRings;
    Tacho_PeakRing averageRing;
    Tacho_PeakRing troughRing;
    Tacho_PeakList *channelLists;
    Tacho_PeakList beatList;
    Tacho_PeakFinder *channelFinders;
    Tacho_PeakFinder averageFinder;
    Tacho_PeakFinder troughFinder;
    Tacho_MedianFilter *troughMedian;
    Tacho_MedianFilter *peakMedian;
    Peak prevBeat;
    uint8_t hasPrevBeat;
    uint32_t lastRun;  // the average finder's count at the last once-per-second run
    const TachogramAlgConfig *config;
    const TachogramAlgSensorConfig *sensorConfig;
    TachogramAlgState *state;
};

constexpr uint32_t kTachoTroughCapacity = 15;

Tacho_PulseDetector *Tacho_PulseDetector_New(const TachogramAlgConfig *config,
                                             const TachogramAlgSensorConfig *sensorConfig, TachogramAlgState *state);
void Tacho_PulseDetector_Reset(Tacho_PulseDetector *pd, float offsetSeconds);
void Tacho_PulseDetector_TachoProcess(Tacho_PulseDetector *pd);
void Tacho_PulseDetector_Delete(Tacho_PulseDetector *pd);

void Tacho_PeakFinder_Init(float threshold, Tacho_PeakFinder *finder);
// The finder's peak when x is the first falling sample after a rise, else null.
Peak *Tacho_PeakFinder_FindPeaks(Tacho_PeakFinder *finder, float x, float scale);
// Thins the window's entries (ring order) to one per minDist samples, keeps
// those with index >= lowIndex at the front of the window and lists those of
// them below highIndex. Returns the number kept.
uint32_t Tacho_Peaks_WithinMinDist(Peak_Iter *ringEntries, uint32_t n, Tacho_PeakList *outList, uint32_t minDist,
                                   uint32_t lowIndex, uint32_t highIndex);

// Ring helpers.
void Tacho_PeakRing_Push(Tacho_PeakRing *ring, const Peak &peak);
Peak *Tacho_PeakRing_At(Tacho_PeakRing *ring, uint32_t i);

}  // namespace heartrate
