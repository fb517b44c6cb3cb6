/*
 * Makes half-float pixel buffers, writes known channel values into them and reads device pixels
 * back to see how they were drawn. The drawing cases share one path: a pool makes a buffer, the
 * buffer is locked, filled and unlocked, a layer in a key window takes it as contents, and
 * renderScreen() turns the screen into a cairo surface that the case has to destroy itself.
 */
#include "platform/ui/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/ui/tests/ui_fixture.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// Rebases the float exponent (bias 127) to the half one (bias 15) by taking off 112, and cuts the
// mantissa from 23 bits to 10. So 1.0f, 0x3F800000, gives exponent 127 - 112 = 15 and the half
// 0x3C00. Zero is answered first because its exponent field of 0 would go below zero here.
uint16_t half(float v) {  // exact for the small values used here
    if (v == 0) return 0;
    uint32_t f;
    std::memcpy(&f, &v, 4);
    return uint16_t(((f >> 16) & 0x8000) | ((((f >> 23) & 0xFF) - 112) << 10) | ((f >> 13) & 0x3FF));
}

// The pixel at device coordinates, as cairo keeps it (ARGB).
uint32_t pixel(cairo_surface_t *s, int x, int y) {
    // Cairo may still hold drawing back, so the flush has to come before the bytes are read; the
    // stride counts bytes, not pixels.
    cairo_surface_flush(s);
    uint32_t v;
    std::memcpy(&v, cairo_image_surface_get_data(s) + size_t(y) * size_t(cairo_image_surface_get_stride(s)) + size_t(x) * 4, 4);
    return v;
}

class PixelBuffers : public UITestCase {};

TEST_F(PixelBuffers, PoolMakesAlignedHalfFloatBuffersOnSharedSurfaces) {
    CVReturn status;
    EXPECT_FALSE(CVPixelBufferPool::createWithAttributes({.width = 10, .height = 10, .pixelFormatType = 0x42475241}, &status));
    EXPECT_EQ(status, kCVReturnInvalidPixelFormat);
    EXPECT_FALSE(CVPixelBufferPool::createWithAttributes({.width = 0, .height = 10}, &status));
    auto pool = CVPixelBufferPool::createWithAttributes({.width = 3, .height = 2, .minimumBufferCount = 2}, &status);
    ASSERT_TRUE(pool);
    std::shared_ptr<CVPixelBuffer> buffer;
    ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
    EXPECT_EQ(buffer->bytesPerRow(), 32u);  // 24 bytes rounded up to 16
    EXPECT_GE(buffer->surface()->fileDescriptor(), 0);
    // No address is given outside a lock, and an unlock without a lock is refused rather than
    // ignored.
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    EXPECT_EQ(buffer->unlockBaseAddress(), kCVReturnNotLocked);
    ASSERT_EQ(buffer->lockBaseAddress(), kCVReturnSuccess);
    EXPECT_NE(buffer->baseAddress(), nullptr);
    EXPECT_EQ(buffer->unlockBaseAddress(), kCVReturnSuccess);
}

TEST_F(PixelBuffers, NormalBlendAddsAlphaZeroOffsetsToWhatLiesBeneath) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.5f, 1));
    window->makeKeyAndVisible();
    CGSize points = UIScreen::mainScreen()->bounds().size;
    // Twice the points is the screen in device pixels, so each buffer pixel covers one of them,
    // and pixel (1, 0) starts at px[4], four channels in.
    const uint32_t w = uint32_t(points.width * 2), h = uint32_t(points.height * 2);
    auto pool = CVPixelBufferPool::createWithAttributes({.width = w, .height = h});
    std::shared_ptr<CVPixelBuffer> buffer;
    ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
    buffer->lockBaseAddress();
    auto *px = static_cast<uint16_t *>(buffer->baseAddress());
    std::memset(px, 0, buffer->bytesPerRow() * h);
    // Pixel (1, 0): +8/255 red, -16/255 green, alpha 0.
    px[4] = half(8.0f / 255);
    px[5] = half(-16.0f / 255);
    buffer->unlockBaseAddress();

    auto layer = CALayer::layer();
    layer->setFrame(UIScreen::mainScreen()->bounds());
    layer->setContents(buffer);
    window->layer()->addSublayer(layer);

    cairo_surface_t *plain = renderScreen();
    const uint32_t grey = pixel(plain, 1, 0);
    EXPECT_EQ(pixel(plain, 0, 0), grey) << "without a filter alpha 0 shows nothing";
    cairo_surface_destroy(plain);

    layer->setCompositingFilter(kCAFilterNormalBlendMode);
    cairo_surface_t *blended = renderScreen();
    const uint32_t added = pixel(blended, 1, 0);
    // Mid grey leaves room on both sides, so neither +8 nor -16 is clipped at 0 or 255.
    EXPECT_EQ(int((added >> 16) & 0xFF), int((grey >> 16) & 0xFF) + 8);
    EXPECT_EQ(int((added >> 8) & 0xFF), int((grey >> 8) & 0xFF) - 16);
    EXPECT_EQ(added & 0xFF, grey & 0xFF);
    EXPECT_EQ(pixel(blended, 0, 0), grey) << "a zero offset changes nothing";
    cairo_surface_destroy(blended);
}

// A buffer spread over a rectangle reaching far past the screen (further
// than an int counts in pixels) shows the part of it on the screen.
TEST_F(PixelBuffers, ABufferFarWiderThanTheScreenShowsItsPartOfIt) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    auto pool = CVPixelBufferPool::createWithAttributes({.width = 2, .height = 1});
    std::shared_ptr<CVPixelBuffer> buffer;
    ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
    buffer->lockBaseAddress();
    auto *px = static_cast<uint16_t *>(buffer->baseAddress());
    // Left half red, right half green, both opaque.
    const uint16_t pixels[8] = {half(1), 0, 0, half(1), 0, half(1), 0, half(1)};
    std::memcpy(px, pixels, sizeof pixels);
    buffer->unlockBaseAddress();
    auto layer = CALayer::layer();
    window->layer()->addSublayer(layer);
    layer->setContents(buffer);
    struct Case {
        const char *name;
        CGRect frame;
        uint32_t shown;  // at the screen's top left
    };
    // The screen's left edge falls at 1.5e9 / 3e9, or 4e9 / 8e9, of the width: exactly the middle,
    // where the green pixel begins. In device pixels 3e9 points are 6e9, past the 2147483647 an
    // int holds.
    for (const Case &c : {Case{"the screen", {{0, 0}, {2, 2}}, 0xFFFF0000u},
                          Case{"centred far past both sides", {{-1.5e9f, 0}, {3e9f, 10}}, 0xFF00FF00u},
                          Case{"its left half far to the left", {{-4e9f, 0}, {4e9f + 4e9f, 10}}, 0xFF00FF00u},
                          Case{"starting here, reaching far", {{0, 0}, {4e9f, 10}}, 0xFFFF0000u}}) {
        SCOPED_TRACE(c.name);
        layer->setFrame(c.frame);
        cairo_surface_t *s = renderScreen();
        EXPECT_EQ(pixel(s, 0, 0), c.shown);
        cairo_surface_destroy(s);
    }
}

}  // namespace
