/*
 * Plays a timeline of movie segments, or of silent recordings, against the dispatch clock. Assets
 * become segments of a composition, an item wraps the composition and settles at creation whether
 * it can play, and a player derives its time from a base position plus the clock time since then.
 * While it plays, a chain of short ticks on the main queue draws the current frame into the
 * layers, calls the time observers that are due and detects the end. A generation counter retires
 * ticks that a pause, seek or stop has overtaken. The audio session is separate, process-wide
 * state behind one mutex.
 */
#include "platform/medialib/player/av_player.h"

#include "platform/medialib/player/amr_recording.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/ui/graphics.h"

namespace platform::medialib {

namespace {

constexpr double kTick = 0.01;  // how often a playing player looks at its clock

Error avError(int64_t code, const std::string &why) { return Error::make(AVErrorDomain, code, why); }

struct PngStream {
    const uint8_t *p;
    size_t left;
};

// cairo wants exactly length bytes, so a PNG cut short is an error here, not a partial read.
cairo_status_t readPng(void *closure, unsigned char *data, unsigned int length) {
    auto *s = static_cast<PngStream *>(closure);
    if (length > s->left) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, s->p, length);
    s->p += length;
    s->left -= length;
    return CAIRO_STATUS_SUCCESS;
}

std::shared_ptr<ui::UIImage> decodeFrame(const MovieFrame &frame) {
    PngStream stream{frame.png.data(), frame.png.size()};
    cairo_surface_t *s = cairo_image_surface_create_from_png_stream(readPng, &stream);
    // cairo hands back an error surface, not null, when decoding fails, and that surface has to be
    // destroyed as well.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    auto image = ui::UIImage::imageWithSurface(s, 2, "");
    cairo_surface_destroy(s);
    return image;
}

}  // namespace

CMTime CMTime::withSeconds(double seconds, int32_t timescale) {
    // Rounds to the nearest unit: 1.5 seconds at timescale 600 gives 900/600.
    return CMTime{int64_t(std::llround(seconds * timescale)), timescale};
}

std::string CMTime::description() const {
    return isValid() ? platform::format("{%lld/%d = %.3f}", (long long)value, timescale, seconds()) : "{INVALID}";
}

// ---- assets and compositions ----

std::shared_ptr<AVAsset> AVAsset::assetWithURL(const std::string &path) {
    auto asset = std::make_shared<AVAsset>();
    asset->path_ = path;
    // The movie format is tried first; a file it refuses is measured as a recording.
    asset->movie_ = MovieFileRead(path);
    if (asset->movie_) {
        asset->track_ = std::make_shared<AVAssetTrack>();
        // The asset owns the track, so the way back is weak; a strong pointer would make a cycle
        // that is never freed.
        asset->track_->asset_ = asset;
    } else {
        asset->audioSeconds_ = AMRRecordingDurationOfFile(path);
    }
    return asset;
}

CMTime AVAsset::duration() const {
    if (audioSeconds_) return CMTime::withSeconds(*audioSeconds_);
    // The cast to int32_t holds because the decoder refuses timescales above 1000000000. An
    // unreadable file gets a valid zero, not an invalid time.
    return movie_ ? CMTime{int64_t(movie_->duration), int32_t(movie_->timescale)} : CMTime{0, 600};
}

std::vector<std::shared_ptr<AVAssetTrack>> AVAsset::tracksWithMediaType(const std::string &type) const {
    if (!track_ || type != AVMediaTypeVideo) return {};
    return {track_};
}

std::string AVAsset::description() const {
    return platform::format("<AVAsset %s%s>", path_, movie_ ? "" : " (unreadable)");
}

std::shared_ptr<AVMutableComposition> AVMutableComposition::composition() {
    return std::make_shared<AVMutableComposition>();
}

std::shared_ptr<AVMutableCompositionTrack> AVMutableComposition::addMutableTrackWithMediaType(const std::string &type) {
    if (type != AVMediaTypeVideo) return nullptr;
    auto track = std::make_shared<AVMutableCompositionTrack>();
    track->composition_ = weak_from_this();
    tracks_.push_back(track);
    return track;
}

std::shared_ptr<AVMutableComposition> AVMutableComposition::compositionWithAsset(const std::shared_ptr<AVAsset> &asset) {
    auto composition = AVMutableComposition::composition();
    // An asset of no length adds no segment, and an item over an empty composition starts as
    // failed.
    if (asset && asset->isPlayable() && asset->duration().seconds() > 0)
        composition->segments_.push_back({asset, 0, 0, asset->duration().seconds()});
    return composition;
}

CMTime AVMutableComposition::duration() const {
    double end = 0;
    // An early long segment may outlast a later one: 0 to 10 and 2 to 5 end at 10.
    for (const auto &s : segments_) end = std::max(end, s.start + s.duration);
    return CMTime::withSeconds(end);
}

const MovieFrame *AVMutableComposition::frameAt(double seconds, std::shared_ptr<AVAsset> *asset) const {
    const Segment *found = nullptr;
    // Segments are sorted by start, so the last one that has begun wins. The 1e-9 lets a time that
    // lost a little in rounding still reach its segment.
    for (const auto &s : segments_)
        if (seconds >= s.start - 1e-9) found = &s;
    if (!found || !found->asset->movie()) return nullptr;
    if (asset) *asset = found->asset;
    // Maps timeline time to movie time: for a segment at 5 that begins 2 seconds into its movie,
    // timeline 6 is movie second 3.
    double t = std::min(found->assetStart + (seconds - found->start), found->asset->movie()->durationSeconds());
    // The result points into the asset's own frames, so it must not outlive the asset.
    return found->asset->movie()->frameAt(t);
}

bool AVMutableCompositionTrack::insertTimeRangeOfTrackAtTimeError(CMTimeRange range,
                                                                  const std::shared_ptr<AVAssetTrack> &track, CMTime at,
                                                                  Error *error) {
    auto composition = composition_.lock();
    auto asset = track ? track->asset() : nullptr;
    auto refuse = [&](int64_t code, const char *why) {
        if (error) *error = avError(code, why);
        return false;
    };
    if (!composition || !asset || !asset->movie()) return refuse(AVErrorFileFormatNotRecognized, "no movie to insert");
    const double start = range.start.seconds(), length = range.duration.seconds();
    // The 1e-6 forgives rounding when the range runs to the very end of the movie.
    if (!range.start.isValid() || !range.duration.isValid() || start < 0 || length <= 0 ||
        start + length > asset->movie()->durationSeconds() + 1e-6)
        return refuse(AVErrorUnknown, "the range is outside the movie");
    composition->segments_.push_back({asset, start, at.seconds(), length});
    // frameAt() relies on this order, while ranges may be inserted in any sequence.
    std::sort(composition->segments_.begin(), composition->segments_.end(),
              [](const auto &a, const auto &b) { return a.start < b.start; });
    return true;
}

// ---- items and players ----

std::shared_ptr<AVPlayerItem> AVPlayerItem::playerItemWithAsset(std::shared_ptr<AVMutableComposition> asset) {
    auto item = std::make_shared<AVPlayerItem>();
    item->asset_ = std::move(asset);
    // Settled before any frame is decoded; a bad PNG shows up later, through AVPlayer::fail().
    if (item->asset_ && !item->asset_->segments().empty()) {
        item->status_ = AVPlayerStatusReadyToPlay;
    } else {
        item->status_ = AVPlayerStatusFailed;
        item->error_ = avError(AVErrorFileFormatNotRecognized, "nothing to play");
    }
    return item;
}

CMTime AVPlayerItem::duration() const { return asset_ ? asset_->duration() : CMTime::invalid(); }

CMTime AVPlayerItem::currentTime() const {
    auto p = player_.lock();
    return p ? p->currentTime() : CMTime::withSeconds(0);
}

void AVPlayerItem::seekToTime(CMTime time) {
    if (auto p = player_.lock()) p->seekToTimeCompletionHandler(time);
}

std::shared_ptr<AVPlayer> AVPlayer::playerWithPlayerItem(std::shared_ptr<AVPlayerItem> item) {
    auto player = std::make_shared<AVPlayer>();
    player->item_ = std::move(item);
    if (player->item_) {
        // The player owns the item, so the item points back weakly. The status is copied once
        // here; later fail() writes both.
        player->item_->player_ = player;
        player->status_ = player->item_->status_;
    }
    return player;
}

AVPlayer::~AVPlayer() { ++generation_; }

double AVPlayer::now() const {
    return std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
}

// While playing, time is position_ plus the clock since playStart_: position 2 begun at clock 10
// reads 3.5 at clock 11.5. The cap keeps a late tick from reporting a time past the end.
CMTime AVPlayer::currentTime() const {
    double t = position_;
    if (rate_ > 0) t += (now() - playStart_) * rate_;
    if (item_) t = std::min(t, item_->duration().seconds());
    return CMTime::withSeconds(t);
}

void AVPlayer::play() {
    if (!item_ || status_ == AVPlayerStatusFailed) return;
    if (rate_ > 0) return;
    // At the end this does nothing; a seek back must come first.
    if (currentTime().seconds() >= item_->duration().seconds()) return;
    rate_ = 1;
    playStart_ = now();
    // Each observer waits a whole interval from here: resumed at 3 with interval 0.5, it is next
    // due at 3.5.
    for (auto &o : observers_) o.next = position_ + o.interval;
    schedule();
}

void AVPlayer::pause() {
    if (rate_ == 0) return;
    // Must be read before rate_ drops to 0, or the time played since playStart_ would be lost.
    position_ = currentTime().seconds();
    rate_ = 0;
    ++generation_;
    updateLayers();
}

void AVPlayer::seekToTimeCompletionHandler(CMTime time, std::function<void(bool)> completion) {
    // An invalid time counts as 0 seconds and so seeks to the start.
    double target = std::max(0.0, time.seconds());
    if (item_) target = std::min(target, item_->duration().seconds());
    position_ = target;
    // Moves together with position_; with the old value a playing player would add time already
    // played to the new position.
    playStart_ = now();
    for (auto &o : observers_) o.next = position_ + o.interval;
    const uint64_t seek = ++seekGeneration_;
    updateLayers();
    // Read after updateLayers(), since a decode failure in there sets rate_ to 0 and no tick may
    // follow.
    if (rate_ > 0) schedule();
    std::weak_ptr<AVPlayer> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, seek, completion] {
        // The completion runs even when the player is gone, then with false. After two quick seeks
        // on a new player the first holds 1 while the counter reads 2, so it gets false and the
        // second true.
        auto self = weak.lock();
        if (completion) completion(self && self->seekGeneration_ == seek);
    });
}

void AVPlayer::schedule() {
    // A new tick outdates the one before, so a single chain runs however often play and seek call
    // this. The weak pointer lets the player go while a tick is still queued.
    const uint64_t g = ++generation_;
    std::weak_ptr<AVPlayer> weak = weak_from_this();
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kTick)),
                                   [weak, g] {
                                       if (auto self = weak.lock()) self->tick(g);
                                   });
}

void AVPlayer::tick(uint64_t generation) {
    if (generation != generation_ || rate_ == 0) return;
    const double t = currentTime().seconds();
    updateLayers();
    if (status_ == AVPlayerStatusFailed) return;
    // Observers may seek or pause: each call checks the generation again.
    for (size_t i = 0; i < observers_.size() && generation == generation_; ++i) {
        if (t + 1e-9 < observers_[i].next) continue;
        // Counts from now, not from the missed due time, so a late tick calls once and does not
        // catch up: due at 1.0 with interval 0.5 but reached at 2.2, it is next due at 2.7.
        observers_[i].next = t + observers_[i].interval;
        // A copy, because the block may remove its own observer and so destroy the stored function
        // while it runs.
        auto block = observers_[i].block;
        block(CMTime::withSeconds(t));
    }
    // A seek inside a block has already scheduled the next tick, and a pause wants none.
    if (generation != generation_ || rate_ == 0) return;
    if (t >= item_->duration().seconds() - 1e-9) return reachEnd();
    schedule();
}

void AVPlayer::reachEnd() {
    // The player is stopped at the exact end before the post, so whoever hears it finds the final
    // state.
    position_ = item_->duration().seconds();
    rate_ = 0;
    ++generation_;
    notify::Center::defaultCenter().post(AVPlayerItemDidPlayToEndTimeNotification, item_);
}

// Ends playback for good: play() refuses a failed player and nothing sets the status back. item_
// must be set, which updateLayers(), the sole caller, has checked.
void AVPlayer::fail(Error error) {
    rate_ = 0;
    ++generation_;
    status_ = item_->status_ = AVPlayerStatusFailed;
    item_->error_ = error;
    notify::Center::defaultCenter().post(AVPlayerItemFailedToPlayToEndTimeNotification, item_);
    // Walks a copy, so an observer may add or remove observers meanwhile; one removed during the
    // walk is still called this time.
    auto observers = statusObservers_;
    for (auto &[token, observer] : observers) observer(status_);
}

AVPlayer::Token AVPlayer::addPeriodicTimeObserverForIntervalQueueUsingBlock(CMTime interval,
                                                                             std::function<void(CMTime)> block) {
    // A zero or invalid interval becomes one tick, 0.01 seconds, as the clock is not looked at
    // more often.
    const double step = std::max(interval.seconds(), kTick);
    Token token = nextToken_++;
    observers_.push_back({token, step, currentTime().seconds() + step, std::move(block)});
    return token;
}

void AVPlayer::removeTimeObserver(Token token) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](const Observer &o) { return o.token == token; }),
                     observers_.end());
}

AVPlayer::Token AVPlayer::addStatusObserver(std::function<void(AVPlayerStatus)> observer) {
    Token token = nextToken_++;
    statusObservers_.emplace_back(token, std::move(observer));
    return token;
}

void AVPlayer::removeStatusObserver(Token token) {
    statusObservers_.erase(std::remove_if(statusObservers_.begin(), statusObservers_.end(),
                                          [&](const auto &o) { return o.first == token; }),
                           statusObservers_.end());
}

void AVPlayer::attachLayer(const std::shared_ptr<AVPlayerLayer> &layer) {
    layers_.push_back(layer);
    // Forgetting the last frame forces a redraw; otherwise a layer joining a paused player would
    // stay without it.
    shown_ = nullptr;
    updateLayers();
}

void AVPlayer::updateLayers() {
    if (!item_ || !item_->asset_ || status_ == AVPlayerStatusFailed) return;
    const MovieFrame *frame = item_->asset_->frameAt(currentTime().seconds());
    // Comparing addresses spares decoding the same PNG on every tick: a frame that shows for half
    // a second is decoded once, not some 50 times.
    if (!frame || frame == shown_) return;
    auto image = decodeFrame(*frame);
    if (!image) return fail(avError(AVErrorDecodeFailed, "a frame could not be decoded"));
    shown_ = frame;
    layers_.erase(std::remove_if(layers_.begin(), layers_.end(), [](const auto &l) { return l.expired(); }), layers_.end());
    // A layer since given to another player keeps its entry here, so its current player is checked
    // first.
    for (auto &weak : layers_)
        if (auto layer = weak.lock(); layer && layer->player().get() == this) layer->setContents(image);
}

PLATFORM_RUNTIME_REGISTER(AVPlayerLayer) {}

void AVPlayerLayer::setPlayer(const std::shared_ptr<AVPlayer> &player) {
    // Set before attaching, as updateLayers() skips a layer whose player() is not the caller.
    player_ = player;
    if (player) player->attachLayer(std::static_pointer_cast<AVPlayerLayer>(shared_from_this()));
}

// ---- audio ----

namespace {
std::mutex audioMutex;
std::string audioCategory = AVAudioSessionCategorySoloAmbient;
bool audioActive = false;
uint64_t audioDeactivationOptions = 0;
}  // namespace

bool AVAudioSession::setActiveWithOptions(bool active, uint64_t options, Error *) {
    std::lock_guard lock(audioMutex);
    audioActive = active;
    // Activating leaves the options of the last deactivation readable.
    if (!active) audioDeactivationOptions = options;
    return true;
}

bool AVAudioSession::isActive() const {
    std::lock_guard lock(audioMutex);
    return audioActive;
}

uint64_t AVAudioSession::lastDeactivationOptions() const {
    std::lock_guard lock(audioMutex);
    return audioDeactivationOptions;
}

// The lock ends before the post: an observer on this thread that activates the session again would
// otherwise wait for a mutex its own thread holds.
void AVAudioSession::resetMediaServices() {
    {
        std::lock_guard lock(audioMutex);
        audioActive = false;
    }
    notify::Center::defaultCenter().post(AVAudioSessionMediaServicesWereResetNotification);
}

AVAudioSession &AVAudioSession::sharedInstance() {
    static AVAudioSession session;
    return session;
}

bool AVAudioSession::setCategory(const std::string &category, Error *error) {
    // An unknown name is refused and leaves the current category as it was.
    if (category != AVAudioSessionCategoryAmbient && category != AVAudioSessionCategorySoloAmbient &&
        category != AVAudioSessionCategoryPlayback && category != AVAudioSessionCategoryVoicemail) {
        if (error) *error = avError(AVErrorUnknown, "unknown audio category");
        return false;
    }
    std::lock_guard lock(audioMutex);
    audioCategory = category;
    return true;
}

std::string AVAudioSession::category() const {
    std::lock_guard lock(audioMutex);
    return audioCategory;
}

}  // namespace platform::medialib
