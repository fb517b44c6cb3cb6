#pragma once
// A fresh database and session cache, and the loopback account server over
// TLS whose address the requests name, for the agent's server tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/server_session.h"
#include "accounts/agent/validated_items.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace accounts::testing {

using corvel::testing::XmlRpcAccountServer;
using corvel::testing::XmlRpcReply;
using platform::Value;

inline constexpr const char *kName = "someone@example.com";

class AccountServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        namespace authorities = platform::trust::testing;
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        server = std::make_unique<XmlRpcAccountServer>(
            authorities::readText(authorities::authorityFile(serverAuthority(), "-chain.pem")),
            authorities::readText(authorities::authorityFile(serverAuthority(), ".key.pem")));
        ASSERT_TRUE(server->listening());
        platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kOvrinIDTrustedServerDomainKey, Value("127.0.0.1"));
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        __OvrinIDDBLoadOnce();
        OvrinIDSessionResetForTesting();
        removeMyInfoCacheEntry(std::nullopt);
        resetTokenThrottle(std::nullopt);
        __OvrinIDDBRemoveValidatedItemsForTesting();
        options = {{kOvrinIDDBServerURLKey, Value(server->url())}, {kOvrinIDOptionDoNotUseHXToken, Value(true)}};
    }
    void TearDown() override {
        OvrinIDSessionResetForTesting();
        // Sessions die on their queue: let those queues finish first.
        copyAccountSessionQueue(kName)->sync([] {});
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        server.reset();
        platform::log::setStderrEnabled(true);
    }
    virtual const char *serverAuthority() const { return "server"; }

    static Value dict(Value::Dictionary d) { return Value(std::move(d)); }
    void answerAuthenticate(Value::Dictionary extra = {}) {
        Value::Dictionary answer{{"encQvId", Value("qv1")}, {"dsSession", Value("S1")},
                                 {"dsSessionValidityDuration", Value(600)}};
        for (auto &[k, v] : extra) answer[k] = v;
        server->answer("authenticate", XmlRpcReply::value(Value(answer)));
    }
    OvrinIDSessionRef create(std::optional<platform::Error> *error = nullptr, const Value::Dictionary *opts = nullptr,
                             std::optional<std::string> *identifier = nullptr) {
        return OvrinIDSessionDoCreateSession(std::string(kName), std::string("hash"), opts ? opts : &options,
                                             identifier, nullptr, error);
    }
    // A session made by hand, on the account's queue.
    OvrinIDSessionRef handMade() {
        return OvrinIDSessionMake(kName, *platform::urlload::URL::fromString(server->url()));
    }
    Value::Dictionary account() {
        Value::Dictionary record;
        __OvrinIDDBCopyAccount(std::string(kName), &record, nullptr);
        return record;
    }
    int64_t counter(const char *key) {
        auto v = __OvrinIDDBCopyPreference(std::nullopt, nullptr, key);
        return v ? v->intValue() : 0;
    }

    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    std::unique_ptr<XmlRpcAccountServer> server;
    Value::Dictionary options;
};

}  // namespace accounts::testing
