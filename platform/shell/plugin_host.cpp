#include "platform/shell/plugin_host.h"

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"
#include "platform/shell/placeholder.h"
#include "platform/shell/shell.h"

namespace platform::shell {
namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-shelld", "plugins");
    return *h;
}

}  // namespace

std::shared_ptr<ShellPluginHost> ShellPluginHost::loadFromFolder(const std::string &folder) {
    auto host = std::make_shared<ShellPluginHost>();
    for (const auto &b : bundle::loadBundlesInDeviceFolder(folder, logger())) {
        if (!host->adopt(b->principalClass())) {
            logger().error("The principal class of %@ could not be made", b->bundlePath());
            continue;
        }
        host->loaded_.push_back(b->bundleIdentifier());
        logger().notice("Loaded the shell plug-in %@", b->bundleIdentifier());
    }
    return host;
}

runtime::Id ShellPluginHost::adopt(runtime::Class *cls) {
    using namespace runtime::literals;
    runtime::Id instance = cls ? cls->createInstance() : nullptr;
    if (!instance) return nullptr;
    runtime::Id alertHost = WUISAlertHost::sharedHost();
    if (runtime::respondsToSelector(instance, "setAlertProviderDelegate:"_sel))
        runtime::send<void(runtime::Id)>(instance, "setAlertProviderDelegate:"_sel, alertHost);
    if (runtime::respondsToSelector(instance, "setBulletinDelegate:"_sel))
        runtime::send<void(runtime::Id)>(instance, "setBulletinDelegate:"_sel, alertHost);
    if (cls->instancesRespondToSelector("init"_sel)) instance = runtime::send<runtime::Id()>(instance, "init"_sel);
    if (!instance) return nullptr;
    // A launch placeholder data source is asked at each cold launch.
    WUISApplicationPlaceholderHost::sharedHost()->addDataSource(instance);
    providers_.push_back(instance);
    return instance;
}

runtime::Id ShellPluginHost::providerNamed(const std::string &className) const {
    for (const auto &p : providers_)
        if (p->objectClass()->name() == className) return p;
    return nullptr;
}

}  // namespace platform::shell
