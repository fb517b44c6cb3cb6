/*
 * Answers separate questions about the bytes a wired coprocessor sends. Each check that takes a
 * certificate parses it anew through one length-bounded helper, so no result carries over from
 * call to call, and passing one check says nothing about the others. Failures fold into the
 * refusing value of the return type: false, 0 or nullopt. The revocation list is looked up on disk
 * on every call that gets past the argument checks, so a changed list takes effect without a
 * restart.
 */
#include "platform/accauth/coprocessor_checks.h"

#include <strings.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::accauth {
namespace {

// The length is tested before the parser sees the bytes: 2048 bytes pass, 2049 do not. Callers get
// the same null for a bad length as for bytes that do not parse.
std::shared_ptr<const AccessoryCertificate> parseBounded(ByteView der) {
    if (der.empty() || der.size() > kCoprocessorCertificateMaxLength) return nullptr;
    return AccessoryCertificate::parse(der);
}

bool versionSupported(uint8_t version) { return version == 2 || version == 3; }

}  // namespace

size_t coprocessorNonceLength(uint8_t version) {
    switch (version) {
    case 2: return 20;
    case 3: return 32;
    default: return 0;
    }
}

bool coprocessorCertificateVerifyAuthority(const CoprocessorCertificateRequest &request) {
    if (!versionSupported(request.version)) return false;
    auto certificate = parseBounded(request.certificate);
    return certificate && certificate->chainsToAccessoryAuthority();
}

std::optional<Bytes> coprocessorCertificateSerialNumber(ByteView der) {
    auto certificate = parseBounded(der);
    if (!certificate) return std::nullopt;
    return certificate->serialNumber();
}

uint32_t coprocessorCertificateVersion(ByteView der) {
    auto certificate = parseBounded(der);
    return certificate ? certificate->authVersionMajor() : 0;
}

int coprocessorSerialNotRevoked(ByteView serial, uint8_t version) {
    if (!versionSupported(version) || serial.empty()) return 0;
    const std::string path = paths::resolve(kRevokedSerialsFile);
    std::error_code ec;
    // exists() leaves ec clear when the file is simply absent, which revokes nothing. When the
    // lookup itself fails ec is set, and the serial is refused.
    if (!std::filesystem::exists(path, ec)) return ec ? 0 : 1;
    auto list = plist::readFile(path);
    if (!list || !list->isArray()) return 0;
    const std::string text = serialNumberString(serial);
    for (const Value &revoked : *list->asArray()) {
        const std::string *entry = revoked.asString();
        // One entry that is not a string refuses every serial, wherever it stands in the array,
        // because the loop returns 1 only after passing all entries.
        if (!entry) return 0;
        if (entry->size() == text.size() && strcasecmp(entry->c_str(), text.c_str()) == 0) return 0;
    }
    return 1;
}

std::optional<Bytes> coprocessorCertificateCapabilities(ByteView der, uint8_t version) {
    auto certificate = parseBounded(der);
    // A version 3 certificate asked about as version 2 gives nullopt, not the zero record, so a
    // mismatch stays distinct from a certificate that grants nothing.
    if (!certificate || certificate->authVersionMajor() != version) return std::nullopt;
    return certificate->capabilityBlock().value_or(Bytes(kCapabilityBlockLength, 0));
}

bool coprocessorCapabilitiesAllowCharging(ByteView capabilities) {
    // The size test comes first so that index 0 exists when it is read.
    return capabilities.size() == kCapabilityBlockLength && (capabilities[0] & kCapabilityInductiveCharging);
}

bool coprocessorCapabilitiesMarkMaker(ByteView capabilities) { return capabilitiesMarkMakerAccessory(capabilities); }

int coprocessorVerifyChallenge(const CoprocessorChallengeRequest &request) {
    const size_t nonceLength = coprocessorNonceLength(request.version);
    // The test for 0 is needed by itself: for an unsupported version an empty nonce would
    // otherwise match the expected length of 0.
    if (nonceLength == 0 || request.nonce.size() != nonceLength || request.response.empty() ||
        request.response.size() > kCoprocessorSignatureMaxLength)
        return 0;
    auto certificate = parseBounded(request.certificate);
    if (!certificate) return 0;
    return certificate->verifyChallengeResponse(request.nonce, request.response) ? 1 : 0;
}

}  // namespace platform::accauth
