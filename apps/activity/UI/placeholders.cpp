/*
 * Gives the friends page a black, empty scroll view and the few calls that its callers make on it.
 * The scroll view exists only once the view has loaded, so layoutView loads it first and
 * scrollToTopAnimated goes through layoutView.
 */
#include "apps/activity/UI/placeholders.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

void FLPlaceholderPage::loadPlaceholder(const std::string &title) {
    CGRect screen = UIScreen::mainScreen()->bounds();
    scroll_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, screen);
    scroll_->setBackgroundColor(UIColor::blackColor());
    scroll_->setAlwaysBounceVertical(true);
    scroll_->setAccessibilityIdentifier(title);
    setView(scroll_);
}

PLATFORM_RUNTIME_REGISTER(FLFriendListViewController) {
    c.method<&FLFriendListViewController::initWithFriendListManagerHealthStore>("initWithFriendListManager:healthStore:");
    c.method<&FLFriendListViewController::loadView>("loadView");
    c.property<&FLFriendListViewController::visibilityDelegate, &FLFriendListViewController::setVisibilityDelegate>(
        "visibilityDelegate");
    c.property<&FLFriendListViewController::statusBarTitle>("statusBarTitle");
    c.property<&FLFriendListViewController::layoutView>("layoutView");
    c.method<&FLFriendListViewController::scrollToTopAnimated>("scrollToTopAnimated:");
}

Id FLFriendListViewController::initWithFriendListManagerHealthStore(const Id &manager, const std::shared_ptr<VKHealthStore> &store) {
    // The init goes straight to UIViewController, which the header names as this class's runtime
    // superclass; FLPlaceholderPage is a plain C++ layer in between.
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    manager_ = manager;
    store_ = store;
    return self;
}

void FLFriendListViewController::loadView() { loadPlaceholder("friends"); }

std::string FLFriendListViewController::statusBarTitle() const { return FLLocalizedString("Friends"); }

std::shared_ptr<UIScrollView> FLFriendListViewController::layoutView() {
    // Called for its effect: in UIKit, asking for the view runs loadView if needed, and that fills
    // scroll_.
    view();
    return scroll_;
}

void FLFriendListViewController::scrollToTopAnimated(bool animated) {
    if (auto s = layoutView()) s->setContentOffsetAnimated(CGPointZero, animated);
}




}  // namespace apps
