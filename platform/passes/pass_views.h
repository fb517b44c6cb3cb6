#pragma once
// The passes UI framework's pass views and helpers: the face of a pass
// (`TTKStandardPassView`: header with the logo text, the description, the
// barcode, an optional notification nub and bottom buffer), the transit
// detail table, the continuity coordinator's user activity per pass, the
// transient-pass assertion, the framework's work queue, and its process-wide
// switches (caching, effective screen bounds, compact layout).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/passes/passes.h"
#include "platform/ui/ui.h"

namespace platform::passes {

using runtime::Id;

// Process-wide layout switch: whether pass views use the compact layout
// (the small screen's, unless set), and back to the framework's choice.
bool TTKUIShouldUseCompactLayout();
void TTKUISetShouldUseCompactLayout(bool compact);
void TTKUIResetShouldUseCompactLayout();
// Process-wide: the screen bounds pass views lay out against; the main
// screen's until set, and again after an empty rectangle is set.
void _TTKUISetEffectiveMainScreenBounds(ui::CGRect bounds);
ui::CGRect TTKUIEffectiveMainScreenBounds();
// The same colour with its alpha channel made opaque.
std::shared_ptr<ui::UIColor> TTKUIOpaqueColorFlatteningAlphaChannel(const std::shared_ptr<ui::UIColor> &color);
// The largest image decoded from a pass, in pixels a side and in all.
inline constexpr int64_t kTTKImageSideMax = ui::UIImage::kMaxDecodedImageSide;
inline constexpr int64_t kTTKImagePixelsMax = ui::UIImage::kMaxDecodedImagePixels;
// A PNG of a pass as an image at scale 1; null for bytes that are no PNG or
// an image past the bounds (checked before decoding).
std::shared_ptr<ui::UIImage> TTKImageFromPNGData(const Value::Bytes &png);
// The pass's logo (null without one).
std::shared_ptr<ui::UIImage> TTKLogoImageForPassDescription(const TTKPassDescription &description);

// A copy of the image without its fully transparent border, at the scale
// given; null for an image without pixels or without any opaque one.
std::shared_ptr<ui::UIImage> TTKCreateImageByCroppingTransparentPadding(const std::shared_ptr<ui::UIImage> &image,
                                                                        ui::CGFloat scale);
// The pass drawn off screen as the rendering service draws it: a pass view
// `width` points wide (the screen's when absent) and as tall as it needs,
// at scale 2, with the compact layout forced when `compact` is given and the
// effective screen bounds set to the width and `height` (the screen's when
// absent). The logo is drawn as the description holds it. Null when nothing
// is drawn.
cairo_surface_t *TTKRenderPassSurface(const TTKPassDescription &description, const std::shared_ptr<TTKPass> &pass,
                                      std::optional<ui::CGFloat> width, std::optional<ui::CGFloat> height,
                                      std::optional<bool> compact);
// The surface as PNG bytes (empty on failure).
Value::Bytes TTKPNGFromSurface(cairo_surface_t *surface);

// The pass view's delegate protocol.
class TTKPassViewDelegate {
  public:
    virtual ~TTKPassViewDelegate() = default;
    virtual void passViewDidUpdateHeight(const Id &passView, ui::CGFloat height) = 0;
    virtual void passViewHideStatusBarAnimated(const Id &passView, bool hide, bool animated) = 0;
    virtual void passViewNeedsResetState(const Id &passView) = 0;
};

class TTKPassView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKPassView, ui::UIView)
    // The view that draws the description (every style has the standard face).
    static std::shared_ptr<TTKPassView> viewForPassDescriptionWithFrame(
        const std::shared_ptr<TTKPassDescription> &description, ui::CGRect frame);
    // Process-wide: whether pass views keep drawn images.
    static void setCaching(bool caching);
    static bool caching();

    const std::shared_ptr<TTKPassDescription> &passDescription() const { return description_; }
    void setPassDescription(const std::shared_ptr<TTKPassDescription> &d);
    const std::shared_ptr<TTKPass> &pass() const { return pass_; }
    void setPass(const std::shared_ptr<TTKPass> &pass);
    bool showFullPass() const { return showFullPass_; }
    void setShowFullPass(bool show);
    std::shared_ptr<TTKPassViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<TTKPassViewDelegate> &d) { delegate_ = d; }
    // Lays out what changed since the pass or description was set.
    void updateUIIfNeeded();

    // Scrolling of the page that holds the view: the last offset seen, and
    // whether a drag is under way.
    void passContentScrollingAnimationEndedWithOffset(ui::CGPoint offset);
    // Adjusts a proposed offset in place: it stops at the barcode when it
    // would pass it.
    void passContentScrolledToOffsetAnimated(ui::CGPoint *offset, bool animated);
    void passContentScrollingBegan();
    ui::CGPoint _lastContentOffset() const { return lastOffset_; }
    bool _isDragging() const { return dragging_; }

  protected:
    std::shared_ptr<TTKPassDescription> description_;
    std::shared_ptr<TTKPass> pass_;
    std::weak_ptr<TTKPassViewDelegate> delegate_;
    bool showFullPass_ = false, dragging_ = false, needsUpdate_ = true;
    ui::CGPoint lastOffset_{};
};

class TTKStandardPassView : public TTKPassView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKStandardPassView, TTKPassView)
    // Figures of the face, in points.
    static constexpr ui::CGFloat kHeaderHeight = 36, kDescriptionHeight = 28, kBarcodeSide = 96, kMargin = 8,
                                 kNubHeight = 10, kBottomBuffer = 24, kCornerRadius = 8, kLogoHeight = 20;
    Id initWithFrame(ui::CGRect frame);
    bool showNotificationNub() const { return nub_; }
    void setShowNotificationNub(bool show);
    bool addBufferAtBottomOfPass() const { return buffer_; }
    void setAddBufferAtBottomOfPass(bool add);
    // Ends the assertions the view holds while shown; the number of calls.
    void invalidateAssertions() { ++invalidations_; }
    int64_t _assertionInvalidations() const { return invalidations_; }
    // The barcode's top in the view's coordinates (0 without a barcode).
    ui::CGFloat barcodeYOffset() const;
    std::shared_ptr<ui::UIView> barcodeView() const { return barcode_; }

    ui::CGSize sizeThatFits(ui::CGSize size) const;
    void layoutSubviews();
    void drawRect(ui::CGRect rect);

  private:
    void rebuild();
    std::shared_ptr<ui::UILabel> logo_, title_;
    // The pass's logo image at the head of the header, when it has one.
    std::shared_ptr<ui::UIImageView> logoImage_;
    std::shared_ptr<ui::UIView> barcode_;
    bool nub_ = false, buffer_ = false;
    int64_t invalidations_ = 0;
};

// The barcode's drawing: bars from the message's bytes.
class TTKBarcodeView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKBarcodeView, ui::UIView)
    std::string message;
    void drawRect(ui::CGRect rect);
};

// The transit details of a pass as a table: description, logo text, and
// whether it is en route.
class TTKTransitDetailTableViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TTKTransitDetailTableViewController, ui::UIViewController)
    static constexpr ui::CGFloat kRowHeight = 30;
    Id initForNotificationCenterStyle(bool notificationCenterStyle);
    bool notificationCenterStyle() const { return notificationCenterStyle_; }
    void setPassDescription(const std::shared_ptr<TTKPassDescription> &d);
    const std::shared_ptr<TTKPassDescription> &passDescription() const { return description_; }
    void setPassView(const std::shared_ptr<TTKPassView> &v) { passView_ = v; }
    const std::shared_ptr<TTKPassView> &passView() const { return passView_; }
    std::shared_ptr<ui::UITableView> tableView();
    // The rows shown, in order.
    std::vector<std::string> rows() const;
    void didMoveToParentViewController(const Id &parent) { parent_ = parent; }
    Id _parent() const { return parent_.lock(); }

    // The table's data source.
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);

  private:
    bool notificationCenterStyle_ = false;
    std::shared_ptr<TTKPassDescription> description_;
    std::shared_ptr<TTKPassView> passView_;
    std::shared_ptr<ui::UITableView> table_;
    std::weak_ptr<runtime::QFObject> parent_;
};

// The hand-off activity of a pass: {"activityType", "userInfo": {"uniqueID"}}.
inline constexpr const char *kTTKPassActivityType = "com.ovrin.passes.pass";
class TTKContinuityCoordinator {
  public:
    static TTKContinuityCoordinator &sharedContinuityCoordinator();
    // Nothing for an empty ID.
    std::optional<Value> userActivityForPassWithUniqueID(const std::string &uniqueID) const;
};

// Held while a pass is on screen, so the library keeps it current.
class TTKTransientPassAssertion {
  public:
    explicit TTKTransientPassAssertion(std::string uniqueID);
    ~TTKTransientPassAssertion();
    TTKTransientPassAssertion(const TTKTransientPassAssertion &) = delete;
    TTKTransientPassAssertion &operator=(const TTKTransientPassAssertion &) = delete;
    const std::string &uniqueID() const { return uniqueID_; }
    void invalidate();
    bool isValid() const { return valid_; }
    // Assertions held in this process.
    static int64_t heldCount();

  private:
    std::string uniqueID_;
    std::atomic<bool> valid_{true};
};

}  // namespace platform::passes
