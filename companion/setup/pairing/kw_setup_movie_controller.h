#pragma once
// The pairing movie: one timeline of an intro, six copies of a loop, an
// outro and a per-material outro (movies of the app bundle named by the
// device's attributes), played through phases: the intro, the loop that
// turns back while the phone searches (with the pairing code over it), the
// outros once the phone has locked on, and the last frame. The code's
// payload follows the out-of-band key. Main thread, except key changes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/setup/pairing/kw_advertising_controller.h"
#include "companion/setup/pairing/kw_out_of_band_key_manager.h"
#include "companion/setup/pairing/kw_watermarked_player_layer_view.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/medialib/player/av_player.h"

namespace companion {

enum KWSetupMovieControllerPhase : uint32_t {
    KWSetupMovieControllerPhasePrePlay = 0,
    KWSetupMovieControllerPhaseMagicCodeIntro = 1,
    KWSetupMovieControllerPhaseMagicCodeLooping = 2,
    KWSetupMovieControllerPhaseMagicCodeOutro = 3,
    KWSetupMovieControllerPhaseMagicCodeOutroForMaterial = 4,
    KWSetupMovieControllerPhaseMagicCodeDone = 5,
};

enum KWPlayState : uint32_t { KWPlayStateUnset = 0, KWPlayStateExplicitPlaying = 1, KWPlayStateExplicitPaused = 2 };

class KWSetupMovieController : public KWOOBKeyObserver, public std::enable_shared_from_this<KWSetupMovieController> {
  public:
    static std::shared_ptr<KWSetupMovieController> sharedMovieController();
    // One over the given advertising controller (tests); movies come from the app's main bundle.
    static std::shared_ptr<KWSetupMovieController> createWithAdvertisingController(
        std::shared_ptr<KWAdvertisingController> advertising);
    ~KWSetupMovieController() override;

    std::shared_ptr<KWWatermarkedPlayerLayerView> movieView() const { return playerView_; }
    void switchToPhase(uint32_t phase);
    void play();
    void pause();
    void pauseExplicitly(bool explicitly);
    void reloadMovieAssetsIfNeeded();
    void runBlockOnMainQueueWhenLoaded(std::function<void()> block);
    void setMagicCodePayload(const std::string &payload);
    void oobKeyDidChange(const platform::Bytes &key) override;

    uint32_t phase() const { return phase_; }
    uint32_t playingState() const { return playingState_; }
    bool assetsLoaded() const { return assetsLoaded_; }
    bool hasCompletedLoadingMovies() const { return hasCompletedLoadingMovies_; }
    bool hasVideoReloadTimer() const { return videoReloadTimer_ != nullptr; }
    std::shared_ptr<platform::medialib::AVPlayer> moviePlayer() const { return moviePlayer_; }
    std::shared_ptr<platform::medialib::AVPlayerItem> composedPlayerItem() const { return composedPlayerItem_; }
    const std::vector<std::shared_ptr<platform::medialib::AVAsset>> &pairingAssets() const { return pairingAssets_; }
    platform::medialib::CMTime loopStartTime() const { return loopStartTime_; }
    platform::medialib::CMTime loopEndTime() const { return loopEndTime_; }
    platform::medialib::CMTime totalTime() const { return totalTime_; }
    bool isObservingTime() const { return timeObserver_ != 0; }
    std::string magicCodePayload() const;

    static std::string _phaseDescription(uint32_t phase);
    bool _isMoviePlayerStatusReady();
    void movedToFailedStateExtended(bool extended);
    void _drivePlayheadToFinalFrame();
    // Internal installs: starts or stops the statistics logged every second.
    void _toggleMagicCodeStats();
    bool showsMagicCodeStats() const { return magicCodeDebugTimer_ != nullptr; }

  private:
    explicit KWSetupMovieController(std::shared_ptr<KWAdvertisingController> advertising);
    void start();
    void setupMovieAssets();
    void preparePairingAssets();
    bool createPairingCompositionPlayerItem();
    void _setupTimeObservation();
    void _removeTimeObservation();
    void _startObserving();
    void _startObservingStatus();
    void _stopObserving();
    void _rebuildVideoInfrastructure();
    void _generateMagicCodeFromPayload();
    void _showOverlayIfNeeded();
    void observeItemIssues(bool observe);
    void playerItemDidReachEnd();

    std::shared_ptr<KWAdvertisingController> advertising_;
    std::shared_ptr<KWWatermarkedPlayerLayerView> playerView_;
    std::shared_ptr<platform::medialib::AVPlayer> moviePlayer_;
    std::shared_ptr<platform::medialib::AVPlayerItem> composedPlayerItem_;
    std::vector<std::shared_ptr<platform::medialib::AVAsset>> pairingAssets_;
    platform::medialib::CMTime loopStartTime_, loopEndTime_, totalTime_;
    platform::medialib::AVPlayer::Token timeObserver_ = 0, statusObserver_ = 0;
    bool assetsLoaded_ = false, hasCompletedLoadingMovies_ = false;
    bool observingAttributes_ = false, observingStatus_ = false;
    bool seekingToLoopPoint_ = false;
    // The bundle has no loop movie: no rebuild can make a player of it.
    bool loopNotShipped_ = false;
    uint32_t phase_ = KWSetupMovieControllerPhasePrePlay, playingState_ = KWPlayStateUnset;
    std::vector<std::function<void()>> blocksWaitingForLoadCompletion_;
    std::shared_ptr<platform::dispatch::RunLoopTimer> videoReloadTimer_, magicCodeDebugTimer_;
    mutable std::mutex payloadMutex_;
    std::string magicCodePlayloadString_;
    uint64_t magicCodeGeneration_ = 0;  // one more at each payload change
    // Codes are drawn one at a time, in the order their payloads came.
    std::shared_ptr<platform::dispatch::Queue> magicCodeQueue_ =
        platform::dispatch::Queue::createSerial("KWSetupMovieController.magicCode");
    std::shared_ptr<platform::ui::UIImageView> overlay_, overlaySnapshot_;
    int64_t cobranding_ = 0;
    platform::notify::Center::Token endToken_ = 0;
    std::vector<platform::notify::Center::Token> issueTokens_;
    int statsToken_ = -1;
};

}  // namespace companion
