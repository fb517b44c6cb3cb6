/*
 * Builds a scrolling question with three goal buttons and the controller that shows it. The
 * controller keeps the levels and hands them to the view, which turns each element into an energy
 * quantity for the button's second line. A tap goes back through the same index to that quantity
 * and on to the delegate, which is the controller, and it pushes the goal editor. Button order,
 * level order and tap index must therefore stay in step. Layout measures the titles once to choose
 * between two button heights.
 */
#include "apps/activity/UI/GettingStarted/activity_level.h"

#include "apps/activity/UI/move_goal_editor.h"
#include "apps/activity/UI/odometer.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(KWGActivityLevelView) {
    c.method<&KWGActivityLevelView::initWithFrame>("initWithFrame:");
    c.method<&KWGActivityLevelView::init>("init");
    c.property<&KWGActivityLevelView::activityLevels, &KWGActivityLevelView::setActivityLevels>("activityLevels");
    c.property<&KWGActivityLevelView::activityLevelDelegate, &KWGActivityLevelView::setActivityLevelDelegate>(
        "activityLevelDelegate");
    c.method<&KWGActivityLevelView::layoutSubviews>("layoutSubviews");
    c.method<&KWGActivityLevelView::_activityLevelButton>("_activityLevelButton");
    c.method<&KWGActivityLevelView::_configureButtonWithTitleEnergy>("_configureButton:withTitle:energy:");
    c.method<&KWGActivityLevelView::_lightlyButtonTapped>("_lightlyButtonTapped:");
    c.method<&KWGActivityLevelView::_moderatelyButtonTapped>("_moderatelyButtonTapped:");
    c.method<&KWGActivityLevelView::_veryButtonTapped>("_veryButtonTapped:");
    c.ivar<&KWGActivityLevelView::activityLevelLabel_>("_activityLevelLabel", "UILabel");
    c.ivar<&KWGActivityLevelView::lightlyButton_>("_lightlyButton", "UIButton");
    c.ivar<&KWGActivityLevelView::moderatelyButton_>("_moderatelyButton", "UIButton");
    c.ivar<&KWGActivityLevelView::veryButton_>("_veryButton", "UIButton");
    c.ivar<&KWGActivityLevelView::activityLevels_>("_activityLevels");
    c.ivar<&KWGActivityLevelView::needBiggerButtons_>("_needBiggerButtons");
}

// The view sends this selector by name, so its spelling here, in tapped and in the controller's
// registration must agree.
PLATFORM_RUNTIME_PROTOCOL("KWGActivityLevelButton") { p.instanceMethod("activityLevelButtonTappedWithWeeklyGoal:"); }

Id KWGActivityLevelView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIScrollView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    setCrownInputScrollDirection(2);
    setShowsVerticalScrollIndicator(false);
    // The frame starts empty because layoutSubviews sizes the label once the width is known.
    activityLevelLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    activityLevelLabel_->setFont(platform::fitness::fu_bodyShortFont());
    activityLevelLabel_->setTextColor(VUZOMetricColors::systemGrayTextColor());
    activityLevelLabel_->setNumberOfLines(0);
    activityLevelLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
    activityLevelLabel_->setText(FLLocalizedString("Typically, how active are you?"));
    // 0 means not measured yet, 1 that the normal button height is enough, and 2 that the taller
    // one is used.
    needBiggerButtons_ = 0;
    lightlyButton_ = _activityLevelButton();
    moderatelyButton_ = _activityLevelButton();
    veryButton_ = _activityLevelButton();
    // Taps are dispatched by selector name, so these strings must match the ones registered for
    // the class above.
    lightlyButton_->addTargetActionForControlEvents(self, "_lightlyButtonTapped:", UIControlEventTouchUpInside);
    moderatelyButton_->addTargetActionForControlEvents(self, "_moderatelyButtonTapped:", UIControlEventTouchUpInside);
    veryButton_->addTargetActionForControlEvents(self, "_veryButtonTapped:", UIControlEventTouchUpInside);
    addSubview(activityLevelLabel_);
    addSubview(lightlyButton_);
    addSubview(moderatelyButton_);
    addSubview(veryButton_);
    return self;
}

std::shared_ptr<UIButton> KWGActivityLevelView::_activityLevelButton() {
    auto button = buttonWithTitle("");
    button->setClipsToBounds(true);
    button->layer()->setCornerRadius(6);
    // Zero lines means no limit, which lets the title and the energy stand on separate lines and
    // wrap if they have to.
    button->titleLabel()->setNumberOfLines(0);
    // In UIKit's numbering 2 is right and 1 is left, so the text starts at the leading edge in
    // either layout direction.
    button->setContentHorizontalAlignment(_shouldReverseLayoutDirection() ? 2 : 1);
    button->setContentEdgeInsets(UIEdgeInsets{0, 4, 0, 4});
    return button;
}

// Puts both lines into one attributed title, bold for the name and regular for the energy, split
// by the newline that starts the second run. A null button is ignored, so levels may be set before
// the buttons exist.
void KWGActivityLevelView::_configureButtonWithTitleEnergy(const std::shared_ptr<UIButton> &button, const std::string &title,
                                                           const std::shared_ptr<VKQuantity> &energy) {
    if (!button) return;
    auto style = std::make_shared<QFParagraphStyle>();
    style->setAlignment(QFTextAlignmentNatural);
    auto white = UIColor::whiteColor();
    auto text = std::make_shared<QFMutableAttributedString>(
        title, std::map<std::string, Id>{{QFFontAttributeName, UIFont::boldSystemFontOfSize(FLByVariant(15.0f, 16.0f))},
                                         {QFForegroundColorAttributeName, white},
                                         {QFParagraphStyleAttributeName, style}});
    std::string energyText =
        "\n" + VUZOSharedApplication::sharedApplication()->formattingManager()->localizedStringWithActiveEnergyUnitStyle(energy, 3);
    text->appendAttributedString(std::make_shared<QFAttributedString>(
        energyText, std::map<std::string, Id>{{QFFontAttributeName, UIFont::systemFontOfSize(FLByVariant(13.0f, 14.0f))},
                                              {QFForegroundColorAttributeName, white},
                                              {QFParagraphStyleAttributeName, style}}));
    button->setAttributedTitleForState(text, UIControlStateNormal);
}

// Takes a level either as a ready quantity, returned as it is, or as a fitness framework level,
// converted below. An index past the end or an element of another type gives null: with two levels
// stored, levelAt(2) is null.
std::shared_ptr<VKQuantity> KWGActivityLevelView::levelAt(size_t i) const {
    auto items = objectsOf(activityLevels_);
    if (i >= items.size()) return nullptr;
    if (auto q = platform::runtime::cast<VKQuantity>(items[i])) return q;
    // The fitness framework's levels carry their goal in kilocalories.
    if (auto level = platform::runtime::cast<platform::fitness::VUZOActivityLevel>(items[i]))
        return VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), level->moveGoal());
    return nullptr;
}

void KWGActivityLevelView::setActivityLevels(const Id &levels) {
    // Stored first, because levelAt reads this field for the three calls that follow.
    activityLevels_ = levels;
    _configureButtonWithTitleEnergy(lightlyButton_, FLLocalizedString("Lightly"), levelAt(0));
    _configureButtonWithTitleEnergy(moderatelyButton_, FLLocalizedString("Moderately"), levelAt(1));
    _configureButtonWithTitleEnergy(veryButton_, FLLocalizedString("Highly"), levelAt(2));
}

void KWGActivityLevelView::layoutSubviews() {
    sendSuper<void()>(UIScrollView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width, H = bounds().size.height;
    CGFloat p = FLByVariant(4.0f, 4.5f), h = FLByVariant(45.0f, 51.5f);
    CGFloat labelHeight = activityLevelLabel_->sizeThatFits(CGSizeMake(W - 2 * p, H)).height;
    activityLevelLabel_->setFrame(CGRectMake(p, 0, W - 2 * p, labelHeight));
    // The titles are measured on the first layout pass only; later passes reuse the answer.
    if (needBiggerButtons_ == 0) {
        // A throwaway button with a one-word title gives the height of text that has no need to
        // wrap in its first line.
        auto probe = _activityLevelButton();
        _configureButtonWithTitleEnergy(probe, "size", nullptr);
        UIEdgeInsets in = lightlyButton_->contentEdgeInsets();
        // This is the room left for text inside a button: with W 136 and insets of 4 on the left
        // and right, 136 - 2 - 4 - 4 gives a width of 126.
        CGSize area = CGSizeMake(W - 2 - in.left - in.right, h - in.top - in.bottom);
        CGFloat probeHeight = probe->titleLabel()->sizeThatFits(area).height;
        needBiggerButtons_ = 1;
        // One title whose height differs from the probe's is enough to make all three buttons
        // taller, so they stay equal in size.
        for (const auto &b : {lightlyButton_, moderatelyButton_, veryButton_})
            if (b->titleLabel()->sizeThatFits(area).height != probeHeight) {
                needBiggerButtons_ = 2;
                break;
            }
    }
    if (needBiggerButtons_ == 2) h = FLByVariant(54.0f, 61.8f);
    // Stacks the buttons below the label. With a label 30 high, p 4 and h 45, they start at 34, 83
    // and 132, and the content ends at 177 + 4 = 181.
    CGFloat y = CGRectGetMaxY(activityLevelLabel_->frame()) + 4;
    for (const auto &b : {lightlyButton_, moderatelyButton_, veryButton_}) {
        b->setFrame(CGRectMake(1, y, W - 2, h));
        y += p + h;
    }
    // The content height comes from the last button's frame, so it must be set after the loop; it
    // lets the view scroll when the buttons don't fit.
    setContentSize(CGSizeMake(W, CGRectGetMaxY(veryButton_->frame()) + p));
}

// The delegate is held weakly, so it is locked into a local for the length of the call, and a tap
// does nothing once it has gone. The goal passed on may be null if levelAt finds none.
void KWGActivityLevelView::tapped(size_t i) {
    Id d = activityLevelDelegate();
    if (d) send<void(std::shared_ptr<VKQuantity>)>(d, "activityLevelButtonTappedWithWeeklyGoal:"_sel, levelAt(i));
}

void KWGActivityLevelView::_lightlyButtonTapped(const Id &) { tapped(0); }
void KWGActivityLevelView::_moderatelyButtonTapped(const Id &) { tapped(1); }
void KWGActivityLevelView::_veryButtonTapped(const Id &) { tapped(2); }

PLATFORM_RUNTIME_REGISTER(KWGActivityLevelViewController) {
    c.method<&KWGActivityLevelViewController::init>("init");
    c.method<&KWGActivityLevelViewController::initWithNibNameBundle>("initWithNibName:bundle:");
    c.property<&KWGActivityLevelViewController::activityLevels, &KWGActivityLevelViewController::setActivityLevels>(
        "activityLevels");
    c.method<&KWGActivityLevelViewController::loadView>("loadView");
    c.method<&KWGActivityLevelViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&KWGActivityLevelViewController::activityLevelButtonTappedWithWeeklyGoal>("activityLevelButtonTappedWithWeeklyGoal:");
    c.ivar<&KWGActivityLevelViewController::activityLevels_>("_activityLevels");
    c.conformsTo("KWGActivityLevelButton");
}

Id KWGActivityLevelViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    setTitle(FLLocalizedString("Activity"));
    return self;
}

Id KWGActivityLevelViewController::initWithNibNameBundle(const std::string &nib, const Id &bundle) {
    return sendSuper<Id(std::string, Id)>(UIViewController::runtimeClass(), this, "initWithNibName:bundle:"_sel, nib, bundle);
}

void KWGActivityLevelViewController::setActivityLevels(const Id &levels) {
    activityLevels_ = levels;
    // In UIKit asking for the view loads it, so the loaded state is checked first. Before loading,
    // the levels are only stored and loadView passes them on.
    if (isViewLoaded())
        if (auto v = levelView()) v->setActivityLevels(levels);
}

void KWGActivityLevelViewController::loadView() {
    auto v = make<KWGActivityLevelView>(KWGActivityLevelView::runtimeClass(), "init"_sel);
    v->setFrame(UIScreen::mainScreen()->bounds());
    v->setActivityLevels(activityLevels_);
    // The view is built by hand and must be installed here, since the base loadView is not called.
    setView(v);
    // The view keeps only a weak reference to the controller, so the two do not keep each other
    // alive.
    v->setActivityLevelDelegate(shared_from_this());
}

// The goal is set before the push, so the editor has it by the time it appears. Without a
// navigation controller the editor is simply dropped.
void KWGActivityLevelViewController::activityLevelButtonTappedWithWeeklyGoal(const std::shared_ptr<VKQuantity> &goal) {
    auto editor = make<KWGAdjustAcceptViewController>(KWGAdjustAcceptViewController::runtimeClass(), "init"_sel);
    editor->setWeeklyGoal(goal);
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController()))
        nav->pushViewControllerAnimated(editor, true);
}

}  // namespace apps
