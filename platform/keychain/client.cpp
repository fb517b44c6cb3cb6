/*
 * Turns each keychain call into one message to the daemon and the reply into a status. The public
 * functions differ only in the request name and the parts they hand to ask(). That function shares
 * one connection between threads under a mutex, but sends and waits outside it.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"

namespace platform::keychain {

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// One connection per process, made again when the data root moves or the
// daemon was never reached. Never destroyed: callers may ask while the
// process exits.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<ipc::Connection> connection;
    std::string runtimeDir;
};

Status ask(const char *request, const Value::Dictionary &query, const Value::Dictionary *attributes, Value *result) {
    static Shared *shared = new Shared;
    auto &mutex = shared->mutex;
    auto &connection = shared->connection;
    auto &runtimeDir = shared->runtimeDir;
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex);
        // runtimeDir is the folder the connection was made under; a different one now means it
        // leads to the wrong daemon.
        if (connection && runtimeDir != paths::runtimeDir()) {
            connection->cancel();
            connection.reset();
        }
        if (!connection) {
            runtimeDir = paths::runtimeDir();
            connection = ipc::Connection::createForService(kServiceName, nullptr);
            if (!connection) return kStatusNotAvailable;
            connection->setEventHandler([](const Value &) {});
            connection->activate();
        }
        // The local copy keeps the connection alive if another thread replaces the shared one, and
        // lets the lock go before a wait of up to 30 seconds.
        c = connection;
    }
    Value m = Value::dictionary();
    m.set("request", request);
    m.set("query", Value(query));
    if (attributes) m.set("attributes", Value(*attributes));
    Value reply = c->sendWithReplySync(m, kTimeout);
    if (ipc::isErrorEvent(reply)) {
        if (reply == ipc::kErrorConnectionInvalid) {
            std::lock_guard lock(mutex);
            // Another thread may have put a new connection in place during the wait, so only the
            // one that failed here is dropped. The next call then makes a fresh one; other error
            // events keep the connection.
            if (connection == c) connection.reset();
        }
        return kStatusNotAvailable;
    }
    const Value *status = reply.get("status");
    // A reply without an integer status counts as no answer.
    if (!status || !status->asInt()) return kStatusNotAvailable;
    const int64_t code = *status->asInt();
    // A status the type cannot hold is a malformed reply, not one cut to fit.
    if (code < std::numeric_limits<Status>::min() || code > std::numeric_limits<Status>::max())
        return kStatusNotAvailable;
    if (result) {
        const Value *r = reply.get("result");
        *result = r ? *r : Value();
    }
    return static_cast<Status>(code);
}

}  // namespace

Status add(const Value::Dictionary &attributes, Value *result) { return ask("add", attributes, nullptr, result); }
Status copyMatching(const Value::Dictionary &query, Value *result) { return ask("copyMatching", query, nullptr, result); }
Status update(const Value::Dictionary &query, const Value::Dictionary &attributesToUpdate) {
    return ask("update", query, &attributesToUpdate, nullptr);
}
Status remove(const Value::Dictionary &query) { return ask("delete", query, nullptr, nullptr); }

}  // namespace platform::keychain
