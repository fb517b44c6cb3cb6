#pragma once
// Client: the identity under which consent is recorded. A process is known
// by its audit token; its identifier comes from its code signature and must
// be the CFBundleIdentifier of the bundle the app registry holds it in. An
// app extension is recorded under its containing app, or under the policy
// its host declared for it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appregistry/bundle_folder.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/audit_token.h"
#include "platform/value/value.h"

namespace sys {

enum : int32_t {
    CLIENT_TYPE_BUNDLE_IDENTIFIER = 0,
    CLIENT_TYPE_EXECUTABLE_PATH = 1,
    CLIENT_TYPE_POLICY = 2,
};

// Keys of a plug-in's information, as the app registry gives it.
using platform::appregistry::kPluginContainingAppIdentifierKey;
using platform::appregistry::kPluginContainingAppPathKey;
using platform::appregistry::kPluginIdentifierKey;
using platform::appregistry::kPluginPathKey;

class Client {
  public:
    // The process behind the pid now; none when it cannot be a client.
    static std::shared_ptr<Client> createWithPid(pid_t pid);
    // The process the token names; none also when the pid names another
    // process by the time it has been looked at.
    static std::shared_ptr<Client> createWithAuditToken(const platform::codesign::AuditToken &token);
    // A management request's "target_token", or its "client_type" and "client".
    static std::shared_ptr<Client> createWithMessage(const platform::Value &request);
    static std::shared_ptr<Client> createWithBundleIdentifierIsBDK2Proxy(const std::string &identifier, bool flag);

    int32_t client_type() const { return client_type_; }
    const std::string &client() const { return client_; }
    const std::optional<int64_t> &policy_id() const { return policy_id_; }
    bool is_bdk2_proxy() const { return is_bdk2_proxy_; }
    const std::string &path() const { return path_; }
    const std::shared_ptr<platform::bundle::Bundle> &bundle() const { return bundle_; }
    pid_t pid() const { return pid_; }
    const std::optional<platform::codesign::AuditToken> &audit_token() const { return token_; }
    const std::optional<platform::Value> &plugin() const { return plugin_; }
    // The name shown in prompts; none for clients that must not be prompted for.
    std::optional<std::string> displayName() const;
    std::string description() const;

    Client() = default;

  private:
    int32_t client_type_ = CLIENT_TYPE_BUNDLE_IDENTIFIER;
    std::string client_;
    std::optional<int64_t> policy_id_;
    bool is_bdk2_proxy_ = false;
    std::string path_;
    std::shared_ptr<platform::bundle::Bundle> bundle_;
    pid_t pid_ = 0;
    std::optional<platform::codesign::AuditToken> token_;
    std::optional<platform::Value> plugin_;
    std::function<std::optional<std::string>()> display_name_;
};

struct ActivePolicy {
    std::optional<int64_t> policy_id;
    std::string client;   // identifier ":" uuid
    std::string display;
};
// The policy the identifier's host declared active for it.
std::optional<ActivePolicy> lookup_active_policy(const std::string &identifier);

std::shared_ptr<platform::bundle::Bundle> bundle_for_identifier(const std::string &identifier);

// The SDK the client's executable was built against.
bool client_sdk_version(const Client &client, uint32_t &version);

}  // namespace sys
