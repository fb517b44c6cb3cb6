#pragma once
// The shell's snapshot service for daemons: an app's launch snapshot marked
// out of date (its snapshot context set to the invalid one, so the shell
// takes a fresh one), and apps registered as privileged background clients
// that may refresh their snapshots in the background. There are no
// snapshots here: corvel-shelld records both, in order, for tests and the
// control to read.
//
// Shell service requests: "setSnapshotContext" {"bundleID", "context"} and
// "registerPrivilegedBackgroundClient" {"bundleID", "priority", "leeway",
// "usesBudget"} → {"result"} from anyone; "snapshotContexts" and
// "privilegedBackgroundClients" → the records, with the shell's control
// entitlement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

class WHLSSnapshotContext {
  public:
    static WHLSSnapshotContext invalidSnapshotContext() { return WHLSSnapshotContext("invalid"); }
    const std::string &name() const { return name_; }

  private:
    explicit WHLSSnapshotContext(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

class WHLSSnapshotService {
  public:
    static WHLSSnapshotService &sharedInstance();
    // Asynchronous, in call order; a failure is logged.
    void setSnapshotContextForBundleID(const WHLSSnapshotContext &context, const std::string &bundleID);
    // The completion runs on a queue of the service's own, once, with the
    // shell's refusal or no error.
    using Completion = std::function<void(const std::optional<Error> &error)>;
    void registerPrivilegedBackgroundClientWithPriorityLeewayUsesBudgetCompletion(const std::string &bundleID,
                                                                                 int64_t priority, double leeway,
                                                                                 bool usesBudget, Completion completion);

    // The control's side: [{"bundleID", "context"}] and [{"bundleID",
    // "priority", "leeway", "usesBudget"}], oldest first; null when the
    // shell cannot be asked.
    static Value recordedSnapshotContexts();
    static Value recordedPrivilegedBackgroundClients();
};

}  // namespace platform::shell
