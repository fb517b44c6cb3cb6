// The log capture's path check over arbitrary paths and links on a scratch
// tree: whatever the path, a file is only ever created inside the wireless
// home. Input: up to three links (a name byte and a target chosen by a
// byte), then the path.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/root_helper_routines.h"
#include "tests/support/fuzz_folder.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("cellhelper-capture-fuzz");
        return std::string(folder);
    }();
    static const std::string home = telephony::_GetWirelessUserDirectory();
    fs::remove_all(root + "/var");
    fs::remove_all(root + "/outside");
    fs::create_directories(home + "/Library/Logs");
    fs::create_directories(root + "/outside/deep");
    fs::create_directories(root + "/var/mobile");
    const std::string names[] = {"/Library/Logs/l", "/Library/l", "/l", "/Library/Logs/x.log"};
    const std::string targets[] = {root + "/outside", root + "/outside/deep", home, home + "/Library", "..",
                                   "../..", root + "/outside/f.log", "/"};
    size_t i = 0;
    for (int links = 0; links < 3 && i + 1 < size && data[i] != 0; ++links, i += 2) {
        std::error_code ec;
        fs::create_symlink(targets[data[i + 1] % 8], home + names[data[i] % 4], ec);
    }
    if (i < size) ++i;
    std::string path(reinterpret_cast<const char *>(data + i), size - i);
    if (path.find('\0') != std::string::npos) return 0;
    const std::string file = (path.empty() || path[0] != '/' ? home + "/" + path : root + path) + ".log";
    int fd = telephony::RootHelperOpenCaptureFile(file);
    if (fd < 0) return 0;
    char where[PATH_MAX], resolvedHome[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where - 1);
    if (n <= 0 || !::realpath(home.c_str(), resolvedHome)) abort();
    where[n] = 0;
    if (std::string(where).rfind(std::string(resolvedHome) + "/", 0) != 0) abort();
    ::close(fd);
    return 0;
}
