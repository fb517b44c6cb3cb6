#include "companion/settings/tss_usage_bundle.h"

#include "platform/log/log.h"

namespace companion {

namespace rt = platform::runtime;

namespace {

const platform::log::Handle &ulog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikosystemsettings", "usage");
    return *h;
}

std::string describe(const rt::Id &object) { return object ? object->description() : std::string("(null)"); }

}  // namespace

bool TSSAddUsageCategories(TSSUsageRespMsgBundleUsage &record, const rt::Id &usages,
                           const std::string &instanceDescription) {
    auto dictionary = std::dynamic_pointer_cast<rt::QFDictionary>(usages);
    if (!dictionary) return false;
    for (const auto &[key, value] : dictionary->entries()) {
        auto number = std::dynamic_pointer_cast<rt::QFNumber>(value);
        if (!number) {
            ulog().notice("Usage Bundle Class (%s) returned malformed values (%s).", instanceDescription,
                          dictionary->description());
            continue;
        }
        auto category = std::make_shared<TSSUsageRespMsgBundleUsageCategory>();
        category->setName(key);
        category->setUsageInBytes(number->unsignedIntegerValue());
        record.addCategories(std::move(category));
    }
    return true;
}

std::shared_ptr<TSSUsageRespMsgBundleUsage> TSSBundleUsageForUsageBundle(
    const rt::Id &instance, const std::function<std::optional<std::string>(const std::string &)> &lookUpName) {
    const std::string self = describe(instance);
    ulog().notice("Calling into Usage Bundle: (%s)", self);
    const std::string identifier = rt::send<std::string>(instance, rt::selector("bundleIdentifier"));
    if (identifier.empty()) {
        ulog().notice("Usage Bundle Class (%s) reported a nil bundleIdentifier.", self);
        return nullptr;
    }
    auto record = std::make_shared<TSSUsageRespMsgBundleUsage>();
    record->setBundleIdentifier(identifier);
    std::string name;
    if (rt::respondsToSelector(instance, rt::selector("localizedDisplayName")))
        name = rt::send<std::string>(instance, rt::selector("localizedDisplayName"));
    if (rt::respondsToSelector(instance, rt::selector("isPurgeable")) &&
        rt::send<bool>(instance, rt::selector("isPurgeable")))
        record->setPurgeable(true);
    if (name.empty() && lookUpName) name = lookUpName(identifier).value_or("");
    if (name.empty()) {
        ulog().notice("Could not resolve Name of the bundle identifier (%s) provided by the (%s) Usage Bundle Class.",
                      identifier, self);
        name = identifier;
    }
    record->setName(name);
    const rt::Id usages = rt::send<rt::Id>(instance, rt::selector("usagesInBytes"));
    if (!TSSAddUsageCategories(*record, usages, self)) {
        ulog().notice("Usage Bundle Class (%s) is not reporting usage data.", self);
        return nullptr;
    }
    return record;
}

}  // namespace companion
