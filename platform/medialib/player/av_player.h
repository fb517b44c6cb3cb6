#pragma once
// The media player, in process: movie assets over "mov" files
// (movie_file.h), a composition of assets on one timeline, player items
// with a status, and a player that plays one item on the dispatch clock
// (so under the test clock time moves only as the test moves it), with
// seeks that complete, periodic time observers, played-to-end, and video
// layers (AVPlayerLayer) that show the frame at the current time. Work and
// callbacks run on the main queue; call it from the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/medialib/player/movie_file.h"
#include "platform/ui/layer.h"
#include "platform/value/error.h"

namespace platform::medialib {

struct CMTime {
    int64_t value = 0;
    int32_t timescale = 0;  // 0: invalid
    bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / timescale : 0; }
    static CMTime withSeconds(double seconds, int32_t timescale = 1000000000);
    static CMTime invalid() { return {}; }
    std::string description() const;
};
struct CMTimeRange {
    CMTime start, duration;
};
inline bool operator<(const CMTime &a, const CMTime &b) { return a.seconds() < b.seconds(); }

inline constexpr const char *AVMediaTypeVideo = "vide";
inline constexpr const char *AVErrorDomain = "AVFoundationErrorDomain";
enum AVError : int64_t { AVErrorUnknown = -11800, AVErrorFileFormatNotRecognized = -11828, AVErrorDecodeFailed = -11821 };

// Posted on the default notification centre; the object is the item.
inline constexpr const char *AVPlayerItemDidPlayToEndTimeNotification = "AVPlayerItemDidPlayToEndTimeNotification";
inline constexpr const char *AVPlayerItemFailedToPlayToEndTimeNotification = "AVPlayerItemFailedToPlayToEndTimeNotification";
inline constexpr const char *AVPlayerItemPlaybackStalledNotification = "AVPlayerItemPlaybackStalledNotification";
inline constexpr const char *AVPlayerItemNewAccessLogEntryNotification = "AVPlayerItemNewAccessLogEntryNotification";
inline constexpr const char *AVPlayerItemNewErrorLogEntryNotification = "AVPlayerItemNewErrorLogEntryNotification";

class AVAsset;

class AVAssetTrack {
  public:
    std::shared_ptr<AVAsset> asset() const { return asset_.lock(); }
    std::string mediaType() const { return AVMediaTypeVideo; }

  private:
    friend class AVAsset;
    std::weak_ptr<AVAsset> asset_;
};

class AVAsset : public std::enable_shared_from_this<AVAsset> {
  public:
    // An asset over the file; its tracks are empty when the file is not a
    // movie. A voicemail recording (amr_recording.h) is an audio asset.
    static std::shared_ptr<AVAsset> assetWithURL(const std::string &path);
    const std::string &url() const { return path_; }
    CMTime duration() const;
    bool isPlayable() const { return movie_.has_value() || audioSeconds_.has_value(); }
    // A recording that decoded whole: it plays, silently.
    bool isAudio() const { return audioSeconds_.has_value(); }
    std::vector<std::shared_ptr<AVAssetTrack>> tracksWithMediaType(const std::string &type) const;
    const MovieFile *movie() const { return movie_ ? &*movie_ : nullptr; }
    std::string description() const;

  private:
    std::string path_;
    std::optional<MovieFile> movie_;
    std::optional<double> audioSeconds_;
    std::shared_ptr<AVAssetTrack> track_;
};

class AVMutableComposition;

class AVMutableCompositionTrack {
  public:
    // Puts the track's range at the time; refused (with error) when the track
    // has no movie or the range lies outside it.
    bool insertTimeRangeOfTrackAtTimeError(CMTimeRange range, const std::shared_ptr<AVAssetTrack> &track, CMTime at,
                                           Error *error);

  private:
    friend class AVMutableComposition;
    std::weak_ptr<AVMutableComposition> composition_;
};

class AVMutableComposition : public std::enable_shared_from_this<AVMutableComposition> {
  public:
    static std::shared_ptr<AVMutableComposition> composition();
    // The whole of a playable asset on a timeline of its own; empty for one
    // that does not play (a damaged recording).
    static std::shared_ptr<AVMutableComposition> compositionWithAsset(const std::shared_ptr<AVAsset> &asset);
    std::shared_ptr<AVMutableCompositionTrack> addMutableTrackWithMediaType(const std::string &type);
    CMTime duration() const;
    // The frame showing at a time of the timeline, or null.
    const MovieFrame *frameAt(double seconds, std::shared_ptr<AVAsset> *asset = nullptr) const;

    struct Segment {
        std::shared_ptr<AVAsset> asset;
        double assetStart = 0, start = 0, duration = 0;
    };
    const std::vector<Segment> &segments() const { return segments_; }

  private:
    friend class AVMutableCompositionTrack;
    std::vector<Segment> segments_;
    std::vector<std::shared_ptr<AVMutableCompositionTrack>> tracks_;
};

enum AVPlayerStatus : int64_t { AVPlayerStatusUnknown = 0, AVPlayerStatusReadyToPlay = 1, AVPlayerStatusFailed = 2 };

class AVPlayerItem : public std::enable_shared_from_this<AVPlayerItem> {
  public:
    static std::shared_ptr<AVPlayerItem> playerItemWithAsset(std::shared_ptr<AVMutableComposition> asset);
    AVPlayerStatus status() const { return status_; }
    std::optional<Error> error() const { return error_; }
    CMTime duration() const;
    CMTime currentTime() const;
    std::shared_ptr<AVMutableComposition> asset() const { return asset_; }
    // Seeks the item alone (the player it is in follows).
    void seekToTime(CMTime time);

  private:
    friend class AVPlayer;
    std::shared_ptr<AVMutableComposition> asset_;
    AVPlayerStatus status_ = AVPlayerStatusUnknown;
    std::optional<Error> error_;
    std::weak_ptr<class AVPlayer> player_;
};

class AVPlayerLayer;

class AVPlayer : public std::enable_shared_from_this<AVPlayer> {
  public:
    static std::shared_ptr<AVPlayer> playerWithPlayerItem(std::shared_ptr<AVPlayerItem> item);
    ~AVPlayer();

    AVPlayerStatus status() const { return status_; }
    std::shared_ptr<AVPlayerItem> currentItem() const { return item_; }
    float rate() const { return rate_; }
    void play();
    void pause();
    CMTime currentTime() const;
    // The completion runs on the main queue: true once there, false when a
    // later seek took its place first.
    void seekToTimeCompletionHandler(CMTime time, std::function<void(bool finished)> completion = nullptr);

    bool automaticallyWaitsToMinimizeStalling() const { return waitsToMinimizeStalling_; }
    void setAutomaticallyWaitsToMinimizeStalling(bool w) { waitsToMinimizeStalling_ = w; }
    bool preventsDisplaySleepDuringVideoPlayback() const { return preventsDisplaySleep_; }
    void setPreventsDisplaySleepDuringVideoPlayback(bool p) { preventsDisplaySleep_ = p; }

    using Token = uint64_t;
    // Every interval of playback time, on the queue (main when null).
    Token addPeriodicTimeObserverForIntervalQueueUsingBlock(CMTime interval, std::function<void(CMTime)> block);
    void removeTimeObserver(Token token);
    // Status changes (key-value observation of "status").
    Token addStatusObserver(std::function<void(AVPlayerStatus)> observer);
    void removeStatusObserver(Token token);

    // The layers showing this player (AVPlayerLayer::setPlayer).
    void attachLayer(const std::shared_ptr<AVPlayerLayer> &layer);
    // Shows the frame at the current time on every attached layer.
    void updateLayers();

  private:
    void schedule();
    void tick(uint64_t generation);
    void reachEnd();
    void fail(Error error);
    double now() const;

    std::shared_ptr<AVPlayerItem> item_;
    AVPlayerStatus status_ = AVPlayerStatusUnknown;
    float rate_ = 0;
    double position_ = 0;     // seconds, when paused or at playStart_
    double playStart_ = 0;    // dispatch clock seconds when play began
    uint64_t generation_ = 0; // bumped by every play, pause and seek
    uint64_t seekGeneration_ = 0;
    bool waitsToMinimizeStalling_ = true, preventsDisplaySleep_ = true;
    struct Observer {
        Token token;
        double interval, next;
        std::function<void(CMTime)> block;
    };
    std::vector<Observer> observers_;
    std::vector<std::pair<Token, std::function<void(AVPlayerStatus)>>> statusObservers_;
    Token nextToken_ = 1;
    std::vector<std::weak_ptr<AVPlayerLayer>> layers_;
    const MovieFrame *shown_ = nullptr;
};

// A layer that shows a player's video.
class AVPlayerLayer : public ui::CALayer {
  public:
    PLATFORM_RUNTIME_CLASS(AVPlayerLayer, ui::CALayer)
    std::shared_ptr<AVPlayer> player() const { return player_.lock(); }
    void setPlayer(const std::shared_ptr<AVPlayer> &player);
    // Where the video shows within the bounds (the whole bounds here).
    ui::CGRect videoRect() const { return bounds(); }

  private:
    std::weak_ptr<AVPlayer> player_;
};

// Posted on the default notification centre when the media services
// restart; sessions set their category and activate again.
inline constexpr const char *AVAudioSessionMediaServicesWereResetNotification =
    "AVAudioSessionMediaServicesWereResetNotification";
// Deactivation tells the other sessions, so they may resume.
inline constexpr uint64_t AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1;

// The process's audio category and whether its session is active.
class AVAudioSession {
  public:
    static AVAudioSession &sharedInstance();
    bool setCategory(const std::string &category, Error *error = nullptr);
    std::string category() const;
    bool setActiveWithOptions(bool active, uint64_t options, Error *error = nullptr);
    bool isActive() const;
    // The options of the last deactivation.
    uint64_t lastDeactivationOptions() const;
    // The media services restarted: the session is inactive and told so.
    static void resetMediaServices();
};
inline constexpr const char *AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char *AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char *AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char *AVAudioSessionCategoryVoicemail = "AVAudioSessionCategoryVoicemail";

}  // namespace platform::medialib
