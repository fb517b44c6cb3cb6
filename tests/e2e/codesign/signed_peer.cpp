// A peer for the code-signing test: connects to the service named by its
// argument, asks once and exits 0 when answered.

#include <chrono>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    auto c = platform::ipc::Connection::createForService(argv[1], nullptr);
    if (!c) return 3;
    c->setEventHandler([](const platform::Value &) {});
    c->activate();
    platform::Value m = platform::Value::dictionary();
    m.set("hello", true);
    platform::Value reply = c->sendWithReplySync(m, std::chrono::seconds(20));
    c->cancel();
    return platform::ipc::isErrorEvent(reply) ? 1 : 0;
}
