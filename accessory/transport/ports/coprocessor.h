#pragma once
// The authentication coprocessor of an accessory, as the device registry
// publishes it: its version facts and certificate as properties, and its
// signing through structure method 0 of its user client. accycarrierd's
// wired-bus authentication reads and drives it only through these calls.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/devreg/devreg.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kAuthCPServiceClass = "OvrinAuthCP";
inline constexpr const char *kAuthCPDeviceVersionKey = "DeviceVersion";
inline constexpr const char *kAuthCPFirmwareVersionKey = "FirmwareVersion";
inline constexpr const char *kAuthCPAuthMajorVersionKey = "AuthMajorVersion";
inline constexpr const char *kAuthCPAuthMinorVersionKey = "AuthMinorVersion";
inline constexpr const char *kAuthCPDeviceIDKey = "DeviceID";
inline constexpr const char *kAuthCPCertificateKey = "AccessoryCertificate";
inline constexpr const char *kAuthCPCertificateSerialNumberKey = "AccessoryCertificateSerialNumber";
inline constexpr uint32_t kAuthCPCreateSignatureMethod = 0;
// No coprocessor signature is longer; a longer answer is an error.
inline constexpr size_t kAuthCPMaxSignatureLength = 128;

inline constexpr uint32_t kCPStatusSuccess = 0;
inline constexpr uint32_t kCPStatusError = 0xE00002BC;
inline constexpr uint32_t kCPStatusNotFound = 0xE00002F0;

// Reads the five facts in order: a missing one answers kCPStatusNotFound,
// one that is no integer or does not fit its width kCPStatusError, each at
// once (later facts are then not read).
uint32_t cpGetDeviceInfo(platform::devreg::io_service_t service, uint8_t *outDeviceVersion,
                         uint8_t *outFirmwareVersion, uint8_t *outAuthMajorVersion, uint8_t *outAuthMinorVersion,
                         uint32_t *outDeviceID);
// The certificate's bytes, or none.
std::optional<platform::Bytes> cpCopyCertificate(platform::devreg::io_service_t service);
// The certificate serial number string, or none.
std::optional<std::string> cpCopyCertificateSerialNumber(platform::devreg::io_service_t service);
// Has the coprocessor sign the challenge; on success outSignature holds the
// bytes it gave (at most kAuthCPMaxSignatureLength).
uint32_t cpCreateSignature(platform::devreg::io_connect_t connection, const platform::Bytes &challenge,
                           std::optional<platform::Bytes> *outSignature);

}  // namespace accessory
