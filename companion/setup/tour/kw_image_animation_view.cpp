/*
 * Plays a sprite sheet as a loop by moving one layer, which holds the whole sheet, behind the
 * view's clipped bounds. Setting a sheet stops what was playing; setting the counts marks the
 * images as loaded, and the counts give the rows, the frame size and the layer position for each
 * frame. A start that can't run yet leaves the wish to animate set, and a frame change, a move to
 * a superview or the loaded flag tries again. Several paths therefore end in startAnimating, which
 * has to bear repeated calls.
 */
#include "companion/setup/tour/kw_image_animation_view.h"

#include <limits>

#include "companion/setup/app/setup_log.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(KWImageAnimationView) {
    c.method<&KWImageAnimationView::initWithFrame>("initWithFrame:");
    c.method<&KWImageAnimationView::setAnimationImagesWithMapNamedWithHorizontalCountAndTotalCountDuration>(
        "setAnimationImagesWithMapNamed:withHorizontalCount:andTotalCount:duration:");
    c.method<&KWImageAnimationView::setSpriteImage>("setSpriteImage:");
    c.method<&KWImageAnimationView::startAnimating>("startAnimating");
    c.method<&KWImageAnimationView::stopAnimating>("stopAnimating");
    c.method<&KWImageAnimationView::isAnimating>("isAnimating");
    c.method<&KWImageAnimationView::didMoveToSuperview>("didMoveToSuperview");
    c.method<&KWImageAnimationView::setFrame>("setFrame:");
    c.method<&KWImageAnimationView::layoutSubviews>("layoutSubviews");
    c.method<&KWImageAnimationView::sizeThatFits>("sizeThatFits:");
}

runtime::Id KWImageAnimationView::initWithFrame(CGRect frame) {
    runtime::Id self = runtime::sendSuper<runtime::Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // The sheet's layer is larger than the view, so without clipping the neighbouring frames would
    // show around the current one.
    setClipsToBounds(true);
    framesPerSecond_ = 60;
    imageLayer_ = std::make_shared<CALayer>();
    layer()->addSublayer(imageLayer_);
    return self;
}

void KWImageAnimationView::setAnimationImagesWithMapNamedWithHorizontalCountAndTotalCountDuration(const std::string &name,
                                                                                                  int32_t columns,
                                                                                                  int32_t frames, double) {
    auto image = UIImage::imageNamed(name);
    KWSetupLog("%@ -> %@", name, image ? image->description() : std::string("(null)"));
    setSpriteImage(image);
    // One cycle always lasts frames ÷ framesPerSecond: the duration asked for is not used.
    setSpriteCounts(columns, frames);
}

// Both counts are stored before the loaded flag is raised, since raising it can start the
// animation and that start reads them.
void KWImageAnimationView::setSpriteCounts(int32_t columns, int32_t frames) {
    spriteColumnCount_ = columns;
    spriteFrameCount_ = frames;
    setImagesLoaded(true);
}

void KWImageAnimationView::setSpriteImage(const std::shared_ptr<UIImage> &image) {
    // The running animation holds positions worked out from the old sheet, so it has to go before
    // the new one is shown.
    stopAnimating();
    spriteImage_ = image;
    if (imageLayer_) imageLayer_->setContents(image);
    // The layer takes its size from the sheet, so a new sheet needs a new layout.
    setNeedsLayout();
}

void KWImageAnimationView::setImagesLoaded(bool loaded) {
    imagesLoaded_ = loaded;
    if (wantsToBeAnimating_) startAnimating();
}

int32_t KWImageAnimationView::rowCount() const {
    // No columns (never asked for): one row, so nothing divides by zero.
    if (spriteColumnCount_ <= 0) return 1;
    // Rounds up so that a part-filled last row counts: 10 frames in 4 columns give 2 + 1 = 3 rows.
    return spriteFrameCount_ / spriteColumnCount_ + (spriteFrameCount_ % spriteColumnCount_ ? 1 : 0);
}

CGSize KWImageAnimationView::frameSize() const {
    // Zero frames give zero rows, so the row check also keeps the division below from dividing by
    // zero.
    if (!imagesLoaded_ || !spriteImage_ || spriteColumnCount_ <= 0 || rowCount() <= 0) return CGSizeMake(90, 60);
    const CGSize sheet = spriteImage_->size();
    return CGSizeMake(sheet.width / spriteColumnCount_, sheet.height / rowCount());
}

// A layer's position is its centre, so half the sheet puts frame 0 in the view and each column or
// row shifts the sheet left or up by one frame. With a 300 × 120 sheet of 10 frames in 5 columns,
// a frame is 60 × 60 and frame 7 (column 2, row 1) gives (150 - 120, 60 - 60) = (30, 0).
CGPoint KWImageAnimationView::positionForFrame(int32_t frame) const {
    const CGSize f = frameSize();
    const CGSize sheet = spriteImage_ ? spriteImage_->size() : CGSizeMake(0, 0);
    const int32_t columns = spriteColumnCount_ > 0 ? spriteColumnCount_ : 1;
    const int32_t col = frame % columns, row = frame / columns;
    return CGPointMake(sheet.width / 2 - col * f.width, sheet.height / 2 - row * f.height);
}

// 30 frames at 60 a second last 0.5 s; the casts keep the fraction that integer division would
// drop.
double KWImageAnimationView::cycleDuration() const { return double(spriteFrameCount_) / double(framesPerSecond_); }

void KWImageAnimationView::startAnimating() {
    // Set before the checks, so a start refused for an empty frame is still remembered and
    // setFrame can repeat it.
    wantsToBeAnimating_ = true;
    const CGRect f = frame();
    const bool empty = f.size.width <= 0 || f.size.height <= 0;
    if (!spriteImage_ || empty || isAnimating()) {
        KWSetupLog("Couldn't play here. [%@] [%@] [%@]", spriteImage_ ? spriteImage_->description() : std::string("(null)"),
                   QFStringFromCGRect(f), std::string(isAnimating() ? "YES" : "NO"));
        return;
    }
    if (!imagesLoaded_) {
        deferringAnimation_ = true;
        return;
    }
    deferringAnimation_ = false;
    std::vector<runtime::Id> positions;
    positions.reserve(size_t(std::max(spriteFrameCount_, 0)));
    for (int32_t m = 0; m < spriteFrameCount_; ++m) positions.push_back(runtime::QFValue::valueWith(positionForFrame(m)));
    auto animation = CAKeyframeAnimation::animationWithKeyPath("position");
    animation->setValues(arrayOf(positions));
    // Discrete mode jumps from one position to the next; interpolated positions would slide the
    // sheet visibly through the view.
    animation->setCalculationMode(kCAAnimationDiscrete);
    animation->setDuration(cycleDuration());
    animation->setRepeatCount(std::numeric_limits<float>::max());
    imageLayer_->addAnimationForKey(animation, kAnimationKey);
}

// Clears the wish as well as the animation, otherwise the next frame or superview change would
// start it again.
void KWImageAnimationView::stopAnimating() {
    wantsToBeAnimating_ = false;
    deferringAnimation_ = false;
    if (imageLayer_) imageLayer_->removeAnimationForKey(kAnimationKey);
}

bool KWImageAnimationView::isAnimating() const { return imageLayer_ && imageLayer_->animationForKey(kAnimationKey) != nullptr; }

void KWImageAnimationView::didMoveToSuperview() {
    KWSetupLog("didMoveToSuperview (_wantsToBeAnimating %@)", std::string(wantsToBeAnimating_ ? "YES" : "NO"));
    if (wantsToBeAnimating_) startAnimating();
}

void KWImageAnimationView::setFrame(CGRect frame) {
    // The new frame has to be in place first, because startAnimating reads it to decide whether
    // the view is empty.
    UIView::setFrame(frame);
    KWSetupLog("setFrame: (%@) (_wantsToBeAnimating %@)", QFStringFromCGRect(frame), std::string(wantsToBeAnimating_ ? "YES" : "NO"));
    if (wantsToBeAnimating_) startAnimating();
}

// A frame at the origin puts the layer's centre at half the sheet, the same position as frame 0,
// so a view that isn't animating shows the first frame.
void KWImageAnimationView::layoutSubviews() {
    if (!imagesLoaded_ || !spriteImage_) return;
    CATransaction::begin();
    // Changes to a layer's frame animate implicitly; without this the sheet would be seen sliding
    // or growing into place.
    CATransaction::setDisableActions(true);
    const CGSize sheet = spriteImage_->size();
    imageLayer_->setFrame(CGRectMake(0, 0, sheet.width, sheet.height));
    CATransaction::commit();
}

}  // namespace companion
