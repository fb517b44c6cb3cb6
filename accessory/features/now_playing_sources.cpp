// Where the now-playing feature's state comes from: the now-playing
// service's information and its change detection, the now-playing app and
// whether it plays, its supported commands and the music subscription.
// Everything here runs on the update queue.

#include <condition_variable>
#include <mutex>

#include "accessory/features/now_playing.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/dispatch/clock.h"

namespace accessory {
namespace {

using platform::Value;
namespace key = now_playing_key;

constexpr int kCategory = kAcp2LogCategoryNowPlaying;
constexpr const char *kTag = "#cyan";

bool logging() {
    static const bool on = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogNowPlaying");
    return on;
}
template <class... A>
void debug(std::string_view fmt, const A &...args) {
    if (logging()) Acp2Log(kCategory, kTag, fmt, args...);
}

int64_t forcedSubscription() {
    static const int64_t forced =
        Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2ForceOvrinMusicSubscribedState").intValue(0);
    return forced;
}

const Value *entry(const Value &info, const char *name) { return info.isDictionary() ? info.get(name) : nullptr; }

// Missing and different count as changed; numbers compare by value.
bool differs(const Value *a, const Value *b) {
    if (!a || !b) return a != b;
    if (a->isNumber() && b->isNumber()) return a->realValue() != b->realValue();
    return !(*a == *b);
}

bool isSystemMusicPlayer(const std::optional<std::string> &id) {
    if (!id) return false;
    for (const char *m : kAcp2SystemMusicPlayerBundleIDs)
        if (*id == m) return true;
    return false;
}

}  // namespace

void Acp2NowPlaying::onPlatformChange(Acp2NowPlayingChange change) {
    switch (change) {
        case Acp2NowPlayingChange::Information: _nowPlayingInfoChanged(); break;
        case Acp2NowPlayingChange::Application:
        case Acp2NowPlayingChange::ApplicationIsPlaying: _nowPlayingAppIsPlayingChanged(); break;
        case Acp2NowPlayingChange::SupportedCommands: _supportedCommandsDidChangeNotification(); break;
        case Acp2NowPlayingChange::PlaybackQueue: _playbackQueueDidChangeNotification(); break;
        case Acp2NowPlayingChange::Subscription: _handleSubscribedToOvrinMusicChanged(); break;
    }
}

// Answers come on any thread and go back to the update queue.
void Acp2NowPlaying::_nowPlayingInfoChanged() {
    if (isShuttingDown()) return;
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    auto queue = _nowPlayingInfoUpdateQ;
    platform_->getNowPlayingInfo([weak, queue](Value info) {
        queue->async([weak, info = std::move(info)]() mutable {
            if (auto self = weak.lock(); self && !self->isShuttingDown()) self->_handleNowPlayingInfo(std::move(info));
        });
    });
}

void Acp2NowPlaying::_nowPlayingAppIsPlayingChanged() {
    if (isShuttingDown()) return;
    _supportedCommandsDidChangeNotification();
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    auto queue = _nowPlayingInfoUpdateQ;
    platform_->getNowPlayingApplicationIsPlaying([weak, queue](bool playing) {
        queue->async([weak, playing] {
            if (auto self = weak.lock(); self && !self->isShuttingDown())
                self->_handleNowPlayingAppIsPlayingDidChange(playing);
        });
    });
    platform_->getNowPlayingApplicationPID([weak, queue](int32_t pid) {
        queue->async([weak, pid] {
            if (auto self = weak.lock(); self && !self->isShuttingDown()) self->_handleNowPlayingApplicationPIDChange(pid);
        });
    });
}

void Acp2NowPlaying::_supportedCommandsDidChangeNotification() {
    if (isShuttingDown()) return;
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    auto queue = _nowPlayingInfoUpdateQ;
    platform_->getSupportedCommands([weak, queue](Value::Array commands) {
        queue->async([weak, commands = std::move(commands)]() mutable {
            if (auto self = weak.lock(); self && !self->isShuttingDown())
                self->_supportedCommandsDidChange(std::move(commands));
        });
    });
}

void Acp2NowPlaying::_supportedCommandsDidChange(Value::Array commands) {
    _currentSupportedCommands = std::move(commands);
    sendNowPlayingInfomationUpdate();
}

void Acp2NowPlaying::_handleNowPlayingInfo(Value info) {
    if (isShuttingDown()) {
        debug("%s:%d _isShuttingDown=1 ignore", __func__, __LINE__);
        return;
    }
    const Value old = _nowPlayingInfo;
    const bool hadOld = old.isDictionary() && !old.empty();
    Changes c;
    uint32_t newIndex = 0;
    Value next;
    if (!info.isDictionary() || info.empty()) {
        c.track = c.content = c.rate = c.repeat = c.shuffle = hadOld;
    } else {
        Value::Dictionary copy = *info.asDictionary();
        NowPlayingHelper::validateNowPlayingInfo(copy);
        if (!copy.count(key::kTimestamp)) {
            debug("%s:%s:%d nil timestamp for nowPlayingInfo, setting it to current time", "Acp2NowPlaying.m",
                  __func__, __LINE__);
            copy[key::kTimestamp] = Value(Value::Date::fromUnixTime(
                std::chrono::duration<double>(platform::dispatch::currentDate().time_since_epoch()).count()));
        }
        next = Value(std::move(copy));
        if (!hadOld) {
            c.track = c.content = c.rate = c.repeat = c.shuffle = true;
        } else {
            if (const Value *uid = entry(next, key::kUniqueIdentifier)) {
                c.track = differs(uid, entry(old, key::kUniqueIdentifier));
            } else if (const Value *index = entry(next, key::kQueueIndex)) {
                c.track = differs(index, entry(old, key::kQueueIndex));
            } else if (entry(old, key::kUniqueIdentifier)) {
                c.track = true;
            } else {
                c.track = differs(entry(next, key::kTitle), entry(old, key::kTitle));
            }
            c.content = differs(entry(next, key::kQueueCount), entry(old, key::kQueueCount));
            c.rate = entry(old, key::kPlaybackRate) == nullptr ||
                     differs(entry(next, key::kPlaybackRate), entry(old, key::kPlaybackRate));
            c.repeat = entry(old, key::kRepeatMode) == nullptr ||
                       differs(entry(next, key::kRepeatMode), entry(old, key::kRepeatMode));
            c.shuffle = entry(old, key::kShuffleMode) == nullptr ||
                        differs(entry(next, key::kShuffleMode), entry(old, key::kShuffleMode));
        }
        if (const Value *index = entry(next, key::kQueueIndex))
            newIndex = static_cast<uint32_t>(Acp2NowPlayingInteger(*index));
    }
    if (_nowPlayingAppChanged) {
        _nowPlayingAppChanged = false;
        c.content = true;
    }
    _nowPlayingInfo = std::move(next);
    if (const Value *music = entry(_nowPlayingInfo, key::kIsMusicApp)) {
        _nowPlayingAppIsVemmo = music->boolValue();
        _nowPlayingAppIsVemmoIsValid = true;
    }
    const Value *station = entry(_nowPlayingInfo, key::kRadioStationIdentifier);
    _nowPlayingAppIsVemmoRadio = _nowPlayingAppIsVemmo && station && station->uintValue() != 0;
    lastChanges_ = c;

    const uint32_t size = _nowPlayingInfoPBQueueListMetaContentSize.load();
    if (c.track && _requestedPBQueueListItemInfoContent && _nowPlayingInfoPBQueueListMetaContentStartIndex == 0xFFFFFFFF &&
        size != 0) {
        const uint32_t last = _nowPlayingInfoPBQueueListMetaContentLastIndex;
        const uint32_t distance = newIndex > last ? newIndex - last : last - newIndex;
        debug("MR: %s:%d newTrackIndex=%u MetaContent:(LastIndex=%u size=%u)", __func__, __LINE__, newIndex, last, size);
        if (distance > size / 4) _playbackQueueDidChangeNotification();
    } else if (c.content || c.shuffle) {
        _playbackQueueDidChangeNotification();
    }
    debug("MR: %s:%d isTrackChanged=%d isPBContentChanged=%d isPBRateChanged=%d isRepeatModeChanged=%d "
          "isShuffleModeChanged=%d",
          __func__, __LINE__, c.track, c.content, c.rate, c.repeat, c.shuffle);
    sendNowPlayingInfomationUpdate();
}

void Acp2NowPlaying::_handleNowPlayingAppIsPlayingDidChange(bool playing) {
    if (isShuttingDown()) return;
    if (playing != _nowPlayingAppIsPlaying) {
        debug("MR: %s:%d nowPlayingAppIsPlaying=%d->%d", __func__, __LINE__, _nowPlayingAppIsPlaying, playing);
        _nowPlayingAppIsPlaying = playing;
        _nowPlayingAppIsPlayingTimestamp = platform::dispatch::currentDate();
    }
    sendNowPlayingInfomationUpdate();
}

void Acp2NowPlaying::_handleNowPlayingApplicationPIDChange(int32_t pid) {
    if (isShuttingDown()) return;
    // The application monitor is asked on a queue of its own: an answer that
    // does not come within the bound leaves the identity as it was, and the
    // update queue goes on.
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        Value info;
    };
    auto answer = std::make_shared<Answer>();
    auto platform = platform_;
    platform::dispatch::Queue::global()->async([answer, platform, pid] {
        Value info = platform->applicationInfoForPID(pid);
        std::lock_guard lock(answer->mutex);
        answer->info = std::move(info);
        answer->done = true;
        answer->cv.notify_all();
    });
    Value info;
    {
        std::unique_lock lock(answer->mutex);
        if (!answer->cv.wait_for(lock, std::chrono::nanoseconds(applicationInfoTimeout()), [&] { return answer->done; })) {
            Acp2Log(kCategory, kTag, "%s:%d no application information for pid %d in time, keeping '%s'", __func__,
                    __LINE__, pid, _nowPlayingAppIdentifier.value_or(std::string()));
            return;
        }
        info = std::move(answer->info);
    }
    const Value *display = info.get(kNowPlayingAppDisplayIdentifierKey);
    if (!display || !display->asString()) return;
    auto name = platform_->localizedNameForBundleIdentifier(*display->asString());
    _nowPlayingAppBundleID = platform_->shellNowPlayingBundleIdentifier();
    _handleNowPlayingAppChange(_nowPlayingAppBundleID);
    if (name) _nowPlayingAppName = name;
}

void Acp2NowPlaying::_handleNowPlayingAppChange(const std::optional<std::string> &bundleID) {
    if (bundleID && bundleID == _nowPlayingAppIdentifier) return;
    debug("MR: %s:%d app='%s'->'%s'", __func__, __LINE__, _nowPlayingAppIdentifier.value_or(std::string()),
          bundleID.value_or(std::string()));
    _nowPlayingAppIdentifier.reset();
    if (bundleID) {
        _nowPlayingAppIdentifier = bundleID;
        _nowPlayingAppChanged = true;
    }
    _nowPlayingAppIsVemmoIsValid = false;
}

bool Acp2NowPlaying::_nowPlayingAppIsVemmoApp() {
    if (!_nowPlayingAppIsVemmoIsValid) {
        _nowPlayingAppIsVemmo = isSystemMusicPlayer(_nowPlayingAppIdentifier);
        const Value *station = entry(_nowPlayingInfo, key::kRadioStationIdentifier);
        _nowPlayingAppIsVemmoRadio = _nowPlayingAppIsVemmo && station && station->uintValue() != 0;
        _nowPlayingAppIsVemmoIsValid = true;
        debug("MR: %s:%d _nowPlayingAppIsVemmo=%d _nowPlayingAppIsVemmoRadio=%d", __func__, __LINE__,
              _nowPlayingAppIsVemmo, _nowPlayingAppIsVemmoRadio);
    }
    return _nowPlayingAppIsVemmo;
}

void Acp2NowPlaying::_handleSubscribedToOvrinMusicChanged() {
    if (!_enableNowPlayingInfoUpdate || isShuttingDown() || !platform_->allowCachedTracksForOvrinMusic()) {
        debug("%s:%d _enableNowPlayingInfoUpdate=%d _isShuttingDown=%d allowCachedTracksForOvrinMusic=%d ignore",
              __func__, __LINE__, _enableNowPlayingInfoUpdate.load(), isShuttingDown(), 0);
        return;
    }
    const int64_t forced = forcedSubscription();
    if (forced == 2 || forced == 1) {
        _subscribedToOvrinMusic = forced == 2;
        return;
    }
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    platform_->getSubscriptionCapabilities([weak](uint64_t capabilities) {
        auto self = weak.lock();
        if (!self || self->isShuttingDown()) return;
        const bool subscribed = capabilities & 1;
        if (self->_subscribedToOvrinMusic.exchange(subscribed) != subscribed) {
            debug("%s:%d _subscribedToOvrinMusic=%d->%d, call sendNowPlayingInfomationUpdate", __func__, __LINE__,
                  !subscribed, subscribed);
            self->sendNowPlayingInfomationUpdate();
        }
    });
}

}  // namespace accessory
