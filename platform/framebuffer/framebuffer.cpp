/*
 * Blends up to three layers into an opaque image and publishes it as a numbered PNG and as
 * latest.png, and keeps the state of one external display. That state is a single record for the
 * whole process, shared by the Framebuffer objects and guarded by its own mutex. Attaching or
 * detaching changes the record first and then queues the news for the listeners on one background
 * thread. To choose a mode, a client calls setDigitalOutDevice and then setColorAndTimingModes;
 * each attach undoes both.
 */
#include "platform/framebuffer/framebuffer.h"

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/base/sibling_temporary.h"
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

// The mutex guards all the other fields. A colorID and timingID of 0 mean that no mode has been
// chosen since the last attach. Listeners are weak here; setHotPlugCallback holds the owning
// pointers.
struct External {
    std::mutex mutex;
    bool attached = false;
    size_t width = 0, height = 0;
    Value colorModes, timingModes;
    bool digitalOutSelected = false;
    int64_t colorID = 0, timingID = 0;
    std::vector<std::weak_ptr<std::function<void(bool)>>> listeners;
};
External &external() {
    static External e;
    return e;
}

// Serialises the file half of swapEnd across all framebuffers of the process, which share one
// folder and one numbering. The per-object mutex_ guards just the layers.
std::mutex &frameMutex() {
    static std::mutex m;
    return m;
}

// Gives 42 for "frame-000042.png" and 0 for "latest.png". Real frames start at 1, so 0 is free to
// mean that the name is no frame's.
uint64_t frameNumberOf(const std::string &name) {
    unsigned long long n = 0;
    return std::sscanf(name.c_str(), "frame-%llu.png", &n) == 1 ? n : 0;
}

// The hot-plug thread: one, so that each listener hears the attaches and
// detaches one at a time and in the order they came.
struct HotPlugThread {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> pending;
    bool started = false;
};

// Queues the call and starts the thread on first use. The state is allocated and never freed
// because the detached thread still waits on it while statics are destroyed at exit.
void onHotPlugThread(std::function<void()> call) {
    static auto *t = new HotPlugThread;  // runs as long as the process
    std::lock_guard<std::mutex> lock(t->mutex);
    t->pending.push_back(std::move(call));
    t->ready.notify_one();
    // The flag is swapped under the lock, so two first callers cannot both start a thread, which
    // would lose the ordering.
    if (std::exchange(t->started, true)) return;
    std::thread([] {
        for (;;) {
            std::unique_lock<std::mutex> lock(t->mutex);
            t->ready.wait(lock, [] { return !t->pending.empty(); });
            auto next = std::move(t->pending.front());
            t->pending.pop_front();
            // The call runs unlocked, so a listener may itself attach or detach the display, which
            // queues another call here, without deadlock.
            lock.unlock();
            next();
        }
    }).detach();
}

// Takes strong pointers under the lock and leaves the calling to the hot-plug thread. Callers must
// have released external().mutex, since it is locked again here. A listener added after this point
// does not hear this event.
void notifyListeners(bool attached) {
    std::vector<std::shared_ptr<std::function<void(bool)>>> live;
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        for (auto &w : external().listeners)
            if (auto s = w.lock()) live.push_back(s);
    }
    if (live.empty()) return;
    onHotPlugThread([live = std::move(live), attached] {
        for (auto &l : live) (*l)(attached);
    });
}

int64_t integer(const Value *v) { return v ? v->intValue() : 0; }

// The active width and height of a timing mode.
std::pair<size_t, size_t> activeSize(const Value &timing) {
    // A missing attribute or a negative number becomes 0, which setColorAndTimingModes treats as
    // an unusable mode.
    const Value *h = timing.get("HorizontalAttributes"), *v = timing.get("VerticalAttributes");
    const int64_t w = h ? integer(h->get("Active")) : 0, hh = v ? integer(v->get("Active")) : 0;
    return {w > 0 ? static_cast<size_t>(w) : 0, hh > 0 ? static_cast<size_t>(hh) : 0};
}

// The result points into the given list, so for the shared record it is good only while
// external().mutex is held. A mode without an integer ID never matches, and the first of two equal
// IDs wins.
const Value *modeWithID(const Value &modes, int64_t id) {
    if (const auto *list = modes.asArray())
        for (const Value &m : *list)
            if (m.isDictionary() && m.get("ID") && m.get("ID")->asInt() == id) return &m;
    return nullptr;
}

}  // namespace

std::shared_ptr<Surface> Surface::create(size_t width, size_t height, uint32_t pixelFormat) {
    if (pixelFormat != kPixelFormatBGRA || width == 0 || height == 0 || width > 8192 || height > 8192) return nullptr;
    auto s = std::shared_ptr<Surface>(new Surface);
    s->width_ = width;
    s->height_ = height;
    // Rows are padded to a multiple of 64 bytes: a width of 312 needs 1248 bytes and gets 1280.
    // Code that walks the pixels must step by this and not by width * 4.
    s->bytesPerRow_ = (width * 4 + 63) / 64 * 64;
    // All zero is fully transparent, so an undrawn surface leaves the layers below it visible.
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
    // The external display can be opened while detached, so a client can hold it and wait for the
    // hot plug; attached() tells the current state. Other names must be in the list.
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
        // The size outputs are left untouched when this fails.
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

// A layer stays until it is replaced, so a swap need set just the layers that change, and a null
// surface removes one. The surface is shared with the caller, and its pixels are read in swapEnd.
void Framebuffer::swapSetLayer(int layer, std::shared_ptr<Surface> surface) {
    if (layer < 0 || layer > 2) return;
    std::lock_guard<std::mutex> lock(mutex_);
    layers_[layer] = std::move(surface);
}

namespace {

// Cairo hands over the PNG in pieces, so each is appended to the string passed as the closure.
cairo_status_t appendPng(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The bytes in a temporary of their own beside the file, locked while
// written; nothing stays when they cannot be written.
bool writeTemporary(const std::string &file, const std::string &bytes, std::string *temporary) {
    const int fd = platform::createSiblingTemporary(file, temporary);
    if (fd < 0) return false;
    // fchmod is not subject to the umask, so the published file is readable by other users
    // whatever the process has set.
    bool ok = ::fchmod(fd, 0644) == 0 && platform::paths::writeAll(fd, bytes);
    // close comes first in the expression so that it runs even after a failed write; its own
    // failure also counts, as it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(temporary->c_str());
    return ok;
}

}  // namespace

// Returns true only when latest.png has been replaced. If that last rename fails, the numbered
// frame stays in the folder although the result is false.
bool Framebuffer::swapEnd() {
    size_t width = 0, height = 0;
    if (!displaySize(&width, &height)) return false;
    cairo_surface_t *frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                        static_cast<int>(height));
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(frame);
        return false;
    }
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards.
    cairo_surface_flush(frame);
    uint8_t *out = cairo_image_surface_get_data(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    {
        // Held for the whole blend, so that one frame cannot mix the old and new surfaces of a
        // layer; it is released before the slow PNG and file work.
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t y = 0; y < height; ++y) {
            auto *dst = reinterpret_cast<uint32_t *>(out + y * static_cast<size_t>(stride));
            for (size_t x = 0; x < width; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                // Layers go from index 0 upwards over black, each covering the area from the top
                // left corner to its own size.
                for (const auto &layer : layers_) {
                    if (!layer || y >= layer->height() || x >= layer->width()) continue;
                    const uint32_t p = layer->row(y)[x];
                    const uint32_t a = p >> 24;
                    // Layer colours are not premultiplied: white at alpha 128 over a grey of 200
                    // gives (255 * 128 + 200 * 127) / 255 = 227. The weights add up to 255, so no
                    // channel can exceed its 8 bits.
                    r = (((p >> 16) & 0xFF) * a + r * (255 - a)) / 255;
                    g = (((p >> 8) & 0xFF) * a + g * (255 - a)) / 255;
                    b = ((p & 0xFF) * a + b * (255 - a)) / 255;
                }
                // Cairo's ARGB32 is premultiplied; with full alpha both forms are the same, so no
                // conversion is needed.
                dst[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
            }
        }
    }
    cairo_surface_mark_dirty(frame);
    // Held to the end: two swaps choosing a number at once would pick the same one, and the later
    // rename would replace the other's frame.
    std::lock_guard<std::mutex> lock(frameMutex());
    const std::string folder = framesFolder();
    paths::makeDirectories(folder);
    auto frames = copyFramePaths();
    // Counts on from the highest number, not from how many files there are, since old frames are
    // pruned: after 12 comes 13 even if few remain. An empty folder starts again at 1.
    const uint64_t next = frames.empty() ? 1 : frameNumberOf(fs::path(frames.back()).filename().string()) + 1;
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(next));
    const std::string path = folder + "/" + name;
    // Written aside and renamed into place: a frame, and the newest one,
    // are only ever seen whole (the hidden names are no frames'). Those a
    // writer killed midway left go first.
    const std::string latest = folder + "/latest.png";
    platform::removeAbandonedSiblingTemporaries(latest);
    std::string png;
    bool ok = cairo_surface_write_to_png_stream(frame, appendPng, &png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(frame);
    std::string partial, latestPartial;
    // Two copies are written because each rename uses one up. Both are named beside latest.png, so
    // the single sweep above covers leftovers of either.
    ok = ok && writeTemporary(latest, png, &partial) && writeTemporary(latest, png, &latestPartial);
    std::error_code ec;
    // The numbered frame goes first; if it cannot be placed, latest.png still shows the previous
    // frame.
    if (ok) fs::rename(partial, path, ec);
    if (!ok || ec) {
        if (!partial.empty()) fs::remove(partial, ec);
        if (!latestPartial.empty()) fs::remove(latestPartial, ec);
        return false;
    }
    fs::rename(latestPartial, latest, ec);
    // Noted now because the removals below reuse ec.
    const bool shown = !ec;
    if (!shown) fs::remove(latestPartial, ec);
    frames.push_back(path);
    // The list is oldest first and already includes the new frame. A file that cannot be removed
    // still leaves the list, so the loop ends.
    while (frames.size() > kFramesKept) {
        fs::remove(frames.front(), ec);
        frames.erase(frames.begin());
    }
    return shown;
}

// Each call adds a listener and replaces none. A display that is already attached is not reported;
// the callback hears later changes.
void Framebuffer::setHotPlugCallback(HotPlugCallback callback) {
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(callback));
    static std::vector<std::shared_ptr<std::function<void(bool)>>> held;  // they live as long as the process
    std::lock_guard<std::mutex> lock(external().mutex);
    held.push_back(shared);
    external().listeners.push_back(shared);
}

// Offers one colour mode and one timing mode, both with ID 1, so a client selects them with
// setColorAndTimingModes(1, 1).
void attachExternalDisplay(size_t width, size_t height) {
    TimingData data;
    data.activeHorizontalAxis = static_cast<uint32_t>(width);
    data.activeVerticalAxis = static_cast<uint32_t>(height);
    Value timing(Value::Dictionary{
        {"ID", Value(int64_t{1})},
        {"Score", Value(int64_t{1})},
        {"HorizontalAttributes", Value(Value::Dictionary{{"Active", Value(static_cast<int64_t>(width))}})},
        {"VerticalAttributes", Value(Value::Dictionary{{"Active", Value(static_cast<int64_t>(height))},
                                                       {"SyncRate", Value(int64_t{60} << 16)}})},
        {"ElementData", Value(encodeTimingData(data))}});
    Value color(Value::Dictionary{{"ID", Value(int64_t{1})},
                                  {"PixelEncoding", Value(int64_t{0})},
                                  {"Depth", Value(int64_t{8})},
                                  {"EOTF", Value(int64_t{0})},
                                  {"DynamicRange", Value(int64_t{0})}});
    attachExternalDisplayWithModes(Value(Value::Array{color}), Value(Value::Array{timing}));
}

void attachExternalDisplayWithModes(const Value &colorModes, const Value &timingModes) {
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        External &e = external();
        e.attached = true;
        e.colorModes = colorModes;
        e.timingModes = timingModes;
        // A newly attached display starts unselected, so a client must call setDigitalOutDevice
        // again after each hot plug.
        e.digitalOutSelected = false;
        e.colorID = e.timingID = 0;
        const auto *list = timingModes.asArray();
        // Until a client chooses a mode, the size is that of the first timing mode; an empty list
        // gives 0 x 0.
        std::tie(e.width, e.height) = list && !list->empty() ? activeSize(list->front()) : std::pair<size_t, size_t>{0, 0};
    }
    // Outside the block above, because notifyListeners takes the same mutex.
    notifyListeners(true);
}

std::pair<int64_t, int64_t> currentExternalColorAndTimingModes() {
    std::lock_guard<std::mutex> lock(external().mutex);
    return {external().colorID, external().timingID};
}

bool Framebuffer::setDigitalOutDevice() {
    if (!isExternal()) return false;
    std::lock_guard<std::mutex> lock(external().mutex);
    if (!external().attached) return false;
    external().digitalOutSelected = true;
    return true;
}

bool Framebuffer::copyColorAndTimingModes(Value *colorModes, Value *timingModes) const {
    if (!isExternal()) return false;
    std::lock_guard<std::mutex> lock(external().mutex);
    if (!external().attached) return false;
    // Either output may be null when the caller wants just the other list.
    if (colorModes) *colorModes = external().colorModes;
    if (timingModes) *timingModes = external().timingModes;
    return true;
}

bool Framebuffer::setColorAndTimingModes(int64_t colorID, int64_t timingID) {
    if (!isExternal()) return false;
    std::lock_guard<std::mutex> lock(external().mutex);
    External &e = external();
    if (!e.attached || !e.digitalOutSelected) return false;
    const Value *timing = modeWithID(e.timingModes, timingID);
    // Both IDs and the size are checked before anything is stored, so a refused request leaves the
    // former mode in force.
    if (!timing || !modeWithID(e.colorModes, colorID)) return false;
    const auto [width, height] = activeSize(*timing);
    if (width == 0 || height == 0) return false;
    // displaySize reads these, so the next swapEnd on the external display renders at the new
    // size.
    e.width = width;
    e.height = height;
    e.colorID = colorID;
    e.timingID = timingID;
    logger().info("external display set to colour mode %lld, timing %lld (%zu x %zu)",
                  static_cast<long long>(colorID), static_cast<long long>(timingID), width, height);
    return true;
}

// Six 32-bit words, lowest byte first, with the vertical axis ahead of the horizontal: 1080 is
// 0x438 and begins the data as 38 04 00 00. kTimingDataSize must be at least 24 for the writes to
// fit.
Bytes encodeTimingData(const TimingData &t) {
    Bytes out(kTimingDataSize, 0);
    const uint32_t words[] = {t.activeVerticalAxis, t.activeHorizontalAxis, t.interlaced,
                              t.pixelClock,         t.ratioType,            t.scanInformation};
    for (size_t i = 0; i < std::size(words); ++i)
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return out;
}

std::optional<TimingData> decodeTimingData(const Bytes &data) {
    // An exact length keeps every index below in range.
    if (data.size() != kTimingDataSize) return std::nullopt;
    auto word = [&](size_t i) {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) w |= static_cast<uint32_t>(data[i * 4 + b]) << (8 * b);
        return w;
    };
    // The words fill TimingData in the order its members are declared, so that order has to match
    // the word order in encodeTimingData.
    return TimingData{word(0), word(1), word(2), word(3), word(4), word(5)};
}

// Size, interlacing, pixel clock and ratio must all match; scanInformation is ignored. 720 x 480
// at 27000 gives 2 with ratioType 0 and 3 with ratioType 1. 0 means that no entry fits.
uint32_t ceaShortVideoIdentifier(const TimingData &t) {
    struct Entry {
        uint32_t width, height, interlaced, pixelClock, ratio, id;
    };
    // The formats of the table this display knows (the 60 Hz ones).
    static const Entry kTable[] = {
        {640, 480, 0, 25175, 0, 1},      {720, 480, 0, 27000, 0, 2},     {720, 480, 0, 27000, 1, 3},
        {1280, 720, 0, 74250, 1, 4},     {1920, 1080, 1, 74250, 1, 5},   {1920, 1080, 0, 148500, 1, 16},
        {3840, 2160, 0, 594000, 1, 97},
    };
    for (const Entry &e : kTable)
        if (e.width == t.activeHorizontalAxis && e.height == t.activeVerticalAxis && (e.interlaced != 0) == (t.interlaced != 0) &&
            e.pixelClock == t.pixelClock && e.ratio == t.ratioType)
            return e.id;
    return 0;
}

void detachExternalDisplay() {
    {
        std::lock_guard<std::mutex> lock(external().mutex);
        // Clearing the flag is enough: the size and mode lists stay behind it until the next
        // attach overwrites them.
        external().attached = false;
    }
    notifyListeners(false);
}

std::string framesFolder() { return paths::runtimeDir() + "/framebuffer"; }

std::vector<std::string> copyFramePaths() {
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    // With the error code, a folder that does not exist yet yields an empty list instead of an
    // exception.
    for (const auto &e : fs::directory_iterator(framesFolder(), ec)) {
        const std::string n = e.path().filename().string();
        if (uint64_t k = frameNumberOf(n)) found.emplace_back(k, e.path().string());
    }
    // Sorts by number and not by name, so frame-1000000 follows frame-999999. swapEnd relies on
    // this order for the next number and for pruning.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &[k, p] : found) out.push_back(p);
    return out;
}

}  // namespace platform::framebuffer
