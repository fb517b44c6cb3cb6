#pragma once
// A looping frame animation from one sprite sheet: the whole sheet sits in
// one layer, the view shows a frame-sized window of it, and a discrete
// keyframe animation of the layer's position moves the sheet under the
// window, one frame at a time, 60 frames a second. A start asked for
// before the view has a sheet and a non-empty frame waits for them.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace companion {

class KWImageAnimationView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWImageAnimationView, platform::ui::UIView)
    static constexpr const char *kAnimationKey = "PositionKeyframeAnimation";

    platform::runtime::Id initWithFrame(platform::ui::CGRect frame);
    void setAnimationImagesWithMapNamedWithHorizontalCountAndTotalCountDuration(const std::string &name, int32_t columns,
                                                                               int32_t frames, double duration);
    void setSpriteImage(const std::shared_ptr<platform::ui::UIImage> &image);
    std::shared_ptr<platform::ui::UIImage> spriteImage() const { return spriteImage_; }
    void setSpriteCounts(int32_t columns, int32_t frames);
    bool imagesLoaded() const { return imagesLoaded_; }
    void setImagesLoaded(bool loaded);
    uint32_t framesPerSecond() const { return framesPerSecond_; }

    // The size of one frame (90 × 60 before the sheet is set).
    platform::ui::CGSize frameSize() const;
    platform::ui::CGSize sizeThatFits(platform::ui::CGSize size) const { return (void)size, frameSize(); }
    int32_t rowCount() const;
    // The layer position at which the frame fills the view.
    platform::ui::CGPoint positionForFrame(int32_t frame) const;
    double cycleDuration() const;

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;
    bool wantsToBeAnimating() const { return wantsToBeAnimating_; }
    bool deferringAnimation() const { return deferringAnimation_; }
    void didMoveToSuperview();
    void setFrame(platform::ui::CGRect frame);
    void layoutSubviews();
    std::shared_ptr<platform::ui::CALayer> imageLayer() const { return imageLayer_; }

  private:
    std::shared_ptr<platform::ui::CALayer> imageLayer_;
    std::shared_ptr<platform::ui::UIImage> spriteImage_;
    int32_t spriteColumnCount_ = 0, spriteFrameCount_ = 0;
    uint32_t framesPerSecond_ = 60;
    bool imagesLoaded_ = false, wantsToBeAnimating_ = false, deferringAnimation_ = false;
};

}  // namespace companion
