#pragma once
// Media players on the local network as the remote UI framework sees them,
// and the requests of the players' service that stands for that network
// here (served by the player simulator, corvel-playersim):
//
//   {"command": "browse"}                      → {"players": [player, …]};
//                                                the peer then gets
//                                                {"event": "players", "players": […]}
//                                                at every change
//   {"command": "connect", "player": id}       → {"status": 0}, or 1 with "reason"
//   {"command": "touchMove", "player": id, "direction": n, "repeatCount": n}
//                                              → the same
// and, for holders of kRemotePlayersControlEntitlement (the simulator's
// control), "add" (identifier, name, available), "remove" (identifier),
// "setAvailable" (identifier, available), "log" (identifier → "connects",
// "commands") and "list". A failed request answers {"error": why}.
//
// A player is {"identifier", "name", "available"}.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace platform::remoteui {

inline constexpr const char *kRemotePlayersService = "com.ovrin.remoteui.players";
inline constexpr const char *kRemotePlayersControlEntitlement = "com.ovrin.remoteui.players.control";

// What one answer may list, and how long its texts may be.
inline constexpr size_t kMaxRemotePlayers = 64;
inline constexpr size_t kMaxPlayerIdentifierLength = 128;
inline constexpr size_t kMaxPlayerNameLength = 256;

struct RemotePlayer {
    std::string identifier, name;
    bool available = false;
    bool operator==(const RemotePlayer &) const = default;
};

// 1 to 128 letters, digits, '.', '_' or '-'.
bool isValidPlayerIdentifier(std::string_view identifier);
// 1 to 256 bytes of valid UTF-8 without control characters.
bool isValidPlayerName(std::string_view name);

Value playerValue(const RemotePlayer &player);
std::optional<RemotePlayer> playerFromValue(const Value &value);
Value playersValue(const std::vector<RemotePlayer> &players);
// The valid players of an array, at most kMaxRemotePlayers, the first of
// each identifier; anything else gives none.
std::vector<RemotePlayer> playersFromValue(const Value &array);

}  // namespace platform::remoteui
