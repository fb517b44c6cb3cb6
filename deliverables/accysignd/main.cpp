// accysignd: signs for accessories, and the clients that talk to them, with
// the device's identity.

#include "accessory/transport/signing/signing_service.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace {

using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accysignd", "Main");
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("accysignd").refuseArguments(argc, argv)) return *status;
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });

    // The device's keys, made on the first start.
    platform::Error error;
    const std::string serial = accessory::ACPSignService::deviceSerialNumber().value_or("unknown");
    auto keys = accessory::ACPSignKeyStore::openOrCreate(platform::paths::resolve(accessory::kACPSignKeyStoreDirectory),
                                                         "Accessory signing " + serial, &error);
    if (!keys) logger().error("The device keys cannot be used: %@", error);
    auto service = std::make_shared<const accessory::ACPSignService>(keys);

    auto listener = platform::launch::ServiceListener::create(accessory::kACPSignServiceName, nullptr, &error);
    if (!listener) {
        logger().error("listener is not valid!\n");
        return 1;
    }
    listener->setEventHandler([service](const ipc::ListenerEvent &event) {
        if (!event.peer) return;  // an error event: nothing to resume
        std::weak_ptr<ipc::Connection> weak = event.peer;
        // One connection's requests one at a time; connections side by side.
        event.peer->setTargetQueue(Queue::createSerial("com.ovrin.accysignd.connection"));
        event.peer->setEventHandler([service, weak](const Value &message) {
            if (!message.isDictionary() || ipc::isErrorEvent(message)) return;
            auto peer = weak.lock();
            if (!peer) return;
            // Asked at each request: the peer must still run what it was entitled as.
            const bool entitled = peer->hasEntitlement(accessory::kACPSignClientEntitlement);
            Value reply = service->handleRequest(message, entitled, entitled || peer->mayLogRefusal());
            if (!reply.isNull()) peer->send(reply);
        });
        event.peer->activate();
    });
    listener->activate();

    platform::dispatch::RunLoop::main().run();
    listener->cancel();
    return 0;
}
