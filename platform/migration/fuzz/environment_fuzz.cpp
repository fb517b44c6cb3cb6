// The migration environment and a bundle's Info dictionary read from
// arbitrary file contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/migration/migration_environment.h"
#include "platform/paths/paths.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = [] {
        static const corvel::testing::FuzzRoot folder("migration-env-fuzz");
        std::string r = folder.path();
        std::filesystem::create_directories(r + "/var/db/migration");
        std::filesystem::create_directories(r + "/bundle/X.migrator");
        return r;
    }();
    auto &env = platform::migration::MigrationEnvironment::sharedInstance();
    {
        std::ofstream out(env.path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    (void)env.lastBuildVersion();
    if (auto r = env.lastMigrationResults()) {
        (void)platform::migration::MigrationEnvironment::successOfResults(*r);
        (void)platform::migration::MigrationEnvironment::buildVersionOfResults(*r);
    }
    (void)env.userDataDisposition();
    (void)env.migrationContext();
    (void)env.waitForExecutePlugins();
    (void)env.continuousIntegrationMarker();
    {
        std::ofstream out(root + "/bundle/X.migrator/Info.plist", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    if (auto b = platform::bundle::Bundle::bundleWithPathUncached(root + "/bundle/X.migrator")) {
        (void)b->bundleIdentifier();
        (void)b->executablePath();
    }
    return 0;
}
