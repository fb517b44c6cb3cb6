// Any answer body from the account server, through the whole call path: the
// transport's decoding, the session overload's answer keys (of any type),
// the authenticate answer, getMyInfo and fetchCert, on a loopback server
// that serves the input for every method. The database lives in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_methods.h"
#include "accounts/agent/server_session.h"
#include "accounts/agent/tests/fuzz_support.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"

namespace {

using platform::Value;

accounts_fuzzing::AnswerServer *gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    accounts_fuzzing::useTemporaryRoot("signin-answer-fuzz");
    platform::log::setStderrEnabled(false);
    accounts::__OvrinIDDBSetPersistent(false);
    accounts::__OvrinIDDBAddAccount(std::string("fuzz@example.com"), std::string("qv1"));
    gServer = new accounts_fuzzing::AnswerServer();  // lives until the process ends
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gServer->setBody(platform::Bytes(data, data + size));
    // The loopback server is plain and off the trusted domain: it is the
    // agent's own setting, which a caller's options may not name.
    accounts::__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("ServerURL"), Value(gServer->url()));
    Value::Dictionary options{{"DoNotUseHXToken", Value(true)},
                              {"DoNotUseCachedSession", Value(true)}};
    std::optional<platform::Error> error;
    auto session = accounts::OvrinIDSessionDoCreateSession(std::string("fuzz@example.com"), std::string("h"), &options,
                                                           nullptr, nullptr, &error);
    if (session) {
        accounts::removeMyInfoCacheEntry(std::nullopt);
        Value::Dictionary info;
        accounts::OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
        std::optional<Value::Dictionary> certificate;
        std::optional<Value> delay;
        accounts::OvrinIDSessionDoFetchCSRResult(session.get(), std::string("qv1"), std::string("T"), &options,
                                                 &certificate, &delay, &error);
        accounts::OvrinIDSessionRelease(std::move(session));
    }
    // What answers scheduled on the main queue (next launches) runs now.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
    return 0;
}
