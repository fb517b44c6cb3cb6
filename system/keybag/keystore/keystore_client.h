#pragma once
// The key bag code's client of the key store: one function per operation,
// each one call of platform::keystore::Client with the selector and the
// argument order the key store expects (platform/keystore/keystore.h).
//
// Every function returns the call's code: 0 on success, the key store's
// own code passed through, or one of the client's:
//   kKeyStoreNoConnection  no connection to the key store could be had
//   kKeyStoreNoMemory      memory ran out
//   kKeyStoreBadArgument   a required argument is missing, or a dictionary
//                          cannot be built (nothing was sent)
//   kKeyStoreBadReply      a reply that does not decode, or a structure
//                          larger than the operation's limit or the
//                          caller's capacity (nothing is copied)
//
// Secrets go as byte strings inside the request; a missing secret is
// (nullptr, 0). Structure outputs are copied into the caller's Bytes; scalar
// outputs keep their low 32 bits.
//
// The connection is made on first use: a store not yet running is waited
// for, at most kConnectionWait, and the first call that finds it gone waits
// again. Calls run on the caller's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/keystore/keystore.h"
#include "platform/value/value.h"

namespace sys {

using platform::Bytes;

inline constexpr auto kConnectionWait = std::chrono::seconds(30);
// Tests shorten the wait for a store that is not there.
void oks_set_connection_wait(std::chrono::milliseconds wait);

// Output limits of the operations.
inline constexpr size_t kOKSMaxBagSize = 32768;
inline constexpr size_t kOKSMaxStateSize = 4096;
inline constexpr size_t kOKSMaxCookieSize = 34;

// The keystore's events go to handler on queue; the reference becomes the
// event number. The registration holds across restarts of the store.
struct oks_notify_port {
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::function<void(uint32_t event, uint32_t argument0, uint32_t argument1)> handler;
};
uint32_t oks_notify_port_set(const oks_notify_port &port, uint32_t reference);

uint32_t oks_bag_create(uint32_t type, int32_t relatedHandle, const uint8_t *passcode, size_t passcodeLength,
                        int32_t *handle);
uint32_t oks_bag_copy_data(int32_t handle, Bytes *data);
uint32_t oks_bag_unload(int32_t handle);
uint32_t oks_bag_set_system(int32_t handle, int32_t user, const uint8_t *passcode, size_t passcodeLength);
uint32_t oks_bag_load(const uint8_t *data, size_t length, int32_t *handle);
uint32_t get_lock_state(int32_t handle, uint32_t *state);
uint32_t oks_unlock_device(int32_t handle, const uint8_t *passcode, size_t passcodeLength);
// out holds *outLength bytes of room; *outLength becomes the size given back.
uint32_t oks_wrap_key(int32_t handle, uint32_t protectionClass, const uint8_t *key, size_t keyLength, uint8_t *out,
                      size_t *outLength, uint32_t *scalar = nullptr);
uint32_t oks_key_unwrap(int32_t handle, uint32_t protectionClass, const uint8_t *wrapped, size_t wrappedLength,
                        uint8_t *out, size_t *outLength);
// User 0 sends no scalar at all.
uint32_t oks_bag_session_handle(int32_t user, int32_t *handle);
uint32_t oks_change_secret_se(int32_t handle, uint32_t flags, int32_t slot, const uint8_t *oldPasscode,
                              size_t oldLength, const uint8_t *newPasscode, size_t newLength, const uint8_t *seSecret,
                              size_t seSecretLength, const uint8_t *resetToken, size_t resetTokenLength,
                              uint32_t *scalar = nullptr);
uint32_t oks_secret_change(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                           size_t newLength, uint32_t *scalar = nullptr);

// The device state record; keys missing from the reply leave their field 0.
struct oks_device_state {
    uint32_t ss = 0;
    uint32_t sls = 0;  // the lock-state word
    uint64_t sb = 0;
    uint32_t sfa = 0;
    uint32_t sgs = 0;
    uint8_t sas = 0;
    uint8_t sgpe = 0;
    uint64_t srcd = 0;
    uint64_t sr = 0;
};
uint32_t oks_get_device_state(int32_t handle, oks_device_state *state);
uint32_t oks_get_extended_device_state(int32_t handle, oks_device_state *state);
// The reply of either, decoded; kKeyStoreBadReply when it is not a dictionary.
uint32_t oks_decode_device_state(const uint8_t *start, size_t length, oks_device_state *state);

uint32_t oks_secret_change_escrow(int32_t handle, const uint8_t *escrow, size_t escrowLength,
                                  const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                                  size_t newLength);
// Nothing waiting answers kKeyStoreNotFound, and data stays empty.
uint32_t oks_backup_keys_copy(Bytes *data);
// bagData is filled only when given.
uint32_t oks_backup_bag_register(int32_t backupHandle, const uint8_t *secret, size_t secretLength, Bytes *bagData);
uint32_t oks_backup_bag_unregister();
// settings: "GracePeriod", "BackOffDelay", "MaxUnlockAttempts",
// "EscrowPasscodePeriod", "EscrowTokenPeriod" (numbers) and "UserUUID"
// (data); kKeyStoreBadArgument for another type or when none is given.
uint32_t oks_bag_configure(int32_t handle, const uint8_t *passcode, size_t passcodeLength,
                           const platform::Value::Dictionary &settings);
// The restore bag a stash leaves for the next boot's restore: the stashed
// bag's bytes, 0600, class D.
inline constexpr const char *kOKSRestoreBagPath = "/private/var//keybags/restorebag.kb";
// On success also writes the restore bag (a failure to write it is logged).
uint32_t oks_stash_create(int32_t handle, uint32_t mode, const uint8_t *secret, size_t secretLength);
uint32_t oks_stash_verify(int32_t handle, bool *valid);
// user: the foreground user id plus one, 0 without one.
uint32_t oks_stash_commit(int32_t handle, uint32_t user = 0);
uint32_t oks_stash_destroy();
// Moves a bag to a new class-key generation under newPasscode; *newHandle
// is the new bag, loaded beside the old one.
uint32_t oks_bag_change_generation(int32_t handle, uint32_t option, const uint8_t *oldPasscode, size_t oldLength,
                                   const uint8_t *newPasscode, size_t newLength, int32_t *newHandle);
uint32_t oks_passcode_check(int32_t handle, const uint8_t *passcode, size_t passcodeLength);
uint32_t oks_session_bags_unload(int32_t uid);
// Without a cookie the packed buffer holds one item, the UUID.
uint32_t oks_set_keybag_for_volume_with_cookie(int32_t user, const uint8_t uuid[16], const uint8_t *cookie,
                                               size_t cookieLength);
uint32_t oks_sync_bags_invalidate();
uint32_t oks_sync_bag_load_data(int32_t handle, const uint8_t *data, size_t length);
uint32_t oks_volume_cookie_get(int32_t handle, Bytes *cookie);
uint32_t oks_se_set_secret(int32_t handle, const uint8_t *secret, size_t secretLength);
uint32_t oks_se_recover(int32_t handle, const uint8_t *passcode, size_t passcodeLength);
uint32_t oks_se_recovery_request(int32_t handle);
// A "sert" of exactly 16 bytes is the token; another length leaves it empty
// and succeeds. *slot is set only when "ses" is at most 255.
uint32_t oks_se_get_reset_token(int32_t handle, std::optional<Bytes> *token, std::optional<uint32_t> *slot);
uint32_t oks_se_set_healthy(int32_t handle);

}  // namespace sys
