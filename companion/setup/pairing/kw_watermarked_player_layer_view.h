#pragma once
// The view the pairing movie plays in: its own layer is the player's video
// layer, and one more layer above the video cycles through the watermark
// frames of the pairing code (ten a second), composited so that their
// signed colour offsets add onto the video.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/medialib/player/av_player.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Class;
using platform::runtime::Id;
using platform::ui::CGSize;

// Frames 0 to count − 1 of the payload (at most 110 bytes are carried), at
// scale 2 into half-float buffers; frames that fail are left out, and none
// come back when the pool cannot be made.
std::vector<std::shared_ptr<platform::ui::CVPixelBuffer>> KWWatermarkGenerateRGhAPixelBuffers(
    const uint8_t *bytes, uint32_t length, uint32_t width, uint32_t height, float strength, uint32_t count);

class KWWatermarkedPlayerLayerView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWWatermarkedPlayerLayerView, platform::ui::UIView)
    static Class *layerClass();

    bool attachToPlayer(const std::shared_ptr<platform::medialib::AVPlayer> &player);
    // From any thread; the frames are published on the main queue. No data
    // forgets the payload and the frames.
    void setWatermarkDataImageSize(const std::optional<platform::Bytes> &data, CGSize size);
    void play();
    void pause();
    void cleanupMagicCode();
    void watermarkStep(const Id &timer);
    void layoutSubviews();
    // Never holds the payload.
    std::string _debugDescription() const;

    std::vector<std::shared_ptr<platform::ui::CVPixelBuffer>> watermarkPixelBuffers() const;
    std::optional<platform::Bytes> watermarkData() const;
    CGSize watermarkDimensions() const;
    std::shared_ptr<platform::ui::CALayer> watermarkLayer() const { return watermarkLayer_; }
    bool hasGeneratedWatermark() const;
    bool isPlaying() const { return isPlaying_; }
    bool debugWatermark() const { return debugWatermark_; }
    void setDebugWatermark(bool d) { debugWatermark_ = d; }
    int32_t index() const { return index_; }
    std::shared_ptr<platform::medialib::AVPlayer> player() const { return player_.lock(); }

    // How many frame sets were rendered (tests).
    int renderCount() const;

  private:
    mutable std::mutex mutex_;        // the background side: payload, size, flag
    std::mutex renderMutex_;          // one payload at a time
    std::optional<platform::Bytes> watermarkData_;
    CGSize watermarkDimensions_{0, 0};
    bool hasGeneratedWatermark_ = false;
    int renders_ = 0;
    // Main thread only.
    std::vector<std::shared_ptr<platform::ui::CVPixelBuffer>> watermarkPixelBuffers_;
    std::weak_ptr<platform::medialib::AVPlayer> player_;
    int32_t index_ = 0;
    std::shared_ptr<platform::dispatch::RunLoopTimer> timer_;
    bool debugWatermark_ = false;
    bool isPlaying_ = false;
    std::shared_ptr<platform::ui::CALayer> watermarkLayer_;
};

}  // namespace companion
