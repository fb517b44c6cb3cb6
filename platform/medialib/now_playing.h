#pragma once
// What the device is playing, beside the media library in the same store:
// the app that plays, its queue of tracks, the current track and where in
// it playback is, the commands the app supports, and a log of the seek and
// track-jump requests the player was given. The control edits it; every
// change posts kNowPlayingChangedNotification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/store.h"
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

class NowPlayingStore {
  public:
    static std::unique_ptr<NowPlayingStore> open();

    // Nothing when nothing plays.
    std::optional<Playback> playback();
    std::vector<Track> queue();
    std::optional<Track> trackAt(uint32_t index);

    // --- The player: each is recorded, then carried out ---
    bool seek(double seconds);
    bool playIndex(uint32_t index);
    std::vector<PlayerRequest> requests();

    // --- The control ---
    bool play(const Playback &playback, const std::vector<Track> &queue);
    bool setPlaying(bool playing);
    bool stop();

  private:
    NowPlayingStore() = default;
    bool write(const Playback &playback);
    bool record(const char *kind, double value);
    bool changed();
    sqlite::Db db_;
};

}  // namespace platform::medialib
