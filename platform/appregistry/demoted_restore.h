#pragma once
// The store's software library as an updater uses it: restoring an app that
// was demoted (its bundle removed, a placeholder and its data kept) to make
// room. Restores are recorded in kDemotedRestoreRecord; a test can make the
// restore of a bundle ID fail with a text, or never finish.
//
//   { "Restores": [bundle IDs, in order], "Failures": {ID: text}, "Held": [IDs] }

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appregistry {

inline constexpr const char *kDemotedRestoreRecord = "/var/db/corvel-appregistry/demoted-restores.plist";
inline constexpr const char *kDemotedRestoreErrorDomain = "com.ovrin.platform.appregistry.restore";

// The completion runs once on a global queue: no error, or why it failed.
using DemotedRestoreCompletion = std::function<void(const std::optional<Error> &error)>;
void restoreDemotedApplication(const std::string &bundleID, const Value &options, DemotedRestoreCompletion completion);

std::vector<std::string> restoredDemotedApplications();
// The restore of the ID fails with the text (none: succeeds again).
bool setDemotedRestoreFailure(const std::string &bundleID, const std::optional<std::string> &text);
// The restore of the ID never finishes.
bool holdDemotedRestore(const std::string &bundleID);

}  // namespace platform::appregistry
