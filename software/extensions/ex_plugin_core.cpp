#include "software/extensions/ex_plugin_core.h"

#include <functional>
#include <set>

#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/extensions/extension_point.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"

namespace software {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

std::optional<std::string> stringOf(const Value *value) {
    if (!value || !value->asString() || value->asString()->empty()) return std::nullopt;
    return *value->asString();
}

std::optional<Dictionary> dictionaryOf(const Value *value) {
    if (!value || !value->asDictionary()) return std::nullopt;
    return *value->asDictionary();
}

Value displayNameOf(const std::optional<Dictionary> &info) {
    if (!info) return Value();
    auto found = info->find(kEXDisplayNameKey);
    return found == info->end() ? Value() : found->second;
}

bool conformsToSecureCoding(const Value &value) {
    switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Fd:
        return false;
    case Value::Type::Array:
        for (const Value &element : *value.asArray())
            if (!conformsToSecureCoding(element)) return false;
        return true;
    case Value::Type::Dictionary:
        for (const auto &entry : *value.asDictionary())
            if (!conformsToSecureCoding(entry.second)) return false;
        return true;
    default:
        return true;
    }
}

}  // namespace

std::shared_ptr<EXPlugInCore> EXPlugInCore::createWithNameUrlBundleInfoInfoUuid(
    const std::optional<std::string> &identifier, const std::optional<std::string> &url,
    const std::optional<Value> &bundleInfo, const std::optional<Dictionary> &info, const std::optional<Uuid> &uuid) {
    auto record = std::make_shared<EXPlugInCore>();
    if (!record->setupWithNameUrlBundleInfoInfoUuid(identifier, url, bundleInfo, info, uuid)) return nullptr;
    if (!record->plugInDictionary() && info) record->setPlugInDictionary(info);
    return record;
}

std::shared_ptr<EXPlugInCore> EXPlugInCore::createWithForm(const Value &form) {
    auto record = std::make_shared<EXPlugInCore>();
    if (!record->setupWithForm(form)) return nullptr;
    return record;
}

bool EXPlugInCore::setupWithNameUrlBundleInfoInfoUuid(const std::optional<std::string> &identifier,
                                                      const std::optional<std::string> &url,
                                                      const std::optional<Value> &bundleInfo,
                                                      const std::optional<Dictionary> &,
                                                      const std::optional<Uuid> &uuid) {
    if (!url || url->empty()) return false;
    if (!identifier || identifier->empty()) {
        EXLogOps().error("missing identifier in plug-in at %@", *url);
        return false;
    }
    if (bundleInfo) {
        Value normalized = normalizeInfoDictionary(*bundleInfo);
        if (!setDictionaries(normalized)) {
            EXLogOps().notice("malformed plug-in dictionary in plug-in %@ at %@: %@", *identifier, *url, normalized);
            return false;
        }
        EXLogLs().debug("%s %@", __func__, displayNameOf(bundleInfoField()));
    }
    setIdentifier(identifier);
    setUrl(url);
    setUuid(uuid ? *uuid : Uuid::random());
    return true;
}

bool EXPlugInCore::setupWithForm(const Value &form) {
    std::optional<Uuid> uuid;
    if (auto text = stringOf(form.get(kEXFormUUID))) uuid = Uuid::fromString(*text);
    std::optional<Value> bundleInfo;
    if (const Value *info = form.get(kEXFormBundleInfo)) bundleInfo = *info;
    if (!setupWithNameUrlBundleInfoInfoUuid(stringOf(form.get(kEXFormIdentifier)), stringOf(form.get(kEXFormPath)),
                                            bundleInfo, dictionaryOf(form.get(kEXFormInfo)), uuid))
        return false;
    // The form's extension dictionary stands in when the Info dictionary gave none.
    if (!plugInDictionary()) setPlugInDictionary(dictionaryOf(form.get(kEXFormInfo)));
    const Value *hub = form.get(kEXFormHubProtocolVersion);
    setHubProtocolVersion(hub ? static_cast<uint32_t>(hub->uintValue(1)) : 1);
    setOriginalIdentifier(stringOf(form.get(kEXFormOriginalIdentifier)));
    if (const Value *hash = form.get(kEXFormHash); hash && hash->asData()) setCdhash(*hash->asData());
    setRequirement(stringOf(form.get(kEXFormRequirement)));
    setEntitlements(dictionaryOf(form.get(kEXFormEntitlements)));
    setAnnotations(dictionaryOf(form.get(kEXFormAnnotations)));
    setLocalizedName(stringOf(form.get(kEXFormLocalizedDisplayName)));
    setLocalizedShortName(stringOf(form.get(kEXFormLocalizedShortName)));
    setLocalizedContainingName(stringOf(form.get(kEXFormLocalizedContainingDisplayName)));
    if (const Value *modified = form.get(kEXFormLastModified))
        setLastModified(static_cast<int32_t>(modified->intValue(0)));
    if (const Value *resident = form.get(kEXFormSystemResident)) setOnSystemVolume(resident->boolValue(false));
    if (auto containing = stringOf(form.get(kEXFormContainingPath))) setContainingUrl(containing);
    return true;
}

bool EXPlugInCore::setDictionaries(const Value &infoDictionary) {
    const Dictionary *info = infoDictionary.asDictionary();
    if (!info) return false;
    setBundleInfoDictionary(*info);
    EXLogOps().debug("%s %@", __func__, displayNameOf(*info));
    auto extension = info->find(kEXExtensionKey);
    if (extension == info->end() || !extension->second.isDictionary()) return false;
    const Dictionary &plugIn = *extension->second.asDictionary();
    setPlugInDictionary(plugIn);
    if (plugIn.count(kEXMultipleKey))
        EXLogOps().notice("multiplexed plug-ins (%@ key) obsolete and ignored", kEXMultipleKey);
    return true;
}

std::optional<Dictionary> EXPlugInCore::readSDKDictionary(const std::string &pointIdentifier) {
    auto sdk = platform::extensions::sdkDictionary(pointIdentifier);
    if (!sdk) EXLogOps().notice("plug-in sdk \"%@\" not registered", pointIdentifier);
    return sdk;
}

bool EXPlugInCore::resolveSDK() {
    // A bundle without an Info dictionary is outside input: refuse it rather
    // than stop the host.
    if (!bundleInfoDictionary()) {
        EXLogOps().error("cannot resolve SDK without materialized Info.plist");
        return false;
    }
    Value spec = sdkSpec();
    if (!spec.isNull()) {
        if (!spec.isString()) {
            EXLogOps().error("invalid SDK key:%@", spec);
            return true;
        }
        if (auto sdk = readSDKDictionary(*spec.asString())) {
            Dictionary merged = mergeDictionaryInto(*sdk, bundleInfoDictionary().value_or(Dictionary{}));
            setDictionaries(Value(merged));
            EXLogLs().debug("%s %@ merged with SDK", __func__, displayNameOf(merged));
        }
    }
    canonicalize();
    return true;
}

Dictionary EXPlugInCore::mergeDictionaryInto(const Dictionary &source, const Dictionary &target) const {
    Dictionary result = target;
    for (const auto &[key, value] : source) {
        auto existing = result.find(key);
        if (existing == result.end() || sdkOverridesKey(key)) {
            result[key] = value;
        } else if (key == kEXSharedKey) {
            existing->second = Value(mergeSharedResourcesInto(value, existing->second));
        } else if (value.isDictionary() && existing->second.isDictionary()) {
            existing->second = Value(mergeDictionaryInto(*value.asDictionary(), *existing->second.asDictionary()));
        }
    }
    return result;
}

bool EXPlugInCore::sdkOverridesKey(const std::string &key) const { return key == kEXCleanTimeoutKey; }

Value::Array EXPlugInCore::mergeSharedResourcesInto(const Value &source, const Value &target) const {
    Value::Array result;
    auto add = [&result](const Value &list) {
        if (!list.asArray()) return;
        for (const Value &element : *list.asArray()) {
            bool seen = false;
            for (const Value &kept : result) seen = seen || kept == element;
            if (!seen) result.push_back(element);
        }
    };
    add(source);
    add(target);
    return result;
}

void EXPlugInCore::canonicalize() {
    Value current = attributes();
    Dictionary attrs = current.asDictionary() ? *current.asDictionary() : Dictionary{};
    Dictionary extension = plugInDictionary().value_or(Dictionary{});
    if (!attrs.count(kEXVersionKey)) {
        Value shortVersion = infoKey(kEXShortVersionKey);
        attrs[kEXVersionKey] = shortVersion.isNull() ? Value("1") : shortVersion;
    }
    extension[kEXAttributesKey] = Value(std::move(attrs));
    setPlugInDictionary(std::move(extension));
}

Dictionary EXPlugInCore::exportForm(platform::Error *) const {
    std::optional<Dictionary> info = bundleInfoDictionary();
    if (info) info->erase(kEXInfoPlistURLKey);
    Dictionary form;
    form[kEXFormHubProtocolVersion] = Value(static_cast<uint64_t>(hubProtocolVersion()));
    form[kEXFormPath] = Value(path());
    form[kEXFormSystemResident] = Value(onSystemVolume());
    form[kEXFormIdentifier] = Value(identifier().value_or(""));
    Value recordVersion = version();
    form[kEXFormVersion] = recordVersion.isNull() ? Value(kEXFormNoVersion) : recordVersion;
    if (auto id = uuid()) form[kEXFormUUID] = Value(id->string());
    form[kEXFormLastModified] = Value(static_cast<int64_t>(lastModified()));
    form[kEXFormAnnotations] = Value(annotations().value_or(Dictionary{}));
    if (auto plugIn = plugInDictionary()) form[kEXFormInfo] = Value(std::move(*plugIn));
    if (auto original = originalIdentifier()) form[kEXFormOriginalIdentifier] = Value(*original);
    if (auto granted = entitlements()) form[kEXFormEntitlements] = Value(std::move(*granted));
    if (auto containing = containingUrl()) form[kEXFormContainingPath] = Value(*containing);
    if (auto containingName = localizedContainingName())
        form[kEXFormLocalizedContainingDisplayName] = Value(*containingName);
    if (auto name = localizedName()) {
        form[kEXFormLocalizedDisplayName] = Value(*name);
        if (info) {
            EXLogLs().debug("%s BundleInfo[BundleDisplayName] was %@", __func__, displayNameOf(info));
            (*info)[kEXDisplayNameKey] = Value(*name);
            EXLogLs().debug("%s BundleInfo[BundleDisplayName] is %@", __func__, displayNameOf(info));
        }
    }
    if (info) form[kEXFormBundleInfo] = Value(std::move(*info));
    if (auto shortName = localizedShortName()) form[kEXFormLocalizedShortName] = Value(*shortName);
    return form;
}

std::optional<platform::Error> EXPlugInCore::diagnose() const {
    const char *missing = "missing \"%@\" key in Info.plist or SDK";
    if (!identifier()) return EXMakeError(kEXErrorConfiguration, "missing identifier (no QFExtensionIdentifier, nor even CFBundleIdentifier)");
    if (protocolSpec().isNull()) return EXMakeErrorWithFormat(kEXErrorConfiguration, missing, kEXProtocolKey);
    if (attributes().isNull()) return EXMakeErrorWithFormat(kEXErrorConfiguration, missing, kEXAttributesKey);
    if (isAppExtension() && principalSpec() != Value(kEXObjectClass))
        return EXMakeErrorWithFormat(kEXErrorConfiguration, "Application Extensions may not use the \"%@\" key",
                                     kEXPrincipalClassKey);
    Value passProxy = pluginKey(kEXPassProxyKey);
    if (!passProxy.isNull())
        return EXMakeErrorWithFormat(kEXErrorConfiguration, "the \"%@\" key is not supported on this platform",
                                     kEXPassProxyKey);
    if (isHybrid()) return EXMakeError(kEXErrorConfiguration, "hybrid plug-ins are not supported on this platform");
    // An Info dictionary of neither style is refused here rather than
    // stopping whoever asks for the style later.
    if (bundleInfoDictionary() && !oldStyle())
        return EXMakeError(kEXErrorConfiguration, "unknown plug-in configuration style");
    return std::nullopt;
}

void EXPlugInCore::updateFromForm(const Value &form) { setAnnotations(dictionaryOf(form.get(kEXFormAnnotations))); }

void EXPlugInCore::setAnnotationValue(const std::string &key, const Value &value) {
    Dictionary changed = annotations().value_or(Dictionary{});
    changed[key] = value;
    setAnnotations(std::move(changed));
}

void EXPlugInCore::localizedInfoDictionaryForKeysCompletion(
    const std::vector<std::string> &keys,
    const std::function<void(std::optional<Dictionary>, std::optional<platform::Error>)> &completion) const {
    std::optional<Dictionary> info = bundleInfoField();
    if (!info) {
        completion(std::nullopt, EXMakeErrorWithFormat(kEXErrorLocalizedValues, "Unable to resolve plugin for %@",
                                                       identifier().value_or("")));
        return;
    }
    Dictionary values;
    for (const std::string &key : keys) {
        Value value;
        if (key == kEXBundleNameKey) {
            if (auto name = localizedShortName()) value = Value(*name);
        } else if (key == kEXDisplayNameKey) {
            if (auto name = localizedName()) value = Value(*name);
        }
        if (value.isNull() || value.empty()) value = infoKey(key);
        if (value.isNull()) {
            auto found = info->find(key);
            if (found != info->end()) value = found->second;
        }
        if (value.isNull()) continue;
        if (!conformsToSecureCoding(value)) {
            completion(std::nullopt,
                       EXMakeErrorWithFormat(kEXErrorLocalizedValues,
                                             "Value of info dictionary key \"%@\" for plugin %@ does not conform to secure coding!",
                                             key, identifier().value_or("")));
            return;
        }
        values[key] = std::move(value);
    }
    EXLogLs().debug("localized values %@", Value(values));
    completion(std::move(values), std::nullopt);
}

Value EXPlugInCore::infoKey(const std::string &key) const {
    Value value;
    if (auto info = bundleInfoDictionary()) {
        auto found = info->find(key);
        if (found != info->end()) value = found->second;
    }
    EXLogLs().debug("%s %@ => %@", __func__, key, value);
    return value;
}

Value EXPlugInCore::pluginKey(const std::string &key) const {
    std::lock_guard lock(mutex_);
    if (!plugInDictionary_) return Value();
    auto found = plugInDictionary_->find(key);
    return found == plugInDictionary_->end() ? Value() : found->second;
}

Value EXPlugInCore::attribute(const std::string &key) const {
    Value attrs = attributes();
    const Value *value = attrs.get(key);
    return value ? *value : Value();
}

Value EXPlugInCore::protocolSpec() const {
    Value spec = pluginKey(kEXProtocolKey);
    if (spec.isNull() && isAppExtension()) return Value(kEXObjectClass);
    return spec;
}

Value EXPlugInCore::principalSpec() const {
    Value spec = pluginKey(kEXPrincipalClassKey);
    if (spec.isNull() && isAppExtension()) return Value(kEXObjectClass);
    return spec;
}

Value EXPlugInCore::embeddedProtocolSpec() const {
    Value spec = pluginKey(kEXEmbeddedProtocolKey);
    return spec.isNull() ? protocolSpec() : spec;
}

bool EXPlugInCore::isAppExtension() const {
    std::string bundlePath = path();
    while (bundlePath.size() > 1 && bundlePath.back() == '/') bundlePath.pop_back();
    constexpr std::string_view suffix = ".appex";
    return bundlePath.size() >= suffix.size() && bundlePath.compare(bundlePath.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EXPlugInCore::isHybrid() const { return !pluginKey(kEXEmbeddedCodeKey).isNull(); }
bool EXPlugInCore::isDedicated() const { return pluginKey(kEXDedicatedKey).boolValue(false); }
bool EXPlugInCore::isData() const { return protocolSpec() == Value("#Data"); }

std::optional<bool> EXPlugInCore::oldStyle() const {
    auto info = bundleInfoDictionary();
    if (!info) return std::nullopt;
    if (info->count(kEXExtensionKey)) return false;
    if (info->count(kEXOldStyleKey)) return true;
    return std::nullopt;
}

bool EXPlugInCore::isEqual(const EXPlugInCore &other) const {
    auto mine = uuid();
    PLATFORM_ASSERT(mine && "self.uuid");
    return mine == other.uuid();
}

size_t EXPlugInCore::hash() const {
    auto mine = uuid();
    PLATFORM_ASSERT(mine && "self.uuid");
    size_t h = 0;
    for (uint8_t byte : mine->bytes) h = h * 131 + byte;
    return h;
}

std::string EXPlugInCore::description() const {
    auto id = uuid();
    return platform::format("<plug-in %@(%@) %@ %@>", identifier().value_or(""), version(), id ? id->string() : "",
                            path());
}

#define EX_PROPERTY(Type, getter, setter, field)     \
    Type EXPlugInCore::getter() const {              \
        std::lock_guard lock(mutex_);                \
        return field;                                \
    }                                                \
    void EXPlugInCore::setter(Type value) {          \
        std::lock_guard lock(mutex_);                \
        field = std::move(value);                    \
    }

EX_PROPERTY(bool, onSystemVolume, setOnSystemVolume, onSystemVolume_)
EX_PROPERTY(std::optional<Dictionary>, plugInDictionary, setPlugInDictionary, plugInDictionary_)
EX_PROPERTY(std::optional<std::string>, identifier, setIdentifier, identifier_)
EX_PROPERTY(std::optional<std::string>, originalIdentifier, setOriginalIdentifier, originalIdentifier_)
EX_PROPERTY(std::optional<std::string>, url, setUrl, url_)
EX_PROPERTY(std::optional<std::string>, containingUrl, setContainingUrl, containingUrl_)
EX_PROPERTY(std::optional<Dictionary>, bundleInfoDictionary, setBundleInfoDictionary, bundleInfoDictionary_)
EX_PROPERTY(std::optional<Dictionary>, entitlements, setEntitlements, entitlements_)
EX_PROPERTY(uint32_t, hubProtocolVersion, setHubProtocolVersion, hubProtocolVersion_)
EX_PROPERTY(std::optional<std::string>, localizedName, setLocalizedName, localizedName_)
EX_PROPERTY(std::optional<std::string>, localizedShortName, setLocalizedShortName, localizedShortName_)
EX_PROPERTY(std::optional<std::string>, localizedContainingName, setLocalizedContainingName, localizedContainingName_)
EX_PROPERTY(std::optional<Dictionary>, annotations, setAnnotations, annotations_)
EX_PROPERTY(int32_t, lastModified, setLastModified, lastModified_)
EX_PROPERTY(std::optional<EXPlugInCore::Uuid>, uuid, setUuid, uuid_)
EX_PROPERTY(std::optional<Value::Bytes>, cdhash, setCdhash, cdhash_)
EX_PROPERTY(std::optional<std::string>, requirement, setRequirement, requirement_)

#undef EX_PROPERTY

std::optional<Dictionary> EXPlugInCore::bundleInfoField() const {
    std::lock_guard lock(mutex_);
    return bundleInfoDictionary_;
}

}  // namespace software
