/*
 * Renders a pairing payload into a set of watermark frames and cycles them over the video in the
 * view's own layer. Rendering runs on the thread that hands in the payload. The finished frames
 * then go to the main queue, where the layer, the timer and the playing flag live. Playing may be
 * asked for before any frames exist: the wish is remembered and carried out once the layer is
 * made. Pausing keeps frames and layer for a later resume, while cleaning up drops both along with
 * the stored payload.
 */
#include "companion/setup/pairing/kw_watermarked_player_layer_view.h"

#include <chrono>
#include <cstring>

#include "companion/setup/app/setup_log.h"
#include "companion/setup/watermark/hc_embed.h"
#include "platform/kdebug/kdebug.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

// Renders all frames from one embed state, started before the loop and ended after it. A frame
// that cannot be created, locked or embedded is skipped, so the result may hold fewer than count,
// and positions in it need not match frame numbers.
std::vector<std::shared_ptr<CVPixelBuffer>> KWWatermarkGenerateRGhAPixelBuffers(const uint8_t *bytes, uint32_t length,
                                                                                uint32_t width, uint32_t height,
                                                                                float strength, uint32_t count) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<CVPixelBuffer>> frames;
    frames.reserve(count);
    CVPixelBufferPool::Attributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.bytesPerRowAlignment = 16;
    attributes.minimumBufferCount = count;
    auto pool = CVPixelBufferPool::createWithAttributes(attributes);
    kdebug::kdebug_trace(0x2BBA0068, 0, 0, 0, 0);
    if (pool) {
        HCEmbedState *state = startEmbed(std::min<uint32_t>(length, kHCImageMaxPayloadLength), bytes);
        for (uint32_t i = 0; i < count; ++i) {
            std::shared_ptr<CVPixelBuffer> buffer;
            if (pool->createPixelBuffer(&buffer) != kCVReturnSuccess) continue;
            if (buffer->lockBaseAddress() != kCVReturnSuccess) continue;
            // The clear covers the buffer's real row size, alignment padding included, so nothing
            // left in pool memory shows through.
            std::memset(buffer->baseAddress(), 0, buffer->height() * buffer->bytesPerRow());
            // The stride is passed in 16-bit units, hence bytes per row halved: a row of 3200
            // bytes gives 1600. With the strength of 0.95 used below, the two amplitudes come to
            // 14.25 and 19.
            int status = doGenWMAtScaleH(int32_t(i), width, height, int(buffer->bytesPerRow() / 2), 15 * strength,
                                         20 * strength, 0.0f, static_cast<uint16_t *>(buffer->baseAddress()), state, 2);
            if (status != 0) KWSetupLog("embedding error: %d", status);
            if (CVReturn r = buffer->unlockBaseAddress(); r != kCVReturnSuccess) KWSetupLog("unlock failed: %d", int(r));
            if (status == 0) frames.push_back(std::move(buffer));
        }
        endEmbed(state);
    }
    KWSetupLog("KWWatermarkGenerateRGhAPixelBuffers Took %f",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return frames;
}

PLATFORM_RUNTIME_REGISTER(KWWatermarkedPlayerLayerView) {
    c.classMethod<&KWWatermarkedPlayerLayerView::layerClass>("layerClass");
    c.method<&KWWatermarkedPlayerLayerView::play>("play");
    c.method<&KWWatermarkedPlayerLayerView::pause>("pause");
    c.method<&KWWatermarkedPlayerLayerView::cleanupMagicCode>("cleanupMagicCode");
    c.method<&KWWatermarkedPlayerLayerView::watermarkStep>("watermarkStep:");
    c.method<&KWWatermarkedPlayerLayerView::layoutSubviews>("layoutSubviews");
    c.method<&KWWatermarkedPlayerLayerView::_debugDescription>("_debugDescription");
    c.ivar<&KWWatermarkedPlayerLayerView::isPlaying_>("_isPlaying");
}

// Makes the view's backing layer a player layer, which the casts in attachToPlayer and
// _debugDescription count on.
Class *KWWatermarkedPlayerLayerView::layerClass() { return medialib::AVPlayerLayer::runtimeClass(); }

// Hands the player to the video layer only when it differs from the current one. The view keeps
// just a weak reference of its own for that comparison.
bool KWWatermarkedPlayerLayerView::attachToPlayer(const std::shared_ptr<medialib::AVPlayer> &player) {
    if (player != player_.lock()) {
        if (auto video = std::dynamic_pointer_cast<medialib::AVPlayerLayer>(layer())) video->setPlayer(player);
        player_ = player;
    }
    return true;
}

void KWWatermarkedPlayerLayerView::setWatermarkDataImageSize(const std::optional<Bytes> &data, CGSize size) {
    // Held through the whole render, so payloads are rendered and queued in the order they get
    // this lock. The other mutex is taken only for short reads and writes, so the getters don't
    // wait for a render.
    std::lock_guard render(renderMutex_);
    auto self = std::static_pointer_cast<KWWatermarkedPlayerLayerView>(shared_from_this());
    std::weak_ptr<KWWatermarkedPlayerLayerView> weak = self;
    if (data && data->size() > kHCImageMaxPayloadLength) {
        // Cut short it would carry a wrong key: show none.
        KWSetupLog("Watermark payload of %zu bytes is longer than the code carries; not shown", data->size());
    }
    if (!data || data->size() > kHCImageMaxPayloadLength) {
        {
            std::lock_guard lock(mutex_);
            watermarkData_.reset();
            watermarkDimensions_ = {0, 0};
        }
        // Layer and frames belong to the main thread, so they are dropped there. The playing flag
        // stays as it is: if the view was playing, the next payload makes a new layer and playback
        // resumes by itself.
        dispatch::Queue::main()->async([weak] {
            auto v = weak.lock();
            if (!v) return;
            v->watermarkPixelBuffers_.clear();
            v->timer_.reset();
            kdebug::kdebug_trace(0x2BBA0074, 0, 0, 0, 0);
            if (v->watermarkLayer_) v->watermarkLayer_->removeFromSuperlayer();
            v->watermarkLayer_.reset();
        });
        return;
    }
    // Payloads are padded with zeros to the full length, so a 20-byte one is compared and embedded
    // at the same length as the longest. The empty case skips the copy because its data pointer
    // may be null.
    Bytes normalised(kHCImageMaxPayloadLength, 0);
    if (!data->empty()) std::memcpy(normalised.data(), data->data(), data->size());
    {
        std::lock_guard lock(mutex_);
        // The same payload at the same size keeps the frames it already has, which spares a costly
        // render.
        if (watermarkData_ == normalised && watermarkDimensions_.width == size.width &&
            watermarkDimensions_.height == size.height) {
            hasGeneratedWatermark_ = true;
            return;
        }
    }
    auto frames = KWWatermarkGenerateRGhAPixelBuffers(normalised.data(), uint32_t(normalised.size()), uint32_t(size.width),
                                                      uint32_t(size.height), 0.95f, uint32_t(kHCImageMaxFrames));
    {
        std::lock_guard lock(mutex_);
        watermarkData_ = std::move(normalised);
        watermarkDimensions_ = size;
        hasGeneratedWatermark_ = true;
        ++renders_;
    }
    // The weak reference keeps a queued block from prolonging the view's life. If a layer already
    // exists, only the frames are swapped, and a running timer picks them up at its next step.
    dispatch::Queue::main()->async([weak, frames] {
        auto v = weak.lock();
        if (!v) return;
        v->watermarkPixelBuffers_ = frames;
        if (!v->watermarkLayer_) {
            v->watermarkLayer_ = CALayer::layer();
            v->watermarkLayer_->setFrame(UIScreen::mainScreen()->bounds());
            KWSetupLog("Watermark - Created");
            // Carries out a play() that came before there was a layer.
            if (v->isPlaying_) {
                KWSetupLog("Watermark - Deferred Play");
                v->play();
            }
        }
    });
}

// Needs the main thread, since the timer goes on the current run loop. The flag is set before the
// layer check so that a deferred call is remembered.
void KWWatermarkedPlayerLayerView::play() {
    isPlaying_ = true;
    if (!watermarkLayer_) {
        KWSetupLog("Watermark - Deferring Play");
        return;
    }
    KWSetupLog("Watermark - Playing");
    if (watermarkLayer_->superlayer() != layer()) layer()->addSublayer(watermarkLayer_);
    kdebug::kdebug_trace(0x2BBA0070, 0, 0, 0, 0);
    // A repeated play() must stop the earlier timer, or two would step the frames at double speed.
    if (timer_) timer_->invalidate();
    std::weak_ptr<KWWatermarkedPlayerLayerView> weak = std::static_pointer_cast<KWWatermarkedPlayerLayerView>(shared_from_this());
    timer_ = dispatch::RunLoop::current().addTimer(std::chrono::milliseconds(100), std::chrono::milliseconds(100), [weak] {
        if (auto v = weak.lock()) v->watermarkStep(nullptr);
    });
}

// Takes the layer off the video but keeps it and the frames, so play() can put it back and go on
// from the same index.
void KWWatermarkedPlayerLayerView::pause() {
    KWSetupLog("Watermark - Pausing");
    kdebug::kdebug_trace(0x2BBA0074, 0, 0, 0, 0);
    if (watermarkLayer_) watermarkLayer_->removeFromSuperlayer();
    if (timer_) timer_->invalidate();
    timer_.reset();
    isPlaying_ = false;
}

// Goes further than pause(): the layer, the frames and the payload are all let go. As the playing
// flag is cleared too, a payload set afterwards stays hidden until play() is called.
void KWWatermarkedPlayerLayerView::cleanupMagicCode() {
    KWSetupLog("Watermark - Cleaning up");
    {
        std::lock_guard lock(mutex_);
        hasGeneratedWatermark_ = false;
        // Forgotten too, so the same payload shows again later.
        watermarkData_.reset();
        watermarkDimensions_ = {0, 0};
    }
    kdebug::kdebug_trace(0x2BBA0074, 0, 0, 0, 0);
    if (watermarkLayer_) watermarkLayer_->removeFromSuperlayer();
    watermarkLayer_.reset();
    watermarkPixelBuffers_.clear();
    if (timer_) timer_->invalidate();
    timer_.reset();
    isPlaying_ = false;
}

// Shows the next frame; the argument is unused and the timer passes null. The index advances only
// when there is something to show, and wraps by remainder: with 8 frames, index 10 shows frame 2.
void KWWatermarkedPlayerLayerView::watermarkStep(const Id &) {
    if (watermarkPixelBuffers_.empty() || !watermarkLayer_) return;
    const int32_t i = index_++;
    const auto &frame = watermarkPixelBuffers_[size_t(i) % watermarkPixelBuffers_.size()];
    CATransaction::begin();
    // Without this, Core Animation would cross-fade each contents change, blending neighbouring
    // frames.
    CATransaction::setDisableActions(true);
    watermarkLayer_->setContents(frame);
    watermarkLayer_->setCompositingFilter(debugWatermark_ ? "" : kCAFilterNormalBlendMode);
    CATransaction::commit();
}

void KWWatermarkedPlayerLayerView::layoutSubviews() {
    runtime::sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    // The watermark covers the screen's bounds, not the view's, matching the frame it gets on
    // creation.
    if (watermarkLayer_) watermarkLayer_->setFrame(UIScreen::mainScreen()->bounds());
}

std::string KWWatermarkedPlayerLayerView::_debugDescription() const {
    auto video = std::dynamic_pointer_cast<medialib::AVPlayerLayer>(layer());
    // A layer of another kind reports an empty rectangle.
    CGRect r = video ? video->videoRect() : CGRect{};
    return platform::format("<%s: %p> playing=%s layer=%p videoRect={%g, %g, %g, %g} frames=%zu watermarkLayer=%p",
                            objectClass()->name(), static_cast<const void *>(this), isPlaying_ ? "YES" : "No",
                            static_cast<const void *>(layer().get()), r.origin.x, r.origin.y, r.size.width,
                            r.size.height, watermarkPixelBuffers_.size(), static_cast<const void *>(watermarkLayer_.get()));
}

// Returns a copy of the list without locking, so it belongs on the main thread, unlike the locked
// getters below.
std::vector<std::shared_ptr<CVPixelBuffer>> KWWatermarkedPlayerLayerView::watermarkPixelBuffers() const {
    return watermarkPixelBuffers_;
}
std::optional<Bytes> KWWatermarkedPlayerLayerView::watermarkData() const {
    std::lock_guard lock(mutex_);
    return watermarkData_;
}
CGSize KWWatermarkedPlayerLayerView::watermarkDimensions() const {
    std::lock_guard lock(mutex_);
    return watermarkDimensions_;
}
bool KWWatermarkedPlayerLayerView::hasGeneratedWatermark() const {
    std::lock_guard lock(mutex_);
    return hasGeneratedWatermark_;
}
int KWWatermarkedPlayerLayerView::renderCount() const {
    std::lock_guard lock(mutex_);
    return renders_;
}

}  // namespace companion
