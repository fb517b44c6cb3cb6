#include "platform/assistant/provider_service.h"

#include <deque>
#include <utility>

#include "platform/analytics/analytics.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/assistant_stores.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace platform::assistant {

using namespace runtime::literals;

std::string VFServicePluginsURL() { return paths::resolve(kServicePluginsDevicePath); }

PLATFORM_RUNTIME_PROTOCOL(kVFProviderServiceProtocol) {
    p.instanceMethod("doCommandForServicePath:className:infoDictionary:reply:");
    p.instanceMethod("beginSyncForServicePath:className:requestUUID:info:reply:");
    p.instanceMethod("fetchCurrentSyncSnapshotForServicePath:className:key:completion:");
    p.instanceMethod("clearDomainObjectsForServicePath:className:");
    p.instanceMethod("preheatBundleForServicePath:");
    p.instanceMethod("runMaintenanceWorkForServicePath:className:completion:");
}

PLATFORM_RUNTIME_PROTOCOL(kVFProviderServiceDelegateProtocol) {
    p.instanceMethod("syncChunksWithPreAnchor:postAnchor:updates:deletes:validity:forRequestUUID:reply:");
    p.instanceMethod("openURL:reply:");
    p.instanceMethod("dismissAssistant");
    p.instanceMethod("getLockStateWithReply:");
    p.instanceMethod("handleCommand:completion:");
    p.instanceMethod("getTimeoutSuspendedWithReply:");
    p.instanceMethod("assistantServiceWillCrashForStuckSyncPluginAtPath:");
}

PLATFORM_RUNTIME_PROTOCOL(kVFDomainObjectClearingProtocol) { p.instanceMethod("clearDaxDomainObjects"); }

PLATFORM_RUNTIME_PROTOCOL(kDaxObjectProtocol) { p.instanceMethod("dictionary"); }

std::shared_ptr<proxy::Interface> providerServiceInterface() {
    auto interface = proxy::Interface::createWithProtocolName(kVFProviderServiceProtocol);
    interface->setClassesForSelectorArgumentIndexOfReply(
        {VFSyncInfo::runtimeClass()}, "beginSyncForServicePath:className:requestUUID:info:reply:"_sel, 3, false);
    interface->setClassesForSelectorArgumentIndexOfReply(
        {VFSyncSnapshot::runtimeClass()}, "fetchCurrentSyncSnapshotForServicePath:className:key:completion:"_sel, 0,
        true);
    return interface;
}

std::shared_ptr<proxy::Interface> providerServiceDelegateInterface() {
    return proxy::Interface::createWithProtocolName(kVFProviderServiceDelegateProtocol);
}

Error VFError::errorWithCode(int64_t code) {
    const char *what = "The assistant service failed";
    switch (code) {
        case kVFErrorConnectionFailed: what = "The connection to the assistant failed"; break;
        case kVFErrorNotAnAssistantObject: what = "Not an assistant object"; break;
        case kVFErrorServiceUnavailable: what = "No plug-in can serve the request"; break;
        case kVFErrorBadResponse: what = "The plug-in answered an object of no assistant form"; break;
        default: break;
    }
    return Error::make(kVFErrorDomain, code, what);
}

Id VFError::objectWithCode(int64_t code) { return std::make_shared<archive::QFError>(errorWithCode(code)); }

bool isDaxObject(const Id &object) {
    return object && object->objectClass()->conformsToProtocol(kDaxObjectProtocol) &&
           runtime::respondsToSelector(object, "dictionary"_sel);
}

std::optional<Value> daxDictionary(const Id &object) {
    if (!isDaxObject(object)) return std::nullopt;
    std::optional<Value> value = archive::valueFromObject(runtime::send<Id>(object, "dictionary"_sel));
    if (!value || !value->isDictionary()) return std::nullopt;
    return value;
}

// VABaseCommand

PLATFORM_RUNTIME_REGISTER(VABaseCommand) {
    c.conformsTo(kDaxObjectProtocol);
    c.method<&VABaseCommand::initWithDictionary>("initWithDictionary:");
    c.method<&VABaseCommand::dictionary>("dictionary");
}

PLATFORM_RUNTIME_REGISTER(VFServiceCommand) {}

Id VABaseCommand::initWithDictionary(Id dictionary) {
    std::optional<Value> value = archive::valueFromObject(dictionary);
    if (value && value->isDictionary()) {
        if (const Value *cls = value->get(kDaxClassKey); cls && cls->isString()) className_ = cls->stringValue();
        if (const Value *group = value->get(kDaxGroupKey); group && group->isString()) group_ = group->stringValue();
        if (const Value *props = value->get(kDaxPropertiesKey); props && props->isDictionary())
            properties_ = *props->asDictionary();
    }
    return shared_from_this();
}

Value VABaseCommand::dictionaryValue() const {
    return Value(Value::Dictionary{{kDaxClassKey, Value(className_)},
                                   {kDaxGroupKey, Value(group_)},
                                   {kDaxPropertiesKey, Value(properties_)}});
}

Id VABaseCommand::dictionary() const { return archive::objectFromValue(dictionaryValue()); }

// VADomainObject

PLATFORM_RUNTIME_REGISTER(VADomainObject) {
    c.conformsTo(kDaxObjectProtocol);
    c.method<&VADomainObject::identifier>("identifier");
    c.method<&VADomainObject::propertiesObject>("properties");
    c.method<&VADomainObject::dictionary>("dictionary");
}

Id VADomainObject::propertiesObject() const { return archive::objectFromValue(Value(properties_)); }

namespace {

// Keys in their order, so each goes in at the end.
Value domainForm(const std::string &className, const std::string &identifier, Value::Dictionary props) {
    Value::Dictionary form;
    form.emplace_hint(form.end(), kDaxClassKey, Value(className));
    if (!identifier.empty()) form.emplace_hint(form.end(), kDaxIdentifierKey, Value(identifier));
    form.emplace_hint(form.end(), kDaxPropertiesKey, Value(std::move(props)));
    return Value(std::move(form));
}

}  // namespace

Value VADomainObject::dictionaryValue() const { return domainForm(className_, identifier_, properties_); }

Value VADomainObject::releaseDictionaryValue() {
    return domainForm(className_, identifier_, std::exchange(properties_, {}));
}

Id VADomainObject::dictionary() const { return archive::objectFromValue(dictionaryValue()); }

// VFSyncInfo

PLATFORM_RUNTIME_REGISTER(VFSyncInfo) { c.conformsTo(archive::kSecureCodingProtocol); }

void VFSyncInfo::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(anchor, "anchor");
    coder.encodeStringForKey(validity, "validity");
    coder.encodeStringForKey(key, "key");
    coder.encodeInt32ForKey(count, "count");
    coder.encodeBoolForKey(forVerification, "forVerification");
    if (appMetadata.isDictionary()) coder.encodeObjectForKey(archive::objectFromValue(appMetadata), "appMetadata");
}

bool VFSyncInfo::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    anchor = coder.decodeStringForKey("anchor").value_or("");
    validity = coder.decodeStringForKey("validity").value_or("");
    key = coder.decodeStringForKey("key").value_or("");
    count = coder.decodeInt32ForKey("count");
    forVerification = coder.decodeBoolForKey("forVerification");
    std::optional<Value> meta =
        archive::valueFromObject(coder.decodeObjectOfClassesForKey(archive::propertyListClasses(), "appMetadata"));
    appMetadata = meta && meta->isDictionary() ? *meta : Value();
    return true;
}

std::string VFSyncInfo::description() const {
    return "<VFSyncInfo key: " + key + " anchor: " + anchor + " validity: " + validity +
           " count: " + std::to_string(count) + (forVerification ? " verification" : "") + ">";
}

// VFSyncSnapshot

PLATFORM_RUNTIME_REGISTER(VFSyncSnapshot) { c.conformsTo(archive::kSecureCodingProtocol); }

void VFSyncSnapshot::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(key, "key");
    coder.encodeStringForKey(anchor, "anchor");
    coder.encodeStringForKey(validity, "validity");
    coder.encodeInt64ForKey(count, "count");
}

bool VFSyncSnapshot::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    key = coder.decodeStringForKey("key").value_or("");
    anchor = coder.decodeStringForKey("anchor").value_or("");
    validity = coder.decodeStringForKey("validity").value_or("");
    count = coder.decodeInt64ForKey("count");
    return true;
}

std::string VFSyncSnapshot::description() const {
    return "<VFSyncSnapshot key: " + key + " anchor: " + anchor + " validity: " + validity +
           " count: " + std::to_string(count) + ">";
}

// VFWatchdogTimer

VFWatchdogTimer::VFWatchdogTimer(std::chrono::nanoseconds timeoutInterval, std::shared_ptr<dispatch::Queue> queue,
                                 dispatch::Block timeoutHandler)
    : interval_(timeoutInterval) {
    // Runs once, and never after a cancel() made on any thread has returned.
    timer_ = dispatch::TimerSource::create(std::move(queue), [state = state_, handler = std::move(timeoutHandler)] {
        if (state->exchange(true)) return;
        if (handler) handler();
    });
}

VFWatchdogTimer::~VFWatchdogTimer() { timer_->cancel(); }

void VFWatchdogTimer::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    timer_->schedule(interval_);
    timer_->resume();
}

void VFWatchdogTimer::cancel() {
    state_->store(true);
    timer_->cancel();
}

// VFPreferences

std::string VFPreferences::languageCode() { return sessionLanguageCode().value_or("en-US"); }

bool VFPreferences::setLanguageCode(const std::string &code) {
    if (!setStoreValue(AssistantStore::BackedUp, kSessionLanguageKey, Value(code)) ||
        !synchronizeStore(AssistantStore::BackedUp))
        return false;
    return notify::post(VFLanguageCodeDidChangePellowNotification) == notify::kStatusOK;
}

VFServiceHelper::~VFServiceHelper() = default;

// VFAnalytics

namespace {

struct Recorded {
    std::mutex mutex;
    std::deque<VFAnalytics::Event> events;
};

Recorded &recorded() {
    static auto *r = new Recorded;  // reached from any thread while the process exits
    return *r;
}

constexpr size_t kRecordedEvents = 1024;

}  // namespace

void VFAnalytics::logEventWithTypeContext(int64_t type, const Value &context) {
    analytics::submitRecord(type, context.isDictionary() ? context : Value(Value::Dictionary{}));
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    r.events.push_back({type, context});
    if (r.events.size() > kRecordedEvents) r.events.pop_front();
}

std::vector<VFAnalytics::Event> VFAnalytics::recordedEvents() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    return {r.events.begin(), r.events.end()};
}

void VFAnalytics::clearRecordedEvents() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    r.events.clear();
}

}  // namespace platform::assistant
