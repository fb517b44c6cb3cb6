// Any bytes as a wrist app's kept Info.plist keys, through the placeholder
// Info.plist builder and its binary form; and as a bundle's Info.plist
// through the icon-name lookup.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/value/plist.h"
#include "software/install/bp_bandkit_app_snapshot.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/fuzz/fuzz_file.h"

// Sends one parsed dictionary down two paths. A copy, completed where needed, becomes a bundle's
// Info.plist and yields icon names; the untouched original then goes with those names to the
// placeholder builder, whose result is serialized. Input that is no dictionary stops at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &scratch = software::fuzzing::scratchFile(data, 0);
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value || !value->isDictionary()) return 0;
    const auto &subset = *value->asDictionary();
    static const std::string bundle = [&] {
        const std::string dir = std::filesystem::path(scratch).parent_path().string() + "/Fuzz.app";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    // Only this copy gets the two keys below, and only where they are absent; the builder still
    // meets subsets that lack them.
    auto info = subset;
    info.try_emplace("CFBundleExecutable", platform::Value("Exe"));
    info.try_emplace("CFBundleIdentifier", platform::Value("com.example.watch"));
    if (!platform::plist::writeFileAtomically(bundle + "/Info.plist", platform::Value(info), platform::plist::Format::Binary))
        return 0;
    std::vector<std::string> names;
    platform::Error error;
    // A bundle that does not open leaves names empty, and the builder runs all the same.
    if (auto b = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(bundle, &error))
        names = software::BPBandkitAppSnapshot::_iconNamesForApp(*b);
    const auto placeholder = software::BPBandkitAppSnapshot::placeholderInfoPlist("com.example.watch", subset, names);
    (void)platform::plist::serialize(platform::Value(placeholder), platform::plist::Format::Binary);
    return 0;
}
