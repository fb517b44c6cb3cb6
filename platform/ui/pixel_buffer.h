#pragma once
// Pixel buffers on shareable surfaces (memfd mappings a compositor in
// another process could map too), pools that make them, and what a layer
// shows when its contents is one. Only the 64-bit RGBA half-float format
// is made: four IEEE binary16 values per pixel, R, G, B, A, rows aligned to
// 16 bytes.
//
// A layer whose contents is a pixel buffer draws it over its bounds, one
// buffer pixel per screen pixel where the sizes match (nearest otherwise).
// Under the compositing filter kCAFilterNormalBlendMode the buffer's values
// are premultiplied: a pixel with alpha 0 adds its colour to what lies
// beneath (a signed offset); without a filter alpha says how much shows.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/object.h"
#include "platform/runtime/registration.h"
#include "platform/value/value.h"

namespace platform::ui {

using runtime::Id;
using runtime::QFObject;

inline constexpr uint32_t kCVPixelFormatType_64RGBAHalf = 0x52476841;  // 'RGhA'
inline constexpr const char *kCAFilterNormalBlendMode = "normalBlendMode";

enum CVReturn : int32_t {
    kCVReturnSuccess = 0,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnNotLocked = -6690,  // an unlock without a lock
};

// The shared memory under a pixel buffer.
class IOSurface : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(IOSurface, QFObject)
    ~IOSurface() override;
    // Null when the memory cannot be made.
    static std::shared_ptr<IOSurface> create(size_t bytes);
    uint8_t *baseAddress() const { return base_; }
    size_t allocationSize() const { return size_; }
    int fileDescriptor() const { return fd_; }  // to share it

  private:
    uint8_t *base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
};

class CVPixelBuffer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CVPixelBuffer, QFObject)
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t pixelFormatType() const { return format_; }
    std::shared_ptr<IOSurface> surface() const { return surface_; }
    // The pixels while locked, else null.
    void *baseAddress() const;
    CVReturn lockBaseAddress();
    CVReturn unlockBaseAddress();
    std::string description() const override;

  private:
    friend class CVPixelBufferPool;
    uint32_t width_ = 0, height_ = 0, format_ = 0;
    size_t bytesPerRow_ = 0;
    int locks_ = 0;
    std::shared_ptr<IOSurface> surface_;
};

class CVPixelBufferPool : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CVPixelBufferPool, QFObject)
    struct Attributes {
        uint32_t width = 0, height = 0;
        uint32_t pixelFormatType = kCVPixelFormatType_64RGBAHalf;
        size_t bytesPerRowAlignment = 16;
        size_t minimumBufferCount = 0;
        bool ioSurfaceBacked = true;
        bool glesCompatible = true;
    };
    // Null when the format or size is not one it can make.
    static std::shared_ptr<CVPixelBufferPool> createWithAttributes(const Attributes &attributes,
                                                                   CVReturn *status = nullptr);
    CVReturn createPixelBuffer(std::shared_ptr<CVPixelBuffer> *out);
    const Attributes &attributes() const { return attributes_; }

  private:
    Attributes attributes_;
};

// The colour of a half-float pixel buffer's pixel as floats (tests, the renderer).
void pixelBufferPixel(const CVPixelBuffer &buffer, uint32_t x, uint32_t y, float rgba[4]);

}  // namespace platform::ui
