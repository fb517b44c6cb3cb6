#include "system/keybag/keystore/keystore_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/crypto/random.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "system/keybag/keystore/data_protection.h"
#include "platform/keystore/client.h"
#include "platform/log/log.h"
#include "system/keybag/keystore/parameters.h"

namespace sys {
namespace {

namespace ks = platform::keystore;
using Arg = ks::Argument;
using platform::crypto::ByteView;

constexpr const char *kKeyStoreName = "OvrinKeyStore";

using ks::kSelectorSEGetResetToken;
using ks::kSelectorSERecover;
using ks::kSelectorSERecoveryRequest;
using ks::kSelectorSESetHealthy;
using ks::kSelectorSESetSecret;

std::atomic<int64_t> gWaitMilliseconds{std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionWait).count()};
std::atomic<bool> gConnected{false};

const std::shared_ptr<platform::dispatch::Queue> &clientQueue() {
    static const auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("oks-client-queue"));
    return *queue;
}

// Checks that the store answers, waiting for one that is not running yet.
bool openConnection() {
    bool ok = false;
    clientQueue()->sync([&] {
        if (gConnected) {
            ok = true;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gWaitMilliseconds.load());
        while (true) {
            const uint32_t r = ks::Client::shared().call(ks::kSelectorCheck, {});
            if (r == ks::kKeyStoreSuccess) {
                gConnected = true;
                ok = true;
                return;
            }
            if (r != ks::kKeyStoreNoConnection || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        platform::log::syslog(platform::log::kPriorityError, "failed to open connection to %s\n", kKeyStoreName);
    });
    return ok;
}

Arg secretArgument(const uint8_t *bytes, size_t length) {
    if (!bytes) return Arg::value(0);
    return Arg::bytes(ByteView(bytes, length));
}

uint32_t invoke(uint32_t selector, const std::vector<Arg> &inputs, std::optional<ByteView> structure = {},
                ks::CallOutput *output = nullptr, size_t capacity = 0) {
    if (!openConnection()) return ks::kKeyStoreNoConnection;
    ks::CallOutput out;
    const uint32_t r = ks::Client::shared().call(selector, inputs, structure, &out, capacity);
    if (r == ks::kKeyStoreNoConnection) gConnected = false;
    // Never more than the operation's limit, whatever the reply says.
    if (out.structure.size() > capacity) {
        platform::crypto::wipe(out.structure);
        return ks::kKeyStoreBadReply;
    }
    if (output) *output = std::move(out);
    else platform::crypto::wipe(out.structure);
    return r;
}

uint32_t scalarOf(const ks::CallOutput &out, uint32_t *value) {
    if (out.scalars.empty()) return ks::kKeyStoreBadReply;
    if (value) *value = static_cast<uint32_t>(out.scalars[0]);
    return ks::kKeyStoreSuccess;
}

uint32_t handleOf(uint32_t r, const ks::CallOutput &out, int32_t *handle) {
    if (r != ks::kKeyStoreSuccess) return r;
    uint32_t v = 0;
    if (uint32_t e = scalarOf(out, &v)) return e;
    *handle = static_cast<int32_t>(v);
    return r;
}

// Structure into caller-given room: at most its capacity is ever copied.
uint32_t intoBuffer(uint32_t r, const ks::CallOutput &out, uint8_t *buffer, size_t *length) {
    if (r != ks::kKeyStoreSuccess) return r;
    if (out.structure.size() > *length) return ks::kKeyStoreBadReply;
    if (!out.structure.empty()) std::memcpy(buffer, out.structure.data(), out.structure.size());
    *length = out.structure.size();
    return r;
}

struct PackedBuffer {
    uint8_t *bytes = nullptr;
    size_t length = 0;
    ~PackedBuffer() { pdict_free_encoding(bytes, length); }
    ByteView view() const { return ByteView(bytes, length); }
};

}  // namespace

void oks_set_connection_wait(std::chrono::milliseconds wait) { gWaitMilliseconds = wait.count(); }

uint32_t oks_notify_port_set(const oks_notify_port &port, uint32_t reference) {
    if (!port.queue || !port.handler) return ks::kKeyStoreBadArgument;
    if (!openConnection()) return ks::kKeyStoreNoConnection;
    return ks::Client::shared().setNotificationPort(reference, port.queue, port.handler);
}

uint32_t oks_bag_create(uint32_t type, int32_t relatedHandle, const uint8_t *passcode, size_t passcodeLength,
                        int32_t *handle) {
    if (!handle) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBagCreate,
                        {Arg::value(type), Arg::handle(relatedHandle), secretArgument(passcode, passcodeLength)}, {},
                        &out);
    return handleOf(r, out, handle);
}

uint32_t oks_bag_copy_data(int32_t handle, Bytes *data) {
    if (!data) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBagCopyData, {Arg::handle(handle)}, {}, &out, kOKSMaxBagSize);
    if (r == ks::kKeyStoreSuccess) *data = std::move(out.structure);
    return r;
}

uint32_t oks_bag_unload(int32_t handle) { return invoke(ks::kSelectorBagUnload, {Arg::handle(handle)}); }

uint32_t oks_bag_set_system(int32_t handle, int32_t user, const uint8_t *passcode, size_t passcodeLength) {
    return invoke(ks::kSelectorBagSetSystem,
                  {Arg::handle(handle), Arg::handle(user), secretArgument(passcode, passcodeLength)});
}

uint32_t oks_bag_load(const uint8_t *data, size_t length, int32_t *handle) {
    if (!data || !handle) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBagLoad, {}, ByteView(data, length), &out);
    return handleOf(r, out, handle);
}

uint32_t get_lock_state(int32_t handle, uint32_t *state) {
    if (!state) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorGetLockState, {Arg::handle(handle)}, {}, &out);
    return r == ks::kKeyStoreSuccess ? scalarOf(out, state) : r;
}

uint32_t oks_unlock_device(int32_t handle, const uint8_t *passcode, size_t passcodeLength) {
    return invoke(ks::kSelectorUnlock, {Arg::handle(handle), secretArgument(passcode, passcodeLength)});
}

uint32_t oks_wrap_key(int32_t handle, uint32_t protectionClass, const uint8_t *key, size_t keyLength, uint8_t *out,
                      size_t *outLength, uint32_t *scalar) {
    if (!key || !out || !outLength) return ks::kKeyStoreBadArgument;
    ks::CallOutput o;
    uint32_t r = invoke(ks::kSelectorWrapKey,
                        {Arg::handle(handle), Arg::value(protectionClass), Arg::bytes(ByteView(key, keyLength))}, {},
                        &o, *outLength);
    r = intoBuffer(r, o, out, outLength);
    if (r == ks::kKeyStoreSuccess && scalar && !o.scalars.empty()) *scalar = static_cast<uint32_t>(o.scalars[0]);
    platform::crypto::wipe(o.structure);
    return r;
}

uint32_t oks_key_unwrap(int32_t handle, uint32_t protectionClass, const uint8_t *wrapped, size_t wrappedLength,
                        uint8_t *out, size_t *outLength) {
    if (!wrapped || !out || !outLength) return ks::kKeyStoreBadArgument;
    ks::CallOutput o;
    uint32_t r = invoke(ks::kSelectorUnwrapKey,
                        {Arg::handle(handle), Arg::value(protectionClass), Arg::bytes(ByteView(wrapped, wrappedLength))},
                        {}, &o, *outLength);
    r = intoBuffer(r, o, out, outLength);
    platform::crypto::wipe(o.structure);
    return r;
}

uint32_t oks_bag_session_handle(int32_t user, int32_t *handle) {
    if (!handle) return ks::kKeyStoreBadArgument;
    std::vector<Arg> in;
    if (user != 0) in.push_back(Arg::handle(user));
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBagSessionHandle, in, {}, &out);
    return handleOf(r, out, handle);
}

uint32_t oks_change_secret_se(int32_t handle, uint32_t flags, int32_t slot, const uint8_t *oldPasscode,
                              size_t oldLength, const uint8_t *newPasscode, size_t newLength, const uint8_t *seSecret,
                              size_t seSecretLength, const uint8_t *resetToken, size_t resetTokenLength,
                              uint32_t *scalar) {
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorSecretChange,
                        {Arg::handle(handle), Arg::value(flags), Arg::handle(slot), secretArgument(oldPasscode, oldLength),
                         secretArgument(newPasscode, newLength), secretArgument(seSecret, seSecretLength),
                         secretArgument(resetToken, resetTokenLength)},
                        {}, &out);
    if (r == ks::kKeyStoreSuccess && scalar && !out.scalars.empty()) *scalar = static_cast<uint32_t>(out.scalars[0]);
    return r;
}

uint32_t oks_secret_change(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                           size_t newLength, uint32_t *scalar) {
    return oks_change_secret_se(handle, 0, 255, oldPasscode, oldLength, newPasscode, newLength, nullptr, 0, nullptr,
                                0, scalar);
}

uint32_t oks_decode_device_state(const uint8_t *start, size_t length, oks_device_state *state) {
    if (!state) return ks::kKeyStoreBadArgument;
    *state = oks_device_state{};
    if (!start) return ks::kKeyStoreBadReply;
    const char *names[] = {"ss", "sls", "sb", "sfa", "sgs", "sas", "sgpe", "srcd", "sr"};
    pdict_key keys[9];
    for (size_t i = 0; i < 9; ++i) keys[i] = pdict_key_named(names[i]);
    const uint8_t *values[9];
    const uint8_t *end = start + length;
    if (pdict_lookup_keys(start, end, keys, values, 9) != 0) return ks::kKeyStoreBadReply;
    int64_t v[9] = {};
    for (size_t i = 0; i < 9; ++i) {
        const uint8_t *content = nullptr;
        size_t n = 0;
        // An INTEGER of 0 or more than 8 bytes reads as 0.
        if (!values[i] || !pdict_read_element(values[i], end, kDERTagInteger, &content, &n, nullptr) || n == 0 ||
            n > 8)
            continue;
        uint64_t x = (content[0] & 0x80) ? ~uint64_t{0} : 0;
        for (size_t k = 0; k < n; ++k) x = x << 8 | content[k];
        v[i] = static_cast<int64_t>(x);
    }
    state->ss = static_cast<uint32_t>(v[0]);
    state->sls = static_cast<uint32_t>(v[1]);
    state->sb = static_cast<uint64_t>(v[2]);
    state->sfa = static_cast<uint32_t>(v[3]);
    state->sgs = static_cast<uint32_t>(v[4]);
    state->sas = static_cast<uint8_t>(v[5]);
    state->sgpe = static_cast<uint8_t>(v[6]);
    state->srcd = static_cast<uint64_t>(v[7]);
    state->sr = static_cast<uint64_t>(v[8]);
    return ks::kKeyStoreSuccess;
}

namespace {

uint32_t deviceState(uint32_t selector, int32_t handle, oks_device_state *state) {
    if (!state) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(selector, {Arg::handle(handle)}, {}, &out, kOKSMaxStateSize);
    if (r != ks::kKeyStoreSuccess) return r;
    r = oks_decode_device_state(out.structure.data(), out.structure.size(), state);
    platform::crypto::wipe(out.structure);
    return r;
}

}  // namespace

uint32_t oks_get_device_state(int32_t handle, oks_device_state *state) {
    return deviceState(ks::kSelectorGetDeviceState, handle, state);
}

uint32_t oks_get_extended_device_state(int32_t handle, oks_device_state *state) {
    return deviceState(ks::kSelectorGetExtendedDeviceState, handle, state);
}

uint32_t oks_secret_change_escrow(int32_t handle, const uint8_t *escrow, size_t escrowLength,
                                  const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                                  size_t newLength) {
    static const uint8_t empty = 0;
    const pdict_pack_item items[] = {{escrow ? escrow : &empty, escrow ? escrowLength : 0},
                                     {oldPasscode ? oldPasscode : &empty, oldPasscode ? oldLength : 0},
                                     {newPasscode ? newPasscode : &empty, newPasscode ? newLength : 0}};
    PackedBuffer packed;
    if (pdict_pack(items, 3, &packed.bytes, &packed.length) != 0) return ks::kKeyStoreNoMemory;
    return invoke(ks::kSelectorSecretChangeEscrow, {Arg::handle(handle)}, packed.view());
}

uint32_t oks_backup_keys_copy(Bytes *data) {
    if (!data) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBackupKeysCopy, {Arg::value(0)}, {}, &out, kOKSMaxBagSize);
    if (r == ks::kKeyStoreSuccess && out.structure.empty()) return ks::kKeyStoreNotFound;
    if (r == ks::kKeyStoreSuccess) *data = std::move(out.structure);
    return r;
}

uint32_t oks_backup_bag_register(int32_t backupHandle, const uint8_t *secret, size_t secretLength, Bytes *bagData) {
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorBackupBagRegister,
                        {Arg::value(0), Arg::handle(backupHandle), Arg::value(bagData ? 1 : 0),
                         secretArgument(secret, secretLength)},
                        {}, &out, bagData ? kOKSMaxBagSize : 0);
    if (r == ks::kKeyStoreSuccess && bagData) *bagData = std::move(out.structure);
    return r;
}

uint32_t oks_backup_bag_unregister() { return invoke(ks::kSelectorBackupBagUnregister, {Arg::value(0)}); }

uint32_t oks_bag_configure(int32_t handle, const uint8_t *passcode, size_t passcodeLength,
                           const platform::Value::Dictionary &settings) {
    static const std::pair<const char *, const char *> kNumbers[] = {{"GracePeriod", "gp"},
                                                                     {"BackOffDelay", "bd"},
                                                                     {"MaxUnlockAttempts", "mua"},
                                                                     {"EscrowPasscodePeriod", "epp"},
                                                                     {"EscrowTokenPeriod", "etp"}};
    pdict_list list;
    struct Free {
        pdict_list *l;
        ~Free() { pdict_free(l); }
    } freeList{&list};
    for (const auto &[name, key] : kNumbers) {
        auto it = settings.find(name);
        if (it == settings.end()) continue;
        if (!it->second.isNumber() || pdict_add_int(&list, pdict_key_named(key), it->second.intValue()) != 0)
            return ks::kKeyStoreBadArgument;
    }
    if (auto it = settings.find("UserUUID"); it != settings.end()) {
        const Bytes *uuid = it->second.asData();
        if (!uuid || pdict_add_data(&list, pdict_key_named("uuuid"), uuid->data(), uuid->size()) != 0)
            return ks::kKeyStoreBadArgument;
    }
    if (pdict_is_empty(&list)) return ks::kKeyStoreBadArgument;
    if (passcode && pdict_add_data(&list, pdict_key_named("p"), passcode, passcodeLength) != 0)
        return ks::kKeyStoreBadArgument;
    PackedBuffer encoded;
    if (pdict_encode(&list, &encoded.bytes, &encoded.length) != 0) return ks::kKeyStoreBadArgument;
    // The dictionary travels as the request's byte string, not an address.
    return invoke(ks::kSelectorBagConfigure, {Arg::handle(handle), Arg::bytes(encoded.view())});
}

uint32_t oks_stash_create(int32_t handle, uint32_t mode, const uint8_t *secret, size_t secretLength) {
    const uint32_t r = invoke(ks::kSelectorStashCreate,
                              {Arg::handle(handle), Arg::value(mode), secretArgument(secret, secretLength)});
    if (r != ks::kKeyStoreSuccess) return r;
    Bytes bag;
    const std::string path = platform::paths::resolve(kOKSRestoreBagPath);
    if (oks_bag_copy_data(handle, &bag) != ks::kKeyStoreSuccess ||
        !platform::crypto::writeSecretFile(path, ByteView(bag.data(), bag.size())) ||
        set_path_class(path.c_str(), -1, ks::kProtectionClassD, 0) != 0)
        platform::log::syslog(platform::log::kPriorityError, "could not write the restore bag %s\n", path);
    return r;
}

uint32_t oks_bag_change_generation(int32_t handle, uint32_t option, const uint8_t *oldPasscode, size_t oldLength,
                                   const uint8_t *newPasscode, size_t newLength, int32_t *newHandle) {
    if (!newHandle) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    const uint32_t r = invoke(ks::kSelectorBagChangeGeneration,
                              {Arg::handle(handle), Arg::value(option), secretArgument(oldPasscode, oldLength),
                               secretArgument(newPasscode, newLength)},
                              {}, &out);
    return handleOf(r, out, newHandle);
}

uint32_t oks_stash_verify(int32_t handle, bool *valid) {
    if (!valid) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorStashVerify, {Arg::handle(handle), Arg::value(1)}, {}, &out);
    uint32_t v = 0;
    if (r == ks::kKeyStoreSuccess) r = scalarOf(out, &v);
    *valid = r == ks::kKeyStoreSuccess && v != 0;
    return r;
}

uint32_t oks_stash_commit(int32_t handle, uint32_t user) {
    return invoke(ks::kSelectorStashCommit, {Arg::handle(handle), Arg::value(user)});
}

uint32_t oks_stash_destroy() { return invoke(ks::kSelectorStashDestroy, {}); }

uint32_t oks_passcode_check(int32_t handle, const uint8_t *passcode, size_t passcodeLength) {
    static const uint8_t empty = 0;
    const pdict_pack_item items[] = {{passcode ? passcode : &empty, passcode ? passcodeLength : 0}, {&empty, 0}};
    PackedBuffer packed;
    if (pdict_pack(items, 2, &packed.bytes, &packed.length) != 0) return ks::kKeyStoreNoMemory;
    return invoke(ks::kSelectorPasscodeCheck, {Arg::handle(handle)}, packed.view());
}

uint32_t oks_session_bags_unload(int32_t uid) { return invoke(ks::kSelectorSessionBagsUnload, {Arg::handle(-uid)}); }

uint32_t oks_set_keybag_for_volume_with_cookie(int32_t user, const uint8_t uuid[16], const uint8_t *cookie,
                                               size_t cookieLength) {
    if (!uuid) return ks::kKeyStoreBadArgument;
    const pdict_pack_item items[] = {{uuid, 16}, {cookie, cookieLength}};
    PackedBuffer packed;
    if (pdict_pack(items, 2, &packed.bytes, &packed.length) != 0) return ks::kKeyStoreNoMemory;
    return invoke(ks::kSelectorSetBagForVolume, {Arg::handle(user), Arg::value(0)}, packed.view());
}

uint32_t oks_sync_bags_invalidate() { return invoke(ks::kSelectorSyncBagsInvalidate, {}); }

uint32_t oks_sync_bag_load_data(int32_t handle, const uint8_t *data, size_t length) {
    if (!data) return ks::kKeyStoreBadArgument;
    return invoke(ks::kSelectorSyncBagLoadData, {Arg::handle(handle), Arg::value(0), Arg::value(0)}, ByteView(data, length));
}

uint32_t oks_volume_cookie_get(int32_t handle, Bytes *cookie) {
    if (!cookie) return ks::kKeyStoreBadArgument;
    ks::CallOutput out;
    uint32_t r = invoke(ks::kSelectorVolumeCookieGet, {Arg::handle(handle)}, {}, &out, kOKSMaxCookieSize);
    if (r == ks::kKeyStoreSuccess) *cookie = std::move(out.structure);
    return r;
}

uint32_t oks_se_set_secret(int32_t handle, const uint8_t *secret, size_t secretLength) {
    std::optional<ByteView> structure;
    if (secret) structure = ByteView(secret, secretLength);
    return invoke(kSelectorSESetSecret, {Arg::handle(handle)}, structure);
}

uint32_t oks_se_recover(int32_t handle, const uint8_t *passcode, size_t passcodeLength) {
    return invoke(kSelectorSERecover, {Arg::handle(handle), secretArgument(passcode, passcodeLength)});
}

uint32_t oks_se_recovery_request(int32_t handle) { return invoke(kSelectorSERecoveryRequest, {Arg::handle(handle)}); }

uint32_t oks_se_get_reset_token(int32_t handle, std::optional<Bytes> *token, std::optional<uint32_t> *slot) {
    ks::CallOutput out;
    uint32_t r = invoke(kSelectorSEGetResetToken, {Arg::handle(handle)}, {}, &out, kOKSMaxStateSize);
    if (token) token->reset();
    if (slot) slot->reset();
    if (r != ks::kKeyStoreSuccess || out.structure.empty()) {
        platform::crypto::wipe(out.structure);
        return r;
    }
    const uint8_t *start = out.structure.data(), *end = start + out.structure.size();
    const uint8_t *bytes = nullptr;
    size_t n = 0;
    if (token && pdict_get_data(pdict_key_named("sert"), start, end, &bytes, &n) && n == 16)
        *token = Bytes(bytes, bytes + n);
    int64_t s = 0;
    if (slot && pdict_get_int(pdict_key_named("ses"), start, end, &s) && s >= 0 && s <= 255)
        *slot = static_cast<uint32_t>(s);
    platform::crypto::wipe(out.structure);
    return r;
}

uint32_t oks_se_set_healthy(int32_t handle) { return invoke(kSelectorSESetHealthy, {Arg::handle(handle)}); }

}  // namespace sys
