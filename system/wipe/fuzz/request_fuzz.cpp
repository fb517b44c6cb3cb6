// The erase service's request dictionaries from an entitled client: any
// property list, checked option by option and answered or refused, on a
// root with no registry (so nothing can be erased), never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/value/plist.h"
#include "system/wipe/oblit.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "tests/support/fuzz_folder.h"

namespace {

struct Entitled : sys::OblitConnection {
    platform::Value entitlement(const std::string &) override { return platform::Value(true); }
    bool send(const platform::Value &) override { return true; }
    void barrier(std::function<void()> work) override { work(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool rooted = [] {
        static const corvel::testing::FuzzRoot folder("wipe-request-fuzz");
        const std::string root = folder.path();
        std::filesystem::create_directories(root);
        setenv("CORVEL_RUNTIME_DIR", (root + "/run").c_str(), 1);
        sys::stavel_set_sleep_hook([](double) {});
        sys::stavel_log_set_stdout(false);
        return true;
    }();
    (void)rooted;
    auto message = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!message) return 0;
    sys::oblit_state().eraseInProgress = false;
    Entitled connection;
    sys::handle_message(connection, *message);
    return 0;
}
