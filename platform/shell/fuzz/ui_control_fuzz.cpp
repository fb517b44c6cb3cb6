// The shell's screen control takes requests from an entitled tool: any
// property list is answered exactly once and never crashes the shell, with
// an alert on screen or not.
#include <cstdlib>

#include "platform/dispatch/runloop.h"
#include "platform/shell/shell.h"
#include "platform/shell/ui_control.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static bool ready = [] {
        static const corvel::testing::FuzzRoot folder("shell-ui-fuzz");
        return true;
    }();
    (void)ready;
    auto request = plist::parse({data, size});
    if (!request) return 0;
    int answers = 0;
    shell::performUIControl(*request, [&](Value reply) {
        if (!reply.isDictionary() || !reply.get("result")) std::abort();
        ++answers;
    });
    for (int i = 0; i < 8 && answers == 0; ++i) dispatch::RunLoop::main().runFor(std::chrono::milliseconds(1));
    if (answers != 1) std::abort();
    shell::WHLPIDock::_setDocked(false);
    return 0;
}
