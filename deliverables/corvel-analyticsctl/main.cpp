// corvel-analyticsctl: the telemetry service's control. Adds rows to the
// daily aggregation store, sets tasking values, and lists the logs written
// for submission and the structured records.
//
//   corvel-analyticsctl scalar <key> <day|today|yesterday> <value>
//   corvel-analyticsctl distribution <key> <day|today|yesterday> <value>...
//   corvel-analyticsctl tasking <key> <integer>
//   corvel-analyticsctl logs
//   corvel-analyticsctl records <type>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/analytics/analytics.h"
#include "platform/analytics/daily_store.h"
#include "platform/analytics/log_submission.h"
#include "platform/base/parse_number.h"

namespace {

using namespace platform;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-analyticsctl scalar <key> <day|today|yesterday> <value>\n"
                 "       corvel-analyticsctl distribution <key> <day|today|yesterday> <value>...\n"
                 "       corvel-analyticsctl tasking <key> <integer>\n"
                 "       corvel-analyticsctl logs\n"
                 "       corvel-analyticsctl records <type>\n");
    return 2;
}

template <typename T>
std::optional<T> number(const std::string &text) {
    if constexpr (std::is_same_v<T, double>) {
        // No distribution holds "nan" or "inf".
        return platform::parseReal(text);
    } else {
        // A number past what T holds is refused, never cut to another one.
        const auto whole = platform::parseInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!whole) return std::nullopt;
        return static_cast<T>(*whole);
    }
}

std::optional<int32_t> day(const std::string &text) {
    if (text == "today") return analytics::currentDayNumber();
    if (text == "yesterday") return analytics::currentDayNumber() - 1;
    return number<int32_t>(text);
}

int failed(const Error &error) {
    std::fprintf(stderr, "corvel-analyticsctl: %s\n", error.description().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    // Rows and tasking values are found by their key: the empty word is none.
    if ((verb == "scalar" || verb == "distribution" || verb == "tasking") && argc > 2 && !*argv[2]) return usage();
    Error error;
    if (verb == "scalar" && argc == 5) {
        auto d = day(argv[3]);
        auto value = number<int64_t>(argv[4]);
        if (!d || !value) return usage();
        return analytics::setDailyScalar(argv[2], *d, *value, &error) ? 0 : failed(error);
    }
    if (verb == "distribution" && argc >= 5) {
        auto d = day(argv[3]);
        if (!d) return usage();
        // Every value is read before any is written, and all go in one
        // transaction: a bad word or a failed write leaves none behind.
        std::vector<analytics::DailyDistributionRow> rows;
        for (int i = 4; i < argc; ++i) {
            auto value = number<double>(argv[i]);
            if (!value) return usage();
            rows.push_back({argv[2], *d, *value, 0});
        }
        return analytics::writeDailyRows({}, rows, &error) ? 0 : failed(error);
    }
    if (verb == "tasking" && argc == 4) {
        auto value = number<int64_t>(argv[3]);
        if (!value) return usage();
        return analytics::setTaskingValue(argv[2], Value(*value), &error) ? 0 : failed(error);
    }
    if (verb == "logs" && argc == 2) {
        for (const auto &log : analytics::submittedLogs())
            std::printf("%s %s %s\n", log.type.c_str(), log.name.c_str(), log.path.c_str());
        return 0;
    }
    if (verb == "records" && argc == 3) {
        auto type = number<int64_t>(argv[2]);
        if (!type) return usage();
        const std::vector<Value> found = analytics::records(*type, &error);
        if (!error.domain().empty()) return failed(error);
        for (const Value &record : found) std::printf("%s\n", record.description().c_str());
        return 0;
    }
    return usage();
}
