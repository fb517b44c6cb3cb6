#include "system/services/textbundleworker/text_bundle_worker.h"

#include <filesystem>

#include "platform/appregistry/plugin_registry.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/consent/consent.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"

namespace sys {

namespace {

namespace runtime = platform::runtime;
using platform::Error;
using platform::Value;
using runtime::Id;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.textbundleworker", "main");
    return *h;
}

Error failure(int64_t code, std::string description) {
    return Error(kTypeloomErrorDomain, code, {{Error::kDescriptionKey, Value(std::move(description))}});
}

Error unresolved(int64_t code, const Value::Uuid &uuid) {
    return failure(code, platform::format("Unable to resolve plugin for UUID %s", uuid.string()));
}

Id errorObject(const std::optional<Error> &error) {
    return error ? std::make_shared<platform::archive::QFError>(*error) : nullptr;
}

std::optional<Value::Uuid> uuidOf(const Id &object) {
    auto uuid = runtime::cast<runtime::QFUUID>(object);
    if (!uuid) return std::nullopt;
    return Value::Uuid{uuid->bytes()};
}

// The bundle's value for key in the first preferred language it is
// localized in (or its base language), else its Info.plist's own.
const Value *localizedValue(const platform::bundle::Bundle &bundle, const std::string &key,
                            std::vector<std::pair<std::string, Value::Dictionary>> &tables) {
    for (auto &[localization, table] : tables)
        if (auto it = table.find(key); it != table.end()) return &it->second;
    return bundle.objectForInfoDictionaryKey(key);
}

std::vector<std::pair<std::string, Value::Dictionary>> localizedTables(const platform::bundle::Bundle &bundle) {
    std::vector<std::string> order;
    const auto &available = bundle.localizations();
    auto add = [&](const std::string &language) {
        for (const std::string &candidate : {language, language.substr(0, language.find_first_of("-_"))})
            if (std::find(available.begin(), available.end(), candidate) != available.end() &&
                std::find(order.begin(), order.end(), candidate) == order.end())
                order.push_back(candidate);
    };
    for (const std::string &language : platform::bundle::preferredLanguages()) add(language);
    const Value *region = bundle.objectForInfoDictionaryKey(platform::bundle::kDevelopmentRegionKey);
    add(region && region->isString() ? region->stringValue() : "en");
    std::vector<std::pair<std::string, Value::Dictionary>> tables;
    for (const std::string &localization : order)
        tables.emplace_back(localization, bundle.infoPlistStringsForLocalization(localization));
    return tables;
}

bool isInside(const std::string &path, const std::string &folder) {
    if (path.empty() || folder.empty()) return false;
    std::error_code ec;
    const auto file = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const auto root = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    const std::string f = file.string(), r = root.string();
    return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/';
}

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kQFExtensionBundleHelperProtocol) {
    using platform::proxy::typesOf;
    p.instanceMethod("__localizedInfoDictionaryObjectForKeys:withPlugInUUID:completion:", runtime::Requirement::Required,
                     typesOf<void(Id, Id, std::function<void(Id, Id)>)>());
    p.instanceMethod("__queryPhotoServiceAuthorizationStatusForPlugInUUID:completion:", runtime::Requirement::Required,
                     typesOf<void(Id, std::function<void(bool, Id)>)>());
}

PLATFORM_RUNTIME_REGISTER(TextBundleWorker) {
    c.method<&TextBundleWorker::_localizedInfoDictionaryObjectForKeysWithPlugInUUIDCompletion>(
        "__localizedInfoDictionaryObjectForKeys:withPlugInUUID:completion:");
    c.method<&TextBundleWorker::_queryPhotoServiceAuthorizationStatusForPlugInUUIDCompletion>(
        "__queryPhotoServiceAuthorizationStatusForPlugInUUID:completion:");
    c.conformsTo(kQFExtensionBundleHelperProtocol);
}

std::shared_ptr<platform::proxy::Interface> QFExtensionBundleHelperInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kQFExtensionBundleHelperProtocol);
    return interface;
}

std::shared_ptr<TextBundleWorker> TextBundleWorker::sharedInstance() {
    static const auto worker = std::make_shared<TextBundleWorker>();
    return worker;
}

bool TextBundleWorker::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                         const std::shared_ptr<platform::proxy::Connection> &connection) {
    connection->setExportedInterface(QFExtensionBundleHelperInterface());
    connection->setExportedObject(sharedInstance());
    return true;
}

std::pair<std::optional<Value::Dictionary>, std::optional<Error>> TextBundleWorker::localizedInfoDictionaryValues(
    const std::vector<std::string> &keys, const Value::Uuid &uuid) {
    auto record = platform::appregistry::plugInForUUID(uuid);
    if (!record) return {std::nullopt, unresolved(kTextBundleErrorNoPlugIn, uuid)};
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(record->bundlePath);
    if (!bundle) return {std::nullopt, unresolved(kTextBundleErrorUnresolved, uuid)};
    auto tables = localizedTables(*bundle);
    Value::Dictionary values;
    for (const std::string &key : keys) {
        const Value *value = localizedValue(*bundle, key, tables);
        if (!value) continue;
        if (!platform::archive::archiveValue(*value))
            return {std::nullopt,
                    failure(kTextBundleErrorUnresolved,
                            platform::format("Value of info dictionary key \"%s\" for plugin with UUID %s does not "
                                             "conform to secure coding!",
                                             key, uuid.string()))};
        values[key] = *value;
    }
    return {std::move(values), std::nullopt};
}

std::pair<bool, std::optional<Error>> TextBundleWorker::photoServiceAuthorizationStatus(const Value::Uuid &uuid,
                                                                                       const std::string &callerExecutable,
                                                                                       bool entitled) {
    auto record = platform::appregistry::plugInForUUID(uuid);
    if (!record || !record->hasContainingBundle() || record->containingBundlePath.empty())
        return {false, unresolved(kTextBundleErrorUnresolved, uuid)};
    if (!entitled && !isInside(callerExecutable, record->bundlePath) &&
        !isInside(callerExecutable, record->containingBundlePath)) {
        logger().error("refused the photo consent of plugin %@ to %@", uuid.string(), callerExecutable);
        return {false, failure(kTextBundleErrorNotPermitted,
                               platform::format("Not permitted to query plugin with UUID %s", uuid.string()))};
    }
    platform::Error consentError;
    auto records = platform::consent::accessCopyInformationForBundle(record->containingIdentifier, &consentError);
    if (!records) {
        // An unanswered question is not a refusal.
        return {false, failure(kTextBundleErrorUnresolved,
                               platform::format("Unable to read consent for plugin with UUID %s: %s", uuid.string(),
                                                consentError.localizedDescription()))};
    }
    for (const auto &consent : *records)
        if (consent.service == kCNSServicePhotos) return {consent.granted, std::nullopt};
    return {false, std::nullopt};
}

void TextBundleWorker::_localizedInfoDictionaryObjectForKeysWithPlugInUUIDCompletion(
    Id keys, Id plugInUUID, std::function<void(Id, Id)> completion) {
    if (!completion) return;
    auto uuid = uuidOf(plugInUUID);
    if (!uuid) return completion(nullptr, errorObject(unresolved(kTextBundleErrorNoPlugIn, Value::Uuid{})));
    std::vector<std::string> names;
    if (auto list = runtime::cast<runtime::QFArray>(keys))
        for (const Id &key : list->objects())
            if (auto text = runtime::cast<runtime::QFString>(key)) names.push_back(text->string());
    auto [values, error] = localizedInfoDictionaryValues(names, *uuid);
    if (error) return completion(nullptr, errorObject(error));
    completion(platform::archive::objectFromValue(Value(std::move(*values))), nullptr);
}

void TextBundleWorker::_queryPhotoServiceAuthorizationStatusForPlugInUUIDCompletion(
    Id plugInUUID, std::function<void(bool, Id)> completion) {
    if (!completion) return;
    auto uuid = uuidOf(plugInUUID);
    if (!uuid) return completion(false, errorObject(unresolved(kTextBundleErrorUnresolved, Value::Uuid{})));
    auto connection = platform::proxy::Connection::current();
    const std::string caller = connection ? connection->peer().executable : std::string();
    const bool entitled = connection && connection->hasEntitlement(kTextBundlePhotoStatusEntitlement);
    auto [granted, error] = photoServiceAuthorizationStatus(*uuid, caller, entitled);
    completion(granted, errorObject(error));
}

}  // namespace sys
