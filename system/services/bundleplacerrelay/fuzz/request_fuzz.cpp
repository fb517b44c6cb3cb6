// Host requests through bundleplacerrelay's handlers (lookup options, paths
// and every command's keys), and the check-in information: any property
// list, answered or refused, never a crash. No registry runs, so installs
// and lookups meet an unreachable registry.

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/value/plist.h"
#include "system/services/bundleplacerrelay/installation_proxy.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool rooted = [] {
        static const corvel::testing::FuzzRoot folder("installproxy-fuzz");
        const std::string root = folder.path();
        std::filesystem::create_directories(root + "/var/mobile/Media");
        setenv("CORVEL_RUNTIME_DIR", (root + "/run").c_str(), 1);
        return true;
    }();
    (void)rooted;
    auto request = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!request) return 0;
    sys::ip_connection_context context;
    context.send = [](const platform::Value &) { return true; };
    if (request->isDictionary()) {
        sys::handle_command(context, *request);
        sys::_MixApplicationInfo(*request, "fuzz", [](const std::string &, const platform::Value &) {});
        if (const platform::Value *path = request->get("PackagePath"); path && path->isString())
            (void)sys::ip_media_package_path(*path->asString());
    }
    (void)sys::_ArrayForThing(&*request);
    return 0;
}
