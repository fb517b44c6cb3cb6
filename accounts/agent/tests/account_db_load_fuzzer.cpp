// Loading the account database from any domain file: versions, accessor
// lists and sections of any type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/agent/account_db.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("signindb-fuzz");
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = platform::prefs::pathForDomain(accounts::kOvrinIDDBDefaultDomain);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    platform::prefs::synchronize(accounts::kOvrinIDDBDefaultDomain);
    accounts::__OvrinIDDBLoadOnce();
    (void)accounts::__OvrinIDDBCopyPreferences(std::string("section"), nullptr);
    accounts::__OvrinIDDBFlush();
    accounts::__OvrinIDDBUnloadForTesting();
    return 0;
}
