// corvel-speechd: the platform's speech service. It loads the speech bundle
// named on its command line (from a folder named with --allow), creates its
// principal class, warms its speech thread up and serves it as
// TTSSpeechServiceRemote to peers with the client entitlement. The voice
// assets of the asset catalogue are reloaded whenever one is installed.
//
//   corvel-speechd --allow FOLDER BUNDLE
//   corvel-speechd install-voice IDENTIFIER   installs a voice asset
//
// Folders and bundles are device paths, resolved under the data root; the
// voices are under "/System/Library/Speech/Voices".

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/bundle_host_options.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/speech/speech_service.h"
#include "platform/speech/voice_assets.h"

namespace {

int installVoice(const std::string &identifier) {
    using namespace platform;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<Error>> result;
    speech::TTSVoiceAssetCatalog::installVoiceAssetWithIdentifier(identifier, [&](const std::optional<Error> &error) {
        std::lock_guard lock(mutex);
        result = error;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return result.has_value(); });
    if (*result) {
        std::fprintf(stderr, "Cannot install %s: %s\n", identifier.c_str(), (*result)->description().c_str());
        return 1;
    }
    std::printf("Installed %s\n", identifier.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-speechd");
    launch::BundleHostOptions options;
    frame.addVerb("install-voice", "<identifier>", 1, 1, [](const auto &words) { return installVoice(words[0]); });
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
        auto service = std::dynamic_pointer_cast<speech::TTSSpeechService>(instance);
        auto host = speech::SpeechServiceHost::createWithService(instance, service);
        if (!host) {
            daemon.log().error("The principal class of %@ is no speech service", path);
            return false;
        }
        auto source = daemon.listen(speech::kSpeechServiceName, "com.ovrin.corvel-speechd.listener", error);
        if (!source) return false;
        auto listener = proxy::Listener::createWithIpcListener(source->listener());
        listener->setDelegate(host);
        listener->resume();
        auto voiceAssets = speech::TTSVoiceAssetCatalog::follow();
        daemon.log().notice("Serving %@ (%@) on %@", path, cls->name(), std::string(speech::kSpeechServiceName));
        daemon.atStop([listener, host, voiceAssets]() mutable {
            voiceAssets.reset();
            listener->invalidate();
            // The speech thread ends with the process's other work.
            speech::TTSThreadRegistryTerminateAll();
        });
        return true;
    });
}
