#include "diagnostics/dailystats/ad_config.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "diagnostics/dailystats/daily_log.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace diagnostics {
namespace {

using platform::Value;

std::string md5Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr)) return {};
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void merge(Value::Dictionary &into, const Value *group) {
    if (!group || !group->asDictionary()) return;  // an entry of another type is no list
    for (const auto &[key, options] : *group->asDictionary())
        if (options.isDictionary()) into[key] = options;
}

}  // namespace

std::shared_ptr<ADConfig> ADConfig::init() {
    static const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
    return initWithInternalDevice(internal);
}

std::shared_ptr<ADConfig> ADConfig::initWithInternalDevice(bool internalDevice) {
    auto config = std::make_shared<ADConfig>();
    config->_isInternalDevice = internalDevice;
    std::ifstream in(platform::paths::resolve(kAllowListPath), std::ios::binary);
    std::string bytes;
    if (in.is_open()) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad()) {
        dailyLog().error("Couldn't load whitelist");
        return nullptr;
    }
    config->_configFileDigest = md5Hex(bytes);
    platform::Error error;
    auto root = platform::plist::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), &error);
    if (!root || !root->isDictionary()) {
        dailyLog().error("Couldn't parse the contents of the config file. Error: %@", error);
        return nullptr;
    }
    for (const auto &[name, group] : *root->asDictionary()) {
        if (name == kInternalTestingGroup && !internalDevice) continue;
        const Value setting = platform::prefs::copyValue(kAnalyticsSettingsDomain, name);
        if (!(setting.isNull() || setting.boolValue(false) || internalDevice)) {
            dailyLog().notice("keyGroup %@ is disabled by tasking", name);
            continue;
        }
        merge(config->_scalarKeys, group.get("ScalarKeys"));
        merge(config->_distributionKeys, group.get("DistributionKeys"));
        merge(config->_scalarPrefixes, group.get("ScalarKeyPrefixes"));
        merge(config->_distributionPrefixes, group.get("DistributionKeyPrefixes"));
    }
    return config;
}

const Value::Dictionary *ADConfig::lookUp(const Value::Dictionary &keys, const Value::Dictionary &prefixes,
                                          const std::string &key) const {
    if (auto exact = keys.find(key); exact != keys.end()) return exact->second.asDictionary();
    // Prefixes are in sorted order: the only one that can begin the key
    // among those up to it is the greatest such.
    for (const auto &[prefix, options] : prefixes) {
        if (prefix > key) break;
        if (key.compare(0, prefix.size(), prefix) == 0) {
            dailyLog().debug("prefix match %@ for %@", prefix, key);
            return options.asDictionary();
        }
    }
    if (_isInternalDevice) {
        dailyLog().debug("passing @{} for %@ as device is Ovrin Internal", key);
        static const auto *none = new Value::Dictionary;
        return none;
    }
    return nullptr;
}

const Value::Dictionary *ADConfig::configOptionsForScalarKey(const std::string &key) const {
    return lookUp(_scalarKeys, _scalarPrefixes, key);
}

const Value::Dictionary *ADConfig::configOptionsForDistributionKey(const std::string &key) const {
    return lookUp(_distributionKeys, _distributionPrefixes, key);
}

}  // namespace diagnostics
