#pragma once
// The voicemail playback page: plays one voicemail silently on the
// platform clock with the scrubber's play and pause, 5 s jumps while it
// plays, and marks it read on the phone once past 5 s or a third of it (or
// at its end). In the app it also calls back and deletes; in a long look
// (showAsNotification) it tells its delegate when its size changes.

#include <memory>
#include <string>

#include "apps/phone/voicemail/playback_views.h"
#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/medialib/player/av_player.h"
#include "platform/ui/ui.h"

namespace apps {

class TPHVoicemailPlaybackControlsViewController;

// The bundle whose strings the voicemail views show: the main bundle's
// unless the process hosts them in a plug-in of its own, which names its
// bundle here (a folder; empty: the main bundle again).
void TPHSetVoicemailStringsBundlePath(const std::string &path);

class TPHVoicemailPlaybackControlsViewControllerDelegate {
  public:
    virtual ~TPHVoicemailPlaybackControlsViewControllerDelegate() = default;
    virtual void voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(
        TPHVoicemailPlaybackControlsViewController &controller, bool scrollToContent) = 0;
};

class TPHVoicemailPlaybackControlsViewController : public UIViewController,
                                                   public TPHVoicemailPlaybackScrubberViewDelegate,
                                                   public TPHVoicemailPlaybackJumpViewDelegate,
                                                   public TPHVoicemailPlaybackBottomButtonsViewDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailPlaybackControlsViewController, UIViewController)
    // The record is the client's, not a runtime object: the page is made
    // here rather than by a dynamic send of its initialiser.
    static std::shared_ptr<TPHVoicemailPlaybackControlsViewController> create(
        const std::shared_ptr<TPHVoicemail> &voicemail, bool notification);
    Id initWithVoiceMailShowAsNotification(const std::shared_ptr<TPHVoicemail> &voicemail, bool notification);
    ~TPHVoicemailPlaybackControlsViewController() override;

    void loadView();
    void viewDidLoad();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void viewDidLayoutSubviews();

    void setDelegate(std::weak_ptr<TPHVoicemailPlaybackControlsViewControllerDelegate> d) { _delegate = std::move(d); }
    double contentInsetTop() const { return _contentInsetTop; }
    void setContentInsetTop(double inset);
    bool autoplayAfterViewAppears() const { return _autoplayAfterViewAppears; }
    void setAutoplayAfterViewAppears(bool a) { _autoplayAfterViewAppears = a; }
    std::shared_ptr<TPHVoicemailPlaybackHeaderView> headerView() const { return _headerView; }
    std::shared_ptr<TPHVoicemailPlaybackScrubberView> scrubber() const { return _playControls; }
    std::shared_ptr<TPHVoicemailPlaybackJumpView> jumpControls() const { return _jumpControls; }
    std::shared_ptr<TPHVoicemailPlaybackBottomButtonsView> buttonsView() const { return _buttonsView; }
    const TPHVoicemail &voicemail() const { return *_voicemail; }
    std::shared_ptr<platform::medialib::AVPlayer> player() const { return _player; }
    bool showingHybridControls() const { return _showingHybridControls; }
    bool audioSessionIsActive() const { return _audioSessionIsActive; }
    // The height the page needs, for a host that sizes to it.
    CGFloat preferredHeight() const;

    // The views' taps.
    void voicemailPlaybackScrubberViewReceivedTapOnScrubber(TPHVoicemailPlaybackScrubberView &) override;
    void voicemailPlaybackJumpViewReceivedTapBackwards(TPHVoicemailPlaybackJumpView &) override;
    void voicemailPlaybackJumpViewReceivedTapForwards(TPHVoicemailPlaybackJumpView &) override;
    void voicemailPlaybackBottomButtonsViewReceivedTapOnCallback(TPHVoicemailPlaybackBottomButtonsView &) override;
    void voicemailPlaybackBottomButtonsViewReceivedTapOnDelete(TPHVoicemailPlaybackBottomButtonsView &) override;

    void _showHybridPlayControlsAnimated(bool animated);
    void _hideHybridPlayControls();
    void _setVoicemail(const std::shared_ptr<TPHVoicemail> &voicemail);
    void _reloadVoicemail();
    void _unloadVoicemail();
    void _startPlaying();
    void _pausePlaying();
    bool _isPlaying() const;
    void _markVoicemailAsRead();
    void _initScrubberTimer();
    void _playerItemDidReachEnd();
    void _applicationWillResignActive();
    void _audioSessionWillInterrupt(const platform::Value &userInfo);
    void _mediaServicesWereReset();

    // Where the jumps go, in seconds.
    static double _jumpBackTarget(double now);
    static double _jumpForwardTarget(double now, double duration);
    // The progress tick: about twice per point of a scrubber that wide.
    static double _tickIntervalForDurationWidth(double duration, double width);
    // Whether a tick at t of an unread recording of d marks it read.
    static bool _tickMarksRead(double t, double duration);

  private:
    void _startInterruption();
    void _endInterruption();
    void _sizeChanged(bool scrollToContent);
    void _tick(double t, double duration);

    std::shared_ptr<TPHVoicemail> _voicemail;
    bool _isNotification = false;
    std::shared_ptr<TPHVoicemailPlaybackScrubberView> _playControls;
    std::shared_ptr<TPHVoicemailPlaybackJumpView> _jumpControls;
    std::shared_ptr<TPHVoicemailPlaybackBottomButtonsView> _buttonsView;
    std::shared_ptr<TPHVoicemailPlaybackHeaderView> _headerView;
    std::shared_ptr<platform::medialib::AVPlayerItem> _playerItem;
    std::shared_ptr<platform::medialib::AVPlayer> _player;
    std::optional<platform::medialib::AVPlayer::Token> _mTimeObserver;
    bool _seekToZeroBeforePlay = false;
    bool _audioSessionIsActive = false;
    bool _showingHybridControls = false;
    std::weak_ptr<TPHVoicemailPlaybackControlsViewControllerDelegate> _delegate;
    double _contentInsetTop = 0;
    bool _autoplayAfterViewAppears = false;
    uint64_t itemObserver_ = 0, interruptionObserver_ = 0, resignObserver_ = 0;
};

}  // namespace apps
