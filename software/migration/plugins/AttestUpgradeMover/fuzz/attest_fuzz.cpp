// The attestation file's bytes as the mover reads and rewrites them, the
// first input byte choosing its class and whether it may be written.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "software/migration/plugins/AttestUpgradeMover/attest_upgrade_mover.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *root = &corvel::testing::processTempRoot();
    (void)root;
    const std::string dir = platform::paths::resolve(software::kAttestationDirectory);
    const std::string file = dir + software::kAttestationFileName;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::remove(file, ec);
    const uint8_t mode = size ? data[0] : 0;
    {
        std::ofstream out(file, std::ios::binary);
        if (size > 1) out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    platform::keystore::setProtectionClassOfPath(file, mode & 7);
    platform::keystore::setProtectionClassOfPath(dir, (mode >> 3) & 7);
    if (mode & 0x40) ::chmod(file.c_str(), 0444);
    software::AttestUpgradeMover().performMigration();
    ::chmod(file.c_str(), 0644);
    return 0;
}
