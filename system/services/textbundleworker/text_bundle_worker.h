#pragma once
// textbundleworker: an app extension's localized Info.plist values and the
// photo-library consent of the app that contains it, for the text
// frameworks, the extension named by its plug-in UUID in the app registry.
// Values are read from the extension's bundle as files; no code of it is
// loaded. The photo consent is another app's private state: it is answered
// only to the extension itself, its containing app (a peer whose executable
// lies in that bundle) or a holder of kTextBundlePhotoStatusEntitlement.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/peer_identity.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kTextbundleworkerServiceName = "com.ovrin.textbundleworker";
inline constexpr const char *kQFExtensionBundleHelperProtocol = "QFExtensionBundleHelper";
inline constexpr const char *kTypeloomErrorDomain = "TypeloomErrorDomain";
inline constexpr const char *kTextBundlePhotoStatusEntitlement = "com.ovrin.textbundleworker.photo-status";
// The consent library's service of the photo library.
inline constexpr const char *kCNSServicePhotos = "kCNSServicePhotos";

enum TextBundleErrorCode : int64_t {
    kTextBundleErrorUnresolved = -1,     // no bundle, containing app or record; a value that cannot be coded
    kTextBundleErrorNoPlugIn = -2,       // the registry knows no such plug-in
    kTextBundleErrorNotPermitted = -3,   // a caller that may not ask for that consent
};

std::shared_ptr<platform::proxy::Interface> QFExtensionBundleHelperInterface();

class TextBundleWorker : public platform::runtime::QFObject, public platform::proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TextBundleWorker, platform::runtime::QFObject)
    using Id = platform::runtime::Id;

    // The one shared object.
    static std::shared_ptr<TextBundleWorker> sharedInstance();

    // Every connection is served.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    // QFExtensionBundleHelper. keys: an array of strings; plugInUUID: a UUID.
    void _localizedInfoDictionaryObjectForKeysWithPlugInUUIDCompletion(Id keys, Id plugInUUID,
                                                                        std::function<void(Id, Id)> completion);
    void _queryPhotoServiceAuthorizationStatusForPlugInUUIDCompletion(Id plugInUUID,
                                                                      std::function<void(bool, Id)> completion);

    // The work of the two methods, for a caller already known.
    static std::pair<std::optional<platform::Value::Dictionary>, std::optional<platform::Error>>
    localizedInfoDictionaryValues(const std::vector<std::string> &keys, const platform::Value::Uuid &uuid);
    // entitled: whether the caller holds kTextBundlePhotoStatusEntitlement.
    static std::pair<bool, std::optional<platform::Error>> photoServiceAuthorizationStatus(
        const platform::Value::Uuid &uuid, const std::string &callerExecutable, bool entitled);
};

}  // namespace sys
