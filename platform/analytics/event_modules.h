#pragma once
// Event modules: plug-in bundles the analytics daemon loads from its module
// folder. Each exports the plain function kEventModuleInitializer, which
// the host calls once with the module's handle; the handle answers the
// module's own serial queue.

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::analytics {

inline constexpr const char *kEventModuleFolder = "/System/Library/Analytics/EventModules";
inline constexpr const char *kEventModuleInitializer = "ADEventModuleInitializer";

struct EventModule {
    std::string identifier;  // the bundle's
    std::shared_ptr<dispatch::Queue> queue;
};
using EventModuleInitializerFunction = void(EventModule *module);

// The module's queue; null for no module.
std::shared_ptr<dispatch::Queue> eventModuleQueue(const EventModule *module);

// Loads the ".bundle" folders of each folder (file-system paths; the host
// allows code from them) and calls their initialisers. A bundle that does
// not load or exports no initialiser is logged and skipped. The modules
// live as long as the process.
std::vector<std::shared_ptr<EventModule>> loadEventModules(const std::vector<std::string> &folders);

}  // namespace platform::analytics
