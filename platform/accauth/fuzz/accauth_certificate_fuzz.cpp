// Accessory bytes into the accessory-authentication library: a certificate
// as 0xAA01 carries it, with the serial number 0xAA06 may have sent first.
//
// The first byte picks the form and the second the length of the serial
// number that follows; the rest is either certificate bytes as they come
// (odd first byte), or the authentication facts of a certificate issued
// here around them with that serial number (even), so the facts and serial
// rules see hostile values inside well-formed certificates. Nothing may
// crash, and what parses must answer every question consistently.

#include <cstdint>
#include <cstdlib>

#include "platform/accauth/accauth.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"

using namespace platform::accauth;
namespace trust = platform::trust;
namespace crypto = platform::crypto;

namespace {

struct Issuer {
    std::shared_ptr<const crypto::Key> key = crypto::Key::generateEC(crypto::Curve::kP256);
};

platform::Bytes issuedAround(const Issuer &issuer, ByteView facts, ByteView serial) {
    trust::CertificateTemplate t;
    t.commonName = "Fuzzed accessory";
    t.subjectKey = issuer.key;  // self-signed: parsing does not judge the issuer
    t.setValidity(1);
    t.serialNumber.assign(serial.begin(), serial.end());
    t.extensions.push_back({kAccessoryInfoExtensionOID, platform::Bytes(facts.begin(), facts.end()), false});
    auto cert = trust::issueCertificate(t, nullptr, *issuer.key);
    return cert ? cert->der() : platform::Bytes{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Issuer *issuer = [] {
        platform::log::setStderrEnabled(false);
        return new Issuer;
    }();
    if (size < 2 || size > kMaxCertificateLength) return 0;
    const bool raw = data[0] & 1;
    const size_t serialLength = std::min<size_t>(data[1] % 24, size - 2);
    ByteView serial(data + 2, serialLength);
    ByteView rest(data + 2 + serialLength, size - 2 - serialLength);

    const std::string text = serialNumberString(serial);
    if (text.size() != serial.size() * 2) abort();

    const platform::Bytes der = raw ? platform::Bytes(rest.begin(), rest.end()) : issuedAround(*issuer, rest, serial);
    auto cert = AccessoryCertificate::parse(der);
    if (!cert) return 0;
    if (cert->bytes() != der) abort();
    const uint32_t version = cert->authVersionMajor();
    if (version == 0 && (cert->certificateClass() || cert->capabilities())) abort();
    if (auto block = cert->capabilityBlock()) {
        if (block->size() != kCapabilityBlockLength || !cert->capabilities()) abort();
        (void)capabilitiesAllowHighPowerCharging(*block);
        (void)capabilitiesMarkMakerAccessory(*block);
        (void)capabilitiesMarkMakerModule(*block);
    }
    if (auto cls = cert->certificateClass(); cls && *cls > 0xFF) abort();
    const platform::Bytes certSerial = cert->serialNumber();
    if (cert->hasValidSerialNumber() && certSerial.size() != 15 && certSerial.size() != 16) abort();
    // The comparison authentication makes with a serial number sent first.
    (void)(certSerial.size() == serial.size() && std::equal(serial.begin(), serial.end(), certSerial.begin()));
    (void)cert->verifyChallengeResponse(serial, rest);
    return 0;
}
