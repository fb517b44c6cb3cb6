#include "platform/ui/scroll.h"

#include <algorithm>
#include <cmath>

#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/application.h"
#include "platform/ui/wrist.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;
namespace ax = platform::accessibility;

namespace {

std::shared_ptr<QFIndexPath> indexPath(int64_t section, int64_t row) {
    return std::make_shared<QFIndexPath>(section, row);
}

std::shared_ptr<UITouch> firstTouch(const Id &touches) {
    for (const Id &t : objectsOf(touches))
        if (auto touch = runtime::cast<UITouch>(t)) return touch;
    return nullptr;
}

bool responds(const Id &o, Sel sel) { return o && runtime::respondsToSelector(o, sel); }

// By selector, named once at each call site: interning the name anew cost
// more than the call at every scroll step.
void tellDelegateOf(UIScrollView &view, Sel sel) {
    Id d = view.delegate();
    if (!d || !sel) return;
    // One look-up serves the test and the call (every scroll step tells).
    const runtime::Method *m = runtime::detail::lookupInstanceMethod(d->objectClass(), sel);
    if (m->exists()) runtime::detail::Send<void(Id)>::invoke(m, d.get(), sel, view.shared_from_this());
}

// The same for a delegate known to be alive, which is not held for the call.
void tellLiveDelegateOf(UIScrollView &view, QFObject *d, Sel sel) {
    const runtime::Method *m = runtime::detail::lookupInstanceMethod(d->objectClass(), sel);
    if (m->exists()) runtime::detail::Send<void(Id)>::invoke(m, d, sel, view.shared_from_this());
}

}  // namespace

// ---- scroll views ----

PLATFORM_RUNTIME_REGISTER(UIScrollView) {
    c.method<&UIScrollView::initWithFrame>("initWithFrame:");
    c.property<&UIScrollView::contentSize, &UIScrollView::setContentSize>("contentSize");
    c.method<&UIScrollView::panGestureRecognizer>("panGestureRecognizer");
    c.property<&UIScrollView::crownInputScrollDirection, &UIScrollView::setCrownInputScrollDirection>("crownInputScrollDirection");
    c.method<&UIScrollView::kuic_setCrownInputScrollDirection>("kuic_setCrownInputScrollDirection:");
    c.property<&UIScrollView::kuic_crownInputSequencer>("kuic_crownInputSequencer");
    c.method<&UIScrollView::kuic_flashCrownIndicator>("kuic_flashCrownIndicator");
    c.method<&UIScrollView::flashScrollIndicators>("flashScrollIndicators");
    c.property<&UIScrollView::contentOffset, &UIScrollView::setContentOffset>("contentOffset");
    c.method<&UIScrollView::setContentOffsetAnimated>("setContentOffset:animated:");
    c.property<&UIScrollView::scrollsToTop, &UIScrollView::setScrollsToTop>("scrollsToTop");
    c.property<&UIScrollView::zoomScale, &UIScrollView::setZoomScale>("zoomScale");
    c.property<&UIScrollView::minimumZoomScale, &UIScrollView::setMinimumZoomScale>("minimumZoomScale");
    c.property<&UIScrollView::maximumZoomScale, &UIScrollView::setMaximumZoomScale>("maximumZoomScale");
    c.method<&UIScrollView::_scrollToTopIfPossible>("_scrollToTopIfPossible:");
    c.property<&UIScrollView::contentInset, &UIScrollView::setContentInset>("contentInset");
    c.property<&UIScrollView::adjustedContentInset>("adjustedContentInset");
    c.property<&UIScrollView::contentInsetAdjustmentBehavior, &UIScrollView::setContentInsetAdjustmentBehavior>(
        "contentInsetAdjustmentBehavior");
    c.property<&UIScrollView::isPagingEnabled, &UIScrollView::setPagingEnabled>("pagingEnabled", "isPagingEnabled");
    c.property<&UIScrollView::bounces, &UIScrollView::setBounces>("bounces");
    c.property<&UIScrollView::alwaysBounceVertical, &UIScrollView::setAlwaysBounceVertical>("alwaysBounceVertical");
    c.property<&UIScrollView::isDirectionalLockEnabled, &UIScrollView::setDirectionalLockEnabled>(
        "directionalLockEnabled", "isDirectionalLockEnabled");
    c.property<&UIScrollView::showsHorizontalScrollIndicator, &UIScrollView::setShowsHorizontalScrollIndicator>(
        "showsHorizontalScrollIndicator");
    c.property<&UIScrollView::showsVerticalScrollIndicator, &UIScrollView::setShowsVerticalScrollIndicator>(
        "showsVerticalScrollIndicator");
    c.property<&UIScrollView::isScrollEnabled, &UIScrollView::setScrollEnabled>("scrollEnabled", "isScrollEnabled");
    c.property<&UIScrollView::decelerationRate, &UIScrollView::setDecelerationRate>("decelerationRate");
    c.property<&UIScrollView::delegate, &UIScrollView::setDelegate>("delegate");
    c.property<&UIScrollView::isTracking>("tracking", "isTracking");
    c.property<&UIScrollView::isDragging>("dragging", "isDragging");
    c.property<&UIScrollView::isDecelerating>("decelerating", "isDecelerating");
    c.method<&UIScrollView::scrollRectToVisibleAnimated>("scrollRectToVisible:animated:");
    c.method<&UIScrollView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&UIScrollView::_performScrollTestIterationsDelta>("_performScrollTest:iterations:delta:");
    c.method<&UIScrollView::_performScrollTestToBottomIterationsDelta>("_performScrollTestToBottom:iterations:delta:");
    c.method<&UIScrollView::accessibilityScroll>("accessibilityScroll:");
    c.ivar<&UIScrollView::delegate_>("_delegate", "UIScrollViewDelegate");
}

Id UIScrollView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setClipsToBounds(true);
    return self;
}

std::shared_ptr<UIPanGestureRecognizer> UIScrollView::panGestureRecognizer() {
    if (!pan_) {
        pan_ = std::static_pointer_cast<UIPanGestureRecognizer>(UIPanGestureRecognizer::runtimeClass()->createInstance());
        pan_->_setScrollView(std::static_pointer_cast<UIView>(shared_from_this()));
        addGestureRecognizer(pan_);
    }
    return pan_;
}

void UIScrollView::setContentSize(CGSize s) {
    if (s == contentSize_) return;
    contentSize_ = s;
    setNeedsLayout();
}

void UIScrollView::setZoomScale(CGFloat s) {
    if (!std::isfinite(s)) return;
    zoomScale_ = std::clamp(s, std::min(minZoom_, maxZoom_), std::max(minZoom_, maxZoom_));
    tellDelegateOf(*this, "scrollViewDidZoom:"_sel);
}

bool UIScrollView::_scrollToTopIfPossible(bool animated) {
    const CGPoint top{contentOffset().x, minimumContentOffset().y};
    if (contentOffset() == top) return false;
    setContentOffsetAnimated(top, animated);
    tellDelegateOf(*this, "scrollViewDidScrollToTop:"_sel);
    return true;
}

void UIScrollView::tellDelegate(const char *selector) { tellDelegateOf(*this, runtime::selector(selector)); }

void UIScrollView::setContentOffset(CGPoint p) {
    CGRect b = bounds();
    if (b.origin == p) return;
    b.origin = p;
    setBounds(b);
    // Every step tells the delegate, so it is not held for the call: taking
    // and dropping a reference cost two atomic operations a step. A delegate
    // that ends its own life while told of a step must not touch itself
    // after. The rarer messages, which may end a screen, hold it.
    if (QFObject *d = delegateAsSet()) tellLiveDelegateOf(*this, d, "scrollViewDidScroll:"_sel);
    else tellDelegateOf(*this, "scrollViewDidScroll:"_sel);
}

void UIScrollView::setContentOffsetAnimated(CGPoint p, bool animated) {
    if (!animated) {
        send<void(CGPoint)>(this, "setContentOffset:"_sel, p);
        return;
    }
    std::weak_ptr<UIScrollView> weak = selfOf(this);
    AnimationTiming t;
    t.duration = 0.3;
    runAnimationBlock(
        t,
        [&] {
            CGRect old = bounds();
            send<void(CGPoint)>(this, "setContentOffset:"_sel, p);
            recordViewAnimation(*layer_, "bounds.origin", runtime::QFValue::valueWith(old.origin),
                                runtime::QFValue::valueWith(p));
        },
        [weak](bool) {
            if (auto s = weak.lock()) tellDelegateOf(*s, "scrollViewDidEndScrollingAnimation:"_sel);
        });
}

CGPoint UIScrollView::minimumContentOffset() const { return {-inset_.left, -inset_.top}; }

CGPoint UIScrollView::maximumContentOffset() const {
    CGSize b = bounds().size;
    return {std::max(contentSize_.width + inset_.right - b.width, -inset_.left),
            std::max(contentSize_.height + inset_.bottom - b.height, -inset_.top)};
}

CGPoint UIScrollView::clamp(CGPoint p) const {
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

void UIScrollView::setContentInset(UIEdgeInsets i) {
    inset_ = i;
    if (dragging_) return;
    const CGPoint o = contentOffset(), c = clamp(o);
    if (!(c == o)) send<void(CGPoint)>(this, "setContentOffset:"_sel, c);
}

void UIScrollView::_adjustContentOffsetIfNecessary() {
    if (dragging_) return;
    const CGPoint o = contentOffset(), hi = maximumContentOffset();
    if (o.x > hi.x || o.y > hi.y)
        send<void(CGPoint)>(this, "setContentOffset:"_sel, CGPoint{std::min(o.x, hi.x), std::min(o.y, hi.y)});
}

void UIScrollView::scrollRectToVisibleAnimated(CGRect rect, bool animated) {
    CGRect b = bounds();
    CGPoint o = b.origin;
    if (CGRectGetMaxY(rect) > CGRectGetMaxY(b)) o.y = CGRectGetMaxY(rect) - b.size.height;
    if (rect.origin.y < o.y) o.y = rect.origin.y;
    if (CGRectGetMaxX(rect) > CGRectGetMaxX(b)) o.x = CGRectGetMaxX(rect) - b.size.width;
    if (rect.origin.x < o.x) o.x = rect.origin.x;
    send<void(CGPoint, bool)>(this, "setContentOffset:animated:"_sel, clamp(o), animated);
}

void UIScrollView::_beginDrag(CGPoint screenPoint) {
    tracking_ = dragging_ = true;
    dragStartOffset_ = contentOffset();
    dragStartPoint_ = screenPoint;
    tellDelegateOf(*this, "scrollViewWillBeginDragging:"_sel);
}

void UIScrollView::_dragTo(CGPoint screenPoint) {
    if (!dragging_) return;
    CGPoint o{dragStartOffset_.x - (screenPoint.x - dragStartPoint_.x), dragStartOffset_.y - (screenPoint.y - dragStartPoint_.y)};
    CGSize b = bounds().size;
    bool horizontal = contentSize_.width > b.width, vertical = contentSize_.height > b.height || bounceV_;
    if (!horizontal) o.x = dragStartOffset_.x;
    if (!vertical) o.y = dragStartOffset_.y;
    if (bounces_) {
        // Past the edges only so far, as the content resists.
        CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
        o.x = std::clamp(o.x, lo.x - b.width / 2, hi.x + b.width / 2);
        o.y = std::clamp(o.y, lo.y - b.height / 2, hi.y + b.height / 2);
    } else {
        o = clamp(o);
    }
    send<void(CGPoint)>(this, "setContentOffset:"_sel, o);
}

void UIScrollView::_endDrag(CGPoint velocity) {
    if (!dragging_) return;
    CGPoint current = contentOffset();
    CGPoint target = clamp(current);
    if (paging_) {
        CGSize b = bounds().size;
        auto snap = [](CGFloat offset, CGFloat page, CGFloat v, CGFloat start) {
            if (page <= 0) return offset;
            CGFloat startPage = std::round(start / page);
            CGFloat p = std::round(offset / page);
            if (v > 0.3f) p = std::max(p, startPage + 1);
            if (v < -0.3f) p = std::min(p, startPage - 1);
            return p * page;
        };
        target.x = snap(current.x, b.width, velocity.x, dragStartOffset_.x);
        target.y = snap(current.y, b.height, velocity.y, dragStartOffset_.y);
        target = clamp(target);
    }
    target = _restingOffsetForDragEnd(target, velocity);
    Id d = delegate();
    auto self = shared_from_this();
    if (responds(d, "scrollViewWillEndDragging:withVelocity:targetContentOffset:"_sel))
        send<void(Id, CGPoint, CGPointPointer)>(d, "scrollViewWillEndDragging:withVelocity:targetContentOffset:"_sel,
                                                self, velocity, CGPointPointer{&target});
    tracking_ = dragging_ = false;
    bool decelerate = !(target == current);
    if (responds(d, "scrollViewDidEndDragging:willDecelerate:"_sel))
        send<void(Id, bool)>(d, "scrollViewDidEndDragging:willDecelerate:"_sel, self, decelerate);
    if (decelerate) {
        send<void(CGPoint)>(this, "setContentOffset:"_sel, target);
        tellDelegateOf(*this, "scrollViewDidEndDecelerating:"_sel);
    }
}

bool UIScrollView::_crownScroll(CGFloat points) {
    if (!scrollEnabled_) return false;
    CGPoint o = contentOffset();
    CGPoint next = clamp({o.x, o.y + points});
    if (next == o) return false;
    send<void(CGPoint)>(this, "setContentOffset:"_sel, next);
    return true;
}

void UIScrollView::_performScrollTestToBottomIterationsDelta(const std::string &name, int64_t iterations,
                                                             int64_t delta) {
    _performScrollTestIterationsDelta(name, iterations, delta);
}

void UIScrollView::_performScrollTestIterationsDelta(const std::string &name, int64_t iterations, int64_t delta) {
    // One step per display frame, down to the bottom and back up, each time.
    struct Run {
        std::weak_ptr<UIScrollView> view;
        std::string name;
        int64_t left;
        CGFloat step;
        bool down = true;
    };
    auto app = UIApplication::sharedApplication();
    if (app) app->startedTest(name);
    auto run = std::make_shared<Run>(Run{selfOf(this), name, std::max<int64_t>(iterations, 1),
                                         static_cast<CGFloat>(delta > 0 ? delta : 20)});
    // Only the block waiting for the next frame owns the step, so a run the
    // queue drops (its view gone, the process ending) frees everything.
    auto step = std::make_shared<std::function<void()>>();
    *step = [run, weakStep = std::weak_ptr<std::function<void()>>(step)] {
        auto view = run->view.lock();
        if (!view) return;
        auto app = UIApplication::sharedApplication();
        CGPoint o = view->contentOffset();
        CGPoint next = view->clamp({o.x, o.y + (run->down ? run->step : -run->step)});
        if (next == o) {
            if (run->down) run->down = false;
            else if (--run->left <= 0) {
                if (app) app->finishedTest(run->name);
                return;
            } else run->down = true;
        } else {
            send<void(CGPoint)>(view, "setContentOffset:"_sel, next);
        }
        if (auto again = weakStep.lock())
            dispatch::Queue::main()->after(std::chrono::microseconds(16667), [again] { (*again)(); });
    };
    dispatch::Queue::main()->async([step] { (*step)(); });
}

bool UIScrollView::accessibilityScroll(int64_t direction) {
    CGSize b = bounds().size;
    CGPoint o = contentOffset(), next = o;
    switch (direction) {
        case ax::kScrollDirectionUp: next.y += b.height; break;  // content moves up: the next page
        case ax::kScrollDirectionDown: next.y -= b.height; break;
        case ax::kScrollDirectionLeft: next.x += b.width; break;
        case ax::kScrollDirectionRight: next.x -= b.width; break;
        default: return false;
    }
    next = clamp(next);
    if (next == o) return false;
    send<void(CGPoint)>(this, "setContentOffset:"_sel, next);
    // Pages along the way it scrolled; a bounds of no length there is one page.
    const bool sideways = direction == ax::kScrollDirectionLeft || direction == ax::kScrollDirectionRight;
    const CGFloat side = sideways ? b.width : b.height, along = sideways ? next.x : next.y;
    const CGFloat content = sideways ? contentSize_.width : contentSize_.height;
    // Content of more pages than are counted is the most that are.
    int64_t page = side > 0 && content > 0 ? platform::truncatedInt64(double(std::round(along / side)) + 1) : 1;
    int64_t pages = side > 0 ? platform::truncatedInt64(std::ceil(content / side)) : 1;
    ax::ViewSpeakPostNotification(ax::ViewSpeakPageScrolledNotification,
                                  std::make_shared<runtime::QFString>(platform::format("Page %lld of %lld", (long long)page, (long long)std::max<int64_t>(pages, 1))));
    return true;
}

// ---- cells ----

PLATFORM_RUNTIME_REGISTER(UITableViewCell) {
    c.method<&UITableViewCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&UITableViewCell::initWithFrame>("initWithFrame:");
    c.property<&UITableViewCell::reuseIdentifier>("reuseIdentifier");
    c.property<&UITableViewCell::contentView>("contentView");
    c.property<&UITableViewCell::textLabel>("textLabel");
    c.property<&UITableViewCell::detailTextLabel>("detailTextLabel");
    c.property<&UITableViewCell::imageView>("imageView");
    c.property<&UITableViewCell::backgroundView, &UITableViewCell::setBackgroundView>("backgroundView");
    c.property<&UITableViewCell::selectedBackgroundView, &UITableViewCell::setSelectedBackgroundView>(
        "selectedBackgroundView");
    c.property<&UITableViewCell::selectionStyle, &UITableViewCell::setSelectionStyle>("selectionStyle");
    c.property<&UITableViewCell::accessoryType, &UITableViewCell::setAccessoryType>("accessoryType");
    c.property<&UITableViewCell::accessoryView, &UITableViewCell::setAccessoryView>("accessoryView");
    c.property<&UITableViewCell::isSelected, &UITableViewCell::setSelected>("selected", "isSelected");
    c.method<&UITableViewCell::setSelectedAnimated>("setSelected:animated:");
    c.property<&UITableViewCell::isHighlighted, &UITableViewCell::setHighlighted>("highlighted", "isHighlighted");
    c.method<&UITableViewCell::setHighlightedAnimated>("setHighlighted:animated:");
    c.method<&UITableViewCell::prepareForReuse>("prepareForReuse");
    c.method<&UITableViewCell::layoutSubviews>("layoutSubviews");
    c.method<&UITableViewCell::isAccessibilityElement>("isAccessibilityElement");
    c.method<&UITableViewCell::accessibilityLabel>("accessibilityLabel");
    c.method<&UITableViewCell::accessibilityTraits>("accessibilityTraits");
    c.ivar<&UITableViewCell::contentView_>("_contentView");
    c.ivar<&UITableViewCell::textLabel_>("_textLabel");
}

Id UITableViewCell::initWithFrame(CGRect) {
    return send<Id(int64_t, std::string)>(this, "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, std::string());
}

Id UITableViewCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectMake(0, 0, 320, 44));
    style_ = style;
    reuseIdentifier_ = reuseIdentifier;
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds());
    contentView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    addSubview(contentView_);
    return self;
}

std::shared_ptr<UILabel> UITableViewCell::textLabel() {
    if (!textLabel_) {
        textLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        textLabel_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleBody));
        textLabel_->setTextColor(UIColor::whiteColor());
        contentView_->addSubview(textLabel_);
        setNeedsLayout();
    }
    return textLabel_;
}

std::shared_ptr<UILabel> UITableViewCell::detailTextLabel() {
    if (!detailTextLabel_ && style_ != 0) {
        detailTextLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        detailTextLabel_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleFootnote));
        detailTextLabel_->setTextColor(UIColor::lightGrayColor());
        contentView_->addSubview(detailTextLabel_);
        setNeedsLayout();
    }
    return detailTextLabel_;
}

std::shared_ptr<UIImageView> UITableViewCell::imageView() {
    if (!imageView_) {
        imageView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        contentView_->addSubview(imageView_);
        setNeedsLayout();
    }
    return imageView_;
}

void UITableViewCell::setBackgroundView(const std::shared_ptr<UIView> &v) {
    if (backgroundView_) backgroundView_->removeFromSuperview();
    backgroundView_ = v;
    if (v) {
        insertSubviewAtIndex(v, 0);
        setNeedsLayout();
    }
}

void UITableViewCell::setSelectedAnimated(bool s, bool) {
    selected_ = s;
    if (selectedBackgroundView_) {
        if (s) insertSubviewAboveSubview(selectedBackgroundView_, backgroundView_);
        else selectedBackgroundView_->removeFromSuperview();
        setNeedsLayout();
    }
}

void UITableViewCell::setHighlightedAnimated(bool h, bool) { highlighted_ = h; }

void UITableViewCell::layoutSubviews() {
    runtime::sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    if (backgroundView_) send<void(CGRect)>(backgroundView_, "setFrame:"_sel, b);
    if (selectedBackgroundView_ && selected_) send<void(CGRect)>(selectedBackgroundView_, "setFrame:"_sel, b);
    CGRect content = b;
    // The accessory view, or else the checkmark of the accessory type.
    std::shared_ptr<UIView> accessory = accessoryView_;
    if (checkmark_) {
        const bool shown = !accessoryView_ && accessory_ == UITableViewCellAccessoryCheckmark;
        checkmark_->setHidden(!shown);
        if (shown) {
            checkmark_->setTextColor(tintColor());
            CGSize fits = checkmark_->sizeThatFits(CGSizeZero);
            checkmark_->setBounds(CGRectMake(0, 0, std::ceil(fits.width), std::ceil(fits.height)));
            accessory = checkmark_;
        }
    }
    if (accessory) {
        CGSize a = accessory->bounds().size;
        if (a.width <= 0 || a.height <= 0) a = send<CGSize(CGSize)>(accessory, "sizeThatFits:"_sel, b.size);
        CGFloat ax = UIApplication::userInterfaceLayoutDirectionIsRightToLeft() ? 8 : b.size.width - a.width - 8;
        send<void(CGRect)>(accessory, "setFrame:"_sel,
                           CGRectMake(ax, std::floor((b.size.height - a.height) / 2), a.width, a.height));
        content.size.width = std::max<CGFloat>(0, b.size.width - a.width - 8);
        if (UIApplication::userInterfaceLayoutDirectionIsRightToLeft()) content.origin.x = a.width + 8;
    }
    send<void(CGRect)>(contentView_, "setFrame:"_sel, content);
    b.size.width = content.size.width;
    CGFloat x = 8;
    if (imageView_ && imageView_->image()) {
        CGSize s = imageView_->image()->size();
        send<void(CGRect)>(imageView_, "setFrame:"_sel, CGRectMake(x, std::floor((b.size.height - s.height) / 2), s.width, s.height));
        x += s.width + 6;
    }
    CGFloat w = std::max(0.0f, b.size.width - x - 8);
    CGSize t = textLabel_ ? textLabel_->sizeThatFits(CGSizeZero) : CGSizeZero;
    CGSize d = detailTextLabel_ ? detailTextLabel_->sizeThatFits(CGSizeZero) : CGSizeZero;
    CGFloat total = t.height + d.height;
    CGFloat y = std::floor((b.size.height - total) / 2);
    if (textLabel_) send<void(CGRect)>(textLabel_, "setFrame:"_sel, CGRectMake(x, y, w, t.height));
    if (detailTextLabel_) send<void(CGRect)>(detailTextLabel_, "setFrame:"_sel, CGRectMake(x, y + t.height, w, d.height));
}

void UITableViewCell::setAccessoryType(int64_t a) {
    if (a == accessory_) return;
    accessory_ = a;
    if (a == UITableViewCellAccessoryCheckmark && !checkmark_) {
        checkmark_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        checkmark_->setText("\u2713");
        checkmark_->setFont(UIFont::systemFontOfSizeWeight(17, UIFontWeightSemibold));
        checkmark_->setIsAccessibilityElement(false);
        addSubview(checkmark_);
    }
    setNeedsLayout();
}

void UITableViewCell::setAccessoryView(const std::shared_ptr<UIView> &v) {
    if (accessoryView_ == v) return;
    if (accessoryView_) accessoryView_->removeFromSuperview();
    accessoryView_ = v;
    if (v) addSubview(v);
    setNeedsLayout();
}

std::string UITableViewCell::accessibilityLabel() const {
    if (ax_.label) return *ax_.label;
    // The cell's texts, in reading order.
    std::string out;
    std::vector<std::shared_ptr<UIView>> stack{contentView_};
    std::vector<std::pair<CGRect, std::string>> texts;
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        if (!v || v->isHidden()) continue;
        if (auto label = runtime::cast<UILabel>(Id(v))) {
            std::string t = send<std::string>(label, "accessibilityLabel"_sel);
            if (!t.empty()) texts.emplace_back(label->convertRectToView(label->bounds(), nullptr), t);
            continue;
        }
        for (auto &s : v->subviewList()) stack.push_back(s);
    }
    std::stable_sort(texts.begin(), texts.end(), [](const auto &a, const auto &b) {
        if (std::fabs(a.first.origin.y - b.first.origin.y) >= 1) return a.first.origin.y < b.first.origin.y;
        return a.first.origin.x < b.first.origin.x;
    });
    for (auto &[f, t] : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}

ax::Traits UITableViewCell::accessibilityTraits() const {
    // A ticked row speaks as chosen, as it shows.
    const bool chosen = selected_ || (accessory_ == UITableViewCellAccessoryCheckmark && !accessoryView_);
    return ax_.traits.value_or(chosen ? ax::ViewSpeakTraitSelected : ax::ViewSpeakTraitNone);
}

// ---- tables ----

PLATFORM_RUNTIME_REGISTER(UITableView) {
    c.method<&UITableView::initWithFrameStyle>("initWithFrame:style:");
    c.method<&UITableView::initWithFrame>("initWithFrame:");
    c.property<&UITableView::style>("style");
    c.property<&UITableView::dataSource, &UITableView::setDataSource>("dataSource");
    c.property<&UITableView::rowHeight, &UITableView::setRowHeight>("rowHeight");
    c.property<&UITableView::sectionHeaderHeight, &UITableView::setSectionHeaderHeight>("sectionHeaderHeight");
    c.property<&UITableView::separatorStyle, &UITableView::setSeparatorStyle>("separatorStyle");
    c.property<&UITableView::allowsSelection, &UITableView::setAllowsSelection>("allowsSelection");
    c.property<&UITableView::isEditing, &UITableView::setEditing>("editing", "isEditing");
    c.method<&UITableView::registerClassForCellReuseIdentifier>("registerClass:forCellReuseIdentifier:");
    c.method<&UITableView::dequeueReusableCellWithIdentifier>("dequeueReusableCellWithIdentifier:");
    c.method<&UITableView::dequeueReusableCellWithIdentifierForIndexPath>("dequeueReusableCellWithIdentifier:forIndexPath:");
    c.method<&UITableView::reloadData>("reloadData");
    c.method<&UITableView::reloadRowsAtIndexPathsWithRowAnimation>("reloadRowsAtIndexPaths:withRowAnimation:");
    c.method<&UITableView::insertRowsAtIndexPathsWithRowAnimation>("insertRowsAtIndexPaths:withRowAnimation:");
    c.method<&UITableView::deleteRowsAtIndexPathsWithRowAnimation>("deleteRowsAtIndexPaths:withRowAnimation:");
    c.method<&UITableView::reloadSectionsWithRowAnimation>("reloadSections:withRowAnimation:");
    c.method<&UITableView::beginUpdates>("beginUpdates");
    c.method<&UITableView::endUpdates>("endUpdates");
    c.method<&UITableView::numberOfSections>("numberOfSections");
    c.method<&UITableView::numberOfRowsInSection>("numberOfRowsInSection:");
    c.method<&UITableView::visibleCells>("visibleCells");
    c.method<&UITableView::indexPathsForVisibleRows>("indexPathsForVisibleRows");
    c.method<&UITableView::cellForRowAtIndexPath>("cellForRowAtIndexPath:");
    c.method<&UITableView::indexPathForCell>("indexPathForCell:");
    c.method<&UITableView::indexPathForRowAtPoint>("indexPathForRowAtPoint:");
    c.method<&UITableView::rectForRowAtIndexPath>("rectForRowAtIndexPath:");
    c.method<&UITableView::indexPathForSelectedRow>("indexPathForSelectedRow");
    c.method<&UITableView::selectRowAtIndexPathAnimatedScrollPosition>("selectRowAtIndexPath:animated:scrollPosition:");
    c.method<&UITableView::deselectRowAtIndexPathAnimated>("deselectRowAtIndexPath:animated:");
    c.method<&UITableView::scrollToRowAtIndexPathAtScrollPositionAnimated>("scrollToRowAtIndexPath:atScrollPosition:animated:");
    c.method<&UITableView::layoutSubviews>("layoutSubviews");
    c.method<&UITableView::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&UITableView::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&UITableView::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&UITableView::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&UITableView::_accessibilitySubelements>("_accessibilitySubelements");
    c.ivar<&UITableView::dataSource_>("_dataSource", "UITableViewDataSource");
}

Id UITableView::initWithFrame(CGRect frame) {
    return send<Id(CGRect, int64_t)>(this, "initWithFrame:style:"_sel, frame, int64_t{0});
}

Id UITableView::initWithFrameStyle(CGRect frame, int64_t style) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIScrollView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    style_ = style;
    return self;
}

void UITableView::setDataSource(const Id &d) {
    dataSource_ = d;
    needsReload_ = true;
    setNeedsLayout();
}

void UITableView::registerClassForCellReuseIdentifier(Class *cls, const std::string &identifier) {
    registered_[identifier] = cls;
}

Id UITableView::dequeueReusableCellWithIdentifier(const std::string &identifier) {
    auto &queue = reuse_[identifier];
    if (queue.empty()) return nullptr;
    auto cell = queue.back();
    queue.pop_back();
    send<void>(cell, "prepareForReuse"_sel);
    return cell;
}

Id UITableView::dequeueReusableCellWithIdentifierForIndexPath(const std::string &identifier, const Id &) {
    if (Id cell = dequeueReusableCellWithIdentifier(identifier)) return cell;
    auto it = registered_.find(identifier);
    Class *cls = it != registered_.end() ? it->second : UITableViewCell::runtimeClass();
    return make<QFObject>(cls, "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, identifier);
}

void UITableView::reloadData() {
    needsReload_ = true;
    // The cells on screen go back to the reuse queues.
    for (auto &[key, cell] : visible_) {
        cell->removeFromSuperview();
        reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    visible_.clear();
    for (auto &s : sections_)
        if (s.header) s.header->removeFromSuperview();
    sections_.clear();
    rebuildGeometry();
    // Rows gone from the end: the table rests on its new last rows.
    _adjustContentOffsetIfNecessary();
    retile();
    setNeedsLayout();
}

void UITableView::reloadRowsAtIndexPathsWithRowAnimation(const Id &paths, int64_t) {
    if (updateDepth_ != 0) return;
    if (needsReload_) return reloadData();
    // Only the rows named are made again while each keeps its height;
    // anything else is a reload of the whole table.
    Id dg = delegate();
    auto self = shared_from_this();
    const bool askHeight = responds(dg, "tableView:heightForRowAtIndexPath:"_sel);
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (const Id &o : objectsOf(paths)) {
        auto p = runtime::cast<QFIndexPath>(o);
        if (!p || p->section() < 0 || p->section() >= numberOfSections() || p->row() < 0 ||
            p->row() >= numberOfRowsInSection(p->section()))
            return reloadData();
        CGFloat h = askHeight ? send<CGFloat(Id, Id)>(dg, "tableView:heightForRowAtIndexPath:"_sel, self, o) : rowHeight_;
        if (h != sections_[p->section()].rowHeights[p->row()]) return reloadData();
        rows.emplace_back(p->section(), p->row());
    }
    for (const auto &key : rows) {
        auto it = visible_.find(key);
        if (it == visible_.end()) continue;
        auto old = it->second;
        reuse_[old->reuseIdentifier()].push_back(old);
        visible_.erase(it);
        // The row's own cell mostly comes back from the queue: it then keeps
        // its place among the table's views instead of leaving and entering
        // the window again.
        auto cell = cellFor(key.first, key.second);
        if (cell != old) old->removeFromSuperview();
        if (selected_ && *selected_ == key) cell->setSelectedAnimated(true, false);
        const Section &sec = sections_[key.first];
        const CGRect rowRect = CGRectMake(0, sec.rowTops[key.second], bounds().size.width, sec.rowHeights[key.second]);
        if (!(cell->frame() == rowRect)) send<void(CGRect)>(cell, "setFrame:"_sel, rowRect);
        if (cell->superview().get() != this) addSubview(cell);
        visible_[key] = cell;
    }
}
void UITableView::insertRowsAtIndexPathsWithRowAnimation(const Id &, int64_t) {
    if (updateDepth_ == 0) reloadData();
}
void UITableView::deleteRowsAtIndexPathsWithRowAnimation(const Id &, int64_t) {
    if (updateDepth_ == 0) reloadData();
}
void UITableView::reloadSectionsWithRowAnimation(const Id &, int64_t) {
    if (updateDepth_ == 0) reloadData();
}
void UITableView::beginUpdates() { ++updateDepth_; }
void UITableView::endUpdates() {
    if (updateDepth_ > 0 && --updateDepth_ == 0) reloadData();
}

void UITableView::rebuildGeometry() {
    needsReload_ = false;
    sections_.clear();
    Id ds = dataSource();
    Id dg = delegate();
    auto self = shared_from_this();
    int64_t count = responds(ds, "numberOfSectionsInTableView:"_sel)
                        ? send<int64_t(Id)>(ds, "numberOfSectionsInTableView:"_sel, self)
                        : (ds ? 1 : 0);
    CGFloat y = 0;
    for (int64_t s = 0; s < count; ++s) {
        Section sec;
        sec.headerHeight = responds(dg, "tableView:heightForHeaderInSection:"_sel)
                               ? send<CGFloat(Id, int64_t)>(dg, "tableView:heightForHeaderInSection:"_sel, self, s)
                               : headerHeight_;
        if (sec.headerHeight > 0 && responds(dg, "tableView:viewForHeaderInSection:"_sel))
            sec.header = runtime::cast<UIView>(send<Id(Id, int64_t)>(dg, "tableView:viewForHeaderInSection:"_sel, self, s));
        if (sec.headerHeight > 0 && !sec.header) sec.header = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        sec.top = y;
        y += sec.headerHeight;
        int64_t rows = send<int64_t(Id, int64_t)>(ds, "tableView:numberOfRowsInSection:"_sel, self, s);
        bool askHeight = responds(dg, "tableView:heightForRowAtIndexPath:"_sel);
        for (int64_t r = 0; r < rows; ++r) {
            CGFloat h = askHeight ? send<CGFloat(Id, Id)>(dg, "tableView:heightForRowAtIndexPath:"_sel, self, Id(indexPath(s, r)))
                                  : rowHeight_;
            sec.rowTops.push_back(y);
            sec.rowHeights.push_back(h);
            y += h;
        }
        if (sec.header) {
            send<void(CGRect)>(sec.header, "setFrame:"_sel, CGRectMake(0, sec.top, bounds().size.width, sec.headerHeight));
            addSubview(sec.header);
            if (responds(dg, "tableView:willDisplayHeaderView:forSection:"_sel))
                send<void(Id, Id, int64_t)>(dg, "tableView:willDisplayHeaderView:forSection:"_sel, self, Id(sec.header), s);
        }
        sections_.push_back(std::move(sec));
    }
    // Through the setter, so observers of the content size hear of it.
    send<void(CGSize)>(this, "setContentSize:"_sel, CGSize{bounds().size.width, y});
}

std::shared_ptr<UITableViewCell> UITableView::cellFor(int64_t section, int64_t row) {
    Id ds = dataSource();
    Id cell = send<Id(Id, Id)>(ds, "tableView:cellForRowAtIndexPath:"_sel, shared_from_this(), Id(indexPath(section, row)));
    auto c = runtime::cast<UITableViewCell>(cell);
    if (!c) c = make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, std::string());
    return c;
}

namespace {

// Whether a row (full width, at top, h high) shows in the visible rect: a
// row wholly above or below it is told apart by two comparisons, as every
// row of a long table is at each layout; anything else is asked in full.
bool rowShows(CGFloat top, CGFloat h, const CGRect &visible) {
    if (h >= 0 && visible.size.height >= 0 &&
        (top + h <= visible.origin.y || top >= visible.origin.y + visible.size.height))
        return false;
    return CGRectIntersectsRect(CGRectMake(0, top, visible.size.width, h), visible);
}

}  // namespace

void UITableView::retile() {
    CGRect visible = bounds();
    // Cells that left go to the reuse queues first, so the ones coming in
    // can be them.
    for (auto it = visible_.begin(); it != visible_.end();) {
        auto [s, r] = it->first;
        bool stays = s < static_cast<int64_t>(sections_.size()) && r < static_cast<int64_t>(sections_[s].rowTops.size()) &&
                     rowShows(sections_[s].rowTops[r], sections_[s].rowHeights[r], visible);
        if (stays) {
            ++it;
            continue;
        }
        it->second->removeFromSuperview();
        reuse_[it->second->reuseIdentifier()].push_back(it->second);
        it = visible_.erase(it);
    }
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UITableViewCell>> keep;
    for (int64_t s = 0; s < static_cast<int64_t>(sections_.size()); ++s) {
        const Section &sec = sections_[s];
        for (int64_t r = 0; r < static_cast<int64_t>(sec.rowTops.size()); ++r) {
            if (!rowShows(sec.rowTops[r], sec.rowHeights[r], visible)) continue;
            CGRect rowRect = CGRectMake(0, sec.rowTops[r], visible.size.width, sec.rowHeights[r]);
            auto key = std::make_pair(s, r);
            std::shared_ptr<UITableViewCell> cell;
            if (auto it = visible_.find(key); it != visible_.end()) {
                cell = it->second;
                visible_.erase(it);
            } else {
                cell = cellFor(s, r);
                if (selected_ && *selected_ == key) cell->setSelectedAnimated(true, false);
            }
            if (!(cell->frame() == rowRect)) send<void(CGRect)>(cell, "setFrame:"_sel, rowRect);
            if (cell->superview().get() != this) addSubview(cell);
            keep[key] = cell;
        }
    }
    for (auto &[key, cell] : visible_) {
        cell->removeFromSuperview();
        reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    visible_ = std::move(keep);
}

void UITableView::layoutSubviews() {
    runtime::sendSuper<void()>(UIScrollView::runtimeClass(), this, "layoutSubviews"_sel);
    if (needsReload_) reloadData();
    else retile();
}

int64_t UITableView::numberOfRowsInSection(int64_t section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return static_cast<int64_t>(sections_[section].rowTops.size());
}

Id UITableView::visibleCells() const {
    std::vector<Id> out;
    for (auto &[key, cell] : visible_) out.push_back(cell);
    return arrayOf(std::move(out));
}

Id UITableView::indexPathsForVisibleRows() const {
    std::vector<Id> out;
    for (auto &[key, cell] : visible_) out.push_back(indexPath(key.first, key.second));
    return arrayOf(std::move(out));
}

Id UITableView::cellForRowAtIndexPath(const Id &path) const {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p) return nullptr;
    auto it = visible_.find({p->section(), p->row()});
    return it == visible_.end() ? nullptr : it->second;
}

Id UITableView::indexPathForCell(const Id &cell) const {
    for (auto &[key, c] : visible_)
        if (c == cell) return indexPath(key.first, key.second);
    return nullptr;
}

Id UITableView::indexPathForRowAtPoint(CGPoint point) const {
    for (int64_t s = 0; s < static_cast<int64_t>(sections_.size()); ++s) {
        const Section &sec = sections_[s];
        for (int64_t r = 0; r < static_cast<int64_t>(sec.rowTops.size()); ++r)
            if (point.y >= sec.rowTops[r] && point.y < sec.rowTops[r] + sec.rowHeights[r]) return indexPath(s, r);
    }
    return nullptr;
}

CGRect UITableView::rectForRowAtIndexPath(const Id &path) const {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p || p->section() < 0 || p->section() >= numberOfSections()) return CGRectZero;
    const Section &sec = sections_[p->section()];
    if (p->row() < 0 || p->row() >= static_cast<int64_t>(sec.rowTops.size())) return CGRectZero;
    return CGRectMake(0, sec.rowTops[p->row()], bounds().size.width, sec.rowHeights[p->row()]);
}

Id UITableView::indexPathForSelectedRow() const { return selected_ ? indexPath(selected_->first, selected_->second) : nullptr; }

void UITableView::selectRowAtIndexPathAnimatedScrollPosition(const Id &path, bool, int64_t) {
    auto p = runtime::cast<QFIndexPath>(path);
    if (selected_)
        if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelectedAnimated(false, false);
    selected_.reset();
    if (!p) return;
    selected_ = std::make_pair(p->section(), p->row());
    if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelectedAnimated(true, false);
}

void UITableView::deselectRowAtIndexPathAnimated(const Id &path, bool) {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p || !selected_ || *selected_ != std::make_pair(p->section(), p->row())) return;
    if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelectedAnimated(false, true);
    selected_.reset();
}

void UITableView::scrollToRowAtIndexPathAtScrollPositionAnimated(const Id &path, int64_t position, bool animated) {
    CGRect r = rectForRowAtIndexPath(path);
    if (r.size.height <= 0) return;
    CGRect b = bounds();
    CGPoint o = b.origin;
    if (position == 1) o.y = r.origin.y;                                      // top
    else if (position == 2) o.y = CGRectGetMidY(r) - b.size.height / 2;       // middle
    else if (position == 3) o.y = CGRectGetMaxY(r) - b.size.height;           // bottom
    else {
        scrollRectToVisibleAnimated(r, animated);
        return;
    }
    send<void(CGPoint, bool)>(this, "setContentOffset:animated:"_sel, clamp(o), animated);
}

void UITableView::touchesEndedWithEvent(const Id &touches, const Id &) {
    auto touch = firstTouch(touches);
    if (!touch || !allowsSelection_) return;
    auto path = indexPathForRowAtPoint(touch->locationInView(selfOf(this)));
    if (!path) return;
    // A cell that takes no touches lets the tap fall through to nothing.
    if (auto cell = runtime::cast<UIView>(cellForRowAtIndexPath(path)); cell && !cell->isUserInteractionEnabled()) return;
    selectRowAtIndexPathAnimatedScrollPosition(path, false, 0);
    Id dg = delegate();
    if (responds(dg, "tableView:didSelectRowAtIndexPath:"_sel))
        send<void(Id, Id)>(dg, "tableView:didSelectRowAtIndexPath:"_sel, shared_from_this(), path);
}

Id UITableView::_accessibilitySubelements() const {
    std::vector<Id> out;
    for (auto &s : subviews_)
        if (!s->isHidden() && s->alpha() > 0.01f && CGRectIntersectsRect(s->frame(), bounds())) out.push_back(s);
    return arrayOf(std::move(out));
}

PLATFORM_RUNTIME_REGISTER(KUICTableHeaderFooterView) {
    c.method<&KUICTableHeaderFooterView::initWithReuseIdentifier>("initWithReuseIdentifier:");
    c.method<&KUICTableHeaderFooterView::layoutSubviews>("layoutSubviews");
    c.property<&KUICTableHeaderFooterView::text, &KUICTableHeaderFooterView::setText>("text");
}

Id KUICTableHeaderFooterView::initWithReuseIdentifier(const std::string &identifier) {
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero);
    reuseIdentifier_ = identifier;
    label_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label_->setNumberOfLines(0);
    label_->setTextColor(UIColor::whiteColor());
    addSubview(label_);
    return self;
}

void KUICTableHeaderFooterView::setText(const std::string &text) {
    if (label_) label_->setText(text);
    setNeedsLayout();
}

void KUICTableHeaderFooterView::layoutSubviews() {
    if (label_) label_->setFrame(bounds());
}

PLATFORM_RUNTIME_REGISTER(KUICTableView) {
    c.property<&KUICTableView::cellSwipeEnabled, &KUICTableView::setCellSwipeEnabled>("cellSwipeEnabled");
    c.method<&KUICTableView::_canSwipeToEditRowAtIndexPath>("_canSwipeToEditRowAtIndexPath:");
}

PLATFORM_RUNTIME_REGISTER(KUICTableViewCell) {
    c.method<&KUICTableViewCell::initWithReuseIdentifier>("initWithReuseIdentifier:");
    c.property<&KUICTableViewCell::backgroundPillColor, &KUICTableViewCell::setBackgroundPillColor>("backgroundPillColor");
}

std::shared_ptr<UIColor> KUICTableViewCell::backgroundPillColor() const {
    return pillColor_ ? pillColor_ : UIColor::colorWithWhiteAlpha(0.13f, 1.0f);
}

void KUICTableViewCell::setBackgroundPillColor(const std::shared_ptr<UIColor> &color) {
    pillColor_ = color;
    setBackgroundColor(backgroundPillColor());
}

Id KUICTableViewCell::initWithReuseIdentifier(const std::string &identifier) {
    return send<Id(int64_t, std::string)>(this, "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, identifier);
}

// ---- tiled layout ----

PLATFORM_RUNTIME_REGISTER(KUICTiledLayoutView) {
    c.method<&KUICTiledLayoutView::initWithFrame>("initWithFrame:");
    c.property<&KUICTiledLayoutView::dataSource, &KUICTiledLayoutView::setDataSource>("dataSource");
    c.method<&KUICTiledLayoutView::reloadData>("reloadData");
    c.method<&KUICTiledLayoutView::reloadDataInSectionItemIndexes>("reloadDataInSection:itemIndexes:");
    c.method<&KUICTiledLayoutView::dequeueTileOfClassForIndexPath>("dequeueTileOfClass:forIndexPath:");
    c.method<&KUICTiledLayoutView::indexPathAtPoint>("indexPathAtPoint:");
    c.method<&KUICTiledLayoutView::adjustTargetContentOffsetVerticalGravity>("adjustTargetContentOffset:verticalGravity:");
    c.method<&KUICTiledLayoutView::visibleTiles>("visibleTiles");
    c.method<&KUICTiledLayoutView::beginUpdates>("beginUpdates");
    c.method<&KUICTiledLayoutView::endUpdatesAnimatedBounceForPinnedRow>("endUpdatesAnimated:bounceForPinnedRow:");
    c.method<&KUICTiledLayoutView::contentOffsetForIndexPathVerticalGravity>("contentOffsetForIndexPath:verticalGravity:");
    c.method<&KUICTiledLayoutView::tileAtIndexPath>("tileAtIndexPath:");
    c.method<&KUICTiledLayoutView::scrollRectToVisibleAnimated>("scrollRectToVisible:animated:");
    c.method<&KUICTiledLayoutView::layoutSubviews>("layoutSubviews");
    c.method<&KUICTiledLayoutView::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&KUICTiledLayoutView::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&KUICTiledLayoutView::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&KUICTiledLayoutView::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&KUICTiledLayoutView::_accessibilitySubelements>("_accessibilitySubelements");
    c.ivar<&KUICTiledLayoutView::dataSource_>("_dataSource", "KUICTiledLayoutViewDataSource");
}

PLATFORM_RUNTIME_REGISTER(KUICTileView) {
    c.method<&KUICTileView::initWithFrame>("initWithFrame:");
    c.property<&KUICTileView::easing, &KUICTileView::setEasing>("easing");
}

Id KUICTileView::initWithFrame(CGRect frame) {
    return runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
}

Id KUICTiledLayoutView::initWithFrame(CGRect frame) {
    return runtime::sendSuper<Id(CGRect)>(UIScrollView::runtimeClass(), this, "initWithFrame:"_sel, frame);
}

void KUICTiledLayoutView::setDataSource(const Id &d) {
    dataSource_ = d;
    needsReload_ = true;
    setNeedsLayout();
}

void KUICTiledLayoutView::rebuildGeometry() {
    needsReload_ = false;
    sections_.clear();
    Id ds = dataSource();
    Id dg = delegate();
    auto self = shared_from_this();
    int64_t count = responds(ds, "numberOfSectionsInTiledLayoutView:"_sel)
                        ? send<int64_t(Id)>(ds, "numberOfSectionsInTiledLayoutView:"_sel, self)
                        : (ds ? 1 : 0);
    CGFloat width = bounds().size.width;
    CGFloat y = 0;
    auto insetsFor = [&](const Id &o, Sel sel, int64_t s) {
        return responds(o, sel) ? send<UIEdgeInsets(Id, int64_t)>(o, sel, self, s) : UIEdgeInsetsZero;
    };
    for (int64_t s = 0; s < count; ++s) {
        Section sec;
        int64_t tiles = send<int64_t(Id, int64_t)>(ds, "tiledLayoutView:numberOfTilesInSection:"_sel, self, s);
        Id asker = responds(dg, "tiledLayoutView:insetsForSection:"_sel) ? dg : ds;
        UIEdgeInsets outer = insetsFor(asker, "tiledLayoutView:insetsForSection:"_sel, s);
        asker = responds(dg, "tiledLayoutView:insetsForTilesInSection:"_sel) ? dg : ds;
        UIEdgeInsets inner = insetsFor(asker, "tiledLayoutView:insetsForTilesInSection:"_sel, s);
        asker = responds(dg, "tiledLayoutView:sizeForTilesInSection:"_sel) ? dg : ds;
        CGSize size = responds(asker, "tiledLayoutView:sizeForTilesInSection:"_sel)
                          ? send<CGSize(Id, int64_t)>(asker, "tiledLayoutView:sizeForTilesInSection:"_sel, self, s)
                          : CGSize{width, 44};
        if (size == KUICTileSizeFullPage) size = bounds().size;
        y += outer.top;
        sec.top = y;
        CGFloat avail = width - outer.left - outer.right;
        int64_t columns =
            size.width > 0 ? std::max<int64_t>(1, platform::truncatedInt64(std::floor(avail / size.width + 0.001f))) : 1;
        for (int64_t t = 0; t < tiles; ++t) {
            CGRect cell = CGRectMake(outer.left + (t % columns) * size.width, y + (t / columns) * size.height, size.width, size.height);
            sec.tiles.push_back(UIEdgeInsetsInsetRect(cell, inner));
        }
        int64_t rows = tiles > 0 ? (tiles - 1) / columns + 1 : 0;
        y += rows * size.height + outer.bottom;
        sections_.push_back(std::move(sec));
    }
    send<void(CGSize)>(this, "setContentSize:"_sel, CGSize{width, y});
}

void KUICTiledLayoutView::retile() {
    CGRect visible = bounds();
    Id ds = dataSource();
    auto self = shared_from_this();
    for (auto it = visible_.begin(); it != visible_.end();) {
        auto [s, t] = it->first;
        bool stays = s < static_cast<int64_t>(sections_.size()) && t < static_cast<int64_t>(sections_[s].tiles.size()) &&
                     CGRectIntersectsRect(sections_[s].tiles[t], visible);
        if (stays) {
            ++it;
            continue;
        }
        it->second->removeFromSuperview();
        reuse_[it->second->objectClass()].push_back({it->first, it->second});
        it = visible_.erase(it);
    }
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UIView>> keep;
    for (int64_t s = 0; s < static_cast<int64_t>(sections_.size()); ++s) {
        for (int64_t t = 0; t < static_cast<int64_t>(sections_[s].tiles.size()); ++t) {
            CGRect f = sections_[s].tiles[t];
            if (!CGRectIntersectsRect(f, visible)) continue;
            auto key = std::make_pair(s, t);
            std::shared_ptr<UIView> tile;
            if (auto it = visible_.find(key); it != visible_.end()) {
                tile = it->second;
                visible_.erase(it);
            } else {
                tile = runtime::cast<UIView>(send<Id(Id, Id)>(ds, "tiledLayoutView:tileAtIndexPath:"_sel, self, Id(indexPath(s, t))));
                if (!tile) continue;
            }
            if (!(tile->frame() == f)) send<void(CGRect)>(tile, "setFrame:"_sel, f);
            if (tile->superview().get() != this) addSubview(tile);
            if (runtime::cast<KUICTileView>(Id(tile))) {
                CGFloat middle = visible.origin.y + visible.size.height / 2;
                CGFloat centre = f.origin.y + f.size.height / 2;
                float easing = visible.size.height > 0 ? float((centre - middle) / visible.size.height) : 0.0f;
                send<void(float)>(tile, "setEasing:"_sel, easing);
            } else if (runtime::respondsToSelector(tile, "setEasing:"_sel)) {
                CGRect shown = CGRectIntersection(f, visible);
                float easing = f.size.height > 0 ? shown.size.height / f.size.height : 1.0f;
                send<void(float)>(tile, "setEasing:"_sel, easing);
            }
            keep[key] = tile;
        }
    }
    for (auto &[key, tile] : visible_) {
        tile->removeFromSuperview();
        reuse_[tile->objectClass()].push_back({key, tile});
    }
    visible_ = std::move(keep);
}

void KUICTiledLayoutView::reloadData() {
    for (auto &[key, tile] : visible_) {
        tile->removeFromSuperview();
        reuse_[tile->objectClass()].push_back({key, tile});
    }
    visible_.clear();
    rebuildGeometry();
    retile();
}

void KUICTiledLayoutView::reloadDataInSectionItemIndexes(int64_t section, const Id &itemIndexes) {
    std::vector<int64_t> items;
    if (auto n = runtime::cast<runtime::QFNumber>(itemIndexes)) items.push_back(n->integerValue());
    for (const Id &o : objectsOf(itemIndexes))
        if (auto n = runtime::cast<runtime::QFNumber>(o)) items.push_back(n->integerValue());
    for (int64_t item : items) {
        auto it = visible_.find({section, item});
        if (it == visible_.end()) continue;
        it->second->removeFromSuperview();
        reuse_[it->second->objectClass()].push_back({it->first, it->second});
        visible_.erase(it);
    }
    retile();
}

Id KUICTiledLayoutView::dequeueTileOfClassForIndexPath(Class *cls, const Id &indexPath) {
    if (!cls) return nullptr;
    auto path = runtime::cast<QFIndexPath>(indexPath);
    // A tile comes with the frame of its place, so the data source filling
    // it can fit its contents to its size.
    CGRect place = CGRectZero;
    if (path && path->section() >= 0 && path->section() < static_cast<int64_t>(sections_.size())) {
        const auto &tiles = sections_[static_cast<size_t>(path->section())].tiles;
        if (path->row() >= 0 && path->row() < static_cast<int64_t>(tiles.size())) place = tiles[static_cast<size_t>(path->row())];
    }
    auto &queue = reuse_[cls];
    if (!queue.empty()) {
        // The tile that last showed the place, if one is spare, since its
        // contents are most likely still right: scrolling back and forth
        // then fills no tile again.
        auto spare = std::prev(queue.end());
        if (path)
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (it->place == std::make_pair(path->section(), path->row())) spare = it;
        auto tile = spare->tile;
        queue.erase(spare);
        if (!CGRectIsEmpty(place) && !(tile->frame() == place)) send<void(CGRect)>(tile, "setFrame:"_sel, place);
        return tile;
    }
    return make<QFObject>(cls, "initWithFrame:"_sel, place);
}

Id KUICTiledLayoutView::indexPathAtPoint(CGPoint point) const {
    for (int64_t s = 0; s < static_cast<int64_t>(sections_.size()); ++s)
        for (int64_t t = 0; t < static_cast<int64_t>(sections_[s].tiles.size()); ++t)
            if (CGRectContainsPoint(CGRectInset(sections_[s].tiles[t], -2, -2), point)) return indexPath(s, t);
    return nullptr;
}

CGPoint KUICTiledLayoutView::adjustTargetContentOffsetVerticalGravity(CGPoint target, CGFloat gravity) const {
    // Comes to rest on the tile whose resting offset is nearest.
    const CGFloat h = bounds().size.height;
    CGFloat best = target.y, distance = 1e9f;
    for (const Section &s : sections_)
        for (const CGRect &f : s.tiles) {
            CGFloat rest = f.origin.y + gravity * f.size.height - gravity * h;
            if (std::fabs(rest - target.y) < distance) {
                distance = std::fabs(rest - target.y);
                best = rest;
            }
        }
    CGPoint out{target.x, best};
    return clamp(out);
}

CGPoint KUICTiledLayoutView::contentOffsetForIndexPathVerticalGravity(const Id &path, CGFloat gravity) const {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p || p->section() < 0 || p->section() >= static_cast<int64_t>(sections_.size())) return contentOffset();
    const auto &tiles = sections_[static_cast<size_t>(p->section())].tiles;
    if (p->row() < 0 || p->row() >= static_cast<int64_t>(tiles.size())) return contentOffset();
    const CGRect &f = tiles[static_cast<size_t>(p->row())];
    return clamp(CGPoint{contentOffset().x, f.origin.y + gravity * f.size.height - gravity * bounds().size.height});
}

void KUICTiledLayoutView::beginUpdates() {
    if (updateDepth_++ > 0) return;
    // The geometry must be current for the delegate to find what it shows.
    if (needsReload_ && dataSource()) reloadData();
    Id dg = delegate();
    if (responds(dg, "tiledLayoutViewWillBeginUpdates:"_sel))
        send<void(Id)>(dg, "tiledLayoutViewWillBeginUpdates:"_sel, shared_from_this());
}

void KUICTiledLayoutView::endUpdatesAnimatedBounceForPinnedRow(bool, bool) {
    if (updateDepth_ == 0 || --updateDepth_ > 0) return;
    if (needsReload_ && dataSource()) reloadData();
    Id dg = delegate();
    if (responds(dg, "tiledLayoutViewDidEndUpdates:"_sel))
        send<void(Id)>(dg, "tiledLayoutViewDidEndUpdates:"_sel, shared_from_this());
}

Id KUICTiledLayoutView::visibleTiles() const {
    std::vector<Id> out;
    for (auto &[key, tile] : visible_) out.push_back(tile);
    return arrayOf(std::move(out));
}

Id KUICTiledLayoutView::tileAtIndexPath(const Id &path) const {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p) return nullptr;
    auto it = visible_.find({p->section(), p->row()});
    return it == visible_.end() ? nullptr : it->second;
}

void KUICTiledLayoutView::scrollRectToVisibleAnimated(CGRect rect, bool animated) {
    if (needsReload_ && dataSource()) reloadData();
    runtime::sendSuper<void(CGRect, bool)>(UIScrollView::runtimeClass(), this, "scrollRectToVisible:animated:"_sel, rect,
                                           animated);
}

void KUICTiledLayoutView::layoutSubviews() {
    runtime::sendSuper<void()>(UIScrollView::runtimeClass(), this, "layoutSubviews"_sel);
    if (needsReload_) reloadData();
    else retile();
}

void KUICTiledLayoutView::touchesEndedWithEvent(const Id &touches, const Id &) {
    auto touch = firstTouch(touches);
    if (!touch) return;
    Id path = indexPathAtPoint(touch->locationInView(selfOf(this)));
    Id dg = delegate();
    if (path && responds(dg, "tiledLayoutView:tappedCellAtIndexPath:"_sel))
        send<void(Id, Id)>(dg, "tiledLayoutView:tappedCellAtIndexPath:"_sel, shared_from_this(), path);
}

Id KUICTiledLayoutView::_accessibilitySubelements() const {
    std::vector<Id> out;
    for (auto &s : subviews_)
        if (!s->isHidden() && s->alpha() > 0.01f && CGRectIntersectsRect(s->frame(), bounds())) out.push_back(s);
    return arrayOf(std::move(out));
}

// ---- page indicators ----

PLATFORM_RUNTIME_REGISTER(KUICPageIndicatorView) {
    c.method<&KUICPageIndicatorView::initWithNumberOfPages>("initWithNumberOfPages:");
    c.property<&KUICPageIndicatorView::numberOfPages, &KUICPageIndicatorView::setNumberOfPages>("numberOfPages");
    c.property<&KUICPageIndicatorView::currentPage, &KUICPageIndicatorView::setCurrentPage>("currentPage");
    c.method<&KUICPageIndicatorView::sizeThatFits>("sizeThatFits:");
    c.method<&KUICPageIndicatorView::drawRect>("drawRect:");
    c.method<&KUICPageIndicatorView::isAccessibilityElement>("isAccessibilityElement");
    c.method<&KUICPageIndicatorView::accessibilityValue>("accessibilityValue");
    c.method<&KUICPageIndicatorView::accessibilityTraits>("accessibilityTraits");
    c.method<&KUICPageIndicatorView::accessibilityIncrement>("accessibilityIncrement");
    c.method<&KUICPageIndicatorView::accessibilityDecrement>("accessibilityDecrement");
}

Id KUICPageIndicatorView::initWithNumberOfPages(int64_t pages) {
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero);
    pages_ = pages;
    setOpaque(false);
    return self;
}

void KUICPageIndicatorView::setCurrentPage(int64_t p) {
    current_ = std::clamp<int64_t>(p, 0, std::max<int64_t>(pages_ - 1, 0));
    setNeedsDisplay();
}

CGSize KUICPageIndicatorView::sizeThatFits(CGSize) const {
    if (pages_ <= 0) return CGSizeZero;
    return {static_cast<CGFloat>(pages_ * 6 + (pages_ - 1) * 4), 6};
}

void KUICPageIndicatorView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGRect b = bounds();
    CGSize s = sizeThatFits(CGSizeZero);
    CGFloat x = b.origin.x + (b.size.width - s.width) / 2, y = b.origin.y + (b.size.height - 6) / 2;
    for (int64_t i = 0; i < pages_; ++i) {
        (i == current_ ? UIColor::whiteColor() : UIColor::colorWithWhiteAlpha(1, 0.35f))->setFill();
        UIBezierPath::bezierPathWithOvalInRect(CGRectMake(x + i * 10, y, 6, 6))->fill();
    }
}

std::string KUICPageIndicatorView::accessibilityValue() const {
    if (ax_.value) return *ax_.value;
    return platform::format("page %lld of %lld", (long long)(current_ + 1), (long long)pages_);
}

std::shared_ptr<KUICCrownInputSequencer> UIScrollView::kuic_crownInputSequencer() {
    if (!crownIndicator_) {
        crownIndicator_ = std::make_shared<KUICCrownInputSequencer>();
        crownIndicator_->stop();  // the view scrolls by the crown itself
    }
    return crownIndicator_;
}

// ---- page control ----

PLATFORM_RUNTIME_REGISTER(UIPageControl) {
    c.method<&UIPageControl::init>("init");
    c.property<&UIPageControl::numberOfPages, &UIPageControl::setNumberOfPages>("numberOfPages");
    c.property<&UIPageControl::currentPage, &UIPageControl::setCurrentPage>("currentPage");
    c.property<&UIPageControl::currentPageIndicatorTintColor, &UIPageControl::setCurrentPageIndicatorTintColor>(
        "currentPageIndicatorTintColor");
    c.property<&UIPageControl::pageIndicatorTintColor, &UIPageControl::setPageIndicatorTintColor>("pageIndicatorTintColor");
    c.method<&UIPageControl::sizeThatFits>("sizeThatFits:");
    c.method<&UIPageControl::drawRect>("drawRect:");
    c.method<&UIPageControl::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&UIPageControl::isAccessibilityElement>("isAccessibilityElement");
    c.method<&UIPageControl::accessibilityValue>("accessibilityValue");
    c.method<&UIPageControl::accessibilityTraits>("accessibilityTraits");
}

void UIPageControl::setNumberOfPages(int64_t n) {
    pages_ = std::max<int64_t>(n, 0);
    current_ = std::clamp<int64_t>(current_, 0, std::max<int64_t>(pages_ - 1, 0));
    setNeedsDisplay();
}

void UIPageControl::setCurrentPage(int64_t p) {
    current_ = std::clamp<int64_t>(p, 0, std::max<int64_t>(pages_ - 1, 0));
    setNeedsDisplay();
}

void UIPageControl::setCurrentPageIndicatorTintColor(const std::shared_ptr<UIColor> &c) {
    currentTint_ = c ? c : UIColor::whiteColor();
    setNeedsDisplay();
}

void UIPageControl::setPageIndicatorTintColor(const std::shared_ptr<UIColor> &c) {
    tint_ = c ? c : UIColor::colorWithWhiteAlpha(1, 0.35f);
    setNeedsDisplay();
}

CGSize UIPageControl::sizeThatFits(CGSize size) const {
    if (pages_ <= 0) return CGSizeZero;
    return {std::max<CGFloat>(size.width, static_cast<CGFloat>(pages_ * 7 + (pages_ - 1) * 5)), 18};
}

void UIPageControl::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || pages_ <= 0) return;
    CGRect b = bounds();
    CGFloat width = static_cast<CGFloat>(pages_ * 7 + (pages_ - 1) * 5);
    CGFloat x = b.origin.x + (b.size.width - width) / 2, y = b.origin.y + (b.size.height - 7) / 2;
    for (int64_t i = 0; i < pages_; ++i) {
        (i == current_ ? currentTint_ : tint_)->setFill();
        UIBezierPath::bezierPathWithOvalInRect(CGRectMake(x + static_cast<CGFloat>(i) * 12, y, 7, 7))->fill();
    }
}

void UIPageControl::touchesEndedWithEvent(const Id &touches, const Id &event) {
    auto touch = runtime::cast<UITouch>(objectsOf(touches).empty() ? nullptr : objectsOf(touches).front());
    int64_t before = current_;
    if (touch) {
        CGPoint p = touch->locationInView(selfOf(this));
        setCurrentPage(current_ + (p.x < bounds().size.width / 2 ? -1 : 1));
    }
    runtime::sendSuper<void(Id, Id)>(UIControl::runtimeClass(), this, "touchesEnded:withEvent:"_sel, touches, event);
    if (current_ != before) sendActionsForControlEvents(UIControlEventValueChanged);
}

std::string UIPageControl::accessibilityValue() const {
    return ax_.value.value_or("page " + std::to_string(current_ + 1) + " of " + std::to_string(pages_));
}

}  // namespace platform::ui
