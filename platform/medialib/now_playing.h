#pragma once
// What the device is playing, kept by the media service beside the library
// (media_library.h: the service and who may do what): the app that plays,
// its queue of tracks, the current track and where in it playback is, the
// commands the app supports, and a log of the seek and track-jump requests
// the player was given. The control edits it; every change posts
// kNowPlayingChangedNotification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::medialib {

// Posted (distributed, no user info) after the now-playing state changed.
inline constexpr const char *kNowPlayingChangedNotification = "com.ovrin.medialibrary.nowPlayingChanged";

struct Track {
    uint64_t persistentID = 0;
    bool inLibrary = true;  // false: a track streamed or cached from outside the library
    std::string title, artist, album;
    double duration = 0;  // seconds
    Bytes artwork;        // image bytes; empty when none
};

struct Playback {
    std::string app;      // bundle identifier of the app that plays
    std::string appName;  // its name as shown
    int32_t pid = 0;
    bool playing = false;
    double rate = 0;       // 1 while playing, 0 while paused
    uint32_t index = 0;    // of the current track in the queue
    double elapsed = 0;    // seconds into the current track at `timestamp`
    double timestamp = 0;  // seconds since 1970
    std::vector<int32_t> commands;  // supported command numbers
};

// One request the player was given, oldest first.
struct PlayerRequest {
    std::string kind;  // "elapsed" (seconds) or "index"
    double value = 0;
};

// A client of the media service, as Store is.
class NowPlayingStore {
  public:
    // Nothing when the service cannot be reached in time or refuses.
    static std::unique_ptr<NowPlayingStore> open();

    // Nothing when nothing plays.
    std::optional<Playback> playback();
    std::vector<Track> queue();
    std::optional<Track> trackAt(uint32_t index);

    // --- The player: each is recorded, then carried out ---
    bool seek(double seconds);
    bool playIndex(uint32_t index);

    // --- The control (kControlEntitlement) ---
    std::vector<PlayerRequest> requests();
    bool play(const Playback &playback, const std::vector<Track> &queue);
    bool setPlaying(bool playing);
    bool stop();
    // The custom origins and the active one, as now_playing_origin_table.h
    // shows them; null when the service cannot be asked.
    Value origins();
    // The origin's playback queue as its owner answers it; null when it
    // cannot (no such origin, no callback, no answer).
    Value playbackQueueForOrigin(uint32_t origin, uint64_t location, uint64_t length, bool includeMetadata);
    // A command sent to the origin as the now-playing controls send it; the
    // statuses its owner's handler answered, or nothing when it cannot be
    // asked or did not answer.
    std::optional<std::vector<uint32_t>> sendCommandToOrigin(uint32_t origin, uint32_t command, const Value &options);
    // The next count origin registrations fail.
    bool failOriginRegistrations(uint32_t count);
    bool setTrackAssetAvailability(uint64_t persistentID, int64_t availability);

  private:
    NowPlayingStore() = default;
};

}  // namespace platform::medialib
