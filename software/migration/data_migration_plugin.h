#pragma once
// One entry of the order table as a run sees it, and its out-of-process
// run: each attempt in a runner process of its own, timed against the
// entry's time-out (and the attempt ceiling), a crashed attempt repeated
// at most twice, every failure turned into an incident.

#include <memory>
#include <string>

#include "platform/value/value.h"
#include "software/migration/dm_incident.h"

namespace software {

class DataMigrationPlugin {
  public:
    DataMigrationPlugin(std::string identifier, std::shared_ptr<const DMPluginRep> rep, bool isUserAgnostic);
    static std::shared_ptr<DataMigrationPlugin> initWithIdentifierFileSystemRepIsUserAgnostic(
        std::string identifier, std::shared_ptr<const DMPluginRep> rep, bool isUserAgnostic);

    const std::string &identifier() const { return identifier_; }
    const std::shared_ptr<const DMPluginRep> &rep() const { return rep_; }
    const std::string &additionalDescription() const { return additionalDescription_; }
    bool isUserAgnostic() const { return userAgnostic_; }
    float timeEstimate() const { return timeEstimate_; }
    void setTimeEstimate(float seconds) { timeEstimate_ = seconds; }
    double timeout() const { return timeout_; }
    void setTimeout(double seconds) { timeout_ = seconds; }
    bool existsAndShouldRun() const { return rep_ != nullptr; }
    std::string description() const;

    // Blocks until the run has ended; none when the plug-in succeeded.
    std::shared_ptr<DMIncident> performMigrationWithContext(const platform::Value::Dictionary &context);

    // The time-out an attempt gets: the entry's (armed), bounded by the
    // attempt ceiling; 0 when time-outs are off.
    double effectiveTimeout() const;

  private:
    std::shared_ptr<DMIncident> _performOneMigrationWithContextNeedsRetry(const platform::Value::Dictionary &context,
                                                                         bool *needsRetry);

    const std::string identifier_;
    const std::shared_ptr<const DMPluginRep> rep_;
    const std::string additionalDescription_;
    const bool userAgnostic_;
    float timeEstimate_ = 0.1f;
    double timeout_ = 0;
};

}  // namespace software
