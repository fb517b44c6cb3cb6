/*
 * Checks the sliding median filter, the quicksort and the ring-buffer views that the beat
 * detector's tests also build on. The median is compared with a full sort of the same window, so
 * the expected values don't depend on the filter's own bookkeeping. The sort reaches its data only
 * through a view and a comparator. A view is a base pointer, start, count and wrap, with element i
 * at (start + i) mod wrap. The last tests carry that wrap through range, swap, pair splitting and
 * logging.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "heartrate/algorithms/beats/tacho_iter.h"
#include "heartrate/algorithms/beats/tacho_median_filter.h"
#include "heartrate/algorithms/beats/tests/tacho_harness.h"

namespace heartrate {
namespace {

// Lets MedianPtr release the filter on every exit, including the early return of a failed ASSERT.
struct MedianDeleter {
    void operator()(Tacho_MedianFilter *f) const { Tacho_MedianFilter_Delete(f); }
};
using MedianPtr = std::unique_ptr<Tacho_MedianFilter, MedianDeleter>;

// Takes the window by value, so sorting leaves the caller's arrival order intact for the next
// pop_front. It must not be empty: with n = 0 the even branch would index n / 2 - 1.
float bruteMedian(std::deque<float> window) {
    std::sort(window.begin(), window.end());
    const size_t n = window.size();
    return n % 2 ? window[n / 2] : (window[n / 2 - 1] + window[n / 2]) / 2;
}

TEST(TachoMedianFilter, PrimesOnTheNthValueAndSlides) {
    MedianPtr even(Tacho_MedianFilter_New(16));
    for (int v = 1; v <= 15; ++v) {
        Tacho_MedianFilter_ProcessSample(even.get(), float(v));
        EXPECT_FALSE(Tacho_MedianFilter_IsPrimed(even.get()));
    }
    // The window now holds 1 to 16, whose middle pair 8 and 9 averages to 8.5.
    EXPECT_FLOAT_EQ(Tacho_MedianFilter_ProcessSample(even.get(), 16), 8.5f);
    EXPECT_TRUE(Tacho_MedianFilter_IsPrimed(even.get()));
    // The window becomes 2 to 16 plus 100, so the middle pair moves to 9 and 10.
    EXPECT_FLOAT_EQ(Tacho_MedianFilter_ProcessSample(even.get(), 100), 9.5f);  // replaces 1

    MedianPtr odd(Tacho_MedianFilter_New(15));
    float out = 0;
    // In falling order each new value is a new minimum. Only the fifteenth output is checked, the
    // middle of 1 to 15.
    for (int v = 15; v >= 1; --v) out = Tacho_MedianFilter_ProcessSample(odd.get(), float(v));
    EXPECT_FLOAT_EQ(out, 8.0f);

    Tacho_MedianFilter_Reset(odd.get());
    EXPECT_FALSE(Tacho_MedianFilter_IsPrimed(odd.get()));
}

TEST(TachoMedianFilter, MatchesTheExactMedianOfTheLastN) {
    std::mt19937 rng(11);
    for (uint32_t n : {2u, 3u, 16u, 50u, 255u}) {
        MedianPtr f(Tacho_MedianFilter_New(n));
        ASSERT_NE(f, nullptr);
        std::deque<float> window;
        // Few distinct values, so ties and equal neighbours are common.
        std::uniform_int_distribution<int> pick(-5, 5);
        for (int i = 0; i < 3000; ++i) {
            // Gives eleven values from -2.5 to 2.5 in steps of a half, which floats hold exactly.
            const float x = float(pick(rng)) * 0.5f;
            const float got = Tacho_MedianFilter_ProcessSample(f.get(), x);
            window.push_back(x);
            if (window.size() > n) window.pop_front();
            // Outputs are compared only from the Nth value on, when both windows hold the same N
            // samples.
            if (window.size() == n) {
                ASSERT_FLOAT_EQ(got, bruteMedian(window)) << "N " << n << " step " << i;
            }
        }
    }
}

TEST(TachoMedianFilter, RejectsLengthsOutsideTwoTo255) {
    EXPECT_EQ(Tacho_MedianFilter_New(0), nullptr);
    EXPECT_EQ(Tacho_MedianFilter_New(1), nullptr);
    EXPECT_EQ(Tacho_MedianFilter_New(256), nullptr);
}

// The two comparators treat ties differently: this one returns 1 for equal values, peakDescending
// returns 0.
int ascending(const float *a, const float *b, void *) { return *a <= *b; }
int peakDescending(const PeakPtr *a, const PeakPtr *b, void *) { return (*a)->value > (*b)->value; }

TEST(TachoQuickSort, SortsEveryElementTypeThroughItsView) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-10, 10);
    for (uint32_t n : {0u, 1u, 2u, 3u, 7u, 64u, 255u}) {
        std::vector<float> v(n);
        // Rounding leaves at most 21 distinct values, so the runs of 64 and 255 must contain ties.
        for (auto &x : v) x = std::round(d(rng));  // duplicates included
        std::vector<float> expected = v;
        std::sort(expected.begin(), expected.end());
        auto view = Tacho_Iter_Sortable(float_Iter{v.data(), 0, n, n});
        Tacho_QuickSort<float>(&view, &ascending, nullptr);
        EXPECT_EQ(v, expected) << n;
    }

    // Sized up front because ptrs keeps addresses into it. The sort reorders the pointers, and the
    // peaks stay where they are.
    std::vector<Peak> peaks(40);
    std::vector<PeakPtr> ptrs;
    for (size_t i = 0; i < peaks.size(); ++i) {
        peaks[i].index = uint32_t(i);
        peaks[i].value = d(rng);
        ptrs.push_back(&peaks[i]);
    }
    auto view = Tacho_Iter_Sortable(PeakPtr_Iter{ptrs.data(), 0, uint32_t(ptrs.size()), uint32_t(ptrs.size())});
    Tacho_QuickSort<PeakPtr>(&view, &peakDescending, nullptr);
    for (size_t i = 1; i < ptrs.size(); ++i) EXPECT_GE(ptrs[i - 1]->value, ptrs[i]->value);
}

TEST(TachoQuickSort, LeavesOrderedPairsAndEqualValuesAlone) {
    std::vector<float> pair = {1, 2};
    auto view = Tacho_Iter_Sortable(float_Iter{pair.data(), 0, 2, 2});
    Tacho_QuickSort<float>(&view, &ascending, nullptr);
    EXPECT_EQ(pair, (std::vector<float>{1, 2}));

    std::vector<float> same = {3, 3, 3};
    auto view3 = Tacho_Iter_Sortable(float_Iter{same.data(), 0, 3, 3});
    Tacho_QuickSort<float>(&view3, &ascending, nullptr);
    EXPECT_EQ(same, (std::vector<float>{3, 3, 3}));
}

TEST(TachoIter, RangeNarrowsOrYieldsAnEmptyView) {
    uint32_t storage[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint32_t_Iter view{storage, 0, 8, 8};
    // The range is half open: elements 2, 3 and 4 come back as a view with its own base, start 0
    // and wrap equal to its count.
    uint32_t_Iter r = uint32_t_Iter_Range(&view, 2, 5);
    EXPECT_EQ(r.base, storage + 2);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.wrap, 3u);

    // An empty range, a reversed one and one ending past the 8 elements all give the same null
    // view.
    for (auto [from, to] : {std::pair{3u, 3u}, {5u, 2u}, {0u, 9u}}) {
        uint32_t_Iter z = uint32_t_Iter_Range(&view, from, to);
        EXPECT_EQ(z.base, nullptr);
        EXPECT_EQ(z.count, 0u);
        EXPECT_EQ(z.wrap, 0u);
    }

    // A view that wraps: element i at (6 + i) mod 8.
    uint32_t_Iter wrapped{storage, 6, 5, 8};
    EXPECT_EQ(*uint32_t_Iter_PtrAdd_CB(&wrapped, 3), 1u);
    // The view has 5 elements, so index 6 gives null instead of wrapping round to another slot.
    EXPECT_EQ(uint32_t_Iter_PtrAdd_CB(&wrapped, 6), nullptr);
    // The end is one past the last element, wrapped: (6 + 5) mod 8 = 3.
    EXPECT_EQ(uint32_t_Iter_End_CB(&wrapped), storage + 3);
    // Elements 1 to 3 of the wrapped view sit at positions 7, 0 and 1, so the sub-view has to wrap
    // as well.
    uint32_t_Iter sub = uint32_t_Iter_Range(&wrapped, 1, 4);
    ASSERT_EQ(sub.count, 3u);
    EXPECT_EQ(*uint32_t_Iter_PtrAdd_CB(&sub, 0), 7u);
    EXPECT_EQ(*uint32_t_Iter_PtrAdd_CB(&sub, 2), 1u);
    // Elements 0 and 4 are at positions 6 and (6 + 4) mod 8 = 2. Each slot started out holding its
    // own position.
    uint32_t_Iter_Swap_CB(&wrapped, 0, 4);
    EXPECT_EQ(storage[6], 2u);
    EXPECT_EQ(storage[2], 6u);
}

TEST(TachoIter, InterleaveSplitsPairsAcrossTheWrap) {
    const int32_t ring[6] = {10, 11, 20, 21, 30, 31};
    int32_t second[3] = {}, first[3] = {};
    // Reading starts at slot 4 and takes 3 pairs from 6 slots, so the pairs begin at 4, 0 and 2.
    // The output for the second halves is passed before the one for the first halves.
    int32_t_Iter_Interleave(ring, 4, 3, 6, second, first);
    EXPECT_EQ(std::vector<int32_t>(first, first + 3), (std::vector<int32_t>{30, 10, 20}));
    EXPECT_EQ(std::vector<int32_t>(second, second + 3), (std::vector<int32_t>{31, 11, 21}));
}

TEST(TachoIter, WriteLogsTheViewInBothSpans) {
    testing::TachoHarness h;
    TachogramAlgConfig &c = h.config;
    TachoLogBuffer log{};
    ASSERT_TRUE(TachoLog_Init(&log, &c));

    Peak peaks[4];
    for (uint32_t i = 0; i < 4; ++i) {
        peaks[i].index = 100 + i;
        peaks[i].value = float(i) + 0.5f;
        peaks[i].confidence = 1.0f;
    }
    Peak_Iter view{peaks, 3, 3, 4};  // elements 3, 0, 1
    Peak_Iter_Write(&view, 9, &log, &Peak_Serialization);
    // The harness never creates the algorithm here, so its startup message is not among the
    // records.
    ASSERT_EQ(h.logs.size(), 1u);
    const auto &rec = h.logs[0];
    // A 7-byte header precedes 12 bytes per peak, 43 in all. The header holds the element count at
    // bytes 1 to 4 and the id passed to the write at byte 6.
    ASSERT_EQ(rec.size(), 7u + 3 * 12);
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(testing::readU32(&rec[1]), 3u);
    EXPECT_EQ(rec[5], 0);
    EXPECT_EQ(rec[6], 9);
    const uint32_t expectIndex[3] = {103, 100, 101};
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(testing::readU32(&rec[7 + 12 * e]), expectIndex[e]);
        // The index leads each 12-byte entry and the value follows 4 bytes later. Index 103 must
        // carry 3.5, which shows both fields came from the same peak.
        EXPECT_FLOAT_EQ(testing::readF32(&rec[11 + 12 * e]), float(expectIndex[e] - 100) + 0.5f);
    }

    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint8_t_Iter raw{bytes, 4, 3, 5};  // 5, 1, 2 copied as they are
    uint8_t_Iter_Write(&raw, 2, &log, nullptr);
    ASSERT_EQ(h.logs.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(h.logs[1].begin() + 7, h.logs[1].end()), (std::vector<uint8_t>{5, 1, 2}));

    // With logging off, the same write must add no record, so the count stays at 2.
    h.logging = 0;
    uint8_t_Iter_Write(&raw, 2, &log, nullptr);
    EXPECT_EQ(h.logs.size(), 2u);
    TachoLog_Free(&log);
}

}  // namespace
}  // namespace heartrate
