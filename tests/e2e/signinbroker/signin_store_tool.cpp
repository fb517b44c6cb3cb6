// A process of the agent's library: "store" adds an account with its key
// pair, request, key and certificate in the keychain and its certificate
// record, says "ready" and waits to be killed; "check" reports what a new
// start finds; "memory" adds an account without persistence. The result
// goes to the file named first.

#include <unistd.h>

#include <fstream>
#include <string>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/keychain_items.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/certificate_builder.h"

using namespace accounts;
using platform::Value;

namespace {

constexpr const char *kName = "e2e@example.com";
constexpr const char *kQVID = "qv-e2e";

void report(const std::string &file, const std::string &text) {
    std::ofstream(file + ".tmp") << text;
    std::rename((file + ".tmp").c_str(), file.c_str());
}

std::string store() {
    if (!__OvrinIDDBAddAccount(std::string(kName), std::string(kQVID))) return "add";
    std::optional<std::string> pem;
    KeyRef pub, priv;
    if (__OvrinIDCreateKeyPairAndCSR(std::string(kName), &pem, &pub, &priv) != 0 || !pem) return "csr";
    platform::Bytes keyRef, certRef;
    if (!addKeyToKeychain(std::string(kName), std::string("private key"), priv, &keyRef)) return "key";
    platform::trust::CertificateTemplate t;
    t.commonName = kName;
    t.subjectKey = pub;
    t.setValidity(30);
    auto cert = platform::trust::issueCertificate(t, nullptr, *priv);
    if (!cert) return "cert made";
    if (!addCertificateToKeychain(cert, __OvrinIDCopyCertificateLabel(std::string(kName)), &certRef)) return "cert";
    Value::Dictionary info{{kOvrinIDCertificateCertificatePersistentReferenceKey, Value(certRef)},
                           {kOvrinIDCertificateStatusKey, Value("CERT_ISSUED")}};
    if (!__OvrinIDDBSetCertificate(std::string(kQVID), &info)) return "record";
    if (!__OvrinIDDBSetCertificateValue(std::string(kQVID), std::string(kOvrinIDCertificatePrivateKeyPersistentReferenceKey),
                                        Value(keyRef), false)) {
        return "key record";
    }
    return "ready";
}

std::string check() {
    NameList names;
    if (!__OvrinIDDBCopyOvrinIDs(&names, nullptr) || names != NameList{kName}) return "no account";
    auto dirty = __OvrinIDDBCopyDirtyOvrinIDs(false, false);
    if (!dirty || *dirty != NameList{kName}) return "not dirty";
    Value::Dictionary record;
    if (!__OvrinIDDBCopyCertificate(std::string(kQVID), &record)) return "no record";
    const Value *certRef = record.count(kOvrinIDCertificateCertificatePersistentReferenceKey)
                               ? &record.at(kOvrinIDCertificateCertificatePersistentReferenceKey)
                               : nullptr;
    const Value *keyRef = record.count(kOvrinIDCertificatePrivateKeyPersistentReferenceKey)
                              ? &record.at(kOvrinIDCertificatePrivateKeyPersistentReferenceKey)
                              : nullptr;
    if (!certRef || !keyRef || !certRef->isData() || !keyRef->isData()) return "no references";
    platform::trust::CertificateRef cert;
    KeyRef key;
    bool haveCert = copyCertificateFromKeychainGivenPersistentRef(*certRef->asData(), &cert);
    bool haveKey = copyKeyFromKeychainGivenPersistentRef(*keyRef->asData(), &key);
    if (!haveCert && !haveKey) return "nothing";
    if (!haveCert || !haveKey) return "partly";
    if (!key->isPrivate() || !cert->publicKey()->matches(*key->publicKey())) return "wrong items";
    Value versions = platform::prefs::copyValue(kOvrinIDDBDefaultDomain, kOvrinIDDBAccessorVersionsKey);
    int current = 0;
    for (size_t i = 0; versions.isArray() && i < versions.size(); ++i) {
        if (versions.at(i)->realValue() == kOvrinIDAgentVersion) ++current;
    }
    if (current != 1) return "versions";
    return "ok";
}

std::string memory() {
    __OvrinIDDBSetPersistent(false);
    __OvrinIDSetPersistentKeys(false);
    if (!__OvrinIDDBAddAccount(std::string("memory@example.com"), std::nullopt)) return "add";
    NameList names;
    if (!__OvrinIDDBCopyOvrinIDs(&names, nullptr) || names != NameList{"memory@example.com"}) return "names";
    return "ok";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string mode = argv[2];
    std::string result = mode == "store" ? store() : mode == "check" ? check() : mode == "memory" ? memory() : "usage";
    report(argv[1], result);
    if (mode == "store" && result == "ready") {
        for (;;) pause();  // killed by the test, as the agent can be
    }
    return 0;
}
