#pragma once
// The exact median of the last N values (2 ≤ N ≤ 255), updated one value at a
// time with one scan of N values at most and no allocation after creation.

#include <cstdint>

namespace heartrate {

struct Tacho_MedianFilter {
    float *values;      // circular history; the next value replaces `next`
    uint8_t length;     // N
    uint8_t next;       // oldest position (while priming: values seen)
    uint8_t upper;      // position of the smallest value of the upper half
    uint8_t lower;      // position of the largest value of the lower half
    uint8_t *lowerSet;  // bit p: the value at p is in the lower half (ceil(N / 2) smallest)
    uint8_t *order;     // positions, sorted while priming
    uint8_t primed;
};

// Null when N < 2 or memory runs out.
Tacho_MedianFilter *Tacho_MedianFilter_New(uint32_t length);
void Tacho_MedianFilter_Reset(Tacho_MedianFilter *filter);
void Tacho_MedianFilter_Delete(Tacho_MedianFilter *filter);
uint8_t Tacho_MedianFilter_IsPrimed(const Tacho_MedianFilter *filter);
// The median after adding x. Before the filter is primed it returns x.
float Tacho_MedianFilter_ProcessSample(Tacho_MedianFilter *filter, float x);

}  // namespace heartrate
