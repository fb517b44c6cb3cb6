// A getMyInfo call on an agent session against the loopback account server
// over TLS (parameters built and serialised, POSTed, the answer parsed and
// its keys applied) and, in the same run, a plain libcurl POST of the same
// body, serialised beforehand, on one reused connection. Prints
// xmlrpc_over_post, the call's best time over the POST's (goal: at most 1.5).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/server_session.h"
#include "bench/support/best_times.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/xmlrpc/xmlrpc.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace {

using platform::Value;
namespace authorities = platform::trust::testing;

constexpr double kGoal = 1.5;
constexpr const char *kName = "bench@example.com";

struct World {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::unique_ptr<corvel::testing::XmlRpcAccountServer> server;
    std::string method = std::string(accounts::kOvrinIDPersonServicePrefix) + "getMyInfo";

    World() {
        platform::log::setStderrEnabled(false);
        authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder);
        platform::prefs::setValue(accounts::kOvrinIDAuthPrefsDomain, accounts::kOvrinIDTrustedServerDomainKey,
                                  Value("127.0.0.1"));
        server = std::make_unique<corvel::testing::XmlRpcAccountServer>(
            authorities::readText(authorities::authorityFile("server", "-chain.pem")),
            authorities::readText(authorities::authorityFile("server", ".key.pem")));
        Value::Array emails{Value("bench@example.com"), Value("other@example.com")};
        server->answer("getMyInfo", corvel::testing::XmlRpcReply::value(Value(Value::Dictionary{
                                        {"encQvId", Value("qv-bench")},
                                        {"firstNm", Value("Bench")},
                                        {"lastNm", Value("Mark")},
                                        {"PrimaryEmail", Value("bench@example.com")},
                                        {"AllEmails", Value(emails)},
                                        {"ValidatedEmail", Value(emails)},
                                        {"OIDVRecordIdentifier", Value("rec-1")},
                                        {"OIDVRecord", Value(std::string(512, 'A'))},
                                        {"OIDVRecordNextCheckDate", Value("2030-01-01T00:00:00Z")},
                                        {"CertificateIsValid", Value(true)},
                                        {"dsSessionValidityDuration", Value(900)},
                                    })));
        accounts::__OvrinIDDBAddAccount(std::string(kName), std::string("qv-bench"));
    }
};

World &world() {
    static World *w = new World();
    return *w;
}

Value::Dictionary parameters(const accounts::AccountProofBundleSessionInfo &session) {
    Value::Dictionary params = accounts::copyBaseRequestParameters(session.accountName(), session.serverSession(),
                                                                   nullptr, &session);
    params["encQvId"] = Value("qv-bench");
    params["CertificateSerialNumber"] = Value("1234");
    return params;
}

void BM_getMyInfo_xmlInvoke(benchmark::State &state) {
    World &w = world();
    auto session = accounts::OvrinIDSessionMake(kName, *platform::urlload::URL::fromString(w.server->url()));
    session->setServerSession(std::string("S-bench"));
    for (auto _ : state) {
        bool ok = false;
        session->fDispatchQueue()->sync([&] {
            std::optional<Value::Dictionary> answer;
            std::optional<platform::Error> error;
            ok = accounts::xmlInvoke(*session, w.method, parameters(*session), nullptr, &answer, &error) && answer;
        });
        if (!ok) state.SkipWithError("the call failed");
    }
    state.counters["connections"] = static_cast<double>(w.server->connectionCount());
    accounts::OvrinIDSessionRelease(std::move(session));
}

size_t collect(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

void BM_curl_post_preserialized(benchmark::State &state) {
    World &w = world();
    auto session = accounts::OvrinIDSessionMake(kName, *platform::urlload::URL::fromString(w.server->url()));
    session->setServerSession(std::string("S-bench"));
    platform::Error error;
    auto body = platform::xmlrpc::serializeCall(w.method, {Value(parameters(*session))}, &error);
    accounts::OvrinIDSessionRelease(std::move(session));
    if (!body) {
        state.SkipWithError("no body");
        return;
    }
    const std::string ca = authorities::authorityFile("root-ca");
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/xml");
    headers = curl_slist_append(headers, "User-Agent: OvrinIDXMLRPC");
    std::string url = w.server->url(), answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char *>(body->data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    for (auto _ : state) {
        answer.clear();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200) || answer.empty()) {
            state.SkipWithError("the POST failed");
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

BENCHMARK(BM_getMyInfo_xmlInvoke)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_curl_post_preserialized)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_getMyInfo_xmlInvoke", "BM_curl_post_preserialized");
    if (ratio) std::printf("xmlrpc_over_post %.2f (goal at most %.1f)\n", *ratio, kGoal);
    return !ratio || *ratio <= kGoal ? 0 : 1;
}
