#pragma once
// soundcatalogd's service "com.ovrin.soundcatalogd": its one exported
// object, TLServiceAgent, reads and sets the current tone preferences (for
// holders of the read and write entitlements) and keeps the user's own
// vibration patterns in one property-list file, validated before every
// write. Writing or removing those patterns needs
// kUserVibrationsWriteEntitlement; reading them needs nothing.

#include <functional>
#include <memory>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace media {

inline constexpr const char *TLServiceAgentIdentifier = "com.ovrin.soundcatalogd";
inline constexpr const char *TLServiceAgentPreferencesDomain = "com.ovrin.SoundCatalog";
inline constexpr const char *TLServiceCommunicationErrorDomain = "TLServiceCommunicationErrorDomain";
inline constexpr const char *TLServiceValidationErrorDomain = "TLServiceValidationErrorDomain";
inline constexpr const char *TLServicePersistenceErrorDomain = "TLServicePersistenceErrorDomain";
inline constexpr const char *TLVibrationManagerUserGeneratedVibrationsDidChangeNotification =
    "TLVibrationManagerUserGeneratedVibrationsDidChange";
inline constexpr const char *TLVibrationUserGeneratedVibrationPatternIdentifierPrefix = "usergeneratedvibration:";
inline constexpr const char *TLVibrationUserGeneratedVibrationPatternsDictionaryKeyName = "Name";
inline constexpr const char *TLVibrationUserGeneratedVibrationPatternsDictionaryKeyPattern = "Pattern";

inline constexpr const char *kTonePreferencesReadEntitlement = "com.ovrin.system.get-alert-tone";
inline constexpr const char *kTonePreferencesWriteEntitlement = "com.ovrin.system.set-alert-tone";
inline constexpr const char *kUserVibrationsWriteEntitlement = "com.ovrin.soundcatalogd.set-user-vibrations";
inline constexpr const char *kMissingEntitlementErrorDomain = "TLServiceAgentMissingEntitlement";

inline constexpr const char *kTLServiceAgentInterface = "TLServiceAgentInterface";
std::shared_ptr<platform::proxy::Interface> TLServiceAgentInterface();

// The user vibration store: "Media/Vibrations/UserGeneratedVibrationPatterns.plist"
// in the mobile user's shared resources folder, under the root.
std::string userGeneratedVibrationStorePath();

// An error of the domain with code 0 and the description (TLExtensions).
platform::Error tl_errorWithDomainDescription(std::string domain, std::string description);

// Whether the object is a valid store dictionary; the first failure's error
// in *error.
bool objectIsValidUserGeneratedVibrationPatternsDictionary(const platform::runtime::Id &object,
                                                           platform::Error *error);

// Tone preference values a reply may carry: strings, and dictionaries of
// strings to strings; everything else is left out.
platform::Value::Dictionary filteredTonePreferences(const platform::Value::Dictionary &all);

class TLServiceAgent : public platform::runtime::QFObject, public platform::proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TLServiceAgent, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using String = std::shared_ptr<platform::runtime::QFString>;
    using DictionaryReply = std::function<void(Id dictionary, Id error)>;
    using SuccessReply = std::function<void(bool success, Id error)>;

    // Each asks the calling connection's entitlements; a call from no
    // connection (in process) is granted everything.
    void retrieveCurrentTonePreferencesWithCompletionHandler(DictionaryReply reply);
    void setCurrentToneIdentifierKeyedByTopicForPreferenceKeyCompletionHandler(String identifier, String topic,
                                                                                String key, SuccessReply reply);
    void retrieveUserGeneratedVibrationPatternsWithCompletionHandler(DictionaryReply reply);
    void setUserGeneratedVibrationPatternsWithCompletionHandler(Id patterns, SuccessReply reply);
    void removeAllUserGeneratedVibrationPatternsWithCompletionHandler(SuccessReply reply);

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
};

}  // namespace media
