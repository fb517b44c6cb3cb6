#pragma once
// The paired phone's consent changes applied to the database: access
// updates and resets, override changes, the deletion of everything synced,
// and the stored sync version. The phone is the master of the records of
// wrist apps only: its changes reach services of the table and installed
// wrist apps, and are logged and dropped otherwise.
#include <cstdint>
#include <set>
#include <string>

#include "system/consent/sync_actions.h"

namespace sys {

// The one override the phone mirrors.
inline constexpr const char *kSyncedOverrideServices[] = {"kCNSServiceMotion"};
// The extension point of wrist-app plug-ins, and the attribute naming their app.
inline constexpr const char *kBandkitExtensionPoint = "com.ovrin.bandkit";
inline constexpr const char *kBandkitAppBundleIdentifierKey = "BDKAppBundleIdentifier";

void consentd_sync_do_update_from_RequestAccessAction(const CNSDSyncUpdateAccessAction &action, bool killClient);
// True when it failed.
bool apply_sync_reset_access(const CNSDSyncUpdateAccessAction &action);
void consentd_slave_sync_update_from_OverrideAccessAction(const CNSDSyncOverrideAccessAction &action,
                                                          int32_t updateType);
void consentd_slave_sync_delete_all_synced_state();
int32_t consentd_sync_get_version();
// Tests: forget the cached version, as a new process would.
void consentd_sync_forget_version_for_testing();

// The bundle identifiers of the installed wrist apps that have plug-ins.
std::set<std::string> installed_wrist_apps();

// While one lives on a thread, installed_wrist_apps() there asks the app
// registry once and answers the same set: a batch of the phone's changes
// is checked against one look.
class WristAppsOfBatch {
  public:
    WristAppsOfBatch();
    ~WristAppsOfBatch();
    WristAppsOfBatch(const WristAppsOfBatch &) = delete;
    WristAppsOfBatch &operator=(const WristAppsOfBatch &) = delete;

  private:
    bool outer_;
};

}  // namespace sys
