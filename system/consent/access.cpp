#include "system/consent/access.h"

#include <ctime>

#include "platform/codesign/task/task.h"
#include "platform/prefs/prefs.h"
#include "platform/sandbox/sandbox.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/service_table.h"

namespace sys {

using platform::Value;

namespace {

std::string string_of(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

bool array_contains(const Value &array, const std::string &text) {
    const Value::Array *items = array.asArray();
    if (!items) return false;
    for (const Value &item : *items)
        if (item.isString() && item.stringValue() == text) return true;
    return false;
}

bool write_allowed(const std::string &service, const Value &info, const Client &client, bool update_access) {
    return !db_transaction([&] {
        if (update_access &&
            db_statement(
                "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, csreq, "
                "policy_id) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6)",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, service);
                    db_bind_text(s, 2, client.client());
                    db_bind_int64(s, 3, client.client_type());
                    db_bind_int64(s, 4, 1);
                    db_bind_null(s, 5);
                    if (client.policy_id())
                        db_bind_int64(s, 6, *client.policy_id());
                    else
                        db_bind_null(s, 6);
                },
                nullptr, true))
            return true;
        if (info.contains(kServiceTrackAccessTimes) &&
            db_statement(
                "INSERT OR REPLACE INTO access_times (service, client, client_type, last_used_time, policy_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, service);
                    db_bind_text(s, 2, client.client());
                    db_bind_int64(s, 3, client.client_type());
                    db_bind_int64(s, 4, static_cast<int64_t>(std::time(nullptr)));
                    if (client.policy_id())
                        db_bind_int64(s, 5, *client.policy_id());
                    else
                        db_bind_null(s, 5);
                },
                nullptr, true))
            return true;
        return false;
    });
}

}  // namespace

bool issue_service_extension(const std::string &service, Value &reply) {
    const Value *info = service_info(service);
    if (!info || !info->contains(kServiceSandboxExtension)) return true;
    const std::string token = platform::sandbox::issueFileReadExtension("com.ovrin.cns." + service, "/");
    if (token.empty()) return false;
    reply.set("extension", token);
    return true;
}

void handle_CNSAccessRequest(const RequestPeer &peer, const Value &request, Value &reply) {
    cns_access_log().info("%s: incoming client: %d, for: %s", "handle_CNSAccessRequest", peer.token.pid,
                          string_of(request, "service"));
    do_CNSAccessRequest(peer, request, nullptr, reply, nullptr);
}

void do_CNSAccessRequest(const RequestPeer &peer, const Value &request, const std::shared_ptr<Client> &given,
                         Value &reply, bool * /*sync_sent: no sync controller on this device yet*/) {
    const std::string function = string_of(request, "function");
    // 1. Service.
    const std::string service = string_of(request, "service");
    const Value *info = service.empty() ? nullptr : service_info(service);
    if (!info) {
        cns_access_log().error("Refusing %s for invalid service: %s", function, service);
        return;
    }
    // 2. Audit token.
    platform::codesign::AuditToken token;
    token.uid = 0;
    token.pid = 0;
    if (!given) token = peer.token;
    pid_t pid = token.pid;
    // 3. Target token.
    if (const Value *target = request.get("target_token")) {
        if (token.uid != 0 && !info->contains(kServiceUnrestrictedCheckAuditToken) && !is_cns_manager(peer, function))
            return;
        const platform::Bytes *bytes = target->asData();
        auto parsed = bytes && bytes->size() == 32 ? platform::codesign::AuditToken::fromData(*bytes) : std::nullopt;
        if (!parsed) {
            cns_access_log().error("Refusing %s with oddly shaped audit token from PID[%d]", function, pid);
            return;
        }
        cns_access_log().notice("PID[%d] is checking access for target PID[%d]", pid, parsed->pid);
        token = *parsed;
        pid = token.pid;
    }
    // 4. Allow entitlement.
    std::shared_ptr<platform::codesign::Task> task;
    if (!given) {
        // Made from the token: none when its pid now names another process.
        task = platform::codesign::Task::createWithAuditToken(token);
        if (!task) return;
        if (array_contains(task->valueForEntitlement(kCNSAllowEntitlement), service)) {
            if (issue_service_extension(service, reply)) {
                cns_access_log().notice("Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow'",
                                        pid, service);
                reply.set("result", true);
            }
            return;
        }
    }
    // 5. Override.
    bool overridden = false;
    if (db_statement(
            "SELECT NULL FROM access_overrides WHERE service = ?1", [&](sqlite3_stmt *s) { db_bind_text(s, 1, service); },
            [&](sqlite3_stmt *) { overridden = true; }))
        return;
    // 6. Client.
    std::shared_ptr<Client> client = given;
    if (!client) {
        if (array_contains(task->valueForEntitlement(kCNSAllowOverridableEntitlement), service)) {
            if (overridden) {
                cns_access_log().notice(
                    "Restricted PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow.overridable'", pid,
                    service);
                reply.set("restricted", true);
            } else if (issue_service_extension(service, reply)) {
                cns_access_log().notice(
                    "Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.allow.overridable'", pid,
                    service);
                reply.set("result", true);
            }
            return;
        }
        client = Client::createWithAuditToken(token);
        if (!client) {
            cns_access_log().error("Refusing %s for service %s from invalid client with pid %d", function, service, pid);
            return;
        }
    }
    if (client->client().empty()) {
        cns_access_log().error("Refusing %s to %s for PID[%d] because we could not get the client string.", function,
                               service, pid);
        return;
    }
    // 7. Override flag.
    if (overridden) {
        cns_access_log().notice("Restricted PID[%d] access to %s", pid, service);
        reply.set("restricted", true);
        return;
    }
    // 8. Task entitlements.
    bool allowed = false, update_access = false;
    if (task) {
        if (array_contains(task->valueForEntitlement(kCNSSystemEntitlement), service)) {
            allowed = update_access = true;
            cns_access_log().notice("Granting PID[%d] access to %s via entitlement 'com.ovrin.private.cns.system'", pid,
                                    service);
        }
        const Value *operation = info->get(kServiceSandboxOperationForDelegation);
        if (operation && array_contains(task->valueForEntitlement(kCNSDelegatedServicesEntitlement), service)) {
            cns_access_log().info("Checking PID[%d] for delegated service: %s: operation: %s", pid, service,
                                  operation->stringValue());
            // No process is sandboxed on this platform.
            cns_access_log().info(
                "PID[%d] for delegated service: %s: operation: %s is not sandboxed... ignoring "
                "com.ovrin.cns.delegated-services entitlement",
                pid, service, operation->stringValue());
        }
    }
    // 9. The stored record and the rules after it.
    bool default_allow = info->contains(kServiceDefaultAllow);
    if (!default_allow) {
        if (const Value *list = info->get(kServiceDefaultAllowWhitelist); list && array_contains(*list, client->client())) {
            default_allow = true;
            cns_access_log().info("Client %s is in Default Allow list for service %s", client->client(), service);
        }
    }
    int64_t prompt_count = 0;
    if (db_statement(
            "SELECT allowed, prompt_count, csreq FROM access WHERE service = ?1 AND client = ?2 AND client_type = ?3",
            [&](sqlite3_stmt *s) {
                db_bind_text(s, 1, service);
                db_bind_text(s, 2, client->client());
                db_bind_int64(s, 3, client->client_type());
            },
            [&](sqlite3_stmt *s) {
                allowed = sqlite3_column_int64(s, 0) != 0;
                prompt_count = sqlite3_column_int64(s, 1);
            })) {
        cns_access_log().error("Query for current DB state returns error: %d", 1);
        return;
    }
    if (default_allow && prompt_count == 0) allowed = update_access = true;
    const bool preflight = request.get("preflight") && request.get("preflight")->boolValue();
    cns_access_log().info(
        "Handling access request: %s:%s, default_allow: %d, allowed: %d, prompt_count:%d, update_access: %d, "
        "preflight: %s",
        service, client->client(), default_allow, allowed, prompt_count, update_access, preflight ? "yes" : "no");
    if (allowed) {
        if (write_allowed(service, *info, *client, update_access) && issue_service_extension(service, reply))
            reply.set("result", true);
        return;
    }
    platform::prefs::synchronize(kHomedeckDomain);
    if (array_contains(platform::prefs::copyValue(kHomedeckDomain, kParentalControlsCapabilitiesKey), service)) {
        reply.set("restricted", true);
        cns_access_log().notice("%s is restricted by Parental Controls.", service);
        return;
    }
    if (prompt_count > 0) {
        cns_access_log().info("%s is denied.", service);
        return;
    }
    if (info->contains(kServiceDisableAlert)) {
        cns_access_log().notice("Service %s does not allow prompting; returning denied.", service);
        return;
    }
    if (preflight) {
        reply.set("preflight_unknown", true);
        return;
    }
    // The user has never been asked; asking comes with the consent prompt.
    cns_access_log().notice("Not prompting for access to %s from %s yet; returning denied.", service, client->path());
}

}  // namespace sys
