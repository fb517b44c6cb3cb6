#pragma once
// The display's framebuffer, namespace platform::framebuffer, for programs
// that draw without the system's graphics (the restore environment): a list
// of displays opened by name, surfaces of 32-bit pixels, swaps that put
// surfaces on the display's layers, and power.
//
// There is no panel here: each swap composes the layers (layer 0 below,
// each higher layer over it by its alpha) and writes the frame as a PNG
// (cairo) into the runtime folder's "framebuffer" folder, numbered
// "frame-000001.png" on, with "latest.png" the newest; the oldest beyond
// kFramesKept are removed. The internal display ("internal") has the device
// facts' main-screen size. An external display is attached and detached by
// the control calls below, which hot-plug callbacks hear.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::framebuffer {

inline constexpr const char *kInternalDisplay = "internal";
inline constexpr const char *kExternalDisplay = "external";
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'
inline constexpr size_t kFramesKept = 64;

// 32-bit pixels, each word 0xAARRGGBB; rows padded to 64 bytes.
class Surface {
  public:
    static std::shared_ptr<Surface> create(size_t width, size_t height, uint32_t pixelFormat = kPixelFormatBGRA);
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t *row(size_t y) { return reinterpret_cast<uint32_t *>(pixels_.data() + y * bytesPerRow_); }
    const uint32_t *row(size_t y) const {
        return reinterpret_cast<const uint32_t *>(pixels_.data() + y * bytesPerRow_);
    }
    uint8_t *base() { return pixels_.data(); }
    // Locking is only recorded: the surface is always in memory.
    bool lock() { return true; }

  private:
    size_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
    std::vector<uint8_t> pixels_;
};

// The displays there are now, internal first.
std::vector<std::string> displayList();

class Framebuffer {
  public:
    // Null for a display that is not there.
    static std::shared_ptr<Framebuffer> open(const std::string &name);
    const std::string &name() const { return name_; }
    bool isExternal() const { return name_ == kExternalDisplay; }
    bool attached() const;
    // Width and height in pixels; false when the display is gone.
    bool displaySize(size_t *width, size_t *height) const;
    bool requestPowerChange(bool on);
    bool poweredOn() const { return poweredOn_; }

    // A swap: the layers set between begin and end appear together.
    void swapBegin();
    // A null surface takes the layer off.
    void swapSetLayer(int layer, std::shared_ptr<Surface> surface);
    // Writes the frame; false when it cannot be written.
    bool swapEnd();
    // The previous swap of this surface has been shown (always, here).
    bool swapWait(const std::shared_ptr<Surface> &) const { return true; }

    using HotPlugCallback = std::function<void(bool attached)>;
    // Called on a thread of the framebuffer's for each attach and detach.
    void setHotPlugCallback(HotPlugCallback callback);

  private:
    explicit Framebuffer(std::string name) : name_(std::move(name)) {}
    std::string name_;
    bool poweredOn_ = false;
    mutable std::mutex mutex_;
    std::shared_ptr<Surface> layers_[3];
};

// Control: an external display of this size comes or goes.
void attachExternalDisplay(size_t width, size_t height);
void detachExternalDisplay();

// The frames written so far in this root, oldest first (paths).
std::vector<std::string> copyFramePaths();
std::string framesFolder();

}  // namespace platform::framebuffer
