#include "accessory/features/now_playing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "accessory/session/protocol_mgr.h"
#include "accessory/session/result_codes.h"
#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"

namespace accessory {
namespace {

using platform::Value;
namespace key = now_playing_key;
using Clock = std::chrono::system_clock;

constexpr int kCategory = kAcp2LogCategoryNowPlaying;
constexpr const char *kTag = "#cyan";

constexpr auto kUpdatePeriod = std::chrono::milliseconds(950);
constexpr auto kRetryPeriod = std::chrono::milliseconds(475);
constexpr uint32_t kRetryLimit = 61;

std::atomic<int64_t> applicationInfoTimeoutNs{1'000'000'000};

// The two "com.ovrin.acpd" switches, read once per process.
struct Preferences {
    bool logNowPlaying = false;
    int64_t forceSubscribed = 0;
};
const Preferences &preferences() {
    static const Preferences p = [] {
        Preferences out;
        out.logNowPlaying = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogNowPlaying");
        out.forceSubscribed =
            Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2ForceOvrinMusicSubscribedState").intValue(0);
        return out;
    }();
    return p;
}

template <class... A>
void debug(std::string_view fmt, const A &...args) {
    if (preferences().logNowPlaying) Acp2Log(kCategory, kTag, fmt, args...);
}

// The widths of the update rule.
enum Width : int { kU8, kU16, kU32, kU64, kDouble, kString, kData };

const Value *entry(const Value &info, const char *name) { return info.isDictionary() ? info.get(name) : nullptr; }
double real(const Value &info, const char *name, double def = 0) {
    const Value *v = entry(info, name);
    return v ? v->realValue(def) : def;
}
int64_t integer(const Value &v) { return Acp2NowPlayingInteger(v); }
uint32_t unsigned32(const Value *v) { return v ? static_cast<uint32_t>(integer(*v)) : 0; }

// Numbers compare by value, whatever their kind.
bool sameValue(const Value &a, const Value &b) {
    if (a.isNumber() && b.isNumber()) {
        if ((a.isInt() || a.isUInt()) && (b.isInt() || b.isUInt())) return a.asInt() == b.asInt() && a.asUInt() == b.asUInt();
        return a.realValue() == b.realValue();
    }
    return a == b;
}

}  // namespace

// --- The information's kinds ---

bool NowPlayingHelper::_loggingEnabled() {
    static const bool on = platform::prefs::copyValue("com.ovrin.Preferences", "ACPLogging").boolValue(false);
    return on;
}

void NowPlayingHelper::validateNowPlayingInfoPropertyClass(Value::Dictionary &info, const char *name, Kind kind) {
    auto it = info.find(name);
    if (it == info.end()) return;
    const Value &v = it->second;
    const bool ok = kind == Kind::Date ? v.isDate() : kind == Kind::String ? v.isString()
                                                 : kind == Kind::Data   ? v.isData()
                                                                        : v.isNumber();
    if (ok) return;
    static const char *const kNames[] = {"Date", "String", "Data", "Number"};
    if (_loggingEnabled())
        Acp2Log(kCategory, kTag,
                "WARNING: found invalid now playing dictionary item for property: %s, should be of class %s, not %s",
                name, kNames[static_cast<int>(kind)], Value::typeName(v.type()));
    info.erase(it);
}

void NowPlayingHelper::validateNowPlayingInfo(Value::Dictionary &info) {
    for (const char *k : {key::kStartTime, key::kTimestamp}) validateNowPlayingInfoPropertyClass(info, k, Kind::Date);
    for (const char *k : {key::kAlbum, key::kArtist, key::kArtworkMIMEType, key::kComposer, key::kGenre,
                          key::kMediaType, key::kTitle})
        validateNowPlayingInfoPropertyClass(info, k, Kind::String);
    validateNowPlayingInfoPropertyClass(info, key::kArtworkData, Kind::Data);
    for (const char *k : {key::kUniqueIdentifier, key::kQueueIndex, key::kQueueCount, key::kPlaybackRate,
                          key::kRepeatMode, key::kShuffleMode, key::kChapterNumber, key::kDiscNumber, key::kDuration,
                          key::kElapsedTime, key::kChapterCount, key::kDiscCount, key::kTrackCount,
                          key::kTrackNumber, key::kIsExplicitTrack})
        validateNowPlayingInfoPropertyClass(info, k, Kind::Number);
}

// --- The computed attributes ---

int64_t Acp2NowPlayingInteger(const Value &v) {
    if (auto i = v.asInt()) return *i;
    if (auto u = v.asUInt()) return static_cast<int64_t>(std::min<uint64_t>(*u, std::numeric_limits<int64_t>::max()));
    if (auto r = v.asReal(); r && std::isfinite(*r)) return platform::truncatedInt64(*r);
    return 0;
}

uint32_t Acp2NowPlayingMilliseconds(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;  // negative and not-a-number give 0
    if (ms >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(ms);
}

Acp2NowPlayingPlayback Acp2NowPlayingPlaybackStatus(const Value &info, bool appIsPlaying) {
    const Value *rateValue = entry(info, key::kPlaybackRate);
    double rate = rateValue ? rateValue->realValue() : 0;
    const double def = real(info, key::kDefaultPlaybackRate);
    if (!rateValue && appIsPlaying) rate = 1.0;
    Acp2NowPlayingPlayback out;
    if (rate == 0 && rateValue) {
        out.status = 2;
    } else if ((def != 0 && def < rate) || (def == 0 && rate > 1.0)) {
        out.status = 3;
        out.playing = true;
    } else if (rate < 0) {
        out.status = 4;
        out.playing = true;
    } else if ((def != 0 && rate == def) || (rate == 1.0 && def == 0)) {
        out.status = 1;
        out.playing = true;
    }
    return out;
}

double Acp2NowPlayingElapsedSeconds(const Value &info, bool appIsPlaying, Clock::time_point now, bool *playing) {
    const Value *rateValue = entry(info, key::kPlaybackRate);
    double rate = rateValue ? rateValue->realValue() : 0;
    if (!rateValue && appIsPlaying) rate = 1.0;
    if (rate != 0 && playing) *playing = true;
    double elapsed = real(info, key::kElapsedTime);
    if (const Value *stamp = entry(info, key::kTimestamp); stamp && stamp->asDate())
        elapsed += rate * (std::chrono::duration<double>(now.time_since_epoch()).count() - stamp->asDate()->unixTime());
    if (elapsed < 0) elapsed = 0;
    const double duration = real(info, key::kDuration);
    if (duration > 0 && elapsed > duration) elapsed = duration;
    return elapsed;
}

uint16_t Acp2NowPlayingSpeed(const Value &info, bool systemMusicPlayer) {
    double speed;
    if (const Value *def = entry(info, key::kDefaultPlaybackRate); def && def->isNumber()) {
        speed = static_cast<float>(def->realValue());
        if (systemMusicPlayer) {
            if (speed > 1.49 && speed < 1.51) speed = 2.0;
            else if (speed > 0.79 && speed < 0.81) speed = 0.5;
        }
    } else {
        speed = real(info, key::kPlaybackRate);
    }
    const double hundredths = speed * 100.0;
    if (!(hundredths > 0)) return 0;
    if (hundredths >= 65535.0) return 0xFFFF;
    return static_cast<uint16_t>(hundredths);
}

// --- Creation and teardown ---

void Acp2NowPlaying::setApplicationInfoTimeoutForTesting(std::chrono::nanoseconds timeout) {
    applicationInfoTimeoutNs = timeout.count();
}

int64_t Acp2NowPlaying::applicationInfoTimeout() { return applicationInfoTimeoutNs.load(); }

Acp2NowPlaying::Acp2NowPlaying(Private, const std::shared_ptr<Acp2Connection> &connection)
    : _nowPlayingInfoUpdateQ(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.nowPlayingInfoQ")),
      platform_(Acp2NowPlayingPlatform::shared()),
      _nowPlayingInfoArtworkBuffQ(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.nowPlayArtworkBuffQ")),
      _nowPlayingInfoPBQueueListQ(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.nowPlayPBQueueListQ")),
      _nowPlayingInfoGetPBQueueListQ(
          platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.nowPlayGetPBQueueListQ")),
      _connection(connection) {
    _lastItemArtworkHash.fill(0xFF);
}

std::shared_ptr<Acp2NowPlaying> Acp2NowPlaying::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    auto self = std::make_shared<Acp2NowPlaying>(Private{}, connection);
    self->init();
    return self;
}

void Acp2NowPlaying::init() {
    (void)preferences();
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    _handleSubscribedToOvrinMusicChanged();
    _nowPlayingInfoUpdateTimerSource =
        platform::dispatch::TimerSource::create(Acp2ProtocolMgr::sharedInstance().TimerQ(), [weak] {
            if (auto self = weak.lock()) self->sendNowPlayingInfomationUpdate();
        });
    armTimer(std::nullopt);
    _nowPlayingInfoUpdateTimerSource->resume();
    // Platform answers find the object again; a gone or shutting-down one drops them.
    platformToken_ = platform_->addObserver([weak](Acp2NowPlayingChange change) {
        auto self = weak.lock();
        if (!self || self->isShuttingDown()) return;
        self->_nowPlayingInfoUpdateQ->async([weak, change] {
            if (auto s = weak.lock(); s && !s->isShuttingDown()) s->onPlatformChange(change);
        });
    });
    auto &center = platform::notify::Center::defaultCenter();
    for (const char *name : {"ACP2ConnectionQueuePriorityChangedHigh", "ACP2ServerQueuePriorityChangedDefault"})
        center.addObserver(
            std::string(name), nullptr, nullptr,
            [](const platform::notify::Notification &note) {
                // Queue targets are fixed when the queues are made here.
                debug("%s:%d %s heard, queues keep their targets", __func__, __LINE__, note.name);
            },
            this);
    debug("MR: Init initial NowPlayingInfo state");
    _nowPlayingInfoUpdateQ->async([weak] {
        auto self = weak.lock();
        if (!self || self->isShuttingDown()) return;
        self->_playbackQueueDidChangeNotification();
        self->_nowPlayingAppIsPlayingChanged();
        self->_supportedCommandsDidChangeNotification();
        self->_nowPlayingInfoChanged();
    });
}

Acp2NowPlaying::~Acp2NowPlaying() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (platformToken_) platform_->removeObserver(platformToken_);
    if (_nowPlayingInfoUpdateTimerSource) _nowPlayingInfoUpdateTimerSource->cancel();
}

std::shared_ptr<Acp2Connection> Acp2NowPlaying::connection() const {
    std::lock_guard lock(connectionMutex_);
    return _connection;
}

void Acp2NowPlaying::shuttingDown() {
    _enableNowPlayingInfoUpdate = false;
    if (_isShuttingDown.exchange(true)) return;
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (auto token = std::exchange(platformToken_, 0)) platform_->removeObserver(token);
    // The clean-up is queued, not waited for: an update being built may be
    // waiting on the connection's main queue (for a buffer ID), and the
    // connection's teardown runs there. Every queued step sees the flag
    // first and leaves.
    auto self = shared_from_this();
    _nowPlayingInfoUpdateQ->async([self] {
        self->_cleanup();
        if (self->_nowPlayingInfoUpdateTimerSource) self->_nowPlayingInfoUpdateTimerSource->cancel();
        // The other queues' pending steps run out before the connection goes.
        for (const auto &q : {self->_nowPlayingInfoArtworkBuffQ, self->_nowPlayingInfoPBQueueListQ,
                              self->_nowPlayingInfoGetPBQueueListQ})
            q->sync([] {});
        std::shared_ptr<Acp2Connection> released;
        std::lock_guard lock(self->connectionMutex_);
        released = std::move(self->_connection);
    });
}

void Acp2NowPlaying::_cleanup() {
    armTimer(std::nullopt);
    _nowPlayingInfoArtworkBuffQ->sync([this] {
        if (auto t = std::exchange(_nowPlayingInfoArtworkBuff, nullptr)) t->cleanupAsyncOnMainQueue();
        _lastItemArtworkObj.reset();
    });
    _nowPlayingInfoPBQueueListQ->sync([this] {
        if (auto t = std::exchange(_nowPlayingInfoPBQueueListBuff, nullptr)) t->cleanupAsyncOnMainQueue();
        std::lock_guard lock(queueDataMutex_);
        _nowPlayingInfoPBQueueListData.reset();
        _nowPlayingInfoPBQueueListMetaContentData.reset();
    });
    _nowPlayingInfoInterestDict = Value();
    sentItems_.clear();
    sentPlayback_.clear();
    _nowPlayingAppName.reset();
    _nowPlayingAppBundleID.reset();
    _nowPlayingAppIdentifier.reset();
    _nowPlayingAppIsPlayingTimestamp.reset();
    _nowPlayingInfo = Value();
    _currentSupportedCommands.clear();
}

void Acp2NowPlaying::armTimer(std::optional<std::chrono::milliseconds> delay) {
    if (!_nowPlayingInfoUpdateTimerSource) return;
    // Disarmed: a fire so far away that it never comes.
    _nowPlayingInfoUpdateTimerSource->schedule(delay ? std::chrono::nanoseconds(*delay)
                                                     : std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 50)));
}

// --- Snapshots ---

template <class T, class F>
static T onQueue(const std::shared_ptr<platform::dispatch::Queue> &q, F f) {
    T out{};
    q->sync([&] { out = f(); });
    return out;
}

Value Acp2NowPlaying::nowPlayingInfo() {
    return onQueue<Value>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingInfo; });
}
Value Acp2NowPlaying::nowPlayingInfoInterestDict() {
    return onQueue<Value>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingInfoInterestDict; });
}
std::optional<std::string> Acp2NowPlaying::nowPlayingAppIdentifier() {
    return onQueue<std::optional<std::string>>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingAppIdentifier; });
}
std::optional<std::string> Acp2NowPlaying::nowPlayingAppName() {
    return onQueue<std::optional<std::string>>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingAppName; });
}
uint32_t Acp2NowPlaying::metaContentSize() { return _nowPlayingInfoPBQueueListMetaContentSize.load(); }
uint32_t Acp2NowPlaying::metaContentStartIndex() { return _nowPlayingInfoPBQueueListMetaContentStartIndex.load(); }
uint32_t Acp2NowPlaying::retryCount() {
    return onQueue<uint32_t>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingPBTimerRetryCount; });
}
int32_t Acp2NowPlaying::updatesPendingSend() {
    return onQueue<int32_t>(_nowPlayingInfoUpdateQ, [this] { return _nowPlayingUpdatesPendingSend; });
}
Acp2NowPlaying::Changes Acp2NowPlaying::lastChanges() {
    return onQueue<Changes>(_nowPlayingInfoUpdateQ, [this] { return lastChanges_; });
}

std::string Acp2NowPlaying::description() const {
    auto c = connection();
    return platform::format("<Acp2NowPlaying connection=%s connectionID=0x%08x enabled=%d shuttingDown=%d>",
                            c ? c->description() : std::string("none"), c ? c->ConnectionID() : 0u,
                            _enableNowPlayingInfoUpdate.load() ? 1 : 0, _isShuttingDown.load() ? 1 : 0);
}

// --- Start, stop, set ---

void Acp2NowPlaying::startSendingNowPlayingInfomationUpdates(const Value &interest) {
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    _nowPlayingInfoUpdateQ->async([weak, interest] {
        auto self = weak.lock();
        if (!self) return;
        if (self->isShuttingDown()) {
            debug("%s:%d _isShuttingDown=%d ignore", __func__, __LINE__, 1);
            return;
        }
        self->_nowPlayingInfoInterestDict = interest;
        if (const Value *ids = interest.get("PlaybackInfo"); ids && ids->asArray())
            for (const Value &id : *ids->asArray()) {
                switch (id.uintValue()) {
                    case 17: self->_requestedPBQueueListItemInfoContent = true; break;
                    case 15: self->_requestedPBQueueListTransferID = true; break;
                    case 14: self->_requestedPBQueueListAvail = true; break;
                    default: break;
                }
            }
        if (const Value *size = interest.get("PlaybackQContentInfoSize"))
            self->_nowPlayingInfoPBQueueListMetaContentSize = static_cast<uint32_t>(size->uintValue());
        self->_enableNowPlayingInfoUpdate = true;
        self->_isInitialUpdate = true;
        self->_playbackQueueDidChangeNotification();
        ++self->_nowPlayingInfoPBQueueListNeedUpdate;
        self->sendNowPlayingInfomationUpdate();
    });
}

void Acp2NowPlaying::stopSendingNowPlayingInfomationUpdates() {
    _enableNowPlayingInfoUpdate = false;
    _requestedPBQueueListAvail = false;
    _requestedPBQueueListTransferID = false;
    _requestedPBQueueListItemInfoContent = false;
    _nowPlayingInfoPBQueueListMetaContentStartIndex = 0xFFFFFFFF;
    _nowPlayingInfoPBQueueListMetaContentLastIndex = 0xFFFFFFFF;
    _nowPlayingInfoPBQueueListMetaContentSize = 0;
}

void Acp2NowPlaying::setNowPlayingInfomation(const Value &values) {
    if (const Value *v = values.get("SetPlaybackInfoElapsed")) _setElapsedTime(static_cast<uint32_t>(v->uintValue()));
    if (const Value *v = values.get("SetPlaybackInfoTrackIndex")) _setTrackIndex(static_cast<uint32_t>(v->uintValue()));
    if (const Value *v = values.get("SetPlaybackInfoPBQContentStartIndex")) {
        const auto start = static_cast<uint32_t>(v->uintValue());
        if (start != _nowPlayingInfoPBQueueListMetaContentStartIndex.load()) {
            _nowPlayingInfoPBQueueListMetaContentStartIndex = start;
            if (_nowPlayingInfoPBQueueListMetaContentSize.load() != 0) _playbackQueueDidChangeNotification();
        }
    }
}

void Acp2NowPlaying::_setElapsedTime(uint32_t milliseconds) {
    if (isShuttingDown()) return;
    _nowPlayingInfoUpdateQ->async([weak = weak_from_this(), milliseconds] {
        auto self = weak.lock();
        if (!self || self->isShuttingDown()) return;
        if (self->_isSetElapsedTimeAvailable()) self->platform_->setElapsedTime(milliseconds / 1000.0);
    });
}

void Acp2NowPlaying::_setTrackIndex(uint32_t index) {
    if (!platform_->isMusicAppVisible()) {
        debug("%s:%s:%d no systemMusicPlayer!", "Acp2NowPlaying.m", __func__, __LINE__);
        return;
    }
    // Whether the queue can be offered is the update queue's to say.
    _nowPlayingInfoUpdateQ->async([weak = weak_from_this(), index] {
        auto self = weak.lock();
        if (!self || self->isShuttingDown() || !self->_isPBQueueListAvailable()) return;
        if (!self->platform_->hasSystemMusicPlayer()) {
            Acp2Log(kCategory, kTag, "%s:%d No musicPlayer", __func__, __LINE__);
            return;
        }
        if (!self->platform_->systemMusicPlayerItemAtIndex(index)) {
            Acp2Log(kCategory, kTag,
                    "%s:%d ERROR: nowPlayingItemAtIndex: %d failed! no mediaItem for nowPlayingItemAtIndex:, "
                    "systemMusicPlayer = %s",
                    __func__, __LINE__, index, "system");
            return;
        }
        self->platform_->systemMusicPlayerPlayItemAtIndex(index);
    });
}

void Acp2NowPlaying::sendNowPlayingInfomationUpdate() {
    if (!_enableNowPlayingInfoUpdate || isShuttingDown()) {
        debug("%s:%d _enableNowPlayingInfoUpdate=%d _isShuttingDown=%d ignore", __func__, __LINE__,
              _enableNowPlayingInfoUpdate.load() ? 1 : 0, isShuttingDown() ? 1 : 0);
        return;
    }
    _nowPlayingInfoUpdateQ->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->_enableNowPlayingInfoUpdate && !self->isShuttingDown())
            self->_sendNowPlayingInfomationUpdateHelper();
    });
}

void Acp2NowPlaying::decrementNowPlayingUpdatesPendingSend() { --_nowPlayingUpdatesPendingSend; }

// --- The update rule ---

void Acp2NowPlaying::updateProperty(int width, const Value *value, uint16_t paramID, Acp2GroupParam &group,
                                    SentList &sent) {
    auto it = sent.find(paramID);
    if (value && !value->isNull()) {
        if (it != sent.end() && sameValue(it->second, *value) && !_isInitialUpdate) return;
        switch (width) {
            case kU8: group.allocAndAddParamIDWithU8Data(paramID, static_cast<uint8_t>(integer(*value))); break;
            case kU16: group.allocAndAddParamIDWithU16Data(paramID, static_cast<uint16_t>(integer(*value))); break;
            case kU32: group.allocAndAddParamIDWithU32Data(paramID, static_cast<uint32_t>(integer(*value))); break;
            case kU64: group.allocAndAddParamIDWithU64Data(paramID, static_cast<uint64_t>(integer(*value))); break;
            case kDouble: group.allocAndAddParamIDWithU32Data(paramID, Acp2NowPlayingMilliseconds(value->realValue())); break;
            case kString: group.allocAndAddParamIDWithQFString(paramID, value->stringValue()); break;
            case kData: group.allocAndAddParamIDWithQFData(paramID, value->asData() ? *value->asData() : platform::Bytes()); break;
            default: return;
        }
        debug("%s:%d Add to params type=%d obj=%@", __func__, __LINE__, static_cast<int>(paramID), *value);
        sent[paramID] = *value;
        return;
    }
    if (it == sent.end() && !_isInitialUpdate) return;
    switch (width) {
        case kU8: group.allocAndAddParamIDWithU8Data(paramID, 0); break;
        case kU16: group.allocAndAddParamIDWithU16Data(paramID, 0); break;
        case kU32:
        case kDouble: group.allocAndAddParamIDWithU32Data(paramID, 0); break;
        case kU64: group.allocAndAddParamIDWithU64Data(paramID, 0); break;
        case kString: group.allocAndAddParamIDWithQFString(paramID, std::string()); break;
        case kData: group.allocAndAddParamID(paramID); break;
        default: return;
    }
    debug("%s:%d Add to params type=%d 0", __func__, __LINE__, static_cast<int>(paramID));
    if (it != sent.end()) sent.erase(it);
}

void Acp2NowPlaying::_setupNowPlayingInfomationMediaItemUpdateWithSentList(Acp2GroupParam &group, SentList &sent) {
    const Value *ids = _nowPlayingInfoInterestDict.get("ItemProperty");
    if (!ids || !ids->asArray()) return;
    const Value &info = _nowPlayingInfo;
    for (const Value &idValue : *ids->asArray()) {
        const auto id = static_cast<uint16_t>(idValue.uintValue());
        switch (id & 0xFF) {
            case 0: {
                const Value *uid = _nowPlayingAppIsVemmoRadio ? nullptr : entry(info, key::kUniqueIdentifier);
                updateProperty(kU64, uid, id, group, sent);
                break;
            }
            case 1: updateProperty(kString, entry(info, key::kTitle), id, group, sent); break;
            case 4: updateProperty(kDouble, entry(info, key::kDuration), id, group, sent); break;
            case 6: updateProperty(kString, entry(info, key::kAlbum), id, group, sent); break;
            case 7: updateProperty(kU16, entry(info, key::kTrackNumber), id, group, sent); break;
            case 8: updateProperty(kU16, entry(info, key::kTrackCount), id, group, sent); break;
            case 9: updateProperty(kU16, entry(info, key::kDiscNumber), id, group, sent); break;
            case 10: updateProperty(kU16, entry(info, key::kDiscCount), id, group, sent); break;
            case 12: updateProperty(kString, entry(info, key::kArtist), id, group, sent); break;
            case 16: updateProperty(kString, entry(info, key::kGenre), id, group, sent); break;
            case 18: updateProperty(kString, entry(info, key::kComposer), id, group, sent); break;
            case 20:
            case 26: {
                auto buffID = _handleNowPlayingArtworkForInfoType(id);
                if (!buffID) {
                    debug("%s:%d No available artwork buffer transfer ID (due to same artwork?), skip!", __func__,
                          __LINE__);
                    break;
                }
                const Value v(static_cast<uint64_t>(*buffID));
                updateProperty(kU8, &v, id, group, sent);
                break;
            }
            case 21:
            case 22: {
                const Value supported(static_cast<uint64_t>(_isCommandSupported(id & 0xFF) ? 1 : 0));
                updateProperty(kU8, &supported, id, group, sent);
                break;
            }
            case 23:
            case 24: {
                const Value active(static_cast<uint64_t>(
                    _isCommandActive((id & 0xFF) == 23 ? kAcp2NowPlayingCommandLike : kAcp2NowPlayingCommandBan) ? 1 : 0));
                updateProperty(kU8, &active, id, group, sent);
                break;
            }
            case 27: updateProperty(kU16, entry(info, key::kChapterCount), id, group, sent); break;
            default: break;
        }
    }
}

void Acp2NowPlaying::_setupNowPlayingInfomationPlaybackInfoUpdate(Acp2GroupParam &group, SentList &sent,
                                                                 bool *playing) {
    const uint32_t saved = _nowPlayingInfoPBQueueListUpdated;
    _nowPlayingInfoPBQueueListUpdated = _nowPlayingInfoPBQueueListNeedUpdate.load();
    const bool queueListAvailable = _isPBQueueListAvailable();
    const Value *ids = _nowPlayingInfoInterestDict.get("PlaybackInfo");
    if (!ids || !ids->asArray()) return;
    const Value &info = _nowPlayingInfo;
    const Value *countValue = entry(info, key::kQueueCount);
    const uint32_t count = unsigned32(countValue);
    const bool wants14 = _requestedPBQueueListAvail.load();
    // The queue-list transfer is had once per build, for 15 and 17 alike.
    std::optional<std::optional<uint8_t>> queueListBuffID;
    for (const Value &idValue : *ids->asArray()) {
        const auto id = static_cast<uint16_t>(idValue.uintValue());
        if ((id & 0xFF) > 17) continue;
        switch (id & 0xFF) {
            case 0: {
                auto status = Acp2NowPlayingPlaybackStatus(info, _nowPlayingAppIsPlaying);
                if (status.playing) *playing = true;
                const Value v(static_cast<uint64_t>(status.status));
                updateProperty(kU8, &v, id, group, sent);
                break;
            }
            case 1: {
                const Value *elapsed = entry(info, key::kElapsedTime);
                if (!elapsed && !_nowPlayingAppIsPlaying && !entry(info, key::kPlaybackRate)) {
                    updateProperty(kDouble, nullptr, id, group, sent);
                    break;
                }
                const Value v(Acp2NowPlayingElapsedSeconds(info, _nowPlayingAppIsPlaying,
                                                           platform::dispatch::currentDate(), playing));
                updateProperty(kDouble, &v, id, group, sent);
                break;
            }
            case 2: {
                const bool absent = count - 1 > 0x7FFFFFFD;
                updateProperty(kU32, absent ? nullptr : entry(info, key::kQueueIndex), id, group, sent);
                break;
            }
            case 3: updateProperty(kU32, count > 0x7FFFFFFE ? nullptr : countValue, id, group, sent); break;
            case 4: updateProperty(kU32, entry(info, key::kChapterNumber), id, group, sent); break;
            case 5: {
                auto mapped = entry(info, key::kShuffleMode) ? _MRShuffleToAcpShuffle(*entry(info, key::kShuffleMode))
                                                             : std::nullopt;
                const Value v = mapped ? Value(static_cast<uint64_t>(*mapped)) : Value();
                updateProperty(kU8, mapped ? &v : nullptr, id, group, sent);
                break;
            }
            case 6: {
                auto mapped =
                    entry(info, key::kRepeatMode) ? _MRRepeatToAcpRepeat(*entry(info, key::kRepeatMode)) : std::nullopt;
                const Value v = mapped ? Value(static_cast<uint64_t>(*mapped)) : Value();
                updateProperty(kU8, mapped ? &v : nullptr, id, group, sent);
                break;
            }
            case 7: {
                const Value v(_nowPlayingAppName.value_or(std::string()));
                updateProperty(kString, &v, id, group, sent);
                break;
            }
            case 8: {
                std::string text;
                if (_nowPlayingAppIsVemmoApp())
                    text = _nowPlayingAppIsVemmoRadio ? platform_->radioLibraryUniqueIDString()
                                                      : platform_->mediaLibraryUniqueIDString(_subscribedToOvrinMusic);
                const Value v(text);
                updateProperty(kString, &v, id, group, sent);
                break;
            }
            case 9: updateProperty(kU8, entry(info, key::kIsAdvertisement), id, group, sent); break;
            case 10: updateProperty(kString, entry(info, key::kRadioStationName), id, group, sent); break;
            case 11: {
                const Value zero(static_cast<uint64_t>(0));
                updateProperty(kU64, &zero, id, group, sent);
                break;
            }
            case 12: {
                const Value v(static_cast<uint64_t>(Acp2NowPlayingSpeed(info, _nowPlayingAppIsVemmo)));
                updateProperty(kU16, &v, id, group, sent);
                break;
            }
            case 13: {
                const Value v(static_cast<uint64_t>(_isSetElapsedTimeAvailable() ? 1 : 0));
                updateProperty(kU8, &v, id, group, sent);
                break;
            }
            case 14: {
                const Value v(static_cast<uint64_t>(queueListAvailable ? 1 : 0));
                updateProperty(kU8, &v, id, group, sent);
                break;
            }
            case 15:
            case 17: {
                if (_nowPlayingInfoPBQueueListUpdated == saved || (wants14 && !queueListAvailable)) break;
                auto c = connection();
                if (!c || c->sessionIDForServiceType(1) == 0) {
                    Acp2Log(kCategory, kTag, "%s:%d ERROR: Can't send PBQueueList, no file transfer session!",
                            __func__, __LINE__);
                    break;
                }
                if (!queueListBuffID) {
                    queueListBuffID = _handleNowPlayingPBQueueList();
                    if (!*queueListBuffID) {
                        Acp2Log(kCategory, kTag, "%s:%d ERROR: Failed to get PBQueueList buffer transfer ID! retry later.",
                                __func__, __LINE__);
                        ++_nowPlayingInfoPBQueueListNeedUpdate;
                    }
                }
                if (!*queueListBuffID) break;
                const bool nonLibrary = _nowPlayingQContainsNonLibrary.load();
                if ((id & 0xFF) == 17) {
                    if (nonLibrary || !_requestedPBQueueListTransferID) group.allocAndAddParamID(id);
                } else if (!nonLibrary) {
                    const Value v(static_cast<uint64_t>(**queueListBuffID));
                    updateProperty(kU8, &v, id, group, sent);
                }
                break;
            }
            case 16: {
                const Value v(_nowPlayingAppBundleID.value_or(std::string()));
                updateProperty(kString, &v, id, group, sent);
                break;
            }
            default: break;
        }
    }
}

// --- The update helper ---

void Acp2NowPlaying::_sendNowPlayingInfomationUpdateHelper() {
    if (!_enableNowPlayingInfoUpdate || isShuttingDown()) {
        debug("%s:%d _enableNowPlayingInfoUpdate=%d _isShuttingDown=%d ignore", __func__, __LINE__,
              _enableNowPlayingInfoUpdate.load() ? 1 : 0, isShuttingDown() ? 1 : 0);
        return;
    }
    auto delay = kUpdatePeriod;
    bool retry = false;
    const Value::Dictionary *interest = _nowPlayingInfoInterestDict.asDictionary();
    if (interest && !interest->empty()) {
        if (_nowPlayingUpdatesPendingSend != 0) {
            retry = true;
            delay = kRetryPeriod;
        } else {
            SentList items = sentItems_, playback = sentPlayback_;
            auto itemGroup = Acp2GroupParam::allocGroupParamID(0);
            auto playbackGroup = Acp2GroupParam::allocGroupParamID(1);
            bool playing = false;
            _setupNowPlayingInfomationMediaItemUpdateWithSentList(*itemGroup, items);
            _setupNowPlayingInfomationPlaybackInfoUpdate(*playbackGroup, playback, &playing);
            if (playing) retry = true;
            Acp2ParamArray top;
            if (!itemGroup->getParamArray().empty()) top.emplace_back(itemGroup);
            if (!playbackGroup->getParamArray().empty()) top.emplace_back(playbackGroup);
            auto connection = this->connection();
            auto session = connection ? connection->ControlSession() : nullptr;
            if (!top.empty() && session) {
                uint8_t artworkBuffID = 0, queueListBuffID = 0;
                _nowPlayingInfoArtworkBuffQ->sync([&] {
                    if (_nowPlayingInfoArtworkBuff) artworkBuffID = _nowPlayingInfoArtworkBuff->buffID();
                });
                _nowPlayingInfoPBQueueListQ->sync([&] {
                    if (_nowPlayingInfoPBQueueListBuff) queueListBuffID = _nowPlayingInfoPBQueueListBuff->buffID();
                });
                const bool queueListAvailable = _isPBQueueListAvailable();
                Acp2Message message(kAcp2MsgNowPlayingInformationUpdate);
                message.getGroupParams()->setParamArray(std::move(top));
                debug("%s:%d %@", __func__, __LINE__, message);
                std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
                const int status = session->transmitAcp2MsgAndNotifyWithContextOnQueue(
                    &message,
                    [weak, artworkBuffID, queueListBuffID, queueListAvailable](const std::shared_ptr<Acp2Connection> &,
                                                                                void *) {
                        auto self = weak.lock();
                        if (!self || self->isShuttingDown()) return;
                        // The transfers go once the update naming them is out.
                        self->_startNowPlayingArtworkTransfer(artworkBuffID);
                        if (queueListAvailable) self->_startNowPlayingPBQueueTransfer(queueListBuffID);
                        self->decrementNowPlayingUpdatesPendingSend();
                        self->_nowPlayingPBTimerRetryCount = 0;
                    },
                    nullptr, _nowPlayingInfoUpdateQ);
                if (status != 0) {
                    retry = true;
                    delay = kRetryPeriod;
                } else {
                    sentItems_ = std::move(items);
                    sentPlayback_ = std::move(playback);
                    ++_nowPlayingUpdatesPendingSend;
                }
            }
        }
    }
    _isInitialUpdate = false;
    if (_nowPlayingInfoPBQueueListNeedUpdate.load() != _nowPlayingInfoPBQueueListUpdated) {
        retry = true;
        delay = kRetryPeriod;
    }
    ++_nowPlayingPBTimerRetryCount;
    if (_nowPlayingPBTimerRetryCount < kRetryLimit) {
        armTimer(retry ? std::optional(delay) : std::nullopt);
    } else {
        if (retry && Acp2Platform::GetInstance().ACPLoggingEnabled())
            Acp2Log(kCategory, kTag,
                    "WARNING Potentially locked up state, _nowPlayingPBTimerRetryCount=%d, reset "
                    "bStartPositionUpdateTimer(%d)",
                    _nowPlayingPBTimerRetryCount, retry ? 1 : 0);
        armTimer(std::nullopt);
    }
}

// --- Commands and conditions ---

const Value *Acp2NowPlaying::findCommand(int32_t command) const {
    for (const Value &c : _currentSupportedCommands)
        if (const Value *n = c.get(kNowPlayingCommandKey); n && n->intValue(-1) == command) return &c;
    return nullptr;
}

bool Acp2NowPlaying::_isCommandSupported(int32_t command) const {
    if (isShuttingDown()) return false;
    const Value *c = findCommand(command);
    const bool on = c && c->get(kNowPlayingCommandEnabledKey) && c->get(kNowPlayingCommandEnabledKey)->boolValue();
    debug("command supported=%d for MR command %d", on ? 1 : 0, command);
    return on;
}

bool Acp2NowPlaying::_isCommandActive(int32_t command) const {
    if (isShuttingDown()) return false;
    const Value *c = findCommand(command);
    const bool on = c && c->get(kNowPlayingCommandActiveKey) && c->get(kNowPlayingCommandActiveKey)->boolValue();
    debug("command active=%d for MR command %d", on ? 1 : 0, command);
    return on;
}

bool Acp2NowPlaying::_isSetElapsedTimeAvailable() const {
    if (isShuttingDown()) {
        debug("%s:%d _isShuttingDown=%d return false", __func__, __LINE__, 1);
        return false;
    }
    if (_nowPlayingAppIsVemmoRadio) return false;
    return _isCommandSupported(kAcp2NowPlayingCommandSetElapsed);
}

bool Acp2NowPlaying::_nowPlayingIsStreaming() const {
    const uint32_t count = unsigned32(entry(_nowPlayingInfo, key::kQueueCount));
    if (count >= 1 && count <= 0x7FFFFFFE && !_nowPlayingAppIsVemmoRadio) return false;
    if (const Value *index = entry(_nowPlayingInfo, key::kQueueIndex); index && integer(*index) != 0)
        debug("%s:%d Got bogus QueueIndex(%@) for streaming playback!", __func__, __LINE__, *index);
    return true;
}

bool Acp2NowPlaying::_isPBQueueListAvailable() {
    if (!_nowPlayingAppIsVemmoApp() || _nowPlayingAppIsVemmoRadio || _nowPlayingIsStreaming()) return false;
    if (!_nowPlayingQContainsNonLibrary) return true;
    auto c = connection();
    const uint8_t ft = c ? c->sessionIDForServiceType(1) : 0;
    return ft != 0 && c->sessionVersionForID(ft) > 1 && _requestedPBQueueListItemInfoContent;
}

std::optional<uint8_t> Acp2NowPlaying::_MRRepeatToAcpRepeat(const Value &mode) {
    switch (integer(mode)) {
        case 1: return 0;
        case 2: return 1;
        case 3: return 2;
        default: return std::nullopt;
    }
}

std::optional<uint8_t> Acp2NowPlaying::_MRShuffleToAcpShuffle(const Value &mode) {
    switch (integer(mode)) {
        case 1: return 0;
        case 2: return 2;
        case 3: return 1;
        default: return std::nullopt;
    }
}

// --- Handlers ---

namespace {

std::shared_ptr<Acp2NowPlaying> featureFor(Acp2Message *message, Acp2Session *session, int *status) {
    if (!message) {
        if (Acp2Platform::GetInstance().ACPLoggingEnabled())
            Acp2Log(kCategory, kTag, "%s: pMsg:%hhx NULL message pointer!\n", __func__, 0);
        *status = kAcp2ENOMSG;
        return nullptr;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection && !connection->ShuttingDown() ? connection->NowPlaying() : nullptr;
    if (!feature) {
        Acp2Log(kCategory, kTag, "%s:%d ignore connection", __func__, __LINE__);
        *status = kAcp2NowPlayingStatusNoConnection;
    }
    return feature;
}

template <class F>
int forEachParam(const Acp2ParamArray &params, F &&f) {
    for (const Acp2ParamChild &child : params) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        if (int r = f(**p); r != 0) return r;
    }
    return 0;
}

}  // namespace

int msgStartNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    debug("%s:%d StartNowPlayingInformation Message, pMsg:%hhx, msgID:%04X, msgLen:%04X\n", __func__, __LINE__, 0,
          message->getMsgID(), message->getMsgLen());
    auto connection = session->getAcp2Connection();
    const uint8_t ft = connection->sessionIDForServiceType(1);
    const uint8_t ftVersion = ft ? connection->sessionVersionForID(ft) : 0;
    Value interest = Value::dictionary();
    const int result = forEachParam(message->getParamArray(), [&](Acp2Param &p) -> int {
        int err = 0;
        const platform::Bytes *bytes = p.getParamDataAsQFData(&err);
        if (err != 0) return err;
        const size_t length = bytes ? bytes->size() : 0;
        if (length > 0xFFFF) return kAcp2EMSGSIZE;
        auto group = Acp2GroupParam::createWithGroupIDLen(p.getGrpParamID(), static_cast<uint16_t>(length));
        if (!group) return kAcp2ENOMEM;
        if (length > 0) {
            uint16_t used = 0;
            err = group->parseGroupParams(bytes->data(), static_cast<uint16_t>(length), static_cast<uint16_t>(length),
                                          &used);
            if (err == kAcp2EINPROGRESS || (err == 0 && used != length)) err = kAcp2EMSGSIZE;
            if (err != 0) return err;
        }
        Value ids = Value::array();
        switch (p.getGrpParamID()) {
            case 0: {
                std::optional<uint16_t> artwork;
                err = forEachParam(group->getParamArray(), [&](Acp2Param &child) -> int {
                    int e = 0;
                    child.getParamDataAsNone(&e);
                    if (e != 0) return kAcp2ENODATA;
                    const uint16_t id = child.getGrpParamID();
                    if (id == 20 || id == 26) {
                        if (!artwork || id == 26) artwork = id;
                    } else {
                        ids.push(Value(static_cast<uint64_t>(id)));
                    }
                    return 0;
                });
                if (err != 0) return err;
                if (artwork) {
                    if (ft)
                        ids.push(Value(static_cast<uint64_t>(*artwork)));
                    else if (Acp2Platform::GetInstance().ACPLoggingEnabled())
                        Acp2Log(kCategory, kTag,
                                "%s:%d ERROR: No FileTransfer session! Ignore MediaItemArtworkFileTransferIdentifier\n",
                                __func__, __LINE__);
                }
                interest.set("ItemProperty", ids);
                break;
            }
            case 1:
                err = forEachParam(group->getParamArray(), [&](Acp2Param &child) -> int {
                    const uint16_t id = child.getGrpParamID();
                    int e = 0;
                    if (id == 17) {
                        if (!ft || ftVersion <= 1) return 0;
                        const uint32_t size = child.getParamDataAsU32(&e);
                        if (e != 0) return kAcp2ENODATA;
                        interest.set("PlaybackQContentInfoSize", Value(static_cast<uint64_t>(size)));
                        ids.push(Value(static_cast<uint64_t>(id)));
                        return 0;
                    }
                    if (id == 15 && !ft) return 0;
                    child.getParamDataAsNone(&e);
                    if (e != 0) return kAcp2ENODATA;
                    ids.push(Value(static_cast<uint64_t>(id)));
                    return 0;
                });
                if (err != 0) return err;
                interest.set("PlaybackInfo", ids);
                break;
            case 2:
                err = forEachParam(group->getParamArray(), [&](Acp2Param &child) -> int {
                    int e = 0;
                    child.getParamDataAsNone(&e);
                    if (e != 0) return kAcp2ENODATA;
                    ids.push(Value(static_cast<uint64_t>(child.getGrpParamID())));
                    return 0;
                });
                if (err != 0) return err;
                interest.set("PlaybackQContentInfo", ids);
                break;
            default: break;
        }
        return 0;
    });
    if (result != 0) return result;
    feature->startSendingNowPlayingInfomationUpdates(interest);
    return 0;
}

int msgStopNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    debug("%s: StopNowPlayingInformation Message, pMsg:%hhx, msgID:%04X, msgLen:%04X\n", __func__, 0,
          message->getMsgID(), message->getMsgLen());
    feature->stopSendingNowPlayingInfomationUpdates();
    return 0;
}

int msgSetNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    debug("%s: SetNowPlayingInformation Message, pMsg:%hhx, msgID:%04X, msgLen:%04X\n", __func__, 0,
          message->getMsgID(), message->getMsgLen());
    Value values = Value::dictionary();
    const int result = forEachParam(message->getParamArray(), [&](Acp2Param &p) -> int {
        static const char *const kKeys[] = {"SetPlaybackInfoElapsed", "SetPlaybackInfoTrackIndex",
                                            "SetPlaybackInfoPBQContentStartIndex"};
        const uint16_t id = p.getGrpParamID();
        if (id > 2) return 0;
        int err = 0;
        const uint32_t v = p.getParamDataAsU32(&err);
        if (err != 0) return kAcp2ENODATA;
        values.set(kKeys[id], Value(static_cast<uint64_t>(v)));
        return 0;
    });
    if (result != 0) return result;
    if (Acp2Platform::GetInstance().ACPLoggingEnabled())
        Acp2Log(kCategory, kTag, "%s:%d setNowPlayingInfomation paramDict=%@", __func__, __LINE__, values);
    if (!values.empty()) feature->setNowPlayingInfomation(values);
    return 0;
}

}  // namespace accessory
