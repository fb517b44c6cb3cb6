#pragma once
// corvel-dnssdd's registrations, servable in any process (tests serve it
// in process): requests {"request": "set", "stream", "event", "descriptor"}
// and {"request": "browse"}, registrations keyed by the sender's program.
// Given a store file, the server reads what it held from it and writes it
// again at each change, so a program's registration outlasts a restart of
// the server as well as of the program.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/value/value.h"

namespace platform::dnssd {

class RegistrationServer {
  public:
    // The store file is a property list of browse()'s entries; none keeps
    // the registrations in memory only. A file that does not read is set
    // aside (".unreadable") and the server begins with none.
    static std::shared_ptr<RegistrationServer> create(const std::string &storePath = {});
    // Serves the listener's peers (the caller activates the listener).
    static std::shared_ptr<RegistrationServer> createWithListener(const std::shared_ptr<ipc::Listener> &listener,
                                                                  const std::string &storePath = {});
    void end();
    Value::Array registrations() const;
    // One request of a peer, answered.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);

  private:
    void load();
    void saveLocked() const;
    Value::Array registrationsLocked() const;

    std::string storePath_;
    mutable std::mutex lock_;
    std::map<std::tuple<std::string, std::string, std::string>, Value> held_;  // stream, owner, event
    std::shared_ptr<ipc::PeerSet> peers_;
};

}  // namespace platform::dnssd
