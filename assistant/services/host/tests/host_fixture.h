#pragma once
// The test plug-in installed as a bundle in the plug-in folder of the test
// program's data root, with its strings tables.

#include <filesystem>
#include <string>

#include "platform/assistant/provider_service.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace voicesynctest {

inline constexpr const char *kBundleName = "VoiceSyncTest.bundle";

inline void writeStrings(const std::string &path, platform::Value::Dictionary table) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platform::plist::writeFileAtomically(path, platform::Value(std::move(table)), platform::plist::Format::Xml);
}

// Makes the bundle at folder (a copy of the plug-in as its executable).
inline void installTestBundle(const std::string &folder, const std::string &pluginPath) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    platform::plist::writeFileAtomically(
        folder + "/Info.plist",
        platform::Value(platform::Value::Dictionary{{"CFBundleIdentifier", platform::Value("com.ovrin.test.voicesync")},
                                                    {"CFBundleExecutable", platform::Value("VoiceSyncTest")},
                                                    {"CFBundleDevelopmentRegion", platform::Value("en")}}),
        platform::plist::Format::Xml);
    // Never over a copy already there: it may be loaded.
    std::error_code ec;
    fs::copy_file(pluginPath, folder + "/VoiceSyncTest", fs::copy_options::skip_existing, ec);
    writeStrings(folder + "/en.lproj/Localizable.strings", {{"greeting", platform::Value("Hello")}});
    writeStrings(folder + "/de.lproj/Localizable.strings", {{"greeting", platform::Value("Hallo")}});
}

}  // namespace voicesynctest
