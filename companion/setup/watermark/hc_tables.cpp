#include "companion/setup/watermark/hc_tables.h"

#include <algorithm>
#include <vector>

namespace companion {
namespace {

// splitmix64: the tables' one source of randomness, from a fixed seed.
struct TableRandom {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) {  // uniform in [0, n), by rejection
        uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        uint64_t v;
        do {
            v = next();
        } while (v >= limit);
        return static_cast<uint32_t>(v % n);
    }
};

constexpr uint64_t kTableSeed = 0x4B574D4147494331ull;

uint8_t gfMultiplySlow(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (unsigned y = b; y; y >>= 1) {
        if (y & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

// 404 distinct levels in hundredths between -2.66 and 2.57, spread over the
// grid with an exact zero sum.
void buildPilot(TableRandom &rng, std::array<float, kHCGridCells> &field) {
    constexpr int kLow = -266, kHigh = 257, kLevels = 404;
    std::vector<int> candidates;
    for (int v = kLow + 1; v < kHigh; ++v) candidates.push_back(v);
    for (size_t i = candidates.size() - 1; i > 0; --i) std::swap(candidates[i], candidates[rng.below(uint32_t(i + 1))]);
    std::vector<int> levels = {kLow, kHigh};
    levels.insert(levels.end(), candidates.begin(), candidates.begin() + (kLevels - 2));
    std::sort(levels.begin(), levels.end());

    std::vector<int> cells(kHCGridCells);
    long sum = 0;
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        // Every level once, then a bell-shaped draw (sum of three) for the rest.
        int v = j < levels.size() ? levels[j]
                                  : levels[(rng.below(kLevels) + rng.below(kLevels) + rng.below(kLevels)) / 3];
        cells[j] = v;
        sum += v;
    }
    // Bring the sum to zero by moving free cells to the nearest fitting level.
    while (sum != 0) {
        uint32_t j = uint32_t(levels.size()) + rng.below(kHCGridCells - uint32_t(levels.size()));
        long want = cells[j] - sum;
        auto it = std::lower_bound(levels.begin(), levels.end(), int(std::clamp<long>(want, kLow, kHigh)));
        if (it == levels.end()) --it;
        if (it != levels.begin() && std::abs(*(it - 1) - want) < std::abs(*it - want)) --it;
        sum += *it - cells[j];
        cells[j] = *it;
    }
    for (size_t i = cells.size() - 1; i > 0; --i) std::swap(cells[i], cells[rng.below(uint32_t(i + 1))]);
    for (uint32_t j = 0; j < kHCGridCells; ++j) field[j] = float(cells[j]) / 100.0f;
}

HCTables *build() {
    auto *t = new HCTables;
    TableRandom rng{kTableSeed};
    for (auto &b : t->syncPreamble) b = uint8_t(rng.next() >> 63);
    for (auto &b : t->whitening) b = uint8_t(rng.next() >> 56);

    // Every frame bit in 16 cells, 8 with the polarity flag, shuffled.
    for (uint32_t j = 0; j < kHCGridCells; ++j) {
        uint32_t bit = j / 16, k = j % 16;
        t->cellBitMap[j] = uint16_t(bit | (k < 8 ? 1024u : 0u));
    }
    for (uint32_t i = kHCGridCells - 1; i > 0; --i) std::swap(t->cellBitMap[i], t->cellBitMap[rng.below(i + 1)]);

    buildPilot(rng, t->pilotField);

    for (unsigned a = 0; a < 16; ++a) {
        for (unsigned r = 0; r < 256; ++r) {
            t->gfLo[a][r] = gfMultiplySlow(uint8_t(a), uint8_t(r));
            t->gfHi[a][r] = gfMultiplySlow(uint8_t(a << 4), uint8_t(r));
        }
    }
    return t;
}

}  // namespace

const HCTables &HCFixedTables() {
    static const HCTables *tables = build();
    return *tables;
}

}  // namespace companion
