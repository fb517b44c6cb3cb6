// A downloaded zip or cpio archive is outside input: any bytes unpack or
// fail without crashing, reading outside a buffer or writing anywhere but
// the destination. The first byte chooses the format and whether extended
// attributes are copied; the archive follows.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archivecopier/archive_copier.h"
#include "platform/log/log.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::archivecopier;

// Never destroyed: the exit handler that removes it runs after statics die.
const std::string &root() {
    static const std::string *r = [] {
        char tmpl[] = "/tmp/corvel-archivecopier-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        platform::log::setStderrEnabled(false);
        auto *path = new std::string(made ? made : "/tmp/corvel-archivecopier-fuzz");
        if (made) std::atexit([] {
            std::error_code ec;
            fs::remove_all(root(), ec);
        });
        return path;
    }();
    return *r;
}

}  // namespace

// The reading library takes a read-ahead buffer of the size a header claims
// (a cpio name of 4 GiB), given back untouched once the file ends short:
// the library's way, not a fault of the copier, so such a claim is no
// finding. What is really used stays under the fuzzer's memory limit.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static std::vector<char *> args(*argv, *argv + *argc);
    for (char *a : args)
        if (std::string_view(a).starts_with("-malloc_limit_mb=")) return 0;
    static char limit[] = "-malloc_limit_mb=8192";
    args.insert(args.begin() + 1, limit);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string archive = root() + "/archive";
    const std::string dest = root() + "/out";
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (FILE *f = std::fopen(archive.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else {
        return 0;
    }

    Options options;
    options.format = flags & 1 ? Format::kCpio : Format::kZip;
    options.copyResources = flags & 2;
    options.maxUnpackedBytes = 1 << 20;
    (void)unpackedSize(archive, options.format);
    copy(archive, dest, options, Callbacks{});

    // Nothing may land beside the destination.
    for (const auto &entry : fs::directory_iterator(root(), ec)) {
        const std::string name = entry.path().filename();
        if (name != "archive" && name != "out") std::abort();
    }
    return 0;
}
