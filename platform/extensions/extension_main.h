#pragma once
// The app-extension runtime's entry: an extension program's main hands
// control here at once. It connects to the host named by
// CORVEL_EXTENSION_HOST_ENDPOINT (remote_alert_host.h), asks it for the
// request's input items (`extensionRequestInputItemsWithReply:`), makes the
// principal view controller, exports it to the host under the interface its
// class names (`_exportedInterface`, the host's `_remoteViewControllerInterface`),
// and shows it in a window of its own. The process ends when the host goes
// or on a stop signal. With CORVEL_UI_CONTROL_SERVICE set its screen is
// driven from outside (ui_control.h); with CORVEL_TEST_CLOCK=1 it runs on
// the test clock, as an app does (application.h). Without a host it shows
// the controller with no input items.

#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform::extensions {

struct ExtensionOptions {
    std::string principalClassName;
    // Classes the input items may hold beside the property-list ones.
    std::vector<runtime::Class *> inputItemClasses;
};

int QFExtensionMain(int argc, char **argv, const ExtensionOptions &options);

}  // namespace platform::extensions
