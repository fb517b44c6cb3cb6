/*
 * Sends a command to the clean-up service and turns its reply into a result, over a connection
 * kept behind a mutex. An error event on the connection and an error reply both clear the kept
 * one, but only while it is still the connection that failed.
 */
#include "software/update/cleaner_client.h"

#include <chrono>
#include <mutex>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "software/update/cleaner_service.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace {

std::mutex connectionMutex;
std::shared_ptr<Connection> cleaner;

std::shared_ptr<Connection> connection() {
    std::lock_guard lock(connectionMutex);
    if (cleaner) return cleaner;
    auto made = Connection::createForService(kCleanerServiceName, nullptr);
    if (!made) {
        log_update_message(true, "Could not create connection to service %s\n", kCleanerServiceName);
        return nullptr;
    }
    // Held weakly because the connection keeps its handler: a strong pointer in the handler would
    // be a cycle, and a dropped connection would never be freed.
    std::weak_ptr<Connection> weak = made;
    made->setEventHandler([weak](const Value &event) {
        log_update_message(true, "%s: %s\n", "Purge update service connection handler", event.description());
        if (!platform::ipc::isErrorEvent(event)) return;
        std::lock_guard lock(connectionMutex);
        if (cleaner == weak.lock()) cleaner.reset();
    });
    made->activate();
    cleaner = made;
    return made;
}

}  // namespace

bool cleaner_request(const char *command, const Value::Dictionary &parameters, std::optional<Error> *error) {
    auto peer = connection();
    if (!peer) {
        *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                   "No cleanup service connection");
        return false;
    }
    Value request(Value::Dictionary{{"Command", Value(command)}});
    if (!parameters.empty()) request.set("CommandParameters", Value(parameters));
    // The clean-up removes whole staged updates: it may take minutes.
    const Value reply = peer->sendWithReplySync(request, std::chrono::minutes(10));
    if (platform::ipc::isErrorEvent(reply)) {
        // Taken only now, not across the wait, so a long clean-up doesn't block other callers. The
        // comparison keeps a newer connection that another thread may have made meanwhile.
        std::lock_guard lock(connectionMutex);
        if (cleaner == peer) cleaner.reset();
    }
    return read_update_reply(reply, nullptr, nullptr, error);
}

}  // namespace software::update
