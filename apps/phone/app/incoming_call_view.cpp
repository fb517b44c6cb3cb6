/*
 * Builds the ringing-call screen, fills it for a call and turns taps into delegate messages.
 * initWithFrame: makes the labels and buttons and lays them out with fixed constraints plus two
 * pairs of alternatives. The long setCallerDisplayText method can run again on the same view: it
 * resets the buttons, sets tags, glyphs and hidden flags, then sends updateConstraints, which
 * picks one constraint of each pair by those flags. A button's tag is the action it stands for, so
 * one touch handler serves the four buttons by mapping the tag to a selector.
 */
#include "apps/phone/app/incoming_call_view.h"

#include <iterator>

#include "apps/phone/app/utilities.h"
#include "apps/phone/calls/general_log.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/phoneui/tph_call.h"
#include "platform/runtime/boxes.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHCall;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::phoneui::TPHTheme;
using platform::runtime::cast;
using platform::runtime::sendSuper;

namespace {

// The one event the buttons are registered for: a finger lifted outside the button, or a cancelled
// touch, reports nothing.
constexpr uint64_t kTouchUpInside = UIControlEventTouchUpInside;

// One row of sizes in points, chosen by screen size. Rows are found by position, so inserting or
// removing one shifts the number of every row after it.
struct Metric {
    CGFloat compact, regular;
};
// By row of the metric table; rows the view does not use are 0.
constexpr Metric kMetrics[] = {
    {74, 85.5},  {18, 19},     {19.5, 22.5}, {13, 14},   {104, 120.5}, {3, 3.5},   {-3, -3.5}, {-7.5, -12.5},
    {0, 0},      {0, 0},       {0, 0},       {4, 4.5},   {0, 0},       {-2.5, -2.5}, {2.5, 2.5}, {37.5, 43},
    {0, 0},      {13.5, 17.5}, {52, 57},     {11, 12},   {11.5, 15.5}, {4, 4},     {4, 4},
};

// Ties a's attribute to b's with a multiplier of 1: a = b + constant when relation is 0, at least
// that for 1, at most that for -1. With the first metric on a compact screen, the name's baseline
// sits 74 points below the view's top. The result is not active yet; the caller has to activate
// it.
std::shared_ptr<UILayoutConstraint> constraint(const Id &a, int64_t attributeA, const Id &b, int64_t attributeB,
                                               CGFloat constant, int64_t relation = 0) {
    return UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        a, attributeA, relation, b, attributeB, 1, constant);
}

// A fixed size has no second item, so the other side is null with no attribute and the constant
// alone gives the length.
std::shared_ptr<UILayoutConstraint> length(const Id &a, int64_t attribute, CGFloat constant) {
    return constraint(a, attribute, nullptr, UILayoutAttributeNotAnAttribute, constant);
}

// Boxes plain strings for the cross-fade labels, whose setTexts takes a runtime array; order is
// kept.
Id strings(const std::vector<std::string> &texts) {
    std::vector<Id> out;
    for (const auto &t : texts) out.push_back(std::make_shared<platform::runtime::QFString>(t));
    return arrayOf(out);
}

constexpr const char *kFill = "-[TPHIncomingCallView setCallerDisplayText:label:callService:declineOption:"
                              "shouldDisableAnswerOnPhone:answerType:]";

}  // namespace

// The action values double as button tags. Another tag, such as 0 on a button that was given none,
// yields null, and the touch handler then stops. A new action needs a case here, and its own place
// in the handler's list of log names.
const char *TPHIncomingCallDelegateSelector(int64_t action) {
    switch (action) {
        case TPHIncomingCallAnswer: return "incomingCallViewReceivedTapOnAnswer:";
        case TPHIncomingCallAnswerOnFennik: return "incomingCallViewReceivedTapOnAnswerOnFennik:";
        case TPHIncomingCallDecline: return "incomingCallViewReceivedTapOnDecline:";
        case TPHIncomingCallDeclineAndMessage: return "incomingCallViewReceivedTapOnDeclineAndMessage:";
        case TPHIncomingCallEndActiveAndAnswer: return "incomingCallViewReceivedTapOnEndActiveAndAnswer:";
        default: return nullptr;
    }
}

// The runtime finds methods by these strings. The buttons name their handler as text and the fill
// method sends updateConstraints by selector, so renaming either here means changing those strings
// too.
PLATFORM_RUNTIME_REGISTER(TPHIncomingCallView) {
    using V = TPHIncomingCallView;
    c.method<&V::init>("init");
    c.method<&V::initWithFrame>("initWithFrame:");
    c.method<&V::setCallerDisplayTextLabelCallServiceDeclineOptionShouldDisableAnswerOnPhoneAnswerType>(
        "setCallerDisplayText:label:callService:declineOption:shouldDisableAnswerOnPhone:answerType:");
    c.classMethod<&V::_callSupportForService>("_callSupportForService:");
    c.method<&V::bodyFont>("bodyFont");
    c.method<&V::_incomingCallTouchUpOrCancel>("_incomingCallTouchUpOrCancel:");
    c.method<&V::updateConstraints>("updateConstraints");
    c.method<&V::layoutSubviews>("layoutSubviews");
    c.property<&V::delegate, &V::setDelegate>("delegate");
    c.property<&V::displayLabel, &V::setDisplayLabel>("displayLabel");
    c.property<&V::callService, &V::setCallService>("callService");
    c.ivar<&V::_descriptionLabel>("_descriptionLabel");
    c.ivar<&V::_leftButton>("_leftButton");
    c.ivar<&V::_rightButton>("_rightButton");
    c.ivar<&V::_declineActionButton>("_declineActionButton");
    c.ivar<&V::_answerOnFennikActionButton>("_answerOnFennikActionButton");
    c.ivar<&V::_rightButtonLabel>("_rightButtonLabel");
    c.ivar<&V::_leftButtonLabel>("_leftButtonLabel");
    c.ivar<&V::_displayLabel>("_displayLabel");
    c.ivar<&V::_callService>("_callService");
}

// The negative test comes first because the cast to size_t would turn -1 into a huge number. A row
// outside the table gives 0 instead of reading past its end.
CGFloat TPHIncomingCallView::metric(int m) {
    if (m < 0 || size_t(m) >= std::size(kMetrics)) return 0;
    return TPHDeviceScreenSizeIsCompact() ? kMetrics[m].compact : kMetrics[m].regular;
}

Id TPHIncomingCallView::init() {
    // Goes through the runtime rather than calling directly, so a subclass that overrides
    // initWithFrame: still gets its own version run.
    return platform::runtime::send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero);
}

// The order matters: constraints refer to the subviews, so these must exist and have been added to
// the view before _createConstraints runs. The buttons take shared_from_this() as their target, so
// the view must already be owned by a shared pointer at this point.
Id TPHIncomingCallView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::colorWithWhiteAlpha(0, 0.1f));
    _displayLabel = _createDisplayLabel();
    _descriptionLabel = _createDescriptionLabel();
    _leftButton = _createIncomingCallButton();
    _rightButton = _createIncomingCallButton();
    _leftButtonLabel = _createButtonLabel();
    _rightButtonLabel = _createCrossFadeButtonLabel();
    _declineActionButton = _createDeclineActionButton();
    _answerOnFennikActionButton = _createAnswerOnFennikButton();
    for (const std::shared_ptr<UIView> &v : std::initializer_list<std::shared_ptr<UIView>>{
             _displayLabel, _descriptionLabel, _leftButton, _rightButton, _leftButtonLabel, _rightButtonLabel,
             _declineActionButton, _answerOnFennikActionButton})
        addSubview(v);
    _leftButtonLabel->setText(TPHLocalizedString("INCOMING_CALL_DECLINE"));
    // These two texts do not depend on the call, so they are set once; later fills just hide or
    // show the two captions.
    _rightButtonLabel->setTexts(strings({TPHLocalizedString("INCOMING_CALL_DECLINE_END_ACCEPT_END_CALL_CROSSFADE"),
                                         TPHLocalizedString("INCOMING_CALL_DECLINE_END_ACCEPT_ACCEPT_CROSSFADE")}));
    _createConstraints();
    return self;
}

std::shared_ptr<UILabel> TPHIncomingCallView::_createDisplayLabel() {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setTextColor(UIColor::whiteColor());
    label->setAdjustsFontSizeToFitWidth(true);
    // A long name shrinks to fit its width, but not below 70%: 18 points on a compact screen can
    // go down to 12.6.
    label->setMinimumScaleFactor(0.7f);
    label->setFont(TPHTheme::mediumFontOfSize(metric(1)));
    label->setTextAlignment(1);
    return label;
}

std::shared_ptr<TPHCrossFadeLabel> TPHIncomingCallView::_createDescriptionLabel() {
    auto label = make<TPHCrossFadeLabel>(TPHCrossFadeLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setTextColor(UIColor::systemGreenColor());
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumScaleFactor(0.7f);
    label->setFont(TPHTheme::fontWithMonospaceDigitsOfSizeWeight(metric(3), UIFontWeightMedium));
    label->setTextAlignment(1);
    label->setDuration(float(platform::phoneui::TPHCrossFadeDelay));
    label->setCrossFadeDuration(float(platform::phoneui::TPHCrossFadeDuration));
    return label;
}

// Used for both round buttons. Tag and glyph are left out because they depend on the call and are
// set on each fill.
std::shared_ptr<TPHRoundButton> TPHIncomingCallView::_createIncomingCallButton() {
    auto button = make<TPHRoundButton>(TPHRoundButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->addTargetActionForControlEvents(shared_from_this(), "_incomingCallTouchUpOrCancel:", kTouchUpInside);
    return button;
}

std::shared_ptr<UILabel> TPHIncomingCallView::_createButtonLabel() {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setFont(UIFont::systemFontOfSize(metric(19)));
    label->setTextColor(UIColor::whiteColor());
    return label;
}

std::shared_ptr<TPHCrossFadeLabel> TPHIncomingCallView::_createCrossFadeButtonLabel() {
    auto label = make<TPHCrossFadeLabel>(TPHCrossFadeLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    label->setFont(UIFont::systemFontOfSize(metric(19)));
    label->setTextColor(UIColor::whiteColor());
    label->setDuration(1.0f);
    label->setCrossFadeDuration(0.5f);
    return label;
}

// No title or tag yet: the fill method gives them when the decline option is 1 or 2.
std::shared_ptr<UIButton> TPHIncomingCallView::_createDeclineActionButton() {
    auto button = TPHButtonWithStandardLayout();
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->addTargetActionForControlEvents(shared_from_this(), "_incomingCallTouchUpOrCancel:", kTouchUpInside);
    return button;
}

std::shared_ptr<UIButton> TPHIncomingCallView::_createAnswerOnFennikButton() {
    auto button = TPHButtonWithStandardLayout();
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    button->addTargetActionForControlEvents(shared_from_this(), "_incomingCallTouchUpOrCancel:", kTouchUpInside);
    // This button's action and title are the same for every call, so they are set here and the
    // fill method changes just its hidden flag.
    button->setTag(TPHIncomingCallAnswerOnFennik);
    button->setTitleForState(TPHLocalizedString("INCOMING_CALL_ANSWER_ON_FENNIK_BUTTON"), 0);
    return button;
}

void TPHIncomingCallView::_createConstraints() {
    const Id self = shared_from_this();
    // Some rows already carry their sign and others do not: the trailing offsets in rows 6 and 13
    // are negative in the table, while 21 and 22 are positive and negated where used. Check the
    // table before adding a minus.
    auto m = [](int i) { return metric(i); };
    // The subviews hang from the top down. On a compact screen the round buttons start at 104 and
    // are 52 tall, so they end at 156; the decline button starts at 169.5. Centring a caption
    // under its button has low priority, so the required padding wins when a caption is too wide:
    // it slides off centre instead of running into its neighbour or the edge.
    std::vector<std::shared_ptr<UILayoutConstraint>> all = {
        constraint(_displayLabel, UILayoutAttributeLastBaseline, self, UILayoutAttributeTop, m(0)),
        constraint(_displayLabel, UILayoutAttributeTrailing, self, UILayoutAttributeTrailing, -m(21)),
        constraint(_displayLabel, UILayoutAttributeLeading, self, UILayoutAttributeLeading, m(21)),
        constraint(_descriptionLabel, UILayoutAttributeLastBaseline, _displayLabel, UILayoutAttributeLastBaseline, m(2)),
        constraint(_descriptionLabel, UILayoutAttributeTrailing, _displayLabel, UILayoutAttributeTrailing, 0),
        constraint(_descriptionLabel, UILayoutAttributeLeading, _displayLabel, UILayoutAttributeLeading, 0),
        constraint(_leftButton, UILayoutAttributeTop, self, UILayoutAttributeTop, m(4)),
        constraint(_leftButton, UILayoutAttributeLeading, self, UILayoutAttributeLeading, m(5)),
        constraint(_rightButton, UILayoutAttributeTop, self, UILayoutAttributeTop, m(4)),
        constraint(_rightButton, UILayoutAttributeTrailing, self, UILayoutAttributeTrailing, m(6)),
        constraint(_leftButtonLabel, UILayoutAttributeLastBaseline, _leftButton, UILayoutAttributeBottom, m(20)),
        tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
            _leftButton, UILayoutAttributeCenterX, 0, _leftButtonLabel, UILayoutAttributeCenterX, 1, 0,
            UILayoutPriorityDefaultLow),
        constraint(_rightButtonLabel, UILayoutAttributeLastBaseline, _rightButton, UILayoutAttributeBottom, m(20)),
        tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
            _rightButton, UILayoutAttributeCenterX, 0, _rightButtonLabel, UILayoutAttributeCenterX, 1, 0,
            UILayoutPriorityDefaultLow),
        // The captions keep the padding from each other and the edges.
        constraint(_leftButtonLabel, UILayoutAttributeLeading, self, UILayoutAttributeLeading, m(22), 1),
        constraint(_rightButtonLabel, UILayoutAttributeLeading, _leftButtonLabel, UILayoutAttributeTrailing, m(22), 1),
        constraint(_rightButtonLabel, UILayoutAttributeTrailing, self, UILayoutAttributeTrailing, -m(22), -1),
        constraint(_declineActionButton, UILayoutAttributeTop, _leftButton, UILayoutAttributeBottom, m(17)),
        constraint(_declineActionButton, UILayoutAttributeTrailing, self, UILayoutAttributeTrailing, m(13)),
        constraint(_declineActionButton, UILayoutAttributeLeading, self, UILayoutAttributeLeading, m(14)),
        length(_answerOnFennikActionButton, UILayoutAttributeHeight, m(15)),
        constraint(_answerOnFennikActionButton, UILayoutAttributeTop, _declineActionButton, UILayoutAttributeBottom,
                   m(11)),
        constraint(_answerOnFennikActionButton, UILayoutAttributeTrailing, self, UILayoutAttributeTrailing, m(13)),
        constraint(_answerOnFennikActionButton, UILayoutAttributeLeading, self, UILayoutAttributeLeading, m(14)),
    };
    const CGSize side = CGSizeMake(m(18), m(18));
    TPHTheme::sizeConstraintsOnView(side, _leftButton);
    TPHTheme::sizeConstraintsOnView(side, _rightButton);
    for (const auto &c : all) c->setActive(true);
    // These four are stored inactive, since the two of each pair contradict each other. One pair
    // sets the decline button's height to full or zero; the other decides which text button
    // touches the view's bottom.
    _showDeclineActionButtonConstraint = length(_declineActionButton, UILayoutAttributeHeight, m(15));
    _hideDeclineActionButtonConstraint = length(_declineActionButton, UILayoutAttributeHeight, 0);
    _showAnswerOnPhoneActionButtonConstraint =
        constraint(_answerOnFennikActionButton, UILayoutAttributeBottom, self, UILayoutAttributeBottom, 0);
    _hideAnswerOnPhoneActionButtonConstraint =
        constraint(_declineActionButton, UILayoutAttributeBottom, self, UILayoutAttributeBottom, 0);
    // Makes the first choice from each pair. It must come after the four assignments above,
    // because updateConstraints dereferences them.
    updateConstraints();
}

// Hiding a view does not take it out of the layout, so its space is removed through constraints.
// Compact, with both text buttons shown: decline runs from 169.5 to 207, answer from 211 to 248.5,
// and the view ends there. With answer hidden the view ends at 207; with decline hidden it
// collapses to zero height, and answer moves up to 173.5 to 211.
void TPHIncomingCallView::updateConstraints() {
    const bool answerHidden = _answerOnFennikActionButton->isHidden();
    _showAnswerOnPhoneActionButtonConstraint->setActive(!answerHidden);
    _hideAnswerOnPhoneActionButtonConstraint->setActive(answerHidden);
    const bool declineHidden = _declineActionButton->isHidden();
    _showDeclineActionButtonConstraint->setActive(!declineHidden);
    _hideDeclineActionButtonConstraint->setActive(declineHidden);
    setNeedsLayout();
}

void TPHIncomingCallView::layoutSubviews() {
    layoutSubviewsWithConstraints(*this);
    // Runs after the constraints have been applied, so that the helper sees the round buttons at
    // their new places.
    TPHExtendHitTestInsetsWithBottomInset(*_leftButton, *_rightButton, semanticContentAttribute() == 4, metric(7));
}

std::shared_ptr<UIFont> TPHIncomingCallView::bodyFont() const {
    return UIFont::preferredFontForTextStyle(UIFontTextStyleBody);
}

int TPHIncomingCallView::_callSupportForService(int32_t service) {
    const int support = TPHCall::callSupportForService(service);
    // Logs the value as the platform gave it, which can differ from the value returned below.
    tph_general_log().notice("%s: %s reportedCallSupport: %s", "+[TPHIncomingCallView _callSupportForService:]",
                             TPHCall::descriptionForCallService(service), TPHCall::descriptionForCallSupport(support));
    // Services 1 to 3 are never reported as 0: service 2 with support 0 comes back as 2, so its
    // answer button stays enabled. Service 4 with support 0 stays 0, and the fill method disables
    // the button.
    return service >= 1 && service <= 3 && support == 0 ? 2 : support;
}

// Order matters here: first the texts, then a reset of what an earlier call may have changed, then
// the decline option, then the answer side by call support, and last the constraints, which read
// the hidden flags.
void TPHIncomingCallView::setCallerDisplayTextLabelCallServiceDeclineOptionShouldDisableAnswerOnPhoneAnswerType(
    const std::string &text, const Id &label, int32_t service, int32_t declineOption,
    bool disable, int32_t answerType) {
    _callService = service;
    _displayLabel->setText(text);

    // The line fades through up to three texts in this order: the service's name, the caller's
    // label, the hint to answer on the phone. A label that is null or not a string is left out.
    std::vector<std::string> descriptions{
        platform::phoneui::tph_localizedUppercaseString(TPHCall::descriptionForIncomingCallService(service))};
    if (auto given = cast<platform::runtime::QFString>(label)) descriptions.push_back(given->string());
    // The platform's own answer decides the hint, before the view's mending.
    if (TPHCall::callSupportForService(_callService) == 1)
        descriptions.push_back(TPHLocalizedString("INCOMING_CALL_ANSWER_ON_FENNIK_LABEL"));
    std::string listed;
    for (const auto &d : descriptions) listed += (listed.empty() ? "" : ", ") + d;
    tph_general_log().notice("%s: descriptions: (%s)", kFill, listed);
    _descriptionLabel->setTexts(strings(descriptions));

    // Back to a known state before the options apply. Without this, a button hidden, dimmed or
    // disabled for one call would stay so for the next.
    _declineActionButton->setHidden(false);
    _declineActionButton->setEnabled(true);
    _declineActionButton->setAlpha(1);
    _rightButton->setEnabled(true);
    _answerOnFennikActionButton->setHidden(false);

    // Option 4 removes the message button and its height, 2 keeps it visible but dimmed and
    // disabled, and 1 leaves it usable. Both 1 and 2 need the tag and title.
    if (declineOption == 4) _declineActionButton->setHidden(true);
    if (declineOption == 2) {
        _declineActionButton->setEnabled(false);
        _declineActionButton->setAlpha(0.4f);
    }
    if (declineOption == 1 || declineOption == 2) {
        _declineActionButton->setTag(TPHIncomingCallDeclineAndMessage);
        _declineActionButton->setTitleForState(TPHLocalizedString("INCOMING_CALL_SEND_A_MESSAGE"), 0);
    }

    _leftButton->setTag(TPHIncomingCallDecline);
    _leftButton->setGlyph(TPHRoundButtonGlyphEndCall);

    const int support = _callSupportForService(_callService);
    // With support 1 the round button itself answers on the phone, so the text button for the same
    // action would be a duplicate and is hidden. Here the disable flag acts on the round button;
    // in the other branch it hides the text button.
    if (support == 1) {
        _rightButton->setTag(TPHIncomingCallAnswerOnFennik);
        _rightButton->setGlyph(TPHRoundButtonGlyphAnswerOnPhone);
        _rightButton->setEnabled(!disable);
        _leftButtonLabel->setHidden(true);
        _rightButtonLabel->setHidden(true);
        _answerOnFennikActionButton->setHidden(true);
    } else if (support == 0 || support == 2 || support == 3) {
        if (support == 0) _rightButton->setEnabled(false);
        // answerType is used directly as the glyph, and the tag is derived from it so that picture
        // and action agree: the end-and-accept glyph gets tag 16, any other gets 1. The captions
        // appear just for end-and-accept.
        _rightButton->setGlyph(answerType);
        _rightButton->setTag(answerType == TPHRoundButtonGlyphEndAndAccept ? TPHIncomingCallEndActiveAndAnswer
                                                                           : TPHIncomingCallAnswer);
        const bool captions = answerType == TPHRoundButtonGlyphEndAndAccept;
        _leftButtonLabel->setHidden(!captions);
        _rightButtonLabel->setHidden(!captions);
        if (disable) _answerOnFennikActionButton->setHidden(true);
    }
    // Must come last: the hidden flags are final by now, and without this call the space of a
    // button just hidden or shown would not change.
    platform::runtime::send<void()>(this, "updateConstraints"_sel);
}

// The sender is judged by its tag alone, not by which button it is. A sender that is no view, or
// has a tag outside the five actions, sends nothing.
void TPHIncomingCallView::_incomingCallTouchUpOrCancel(const Id &sender) {
    tph_general_log().notice("%s", "-[TPHIncomingCallView _incomingCallTouchUpOrCancel:]");
    auto view = cast<UIView>(sender);
    if (!view) return;
    const int64_t tag = view->tag();
    const char *selector = TPHIncomingCallDelegateSelector(tag);
    if (!selector) return;
    static const char *const kNames[] = {"TPHIncomingCallAnswer", "TPHIncomingCallAnswerOnFennik",
                                         "TPHIncomingCallDecline", "TPHIncomingCallDeclineAndMessage",
                                         "TPHIncomingCallEndActiveAndAnswer"};
    // Turns the tag into an index for the names: 8 gives 3. Unknown tags have already returned, so
    // the final 4 can stand just for tag 16.
    const int bit = tag == 1 ? 0 : tag == 2 ? 1 : tag == 4 ? 2 : tag == 8 ? 3 : 4;
    tph_general_log().notice("touch %s", kNames[bit]);
    // The delegate is held weakly; locking it gives a strong reference that keeps it alive until
    // the message has returned.
    Id delegate = _delegate.lock();
    const auto sel = platform::runtime::selector(selector);
    if (platform::runtime::respondsToSelector(delegate, sel))
        platform::runtime::send<void(Id)>(delegate, sel, shared_from_this());
}

}  // namespace apps
