/*
 * Detects beats sample by sample: peak finders watch the filtered channels, their average and the
 * negated average, and push what they find into rings. About once per second of samples the
 * channel and average rings are thinned to a minimum distance, the average's peaks are checked
 * against the channels, and new ones go to the beat callback with contrasts measured against the
 * deepest trough before them. The thinned lists point into the rings, so thinning, confirming and
 * emitting must run in that order before the next push.
 */
#include "heartrate/algorithms/beats/tacho_pulse_detector.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "heartrate/algorithms/beats/tacho_iter.h"
#include "heartrate/algorithms/beats/tacho_numeric.h"

namespace heartrate {

namespace {

// Size of the fixed mark array on the stack; ordinals from this value upward read as unmarked and
// do not survive thinning.
constexpr uint32_t kMinDistMarks = 64;

// Rounds up to a power of two so that ring positions can wrap with a bit mask: capacity 20 gives
// storage 32 and mask 31.
uint32_t storageFor(uint32_t capacity) {
    uint32_t s = 1;
    while (s < capacity) s <<= 1;
    return s;
}

bool ringInit(Tacho_PeakRing *ring, uint32_t capacity) {
    const uint32_t storage = storageFor(capacity);
    ring->storage = static_cast<Peak *>(std::calloc(storage, sizeof(Peak)));
    ring->capacity = capacity;
    ring->mask = storage - 1;
    ring->count = 0;
    ring->start = 0;
    return ring->storage != nullptr;
}

bool listInit(Tacho_PeakList *list, uint32_t capacity) {
    list->entries = static_cast<PeakPtr *>(std::calloc(capacity, sizeof(PeakPtr)));
    list->capacity = capacity;
    list->count = 0;
    list->rows = 1;
    return list->entries != nullptr;
}

// Expects from <= count, otherwise the unsigned count wraps. The view wraps at the storage size,
// not at the ring's capacity.
Peak_Iter ringWindow(Tacho_PeakRing *ring, uint32_t from) {
    return Peak_Iter{ring->storage, (ring->start + from) & ring->mask, ring->count - from, ring->mask + 1};
}

// Strict comparison on the values behind the pointers; the largest peak comes first.
int valueDescending(const PeakPtr *a, const PeakPtr *b, void *) { return (*a)->value > (*b)->value; }

// Thins ring entries at and after `start` into `list`; the ring keeps the
// entries before the window and the survivors.
void thin(Tacho_PeakRing *ring, Tacho_PeakList *list, uint32_t start, uint32_t minDist, uint32_t lowIndex,
          uint32_t highIndex) {
    // Skips the entries before the window. This relies on the ring being in ascending index order,
    // and those k entries stay untouched.
    uint32_t k = 0;
    while (k < ring->count && Tacho_PeakRing_At(ring, k)->index < start) ++k;
    Peak_Iter window = ringWindow(ring, k);
    const uint32_t m = Tacho_Peaks_WithinMinDist(&window, window.count, list, minDist, lowIndex, highIndex);
    // Survivors were packed to the front of the window, so shortening the count is enough to drop
    // the rest.
    ring->count = k + m;
}

void logPeakList(TachogramAlgState *s, const Tacho_PeakList *list, uint8_t id) {
    TachoLogBuffer *log = &s->log;
    const uint64_t entries = uint64_t(list->rows) * list->count;
    // Growth doubles the exact size, header included: 50 entries need 607 bytes and ask for 1214.
    // If it fails, the record is skipped and detection goes on.
    if (entries * kTachoLogEntrySize + 15 > log->capacity &&
        !TachoLog_Grow(log, uint32_t(entries * 24 + 14)))
        return;
    TachoLog_Header(log, uint8_t(list->rows), list->count, kTachoLogTypePeakList, id);
    PeakPtr_Serialization(log->bytes, list->entries, list->count, &log->used);
    TachoLog_Emit(log);
}

void logBeat(TachogramAlgState *s, const Peak &beat) {
    TachoLogBuffer *log = &s->log;
    // One beat takes 19 bytes, 7 for the header and 12 for the entry.
    if (log->capacity < 27 && !TachoLog_Grow(log, 38)) return;
    TachoLog_Header(log, 1, 1, kTachoLogTypeBeat, kTachoLogIdBeat);
    Peak_Serialization(log->bytes, &beat, 1, &log->used);
    TachoLog_Emit(log);
}

// Subtracts the smaller from the larger, since an unsigned difference the other way round would
// wrap to a huge distance.
uint32_t absDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The confirmation of the average's beats against the channels.
void confirm(Tacho_PulseDetector *pd, uint32_t start, uint32_t end, double fs) {
    Tacho_PeakRing *avg = &pd->averageRing;
    const uint32_t channels = pd->sensorConfig->channelCount;
    // Starts at the second entry because a rate needs the peak before it.
    for (uint32_t i = 1; i < avg->count; ++i) {
        Peak *entry = Tacho_PeakRing_At(avg, i);
        const uint32_t p = entry->index;
        if (p <= start) continue;
        entry->confidence = 1.0f;
        if (p >= end) break;
        // Beats per minute from the distance to the previous peak: 80 samples at fs = 100 are 0.8
        // s, which gives 75.
        const float hr = float(60.0 / ((p - Tacho_PeakRing_At(avg, i - 1)->index) / fs));
        bool allSilent = true;
        for (uint32_t ch = 0; ch < channels; ++ch) {
            Tacho_PeakRing *ring = &pd->channelRings[ch];
            // Looks for the channel peak nearest to p, again from the second entry on, so that
            // bestAt - 1 is valid below.
            uint32_t best = std::numeric_limits<uint32_t>::max();
            uint32_t bestAt = 0;
            // Up to and including the first entry at or after the end.
            for (uint32_t j = 1; j < ring->count; ++j) {
                const Peak *e = Tacho_PeakRing_At(ring, j);
                const uint32_t d = absDiff(e->index, p);
                if (d < best) {
                    best = d;
                    bestAt = j;
                }
                if (e->index >= end) break;
            }
            // A channel whose nearest peak is half a second or more away has no say: at fs = 100,
            // a distance of 50 samples is silent and 49 is not. A ring with fewer than two entries
            // leaves best at its maximum and also ends up here.
            if (best / fs >= 0.5) continue;  // silent
            allSilent = false;
            const float chHr = float(
                60.0 / ((Tacho_PeakRing_At(ring, bestAt)->index - Tacho_PeakRing_At(ring, bestAt - 1)->index) / fs));
            // One disagreeing channel is enough to clear the confidence: with hr at 75, a channel
            // at 65 still agrees and one at 64 does not.
            if (std::fabs(chHr - hr) > 10.0f) {
                entry->confidence = 0.0f;
                break;
            }
        }
        // Without a channel peak nearby nothing supports the beat, so it is still reported by
        // emit, but unconfirmed.
        if (allSilent) entry->confidence = 0.0f;
    }
}

void emit(Tacho_PulseDetector *pd, double fs) {
    TachogramAlgState *s = pd->state;
    const TachogramAlgConfig *config = pd->config;
    for (uint32_t b = 0; b < pd->beatList.count; ++b) {
        const Peak *entry = pd->beatList.entries[b];
        // Peaks stay in the ring after a run and can appear in a later list; the last emitted
        // index keeps them from being reported twice.
        if (entry->index <= s->lastEmittedIndex) continue;

        float troughLevel = std::numeric_limits<float>::infinity();
        float noisePower = 0;
        Tacho_PeakRing *troughs = &pd->troughRing;
        // Finds the lowest trough between the last emitted beat and this one. Trough values are
        // stored negated, so the sign is turned back before comparing; the noise power noted with
        // that trough is taken along.
        for (uint32_t t = 0; t < troughs->count; ++t) {
            const Peak *trough = Tacho_PeakRing_At(troughs, t);
            if (trough->index < s->lastEmittedIndex) continue;
            if (trough->index >= entry->index) break;
            if (-trough->value < troughLevel) {
                troughLevel = -trough->value;
                noisePower = trough->dc;
            }
        }

        // Zeroed first, so the first beat reports 0 for the noise and previous-fall fields, which
        // are filled only when a previous beat exists.
        TachoBeat beat{};
        beat.timestamp = float(entry->index / fs);
        // Percent of the mean level: a peak of 0.6 over a trough of 0.1 at level 10 gives 5.
        beat.riseContrast = (entry->value - troughLevel) * 100.0f / entry->level;
        beat.dc = entry->dc * 100.0f;
        if (pd->hasPrevBeat) {
            // The factor is 2·√2, which turns an RMS value into the peak-to-peak value of a sine.
            beat.noise = float(std::sqrt(double(noisePower)) * 2.828427 / entry->level * 100.0);
            beat.prevFallContrast = (pd->prevBeat.value - troughLevel) * 100.0f / pd->prevBeat.level;
        }
        beat.confidence = entry->confidence;
        beat.confirmed = beat.confidence > 0 ? 1 : 0;
        if (config->beatFn) config->beatFn(config->context, beat);
        if (TachoLog_Enabled(&s->log)) logBeat(s, *entry);
        s->lastEmittedIndex = entry->index;
        // A copy, not a pointer, because later pushes and thinning overwrite ring entries.
        pd->prevBeat = *entry;
        pd->hasPrevBeat = 1;
    }
}

}  // namespace

// Writes before moving the start. In a full ring the start then advances, so the oldest entry
// falls out; when storage equals capacity, the write lands exactly on that entry.
void Tacho_PeakRing_Push(Tacho_PeakRing *ring, const Peak &peak) {
    ring->storage[(ring->start + ring->count) & ring->mask] = peak;
    if (ring->count == ring->capacity)
        ring->start = (ring->start + 1) & ring->mask;
    else
        ++ring->count;
}

Peak *Tacho_PeakRing_At(Tacho_PeakRing *ring, uint32_t i) { return &ring->storage[(ring->start + i) & ring->mask]; }

void Tacho_PeakFinder_Init(float threshold, Tacho_PeakFinder *finder) {
    finder->count = 0;
    finder->prev = 0;
    finder->slope = 0;
    finder->threshold = threshold;
    finder->peak = Peak{};
}

// Reports a peak on the first falling sample after a rise, and records that sample's index and
// value: 0, 1, 3, 2 with a threshold of 1 reports index 3, value 2. The result points into the
// finder and is overwritten by the next report, so callers push a copy at once.
Peak *Tacho_PeakFinder_FindPeaks(Tacho_PeakFinder *f, float x, float scale) {
    if (f->count == 0) {
        f->prev = x;
        f->count = 1;
        return nullptr;
    }
    // Equal samples count but leave the slope alone, so a flat top is reported only when the
    // signal finally falls.
    if (x == f->prev) {
        ++f->count;
        return nullptr;
    }
    const int8_t slope = f->prev < x ? 1 : -1;
    Peak *reported = nullptr;
    // Here count is the zero-based index of x. The slope can be trusted as a change of direction
    // only after two samples, and the threshold is tested against x.
    if (f->count >= 2 && slope < f->slope && f->threshold / scale <= x) {
        f->peak = Peak{};
        f->peak.index = f->count;
        f->peak.value = x;
        f->peak.confidence = 1.0f;
        reported = &f->peak;
    }
    f->slope = slope;
    f->prev = x;
    ++f->count;
    return reported;
}

// Keeps the largest peaks greedily and removes smaller neighbours within minDist, then packs the
// survivors to the front of the view and returns how many there are. The view must be in ascending
// index order. With minDist 10 and peaks at 100 (value 5), 108 (3) and 115 (4), the peak at 100
// removes 108, and 100 and 115 remain.
uint32_t Tacho_Peaks_WithinMinDist(Peak_Iter *view, uint32_t n, Tacho_PeakList *outList, uint32_t minDist,
                                   uint32_t lowIndex, uint32_t highIndex) {
    if (n > view->count) n = view->count;
    if (n > outList->capacity) n = outList->capacity;
    bool keep[kMinDistMarks] = {};
    for (uint32_t o = 0; o < n && o < kMinDistMarks; ++o) keep[o] = true;
    auto marked = [&](uint32_t o) { return o < kMinDistMarks && keep[o]; };
    auto unmark = [&](uint32_t o) {
        if (o < kMinDistMarks) keep[o] = false;
    };
    auto at = [&](uint32_t o) { return Peak_Iter_PtrAdd_CB(view, o); };

    for (uint32_t o = 0; o < n; ++o) {
        Peak *e = at(o);
        // Remembers the time order, since the sort below reorders the pointers and the neighbour
        // search needs to get back to it.
        e->position = o;
        outList->entries[o] = e;
    }
    outList->count = n;
    auto sortable = Tacho_Iter_Sortable(PeakPtr_Iter{outList->entries, 0, n, n});
    Tacho_QuickSort<PeakPtr>(&sortable, &valueDescending, nullptr);

    for (uint32_t k = 0; k < n; ++k) {
        const Peak *e = outList->entries[k];
        const uint32_t o = e->position;
        // Already removed by a larger peak, so it must not remove neighbours of its own.
        if (!marked(o)) continue;
        // Both limits are clamped to the uint32_t range, because a wrapped limit would end the
        // search at once or remove distant peaks.
        const uint32_t lo = e->index >= minDist ? e->index - minDist : 0;
        for (uint32_t q = o; q-- > 0;) {
            if (at(q)->index < lo) break;
            unmark(q);
        }
        const uint32_t hi = e->index > std::numeric_limits<uint32_t>::max() - minDist
                                ? std::numeric_limits<uint32_t>::max()
                                : e->index + minDist;
        for (uint32_t q = o + 1; q < n; ++q) {
            if (at(q)->index > hi) break;
            unmark(q);
        }
    }

    outList->count = 0;
    uint32_t m = 0;
    for (uint32_t o = 0; o < n; ++o) {
        // Peaks before lowIndex disappear from the ring as well, while those at or after highIndex
        // stay in it but are left out of the list, so that a later run can judge them with more
        // data.
        if (!marked(o) || at(o)->index < lowIndex) continue;
        Peak *dst = at(m);
        // m never exceeds o, so packing forward cannot overwrite an entry that is still to be
        // read. The list gets the new address, not the old one.
        if (m != o) *dst = *at(o);
        if (dst->index < highIndex) outList->entries[outList->count++] = dst;
        ++m;
    }
    return m;
}

Tacho_PulseDetector *Tacho_PulseDetector_New(const TachogramAlgConfig *config,
                                             const TachogramAlgSensorConfig *sensorConfig, TachogramAlgState *state) {
    // Zeroed memory lets Tacho_PulseDetector_Delete release a partly built detector, because
    // pointers not yet allocated are null.
    auto *pd = static_cast<Tacho_PulseDetector *>(std::calloc(1, sizeof(Tacho_PulseDetector)));
    if (!pd) return nullptr;
    pd->config = config;
    pd->sensorConfig = sensorConfig;
    pd->state = state;
    const uint32_t channels = sensorConfig->channelCount;
    // Rings and lists share one capacity, so thinning a whole ring fits its list.
    const uint32_t capacity = 5 * config->peakCapacityUnit;
    pd->channelRings = static_cast<Tacho_PeakRing *>(std::calloc(channels, sizeof(Tacho_PeakRing)));
    pd->channelLists = static_cast<Tacho_PeakList *>(std::calloc(channels, sizeof(Tacho_PeakList)));
    pd->channelFinders = static_cast<Tacho_PeakFinder *>(std::calloc(channels, sizeof(Tacho_PeakFinder)));
    bool ok = pd->channelRings && pd->channelLists && pd->channelFinders;
    for (uint32_t ch = 0; ok && ch < channels; ++ch) {
        ok = ringInit(&pd->channelRings[ch], capacity) && listInit(&pd->channelLists[ch], capacity);
        Tacho_PeakFinder_Init(config->peakThreshold, &pd->channelFinders[ch]);
    }
    ok = ok && ringInit(&pd->averageRing, capacity) && ringInit(&pd->troughRing, kTachoTroughCapacity) &&
         listInit(&pd->beatList, capacity);
    Tacho_PeakFinder_Init(config->peakThreshold, &pd->averageFinder);
    Tacho_PeakFinder_Init(config->peakThreshold, &pd->troughFinder);
    if (ok) {
        pd->troughMedian = Tacho_MedianFilter_New(capacity % 256);
        pd->peakMedian = Tacho_MedianFilter_New(capacity % 256);
        ok = pd->troughMedian && pd->peakMedian;
    }
    if (!ok) {
        Tacho_PulseDetector_Delete(pd);
        return nullptr;
    }
    // Needs both median filters, so it comes after the failure exit. With zero counters and no
    // offset, the first run is due after one second of samples.
    Tacho_PulseDetector_Reset(pd, 0);
    return pd;
}

void Tacho_PulseDetector_Reset(Tacho_PulseDetector *pd, float offsetSeconds) {
    pd->beatList.count = 0;
    Tacho_MedianFilter_Reset(pd->troughMedian);
    Tacho_MedianFilter_Reset(pd->peakMedian);
    const uint32_t channels = pd->sensorConfig->channelCount;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        pd->channelRings[ch].count = 0;
        pd->channelLists[ch].count = 0;
    }
    pd->averageRing.count = 0;
    // Only whole seconds shift the counters: 2.7 s at 100 samples per second adds 200. A negative
    // or NaN offset adds nothing.
    const uint32_t shift =
        tachoSaturatingCast<uint32_t>(std::trunc(offsetSeconds) * pd->sensorConfig->sampleRate);
    for (uint32_t ch = 0; ch < channels; ++ch) pd->channelFinders[ch].count += shift;
    pd->averageFinder.count += shift;
    // Makes the next run wait a full second from the shifted position instead of firing because of
    // the shift.
    pd->lastRun = pd->averageFinder.count;
}

// Takes one sample per channel from the shared state on each call. Most calls only feed the
// finders; the heavier window work runs when a second has passed since the last run.
void Tacho_PulseDetector_TachoProcess(Tacho_PulseDetector *pd) {
    TachogramAlgState *s = pd->state;
    const TachogramAlgConfig *config = pd->config;
    const uint32_t channels = pd->sensorConfig->channelCount;
    const float fsf = pd->sensorConfig->sampleRate;
    const double fs = fsf;

    const uint32_t minDist = tachoSaturatingCast<uint32_t>(std::round(fsf * config->minBeatPeriod));
    const uint32_t half = tachoSaturatingCast<uint32_t>(std::round(fsf / 2));
    const uint32_t nextRun = tachoSaturatingCast<uint32_t>(fs + double(pd->lastRun));

    // Lost samples advance the counters before the new sample is examined, so indices keep
    // matching elapsed time and intervals across a gap are not shortened.
    if (s->gap != 0) {
        for (uint32_t ch = 0; ch < channels; ++ch) pd->channelFinders[ch].count += s->gap;
        pd->averageFinder.count += s->gap;
        pd->troughFinder.count += s->gap;
    }

    float avg = 0;
    float level = 0;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        if (Peak *p = Tacho_PeakFinder_FindPeaks(&pd->channelFinders[ch], s->filtered[ch], 1.0f))
            Tacho_PeakRing_Push(&pd->channelRings[ch], *p);
        avg += s->filtered[ch];
        level += s->signal[ch];
    }
    avg /= float(channels);
    level /= float(channels);

    if (Peak *p = Tacho_PeakFinder_FindPeaks(&pd->averageFinder, avg, 1.0f)) {
        // The finder leaves level and dc at zero; they are filled in before the push, because the
        // ring stores a copy.
        p->level = level;
        p->dc = s->dc;
        Tacho_PeakRing_Push(&pd->averageRing, *p);
        s->medianPeak = Tacho_MedianFilter_ProcessSample(pd->peakMedian, p->value);
    }
    // A trough of the average is a peak of its negation. Its dc field carries the noise power for
    // emit, and the median gets the value with its sign restored.
    if (Peak *t = Tacho_PeakFinder_FindPeaks(&pd->troughFinder, -avg, 1.0f)) {
        t->level = level;
        t->dc = s->noisePower;
        Tacho_PeakRing_Push(&pd->troughRing, *t);
        s->medianTrough = Tacho_MedianFilter_ProcessSample(pd->troughMedian, -t->value);
    }

    const uint32_t n = pd->averageFinder.count;
    if (n < nextRun) return;
    // The window covers one second and ends half a second before the newest sample, which leaves
    // later channel peaks available for comparison. At fs = 100 and n = 1000 it runs from 850 to
    // 950, and a run at 1100 continues from 950. Early in the stream the limits stop at 0.
    const uint32_t start = double(n) <= 1.5 * fs ? 0 : tachoSaturatingCast<uint32_t>(double(n) - 1.5 * fs);
    const uint32_t end = double(n) < fs / 2 ? 0 : tachoSaturatingCast<uint32_t>(double(n) - fs / 2);

    const bool logging = TachoLog_Enabled(&s->log);
    // Channels are thinned before the average, since confirm computes their rates from
    // neighbouring ring entries and close duplicates would distort them.
    for (uint32_t ch = 0; ch < channels; ++ch) {
        thin(&pd->channelRings[ch], &pd->channelLists[ch], start, minDist, half, end);
        if (logging && pd->channelLists[ch].count > 0)
            logPeakList(s, &pd->channelLists[ch], uint8_t(kTachoLogIdChannelPeaks + ch));
    }
    thin(&pd->averageRing, &pd->beatList, start, minDist, half, end);
    // Sets confidences in the average ring; beatList points at the same entries, so emit sees
    // them.
    confirm(pd, start, end, fs);
    emit(pd, fs);
    pd->lastRun = pd->averageFinder.count;
}

void Tacho_PulseDetector_Delete(Tacho_PulseDetector *pd) {
    if (!pd) return;
    // Reads the channel count from the sensor configuration, which must therefore still exist and
    // be unchanged since creation.
    const uint32_t channels = pd->sensorConfig->channelCount;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        if (pd->channelRings) std::free(pd->channelRings[ch].storage);
        if (pd->channelLists) std::free(pd->channelLists[ch].entries);
    }
    std::free(pd->channelRings);
    std::free(pd->channelLists);
    std::free(pd->channelFinders);
    std::free(pd->averageRing.storage);
    std::free(pd->troughRing.storage);
    std::free(pd->beatList.entries);
    Tacho_MedianFilter_Delete(pd->troughMedian);
    Tacho_MedianFilter_Delete(pd->peakMedian);
    std::free(pd);
}

}  // namespace heartrate
