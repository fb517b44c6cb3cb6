// Requests of any shape to the service's handler: each gets a reply with a
// result. Requests whose commands only wait are left out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/service.h"
#include "tools/radioconsole/transport.h"

namespace {

void prepare() {
    static corvel::testing::FuzzRoot folder("radioconsole-request-fuzz");
    setenv("CORVEL_RUNTIME_DIR", (folder.path() + "/run").c_str(), 1);
    platform::log::setStderrEnabled(false);
    // The tool's messages go nowhere; the fuzzer's and the sanitizers'
    // reports keep the real standard error (its descriptor is untouched).
    if (FILE *null = fopen("/dev/null", "w")) stdout = stderr = null;
    tools::set_serving(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (prepare(), true);
    (void)ready;
    const auto request = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!request) return 0;
    const std::string text = request->description();
    for (const char *word : {"msleep", "pulse", "spam", "autobaud", "RunBuiltinScript"})
        if (text.find(word) != std::string::npos) return 0;
    // bcm -l waits 800 ms for the controller to settle.
    if (text.find("bcm") != std::string::npos && text.find('l') != std::string::npos) return 0;
    const auto reply = tools::handle_request(*request);
    if (!reply.count("result") || !reply.at("result").asInt()) __builtin_trap();
    tools::reset_power_lines();
    tools::reset_transport();
    return 0;
}
