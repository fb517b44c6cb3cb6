/*
 * Keeps a running median by splitting the last N values into a lower and an upper half and
 * remembering the boundary position of each. The first N samples only fill the history; the Nth
 * sorts the positions once to create the split. After that each sample replaces the oldest value,
 * and at most one position changes sides in each direction, so the half sizes stay fixed. One half
 * is then rescanned for its new boundary.
 */
#include "heartrate/algorithms/beats/tacho_median_filter.h"

#include <cstdlib>

#include "heartrate/algorithms/beats/tacho_iter.h"

namespace heartrate {

namespace {

bool inLower(const Tacho_MedianFilter *f, uint32_t p) { return (f->lowerSet[p >> 3] >> (p & 7)) & 1; }
void setLower(Tacho_MedianFilter *f, uint32_t p, bool on) {
    if (on)
        f->lowerSet[p >> 3] = uint8_t(f->lowerSet[p >> 3] | (1u << (p & 7)));
    else
        f->lowerSet[p >> 3] = uint8_t(f->lowerSet[p >> 3] & ~(1u << (p & 7)));
}

// The largest value of the lower half, the smallest of the upper half. Both
// halves always have a member, so a position is always found.
uint8_t scanLowerMax(const Tacho_MedianFilter *f) {
    int best = -1;
    for (uint32_t p = 0; p < f->length; ++p) {
        if (inLower(f, p) && (best < 0 || f->values[p] > f->values[best])) best = int(p);
    }
    return uint8_t(best);
}
uint8_t scanUpperMin(const Tacho_MedianFilter *f) {
    int best = -1;
    for (uint32_t p = 0; p < f->length; ++p) {
        if (!inLower(f, p) && (best < 0 || f->values[p] < f->values[best])) best = int(p);
    }
    return uint8_t(best);
}

// Compares the values that two positions refer to; the sort moves positions only, so the history
// stays in arrival order.
int positionByValue(const uint8_t *a, const uint8_t *b, void *context) {
    const float *values = static_cast<const float *>(context);
    return values[*a] <= values[*b];
}

void prime(Tacho_MedianFilter *f) {
    const uint32_t n = f->length;
    for (uint32_t p = 0; p < n; ++p) f->order[p] = uint8_t(p);
    uint8_t_Iter view{f->order, 0, n, n};
    auto sortable = Tacho_Iter_Sortable(view);
    Tacho_QuickSort<uint8_t>(&sortable, &positionByValue, f->values);
    // The lower half takes the extra value when n is odd: n = 5 gives h = 3, with the boundaries
    // at sorted places 2 and 3; n = 4 gives h = 2, with places 1 and 2.
    const uint32_t h = (n + 1) / 2;
    f->upper = f->order[h];
    f->lower = f->order[h - 1];
    for (uint32_t p = 0; p < (n + 7) / 8; ++p) f->lowerSet[p] = 0;
    for (uint32_t k = 0; k < h; ++k) setLower(f, f->order[k], true);
    f->primed = 1;
    f->next = 0;
}

}  // namespace

Tacho_MedianFilter *Tacho_MedianFilter_New(uint32_t length) {
    // Positions and the length are stored in bytes, hence the upper limit; with fewer than two
    // values the upper half would be empty.
    if (length < 2 || length > 255) return nullptr;
    auto *f = static_cast<Tacho_MedianFilter *>(std::calloc(1, sizeof(Tacho_MedianFilter)));
    if (!f) return nullptr;
    f->length = uint8_t(length);
    f->values = static_cast<float *>(std::calloc(length, sizeof(float)));
    f->lowerSet = static_cast<uint8_t *>(std::calloc((length + 7) / 8, 1));
    f->order = static_cast<uint8_t *>(std::calloc(length, 1));
    if (!f->values || !f->lowerSet || !f->order) {
        Tacho_MedianFilter_Delete(f);
        return nullptr;
    }
    return f;
}

void Tacho_MedianFilter_Reset(Tacho_MedianFilter *f) {
    f->next = 0;
    f->upper = 0;
    f->lower = 0;
    f->primed = 0;
}

void Tacho_MedianFilter_Delete(Tacho_MedianFilter *f) {
    if (!f) return;
    std::free(f->values);
    std::free(f->lowerSet);
    std::free(f->order);
    std::free(f);
}

uint8_t Tacho_MedianFilter_IsPrimed(const Tacho_MedianFilter *f) { return f->primed; }

float Tacho_MedianFilter_ProcessSample(Tacho_MedianFilter *f, float x) {
    if (!f->primed) {
        f->values[f->next] = x;
        f->next = uint8_t(f->next + 1);
        if (f->next < f->length) return x;
        prime(f);
    } else {
        const uint32_t p = f->next;
        // Overwrites the oldest value; its bit in lowerSet still tells which half that value
        // belonged to.
        f->values[p] = x;
        if (inLower(f, p)) {
            // x fits in the lower half, but the value it replaced may have been that half's
            // largest, so the boundary is searched again.
            if (x <= f->values[f->upper]) {
                f->lower = scanLowerMax(f);
            } else {
                // x belongs above; the upper half's smallest value comes down.
                const uint8_t u = f->upper;
                setLower(f, p, false);
                setLower(f, u, true);
                // No scan is needed here: the smallest upper value is at least as large as
                // everything left in the lower half.
                f->lower = u;
                f->upper = scanUpperMin(f);
            }
        } else {
            if (x >= f->values[f->lower]) {
                f->upper = scanUpperMin(f);
            } else {
                // The mirror case: the largest lower value moves up and becomes the smallest of
                // the upper half.
                const uint8_t l = f->lower;
                setLower(f, p, true);
                setLower(f, l, false);
                f->upper = l;
                f->lower = scanLowerMax(f);
            }
        }
        f->next = uint8_t(p + 1 == f->length ? 0 : p + 1);
    }
    // With an odd length the lower half holds one value more, so its largest value is the median
    // itself.
    if (f->length % 2 == 0) return (f->values[f->upper] + f->values[f->lower]) / 2;
    return f->values[f->lower];
}

}  // namespace heartrate
