// Passes drawn off screen as the rendering service draws them, and logos
// cropped of their transparent border.

#include <gtest/gtest.h>

#include <cairo.h>

#include "platform/passes/pass_views.h"
#include "platform/ui/tests/ui_fixture.h"

namespace passes = platform::passes;
namespace ui = platform::ui;

namespace {

// Rendering leaves two settings behind in the process, the compact layout choice and the effective
// screen bounds. Both are undone after each test, before the base fixture's own teardown, so that
// no test starts with the layout of the one before it.
class PassRenderTest : public UITestCase {
  protected:
    void TearDown() override {
        passes::TTKUIResetShouldUseCompactLayout();
        passes::_TTKUISetEffectiveMainScreenBounds({});
        UITestCase::TearDown();
    }
};

TEST_F(PassRenderTest, APassIsDrawnAtTwiceItsPointSizeAsTallAsItNeeds) {
    passes::PassRecord r{.uniqueID = "B", .localizedDescription = "Flight"};
    passes::TTKPassDescription d(r);
    auto pass = std::make_shared<passes::TTKPass>("B", "Flight", nullptr);
    pass->setBarcodeMessage("M1");
    const ui::CGFloat screen = ui::UIScreen::mainScreen()->bounds().size.width;
    // Widths are in points and the image has two pixels to a point, so 100 gives 200. Without a
    // width the main screen's is taken. The last case adds a height and must change nothing in the
    // image.
    const struct {
        std::optional<ui::CGFloat> width, height;
        int pixelWidth;
    } cases[] = {{std::nullopt, std::nullopt, static_cast<int>(screen * 2)}, {100, std::nullopt, 200}, {100, 900, 200}};
    // Zero means not measured yet: the first case sets it and the later ones are compared with it,
    // so the height may not depend on the width either.
    int firstHeight = 0;
    for (const auto &c : cases) {
        cairo_surface_t *s = passes::TTKRenderPassSurface(d, pass, c.width, c.height, std::nullopt);
        ASSERT_TRUE(s);
        EXPECT_EQ(cairo_image_surface_get_width(s), c.pixelWidth);
        const int h = cairo_image_surface_get_height(s);
        EXPECT_EQ(h % 2, 0);
        if (!firstHeight) firstHeight = h;
        // The height asked for is no image height: the pass is as tall as it
        // needs; it only sets the bounds the layout reads.
        EXPECT_EQ(h, firstHeight);
        EXPECT_EQ(passes::TTKUIEffectiveMainScreenBounds().size.height,
                  c.height.value_or(ui::UIScreen::mainScreen()->bounds().size.height));
        EXPECT_FALSE(passes::TTKPNGFromSurface(s).empty());
        // The face is drawn: a pixel inside it is the background's, opaque.
        cairo_surface_flush(s);
        // Rows are found through the stride, since cairo may pad them. Row 40, pixel 40 is the
        // point (20, 20), and the top byte of an ARGB32 pixel is its alpha.
        const auto *row = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(s) +
                                                             40 * cairo_image_surface_get_stride(s));
        EXPECT_EQ(row[40] >> 24, 0xFFu);
        // The caller owns the returned surface, so each round releases its own.
        cairo_surface_destroy(s);
    }
    // A width of nothing and one far too large both give no surface, so there is nothing to
    // destroy here.
    EXPECT_FALSE(passes::TTKRenderPassSurface(d, pass, 0, std::nullopt, std::nullopt));
    EXPECT_FALSE(passes::TTKRenderPassSurface(d, pass, 1e9, std::nullopt, std::nullopt));
}

TEST_F(PassRenderTest, TheBarcodeIsDrawnSharpOnlyBlackAndWhite) {
    passes::TTKPassDescription d(passes::PassRecord{.uniqueID = "B", .localizedDescription = "Flight"});
    auto pass = std::make_shared<passes::TTKPass>("B", "Flight", nullptr);
    pass->setBarcodeMessage("M1DOE/JANE EABCDEF");
    cairo_surface_t *s = passes::TTKRenderPassSurface(d, pass, 150, std::nullopt, std::nullopt);
    ASSERT_TRUE(s);
    // The barcode's box, in pixels, less a pixel at each edge.
    using V = passes::TTKStandardPassView;
    // The box is centred in the 150 points, its left edge rounded to a whole point before it is
    // doubled into pixels. With a side of 100 points, for example, it would cover columns 50 to
    // 249, and 51 to 248 would be examined.
    const int x0 = static_cast<int>(std::round((150 - V::kBarcodeSide) / 2) * 2) + 1;
    const int y0 = static_cast<int>((V::kHeaderHeight + V::kDescriptionHeight + V::kMargin) * 2) + 1;
    const int side = static_cast<int>(V::kBarcodeSide * 2) - 2;
    size_t black = 0, other = 0;
    for (int y = y0; y < y0 + side; ++y) {
        const auto *row = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
        for (int x = x0; x < x0 + side; ++x) {
            // Opaque black and opaque white are the two values allowed; a grey from smoothing or a
            // pixel that is partly transparent counts as other.
            if (row[x] == 0xFF000000u) ++black;
            else if (row[x] != 0xFFFFFFFFu) ++other;
        }
    }
    cairo_surface_destroy(s);
    // Without this check a box left entirely white would pass the next one.
    EXPECT_GT(black, 0u);
    EXPECT_EQ(other, 0u) << "smoothed bars";
}

TEST_F(PassRenderTest, TheCompactLayoutIsForcedEitherWayOrLeftToTheScreen) {
    ui::setDeviceVariant(0);
    EXPECT_TRUE(passes::TTKUIShouldUseCompactLayout());
    passes::TTKPassDescription d;
    // These renders are made for the setting they leave behind, so the surface goes straight to
    // cairo_surface_destroy, which accepts null. Device variant 0 is compact by itself, so forcing
    // false is a visible change.
    cairo_surface_destroy(passes::TTKRenderPassSurface(d, nullptr, 100, std::nullopt, false));
    EXPECT_FALSE(passes::TTKUIShouldUseCompactLayout());
    cairo_surface_destroy(passes::TTKRenderPassSurface(d, nullptr, 100, std::nullopt, true));
    EXPECT_TRUE(passes::TTKUIShouldUseCompactLayout());
    // The render before forced the compact layout. With no choice given the screen decides again,
    // and variant 1 is not compact, so false proves that the forced value is gone.
    ui::setDeviceVariant(1);
    cairo_surface_destroy(passes::TTKRenderPassSurface(d, nullptr, 100, std::nullopt, std::nullopt));
    EXPECT_FALSE(passes::TTKUIShouldUseCompactLayout());
}

TEST_F(PassRenderTest, ALogoLosesItsTransparentBorder) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 160, 50);
    auto blank = ui::UIImage::imageWithSurface(s, 1, "blank");
    // A new cairo image surface starts out fully transparent, so there is no opaque area to crop
    // to and no image comes back.
    EXPECT_FALSE(passes::TTKCreateImageByCroppingTransparentPadding(blank, 1)) << "nothing opaque";
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    // In the 160 by 50 image this leaves 20 clear pixels at the left and right and 10 above and
    // below, so the crop must come to 120 by 30.
    cairo_rectangle(cr, 20, 10, 120, 30);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_mark_dirty(s);
    auto logo = ui::UIImage::imageWithSurface(s, 1, "logo");
    // The test gives up its own reference before the crop, which then depends on what the image
    // itself holds.
    cairo_surface_destroy(s);
    auto cropped = passes::TTKCreateImageByCroppingTransparentPadding(logo, 1);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->size(), (ui::CGSize{120, 30}));
    EXPECT_FALSE(passes::TTKCreateImageByCroppingTransparentPadding(nullptr, 1));
}

}  // namespace
