/*
 * Lets a test drive the client and monitor code from both sides. The pairing source answers from
 * fields the test sets, the connection writes down each call meant for the app, and the core keeps
 * every send until the test completes it. Nothing here moves by itself: a test sets the state,
 * starts the code and then runs the main queue with pumpUntil until the effect shows. Only the
 * pairing source takes a lock, so the connection and the core rely on being used by one thread at
 * a time.
 */
#pragma once
// What the client and monitor tests stand on: a pairing state the test
// sets, a recorded app connection, and a daemon core that keeps the
// handlers of the sends it was given.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/appchannel/acd_client.h"
#include "companion/appchannel/acd_operations.h"
#include "platform/dispatch/runloop.h"

namespace appchanneltest {

using namespace companion;

class FakePairing : public ACDPairingSource {
  public:
    // Held by pair and the three queries. Tests that write the fields directly do so before they
    // start the monitor.
    std::mutex mutex;
    std::optional<ACDPairedDevice> active;
    std::vector<ACDPairedDevice> list;
    // Attempts left whose list lags behind the active device.
    int lagging = 0;
    std::atomic<int> attempts{0};  // read by the tests while the monitor asks

    // Puts the same phone into active and list, so the two agree. The identifier is fixed, so two
    // calls differ only in the pairing ID.
    void pair(const std::string &pairingID) {
        std::lock_guard lock(mutex);
        ACDPairedDevice d;
        d.identifier = "phone-1";
        d.pairingID = pairingID;
        d.name = "Phone";
        active = d;
        list = {d};
    }
    std::optional<ACDPairedDevice> getActivePairedDevice() override {
        std::lock_guard lock(mutex);
        // Counts the call even when nothing is paired.
        ++attempts;
        return active;
    }
    std::optional<std::vector<ACDPairedDevice>> getPairedDevices() override {
        std::lock_guard lock(mutex);
        // A lagging list is empty, not absent. With lagging at 4, four queries get the empty list
        // while active is already set, and the fifth gets the real one.
        if (lagging > 0) {
            --lagging;
            return std::vector<ACDPairedDevice>{};
        }
        return list;
    }
    std::optional<std::string> pairingIDForBTDeviceID(const std::string &) override {
        std::lock_guard lock(mutex);
        // The argument is ignored. The result is also empty when the active phone carries no
        // pairing ID.
        return active ? active->pairingID : std::nullopt;
    }
};

class FakeConnection : public ACDClientConnection {
  public:
    explicit FakeConnection(std::string bundleID, std::vector<std::string> entitlements = {})
        : bundleID_(std::move(bundleID)), entitlements_(std::move(entitlements)) {}
    std::optional<std::string> connectionBundleID() override {
        // An empty string stands for a connection that has no bundle ID.
        if (bundleID_.empty()) return std::nullopt;
        return bundleID_;
    }
    bool connectionHasEntitlement(std::string_view name) override {
        for (auto &e : entitlements_)
            if (e == name) return true;
        return false;
    }
    pid_t processIdentifier() override { return ::getpid(); }
    void setUp(const std::shared_ptr<ACDClient> &, std::function<void()> interruption,
               std::function<void()> invalidation) override {
        interruption_ = std::move(interruption);
        invalidation_ = std::move(invalidation);
    }
    void resume() override {}
    void invalidate() override {
        if (invalidated_) return;
        // Set before the handler runs, so a handler that invalidates again returns at once and the
        // handler runs at most once.
        invalidated_ = true;
        if (invalidation_) invalidation_();
    }
    void callApp(const char *selector, std::vector<platform::runtime::Id> arguments) override {
        calls.push_back({selector, std::move(arguments)});
    }
    std::string description() const override { return "fake " + bundleID_; }

    size_t count(const std::string &selector) const {
        size_t n = 0;
        for (auto &c : calls) n += c.first == selector;
        return n;
    }
    std::vector<std::pair<std::string, std::vector<platform::runtime::Id>>> calls;
    bool invalidated_ = false;

  private:
    std::string bundleID_;
    std::vector<std::string> entitlements_;
    std::function<void()> interruption_, invalidation_;
};

class FakeCore : public ACDClientDaemonCore, public ACDClientDelegate {
  public:
    struct Sent {
        std::string identifier;
        bool isResponse;
        std::string clientID;
        platform::Bytes data;
        ACDErrorHandler handler;
    };
    void sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
        const ACDProtoMessage &message, const std::string &identifier, bool isResponse, const std::string &clientID,
        const std::optional<std::string> &, ACDErrorHandler handler) override {
        // Keeps the encoded bytes, so what a test inspects is the message as it was at the time of
        // the send.
        sent.push_back({identifier, isResponse, clientID, message.data(), std::move(handler)});
    }
    void cancelSendWithIdentifierForClientID(const std::string &identifier, const std::string &clientID) override {
        // Only noted down: the entry in sent keeps its handler, and complete can still call it.
        cancelled.emplace_back(identifier, clientID);
    }
    void clientNBXConnectionDidDisconnect(ACDClient &) override { ++disconnects; }
    void clientReachabilityDidChange(ACDClient &) override { ++reachabilityChanges; }
    // Completes the oldest open send.
    void complete(std::optional<platform::Error> error = std::nullopt) {
        // Completed entries stay in the list with an empty handler, so indexes into sent remain
        // valid. With A, B and C open, the first call completes A and the second B; a send given
        // without a handler is passed over.
        for (auto &s : sent)
            if (s.handler) {
                // The handler leaves the entry before it runs, because it may send again and the
                // growing vector would then move the entry under it. For the same reason the loop
                // returns right after the call.
                auto h = std::move(s.handler);
                s.handler = nullptr;
                h(error);
                return;
            }
    }

    std::vector<Sent> sent;
    std::vector<std::pair<std::string, std::string>> cancelled;
    int disconnects = 0, reachabilityChanges = 0;
};

// Runs the main queue until the condition holds (at most ten seconds).
inline bool pumpUntil(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested first, so one that already holds returns true without running the
    // queue.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5), true);
    }
    return true;
}

}  // namespace appchanneltest
