// Command lines of any shape through the interpreter: a line is run or
// refused, never crashes the tool. Lines that only wait (msleep, pulses)
// or write forever (spam), and bcm -l with its settle, are left out, since
// their waits are the point.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/transport.h"

namespace {

void prepare() {
    static corvel::testing::FuzzRoot folder("radioconsole-line-fuzz");
    setenv("CORVEL_RUNTIME_DIR", (folder.path() + "/run").c_str(), 1);
    platform::log::setStderrEnabled(false);
    // The tool's messages go nowhere; the fuzzer's and the sanitizers'
    // reports keep the real standard error (its descriptor is untouched).
    if (FILE *null = fopen("/dev/null", "w")) stdout = stderr = null;
    tools::set_serving(true);  // quit and exit return
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (prepare(), true);
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *word : {"msleep", "pulse", "spam", "autobaud"})
        if (text.find(word) != std::string::npos) return 0;
    // bcm -l waits 800 ms for the controller to settle.
    if (text.find("bcm") != std::string::npos && text.find('l') != std::string::npos) return 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        tools::execute_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), nullptr);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    tools::reset_power_lines();
    tools::reset_transport();
    return 0;
}
