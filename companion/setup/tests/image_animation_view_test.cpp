// The sprite-sheet animation view: the grid's rows and cycle, where a frame
// sits, a start that waits for a frame, and what stops it.

#include <gtest/gtest.h>

#include "companion/setup/tour/kw_image_animation_view.h"
#include "platform/ui/tests/ui_fixture.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using platform::runtime::Id;

// Checks the view's grid arithmetic and its playback state with blank sheets of chosen sizes. The
// sheet and its counts give the frame size, the rows and a position for the image layer at a given
// frame; playback steps a keyframe animation through such positions. Starting needs a frame with
// an area, and a start made without one is kept as a wish until the frame is set.
class ImageAnimationViewTest : public UITestCase {
  protected:
    std::shared_ptr<KWImageAnimationView> view(CGRect frame) {
        return make<KWImageAnimationView>(KWImageAnimationView::runtimeClass(), runtime::selector("initWithFrame:"), frame);
    }
    // At scale 1 points equal pixels, so the sizes in the tests are the sheet's own. The image
    // must be taken before the context is ended.
    static std::shared_ptr<UIImage> sheet(CGFloat w, CGFloat h) {
        UIGraphicsBeginImageContextWithOptions(CGSizeMake(w, h), false, 1);
        auto image = UIGraphicsGetImageFromCurrentImageContext();
        UIGraphicsEndImageContext();
        return image;
    }
};

TEST_F(ImageAnimationViewTest, RowsCycleAndFramePositionsFollowTheGrid) {
    // Rows round up: 25 frames in 10 columns need 3 rows, the last holding 5. The cycle is the
    // frame count over 60 frames a second.
    struct {
        int32_t frames, columns, rows;
        double cycle;
    } cases[] = {{440, 10, 44, 440.0 / 60}, {230, 10, 23, 230.0 / 60}, {25, 10, 3, 25.0 / 60}};
    for (const auto &c : cases) {
        auto v = view(CGRectMake(0, 0, 90, 60));
        v->setSpriteImage(sheet(900, 60.0 * c.rows));
        v->setSpriteCounts(c.columns, c.frames);
        EXPECT_EQ(v->rowCount(), c.rows) << c.frames;
        EXPECT_DOUBLE_EQ(v->cycleDuration(), c.cycle) << c.frames;
        EXPECT_EQ(v->frameSize().width, 90);
        EXPECT_EQ(v->frameSize().height, 60);
    }
    // Frame 24 of 25 in ten columns: column 4 of row 2.
    auto v = view(CGRectMake(0, 0, 90, 60));
    v->setSpriteImage(sheet(900, 180));
    v->setSpriteCounts(10, 25);
    const CGPoint p = v->positionForFrame(24);
    // A layer's position is its centre, (450, 90) for a 900 by 180 sheet; moving it 360 left and
    // 120 up gives (90, -30).
    EXPECT_EQ(p.x, 450 - 4 * 90);
    EXPECT_EQ(p.y, 90 - 2 * 60);
}

TEST_F(ImageAnimationViewTest, AStartOnAnEmptyViewWaitsForAFrameAndRunsOneDiscreteLoop) {
    auto v = view(CGRectMake(0, 0, 0, 0));
    EXPECT_EQ(v->sizeThatFits(CGSizeMake(300, 300)).width, 90);
    v->setSpriteImage(sheet(900, 180));
    v->setSpriteCounts(10, 25);
    v->startAnimating();
    EXPECT_FALSE(v->isAnimating());
    EXPECT_TRUE(v->wantsToBeAnimating());
    v->setFrame(CGRectMake(0, 0, 90, 60));
    ASSERT_TRUE(v->isAnimating());
    v->startAnimating();
    EXPECT_EQ(v->imageLayer()->animationList().size(), 1u);
    auto animation = runtime::cast<CAKeyframeAnimation>(v->imageLayer()->animationForKey(KWImageAnimationView::kAnimationKey));
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->keyPath(), "position");
    // Discrete, so the picture jumps from frame to frame instead of sliding across the sheet.
    EXPECT_EQ(animation->calculationMode(), kCAAnimationDiscrete);
    EXPECT_EQ(animation->valueList().size(), 25u);
    EXPECT_DOUBLE_EQ(animation->duration(), 25.0 / 60);
    EXPECT_TRUE(animation->repeatsForever());
}

TEST_F(ImageAnimationViewTest, ANewSheetStopsPlaybackUntilTheNextStart) {
    auto v = view(CGRectMake(0, 0, 90, 60));
    v->setSpriteImage(sheet(900, 180));
    v->setSpriteCounts(10, 25);
    v->startAnimating();
    ASSERT_TRUE(v->isAnimating());
    v->setSpriteImage(sheet(900, 120));
    EXPECT_FALSE(v->isAnimating());
    // Setting a frame would begin a waiting start; that playback stays off shows the new sheet
    // leaves none waiting.
    v->setFrame(CGRectMake(0, 0, 90, 60));
    EXPECT_FALSE(v->isAnimating());
    v->startAnimating();
    EXPECT_TRUE(v->isAnimating());
    v->stopAnimating();
    EXPECT_FALSE(v->isAnimating());
    EXPECT_FALSE(v->wantsToBeAnimating());
}

}  // namespace
}  // namespace companion
