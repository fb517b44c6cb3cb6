#pragma once
// The wrist passes framework: the pass library over the device's pass store,
// the payment-pass-activated notice the passes daemon sends, and the
// activating-UI assertion the passes app holds while it launches.
//
// The store is one SQLite file, owner-only (0600 in a 0700 folder), under the
// data root (kPassStorePath). `corvel-passesctl` adds and removes passes,
// holds the store unavailable and releases it, and posts the activation.
//
// Availability: while the marker kPassStoreUnavailablePath exists the store
// counts as not yet available (the daemon still building it); removing it
// is announced by the named notification kPassStoreAvailableNotification.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::passes {

inline constexpr const char *kPassStorePath = "/var/mobile/Library/Passes/passes.sqlite";
inline constexpr const char *kPassStoreUnavailablePath = "/var/mobile/Library/Passes/unavailable";
inline constexpr const char *kPassStoreAvailableNotification = "com.ovrin.passes.database-available";
// Distributed notification; its object is the activated pass's unique ID.
inline constexpr const char *TTKPaymentPassActivatedNotification = "com.ovrin.passd.payment-pass-activated";

class TTKPaymentPass {
  public:
    explicit TTKPaymentPass(bool peerPayment) : peerPayment_(peerPayment) {}
    bool hasAssociatedPeerPaymentAccount() const { return peerPayment_; }

  private:
    bool peerPayment_;
};

class TTKPass {
  public:
    TTKPass(std::string uniqueID, std::string localizedDescription, std::shared_ptr<TTKPaymentPass> paymentPass)
        : uniqueID_(std::move(uniqueID)), description_(std::move(localizedDescription)),
          paymentPass_(std::move(paymentPass)) {}
    const std::string &uniqueID() const { return uniqueID_; }
    const std::string &localizedDescription() const { return description_; }
    // Null unless the pass is a payment card.
    const std::shared_ptr<TTKPaymentPass> &paymentPass() const { return paymentPass_; }
    std::string description() const;

  private:
    std::string uniqueID_, description_;
    std::shared_ptr<TTKPaymentPass> paymentPass_;
};

// What the store holds of one pass.
struct PassRecord {
    std::string uniqueID;
    std::string localizedDescription;
    bool paymentPass = false;
    bool peerPaymentAccount = false;
};

class TTKLibrary {
  public:
    static std::shared_ptr<TTKLibrary> sharedInstance();
    // A library over the store at a device path (tests).
    explicit TTKLibrary(std::string devicePath = kPassStorePath);

    // Calls reply on the library's queue with the pass, or null when the
    // store holds none with that ID (or cannot be read).
    void getPassWithIDReply(const std::string &uniqueID, std::function<void(std::shared_ptr<TTKPass>)> reply);
    // Calls completion once, on the library's queue, as soon as the store is
    // available (at once when it already is).
    void boostDaemonUntilPassDBAvailable(std::function<void()> completion);
    bool passDBAvailable() const;
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }

    // The store, as the passes daemon keeps it.
    bool addPass(const PassRecord &pass, Error *error = nullptr);
    bool removePass(const std::string &uniqueID, Error *error = nullptr);
    std::optional<std::vector<PassRecord>> passes(Error *error = nullptr) const;

    struct OpenStore;

  private:
    std::string path_;
    std::shared_ptr<dispatch::Queue> queue_;
    // The store as last opened for look-ups, kept on queue_.
    std::shared_ptr<OpenStore> open_;
};

// Marks the store unavailable, or available again (announced).
bool setPassDBAvailable(bool available, Error *error = nullptr);
// Posts the activation of a payment pass as the passes daemon does.
bool postPaymentPassActivated(const std::string &uniqueID, Error *error = nullptr);

// Held by the passes app while it launches; releaseUsage ends it.
class TTKActivatingUIAssertion {
  public:
    explicit TTKActivatingUIAssertion(std::function<void()> invalidationHandler);
    ~TTKActivatingUIAssertion();
    void releaseUsage();
    // The system ends the assertion: the handler runs once.
    void invalidate();
    bool isHeld() const { return held_; }
    // How many assertions this process holds.
    static int heldCount();

  private:
    std::function<void()> invalidationHandler_;
    std::atomic<bool> held_{true};
};

}  // namespace platform::passes
