#pragma once
// The passes framework's bitmap encoding of an image: "TTKB", then the
// version (1), the width and the height in pixels and the scale in
// thousandths (32-bit little-endian each), then the rows top to bottom, each
// pixel a 32-bit little-endian premultiplied ARGB word.

#include <cairo.h>

#include <memory>

#include "platform/value/value.h"

namespace platform::passes {

class TTKBitmapImage {
  public:
    // Null for a surface that is not a 32-bit ARGB image with pixels.
    static std::shared_ptr<TTKBitmapImage> createWithCGImageRef(cairo_surface_t *image, double scale = 1);
    // Null for bytes that are no such encoding, or an image past the pass
    // image bounds.
    static std::shared_ptr<TTKBitmapImage> createWithEncodedImage(const Value::Bytes &data);

    int width() const { return width_; }
    int height() const { return height_; }
    double scale() const { return scale_; }
    // The ARGB word of a pixel.
    uint32_t pixelAt(int x, int y) const;
    Value::Bytes encodedImage() const;

  private:
    int width_ = 0, height_ = 0;
    double scale_ = 1;
    std::vector<uint32_t> pixels_;
};

}  // namespace platform::passes
