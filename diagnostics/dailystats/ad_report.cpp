#include "diagnostics/dailystats/ad_report.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "diagnostics/dailystats/daily_log.h"
#include "diagnostics/shared/analytics_shared.h"
#include "platform/analytics/log_submission.h"
#include "platform/appregistry/app_registry.h"
#include "platform/base/numeric.h"
#include "platform/dispatch/clock.h"
#include "platform/locale/locale.h"
#include "platform/locale/locale_preferences.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace diagnostics {
namespace {

using platform::Value;

constexpr const char *kNumAllInstalledAppsKey = "com.ovrin.homedeck.numAllInstalledApps";
constexpr const char *kNumThirdPartyAppsKey = "com.ovrin.homedeck.numThirdPartyApps";
constexpr const char *kDatabaseSizeKey = "com.ovrin.osanalytics.dodo.database.size";
constexpr const char *kDatabaseCorruptionsKey = "com.ovrin.osanalytics.dodo.database.corruptions";

// An unsigned 32-bit option; nothing when absent, not a number or 0 (a zero
// interval has no rounding).
std::optional<uint32_t> unsignedOption(const Value::Dictionary &options, const char *name) {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    auto value = it->second.asUInt();
    if (!value || static_cast<uint32_t>(*value) == 0) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

int64_t saturated(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

int64_t saturated(double value) { return platform::truncatedInt64(value); }

// The standard text of a bound: integral ones without a fraction,
// infinities as "inf" and "-inf".
std::string boundText(double bound) {
    if (std::isinf(bound)) return bound > 0 ? "inf" : "-inf";
    if (std::isnan(bound)) return "nan";
    if (bound == std::floor(bound) && std::fabs(bound) < 9007199254740992.0)
        return std::to_string(static_cast<int64_t>(bound));
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bound);
    return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::optional<Value::Array> numericIntervals(const Value::Dictionary &options) {
    auto it = options.find("intervals");
    if (it == options.end() || !it->second.isArray()) return std::nullopt;
    for (const Value &bound : *it->second.asArray())
        if (!bound.isNumber()) return std::nullopt;
    return *it->second.asArray();
}

Value ownValue(const char *key) { return platform::prefs::copyValue(kDailyStatsDomain, key); }

}  // namespace

ADReport::ADReport() : _config(ADConfig::init()) {}
ADReport::ADReport(std::shared_ptr<ADConfig> config) : _config(std::move(config)) {}

const Value::Dictionary *ADReport::scalarOptions(const std::string &key) const {
    return _config ? _config->configOptionsForScalarKey(key) : nullptr;
}

void ADReport::writeLogForYesterdayWithAppInfo(int32_t day, const std::optional<Value::Array> &appInfo) {
    dailyLog().info("writing aggregated log. yesterday=%d", day);
    collectRowsForDay(day);
    serializeWithDateAndAppInfo(day, appInfo);
}

void ADReport::collectRowsForDay(int32_t day) {
    platform::Error error;
    auto reader = platform::analytics::HistoryReader::open(&error);
    if (!reader) {
        dailyLog().error("cannot read the aggregation store: %@", error);
        return;
    }
    if (!_config) return;
    const int32_t from = day == std::numeric_limits<int32_t>::min() ? day : day - 1;
    const bool read =
        reader->enumerateScalars("", from, day, [&](const std::string &key, int32_t, int64_t value) {
            if (const auto *options = _config->configOptionsForScalarKey(key))
                addScalarForKeyWithOptions(value, key, *options);
        }, &error) &&
        reader->enumerateDistributions("", from, day, [&](const std::string &key, int32_t, auto &values) {
            if (const auto *options = _config->configOptionsForDistributionKey(key))
                computeAndAddDistributionForKeyWithOptions(values, key, *options);
        }, &error);
    if (!read) {
        dailyLog().error("cannot read the aggregation store: %@", error);
        // A report of part of the day would pass for the whole of it.
        for (auto *output : {&_scalarsOutput, &_distributionsOutput, &_histogramsOutput}) output->clear();
    }
}

int64_t ADReport::addScalarForKeyWithOptions(int64_t value, const std::string &key, const Value::Dictionary &options) {
    int64_t v = value;
    if (!options.empty()) {
        if (auto interval = unsignedOption(options, "bucket_interval")) {
            // The nearest multiple for values from 0, halves up; values
            // below 0 drop their truncating remainder (-14 and -16 both
            // give -10 with an interval of 10).
            const __int128 c = v >= 0 ? __int128(v) + *interval / 2 : __int128(v);
            v = saturated(c - c % *interval);
        }
        auto sigFig = options.find("sig_fig");
        if (v != 0 && sigFig != options.end() && sigFig->second.asUInt()) {
            const auto s = static_cast<uint32_t>(*sigFig->second.asUInt());
            const double magnitude = std::fabs(static_cast<double>(v));
            const int k = static_cast<int>(std::ceil(std::log10(magnitude)));
            if (int64_t(k) - int64_t(s) > 0) {
                const double f = std::pow(10.0, double(int64_t(k) - int64_t(s)));
                v = saturated(f * std::round(static_cast<double>(v) / f));
            }
        }
    }
    // Rows come in key order: the hint makes the common insert constant time.
    _scalarsOutput.insert_or_assign(_scalarsOutput.end(), key, Value(v));
    return v;
}

void ADReport::computeAndAddDistributionForKeyWithOptions(platform::analytics::DistributionValues &values,
                                                          const std::string &key, const Value::Dictionary &options) {
    const auto intervals = numericIntervals(options);
    std::vector<uint32_t> counts;
    if (intervals) {
        dailyLog().debug("Treating key %@ as a histogram", key);
        counts.assign(intervals->size() + 1, 0);
    }
    auto count = [&](double x) {
        if (intervals) ++counts[determineHistBucketForValueWithIntervals(x, *intervals)];
    };
    double x = 0, min = 0, max = 0, mean = 0, m2 = 0;
    int64_t n = 0;
    if (values.next(&x)) {
        min = max = mean = x;
        n = 1;
        count(x);
        while (values.next(&x)) {
            if (x < min) min = x;
            else if (x > max) max = x;
            ++n;
            const double delta = x - mean;
            mean += delta / double(n);
            m2 += delta * (x - mean);
            count(x);
        }
    }
    if (intervals) {
        if (auto histogram = histogramDictForIntervalsWithHistCounts(*intervals, counts))
            _histogramsOutput[key] = Value(std::move(*histogram));
    }
    _distributionsOutput[key] = Value(Value::Array{Value(min), Value(max), Value(mean), Value(m2), Value(n)});
}

uint32_t ADReport::determineHistBucketForValueWithIntervals(double value, const Value::Array &intervals) {
    for (size_t i = 0; i < intervals.size(); ++i)
        if (value <= intervals[i].realValue()) return static_cast<uint32_t>(i);
    return static_cast<uint32_t>(intervals.size());
}

std::optional<Value::Dictionary> ADReport::histogramDictForIntervalsWithHistCounts(const Value::Array &intervals,
                                                                                   const std::vector<uint32_t> &counts) {
    std::optional<Value::Dictionary> histogram;
    const size_t n = intervals.size();
    for (size_t i = 0; i <= n && i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        const double lower = i == 0 ? -INFINITY : intervals[i - 1].realValue();
        const double upper = i == n ? INFINITY : intervals[i].realValue();
        const std::string label = "(" + boundText(lower) + ", " + boundText(upper) + (i == n ? ")" : "]");
        if (!histogram) histogram.emplace();
        (*histogram)[label] = Value(uint64_t{counts[i]});
    }
    return histogram;
}

void ADReport::addInstalledAppInfo() {
    const auto allOptions = scalarOptions(kNumAllInstalledAppsKey);
    const auto thirdPartyOptions = scalarOptions(kNumThirdPartyAppsKey);
    if (!allOptions && !thirdPartyOptions) return;
    int64_t all = 0, thirdParty = 0;
    platform::Error error;
    for (const auto &record : platform::appregistry::installedApplications(&error)) {
        if (!record.isApplication()) continue;
        ++all;
        if (record.bundleType == platform::appregistry::kBundleTypeUser) ++thirdParty;
    }
    if (allOptions) addScalarForKeyWithOptions(all, kNumAllInstalledAppsKey, *allOptions);
    if (thirdPartyOptions) addScalarForKeyWithOptions(thirdParty, kNumThirdPartyAppsKey, *thirdPartyOptions);
}

void ADReport::addMetadataKeys() {
    const auto preferred = platform::locale::preferredLanguages();
    const auto system = platform::locale::systemLanguages();
    // The first preferred language the system has a localisation for, by
    // the whole identifier, else by its language.
    auto language = [](const std::string &identifier) { return identifier.substr(0, identifier.find_first_of("-_")); };
    std::string chosen;
    for (const auto &want : preferred) {
        for (const auto &have : system)
            if (have == want) chosen = have;
        if (chosen.empty())
            for (const auto &have : system)
                if (chosen.empty() && language(have) == language(want)) chosen = have;
        if (!chosen.empty()) break;
    }
    _metadataOutput["ADUserInterfaceLanguage"] = Value(chosen.empty() ? std::string("<unknown>") : chosen);
    _metadataOutput["ADPreferredUserInterfaceLanguage"] =
        Value(preferred.empty() ? std::string("<unknown>") : preferred.front());
    const auto components =
        platform::locale::componentsFromLocaleIdentifier(platform::locale::currentLocaleIdentifier());
    if (auto country = components.find(platform::locale::kLocaleCountryCode);
        country != components.end() && country->second.asString() && !country->second.asString()->empty())
        _metadataOutput["ADUserSetRegionFormat"] = country->second;
}

void ADReport::reportDatabaseSize() {
    if (auto options = scalarOptions(kDatabaseSizeKey)) addScalarForKeyWithOptions(ADGetDBSize(), kDatabaseSizeKey, *options);
    if (auto options = scalarOptions(kDatabaseCorruptionsKey))
        addScalarForKeyWithOptions(ADReapDatabaseCorruption(), kDatabaseCorruptionsKey, *options);
}

void ADReport::serializeWithDateAndAppInfo(int32_t day, const std::optional<Value::Array> &appInfo) {
    if (_scalarsOutput.empty() && _distributionsOutput.empty() && _histogramsOutput.empty()) return;
    addInstalledAppInfo();
    addMetadataKeys();
    reportDatabaseSize();
    const std::string digest = _config ? _config->configFileDigest() : std::string();
    _config.reset();

    const Value tasking = ownValue("TaskingPayload"), taskID = ownValue("TaskingID"),
                taskDigest = ownValue("TaskingDigest");
    const auto start = platform::analytics::dateForDayNumber(day);
    const auto seconds = [](platform::dispatch::Date date) {
        return std::chrono::duration<double>(date.time_since_epoch()).count();
    };
    Value::Dictionary report{
        {"ADCrashLogVersion", Value(1)},
        {"ADStartDate", Value(Value::Date::fromUnixTime(seconds(start)))},
        {"ADLogCreationDate", Value(Value::Date::fromUnixTime(seconds(platform::dispatch::currentDate())))},
        {"ADMetadata", Value(std::move(_metadataOutput))},
        {"ADScalars", Value(std::move(_scalarsOutput))},
        {"ADDistributions", Value(std::move(_distributionsOutput))},
        {"ADDistributionsHistogram", Value(std::move(_histogramsOutput))},
        {"ADTasking", tasking.isNull() ? Value::array() : tasking},
        {"ADTaskID", taskID.isNull() ? Value("(no tasking id)") : taskID},
        {"ADTaskDigest", taskDigest.isNull() ? Value("(no tasking digest)") : taskDigest},
        {"ADWhitelistDigest", Value(digest)},
    };
    if (appInfo) report["ADActivatedAppInfo"] = Value(*appInfo);
    for (auto *output : {&_metadataOutput, &_scalarsOutput, &_distributionsOutput, &_histogramsOutput}) output->clear();

    platform::Error error;
    auto data = platform::plist::serialize(Value(std::move(report)), platform::plist::Format::Xml, &error);
    if (!data) {
        dailyLog().error("Could not create aggregated plist: %@", error);
        return;
    }
    const bool written = platform::analytics::writeLogForSubmission(
        kReportLogType, kReportLogName, Value(), [&](int fd) {
            size_t done = 0;
            while (done < data->size()) {
                const ssize_t n = ::write(fd, data->data() + done, data->size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += size_t(n);
            }
            return true;
        });
    if (!written) dailyLog().error("Failed to write aggregated log");
}

}  // namespace diagnostics
