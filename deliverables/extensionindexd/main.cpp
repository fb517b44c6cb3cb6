// extensionindexd: the registry of app extensions, serving
// "com.ovrin.addonindex.extensionindexd"; started on demand by the launcher.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/exd_server.h"

namespace {

int usage() {
    std::fputs("Usage: extensionindexd [-S servicename] [-v]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    software::EXLogOps().info("extensionindexd is launching");
    std::string service = software::kEXDServiceName;
    std::optional<std::string> database;
    size_t cacheLimit = software::kEXDDefaultCacheLimit;
    uint32_t verbose = 0;
    opterr = 0;
    for (int option; (option = getopt(argc, argv, "c:d:S:v")) != -1;) {
        switch (option) {
        case 'c':
            // Converted without checks, as the option always was: not a number is 0.
            cacheLimit = static_cast<size_t>(std::strtoull(optarg, nullptr, 10));
            break;
        case 'd':
            database = optarg;
            break;
        case 'S':
            service = optarg;
            break;
        case 'v':
            ++verbose;
            platform::log::Handle("com.ovrin.AddonIndex", "default")
                .error("verbose option -v is ineffective; use log config --subsystem com.ovrin.addonindex");
            break;
        default:
            return usage();
        }
    }
    if (optind < argc) return usage();

    platform::launch::DaemonFrame frame("extensionindexd");
    frame.setLogHandle("com.ovrin.AddonIndex", "ops");
    return frame.serve([&](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(service, "nbx", error);
        auto server = listener ? software::EXDServer::createForServiceDatabase(listener->listener(), database) : nullptr;
        if (!server) {
            software::EXLogOps().error("unable to construct server");
            return false;
        }
        server->setVerbose(verbose);
        server->setCacheLimit(cacheLimit);
        daemon.atStop([server] { server->stop(); });
        server->run();
        return true;
    });
}
