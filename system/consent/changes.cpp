#include "system/consent/changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/shell/app_states.h"
#include "system/consent/client.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_controller.h"

namespace sys {

namespace reg = platform::appregistry;
using platform::Value;

namespace {

bool client_is_gone(const std::string &client, int64_t client_type) {
    if (client_type == CLIENT_TYPE_EXECUTABLE_PATH) {
        struct stat st;
        return ::stat(client.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (client_type == CLIENT_TYPE_BUNDLE_IDENTIFIER) {
        platform::Error error;
        auto record = reg::applicationForBundleID(client, &error);
        // A registry that cannot be asked says nothing about the app.
        return !record && error.domain().empty();
    }
    return false;
}

std::string string_of(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// The known service a request names.
std::optional<std::string> known_service(const Value &message) {
    std::string service = string_of(message, "service");
    if (service.empty() || !service_info(service)) return std::nullopt;
    return service;
}

std::optional<std::string> uuid_text(const Value &value) {
    if (auto uuid = value.asUuid()) return uuid->string();
    return std::nullopt;
}

// The bundle identifier of the app sending a policy request (an
// extension's containing app); none when it may not.
std::optional<std::string> policy_sender(const RequestPeer &peer) {
    if (!has_policy_override_entitlement(peer)) return std::nullopt;
    auto client = Client::createWithAuditToken(peer.token);
    if (!client || !client->bundle()) return std::nullopt;
    std::string identifier = client->bundle()->bundleIdentifier();
    if (identifier.empty()) return std::nullopt;
    return identifier;
}

std::string plugin_version(const reg::ApplicationRecord &plugin) {
    auto folder = reg::resolveBundleFolder(plugin.bundleFolder);
    auto bundle = folder ? platform::bundle::Bundle::bundleWithPathUncached(*folder) : nullptr;
    const Value *version = bundle ? bundle->infoDictionary().get("CFBundleVersion") : nullptr;
    return version && version->isString() ? version->stringValue() : std::string();
}

}  // namespace

void terminate_client_for_service_change(const std::string &service, const std::string &client, int64_t client_type) {
    if (client_type != CLIENT_TYPE_BUNDLE_IDENTIFIER) return;
    const Value *info = service_info(service);
    if (info && info->contains(kServiceRevocable)) return;
    if (auto pid = platform::shell::pidForApplication(client)) {
        const std::string reason = platform::format("Access to service %s changed.", service);
        if (platform::shell::terminateWithReason(*pid, kConsentTerminationNamespace, 0, reason,
                                                 kConsentTerminationFlags) != 0) {
            const int error = errno;
            cns_access_log().error("Unable to terminate_with_reason() %s[%d]: %d (%s) for service %s", client, *pid,
                                   error, std::strerror(error), service);
        } else {
            cns_access_log().notice("Terminating %s[%d] because access to the %s service changed.", client, *pid,
                                    service);
        }
    }
    for (const auto &plugin : reg::pluginsOfApplication(client)) {
        const std::string identifier = plugin.bundleID;
        platform::shell::removeExternalService(
            identifier, plugin_version(plugin), platform::dispatch::Queue::global(),
            [identifier, client, service](int64_t error) {
                if (error == 0)
                    cns_access_log().notice("Terminating plugin %s of %s because access to the %s service changed.",
                                            identifier, client, service);
                else if (error != ESRCH)
                    cns_access_log().error("Unable to kill %s (%d)", identifier, static_cast<int>(error));
            });
    }
}

bool reset_access(const std::string &service, const std::string &client, int64_t client_type) {
    const bool all_services = service == kCNSServiceAll;
    const bool all_clients = client == kCNSClientAll;
    struct Row {
        std::string service, client;
        int64_t type;
    };
    std::vector<Row> rows;
    const char *select = all_services && all_clients ? "SELECT service, client, client_type FROM access"
                         : all_services ? "SELECT service FROM access WHERE client = ?2 AND client_type = ?3"
                         : all_clients  ? "SELECT client, client_type FROM access WHERE service = ?1"
                                        : "SELECT NULL FROM access WHERE service = ?1 AND client = ?2 AND client_type = ?3";
    auto bind = [&](sqlite3_stmt *s) {
        if (!all_services) db_bind_text(s, 1, service);
        if (!all_clients) {
            db_bind_text(s, 2, client);
            db_bind_int64(s, 3, client_type);
        }
    };
    bool failed = db_statement(select, bind, [&](sqlite3_stmt *s) {
        if (all_services && all_clients)
            rows.push_back({db_column_text(s, 0), db_column_text(s, 1), sqlite3_column_int64(s, 2)});
        else if (all_services)
            rows.push_back({db_column_text(s, 0), client, client_type});
        else if (all_clients)
            rows.push_back({service, db_column_text(s, 0), sqlite3_column_int64(s, 1)});
        else
            rows.push_back({service, client, client_type});
    });
    // Ended before their rows go.
    for (const Row &row : rows) terminate_client_for_service_change(row.service, row.client, row.type);
    const char *where = all_services && all_clients ? ""
                        : all_services ? " WHERE client = ?2 AND client_type = ?3"
                        : all_clients  ? " WHERE service = ?1"
                                       : " WHERE service = ?1 AND client = ?2 AND client_type = ?3";
    const bool deletion_failed = db_transaction([&] {
        for (const char *table : {"access", "access_times"}) {
            const std::string sql = std::string("DELETE FROM ") + table + where;
            if (db_statement(sql.c_str(), bind, nullptr, true)) return true;
        }
        return false;
    });
    failed = failed || deletion_failed;
    if (!failed) {
        db_statement("VACUUM");
        cns_access_log().debug("VACUUM after DELETE of (%s : %s)", service, client);
    }
    post_access_changed();
    return failed;
}

bool set_service_override(const std::string &service, bool override_) {
    const bool failed = db_statement(override_ ? "INSERT OR IGNORE INTO access_overrides (service) VALUES (?1)"
                                               : "DELETE FROM access_overrides WHERE service = ?1",
                                     [&](sqlite3_stmt *s) { db_bind_text(s, 1, service); });
    if (!failed) post_access_changed();
    return failed;
}

void handle_CNSAccessSetInternal(const RequestPeer &peer, const Value &request, Value &reply) {
    if (!is_cns_manager(peer, "CNSAccessSetInternal")) return;
    auto service = known_service(request);
    if (!service) return;
    auto client = Client::createWithMessage(request);
    if (!client || client->client().empty()) return;
    const Value *granted = request.get("granted");
    if (!granted || !granted->isBool()) return;
    const bool failed = db_statement(
        "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, csreq, policy_id) "
        "VALUES (?1, ?2, ?3, ?4, 1, NULL, NULL)",
        [&](sqlite3_stmt *s) {
            db_bind_text(s, 1, *service);
            db_bind_text(s, 2, client->client());
            db_bind_int64(s, 3, client->client_type());
            db_bind_int64(s, 4, granted->boolValue() ? 1 : 0);
        });
    if (failed) return;
    post_access_changed();
    auto controller = CNSDSyncController::sharedSyncController();
    if (controller && controller->isSyncingEnabled()) {
        controller->syncAccessUpdateForServiceIdentifier(
            *service, client->client(), static_cast<int32_t>(client->client_type()),
            granted->boolValue() ? kCNSDSyncAccessStatusAllow : kCNSDSyncAccessStatusDeny, kCNSDSyncUpdateTypeUpdate);
    }
    terminate_client_for_service_change(*service, client->client(), client->client_type());
    reply.set("result", true);
}

void handle_CNSAccessSetOverride(const RequestPeer &peer, const Value &request, Value &reply) {
    if (!is_cns_manager(peer, "CNSAccessSetOverride")) return;
    auto service = known_service(request);
    const Value *override_ = request.get("override");
    if (!service || !override_ || !override_->isBool()) return;
    if (!set_service_override(*service, override_->boolValue())) reply.set("result", true);
}

void handle_CNSAccessResetInternal(const RequestPeer &peer, const Value &request, Value &reply) {
    const Value *name = request.get("service");
    if (!name) {
        cns_sync_log().error("Missing service value for message: %s", request.description());
        return;
    }
    if (!name->isString()) {
        cns_sync_log().error("Allocation for serviceName failed for message: %s", request.description());
        return;
    }
    const std::string service = name->stringValue();
    if (service != kCNSServiceAll && !service_info(service)) return;
    std::shared_ptr<Client> client;
    if (request.get("client") || request.get("target_token")) {
        client = Client::createWithMessage(request);
        if (!client || client->client().empty()) return;
    }
    if (!is_cns_manager(peer, "CNSAccessResetInternal")) return;
    if (!reset_access(service, client ? client->client() : std::string(kCNSClientAll),
                      client ? client->client_type() : 0))
        reply.set("result", true);
}

void handle_CNSAccessDeclarePolicy(const RequestPeer &peer, const Value &request, Value &reply) {
    auto sender = policy_sender(peer);
    const Value *policy = request.get("policy");
    const Value *display = request.get("display");
    auto uuid = policy ? uuid_text(*policy) : std::nullopt;
    if (!sender || !uuid || !display || !display->isString()) return;
    // Declared again, a policy keeps its id: a replaced row would take its
    // extensions' records with it.
    const bool failed = db_statement(
        "INSERT INTO policies (bundle_id, uuid, display) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (bundle_id, uuid) DO UPDATE SET display = excluded.display",
        [&](sqlite3_stmt *s) {
            db_bind_text(s, 1, *sender);
            db_bind_text(s, 2, *uuid);
            db_bind_text(s, 3, display->stringValue());
        });
    if (!failed) reply.set("result", true);
}

void handle_CNSAccessSelectPolicyForExtensionWithIdentifier(const RequestPeer &peer, const Value &request,
                                                            Value &reply) {
    auto sender = policy_sender(peer);
    const Value *policy = request.get("policy");
    const Value *extension = request.get("bundle_id");
    auto uuid = policy ? uuid_text(*policy) : std::nullopt;
    if (!sender || !uuid || !extension || !extension->isString()) return;
    bool found = false;
    const bool failed = db_transaction([&] {
        std::optional<int64_t> id;
        if (db_statement(
                "SELECT id FROM policies WHERE bundle_id = ?1 AND uuid = ?2",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, *sender);
                    db_bind_text(s, 2, *uuid);
                },
                [&](sqlite3_stmt *s) { id = sqlite3_column_int64(s, 0); }, true))
            return true;
        if (!id) return false;
        found = true;
        return db_statement(
            "INSERT OR REPLACE INTO active_policy (client, client_type, policy_id) VALUES (?1, 0, ?2)",
            [&](sqlite3_stmt *s) {
                db_bind_text(s, 1, extension->stringValue());
                db_bind_int64(s, 2, *id);
            },
            nullptr, true);
    });
    if (!failed) reply.set("result", found);
}

void handle_CNSAccessResetPoliciesExcept(const RequestPeer &peer, const Value &request, Value &reply) {
    auto sender = policy_sender(peer);
    const Value *exceptions = request.get("exceptions");
    if (!sender || !exceptions || !exceptions->asArray()) return;
    const bool failed = db_transaction([&] {
        bool body_failed = db_statement("CREATE TEMP TABLE _exceptions (uuid TEXT NOT NULL)", nullptr, nullptr, true);
        if (!body_failed) {
            for (const Value &element : *exceptions->asArray()) {
                auto uuid = uuid_text(element);
                if (!uuid) break;
                if (db_statement(
                        "INSERT INTO _exceptions (uuid) VALUES (?1)", [&](sqlite3_stmt *s) { db_bind_text(s, 1, *uuid); },
                        nullptr, true))
                    break;
            }
            // Cascades take the policies' active rows and records.
            body_failed = db_statement(
                "DELETE FROM policies WHERE bundle_id = ?1 AND uuid NOT IN (SELECT uuid FROM _exceptions)",
                [&](sqlite3_stmt *s) { db_bind_text(s, 1, *sender); }, nullptr, true);
        }
        const bool dropped = !db_statement("DROP TABLE IF EXISTS _exceptions", nullptr, nullptr, true);
        return body_failed || !dropped;
    });
    post_access_changed();
    if (!failed) reply.set("result", true);
}

void prune_client_if_gone(const std::string &client, int64_t client_type) {
    if (!client_is_gone(client, client_type)) return;
    cns_access_log().info("Pruning entry for %s", client);
    auto bind = [&](sqlite3_stmt *s) {
        db_bind_text(s, 1, client);
        db_bind_int64(s, 2, client_type);
    };
    db_statement("DELETE FROM access WHERE client = ?1 AND client_type = ?2", bind, nullptr, true);
    db_statement("DELETE FROM access_times WHERE client = ?1 AND client_type = ?2", bind, nullptr, true);
    post_access_changed();
}

void prune_database() {
    // The pairs are read whole before any of them goes: deleting rows of the
    // table a statement is stepping through would skip some.
    std::vector<std::pair<std::string, int64_t>> clients;
    db_statement("SELECT DISTINCT client, client_type FROM access", nullptr,
                 [&](sqlite3_stmt *s) { clients.emplace_back(db_column_text(s, 0), sqlite3_column_int64(s, 1)); });
    db_queue()->sync([&] {
        for (const auto &[client, type] : clients) prune_client_if_gone(client, type);
    });
}

}  // namespace sys
