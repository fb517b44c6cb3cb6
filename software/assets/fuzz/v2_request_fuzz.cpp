// Requests of the second service, any keys (archived extractors and query
// lists included), through the command handler as a client sends them, with
// a background transfer service of this process behind the downloads. No
// catalog server is set up, so nothing reaches the network.

#include <cstddef>
#include <cstdint>

#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/urlload/background_service.h"
#include "platform/value/plist.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/v2/asset_query.h"
#include "software/assets/v2/control_manager.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;

// Both ends of the service in one process: a transfer service, the control manager behind a
// listener, and a client connection that talks to it. The constructor starts them in order of
// dependence, with each listener active before anything connects to it.
struct Rig {
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.v2");
    std::shared_ptr<platform::urlload::BackgroundTransferService> service =
        platform::urlload::BackgroundTransferService::create(queue);
    std::shared_ptr<ipc::Listener> serviceListener, listener;
    std::shared_ptr<ipc::PeerSet> peers;
    std::shared_ptr<software::DownloadManager> manager = software::DownloadManager::create();
    std::shared_ptr<software::ControlManager> control;
    std::shared_ptr<ipc::Connection> client;

    Rig() {
        serviceListener = ipc::Listener::create(platform::urlload::kBackgroundServiceName, queue);
        auto s = service;
        // The handler captures its own shared pointer to the service, so the service lives as long
        // as the handler does.
        peers = ipc::PeerSet::serve(*serviceListener, queue, [s](const auto &peer, const Value &m) { s->handle(peer, m); });
        serviceListener->activate();
        control = software::ControlManager::initWithDownloadManager(manager);
        // The two managers need each other: the control manager is built from the download
        // manager, which is then told of it before its sessions start.
        manager->setControlManager(control);
        manager->initializeSessionsAsync();
        // Client connections get a serial queue apart from the one the transfer service runs on.
        auto connections = platform::dispatch::Queue::createSerial("fuzz.v2.connections");
        listener = ipc::Listener::create("com.ovrin.catalogfetchd.v2", connections);
        // The handler holds the control manager weakly, so the listener does not keep it alive; an
        // event that comes after it is gone is ignored.
        std::weak_ptr<software::ControlManager> weak = control;
        listener->setEventHandler([weak, connections](const ipc::ListenerEvent &e) {
            if (auto c = weak.lock(); c && e.peer) c->handleClientConnectionOn(e.peer, connections);
        });
        listener->activate();
        client = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    // Built on the first input and never deleted, so the queues and connections are reused by
    // later inputs and no destructor runs at exit while they may still be working.
    static Rig *rig = new Rig;
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    // Requests are dictionaries, so other property lists end here.
    if (!v || !v->isDictionary()) return 0;
    // The pure parts first, then the whole road of a request.
    (void)software::answerAssetQuery(*v);
    std::optional<std::pair<int64_t, int64_t>> range;
    (void)software::ControlManager::rangeForRequest(*v, &range);
    const Value *type = v->get("AssetType");
    // The type has to be a string before it is dereferenced below. The two URL parts may be
    // missing or of another class, and then go in as null.
    if (type && type->asString()) {
        (void)software::ControlManager::isTaskDescriptor(*type->asString());
        const Value *base = v->get("BaseUrlKey"), *relative = v->get("RelativeUrlKey");
        (void)software::ControlManager::assetURLForRequest(*type->asString(), base ? base->asString() : nullptr,
                                                           relative ? relative->asString() : nullptr);
    }
    // Waits for the reply, at most 5 seconds, so one request is normally done before the next
    // input starts.
    Value reply = rig->client->sendWithReplySync(*v, std::chrono::seconds(5));
    if (ipc::isErrorEvent(reply) && reply == ipc::kErrorConnectionInterrupted) {
        // An interrupted connection is replaced, so that later inputs go out on a fresh one and do
        // not inherit this one's failure.
        rig->client->cancel();
        rig->client = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        rig->client->setEventHandler([](const Value &) {});
        rig->client->activate();
    }
    return 0;
}
