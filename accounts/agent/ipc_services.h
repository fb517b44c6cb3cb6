#pragma once
// The agent's two services: the authentication service's and the password
// check's command dispatch, with each command's request keys, the operation
// it runs and its reply, and the status report.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kAuthenticationServiceName = "com.ovrin.coreservices.ovrinid.authentication";
inline constexpr const char *kPasswordCheckServiceName = "com.ovrin.coreservices.ovrinid.checkpassword";
// What a client must hold: one per service, and the stronger one for the
// commands that read or write the stored database itself or end the agent.
inline constexpr const char *kAuthenticationClientEntitlement = "com.ovrin.coreservices.ovrinid.authentication.client";
inline constexpr const char *kPasswordCheckClientEntitlement = "com.ovrin.coreservices.ovrinid.checkpassword.client";
inline constexpr const char *kAgentAdministrationEntitlement = "com.ovrin.coreservices.ovrinid.administration";

enum AgentCommand : int64_t {
    kInitializeConnection = 0x1,
    kSetPrefsItem = 0xFE,
    kDoNullRequest = 0xFF,
    kDoCreateSession = 0x100,
    kDoLogon = 0x110,
    kDoAddOvrinID = 0x120,
    kDoGetMyInfo = 0x130,
    kDoFind = 0x140,
    kDoFindCached = 0x141,
    kDoCopyOvrinIDs = 0x150,
    kDoForgetOvrinID = 0x160,
    kGetCertificate = 0x170,
    kAuthenticatePassword = 0x180,
    kUpdateLinkedIdentityProvisioning = 0x190,
    kSetBreadcrumb = 0x200,
    kGetBreadcrumb = 0x201,
    kGetPreferences = 0x500,
    kCheckAccount = 0x501,
    kGetStatus = 0x510,
    kTerminateServer = 0x9999,
};
// The command's name for the log, "?" for an unknown code.
const char *agentCommandName(int64_t command);

inline constexpr const char *kOvrinIDValidatedItemsRecordDataCertificateType =
    "OvrinIDValidatedItemsRecordDataCertificateType";
inline constexpr const char *kOvrinIDAuthenticationStatusTerminateServer = "OvrinIDAuthenticationStatusTerminateServer";

// Who sent a request.
struct AgentClient {
    pid_t pid = 0;
    std::function<bool(std::string_view entitlement)> hasEntitlement;
    // Whether a refusal of the client may be logged now; always, when unset.
    std::function<bool()> mayLogRefusal;
};

// What the process does once the reply is out.
enum class AfterReply { kNothing, kExitNow, kExitSoon };

// The reply to one request; none when there is none to send (a message that
// cannot be replied to, TerminateServer).
std::optional<platform::Value> handleAuthenticationNBXMessage(const platform::Value &message, const AgentClient &client,
                                                              AfterReply *after);
std::optional<platform::Value> handlePasswordCheckNBXMessage(const platform::Value &message, const AgentClient &client);

// The per-account statuses of the status report.
std::optional<platform::Value::Dictionary> copyAccountStatusesDictionary(const platform::Value::Dictionary *options);
// The stored preferences without password and token fields.
platform::Value::Dictionary copyStoredPreferencesWithoutCredentials();
// Cached find results matching the criteria (none are kept: searches are
// refused on this device).
platform::Value::Array copyCachedFindResults(const std::optional<platform::Value> &criteria);

}  // namespace accounts
