#pragma once
// The fuzz targets' one scratch file, under a temporary folder made once,
// and the bundles they put beside it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace software::fuzzing {

inline const std::string &scratchFile(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/corvel-install-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        std::string dir = made ? made : "/tmp";
        setenv("CORVEL_ROOT", dir.c_str(), 1);
        if (made) std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("CORVEL_ROOT"), ec);
        });
        platform::log::setStderrEnabled(false);
        return dir + "/input";
    }();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                 static_cast<std::streamsize>(size));
    return path;
}

// "Fuzz.app" beside the scratch file, identified "com.example.app" with
// executable "Fuzz" and the keys given, holding the folder of a bundle at
// the inner path: the app's folder.
inline std::string containingApp(const std::string &scratch, const std::string &inner,
                                 platform::Value::Dictionary info = {}) {
    const std::string dir = std::filesystem::path(scratch).parent_path().string() + "/Fuzz.app";
    std::filesystem::create_directories(dir + "/" + inner);
    info.insert_or_assign("CFBundleIdentifier", platform::Value("com.example.app"));
    info.insert_or_assign("CFBundleExecutable", platform::Value("Fuzz"));
    platform::plist::writeFileAtomically(dir + "/Info.plist", platform::Value(std::move(info)), platform::plist::Format::Xml);
    return dir;
}

// The bytes as an Info.plist: a dictionary gets an executable name when it
// has none (an extension or wrist app without one is refused before the
// checks under test); other bytes are written as they are.
inline void writeInfo(const std::string &path, const uint8_t *data, size_t size) {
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

}  // namespace software::fuzzing
