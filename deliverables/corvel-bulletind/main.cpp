// corvel-bulletind: the notification server. It loads the provider bundles
// named on its command line (its launch description), each only from a
// folder named with --allow, creates every provider class a bundle lists
// under "BBDataProviderClasses" in its Info.plist (else its principal class)
// with the plain initialiser, and keeps their sections and bulletins (each
// until it is withdrawn, cleared or past its expiration date).
//
//   corvel-bulletind --allow FOLDER... BUNDLE...
//   corvel-bulletind list                  the bulletins, newest first
//   corvel-bulletind perform <publisherID> opens one's default action
//   corvel-bulletind clear <recordID|publisherID>   the wearer clears them; prints how many
//   corvel-bulletind visible <recordID> on|off      an activity bulletin on screen
//   corvel-bulletind dnd on|off                     do not disturb
//   corvel-bulletind respond <publisherID> [<actionID>]  an action response
//
// Folders and bundles are device paths, resolved under the data root.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/bundle_host_options.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"

namespace {

namespace bb = platform::bulletin;

int list() {
    platform::Error error;
    auto all = bb::listBulletins(&error);
    if (!all) {
        std::fprintf(stderr, "corvel-bulletind: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &b : *all) {
        platform::Value v = b.encode();
        if (v.isDictionary()) v.asDictionary()->erase("date");
        std::printf("%s\t%s\n", b.publisherBulletinID().c_str(), v.description().c_str());
    }
    return 0;
}

int perform(const std::string &publisherID) {
    platform::Error error;
    auto url = bb::performBulletin(publisherID, &error);
    if (!url) {
        std::fprintf(stderr, "corvel-bulletind: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    std::printf("%s\n", url->c_str());
    return 0;
}

int report(bool ok, const platform::Error &error) {
    if (ok) return 0;
    std::fprintf(stderr, "corvel-bulletind: %s\n", error.localizedDescription().c_str());
    return 1;
}

int onOff(const std::string &word, bool &on) {
    if (word != "on" && word != "off") {
        std::fprintf(stderr, "corvel-bulletind: say on or off, not %s\n", word.c_str());
        return 2;
    }
    on = word == "on";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-bulletind");
    frame.addVerb("list", "", 0, 0, [](const auto &) { return list(); });
    frame.addVerb("perform", "<publisherID>", 1, 1, [](const auto &words) { return perform(words[0]); });
    frame.addVerb("clear", "<recordID|publisherID>", 1, 1, [](const auto &words) {
        platform::Error error;
        auto n = bb::clearBulletins(words[0], &error);
        if (n && *n == 0) {
            std::fprintf(stderr, "corvel-bulletind: no bulletin has the record or publisher ID %s\n", words[0].c_str());
            return 1;
        }
        if (n) std::printf("%zu\n", *n);
        return report(n.has_value(), error);
    });
    frame.addVerb("visible", "<recordID> on|off", 2, 2, [](const auto &words) {
        bool on = false;
        if (int bad = onOff(words[1], on)) return bad;
        platform::Error error;
        return report(bb::setBulletinVisible(words[0], on, &error), error);
    });
    frame.addVerb("dnd", "on|off", 1, 1, [](const auto &words) {
        bool on = false;
        if (int bad = onOff(words[0], on)) return bad;
        platform::Error error;
        return report(bb::setDoNotDisturb(on, &error), error);
    });
    frame.addVerb("respond", "<publisherID> [<actionID>]", 1, 2, [](const auto &words) {
        platform::Error error;
        return report(bb::respondToBulletin(words[0], words.size() > 1 ? words[1] : "", &error), error);
    });
    launch::BundleHostOptions options;
    frame.setOptions("--allow FOLDER... BUNDLE...", [&options](const auto &words) { return options.parse(words); });
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        auto server = bb::BulletinServer::create(bb::kStorePath, error);
        if (!server) return false;
        bb::setBulletinSink(server);
        // Code comes from these folders and nowhere else.
        bundle::setAllowedDirectories(options.resolvedFolders());
        auto providers = std::make_shared<std::vector<runtime::Id>>();
        for (const auto &path : options.bundles) {
            auto b = bundle::loadBundleAtPath(paths::resolve(path), path, daemon.log());
            if (!b) continue;
            std::vector<runtime::Class *> classes;
            const Value *names = b->objectForInfoDictionaryKey("BBDataProviderClasses");
            if (names && names->asArray()) {
                for (const Value &n : *names->asArray())
                    if (n.asString()) classes.push_back(b->classNamed(*n.asString()));
            } else {
                classes.push_back(b->principalClass());
            }
            for (runtime::Class *cls : classes) {
                runtime::Id instance = cls ? cls->createInstance() : nullptr;
                if (instance && cls->instancesRespondToSelector(runtime::selector("init")))
                    instance = runtime::send<runtime::Id()>(instance, runtime::selector("init"));
                auto provider = std::dynamic_pointer_cast<bb::BBDataProvider>(instance);
                if (!provider) {
                    daemon.log().error("A provider class of %@ could not be created", path);
                    continue;
                }
                if (server->addProvider(provider)) providers->push_back(instance);
            }
        }
        auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-bulletind.service");
        // The providers' observers take do not disturb as on until told:
        // they hear what it is (the broker keeps it while this server
        // stops and starts again) and every change. Registering asks the
        // broker, which may be slow to answer: not on the starting thread.
        dispatch::Queue::global()->async([queue] { bb::BBObserver::_followServerOverrides(queue); });
        if (!daemon.serveRequests(bb::kServiceName, queue,
                                  [server](const auto &peer, const Value &message) { server->handle(peer, message); },
                                  error))
            return false;
        daemon.atStop([providers, server] { bb::setBulletinSink(nullptr); });
        return true;
    });
}
