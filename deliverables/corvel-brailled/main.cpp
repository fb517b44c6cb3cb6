// corvel-brailled: the screen-reader output daemon's braille side. It loads
// the braille translator bundle named on its command line (from a folder
// named with --allow), creates its principal class and serves it as
// SCROBrailleTranslatorService to peers with the client entitlement.
//
//   corvel-brailled --allow FOLDER BUNDLE
//
// Folders and bundles are device paths, resolved under the data root.

#include <string>

#include "platform/braillekit/translator_service.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/bundle_host_options.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-brailled");
    launch::BundleHostOptions options;
    frame.setOptions("--allow FOLDER BUNDLE", [&options](const auto &words) {
        return options.parse(words) && options.bundles.size() == 1;
    });
    // The frame serves a bare start without its options: with no bundle
    // named there is nothing to load, as the usage says.
    if (argc < 2) return frame.usage();
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        const std::string &path = options.bundles[0];
        // Code comes from these folders and nowhere else.
        bundle::setAllowedDirectories(options.resolvedFolders());
        auto b = bundle::loadBundleAtPath(paths::resolve(path), path, daemon.log(), error);
        if (!b) return false;
        runtime::Class *cls = b->principalClass();
        runtime::Id instance = cls ? cls->createInstance() : nullptr;
        if (instance && cls->instancesRespondToSelector(runtime::selector("init")))
            instance = runtime::send<runtime::Id()>(instance, runtime::selector("init"));
        auto translator = std::dynamic_pointer_cast<braillekit::SCROBrailleTranslatorProtocol>(instance);
        auto service = braillekit::BrailleTranslatorService::createWithTranslator(instance, translator);
        if (!service) {
            daemon.log().error("The principal class of %@ is no braille translator", path);
            return false;
        }
        auto source = daemon.listen(braillekit::kBrailleTranslatorServiceName, "com.ovrin.corvel-brailled.listener", error);
        if (!source) return false;
        auto listener = proxy::Listener::createWithIpcListener(source->listener());
        listener->setDelegate(service);
        listener->resume();
        daemon.log().notice("Serving %@ (%@) on %@", path, cls->name(),
                            std::string(braillekit::kBrailleTranslatorServiceName));
        daemon.atStop([listener, service] { listener->invalidate(); });
        return true;
    });
}
