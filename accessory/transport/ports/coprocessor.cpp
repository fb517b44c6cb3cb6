#include "accessory/transport/ports/coprocessor.h"

#include <limits>

namespace accessory {

namespace dr = platform::devreg;

namespace {

template <class T>
uint32_t readFact(dr::io_service_t service, const char *key, T *out) {
    platform::Value value = dr::IORegistryEntryCreateCFProperty(service, key);
    if (value.isNull()) return kCPStatusNotFound;
    // Only integers that fit convert, as a lossless number read would.
    if (!value.isInt() && !value.isUInt()) return kCPStatusError;
    auto number = value.asUInt();
    if (!number || *number > std::numeric_limits<T>::max()) return kCPStatusError;
    if (out) *out = static_cast<T>(*number);
    return kCPStatusSuccess;
}

}  // namespace

uint32_t cpGetDeviceInfo(dr::io_service_t service, uint8_t *outDeviceVersion, uint8_t *outFirmwareVersion,
                         uint8_t *outAuthMajorVersion, uint8_t *outAuthMinorVersion, uint32_t *outDeviceID) {
    if (uint32_t s = readFact(service, kAuthCPDeviceVersionKey, outDeviceVersion)) return s;
    if (uint32_t s = readFact(service, kAuthCPFirmwareVersionKey, outFirmwareVersion)) return s;
    if (uint32_t s = readFact(service, kAuthCPAuthMajorVersionKey, outAuthMajorVersion)) return s;
    if (uint32_t s = readFact(service, kAuthCPAuthMinorVersionKey, outAuthMinorVersion)) return s;
    return readFact(service, kAuthCPDeviceIDKey, outDeviceID);
}

std::optional<platform::Bytes> cpCopyCertificate(dr::io_service_t service) {
    platform::Value value = dr::IORegistryEntryCreateCFProperty(service, kAuthCPCertificateKey);
    if (const platform::Bytes *bytes = value.asData()) return *bytes;
    return std::nullopt;
}

std::optional<std::string> cpCopyCertificateSerialNumber(dr::io_service_t service) {
    platform::Value value = dr::IORegistryEntryCreateCFProperty(service, kAuthCPCertificateSerialNumberKey);
    if (const std::string *serial = value.asString()) return *serial;
    return std::nullopt;
}

uint32_t cpCreateSignature(dr::io_connect_t connection, const platform::Bytes &challenge,
                           std::optional<platform::Bytes> *outSignature) {
    uint8_t output[kAuthCPMaxSignatureLength];
    size_t length = sizeof output;
    // The registry refuses an answer longer than the buffer, so nothing is
    // read beyond it.
    dr::IOReturn status = dr::IOConnectCallStructMethod(connection, kAuthCPCreateSignatureMethod, challenge.data(),
                                                        challenge.size(), output, &length);
    if (status != dr::kIOReturnSuccess) return static_cast<uint32_t>(status);
    if (length > sizeof output) return kCPStatusError;
    if (outSignature) *outSignature = platform::Bytes(output, output + length);
    return kCPStatusSuccess;
}

}  // namespace accessory
