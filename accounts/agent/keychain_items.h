#pragma once
// The agent's keys and certificates in the keychain, named by persistent
// references, on the serial queue `KeychainDispatchQueue`; without
// persistent keys, keys are kept in memory and certificates are refused.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/key.h"
#include "platform/keychain/keychain.h"
#include "platform/trust/certificate.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kOvrinIDKeychainQueueLabel = "KeychainDispatchQueue";

using KeyRef = std::shared_ptr<const platform::crypto::Key>;

bool addKeyToKeychain(const std::optional<std::string> &name, const std::optional<std::string> &kind, const KeyRef &key,
                      platform::Bytes *persistentRef);
bool removeKeyFromKeychainGivenPersistentRef(const std::optional<platform::Bytes> &persistentRef);
bool copyKeyPersistentRef(const KeyRef &key, platform::Bytes *persistentRef);
// With a null key only whether the keychain holds it.
bool copyKeyFromKeychainGivenPersistentRef(const std::optional<platform::Bytes> &persistentRef, KeyRef *key);
bool addCertificateToKeychain(const platform::trust::CertificateRef &certificate,
                              const std::optional<std::string> &label, platform::Bytes *persistentRef);
bool removeCertificateFromKeychainGivenPersistentRef(const std::optional<platform::Bytes> &persistentRef);
bool copyCertificatePersistentRef(const platform::trust::CertificateRef &certificate, platform::Bytes *persistentRef);
bool copyCertificateFromKeychainGivenPersistentRef(const std::optional<platform::Bytes> &persistentRef,
                                                   platform::trust::CertificateRef *certificate);
bool removePasswordFromKeychainGivenPersistentRef(const std::optional<platform::Bytes> &persistentRef);

// The keychain calls, replaceable so that tests can serve them in process.
struct KeychainCalls {
    std::function<platform::keychain::Status(const platform::Value::Dictionary &, platform::Value *)> add;
    std::function<platform::keychain::Status(const platform::Value::Dictionary &, platform::Value *)> copyMatching;
    std::function<platform::keychain::Status(const platform::Value::Dictionary &, const platform::Value::Dictionary &)>
        update;
    std::function<platform::keychain::Status(const platform::Value::Dictionary &)> remove;
};
// Nothing restores the platform's keychain.
void setKeychainCallsForTesting(std::optional<KeychainCalls> calls);

}  // namespace accounts
