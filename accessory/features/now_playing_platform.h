#pragma once
// What the now-playing feature asks of the device's media services: the
// now-playing service (the current information, whether its app plays, the
// app's process, its supported commands, setting the elapsed time), the
// application registry and monitor (who a process is), the store service
// (the music subscription) and the media-library feature (whether the music
// category is shown, the library identifiers).
//
// The feature reaches it through one process-wide object. Until one is
// installed nothing plays: every answer is empty. A media service installs
// its client here; tests install their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessory/features/media_item_param.h"
#include "platform/value/value.h"

namespace accessory {

// Keys of the now-playing information dictionary.
namespace now_playing_key {
inline constexpr const char *kTitle = "Title";
inline constexpr const char *kAlbum = "Album";
inline constexpr const char *kArtist = "Artist";
inline constexpr const char *kComposer = "Composer";
inline constexpr const char *kGenre = "Genre";
inline constexpr const char *kMediaType = "MediaType";
inline constexpr const char *kArtworkMIMEType = "ArtworkMIMEType";
inline constexpr const char *kArtworkData = "ArtworkData";
inline constexpr const char *kStartTime = "StartTime";
inline constexpr const char *kTimestamp = "Timestamp";
inline constexpr const char *kUniqueIdentifier = "UniqueIdentifier";
inline constexpr const char *kQueueIndex = "QueueIndex";
inline constexpr const char *kQueueCount = "QueueCount";
inline constexpr const char *kPlaybackRate = "PlaybackRate";
inline constexpr const char *kDefaultPlaybackRate = "DefaultPlaybackRate";
inline constexpr const char *kRepeatMode = "RepeatMode";
inline constexpr const char *kShuffleMode = "ShuffleMode";
inline constexpr const char *kChapterNumber = "ChapterNumber";
inline constexpr const char *kChapterCount = "ChapterCount";
inline constexpr const char *kDiscNumber = "DiscNumber";
inline constexpr const char *kDiscCount = "DiscCount";
inline constexpr const char *kTrackNumber = "TrackNumber";
inline constexpr const char *kTrackCount = "TrackCount";
inline constexpr const char *kDuration = "Duration";
inline constexpr const char *kElapsedTime = "ElapsedTime";
inline constexpr const char *kIsExplicitTrack = "IsExplicitTrack";
inline constexpr const char *kIsMusicApp = "IsMusicApp";
inline constexpr const char *kRadioStationIdentifier = "RadioStationIdentifier";
inline constexpr const char *kRadioStationName = "RadioStationName";
inline constexpr const char *kIsAdvertisement = "IsAdvertisement";
}  // namespace now_playing_key

// Keys of a supported-command description and of an application's information.
inline constexpr const char *kNowPlayingCommandKey = "Command";
inline constexpr const char *kNowPlayingCommandEnabledKey = "Enabled";
inline constexpr const char *kNowPlayingCommandActiveKey = "Active";
inline constexpr const char *kNowPlayingAppDisplayIdentifierKey = "DisplayIdentifier";

// Changes the now-playing service reports.
enum class Acp2NowPlayingChange {
    Information,
    Application,
    ApplicationIsPlaying,
    SupportedCommands,
    PlaybackQueue,
    Subscription,
};

class Acp2NowPlayingPlatform {
  public:
    virtual ~Acp2NowPlayingPlatform() = default;

    // The installed one (one that answers nothing until a service installs its own).
    static std::shared_ptr<Acp2NowPlayingPlatform> shared();
    static void setShared(std::shared_ptr<Acp2NowPlayingPlatform> platform);

    // --- The now-playing service; answers may come on any thread ---
    using Token = uint64_t;
    virtual Token addObserver(std::function<void(Acp2NowPlayingChange)> observer) = 0;
    virtual void removeObserver(Token token) = 0;
    // The information dictionary (keys above), or null when nothing plays.
    virtual void getNowPlayingInfo(std::function<void(platform::Value)> reply) = 0;
    virtual void getNowPlayingApplicationIsPlaying(std::function<void(bool)> reply) = 0;
    virtual void getNowPlayingApplicationPID(std::function<void(int32_t)> reply) = 0;
    // Command descriptions: dictionaries with kNowPlayingCommand*Key.
    virtual void getSupportedCommands(std::function<void(platform::Value::Array)> reply) = 0;
    virtual void setElapsedTime(double seconds) = 0;

    // --- Who a process is ---
    // The application information of the process (kNowPlayingAppDisplayIdentifierKey
    // and others); may wait for the application monitor.
    virtual platform::Value applicationInfoForPID(int32_t pid) = 0;
    virtual std::optional<std::string> localizedNameForBundleIdentifier(const std::string &bundleID) = 0;
    // The now-playing bundle identifier the system shell reports.
    virtual std::optional<std::string> shellNowPlayingBundleIdentifier() = 0;

    // --- The store service: bit 0 of the capabilities is the subscription ---
    virtual void getSubscriptionCapabilities(std::function<void(uint64_t)> reply) = 0;

    // --- The media-library feature ---
    virtual bool isMusicAppVisible() = 0;
    virtual bool allowCachedTracksForOvrinMusic() = 0;
    virtual std::string mediaLibraryUniqueIDString(bool subscribed) = 0;
    virtual std::string radioLibraryUniqueIDString() = 0;

    // --- The system music player and its queue (the information's queue
    // count and index say how long it is and where it plays) ---
    virtual bool hasSystemMusicPlayer() { return false; }
    // Nothing past the end of the queue.
    virtual std::optional<Acp2MediaItem> systemMusicPlayerItemAtIndex(uint32_t) { return std::nullopt; }
    // Makes that queue entry the now-playing item.
    virtual void systemMusicPlayerPlayItemAtIndex(uint32_t) {}
};

}  // namespace accessory
