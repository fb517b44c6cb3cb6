#pragma once
// The media players of the local network, simulated: the players' service
// (remote_players.h) over players its control adds, makes available or
// takes away. Each player keeps what remote apps did with it: how often
// one connected and the commands it was sent ("touchMove 1 0"). Runs in
// corvel-playersim, or in process in tests.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/remoteui/remote_players.h"
#include "platform/value/value.h"

namespace platform::remoteui {

class SimulatedPlayers : public std::enable_shared_from_this<SimulatedPlayers> {
  public:
    // At most this many commands are kept per player (the oldest go first).
    static constexpr size_t kKeptCommands = 256;

    // Serves the listener (and activates it); peers' requests run on a
    // serial queue of its own.
    static std::shared_ptr<SimulatedPlayers> serve(const std::shared_ptr<ipc::Listener> &listener);
    ~SimulatedPlayers();
    // Ends every peer; the listener is the caller's to cancel.
    void end();

    // What the control requests do, for the simulator's own use. Adding a
    // player that is there replaces its name and availability.
    bool addPlayer(const RemotePlayer &player);
    bool removePlayer(const std::string &identifier);
    bool setAvailable(const std::string &identifier, bool available);
    std::vector<RemotePlayer> players() const;
    uint64_t connectsTo(const std::string &identifier) const;
    std::vector<std::string> commandsTo(const std::string &identifier) const;

    // One request of a peer, answered as the service answers it.
    Value handle(const std::shared_ptr<ipc::Connection> &peer, const Value &request);

  private:
    struct Player {
        RemotePlayer record;
        uint64_t connects = 0;
        std::vector<std::string> commands;
    };
    void announceLocked();  // under mutex_; sent on the queue

    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::PeerSet> peers_;
    mutable std::mutex mutex_;
    std::vector<Player> players_;                              // in the order added
    std::vector<std::weak_ptr<ipc::Connection>> browsers_;     // under mutex_
};

}  // namespace platform::remoteui
