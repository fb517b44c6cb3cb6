// A consent client for the end-to-end tests: signed into a test app bundle,
// it sends one request to consentd as an app's client library does and
// writes the reply, as a property list, to a file.
//
//   consent_client <function> <service> <reply file>
//   consent_client -run <mark file>: tells the shell it runs in the
//     foreground, writes the mark and waits to be ended

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "-run") {
        if (!platform::shell::reportApplicationState(platform::shell::kApplicationStateForeground)) return 1;
        std::ofstream(argv[2]) << "running\n";
        for (;;) ::pause();
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: consent_client <function> <service> <reply file>\n");
        return 2;
    }
    auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const platform::Value &) {});
    connection->activate();
    platform::Value request = platform::Value::dictionary();
    request.set("function", argv[1]);
    request.set("service", argv[2]);
    const platform::Value reply = connection->sendWithReplySync(request, std::chrono::seconds(60));
    connection->cancel();
    if (platform::ipc::isErrorEvent(reply)) {
        std::fprintf(stderr, "consent_client: %s\n", platform::ipc::errorDescription(reply).c_str());
        return 1;
    }
    return platform::plist::writeFileAtomically(argv[3], reply, platform::plist::Format::Xml) ? 0 : 1;
}
