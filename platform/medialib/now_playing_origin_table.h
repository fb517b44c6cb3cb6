#pragma once
// The media service's side of now_playing_origins.h: the custom origins and
// their clients, the active origin, the icon cache and the track-asset
// availabilities, in memory, as "nowPlaying.origins" shows them:
//   {"origins": [{"identifier", "displayName", "nowPlayingClient"?,
//                 "callbacks": [name], "clients": [{"pid", "bundleID",
//                 "commands"?, "playbackState"?, "displayName"?}],
//                 "playbackQueue"? {"player", "bundleID", "queue"},
//                 "queueUpdates", "contentItemsChanged": [items]}],
//    "activeOrigin"?: identifier}
// The control can make the next registrations fail.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace platform::medialib {

class NowPlayingOriginTable {
  public:
    // Nothing while failures are asked for (each takes one).
    std::optional<Value> registerCustomOrigin(uint32_t identifier, const std::string &displayName);
    void failRegistrations(uint32_t count) { failures_ = count; }

    // False for an origin never registered.
    bool setCallback(uint32_t origin, const std::string &callback);
    bool setClientField(uint32_t origin, int64_t pid, const std::string &bundleID, const char *field, Value value);
    bool setNowPlayingClient(uint32_t origin, int64_t pid, const std::string &bundleID);
    bool removeClient(uint32_t origin, const std::string &bundleID);
    bool setPlaybackQueue(uint32_t origin, const std::string &bundleID, const std::string &player, Value queue);
    bool contentItemsChanged(uint32_t origin, Value items);
    bool setActiveOrigin(uint32_t origin);
    Value origins() const;

    void setIcon(const std::string &bundleID, int64_t type, Bytes data, Bytes digest);
    std::optional<std::pair<Bytes, Bytes>> icon(const std::string &bundleID, int64_t type) const;

    void setTrackAssetAvailability(uint64_t persistentID, int64_t availability) { assets_[persistentID] = availability; }
    int64_t trackAssetAvailability(uint64_t persistentID) const;

  private:
    struct Client {
        int64_t pid = 0;
        Value fields = Value::dictionary();
    };
    struct Origin {
        std::string displayName;
        std::vector<std::string> callbacks;
        std::map<std::string, Client> clients;  // by bundle identifier
        std::optional<std::string> nowPlayingClient;
        Value playbackQueue;
        int64_t queueUpdates = 0;
        Value::Array contentItemsChanged;
    };
    Origin *find(uint32_t origin);
    Client &client(Origin &origin, int64_t pid, const std::string &bundleID);

    std::map<uint32_t, Origin> origins_;
    std::optional<uint32_t> active_;
    uint32_t failures_ = 0;
    std::map<std::pair<std::string, int64_t>, std::pair<Bytes, Bytes>> icons_;
    std::map<uint64_t, int64_t> assets_;
};

}  // namespace platform::medialib
