/*
 * Turns players into Values and back, checking identifiers and names on the way in but not on the
 * way out. Reading is strict for one player and lenient for a list: playerFromValue refuses a
 * player with a bad field, and playersFromValue skips it and goes on. The functions share no
 * state.
 */
#include "platform/remoteui/remote_players.h"

#include <set>

namespace platform::remoteui {

bool isValidPlayerIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxPlayerIdentifierLength) return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isValidPlayerName(std::string_view name) {
    if (name.empty() || name.size() > kMaxPlayerNameLength) return false;
    size_t i = 0;
    while (i < name.size()) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches no case and gives 0, which is refused.
        size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > name.size()) return false;
        // The mask keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and the
        // loop makes (3 << 6) | 0x29 = 0xE9.
        uint32_t code = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x80 && code < 0xA0) return false;  // C1 controls
        i += length;
    }
    return true;
}

Value playerValue(const RemotePlayer &player) {
    return Value(Value::Dictionary{{"identifier", Value(player.identifier)},
                                   {"name", Value(player.name)},
                                   {"available", Value(player.available)}});
}

// A missing "available" reads as false, but one that is not a boolean refuses the whole player.
std::optional<RemotePlayer> playerFromValue(const Value &value) {
    const Value *identifier = value.get("identifier"), *name = value.get("name"), *available = value.get("available");
    if (!identifier || !identifier->asString() || !isValidPlayerIdentifier(*identifier->asString())) return std::nullopt;
    if (!name || !name->asString() || !isValidPlayerName(*name->asString())) return std::nullopt;
    if (available && !available->asBool()) return std::nullopt;
    return RemotePlayer{*identifier->asString(), *name->asString(), available && *available->asBool()};
}

Value playersValue(const std::vector<RemotePlayer> &players) {
    Value::Array out;
    for (const auto &p : players) {
        if (out.size() == kMaxRemotePlayers) break;
        out.push_back(playerValue(p));
    }
    return Value(std::move(out));
}

std::vector<RemotePlayer> playersFromValue(const Value &array) {
    std::vector<RemotePlayer> out;
    const Value::Array *items = array.asArray();
    if (!items) return out;
    std::set<std::string, std::less<>> seen;
    for (const Value &item : *items) {
        // Counts accepted players, so invalid and repeated entries use up none of the room.
        if (out.size() == kMaxRemotePlayers) break;
        auto player = playerFromValue(item);
        // Only a valid player claims its identifier; a broken entry does not shut out a later good
        // one.
        if (player && seen.insert(player->identifier).second) out.push_back(std::move(*player));
    }
    return out;
}

}  // namespace platform::remoteui
