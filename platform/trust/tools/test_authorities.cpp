// Writes the test certificate authorities into the folder named by its one
// argument: for each entry <name>.pem (the certificate) and <name>.key.pem
// (its private key, owner-only), plus <name>-chain.pem (leaf to the
// certificate under the root) for leaves. Keys are fresh on every run.
//
//   root-ca                      self-signed authority
//   intermediate-ca              issued by root-ca
//   server                       TLS server for localhost, 127.0.0.1, ::1 (RSA)
//   expired-server               the same, validity over
//   client                       TLS client
//   unknown-root-ca              an authority nobody trusts
//   unknown-server               TLS server for localhost issued by it
//   codesigning-root-ca          authority for code signatures
//   codesigning-signer           code-signing leaf ("Corvel Test Developer")
//   codesigning-expired-signer   the same, validity over
//   codesigning-unknown-signer   code-signing leaf issued by unknown-root-ca
//   maker-root-ca                the maker's root for pinned chains
//   maker-intermediate-ca        issued by it, carrying the intermediate marker
//   maker-leaf                   issued by that, carrying the leaf marker (P-256)
//   maker-unmarked-leaf          issued by the marked intermediate, no marker
//   substitute-intermediate-ca   marked like the maker's, issued by unknown-root-ca
//   substitute-leaf              marked leaf under the substitute
//
// Markers: intermediate 1.3.6.1.4.1.32473.100.1, leaf 1.3.6.1.4.1.32473.100.2
// (each an extension whose value is DER NULL).

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"

namespace trust = platform::trust;
namespace crypto = platform::crypto;
namespace paths = platform::paths;

namespace {

constexpr const char *kIntermediateMarker = "1.3.6.1.4.1.32473.100.1";
constexpr const char *kLeafMarker = "1.3.6.1.4.1.32473.100.2";

struct Issued {
    trust::CertificateRef certificate;
    std::shared_ptr<const crypto::Key> key;
    std::vector<trust::CertificateRef> chain;  // this one, then issuers up to (not including) the root
};

std::string folder;
std::map<std::string, Issued> issued;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "corvel-test-authorities: %s\n", what.c_str());
    std::exit(1);
}

void make(const std::string &name, const std::string &issuerName, trust::CertificateTemplate t, bool rsa = false) {
    t.subjectKey = rsa ? crypto::Key::generateRSA(2048) : crypto::Key::generateEC(crypto::Curve::kP256);
    if (!t.subjectKey) die("no key for " + name);
    if (t.organizations.empty()) t.organizations = {"Corvel Test"};
    if (t.notValidAfter.secondsSinceReference == 0) t.setValidity(3650);
    const Issued *issuer = issuerName.empty() ? nullptr : &issued.at(issuerName);
    platform::Error error;
    auto cert = trust::issueCertificate(t, issuer ? issuer->certificate.get() : nullptr,
                                        issuer ? *issuer->key : *t.subjectKey, &error);
    if (!cert) die(name + ": " + error.localizedDescription());
    Issued entry{cert, t.subjectKey, {cert}};
    if (issuer && !issuer->certificate->isSelfIssued())
        entry.chain.insert(entry.chain.end(), issuer->chain.begin(), issuer->chain.end());
    issued[name] = entry;

    auto pem = entry.key->pem();
    if (!pem || !paths::writeFileWhole(folder + "/" + name + ".key.pem", *pem, 0600) ||
        !paths::writeFileWhole(folder + "/" + name + ".pem", cert->pem(), 0644))
        die("cannot write " + name);
    if (!t.isCertificateAuthority) {
        std::string chain;
        for (const auto &c : entry.chain) chain += c->pem();
        if (!paths::writeFileWhole(folder + "/" + name + "-chain.pem", chain, 0644))
            die("cannot write the chain of " + name);
    }
}

trust::CertificateTemplate authority(const std::string &cn) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    t.isCertificateAuthority = true;
    t.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageCRLSign | trust::kKeyUsageDigitalSignature;
    return t;
}

trust::CertificateTemplate leaf(const std::string &cn, std::vector<std::string> eku) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    t.keyUsage = trust::kKeyUsageDigitalSignature | trust::kKeyUsageKeyEncipherment;
    t.extendedKeyUsage = std::move(eku);
    return t;
}

trust::CertificateTemplate expired(trust::CertificateTemplate t) {
    const auto now = platform::Value::Date::now();
    t.notValidBefore = {now.secondsSinceReference - 30 * 86400};
    t.notValidAfter = {now.secondsSinceReference - 86400};
    return t;
}

trust::CertificateTemplate marked(trust::CertificateTemplate t, const char *oid) {
    t.extensions.push_back({oid, {0x05, 0x00}, false});
    return t;
}

trust::CertificateTemplate serverFor(const std::string &cn) {
    auto t = leaf(cn, {trust::kOIDServerAuth});
    t.dnsNames = {"localhost"};
    t.ipAddresses = {"127.0.0.1", "::1"};
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) die("usage: corvel-test-authorities <folder>");
    folder = argv[1];
    mkdir(folder.c_str(), 0755);

    make("root-ca", "", authority("Corvel Test Root CA"));
    auto intermediate = authority("Corvel Test Intermediate CA");
    intermediate.pathLength = 0;
    make("intermediate-ca", "root-ca", intermediate);
    make("server", "intermediate-ca", serverFor("localhost"), true);
    make("expired-server", "intermediate-ca", expired(serverFor("localhost")), true);
    make("client", "intermediate-ca", leaf("Corvel Test Client", {trust::kOIDClientAuth}));
    make("unknown-root-ca", "", authority("Corvel Unknown Root CA"));
    make("unknown-server", "unknown-root-ca", serverFor("localhost"), true);

    make("codesigning-root-ca", "", authority("Corvel Test Code Signing Root CA"));
    auto signer = leaf("Corvel Test Signer", {trust::kOIDCodeSigning});
    signer.organizations = {"Corvel Test Developer"};
    signer.keyUsage = trust::kKeyUsageDigitalSignature;
    make("codesigning-signer", "codesigning-root-ca", signer);
    make("codesigning-expired-signer", "codesigning-root-ca", expired(signer));
    make("codesigning-unknown-signer", "unknown-root-ca", signer);

    make("maker-root-ca", "", authority("Corvel Test Maker Root CA"));
    make("maker-intermediate-ca", "maker-root-ca",
         marked(authority("Corvel Test Maker Intermediate CA"), kIntermediateMarker));
    make("maker-leaf", "maker-intermediate-ca", marked(leaf("Corvel Test Maker Leaf", {}), kLeafMarker));
    make("maker-unmarked-leaf", "maker-intermediate-ca", leaf("Corvel Test Maker Leaf", {}));
    make("substitute-intermediate-ca", "unknown-root-ca",
         marked(authority("Corvel Test Maker Intermediate CA"), kIntermediateMarker));
    make("substitute-leaf", "substitute-intermediate-ca", marked(leaf("Corvel Test Maker Leaf", {}), kLeafMarker));

    if (!paths::writeFileWhole(folder + "/authorities.stamp", "made\n", 0644)) die("cannot write the stamp");
    return 0;
}
