/*
 * Keeps the class keys of one key bag and turns them into their stored form and back. Two wrapping
 * keys are derived, one from the device key and the passcode, the other from the device key alone
 * for the always-available classes. create and load build a bag, rekey and revokeClass replace
 * what is wrapped, and makeAvailable and lockPurge move plain keys in and out of keys_. Changes
 * stay in memory until a caller stores the bytes serialize returns. The derivation reads uuid_,
 * salt_ and iterations_, so a bag needs them set before it derives a key.
 */
#include "platform/keystore/server/bag.h"

#include <string>

#include "platform/crypto/cipher.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/kdf.h"
#include "platform/keystore/keystore.h"
#include "platform/value/plist.h"

namespace platform::keystore {

namespace {

// serialize writes this number and load accepts no other, so raising it makes load refuse every
// bag already stored.
constexpr uint64_t kFormatVersion = 1;
constexpr size_t kClassKeyLength = 32;

ByteView text(const char *s) { return ByteView(reinterpret_cast<const uint8_t *>(s), std::char_traits<char>::length(s)); }

Bytes uuidBytes(const Value::Uuid &u) { return Bytes(u.bytes.begin(), u.bytes.end()); }

// HKDF over the device key followed by material, salted with the bag's UUID; info keeps keys for
// different uses apart. With empty material the result depends on the device key alone, which is
// how the always-available classes open without a passcode. The joined input holds the device key
// in plain Bytes, hence the wipe before returning.
std::optional<SecretBytes> derive(const SecretBytes &deviceKey, ByteView material, const Value::Uuid &uuid,
                                  const char *info) {
    Bytes ikm = deviceKey.copy();
    ikm.insert(ikm.end(), material.begin(), material.end());
    auto key = crypto::hkdf(crypto::DigestAlgorithm::kSHA256, ikm, uuidBytes(uuid), text(info), 32);
    crypto::wipe(ikm);
    return key;
}

// For class 4 this is the UUID's bytes followed by "class:4". A wrapped key moved to another class
// or another bag therefore fails to open.
Bytes associatedData(int protectionClass, const Value::Uuid &uuid) {
    Bytes aad = uuidBytes(uuid);
    const std::string c = "class:" + std::to_string(protectionClass);
    aad.insert(aad.end(), c.begin(), c.end());
    return aad;
}

std::optional<Bytes> seal(const SecretBytes &kek, int protectionClass, const SecretBytes &key, const Value::Uuid &uuid) {
    return crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, kek, key, associatedData(protectionClass, uuid));
}

// Empty when the key, class, UUID or sealed bytes are not those of the matching seal call. A wrong
// passcode shows itself here, as there is no separate passcode hash to compare.
std::optional<SecretBytes> open(const SecretBytes &kek, int protectionClass, ByteView sealed, const Value::Uuid &uuid) {
    return crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, kek, sealed,
                                            associatedData(protectionClass, uuid));
}

std::optional<SecretBytes> macKey(const SecretBytes &deviceKey) {
    return crypto::hkdf(crypto::DigestAlgorithm::kSHA256, deviceKey, {}, text("corvel keystore bag integrity"), 32);
}

Value::Dictionary wrappedValue(const std::map<int, Bytes> &m) {
    Value::Dictionary d;
    for (const auto &[c, w] : m) d[std::to_string(c)] = Value(w);
    return d;
}

// Returns false at the first entry that does not fit, with earlier entries already stored in out;
// load then drops the whole bag.
bool readWrapped(const Value *v, std::map<int, Bytes> *out) {
    if (!v || !v->isDictionary()) return false;
    for (const auto &[k, w] : *v->asDictionary()) {
        int c = 0;
        try {
            c = std::stoi(k);
        } catch (...) {
            return false;
        }
        // stoi skips leading spaces and stops at the first character that is no digit, so "4x",
        // "04" and " 4" would all read as 4. Comparing the number written back with the key leaves
        // one spelling per class, so two entries cannot claim the same one.
        if (c < 1 || c > kProtectionClassMax || std::to_string(c) != k || !w.isData()) return false;
        (*out)[c] = *w.asData();
    }
    return true;
}

std::optional<SecretBytes> passcodeMaterial(ByteView secret, ByteView salt, uint32_t iterations) {
    return crypto::pbkdf2(crypto::DigestAlgorithm::kSHA256, secret, salt, iterations, 32);
}

}  // namespace

// A class for which both this and isLockedClass are false needs the passcode after a load, but
// then stays in memory when the bag locks.
bool isAlwaysAvailableClass(int c) { return c >= kProtectionClassD && c <= kProtectionClassMax; }
bool isLockedClass(int c) { return c == kProtectionClassA || c == kProtectionClassB; }

std::shared_ptr<Bag> Bag::create(const SecretBytes &deviceKey, uint32_t type, ByteView secret, uint32_t iterations,
                                 const std::map<int, SecretBytes> *classKeys, const std::string &keysID) {
    std::shared_ptr<Bag> bag(new Bag);
    // rekey derives from uuid_ and iterations_, so both are set before it runs.
    bag->uuid_ = Value::Uuid::random();
    bag->keysID_ = keysID.empty() ? Value::Uuid::random().string() : keysID;
    bag->type_ = type;
    bag->iterations_ = iterations;
    std::map<int, SecretBytes> keys;
    for (int c = 1; c <= kProtectionClassMax; ++c) {
        if (classKeys) {
            auto it = classKeys->find(c);
            // Given keys must cover every class, because load refuses a record that lacks one.
            if (it == classKeys->end()) return nullptr;
            keys[c] = it->second;
        } else {
            keys[c] = SecretBytes(crypto::randomBytes(kClassKeyLength));
            if (keys[c].size() != kClassKeyLength) return nullptr;
        }
    }
    if (!bag->rekey(deviceKey, keys, secret)) return nullptr;
    bag->makeAvailable(std::move(keys));
    return bag;
}

// Wraps every key into local maps first and assigns the members at the end, so a failure part way
// leaves the bag opening with its old secret. The plain keys are not put into keys_; callers
// follow with makeAvailable.
bool Bag::rekey(const SecretBytes &deviceKey, const std::map<int, SecretBytes> &keys, ByteView newSecret) {
    Bytes salt = crypto::randomBytes(16);
    if (salt.empty()) return false;
    auto material = passcodeMaterial(newSecret, salt, iterations_);
    auto kek = material ? derive(deviceKey, *material, uuid_, "corvel keystore class keys") : std::nullopt;
    auto deviceKek = derive(deviceKey, {}, uuid_, "corvel keystore device classes");
    if (!kek || !deviceKek) return false;
    std::map<int, Bytes> wrapped, deviceWrapped;
    // A revoked class is no longer under the passcode: keep its current key.
    std::map<int, SecretBytes> all = keys;
    for (const auto &[c, key] : keys_)
        if (isAlwaysAvailableClass(c) && !all.contains(c)) all[c] = key;
    for (const auto &[c, key] : all) {
        auto w = seal(*kek, c, key, uuid_);
        if (!w) return false;
        wrapped[c] = std::move(*w);
        // An always-available class is wrapped twice: under the passcode key with the rest, and
        // under the device key so that load can open it before any unlock.
        if (isAlwaysAvailableClass(c)) {
            auto d = seal(*deviceKek, c, key, uuid_);
            if (!d) return false;
            deviceWrapped[c] = std::move(*d);
        }
    }
    salt_ = std::move(salt);
    wrapped_ = std::move(wrapped);
    deviceWrapped_ = std::move(deviceWrapped);
    // An empty secret goes through the same derivation as any other; this flag is what marks the
    // bag as having no passcode.
    hasPasscode_ = !newSecret.empty();
    return true;
}

// Writes the wrapped keys and settings but no plain key and no lock phase, so a loaded copy starts
// locked. Empty bytes mean failure.
Bytes Bag::serialize(const SecretBytes &deviceKey) const {
    Value::Dictionary s;
    s[kParamGracePeriod] = settings_.gracePeriod;
    s[kParamBackOffDelay] = settings_.backOffDelay;
    s[kParamMaxUnlockAttempts] = settings_.maxUnlockAttempts;
    s[kParamEscrowPasscodePeriod] = settings_.escrowPasscodePeriod;
    s[kParamEscrowTokenPeriod] = settings_.escrowTokenPeriod;
    if (!settings_.userUUID.empty()) s[kParamUserUUID] = Value(settings_.userUUID);
    Value inner = Value::dictionary();
    inner.set("version", kFormatVersion);
    inner.set("uuid", uuid_.string());
    inner.set("keysID", keysID_);
    inner.set("type", static_cast<uint64_t>(type_));
    inner.set("salt", Value(salt_));
    inner.set("iterations", static_cast<uint64_t>(iterations_));
    inner.set("passcode", hasPasscode_);
    inner.set("wrapped", wrappedValue(wrapped_));
    inner.set("device", wrappedValue(deviceWrapped_));
    inner.set("settings", Value(std::move(s)));
    if (element_) {
        Value e = Value::dictionary();
        e.set("slot", static_cast<uint64_t>(element_->slot));
        e.set("token", Value(element_->resetToken));
        e.set("check", Value(element_->check));
        inner.set("element", e);
    }
    auto innerBytes = plist::serialize(inner, plist::Format::Binary);
    auto mk = macKey(deviceKey);
    if (!innerBytes || !mk) return {};
    Value outer = Value::dictionary();
    // The MAC covers the exact bytes stored under "bag". Keeping them as Data lets load check them
    // unparsed, with no dependence on how a dictionary would be written a second time. The move
    // below comes after this read.
    outer.set("mac", Value(crypto::hmac(crypto::DigestAlgorithm::kSHA256, *mk, *innerBytes)));
    outer.set("bag", Value(std::move(*innerBytes)));
    return plist::serialize(outer, plist::Format::Binary).value_or(Bytes{});
}

std::shared_ptr<Bag> Bag::load(const SecretBytes &deviceKey, ByteView bytes) {
    if (bytes.empty() || bytes.size() > kMaxStructureSize) return nullptr;
    auto outer = plist::parse(bytes);
    const Value *innerBytes = outer ? outer->get("bag") : nullptr;
    const Value *mac = outer ? outer->get("mac") : nullptr;
    auto mk = macKey(deviceKey);
    // Checked before the inner list is parsed, so the fields below come from bytes that were
    // written with this device key.
    if (!innerBytes || !innerBytes->isData() || !mac || !mac->isData() || !mk ||
        !crypto::constantTimeEqual(crypto::hmac(crypto::DigestAlgorithm::kSHA256, *mk, *innerBytes->asData()),
                                   *mac->asData()))
        return nullptr;
    auto inner = plist::parse(*innerBytes->asData());
    if (!inner || !inner->isDictionary()) return nullptr;
    std::shared_ptr<Bag> bag(new Bag);
    const Value *version = inner->get("version");
    const Value *uuid = inner->get("uuid");
    const Value *keysID = inner->get("keysID");
    const Value *type = inner->get("type");
    const Value *salt = inner->get("salt");
    const Value *iterations = inner->get("iterations");
    const Value *passcode = inner->get("passcode");
    // An iteration count of 0 or one above 32 bits is refused here, before the cast below could
    // cut it short.
    if (!version || version->uintValue() != kFormatVersion || !uuid || !uuid->isString() || !keysID ||
        !keysID->isString() || !type || !type->asUInt() || !salt || !salt->isData() || !iterations ||
        !iterations->asUInt() || *iterations->asUInt() == 0 || *iterations->asUInt() > UINT32_MAX || !passcode ||
        !passcode->isBool())
        return nullptr;
    auto parsedUuid = Value::Uuid::fromString(*uuid->asString());
    if (!parsedUuid) return nullptr;
    bag->uuid_ = *parsedUuid;
    bag->keysID_ = *keysID->asString();
    bag->type_ = static_cast<uint32_t>(*type->asUInt());
    bag->salt_ = *salt->asData();
    bag->iterations_ = static_cast<uint32_t>(*iterations->asUInt());
    bag->hasPasscode_ = *passcode->asBool();
    if (!readWrapped(inner->get("wrapped"), &bag->wrapped_) || !readWrapped(inner->get("device"), &bag->deviceWrapped_))
        return nullptr;
    // Every class is under the passcode, but a revoked one under the device key alone.
    for (int c = 1; c <= kProtectionClassMax; ++c)
        if (!bag->wrapped_.contains(c) && !(isAlwaysAvailableClass(c) && bag->deviceWrapped_.contains(c))) return nullptr;
    if (const Value *s = inner->get("settings"); s && s->isDictionary()) {
        // A setting that is absent or not an integer keeps its default from BagSettings.
        auto num = [&](const char *k, int64_t *out) {
            if (const Value *v = s->get(k); v && v->asInt()) *out = *v->asInt();
        };
        num(kParamGracePeriod, &bag->settings_.gracePeriod);
        num(kParamBackOffDelay, &bag->settings_.backOffDelay);
        num(kParamMaxUnlockAttempts, &bag->settings_.maxUnlockAttempts);
        num(kParamEscrowPasscodePeriod, &bag->settings_.escrowPasscodePeriod);
        num(kParamEscrowTokenPeriod, &bag->settings_.escrowTokenPeriod);
        if (const Value *u = s->get(kParamUserUUID); u && u->isData()) bag->settings_.userUUID = *u->asData();
    }
    if (const Value *e = inner->get("element")) {
        const Value *slot = e->get("slot");
        const Value *token = e->get("token");
        const Value *check = e->get("check");
        // The slot must fit one byte, and the token and check must have their fixed lengths; a
        // malformed binding fails the load instead of yielding an unbound bag.
        if (!slot || !slot->asUInt() || *slot->asUInt() > 255 || !token || !token->isData() ||
            token->asData()->size() != 16 || !check || !check->isData() || check->asData()->size() != 32)
            return nullptr;
        bag->element_ = BagElement{static_cast<uint32_t>(*slot->asUInt()), *token->asData(), *check->asData()};
    }
    // The always-available classes open with the device key alone.
    auto deviceKek = derive(deviceKey, {}, bag->uuid_, "corvel keystore device classes");
    if (!deviceKek) return nullptr;
    std::map<int, SecretBytes> keys;
    for (const auto &[c, w] : bag->deviceWrapped_) {
        auto k = open(*deviceKek, c, w, bag->uuid_);
        if (!k) return nullptr;
        keys[c] = std::move(*k);
    }
    bag->keys_ = std::move(keys);
    // Only the classes wrapped under the device key are in memory now; the others wait for
    // makeAvailable.
    bag->phase = Phase::kLocked;
    return bag;
}

// Repeats the derivation in rekey, so label, salt and iterations must stay the same in both. It
// does not judge the secret: a wrong one gives a key that opens nothing.
std::optional<SecretBytes> Bag::passcodeKey(const SecretBytes &deviceKey, ByteView secret) const {
    auto material = passcodeMaterial(secret, salt_, iterations_);
    return material ? derive(deviceKey, *material, uuid_, "corvel keystore class keys") : std::nullopt;
}

// All or nothing: one class that fails to open empties the result. A revoked class has no entry in
// wrapped_ and is simply absent, so callers that need every class take it from classKey.
std::optional<std::map<int, SecretBytes>> Bag::openWithPasscodeKey(const SecretBytes &kek) const {
    std::map<int, SecretBytes> keys;
    for (const auto &[c, w] : wrapped_) {
        auto k = open(kek, c, w, uuid_);
        if (!k) return std::nullopt;
        keys[c] = std::move(*k);
    }
    return keys;
}

std::optional<std::map<int, SecretBytes>> Bag::openWith(const SecretBytes &deviceKey, ByteView secret) const {
    auto kek = passcodeKey(deviceKey, secret);
    return kek ? openWithPasscodeKey(*kek) : std::nullopt;
}

bool Bag::revokeClass(const SecretBytes &deviceKey, int c) {
    if (!isAlwaysAvailableClass(c)) return false;
    SecretBytes fresh(crypto::randomBytes(kClassKeyLength));
    auto deviceKek = derive(deviceKey, {}, uuid_, "corvel keystore device classes");
    if (fresh.size() != kClassKeyLength || !deviceKek) return false;
    auto d = seal(*deviceKek, c, fresh, uuid_);
    if (!d) return false;
    // Every step that can fail is done by now. The copy under the passcode holds the old key and
    // cannot be replaced without the passcode, so it is erased; the next rekey wraps the fresh key
    // there again.
    deviceWrapped_[c] = std::move(*d);
    wrapped_.erase(c);
    keys_[c] = std::move(fresh);
    return true;
}

// Classes not named in keys stay as they are. Clearing graceEnds also ends a lock that was still
// in its grace period.
void Bag::makeAvailable(std::map<int, SecretBytes> keys) {
    for (auto &[c, k] : keys) {
        // An always-available class keeps the key it has: that one is the
        // bag's current key, where keys opened from an older record (a sync
        // bag, an escrow bag) may hold one revoked since.
        if (isAlwaysAvailableClass(c) && keys_.contains(c)) continue;
        keys_[c] = std::move(k);
    }
    phase = Phase::kUnlocked;
    unlockedSinceLoad = true;
    graceEnds = 0;
}

// unlockedSinceLoad stays set, since a lock does not undo the first unlock.
void Bag::lockPurge() {
    std::erase_if(keys_, [](const auto &entry) { return isLockedClass(entry.first); });
    phase = Phase::kLocked;
    graceEnds = 0;
}

// The pointer leads into keys_, so it must not be kept across lockPurge, which erases entries.
const SecretBytes *Bag::classKey(int c) const {
    auto it = keys_.find(c);
    return it == keys_.end() ? nullptr : &it->second;
}

// Comparing the count is enough because the class numbers that reach keys_ lie between 1 and
// kProtectionClassMax.
bool Bag::allAvailable() const { return keys_.size() == static_cast<size_t>(kProtectionClassMax); }

}  // namespace platform::keystore
