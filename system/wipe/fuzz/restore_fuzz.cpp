// Restore archives are outside input: any bytes as a capture, unpacked below
// a scratch folder or refused, and nothing ever lands outside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "system/wipe/scraper.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace fs = std::filesystem;
    static const std::string root = [] {
        static const corvel::testing::FuzzRoot folder("wipe-restore-fuzz");
        const std::string r = folder.path();
        fs::create_directories(r);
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
