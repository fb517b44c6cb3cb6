#pragma once
// The app's one reader of the carrier and voicemail settings the preference
// mirror copies from the phone: whether every voicemail screen is hidden,
// and whether the user subscribes to visual voicemail. Each question reads
// the mirrored domain afresh.

#include <memory>
#include <optional>
#include <string>

#include "platform/prefs/sync_manager.h"

namespace apps {

inline constexpr const char *kTPHCarrierDomain = "com.ovrin.carrier";
inline constexpr const char *kTPHVocarraDomain = "com.ovrin.vocarra";
inline constexpr const char *kTPHShouldHideAllVoicemailUIKey = "ShouldHideAllVoicemailUI";
inline constexpr const char *kTPHIsVisualVoicemailServiceSubscribedKey = "TPHIsVisualVoicemailServiceSubscribedKey";
inline constexpr const char *kTPHVisualVoicemailSubscribedDidChangeNotification =
    "com.ovrin.vocarra.TPHIsVisualVoicemailServiceSubscribedDidChangeNotification";

class TPHCarrierInfoQuibReplication {
  public:
    static TPHCarrierInfoQuibReplication &sharedInstance();
    ~TPHCarrierInfoQuibReplication();

    bool shouldHideVoicemailUI();
    bool isVisualVoicemailServiceSubscribed();
    // The subscription-change hook: both answers read the store anyway.
    void updateFromSharedPrefs() {}

    // Tests name the pairing's data store (the mirror's folder) instead of
    // the paired-device registry's; before the first sharedInstance.
    static void setDataStoreSourceForTesting(platform::prefs::TPSDomainAccessor::DataStoreSource source);

  private:
    TPHCarrierInfoQuibReplication();
    static bool boolOr(platform::prefs::TPSDomainAccessor &accessor, const char *key, bool fallback);

    platform::prefs::TPSDomainAccessor carrier_, vocarra_;
    int notifyToken_ = -1;
};

}  // namespace apps
