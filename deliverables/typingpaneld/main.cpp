// typingpaneld: hosts the keyboard arbiter, loaded from its library, with
// the link to the shell's scene workspace; started on demand by the
// launcher at a keyboard client's first connection. SIGUSR2 logs the
// arbiter's description.

#include <dlfcn.h>
#include <signal.h>

#include "platform/base/format.h"
#include "platform/base/process_state.h"
#include "platform/keyboard/keyboard_arbiter.h"
#include "platform/launch/daemon_frame.h"
#include "platform/runtime/runtime.h"
#include "system/services/typingpaneld/typingpaneld_link.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("typingpaneld").refuseArguments(argc, argv)) return *status;
    namespace runtime = platform::runtime;
    // Before any thread starts, so that every thread inherits the mask.
    sys::installSignalHandler(SIGUSR2);
    void *library = ::dlopen(platform::keyboard::arbiterLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = ::dlerror();
        platform::process::crashWithReportMessage(platform::format("%s", why ? why : "cannot load the keyboard arbiter"));
    }
    sys::setKeyboardArbiterLibrary(library);
    runtime::Class *arbiterClass = runtime::classFromString(platform::keyboard::kArbiterClassName);
    if (!arbiterClass)
        platform::process::crashWithReportMessage(
            platform::format("Unable to find class %s", std::string(platform::keyboard::kArbiterClassName)));
    auto link = std::make_shared<sys::UItypingpaneldLink>();
    runtime::Id arbiter = runtime::send<runtime::Id(runtime::Id)>(arbiterClass, runtime::selector("arbiterWithLink:"),
                                                                  runtime::Id(link));
    if (!arbiter) platform::process::crashWithReportMessage("the keyboard arbiter could not be made");
    std::weak_ptr<runtime::QFObject> weak = arbiter;
    sys::registerSignalClosure(SIGUSR2, [weak] {
        if (auto a = weak.lock()) sys::keyboardArbiterLog().notice("%@", a->description());
    });
    runtime::send<void>(arbiter.get(), runtime::selector("resume"));
    return 1;
}
