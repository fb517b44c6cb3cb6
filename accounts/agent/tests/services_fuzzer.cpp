// Requests to both services, as property lists of any shape: the first byte
// picks the service and which entitlements the client holds, the rest is the
// request. The database lives in memory; every server the requests reach is
// a loopback one that answers nothing, so nothing leaves the machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/ipc_services.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/tests/fuzz_support.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"

namespace {

using platform::Value;

corvel::testing::HttpTestServer *gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    accounts_fuzzing::useTemporaryRoot("signin-services-fuzz");
    // No notification broker or relay is started for the posts.
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    accounts::__OvrinIDDBSetPersistent(false);
    accounts::__OvrinIDSetPersistentKeys(false);
    accounts::__OvrinIDDBAddAccount(std::string("fuzz@example.com"), std::string("qv1"));
    gServer = new corvel::testing::HttpTestServer();  // lives until the process ends
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    auto parsed = platform::plist::parse(platform::Bytes(data + 1, data + size));
    if (!parsed || !parsed->isDictionary()) return 0;
    Value message = *parsed;
    // Answerable, and every server call goes to the loopback server.
    platform::Bytes context(16, 0);
    context[8] = 1;
    message.set(platform::ipc::kReplyContextKey, Value(context));
    Value::Dictionary options;
    if (const Value *given = message.get("options"); given && given->isDictionary()) options = *given->asDictionary();
    // The loopback server is the agent's own setting: a caller's options may
    // name only addresses on the trusted domain.
    options.erase("ServerURL");
    accounts::__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("ServerURL"), Value(gServer->url("/none")));
    options["DoNotUseHXToken"] = Value(true);
    message.set("options", Value(std::move(options)));

    const uint8_t rights = data[0];
    accounts::AgentClient client{0, [rights](std::string_view entitlement) {
                                     if (entitlement == accounts::kAgentAdministrationEntitlement) return (rights & 2) != 0;
                                     return (rights & 4) != 0;
                                 },
                                 {}};
    if (rights & 1) {
        (void)accounts::handlePasswordCheckNBXMessage(message, client);
    } else {
        accounts::AfterReply after;
        (void)accounts::handleAuthenticationNBXMessage(message, client, &after);
    }
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
    return 0;
}
