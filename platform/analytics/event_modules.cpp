/*
 * Turns plug-in bundles into handles that each own a serial queue. For each folder,
 * loadEventModules first allows code from it, then loads its bundles one by one and looks up the
 * initialiser. A handle is made only once that lookup succeeds.
 */
#include "platform/analytics/event_modules.h"

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"

namespace platform::analytics {

namespace {
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.analytics", "modules");
    return h;
}
}  // namespace

std::shared_ptr<dispatch::Queue> eventModuleQueue(const EventModule *module) { return module ? module->queue : nullptr; }

std::vector<std::shared_ptr<EventModule>> loadEventModules(const std::vector<std::string> &folders) {
    std::vector<std::shared_ptr<EventModule>> modules;
    for (const auto &folder : folders) {
        bundle::addAllowedDirectory(folder);
        Error error;
        for (const auto &b : bundle::bundlesInDirectory(folder, "bundle", &error)) {
            Error loadError;
            if (!b->loadAndReturnError(&loadError)) {
                logger().error("cannot load the event module %s: %@", b->bundlePath(), loadError);
                continue;
            }
            auto *initializer = b->functionNamed<EventModuleInitializerFunction>(kEventModuleInitializer);
            if (!initializer) {
                logger().error("%s exports no %s", b->bundlePath(), kEventModuleInitializer);
                continue;
            }
            auto module = std::make_shared<EventModule>();
            module->identifier = b->bundleIdentifier();
            module->queue = dispatch::Queue::createSerial(module->identifier);
            // The identifier and queue are set before this call, so the initialiser can already
            // ask eventModuleQueue for its queue.
            initializer(module.get());
            logger().notice("loaded event module %s", module->identifier);
            // Only the shared_ptr moves; the EventModule stays at the address its initialiser was
            // given.
            modules.push_back(std::move(module));
        }
    }
    return modules;
}

}  // namespace platform::analytics
