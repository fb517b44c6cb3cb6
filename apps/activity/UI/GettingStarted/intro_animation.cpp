/*
 * Builds and plays an animation of three nested rings that fill, shrink and move apart while a
 * title and a sentence slide in. Loading creates the ring groups, glyphs and labels, and layout
 * keeps the rings view at full size and the glyphs centred until the split. Playing parks the
 * labels below the bottom edge, fills the rings on staggered timers, and from the last fill's
 * completion queues the split and the label slides. Ring index 0, 1 or 2 means Move, Exercise or
 * Stand throughout, and groups, colours and glyphs must agree on it.
 */
#include "apps/activity/UI/GettingStarted/intro_animation.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Falls back to the Move colours for an index other than 1 or 2, as iconView falls back to the
// Move glyph.
std::shared_ptr<VUZOMetricColors> colorsOf(int ring) {
    switch (ring) {
        case 1: return VUZOMetricColors::briskColors();
        case 2: return VUZOMetricColors::sedentaryColors();
        default: return VUZOMetricColors::energyColors();
    }
}

// A missing image gives a view without a picture rather than a null view, so callers can set alpha
// and centre unconditionally. Rendering mode 2 is UIKit's always-template mode, which makes the
// tint colour the glyph.
std::shared_ptr<UIImageView> glyphView(const char *name, const std::shared_ptr<VUZOMetricColors> &colors) {
    auto image = UIImage::imageNamed(name);
    auto view = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image ? image->imageWithRenderingMode(2) : nullptr);
    view->setTintColor(colors->nonGradientTextColor());
    return view;
}

}  // namespace

// The strings are what a selector send looks up, so they must match the senders exactly, including
// the colon for the single argument of playWithCompletion.
PLATFORM_RUNTIME_REGISTER(FLGSActivityIntroductionAnimationViewController) {
    c.method<&FLGSActivityIntroductionAnimationViewController::viewDidLoad>("viewDidLoad");
    c.method<&FLGSActivityIntroductionAnimationViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&FLGSActivityIntroductionAnimationViewController::playWithCompletion>("playWithCompletion:");
    c.method<&FLGSActivityIntroductionAnimationViewController::_splitRingsApart>("_splitRingsApart");
    c.property<&FLGSActivityIntroductionAnimationViewController::descriptionLabel,
               &FLGSActivityIntroductionAnimationViewController::setDescriptionLabel>("descriptionLabel");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::ringsView_>("_ringsView", "VKRingsView");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::moveIconView_>("_moveIconView", "UIImageView");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::briskIconView_>("_briskIconView", "UIImageView");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::standIconView_>("_standIconView", "UIImageView");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::titleLabel_>("_titleLabel", "UILabel");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::descriptionLabel_>("_descriptionLabel", "UILabel");
    c.ivar<&FLGSActivityIntroductionAnimationViewController::threeRingGlyphsMoved_>("_threeRingGlyphsMoved");
}

CGFloat FLGSActivityIntroductionAnimationViewController::ringDiameter() { return FLByVariant(134.0f, 154.0f); }
CGFloat FLGSActivityIntroductionAnimationViewController::ringThickness() { return FLByVariant(15.0f, 17.0f); }

std::shared_ptr<UIImageView> FLGSActivityIntroductionAnimationViewController::iconView(int ring) const {
    return ring == 1 ? briskIconView_ : ring == 2 ? standIconView_ : moveIconView_;
}

// Creates the views that layout, playing and splitting use without null checks, so it has to run
// before them.
void FLGSActivityIntroductionAnimationViewController::viewDidLoad() {
    auto root = view();
    root->setBackgroundColor(UIColor::blackColor());
    ringsView_ = make<VKRingsView>(VKRingsView::runtimeClass(), "initWithRingGroups:numberOfRingsPerGroup:"_sel, int64_t{3}, int64_t{1});
    CGFloat D = ringDiameter(), t = ringThickness();
    const auto &groups = ringsView_->ringGroupList();
    for (int i = 0; i < 3 && i < static_cast<int>(groups.size()); ++i) {
        auto colors = colorsOf(i);
        groups[i]->setCenter(CGPointMake(0, 5.0f));
        // Each ring is two thicknesses smaller than the one around it, one for each side, so the
        // bands nest edge to edge. With a diameter of 134 and a thickness of 15 the three are 134,
        // 104 and 74.
        groups[i]->setRingDiameter(D - 2 * t * i);
        groups[i]->setRingThickness(t);
        groups[i]->setTopColorBottomColorOfRingAtIndex(colors->gradientDarkColor(), colors->gradientLightColor(), 0);
    }
    ringsView_->setPaused(true);
    root->addSubview(ringsView_);
    moveIconView_ = glyphView("arrow_move_sm", colorsOf(0));
    briskIconView_ = glyphView("arrow_exercise_sm", colorsOf(1));
    standIconView_ = glyphView("arrow_stand_sm", colorsOf(2));
    // The glyphs stay invisible until _splitRingsApart fades them in at their final places.
    for (const auto &v : {moveIconView_, briskIconView_, standIconView_}) {
        v->setAlpha(0);
        root->addSubview(v);
    }
    threeRingGlyphsMoved_ = false;
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setFont(UIFont::systemFontOfSize(FLByVariant(31.0f, 36.5f)));
    titleLabel_->setText(FLLocalizedString("Activity"));
    titleLabel_->setTextColor(UIColor::colorWithWhiteAlpha(0.9f, 1.0f));
    root->addSubview(titleLabel_);
    descriptionLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    descriptionLabel_->setFont(UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f)));
    descriptionLabel_->setTextColor(UIColor::whiteColor());
    descriptionLabel_->setNumberOfLines(0);
    descriptionLabel_->setTextAlignment(QFTextAlignmentNatural);
    descriptionLabel_->setText(FLLocalizedString("Live a better day by achieving 3 daily fitness goals."));
    root->addSubview(descriptionLabel_);
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
}

void FLGSActivityIntroductionAnimationViewController::viewWillLayoutSubviews() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewWillLayoutSubviews"_sel);
    CGRect b = view()->bounds();
    ringsView_->setFrame(b);
    // After the split the glyphs sit in the row, and a later layout pass would pull them back to
    // the middle without this flag.
    if (!threeRingGlyphsMoved_)
        for (const auto &v : {moveIconView_, briskIconView_, standIconView_}) v->setCenter(CGPointMake(0.5f * b.size.width, 0.5f * b.size.height));
}

// Measures against the root view's current bounds, so the view should have its final size before
// this is called.
void FLGSActivityIntroductionAnimationViewController::playWithCompletion(const std::function<void()> &completion) {
    auto root = view();
    CGFloat W = root->bounds().size.width, H = root->bounds().size.height;
    titleLabel_->sizeToFit();
    CGFloat tw = titleLabel_->frame().size.width, th = titleLabel_->frame().size.height;
    CGFloat m = FLByVariant(4.0f, 5.0f);
    // A title wider than the space left by the 4 point margin shrinks its font instead of being
    // cut off: at a width of 136, anything over 132 is held to 132.
    if (tw > W - 4.0f) {
        titleLabel_->setAdjustsFontSizeToFitWidth(true);
        tw = W - 4.0f;
    }
    bool rtl = root->_shouldReverseLayoutDirection();
    CGFloat titleX = rtl ? W - 4.0f - tw : 4.0f;
    // A y of H puts the label just below the visible area. titleEnd_ keeps the same x and size, so
    // the title's slide is purely vertical.
    titleLabel_->setFrame(CGRectMake(titleX, H, tw, th));
    CGFloat descriptionX = rtl ? W - m - descriptionLabel_->frame().size.width : m;
    descriptionLabel_->setFrame(CGRectMake(descriptionX, H, W - 5.0f, 55.0f));
    titleEnd_ = CGRectMake(titleX, FLByVariant(65.0f, 75.0f), tw, th);

    auto self = selfOf(this);
    const auto &groups = ringsView_->ringGroupList();
    // Without three groups there is nothing to animate, but the completion still runs, here before
    // the method returns, so a caller waiting on it isn't left stuck.
    if (groups.size() < 3) {
        if (completion) completion();
        return;
    }
    auto timing = VKRingGroupController::animationTimingFunction();
    auto main = platform::dispatch::Queue::main();
    // The fill's completion is kept by the rings' layer, which this
    // controller holds: it takes the controller weakly; the queued step
    // holds it until it has run.
    std::weak_ptr<FLGSActivityIntroductionAnimationViewController> weak = self;
    auto afterFills = [weak, completion, W, m, main] {
        auto self = weak.lock();
        // If the controller has gone by now, the completion is not called.
        if (!self) return;
        main->after(std::chrono::milliseconds(300), [self, completion, W, m] {
            self->_splitRingsApart();
            auto title = self->titleLabel_, description = self->descriptionLabel_;
            CGRect end = self->titleEnd_;
            UIView::animateWithDurationDelayOptionsAnimationsCompletion(0.7, 0, UIViewAnimationOptionCurveEaseOut,
                                                                     [title, end] { title->setFrame(end); }, nullptr);
            // The 0.2 delay plus 0.5 duration ends together with the title's 0.7, so this one
            // completion marks the end of both slides.
            UIView::animateWithDurationDelayOptionsAnimationsCompletion(
                0.5, 0.2, UIViewAnimationOptionCurveEaseOut,
                [description, W, m] {
                    description->setFrame(CGRectMake(m, FLByVariant(99.0f, 110.0f), W - 5.0f, FLByVariant(55.0f, 70.0f)));
                },
                [completion](bool) {
                    if (completion) completion();
                });
        });
    };
    // Stand starts at once and runs 1.5 seconds, Exercise starts at 0.1 for 1.4, and Move at 0.2
    // for 1.3. All are timed to end at 1.5, which is why only this fill carries the completion;
    // changing one delay or duration means changing its partner.
    groups[2]->setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(1.0f, 0, true, 1.5, timing,
                                                                                 [afterFills](bool) { afterFills(); });
    auto exercise = groups[1], move = groups[0];
    // The queued steps capture the ring groups themselves, not the controller, so waiting for them
    // does not extend the controller's life.
    main->after(std::chrono::milliseconds(100), [exercise, timing] {
        exercise->setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(1.0f, 0, true, 1.4, timing, nullptr);
    });
    main->after(std::chrono::milliseconds(200), [move, timing] {
        move->setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(1.0f, 0, true, 1.3, timing, nullptr);
    });
}

// Ring centres are measured from the middle of the rings view, while glyph centres are measured
// from the top left corner. At a height of 200, y is 42 - 100 = -58 for the rings, and adding back
// half the height puts the glyphs at 42.
void FLGSActivityIntroductionAnimationViewController::_splitRingsApart() {
    CGSize size = ringsView_->bounds().size;
    CGFloat w = size.width, h = size.height;
    const auto &groups = ringsView_->ringGroupList();
    if (groups.size() < 3) return;
    CGFloat cx = groups[0]->center().x, y = 42.0f - 0.5f * h;
    // Neighbours are 45 apart: with cx at 0 the targets are -45, 0 and 45.
    CGPoint targets[3] = {CGPointMake(cx - 40.0f - 5.0f, y), CGPointMake(cx, y), CGPointMake(cx + 40.0f + 5.0f, y)};
    // Left to right: Stand, Move, Exercise (reversed right to left).
    std::shared_ptr<VKRingGroupController> rings[3] = {groups[2], groups[0], groups[1]};
    std::shared_ptr<UIImageView> glyphs[3] = {standIconView_, moveIconView_, briskIconView_};
    // Rings and glyphs must swap together so that each arrow stays on its own ring; Move is in the
    // middle either way.
    if (view()->_shouldReverseLayoutDirection()) {
        std::swap(rings[0], rings[2]);
        std::swap(glyphs[0], glyphs[2]);
    }
    for (int i = 0; i < 3; ++i) {
        rings[i]->addAnimationForRingGroupPropertyType(
            platform::healthui::VKCGPointPropertyAnimation::animationWithEndingCGPointValueDurationTimingFunctionCompletion(
                targets[i], 0.5, kCAMediaTimingFunctionEaseOut, nullptr),
            0);
    }
    // The 40 is the same figure as in the targets' 40 + 5 spacing, so keep the two in step. The
    // 0.5 second duration matches the move and the glyphs' fade.
    for (const auto &g : groups) {
        g->addAnimationForRingGroupPropertyType(
            platform::healthui::VKFloatPropertyAnimation::animationWithEndingFloatValueDurationTimingFunctionCompletion(
                40.0f, 0.5, kCAMediaTimingFunctionEaseOut, nullptr),
            2);
        g->addAnimationForRingGroupPropertyType(
            platform::healthui::VKFloatPropertyAnimation::animationWithEndingFloatValueDurationTimingFunctionCompletion(
                6.0f, 0.5, kCAMediaTimingFunctionEaseOut, nullptr),
            3);
    }
    auto self = selfOf(this);
    // UIKit runs the animations block before this call returns, which is what makes capturing the
    // local arrays by reference valid. It also means the flag is set at once, so a layout pass
    // during the animation leaves the glyphs alone.
    UIView::animateWithDurationAnimations(0.5, [&] {
        for (int i = 0; i < 3; ++i) {
            glyphs[i]->setAlpha(1.0f);
            glyphs[i]->setCenter(CGPointMake(0.5f * w + targets[i].x, 0.5f * h + targets[i].y));
        }
        self->threeRingGlyphsMoved_ = true;
    });
}

}  // namespace apps
