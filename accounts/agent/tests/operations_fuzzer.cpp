// What the account operations and the certificate code take from the
// server, from arbitrary bytes; the first byte picks the reader: a
// validation record's bytes (CMS signed data whose content holds date
// texts), a certificate result dictionary (a property list), or an answer
// body served for every method while account information, a forced fetch
// and a networked account check run. The database lives in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_operations.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/certificates.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/scheduler.h"
#include "accounts/agent/tests/fuzz_support.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace {

using platform::Value;

constexpr const char *kName = "fuzz@example.com";
accounts_fuzzing::AnswerServer *gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    accounts_fuzzing::useTemporaryRoot("signin-operations-fuzz");
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    accounts::__OvrinIDDBSetPersistent(false);
    accounts::__OvrinIDSetPersistentKeys(false);
    gServer = new accounts_fuzzing::AnswerServer();  // lives until the process ends
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string name = kName;
    accounts::__OvrinIDDBAddAccount(name, std::string("qv1"));
    accounts::__OvrinIDDBSetAccountValue(name, std::string("HashedPassword"), Value("h"), false);
    const platform::Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0: {
            Value::Dictionary answer{{"OvrinIDAccountValidationRecordIdentifierKey", Value("rec")},
                                     {"OvrinIDAccountValidationRecordData", Value(rest)}};
            accounts::updateAccountWithGetMyInfoResult(name, &answer);
            break;
        }
        case 1: {
            auto parsed = platform::plist::parse(rest);
            if (!parsed || !parsed->isDictionary()) break;
            accounts::updateAccountWithCertificateResult(name, "qv1", *parsed->asDictionary(), parsed->get("Delay")
                                                                                                   ? std::optional<Value>(*parsed->get("Delay"))
                                                                                                   : std::nullopt,
                                                         nullptr);
            break;
        }
        default: {
            gServer->setBody(rest);
            // The loopback server is plain and off the trusted domain: it is
            // the agent's own setting, which a caller's options may not name.
            accounts::__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("ServerURL"), Value(gServer->url()));
            Value::Dictionary options{{"DoNotUseHXToken", Value(true)},
                                      {"DoNotUseCachedSession", Value(true)},
                                      {"ForceValidation", Value(true)},
                                      {"CheckNetwork", Value(true)}};
            accounts::removeMyInfoCacheEntry(std::nullopt);
            accounts::OvrinIDDoGetMyInfo(name, &options, nullptr, nullptr);
            accounts::__OvrinIDDBSetAccountValue(name, std::string("CertificateToken"), Value("T"), false);
            accounts::__OvrinIDDoFetchCertificateForOvrinID(name, true, &options, nullptr);
            accounts::OvrinIDCheckAccount(name, &options, nullptr);
            break;
        }
    }
    // Each input starts from a fresh account and no certificate.
    accounts::__OvrinIDDBRemoveCertificate(std::string("qv1"));
    accounts::__OvrinIDDBRemoveAccount(name, nullptr);
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
    return 0;
}
