// corvel-speechd: the platform's speech service. It loads the speech bundle
// named on its command line (from a folder named with --allow), creates its
// principal class, warms its speech thread up and serves it as
// TTSSpeechServiceRemote to peers with the client entitlement.
//
//   corvel-speechd --allow FOLDER BUNDLE
//
// Folders and bundles are device paths, resolved under the data root; the
// voices are under "/System/Library/Speech/Voices".

#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/speech/speech_service.h"

namespace {

struct Options {
    std::vector<std::string> allowed;
    std::string bundle;
};

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-speechd");
    Options options;
    frame.setOptions("--allow FOLDER BUNDLE", [&options](const auto &words) {
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] == "--allow") {
                if (++i >= words.size()) return false;
                options.allowed.push_back(words[i]);
            } else if (!words[i].empty() && words[i][0] != '-' && options.bundle.empty()) {
                options.bundle = words[i];
            } else {
                return false;
            }
        }
        return !options.bundle.empty();
    });
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        std::vector<std::string> folders;
        for (const auto &f : options.allowed) folders.push_back(paths::resolve(f));
        // Code comes from these folders and nowhere else.
        bundle::setAllowedDirectories(folders);
        auto b = bundle::Bundle::bundleWithPath(paths::resolve(options.bundle), error);
        if (!b || !b->loadAndReturnError(error)) {
            daemon.log().error("Cannot load %@: %@", options.bundle, error ? *error : Error());
            return false;
        }
        runtime::Class *cls = b->principalClass();
        runtime::Id instance = cls ? cls->createInstance() : nullptr;
        auto service = std::dynamic_pointer_cast<speech::TTSSpeechService>(instance);
        auto host = speech::SpeechServiceHost::createWithService(instance, service);
        if (!host) {
            daemon.log().error("The principal class of %@ is no speech service", options.bundle);
            return false;
        }
        auto source = daemon.listen(speech::kSpeechServiceName, "com.ovrin.corvel-speechd.listener", error);
        if (!source) return false;
        auto listener = proxy::Listener::createWithIpcListener(source->listener());
        listener->setDelegate(host);
        listener->resume();
        daemon.log().notice("Serving %@ (%@) on %@", options.bundle, cls->name(), std::string(speech::kSpeechServiceName));
        daemon.atStop([listener, host] {
            listener->invalidate();
            // The speech thread ends with the process's other work.
            speech::TTSThreadRegistryTerminateAll();
        });
        return true;
    });
}
