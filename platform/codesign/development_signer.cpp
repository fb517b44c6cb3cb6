#include "platform/codesign/development_signer.h"

#include <string_view>

#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"

namespace platform::codesign {
namespace {

constexpr const char *kKeyFile = "/signer.key.pem";
constexpr const char *kCertificateFile = "/signer.pem";

std::string_view textOf(const crypto::SecretBytes &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

crypto::ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const uint8_t *>(text.data()), text.size()}; }

std::optional<SigningIdentity> load(const std::string &folder) {
    auto keyText = crypto::readSecretFile(folder + kKeyFile);
    auto certificateText = crypto::readSecretFile(folder + kCertificateFile);
    if (!keyText || !certificateText) return std::nullopt;
    SigningIdentity identity;
    identity.privateKey = crypto::Key::fromPEM(textOf(*keyText));
    identity.certificate = trust::Certificate::fromPEM(textOf(*certificateText));
    if (!identity.privateKey || !identity.certificate) return std::nullopt;
    return identity;
}

}  // namespace

std::optional<SigningIdentity> developmentSigner(bool *made, Error *error) {
    if (made) *made = false;
    const std::string folder = paths::resolve(kDevelopmentSignerFolder);
    if (auto existing = load(folder)) return existing;

    const std::string anchors = paths::resolve(trust::kCodeSigningAnchorsFolder);
    if (!crypto::prepareSecretFolder(folder, error)) return std::nullopt;
    if (!paths::makeDirectories(anchors)) {
        setError(error, Error::make(kErrorDomain, 1, "cannot make " + anchors));
        return std::nullopt;
    }
    auto authorityKey = crypto::Key::generateEC(crypto::Curve::kP256, error);
    auto signerKey = authorityKey ? crypto::Key::generateEC(crypto::Curve::kP256, error) : nullptr;
    if (!signerKey) return std::nullopt;

    trust::CertificateTemplate authority;
    authority.commonName = "Corvel Development Code Signing CA";
    authority.organizations = {"Corvel Development"};
    authority.subjectKey = authorityKey;
    authority.isCertificateAuthority = true;
    authority.pathLength = 0;
    authority.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageCRLSign;
    authority.setValidity(3650);
    auto authorityCertificate = trust::issueCertificate(authority, nullptr, *authorityKey, error);
    if (!authorityCertificate) return std::nullopt;

    trust::CertificateTemplate signer;
    signer.commonName = "Corvel Development Code Signer";
    signer.organizations = {"Corvel Development"};
    signer.subjectKey = signerKey;
    signer.keyUsage = trust::kKeyUsageDigitalSignature;
    signer.extendedKeyUsage = {trust::kOIDCodeSigning};
    signer.setValidity(3650);
    auto signerCertificate = trust::issueCertificate(signer, authorityCertificate.get(), *authorityKey, error);
    auto keyText = signerKey->pem();
    if (!signerCertificate || !keyText) return std::nullopt;

    // The signer's certificate last: a signer is loaded only once both its
    // files are there, so one cut short is made again, anchor and all.
    const std::string anchorText = authorityCertificate->pem();
    if (!paths::writeFileWhole(anchors + "/" + kDevelopmentAuthorityAnchorName, anchorText)) {
        setError(error, Error::make(kErrorDomain, 1, "cannot write the code signer's anchor into " + anchors));
        return std::nullopt;
    }
    const std::string certificateText = signerCertificate->pem();
    if (!crypto::writeSecretFile(folder + kKeyFile, bytesOf(*keyText), error) ||
        !crypto::writeSecretFile(folder + kCertificateFile, bytesOf(certificateText), error))
        return std::nullopt;
    if (made) *made = true;
    return SigningIdentity{signerCertificate, signerKey, {}};
}

}  // namespace platform::codesign
