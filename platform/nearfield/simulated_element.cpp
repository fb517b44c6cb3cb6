/*
 * Plays the passcode application in memory. SimulatedHardwareManager opens sessions on a serial
 * queue; each SimulatedSession checks that it has not ended and forwards to the shared
 * SimulatedElement, so slots, update byte and write count are common to its sessions. The
 * element's mutex covers each operation from start to finish. An operation looks for a set fault
 * first, then checks its arguments, and changes memory and counts a write last, so a refusal
 * changes nothing.
 */
#include "platform/nearfield/simulated_element.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"

namespace platform::nearfield {
namespace {

// These are the element's own refusals: the error is kErrorNone and just the status word differs
// from 0x9000, so ok() is false though the session goes on.
constexpr Result kBadSlot{kErrorNone, 0x6A86};
constexpr Result kNotAllowed{kErrorNone, 0x6985};
// The same status value as kStatusUnexpectedEndOfLife.
constexpr Result kWriteLimitReached{kErrorNone, 0x6A84};

// Shares ownership of the element, which therefore outlives its sessions. Ending one session
// leaves others and the element's memory as they are.
class SimulatedSession : public PasscodeSession {
  public:
    explicit SimulatedSession(std::shared_ptr<SimulatedElement> element) : element_(std::move(element)) {}
    Result allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(uint8_t slot, uint8_t user,
                                                                              const Bytes *token, Bytes *outToken,
                                                                              uint32_t *count) override {
        // ended() lets go of the session's mutex before the element is called, so an operation
        // already past this check completes even if endSession arrives meanwhile.
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->allocateSlot(slot, user, token, outToken, count);
    }
    Result deriveUserHashOutDataOutWriteCount(uint8_t slot, const Bytes &hash, Bytes *out, uint32_t *count) override {
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->derive(slot, hash, out, count);
    }
    Result resetCounterUserTokenOutWriteCount(uint8_t slot, const Bytes &token, uint32_t *count) override {
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->resetCounter(slot, token, count);
    }
    Result authorizeUpdateSlotIndexUserTokenOutWriteCount(bool authorize, uint8_t slot, const Bytes *token,
                                                          uint32_t *count) override {
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->authorizeUpdate(authorize, slot, token, count);
    }
    Result deleteSlotOutWriteCount(uint8_t slot, uint32_t *count) override {
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->deleteSlot(slot, count);
    }
    Result getDataUpdateKUDOutWriteLimitOutWriteCount(Bytes *map, uint8_t *update, uint32_t *limit,
                                                      uint32_t *count) override {
        if (ended()) return {kErrorSessionEnded, kStatusNone};
        return element_->getData(map, update, limit, count);
    }
    void endSession() override {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

  private:
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::shared_ptr<SimulatedElement> element_;
    mutable std::mutex mutex_;
    bool ended_ = false;
};

}  // namespace

void SimulatedElement::setFault(Operation operation, std::optional<Result> result) {
    std::lock_guard lock(mutex_);
    // A fault stays in force for each later call of that operation until it is cleared with an
    // empty result.
    if (result) faults_[operation] = *result;
    else faults_.erase(operation);
}
void SimulatedElement::setUnstableDerivation(bool unstable) {
    std::lock_guard lock(mutex_);
    unstable_ = unstable;
}
void SimulatedElement::setSessionsRefused(bool refused) {
    std::lock_guard lock(mutex_);
    refused_ = refused;
}
void SimulatedElement::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}
void SimulatedElement::setWriteLimit(uint32_t limit) {
    std::lock_guard lock(mutex_);
    writeLimit_ = limit;
}
void SimulatedElement::setWriteCount(uint32_t count) {
    std::lock_guard lock(mutex_);
    writeCount_ = count;
}
void SimulatedElement::setBootHistory(std::optional<std::vector<uint64_t>> history) {
    std::lock_guard lock(mutex_);
    bootHistory_ = std::move(history);
}
void SimulatedElement::setElement(EmbeddedSecureElement element) {
    std::lock_guard lock(mutex_);
    element_ = element;
}
uint32_t SimulatedElement::writeCount() const {
    std::lock_guard lock(mutex_);
    return writeCount_;
}
Bytes SimulatedElement::slotMap() const {
    std::lock_guard lock(mutex_);
    Bytes map(kSlotCount, kNoUser);
    // A slot in use holds its own number, a free one 0xEE: with slots 0 and 3 taken, bytes 0 and 3
    // are 0 and 3 and the rest 0xEE. Indexing stays in bounds because allocateSlot and
    // restoreState admit just the numbers 0 to 9.
    for (const auto &[n, s] : slots_) map[n] = n;
    return map;
}
uint8_t SimulatedElement::updateByte() const {
    std::lock_guard lock(mutex_);
    return update_;
}
size_t SimulatedElement::sessionsStarted() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}
bool SimulatedElement::sessionsRefused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
bool SimulatedElement::silent() const {
    std::lock_guard lock(mutex_);
    return silent_;
}
void SimulatedElement::countSession() {
    std::lock_guard lock(mutex_);
    ++sessions_;
}
std::optional<std::vector<uint64_t>> SimulatedElement::bootHistory() const {
    std::lock_guard lock(mutex_);
    return bootHistory_;
}
EmbeddedSecureElement SimulatedElement::element() const {
    std::lock_guard lock(mutex_);
    return element_;
}

// Saves what the element remembers: slots with their keys and tokens, update byte, write count and
// limit. Faults, the refused, silent and unstable switches, boot history and the session count are
// left out, so restoreState does not touch them either.
Value::Dictionary SimulatedElement::copyState() const {
    std::lock_guard lock(mutex_);
    Value::Dictionary slots;
    for (const auto &[n, s] : slots_)
        slots[std::to_string(n)] = Value(Value::Dictionary{
            {"key", Value(s.key)}, {"token", Value(s.token)}, {"derivesLeft", Value(uint64_t{s.derivesLeft})}});
    return {{"slots", Value(std::move(slots))},
            {"update", Value(uint64_t{update_})},
            {"writeCount", Value(uint64_t{writeCount_})},
            {"writeLimit", Value(uint64_t{writeLimit_})}};
}

// All or nothing: the state is parsed into locals, and the members change only after every entry
// has passed.
bool SimulatedElement::restoreState(const Value::Dictionary &state) {
    // Empty when the entry is absent, not an unsigned number or above max, so the narrowing casts
    // further down lose nothing.
    auto number = [&](const char *key, uint64_t max) -> std::optional<uint64_t> {
        auto it = state.find(key);
        if (it == state.end() || !it->second.asUInt() || *it->second.asUInt() > max) return std::nullopt;
        return *it->second.asUInt();
    };
    auto update = number("update", 0xFF), count = number("writeCount", UINT32_MAX), limit = number("writeLimit", UINT32_MAX);
    auto it = state.find("slots");
    if (!update || !count || !limit || it == state.end() || !it->second.isDictionary()) return false;
    std::map<uint8_t, Slot> slots;
    for (const auto &[name, v] : *it->second.asDictionary()) {
        const Value *key = v.get("key"), *token = v.get("token"), *left = v.get("derivesLeft");
        // A slot name is a single digit: "3" becomes 3, while "10" and "03" are refused. That
        // keeps numbers below kSlotCount. The null checks come before each pointer is used, and
        // the sizes match what allocateSlot creates.
        if (name.size() != 1 || name[0] < '0' || name[0] > '9' || !key || !key->isData() || key->asData()->size() != 32 ||
            !token || !token->isData() || token->asData()->size() != kTokenSize || !left || !left->asUInt() ||
            *left->asUInt() > kDeriveBudget)
            return false;
        slots[static_cast<uint8_t>(name[0] - '0')] =
            Slot{*key->asData(), *token->asData(), static_cast<uint32_t>(*left->asUInt())};
    }
    // Taken only now because the parsing reads nothing but the argument.
    std::lock_guard lock(mutex_);
    slots_ = std::move(slots);
    update_ = static_cast<uint8_t>(*update);
    writeCount_ = static_cast<uint32_t>(*count);
    writeLimit_ = static_cast<uint32_t>(*limit);
    return true;
}

// Takes no lock itself; the operations call it with mutex_ held.
std::optional<Result> SimulatedElement::faultOf(Operation operation) const {
    auto it = faults_.find(operation);
    if (it == faults_.end()) return std::nullopt;
    return it->second;
}

// Every change of the element's memory is one write against its limit.
Result SimulatedElement::wrote(uint32_t *writeCount) {
    // Raised before it is reported, so the caller's count includes this write. Callers hold
    // mutex_.
    ++writeCount_;
    if (writeCount) *writeCount = writeCount_;
    return {};
}

Result SimulatedElement::allocateSlot(uint8_t slot, uint8_t authorizingUser, const Bytes *token, Bytes *outToken,
                                      uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::allocateSlot)) return *f;
    // A slot in use is not overwritten: it has to be deleted before it can be allocated again.
    if (slot >= kSlotCount || slots_.contains(slot)) return kBadSlot;
    // Allocating beside a slot in use takes that slot's token.
    if (authorizingUser != kNoUser) {
        auto it = slots_.find(authorizingUser);
        if (it == slots_.end() || !token || *token != it->second.token) return kNotAllowed;
    }
    // Tested before any key or token is made, so a refused allocation uses up no slot and leaves
    // outToken alone. With a limit of 5, the count may be at most 4 here.
    if (writeCount_ >= writeLimit_) return kWriteLimitReached;
    Slot s{crypto::randomBytes(32), crypto::randomBytes(kTokenSize), kDeriveBudget};
    // Copied out before s is moved into the map, which would leave its token unspecified.
    if (outToken) *outToken = s.token;
    slots_[slot] = std::move(s);
    return wrote(writeCount);
}

Result SimulatedElement::derive(uint8_t slot, const Bytes &userHash, Bytes *outData, uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::derive)) return *f;
    auto it = slots_.find(slot);
    // A hash of the wrong length is turned away before the budget is touched, so it costs no
    // attempt.
    if (it == slots_.end() || userHash.size() != kUserHashSize) return kBadSlot;
    if (it->second.derivesLeft == 0) return kNotAllowed;
    // Each derivation spends one attempt, whatever the hash, since the element cannot tell a right
    // one from a wrong one. At 0 the slot answers kNotAllowed until resetCounter is given its
    // token.
    --it->second.derivesLeft;
    // Keyed by the slot's own random key, the same hash gives the same output for as long as the
    // slot lives; a reallocated slot gives another. The unstable switch replaces this with fresh
    // random bytes.
    if (outData)
        *outData = unstable_ ? crypto::randomBytes(32) : crypto::hmac(crypto::DigestAlgorithm::kSHA256, it->second.key, userHash);
    return wrote(writeCount);
}

Result SimulatedElement::resetCounter(uint8_t slot, const Bytes &userToken, uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::resetCounter)) return *f;
    auto it = slots_.find(slot);
    if (it == slots_.end()) return kBadSlot;
    // A wrong token leaves the remaining attempts as they were.
    if (userToken != it->second.token) return kNotAllowed;
    it->second.derivesLeft = kDeriveBudget;
    return wrote(writeCount);
}

Result SimulatedElement::authorizeUpdate(bool authorize, uint8_t slot, const Bytes *userToken, uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::authorizeUpdate)) return *f;
    // Withdrawing ignores slot and token, and counts as a write even when no slot was authorized.
    if (!authorize) {
        update_ = kNoUser;
        return wrote(writeCount);
    }
    auto it = slots_.find(slot);
    if (it == slots_.end()) return kBadSlot;
    if (!userToken || *userToken != it->second.token) return kNotAllowed;
    // There is one update byte, so authorizing a second slot replaces the first.
    update_ = slot;
    return wrote(writeCount);
}

Result SimulatedElement::deleteSlot(uint8_t slot, uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::deleteSlot)) return *f;
    // erase returns how many entries it removed; 0 means the slot was free.
    if (!slots_.erase(slot)) return kBadSlot;
    // Without this the authorization would pass to whoever is next allocated the same slot number.
    if (update_ == slot) update_ = kNoUser;
    return wrote(writeCount);
}

Result SimulatedElement::getData(Bytes *slotMap, uint8_t *updateKUD, uint32_t *writeLimit, uint32_t *writeCount) {
    std::lock_guard lock(mutex_);
    if (auto f = faultOf(Operation::getData)) return *f;
    // Each output is optional. Reading changes no memory, so the count is reported without being
    // raised.
    if (slotMap) {
        *slotMap = Bytes(kSlotCount, kNoUser);
        for (const auto &[n, s] : slots_) (*slotMap)[n] = n;
    }
    if (updateKUD) *updateKUD = update_;
    if (writeLimit) *writeLimit = writeLimit_;
    if (writeCount) *writeCount = writeCount_;
    return {};
}

SimulatedHardwareManager::SimulatedHardwareManager(std::shared_ptr<SimulatedElement> element)
    : element_(std::move(element)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.nearfield.simulated")) {}

void SimulatedHardwareManager::startPasscodeSession(SessionCompletion completion) {
    auto element = element_;
    // Counted before the silent and refused checks, so sessionsStarted includes attempts that
    // never yield a session.
    element->countSession();
    if (element->silent()) return;  // a silent element never answers
    // The block holds its own reference to the element, so it does not depend on the manager still
    // existing. Refusal is read when the block runs, silence when the session is requested.
    queue_->async([element, completion] {
        if (element->sessionsRefused()) completion(nullptr, "the secure element refused the session");
        else completion(std::make_shared<SimulatedSession>(element), {});
    });
}

bool SimulatedHardwareManager::preWarm() { return !element_->sessionsRefused(); }

std::optional<std::vector<uint64_t>> SimulatedHardwareManager::secureElementBootHistory() {
    return element_->bootHistory();
}

std::optional<EmbeddedSecureElement> SimulatedHardwareManager::embeddedSecureElement() { return element_->element(); }

}  // namespace platform::nearfield
