#include "system/hostgate/pairing_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pem.h"
#include "system/hostgate/safe_file.h"

namespace sys {

using platform::Bytes;
using platform::Value;
namespace keychain = platform::keychain;

namespace {

Value::Dictionary itemQuery() {
    Value::Dictionary q;
    q[keychain::kClass] = Value(keychain::kClassKey);
    q[keychain::kAccessGroup] = Value(kPairingKeyGroup);
    q[keychain::kLabel] = Value(kPairingKeyLabel);
    q[keychain::kKeyClass] = Value(keychain::kKeyClassPrivate);
    return q;
}

// The private key from the keychain; status as the keychain gave it.
std::shared_ptr<const platform::crypto::Key> lookupKey(keychain::Status *status) {
    Value::Dictionary q = itemQuery();
    q[keychain::kReturnData] = Value(true);
    Value result;
    *status = keychain::copyMatching(q, &result);
    if (*status != keychain::kStatusSuccess || !result.isData()) return nullptr;
    return platform::crypto::Key::fromDER(*result.asData());
}

// Read under the key-pair lock.
std::function<bool()> &stopCheck() {
    static auto *check = new std::function<bool()>;
    return *check;
}

bool stopping() {
    std::lock_guard lock(pairing_keypair_lock());
    return stopCheck() && stopCheck()();
}

}  // namespace

std::recursive_mutex &pairing_keypair_lock() {
    static auto *m = new std::recursive_mutex;
    return *m;
}

void pairing_keypair_set_stop_check(std::function<bool()> check) {
    std::lock_guard lock(pairing_keypair_lock());
    stopCheck() = std::move(check);
}

int _store_keypair(const platform::crypto::Key &privateKey) {
    keychain::Status s = keychain::remove(itemQuery());
    if (s != keychain::kStatusSuccess && s != keychain::kStatusItemNotFound) {
        LOCKLOG("SecItemDelete secResult was: %d", s);
        if (s == keychain::kStatusNotAvailable) {
            LOCKLOG("keychain not available - no storage attempted");
            return -1;
        }
    }
    auto der = privateKey.der(platform::crypto::KeyFormat::kTraditional);
    if (!der) return -1;
    Value::Dictionary attrs = itemQuery();
    attrs[keychain::kAccessible] = Value(keychain::kAccessibleAlwaysThisDeviceOnly);
    attrs[keychain::kValueData] = Value(std::move(*der));
    s = keychain::add(attrs);
    if (s != keychain::kStatusSuccess) {
        LOCKLOG("failed to store key - secResult was: %d", s);
        return -1;
    }
    hostgate_post_notification(kSalutelServiceChanged);
    return 0;
}

int lockcrypto_genenerate_keypair(unsigned bits) {
    if (stopping()) {
        LOCKLOG("stopping - no generation attempted");
        return -1;
    }
    keychain::Status s = keychain::remove(itemQuery());
    if (s != keychain::kStatusSuccess && s != keychain::kStatusItemNotFound) {
        LOCKLOG("SecItemDelete secResult was: %d", s);
        if (s == keychain::kStatusNotAvailable) {
            LOCKLOG("keychain not available - no generation attempted");
            return -1;
        }
    }
    // The stop is looked at while the primes are sought (seconds on a busy
    // machine) and once more before the key is stored.
    auto key = platform::crypto::Key::generateRSA(bits, nullptr, stopping);
    if (stopping()) {
        LOCKLOG("stopping - key generation abandoned, nothing stored");
        return -1;
    }
    if (!key) {
        LOCKLOG("secResult from SecKeyGeneratePair was: %d", -1);
        return -1;
    }
    return _store_keypair(*key);
}

void destroy_pairing_keypair_pems() {
    for (const char *p : {kLegacyPrivateKeyPath, kLegacyPublicKeyPath}) {
        std::string path = platform::paths::resolve(p);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            LOCKLOG("Failed to delete %s: %s", path, std::strerror(errno));
    }
}

void _pairing_keypair_worker(bool force) {
    keychain::Status s = keychain::kStatusSuccess;
    bool found = lookupKey(&s) != nullptr;
    if (!found && s != keychain::kStatusItemNotFound) {
        LOCKLOG("didn't retrieve the key");
        if (s == keychain::kStatusNotAvailable) {
            LOCKLOG("keychain unavailable - assume keys are safe");
            found = true;
        }
    }
    if (!found) {
        LOCKLOG("migration attempt");
        std::string path = platform::paths::resolve(kLegacyPrivateKeyPath);
        int fd = safe_open(path, O_RDONLY, S_IFREG);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_size > 0xFFFFFFFFll) {
                LOCKLOG("too big for our purposes");
            } else if (st.st_size > 0 && st.st_size < (1 << 20)) {
                Bytes pem(static_cast<size_t>(st.st_size));
                if (::read(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size())) {
                    // The files go only once the keychain holds the key: a
                    // store that fails leaves them for the next start.
                    if (auto key = lockcrypto_private_key_from_pem_data(pem); key && _store_keypair(*key) == 0) {
                        destroy_pairing_keypair_pems();
                        found = true;
                    }
                }
            }
            ::close(fd);
        }
    }
    if (!found || force) {
        LOCKLOG("start lockcrypto_genenerate_keypair with size: %d", kPairingKeyBits);
        if (lockcrypto_genenerate_keypair(kPairingKeyBits) != 0) {
            LOCKLOG("failed to generate keypair");
            return;
        }
        LOCKLOG("end lockcrypto_genenerate_keypair with size: %d", kPairingKeyBits);
        LOCKLOG("destroying old pair records");
        destroy_all_pair_records(false);
    }
}

namespace {

std::shared_ptr<const platform::crypto::Key> copyKeyWithRetry() {
    std::lock_guard lock(pairing_keypair_lock());
    for (int attempt = 0; attempt < 2; ++attempt) {
        keychain::Status s = keychain::kStatusSuccess;
        if (auto key = lookupKey(&s)) return key;
        LOCKLOG("failed to retrieve private key from keychain");
        if (s == keychain::kStatusNotAvailable) {
            LOCKLOG("no retries/no pairing_record deletions if keychain isn't available");
            return nullptr;
        }
        if (attempt == 0) _pairing_keypair_worker(true);
    }
    return nullptr;
}

}  // namespace

std::optional<Bytes> copy_pairing_private_key() {
    auto key = copyKeyWithRetry();
    if (!key) return std::nullopt;
    auto der = key->der(platform::crypto::KeyFormat::kTraditional);
    if (!der) return std::nullopt;
    return encode_pem(*der, kPemRSAPrivateKey);
}

std::optional<Bytes> copy_pairing_public_key() {
    auto key = copyKeyWithRetry();
    if (!key) return std::nullopt;
    auto der = key->publicDER(platform::crypto::KeyFormat::kTraditional);
    if (!der) {
        LOCKLOG("failed to retrieve public key from private key");
        return std::nullopt;
    }
    return encode_pem(*der, kPemRSAPublicKey);
}

}  // namespace sys
