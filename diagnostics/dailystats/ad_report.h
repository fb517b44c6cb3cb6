#pragma once
// The daily analytics report: one day's rows of the daily aggregation store
// that the configuration allows, scalars rounded as configured,
// distributions summed up as [minimum, maximum, mean, sum of squared
// deviations, count] with optional histograms, the installed-app counts,
// locale metadata, the database's health, the tasking and the activated
// apps, written as one XML property list for submission.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/dailystats/ad_config.h"
#include "platform/analytics/daily_store.h"
#include "platform/value/value.h"

namespace diagnostics {

// The daemon's own preference domain (its gate, OS and tasking records).
inline constexpr const char *kDailyStatsDomain = "com.ovrin.aggregated.dailystatsd";
inline constexpr const char *kReportLogType = "193";
inline constexpr const char *kReportLogName = "log-aggregated";

class ADReport {
  public:
    ADReport();
    // With a configuration of the caller's (tests, the benchmark).
    explicit ADReport(std::shared_ptr<ADConfig> config);

    void writeLogForYesterdayWithAppInfo(int32_t day, const std::optional<platform::Value::Array> &appInfo);
    // The allowed scalar and distribution rows of the day and the day before.
    void collectRowsForDay(int32_t day);
    void serializeWithDateAndAppInfo(int32_t day, const std::optional<platform::Value::Array> &appInfo);

    int64_t addScalarForKeyWithOptions(int64_t value, const std::string &key,
                                       const platform::Value::Dictionary &options);
    void computeAndAddDistributionForKeyWithOptions(platform::analytics::DistributionValues &values,
                                                    const std::string &key,
                                                    const platform::Value::Dictionary &options);
    void addInstalledAppInfo();
    void addMetadataKeys();
    void reportDatabaseSize();

    static uint32_t determineHistBucketForValueWithIntervals(double value, const platform::Value::Array &intervals);
    static std::optional<platform::Value::Dictionary> histogramDictForIntervalsWithHistCounts(
        const platform::Value::Array &intervals, const std::vector<uint32_t> &counts);

    // What the report holds so far (handed to the file once written).
    const platform::Value::Dictionary &scalars() const { return _scalarsOutput; }
    const platform::Value::Dictionary &distributions() const { return _distributionsOutput; }
    const platform::Value::Dictionary &histograms() const { return _histogramsOutput; }
    const platform::Value::Dictionary &metadata() const { return _metadataOutput; }

  private:
    const platform::Value::Dictionary *scalarOptions(const std::string &key) const;

    std::shared_ptr<ADConfig> _config;
    platform::Value::Dictionary _scalarsOutput, _distributionsOutput, _histogramsOutput, _metadataOutput;
};

}  // namespace diagnostics
