// The other process of the cross-process proxy tests.
//
//   proxy_test_peer serve <service>   exports ProxyTestService until killed;
//                                     prints "ready" once listening

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/archive/value_objects.h"
#include "platform/dispatch/runloop.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/proxy/tests/test_objects.h"

using namespace platform;
using namespace platform::runtime;
using platform::proxy::Connection;
using Reply = std::function<void(Id)>;

namespace {

// Test service whose methods each answer in a different way, or not at all. The listener's
// delegate makes one for each connection, so the closures kept in hung_ belong to a single caller.
class Service : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Service, platform::runtime::QFObject)

    void echoWithReply(Id value, Reply reply) { reply(value); }
    void makeRecordWithReply(Reply reply) { reply(std::make_shared<proxytest::ProxyTestRecord>("made", 7)); }
    // Storing the closure keeps it alive as long as this object, so the caller gets no answer and
    // no sign that the reply was lost. dropReplyWithReply: is the opposite case, where the
    // closure's copy dies on return.
    void hangWithReply(Reply reply) { hung_.push_back(std::move(reply)); }
    void dropReplyWithReply(Reply) {}
    void whoAmIWithReply(std::function<void(Id, Id)> reply) {
        auto c = Connection::current();
        // Without a current connection the reply still goes out, with two nulls, so the caller is
        // not left waiting.
        if (!c) return reply(nullptr, nullptr);
        reply(std::make_shared<QFNumber>(static_cast<int64_t>(c->peer().pid())),
              archive::objectFromValue(c->entitlement("com.ovrin.test.level")));
    }
    void greetEndpointWithReply(std::shared_ptr<proxy::Endpoint> endpoint, Reply reply) {
        auto c = proxy::Connection::createWithEndpoint(endpoint);
        if (!c) return reply(nullptr);
        c->setRemoteObjectInterface(proxy::Interface::createWithProtocolName(proxytest::kCallbackProtocol));
        c->resume();
        // The closure captures c, which keeps the connection alive after this method returns. It
        // passes on the first result, or null if the call gave none, and only then invalidates the
        // connection.
        c->remoteObjectProxy()->callWithReply(
            selector("greet:withReply:"), {std::make_shared<QFString>("peer")},
            [c, reply](const std::vector<Id> &results, const std::optional<Error> &) {
                reply(results.empty() ? nullptr : results[0]);
                c->invalidate();
            });
    }
    void pidWithReply(Reply reply) { reply(std::make_shared<QFNumber>(static_cast<int64_t>(getpid()))); }

  private:
    std::vector<Reply> hung_;
};

// The selector strings must match those the protocol declares, and the reply closure is the last
// parameter of each method.
PLATFORM_RUNTIME_REGISTER(Service) {
    c.method<&Service::echoWithReply>("echo:withReply:");
    c.method<&Service::makeRecordWithReply>("makeRecordWithReply:");
    c.method<&Service::hangWithReply>("hangWithReply:");
    c.method<&Service::dropReplyWithReply>("dropReplyWithReply:");
    c.method<&Service::whoAmIWithReply>("whoAmIWithReply:");
    c.method<&Service::greetEndpointWithReply>("greetEndpoint:withReply:");
    c.method<&Service::pidWithReply>("pidWithReply:");
}

class Delegate : public proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<Connection> &connection) override {
        auto interface = proxy::Interface::createWithProtocolName(proxytest::kServiceProtocol);
        // Allows an Endpoint as argument 0 of the call; the final false picks the call's arguments
        // rather than those of its reply.
        interface->setClassesForSelectorArgumentIndexOfReply({proxy::Endpoint::runtimeClass()},
                                                             selector("greetEndpoint:withReply:"), 0, false);
        connection->setExportedInterface(interface);
        connection->setExportedObject(std::make_shared<Service>());
        return true;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "serve") != 0) {
        std::fprintf(stderr, "usage: proxy_test_peer serve <service>\n");
        return 2;
    }
    Error error;
    auto listener = proxy::Listener::createWithServiceName(argv[2], &error);
    if (!listener) {
        std::fprintf(stderr, "cannot listen: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    auto delegate = std::make_shared<Delegate>();
    listener->setDelegate(delegate);
    listener->resume();
    // Printed only after resume, so whoever waits for this line can connect at once. The flush
    // matters because stdout is usually block buffered when it is a pipe, and run() would
    // otherwise hold the line back.
    std::printf("ready\n");
    std::fflush(stdout);
    dispatch::RunLoop::main().run();
    return 0;
}
