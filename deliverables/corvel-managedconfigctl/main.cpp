// corvel-managedconfigctl: sets or reads the device-management profile's
// effective settings (platform/managedconfig), as a profile would, and
// installs, lists and removes configuration profiles.
//
//   corvel-managedconfigctl get KEY
//   corvel-managedconfigctl set KEY true|false
//   corvel-managedconfigctl remove KEY
//   corvel-managedconfigctl profiles
//   corvel-managedconfigctl install-profile FILE
//   corvel-managedconfigctl remove-profile IDENTIFIER

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/managedconfig/profiles.h"
#include "platform/paths/paths.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-managedconfigctl get KEY | set KEY true|false|NUMBER | remove KEY | profiles |\n"
                 "       install-profile FILE | remove-profile IDENTIFIER\n");
    return 2;
}

void printProfile(const char *kind, const platform::managedconfig::MCProfileInfo &info) {
    std::printf("%s %s name=%s organization=%s\n", kind, info.identifier.value_or("").c_str(),
                info.friendlyName.value_or("").c_str(), info.organization.value_or("").c_str());
}

}  // namespace

int main(int argc, char **argv) {
    namespace mc = platform::managedconfig;
    const std::string op = argc > 1 ? argv[1] : "";
    // A setting is named: the empty word names none, and a value set under
    // it would be read by no one.
    const bool keyed = op == "get" || op == "set" || op == "remove";
    if (keyed && argc > 2 && !*argv[2]) {
        std::fprintf(stderr, "corvel-managedconfigctl: a setting needs a name\n");
        return usage();
    }
    if (argc == 3 && op == "get") {
        const platform::Value v = mc::effectiveValueForSetting(argv[2]);
        if (v.isBool()) std::printf("%s\n", v.boolValue() ? "true" : "false");
        else if (auto n = v.asInt()) std::printf("%lld\n", static_cast<long long>(*n));
        else std::printf("(no answer)\n");
        return 0;
    }
    auto &profiles = mc::MCProfileConnection::sharedConnection();
    if (argc == 2 && op == "profiles") {
        std::optional<mc::MCProfileInfo> mdm;
        for (const auto &info : profiles.installedConfigurationProfileInfoWithOutMDMProfileInfo(&mdm))
            printProfile("configuration", info);
        if (mdm) printProfile("device-management", *mdm);
        return 0;
    }
    if (argc == 3 && op == "install-profile") {
        const auto bytes = platform::paths::readFileWhole(argv[2]);
        if (!bytes) {
            std::fprintf(stderr, "corvel-managedconfigctl: cannot read %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        platform::Bytes data(bytes->begin(), bytes->end());
        platform::Error error;
        if (profiles.installProfileDataOutError(data, &error)) return 0;
        std::fprintf(stderr, "corvel-managedconfigctl: %s\n", error.description().c_str());
        return 1;
    }
    if (argc == 3 && op == "remove-profile") {
        const std::string identifier = argv[2];
        if (!profiles.installedProfileDataWithIdentifier(identifier)) {
            std::fprintf(stderr, "corvel-managedconfigctl: no profile %s is installed\n", argv[2]);
            return 1;
        }
        profiles.removeProfileWithIdentifier(identifier);
        // The removal tells nothing of its own: the store says whether it held.
        if (!profiles.installedProfileDataWithIdentifier(identifier)) return 0;
        std::fprintf(stderr, "corvel-managedconfigctl: cannot remove the profile %s\n", argv[2]);
        return 1;
    }
    const std::string value = argc > 3 ? argv[3] : "";
    // A number sets a numeric setting (the passcode keyboard's complexity).
    // One past a 64-bit integer's range is no number, not the range's end.
    const std::optional<int64_t> parsed = argc > 3 ? platform::parseInteger(value) : std::nullopt;
    const bool isNumber = parsed.has_value();
    const int64_t number = parsed.value_or(0);
    if ((argc == 4 && op == "set" && (value == "true" || value == "false" || isNumber)) ||
        (argc == 3 && op == "remove")) {
        platform::Error error;
        std::optional<platform::Value> v;
        if (op == "set") v = isNumber ? platform::Value(int64_t(number)) : platform::Value(value == "true");
        if (mc::setValueForSetting(argv[2], v, &error)) return 0;
        std::fprintf(stderr, "corvel-managedconfigctl: %s\n", error.description().c_str());
        return 1;
    }
    return usage();
}
