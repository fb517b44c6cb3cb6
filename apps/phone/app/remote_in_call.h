#pragma once
// The remote in-call page: the call that runs on the paired phone, with
// its caller, its status (refreshed twice a second so a duration counts
// up), a round end-call button and, where the call may move to the wrist,
// a pull-call button below the first screen that a drag or the grabber
// reveals. Also the round call button and the root menu's in-call cell.

#include <memory>
#include <string>

#include "apps/phone/app/utilities.h"
#include "apps/phone/calls/state_manager.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

enum TPHRoundButtonGlyph : int32_t {
    TPHRoundButtonGlyphEndCall = 0,
    TPHRoundButtonGlyphAnswer = 1,
    TPHRoundButtonGlyphHoldAndAccept = 2,
    TPHRoundButtonGlyphEndAndAccept = 3,
    TPHRoundButtonGlyphCancel = 4,
    TPHRoundButtonGlyphCallBack = 5,
    TPHRoundButtonGlyphMute = 6,
    TPHRoundButtonGlyphHold = 7,
    TPHRoundButtonGlyphAnswerOnPhone = 8,
    TPHRoundButtonGlyphPing = 9,
    TPHRoundButtonGlyphKeypad = 10,
    TPHRoundButtonGlyphAnswerInEar = 11,
};

// The circular action button of the call screens: a disc of a fixed size
// per screen (52 or 57 points).
class TPHRoundButton : public UIButton, public TPHHitTestInsetting {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRoundButton, UIButton)
    Id initWithFrame(CGRect frame);
    int32_t glyph() const { return _glyph; }
    void setGlyph(int32_t glyph);
    static CGFloat side();
    UIEdgeInsets hitTestInsets() const { return hitTestInsets_; }
    void setHitTestInsets(UIEdgeInsets insets) override { hitTestInsets_ = insets; }
    // Within the bounds moved by the hit-test insets.
    bool pointInsideWithEvent(CGPoint point, const Id &event) const;

  private:
    int32_t _glyph = TPHRoundButtonGlyphEndCall;
    UIEdgeInsets hitTestInsets_{};
};

class TPHRemoteInCallView;

class TPHRemoteInCallViewDelegate {
  public:
    virtual ~TPHRemoteInCallViewDelegate() = default;
    virtual void remoteInCallViewReceivedTapOnDisconnect(const Id &view) = 0;
    virtual void remoteInCallViewReceivedTapOnPullCall(const Id &view) = 0;
    virtual void remoteInCallViewReceivedTapOnPullCallReveal(const Id &view) = 0;
};

// The page's content; its height sets the scroll view's content height.
class TPHRemoteInCallView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRemoteInCallView, UIView)
    Id initWithFrame(CGRect frame);
    ~TPHRemoteInCallView() override;

    Id delegate() const { return _delegate.lock(); }
    void setDelegate(const Id &d) { _delegate = d; }
    const std::shared_ptr<TPHCall> &displayedCall() const { return _displayedCall; }
    void setDisplayedCall(std::shared_ptr<TPHCall> call);
    void showFullPullCallButton(bool full);
    bool shouldShowPullCallButton() const { return _showPullCallButton; }
    void setShowPullCallButton(bool show);
    bool isUpdatingDuration() const { return _updatingDuration; }
    void setUpdatingDuration(bool updating);
    // A repeating timer at two a second on the main run loop.
    void setDurationUpdater(std::shared_ptr<QFTimer> timer);
    void _updateDuration(const Id &sender);

    void _remoteInCallTouchUp(const Id &sender);
    void _pullCallTouchUp(const Id &sender);
    void _pullCallRevealTouchUp(const Id &sender);

    void layoutSubviews();
    // The height the content needs (to the pull-call button when offered).
    CGFloat contentHeight() const;

    std::shared_ptr<UILabel> displayLabel() const { return _displayLabel; }
    std::shared_ptr<UILabel> descriptionLabel() const { return _descriptionLabel; }
    std::shared_ptr<TPHRoundButton> hangupButton() const { return _hangupButton; }
    std::shared_ptr<UIButton> pullCallButton() const { return _pullCallButton; }
    std::shared_ptr<UIButton> pullCallRevealButton() const { return _pullCallRevealButton; }

  private:
    TPHRemoteInCallViewDelegate *delegateObject() const;
    void refreshPullCallButtons();

    std::shared_ptr<UILabel> _displayLabel, _descriptionLabel;
    std::shared_ptr<TPHRoundButton> _hangupButton;
    std::shared_ptr<UIButton> _pullCallButton, _pullCallRevealButton;
    bool _showFullPullCallButton = false, _showPullCallButton = false, _updatingDuration = false;
    std::weak_ptr<QFObject> _delegate;
    std::shared_ptr<TPHCall> _displayedCall;
    std::shared_ptr<QFTimer> _durationUpdater;
};

class TPHRemoteInCallController : public UIViewController,
                                  public TPHRemoteInCallViewDelegate,
                                  public TPHStateManagerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRemoteInCallController, UIViewController)
    Id init();
    ~TPHRemoteInCallController() override;
    void loadView();
    void viewWillLayoutSubviews();

    static std::shared_ptr<TPHCall> callToShowForConfiguration(const TPHCallConfiguration &configuration);
    static bool canDisplayCallConfiguration(const TPHCallConfiguration &configuration);

    void setDisplayedCallFromConfiguration(std::shared_ptr<TPHCall> call, const TPHCallConfiguration &configuration);
    const std::shared_ptr<TPHCall> &displayedCall() const { return _displayedCall; }
    void setDisplayedCall(std::shared_ptr<TPHCall> call) { _displayedCall = std::move(call); }
    bool remoteInCallViewAllowPullCall(const Id &) const { return _allowShowingOfPullCallButtons; }

    void remoteInCallViewReceivedTapOnDisconnect(const Id &view) override;
    void remoteInCallViewReceivedTapOnPullCall(const Id &view) override;
    void remoteInCallViewReceivedTapOnPullCallReveal(const Id &view) override;
    void stateManagerCallConfigurationUpdated(TPHStateManager &manager,
                                              std::shared_ptr<TPHCallConfiguration> configuration) override;
    void scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint velocity,
                                                                  platform::geometry::CGPointPointer target);
    // The content height less the page's, never below 0.
    CGFloat _maxScrollContentOffsetY() const;

    std::shared_ptr<UIScrollView> scrollView() const { return _scrollView; }
    std::shared_ptr<TPHRemoteInCallView> inCallView() const { return _inCallView; }

  private:
    std::shared_ptr<TPHStateManager> _stateManager;
    std::shared_ptr<UIScrollView> _scrollView;
    std::shared_ptr<TPHRemoteInCallView> _inCallView;
    bool _allowShowingOfPullCallButtons = false;
    std::shared_ptr<TPHCall> _displayedCall;
};

// The root menu's first row while a call runs on the phone.
class TPHRemoteCallMenuItemCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRemoteCallMenuItemCell, KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier);
    std::string callerText() const { return _callerLabel ? _callerLabel->text() : std::string(); }
    void setCallerText(const std::string &text);
    std::string statusText() const { return _statusLabel ? _statusLabel->text() : std::string(); }
    void setStatusText(const std::string &text);
    void prepareForReuse();
    void layoutSubviews();

  private:
    std::shared_ptr<UIImageView> _imageView;
    std::shared_ptr<UILabel> _statusLabel, _callerLabel;
};

inline constexpr const char *kTPHRemoteInCallSeparator = "============================================";

// The refresh of a running call's texts: the target's selector twice a
// second on the main run loop, until invalidated or the target is gone.
std::shared_ptr<QFTimer> TPHMakeDurationUpdater(const Id &target, const std::string &selector);

// The app's texts from its bundle's default table (empty when missing).
std::string TPHLocalizedString(const std::string &key);

}  // namespace apps
