// The coprocessor checks over any certificate, nonce and response bytes:
// none crashes, reads outside its input or passes what it must not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/accauth/coprocessor_checks.h"

using namespace platform::accauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t version = data[0] % 5;
    const size_t certLength = (size_t(data[1]) << 4) % (size - 2 + 1);
    const uint8_t *rest = data + 2;
    const size_t restLength = size - 2;
    ByteView certificate(rest, certLength);
    ByteView tail(rest + certLength, restLength - certLength);
    const size_t nonceLength = std::min(tail.size(), coprocessorNonceLength(version));
    ByteView nonce = tail.subspan(0, nonceLength);
    ByteView response = tail.subspan(nonceLength);

    coprocessorCertificateVersion(certificate);
    if (auto serial = coprocessorCertificateSerialNumber(certificate)) coprocessorSerialNotRevoked(*serial, version);
    if (auto caps = coprocessorCertificateCapabilities(certificate, version)) {
        if (caps->size() != kCapabilityBlockLength) std::abort();
        coprocessorCapabilitiesAllowCharging(*caps);
        coprocessorCapabilitiesMarkMaker(*caps);
    }
    // Made-up bytes never prove a key unless they are a real signature.
    int verdict = coprocessorVerifyChallenge({certificate, nonce, response, version});
    if (verdict == 1 && (response.size() > kCoprocessorSignatureMaxLength || nonce.size() != coprocessorNonceLength(version)))
        std::abort();
    return 0;
}
