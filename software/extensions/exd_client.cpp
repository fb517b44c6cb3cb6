/*
 * Turns messages from a connected host into requests and sends back their replies. An incoming
 * dictionary becomes a Transaction, which is queued on the server, checked for its protocol
 * version and routed by its verb to a handler. The walkers for path and UUID lists check their
 * input and reply themselves when it is malformed. Replies, good or bad, leave through done() and
 * the client's sendReply. The connection owns the client through its event handler; when it
 * becomes invalid, waiting requests are no longer carried out and the client's holds are released.
 */
#include "software/extensions/exd_client.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/sandbox/sandbox.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/exd_trace.h"

namespace software {

using platform::Value;

std::shared_ptr<EXDNbxClient> EXDNbxClient::createWithConnectionServer(
    const std::shared_ptr<platform::ipc::Connection> &connection, const std::shared_ptr<EXDServer> &server) {
    auto client = std::make_shared<EXDNbxClient>();
    client->connection_ = connection;
    client->server_ = server;
    // The identity the connection took as it was accepted: the process by
    // its audit token and the executable it ran then.
    const platform::ipc::PeerIdentity peer = connection->peer();
    client->pid_ = static_cast<int>(peer.auditToken.pid);
    client->auditToken_ = peer.auditToken;
    client->path_ = peer.executable;
    EXLogTraffic().debug("new client %d %s", client->pid_, client->path_);
    EXD_TRACE2(client__new, client->pid_, static_cast<int>(peer.uid()));
    // The connection keeps its client through its handler; the client holds
    // the connection weakly.
    connection->setEventHandler([client](const Value &event) {
        // The two expected endings are tested first, so they never reach the branch that logs an
        // unexpected error.
        if (event == platform::ipc::kErrorTerminationImminent.value()) {
            client->dying();
        } else if (event == platform::ipc::kErrorConnectionInvalid.value()) {
            client->dead();
        } else if (platform::ipc::isErrorEvent(event)) {
            EXLogTraffic().error("unexpected error type from nbx: %@", event);
        } else if (event.isDictionary()) {
            EXD_TRACE2_TEXT(request__input, client->pid_, platform::format("%@", event));
            // Locked per message, as the client does not keep the server alive. Once the server is
            // gone, requests are dropped without a reply.
            auto server = client->server_.lock();
            if (!server) return;
            // The transaction holds the client, so the client outlives the queued work even if the
            // connection lets go of its handler meanwhile.
            auto transaction = std::make_shared<Transaction>(event, client);
            server->submitWork([transaction] {
                // Counted as the work runs, so requests still waiting are not in the number. The
                // log line comes at 1000, 2000 and so on.
                uint32_t count = transaction->client()->incrementRequestCount();
                if (count % 1000 == 0)
                    EXLogTraffic().debug("client %d used %u requests so far", transaction->client()->pid(), count);
                transaction->dispatch();
            });
        } else {
            EXLogTraffic().error("unexpected message: %@ from: %d", event, client->pid_);
        }
    });
    // Activated last: the handler and the client's fields must be complete before events arrive.
    connection->activate();
    return client;
}

// With no connection, entitlement lookups find nothing until setEntitlementsForTesting is called.
// Of the audit token only the pid is filled in.
std::shared_ptr<EXDNbxClient> EXDNbxClient::createForTesting(int pid, std::string path,
                                                             std::function<void(const Value &)> sink,
                                                             const std::shared_ptr<EXDServer> &server) {
    auto client = std::make_shared<EXDNbxClient>();
    client->server_ = server;
    client->pid_ = pid;
    client->auditToken_.pid = pid;
    client->path_ = std::move(path);
    client->sink_ = std::move(sink);
    return client;
}

// Null stands for an absent entitlement and for a connection already gone, so the yes-or-no
// questions below answer no in both cases. Test entitlements, once set, replace the connection's
// entirely.
Value EXDNbxClient::entitlementValueForKey(const std::string &key) const {
    if (testEntitlements_) {
        auto found = testEntitlements_->find(key);
        return found == testEntitlements_->end() ? Value() : found->second;
    }
    auto connection = connection_.lock();
    if (!connection) return Value();
    return connection->entitlement(key);
}

bool EXDNbxClient::hasEntitlement(const std::string &key) const {
    Value value = entitlementValueForKey(key);
    // Null and boolean false count as absent; a number 0 or an empty string counts as present.
    return !value.isNull() && !(value.isBool() && !*value.asBool());
}

bool EXDNbxClient::hasBooleanEntitlement(const std::string &key) const {
    return entitlementValueForKey(key).asBool().value_or(false);
}

// Absent keys are left out: asked for a and b with only b granted, the result holds b alone.
Value::Dictionary EXDNbxClient::entitlementsForKeys(const std::vector<std::string> &keys) const {
    Value::Dictionary out;
    for (const auto &key : keys) {
        Value value = entitlementValueForKey(key);
        if (!value.isNull()) out[key] = std::move(value);
    }
    return out;
}

bool EXDNbxClient::isSandboxed() const {
    if (testEntitlements_) return testEntitlements_->count(platform::sandbox::kSandboxedEntitlement) != 0;
    auto connection = connection_.lock();
    return connection && connection->hasEntitlement(platform::sandbox::kSandboxedEntitlement);
}

void EXDNbxClient::dying() const { EXLogTraffic().debug("client %d termination imminent", pid_); }

void EXDNbxClient::dead() {
    // Refused first: a hold being made now either sees it and gives itself
    // back, or is in place before this releases the client's holds.
    acceptWork_ = false;
    if (auto server = server_.lock()) server->unholdClient(this, pid_);
    EXLogTraffic().debug("client %d is dead", pid_);
    EXD_TRACE2(client__done, pid_, static_cast<int>(requestCount_.load()));
}

void EXDNbxClient::sendReply(const Value &reply) const {
    // The sink goes before a connection. With neither, the reply is dropped silently.
    if (sink_) {
        sink_(reply);
        return;
    }
    if (auto connection = connection_.lock()) connection->send(reply);
}

std::string EXDNbxClient::description() const {
    auto connection = connection_.lock();
    if (!connection && !sink_) return platform::format("<EXDNbxClient %p NO CONNECTION>", static_cast<const void *>(this));
    return platform::format("<EXDNbxClient %p con=%@ pid=%d path=%@>", static_cast<const void *>(this),
                            connection ? connection->description() : std::string("test"), pid_, path_);
}

// The reply is made from request_, since the parameter has been moved from by then. This relies on
// request_ being declared before reply_ in the class.
Transaction::Transaction(Value request, std::shared_ptr<EXDNbxClient> client)
    : client_(std::move(client)), request_(std::move(request)), reply_(platform::ipc::createReply(request_)) {}

void Transaction::dispatch() {
    const Value *verbValue = request_.get(kEXDRequestKey);
    const std::string *verb = verbValue ? verbValue->asString() : nullptr;
    const Value *versionValue = request_.get(kEXDVersionKey);
    // A missing version becomes 0 and is refused below. Both 2 and 3 pass, and handlers can tell
    // them apart through version().
    version_ = versionValue ? versionValue->uintValue(0) : 0;
    if (version_ != 2 && version_ != 3) {
        fail(kEXDErrorVersion, platform::format("unsupported protocol version %d (current %d)",
                                                static_cast<uint32_t>(version_), kEXDProtocolVersion));
        return;
    }
    // The client may have died while the request waited in the queue. Nothing is done then and no
    // reply is sent, as nobody is left to read it.
    if (!client_->acceptWork()) return;
    EXLogTraffic().debug("client %d requested %s", client_->pid(), verb ? *verb : std::string());
    EXD_TRACE2_TEXT(request, client_->pid(), verb ? *verb : std::string());
    // Reached when the verb is missing and also when it is not a string.
    if (!verb) {
        fail(kEXDErrorInvalidRequest, "invalid request format (missing type)");
        return;
    }
    if (*verb == "add") return addPlugIns();
    if (*verb == "remove") return removePlugIns();
    if (*verb == "bulk") return bulkPlugIns();
    if (*verb == "match") return matchPlugIns();
    if (*verb == "ready") return readyPlugIns();
    if (*verb == "access") return accessPlugIns();
    if (*verb == "annotate") return annotatePlugIns();
    if (*verb == "bulk-annotate") return bulkAnnotatePlugIns();
    if (*verb == "lock") return lockPlugIns();
    if (*verb == "find") return findPlugIn();
    fail(kEXDErrorInvalidRequest, "unrecognized request");
}

// Sends reply_ as it stands, so a handler must fill it in before and call this once per request.
void Transaction::done() {
    EXLogTraffic().debug("reply to client %d: %@", client_->pid(), reply_);
    EXD_TRACE2_TEXT(request__output, client_->pid(), platform::format("%@", reply_));
    // A message sent without waiting for a reply gets none.
    if (client_->connection() && !request_.get(platform::ipc::kReplyContextKey)) return;
    client_->sendReply(reply_);
}

// Adds the code and text to whatever reply_ already holds and sends it. The request is answered
// after this, so callers return at once.
void Transaction::fail(uint64_t code, const std::string &message) {
    reply_.set(kEXDErrorCodeKey, Value(code));
    reply_.set(kEXDErrorKey, Value(message));
    done();
}

void Transaction::failError(uint64_t code, const platform::Error &error) {
    // An error of the extension domain passes its own code on to the host. For any other the
    // caller's code stands: a POSIX error 2 reported with code 9 goes out as 9, so it is not
    // mistaken for "not found".
    if (error.domain() == kEXErrorDomain) code = static_cast<uint64_t>(error.code());
    fail(code, error.localizedDescription());
}

}  // namespace software

namespace software {

// Checks and handles one path at a time: if the third element is bad, the handler has already run
// for the first two, and the request still fails. An empty list succeeds without a call. Nothing
// is sent on success; that is left to the caller.
bool Transaction::marshalPaths(const PathHandler &handler) {
    const Value *paths = request_.get("paths");
    if (!paths || !paths->asArray()) {
        fail(kEXDErrorInvalidRequest, "invalid request format");
        return false;
    }
    for (const Value &element : *paths->asArray()) {
        const std::string *path = element.asString();
        if (!path) {
            fail(kEXDErrorInvalidRequest, "invalid request format");
            return false;
        }
        if (path->empty() || (*path)[0] != '/') {
            fail(kEXDErrorPath, platform::format("absolute path required: %s", *path));
            return false;
        }
        // No path the system can name is longer; one that is cannot be
        // resolved or looked up.
        if (path->size() >= PATH_MAX || path->find('\0') != std::string::npos) {
            // PATH_MAX includes the terminating NUL, so a path of exactly that many characters is
            // already too long. An embedded NUL is refused because realpath reads a C string and
            // would resolve just the part before it.
            fail(kEXDErrorPath, platform::format("invalid path: %@", *path));
            return false;
        }
        // Given a null buffer, realpath allocates the result with malloc, hence free as the
        // deleter.
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path->c_str(), nullptr), &std::free);
        // A path that cannot be resolved, for instance because nothing exists there, still goes to
        // the handler as given, marked false, and the handler decides what to do with it.
        bool accepted = resolved ? handler(std::string(resolved.get()), true) : handler(*path, false);
        if (!accepted) return false;
    }
    return true;
}

bool Transaction::processPaths(const PathHandler &handler) {
    // False means that a failure reply has already gone out, so done() must not run as well.
    if (!marshalPaths(handler)) return false;
    done();
    return true;
}

// Unlike processPaths this sends nothing on success, so a caller can add to the reply before
// calling done().
bool Transaction::processUuidList(const PlugInHandler &handler) {
    const Value *uuids = request_.get(kEXDUuidsKey);
    if (!uuids || !uuids->asArray()) {
        fail(kEXDErrorInvalidRequest, "invalid request format (uuid)");
        return false;
    }
    const Value::Array *paths = nullptr;
    // The paths are an optional aid. Entry i must belong to UUID i, so a list of another length is
    // ignored, and the request goes on by UUID alone.
    if (const Value *given = request_.get(kEXDPathsKey)) {
        if (!given->asArray())
            EXLogTraffic().notice("Paths present but not an array (ignoring values)");
        else if (given->asArray()->size() != uuids->asArray()->size())
            EXLogTraffic().notice("Paths present but has different count than UUIDs (ignoring)");
        else
            paths = given->asArray();
    }
    auto server = client_->server();
    for (size_t i = 0; i < uuids->asArray()->size(); ++i) {
        auto uuid = (*uuids->asArray())[i].asUuid();
        if (!uuid) {
            fail(kEXDErrorInvalidRequest, "invalid request (bad uuid array)");
            return false;
        }
        std::shared_ptr<EXDPlugIn> plugIn = server ? server->findPlugIn(*uuid) : nullptr;
        // The path is tried only when the UUID finds nothing. The plug-in found there is not
        // compared with the UUID asked for.
        if (!plugIn && paths && server) {
            EXLogTraffic().info("Failed to find plugin by %@", uuid->string());
            if (const std::string *path = (*paths)[i].asString()) {
                EXLogTraffic().info("Looking for plugin %@ by path %s", uuid->string(), *path);
                plugIn = server->findPlugInAtPath(*path);
            }
        }
        // Also reached when the server is gone, since no lookup is possible then.
        if (!plugIn) {
            fail(kEXDErrorInvalidRequest, "no such plugin (uuid not found)");
            return false;
        }
        if (!handler(plugIn)) return false;
    }
    return true;
}

}  // namespace software
