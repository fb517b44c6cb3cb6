#pragma once
// Usage statistics and power-log events about accessories and app-protocol
// sessions. (The accessory event log, ACPEventLogger, is shared with the
// transport daemon and lives with the IPC wrapper in nbx/.)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace accessory {

// What the loggers need of the platform's usage statistics and power log.
// The default writes each record to the daemon's log.
class ACPDataLoggerSink {
  public:
    virtual ~ACPDataLoggerSink() = default;
    virtual void addToCounter(const std::string &name, int64_t amount);
    virtual void pushToDistribution(const std::string &name, int64_t value);
    virtual void recordPowerLogEvent(const std::string &name, int eventClass, const platform::Value &event);
};

// Replaces the sink (null restores the default).
void ACPDataLoggerSetSink(std::shared_ptr<ACPDataLoggerSink> sink);

class ACPDataLogger {
  public:
    static constexpr int kPowerLogEventClass = 37;

    // ASCII only, keeping letters, digits and "_-.!".
    static std::string sanitizeString(std::string_view text);
    // Truncated to a multiple of 100.
    static int64_t sanitizeData(int64_t value);

    // "accessory.attach.<manufacturer>.<name>" += 1
    static void AggAccAttachWithManufacturer(std::string_view name, std::string_view manufacturer);
    // the connected seconds, to a multiple of 100, into "accessory.usage.<manufacturer>.<name>"
    static void AggAccDetachWithManufacturerAndConnectionTime(std::string_view name, std::string_view manufacturer,
                                                              double attachTimeSeconds);
    static void PowerlogAccAttach(const platform::Value &record);
    static void PowerlogAccDetachAndConnectionTime(const platform::Value &record, double attachTimeSeconds);
    // On open, remembers the open time in the record; on close, reports the
    // time the session was open.
    static void PowerlogEASessionForAccessoryForProtocolIDForPortTypeIsSessionOpen(
        const std::optional<std::string> &bundleID, platform::Value &record, uint8_t protocolID, uint8_t portType,
        bool isOpen);
};

}  // namespace accessory
