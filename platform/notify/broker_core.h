#pragma once
// The notification broker's bookkeeping, apart from its transport: which
// client listens to which names, each name's 64-bit state and post count.
// The messages it takes and gives are those described in broker.h. Not
// thread-safe: the broker keeps it on one serial queue.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/value/value.h"

namespace platform::notify {

class BrokerCore {
  public:
    using ClientId = uint64_t;
    // Sends an event message to one client.
    using SendEvent = std::function<void(ClientId, Value)>;

    explicit BrokerCore(SendEvent send);

    // Handles one request of a client and gives the reply. Events it causes
    // are sent (through SendEvent) before it returns.
    Value handle(ClientId client, const Value &request);
    // Forgets everything the client registered.
    void clientGone(ClientId client);

  private:
    struct Name {
        uint64_t state = 0;
        uint64_t generation = 0;  // posts so far
        std::set<ClientId> registered;
        bool unused() const { return state == 0 && generation == 0 && registered.empty(); }
    };

    void forgetIfUnused(const std::string &name);

    SendEvent send_;
    std::map<std::string, Name, std::less<>> names_;
    std::map<ClientId, std::set<std::string>> interests_;  // names each client holds
};

}  // namespace platform::notify
