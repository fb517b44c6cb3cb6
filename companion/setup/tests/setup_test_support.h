/*
 * Lets a case play the registry's side of pairing and see what the app did in answer. FakeRegistry
 * turns each command into a line of text in calls and holds the completions of pairing requests
 * until complete() answers them. It has no lock, so work from other threads should reach it
 * through the main queue; NotificationRecorder locks, because a post may arrive on any thread. The
 * two loop helpers run the main loop and belong on the main thread.
 */
#pragma once
// What the setup app's tests share: a registry whose state the test sets,
// a recorder of the app's notifications, and draining the main queue.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "companion/setup/pairing/kw_pairing_registry.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/center.h"

namespace companion::testing {

class FakeRegistry : public KWPairingRegistry {
  public:
    int64_t status() const override { return status_; }
    int64_t compatibilityState() const override { return compatibility_; }
    std::string stringForStatus(int64_t s) const override { return "status " + std::to_string(s); }
    // Leaves the request open: its completion runs only when the case calls complete().
    void beginOutOfBandPairingWithNameCompletion(const std::string &name, platform::pairing::TRCompletion done) override {
        calls.push_back("oob " + name);
        pending.push_back(std::move(done));
    }
    void beginPasscodePairingWithNameCompletion(const std::string &name, platform::pairing::TRCompletion done) override {
        calls.push_back("pin " + name);
        pending.push_back(std::move(done));
    }
    void abortPairingWithReason(const std::string &reason) override { calls.push_back("abort " + reason); }
    // The notification is ignored. The result is the device field, null until a case sets it.
    std::shared_ptr<platform::pairing::TRDevice> deviceFromNotification(const platform::notify::Notification &) const override {
        return device;
    }
    std::shared_ptr<platform::pairing::TRDevice> firstDevice() const override { return device; }
    // Records the device but not the passcode, and a null device leaves the part after "passcode "
    // empty.
    void setPasscodeForDevice(const std::string &, const std::shared_ptr<platform::pairing::TRDevice> &d) override {
        calls.push_back("passcode " + (d ? d->identifier() : std::string()));
    }
    void unpairWithDeviceWithOptionsOperationHasBegun(const std::shared_ptr<platform::pairing::TRDevice> &d,
                                                      const platform::Value::Dictionary &options,
                                                      platform::pairing::TRCompletion begun) override {
        std::string line = "unpair " + (d ? d->identifier() : std::string("(none)"));
        // Only the option names are added, not their values, so a case matches the device and the
        // options in one line.
        for (const auto &[k, v] : options) line += " " + k;
        calls.push_back(line);
        // Runs before this method returns and after the line is recorded, so a fallback that
        // unpairs again from here is listed second. The error stays set and meets that call too.
        if (begun) begun(unpairError);
    }
    void suspendPairingClientCrashMonitoring() override { calls.push_back("suspend crash monitoring"); }
    void resumePairingClientCrashMonitoring() override { calls.push_back("resume crash monitoring"); }
    void notifyPairingShouldContinue() override {
        // Kept so that a case can check that the call came on the main thread.
        continuedOn = std::this_thread::get_id();
        calls.push_back("should continue");
    }
    // Compares whole lines, so "abort" alone does not match "abort PairingFailure".
    size_t count(const std::string &call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }

    // Answers the oldest request.
    void complete(std::optional<platform::Error> error = std::nullopt) {
        // Needs at least one open request. The completion leaves the list before it runs, so it
        // may start a new request itself.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(error);
    }

    int64_t status_ = 2, compatibility_ = 0;
    std::vector<std::string> calls;
    std::vector<platform::pairing::TRCompletion> pending;
    std::shared_ptr<platform::pairing::TRDevice> device;
    std::optional<platform::Error> unpairError;
    std::thread::id continuedOn;
};

// Runs the main loop until everything queued on the main queue so far ran.
inline void drainMain() {
    bool done = false;
    // The marker goes behind everything already queued, so once it has run, the earlier work has
    // too. The reference to done stays valid because the loop waits for it.
    platform::dispatch::Queue::main()->async([&] { done = true; });
    while (!done) platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(100), true);
}

// Runs the main loop until the condition holds (at most ten real seconds).
inline bool pumpMainUntil(const std::function<bool()> &condition) {
    // Uses the steady clock, so moving a case's own clock does not shorten the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5), true);
        std::this_thread::yield();
    }
    return true;
}

class NotificationRecorder {
  public:
    explicit NotificationRecorder(std::vector<std::string> names) {
        for (auto &n : names)
            tokens_.push_back(platform::notify::Center::defaultCenter().addObserver(
                n, nullptr, nullptr, [this](const platform::notify::Notification &note) {
                    std::lock_guard lock(m_);
                    seen_.push_back(note.name);
                    infos_.push_back(note.userInfo);
                }));
    }
    ~NotificationRecorder() {
        for (auto t : tokens_) platform::notify::Center::defaultCenter().removeObserver(t);
    }
    size_t count(const std::string &name) const {
        std::lock_guard lock(m_);
        return size_t(std::count(seen_.begin(), seen_.end(), name));
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }
    // A null Value can mean that nothing arrived or that the last post carried no info; count()
    // tells them apart.
    platform::Value lastInfo() const {
        std::lock_guard lock(m_);
        return infos_.empty() ? platform::Value() : infos_.back();
    }

  private:
    mutable std::mutex m_;
    std::vector<platform::notify::Center::Token> tokens_;
    std::vector<std::string> seen_;
    std::vector<platform::Value> infos_;
};

}  // namespace companion::testing
