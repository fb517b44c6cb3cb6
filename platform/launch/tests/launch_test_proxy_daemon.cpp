// A daemon for the launcher tests that serves interface calls.
//
//   launch_test_proxy_daemon <service>
//
// Exports "LaunchTestService" (pidWithReply: answers its pid) on the
// service, over the launcher's socket when launched. Each client connection
// holds a keep-alive transaction until it ends.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/dispatch/runloop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/proxy/listener.h"

using namespace platform;
using namespace platform::runtime;

namespace {

PLATFORM_RUNTIME_PROTOCOL("LaunchTestService") { p.instanceMethod("pidWithReply:"); }

class Service : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Service, platform::runtime::QFObject)
    void pidWithReply(std::function<void(Id)> reply) {
        reply(std::make_shared<QFNumber>(static_cast<int64_t>(getpid())));
    }
};

PLATFORM_RUNTIME_REGISTER(Service) { c.method<&Service::pidWithReply>("pidWithReply:"); }

class Delegate : public proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(proxy::Interface::createWithProtocolName("LaunchTestService"));
        connection->setExportedObject(std::make_shared<Service>());
        auto transaction = std::make_shared<ipc::Transaction>();
        connection->setInvalidationHandler([transaction] {});  // released with the handler
        return true;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch_test_proxy_daemon <service>\n");
        return 2;
    }
    Error error;
    auto source = launch::ServiceListener::create(argv[1], nullptr, &error);
    if (!source) {
        std::fprintf(stderr, "cannot listen: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    auto listener = proxy::Listener::createWithIpcListener(source->listener());
    auto delegate = std::make_shared<Delegate>();
    listener->setDelegate(delegate);
    listener->resume();
    launch::exitWhenIdle(std::chrono::seconds(20));
    dispatch::RunLoop::main().run();
    return 0;
}
