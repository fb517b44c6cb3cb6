#pragma once
// The media service's core, as corvel-mediad runs it (tests may run one in
// process): it alone opens the store, and answers each peer's requests on
// the listener's queue after checking the peer's entitlements for that
// request (media_library.h says who may do what).
//
// Protocol (IPC dictionaries, the operation under "requestType"; every
// request wants a reply; records as media_wire.h writes them):
//   reads (kLibraryEntitlement or kControlEntitlement)
//     "open" → {}                       whether this peer may use the service
//     "libraries" → {"libraries": [library]}
//     "radioEnabled", "cloudTracksShown" → {"result": bool}
//     "subscriptionCapabilities" → {"result": unsigned}
//     "item", "playlist" {"library", "persistentID"} → {"item"/"playlist"?}
//     "items", "playlists" {"library"} → {"items"/"playlists": [...]}
//     "changesSince" {"library", "revision"?} → {"changes": [change]}
//     "stationGroups" → {"groups": [group]}
//     "playerState" → {"result": 0 stopped, 1 playing, 2 paused}
//     "nowPlaying.playback" → {"playback"?}; "nowPlaying.queue" → {"tracks"}
//     "nowPlaying.track" {"index"} → {"track"?}
//   driving the player (the same entitlements) → {"result": bool}
//     "recordPlay" {"app", "queue"}; "setPlayerState" {"state"}
//     "nowPlaying.seek" {"seconds"}; "nowPlaying.playIndex" {"index"}
//   the control (kControlEntitlement)
//     "played" → {"requests": [play request]}
//     "nowPlaying.requests" → {"requests": [player request]}
//     edits → {"result": bool}; those that post change notifications take
//     "posts" (default true): "addSharedLibrary" {"library"},
//     "removeLibrary" {"library"}, "setRadioEnabled" {"enabled"},
//     "setSyncValidityToken" {"library", "token"}, "putItem" {"library",
//     "item"}, "deleteItem" {"library", "persistentID"}, "putPlaylist"
//     {"library", "playlist"}, "deletePlaylist" {"library", "persistentID"},
//     "addOtherChange" {"library"}, "setItemRating" {"library", "persistentID", "rating"},
//     "resetRevisionHistory" {"library"},
//     "setCloudTracksShown" {"shown"}, "setSubscriptionCapabilities"
//     {"capabilities"}, "setStationGroups" {"groups"},
//     "nowPlaying.play" {"playback", "tracks"}, "nowPlaying.setPlaying"
//     {"playing"}, "nowPlaying.stop", "nowPlaying.failOriginRegistrations"
//     {"count"}, "nowPlaying.setTrackAssetAvailability" {"persistentID",
//     "availability"}
//   origins (kNowPlayingOriginEntitlement or kControlEntitlement;
//   now_playing_origins.h) → {"result": bool} unless said
//     "nowPlaying.registerCustomOrigin" {"identifier", "displayName"} → {"origin"}
//     "nowPlaying.setOriginCallback" {"origin", "callback"}
//     "nowPlaying.setSupportedCommands" {"origin", "client", "commands"},
//     "nowPlaying.setPlaybackState" {…, "state"}, "nowPlaying.setDisplayName"
//     {…, "displayName"}, "nowPlaying.setNowPlayingClient" {"origin",
//     "client"}, "nowPlaying.removeClient" {"origin", "client"},
//     "nowPlaying.setPlaybackQueue" {"origin", "client", "player", "queue"},
//     "nowPlaying.contentItemsChanged" {"origin", "items"},
//     "nowPlaying.setActiveOrigin" {"origin"}, "nowPlaying.setIcon"
//     {"bundleID", "type", "data", "digest"}
//   origin reads (also kLibraryEntitlement): "nowPlaying.origins" → as
//     now_playing_origin_table.h shows; "nowPlaying.icon" {"bundleID",
//     "type"} → {"icon"?: {"data", "digest"}};
//     "nowPlaying.trackAssetAvailability" {"persistentID"} → {"result": int};
//     "nowPlaying.requestPlaybackQueue" {"origin", "location", "length",
//     "includeMetadata"} → {"queue"}: asked of the origin's owner, on the
//     connection it installed its playback-queue callback on
// A refused request is answered {"error": "missing entitlement '…'"}; an
// unknown one {"error": "unknown request '…'"}; one whose fields are
// missing or of the wrong type {"error": "malformed request '…': …"}.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/medialib/library_database.h"
#include "platform/medialib/now_playing_database.h"
#include "platform/medialib/now_playing_origin_table.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::medialib {

// The requests without the sockets: the service's dispatch over the store.
class MediaRequestHandler {
  public:
    // Nothing when the store cannot be had.
    static std::unique_ptr<MediaRequestHandler> open();

    // The answer's fields for the request of a peer that holds the
    // entitlements for which holds() is true (asked only as the request
    // needs); refused is set when the answer is a refusal.
    Value answer(const Value &request, const std::function<bool(std::string_view entitlement)> &holds,
                 bool *refused = nullptr);

  private:
    MediaRequestHandler() = default;
    std::unique_ptr<LibraryDatabase> library_;
    std::unique_ptr<NowPlayingDatabase> nowPlaying_;
    NowPlayingOriginTable origins_;
};

class MediaLibraryServer : public std::enable_shared_from_this<MediaLibraryServer> {
  public:
    // Opens the store and activates the listener; null (with error) when the
    // store cannot be had.
    static std::shared_ptr<MediaLibraryServer> createWithListener(std::shared_ptr<ipc::Listener> listener,
                                                                  Error *error = nullptr);
    ~MediaLibraryServer();
    // Stops accepting and ends every peer. Idempotent.
    void cancel();

    struct Private {};
    MediaLibraryServer(Private, std::shared_ptr<ipc::Listener> listener, std::unique_ptr<MediaRequestHandler> handler);

  private:
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void requestPlaybackQueue(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply);
    void sendCommand(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply);
    // Asks the owner of the origin's callback of that kind; the answer's
    // field under key goes back to the asker in reply, or an error.
    void askOwner(const std::shared_ptr<ipc::Connection> &peer, Value reply, uint32_t origin, const std::string &kind,
                  Value ask, const char *key, std::function<bool(const Value &)> wellFormed);

    std::shared_ptr<ipc::Listener> listener_;
    std::unique_ptr<MediaRequestHandler> handler_;  // on the listener's queue
    std::shared_ptr<ipc::PeerSet> peers_;
    // The connection each origin's callbacks ("command",
    // "playbackQueueRequest") were installed on.
    std::map<std::pair<uint32_t, std::string>, std::weak_ptr<ipc::Connection>> callbackOwners_;
    bool cancelled_ = false;
};

}  // namespace platform::medialib
