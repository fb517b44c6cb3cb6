// Whatever a store-bag server answers: an envelope whose signature is
// checked against the key, the bag inside, the cache header and the lenient
// Base64 of its texts. Refused or read, never crashed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/reporting/storebag.h"
#include "platform/crypto/key.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    static const platform::Bytes key = [] {
        auto k = platform::crypto::Key::generateRSA(1024);
        return k ? k->publicDER().value_or(platform::Bytes()) : platform::Bytes();
    }();
    const platform::Bytes body(data, data + size);
    diagnostics::storebagFromEnvelope(body, key);
    const std::string text(data, data + size);
    diagnostics::maxAgeFromCacheControl(text);
    diagnostics::decodeLenientBase64(text);
    diagnostics::verifyStorebagSignature(body, body, body);
    return 0;
}
