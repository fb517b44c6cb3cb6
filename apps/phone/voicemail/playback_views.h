#pragma once
// The voicemail playback screen's views: the header (caller and two detail
// lines), the scrubber (play glyph, bar, elapsed time), the jump pill
// (back at its left half, forward at its right), the call-back and delete
// buttons, and the elapsed-time label whose width follows only how many
// characters it shows. They keep no playback logic; taps go to weak
// delegates.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHVoicemailPlaybackScrubberView;
class TPHVoicemailPlaybackJumpView;
class TPHVoicemailPlaybackBottomButtonsView;

class TPHVoicemailPlaybackScrubberViewDelegate {
  public:
    virtual ~TPHVoicemailPlaybackScrubberViewDelegate() = default;
    virtual void voicemailPlaybackScrubberViewReceivedTapOnScrubber(TPHVoicemailPlaybackScrubberView &) {}
};

class TPHVoicemailPlaybackJumpViewDelegate {
  public:
    virtual ~TPHVoicemailPlaybackJumpViewDelegate() = default;
    virtual void voicemailPlaybackJumpViewReceivedTapBackwards(TPHVoicemailPlaybackJumpView &) {}
    virtual void voicemailPlaybackJumpViewReceivedTapForwards(TPHVoicemailPlaybackJumpView &) {}
};

class TPHVoicemailPlaybackBottomButtonsViewDelegate {
  public:
    virtual ~TPHVoicemailPlaybackBottomButtonsViewDelegate() = default;
    virtual void voicemailPlaybackBottomButtonsViewReceivedTapOnCallback(TPHVoicemailPlaybackBottomButtonsView &) {}
    virtual void voicemailPlaybackBottomButtonsViewReceivedTapOnDelete(TPHVoicemailPlaybackBottomButtonsView &) {}
};

// The natural width is that of "00:" cut or extended with "0" to the
// text's length, so the bar beside it keeps its length while the time runs.
class TPHLabel : public UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(TPHLabel, UILabel)
    CGSize intrinsicContentSize() const;
    static std::string _templateForLength(size_t length);
};

class TPHVoicemailPlaybackScrubberView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailPlaybackScrubberView, UIView)
    Id initWithFrame(CGRect frame);
    void layoutSubviews();
    static std::shared_ptr<UIColor> backgroundChromeColor();

    std::shared_ptr<TPHLabel> playTime() const { return _playTime; }
    double duration() const { return _duration; }
    void _setDuration(double duration) { _duration = duration; }
    double progress() const { return _progress; }
    void _setProgress(double progress);
    bool playing() const { return _playing; }
    void _setPlaying(bool playing);
    std::shared_ptr<UIProgressView> progressView() const { return _voicemailProgress; }
    std::shared_ptr<UIButton> playButton() const { return _playButton; }
    void setDelegate(std::weak_ptr<TPHVoicemailPlaybackScrubberViewDelegate> d) { _delegate = std::move(d); }
    void _voicemailPlaybackTap(const Id &recognizer);
    static CGFloat height();

  private:
    void _syncProgress();
    std::shared_ptr<UIButton> _playButton;
    std::shared_ptr<UIProgressView> _voicemailProgress;
    std::shared_ptr<TPHLabel> _playTime;
    double _duration = 0, _progress = 0;
    bool _playing = false;
    std::weak_ptr<TPHVoicemailPlaybackScrubberViewDelegate> _delegate;
};

class TPHVoicemailPlaybackJumpView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailPlaybackJumpView, UIView)
    Id initWithFrame(CGRect frame);
    void layoutSubviews();
    void setDelegate(std::weak_ptr<TPHVoicemailPlaybackJumpViewDelegate> d) { _delegate = std::move(d); }
    void _voicemailPlaybackTap(const Id &recognizer);
    // Strictly left of the middle is backwards.
    void _reportTapAtX(CGFloat x);
    static CGFloat height();

  private:
    std::shared_ptr<UIButton> _jumpBackButton, _jumpForwardButton;
    std::weak_ptr<TPHVoicemailPlaybackJumpViewDelegate> _delegate;
};

class TPHVoicemailPlaybackBottomButtonsView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailPlaybackBottomButtonsView, UIView)
    Id initWithFrame(CGRect frame);
    void layoutSubviews();
    void setDelegate(std::weak_ptr<TPHVoicemailPlaybackBottomButtonsViewDelegate> d) { _delegate = std::move(d); }
    void _voicemailPlaybackTouchUpOrCancel(const Id &sender);
    std::shared_ptr<UIButton> leftButton() const { return _leftButton; }
    std::shared_ptr<UIButton> rightButton() const { return _rightButton; }
    static CGFloat _buttonSize();

  private:
    std::shared_ptr<UIButton> _leftButton, _rightButton;
    std::weak_ptr<TPHVoicemailPlaybackBottomButtonsViewDelegate> _delegate;
};

class TPHVoicemailPlaybackHeaderView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailPlaybackHeaderView, UIView)
    Id initWithIsForNotification(bool notification);
    void layoutSubviews();
    std::string title() const { return _title; }
    void setTitle(const std::string &t);
    std::string detail1() const { return _detail1; }
    void setDetail1(const std::string &t);
    std::string detail2() const { return _detail2; }
    void setDetail2(const std::string &t);
    std::shared_ptr<UILabel> baselineLabel() const { return _detail2Label; }
    // The header's height: its three baselines.
    CGFloat height() const;

  private:
    std::shared_ptr<UILabel> _titleLabel, _detail1Label, _detail2Label;
    std::string _title, _detail1, _detail2;
    bool forNotification_ = false;
};

}  // namespace apps
