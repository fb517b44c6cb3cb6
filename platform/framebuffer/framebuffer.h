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
#include <utility>
#include <vector>

#include "platform/value/value.h"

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

    // The external display's digital output. Its modes are dictionaries:
    // timing {"ID", "Score", "HorizontalAttributes": {"Active"},
    // "VerticalAttributes": {"Active", "SyncRate" (16.16 fixed point)},
    // "ElementData"? (kTimingDataSize bytes, TimingData)}; colour {"ID",
    // "PixelEncoding", "Depth", "EOTF", "DynamicRange"}. Each is false on
    // the internal display or while no external one is attached; setting
    // IDs the display does not offer is false too. The display's size is
    // the set timing's active size.
    bool setDigitalOutDevice();
    bool copyColorAndTimingModes(Value *colorModes, Value *timingModes) const;
    bool setColorAndTimingModes(int64_t colorID, int64_t timingID);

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

// A timing mode's "ElementData": these words first (little-endian), the
// rest reserved.
inline constexpr size_t kTimingDataSize = 80;
struct TimingData {
    uint32_t activeVerticalAxis = 0, activeHorizontalAxis = 0, interlaced = 0;
    uint32_t pixelClock = 0;  // kHz
    uint32_t ratioType = 0;   // 0 4:3, 1 16:9
    uint32_t scanInformation = 0;
};
Bytes encodeTimingData(const TimingData &timing);
// Nothing for data of another size.
std::optional<TimingData> decodeTimingData(const Bytes &data);
// The CEA short video identifier of a timing (0 when it is none of theirs).
uint32_t ceaShortVideoIdentifier(const TimingData &timing);

// Control: an external display of this size comes or goes. It offers one
// timing of that size at 60 Hz and one 8-bit colour mode, unless the modes
// are given; with modes, its size is that of the first timing until one is
// set.
void attachExternalDisplay(size_t width, size_t height);
void attachExternalDisplayWithModes(const Value &colorModes, const Value &timingModes);
// The modes set last on the external display (0, 0 when none was).
std::pair<int64_t, int64_t> currentExternalColorAndTimingModes();
void detachExternalDisplay();

// The frames written so far in this root, oldest first (paths).
std::vector<std::string> copyFramePaths();
std::string framesFolder();

}  // namespace platform::framebuffer
