#pragma once
// The screen of a ringing call, for a host screen to place: the caller's
// name, a cross-fading line of descriptions, decline on the left and
// answer (or end-and-answer, or answer on the phone) on the right with
// their captions, and under them two text buttons (decline with a message,
// answer on the phone). Each tap goes to the delegate as one of five
// actions, to the method for it when the delegate has one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/phone/app/cross_fade_label.h"
#include "apps/phone/app/remote_in_call.h"
#include "apps/phone/app/utilities.h"
#include "platform/ui/auto_layout.h"

namespace apps {

enum TPHIncomingCallAction : int64_t {
    TPHIncomingCallAnswer = 1,
    TPHIncomingCallAnswerOnFennik = 2,
    TPHIncomingCallDecline = 4,
    TPHIncomingCallDeclineAndMessage = 8,
    TPHIncomingCallEndActiveAndAnswer = 16,
};

// The selector each action is reported with (nothing for another tag).
const char *TPHIncomingCallDelegateSelector(int64_t action);

class TPHIncomingCallView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHIncomingCallView, UIView)
    // Metric m of the current screen (0 to 22; the rows the view uses).
    static CGFloat metric(int m);
    Id init();
    Id initWithFrame(CGRect frame);
    void setCallerDisplayTextLabelCallServiceDeclineOptionShouldDisableAnswerOnPhoneAnswerType(
        const std::string &text, const Id &label, int32_t service, int32_t declineOption,
        bool shouldDisableAnswerOnPhone, int32_t answerType);
    static int _callSupportForService(int32_t service);
    std::shared_ptr<UIFont> bodyFont() const;
    void _incomingCallTouchUpOrCancel(const Id &sender);
    void updateConstraints();
    void layoutSubviews();

    // The delegate: any object; each action goes to its method when the
    // delegate answers to it (TPHIncomingCallDelegateSelector).
    Id delegate() const { return _delegate.lock(); }
    void setDelegate(const Id &delegate) { _delegate = delegate; }
    std::shared_ptr<UILabel> displayLabel() const { return _displayLabel; }
    void setDisplayLabel(std::shared_ptr<UILabel> label) { _displayLabel = std::move(label); }
    int32_t callService() const { return _callService; }
    void setCallService(int32_t service) { _callService = service; }

    // What tests and hosts read.
    const std::shared_ptr<TPHCrossFadeLabel> &descriptionLabel() const { return _descriptionLabel; }
    const std::shared_ptr<TPHRoundButton> &leftButton() const { return _leftButton; }
    const std::shared_ptr<TPHRoundButton> &rightButton() const { return _rightButton; }
    const std::shared_ptr<UIButton> &declineActionButton() const { return _declineActionButton; }
    const std::shared_ptr<UIButton> &answerOnFennikActionButton() const { return _answerOnFennikActionButton; }
    const std::shared_ptr<TPHCrossFadeLabel> &rightButtonLabel() const { return _rightButtonLabel; }
    const std::shared_ptr<UILabel> &leftButtonLabel() const { return _leftButtonLabel; }

  private:
    std::shared_ptr<UILabel> _createDisplayLabel();
    std::shared_ptr<TPHCrossFadeLabel> _createDescriptionLabel();
    std::shared_ptr<TPHRoundButton> _createIncomingCallButton();
    std::shared_ptr<UILabel> _createButtonLabel();
    std::shared_ptr<TPHCrossFadeLabel> _createCrossFadeButtonLabel();
    std::shared_ptr<UIButton> _createDeclineActionButton();
    std::shared_ptr<UIButton> _createAnswerOnFennikButton();
    void _createConstraints();

    std::shared_ptr<TPHCrossFadeLabel> _descriptionLabel;
    std::shared_ptr<TPHRoundButton> _leftButton, _rightButton;
    std::shared_ptr<UIButton> _declineActionButton, _answerOnFennikActionButton;
    std::shared_ptr<TPHCrossFadeLabel> _rightButtonLabel;
    std::shared_ptr<UILabel> _leftButtonLabel;
    std::shared_ptr<UILayoutConstraint> _hideAnswerOnPhoneActionButtonConstraint, _showAnswerOnPhoneActionButtonConstraint,
        _hideDeclineActionButtonConstraint, _showDeclineActionButtonConstraint;
    std::weak_ptr<QFObject> _delegate;
    std::shared_ptr<UILabel> _displayLabel;
    int32_t _callService = 0;
};

}  // namespace apps
