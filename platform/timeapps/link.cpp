/*
 * Sends requests to the service over one shared connection, or straight to a service in this
 * process when one is set. The connection, the local service and the reset handlers sit in one
 * Link under one mutex, and the blocking send happens outside that lock.
 */
#include "platform/timeapps/link.h"

#include <mutex>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::timeapps {

namespace {

struct Link {
    std::mutex mutex;
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<TimeAppsService> local;
    std::vector<std::function<void()>> resetHandlers;
};

Link &link() {
    static Link *l = new Link;  // outlives every static client
    return *l;
}

void serviceWentAway() {
    std::vector<std::function<void()>> handlers;
    {
        // The handlers are copied under the lock and run without it, so one of them may call
        // requestService or observeServiceReset without deadlock.
        std::lock_guard<std::mutex> lock(link().mutex);
        handlers = link().resetHandlers;
    }
    for (const auto &handler : handlers) handler();
}

}  // namespace

void observeServiceReset(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(link().mutex);
    link().resetHandlers.push_back(std::move(handler));
}

bool servedInProcess() {
    std::lock_guard<std::mutex> lock(link().mutex);
    return link().local != nullptr;
}

void serveInProcessForTesting(std::shared_ptr<TimeAppsService> service) {
    std::lock_guard<std::mutex> lock(link().mutex);
    link().local = std::move(service);
    if (link().connection) link().connection->cancel();
    link().connection.reset();
}

Value requestService(const Value &request, std::chrono::milliseconds timeout) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(link().mutex);
        // This call runs with the mutex held, so in-process requests are served one at a time, and
        // nothing it calls may come back into these functions.
        if (link().local) return link().local->handle(request, PeerRights{true, false});
        if (!link().connection) {
            Error error;
            auto made = ipc::Connection::createForService(kServiceName, nullptr, &error);
            if (!made) return ipc::kErrorConnectionInvalid.value();
            made->setEventHandler([](const Value &event) {
                if (event == ipc::kErrorConnectionInterrupted) serviceWentAway();
            });
            made->activate();
            link().connection = made;
        }
        connection = link().connection;
    }
    Value reply = connection->sendWithReplySync(request, timeout);
    if (ipc::isErrorEvent(reply)) {
        std::lock_guard<std::mutex> lock(link().mutex);
        // Another thread may have replaced the connection while this one waited. Only the
        // connection that failed is dropped, and the next request makes a new one.
        if (link().connection == connection) {
            link().connection->cancel();
            link().connection.reset();
        }
    }
    return reply;
}

}  // namespace platform::timeapps
