// corvel-bundlehostd: the plain bundle host. It loads the bundles named on
// its command line (its launch description), each only from a folder named
// with --allow, and creates one instance of each bundle's principal class
// with the plain initialiser; what runs then is the bundles' own. It stops
// on SIGTERM or SIGINT.
//
//   corvel-bundlehostd --allow FOLDER... BUNDLE...
//
// Folders and bundles are device paths, resolved under the data root.

#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/bundle_host_options.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-bundlehostd");
    launch::BundleHostOptions options;
    // A host with no bundle would run with nothing in it: bad use, as the
    // usage says.
    frame.setOptions("--allow FOLDER... BUNDLE...",
                     [&options](const auto &words) { return options.parse(words) && !options.bundles.empty(); });
    if (argc < 2) return frame.usage();
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *) {
        // Code comes from these folders and nowhere else.
        bundle::setAllowedDirectories(options.resolvedFolders());
        auto instances = std::make_shared<std::vector<runtime::Id>>();
        for (const auto &path : options.bundles) {
            auto b = bundle::loadBundleAtPath(paths::resolve(path), path, daemon.log());
            if (!b) continue;
            runtime::Class *cls = b->principalClass();
            runtime::Id instance = cls ? cls->createInstance() : nullptr;
            if (!instance) {
                daemon.log().error("The bundle %@ has no principal class to create", path);
                continue;
            }
            if (cls->instancesRespondToSelector(runtime::selector("init")))
                instance = runtime::send<runtime::Id()>(instance, runtime::selector("init"));
            if (!instance) {
                daemon.log().error("The principal class of %@ did not initialise", path);
                continue;
            }
            daemon.log().notice("Loaded %@ (%@)", path, cls->name());
            instances->push_back(std::move(instance));
        }
        // The instances live as long as the process.
        daemon.atStop([instances] {});
        return true;
    });
}
