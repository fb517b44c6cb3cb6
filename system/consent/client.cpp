#include "system/consent/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/codesign/code_identity.h"
#include "system/consent/client_sdk.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"

namespace sys {

namespace reg = platform::appregistry;
using platform::Value;

namespace {

std::optional<std::string> display_name_of_installed(const std::string &identifier) {
    auto record = reg::applicationForBundleID(identifier);
    if (!record || record->displayName.empty()) return std::nullopt;
    return record->displayName;
}

std::shared_ptr<platform::bundle::Bundle> bundle_at_folder(const std::string &deviceFolder) {
    if (deviceFolder.empty()) return nullptr;
    auto folder = reg::resolveBundleFolder(deviceFolder);
    if (!folder) return nullptr;
    return platform::bundle::Bundle::bundleWithPathUncached(*folder);
}

std::optional<std::string> executable_path_of(pid_t pid, int &error) {
    char buffer[1024];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length < 1) {
        error = length < 0 ? errno : ENOENT;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(length));
}

std::string string_of(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

std::optional<ActivePolicy> lookup_active_policy(const std::string &identifier) {
    std::optional<ActivePolicy> out;
    db_statement(
        "SELECT policies.id, policies.uuid, policies.display FROM policies JOIN active_policy ON policies.id = "
        "active_policy.policy_id WHERE active_policy.client_type = 0 AND active_policy.client = ?1",
        [&](sqlite3_stmt *s) { db_bind_text(s, 1, identifier); },
        [&](sqlite3_stmt *s) {
            ActivePolicy policy;
            if (sqlite3_column_type(s, 0) != SQLITE_NULL) policy.policy_id = sqlite3_column_int64(s, 0);
            policy.client = identifier + ":" + db_column_text(s, 1);
            policy.display = db_column_text(s, 2);
            out = std::move(policy);
        });
    return out;
}

std::shared_ptr<platform::bundle::Bundle> bundle_for_identifier(const std::string &identifier) {
    auto record = reg::applicationForBundleID(identifier);
    if (!record) {
        cns_access_log().error("failed to find app for bundle ID \"%s\"", identifier);
        return nullptr;
    }
    cns_access_log().notice("found app for bundle ID \"%s\": %@", identifier, *record);
    return bundle_at_folder(record->bundleFolder);
}

std::shared_ptr<Client> Client::createWithPid(pid_t pid) {
    auto token = platform::codesign::AuditToken::ofProcess(pid);
    if (!token) {
        cns_access_log().error("Refusing client without path (pid %d): (#%d) %s", pid, ESRCH, std::strerror(ESRCH));
        return nullptr;
    }
    return createWithAuditToken(*token);
}

std::shared_ptr<Client> Client::createWithAuditToken(const platform::codesign::AuditToken &token) {
    const pid_t pid = token.pid;
    int error = 0;
    auto path = executable_path_of(pid, error);
    if (!path) {
        cns_access_log().error("Refusing client without path (pid %d): (#%d) %s", pid, error, std::strerror(error));
        return nullptr;
    }
    auto client = std::make_shared<Client>();
    client->path_ = *path;
    client->pid_ = pid;
    client->token_ = token;

    // Who the code says it is; the bundle it sits in must agree.
    const auto identity = platform::codesign::codeIdentityOfExecutable(*path);
    auto record = reg::recordForExecutable(*path);
    if (record) client->plugin_ = reg::pluginInformationOfRecord(*record);

    std::string own_identifier;  // the CFBundleIdentifier of the executable's own bundle
    if (client->plugin_ && client->plugin_->get(kPluginContainingAppIdentifierKey)) {
        const Value &plugin = *client->plugin_;
        client->client_ = string_of(plugin, kPluginContainingAppIdentifierKey);
        const std::string app_path = string_of(plugin, kPluginContainingAppPathKey);
        client->bundle_ = app_path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPathUncached(app_path);
        if (!client->bundle_) {
            cns_access_log().error("Refusing extension without containing app bundle (%s)", *path);
            return nullptr;
        }
        const std::string plugin_path = string_of(plugin, kPluginPathKey);
        auto plugin_bundle = plugin_path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPathUncached(plugin_path);
        own_identifier = plugin_bundle ? plugin_bundle->bundleIdentifier() : std::string();
        const std::string plugin_identifier = string_of(plugin, kPluginIdentifierKey);
        if (own_identifier.empty() || own_identifier != plugin_identifier) own_identifier.clear();
        if (auto policy = lookup_active_policy(plugin_identifier)) {
            client->client_type_ = CLIENT_TYPE_POLICY;
            client->client_ = policy->client;
            client->policy_id_ = policy->policy_id;
            client->display_name_ = [display = policy->display]() -> std::optional<std::string> { return display; };
        } else {
            client->client_type_ = CLIENT_TYPE_BUNDLE_IDENTIFIER;
            client->display_name_ = [id = client->client_]() { return display_name_of_installed(id); };
        }
    } else {
        client->bundle_ = record ? bundle_at_folder(record->bundleFolder) : nullptr;
        own_identifier = client->bundle_ ? client->bundle_->bundleIdentifier() : std::string();
        if (own_identifier.empty()) {
            cns_access_log().error("Refusing client without bundle identifier (%s)", *path);
            return nullptr;
        }
        client->client_ = own_identifier;
        if (auto policy = lookup_active_policy(own_identifier)) {
            client->client_type_ = CLIENT_TYPE_POLICY;
            client->client_ = policy->client;
            client->policy_id_ = policy->policy_id;
            client->display_name_ = [display = policy->display]() -> std::optional<std::string> { return display; };
        } else {
            client->client_type_ = CLIENT_TYPE_BUNDLE_IDENTIFIER;
            client->display_name_ = [id = own_identifier]() { return display_name_of_installed(id); };
        }
    }
    if (!identity.isValidlySigned() || identity.identifier != own_identifier) {
        cns_access_log().error("Refusing client whose signature does not name its bundle (%s, signed \"%s\")", *path,
                               identity.isValidlySigned() ? identity.identifier : std::string("(unsigned)"));
        return nullptr;
    }
    // Everything above was read by pid: it counts only if the pid still
    // names the process that sent the request.
    if (!token.isCurrent()) {
        cns_access_log().error("Refusing client whose process changed (pid %d)", pid);
        return nullptr;
    }
    return client;
}

std::shared_ptr<Client> Client::createWithMessage(const Value &request) {
    if (const Value *target = request.get("target_token"); target && target->asData() && target->asData()->size() == 32) {
        auto token = platform::codesign::AuditToken::fromData(*target->asData());
        if (!token) return nullptr;
        return createWithAuditToken(*token);
    }
    const std::string type = string_of(request, "client_type");
    const std::string name = string_of(request, "client");
    auto client = std::make_shared<Client>();
    if (!request.get("client_type") || !request.get("client") || type.empty() || name.empty()) return client;
    if (type == "bundle") {
        client->client_type_ = CLIENT_TYPE_BUNDLE_IDENTIFIER;
        client->client_ = name;
        client->bundle_ = bundle_for_identifier(name);
        if (client->bundle_) client->path_ = client->bundle_->executablePath();
        return client;
    }
    if (type == "path") {
        client->client_type_ = CLIENT_TYPE_EXECUTABLE_PATH;
        client->client_ = name;
        client->path_ = name;
        return client;
    }
    return nullptr;
}

std::shared_ptr<Client> Client::createWithBundleIdentifierIsBDK2Proxy(const std::string &identifier, bool flag) {
    auto client = std::make_shared<Client>();
    client->client_ = identifier;
    client->client_type_ = CLIENT_TYPE_BUNDLE_IDENTIFIER;
    client->is_bdk2_proxy_ = flag;
    client->bundle_ = bundle_for_identifier(identifier);
    if (client->bundle_) client->path_ = client->bundle_->executablePath();
    client->display_name_ = [identifier]() { return display_name_of_installed(identifier); };
    return client;
}

std::optional<std::string> Client::displayName() const {
    if (!display_name_) return std::nullopt;
    return display_name_();
}

std::string Client::description() const {
    return platform::format("<Client %s type %d pid %d>", client_, client_type_, pid_);
}

bool client_sdk_version(const Client &client, uint32_t &version) {
    // A running executable here is one file, never a slice of a fat one,
    // so its header is at offset 0.
    return client_sdk_version_of_file(client.path(), 0, client.pid(), version);
}

}  // namespace sys
