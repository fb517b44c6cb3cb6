/*
 * Joins four movie clips into one video, plays it on a watermarked player view and moves it
 * through intro, loop, outro and done. setupMovieAssets loads the clips and makes the player,
 * switchToPhase seeks and plays, and a periodic time observer jumps back while the loop is wanted.
 * An out-of-band key becomes a payload that magicCodeQueue_ draws on the view, with a generation
 * number to spot outdated drawings. When the player fails, a timer rebuilds everything and enters
 * the current phase again.
 */
#include "companion/setup/pairing/kw_setup_movie_controller.h"

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "platform/bundle/bundle.h"
#include "platform/kdebug/kdebug.h"
#include "platform/notify/named.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::medialib;
using namespace platform::ui;
using namespace platform::runtime::literals;
using setuplink::KWTrestloZidizAttributeController;

namespace {

const char *statusName(const std::shared_ptr<AVPlayer> &player) {
    if (!player) return "No Player!";
    switch (player->status()) {
        case AVPlayerStatusReadyToPlay: return "ReadyToPlay";
        case AVPlayerStatusFailed: return "StatusFailed";
        default: return "StatusUnknown";
    }
}

const char *itemStatusName(const std::shared_ptr<AVPlayerItem> &item) {
    if (!item) return "No Composition Item!";
    switch (item->status()) {
        case AVPlayerStatusReadyToPlay: return "ReadyToPlay";
        case AVPlayerStatusFailed: return "StatusFailed";
        default: return "StatusUnknown";
    }
}

// Gives an empty string when there is no main bundle; preparePairingAssets treats an empty path as
// a missing clip.
std::string moviePath(const std::string &name) {
    auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath());
    return bundle ? bundle->pathForResourceOfType(name, "mov") : std::string();
}

std::shared_ptr<UIImageView> resourceImageView(const std::string &name) {
    auto image = UIImage::imageNamed(name);
    return make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
}

}  // namespace

std::string KWSetupMovieController::_phaseDescription(uint32_t phase) {
    switch (phase) {
        case 0: return "KWSetupMovieControllerPhasePrePlay";
        case 1: return "KWSetupMovieControllerPhaseMagicCodeIntro";
        case 2: return "KWSetupMovieControllerPhaseMagicCodeLooping";
        case 3: return "KWSetupMovieControllerPhaseMagicCodeOutro";
        case 4: return "KWSetupMovieControllerPhaseMagicCodeOutroForMaterial";
        case 5: return "KWSetupMovieControllerPhaseMagicCodeDone";
        default: return "Unsupported Phase";
    }
}

std::shared_ptr<KWSetupMovieController> KWSetupMovieController::sharedMovieController() {
    static const auto shared = createWithAdvertisingController(KWAdvertisingController::sharedController());
    return shared;
}

std::shared_ptr<KWSetupMovieController> KWSetupMovieController::createWithAdvertisingController(
    std::shared_ptr<KWAdvertisingController> advertising) {
    std::shared_ptr<KWSetupMovieController> c(new KWSetupMovieController(std::move(advertising)));
    // start() hands out weak_from_this, so it runs after the shared_ptr exists and not in the
    // constructor.
    c->start();
    return c;
}

KWSetupMovieController::KWSetupMovieController(std::shared_ptr<KWAdvertisingController> advertising)
    : advertising_(std::move(advertising)) {}

// The end-of-item observer was added without an owner and has to be removed by its token;
// removeObservers(this) covers those that start() registered with this as owner. Player observers
// come off last, while moviePlayer_ is still alive.
KWSetupMovieController::~KWSetupMovieController() {
    if (endToken_) notify::Center::defaultCenter().removeObserver(endToken_);
    notify::Center::defaultCenter().removeObservers(this);
    if (videoReloadTimer_) videoReloadTimer_->invalidate();
    if (magicCodeDebugTimer_) magicCodeDebugTimer_->invalidate();
    if (statsToken_ != -1) notify::cancel(statsToken_);
    observeItemIssues(false);
    _stopObserving();
}

void KWSetupMovieController::start() {
    playerView_ = make<KWWatermarkedPlayerLayerView>(KWWatermarkedPlayerLayerView::runtimeClass(), "initWithFrame:"_sel,
                                                     UIScreen::mainScreen()->bounds());
    setupMovieAssets();
    // Also true when debugging without movies, where there is no player; both calls below then
    // return without adding an observer to one.
    if (assetsLoaded_) {
        _startObserving();
        _startObservingStatus();
    }
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    if (setuplink::KWIsInternalInstall()) {
        if (KWUserDefaultBool("NO_MOVIES")) playerView_->setBackgroundColor(UIColor::grayColor());
        notify::Center::defaultCenter().addObserver(
            std::string("ToggleDebugWatermark"), nullptr, nullptr,
            [weak](const notify::Notification &) {
                if (auto self = weak.lock()) self->playerView_->setDebugWatermark(!self->playerView_->debugWatermark());
            },
            this);
        notify::registerDispatch("ToggleMagicCodeStats", &statsToken_, dispatch::Queue::main(), [weak](int) {
            KWSetupLog("_toggleMagicCodeStats");
            if (auto self = weak.lock()) self->_toggleMagicCodeStats();
        });
    }
    notify::Center::defaultCenter().addObserver(
        std::string(UIApplicationWillResignActiveNotification), nullptr, nullptr,
        [weak](const notify::Notification &) {
            if (auto self = weak.lock()) self->_showOverlayIfNeeded();
        },
        this);
    cobranding_ = KWTrestloZidizAttributeController::sharedController()->hardwareBehavior();
    // Zero means no overlay at all, and 2 picks the "-quessa" image. The overlay starts
    // transparent and is shown by the outro and done phases.
    if (cobranding_ != 0) {
        auto attributes = KWTrestloZidizAttributeController::sharedController();
        overlay_ = resourceImageView(attributes->resourceStringForAttributes(cobranding_ == 2 ? "overlay-quessa" : "overlay", 4));
        overlay_->layer()->setCompositingFilter("multiplyBlendMode");
        overlay_->setAlpha(0);
        overlay_->setFrame(playerView_->bounds());
        playerView_->addSubview(overlay_);
    }
}

void KWSetupMovieController::setupMovieAssets() {
    KWSetupLog("isSuspended:%d isSuspendedEventsOnly:%d isSuspendedUnderLock:%d", 0, 0, 0);
    preparePairingAssets();
    // An empty clip list counts as loaded, since the no-movies mode leaves it empty on purpose.
    // Otherwise success depends on the composition and player being built.
    if (pairingAssets_.empty() || createPairingCompositionPlayerItem()) {
        assetsLoaded_ = true;
    } else {
        // No player: a rebuild later may find the movies readable.
        assetsLoaded_ = true;
        // This sets assetsLoaded_ back to false, so reloadMovieAssetsIfNeeded will try again, and
        // it schedules a rebuild unless the loop clip isn't in the bundle.
        movedToFailedStateExtended(false);
    }
}

void KWSetupMovieController::preparePairingAssets() {
    pairingAssets_.clear();
    loopNotShipped_ = false;
    auto attributes = KWTrestloZidizAttributeController::sharedController();
    // The order matters: createPairingCompositionPlayerItem relies on index 1 being the loop, and
    // 2 and 3 the two outros. The last name is looked up with 6 for edition 3 and with 5 for the
    // others.
    std::vector<std::string> names = {attributes->resourceStringForAttributes("Intro", 4),
                                      attributes->resourceStringForAttributes("Loop", 4),
                                      attributes->resourceStringForAttributes("Outro1", 4),
                                      attributes->resourceStringForAttributes("Outro2", attributes->edition() == 3 ? 6 : 5)};
    if (setuplink::KWIsInternalInstall()) {
        if (KWUserDefaultBool("NO_MOVIES")) {
            KWSetupLog("Debug: No Movie Mode");
            return;
        }
        if (KWUserDefaultBool("LOW_BIT_MOVIES"))
            names = {"Intro-LowBitRate", "Loop-LowBitRate", "Outro-LowBitRate", "Outro2-LowBitRate"};
    }
    const char *labels[] = {"Intro Movie: %@ / %@ / %@", "Loop Movie: %@ / %@ / %@", "Generic Outro Movie: %@ / %@ / %@",
                            "Per Material Movie: %@ / %@ / %@"};
    std::vector<std::shared_ptr<AVAsset>> assets;
    bool missing = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = moviePath(names[i]);
        auto asset = path.empty() ? nullptr : AVAsset::assetWithURL(path);
        KWSetupLog(labels[i], names[i], path, asset ? asset->description() : std::string("(null)"));
        missing = missing || !asset;
        // Set only when the loop has no path in the bundle. A loop that has a path but gives no
        // asset leaves it false, so the timed rebuild still gets its chance.
        if (i == 1) loopNotShipped_ = path.empty();
        assets.push_back(asset);
    }
    if (missing) {
        KWSetupLog("Material (%@) was missing one or more assets!! introAsset:%@ loopAsset:%@ outroAsset:%@ outroTwoAsset:%@",
                   std::to_string(attributes->material()), assets[0] ? "yes" : "(null)", assets[1] ? "yes" : "(null)",
                   assets[2] ? "yes" : "(null)", assets[3] ? "yes" : "(null)");
        // With any clip missing, the loop fills all four places, so the sections and their times
        // still exist. If the loop itself is missing, all four are null and the composition is
        // refused.
        assets.assign(4, assets[1]);
    }
    pairingAssets_ = assets;
}

bool KWSetupMovieController::createPairingCompositionPlayerItem() {
    if (pairingAssets_.size() != 4 || !pairingAssets_[1]) return false;
    auto composition = AVMutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(AVMediaTypeVideo);
    // cursor is the running end of the composition in seconds. With an intro of 4 s, a loop of 2 s
    // and a first outro of 3 s, the six loop copies fill 4 to 16, so loopStartTime_ is 4,
    // loopEndTime_ is 15.9 and totalTime_ is 19, where the fourth clip begins.
    double cursor = 0;
    for (size_t i = 0; i < pairingAssets_.size(); ++i) {
        const auto &asset = pairingAssets_[i];
        const CMTime duration = asset->duration();
        auto tracks = asset->tracksWithMediaType(AVMediaTypeVideo);
        if (i == 1) loopStartTime_ = CMTime::withSeconds(cursor);
        // The 0.1 s margin spans two ticks of the 0.05 s time observer, so the jump back can start
        // before the outro's first frame.
        if (i == 2) loopEndTime_ = CMTime::withSeconds(cursor - 0.1, 1000000000);
        if (i == 3) totalTime_ = CMTime::withSeconds(cursor);
        for (int copy = 0; copy < (i == 1 ? 6 : 1); ++copy) {
            Error error;
            // One clip that can't be inserted gives up the whole composition, before a new item or
            // player is stored.
            if (!track->insertTimeRangeOfTrackAtTimeError({CMTime::withSeconds(0), duration},
                                                          tracks.empty() ? nullptr : tracks.front(),
                                                          CMTime::withSeconds(cursor), &error)) {
                KWSetupLog("Composition insertion failed: %@", error.description());
                return false;
            }
            cursor += duration.seconds();
        }
    }
    composedPlayerItem_ = AVPlayerItem::playerItemWithAsset(composition);
    moviePlayer_ = AVPlayer::playerWithPlayerItem(composedPlayerItem_);
    moviePlayer_->setAutomaticallyWaitsToMinimizeStalling(false);
    moviePlayer_->setPreventsDisplaySleepDuringVideoPlayback(false);
    playerView_->attachToPlayer(moviePlayer_);
    // The list is moved out before the blocks run, so a block that registers another doesn't
    // change the vector being walked. moviePlayer_ is already set here, so such a block runs at
    // once.
    auto blocks = std::move(blocksWaitingForLoadCompletion_);
    blocksWaitingForLoadCompletion_.clear();
    for (auto &b : blocks) b();
    hasCompletedLoadingMovies_ = true;
    return true;
}

void KWSetupMovieController::_setupTimeObservation() {
    // One observer at a time: a second would react to the same ticks. play() can therefore call
    // this freely.
    if (timeObserver_ || !moviePlayer_) return;
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    timeObserver_ = moviePlayer_->addPeriodicTimeObserverForIntervalQueueUsingBlock(CMTime::withSeconds(0.05), [weak](CMTime now) {
        auto self = weak.lock();
        // Acts only once the time is past loopEndTime_: with 15.9, a tick at 15.90 is ignored and
        // one at 15.95 jumps back. seekingToLoopPoint_ keeps ticks that arrive during the seek
        // from starting another.
        if (!self || !self->moviePlayer_ || self->seekingToLoopPoint_ || !(self->loopEndTime_ < now)) return;
        KWSetupLog("Loop (Time: %@) (Loop Back Time: %@) (Start Loop Time: %@)", now.description(),
                   self->loopEndTime_.description(), self->loopStartTime_.description());
        self->seekingToLoopPoint_ = true;
        self->moviePlayer_->pause();
        self->moviePlayer_->seekToTimeCompletionHandler(self->loopStartTime_, [weak](bool finished) {
            auto again = weak.lock();
            if (!again) return;
            // Playback resumes only after a completed seek. A cancelled one leaves the player to
            // whoever cancelled it, such as a phase change with its own seek. The flag is cleared
            // in both cases, or looping would stop.
            if (finished) {
                KWSetupLog("Did Loop");
                if (again->moviePlayer_) again->moviePlayer_->play();
            } else {
                KWSetupLog("Cancelled Loop");
            }
            again->seekingToLoopPoint_ = false;
        });
    });
}

void KWSetupMovieController::_removeTimeObservation() {
    // An observer has to be removed from the player it was added to, so this must run before
    // moviePlayer_ is replaced or reset. Without a player, only the stored id is cleared.
    if (timeObserver_ && moviePlayer_) moviePlayer_->removeTimeObserver(timeObserver_);
    timeObserver_ = 0;
}

void KWSetupMovieController::_startObserving() {
    observingAttributes_ = true;
    _setupTimeObservation();
}

void KWSetupMovieController::_startObservingStatus() {
    if (!moviePlayer_ || observingStatus_) return;
    observingStatus_ = true;
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    statusObserver_ = moviePlayer_->addStatusObserver([weak](AVPlayerStatus status) {
        auto self = weak.lock();
        if (!self) return;
        KWSetupLog("Player Status Change Observed to (%@)", statusName(self->moviePlayer_));
        // A failure seen during observation waits 10 s before the rebuild; one found by the
        // readiness check waits 3 s.
        if (status == AVPlayerStatusFailed) self->movedToFailedStateExtended(true);
    });
}

void KWSetupMovieController::_stopObserving() {
    if (observingAttributes_) _removeTimeObservation();
    observingAttributes_ = false;
    if (observingStatus_ && moviePlayer_) moviePlayer_->removeStatusObserver(statusObserver_);
    observingStatus_ = false;
}

bool KWSetupMovieController::_isMoviePlayerStatusReady() {
    // No player (its movies could not be put together) is not ready either.
    const bool noPlayer = !moviePlayer_ && !pairingAssets_.empty();
    // In the pre-play phase, having no player isn't a failure. In later phases it is one if clips
    // were loaded, but not in the no-movies mode, where the clip list is empty. An unknown status
    // counts as ready, and true doesn't promise a player, so callers test moviePlayer_ as well.
    const bool failed = (moviePlayer_ || phase_ != 0) &&
                        (noPlayer || (moviePlayer_ && moviePlayer_->status() == AVPlayerStatusFailed) ||
                         (composedPlayerItem_ && composedPlayerItem_->status() == AVPlayerStatusFailed));
    KWSetupLog("Player Status was (%@)", statusName(moviePlayer_));
    KWSetupLog("Composition Status was (%@)", itemStatusName(composedPlayerItem_));
    if (failed) {
        KWSetupLog("WE WERE NOT READY TO PLAY!!!");
        movedToFailedStateExtended(false);
        return false;
    }
    return true;
}

void KWSetupMovieController::movedToFailedStateExtended(bool extended) {
    KWSetupLog("movedToFailedState");
    // Cleared before the early returns, so reloadMovieAssetsIfNeeded can retry even when no timer
    // is started here.
    assetsLoaded_ = false;
    if (videoReloadTimer_) return;  // one rebuild at a time
    // Movies the bundle does not have stay missing: a rebuild every few
    // seconds would only say so again, for as long as the app runs.
    if (loopNotShipped_) return;
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    videoReloadTimer_ = dispatch::RunLoop::main().addTimer(std::chrono::seconds(extended ? 10 : 3), std::nullopt, [weak] {
        if (auto self = weak.lock()) self->_rebuildVideoInfrastructure();
    });
}

void KWSetupMovieController::_rebuildVideoInfrastructure() {
    KWSetupLog("Rebuild Video Infrastructure");
    // The timer is dropped first, because movedToFailedStateExtended starts no new one while it is
    // set, and a rebuild that fails again needs another. Observers then come off while the old
    // player still exists, and only after that are player and item released.
    if (videoReloadTimer_) videoReloadTimer_->invalidate();
    videoReloadTimer_.reset();
    _stopObserving();
    observeItemIssues(false);
    moviePlayer_.reset();
    composedPlayerItem_.reset();
    hasCompletedLoadingMovies_ = false;
    setupMovieAssets();
    if (assetsLoaded_ && moviePlayer_) {
        _startObserving();
        _startObservingStatus();
    }
    // The new player knows nothing of the phase, so it is entered again to repeat its seek and
    // play. In the intro that means starting from zero, unless playback was explicitly paused.
    switchToPhase(phase_);
}

void KWSetupMovieController::reloadMovieAssetsIfNeeded() {
    if (assetsLoaded_) {
        KWSetupLog("Skipped; Video Assets Already Loaded.");
        return;
    }
    KWSetupLog("Reloading Video Assets.");
    // Has to come before setupMovieAssets, which replaces moviePlayer_ and with it the player that
    // the observers belong to.
    _stopObserving();
    setupMovieAssets();
    if (assetsLoaded_ && moviePlayer_) {
        _startObserving();
        _startObservingStatus();
    }
}

void KWSetupMovieController::switchToPhase(uint32_t phase) {
    // Stored before the readiness check, so a phase asked for while the player is broken is the
    // one that the rebuild enters later.
    phase_ = phase;
    KWSetupLog("SetupMovieController switch to phase %@", _phaseDescription(phase));
    if (phase == KWSetupMovieControllerPhasePrePlay) {
        playingState_ = KWPlayStateUnset;
        KWSetupLog("Moved to KWPlayStateUnset");
    }
    if (!_isMoviePlayerStatusReady()) return;
    // Each phase starts without overlay or snapshot; the outro and done phases bring them back as
    // needed.
    if (overlay_) overlay_->setAlpha(0);
    if (overlaySnapshot_) overlaySnapshot_->removeFromSuperview();
    overlaySnapshot_.reset();
    switch (phase) {
        case KWSetupMovieControllerPhasePrePlay:
            if (overlay_) overlay_->setAlpha(0);
            KWSetupLog("SWITCH TO PRE-PLAY");
            break;
        case KWSetupMovieControllerPhaseMagicCodeIntro:
            kdebug::kdebug_trace(0x2BBA007C, 0, 0, 0, 0);
            // An explicit pause outlasts a switch to the intro. It ends with play() in the intro
            // or loop phase, or with a return to pre-play, which unsets the state.
            if (playingState_ == KWPlayStateExplicitPaused) {
                KWSetupLog("Tried to reload to intro but we're paused.");
                break;
            }
            KWSetupLog("Switch to intro ~ Go with preroll");
            if (moviePlayer_) {
                moviePlayer_->seekToTimeCompletionHandler(CMTime::withSeconds(0));
                // The seek to zero may cut off a loop jump, so the flag is cleared for the
                // observer to go on watching the loop end.
                seekingToLoopPoint_ = false;
                moviePlayer_->play();
            }
            playerView_->play();
            break;
        // Needs no seek: the intro runs straight into the loop copies of the same composition, and
        // the time observer does the repeating.
        case KWSetupMovieControllerPhaseMagicCodeLooping:
            KWSetupLog("SWITCH TO LOOP");
            kdebug::kdebug_trace(0x2BBA0080, 0, 0, 0, 0);
            break;
        case KWSetupMovieControllerPhaseMagicCodeOutro: {
            KWSetupLog("SWITCH TO OUTRO");
            kdebug::kdebug_trace(0x2BBA0084, 0, 0, 0, 0);
            playerView_->cleanupMagicCode();
            // Must happen before the seek below. Once playback passes loopEndTime_, the next tick
            // would otherwise send it back to the loop.
            _removeTimeObservation();
            // Waits for the end of this item so that playerItemDidReachEnd can park on the final
            // frame. endToken_ prevents a second registration when the outro is entered twice.
            if (!KWInternalDefaultBool("DisableVideoWorkaround") && composedPlayerItem_ && !endToken_) {
                std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
                endToken_ = notify::Center::defaultCenter().addObserver(
                    std::string(AVPlayerItemDidPlayToEndTimeNotification), composedPlayerItem_.get(), nullptr,
                    [weak](const notify::Notification &) {
                        if (auto self = weak.lock()) self->playerItemDidReachEnd();
                    });
            }
            if (moviePlayer_) {
                // Skips the remaining loop copies. With the loop ending at 16 s, playback goes on
                // from 15.9 and reaches the outro 0.1 s later.
                moviePlayer_->seekToTimeCompletionHandler(loopEndTime_);
                seekingToLoopPoint_ = false;
                moviePlayer_->play();
            }
            // The overlay stays hidden for 4.7 s and fades in over 1.5 s, so it is fully shown 6.2
            // s after the switch.
            if (overlay_) {
                AnimationTiming timing;
                timing.duration = 1.5;
                timing.delay = 4.7;
                auto overlay = overlay_;
                runAnimationBlock(timing, [overlay] { overlay->setAlpha(1); }, nullptr);
            }
            break;
        }
        // Nothing to start: the fourth clip follows the third in the same composition.
        case KWSetupMovieControllerPhaseMagicCodeOutroForMaterial:
            break;
        case KWSetupMovieControllerPhaseMagicCodeDone:
            KWSetupLog("SWITCH TO DONE");
            _removeTimeObservation();
            _showOverlayIfNeeded();
            if (overlay_) overlay_->setAlpha(1);
            _drivePlayheadToFinalFrame();
            break;
        default:
            break;
    }
}

void KWSetupMovieController::playerItemDidReachEnd() {
    // The observer works once and its token is cleared, so a later outro can register again.
    if (endToken_) notify::Center::defaultCenter().removeObserver(endToken_);
    endToken_ = 0;
    _drivePlayheadToFinalFrame();
}

void KWSetupMovieController::_drivePlayheadToFinalFrame() {
    if (!composedPlayerItem_ || !moviePlayer_) return;
    const CMTime duration = composedPlayerItem_->duration();
    // Returns without changing the phase while the duration isn't known.
    if (!duration.isValid()) return;
    // Stops one sixtieth of a second before the end, so a picture stays on screen: a 22 s video is
    // parked at about 21.983 s.
    moviePlayer_->seekToTimeCompletionHandler(CMTime::withSeconds(duration.seconds() - 1.0 / 60));
    moviePlayer_->pause();
    // Set directly, since switchToPhase calls this method for the done phase and would call it
    // again.
    phase_ = KWSetupMovieControllerPhaseMagicCodeDone;
}

void KWSetupMovieController::observeItemIssues(bool observe) {
    auto &center = notify::Center::defaultCenter();
    // Old tokens go first, so repeated calls with true don't log each issue twice. With false, or
    // without an item, the removal is all that happens.
    for (auto t : issueTokens_) center.removeObserver(t);
    issueTokens_.clear();
    if (!observe || !composedPlayerItem_) return;
    for (const char *name : {AVPlayerItemNewErrorLogEntryNotification, AVPlayerItemFailedToPlayToEndTimeNotification,
                             AVPlayerItemPlaybackStalledNotification, AVPlayerItemNewAccessLogEntryNotification})
        issueTokens_.push_back(center.addObserver(std::string(name), composedPlayerItem_.get(), nullptr,
                                                  [](const notify::Notification &n) { KWSetupLog("playerHitIssue %@", n.name); }));
}

void KWSetupMovieController::play() {
    KWSetupLog("SetupMovieController Play");
    if (!_isMoviePlayerStatusReady() || !moviePlayer_) return;
    observeItemIssues(true);
    // The outro phases just resume the player. The intro and loop also need the time observer and
    // the view's own playback, and they record explicit playing. In pre-play and done, nothing is
    // played.
    if (phase_ == KWSetupMovieControllerPhaseMagicCodeOutro || phase_ == KWSetupMovieControllerPhaseMagicCodeOutroForMaterial) {
        moviePlayer_->play();
    } else if (phase_ == KWSetupMovieControllerPhaseMagicCodeIntro || phase_ == KWSetupMovieControllerPhaseMagicCodeLooping) {
        _setupTimeObservation();
        moviePlayer_->play();
        playerView_->play();
        playingState_ = KWPlayStateExplicitPlaying;
        KWSetupLog("Moved to KWPlayStateExplicitPlaying");
    }
}

void KWSetupMovieController::pauseExplicitly(bool explicitly) {
    observeItemIssues(false);
    if (explicitly) {
        playingState_ = KWPlayStateExplicitPaused;
        KWSetupLog("Moved to KWPlayStateExplicitPaused");
    }
    if (moviePlayer_) moviePlayer_->pause();
    playerView_->pause();
}

// A pause counts as explicit only if play() had marked explicit playing; otherwise the state stays
// as it was. So play() in the intro and then pause() gives ExplicitPaused, and a later switch to
// the intro won't start the video.
void KWSetupMovieController::pause() { pauseExplicitly(playingState_ == KWPlayStateExplicitPlaying); }

void KWSetupMovieController::runBlockOnMainQueueWhenLoaded(std::function<void()> block) {
    // With a player, the block runs at once on the calling thread. Otherwise it waits until
    // createPairingCompositionPlayerItem has made one.
    if (moviePlayer_) {
        block();
        return;
    }
    blocksWaitingForLoadCompletion_.push_back(std::move(block));
}

// The payload stays empty for an empty key, when no name is advertised or when the pairing string
// doesn't fit. It is set in these cases too, so a code from an earlier key is taken down.
void KWSetupMovieController::oobKeyDidChange(const Bytes &key) {
    std::string payload;
    if (!key.empty()) {
        const std::string name = advertising_ ? advertising_->advertisingName() : std::string();
        if (name.empty()) {
            KWSetupLog("Device not advertising, dropping OOB key.");
        } else {
            auto attributes = KWTrestloZidizAttributeController::sharedController();
            payload = setuplink::KWTrestloMagicCodeString(key, name, attributes->material(), attributes->internalSize());
            if (payload.empty()) KWSetupLog("The pairing string does not fit the pairing code; the key is refused");
        }
    }
    setMagicCodePayload(payload);
}

std::string KWSetupMovieController::magicCodePayload() const {
    std::lock_guard lock(payloadMutex_);
    return magicCodePlayloadString_;
}

void KWSetupMovieController::setMagicCodePayload(const std::string &payload) {
    {
        std::lock_guard lock(payloadMutex_);
        magicCodePlayloadString_ = payload;
        // Counts up even if the text is the same, which makes every drawing queued earlier
        // outdated. The lock ends before the next step, which takes payloadMutex_ itself.
        ++magicCodeGeneration_;
    }
    KWSetupLog("Magic code payload changed");
    _generateMagicCodeFromPayload();
}

void KWSetupMovieController::_generateMagicCodeFromPayload() {
    std::string payload;
    uint64_t generation = 0;
    {
        std::lock_guard lock(payloadMutex_);
        payload = magicCodePlayloadString_;
        // Payload and generation are read under one lock, so the number belongs to the text that
        // will be drawn.
        generation = magicCodeGeneration_;
    }
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    if (payload.empty()) {
        dispatch::Queue::main()->async([weak] {
            if (auto self = weak.lock()) self->playerView_->cleanupMagicCode();
        });
        return;
    }
    const CGSize points = UIScreen::mainScreen()->bounds().size;
    const CGFloat scale = mainScreenScale();
    // The code is drawn in pixels: a screen of 390 by 844 points at scale 3 gives 1170 by 2532.
    const CGSize pixels{points.width * scale, points.height * scale};
    auto view = playerView_;
    auto isCurrent = [](KWSetupMovieController &self, uint64_t g) {
        std::lock_guard lock(self.payloadMutex_);
        return self.magicCodeGeneration_ == g;
    };
    magicCodeQueue_->async([weak, view, payload, pixels, generation, isCurrent] {
        {
            // The strong reference ends with this block, so a long drawing keeps only the view
            // alive and not the controller.
            auto self = weak.lock();
            if (!self) return;
            // A code drawn late for a replaced key would show that key after the new one.
            if (!isCurrent(*self, generation)) {
                KWSetupLog("Magic code payload passed over for a newer one");
                return;
            }
        }
        view->setWatermarkDataImageSize(Bytes(payload.begin(), payload.end()), pixels);
        dispatch::Queue::main()->async([weak, generation, isCurrent] {
            auto self = weak.lock();
            if (!self) return;
            if (!isCurrent(*self, generation)) {
                // Replaced while it was drawn: a newer code follows, or none is wanted and
                // this one, published after the clean-up, goes too.
                if (self->magicCodePayload().empty()) self->playerView_->cleanupMagicCode();
                return;
            }
            // The loop phase may have begun before the drawing was ready, so the view's playback
            // is started here. In other phases the code is left in place without starting it.
            if (self->phase_ == KWSetupMovieControllerPhaseMagicCodeLooping) {
                KWSetupLog("Play Magic Code post-preheat");
                self->playerView_->play();
            }
        });
    });
}

void KWSetupMovieController::_toggleMagicCodeStats() {
    // The first toggle starts a line of statistics every second, and the next one stops it.
    if (magicCodeDebugTimer_) {
        magicCodeDebugTimer_->invalidate();
        magicCodeDebugTimer_.reset();
        return;
    }
    std::weak_ptr<KWSetupMovieController> weak = weak_from_this();
    magicCodeDebugTimer_ = dispatch::RunLoop::main().addTimer(std::chrono::seconds(1), std::chrono::seconds(1), [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto player = self->moviePlayer_;
        auto item = self->composedPlayerItem_;
        KWSetupLog("Video: Time: %.2f Status: %ld Rate: %.1f", player ? player->currentTime().seconds() : 0.0,
                   player ? long(player->status()) : 0L, double(player ? player->rate() : 0));
        KWSetupLog("Composed Item: Duration: %.2f Status: %ld Size: %@", item ? item->duration().seconds() : 0.0,
                   item ? long(item->status()) : 0L, std::string("{312, 390}"));
        // The view's and the advertising controller's descriptions never hold the key or the payload.
        KWSetupLog("Magic Code: %@", self->playerView_->_debugDescription());
        if (self->advertising_) KWSetupLog("%@", self->advertising_->description());
    });
}

void KWSetupMovieController::_showOverlayIfNeeded() {
    // Adds nothing without cobranding, with a snapshot already in place, or in phases 0 to 2. When
    // the app is about to become inactive, the snapshot therefore appears only from the outro on.
    if (cobranding_ == 0 || overlaySnapshot_ || phase_ <= KWSetupMovieControllerPhaseMagicCodeLooping) return;
    auto attributes = KWTrestloZidizAttributeController::sharedController();
    overlaySnapshot_ = resourceImageView(attributes->resourceStringForAttributes(cobranding_ == 2 ? "Snapshot-quessa" : "Snapshot", 4));
    playerView_->addSubview(overlaySnapshot_);
}

}  // namespace companion
