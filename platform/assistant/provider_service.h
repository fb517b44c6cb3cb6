#pragma once
// The assistant framework's side of its plug-in host service: the service's
// name and entitlement, the plug-in folder, its error values, the records a
// sync and a snapshot carry, the watchdog timer, the assistant's language,
// assistant objects in their dictionary form, the analytics recorder, and the
// two interfaces the host and the assistant daemon speak over object-proxy
// IPC (platform/proxy):
//
//   VFProviderService (the host exports it; the assistant daemon calls it)
//     doCommandForServicePath:className:infoDictionary:reply:       reply(dict|nil, array|nil, error|nil)
//     beginSyncForServicePath:className:requestUUID:info:reply:     reply()
//     fetchCurrentSyncSnapshotForServicePath:className:key:completion:  completion(VFSyncSnapshot|nil)
//     clearDomainObjectsForServicePath:className:
//     preheatBundleForServicePath:
//     runMaintenanceWorkForServicePath:className:completion:        completion()
//   VFProviderServiceDelegate (the assistant daemon exports it)
//     syncChunksWithPreAnchor:postAnchor:updates:deletes:validity:forRequestUUID:reply:  reply(stop flag)
//     openURL:reply:                  reply(opened flag)
//     dismissAssistant
//     getLockStateWithReply:          reply(locked flag)
//     handleCommand:completion:       completion(dict|nil, error|nil); the command in its dictionary form
//     getTimeoutSuspendedWithReply:   reply(suspended flag)
//     assistantServiceWillCrashForStuckSyncPluginAtPath:
//
// Flags cross as QFNumber booleans, texts as QFString, a missing anchor or
// object as null.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/proxy/interface.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::assistant {

using runtime::Id;

inline constexpr const char *kAssistantServiceServiceName = "com.ovrin.assistant.service";
inline constexpr const char *kAssistantServiceEntitlement = "com.ovrin.assistant.service.client";
// The device folder plug-ins of the host live in.
inline constexpr const char *kServicePluginsDevicePath = "/System/Library/Assistant/Plugins";
// The plug-in folder under the data root.
std::string VFServicePluginsURL();

inline constexpr const char *kVFProviderServiceProtocol = "VFProviderService";
inline constexpr const char *kVFProviderServiceDelegateProtocol = "VFProviderServiceDelegate";
inline constexpr const char *kVFDomainObjectClearingProtocol = "VFDomainObjectClearing";
inline constexpr const char *kDaxObjectProtocol = "DaxObject";

// The interfaces with the classes their arguments and replies may carry.
std::shared_ptr<proxy::Interface> providerServiceInterface();
std::shared_ptr<proxy::Interface> providerServiceDelegateInterface();

// The framework's error values.
inline constexpr const char *kVFErrorDomain = "com.ovrin.assistant.error";
enum VFErrorCode : int64_t {
    kVFErrorConnectionFailed = 7,   // the assistant daemon could not be reached
    kVFErrorNotAnAssistantObject = 11,
    kVFErrorServiceUnavailable = 100,  // no bundle, no class, or a class off the contract
    kVFErrorBadResponse = 102,        // a plug-in answered an object of no assistant form
};
class VFError {
  public:
    static Error errorWithCode(int64_t code);
    // As a runtime object, for a reply.
    static Id objectWithCode(int64_t code);
};

// Assistant objects (DaxObject) travel as their dictionary form:
// {"class": name, "group": group, "properties": {...}}; a domain object's
// is {"class": name, "identifier": identifier, "properties": {...}}.
inline constexpr const char *kDaxClassKey = "class";
inline constexpr const char *kDaxGroupKey = "group";
inline constexpr const char *kDaxPropertiesKey = "properties";
inline constexpr const char *kDaxIdentifierKey = "identifier";

// True when the object's class declares DaxObject and answers `dictionary`.
bool isDaxObject(const Id &object);
// The dictionary form of an assistant object (its `dictionary`), empty for
// anything else or a form that is not a dictionary.
std::optional<Value> daxDictionary(const Id &object);

class VABaseCommand : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VABaseCommand, runtime::QFObject)
    VABaseCommand() = default;
    VABaseCommand(std::string className, Value::Dictionary properties, std::string group = "com.ovrin.ace.system")
        : className_(std::move(className)), group_(std::move(group)), properties_(std::move(properties)) {}
    // Takes the dictionary form (a QFDictionary); self.
    Id initWithDictionary(Id dictionary);
    Id dictionary() const;  // a QFDictionary
    Value dictionaryValue() const;
    const std::string &encodedClassName() const { return className_; }
    const Value::Dictionary &properties() const { return properties_; }

  protected:
    std::string className_, group_;
    Value::Dictionary properties_;
};
// The command plug-ins of the host derive from it.
class VFServiceCommand : public VABaseCommand {
  public:
    PLATFORM_RUNTIME_CLASS(VFServiceCommand, VABaseCommand)
};

// An object a sync plug-in reports as changed.
class VADomainObject : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VADomainObject, runtime::QFObject)
    VADomainObject() = default;
    VADomainObject(std::string className, std::string identifier, Value::Dictionary properties)
        : className_(std::move(className)), identifier_(std::move(identifier)), properties_(std::move(properties)) {}
    const std::string &identifier() const { return identifier_; }
    Id propertiesObject() const;  // `properties`: the properties without the identifier
    const Value::Dictionary &propertiesDictionary() const { return properties_; }
    Id dictionary() const;
    Value dictionaryValue() const;
    // The same, moving the properties out: for the sole holder of an object
    // about to be dropped.
    Value releaseDictionaryValue();

  private:
    std::string className_, identifier_;
    Value::Dictionary properties_;
};

// What the assistant daemon begins a sync with.
class VFSyncInfo : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VFSyncInfo, runtime::QFObject)
    // Anchors and validity: empty when the assistant has none.
    std::string anchor, validity, key;
    int32_t count = 0;
    bool forVerification = false;
    Value appMetadata;  // VASyncAppMetaData: a dictionary, or null

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;
};

// Where a plug-in's data stands, as it answers a snapshot request.
class VFSyncSnapshot : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VFSyncSnapshot, runtime::QFObject)
    VFSyncSnapshot() = default;
    VFSyncSnapshot(std::string key, std::string anchor, std::string validity, int64_t count)
        : key(std::move(key)), anchor(std::move(anchor)), validity(std::move(validity)), count(count) {}
    std::string key, anchor, validity;
    int64_t count = 0;

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;
};

// A one-shot, cancellable timer: the handler runs once on the queue when the
// interval passes before cancel().
class VFWatchdogTimer {
  public:
    VFWatchdogTimer(std::chrono::nanoseconds timeoutInterval, std::shared_ptr<dispatch::Queue> queue,
                    dispatch::Block timeoutHandler);
    ~VFWatchdogTimer();
    VFWatchdogTimer(const VFWatchdogTimer &) = delete;
    VFWatchdogTimer &operator=(const VFWatchdogTimer &) = delete;
    void start();
    void cancel();

  private:
    std::chrono::nanoseconds interval_;
    // Set once the handler has run or the timer was cancelled.
    std::shared_ptr<std::atomic<bool>> state_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<dispatch::TimerSource> timer_;
    std::mutex mutex_;
    bool started_ = false;
};

// The assistant's language: the session language of its backed-up store,
// else "en-US". Setting it posts the lightweight notification below.
inline constexpr const char *VFLanguageCodeDidChangePellowNotification =
    "com.ovrin.assistant.language-code-did-change";
class VFPreferences {
  public:
    static std::string languageCode();
    static bool setLanguageCode(const std::string &code);
};

// The framework's analytics recorder: each event a record of its type with
// its context (a dictionary, or null) in platform/analytics, and, for tests,
// the last events of this process.
class VFAnalytics {
  public:
    struct Event {
        int64_t type = 0;
        Value context;
    };
    static void logEventWithTypeContext(int64_t type, const Value &context);
    static std::vector<Event> recordedEvents();
    static void clearRecordedEvents();
};

// What a command plug-in may ask of its host (the host's client of the
// connection the command came on). The plug-in gets it as the helper object
// of performWithCompletion:serviceHelper: and casts it to this.
class VFServiceHelper {
  public:
    virtual ~VFServiceHelper();
    virtual bool openSensitiveURL(const std::string &url) = 0;
    virtual void dismissAssistant() = 0;
    // Empty when the table has no such key.
    virtual std::optional<std::string> assistantLocalizedStringForKeyTableBundle(const std::string &key,
                                                                                 const std::string &table,
                                                                                 const std::string &bundlePath) = 0;
    virtual bool isDeviceLockedWithPasscode() = 0;
    using CommandCompletion = std::function<void(Id response, std::optional<Error> error)>;
    virtual void handleCommandCompletion(const Id &command, CommandCompletion completion) = 0;
    virtual bool isTimeoutSuspended() = 0;
};

}  // namespace platform::assistant
