// Accessory bytes into the accessory-authentication library: a certificate
// as 0xAA01 carries it, with the serial number 0xAA06 may have sent first.
// The first byte splits the input: that many bytes of serial number, the
// rest certificate. Nothing may crash, and what parses must answer every
// question consistently.

#include <cstdint>
#include <cstdlib>

#include "platform/accauth/accauth.h"
#include "platform/log/log.h"

using namespace platform::accauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const size_t serialLength = std::min<size_t>(data[0], size - 1);
    ByteView serial(data + 1, serialLength);
    ByteView der(data + 1 + serialLength, size - 1 - serialLength);

    const std::string text = serialNumberString(serial);
    if (text.size() != serial.size() * 2) abort();

    auto cert = AccessoryCertificate::parse(der);
    if (!cert) return 0;
    if (cert->bytes().size() != der.size()) abort();
    (void)cert->authVersionMajor();
    (void)cert->certificateClass();
    if (auto block = cert->capabilityBlock()) {
        if (block->size() != kCapabilityBlockLength) abort();
        (void)capabilitiesAllowHighPowerCharging(*block);
        (void)capabilitiesMarkMakerAccessory(*block);
        (void)capabilitiesMarkMakerModule(*block);
    }
    const platform::Bytes certSerial = cert->serialNumber();
    if (cert->hasValidSerialNumber() && certSerial.size() != 15 && certSerial.size() != 16) abort();
    // The comparison identification makes with a serial sent first.
    (void)(certSerial.size() == serial.size() && std::equal(serial.begin(), serial.end(), certSerial.begin()));
    (void)cert->verifyChallengeResponse(serial, der);
    return 0;
}
