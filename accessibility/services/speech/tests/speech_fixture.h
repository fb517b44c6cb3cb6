#pragma once
// A bundle folder for the speech code's resources, made per test under a
// temporary root, with the phoneme maps of the source tree copied in.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "accessibility/services/speech/phoneme_support.h"
#include "platform/bundle/bundle.h"
#include "tests/support/test_support.h"

namespace accessibility::testing {

inline std::shared_ptr<platform::bundle::Bundle> makeSpeechBundle(const corvel::testing::TempRoot &root,
                                                                 const std::string &name) {
    namespace fs = std::filesystem;
    const std::string folder = root.path() + "/" + name + ".bundle";
    fs::create_directories(folder);
    std::ofstream(folder + "/Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                             "<key>CFBundleIdentifier</key><string>com.ovrin.test."
                                          << name << "</string></dict></plist>";
    for (const auto &entry : fs::directory_iterator(SPEECH_RESOURCES))
        fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
    return platform::bundle::Bundle::bundleWithPathUncached(folder);
}

}  // namespace accessibility::testing
