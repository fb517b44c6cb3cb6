// corvel-dnssdd: DNS-SD registrations made as launch events
// (platform/dnssd/dnssd.h), kept for each program while it comes and goes,
// and while corvel-dnssdd itself does (in kRegistrationsFile); nothing is
// advertised on a real network.
//
//   corvel-dnssdd          serves "com.ovrin.corvel-dnssdd"
//   corvel-dnssdd browse   prints every registration held

#include <cstdio>

#include "platform/dnssd/dnssd.h"
#include "platform/dnssd/dnssd_server.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"

namespace {

constexpr const char *kRegistrationsFile = "/var/db/corvel-dnssdd/registrations.plist";

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-dnssdd");
    frame.addVerb("browse", "", 0, 0, [](const auto &) {
        platform::Error error;
        auto list = platform::dnssd::browse(&error);
        if (!list) {
            std::fprintf(stderr, "corvel-dnssdd: %s\n", error.description().c_str());
            return 1;
        }
        for (const platform::Value &r : *list) std::printf("%s\n", r.description().c_str());
        return 0;
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto server = platform::dnssd::RegistrationServer::create(platform::paths::resolve(kRegistrationsFile));
        return daemon.serveRequests(
            platform::dnssd::kServiceName, platform::dispatch::Queue::createSerial("com.ovrin.corvel-dnssdd"),
            [server](const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message) {
                server->handle(peer, message);
            },
            error);
    });
}
