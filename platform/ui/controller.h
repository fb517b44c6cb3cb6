#pragma once
// View controllers: a lazily loaded view, appearance callbacks, children,
// modal presentation, and navigation stacks, with completions that run when
// the clock passes the end of their transition.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/scroll.h"

namespace platform::ui {

class UINavigationController;

class UIBarButtonItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIBarButtonItem, QFObject)
    Id initWithCustomView(const std::shared_ptr<UIView> &view);
    Id initWithTitleStyleTargetAction(const std::string &title, int64_t style, const Id &target, const std::string &action);
    std::string title() const { return title_; }
    void setTitle(const std::string &t) { title_ = t; }
    std::shared_ptr<UIView> customView() const { return customView_; }
    void setCustomView(const std::shared_ptr<UIView> &v) { customView_ = v; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    // Pressed as a finger presses it in the bar: a control as its custom view
    // gets a touch up inside, else the target its action. False when disabled.
    bool _press();

  private:
    bool enabled_ = true;
    std::string title_, action_;
    std::shared_ptr<UIView> customView_;
    std::weak_ptr<QFObject> target_;
};

class UINavigationItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UINavigationItem, QFObject)
    std::string title() const { return title_; }
    void setTitle(const std::string &t) { title_ = t; }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool h) { hidesBack_ = h; }
    void setHidesBackButtonAnimated(bool h, bool) { hidesBack_ = h; }
    std::shared_ptr<UIBarButtonItem> leftBarButtonItem() const { return left_; }
    void setLeftBarButtonItem(const std::shared_ptr<UIBarButtonItem> &i) { left_ = i; }
    std::shared_ptr<UIBarButtonItem> rightBarButtonItem() const { return right_; }
    void setRightBarButtonItem(const std::shared_ptr<UIBarButtonItem> &i) { right_ = i; }
    std::shared_ptr<UIBarButtonItem> backBarButtonItem() const { return back_; }
    void setBackBarButtonItem(const std::shared_ptr<UIBarButtonItem> &i) { back_ = i; }
    std::shared_ptr<UIView> titleView() const { return titleView_; }
    void setTitleView(const std::shared_ptr<UIView> &v) { titleView_ = v; }

  private:
    std::string title_;
    bool hidesBack_ = false;
    std::shared_ptr<UIBarButtonItem> left_, right_, back_;
    std::shared_ptr<UIView> titleView_;
};

// Posted (default centre, the item as object) when the user taps an
// interactive status-bar title.
inline constexpr const char *KUICStatusBarTitleTappedNotification = "KUICStatusBarTitleTappedNotification";

// The title the wrist framework's status bar shows for a screen, its colour,
// and whether a tap on it is reported.
class KUICApplicationStatusBarItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICApplicationStatusBarItem, QFObject)
    std::string title() const { return title_; }
    void setTitle(const std::string &t) { title_ = t; }
    std::shared_ptr<UIColor> titleColor() const { return titleColor_; }
    void setTitleColor(const std::shared_ptr<UIColor> &c) { titleColor_ = c; }
    bool isTitleInteractive() const { return interactive_; }
    void setTitleInteractive(bool i) { interactive_ = i; }
    // A tap on the title, as the status bar takes it: posted only when the
    // title is interactive; answers whether it was.
    bool _tapTitle();
    std::shared_ptr<UIColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c) { backgroundColor_ = c; }
    // Shows the item's changes (counted, for tests).
    void commitChangesAnimated(bool) { ++commits_; }
    uint64_t _commits() const { return commits_; }

  private:
    std::string title_;
    std::shared_ptr<UIColor> titleColor_, backgroundColor_;
    uint64_t commits_ = 0;
    bool interactive_ = false;
};

class UIViewController : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(UIViewController, UIResponder)
    Id init();
    Id initWithNibNameBundle(const std::string &nib, const Id &bundle);

    std::shared_ptr<UIView> view();
    void setView(const std::shared_ptr<UIView> &view);
    bool isViewLoaded() const { return view_ != nullptr; }
    // The view, null until loaded; loads nothing (and copies nothing).
    const std::shared_ptr<UIView> &viewIfLoaded() const { return view_; }
    void loadView();
    void viewDidLoad() {}
    void viewWillAppear(bool) {}
    void viewDidAppear(bool) {}
    void viewWillDisappear(bool) {}
    void viewDidDisappear(bool) {}
    void viewWillLayoutSubviews() {}
    void viewDidLayoutSubviews() {}

    // The size this controller's content asks of a host that shows it.
    CGSize preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(CGSize size) { preferredContentSize_ = size; }

    std::string title() const { return title_; }
    void setTitle(const std::string &t);
    std::shared_ptr<UINavigationItem> navigationItem();
    Id navigationController() const;
    Id parentViewController() const { return parent_.lock(); }
    Id childViewControllers() const;
    const std::vector<std::shared_ptr<UIViewController>> &children() const { return children_; }
    void addChildViewController(const std::shared_ptr<UIViewController> &child);
    void removeFromParentViewController();
    void willMoveToParentViewController(const Id &) {}
    void didMoveToParentViewController(const Id &) {}

    void presentViewControllerAnimatedCompletion(const std::shared_ptr<UIViewController> &vc, bool animated,
                                                 const std::function<void()> &completion);
    void dismissViewControllerAnimatedCompletion(bool animated, const std::function<void()> &completion);
    Id presentedViewController() const { return presented_; }
    Id presentingViewController() const { return presenting_.lock(); }
    // The style of a presentation: over full screen (5), over the current
    // context (6) and the wrist framework's 17 leave the presenter appeared;
    // the others make it disappear while the presented one shows.
    int64_t modalPresentationStyle() const { return modalStyle_; }
    void setModalPresentationStyle(int64_t style) { modalStyle_ = style; }

    bool prefersStatusBarHidden() const { return false; }
    int64_t preferredStatusBarStyle() const { return 1; }
    // A container names the child whose style the status bar takes (none: its own).
    Id childViewControllerForStatusBarStyle() const { return nullptr; }
    // The style the status bar shows for this screen: that of the child a
    // container names, all the way down.
    int64_t _effectiveStatusBarStyle();
    // Set while a pop takes this controller off its navigation stack, until
    // it has disappeared.
    bool isMovingFromParentViewController() const { return movingFromParent_; }
    void _setMovingFromParent(bool m) { movingFromParent_ = m; }
    void setNeedsStatusBarAppearanceUpdate() {}
    uint64_t supportedInterfaceOrientations() const { return 2; }
    // The wrist framework's status bar: the title shown, and whether the
    // status bar's navigation is off for this screen.
    bool statusBarNavUIDisabled() const { return statusBarNavDisabled_; }
    void setStatusBarNavUIDisabled(bool d) { statusBarNavDisabled_ = d; }
    std::shared_ptr<KUICApplicationStatusBarItem> kuic_applicationStatusBarItem();

    Id nextResponder() const;

    // Appearance, sent by containers to this controller and its children.
    void _appearanceWill(bool appearing, bool animated);
    void _appearanceDid(bool appearing, bool animated);
    bool _isAppeared() const { return appeared_; }
    void _setParent(const std::shared_ptr<UIViewController> &p) { parent_ = p; }

  protected:
    CGSize preferredContentSize_ = CGSizeZero;
    std::shared_ptr<UIView> view_;
    std::string title_;
    std::shared_ptr<UINavigationItem> navigationItem_;
    std::shared_ptr<KUICApplicationStatusBarItem> statusBarItem_;
    std::weak_ptr<UIViewController> parent_;
    std::vector<std::shared_ptr<UIViewController>> children_;
    std::shared_ptr<UIViewController> presented_;
    std::weak_ptr<UIViewController> presenting_;
    // While this one's dismissal runs: the completions of dismissals asked
    // for meanwhile, run as it ends.
    bool dismissing_ = false;
    std::vector<std::function<void()>> laterDismissalCompletions_;
    bool appeared_ = false, statusBarNavDisabled_ = false, movingFromParent_ = false;
    int64_t modalStyle_ = 0;
};

class UINavigationBar : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UINavigationBar, UIView)
    std::shared_ptr<UIImage> shadowImage() const { return shadow_; }
    void setShadowImage(const std::shared_ptr<UIImage> &i) { shadow_ = i; }
    void setBackgroundImageForBarMetrics(const std::shared_ptr<UIImage> &i, int64_t) { background_ = i; }

  private:
    std::shared_ptr<UIImage> shadow_, background_;
};

// The push and pop transition takes this long on the clock.
inline constexpr double kNavigationTransitionDuration = 0.35;

class UINavigationController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(UINavigationController, UIViewController)
    Id initWithRootViewController(const std::shared_ptr<UIViewController> &root);
    Id initWithNavigationBarClassToolbarClass(Class *barClass, Class *toolbarClass);

    Id viewControllers() const;
    const std::vector<std::shared_ptr<UIViewController>> &stack() const { return stack_; }
    void setViewControllers(const Id &controllers) { setViewControllersAnimated(controllers, false); }
    void setViewControllersAnimated(const Id &controllers, bool animated);
    void pushViewControllerAnimated(const std::shared_ptr<UIViewController> &vc, bool animated);
    Id popViewControllerAnimated(bool animated);
    Id popToViewControllerAnimated(const std::shared_ptr<UIViewController> &vc, bool animated);
    Id popToRootViewControllerAnimated(bool animated);
    Id topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
    Id visibleViewController() const;
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<UINavigationBar> navigationBar() const { return bar_; }
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool h) { barHidden_ = h; }
    bool isTransitioning() const { return transitioning_; }
    // The swipe from the screen's left edge that goes back; while it is
    // disabled the swipe does nothing.
    std::shared_ptr<UIGestureRecognizer> interactivePopGestureRecognizer();
    // That swipe, as a finger does it: pops when enabled and there is
    // somewhere to go back to; answers whether it popped.
    bool _interactivePop();

    void loadView();
    void viewWillLayoutSubviews();

  private:
    // Shows the top of the stack in place of what is shown now.
    void transition(const std::shared_ptr<UIViewController> &from, const std::shared_ptr<UIViewController> &to,
                    bool animated, bool forward);
    std::vector<std::shared_ptr<UIViewController>> stack_;
    std::shared_ptr<UIViewController> shown_;
    std::weak_ptr<QFObject> delegate_;
    std::shared_ptr<UINavigationBar> bar_;
    std::shared_ptr<UIGestureRecognizer> popGesture_;
    bool transitioning_ = false, barHidden_ = false;
};

class KUICNavigationController : public UINavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICNavigationController, UINavigationController)
};

// A controller whose view is a table, with the controller its data source
// and delegate.
class UITableViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(UITableViewController, UIViewController)
    Id init() { return initWithStyle(0); }
    Id initWithStyle(int64_t style);
    std::shared_ptr<UITableView> tableView();
    void setTableView(const std::shared_ptr<UITableView> &t);
    void loadView();
    // The class of the table made when the view loads.
    virtual Class *tableViewClass() const { return UITableView::runtimeClass(); }

  protected:
    int64_t style_ = 0;
};

// The wrist framework's table controller, over its own table.
class KUICTableViewController : public UITableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICTableViewController, UITableViewController)
    Class *tableViewClass() const override { return KUICTableView::runtimeClass(); }
};

}  // namespace platform::ui
