#pragma once
// The embedded secure element, simulated, with its passcode application:
// ten slots, each made with a reset token, whose derivation turns a 32-byte
// user hash into a slot secret while its counter lasts (resetCounter with
// the token restores it); a write count against a write limit; the update
// byte; the boot history, hardware type and sequence counter; and faults a
// test or a person injects. SimulatedHardwareManager serves sessions with
// it. Thread-safe.

#include <map>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/nearfield/nearfield.h"

namespace platform::nearfield {

class SimulatedElement {
  public:
    // Derivations a slot allows between counter resets.
    static constexpr uint32_t kDeriveBudget = 5;

    // Injected faults: the operation named answers this result until cleared.
    enum class Operation { allocateSlot, derive, resetCounter, authorizeUpdate, deleteSlot, getData };
    void setFault(Operation operation, std::optional<Result> result);
    // Sessions: refused (an error) or never answered (silent).
    // Every derivation answers different bytes (a failing element).
    void setUnstableDerivation(bool unstable);
    void setSessionsRefused(bool refused);
    void setSilent(bool silent);
    void setWriteLimit(uint32_t limit);
    void setWriteCount(uint32_t count);
    void setBootHistory(std::optional<std::vector<uint64_t>> history);
    void setElement(EmbeddedSecureElement element);
    // The element's memory (slots, update byte, write count and limit) as
    // a dictionary, and back; restore refuses a malformed one whole.
    Value::Dictionary copyState() const;
    bool restoreState(const Value::Dictionary &state);
    // What the element holds now.
    uint32_t writeCount() const;
    Bytes slotMap() const;
    uint8_t updateByte() const;
    size_t sessionsStarted() const;

    Result allocateSlot(uint8_t slot, uint8_t authorizingUser, const Bytes *token, Bytes *outToken, uint32_t *writeCount);
    Result derive(uint8_t slot, const Bytes &userHash, Bytes *outData, uint32_t *writeCount);
    Result resetCounter(uint8_t slot, const Bytes &userToken, uint32_t *writeCount);
    Result authorizeUpdate(bool authorize, uint8_t slot, const Bytes *userToken, uint32_t *writeCount);
    Result deleteSlot(uint8_t slot, uint32_t *writeCount);
    Result getData(Bytes *slotMap, uint8_t *updateKUD, uint32_t *writeLimit, uint32_t *writeCount);

    bool sessionsRefused() const;
    bool silent() const;
    void countSession();
    std::optional<std::vector<uint64_t>> bootHistory() const;
    EmbeddedSecureElement element() const;

  private:
    struct Slot {
        Bytes key, token;
        uint32_t derivesLeft = kDeriveBudget;
    };
    std::optional<Result> faultOf(Operation operation) const;
    Result wrote(uint32_t *writeCount);

    mutable std::mutex mutex_;
    std::map<uint8_t, Slot> slots_;
    uint8_t update_ = kNoUser;
    uint32_t writeCount_ = 0, writeLimit_ = 100000;
    std::map<Operation, Result> faults_;
    bool refused_ = false, silent_ = false, unstable_ = false;
    size_t sessions_ = 0;
    std::optional<std::vector<uint64_t>> bootHistory_ = std::vector<uint64_t>{0, 0, 0};
    EmbeddedSecureElement element_{3, 12};
};

class SimulatedHardwareManager : public HardwareManager {
  public:
    explicit SimulatedHardwareManager(std::shared_ptr<SimulatedElement> element);
    void startPasscodeSession(SessionCompletion completion) override;
    bool preWarm() override;
    std::optional<std::vector<uint64_t>> secureElementBootHistory() override;
    std::optional<EmbeddedSecureElement> embeddedSecureElement() override;

  private:
    std::shared_ptr<SimulatedElement> element_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::nearfield
