// Writes the accessory test authorities into the folder of the test
// authorities (its one argument), beside those of platform/trust: for each
// entry <name>.pem and <name>.key.pem (owner only). Keys are fresh on every
// run; leaves are RSA 2048, so their certificates are as large as real ones.
//
//   accessory-root-ca        the accessory authority tests install as anchor
//   accessory-foreign-ca     an authority nobody anchors
//   accessory-v3             version 3, class 0, capability block granting high-power charging
//   accessory-v3-nocaps      version 3 without a capability block
//   accessory-v2             version 2, class 7
//   accessory-v2-class11     version 2, class 11
//   accessory-foreign        like accessory-v3, issued by accessory-foreign-ca
//
// Coprocessor certificates (ECDSA P-256 keys, so a signature fits the
// coprocessor's 128 bytes; 8-byte serials; 512 to 2048 bytes each):
//   accessory-cp-v3          version 3, capability block granting charging, of the maker
//   accessory-cp-v2          version 2, capability block granting charging
//   accessory-cp-nocharge    version 3, capability block without charging
//   accessory-cp-foreign     like accessory-cp-v3, issued by accessory-foreign-ca

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/accauth/accauth.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/crypto/random.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"

namespace accauth = platform::accauth;
namespace trust = platform::trust;
namespace crypto = platform::crypto;
namespace paths = platform::paths;

namespace {

struct Issued {
    trust::CertificateRef certificate;
    std::shared_ptr<const crypto::Key> key;
};

std::string folder;
std::map<std::string, Issued> issued;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "corvel-accessory-test-authorities: %s\n", what.c_str());
    std::exit(1);
}

// A positive 16-byte serial whose first byte is not 0, so it keeps 16 bytes.
platform::Bytes serial(size_t length = 16) {
    platform::Bytes s = crypto::randomBytes(length);
    if (s.size() != length) die("no random bytes");
    s[0] = static_cast<uint8_t>((s[0] & 0x7F) | 0x01);
    return s;
}

void make(const std::string &name, const std::string &issuerName, trust::CertificateTemplate t,
          bool coprocessor = false) {
    t.subjectKey = coprocessor ? crypto::Key::generateEC(crypto::Curve::kP256) : crypto::Key::generateRSA(2048);
    if (!t.subjectKey) die("no key for " + name);
    t.organizations = {"Corvel Test Accessories"};
    t.serialNumber = serial(coprocessor ? 8 : 16);
    t.setValidity(3650);
    const Issued *issuer = issuerName.empty() ? nullptr : &issued.at(issuerName);
    platform::Error error;
    auto cert = trust::issueCertificate(t, issuer ? issuer->certificate.get() : nullptr,
                                        issuer ? *issuer->key : *t.subjectKey, &error);
    if (!cert) die(name + ": " + error.localizedDescription());
    if (coprocessor && (cert->der().size() < 512 || cert->der().size() > accauth::kCoprocessorCertificateMaxLength))
        die(name + ": a coprocessor certificate of " + std::to_string(cert->der().size()) + " bytes");
    issued[name] = {cert, t.subjectKey};
    auto pem = t.subjectKey->pem();
    if (!pem || !paths::writeFileWhole(folder + "/" + name + ".key.pem", *pem, 0600) ||
        !paths::writeFileWhole(folder + "/" + name + ".pem", cert->pem(), 0644))
        die("cannot write " + name);
}

trust::CertificateTemplate authority(const std::string &cn) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    t.isCertificateAuthority = true;
    t.pathLength = 0;
    t.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageCRLSign;
    return t;
}

trust::CertificateTemplate accessory(const std::string &cn, uint32_t version, uint32_t cls,
                                     std::optional<platform::Bytes> caps) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    t.keyUsage = trust::kKeyUsageDigitalSignature;
    platform::Bytes value = accauth::accessoryInfoExtensionValue(version, cls, caps);
    if (value.empty()) die("cannot encode the facts of " + cn);
    t.extensions.push_back({accauth::kAccessoryInfoExtensionOID, value, false});
    return t;
}

platform::Bytes block(uint8_t first) {
    platform::Bytes b(accauth::kCapabilityBlockLength, 0);
    b[0] = first;
    for (size_t i = 1; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) die("usage: corvel-accessory-test-authorities <folder>");
    folder = argv[1];
    mkdir(folder.c_str(), 0755);

    make("accessory-root-ca", "", authority("Corvel Test Accessory CA"));
    make("accessory-foreign-ca", "", authority("Corvel Foreign Accessory CA"));
    make("accessory-v3", "accessory-root-ca",
         accessory("Test Accessory v3", 3, 0, block(accauth::kCapabilityHighPowerCharging)));
    make("accessory-v3-nocaps", "accessory-root-ca", accessory("Test Accessory v3 without caps", 3, 0, std::nullopt));
    make("accessory-v2", "accessory-root-ca", accessory("Test Accessory v2", 2, 7, std::nullopt));
    make("accessory-v2-class11", "accessory-root-ca", accessory("Test Accessory v2 class 11", 2, 11, std::nullopt));
    make("accessory-foreign", "accessory-foreign-ca",
         accessory("Foreign Accessory", 3, 0, block(accauth::kCapabilityHighPowerCharging)));

    const uint8_t charging = accauth::kCapabilityInductiveCharging;
    make("accessory-cp-v3", "accessory-root-ca",
         accessory("Test Coprocessor v3", 3, 0, block(charging | accauth::kCapabilityMakerAccessory)), true);
    make("accessory-cp-v2", "accessory-root-ca", accessory("Test Coprocessor v2", 2, 0, block(charging)), true);
    make("accessory-cp-nocharge", "accessory-root-ca",
         accessory("Test Coprocessor without charging", 3, 0, block(accauth::kCapabilityHighPowerCharging)), true);
    make("accessory-cp-foreign", "accessory-foreign-ca", accessory("Foreign Coprocessor", 3, 0, block(charging)),
         true);
    if (!paths::writeFileWhole(folder + "/accessory-authorities.stamp", "made\n", 0644)) die("cannot write the stamp");
    return 0;
}
