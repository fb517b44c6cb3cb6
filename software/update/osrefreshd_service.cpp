/*
 * Accepts peers, gives each a serial queue, and routes its dictionaries through the command table
 * to a handler. Handlers that know their answer reply before they return; those that wait on the
 * locator keep a HeldCommand in their callback, which holds a transaction open until the callback
 * lets go of it. Results and errors go back through the send_update functions, except for the
 * endpoint reply, which is built by hand. Because peers run side by side, state shared between
 * them, such as the dirty count, needs a lock.
 */
#include "software/update/osrefreshd_service.h"

#include <cstdlib>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "software/update/cleaner_client.h"
#include "software/update/last_update_result.h"
#include "software/update/refresh_core_connection.h"
#include "software/update/refresh_core_locator.h"
#include "software/update/trust_cache.h"
#include "software/update/size_estimation.h"

namespace software::update {

namespace ipc = platform::ipc;

namespace {

// "MarkSelfDirty" with false ends only what a true began.
std::mutex dirtyMutex;
// The number of transactions begun by "MarkSelfDirty" and not yet ended; it does not go below
// zero.
int64_t dirtyMarks = 0;

// Sends no reply in any case. The flag is read from the request itself, and a missing or
// non-boolean "IsDirty" changes nothing.
void handle_mark_self_dirty(const std::shared_ptr<Connection> &, const Value &request, const Value &) {
    const Value *dirty = request.get("IsDirty");
    if (!dirty || !dirty->isBool()) return;
    // Count and transaction change under one lock, so two peers on different queues cannot both
    // end the last mark.
    std::lock_guard lock(dirtyMutex);
    if (dirty->boolValue()) {
        ipc::beginTransaction();
        ++dirtyMarks;
    } else if (dirtyMarks > 0) {
        // Reached with at least one mark open, so a surplus false cannot end a transaction that a
        // HeldCommand began. After true, true, false, the count is 1 and one transaction is still
        // open.
        --dirtyMarks;
        ipc::endTransaction();
    }
}

void handle_retrieve_last_update_result(const std::shared_ptr<Connection> &connection, const Value &request,
                                        const Value &) {
    // Stays null when no error was recorded or when it cannot be marshalled; the client then gets
    // a null result, not an error reply.
    Value results;
    if (auto error = copy_last_update_error())
        if (auto marshalled = marshal_update_error(*error)) results = std::move(*marshalled);
    send_update_results(connection, &request, &results);
}

void handle_check_preparation_size(const std::shared_ptr<Connection> &connection, const Value &request,
                                   const Value &parameters) {
    const Value *size = parameters.get("ClientOptions");
    // The size itself travels under "ClientOptions". A real number is turned away before asInt is
    // asked, so 10.0 is a bad request just like a missing size.
    const std::optional<int64_t> required = size && !size->isReal() ? size->asInt() : std::nullopt;
    if (!required) {
        const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                                              "No prep size in request");
        send_update_error(connection, &request, &error, true);
        return;
    }
    int64_t missing = 0;
    std::optional<Error> error;
    Value results(Value::Dictionary{});
    // Too little space is not an error reply here: the error is placed inside an ordinary result
    // under "ErrorInfo", beside "RequiredSize". handle_check_installation_size differs and answers
    // a failed check with an error.
    if (!ensure_preparation_space(*required, &missing, &error) && error)
        if (auto marshalled = marshal_update_error(*error)) results.set("ErrorInfo", std::move(*marshalled));
    results.set("RequiredSize", Value(missing));
    send_update_results(connection, &request, &results);
}

void handle_purge_suspended_update(const std::shared_ptr<Connection> &connection, const Value &request,
                                   const Value &) {
    std::optional<Error> error;
    // The work is handed to the cleaner and its answer decides the reply. The error may still be
    // unset on failure, hence the null check before it is sent.
    if (cleaner_request("CleanupPreparePath", {{"ShouldPurge", Value(true)}}, &error)) {
        send_update_results(connection, &request, nullptr);
        return;
    }
    send_update_error(connection, &request, error ? &*error : nullptr, true);
}

void handle_calculate_apply_size(const std::shared_ptr<Connection> &connection, const Value &request,
                                 const Value &parameters) {
    const Value *properties = parameters.get("AssetProperties");
    std::optional<Error> error;
    int64_t apply = 0;
    if (!properties) {
        error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                                  "No asset properties in request");
    } else if (calculate_apply_size(properties, &apply, &error)) {
        // The result is the bare number, not a dictionary, so clients of this command do not look
        // for a key.
        const Value results(apply);
        send_update_results(connection, &request, &results);
        return;
    }
    send_update_error(connection, &request, error ? &*error : nullptr, true);
}

void handle_check_installation_size(const std::shared_ptr<Connection> &connection, const Value &request,
                                    const Value &parameters) {
    const Value *properties = parameters.get("AssetProperties");
    std::optional<Error> error;
    int64_t missing = 0;
    if (!properties) {
        error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                                  "No asset properties in request");
    } else if (ensure_installation_space(properties, &missing, &error)) {
        const Value results(Value::Dictionary{{"RequiredSize", Value(missing)}});
        send_update_results(connection, &request, &results);
        return;
    } else {
        // Whatever the size check reported becomes the cause of an internal error, so the client
        // sees this domain and code with the real reason beneath. Both ways to the end of the
        // function have set the error, which is why it is dereferenced there without a check.
        error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, error ? &*error : nullptr, nullptr,
                                  nullptr, "ZUVCheckInstallationSize_server failed");
    }
    send_update_error(connection, &request, &*error, true);
}

// A value of another type counts as absent, so callers need a single null test. The size handlers
// above use the plain lookup instead and leave the type to the functions they call.
const Value *assetProperties(const Value &parameters) {
    const Value *properties = parameters.get("AssetProperties");
    return properties && properties->isDictionary() ? properties : nullptr;
}

Error missingAssetAttributes() {
    return make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                             "No asset attributes in request");
}

// An asynchronous command keeps the process and what it answers until it
// has answered.
struct HeldCommand {
    // Connection and request are kept by value because the callback may run after the handler's
    // own references have ended.
    std::shared_ptr<Connection> connection;
    Value request;
    // Begins the transaction that the destructor ends. With copying deleted, one object stands for
    // exactly one begin and one end; callbacks share it through a shared_ptr.
    HeldCommand(std::shared_ptr<Connection> c, Value r) : connection(std::move(c)), request(std::move(r)) {
        ipc::beginTransaction();
    }
    ~HeldCommand() { ipc::endTransaction(); }
    HeldCommand(const HeldCommand &) = delete;
    HeldCommand &operator=(const HeldCommand &) = delete;
};

void handle_load_brain(const std::shared_ptr<Connection> &connection, const Value &request, const Value &parameters) {
    // Attributes may be null here: unlike cancelling or adjusting, loading is not refused without
    // them.
    auto locator = ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(assetProperties(parameters));
    // The download's progress handler may outlive the command: the final
    // answer lets go of what it held, and nothing is sent after it.
    struct Slot {
        // Guards held, which the progress handler may read and clear from different threads.
        std::mutex mutex;
        // Null once the final answer has been chosen; later calls of the handler see that and
        // return.
        std::shared_ptr<HeldCommand> held;
    };
    auto slot = std::make_shared<Slot>();
    slot->held = std::make_shared<HeldCommand>(connection, request);
    const Value *options = parameters.get("ClientOptions");
    locator->installRefreshCoreHandler(
        options ? *options : Value(Value::Dictionary{}),
        [slot](const std::optional<Value> &progress, const std::optional<Error> &error, bool moreToCome) {
            std::shared_ptr<HeldCommand> held;
            {
                std::lock_guard lock(slot->mutex);
                // The local copy keeps the command and its transaction alive while the answer is
                // sent, even after the slot is emptied, and lets the sending happen outside the
                // lock.
                held = slot->held;
                if (!held) return;
                // An error, the last report or a report without progress ends the command. Since
                // the slot is cleared under the lock, two final reports racing each other produce
                // one answer: the second finds it empty.
                if (error || !moreToCome || !progress) slot->held.reset();
            }
            if (error) {
                log_update_message(true, "Failed to install refresh core: %@\n", error->description());
                send_update_error(held->connection, &held->request, &*error, true);
            } else if (moreToCome && progress) {
                run_refresh_core_restart_check();
                // Progress goes out as a callback message and leaves the slot filled, so further
                // reports and the final reply can follow.
                send_update_callback(held->connection, *progress);
            } else {
                // Reached without an error when nothing more is to come, or when progress is
                // missing; both count as success.
                send_update_results(held->connection, &held->request, nullptr);
            }
        });
}

void handle_cancel_load_brain(const std::shared_ptr<Connection> &connection, const Value &request,
                              const Value &parameters) {
    const Value *properties = assetProperties(parameters);
    if (!properties) {
        const Error error = missingAssetAttributes();
        send_update_error(connection, &request, &error, true);
        return;
    }
    std::optional<Error> error;
    // The locator is looked up from the same attributes the load command passed, which is how the
    // cancel reaches that install.
    if (ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(properties)->cancelInstall(&error)) {
        send_update_results(connection, &request, nullptr);
        return;
    }
    log_update_message(true, "Failed to cancel refresh core: %@\n", error ? error->description() : std::string("(null)"));
    send_update_error(connection, &request, error ? &*error : nullptr, true);
}

void handle_adjust_load_brain_options(const std::shared_ptr<Connection> &connection, const Value &request,
                                      const Value &parameters) {
    const Value *properties = assetProperties(parameters);
    const Value *options = parameters.get("ClientOptions");
    // Missing options are answered with the same text as missing attributes.
    if (!properties || !options) {
        const Error error = missingAssetAttributes();
        send_update_error(connection, &request, &error, true);
        return;
    }
    // The transaction lasts as long as the callback that shares this object, so a callback kept
    // longer also keeps the process marked busy longer.
    auto held = std::make_shared<HeldCommand>(connection, request);
    ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(properties)->adjustDownloadOptionsHandler(
        *options, [held](const std::optional<Error> &error) {
            if (!error) {
                send_update_results(held->connection, &held->request, nullptr);
                return;
            }
            log_update_message(true, "Failed to adjust brain download options: %@\n", error->description());
            send_update_error(held->connection, &held->request, &*error, true);
        });
}

void handle_purge_brains(const std::shared_ptr<Connection> &connection, const Value &request, const Value &) {
    std::optional<Error> error;
    // Null attributes are passed because the purge is not tied to one update.
    if (ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(nullptr)->purgeInstalledRefreshCores(&error)) {
        send_update_results(connection, &request, nullptr);
        return;
    }
    log_update_message(true, "Failed to purge refresh cores: %@\n", error ? error->description() : std::string("(null)"));
    send_update_error(connection, &request, error ? &*error : nullptr, false);
}

void handle_required_disk_space(const std::shared_ptr<Connection> &connection, const Value &request,
                                const Value &parameters) {
    auto held = std::make_shared<HeldCommand>(connection, request);
    ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(assetProperties(parameters))
        ->requiredDiskSpace([held](std::optional<int64_t> bytes, std::optional<Error> error) {
            // The byte count decides: when it is there the error is not looked at, and when it is
            // missing the error may be missing too.
            if (bytes) {
                const Value results(*bytes);
                send_update_results(held->connection, &held->request, &results);
                return;
            }
            log_update_message(true, "Failed to compute required disk space: %@\n",
                               error ? error->description() : std::string("(null)"));
            send_update_error(held->connection, &held->request, error ? &*error : nullptr, true);
        });
}

void handle_brain_is_loadable(const std::shared_ptr<Connection> &connection, const Value &request, const Value &) {
    log_update_message(true, "Entering handle_brain_is_loadable\n");
    // A core that is already loaded answers at once, before the attributes are needed.
    if (refresh_core_is_loaded()) {
        log_update_message(true, "brain has been loaded\n");
        send_update_results(connection, &request, nullptr);
        return;
    }
    // Taken from the request itself under "UpdateAttributes", not from the parameters under
    // "AssetProperties" as in the handlers above.
    const Value *attributes = request.get("UpdateAttributes");
    if (!attributes || !attributes->isDictionary()) {
        log_update_message(true, "failed to get update attributs\n");
        send_update_error(connection, &request, nullptr, true);
        return;
    }
    std::optional<Error> lookup;
    auto path = ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(attributes)->copyRefreshCorePath(&lookup);
    if (!path) {
        log_update_message(true, "No refresh core is installed\n");
        // A core that is not installed and one whose trust cache fails to load give the same
        // domain, code and text; the lookup error passed as cause is what tells them apart.
        const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorTrustCache, lookup ? &*lookup : nullptr,
                                              nullptr, nullptr, "Failed to load refresh core trust cache");
        send_update_error(connection, &request, &error, true);
        return;
    }
    // Loadable only with a service the signed trust cache vouches for.
    const bool loaded = load_trust_cache(*path, [&](const std::vector<platform::Bytes> &hashes) {
        // Runs with the hashes the trust cache supplies; its answer says whether the bundle at the
        // same path verified against them.
        return verify_refresh_core_bundle(*path, hashes).has_value();
    });
    if (!loaded) {
        log_update_message(true, "Failed to load refresh core trust cache\n");
        const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorTrustCache, nullptr, nullptr, nullptr,
                                              "Failed to load refresh core trust cache");
        send_update_error(connection, &request, &error, true);
        return;
    }
    send_update_results(connection, &request, nullptr);
}

void handle_create_refresh_core_connection(const std::shared_ptr<Connection> &connection, const Value &request,
                                           const Value &) {
    // A null value stands for no endpoint, whether or not the request carried attributes.
    const Value endpoint = copy_refresh_core_endpoint(request.get("UpdateAttributes"));
    if (endpoint.isNull()) {
        const Error error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                              "No service connection");
        send_update_error(connection, &request, &error, false);
        return;
    }
    Value reply = platform::ipc::createReply(request);
    // createReply may not yield a dictionary; an empty one takes its place so that the endpoint
    // has somewhere to go.
    if (!reply.isDictionary()) reply = Value(Value::Dictionary{});
    reply.set(kRefreshCoreEndpointReplyKey, endpoint);
    connection->send(reply);
}

void handlePeerEvent(const std::shared_ptr<Connection> &peer, const Value &event) {
    if (ipc::isErrorEvent(event)) {
        // Done for every error event before the kind is examined, so an interrupted peer is
        // forgotten too, without a log line.
        forget_refresh_core_peer(peer.get());
        if (!(event == ipc::kErrorConnectionInterrupted))
            log_update_message(true, "Unexpected NBX error on peer connection: %s\n", ipc::errorDescription(event));
        return;
    }
    if (!event.isDictionary()) {
        log_update_message(true, "Unexpected NBX type on peer connection: %s\n", event.description());
        return;
    }
    const auto &table = osrefreshd_commands();
    // Passing the raw pointer works because the table is a static that outlives the call.
    dispatch_update_command(peer, event, table.data(), table.size());
}

}  // namespace

// A new command needs one row: the name, the handler and the entitlement string that goes with it.
// Purging brains and marking dirty carry entitlements of their own; the other rows share
// kOsRefreshEntitlement.
const std::vector<UpdateCommand> &osrefreshd_commands() {
    static const std::vector<UpdateCommand> table = {
        {"CreateRefreshCoreConnection", handle_create_refresh_core_connection, kOsRefreshEntitlement},
        {"PurgeSuspendedUpdate", handle_purge_suspended_update, kOsRefreshEntitlement},
        {"CalculateApplySize", handle_calculate_apply_size, kOsRefreshEntitlement},
        {"LoadBrain", handle_load_brain, kOsRefreshEntitlement},
        {"CancelLoadBrain", handle_cancel_load_brain, kOsRefreshEntitlement},
        {"AdjustLoadBrainOptions", handle_adjust_load_brain_options, kOsRefreshEntitlement},
        {"PurgeBrains", handle_purge_brains, kOsRefreshToolsEntitlement},
        {"MarkSelfDirty", handle_mark_self_dirty, kOsRefreshHelpersEntitlement},
        {"RequiredDiskSpace", handle_required_disk_space, kOsRefreshEntitlement},
        {"CheckPreparationSize", handle_check_preparation_size, kOsRefreshEntitlement},
        {"CheckInstallationSize", handle_check_installation_size, kOsRefreshEntitlement},
        {"BrainIsLoadable", handle_brain_is_loadable, kOsRefreshEntitlement},
        {"RetrieveLastUpdateResult", handle_retrieve_last_update_result, kOsRefreshEntitlement},
    };
    return table;
}

// Returns null when the listener cannot be created. The handlers are set before activation, so no
// event can arrive without one. The listener's handler captures the failure callback and not the
// service, so it does not keep the service alive.
std::shared_ptr<OsRefreshService> OsRefreshService::start(Error *error, std::function<void()> onListenerError) {
    auto service = std::make_shared<OsRefreshService>();
    service->listener_ = platform::launch::ServiceListener::create(kOsRefreshServiceName, nullptr, error);
    if (!service->listener_) return nullptr;
    if (!onListenerError) onListenerError = [] { std::_Exit(0); };
    service->listener_->setEventHandler([onListenerError](const ipc::ListenerEvent &event) {
        // An event without a peer concerns the listener itself. Cancelling is told apart by its
        // error and does not run the failure callback.
        if (!event.peer) {
            if (event.error == ipc::kErrorConnectionInvalid) return;  // cancelled
            log_update_message(true, "NBX error on peer listener connection: %s\n",
                               ipc::errorDescription(event.error));
            onListenerError();
            return;
        }
        // Each peer on a queue of its own: peers are served side by side,
        // one peer's requests in order.
        const std::shared_ptr<Connection> peer = event.peer;
        peer->setTargetQueue(platform::dispatch::Queue::createSerial("com.ovrin.mobile.osrefreshd.peer"));
        // The peer owns this handler; a strong reference inside it would form a cycle and the peer
        // would not be freed.
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([weak](const Value &message) {
            if (auto strong = weak.lock()) handlePeerEvent(strong, message);
        });
        // Peers with the helpers entitlement are left out of the tracking; handlePeerEvent later
        // forgets a peer without asking which kind it was.
        if (!peer->hasEntitlement(kOsRefreshHelpersEntitlement)) track_refresh_core_peer(peer);
        // Comes last, once queue, handler and tracking are in place, so the first message already
        // finds them.
        peer->activate();
    });
    service->listener_->activate();
    return service;
}

void OsRefreshService::cancel() {
    if (listener_) listener_->cancel();
}

}  // namespace software::update
