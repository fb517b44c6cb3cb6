// The session store as found on disk after a restart: bundle lines, a NUL,
// then event lines, written into the previous session's log.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "diagnostics/usage/app_state_listener.h"
#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

namespace {

void saveLines(std::string_view text, void (*save)(std::string_view)) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        save(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using diagnostics::ADSessionPersistenceManager;
    static const corvel::testing::FuzzFolder *folder = nullptr;
    static const auto listener = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot made("usage-store-fuzz");
        folder = &made;
        return diagnostics::ADApplicationStateChangeEventListener::create();
    }();
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const size_t split = text.find('\0');
    ADSessionPersistenceManager::resetKeys();
    saveLines(text.substr(0, split), ADSessionPersistenceManager::saveBundleRecord);
    if (split != std::string_view::npos) saveLines(text.substr(split + 1), ADSessionPersistenceManager::saveEventRecord);
    listener->writePreviousSessionLog();
    // Each run's logs would pile up in the folder.
    std::error_code ec;
    std::filesystem::remove_all(folder->path() + diagnostics::kSessionLogFolder, ec);
    return 0;
}
