#pragma once
// The wrist framework's action menu (what a firm press shows) and crown
// input sequencer, and its image lookup.

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/controls.h"

namespace platform::ui {

// The wrist framework's activity indicator (a spinner of its own style).
// The wrist framework's button.
class KUICButton : public UIButton {
  public:
    PLATFORM_RUNTIME_CLASS(KUICButton, UIButton)
    static std::shared_ptr<KUICButton> buttonWithType(int64_t type);
};

class KUICActivityIndicatorView : public UIActivityIndicatorView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICActivityIndicatorView, UIActivityIndicatorView)
};

class KUICActionItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICActionItem, QFObject)
    static std::shared_ptr<KUICActionItem> actionItemWithImageTitleTargetAction(const std::shared_ptr<UIImage> &image,
                                                                               const std::string &title,
                                                                               const Id &target,
                                                                               const std::string &action);
    std::string title() const { return title_; }
    void setTitle(const std::string &t) { title_ = t; }
    std::shared_ptr<UIImage> image() const { return image_; }
    Id target() const { return target_.lock(); }
    void setTarget(const Id &t) { target_ = t; }
    std::string action() const { return action_; }
    void setAction(const std::string &a) { action_ = a; }
    int64_t itemType() const { return type_; }
    void setItemType(int64_t t) { type_ = t; }
    int64_t tag() const { return tag_; }
    void setTag(int64_t t) { tag_ = t; }
    // Sends the action to the target, with the item when it takes one.
    void perform();

  private:
    std::string title_, action_;
    std::shared_ptr<UIImage> image_;
    std::weak_ptr<QFObject> target_;
    int64_t type_ = 0, tag_ = 0;
};

class KUICActionGroup : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICActionGroup, QFObject)
    static std::shared_ptr<KUICActionGroup> actionGroupWithActionItemsActionStyle(const Id &items, int64_t style);
    Id actionItems() const { return arrayOf(items_); }
    int64_t actionStyle() const { return style_; }
    std::shared_ptr<UIView> headerView() const { return header_; }
    void setHeaderView(const std::shared_ptr<UIView> &v) { header_ = v; }
    std::vector<Id> items_;

  private:
    int64_t style_ = 0;
    std::shared_ptr<UIView> header_;
};

// Presents its items in a window above the app; choosing one asks the
// delegate (actionController:willSelectActionItem:), which may perform it,
// or else performs it, then dismisses.
class KUICActionController : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICActionController, QFObject)
    Id initWithActionItems(const Id &items);
    Id initWithActionGroup(const std::shared_ptr<KUICActionGroup> &group);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<KUICActionGroup> actionGroup() const { return group_; }
    void present();
    void dismiss();
    bool isPresented() const { return window_ != nullptr; }
    static Id _currentActionController();
    static void dismissCurrentActionController();
    // The press-for-menu gesture turned on or off for a window until the
    // matching pop (a stack: the newest push counts); on with none pushed.
    static void _pushActionControllerOrbGestureEnabledInWindow(bool enabled, const std::shared_ptr<UIWindow> &window);
    static void _popActionControllerOrbGestureEnabled();
    static bool _orbGestureEnabled();
    // Choosing an item by its title, as a tap on it does.
    bool _selectItemTitled(const std::string &title);

  private:
    void select(const std::shared_ptr<KUICActionItem> &item);
    std::shared_ptr<KUICActionGroup> group_;
    std::weak_ptr<QFObject> delegate_;
    std::shared_ptr<UIWindow> window_;
};

// One turn of the crown, in the points input::rotateCrown takes.
inline constexpr double kKUICCrownPointsPerRevolution = 100;

// Turns crown rotation into an offset for its delegate. A responder that
// answers "crownInputSequencer" with a running sequencer takes the crown.
// With an offset per revolution set, a turn moves the offset by that much
// (else by the points times the screen-space multiplier); with a start and
// an end set, the offset stays between them.
class KUICCrownInputSequencer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICCrownInputSequencer, QFObject)
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    double offset() const { return offset_; }
    void setOffset(double o) { offset_ = bounded(o); }
    double startOffset() const { return start_; }
    void setStart(double s) { start_ = s; offset_ = bounded(offset_); }
    double endOffset() const { return end_; }
    void setEnd(double e) { end_ = e; offset_ = bounded(offset_); }
    double offsetPerRevolution() const { return perRevolution_; }
    void setOffsetPerRevolution(double o) { perRevolution_ = o; }
    // The crown indicator beside the screen: its mode (0 none, 2 a hint that
    // the content scrolls) and whether it shows.
    int64_t crownIndicatorMode() const { return indicatorMode_; }
    void setCrownIndicatorMode(int64_t m) { indicatorMode_ = m; }
    bool isCrownIndicatorVisible() const { return indicatorVisible_; }
    void setCrownIndicatorVisible(bool v) { indicatorVisible_ = v; }
    bool isIdle() const { return idle_; }
    double screenSpaceMultiplier() const { return multiplier_; }
    void setScreenSpaceMultiplier(double m) { multiplier_ = m; }
    bool isRunning() const { return running_; }
    void start() { running_ = true; }
    void stop() { running_ = false; }
    // One rotation step; the sequencer comes to rest when the clock has
    // passed 0.25 s without another.
    void _rotate(double delta);
    // The crown's speed over its recent steps, in turns a second (signed);
    // its delegate hears each change (crownInputSequencerVelocityDidChange:).
    double averageVelocity() const { return velocity_; }

  private:
    double bounded(double o) const;
    std::weak_ptr<QFObject> delegate_;
    double offset_ = 0, multiplier_ = 1, perRevolution_ = 0;
    int64_t indicatorMode_ = 0;
    bool indicatorVisible_ = true;
    double start_ = -std::numeric_limits<double>::infinity(), end_ = std::numeric_limits<double>::infinity();
    bool idle_ = true, running_ = true;
    uint64_t generation_ = 0;
    double velocity_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastStep_;
};

class KUICAlertAction : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICAlertAction, QFObject)
    static std::shared_ptr<KUICAlertAction> actionWithTitleStyleHandler(const std::string &title, int64_t style,
                                                                       const std::function<void()> &handler);
    std::string title() const { return title_; }
    int64_t style() const { return style_; }
    std::function<void()> handler() const { return handler_; }

  private:
    std::string title_;
    int64_t style_ = 0;
    std::function<void()> handler_;
};

// A modal alert: a title, a message and one button per action; a button
// dismisses the alert, then runs its action's handler.
class KUICAlertController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICAlertController, UIViewController)
    static std::shared_ptr<KUICAlertController> alertControllerWithTitleMessage(const std::string &title,
                                                                               const std::string &message);
    std::string message() const { return message_; }
    void addAction(const std::shared_ptr<KUICAlertAction> &action);
    Id actions() const;
    void loadView();
    void viewWillLayoutSubviews();
    void _buttonTapped(const Id &sender);

  protected:
    std::string message_;
    std::vector<std::shared_ptr<KUICAlertAction>> actions_;
    std::shared_ptr<UILabel> titleLabel_, messageLabel_;
    std::vector<std::shared_ptr<UIButton>> buttons_;
};

// An item of an alert sheet: a title and what choosing it does.
class KUICActionSheetItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICActionSheetItem, QFObject)
    static std::shared_ptr<KUICActionSheetItem> actionWithTitleStyleActionHandler(const std::string &title, int64_t style,
                                                                                  const std::function<void()> &handler);
    std::string title() const { return title_; }
    int64_t style() const { return style_; }
    std::function<void()> actionHandler() const { return handler_; }

  private:
    std::string title_;
    int64_t style_ = 0;
    std::function<void()> handler_;
};

// A modal sheet of a message over its items' buttons; a button dismisses
// the sheet, then runs its item's handler.
class KUICAlertSheetController : public KUICAlertController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICAlertSheetController, KUICAlertController)
    static std::shared_ptr<KUICAlertSheetController> alertSheetControllerWithActionsMessageStyle(const Id &actions,
                                                                                               const std::string &message,
                                                                                               int64_t style);
    int64_t style() const { return sheetStyle_; }
    // Told actionSheetController:didDismissWithActionAtIndexPath: (row: the
    // item's place) once a button has dismissed the sheet and run its item.
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }

  private:
    int64_t sheetStyle_ = 0;
    std::weak_ptr<QFObject> delegate_;
};

// The framework's full-width pair of buttons at the foot of a screen: the
// primary on the right, the secondary on the left. A pair made with an
// empty frame takes the screen's width and its own height. Each button
// runs its action on the control events the pair was made with.
class KUICSideBySideButtonsView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICSideBySideButtonsView, UIView)
    Id initWithFrameControlEventsStyle(CGRect frame, uint64_t events, int64_t style);
    Id initWithFrame(CGRect frame) { return initWithFrameControlEventsStyle(frame, UIControlEventTouchUpInside, 0); }
    // The pair's height: 46 on the compact device, else 52.
    static CGFloat defaultHeight();

    std::shared_ptr<UIButton> primaryButton() const { return primary_; }
    std::shared_ptr<UIButton> secondaryButton() const { return secondary_; }
    int64_t style() const { return style_; }
    void setPrimaryButtonTitle(const std::string &t);
    void setSecondaryButtonTitle(const std::string &t);
    void setPrimaryButtonColor(const std::shared_ptr<UIColor> &c);
    void setSecondaryButtonColor(const std::shared_ptr<UIColor> &c);
    void setPrimaryButtonEnabled(bool e);
    void setSecondaryButtonEnabled(bool e);
    void setPrimaryAction(std::function<void()> action) { primaryAction_ = std::move(action); }
    void setSecondaryAction(std::function<void()> action) { secondaryAction_ = std::move(action); }
    // Whether the view is one of the pair's buttons (or inside one).
    bool viewIsButtonSubview(const std::shared_ptr<UIView> &view) const;
    void layoutSubviews();
    void _primaryPressed(const Id &sender);
    void _secondaryPressed(const Id &sender);

  private:
    std::shared_ptr<UIButton> primary_, secondary_;
    std::function<void()> primaryAction_, secondaryAction_;
    int64_t style_ = 0;
};

class KUICResources : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICResources, QFObject)
    // The main bundle's image; with the device variant, "name-variant" first.
    static std::shared_ptr<UIImage> imageNamedInBundleShouldCacheUseDeviceVariant(const std::string &name, const Id &bundle,
                                                                                 bool cache, bool variant);
};

}  // namespace platform::ui
