#include "system/consent/changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "system/consent/client.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"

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

}  // namespace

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
