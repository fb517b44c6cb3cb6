// Any answer body from the account server, through the whole call path: the
// transport's decoding, the session overload's answer keys (of any type),
// the authenticate answer, getMyInfo and fetchCert, on a loopback server
// that serves the input for every method. The database lives in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_methods.h"
#include "accounts/agent/server_session.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/xmlrpc/xmlrpc.h"
#include "tests/support/http_test_server.h"

namespace {

using platform::Value;

std::string gRoot;
std::mutex gBodyLock;
platform::Bytes gBody;
corvel::testing::HttpTestServer *gServer = nullptr;

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

// A flush-and-exit answer ends the process by design; the fuzzer keeps
// going without that one key.
platform::Bytes withoutExit(const platform::Bytes &body) {
    platform::Error error;
    auto response = platform::xmlrpc::parseResponse(body, &error);
    if (!response || !response->value || !response->value->isDictionary()) return body;
    if (!response->value->get("FlushAndExit")) return body;
    Value copy = *response->value;
    copy.remove("FlushAndExit");
    auto encoded = platform::xmlrpc::serializeResponse(copy, &error);
    return encoded ? *encoded : platform::Bytes{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/signin-answer-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    gRoot = dir;
    setenv("CORVEL_ROOT", dir, 1);
    setenv("CORVEL_RUNTIME_DIR", (gRoot + "/run").c_str(), 1);
    std::atexit(removeRoot);
    platform::log::setStderrEnabled(false);
    accounts::__OvrinIDDBSetPersistent(false);
    accounts::__OvrinIDDBAddAccount(std::string("fuzz@example.com"), std::string("qv1"));
    gServer = new corvel::testing::HttpTestServer();  // lives until the process ends
    gServer->route("/x", [](const corvel::testing::HttpRequest &) {
        corvel::testing::HttpAnswer answer;
        std::lock_guard lock(gBodyLock);
        answer.body = gBody;
        return answer;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        std::lock_guard lock(gBodyLock);
        gBody = withoutExit(platform::Bytes(data, data + size));
    }
    Value::Dictionary options{{"ServerURL", Value(gServer->url("/x"))},
                              {"DoNotUseHXToken", Value(true)},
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
