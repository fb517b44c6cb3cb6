// Restore archives are outside input: any bytes as a capture, unpacked below
// a scratch folder or refused, and nothing ever lands outside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "system/wipe/scraper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace fs = std::filesystem;
    static const std::string root = [] {
        const std::string r = fs::temp_directory_path().string() + "/wipe-restore-fuzz-root";
        fs::create_directories(r);
        setenv("CORVEL_ROOT", r.c_str(), 1);
        return r;
    }();
    fs::create_directories(root + "/restore");
    sys::FSScraperRef s = sys::FSScraperCreateWithArchive(platform::Bytes(data, data + size));
    (void)sys::FSScraperRestore(s, "/restore");
    sys::FSScraperRelease(s);
    std::error_code ec;
    fs::remove_all(root + "/restore", ec);
    return 0;
}
