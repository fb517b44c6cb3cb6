/*
 * Answers one request dictionary: its "function" string picks a handler, which reads its arguments
 * from the message and writes its keys into the reply. Queries on stored access and the internal
 * test operations are answered here; access requests and changes go to handlers declared in the
 * included headers. For a request from a connection, the reply is made first, then the peer, and
 * the reply is sent once the handler returns. The list queries add their key only if the statement
 * succeeded, so an empty list differs from a failure.
 */
#include "system/consent/dispatch.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/codesign/code_identity.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/refusal_log.h"
#include "system/consent/access.h"
#include "system/consent/changes.h"
#include "system/consent/client.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_controller.h"

namespace sys {

namespace reg = platform::appregistry;
using platform::Value;

namespace {

std::string string_of(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// The known service a request names; none (after nothing is logged) else.
std::optional<std::string> known_service(const Value &message) {
    std::string service = string_of(message, "service");
    if (service.empty() || !service_info(service)) return std::nullopt;
    return service;
}

// Only an array counts: a bare string or a boolean under the entitlement allows nothing. Elements
// that are not strings are passed over, and a name must match whole.
bool entitlement_allows_service(const Value::Dictionary &entitlements, const std::string &service) {
    auto it = entitlements.find(kCNSAllowEntitlement);
    if (it == entitlements.end()) return false;
    const Value::Array *services = it->second.asArray();
    if (!services) return false;
    for (const Value &s : *services)
        if (s.isString() && s.stringValue() == service) return true;
    return false;
}

// Rows are gathered first and looked up after the statement has ended, so the row callback, which
// runs on the database queue, does not wait for the file system or the app registry. A client that
// cannot be shown is only left out of the reply; its row stays.
void copy_information(const Value &message, Value &reply) {
    auto service = known_service(message);
    if (!service) return;
    struct Row {
        std::string client;
        int64_t type, allowed, last_used;
    };
    std::vector<Row> rows;
    const bool failed = db_statement(
        // Joined on the key alone: a natural join would also match policy_id,
        // and NULL never equals NULL, so no bundle client would show its time.
        "SELECT client, client_type, allowed, last_used_time FROM access LEFT JOIN access_times USING (service, "
        "client, client_type) WHERE service = ?1",
        [&](sqlite3_stmt *s) { db_bind_text(s, 1, *service); },
        [&](sqlite3_stmt *s) {
            // A client with no access_times row has NULL in the last column, which
            // sqlite3_column_int64 reads as 0, so last_used is then 0.
            rows.push_back({db_column_text(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                            sqlite3_column_int64(s, 3)});
        });
    if (failed) return;
    Value::Array clients;
    for (const Row &row : rows) {
        Value entry = Value::Dictionary{};
        if (row.type == CLIENT_TYPE_EXECUTABLE_PATH) {
            // The error_code overload gives false instead of throwing, so a path that cannot be
            // examined is left out like one that is gone.
            std::error_code ec;
            if (!std::filesystem::exists(row.client, ec)) continue;
            entry.set("path", row.client);
        } else if (row.type == CLIENT_TYPE_BUNDLE_IDENTIFIER) {
            auto record = reg::applicationForBundleID(row.client);
            if (!record || record->isPlaceholder) continue;
            auto url = reg::bundleURLOfRecord(*record);
            if (!url) continue;
            // Apps entitled to the service are never asked, so they are not listed.
            if (entitlement_allows_service(reg::entitlementsOfRecord(*record), *service)) continue;
            entry.set("bundle", *url);
        } else {
            continue;
        }
        entry.set("granted", row.allowed != 0);
        entry.set("last_used", row.last_used);
        clients.push_back(std::move(entry));
    }
    reply.set("clients", Value(std::move(clients)));
}

// Binds the type along with the name, because the same text could be stored both as a path and as
// an identifier. The rows are not checked against the registry, so each one becomes an entry.
void copy_information_for_bundle(const Value &message, Value &reply) {
    auto client = Client::createWithMessage(message);
    if (!client || client->client().empty()) return;
    Value::Array services;
    const bool failed = db_statement(
        "SELECT service, allowed, last_used_time FROM access LEFT JOIN access_times USING (service, client, "
        "client_type) WHERE client = ?1 AND client_type = ?2",
        [&](sqlite3_stmt *s) {
            db_bind_text(s, 1, client->client());
            db_bind_int64(s, 2, client->client_type());
        },
        [&](sqlite3_stmt *s) {
            Value entry = Value::Dictionary{};
            entry.set("service", db_column_text(s, 0));
            entry.set("granted", sqlite3_column_int64(s, 1) != 0);
            entry.set("last_used", sqlite3_column_int64(s, 2));
            services.push_back(std::move(entry));
        });
    if (!failed) reply.set("services", Value(std::move(services)));
}

// Gives identifiers as stored, without the registry and entitlement checks of copy_information, so
// an app left out there can still appear here. The flag only picks between two fixed statements.
void copy_bundle_identifiers(const Value &message, Value &reply, bool allowed) {
    auto service = known_service(message);
    if (!service) return;
    Value::Array clients;
    const bool failed = db_statement(
        allowed ? "SELECT client FROM access WHERE service = ?1 AND client_type = 0 AND allowed != 0"
                : "SELECT client FROM access WHERE service = ?1 AND client_type = 0 AND allowed = 0",
        [&](sqlite3_stmt *s) { db_bind_text(s, 1, *service); },
        [&](sqlite3_stmt *s) { clients.push_back(Value(db_column_text(s, 0))); });
    if (!failed) reply.set("clients", Value(std::move(clients)));
}

// The existence of a row is the answer, so the callback reads no column. A failed statement can
// also leave "override" false, so it counts only when "result" is true; an unknown service leaves
// both unset.
void get_override(const Value &message, Value &reply) {
    auto service = known_service(message);
    if (!service) return;
    bool overridden = false;
    const bool failed = db_statement(
        "SELECT NULL FROM access_overrides WHERE service = ?1", [&](sqlite3_stmt *s) { db_bind_text(s, 1, *service); },
        [&](sqlite3_stmt *) { overridden = true; });
    reply.set("override", overridden);
    reply.set("result", !failed);
}

// compare clips the range to the operation's length, so a shorter operation is unequal: "Sync"
// does not match "SyncSet", while "SyncSetNow" does.
bool has_prefix(const std::string &operation, std::string_view name) {
    return operation.compare(0, name.size(), name) == 0;
}

// None of the operation names begins with another, so the order of the tests does not matter. A
// new name that extends an existing one would have to be tested before it.
void test_internal(const Value &message, Value &reply) {
    const std::string operation = string_of(message, "operation");
    cns_access_log().debug("Handling internal test operation: %s", operation);
    bool result = false;
    if (!operation.empty() && has_prefix(operation, "TestDBAbort")) {
        constexpr unsigned kDelaySeconds = 5;
        cns_access_log().debug("Generating bogus DB query in %u seconds...", kDelaySeconds);
        // The query runs later on the global queue, so the reply's result of true says only that
        // it was scheduled.
        platform::dispatch::Queue::global()->after(std::chrono::seconds(kDelaySeconds), [] {
            cns_access_log().debug("... Generating bogus DB query");
            db_statement(
                "SELECT NULL FROM access_overrides WHERE service = ?1",
                [](sqlite3_stmt *s) { db_bind_text(s, 10, "kCNSBogusService"); },
                [](sqlite3_stmt *) {
                    cns_access_log().error(
                        "Unexpected execution of SQL statement step block when generating a database error.");
                });
        });
        result = true;
    } else if (!operation.empty() && has_prefix(operation, "SyncFull")) {
        result = false;
    } else if (!operation.empty() && has_prefix(operation, "SyncStatus")) {
        // In the branches that use the controller, result says only that a shared one exists, not
        // how its test went.
        auto controller = CNSDSyncController::sharedSyncController();
        if (controller) controller->testSyncStatus();
        result = controller != nullptr;
    } else if (!operation.empty() && has_prefix(operation, "SyncSet")) {
        auto controller = CNSDSyncController::sharedSyncController();
        if (controller) controller->testSyncSet(message);
        result = controller != nullptr;
    } else if (!operation.empty() && has_prefix(operation, "SyncMemoryPressureCritical")) {
        auto controller = CNSDSyncController::sharedSyncController();
        if (controller) controller->testMemoryPressureCritical();
        result = controller != nullptr;
    } else {
        cns_access_log().error("Unsupported internal test operation: %s", operation);
    }
    reply.set("result", result);
}

// A client's request as its log lines show it: no more than its first
// kLoggedRequestBytes, so that a huge request makes no huge line.
constexpr size_t kLoggedRequestBytes = 1024;

std::string logged_description(const Value &message) {
    std::string text = message.description();
    if (text.size() <= kLoggedRequestBytes) return text;
    const size_t full = text.size();
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. With a
    // three-byte character at bytes 1023 to 1025, byte 1024 is a continuation and 1023 the lead
    // byte, so cut ends at 1023 and the character is dropped whole.
    size_t cut = kLoggedRequestBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "... (" + std::to_string(full) + " bytes)";
}

}  // namespace

// Not a pure test: a refusal is also logged when the refusal log admits the sender's token. A peer
// whose hasEntitlement is empty is refused.
bool is_cns_manager(const RequestPeer &peer, std::string_view function) {
    if (peer.hasEntitlement && peer.hasEntitlement(kCNSManagerEntitlement)) return true;
    if (platform::ipc::RefusalLog::shared().admit(peer.token))
        cns_access_log().error("Refusing %s from unprivileged client (pid %d)", function, peer.token.pid);
    return false;
}

bool has_policy_override_entitlement(const RequestPeer &peer) {
    return peer.hasEntitlement && peer.hasEntitlement(kCNSPolicyOverrideEntitlement);
}

// The entitlement check holds the connection weakly, so a stored peer does not keep the connection
// alive, and the check answers false once it is gone.
RequestPeer request_peer_of(const std::shared_ptr<platform::ipc::Connection> &connection) {
    RequestPeer peer;
    peer.token = connection->peer().auditToken;
    std::weak_ptr<platform::ipc::Connection> weak = connection;
    peer.hasEntitlement = [weak](std::string_view name) {
        auto strong = weak.lock();
        return strong && strong->hasEntitlement(name);
    };
    // Captured by value, so connectionAlive can still be called after the connection object has
    // been destroyed.
    auto identity = connection->peer();
    peer.connectionAlive = [identity] { return !identity.hasEnded(); };
    return peer;
}

// A message without a string "function" is dropped with no log line and its reply stays as it
// came. Other requests are logged before any entitlement is tested, so refused ones show too.
// Branches that pass the peer on make no entitlement test here.
void consentd_handle_request(const RequestPeer &peer, const Value &message, Value &reply) {
    const Value *name = message.get("function");
    if (!name || !name->isString()) return;
    const std::string function = name->stringValue();
    cns_access_log().info("handling request from PID[%d](%d): %s", peer.token.pid, peer.token.uid,
                          logged_description(message));
    if (function == "CNSAccessRequest") {
        handle_CNSAccessRequest(peer, message, reply);
    } else if (function == "CNSAccessCopyInformation") {
        if (is_cns_manager(peer, function)) copy_information(message, reply);
    } else if (function == "CNSAccessCopyInformationForBundle") {
        if (is_cns_manager(peer, function)) copy_information_for_bundle(message, reply);
    } else if (function == "CNSAccessCopyBundleIdentifiersForService") {
        if (is_cns_manager(peer, function)) copy_bundle_identifiers(message, reply, true);
    } else if (function == "CNSAccessCopyBundleIdentifiersDisabledForService") {
        if (is_cns_manager(peer, function)) copy_bundle_identifiers(message, reply, false);
    } else if (function == "CNSAccessSetInternal") {
        handle_CNSAccessSetInternal(peer, message, reply);
    } else if (function == "CNSAccessSetOverride") {
        handle_CNSAccessSetOverride(peer, message, reply);
    } else if (function == "CNSAccessGetOverride") {
        get_override(message, reply);
    } else if (function == "CNSAccessResetInternal") {
        handle_CNSAccessResetInternal(peer, message, reply);
    } else if (function == "CNSAccessDeclarePolicy") {
        handle_CNSAccessDeclarePolicy(peer, message, reply);
    } else if (function == "CNSAccessSelectPolicyForExtensionWithIdentifier") {
        handle_CNSAccessSelectPolicyForExtensionWithIdentifier(peer, message, reply);
    } else if (function == "CNSAccessResetPoliciesExcept") {
        handle_CNSAccessResetPoliciesExcept(peer, message, reply);
    } else if (function == "CNSTestInternal") {
        if (is_cns_manager(peer, function)) test_internal(message, reply);
    } else {
        if (platform::ipc::RefusalLog::shared().admit(peer.token))
            cns_access_log().error("Ignoring unknown request (%s)", logged_description(message));
    }
}

// The reply is a local that is sent as soon as the handler returns, so a handler must have filled
// it by then and must not keep a reference to it.
void consentd_dispatch_request(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message) {
    Value reply = platform::ipc::createReply(message);
    if (reply.isNull()) {
        // A one-way message cannot be answered.
        if (connection->mayLogRefusal())
            cns_access_log().error("Ignoring a request that expects no reply (pid %d)", connection->peer().pid());
        // The request is not run at all, so a change sent as a one-way message has no effect.
        return;
    }
    consentd_handle_request(request_peer_of(connection), message, reply);
    connection->send(reply);
}

}  // namespace sys
