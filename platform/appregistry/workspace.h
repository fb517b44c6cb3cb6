#pragma once
// The registry's workspace and defaults as a migration sees them: where its
// preference files live now, whether its database must be rebuilt from the
// bundles on disk, the rebuild itself, and the app-removal restrictions.
//
// The database needs a rebuild when its file is missing or
// kNeedsRebuildMarker exists. A rebuild registers every bundle found in
// the chosen application folders (system "/Applications", internal
// "/OvrinInternal/Applications", user bundle containers), keeping what the
// registry knew of each app, then starts a new knowledge UUID and clears the
// marker.

#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"

namespace platform::appregistry {

inline constexpr const char *kSecurePreferencesFile = "/var/mobile/Library/AppRegistry/com.ovrin.appindex.secure.plist";
inline constexpr const char *kPreferencesFile = "/var/mobile/Library/AppRegistry/com.ovrin.AppIndex.plist";
inline constexpr const char *kNeedsRebuildMarker = "/var/mobile/Library/AppRegistry/NeedsRebuild";
// {"UpdateCount": n}: how often the removal restrictions were brought up to date.
inline constexpr const char *kRemovalRestrictionsFile = "/var/mobile/Library/AppRegistry/RemovalRestrictions.plist";

bool privateDatabaseNeedsRebuild();
// A record (applicationRecordForBundleFolder) for each bundle in the system's
// own application folders: "/Applications" (System) and
// "/OvrinInternal/Applications" (Internal). The registry takes them in at
// its start, so the system's apps are the ones on disk now.
std::vector<ApplicationRecord> systemApplicationRecords();
bool rebuildApplicationDatabases(bool systemApps, bool internalApps, bool userApps, Error *error = nullptr);
bool updateAppRemovalRestrictions(Error *error = nullptr);

}  // namespace platform::appregistry
