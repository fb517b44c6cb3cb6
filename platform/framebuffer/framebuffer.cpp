#include "platform/framebuffer/framebuffer.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::framebuffer {
namespace {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.framebuffer", "display");
    return h;
}

struct External {
    std::mutex mutex;
    bool attached = false;
    size_t width = 0, height = 0;
    std::vector<std::weak_ptr<std::function<void(bool)>>> listeners;
};
External &external() {
    static External e;
    return e;
}

std::mutex &frameMutex() {
    static std::mutex m;
    return m;
}

uint64_t frameNumberOf(const std::string &name) {
    unsigned long long n = 0;
    return std::sscanf(name.c_str(), "frame-%llu.png", &n) == 1 ? n : 0;
}

void notifyListeners(bool attached) {
    std::vector<std::shared_ptr<std::function<void(bool)>>> live;
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        for (auto &w : external().listeners)
            if (auto s = w.lock()) live.push_back(s);
    }
    for (auto &l : live) std::thread([l, attached] { (*l)(attached); }).detach();
}

}  // namespace

std::shared_ptr<Surface> Surface::create(size_t width, size_t height, uint32_t pixelFormat) {
    if (pixelFormat != kPixelFormatBGRA || width == 0 || height == 0 || width > 8192 || height > 8192) return nullptr;
    auto s = std::shared_ptr<Surface>(new Surface);
    s->width_ = width;
    s->height_ = height;
    s->bytesPerRow_ = (width * 4 + 63) / 64 * 64;
    s->pixels_.assign(s->bytesPerRow_ * height, 0);
    return s;
}

std::vector<std::string> displayList() {
    std::vector<std::string> list{kInternalDisplay};
    std::lock_guard<std::mutex> lock(external().mutex);
    if (external().attached) list.push_back(kExternalDisplay);
    return list;
}

std::shared_ptr<Framebuffer> Framebuffer::open(const std::string &name) {
    auto list = displayList();
    if (name != kExternalDisplay && std::find(list.begin(), list.end(), name) == list.end()) return nullptr;
    return std::shared_ptr<Framebuffer>(new Framebuffer(name));
}

bool Framebuffer::attached() const {
    if (!isExternal()) return true;
    std::lock_guard<std::mutex> lock(external().mutex);
    return external().attached;
}

bool Framebuffer::displaySize(size_t *width, size_t *height) const {
    if (isExternal()) {
        std::lock_guard<std::mutex> lock(external().mutex);
        if (!external().attached) return false;
        *width = external().width;
        *height = external().height;
        return true;
    }
    *width = static_cast<size_t>(devicefacts::intAnswer("main-screen-width").value_or(312));
    *height = static_cast<size_t>(devicefacts::intAnswer("main-screen-height").value_or(390));
    return *width > 0 && *height > 0;
}

bool Framebuffer::requestPowerChange(bool on) {
    poweredOn_ = on;
    logger().info("display %s powered %s", name_, on ? "on" : "off");
    return true;
}

void Framebuffer::swapBegin() {}

void Framebuffer::swapSetLayer(int layer, std::shared_ptr<Surface> surface) {
    if (layer < 0 || layer > 2) return;
    std::lock_guard<std::mutex> lock(mutex_);
    layers_[layer] = std::move(surface);
}

bool Framebuffer::swapEnd() {
    size_t width = 0, height = 0;
    if (!displaySize(&width, &height)) return false;
    cairo_surface_t *frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                        static_cast<int>(height));
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(frame);
        return false;
    }
    cairo_surface_flush(frame);
    uint8_t *out = cairo_image_surface_get_data(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t y = 0; y < height; ++y) {
            auto *dst = reinterpret_cast<uint32_t *>(out + y * static_cast<size_t>(stride));
            for (size_t x = 0; x < width; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                for (const auto &layer : layers_) {
                    if (!layer || y >= layer->height() || x >= layer->width()) continue;
                    const uint32_t p = layer->row(y)[x];
                    const uint32_t a = p >> 24;
                    r = (((p >> 16) & 0xFF) * a + r * (255 - a)) / 255;
                    g = (((p >> 8) & 0xFF) * a + g * (255 - a)) / 255;
                    b = ((p & 0xFF) * a + b * (255 - a)) / 255;
                }
                dst[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
            }
        }
    }
    cairo_surface_mark_dirty(frame);
    std::lock_guard<std::mutex> lock(frameMutex());
    const std::string folder = framesFolder();
    paths::makeDirectories(folder);
    auto frames = copyFramePaths();
    const uint64_t next = frames.empty() ? 1 : frameNumberOf(fs::path(frames.back()).filename().string()) + 1;
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(next));
    const std::string path = folder + "/" + name;
    const bool ok = cairo_surface_write_to_png(frame, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(frame);
    if (!ok) return false;
    std::error_code ec;
    fs::copy_file(path, folder + "/latest.png", fs::copy_options::overwrite_existing, ec);
    frames.push_back(path);
    while (frames.size() > kFramesKept) {
        fs::remove(frames.front(), ec);
        frames.erase(frames.begin());
    }
    return true;
}

void Framebuffer::setHotPlugCallback(HotPlugCallback callback) {
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(callback));
    static std::vector<std::shared_ptr<std::function<void(bool)>>> held;  // they live as long as the process
    std::lock_guard<std::mutex> lock(external().mutex);
    held.push_back(shared);
    external().listeners.push_back(shared);
}

void attachExternalDisplay(size_t width, size_t height) {
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        external().attached = true;
        external().width = width;
        external().height = height;
    }
    notifyListeners(true);
}

void detachExternalDisplay() {
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        external().attached = false;
    }
    notifyListeners(false);
}

std::string framesFolder() { return paths::runtimeDir() + "/framebuffer"; }

std::vector<std::string> copyFramePaths() {
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(framesFolder(), ec)) {
        const std::string n = e.path().filename().string();
        if (uint64_t k = frameNumberOf(n)) found.emplace_back(k, e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &[k, p] : found) out.push_back(p);
    return out;
}

}  // namespace platform::framebuffer
