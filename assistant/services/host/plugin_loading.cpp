/*
 * Loads plug-in bundles and hands out the serial queues their work runs on. A class lookup checks
 * the path, then the class name, then waits while the shared loading queue loads the bundle, and
 * last asks the runtime for the class by name. Preheating uses the same load step but does not
 * wait for it. The allowed path, the queues and their table are heap objects that are never freed,
 * so references to them stay valid while the process exits.
 */
#include "assistant/services/host/plugin_loading.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/assistant/provider_service.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"

namespace assistant {

using platform::assistant::VFAnalytics;

namespace {

const platform::log::Handle &hostLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Service");
    return log;
}

constexpr uint32_t kTraceBundleLoadStart = 0x2B100560;
constexpr uint32_t kTraceBundleLoadEnd = 0x2B100564;

// The outer key is the quality of service as a number, the inner one the resolved path, or the
// empty string for refused paths. The table may be touched only in a block run on guard, since
// callers can arrive on different threads.
struct QueueTable {
    std::shared_ptr<platform::dispatch::Queue> guard =
        platform::dispatch::Queue::createSerial("com.ovrin.assistant.service.queue-table");
    std::map<int, std::unordered_map<std::string, std::shared_ptr<platform::dispatch::Queue>>> table;
};

QueueTable &queueTable() {
    static auto *t = new QueueTable;  // reached by queues still running at exit
    return *t;
}

// Has to run on the loading queue, which keeps two loads from overlapping. A failed load is only
// logged; the end event and trace follow either way, so starts and ends stay paired.
void loadOnLoadingQueue(const std::shared_ptr<platform::bundle::Bundle> &bundle, const platform::Value &context,
                        const std::string &path) {
    hostLog().info("%s Loading bundle at path %@", "_ASClassWithNameInBundleAtPath", path);
    VFAnalytics::logEventWithTypeContext(4109, context);
    platform::kdebug::kdebug_trace(kTraceBundleLoadStart, 0, 0, 0, 0);
    platform::Error error;
    if (!bundle->loadAndReturnError(&error))
        hostLog().error("%s Cannot load bundle at path %@: %@", "_ASClassWithNameInBundleAtPath", path, error);
    else hostLog().info("%s Loaded bundle at path %@", "_ASClassWithNameInBundleAtPath", path);
    VFAnalytics::logEventWithTypeContext(4110, context);
    platform::kdebug::kdebug_trace(kTraceBundleLoadEnd, 0, 0, 0, 0);
}

}  // namespace

const std::string &allowedPluginPath() {
    static const std::string *path = [] {
        auto *p = new std::string(platform::assistant::VFServicePluginsURL());
        hostLog().notice("%s Allowed bundle path is %@", "_ASIsBundlePathAllowed", *p);
        return p;
    }();
    return *path;
}

const std::shared_ptr<platform::dispatch::Queue> &bundleLoadingQueue() {
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("ASBundleLoadingQueue"));
    return *queue;
}

// The second containment test refuses a path that itself contains the plug-in folder, so the
// folder as a whole cannot pass as a plug-in.
bool _ASIsBundlePathAllowed(const std::optional<std::string> &path) {
    // A std::string can hold a zero byte, but C file calls stop at one, so they could open a
    // shorter path than the one checked here.
    if (!path || path->empty() || path->find('\0') != std::string::npos) return false;
    // Resolved, so neither ".." nor a link nor a sibling folder whose name
    // starts like the plug-in folder's gets out of it.
    return platform::bundle::isPathInside(*path, allowedPluginPath()) &&
           !platform::bundle::isPathInside(allowedPluginPath(), *path);
}

platform::Value requestContext(const std::optional<std::string> &path, const std::optional<std::string> &className) {
    platform::Value context = platform::Value::dictionary();
    if (path) context.set("path", *path);
    if (className) context.set("class", *className);
    return context;
}

platform::runtime::Class *_ASClassWithNameInBundleAtPath(const std::optional<std::string> &className,
                                                         const std::optional<std::string> &path) {
    const platform::Value context = requestContext(path, className);
    // Also covers a missing path, so *path can be read from here on.
    if (!_ASIsBundlePathAllowed(path)) {
        hostLog().error("%s Path is %{public}@ is not allowed", "_ASClassWithNameInBundleAtPath",
                        path.value_or("(null)"));
        return nullptr;
    }
    if (!className || className->empty()) {
        hostLog().error("%s Invalid message! Path:%{public}@ ClassName:%{public}@", "_ASClassWithNameInBundleAtPath",
                        *path, className.value_or("(null)"));
        return nullptr;
    }
    hostLog().info("%s Creating bundle with path %@", "_ASClassWithNameInBundleAtPath", *path);
    auto bundle = platform::bundle::Bundle::bundleWithPath(*path);
    if (!bundle) {
        hostLog().error("%s No bundle at path %{public}@", "_ASClassWithNameInBundleAtPath", *path);
        return nullptr;
    }
    hostLog().info("%s Waiting for bundle loading queue to load bundle at path %@", "_ASClassWithNameInBundleAtPath",
                   *path);
    // Blocks the caller until the load is over, so the block can capture by reference and the
    // lookup below comes after the load. Calling this from the loading queue itself would
    // deadlock.
    bundleLoadingQueue()->sync([&] { loadOnLoadingQueue(bundle, context, *path); });
    platform::runtime::Class *cls = platform::runtime::classFromString(*className);
    hostLog().info("%s Class %@ loaded from bundle at path %@", "_ASClassWithNameInBundleAtPath", *className, *path);
    return cls;
}

// True means the load is queued, not that it succeeded. The path is not checked here;
// preheatBundleForServicePath does that before it calls.
bool preheatBundleAtPath(const std::string &path) {
    auto bundle = platform::bundle::Bundle::bundleWithPath(path);
    if (!bundle) return false;
    const platform::Value context(platform::Value::Dictionary{{"preheat_path", platform::Value(path)}});
    bundleLoadingQueue()->async([bundle, context, path] {
        loadOnLoadingQueue(bundle, context, path);
        hostLog().info("%s Preheated bundle at path %@", "-[ASServiceClient preheatBundleForServicePath:]", path);
    });
    return true;
}

const std::shared_ptr<platform::dispatch::Queue> &maintenanceQueue() {
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.veyra.service.maintenance"));
    return *queue;
}

std::shared_ptr<platform::dispatch::Queue> _ASQueueForBundlePath(const std::optional<std::string> &path,
                                                                 QualityOfService qos) {
    if (!path) return platform::dispatch::Queue::main();
    std::string key;
    if (_ASIsBundlePathAllowed(path)) {
        std::error_code ec;
        // On failure canonical gives an empty path, so a path that cannot be resolved lands on the
        // refused queue. With no links involved, "/p/a/../b" and "/p/b" both give "/p/b".
        key = std::filesystem::canonical(*path, ec).string();
    }
    QueueTable &t = queueTable();
    std::shared_ptr<platform::dispatch::Queue> queue;
    t.guard->sync([&] {
        // Each quality of service has its own row, so a bundle's commands and its syncs sit on
        // different queues and may overlap.
        auto &byPath = t.table[static_cast<int>(qos)];
        auto &slot = byPath[key];
        if (!slot) slot = platform::dispatch::Queue::createSerial(key.empty() ? std::string("refused") : key);
        queue = slot;
    });
    return queue;
}

}  // namespace assistant
