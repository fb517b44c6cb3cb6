#pragma once
// An account's RSA key pair and the PEM certificate signing request over it,
// the label of the issued certificate, and whether keys are kept in the
// keychain.

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/key.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kOvrinIDKeychainAccessGroup = "com.ovrin.coreservices.accountproofbundle.keychainaccessgroup";
inline constexpr unsigned kOvrinIDKeySizeInBits = 2048;
// The request's key-usage parameter: key encipherment.
inline constexpr unsigned kOvrinIDRequestKeyUsage = 32;

// The key-generation parameters for the account's pair: "type", "bits",
// "label", "permanent" and, while persistent keys are on, "accessGroup" and
// the "private" and "public" attribute dictionaries.
platform::Value::Dictionary __OvrinIDCopyKeyPairParameters(const std::optional<std::string> &name);

// 0 when the pair was generated (the PEM text is missing when the request
// could not be made), else the key service's status.
int __OvrinIDCreateKeyPairAndCSR(const std::optional<std::string> &name, std::optional<std::string> *pem,
                                 std::shared_ptr<const platform::crypto::Key> *publicKey,
                                 std::shared_ptr<const platform::crypto::Key> *privateKey);

std::optional<std::string> __OvrinIDCopyCertificateLabel(const std::optional<std::string> &name);

bool __OvrinIDPersistentKeys();
void __OvrinIDSetPersistentKeys(bool persistent);

}  // namespace accounts
