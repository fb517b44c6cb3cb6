/*
 * Answers the players' protocol from a list held in memory. Each message of a peer becomes one
 * call of handle on the serial queue, and the dictionary it returns is copied into the reply.
 * Browsing, connecting and touch moves are open to every peer; the other commands need the control
 * entitlement and go through the same public methods a caller in process uses. The players and the
 * browsing peers are shared under mutex_, and a change queues the new list for the browsing peers
 * before it lets the lock go. The public methods take that lock themselves, so code that holds it
 * must not call them.
 */
#include "platform/remoteui/simulated_players.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::remoteui {

namespace {

// Made on first use and not freed, so it can still be used while static objects are destroyed at
// exit.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.remoteui", "players");
    return *h;
}

// The control's refusals carry an "error" text. A session's refusals carry a nonzero "status" with
// a "reason", and success is status 0 for both.
Value failure(std::string why) { return Value(Value::Dictionary{{"error", Value(std::move(why))}}); }
Value status(int64_t code, std::string reason = {}) {
    Value::Dictionary d{{"status", Value(code)}};
    if (!reason.empty()) d["reason"] = Value(std::move(reason));
    return Value(std::move(d));
}

// An absent or non-text argument reads as empty text. No listed player has that identifier, since
// addPlayer refuses it, so such a request ends as an unknown player.
std::string stringArgument(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace

std::shared_ptr<SimulatedPlayers> SimulatedPlayers::serve(const std::shared_ptr<ipc::Listener> &listener) {
    if (!listener) return nullptr;
    auto players = std::make_shared<SimulatedPlayers>();
    players->queue_ = dispatch::Queue::createSerial("com.ovrin.remoteui.players");
    // The handler belongs to the peer set this object owns, so a strong pointer in it would keep
    // the object alive through itself.
    std::weak_ptr<SimulatedPlayers> weak = players;
    players->peers_ = ipc::PeerSet::serve(*listener, players->queue_,
                                          [weak](const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              Value reply = ipc::createReply(message);
                                              Value answer = self->handle(peer, message);
                                              // A message that wants no reply has been carried out
                                              // by now; just its answer is dropped.
                                              if (reply.isNull()) return;
                                              // Relies on handle returning a dictionary on each of
                                              // its paths.
                                              for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
                                              peer->send(reply);
                                          });
    // Activated last, so that no peer comes in before its requests have a handler.
    listener->activate();
    return players;
}

SimulatedPlayers::~SimulatedPlayers() = default;

void SimulatedPlayers::end() {
    if (peers_) peers_->end();
}

Value SimulatedPlayers::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &request) {
    const std::string command = stringArgument(request, "command");
    const std::string identifier = stringArgument(request, "player");
    if (command == "browse") {
        // Joined and listed at once: every change after this list is
        // announced to the peer, after this answer.
        std::vector<RemotePlayer> listed;
        {
            std::lock_guard lock(mutex_);
            // Drops peers that are gone and this peer's earlier entry, so one that browses twice
            // still gets each change once.
            std::erase_if(browsers_, [&](const auto &w) { return w.expired() || w.lock() == peer; });
            browsers_.push_back(peer);
            for (const auto &p : players_) listed.push_back(p.record);
        }
        return Value(Value::Dictionary{{"players", playersValue(listed)}});
    }
    if (command == "connect" || command == "touchMove") {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(players_.begin(), players_.end(),
                               [&](const Player &p) { return p.record.identifier == identifier; });
        // Checked in this order: known, available, then the arguments. A refused connect is not
        // counted, and a touch move does not need an earlier connect.
        if (it == players_.end()) return status(1, "unknown player");
        if (!it->record.available) return status(1, "unavailable");
        if (command == "connect") {
            ++it->connects;
            return status(0);
        }
        const Value *direction = request.get("direction"), *repeat = request.get("repeatCount");
        if (!direction || !direction->asInt() || !repeat || !repeat->asInt()) return status(1, "bad touch move");
        // With 256 commands kept, the 257th pushes out the first, so the log holds the latest
        // ones, oldest first.
        if (it->commands.size() == kKeptCommands) it->commands.erase(it->commands.begin());
        it->commands.push_back(platform::format("touchMove %lld %lld", static_cast<long long>(*direction->asInt()),
                                                static_cast<long long>(*repeat->asInt())));
        return status(0);
    }

    // The rest is the simulator's control.
    if (!peer || !peer->hasEntitlement(kRemotePlayersControlEntitlement)) {
        uint64_t skipped = 0;
        if (peer && peer->mayLogRefusal(&skipped))
            logger().error("Refusing \"%s\" of %@: not entitled", command, peer->description());
        return failure("not entitled");
    }
    if (command == "list") return Value(Value::Dictionary{{"players", playersValue(players())}});
    if (command == "add") {
        const Value *available = request.get("available");
        // A missing "available" adds the player as unavailable.
        RemotePlayer player{stringArgument(request, "identifier"), stringArgument(request, "name"),
                            available && available->boolValue()};
        // Both are checked here as well as in addPlayer, so that its false can only mean the list
        // is full.
        if (!isValidPlayerIdentifier(player.identifier)) return failure("not a player identifier");
        if (!isValidPlayerName(player.name)) return failure("not a player name");
        if (!addPlayer(player)) return failure("too many players");
        return status(0);
    }
    if (command == "remove") {
        if (!removePlayer(stringArgument(request, "identifier"))) return failure("no such player");
        return status(0);
    }
    if (command == "setAvailable") {
        const Value *available = request.get("available");
        // Unlike add, this takes no default: a missing or non-boolean value is an error and
        // changes nothing.
        if (!available || !available->asBool()) return failure("available takes a boolean");
        if (!setAvailable(stringArgument(request, "identifier"), *available->asBool())) return failure("no such player");
        return status(0);
    }
    if (command == "log") {
        const std::string id = stringArgument(request, "identifier");
        std::lock_guard lock(mutex_);
        auto it = std::find_if(players_.begin(), players_.end(), [&](const Player &p) { return p.record.identifier == id; });
        if (it == players_.end()) return failure("no such player");
        Value::Array commands;
        for (const auto &c : it->commands) commands.emplace_back(c);
        return Value(Value::Dictionary{{"connects", Value(it->connects)}, {"commands", Value(std::move(commands))}});
    }
    // Heard by entitled peers alone; others get "not entitled" for an unknown command as well.
    return failure("unknown command");
}

bool SimulatedPlayers::addPlayer(const RemotePlayer &player) {
    if (!isValidPlayerIdentifier(player.identifier) || !isValidPlayerName(player.name)) return false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(players_.begin(), players_.end(),
                               [&](const Player &p) { return p.record.identifier == player.identifier; });
        if (it != players_.end()) {
            // Replaces the record alone: the player keeps its place, its connect count and its
            // commands.
            it->record = player;
        } else {
            // The bound is for new players, so one already listed can still be changed when the
            // list is full.
            if (players_.size() == kMaxRemotePlayers) return false;
            players_.push_back({player, 0, {}});
        }
        announceLocked();
    }
    logger().notice("Player %s (%s) %s", player.identifier, player.name, player.available ? "available" : "unavailable");
    return true;
}

bool SimulatedPlayers::removePlayer(const std::string &identifier) {
    {
        std::lock_guard lock(mutex_);
        // Removes one player at most, as addPlayer keeps identifiers unique. Its count and
        // commands go with it, so adding it again starts from nothing.
        if (!std::erase_if(players_, [&](const Player &p) { return p.record.identifier == identifier; })) return false;
        announceLocked();
    }
    logger().notice("Player %s removed", identifier);
    return true;
}

bool SimulatedPlayers::setAvailable(const std::string &identifier, bool available) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(players_.begin(), players_.end(),
                               [&](const Player &p) { return p.record.identifier == identifier; });
        if (it == players_.end()) return false;
        // True because the player exists; nothing changed, so nothing is announced.
        if (it->record.available == available) return true;
        it->record.available = available;
        announceLocked();
    }
    logger().notice("Player %s %s", identifier, available ? "available" : "unavailable");
    return true;
}

std::vector<RemotePlayer> SimulatedPlayers::players() const {
    std::lock_guard lock(mutex_);
    std::vector<RemotePlayer> out;
    for (const auto &p : players_) out.push_back(p.record);
    return out;
}

uint64_t SimulatedPlayers::connectsTo(const std::string &identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto &p : players_)
        if (p.record.identifier == identifier) return p.connects;
    // Also the answer for a player that is listed but has had no connect.
    return 0;
}

std::vector<std::string> SimulatedPlayers::commandsTo(const std::string &identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto &p : players_)
        if (p.record.identifier == identifier) return p.commands;
    return {};
}

void SimulatedPlayers::announceLocked() {
    std::vector<std::shared_ptr<ipc::Connection>> browsers;
    std::erase_if(browsers_, [](const auto &w) { return w.expired(); });
    for (const auto &w : browsers_)
        if (auto c = w.lock()) browsers.push_back(c);
    if (browsers.empty()) return;
    std::vector<RemotePlayer> listed;
    for (const auto &p : players_) listed.push_back(p.record);
    // Listed under the lock and queued in turn: changes made on different
    // threads are heard in the order they were made, and never before the
    // answer to a browse that listed them already.
    auto event = std::make_shared<const Value>(
        Value::Dictionary{{"event", Value("players")}, {"players", playersValue(listed)}});
    // The strong pointers keep the connections alive until the queue gets to the sends, and all of
    // them share the one event.
    auto send = [browsers = std::move(browsers), event] {
        for (const auto &c : browsers) c->send(*event);
    };
    // An object not made by serve has no queue; it sends at once, with the caller's lock still
    // held.
    if (queue_)
        queue_->async(std::move(send));
    else
        send();
}

}  // namespace platform::remoteui
