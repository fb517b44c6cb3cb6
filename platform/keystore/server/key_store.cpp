/*
 * Answers requests to the key store: handle checks entitlement and sizes, and dispatch runs the
 * case for the selector. Bags live in bags_ under handles, and systemBags_ names the handle that
 * serves each user, with user 0 holding the device bag. Passcodes offered by callers go through
 * verifySecret, whose failure counts are kept by bag UUID and saved to disk, so a restart does not
 * clear them. Code that changes a bag's lock state reads its lock word first and hands it to
 * announceLockState afterwards. Grace periods end in tick, which has to be called when the delay
 * given to wakeAfter has passed.
 */
#include "platform/keystore/server/key_store.h"

#include <unistd.h>

#include <cmath>

#include "platform/crypto/cipher.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/secret_file.h"
#include "platform/keystore/parameters.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace platform::keystore {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-keystored", "keystore");
    return h;
}

KeyStoreResponse code(uint32_t c) { return KeyStoreResponse{c, {}, {}}; }

ByteView text(const char *s) { return ByteView(reinterpret_cast<const uint8_t *>(s), std::char_traits<char>::length(s)); }

// Typed access to a request's inputs.
class Inputs {
  public:
    // Holds a reference, and bytes returns views into it, so the request must outlive both this
    // object and those views.
    explicit Inputs(const KeyStoreRequest &r) : r_(r) {}
    size_t size() const { return r_.inputs.size(); }
    std::optional<uint64_t> scalar(size_t i) const {
        // A missing input and one of the wrong kind look the same to the caller, and the cases
        // answer both as a bad argument.
        if (i >= r_.inputs.size() || !std::holds_alternative<uint64_t>(r_.inputs[i])) return std::nullopt;
        return std::get<uint64_t>(r_.inputs[i]);
    }
    // A signed 32-bit value, sign-extended to 64 bits by the caller.
    std::optional<int32_t> handle(size_t i) const {
        auto v = scalar(i);
        if (!v) return std::nullopt;
        const auto s = static_cast<int64_t>(*v);
        // The scalar 0xFFFFFFFFFFFFFFFD reads as -3 and passes. 0xFFFFFFFD, the same handle
        // without sign extension, reads as 4294967293 and is refused rather than cut down to 32
        // bits.
        if (s < INT32_MIN || s > INT32_MAX) return std::nullopt;
        return static_cast<int32_t>(s);
    }
    // A byte string; an absent secret may also come as the scalar 0.
    std::optional<ByteView> bytes(size_t i) const {
        if (i >= r_.inputs.size()) return std::nullopt;
        // The scalar 0 becomes an empty view, which is a present but empty secret; any other
        // scalar is refused. Cases can thus tell an empty secret from a missing one.
        if (std::holds_alternative<uint64_t>(r_.inputs[i]))
            return std::get<uint64_t>(r_.inputs[i]) == 0 ? std::optional<ByteView>(ByteView()) : std::nullopt;
        const auto &b = std::get<SecretBytes>(r_.inputs[i]);
        if (b.size() > kMaxSecretSize) return std::nullopt;
        return b.view();
    }

  private:
    const KeyStoreRequest &r_;
};

// When a back-off ends, never further off than the longest back-off: the
// clock may have been set back since the failure, or the state file hold
// any number.
double backOffEnd(double next, double now) {
    // A time already reached is returned unchanged. NaN compares false with everything and also
    // lands here; it becomes 0, meaning no back-off, because a stored NaN would otherwise stay in
    // the state. A next of now + 1e9 is cut to now + kMaxBackOff below.
    if (!(next > now)) return std::isnan(next) ? 0 : next;
    return std::min(next, now + KeyStore::kMaxBackOff);
}

// The selectors answered without the entitlement. They report state and neither take a secret nor
// change a bag, a rule any addition here has to keep.
bool openSelector(uint32_t selector) {
    switch (selector) {
        case kSelectorCheck:
        case kSelectorGetLockState:
        case kSelectorBagSessionHandle:
        case kSelectorGetDeviceState:
        case kSelectorGetExtendedDeviceState: return true;
        default: return false;
    }
}

}  // namespace

// Returns null with the reason in error when the environment is incomplete, or when the folder or
// the device key cannot be had. The device key must stay the same between runs: bags serialized
// under one key fail their MAC check under another.
std::unique_ptr<KeyStore> KeyStore::open(Environment environment, Error *error) {
    if (!environment.now || !environment.sendEvent || !environment.postNotification || !environment.wakeAfter ||
        environment.folder.empty()) {
        setError(error, Error::make("com.ovrin.corvel-keystored", 1, "the key store needs its whole environment"));
        return nullptr;
    }
    std::unique_ptr<KeyStore> store(new KeyStore(std::move(environment)));
    if (!crypto::prepareSecretFolder(store->env_.folder, error)) return nullptr;
    auto key = crypto::loadOrCreateRandomSecret(store->env_.folder + "/device.key", 32, error);
    if (!key) return nullptr;
    store->deviceKey_ = std::move(*key);
    store->loadState();
    return store;
}

// --- bags and handles ---

std::shared_ptr<Bag> KeyStore::resolve(int32_t handle) const {
    // A positive handle names a bag directly. 0 is the device bag, -3 the foreground user's, and
    // any other negative number the bag of that user, so -5 means user 5.
    if (handle > 0) {
        auto it = bags_.find(handle);
        return it == bags_.end() ? nullptr : it->second;
    }
    uint32_t user = 0;
    if (handle == -3)
        user = foregroundUser_;
    else if (handle < 0)
        user = static_cast<uint32_t>(-static_cast<int64_t>(handle));
    // With no foreground user, -3 must not fall through to user 0, which is the device bag.
    if (handle == -3 && user == 0) return nullptr;
    auto it = systemBags_.find(user);
    // The stored system handle is positive, so this call ends in the first branch.
    return it == systemBags_.end() ? nullptr : resolve(it->second);
}

// Compares the object, not the UUID: a second copy loaded from the same record is not the device
// bag, and its changes are not announced.
bool KeyStore::isDeviceBag(const std::shared_ptr<Bag> &bag) const { return bag && resolve(0) == bag; }

// Searches by object and returns the first user found. A bag that was merely loaded or created,
// and not set as a system bag, has none.
std::optional<int32_t> KeyStore::userOf(const std::shared_ptr<Bag> &bag) const {
    for (const auto &[user, handle] : systemBags_) {
        if (resolve(handle) == bag) return static_cast<int32_t>(user);
    }
    return std::nullopt;
}

// Handles count upward and are not handed out again after an unload, so a stale handle finds
// nothing instead of somebody else's bag.
int32_t KeyStore::addBag(std::shared_ptr<Bag> bag) {
    const int32_t h = nextHandle_++;
    bags_[h] = std::move(bag);
    return h;
}

uint32_t KeyStore::lockWord(const Bag &bag) const {
    uint32_t w = 0;
    if (bag.phase == Bag::Phase::kLocked) w |= kLockStateLocked;
    // In the grace period the word already says locked, with the locking bit beside it, although
    // the keys of class 1 and 2 are still held.
    if (bag.phase == Bag::Phase::kLocking) w |= kLockStateLocked | kLockStateLocking;
    if (!bag.hasPasscode()) w |= kLockStateNoPasscode;
    if (bag.unlockedSinceLoad) w |= kLockStateUnlockedSinceBoot;
    if (bag.element()) w |= kLockStateSEBound;
    return w;
}

// --- lock state ---

void KeyStore::announceLockState(const std::shared_ptr<Bag> &bag, uint32_t before) {
    // Other bags change silently; the two notifications speak for the device bag. before is the
    // word the caller read ahead of its change, so a step that altered nothing posts nothing.
    if (!isDeviceBag(bag)) return;
    const uint32_t after = lockWord(*bag);
    if (after != before) env_.postNotification(kLockStatusNotification);
    // Posted once per store. The flag is needed because the bit stays set through later locks, and
    // every later announcement would otherwise post it again.
    if ((after & kLockStateUnlockedSinceBoot) && !firstUnlockPosted_) {
        firstUnlockPosted_ = true;
        logger().notice("first unlock of the device bag since start");
        env_.postNotification(kFirstUnlockNotification);
    }
}

void KeyStore::unlocked(const std::shared_ptr<Bag> &bag, std::map<int, SecretBytes> keys) {
    const uint32_t before = lockWord(*bag);
    bag->makeAvailable(std::move(keys));
    announceLockState(bag, before);
}

// withGrace asks for the bag's grace period; without it, or with a period of 0, the keys go at
// once, even when an earlier lock is still in its grace period. A bag already locked is left
// alone.
void KeyStore::lock(const std::shared_ptr<Bag> &bag, bool withGrace) {
    if (!bag->hasPasscode()) return;  // nothing to lock without a passcode
    if (bag->phase == Bag::Phase::kLocked) return;
    const uint32_t before = lockWord(*bag);
    const double grace = static_cast<double>(bag->settings().gracePeriod);
    if (withGrace && grace > 0) {
        // A second lock within the grace period keeps the first one's end.
        if (bag->phase == Bag::Phase::kUnlocked) {
            bag->phase = Bag::Phase::kLocking;
            bag->graceEnds = env_.now() + grace;
            // Asks to be woken when the period ends, since the keys are dropped by tick and not by
            // a timer in this class.
            env_.wakeAfter(grace);
        }
    } else {
        bag->lockPurge();
    }
    announceLockState(bag, before);
}

// May be called early or more often than asked: a bag whose time has not come is given a new
// wake-up. A bag held under two handles is visited twice, but after the purge its phase is kLocked
// and the second visit does nothing.
void KeyStore::tick() {
    const double now = env_.now();
    for (const auto &[handle, bag] : bags_) {
        if (bag->phase == Bag::Phase::kLocking && bag->graceEnds <= now) {
            const uint32_t before = lockWord(*bag);
            bag->lockPurge();
            announceLockState(bag, before);
        } else if (bag->phase == Bag::Phase::kLocking) {
            // A clock set back since the lock never lengthens the grace period.
            const double grace = static_cast<double>(bag->settings().gracePeriod);
            // With a period of 10 and an end at 110, a clock set back to 50 would leave 60 seconds
            // to wait; the end moves to 60 instead.
            if (bag->graceEnds - now > grace) bag->graceEnds = now + grace;
            env_.wakeAfter(bag->graceEnds - now);
        }
    }
}

// The event carries the user's number, so a bag that serves no user sends none. roll is set when
// the secret or the element binding changed, and clear for settings and for the backup
// registration.
void KeyStore::bagChanged(const std::shared_ptr<Bag> &bag, bool roll) {
    if (auto user = userOf(bag)) env_.sendEvent(kEventBagChanged, static_cast<uint32_t>(*user), roll ? 1 : 0);
}

// --- passcodes and back-off ---

KeyStore::Attempts &KeyStore::attemptsOf(const Bag &bag) { return attempts_[bag.uuid().string()]; }

// Tries a secret and keeps the failure count. A blocked bag or a running back-off is answered
// before the secret is tried, so such a call neither counts nor tells whether the secret was
// right. On success the opened keys go to keys when it is given, but the bag's phase does not
// change; unlocking is left to the caller.
uint32_t KeyStore::verifySecret(const std::shared_ptr<Bag> &bag, ByteView secret, std::map<int, SecretBytes> *keys) {
    Attempts &a = attemptsOf(*bag);
    const double now = env_.now();
    const int64_t max = bag->settings().maxUnlockAttempts;
    // Comes before the secret is tried, so once the limit is reached even the right secret no
    // longer clears the count. A limit of 0 means no limit.
    if (max > 0 && a.failed >= static_cast<uint64_t>(max)) return kKeyStoreNotPermitted;
    a.nextAttempt = backOffEnd(a.nextAttempt, now);
    if (a.nextAttempt > now) return kKeyStoreNotReady;
    auto opened = bag->openWith(deviceKey_, secret);
    if (!opened) {
        // Held at the end of its range: one more must not start it afresh.
        if (a.failed < UINT32_MAX) ++a.failed;
        if (a.failed > kFreeAttempts) {
            const double base = static_cast<double>(std::max<int64_t>(bag->settings().backOffDelay, 0));
            // The first failure past kFreeAttempts waits for the base delay, and each further one
            // twice as long: with the default base of 60 that is 60, 120 and 240 seconds, up to
            // kMaxBackOff. The exponent stops at 20, which keeps the shift in range however high
            // the count goes.
            const double delay = std::min(kMaxBackOff, base * std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(a.failed - kFreeAttempts - 1, 20))));
            a.nextAttempt = delay > 0 ? now + delay : 0;
        }
        logger().error("a wrong secret for bag %s (%u failed)", bag->uuid().string(), a.failed);
        // Saved before the answer goes out, so that restarting the store does not win back an
        // attempt.
        saveState();
        return kKeyStoreNotPermitted;
    }
    // The state is written only if there was something to clear, which spares a file write on an
    // ordinary unlock.
    if (a.failed || a.nextAttempt) {
        a = Attempts{};
        saveState();
    }
    if (keys) *keys = std::move(*opened);
    return kKeyStoreSuccess;
}

// --- persistence ---

void KeyStore::loadState() {
    Error error;
    auto bytes = crypto::readSecretFile(env_.folder + "/state.plist", &error);
    // Without a readable file the store starts with no counts and no sync bags, as on its first
    // run.
    if (!bytes) return;
    auto v = plist::parse(bytes->view());
    if (const Value *sync = v ? v->get("syncBags") : nullptr; sync && sync->isArray())
        for (const Value &uuid : *sync->asArray())
            if (const std::string *text = uuid.asString()) syncBags_.insert(*text);
    const Value *attempts = v ? v->get("attempts") : nullptr;
    if (!attempts || !attempts->isDictionary()) return;
    for (const auto &[uuid, entry] : *attempts->asDictionary()) {
        Attempts a;
        // Clamped before the cast: a stored 4294967296 would otherwise become 0 and forget the
        // failures.
        if (const Value *f = entry.get("failed")) a.failed = static_cast<uint32_t>(std::min<uint64_t>(f->uintValue(), UINT32_MAX));
        if (const Value *n = entry.get("next")) a.nextAttempt = n->realValue();
        attempts_[uuid] = a;
    }
}

void KeyStore::saveState() {
    Value::Dictionary attempts;
    for (const auto &[uuid, a] : attempts_) {
        // attemptsOf makes an entry for every bag asked about, so entries without a failure or a
        // back-off are left out of the file.
        if (!a.failed && !a.nextAttempt) continue;
        Value e = Value::dictionary();
        e.set("failed", static_cast<uint64_t>(a.failed));
        e.set("next", a.nextAttempt);
        attempts[uuid] = e;
    }
    Value state = Value::dictionary();
    state.set("attempts", Value(std::move(attempts)));
    Value::Array sync;
    for (const std::string &uuid : syncBags_) sync.push_back(Value(uuid));
    state.set("syncBags", Value(std::move(sync)));
    auto bytes = plist::serialize(state, plist::Format::Binary);
    Error error;
    // A failed write is logged and goes no further; the counts in memory still apply while the
    // store runs.
    if (!bytes || !crypto::writeSecretFile(env_.folder + "/state.plist", *bytes, &error))
        logger().error("the attempt counts could not be saved: %@", error);
}

bool KeyStore::saveStash(const Value &stash) {
    auto bytes = plist::serialize(stash, plist::Format::Binary);
    return bytes && crypto::writeSecretFile(env_.folder + "/stash.plist", *bytes);
}

// An absent, unreadable or malformed file all give an empty result, which callers treat as no
// stash. The access check keeps the ordinary case of no file away from readSecretFile.
std::optional<Value> KeyStore::loadStash() {
    const std::string path = env_.folder + "/stash.plist";
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    auto bytes = crypto::readSecretFile(path);
    if (!bytes) return std::nullopt;
    auto v = plist::parse(bytes->view());
    if (!v || !v->isDictionary()) return std::nullopt;
    return v;
}

void KeyStore::removeStash() { ::unlink((env_.folder + "/stash.plist").c_str()); }

namespace {

// Derived from the device key alone, so a stash can be opened at start-up when no passcode is at
// hand. The label keeps it distinct from the other keys derived from the device key.
std::optional<SecretBytes> stashKey(const SecretBytes &deviceKey) {
    return crypto::hkdf(crypto::DigestAlgorithm::kSHA256, deviceKey, {}, text("corvel keystore stash"), 32);
}

}  // namespace

// Unlocks bag with the passcode key left by kSelectorStashCreate. A stash for another bag, or one
// not yet committed, is left on disk untouched. A matching one is removed before its result is
// looked at, so it cannot be used again.
void KeyStore::useCommittedStash(const std::shared_ptr<Bag> &bag) {
    auto stash = loadStash();
    if (!stash || stash->get("uuid") == nullptr || stash->get("uuid")->stringValue() != bag->uuid().string() ||
        !stash->get("committed") || !stash->get("committed")->boolValue())
        return;
    auto sk = stashKey(deviceKey_);
    const Value *sealed = stash->get("key");
    auto kek = sk && sealed && sealed->isData()
                   ? crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, *sk, *sealed->asData())
                   : std::nullopt;
    auto keys = kek ? bag->openWithPasscodeKey(*kek) : std::nullopt;
    removeStash();  // one use, whatever the outcome
    if (!keys) {
        logger().error("the stash does not open bag %s", bag->uuid().string());
        return;
    }
    logger().notice("bag %s unlocked from its stash", bag->uuid().string());
    unlocked(bag, std::move(*keys));
}

Bytes KeyStore::volumeCookie(const Bag &bag) const {
    // Built from keysID rather than the UUID, so bags that carry the same class keys, such as a
    // bag and its next generation, give the same cookie.
    Bytes material(bag.keysID().begin(), bag.keysID().end());
    Bytes mac = crypto::hmac(crypto::DigestAlgorithm::kSHA256, deviceKey_, material);
    return mac;  // 32 bytes
}

// The check value stored in a bound bag. It lets a later element secret be compared without
// keeping the secret itself in the bag.
Bytes KeyStore::elementCheck(ByteView secret) const {
    auto key = crypto::hkdf(crypto::DigestAlgorithm::kSHA256, deviceKey_, {}, text("corvel keystore element"), 32);
    return key ? crypto::hmac(crypto::DigestAlgorithm::kSHA256, *key, secret) : Bytes{};
}

// Ends the binding and drops what was held for it under the bag's UUID, so a secret set earlier
// cannot meet a later binding. The lock word loses its bound bit, hence the announcement.
void KeyStore::unbind(const std::shared_ptr<Bag> &bag) {
    const uint32_t before = lockWord(*bag);
    bag->element().reset();
    elementSecrets_.erase(bag->uuid().string());
    healthyElements_.erase(bag->uuid().string());
    logger().notice("bag %s is no longer bound to the secure element", bag->uuid().string());
    announceLockState(bag, before);
    bagChanged(bag, true);
}

// --- the selector table ---

KeyStoreResponse KeyStore::handle(const KeyStoreRequest &request) {
    // The entitlement is checked first, so a caller without it learns nothing about whether its
    // arguments or handles were good.
    if (!request.entitled && !openSelector(request.selector)) return code(kKeyStoreNotPermitted);
    if (request.inputs.size() > kMaxScalarInputs) return code(kKeyStoreBadArgument);
    KeyStoreResponse response = dispatch(request);
    // A response too big for the caller is wiped and refused, but what dispatch did stays done.
    // Cases where that would matter, such as copying backup keys and registering a backup bag,
    // compare with structureCapacity themselves.
    if (response.structure && response.structure->size() > request.structureCapacity) {
        crypto::wipe(*response.structure);
        return code(kKeyStoreBadArgument);
    }
    return response;
}

KeyStoreResponse KeyStore::dispatch(const KeyStoreRequest &r) {
    Inputs in(r);
    // Gives null both for an unusable argument and for an unknown bag; missing then tells the two
    // apart, answering bad argument when input i is no handle and not found when it is.
    auto bagAt = [&](size_t i) -> std::shared_ptr<Bag> {
        auto h = in.handle(i);
        return h ? resolve(*h) : nullptr;
    };
    auto missing = [&](size_t i) {
        return code(in.handle(i) ? kKeyStoreNotFound : kKeyStoreBadArgument);
    };

    switch (r.selector) {
        case kSelectorCheck: return code(kKeyStoreSuccess);

        case kSelectorBagCreate: {
            auto type = in.scalar(0);
            auto related = in.handle(1);
            auto secret = in.bytes(2);
            if (!type || !related || !secret ||
                (*type != kBagTypeDevice && *type != kBagTypeEscrow && *type != kBagTypeBackup && *type != kBagTypeSync))
                return code(kKeyStoreBadArgument);
            std::shared_ptr<Bag> bag;
            // Here -1 means no related bag, not the bag of user 1 that resolve would find. A
            // related bag lends its class keys and its keysID to the new one.
            if (*related != -1) {
                auto from = resolve(*related);
                if (!from) return code(kKeyStoreNotFound);
                // Bag::create needs a key for every class, so a related bag that has lost some to
                // a lock is reported as locked.
                if (!from->allAvailable()) return code(kKeyStoreLocked);
                bag = Bag::create(deviceKey_, static_cast<uint32_t>(*type), *secret, env_.passcodeIterations,
                                  &from->availableKeys(), from->keysID());
                if (*type == kBagTypeSync && bag) {
                    // The UUID is remembered because kSelectorSyncBagLoadData takes only sync bags
                    // listed here.
                    syncBags_.insert(bag->uuid().string());
                    saveState();
                }
            } else {
                // Escrow and sync bags exist to open another bag's class keys, so fresh keys of
                // their own would serve no purpose.
                if (*type == kBagTypeEscrow || *type == kBagTypeSync) return code(kKeyStoreBadArgument);
                bag = Bag::create(deviceKey_, static_cast<uint32_t>(*type), *secret, env_.passcodeIterations);
            }
            if (!bag) return code(kKeyStoreNoMemory);
            return KeyStoreResponse{kKeyStoreSuccess, {static_cast<uint64_t>(addBag(bag))}, {}};
        }

        case kSelectorBagCopyData: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            Bytes bytes = bag->serialize(deviceKey_);
            if (bytes.empty()) return code(kKeyStoreNoMemory);
            return KeyStoreResponse{kKeyStoreSuccess, {}, std::move(bytes)};
        }

        case kSelectorBagUnload: {
            auto h = in.handle(0);
            // Zero and negative handles are aliases for system bags and cannot be unloaded through
            // this selector; nor can the handle a system bag is kept under.
            if (!h || *h <= 0) return code(kKeyStoreBadArgument);
            if (systemHandles_.contains(*h)) return code(kKeyStoreNotPermitted);
            return code(bags_.erase(*h) ? kKeyStoreSuccess : kKeyStoreNotFound);
        }

        case kSelectorBagLoad: {
            if (!r.structure) return code(kKeyStoreBadArgument);
            auto bag = Bag::load(deviceKey_, r.structure->view());
            if (!bag) return code(kKeyStoreBadArgument);
            if (!bag->hasPasscode()) {
                // A bag without a passcode opens with the empty secret, so it is made available at
                // once and needs no unlock request.
                if (auto keys = bag->openWith(deviceKey_, {})) bag->makeAvailable(std::move(*keys));
            }
            return KeyStoreResponse{kKeyStoreSuccess, {static_cast<uint64_t>(addBag(bag))}, {}};
        }

        case kSelectorBagSetSystem: {
            auto h = in.handle(0);
            auto user = in.handle(1);
            // The secret is optional. Left out, it counts as empty, and the bag is set without
            // being unlocked.
            auto secret = in.size() > 2 ? in.bytes(2) : std::optional<ByteView>(ByteView());
            if (!h || *h <= 0 || !user || *user < 0 || !secret) return code(kKeyStoreBadArgument);
            auto bag = resolve(*h);
            if (!bag) return code(kKeyStoreNotFound);
            // A secret that is refused sets nothing: the user's bag stays as it was.
            std::map<int, SecretBytes> keys;
            if (!secret->empty()) {
                const uint32_t result = verifySecret(bag, *secret, &keys);
                if (result != kKeyStoreSuccess) return code(result);
            }
            // The user's former bag loses its system handle. The local bag pointer keeps the new
            // one alive even if *h is the very handle erased here.
            if (auto old = systemBags_.find(static_cast<uint32_t>(*user)); old != systemBags_.end()) {
                systemHandles_.erase(old->second);
                bags_.erase(old->second);
            }
            // The bag gets a second handle for its system role, so the caller may still unload the
            // one it came with and the user's bag stays.
            const int32_t systemHandle = addBag(bag);
            systemHandles_.insert(systemHandle);
            systemBags_[static_cast<uint32_t>(*user)] = systemHandle;
            if (*user != 0) foregroundUser_ = static_cast<uint32_t>(*user);
            if (!secret->empty()) bag->makeAvailable(std::move(keys));
            if (*user == 0) {
                useCommittedStash(bag);
                env_.postNotification(kLockStatusNotification);
                // The status notification was posted unconditionally just above. Passing the
                // present word as before makes the comparison equal, so this call can add nothing
                // but the first-unlock notification.
                announceLockState(bag, lockWord(*bag));
            }
            return code(kKeyStoreSuccess);
        }

        case kSelectorObliterateClassD: {
            auto bag = resolve(0);
            if (!bag) return code(kKeyStoreNotFound);
            // The fresh key replaces the old one in memory; the caller stores it by copying the
            // bag's data afterwards.
            if (!bag->revokeClass(deviceKey_, kProtectionClassD)) return code(kKeyStoreNoMemory);
            return code(kKeyStoreSuccess);
        }

        case kSelectorGetLockState: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            return KeyStoreResponse{kKeyStoreSuccess, {lockWord(*bag)}, {}};
        }

        case kSelectorLock:
        case kSelectorLockNow: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            // Both selectors share this path and differ in whether the grace period applies.
            lock(bag, r.selector == kSelectorLock);
            return code(kKeyStoreSuccess);
        }

        case kSelectorUnlock: {
            auto bag = bagAt(0);
            auto secret = in.bytes(1);
            if (!secret) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            if (bag->element()) {
                // A bound bag opens only with the secret its element derived.
                auto it = elementSecrets_.find(bag->uuid().string());
                const bool matches = it != elementSecrets_.end() &&
                                     crypto::constantTimeEqual(elementCheck(it->second), bag->element()->check);
                // Used up by this one attempt, matching or not; the element has to supply its
                // secret again for the next unlock.
                if (it != elementSecrets_.end()) elementSecrets_.erase(it);
                // Refused before verifySecret, so a missing element secret does not count as a
                // wrong passcode.
                if (!matches) {
                    logger().error("bag %s is bound: no matching element secret", bag->uuid().string());
                    return code(kKeyStoreNotPermitted);
                }
            }
            std::map<int, SecretBytes> keys;
            const uint32_t result = verifySecret(bag, *secret, &keys);
            if (result == kKeyStoreSuccess) unlocked(bag, std::move(keys));
            return code(result);
        }

        case kSelectorWrapKey:
        case kSelectorUnwrapKey: {
            auto bag = bagAt(0);
            auto cls = in.scalar(1);
            auto key = in.bytes(2);
            if (!cls || *cls < 1 || *cls > kProtectionClassMax || !key || key->empty()) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            const int c = static_cast<int>(*cls);
            const SecretBytes *ck = bag->classKey(c);
            // The class exists but its key is not in memory, which calls for an unlock and not for
            // a different argument.
            if (!ck) return code(kKeyStoreLocked);
            // The associated data is the keysID followed by, for class 3, "wrap:3". Using keysID
            // instead of the UUID lets a bag's next generation, which has a new UUID but the same
            // class keys, unwrap what the old one wrapped.
            Bytes aad(bag->keysID().begin(), bag->keysID().end());
            const std::string tag = "wrap:" + std::to_string(c);
            aad.insert(aad.end(), tag.begin(), tag.end());
            if (r.selector == kSelectorWrapKey) {
                auto wrapped = crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, *ck, *key, aad);
                if (!wrapped) return code(kKeyStoreNoMemory);
                return KeyStoreResponse{kKeyStoreSuccess, {}, std::move(*wrapped)};
            }
            auto plain = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, *ck, *key, aad);
            if (!plain) return code(kKeyStoreBadArgument);
            return KeyStoreResponse{kKeyStoreSuccess, {}, plain->copy()};
        }

        case kSelectorBagSessionHandle: {
            uint32_t user = 0;
            if (in.size() > 0) {
                auto u = in.handle(0);
                if (!u || *u < 0) return code(kKeyStoreBadArgument);
                user = static_cast<uint32_t>(*u);
            }
            // Returns the stored handle and not the bag. Without an input the question is about
            // user 0.
            auto it = systemBags_.find(user);
            if (it == systemBags_.end()) return code(kKeyStoreNotFound);
            return KeyStoreResponse{kKeyStoreSuccess, {static_cast<uint64_t>(it->second)}, {}};
        }

        case kSelectorSecretChange: {
            auto bag = bagAt(0);
            auto oldSecret = in.bytes(3);
            auto newSecret = in.bytes(4);
            auto seSecret = in.size() > 5 ? in.bytes(5) : std::optional<ByteView>(ByteView());
            auto token = in.size() > 6 ? in.bytes(6) : std::optional<ByteView>(ByteView());
            if (!in.scalar(1) || !in.scalar(2) || !oldSecret || !newSecret || !seSecret || !token)
                return code(kKeyStoreBadArgument);
            // Naming either the element secret or the token asks for a binding, and then both are
            // needed. The limits on slot and token repeat those in Bag::load, so a bag accepted
            // here can also be loaded again.
            const bool binding = !seSecret->empty() || !token->empty();
            if (binding && (seSecret->empty() || token->size() != 16 || *in.scalar(2) > 255))
                return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            // A bound bag's passcode changes only together with its element secret.
            if (!binding && bag->element()) return code(kKeyStoreNotPermitted);
            std::map<int, SecretBytes> keys;
            uint32_t result = verifySecret(bag, *oldSecret, &keys);
            if (result != kKeyStoreSuccess) return code(result);
            // Read before rekey, which may change the no-passcode bit: giving a bag its first
            // passcode clears it.
            const uint32_t before = lockWord(*bag);
            if (!bag->rekey(deviceKey_, keys, *newSecret)) return code(kKeyStoreNoMemory);
            if (binding) {
                // Set after rekey has succeeded, so a failure leaves the old passcode and the old
                // binding together. The health mark belonged to the former binding and is dropped
                // with it.
                bag->element() = BagElement{static_cast<uint32_t>(*in.scalar(2)), Bytes(token->begin(), token->end()),
                                            elementCheck(*seSecret)};
                healthyElements_.erase(bag->uuid().string());
            }
            bag->makeAvailable(std::move(keys));
            logger().notice("the secret of bag %s changed", bag->uuid().string());
            announceLockState(bag, before);
            bagChanged(bag, true);
            return code(kKeyStoreSuccess);
        }

        case kSelectorSecretChangeEscrow: {
            auto bag = bagAt(0);
            auto items = r.structure ? unpackBuffer(r.structure->view(), 3) : std::nullopt;
            if (!items || items->size() != 3) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            SecretBytes record((*items)[0]), oldSecret((*items)[1]), newSecret((*items)[2]);
            // The SecretBytes above hold their own copies, so the plain buffers that carried the
            // passcodes are cleared straight away.
            for (auto &item : *items) crypto::wipe(item);
            auto escrow = Bag::load(deviceKey_, record);
            // The same keysID shows that the record was made from this bag's set of class keys; an
            // escrow record of another bag is refused before its secret is tried.
            if (!escrow || escrow->type() != kBagTypeEscrow || escrow->keysID() != bag->keysID())
                return code(kKeyStoreNotPermitted);
            std::map<int, SecretBytes> keys;
            uint32_t result = verifySecret(escrow, oldSecret, &keys);
            if (result != kKeyStoreSuccess) return code(result);
            // The always-available classes are the bag's own: a record made
            // before a class was revoked still holds the key revoked.
            for (int c = 1; c <= kProtectionClassMax; ++c)
                if (const SecretBytes *k = bag->classKey(c); k && isAlwaysAvailableClass(c)) keys[c] = *k;
            const uint32_t before = lockWord(*bag);
            // Wraps the keys the escrow bag opened under the new secret, so the bag's own old
            // passcode is not needed.
            if (!bag->rekey(deviceKey_, keys, newSecret)) return code(kKeyStoreNoMemory);
            bag->makeAvailable(std::move(keys));
            logger().notice("the secret of bag %s changed through its escrow bag", bag->uuid().string());
            announceLockState(bag, before);
            bagChanged(bag, true);
            return code(kKeyStoreSuccess);
        }

        case kSelectorGetDeviceState:
        case kSelectorGetExtendedDeviceState: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            Attempts &a = attemptsOf(*bag);
            const double now = env_.now();
            a.nextAttempt = backOffEnd(a.nextAttempt, now);
            const double wait = std::max(0.0, a.nextAttempt - now);
            Value::Dictionary d;
            d[kParamLockState] = static_cast<int64_t>(lockWord(*bag));
            d[kParamFailedAttempts] = static_cast<int64_t>(a.failed);
            // Rounded up, so 0.2 seconds left reads as 1. Rounding down would report 0 while
            // verifySecret still answers not ready.
            d[kParamBackOffRemaining] = static_cast<int64_t>(std::ceil(wait));
            d[kParamGracePeriodState] = bag->settings().gracePeriod;
            auto der = encodeParameters(d);
            if (!der) return code(kKeyStoreNoMemory);
            return KeyStoreResponse{kKeyStoreSuccess, {}, std::move(*der)};
        }

        case kSelectorBackupKeysCopy: {
            if (!in.scalar(0)) return code(kKeyStoreBadArgument);
            if (backupKeys_.empty()) return code(kKeyStoreNotFound);
            Bytes batch;
            size_t taken = 0;
            // Takes whole records from the front while they fit in the caller's structure, so
            // handle has no reason to refuse the batch after its records have left the queue. With
            // a capacity of 250 and records of 100 bytes, two are taken.
            while (taken < backupKeys_.size() && batch.size() + backupKeys_[taken].size() <= r.structureCapacity) {
                batch.insert(batch.end(), backupKeys_[taken].begin(), backupKeys_[taken].end());
                ++taken;
            }
            backupKeys_.erase(backupKeys_.begin(), backupKeys_.begin() + static_cast<std::ptrdiff_t>(taken));
            // Signals again for the records left behind, so the receiver knows to come back for
            // them.
            if (!backupKeys_.empty()) env_.sendEvent(kEventBackupKeysWaiting, 0, 0);
            return KeyStoreResponse{kKeyStoreSuccess, {}, std::move(batch)};
        }

        case kSelectorBackupKeyQueue: {
            auto id = in.scalar(0);
            auto cls = in.scalar(1);
            if (!id || !cls || *cls < 1 || *cls > kProtectionClassMax) return code(kKeyStoreBadArgument);
            if (!backupBag_) return code(kKeyStoreNotFound);
            // The queue is bounded; when it is full the new request is refused and the waiting
            // records are kept.
            if (backupKeys_.size() >= kMaxWaitingBackupKeys) return code(kKeyStoreNoMemory);
            // The wrapping key depends on the device key and the registered bag's UUID, so each
            // backup bag has a key of its own.
            const std::string label = "corvel keystore backup " + backupBag_->string();
            auto kek = crypto::hkdf(crypto::DigestAlgorithm::kSHA256, deviceKey_, {}, text(label.c_str()), 32);
            const SecretBytes fileKey(crypto::randomBytes(32));
            uint8_t idBytes[8];
            // The id in big-endian order: 0x0102 becomes six zero bytes, then 01 and 02. The same
            // eight bytes are the associated data of the wrapped key, which ties the key to its
            // id.
            for (int i = 0; i < 8; ++i) idBytes[i] = static_cast<uint8_t>(*id >> (8 * (7 - i)));
            auto wrapped = kek ? crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, *kek, fileKey,
                                                                ByteView(idBytes, 8))
                               : std::nullopt;
            if (!wrapped) return code(kKeyStoreNoMemory);
            Bytes record(backupBag_->bytes.begin(), backupBag_->bytes.end());
            record.insert(record.end(), idBytes, idBytes + 8);
            const uint32_t c = static_cast<uint32_t>(*cls), n = static_cast<uint32_t>(wrapped->size());
            // Three big-endian 32-bit words follow the UUID and the id: the class, a zero and the
            // length of the wrapped key that comes after them. Class 3 is written as 00 00 00 03.
            for (uint32_t v : {c, 0u, n})
                for (int i = 3; i >= 0; --i) record.push_back(static_cast<uint8_t>(v >> (8 * i)));
            record.insert(record.end(), wrapped->begin(), wrapped->end());
            backupKeys_.push_back(std::move(record));
            env_.sendEvent(kEventBackupKeysWaiting, 0, 0);
            return code(kKeyStoreSuccess);
        }

        case kSelectorBackupBagRegister: {
            auto bag = bagAt(1);
            auto want = in.scalar(2);
            auto secret = in.bytes(3);
            if (!in.scalar(0) || !want || !secret) return code(kKeyStoreBadArgument);
            if (!bag) return missing(1);
            // The keys are not wanted here; the call proves that the caller knows the bag's
            // secret, and counts a failure if not.
            uint32_t result = verifySecret(bag, *secret, nullptr);
            if (result != kKeyStoreSuccess) return code(result);
            KeyStoreResponse response;
            if (*want) {
                // Made before anything changes: an answer that cannot be had
                // or would not fit registers nothing.
                response.structure = bag->serialize(deviceKey_);
                if (response.structure->empty()) return code(kKeyStoreNoMemory);
                if (response.structure->size() > r.structureCapacity) return code(kKeyStoreBadArgument);
            }
            // Waiting records carry the UUID of the bag they were made for, so they are dropped
            // when a different bag takes over. Registering the same bag again keeps them.
            if (backupBag_ != bag->uuid()) backupKeys_.clear();
            backupBag_ = bag->uuid();
            if (auto device = resolve(0)) bagChanged(device, false);
            return response;
        }

        case kSelectorBackupBagUnregister:
            backupBag_.reset();
            backupKeys_.clear();
            if (auto device = resolve(0)) bagChanged(device, false);
            return code(kKeyStoreSuccess);

        case kSelectorBagConfigure: {
            auto bag = bagAt(0);
            auto der = in.bytes(1);
            if (!der) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            auto settings = decodeParameters(*der);
            if (!settings || settings->empty()) return code(kKeyStoreBadArgument);
            // Changes are gathered in a copy and take effect together at the end, so an unknown
            // key, a negative number or a wrong passcode leaves all settings as they were.
            BagSettings next = bag->settings();
            SecretBytes passcode;
            for (const auto &[key, v] : *settings) {
                int64_t *field = key == kParamGracePeriod            ? &next.gracePeriod
                                 : key == kParamBackOffDelay          ? &next.backOffDelay
                                 : key == kParamMaxUnlockAttempts     ? &next.maxUnlockAttempts
                                 : key == kParamEscrowPasscodePeriod  ? &next.escrowPasscodePeriod
                                 : key == kParamEscrowTokenPeriod     ? &next.escrowTokenPeriod
                                                                      : nullptr;
                if (field) {
                    if (!v.asInt() || *v.asInt() < 0) return code(kKeyStoreBadArgument);
                    *field = *v.asInt();
                } else if (key == kParamUserUUID && v.isData()) {
                    next.userUUID = *v.asData();
                } else if (key == kParamPasscode && v.isData()) {
                    passcode = SecretBytes(*v.asData());
                } else {
                    return code(kKeyStoreBadArgument);
                }
            }
            if (bag->hasPasscode()) {
                // Runs under the limits still in force, since next is not in place yet. A request
                // without a passcode is tried as the empty secret, which a bag with a passcode
                // counts as a failure.
                uint32_t result = verifySecret(bag, passcode, nullptr);
                if (result != kKeyStoreSuccess) return code(result);
            }
            bag->settings() = next;
            bagChanged(bag, false);
            return code(kKeyStoreSuccess);
        }

        case kSelectorStashCreate: {
            auto bag = bagAt(0);
            auto mode = in.scalar(1);
            auto secret = in.bytes(2);
            if (!mode || !secret) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            uint32_t result = verifySecret(bag, *secret, nullptr);
            if (result != kKeyStoreSuccess) return code(result);
            // What is stashed is the key derived from the secret, sealed under the device's stash
            // key, and not the secret itself.
            auto kek = bag->passcodeKey(deviceKey_, *secret);
            auto sk = stashKey(deviceKey_);
            auto sealed = kek && sk ? crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, *sk, *kek)
                                    : std::nullopt;
            if (!sealed) return code(kKeyStoreNoMemory);
            Value stash = Value::dictionary();
            stash.set("uuid", bag->uuid().string());
            stash.set("key", Value(std::move(*sealed)));
            stash.set("mode", *mode);
            // Until kSelectorStashCommit sets this, useCommittedStash ignores the file. There is
            // one stash file, so a new stash takes the place of an earlier one.
            stash.set("committed", false);
            return code(saveStash(stash) ? kKeyStoreSuccess : kKeyStoreNoMemory);
        }

        case kSelectorStashVerify:
        case kSelectorStashCommit: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            auto stash = loadStash();
            // Says whether the stored stash names this bag; the sealed key is not opened, so this
            // does not prove that it still fits.
            const bool held = stash && stash->get("uuid") && stash->get("uuid")->stringValue() == bag->uuid().string();
            if (r.selector == kSelectorStashVerify) return KeyStoreResponse{kKeyStoreSuccess, {held ? 1u : 0u}, {}};
            if (!held) return code(kKeyStoreNotFound);
            stash->set("committed", true);
            return code(saveStash(*stash) ? kKeyStoreSuccess : kKeyStoreNoMemory);
        }

        case kSelectorStashDestroy:
            removeStash();
            return code(kKeyStoreSuccess);

        case kSelectorPasscodeCheck: {
            auto bag = bagAt(0);
            auto items = r.structure ? unpackBuffer(r.structure->view(), 2) : std::nullopt;
            // One or two items are accepted, and the first is the passcode.
            if (!items || items->empty()) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            SecretBytes passcode((*items)[0]);
            for (auto &item : *items) crypto::wipe(item);
            // A right passcode clears the failure count but leaves the bag's phase alone; a wrong
            // one counts as in an unlock.
            return code(verifySecret(bag, passcode, nullptr));
        }

        case kSelectorBagChangeGeneration: {
            // The next generation of a bag: a new bag (new UUID and salt)
            // under the new secret. It carries the same class keys, so what
            // the old generation wrapped stays readable.
            auto bag = bagAt(0);
            auto option = in.scalar(1);
            auto oldSecret = in.bytes(2);
            auto newSecret = in.bytes(3);
            if (!option || !oldSecret || !newSecret) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            std::map<int, SecretBytes> keys;
            uint32_t result = verifySecret(bag, *oldSecret, &keys);
            if (result != kKeyStoreSuccess) return code(result);
            // A revoked class is under the device key alone: its key is the bag's own.
            for (int c = 1; c <= kProtectionClassMax; ++c)
                if (const SecretBytes *k = bag->classKey(c); k && !keys.contains(c) && isAlwaysAvailableClass(c))
                    keys[c] = *k;
            auto next = Bag::create(deviceKey_, bag->type(), *newSecret, env_.passcodeIterations, &keys, bag->keysID());
            if (!next) return code(kKeyStoreNoMemory);
            // create starts from default settings, so the old bag's are carried over.
            next->settings() = bag->settings();
            logger().notice("bag %s has a new generation %s", bag->uuid().string(), next->uuid().string());
            // The new generation gets a handle of its own, and the old bag stays loaded and keeps
            // its system role until the caller changes that.
            return KeyStoreResponse{kKeyStoreSuccess, {static_cast<uint64_t>(addBag(next))}, {}};
        }

        case kSelectorSESetSecret: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            // Held under the bag's UUID until the next unlock uses it up. An empty or missing
            // structure withdraws it.
            if (r.structure && !r.structure->empty())
                elementSecrets_[bag->uuid().string()] = SecretBytes(r.structure->view());
            else
                elementSecrets_.erase(bag->uuid().string());
            return code(kKeyStoreSuccess);
        }

        case kSelectorSERecover: {
            auto bag = bagAt(0);
            auto secret = in.bytes(1);
            if (!secret) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            std::map<int, SecretBytes> keys;
            uint32_t result = verifySecret(bag, *secret, &keys);
            if (result != kKeyStoreSuccess) return code(result);
            // Comes before the unlock, so each of the two changes is measured from its own
            // starting word and announced separately.
            if (bag->element()) unbind(bag);
            unlocked(bag, std::move(keys));
            return code(kKeyStoreSuccess);
        }

        case kSelectorSERecoveryRequest: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            if (!bag->element()) return code(kKeyStoreNotFound);
            // One request is remembered at a time, by UUID, so a later one replaces it and the bag
            // may be unloaded in the meantime.
            recoveryRequested_ = bag->uuid().string();
            logger().notice("a recovery of the element of bag %s was asked for", bag->uuid().string());
            return code(kKeyStoreSuccess);
        }

        case kSelectorSERecoveryComplete: {
            auto status = in.scalar(0);
            if (!status || *status > UINT32_MAX) return code(kKeyStoreBadArgument);
            if (!recoveryRequested_) return code(kKeyStoreNotFound);
            // Copied before the reset, which destroys the string. The request is over whatever the
            // status says.
            const std::string uuid = *recoveryRequested_;
            recoveryRequested_.reset();
            if (*status == 0)
                for (const auto &[h, bag] : bags_)
                    if (bag->uuid().string() == uuid && bag->element()) {
                        unbind(bag);
                        break;
                    }
            // Sent for a failed recovery too, with its status; the binding then stays as it was.
            env_.sendEvent(kEventSERecoveryFinished, 0, static_cast<uint32_t>(*status));
            return code(kKeyStoreSuccess);
        }

        case kSelectorSEGetResetToken: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            // An unbound bag is no error here: the answer is a success without a structure.
            if (!bag->element()) return code(kKeyStoreSuccess);
            Value::Dictionary d;
            d["sert"] = Value(bag->element()->resetToken);
            d["ses"] = static_cast<int64_t>(bag->element()->slot);
            auto der = encodeParameters(d);
            if (!der) return code(kKeyStoreNoMemory);
            return KeyStoreResponse{kKeyStoreSuccess, {}, std::move(*der)};
        }

        case kSelectorSESetHealthy: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            healthyElements_.insert(bag->uuid().string());
            logger().notice("the element of bag %s is healthy", bag->uuid().string());
            return code(kKeyStoreSuccess);
        }

        case kSelectorVolumeCookieGet: {
            auto bag = bagAt(0);
            if (!bag) return missing(0);
            return KeyStoreResponse{kKeyStoreSuccess, {}, volumeCookie(*bag)};
        }

        case kSelectorSessionBagsUnload: {
            auto h = in.handle(0);
            // The user to keep is given as a negative handle, so -5 keeps user 5, and 0 keeps
            // nobody but the device bag's user 0.
            if (!h || *h > 0) return code(kKeyStoreBadArgument);
            const uint32_t keep = static_cast<uint32_t>(-static_cast<int64_t>(*h));
            for (auto it = systemBags_.begin(); it != systemBags_.end();) {
                if (it->first == 0 || it->first == keep) {
                    ++it;
                    continue;
                }
                systemHandles_.erase(it->second);
                bags_.erase(it->second);
                // erase returns the next entry, since the erased iterator can no longer be
                // advanced. The bag itself lives on if it is still held under another handle.
                it = systemBags_.erase(it);
            }
            // A foreground user whose bag has gone is replaced by the one kept. When that is 0,
            // resolve finds nothing for -3.
            if (foregroundUser_ != 0 && !systemBags_.contains(foregroundUser_)) foregroundUser_ = keep;
            return code(kKeyStoreSuccess);
        }

        case kSelectorSetBagForVolume: {
            auto user = in.handle(0);
            auto items = r.structure ? unpackBuffer(r.structure->view(), 2) : std::nullopt;
            if (!user || *user < 0 || !items || items->empty() || (*items)[0].size() != 16)
                return code(kKeyStoreBadArgument);
            auto bag = resolve(*user == 0 ? 0 : -*user);
            if (!bag) return code(kKeyStoreNotFound);
            // The cookie is optional, but one that is sent has to match the cookie of this user's
            // bag.
            if (items->size() > 1 && !crypto::constantTimeEqual((*items)[1], volumeCookie(*bag)))
                return code(kKeyStoreNotPermitted);
            return code(kKeyStoreSuccess);
        }

        case kSelectorSyncBagsInvalidate:
            // From here on kSelectorSyncBagLoadData refuses the sync bags made earlier, even
            // though their records still load; saving keeps that true after a restart.
            syncBags_.clear();
            saveState();
            return code(kKeyStoreSuccess);

        case kSelectorSyncBagLoadData: {
            auto bag = bagAt(0);
            if (!r.structure) return code(kKeyStoreBadArgument);
            if (!bag) return missing(0);
            auto sync = Bag::load(deviceKey_, r.structure->view());
            if (!sync || sync->type() != kBagTypeSync || sync->keysID() != bag->keysID())
                return code(kKeyStoreBadArgument);
            if (!syncBags_.contains(sync->uuid().string())) return code(kKeyStoreNotPermitted);
            // Opened with the empty secret, so a sync bag created under any other secret is
            // refused here.
            auto keys = sync->openWith(deviceKey_, {});
            if (!keys) return code(kKeyStoreBadArgument);
            // Unlocks the caller's bag with the keys from the sync bag, which is then dropped
            // without getting a handle.
            unlocked(bag, std::move(*keys));
            return code(kKeyStoreSuccess);
        }

        default: return code(kKeyStoreUnsupported);
    }
}

}  // namespace platform::keystore
