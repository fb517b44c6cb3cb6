// Aggregation rows with any values and any options: the input gives a
// "bucket_interval", a "sig_fig" and up to eight histogram bounds, then
// scalar values and distribution values, all as raw 64-bit words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diagnostics/dailystats/ad_report.h"

namespace {

// A cursor over the input that hands out whole words. When fewer than 8 bytes are left, next()
// fails and changes neither the cursor nor *out, so 17 bytes give two words and the last byte is
// ignored.
struct Reader {
    const uint8_t *data;
    size_t size;
    bool next(uint64_t *out) {
        if (size < 8) return false;
        // Copied rather than read through a cast pointer, since the input may not be aligned for a
        // 64-bit read.
        std::memcpy(out, data, 8);
        data += 8;
        size -= 8;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    Reader in{data, size};
    uint64_t interval = 0, sigFig = 0, bounds = 0;
    if (!in.next(&interval) || !in.next(&sigFig) || !in.next(&bounds)) return 0;
    Value::Dictionary scalarOptions;
    // The low bit says whether the option is present and the other bits are its value: 7 sets it
    // to 3, while 6 leaves it out.
    if (interval & 1) scalarOptions["bucket_interval"] = Value(interval >> 1);
    if (sigFig & 1) scalarOptions["sig_fig"] = Value(sigFig >> 1);
    Value::Array intervals;
    // The remainder gives 0 to 8 bounds, so 20 asks for 2; input that ends early just gives fewer.
    for (uint64_t i = 0, n = bounds % 9; i < n; ++i) {
        uint64_t bits = 0;
        if (!in.next(&bits)) break;
        double bound;
        std::memcpy(&bound, &bits, sizeof bound);
        intervals.push_back(Value(bound));
    }
    Value::Dictionary distributionOptions;
    if (!intervals.empty()) distributionOptions["intervals"] = Value(intervals);

    diagnostics::ADReport report(nullptr);
    std::vector<std::pair<double, int32_t>> values;
    uint64_t word = 0;
    for (int i = 0; in.next(&word); ++i) {
        report.addScalarForKeyWithOptions(int64_t(word), "k", scalarOptions);
        // The word's bits, not its number, become the double, so NaN, infinities and denormals all
        // occur.
        double value;
        std::memcpy(&value, &word, sizeof value);
        values.emplace_back(value, i);
    }
    platform::analytics::DistributionValues enumerator(values);
    report.computeAndAddDistributionForKeyWithOptions(enumerator, "d", distributionOptions);
    return 0;
}
