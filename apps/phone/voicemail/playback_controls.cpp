/*
 * Plays one voicemail on a page with a header, a scrubber, jump controls and, in the app, a row of
 * buttons. Init loads the recording into a player before the view exists, so the playing code
 * checks for the subviews and viewDidLoad catches up on what was loaded earlier. Taps go to
 * _startPlaying and _pausePlaying, which keep the glyph, the jump controls, the audio session and
 * the player in step. While it plays, a periodic observer on the player drives _tick, which moves
 * the scrubber and marks the message read. Notification, timer and animation blocks hold the
 * controller weakly, so none of them keeps it alive.
 */
#include "apps/phone/voicemail/playback_controls.h"

#include <cmath>
#include <filesystem>
#include <mutex>

#include "apps/phone/calls/general_log.h"
#include "platform/bundle/bundle.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/phoneui/perf_testing.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/phoneui/tph_call.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::phoneui::TPHDeviceSizeDouble;
using platform::phoneui::TPHTheme;
using platform::runtime::cast;
using platform::runtime::sendSuper;
using platform::telephony::kVoicemailFlagRead;
namespace media = platform::medialib;

namespace {

constexpr const char *kClass = "TPHVoicemailPlaybackControlsViewController";
constexpr double kJump = 5;

// Builds the prefix of the log lines, for example "-[TPHVoicemailPlaybackControlsViewController
// _startPlaying]".
std::string method(const char *name) { return std::string("-[") + kClass + " " + name + "]"; }

CGFloat pick(CGFloat compact, CGFloat larger) { return TPHDeviceScreenSizeIsCompact() ? compact : larger; }

// The mutex guards path, which is written by the setter below and read on each string lookup.
struct StringsBundle {
    std::mutex mutex;
    std::string path;
};
// Made on first use and not freed, so a lookup late in process exit still finds it.
StringsBundle &stringsBundle() {
    static StringsBundle *b = new StringsBundle;
    return *b;
}

// Copies the path under the lock and opens the bundle after letting go of it, so bundle work does
// not hold up the setter. An empty path means the main bundle; if no bundle opens, the result is
// an empty string.
std::string localized(const std::string &key) {
    std::string path;
    {
        StringsBundle &b = stringsBundle();
        std::lock_guard lock(b.mutex);
        path = b.path;
    }
    auto bundle = platform::bundle::Bundle::bundleWithPath(path.empty() ? mainBundlePath() : path);
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

}  // namespace

// Affects strings looked up from now on; titles already set on a page keep their text. Passing an
// empty path goes back to the main bundle.
void TPHSetVoicemailStringsBundlePath(const std::string &path) {
    StringsBundle &b = stringsBundle();
    std::lock_guard lock(b.mutex);
    b.path = path;
}

// Ties selector names to the C++ methods, so a message sent by name reaches them. The names must
// match the selectors exactly, including the colon on those that take an argument.
PLATFORM_RUNTIME_REGISTER(TPHVoicemailPlaybackControlsViewController) {
    using C = TPHVoicemailPlaybackControlsViewController;
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewDidAppear>("viewDidAppear:");
    c.method<&C::viewWillDisappear>("viewWillDisappear:");
    c.method<&C::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&C::_showHybridPlayControlsAnimated>("_showHybridPlayControlsAnimated:");
    c.method<&C::_hideHybridPlayControls>("_hideHybridPlayControls");
    c.property<&C::autoplayAfterViewAppears, &C::setAutoplayAfterViewAppears>("autoplayAfterViewAppears");
}

// The instance must be owned by a shared pointer before init runs, because init can reach
// _reloadVoicemail, which calls shared_from_this. That is why the work is not done in a
// constructor.
std::shared_ptr<TPHVoicemailPlaybackControlsViewController> TPHVoicemailPlaybackControlsViewController::create(
    const std::shared_ptr<TPHVoicemail> &voicemail, bool notification) {
    auto controller = std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(runtimeClass()->createInstance());
    controller->initWithVoiceMailShowAsNotification(voicemail, notification);
    return controller;
}

// ---- the rules ----

double TPHVoicemailPlaybackControlsViewController::_jumpBackTarget(double now) {
    // Stops at the start of the recording: from 12 seconds the target is 7, from 3 it is 0.
    return now - kJump > 0 ? now - kJump : 0;
}

// Stops at the end: in a 30 second recording, 10 goes to 15 and 28 goes to 30.
double TPHVoicemailPlaybackControlsViewController::_jumpForwardTarget(double now, double duration) {
    return now + kJump < duration ? now + kJump : duration;
}

// Picks the time in which progress moves half a unit of the scrubber's width: 30 seconds over a
// width of 300 gives 0.05. An unknown duration or a scrubber without width falls back to about
// 0.1. A duration of zero with a real width gives 0, which _initScrubberTimer turns down.
double TPHVoicemailPlaybackControlsViewController::_tickIntervalForDurationWidth(double duration, double width) {
    if (!std::isfinite(duration)) return double(0.1f);
    return width > 0 ? 0.5 * duration / width : double(0.1f);
}

// A message counts as heard past 5 seconds or past a third of its length, whichever comes first. A
// 9 second message is read after 3 seconds, a 60 second one after 5; the two limits meet at 15
// seconds.
bool TPHVoicemailPlaybackControlsViewController::_tickMarksRead(double t, double duration) {
    return t > 5 || t > duration / 3;
}

// ---- life ----

Id TPHVoicemailPlaybackControlsViewController::initWithVoiceMailShowAsNotification(
    const std::shared_ptr<TPHVoicemail> &voicemail, bool notification) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(self);
    // No token is kept for this observer. It is registered with this as its owner and goes away
    // through removeObservers in the destructor.
    platform::notify::Center::defaultCenter().addObserver(
        std::string(media::AVAudioSessionMediaServicesWereResetNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto s = weak.lock()) s->_mediaServicesWereReset();
        },
        this);
    _isNotification = notification;
    // An empty voicemail stands in for null, because _setVoicemail ignores null and the rest of
    // the class uses _voicemail without checking it.
    _setVoicemail(voicemail ? voicemail : std::make_shared<TPHVoicemail>());
    setTitle(localized("PLAYBACK_VOICEMAIL"));
    _contentInsetTop = TPHDeviceSizeDouble(27, 29) / 2;
    return self;
}

// Unloading comes first, while the player is still there to be paused and to give up its time
// observer. removeObservers then drops what was registered for this object without a token.
TPHVoicemailPlaybackControlsViewController::~TPHVoicemailPlaybackControlsViewController() {
    _unloadVoicemail();
    platform::notify::Center::defaultCenter().removeObservers(this);
}

void TPHVoicemailPlaybackControlsViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    auto self = std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    _headerView = make<TPHVoicemailPlaybackHeaderView>(TPHVoicemailPlaybackHeaderView::runtimeClass(),
                                                       "initWithIsForNotification:"_sel, _isNotification);
    _headerView->setTitle(TPHVoicemailDisplayName(*_voicemail, localized("RECENTS_UNKNOWN_CALLER")));
    // A notification gets the fixed label as its detail line, while the app shows the date of the
    // message.
    if (_isNotification) {
        _headerView->setDetail1(localized("PLAYBACK_VOICEMAIL"));
    } else {
        auto formatter = std::make_shared<QFDateFormatter>();
        formatter->setDateFormat("MMM d, y h:mm a");
        _headerView->setDetail1(formatter->stringFromDate(std::make_shared<platform::runtime::QFDate>(_voicemail->date)));
    }
    view()->addSubview(_headerView);
    _playControls = make<TPHVoicemailPlaybackScrubberView>(TPHVoicemailPlaybackScrubberView::runtimeClass(),
                                                           "initWithFrame:"_sel, CGRectZero);
    if (_voicemail->duration > 0)
        _playControls->playTime()->setText(TPHTheme::formattedStringForSeconds(_voicemail->duration));
    // When init loaded the recording there was no scrubber yet to take the duration, so it is
    // handed over here. A recording loaded after this point passes it on in _reloadVoicemail.
    if (_playerItem && _playerItem->status() == media::AVPlayerStatusReadyToPlay)
        _playControls->_setDuration(double(_voicemail->duration));
    // Delegates are passed weakly since the controller holds these views; strong references would
    // form a cycle and keep both alive.
    _playControls->setDelegate(std::weak_ptr<TPHVoicemailPlaybackScrubberViewDelegate>(self));
    view()->addSubview(_playControls);
    _jumpControls = make<TPHVoicemailPlaybackJumpView>(TPHVoicemailPlaybackJumpView::runtimeClass(),
                                                       "initWithFrame:"_sel, CGRectZero);
    _jumpControls->setDelegate(std::weak_ptr<TPHVoicemailPlaybackJumpViewDelegate>(self));
    // The jump controls are in the view from the start but transparent. Showing them is then a
    // change of alpha and layout that can be animated.
    _jumpControls->setAlpha(0);
    view()->addSubview(_jumpControls);
    // In a notification _buttonsView stays null, which the layout code checks for.
    if (!_isNotification) {
        _buttonsView = make<TPHVoicemailPlaybackBottomButtonsView>(TPHVoicemailPlaybackBottomButtonsView::runtimeClass(),
                                                                   "initWithFrame:"_sel, CGRectZero);
        _buttonsView->setDelegate(std::weak_ptr<TPHVoicemailPlaybackBottomButtonsViewDelegate>(self));
        view()->addSubview(_buttonsView);
    }
    view()->setNeedsLayout();
}

// The page, top to bottom: the header under the inset, the scrubber, and
// while it plays the jump pill below it; then the buttons in the app.
void TPHVoicemailPlaybackControlsViewController::viewDidLayoutSubviews() {
    // Layout can come before viewDidLoad has made the subviews. The header is made together with
    // the scrubber and jump controls, so this one check covers them all.
    if (!_headerView) return;
    const CGRect b = view()->bounds();
    const CGFloat header = _headerView->height();
    // In the app the header moves up to the top edge while the hybrid controls show. In a
    // notification it keeps its inset, since it fades out there instead.
    const CGFloat top = CGFloat(_showingHybridControls && !_isNotification ? 0 : _contentInsetTop);
    _headerView->setFrame(CGRectMake(0, top, b.size.width, header));
    const CGFloat scrubberY = top + header + pick(12.5f, 17);
    _playControls->setFrame(CGRectMake(6, scrubberY, b.size.width - 12, TPHVoicemailPlaybackScrubberView::height()));
    // The extra room around the jump controls exists while they are showing: 51.5 or 59 less their
    // own height, half of it above them. On the larger screen, controls 39 high would leave 20 and
    // sit 10 below the scrubber.
    const CGFloat jumpGap = _showingHybridControls ? pick(51.5f, 59) - TPHVoicemailPlaybackJumpView::height() : 0;
    // The lower bound of zero keeps the jump controls from sliding over the scrubber if they are
    // taller than the room set aside.
    const CGFloat jumpY = scrubberY + TPHVoicemailPlaybackScrubberView::height() + std::max<CGFloat>(0, jumpGap / 2);
    _jumpControls->setFrame(CGRectMake(6, jumpY, b.size.width - 12, TPHVoicemailPlaybackJumpView::height()));
    if (_buttonsView)
        _buttonsView->setFrame(CGRectMake(6, jumpY + TPHVoicemailPlaybackJumpView::height() + pick(13.5f, 17.5f),
                                          b.size.width - 12, TPHVoicemailPlaybackBottomButtonsView::_buttonSize()));
}

// Reads the frames of the last layout, so a caller needs the layout to be up to date; the show and
// hide code lays out before it tells the delegate. Measures down to the jump controls while they
// show, otherwise to the scrubber, and leaves out the buttons. Returns 0 before the view has
// loaded.
CGFloat TPHVoicemailPlaybackControlsViewController::preferredHeight() const {
    if (!_playControls) return 0;
    const CGRect last = _showingHybridControls ? _jumpControls->frame() : _playControls->frame();
    return last.origin.y + last.size.height + pick(10, 12);
}

void TPHVoicemailPlaybackControlsViewController::setContentInsetTop(double inset) {
    _contentInsetTop = inset;
    // In UIKit, view() loads the view if there is none, so the check keeps a change of inset from
    // doing that. The stored value is used by the first layout.
    if (isViewLoaded()) view()->setNeedsLayout();
}

void TPHVoicemailPlaybackControlsViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    if (_autoplayAfterViewAppears) {
        // Shown without animation first, so the page appears with the controls in place. The
        // animated call inside _startPlaying then finds them showing and does nothing.
        _showHybridPlayControlsAnimated(false);
        _startPlaying();
    }
}

void TPHVoicemailPlaybackControlsViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    // This name is the deltaKey of the ready-to-play time point in _reloadVoicemail, so the two
    // strings must stay the same.
    platform::phoneui::TPHPerformanceTestTimePoint("voicemailPlaybackControlsLoadView");
}

void TPHVoicemailPlaybackControlsViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    platform::phoneui::TPHPerformanceTestTimePoint("voicemailPlaybackControlsViewDidAppear");
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    // A token of 0 means not registered. The check keeps a second appearance without a
    // disappearance in between from adding another observer.
    if (!resignObserver_)
        resignObserver_ = platform::notify::Center::defaultCenter().addObserver(
            std::string(UIApplicationWillResignActiveNotification), nullptr, nullptr,
            [weak](const platform::notify::Notification &) {
                if (auto s = weak.lock()) s->_applicationWillResignActive();
            },
            this);
}

void TPHVoicemailPlaybackControlsViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    _pausePlaying();
    if (resignObserver_) platform::notify::Center::defaultCenter().removeObserver(resignObserver_);
    // Cleared so that the next viewDidAppear registers again.
    resignObserver_ = 0;
}

// ---- the recording ----

void TPHVoicemailPlaybackControlsViewController::_setVoicemail(const std::shared_ptr<TPHVoicemail> &voicemail) {
    tph_general_log().notice("%s: %s", method("_setVoicemail:"), voicemail ? voicemail->description() : "(null)");
    // Compares pointers, not contents: setting the same object again leaves a running playback
    // alone, while another object with equal fields reloads.
    if (!voicemail || voicemail == _voicemail) return;
    _voicemail = voicemail;
    _reloadVoicemail();
}

void TPHVoicemailPlaybackControlsViewController::_reloadVoicemail() {
    tph_general_log().notice("%s", method("_reloadVoicemail"));
    // The old player must give up its observers before the members that hold it and their tokens
    // are overwritten below.
    _unloadVoicemail();
    const std::string path = _voicemail->dataPath.empty() ? std::string() : platform::paths::resolve(_voicemail->dataPath);
    std::error_code ec;
    // The error code form reports a path that cannot be read as not a file instead of throwing.
    // Returning here leaves both player and item null, which _startPlaying takes as nothing to
    // play.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        tph_general_log().notice("Voicemail body has not arrived in time.");
        return;
    }
    auto asset = media::AVAsset::assetWithURL(path);
    _playerItem = media::AVPlayerItem::playerItemWithAsset(media::AVMutableComposition::compositionWithAsset(asset));
    _player = media::AVPlayer::playerWithPlayerItem(_playerItem);
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    // Limited to this item, so the end of some other player's recording does not reset this page.
    itemObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(media::AVPlayerItemDidPlayToEndTimeNotification), _playerItem.get(), nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto s = weak.lock()) s->_playerItemDidReachEnd();
        },
        this);
    interruptionObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(platform::phoneui::TPHAudioInterruptionControllerInterruptionStatusWillChangeNotification), nullptr,
        nullptr,
        [weak](const platform::notify::Notification &n) {
            if (auto s = weak.lock()) s->_audioSessionWillInterrupt(n.userInfo);
        },
        this);
    // The item's status is known at once here: a damaged recording fails it.
    if (_playerItem->status() == media::AVPlayerStatusReadyToPlay) {
        // Covers a recording loaded while the view is already up; before that, viewDidLoad does
        // the same.
        if (_playControls) _playControls->_setDuration(double(_voicemail->duration));
        platform::phoneui::TPHPerformanceTestTimePoint("voicemailPlaybackControlsViewAVPlayerItemStatusReadyToPlay",
                                                       {{"deltaKey", platform::Value("voicemailPlaybackControlsLoadView")}});
    } else {
        // The player and item are kept even so; _startPlaying checks the status and refuses to
        // start.
        tph_general_log().notice("%s: the recording does not play", method("_reloadVoicemail"));
    }
}

// The item tells whether anything is loaded, so calling this twice or before the first load does
// nothing. _player is used without a check because _reloadVoicemail sets the two together.
void TPHVoicemailPlaybackControlsViewController::_unloadVoicemail() {
    if (!_playerItem) return;
    if (_isPlaying()) _player->pause();
    // The time observer belongs to the player and has to be taken off before the player is
    // released.
    if (_mTimeObserver) _player->removeTimeObserver(*_mTimeObserver);
    _mTimeObserver.reset();
    // Goes through pointers to the members so that each token is set back to 0 as well as removed.
    for (uint64_t *token : {&itemObserver_, &interruptionObserver_})
        if (*token) {
            platform::notify::Center::defaultCenter().removeObserver(*token);
            *token = 0;
        }
    _player.reset();
    _playerItem.reset();
}

// ---- playing ----

bool TPHVoicemailPlaybackControlsViewController::_isPlaying() const { return _player && _player->rate() != 0; }

void TPHVoicemailPlaybackControlsViewController::_startPlaying() {
    // Without a recording that plays there is nothing to start: the glyph
    // stays and the audio session is left alone.
    if (!_player || _playerItem->status() != media::AVPlayerStatusReadyToPlay) {
        tph_general_log().notice("%s: no recording to play", method("_startPlaying"));
        return;
    }
    // Set when the recording ran to its end. Without the seek, playing again would begin at the
    // end.
    if (_seekToZeroBeforePlay) {
        _player->seekToTimeCompletionHandler(media::CMTime::withSeconds(0));
        _seekToZeroBeforePlay = false;
    }
    // Made at the first start, when the scrubber can have a width to derive the interval from. It
    // is kept across pauses and removed when the recording is unloaded.
    if (!_mTimeObserver) _initScrubberTimer();
    if (_playControls) _playControls->_setPlaying(true);
    _showHybridPlayControlsAnimated(true);
    // The session gets its category and is made active before any sound is produced.
    _startInterruption();
    _player->play();
}

// Works without a player too, so viewWillDisappear can call it whatever was loaded. The player is
// paused before the session is given up, because deactivating a session with audio still running
// can fail.
void TPHVoicemailPlaybackControlsViewController::_pausePlaying() {
    if (_playControls) _playControls->_setPlaying(false);
    _hideHybridPlayControls();
    if (_player) _player->pause();
    _endInterruption();
}

// Failures are logged and playback goes on. A refused category does not stop the attempt to
// activate, and _audioSessionIsActive records how that attempt ended.
void TPHVoicemailPlaybackControlsViewController::_startInterruption() {
    auto &session = media::AVAudioSession::sharedInstance();
    if (!session.setCategory(media::AVAudioSessionCategoryVoicemail))
        tph_general_log().notice("%s - FAILURE to set category on audio session", method("_startInterruption"));
    _audioSessionIsActive = session.setActiveWithOptions(true, 0);
    if (!_audioSessionIsActive)
        tph_general_log().notice("%s - FAILURE to set audio session active", method("_startInterruption"));
}

void TPHVoicemailPlaybackControlsViewController::_endInterruption() {
    // Gives back just what _startInterruption took, so pausing a page that was not playing does
    // not disturb the shared session.
    if (!_audioSessionIsActive) return;
    // The option lets other apps know that they may resume audio interrupted by this one.
    const bool ok = media::AVAudioSession::sharedInstance().setActiveWithOptions(
        false, media::AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation);
    // If the session refuses, the flag stays true and the next call tries again.
    _audioSessionIsActive = !ok;
    if (!ok) tph_general_log().notice("%s - FAILURE to set audio session inactive", method("_endInterruption"));
}

void TPHVoicemailPlaybackControlsViewController::_initScrubberTimer() {
    if (!_playerItem || !_playerItem->duration().isValid()) {
        tph_general_log().notice("%s ERROR: CMTIME_IS_INVALID(playerDuration)", method("_initScrubberTimer"));
        return;
    }
    const double d = _playerItem->duration().seconds();
    // A width of zero, without a scrubber or before layout, leads to the fixed fallback interval.
    const double width = _playControls ? _playControls->bounds().size.width : 0;
    const double interval = _tickIntervalForDurationWidth(d, width);
    // Catches a recording of zero length, whose interval comes out as 0. It then plays without a
    // timer, and _playerItemDidReachEnd still marks it read.
    if (!std::isfinite(interval) || interval <= 0) {
        tph_general_log().notice("%s ERROR: !isfinite(interval)", method("_initScrubberTimer"));
        return;
    }
    tph_general_log().notice("%s duration:%f, interval:%f", method("_initScrubberTimer"), d, interval);
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    // The duration is captured by value, so each tick judges progress against the length the
    // interval was derived from.
    _mTimeObserver = _player->addPeriodicTimeObserverForIntervalQueueUsingBlock(
        media::CMTime::withSeconds(interval), [weak, d](media::CMTime time) {
            if (auto s = weak.lock()) s->_tick(time.seconds(), d);
        });
}

void TPHVoicemailPlaybackControlsViewController::_tick(double t, double duration) {
    if (_playControls) _playControls->_setProgress(t);
    // Ticks come many times in a playback; the flag test keeps the message from being marked again
    // on each one.
    if ((_voicemail->flags & kVoicemailFlagRead) == 0 && _tickMarksRead(t, duration)) _markVoicemailAsRead();
}

void TPHVoicemailPlaybackControlsViewController::_markVoicemailAsRead() {
    tph_general_log().notice("%s: %s", method("_markVoicemailAsRead"), _voicemail->description());
    TPHVoicemailDbProxy::sharedInstance()->markAsRead(*_voicemail);
    // The page's own copy is updated too, since _tick and _playerItemDidReachEnd look at this flag
    // to decide whether to mark.
    _voicemail->flags |= kVoicemailFlagRead;
}

void TPHVoicemailPlaybackControlsViewController::_playerItemDidReachEnd() {
    _seekToZeroBeforePlay = true;
    if (_playControls) {
        // The last tick can fall short of the end, so the scrubber is moved to its full length
        // here.
        _playControls->_setProgress(_playControls->duration());
        _playControls->_setPlaying(false);
    }
    _endInterruption();
    _hideHybridPlayControls();
    // Covers a recording that ended before a tick passed the limit, or that had no timer.
    if ((_voicemail->flags & kVoicemailFlagRead) == 0) _markVoicemailAsRead();
}

void TPHVoicemailPlaybackControlsViewController::_applicationWillResignActive() {
    // Without the check, a paused page would go through the whole pause sequence again.
    if (_isPlaying()) _pausePlaying();
}

void TPHVoicemailPlaybackControlsViewController::_audioSessionWillInterrupt(const platform::Value &userInfo) {
    const platform::Value *begins = userInfo.get(platform::phoneui::TPHAudioInterruptionControllerWillInterruptKey);
    // A missing key or a false value is ignored. Playback is paused when an interruption begins
    // and is not resumed here when it ends.
    if (begins && begins->boolValue() && _isPlaying()) _pausePlaying();
}

void TPHVoicemailPlaybackControlsViewController::_mediaServicesWereReset() {
    tph_general_log().notice("%s", method("_mediaServicesWereReset:"));
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    // The rebuild touches views and the player, so it is moved to the main queue. The controller
    // may be gone by the time the block runs, hence the second weak lock.
    platform::phoneui::tph_ensure_on_main_queue([weak] {
        auto s = weak.lock();
        if (!s) return;
        // A reset loses the session's setup, so a session that was active is configured again
        // before the player is rebuilt.
        if (s->_audioSessionIsActive) s->_startInterruption();
        s->_reloadVoicemail();
    });
}

// ---- the hybrid controls ----

void TPHVoicemailPlaybackControlsViewController::_sizeChanged(bool scrollToContent) {
    if (auto d = _delegate.lock()) d->voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(*this, scrollToContent);
}

void TPHVoicemailPlaybackControlsViewController::_showHybridPlayControlsAnimated(bool animated) {
    // Before the view has loaded there are no subviews to change, so the flag stays false as well.
    if (_showingHybridControls || !isViewLoaded()) return;
    // Set before the change runs, because the layout inside it reads the flag. It also makes a
    // second call during the animation return at once.
    _showingHybridControls = true;
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    auto change = [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->_jumpControls->setAlpha(1);
        // The header fades out in a notification; in the app its title moves to the controller's
        // title instead.
        if (s->_isNotification)
            s->_headerView->setAlpha(0);
        else
            s->setTitle(s->_headerView->title());
        s->view()->setNeedsLayout();
        // Laying out inside the block lets the new frames animate, and it brings them up to date
        // before the delegate is told and may ask for preferredHeight.
        s->view()->layoutIfNeeded();
        s->_sizeChanged(true);
    };
    if (animated)
        UIView::animateWithDurationAnimations(0.91, change);
    else
        change();
}

void TPHVoicemailPlaybackControlsViewController::_hideHybridPlayControls() {
    if (!_showingHybridControls || !isViewLoaded()) return;
    // Cleared before the animation, so the layout inside it computes the resting positions.
    _showingHybridControls = false;
    std::weak_ptr<TPHVoicemailPlaybackControlsViewController> weak =
        std::static_pointer_cast<TPHVoicemailPlaybackControlsViewController>(shared_from_this());
    UIView::animateWithDurationAnimations(0.91, [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->_jumpControls->setAlpha(0);
        if (s->_isNotification)
            s->_headerView->setAlpha(1);
        else
            s->setTitle(localized("PLAYBACK_VOICEMAIL"));
        s->view()->setNeedsLayout();
        s->view()->layoutIfNeeded();
        s->_sizeChanged(true);
    });
}

// ---- taps ----

void TPHVoicemailPlaybackControlsViewController::voicemailPlaybackScrubberViewReceivedTapOnScrubber(
    TPHVoicemailPlaybackScrubberView &) {
    if (_isPlaying())
        _pausePlaying();
    else
        _startPlaying();
}

void TPHVoicemailPlaybackControlsViewController::voicemailPlaybackJumpViewReceivedTapBackwards(
    TPHVoicemailPlaybackJumpView &) {
    if (!_player) return;
    _player->seekToTimeCompletionHandler(media::CMTime::withSeconds(_jumpBackTarget(_player->currentTime().seconds())));
    // After the end of a 30 second recording a jump back goes to 25. If the flag stayed set,
    // _startPlaying would seek to 0 and undo the jump.
    _seekToZeroBeforePlay = false;
    if (!_isPlaying()) _startPlaying();
}

void TPHVoicemailPlaybackControlsViewController::voicemailPlaybackJumpViewReceivedTapForwards(
    TPHVoicemailPlaybackJumpView &) {
    if (!_player) return;
    // Prefers the scrubber's duration, so the jump stops where the scrubber ends, and falls back
    // to the item's own.
    const double duration = _playControls ? _playControls->duration() : _playerItem->duration().seconds();
    _player->seekToTimeCompletionHandler(
        media::CMTime::withSeconds(_jumpForwardTarget(_player->currentTime().seconds(), duration)));
    if (!_isPlaying()) _startPlaying();
}

void TPHVoicemailPlaybackControlsViewController::voicemailPlaybackBottomButtonsViewReceivedTapOnCallback(
    TPHVoicemailPlaybackBottomButtonsView &) {
    // The callback number wins over the sender; with both empty there is nothing to dial.
    const std::string number = !_voicemail->callbackNumber.empty() ? _voicemail->callbackNumber : _voicemail->sender;
    if (number.empty()) return;
    platform::telephony::TUDialRequest request;
    request.handle = {platform::telephony::TUHandle::kPhoneNumber, number};
    platform::phoneui::TPHCall::dial(request);
}

void TPHVoicemailPlaybackControlsViewController::voicemailPlaybackBottomButtonsViewReceivedTapOnDelete(
    TPHVoicemailPlaybackBottomButtonsView &) {
    TPHVoicemailDbProxy::sharedInstance()->markAsTrash(*_voicemail);
    // Leaving the page also stops playback, through viewWillDisappear. Without a navigation
    // controller the page stays where it is.
    if (auto nav = cast<UINavigationController>(navigationController())) nav->popViewControllerAnimated(true);
}

}  // namespace apps
