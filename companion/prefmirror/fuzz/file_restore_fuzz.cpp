// The file-restore path on a scratch root: any target path the phone's
// archive could name, with a declared file and folder. Nothing may land
// outside the declared places.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "companion/prefmirror/tps_file_restore.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

std::string root;
// Created once by setUp and used by every input after that.
companion::TPSSettings *settings = nullptr;

void setUp() {
    platform::log::setStderrEnabled(false);
    // Static, so the folder object outlives this function; root keeps only its path.
    static const corvel::testing::FuzzRoot folder("prefmirror-restore-fuzz");
    root = folder.path();
    const std::string bundle = root + "/bundles/files.bundle";
    std::filesystem::create_directories(bundle);
    platform::Value info = platform::Value::dictionary();
    info.set("CFBundleIdentifier", platform::Value("com.example.files"));
    platform::Value fb = platform::Value::dictionary();
    // Declares one single file and one folder, the two places where a restore may land.
    fb.set("TPSFilePaths", platform::Value("/var/mobile/one"));
    fb.set("TPSDirectoryPaths", platform::Value("/var/mobile/dir"));
    info.set("TPSFileBackup", fb);
    platform::plist::writeFileAtomically(bundle + "/Info.plist", info, platform::plist::Format::Xml);
    settings = new companion::TPSSettings();
    settings->loadSettingsBundlesFromDirectory(root + "/bundles");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initialiser runs setUp on the first input only; later inputs reuse the same root
    // and settings.
    static const bool ready = (setUp(), true);
    (void)ready;
    // Built from pointer and length, so zero bytes inside the input stay part of the path.
    const std::string target(reinterpret_cast<const char *>(data), size);
    const std::string incoming = root + "/incoming";
    // Written anew for each input, because an earlier restore may have taken the file away.
    std::ofstream(incoming) << "x";
    if (companion::TPSRestoreBackedUpFile(*settings, target, incoming)) {
        // Brings the target into the form of a path beneath the scratch root, so it can be
        // compared with the two declared places.
        const std::string placed = platform::paths::resolve(companion::TPSStandardizedPath(target));
        const std::string one = root + "/var/mobile/one", dir = root + "/var/mobile/dir/";
        // The file must match exactly. The folder is compared with its closing slash, so
        // /var/mobile/dir/a passes while /var/mobile/dirx/a aborts.
        if (placed != one && placed.compare(0, dir.size(), dir) != 0) std::abort();
        std::error_code ec;
        // Clears the place for the next input; a failed removal is ignored through the error code.
        std::filesystem::remove(placed, ec);
    }
    return 0;
}
