// A process of the agent's library talking to an account server:
//   <result file> <server address> flow       authenticate, getMyInfo twice,
//        createCert, fetchCert until issued, the certificate into the
//        keychain, downloadCertComplete; with the push agent running it
//        writes "<result file>.ready", waits for a push to drop the cached
//        account information and asks for it again.
//   <result file> <server address> flush      a getMyInfo whose answer ends
//        the process; "returned" is written only if it does not.
//   <result file> <server address> transport  one bare call; its error.
// Results are "key=value" lines.

#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/keychain_items.h"
#include "accounts/agent/push_agent.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/server_methods.h"
#include "accounts/agent/server_session.h"
#include "platform/dispatch/runloop.h"
#include "platform/trust/certificate.h"

using namespace accounts;
using platform::Value;

namespace {

constexpr const char *kName = "e2e@example.com";

void report(const std::string &file, const std::string &text) {
    std::ofstream(file + ".tmp") << text;
    std::rename((file + ".tmp").c_str(), file.c_str());
}

std::string errorText(const std::optional<platform::Error> &error) {
    return error ? std::to_string(error->code()) : std::string("none");
}

OvrinIDSessionRef createSession(const Value::Dictionary &options, std::ostringstream &out) {
    std::optional<platform::Error> error;
    auto session = OvrinIDSessionDoCreateSession(std::string(kName), std::string("hash-e2e"), &options, nullptr,
                                                 nullptr, &error);
    out << "session=" << (session ? "ok" : errorText(error)) << "\n";
    return session;
}

std::string flow(const std::string &file, const Value::Dictionary &options) {
    std::ostringstream out;
    auto session = createSession(options, out);
    if (!session) return out.str();
    std::optional<platform::Error> error;
    Value::Dictionary info;
    bool first = OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
    bool second = OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
    out << "myinfo=" << (first && second ? info.count("FirstName") ? info.at("FirstName").stringValue() : "?" : errorText(error))
        << "\n";

    std::optional<std::string> pem;
    KeyRef pub, priv;
    if (__OvrinIDCreateKeyPairAndCSR(std::string(kName), &pem, &pub, &priv) != 0 || !pem) return out.str() + "csr=no\n";
    std::optional<std::string> token;
    std::optional<Value::Dictionary> certificate;
    std::optional<Value> delay;
    bool sent = OvrinIDSessionDoSendCSR(session.get(), std::string("qv-e2e"), pem, &options, &token, &certificate, &delay,
                                        &error);
    out << "createCert=" << (sent && token ? *token : errorText(error)) << "\n";
    if (!token) return out.str();

    std::string status;
    for (int i = 0; i < 5; ++i) {
        if (!OvrinIDSessionDoFetchCSRResult(session.get(), std::string("qv-e2e"), token, &options, &certificate, &delay,
                                            &error)) {
            status += "failed" + errorText(error);
            break;
        }
        std::string now = certificate && certificate->count("CertStatus") ? certificate->at("CertStatus").stringValue()
                                                                           : std::string("?");
        status += (status.empty() ? "" : ",") + now;
        if (certificate && certificate->count("Certificate")) break;
    }
    out << "fetchCert=" << status << "\n";
    if (certificate && certificate->count("Certificate")) {
        auto cert = platform::trust::Certificate::fromPEM(certificate->at("Certificate").stringValue());
        platform::Bytes ref;
        platform::trust::CertificateRef back;
        bool stored = cert && addCertificateToKeychain(cert, __OvrinIDCopyCertificateLabel(std::string(kName)), &ref) &&
                      copyCertificateFromKeychainGivenPersistentRef(ref, &back) && back &&
                      back->der() == cert->der();
        out << "stored=" << (stored ? "ok" : "no") << "\n";
    }
    bool completed = OvrinIDSessionDoCompleteCertificate(session.get(), std::string("qv-e2e"), token, &options, &error);
    out << "complete=" << (completed ? "ok" : errorText(error)) << "\n";

    // Cache the information again, then wait for a push to drop it.
    OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
    report(file + ".ready", "ready");
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        dropped = !copyMyInfoCacheEntry(kName);
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out << "pushed=" << (dropped ? "ok" : "no") << "\n";
    bool again = OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
    out << "afterPush=" << (again ? "ok" : errorText(error)) << "\n";
    OvrinIDSessionRelease(std::move(session));
    return out.str();
}

std::string flush(const Value::Dictionary &options) {
    std::ostringstream out;
    auto session = createSession(options, out);
    if (!session) return out.str();
    Value::Dictionary info;
    std::optional<platform::Error> error;
    OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &info, &error);
    out << "returned\n";
    OvrinIDSessionRelease(std::move(session));
    return out.str();
}

std::string transport(const std::string &address) {
    auto url = platform::urlload::URL::fromString(address);
    if (!url) return "url=bad\n";
    std::optional<Value::Dictionary> answer;
    std::optional<platform::Error> error;
    bool ok = xmlInvoke(*url, std::string(kOvrinIDPersonServicePrefix) + "getMyInfo", Value::Dictionary{}, nullptr,
                        &answer, &error);
    std::string reason = error && error->userInfo().count(kErrorFailureReasonKey)
                             ? error->userInfo().at(kErrorFailureReasonKey).stringValue()
                             : std::string();
    return std::string("transport=") + (ok ? "ok" : errorText(error)) + "\nreason=" + reason + "\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const std::string file = argv[1], address = argv[2], mode = argv[3];
    Value::Dictionary options{{kOvrinIDDBServerURLKey, Value(address)}, {kOvrinIDOptionDoNotUseHXToken, Value(true)}};
    __OvrinIDDBAddAccount(std::string(kName), std::string("qv-e2e"));
    if (mode == "transport") {
        report(file, transport(address));
        return 0;
    }
    if (mode == "flush") {
        report(file, flush(options));
        return 0;
    }
    if (mode != "flow") return 2;
    // The push agent works on the main queue; the server work on a thread.
    if (__OvrinIDPushAgentEnabled()) __OvrinIDStartPushAgent();
    bool done = false;
    std::thread worker([&] {
        std::string result = flow(file, options);
        report(file, result);
        platform::dispatch::Queue::main()->async([&] { done = true; });
    });
    while (!done) platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(50));
    worker.join();
    __OvrinIDDBFlush();
    return 0;
}
