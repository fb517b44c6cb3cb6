// Any bytes as a second-generation wrist app's Info.plist, through the
// lookup, the allowed keys of both generations and the kit-version queries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/value/plist.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/fuzz/fuzz_file.h"

namespace {

// A dictionary gets an executable name when it has none (an extension or
// wrist app without one is refused before the checks under test); other
// bytes are written as they are.
void writeInfo(const std::string &path, const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (value && value->isDictionary()) {
        auto info = *value->asDictionary();
        info.try_emplace("CFBundleExecutable", platform::Value("Exe"));
        if (platform::plist::writeFileAtomically(path, platform::Value(std::move(info)), platform::plist::Format::Binary))
            return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &scratch = software::fuzzing::scratchFile(data, 0);
    static const std::string app = [&] {
        const std::string dir = std::filesystem::path(scratch).parent_path().string() + "/Fuzz.app";
        std::filesystem::create_directories(dir + "/Ravav/Watch.app");
        platform::plist::writeFileAtomically(
            dir + "/Info.plist",
            platform::Value(platform::Value::Dictionary{{"CFBundleIdentifier", platform::Value("com.example.app")},
                                                        {"CFBundleExecutable", platform::Value("Fuzz")},
                                                        {"BDKBandkitApp", platform::Value(true)}}),
            platform::plist::Format::Xml);
        return dir;
    }();
    writeInfo(app + "/Ravav/Watch.app/Info.plist", data, size);
    platform::Error error;
    auto b = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(app, &error);
    if (!b) return 0;
    (void)b->bandkitVersion();
    auto watch = b->bandkitAppBundleForBDKVersionOrEarlerError(software::BPBandkitVersion_2_0, &error);
    auto w = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(app + "/Ravav/Watch.app", &error);
    for (auto *x : {static_cast<software::BPExecutableBundle *>(watch.get()), w.get()}) {
        if (!x) continue;
        (void)x->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(software::BPBandkitVersion_1_0, &error);
        (void)x->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(software::BPBandkitVersion_2_0, &error);
        (void)x->isBandkitApp();
        (void)x->companionAppIdentifier();
        (void)x->counterpartIdentifiers();
        (void)x->bandkitVersion();
    }
    return 0;
}
