#pragma once
// vitalsd: starts the health daemon object in the right directory and runs
// the main run loop for it.
//
//   an internal install whose defaults hold "HealthHomeDirectory"
//                                    that directory, for health data and
//                                    medical ID alike
//   else a demo-data directory       that one, for both; a significant time
//                                    change ends the daemon cleanly
//   else                             the container directory, the home's
//                                    "Library"

#include <string>

namespace sys {

inline constexpr const char *kVitalsdDomain = "com.ovrin.vitalsd";
inline constexpr const char *kHealthHomeDirectoryKey = "HealthHomeDirectory";
inline constexpr const char *kSignificantTimeChangeNotification = "SignificantTimeChangeNotification";
inline constexpr const char *kDemoDataTerminationReason = "significant time change in demo data mode";

struct VitalsdDirectory {
    enum Kind { kContainer, kCustom, kDemoData } kind = kContainer;
    std::string directory;
};

// The table above, read now.
VitalsdDirectory chooseVitalsdDirectory();

// The program; the exit status once the main run loop returns.
int vitalsdMain();

}  // namespace sys
