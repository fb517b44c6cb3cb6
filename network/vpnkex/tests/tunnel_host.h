/*
 * Service callbacks installed by the constructor store what the plug-in reports under one mutex
 * and then wake any waiter. A test calls init first, because it fills the plug-in data that
 * connect and dispose hand on, then connects and waits for the effects. The functions at the end
 * build the option dictionaries passed to connect.
 */
#pragma once
// A VPN host in the test's process: one tunnel record whose services record
// what the plug-in tells the host, and waits on them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/vpnkex/plugin.h"
#include "platform/netext/ike.h"
#include "platform/netext/protocol.h"
#include "platform/netext/vpn_tunnel.h"

namespace network::test {

namespace netext = platform::netext;

// A code of 0 means that the status came without an error.
struct Status {
    int status;
    int64_t code;
};

class TunnelHost {
  public:
    // The callbacks capture this, so the host must stay in place for as long as the plug-in can
    // call them.
    TunnelHost() {
        auto &s = tunnel_.services;
        s.setStatus = [this](int status, const platform::Error *error) {
            record([&] { statuses.push_back({status, error ? error->code() : 0}); });
        };
        s.log = [this](int, const std::string &message) { record([&] { logs.push_back(message); }); };
        s.authenticate = [this](const Value &request) {
            // A refused request is not recorded. The flag is read without the lock, so set it
            // before connecting.
            if (!canAuthenticate) return false;
            record([&] { authRequests.push_back(request); });
            return true;
        };
        s.clearConfiguration = [this] {
            record([&] { ++clears; });
            return true;
        };
        s.setConfigurationEntities = [this](const Value &entities) {
            record([&] { pushed.push_back(entities); });
            return true;
        };
        s.environmentEventComplete = [this](int result) { record([&] { eventResults.push_back(result); }); };
        // Captures nothing of the host, so the detached thread may outlive it; the thread owns its
        // copy of the handler.
        s.openVirtualInterface = [](int, uint64_t, netext::VirtualInterfaceHandler handler) {
            // Answered later, from another thread, as a host does.
            std::thread([handler] { handler(std::make_shared<netext::VirtualInterface>("utun3")); }).detach();
            return true;
        };
    }
    // Runs before the members are destroyed, so callbacks made during disposal still find the
    // mutex and lists.
    ~TunnelHost() { dispose(); }

    netext::VPNTunnelRef ref() { return &tunnel_; }
    bool init() { return Plugin_VPNTunnelInit(ref(), nullptr, &data_); }
    void connect(const Value &options) { Plugin_VPNTunnelConnect(ref(), data_, &options); }
    // Clearing the pointer makes a second call do nothing, so a test may dispose early and leave
    // the destructor to run.
    void dispose() {
        if (data_) Plugin_VPNTunnelDispose(ref(), data_);
        data_ = nullptr;
    }
    void *data() const { return data_; }

    template <class F>
    bool waitFor(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The condition runs with the mutex held. It reads the lists directly and must not call
        // sawLog or locked, which would take the same mutex again. When the limit passes first,
        // the result is false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(); });
    }
    // Searches the whole history, so a status that arrived before the call counts too. Both
    // numbers must match: with the default code, a status that carried an error is not found.
    bool waitForStatus(int status, int64_t code = 0) {
        return waitFor([&] {
            for (const auto &s : statuses)
                if (s.status == status && s.code == code) return true;
            return false;
        });
    }
    bool sawLog(const std::string &text) {
        std::lock_guard lock(mutex_);
        for (const auto &line : logs)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // The result is returned by value, so what leaves the lock is a copy.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }

    bool canAuthenticate = true;
    // Read under locked() or after waitFor.
    std::vector<Status> statuses;
    std::vector<std::string> logs;
    std::vector<Value> authRequests;
    std::vector<Value> pushed;
    std::vector<int> eventResults;
    int clears = 0;

  private:
    template <class F>
    void record(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        // Notifies after the lock is released, so a woken waiter can take it at once.
        changed_.notify_all();
    }
    netext::_VPNTunnel tunnel_;
    void *data_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Connect options carrying an archived protocol.
inline Value connectOptions(const JXVPNProtocolIKEv2 &protocol, Value extra = Value::dictionary()) {
    Value ikev2 = Value::dictionary();
    // The protocol must be one that can be archived, since the result is dereferenced here.
    ikev2.set("Configuration", *protocol.archive());
    Value options = std::move(extra);
    options.set("IKEv2", std::move(ikev2));
    return options;
}

// The key for the value is the caller's choice: name "A" with key "B" gives a dictionary with Name
// set to "A" and B set to the value.
inline Value attribute(const char *name, const char *key, Value value) {
    Value a = Value::dictionary();
    a.set("Name", name);
    a.set(key, std::move(value));
    return a;
}

inline Value selector(const char *start, const char *end, const char *type) {
    Value s = Value::dictionary();
    s.set("TSStartAddress", start);
    s.set("TSEndAddress", end);
    s.set("TSType", type);
    return s;
}

}  // namespace network::test
