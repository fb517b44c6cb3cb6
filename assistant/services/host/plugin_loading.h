#pragma once
// Finding and loading plug-in classes, and the work queues per bundle path.

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace assistant {

enum class QualityOfService : int { Background = 0x09, Utility = 0x11, UserInteractive = 0x21 };

// The plug-in folder (VFServicePluginsURL), resolved once and logged.
const std::string &allowedPluginPath();
// The path, once every "..", "." and symbolic link is resolved, lies inside
// the plug-in folder, component by component. A missing path is not allowed.
bool _ASIsBundlePathAllowed(const std::optional<std::string> &path);
// {"path": path, "class": className}, as far as they are given.
platform::Value requestContext(const std::optional<std::string> &path, const std::optional<std::string> &className);
// The class of that name once the bundle at path is loaded (on the bundle-
// loading queue); null for a path outside the folder, a missing bundle, or a
// name no loaded code defines.
platform::runtime::Class *_ASClassWithNameInBundleAtPath(const std::optional<std::string> &className,
                                                         const std::optional<std::string> &path);
// Loads the bundle without looking up a class (preheating); false when there
// is no bundle there.
bool preheatBundleAtPath(const std::string &path);
// The serial queue of the bundle at that quality of service, one for every
// spelling of its path; the main queue for a missing path. A path outside the
// plug-in folder gets one shared queue, so refused requests add none. Queues
// are never removed.
std::shared_ptr<platform::dispatch::Queue> _ASQueueForBundlePath(const std::optional<std::string> &path,
                                                                 QualityOfService qos);
// The one queue maintenance runs on.
const std::shared_ptr<platform::dispatch::Queue> &maintenanceQueue();
// The one queue every bundle of the process loads on.
const std::shared_ptr<platform::dispatch::Queue> &bundleLoadingQueue();

}  // namespace assistant
