// corvel-homed: the home daemon, serving "com.ovrin.corvel-homed" to holders
// of "com.ovrin.corvel-homed.client" from the assistant data its control sets
// (platform/home/home.h).
//
//   corvel-homed set-data <plist>   the assistant data, from a property-list file
//   corvel-homed hold on|off        holds sync data replies back, or answers them again
//   corvel-homed show               the assistant data as XML

#include <cstdio>

#include "platform/home/home.h"
#include "platform/ipc/listener.h"
#include "platform/launch/daemon_frame.h"
#include "platform/value/plist.h"

namespace {

namespace home = platform::home;

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-homed: %s\n", error.localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-homed");
    frame.addVerb("set-data", "<plist>", 1, 1, [](const auto &args) {
        platform::Error error;
        auto data = platform::plist::readFile(args[0], &error);
        if (!data) return failed(error);
        return home::HomeServer::setAssistantData(*data, &error) ? 0 : failed(error);
    });
    // A file that does not read is told, never shown as no data nor
    // replaced by the one switch.
    frame.addOnOffVerb("hold", [](bool on) {
        platform::Error error;
        auto data = home::HomeServer::readAssistantData(&error);
        if (!data) return failed(error);
        (*data->asDictionary())["HoldReplies"] = platform::Value(on);
        return home::HomeServer::setAssistantData(*data, &error) ? 0 : failed(error);
    });
    frame.addVerb("show", "", 0, 0, [](const auto &) {
        platform::Error error;
        auto data = home::HomeServer::readAssistantData(&error);
        if (!data) return failed(error);
        auto xml = platform::plist::serialize(*data, platform::plist::Format::Xml);
        if (!xml) return 1;
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(home::kHomeServiceName, "com.ovrin.corvel-homed.service", error);
        auto server = listener ? home::HomeServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        daemon.log().notice("Serving %s", std::string(home::kHomeServiceName));
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
