#include "media/soundcatalogd/service_agent.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "media/soundcatalogd/tl_log.h"
#include "media/soundcatalogd/vibration_pattern.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace media {
namespace {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
using platform::Error;
using platform::Value;
using runtime::Id;
using runtime::QFDictionary;
using runtime::QFString;
using runtime::cast;

// The mobile user's shared resources folder.
constexpr const char *kSharedResourcesFolder = "/var/mobile";
constexpr const char *kStoreRelativePath = "Media/Vibrations/UserGeneratedVibrationPatterns.plist";

Id errorObject(const Error &error) { return std::make_shared<platform::archive::QFError>(error); }

// Granted when the peer's value is true as a number: a boolean true or a
// non-zero number. A call made in process has no connection and is granted.
bool granted(const char *entitlement) {
    const auto connection = platform::proxy::Connection::current();
    if (!connection) return true;
    const Value value = connection->entitlement(entitlement);
    if (auto b = value.asBool()) return *b;
    return value.isNumber() && value.realValue() != 0;
}

Error missingEntitlement(const char *what, const char *entitlement) {
    return tl_errorWithDomainDescription(kMissingEntitlementErrorDomain,
                                         platform::format("%s requires the entitlement %@.", what, std::string(entitlement)));
}

Error unexpectedType(const char *expected, const Id &object) {
    const std::string className = object ? object->objectClass()->name() : std::string("(null)");
    const std::string text = object ? object->description() : std::string("(null)");
    return tl_errorWithDomainDescription(TLServiceValidationErrorDomain,
                                         platform::format("Unexpected type for %s: %s (%s)", expected, className, text));
}

bool isStringToStringDictionary(const Value &value) {
    const auto *dictionary = value.asDictionary();
    if (!dictionary) return false;
    for (const auto &[key, entry] : *dictionary)
        if (!entry.isString()) return false;
    return true;
}

// The store's folder, made when missing; the persistence error when it
// cannot be had.
bool ensureStoreDirectory(Error *error) {
    const fs::path store = userGeneratedVibrationStorePath();
    auto fail = [&] {
        if (error)
            *error = tl_errorWithDomainDescription(
                TLServicePersistenceErrorDomain,
                platform::format("Failed to create directory containing store file for user generated vibration: %s.",
                                 "file://" + store.string()));
        return false;
    };
    if (std::distance(store.begin(), store.end()) < 2) {
        TLLogVibrationManagement().error("Failed to build path to directory containing user generated vibration store file.");
        return fail();
    }
    const fs::path folder = store.parent_path();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        TLLogVibrationManagement().notice("The directory containing user generated vibration store already exists.");
        return true;
    }
    fs::create_directories(folder, ec);
    if (ec) {
        TLLogVibrationManagement().error(
            "Failed to create directory containing user generated vibration store file. Error: %s", ec.message());
        return fail();
    }
    if (!fs::is_directory(folder, ec)) {
        TLLogVibrationManagement().error(
            "What is going on!? The directory containing user generated vibration store file was created "
            "successfully, but somehow it still doesn't exist.");
        return fail();
    }
    return true;
}

// Every connection is served on a queue of its own: a tone change reads
// the key's topics and writes them back whole, one change at a time.
std::mutex &tonePreferencesLock() {
    static auto *lock = new std::mutex;
    return *lock;
}

void postVibrationsChanged() { platform::notify::post(TLVibrationManagerUserGeneratedVibrationsDidChangeNotification); }

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kTLServiceAgentInterface) {
    using platform::proxy::typesOf;
    using DictionaryReply = std::function<void(Id, Id)>;
    using SuccessReply = std::function<void(bool, Id)>;
    using String = std::shared_ptr<QFString>;
    p.instanceMethod("retrieveCurrentTonePreferencesWithCompletionHandler:", runtime::Requirement::Required,
                     typesOf<void(DictionaryReply)>());
    p.instanceMethod("setCurrentToneIdentifier:keyedByTopic:forPreferenceKey:completionHandler:",
                     runtime::Requirement::Required, typesOf<void(String, String, String, SuccessReply)>());
    p.instanceMethod("retrieveUserGeneratedVibrationPatternsWithCompletionHandler:", runtime::Requirement::Required,
                     typesOf<void(DictionaryReply)>());
    p.instanceMethod("setUserGeneratedVibrationPatterns:withCompletionHandler:", runtime::Requirement::Required,
                     typesOf<void(Id, SuccessReply)>());
    p.instanceMethod("removeAllUserGeneratedVibrationPatternsWithCompletionHandler:", runtime::Requirement::Required,
                     typesOf<void(SuccessReply)>());
}

PLATFORM_RUNTIME_REGISTER(TLServiceAgent) {
    c.method<&TLServiceAgent::retrieveCurrentTonePreferencesWithCompletionHandler>(
        "retrieveCurrentTonePreferencesWithCompletionHandler:");
    c.method<&TLServiceAgent::setCurrentToneIdentifierKeyedByTopicForPreferenceKeyCompletionHandler>(
        "setCurrentToneIdentifier:keyedByTopic:forPreferenceKey:completionHandler:");
    c.method<&TLServiceAgent::retrieveUserGeneratedVibrationPatternsWithCompletionHandler>(
        "retrieveUserGeneratedVibrationPatternsWithCompletionHandler:");
    c.method<&TLServiceAgent::setUserGeneratedVibrationPatternsWithCompletionHandler>(
        "setUserGeneratedVibrationPatterns:withCompletionHandler:");
    c.method<&TLServiceAgent::removeAllUserGeneratedVibrationPatternsWithCompletionHandler>(
        "removeAllUserGeneratedVibrationPatternsWithCompletionHandler:");
    c.conformsTo(kTLServiceAgentInterface);
}

std::shared_ptr<platform::proxy::Interface> TLServiceAgentInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kTLServiceAgentInterface);
    return interface;
}

std::string userGeneratedVibrationStorePath() {
    return platform::paths::resolve(kSharedResourcesFolder) + "/" + kStoreRelativePath;
}

Error tl_errorWithDomainDescription(std::string domain, std::string description) {
    return Error::make(std::move(domain), 0, std::move(description));
}

bool objectIsValidUserGeneratedVibrationPatternsDictionary(const Id &object, Error *error) {
    auto fail = [error](Error failure) {
        if (error) *error = std::move(failure);
        return false;
    };
    const auto root = cast<QFDictionary>(object);
    if (!root) return fail(unexpectedType("root object", object));
    // The runtime's dictionaries have string keys only, so a key of another
    // type cannot reach this point: it is refused when the request is read.
    for (const auto &[key, value] : root->entries()) {
        if (!key.starts_with(TLVibrationUserGeneratedVibrationPatternIdentifierPrefix))
            return fail(tl_errorWithDomainDescription(
                TLServiceValidationErrorDomain,
                platform::format("Invalid key object: %s. All key objects need to start with \"%s\"", key,
                                 TLVibrationUserGeneratedVibrationPatternIdentifierPrefix)));
        const auto wrapper = cast<QFDictionary>(value);
        if (!wrapper) return fail(unexpectedType("user generated vibration pattern wrapper", value));
        const Id name = wrapper->objectForKey(TLVibrationUserGeneratedVibrationPatternsDictionaryKeyName);
        if (!cast<QFString>(name)) return fail(unexpectedType("name of user generated vibration pattern", name));
        if (!TLVibrationPattern::isValidVibrationPatternPropertyListRepresentation(
                wrapper->objectForKey(TLVibrationUserGeneratedVibrationPatternsDictionaryKeyPattern)))
            return fail(tl_errorWithDomainDescription(
                TLServiceValidationErrorDomain, platform::format("Invalid vibration pattern: %s", wrapper->description())));
    }
    return true;
}

Value::Dictionary filteredTonePreferences(const Value::Dictionary &all) {
    Value::Dictionary kept;
    for (const auto &[key, value] : all)
        if (value.isString() || isStringToStringDictionary(value)) kept.emplace(key, value);
    return kept;
}

void TLServiceAgent::retrieveCurrentTonePreferencesWithCompletionHandler(DictionaryReply reply) {
    if (!reply) return;
    if (!granted(kTonePreferencesReadEntitlement)) {
        TLLogToneManagement().error("refused to read tone preferences: no %s", kTonePreferencesReadEntitlement);
        return reply(nullptr, errorObject(missingEntitlement("Read access to tone preferences",
                                                             kTonePreferencesReadEntitlement)));
    }
    platform::prefs::synchronize(TLServiceAgentPreferencesDomain);
    const Value::Dictionary all = platform::prefs::copyAll(TLServiceAgentPreferencesDomain);
    reply(platform::archive::objectFromValue(Value(filteredTonePreferences(all))), nullptr);
}

void TLServiceAgent::setCurrentToneIdentifierKeyedByTopicForPreferenceKeyCompletionHandler(String identifier,
                                                                                          String topic, String key,
                                                                                          SuccessReply reply) {
    if (!reply) reply = [](bool, Id) {};
    if (!granted(kTonePreferencesWriteEntitlement)) {
        TLLogToneManagement().error("refused to set a tone: no %s", kTonePreferencesWriteEntitlement);
        return reply(false, errorObject(missingEntitlement("Write access to tone preferences",
                                                           kTonePreferencesWriteEntitlement)));
    }
    const std::string name = key ? key->string() : std::string();
    const std::string tone = identifier ? identifier->string() : std::string();
    Error error;
    bool ok;
    std::unique_lock lock(tonePreferencesLock());
    if (!topic || topic->string().empty()) {
        ok = platform::prefs::setValue(TLServiceAgentPreferencesDomain, name, identifier ? Value(tone) : Value(), &error);
    } else {
        const Value stored = platform::prefs::copyValue(TLServiceAgentPreferencesDomain, name, &error);
        std::optional<Value::Dictionary> topics;
        if (const auto *dictionary = stored.asDictionary()) topics = *dictionary;
        else if (!tone.empty()) topics.emplace();
        if (topics) {
            if (!tone.empty()) (*topics)[topic->string()] = Value(tone);
            else topics->erase(topic->string());
            if (topics->empty()) topics.reset();
        }
        ok = platform::prefs::setValue(TLServiceAgentPreferencesDomain, name, topics ? Value(*topics) : Value(), &error);
    }
    platform::prefs::synchronize(TLServiceAgentPreferencesDomain);
    lock.unlock();
    if (!ok) return reply(false, errorObject(error));
    reply(true, nullptr);
}

void TLServiceAgent::retrieveUserGeneratedVibrationPatternsWithCompletionHandler(DictionaryReply reply) {
    if (!reply) return;
    Error error;
    if (!ensureStoreDirectory(&error)) return reply(nullptr, errorObject(error));
    auto stored = platform::plist::readFile(userGeneratedVibrationStorePath());
    Id dictionary = stored && stored->isDictionary() ? platform::archive::objectFromValue(*stored) : nullptr;
    if (!dictionary) dictionary = std::make_shared<QFDictionary>();
    reply(dictionary, nullptr);
}

void TLServiceAgent::setUserGeneratedVibrationPatternsWithCompletionHandler(Id patterns, SuccessReply reply) {
    if (!reply) reply = [](bool, Id) {};
    if (!granted(kUserVibrationsWriteEntitlement))
        return reply(false, errorObject(missingEntitlement("Write access to user generated vibration patterns",
                                                           kUserVibrationsWriteEntitlement)));
    Error error;
    if (!ensureStoreDirectory(&error)) return reply(false, errorObject(error));
    if (!objectIsValidUserGeneratedVibrationPatternsDictionary(patterns, &error)) {
        TLLogVibrationManagement().error("refused user generated vibration patterns: %@", error);
        return reply(false, errorObject(error));
    }
    const auto value = platform::archive::valueFromObject(patterns);
    const bool written =
        value && platform::plist::writeFileAtomically(userGeneratedVibrationStorePath(), *value, platform::plist::Format::Binary);
    if (!written) return reply(false, nullptr);
    postVibrationsChanged();
    reply(true, nullptr);
}

void TLServiceAgent::removeAllUserGeneratedVibrationPatternsWithCompletionHandler(SuccessReply reply) {
    if (!reply) reply = [](bool, Id) {};
    if (!granted(kUserVibrationsWriteEntitlement))
        return reply(false, errorObject(missingEntitlement("Write access to user generated vibration patterns",
                                                           kUserVibrationsWriteEntitlement)));
    Error error;
    if (!ensureStoreDirectory(&error)) return reply(false, errorObject(error));
    std::error_code ec;
    if (!fs::remove(userGeneratedVibrationStorePath(), ec)) {
        const int code = ec ? ec.value() : ENOENT;
        return reply(false, errorObject(Error::make(platform::kPOSIXErrorDomain, code,
                                                    platform::format("The store file cannot be removed: %s",
                                                                     std::generic_category().message(code)))));
    }
    postVibrationsChanged();
    reply(true, nullptr);
}

bool TLServiceAgent::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                       const std::shared_ptr<platform::proxy::Connection> &connection) {
    connection->setExportedInterface(TLServiceAgentInterface());
    connection->setExportedObject(std::static_pointer_cast<TLServiceAgent>(shared_from_this()));
    connection->resume();
    return true;
}

}  // namespace media
