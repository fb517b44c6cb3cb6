/*
 * Declares a protobuf message whose fields are all optional, so that a field never set stays apart
 * from one set to 0 or false. That presence decides what is written, put in the dictionary,
 * compared and merged. A new field needs a line in each of the five methods that go through the
 * fields, with the same number in readFrom and writeTo.
 */
#pragma once
// The run's statistics as the telemetry service takes them (metric 0x680001).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/protobuf/message.h"

namespace software {

inline constexpr uint32_t kDMMigrationStatisticsMetricId = 0x680001;

class DMUpgradeshiftdMigrationStatistics : public platform::protobuf::Message {
  public:
    std::optional<uint64_t> timestamp;
    std::optional<uint32_t> duration;
    std::optional<uint32_t> fastPluginDuration;
    std::optional<uint32_t> pluginCrashCount;
    std::optional<uint32_t> pluginWatchdogCount;
    std::optional<uint32_t> pluginReturnedFalseCount;
    std::optional<std::string> buildMigratedFrom;
    std::optional<bool> migratedAfterUpgrade;
    std::optional<bool> migratedFromBackup;
    std::optional<bool> migratedFromBackupSourceDifferentDevice;
    std::optional<bool> migratedFromBackupSourceNimbra;

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "DMUpgradeshiftdMigrationStatistics"; }
    bool operator==(const DMUpgradeshiftdMigrationStatistics &other) const;
    // Takes over the fields set in other.
    void mergeFrom(const DMUpgradeshiftdMigrationStatistics &other);
};

}  // namespace software
