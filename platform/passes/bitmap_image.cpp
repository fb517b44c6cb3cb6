/*
 * Copies a cairo image surface into a plain array of pixel words, and turns such an array into a
 * flat byte string and back. Both factories check their input before they allocate and return null
 * on refusal, so a bitmap they return has positive sides and width times height pixels. The
 * encoder writes through put32 and the decoder reads through get32, so the two must keep the same
 * field order.
 */
#include "platform/passes/bitmap_image.h"

#include <cmath>
#include <cstring>

#include "platform/passes/pass_views.h"

namespace platform::passes {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'T', 'K', 'B'};
constexpr size_t kHeaderSize = 20;

void put32(Value::Bytes &out, uint32_t v) {
    // Lowest byte first, whatever the host's own byte order: 300 goes out as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::shared_ptr<TTKBitmapImage> TTKBitmapImage::createWithCGImageRef(cairo_surface_t *image, double scale) {
    // The negated comparison also refuses a NaN scale; 16 matches the 16000 thousandths the
    // decoder takes at most.
    if (!image || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32 || !(scale > 0) || scale > 16)
        return nullptr;
    cairo_surface_flush(image);
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    if (w <= 0 || h <= 0) return nullptr;
    auto bitmap = std::make_shared<TTKBitmapImage>();
    bitmap->width_ = w;
    bitmap->height_ = h;
    bitmap->scale_ = scale;
    bitmap->pixels_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    const unsigned char *data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // Copied row by row, because the stride may be wider than the pixels of a row.
    for (int y = 0; y < h; ++y)
        std::memcpy(&bitmap->pixels_[static_cast<size_t>(y) * static_cast<size_t>(w)], data + y * stride,
                    static_cast<size_t>(w) * 4);
    return bitmap;
}

std::shared_ptr<TTKBitmapImage> TTKBitmapImage::createWithEncodedImage(const Value::Bytes &data) {
    if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, 4) != 0 || get32(&data[4]) != 1)
        return nullptr;
    const uint32_t w = get32(&data[8]), h = get32(&data[12]), milli = get32(&data[16]);
    // The product is taken in 64 bits so it cannot wrap, and the length must match exactly: a 2 by
    // 3 image is 20 + 24 = 44 bytes.
    if (!w || !h || w > kTTKImageSideMax || h > kTTKImageSideMax ||
        static_cast<uint64_t>(w) * h > static_cast<uint64_t>(kTTKImagePixelsMax) || !milli || milli > 16000 ||
        data.size() != kHeaderSize + static_cast<size_t>(w) * h * 4)
        return nullptr;
    auto bitmap = std::make_shared<TTKBitmapImage>();
    bitmap->width_ = static_cast<int>(w);
    bitmap->height_ = static_cast<int>(h);
    bitmap->scale_ = milli / 1000.0;
    bitmap->pixels_.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < bitmap->pixels_.size(); ++i) bitmap->pixels_[i] = get32(&data[kHeaderSize + 4 * i]);
    return bitmap;
}

uint32_t TTKBitmapImage::pixelAt(int x, int y) const {
    // Outside the image reads as 0, the same word as a fully transparent pixel.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
}

Value::Bytes TTKBitmapImage::encodedImage() const {
    Value::Bytes out;
    out.reserve(kHeaderSize + pixels_.size() * 4);
    for (uint8_t b : kMagic) out.push_back(b);
    put32(out, 1);
    put32(out, static_cast<uint32_t>(width_));
    put32(out, static_cast<uint32_t>(height_));
    // Rounded, since a product just under a whole thousandth would lose one if cut.
    put32(out, static_cast<uint32_t>(std::lround(scale_ * 1000)));
    for (uint32_t p : pixels_) put32(out, p);
    return out;
}

}  // namespace platform::passes
