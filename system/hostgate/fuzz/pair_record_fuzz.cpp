// The loaders of pair records and of the untrusted hosts on any file contents.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "tests/support/fuzz_folder.h"

namespace {

// Gives the same bytes to two loaders in turn: as the pair record of a fixed host, which is also
// verified if it loads, and as the untrusted hosts file, which is then searched.
void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once, before any path is resolved, so the files land under the run's own root. The
    // empty hook keeps notifications from being posted.
    static const bool rooted = [] {
        static const corvel::testing::FuzzRoot root("hostgate_pair_record_fuzz");
        sys::hostgate_set_log_to_disk(false);
        sys::hostgate_set_notification_hook([](const std::string &) {});
        platform::paths::makeDirectories(platform::paths::resolve(sys::kPairRecordsDir));
        return true;
    }();
    (void)rooted;
    const std::string host = "00000000-0000-4000-8000-000000000001";
    writeFile(sys::pair_record_path(host), data, size);
    // Verification sees only records the loader accepted; other inputs go straight on to the
    // second file.
    if (auto record = sys::load_pair_record(host)) sys::verify_pair_record(*record);
    writeFile(platform::paths::resolve(sys::kUntrustedHostsPath), data, size);
    sys::untrusted_hosts_contains("BUID");
    return 0;
}
