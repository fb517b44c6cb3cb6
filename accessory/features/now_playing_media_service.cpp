/*
 * Answers the now-playing feature's questions from the media library's store and turns the store's
 * change notifications into typed changes. Questions read the store on the caller's thread under
 * one mutex, and their replies run before the call returns. Notifications arrive on a serial
 * queue, where a fresh snapshot is compared with the last one and the differences go to the
 * registered observers. The object has to be owned by a shared pointer and started before it
 * reports changes, which the factory at the end does.
 */
#include "accessory/features/now_playing_media_service.h"

#include <map>
#include <mutex>
#include <vector>

#include "accessory/features/media_library.h"
#include "accessory/features/now_playing.h"
#include "platform/dispatch/queue.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;
using platform::medialib::NowPlayingStore;
using platform::medialib::Playback;
using platform::medialib::Track;
namespace key = now_playing_key;

// What the changes are told from.
struct Snapshot {
    // Empty when the store reports no playback or could not be opened.
    std::optional<Playback> playback;
    // Persistent IDs in queue order, so a reordering counts as a change too.
    std::vector<uint64_t> queue;
    // The track at the playback's index; without a playback it stays empty even if the queue has
    // entries.
    std::optional<Track> current;
};

// Two absent tracks are equal, and one absent track differs from any present one. The descriptive
// fields are compared besides the ID, so artwork or a title that arrives later for the same track
// still counts as a change.
bool sameTrack(const std::optional<Track> &a, const std::optional<Track> &b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->persistentID == b->persistentID && a->title == b->title && a->artist == b->artist &&
           a->album == b->album && a->duration == b->duration && a->artwork == b->artwork;
}

class MediaStoreNowPlaying : public Acp2NowPlayingPlatform, public std::enable_shared_from_this<MediaStoreNowPlaying> {
  public:
    // Kept out of the constructor because shared_from_this works only once a shared pointer owns
    // the object. The callbacks hold a weak pointer, so the notification center does not keep the
    // object alive.
    void start() {
        std::weak_ptr<MediaStoreNowPlaying> weak = shared_from_this();
        // Taken before the observer is added: from then on last_ belongs to queue_, and the first
        // notification needs something to compare with.
        last_ = snapshot();
        token_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            platform::medialib::kNowPlayingChangedNotification, queue_, [weak](const platform::notify::Notification &) {
                if (auto self = weak.lock()) self->storeChanged();
            });
        subscriptionToken_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            platform::medialib::kSubscriptionChangedNotification, queue_,
            [weak](const platform::notify::Notification &) {
                if (auto self = weak.lock()) self->tell({Acp2NowPlayingChange::Subscription});
            });
    }
    // A token of 0 means that start did not register that observer.
    ~MediaStoreNowPlaying() override {
        if (token_) platform::notify::DistributedCenter::defaultCenter().removeObserver(token_);
        if (subscriptionToken_) platform::notify::DistributedCenter::defaultCenter().removeObserver(subscriptionToken_);
    }

    Token addObserver(std::function<void(Acp2NowPlayingChange)> observer) override {
        std::lock_guard lock(mutex_);
        // The counter is raised first, so tokens begin at 1 and 0 stays free to mean no observer.
        observers_[++next_] = std::move(observer);
        return next_;
    }
    void removeObserver(Token token) override {
        std::lock_guard lock(mutex_);
        // Does not wait for a round of tell under way, which works on its own copy: the removed
        // observer may still be called by it.
        observers_.erase(token);
    }

    void getNowPlayingInfo(std::function<void(Value)> reply) override {
        Snapshot s = snapshot();
        reply(information(s));
    }
    void getNowPlayingApplicationIsPlaying(std::function<void(bool)> reply) override {
        // The store's lock is released when withStore returns, so the reply may call back into
        // this object without deadlock.
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        reply(p && p->playing);
    }
    void getNowPlayingApplicationPID(std::function<void(int32_t)> reply) override {
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        reply(p ? p->pid : 0);
    }
    void getSupportedCommands(std::function<void(Value::Array)> reply) override {
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        // The store gives bare command numbers; each is reported as enabled and not active.
        // Commands 21 and 24 become two dictionaries, and without a playback the reply gets an
        // empty array.
        Value::Array commands;
        if (p)
            for (int32_t c : p->commands)
                commands.push_back(Value(Value::Dictionary{{kNowPlayingCommandKey, Value(static_cast<int64_t>(c))},
                                                           {kNowPlayingCommandEnabledKey, Value(true)},
                                                           {kNowPlayingCommandActiveKey, Value(false)}}));
        reply(std::move(commands));
    }
    void setElapsedTime(double seconds) override {
        withStore([seconds](NowPlayingStore &s) { return s.seek(seconds); });
    }

    Value applicationInfoForPID(int32_t pid) override {
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        // The store knows just the app of its current playback, so another process gets an empty
        // value: asking for 300 while the playback belongs to 412 finds nothing.
        if (!p || p->pid != pid || p->app.empty()) return {};
        return Value(Value::Dictionary{{kNowPlayingAppDisplayIdentifierKey, Value(p->app)}});
    }
    std::optional<std::string> localizedNameForBundleIdentifier(const std::string &bundleID) override {
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        if (!p || p->app != bundleID || p->appName.empty()) return std::nullopt;
        return p->appName;
    }
    std::optional<std::string> shellNowPlayingBundleIdentifier() override {
        auto p = withStore([](NowPlayingStore &s) { return s.playback(); });
        if (!p || p->app.empty()) return std::nullopt;
        return p->app;
    }
    void getSubscriptionCapabilities(std::function<void(uint64_t)> reply) override {
        auto store = platform::medialib::Store::open();
        reply(store ? store->subscriptionCapabilities() : 0);
    }

    bool isMusicAppVisible() override { return Acp2MediaLibrary::isMusicAppVisible(); }
    bool allowCachedTracksForOvrinMusic() override { return Acp2MediaLibrary::allowCachedTracksForOvrinMusic(); }
    std::string mediaLibraryUniqueIDString(bool subscribed) override {
        auto library = deviceLibrary();
        // A library that can't be opened and one without an ID both give the empty string.
        return library ? mediaLibraryUIDString(*library, subscribed).value_or("") : "";
    }
    std::string radioLibraryUniqueIDString() override {
        auto library = deviceLibrary();
        return library ? radioLibraryUIDString(*library).value_or("") : "";
    }

    bool hasSystemMusicPlayer() override { return true; }
    std::optional<Acp2MediaItem> systemMusicPlayerItemAtIndex(uint32_t index) override {
        auto track = withStore([index](NowPlayingStore &s) { return s.trackAt(index); });
        if (!track) return std::nullopt;
        Acp2MediaItem item;
        item.persistentID = track->persistentID;
        item.inLibrary = track->inLibrary;
        // Empty store texts become absent fields, so a reader can tell them from real ones.
        auto text = [](const std::string &s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
        item.title = text(track->title);
        item.artist = text(track->artist);
        item.albumTitle = text(track->album);
        return item;
    }
    void systemMusicPlayerPlayItemAtIndex(uint32_t index) override {
        withStore([index](NowPlayingStore &s) { return s.playIndex(index); });
    }

  private:
    // Opens the store on first use and tries again on the next call if that failed. Without a
    // store the result is the return type's empty value, so f has to return something that {} can
    // make. f runs with the mutex held and must not call withStore again.
    template <class F>
    auto withStore(F f) -> decltype(f(std::declval<NowPlayingStore &>())) {
        std::lock_guard lock(storeMutex_);
        if (!store_) store_ = NowPlayingStore::open();
        if (!store_) return {};
        return f(*store_);
    }

    std::optional<platform::medialib::Library> deviceLibrary() {
        auto store = platform::medialib::Store::open();
        return store ? store->deviceLibrary() : std::nullopt;
    }

    // Reads everything in one withStore call, so no other call through this object, such as a
    // seek, falls between the playback and its track.
    Snapshot snapshot() {
        return withStore([](NowPlayingStore &s) {
            Snapshot out;
            out.playback = s.playback();
            for (const Track &t : s.queue()) out.queue.push_back(t.persistentID);
            if (out.playback) out.current = s.trackAt(out.playback->index);
            return std::optional<Snapshot>(std::move(out));
        }).value_or(Snapshot{});
    }

    static Value information(const Snapshot &s) {
        // Both are needed: an index with no track behind it gives an empty value, not a partly
        // filled dictionary.
        if (!s.playback || !s.current) return {};
        const Playback &p = *s.playback;
        const Track &t = *s.current;
        // Elapsed time, rate and timestamp go out as stored. With 30 seconds elapsed at rate 1, a
        // call five seconds later still says 30, and the reader adds the rest from the timestamp.
        Value::Dictionary d{
            {key::kTitle, Value(t.title)},
            {key::kDuration, Value(t.duration)},
            {key::kElapsedTime, Value(p.elapsed)},
            {key::kPlaybackRate, Value(p.rate)},
            {key::kDefaultPlaybackRate, Value(1.0)},
            {key::kTimestamp, Value(Value::Date::fromUnixTime(p.timestamp))},
            {key::kQueueIndex, Value(static_cast<uint64_t>(p.index))},
            {key::kQueueCount, Value(static_cast<uint64_t>(s.queue.size()))},
        };
        if (!t.artist.empty()) d[key::kArtist] = Value(t.artist);
        if (!t.album.empty()) d[key::kAlbum] = Value(t.album);
        if (t.persistentID != 0) d[key::kUniqueIdentifier] = Value(t.persistentID);
        if (!t.artwork.empty()) d[key::kArtworkData] = Value(t.artwork);
        bool music = false;
        for (const char *id : kAcp2SystemMusicPlayerBundleIDs) music = music || p.app == id;
        d[key::kIsMusicApp] = Value(music);
        return Value(std::move(d));
    }

    // On queue_: tells the observers what the store's change holds.
    void storeChanged() {
        Snapshot now = snapshot();
        std::vector<Acp2NowPlayingChange> changes;
        // Stands in for a missing playback so the fields can be compared without further checks;
        // the has_value comparisons catch a playback that equals the defaults.
        const Playback none;
        const Playback &a = last_.playback ? *last_.playback : none;
        const Playback &b = now.playback ? *now.playback : none;
        if (last_.playback.has_value() != now.playback.has_value() || a.app != b.app || a.pid != b.pid)
            changes.push_back(Acp2NowPlayingChange::Application);
        if (a.playing != b.playing) changes.push_back(Acp2NowPlayingChange::ApplicationIsPlaying);
        if (a.commands != b.commands) changes.push_back(Acp2NowPlayingChange::SupportedCommands);
        if (last_.queue != now.queue) changes.push_back(Acp2NowPlayingChange::PlaybackQueue);
        // Covers what information() puts out, including the queue's size. Moving from index 2 to 3
        // in an unchanged queue reports this alone, while appending an entry reports PlaybackQueue
        // as well.
        if (last_.playback.has_value() != now.playback.has_value() || a.rate != b.rate || a.index != b.index ||
            a.elapsed != b.elapsed || a.timestamp != b.timestamp || !sameTrack(last_.current, now.current) ||
            last_.queue.size() != now.queue.size())
            changes.push_back(Acp2NowPlayingChange::Information);
        // Only after the comparisons, since a and b may refer into last_ and now.
        last_ = std::move(now);
        tell(changes);
    }

    void tell(const std::vector<Acp2NowPlayingChange> &changes) {
        // Observers are copied under the lock and called without it, so one may add or remove
        // observers from inside its callback.
        std::vector<std::function<void(Acp2NowPlayingChange)>> observers;
        {
            std::lock_guard lock(mutex_);
            for (auto &[token, o] : observers_) observers.push_back(o);
        }
        for (Acp2NowPlayingChange c : changes)
            for (auto &o : observers) o(c);
    }

    // Being serial, it keeps two runs of storeChanged from overlapping, which is why last_ has no
    // lock.
    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.nowPlayingStoreQ");
    platform::notify::DistributedCenter::Token token_ = 0, subscriptionToken_ = 0;
    Snapshot last_;  // queue_'s, after start
    std::mutex mutex_;
    std::map<Token, std::function<void(Acp2NowPlayingChange)>> observers_;
    Token next_ = 0;
    std::mutex storeMutex_;
    std::unique_ptr<NowPlayingStore> store_;
};

}  // namespace

std::shared_ptr<Acp2NowPlayingPlatform> Acp2MakeMediaStoreNowPlayingPlatform() {
    auto platform = std::make_shared<MediaStoreNowPlaying>();
    platform->start();
    return platform;
}

}  // namespace accessory
