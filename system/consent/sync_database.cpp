#include "system/consent/sync_database.h"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/appregistry/bundle_folder.h"
#include "system/consent/changes.h"
#include "system/consent/client.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_controller.h"

namespace sys {

using platform::Value;

namespace {

std::mutex g_versionMutex;
std::optional<int32_t> g_version;

// Whether the phone may change this client's record of this service.
bool phone_may_change(const std::string &service, const std::string &client, bool reset) {
    const bool known = reset && service == kCNSServiceAll ? true : service_info(service) != nullptr;
    if (!known) {
        cns_sync_log().error("Dropping a change from the phone for service %s, which is not ours", service);
        return false;
    }
    if (reset && client == kCNSClientAll) return true;
    if (!installed_wrist_apps().count(client)) {
        cns_sync_log().error("Dropping a change from the phone for %s, which is no installed wrist app", client);
        return false;
    }
    return true;
}

}  // namespace

namespace {
thread_local bool t_batchOpen = false;
thread_local std::optional<std::set<std::string>> t_batchApps;
}  // namespace

WristAppsOfBatch::WristAppsOfBatch() : outer_(!t_batchOpen) { t_batchOpen = true; }

WristAppsOfBatch::~WristAppsOfBatch() {
    if (!outer_) return;
    t_batchOpen = false;
    t_batchApps.reset();
}

std::set<std::string> installed_wrist_apps() {
    if (t_batchOpen && t_batchApps) return *t_batchApps;
    std::set<std::string> apps;
    platform::Error error;
    auto plugins = platform::appregistry::discoverPlugins(
        Value::Dictionary{{platform::appregistry::kPluginExtensionPointNameKey, Value(kBandkitExtensionPoint)}}, &error);
    if (!error.domain().empty())
        cns_sync_log().error("%s: Discovery of plugins fails: %s", "installed_wrist_apps", error.localizedDescription());
    for (const Value &attributes : plugins) {
        const Value *app = attributes.get(kBandkitAppBundleIdentifierKey);
        if (!app || !app->isString()) continue;
        apps.insert(app->stringValue());
    }
    if (t_batchOpen) t_batchApps = apps;
    return apps;
}

bool apply_sync_reset_access(const CNSDSyncUpdateAccessAction &action) {
    cns_sync_log().debug("Handling sync change for Reset Access: %s", action.description());
    const std::string service = action.serviceIdentifier();
    const std::string client = action.clientIdentifierForCurrentPlatform();
    if (!phone_may_change(service, client, true)) return true;
    bool failed = false;
    if (client == kCNSClientAll) {
        // Every client the phone is master of: the wrist apps, not the device's own.
        for (const std::string &app : installed_wrist_apps()) failed = reset_access(service, app, 0) || failed;
    } else {
        failed = reset_access(service, client, action.clientType());
    }
    if (failed) cns_sync_log().error("Failed: Reset Access: %s", action.description());
    return failed;
}

void consentd_sync_do_update_from_RequestAccessAction(const CNSDSyncUpdateAccessAction &action, bool killClient) {
    constexpr const char *kName = "consentd_sync_do_update_from_RequestAccessAction";
    if (action.clientType() != CLIENT_TYPE_BUNDLE_IDENTIFIER) {
        cns_access_log().error("%s an invalid client type: %d", kName, action.clientType());
        return;
    }
    const std::string client = action.clientIdentifierForCurrentPlatform();
    if (client.empty()) {
        cns_access_log().error(
            "Unable to process sync update from request action because the client identifier is nil: %s",
            action.description());
        return;
    }
    const std::string service = action.serviceIdentifier();
    const uint32_t status = action.updateAccessActionStatus();
    if (status == kCNSDSyncAccessStatusError) return;
    if (status == kCNSDSyncAccessStatusReset) {
        apply_sync_reset_access(action);
        return;
    }
    if (!phone_may_change(service, client, false)) return;
    bool allowed = false;
    if (status == kCNSDSyncAccessStatusAllow || status == kCNSDSyncAccessStatusDeny) {
        std::optional<bool> stored;
        if (db_statement(
                "SELECT allowed FROM access WHERE service = ?1 AND client = ?2 AND client_type = ?3",
                [&](sqlite3_stmt *s) {
                    db_bind_text(s, 1, service);
                    db_bind_text(s, 2, client);
                    db_bind_int64(s, 3, action.clientType());
                },
                [&](sqlite3_stmt *s) { stored = sqlite3_column_int64(s, 0) != 0; }))
            return;
        const bool allow = status == kCNSDSyncAccessStatusAllow;
        cns_access_log().notice(
            "Handling sync update access action: %s access value: %s for (%s, %s): existing value: %s",
            stored ? "replacing" : "inserting new", allow ? "Allowed" : "Denied", service, client,
            !stored ? "None" : *stored ? "Allowed" : "Denied");
        if (stored) {
            if (allow != *stored) {
                cns_sync_log().notice(
                    "Forcing reset because existing access status conflicts with incomming status; resetting us and "
                    "our peer.");
                apply_sync_reset_access(action);
                if (auto controller = CNSDSyncController::sharedSyncController()) {
                    controller->syncAccessUpdateForServiceIdentifier(service, client, action.clientType(),
                                                                     kCNSDSyncAccessStatusReset,
                                                                     kCNSDSyncUpdateTypeDeletion);
                }
                return;
            }
            cns_sync_log().debug("%s: incomming access state matches local state.", kName);
            return;
        }
        allowed = allow;
    } else {
        // master_set_allow; master_set_deny and anything above it.
        allowed = status == kCNSDSyncAccessStatusMasterSetAllow;
        cns_sync_log().debug("setting access value to %s due to CNSDSyncMasterSetAccessAction",
                             allowed ? "Allowed" : "Denied");
    }
    db_statement(
        "INSERT OR REPLACE INTO access (service, client, client_type, allowed, prompt_count, csreq, policy_id) "
        "VALUES (?1, ?2, ?3, ?4, 1, NULL, NULL)",
        [&](sqlite3_stmt *s) {
            if (killClient) terminate_client_for_service_change(service, client, action.clientType());
            db_bind_text(s, 1, service);
            db_bind_text(s, 2, client);
            db_bind_int64(s, 3, action.clientType());
            db_bind_int64(s, 4, allowed ? 1 : 0);
        });
}

void consentd_slave_sync_update_from_OverrideAccessAction(const CNSDSyncOverrideAccessAction &action,
                                                          int32_t updateType) {
    const bool override_ = updateType == kCNSDSyncUpdateTypeAddition || updateType == kCNSDSyncUpdateTypeUpdate;
    const std::string service = action.serviceIdentifier();
    cns_sync_log().debug("%s: service: %s, override: %s", "consentd_slave_sync_update_from_OverrideAccessAction",
                         service, override_ ? "Yes" : "Delete from table");
    if (!service_info(service)) {
        cns_sync_log().error("Dropping a change from the phone for service %s, which is not ours", service);
        return;
    }
    set_service_override(service, override_);
}

void consentd_slave_sync_delete_all_synced_state() {
    constexpr const char *kName = "consentd_slave_sync_delete_all_synced_state";
    for (const char *service : kSyncedOverrideServices) {
        cns_sync_log().debug("%s: deleting %s from access_overrides.", kName, service);
        db_statement("DELETE FROM access_overrides WHERE service = ?1",
                     [&](sqlite3_stmt *s) { db_bind_text(s, 1, service); });
    }
    const std::set<std::string> wrist_apps = installed_wrist_apps();
    for (const std::string &app : wrist_apps)
        cns_sync_log().debug("%s: Found installed Bandkit App (with plugins): %s", kName, app);
    std::set<std::string> clients;
    db_statement("SELECT client, client_type FROM access", nullptr, [&](sqlite3_stmt *s) {
        const std::string client = db_column_text(s, 0);
        const int64_t type = sqlite3_column_int64(s, 1);
        if (type == CLIENT_TYPE_BUNDLE_IDENTIFIER) {
            cns_sync_log().debug("%s: current client: %s", kName, client);
            clients.insert(client);
        } else if (type == CLIENT_TYPE_EXECUTABLE_PATH) {
            cns_sync_log().error("%s: unsupported CLIENT_TYPE_EXECUTABLE_PATH for client: %s", kName, client);
        } else {
            cns_sync_log().error("%s: unsupported client type %d for client: %s", kName, static_cast<int>(type), client);
        }
    });
    for (const std::string &client : clients) {
        if (!wrist_apps.count(client)) continue;
        cns_sync_log().debug("%s: deleting state for client: %s", kName, client);
        db_transaction([&] {
            for (const char *sql : {"DELETE FROM access WHERE client = ?1 AND client_type = 0",
                                    "DELETE FROM access_times WHERE client = ?1 AND client_type = 0"})
                if (db_statement(sql, [&](sqlite3_stmt *s) { db_bind_text(s, 1, client); }, nullptr, true)) return true;
            return false;
        });
    }
}

int32_t consentd_sync_get_version() {
    std::lock_guard lock(g_versionMutex);
    if (g_version) return *g_version;
    int32_t version = 0;
    if (db_statement("SELECT value FROM admin WHERE key = 'sync_version'", nullptr,
                     [&](sqlite3_stmt *s) { version = static_cast<int32_t>(sqlite3_column_int64(s, 0)); })) {
        cns_sync_log().error("%s: database access error when getting sync_version: %d", "consentd_sync_get_version", 1);
        version = 0;
    }
    g_version = version;
    return version;
}

void consentd_sync_forget_version_for_testing() {
    std::lock_guard lock(g_versionMutex);
    g_version.reset();
}

}  // namespace sys
