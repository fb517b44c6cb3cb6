// Asset archives: the bytes are unpacked as a zip and as a cpgz into a
// folder of their own, which must hold everything written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "software/assets/asset_report.h"
#include "software/assets/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace fs = std::filesystem;
    const std::string root = software::fuzzing::fuzzRoot();
    const std::string archive = root + "/archive";
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char *>(data), std::streamsize(size));
    for (const std::string compression : {"zip", "cpgz"}) {
        const std::string out = root + "/out/inside";
        fs::remove_all(root + "/out");
        (void)software::_FetchAssetExpandArchive(nullptr, platform::urlload::URL::fileURLWithPath(out),
                                                 platform::urlload::URL::fileURLWithPath(archive), &compression, nullptr);
        // Nothing beside the destination.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(root + "/out", ec))
            if (e.path().filename() != "inside") __builtin_trap();
    }
    return 0;
}
