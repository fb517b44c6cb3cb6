// A downloaded zip or cpio archive is outside input: any bytes unpack or
// fail without crashing, reading outside a buffer or writing anywhere but
// the destination. The first byte chooses the format and whether extended
// attributes are copied; the archive follows.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/archivecopier/archive_copier.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

namespace fs = std::filesystem;
using namespace platform::archivecopier;

// The reading library takes a read-ahead buffer of the size a header claims
// (a cpio name of 4 GiB), given back untouched once the file ends short:
// the library's way, not a fault of the copier, so such a claim is no
// finding. What is really used stays under the fuzzer's memory limit.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static char limit[] = "-malloc_limit_mb=8192";
    corvel::testing::addFuzzerOption(argc, argv, limit);
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static corvel::testing::FuzzFolder root("corvel-archivecopier-fuzz");
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string archive = root.path() + "/archive";
    const std::string dest = root.path() + "/out";
    std::error_code ec;
    fs::remove_all(dest, ec);
    FILE *f = std::fopen(archive.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    Options options;
    options.format = flags & 1 ? Format::kCpio : Format::kZip;
    options.copyResources = flags & 2;
    options.maxUnpackedBytes = 1 << 20;
    (void)unpackedSize(archive, options.format);
    copy(archive, dest, options, Callbacks{});

    // Nothing may land beside the destination.
    for (const auto &entry : fs::directory_iterator(root.path(), ec)) {
        const std::string name = entry.path().filename();
        if (name != "archive" && name != "out") std::abort();
    }
    return 0;
}
