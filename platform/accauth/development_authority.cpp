// The accessory authority of a development system: made once, on a data
// root whose anchor folder is empty, so accessories simulated on the same
// machine can be given certificates the system accepts.

#include "platform/accauth/accauth.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"

namespace platform::accauth {

bool ensureDevelopmentAuthority(bool *made, Error *error) {
    if (made) *made = false;
    const std::string anchors = paths::resolve(kAccessoryAnchorsFolder);
    if (!trust::certificatesInFolder(anchors).empty()) return true;

    const std::string keyFolder = paths::resolve(kDevelopmentAuthorityFolder);
    if (!paths::makeDirectories(anchors)) {
        setError(error, Error::make(kErrorDomain, kErrorFailed, "cannot make " + anchors));
        return false;
    }
    if (!crypto::prepareSecretFolder(keyFolder, error)) return false;
    auto key = crypto::Key::generateRSA(2048, error);
    if (!key) return false;
    trust::CertificateTemplate t;
    t.commonName = "Corvel Development Accessory CA";
    t.organizations = {"Corvel Development"};
    t.subjectKey = key;
    t.isCertificateAuthority = true;
    t.pathLength = 0;
    t.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageCRLSign;
    t.setValidity(3650);
    auto certificate = trust::issueCertificate(t, nullptr, *key, error);
    auto pem = key->pem();
    if (!certificate || !pem) return false;

    // The key first: an anchor without its key could never issue anything.
    const std::string base = std::string("/") + kDevelopmentAuthorityName;
    const std::string text = *pem;
    if (!crypto::writeSecretFile(keyFolder + base + ".key.pem", ByteView(reinterpret_cast<const uint8_t *>(text.data()),
                                                                         text.size()),
                                 error))
        return false;
    const std::string certText = certificate->pem();
    if (!paths::writeFileWhole(anchors + base + ".pem", certText)) {
        setError(error, Error::make(kErrorDomain, kErrorFailed, "cannot write the anchor into " + anchors));
        return false;
    }
    if (made) *made = true;
    return true;
}

}  // namespace platform::accauth
