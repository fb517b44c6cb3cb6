#pragma once
// The device's pairing key pair: one RSA key of 2048 bits in the keychain
// (group "hostgate-identities", label "com.ovrin.hostgate.pairingkeypair"),
// read under the key-pair lock, given to hosts as PEM.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/crypto/key.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPairingKeyGroup = "hostgate-identities";
inline constexpr const char *kPairingKeyLabel = "com.ovrin.hostgate.pairingkeypair";
inline constexpr const char *kLegacyPrivateKeyPath = "/private/var/root/Library/Hostgate/device_private_key.pem";
inline constexpr const char *kLegacyPublicKeyPath = "/private/var/root/Library/Hostgate/device_public_key.pem";
inline constexpr unsigned kPairingKeyBits = 2048;

std::recursive_mutex &pairing_keypair_lock();

int lockcrypto_genenerate_keypair(unsigned bits);
int _store_keypair(const platform::crypto::Key &privateKey);
std::optional<platform::Bytes> copy_pairing_private_key();
std::optional<platform::Bytes> copy_pairing_public_key();
void destroy_pairing_keypair_pems();
// Checks, migrates or regenerates the key pair; callers hold the lock.
void _pairing_keypair_worker(bool force);
// While stopping() answers true no key is made or stored: a key being made
// is abandoned, the keychain keeps what it holds, and the next start makes
// the key again.
void pairing_keypair_set_stop_check(std::function<bool()> stopping);

}  // namespace sys
