#include "platform/ui/pixel_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/format.h"
#include "platform/base/half_float.h"
#include "platform/runtime/registration.h"

namespace platform::ui {

PLATFORM_RUNTIME_REGISTER(IOSurface) {}
PLATFORM_RUNTIME_REGISTER(CVPixelBuffer) {}
PLATFORM_RUNTIME_REGISTER(CVPixelBufferPool) {}

IOSurface::~IOSurface() {
    if (base_) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
}

std::shared_ptr<IOSurface> IOSurface::create(size_t bytes) {
    if (bytes == 0) return nullptr;
    int fd = memfd_create("corvel-iosurface", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto s = std::make_shared<IOSurface>();
    s->base_ = static_cast<uint8_t *>(base);
    s->size_ = bytes;
    s->fd_ = fd;
    return s;
}

void *CVPixelBuffer::baseAddress() const { return locks_ > 0 && surface_ ? surface_->baseAddress() : nullptr; }

CVReturn CVPixelBuffer::lockBaseAddress() {
    ++locks_;
    return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::unlockBaseAddress() {
    if (locks_ == 0) return kCVReturnNotLocked;
    --locks_;
    return kCVReturnSuccess;
}

std::string CVPixelBuffer::description() const {
    return platform::format("<CVPixelBuffer %ux%u RGhA %zu bytes/row>", width_, height_, bytesPerRow_);
}

std::shared_ptr<CVPixelBufferPool> CVPixelBufferPool::createWithAttributes(const Attributes &attributes,
                                                                           CVReturn *status) {
    auto fail = [&](CVReturn r) {
        if (status) *status = r;
        return nullptr;
    };
    if (attributes.pixelFormatType != kCVPixelFormatType_64RGBAHalf) return fail(kCVReturnInvalidPixelFormat);
    if (attributes.width == 0 || attributes.height == 0 || attributes.width > 8192 || attributes.height > 8192)
        return fail(kCVReturnInvalidSize);
    if (attributes.bytesPerRowAlignment == 0 || (attributes.bytesPerRowAlignment & (attributes.bytesPerRowAlignment - 1)))
        return fail(kCVReturnInvalidArgument);
    auto pool = std::make_shared<CVPixelBufferPool>();
    pool->attributes_ = attributes;
    if (status) *status = kCVReturnSuccess;
    return pool;
}

CVReturn CVPixelBufferPool::createPixelBuffer(std::shared_ptr<CVPixelBuffer> *out) {
    if (!out) return kCVReturnInvalidArgument;
    const size_t align = attributes_.bytesPerRowAlignment;
    const size_t row = (size_t(attributes_.width) * 8 + align - 1) / align * align;
    auto surface = IOSurface::create(row * attributes_.height);
    if (!surface) return kCVReturnAllocationFailed;
    auto buffer = std::make_shared<CVPixelBuffer>();
    buffer->width_ = attributes_.width;
    buffer->height_ = attributes_.height;
    buffer->format_ = attributes_.pixelFormatType;
    buffer->bytesPerRow_ = row;
    buffer->surface_ = std::move(surface);
    *out = std::move(buffer);
    return kCVReturnSuccess;
}

void pixelBufferPixel(const CVPixelBuffer &buffer, uint32_t x, uint32_t y, float rgba[4]) {
    const uint8_t *row = buffer.surface()->baseAddress() + size_t(y) * buffer.bytesPerRow();
    uint16_t h[4];
    std::memcpy(h, row + size_t(x) * 8, 8);
    for (int i = 0; i < 4; ++i) rgba[i] = halfToFloat(h[i]);
}

}  // namespace platform::ui
