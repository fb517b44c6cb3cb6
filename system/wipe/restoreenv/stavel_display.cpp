#include "system/wipe/restoreenv/stavel_display.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "system/wipe/restoreenv/stavel_device.h"
#include "system/wipe/restoreenv/stavel_log.h"

namespace sys {
namespace {

namespace fb = platform::framebuffer;
using platform::Value;

constexpr uint32_t kLit = 0xFF969696;    // grey 150
constexpr uint32_t kUnlit = 0xFF2D2D2D;  // grey 45
constexpr const char *kLogoFolder = "/usr/share/gaugeui";

struct Display {
    std::recursive_mutex lock;
    bool initialised = false;
    uint32_t background = 0xFF000000;
    bool showProgress = true;
    bool firstFrame = true;
    std::shared_ptr<fb::Framebuffer> framebuffer;
    size_t width = 0, height = 0;
    std::shared_ptr<fb::Surface> buffers[3];
    int current = -1;
    int scale = 1;
    int rotation = 0;
    bool compact = false;
    double progress = -1.0;
    double blinkThreshold = 101.0;
    bool blinking = false;
    double phase = 0.0;
    int logoX = 0, logoY = 0;
    std::optional<StavelImage> logo, aux;
    bool blitRefusalLogged = false;
    std::shared_ptr<platform::dispatch::Queue> blinkQueue;
    uint64_t generation = 0;
};

Display &display() {
    static auto *d = new Display;
    return *d;
}

std::string osPath(const char *path) {
    std::string p = path ? path : "";
    if (p.size() > 1023) p.resize(1023);
    return platform::paths::resolve(p);
}

// The mapped bytes of a file.
struct Mapped {
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    ~Mapped() {
        if (bytes) ::munmap(const_cast<uint8_t *>(bytes), length);
    }
};
bool mapFile(const char *device, Mapped *m) {
    const std::string path = osPath(device);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        stavel_log_msg("unable to open image '%s': %s\n", std::string(device), std::string(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        stavel_log_msg("unable to stat image '%s': %s\n", std::string(device), std::string(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    if (st.st_size <= 0) {
        ::close(fd);
        stavel_log_msg("unable to mmap image '%s': %s\n", std::string(device), std::string(std::strerror(EINVAL)));
        return false;
    }
    void *p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        stavel_log_msg("unable to mmap image '%s': %s\n", std::string(device), std::string(std::strerror(errno)));
        return false;
    }
    m->bytes = static_cast<const uint8_t *>(p);
    m->length = static_cast<size_t>(st.st_size);
    return true;
}

int orientationAndScale(Display &d) {
    // A scale below 1, or one no int holds (not a number included), is 1.
    const double scale = platform::devicefacts::realAnswer("main-screen-scale").value_or(1.0);
    d.scale = scale >= 1.0 && scale < 2147483648.0 ? static_cast<int>(scale) : 1;
    stavel_log_msg("display-scale = %d\n", d.scale);
    const double orientation = platform::devicefacts::realAnswer("main-screen-orientation").value_or(0.0);
    platform::Error ignored;
    d.rotation = stavel_display_rotation_from(orientation, stavel_copy_NVRAM_variable("display-rotation", &ignored));
    const auto subtype = platform::devicefacts::copyAnswer("ArtworkTraits");
    const Value *n = subtype.get("ArtworkDeviceSubType");
    d.compact = n && n->asInt() && *n->asInt() == 320;
    return 0;
}

bool loadImageRotated(Display &d, const char *path, StavelImage *out) {
    const size_t maxW = d.rotation % 180 ? d.height : d.width;
    const size_t maxH = d.rotation % 180 ? d.width : d.height;
    StavelImage raw;
    const std::string p = path ? path : "";
    const bool png = p.size() >= 4 && ::strcasecmp(p.c_str() + p.size() - 4, ".png") == 0;
    const bool ok = png ? stavel_load_png(path, &raw.width, &raw.height, &raw.pixels, maxW ? maxW : kStavelMaxImageDimension,
                                          maxH ? maxH : kStavelMaxImageDimension)
                        : stavel_load_tga(path, &raw.width, &raw.height, &raw.pixels, maxW ? maxW : kStavelMaxImageDimension,
                                          maxH ? maxH : kStavelMaxImageDimension);
    if (!ok) return false;
    if (!stavel_rotate_image(raw, d.rotation, out)) {
        stavel_log_msg("unexpected rotation value %d\n", d.rotation);
        return false;
    }
    return true;
}

// "<dir>/<base>-compact@<scale>x.tga" or "-regular@…": empty when none is there.
std::string artworkFor(Display &d, const std::string &path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos) {
        stavel_log_msg("'%s' is not an absolute path\n", path);
        return {};
    }
    const std::string dir = path.substr(0, slash);
    std::string base = path.substr(slash + 1);
    if (const size_t dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
    const std::string candidate =
        platform::format("%s/%s-%s@%dx.tga", dir, base, std::string(d.compact ? "compact" : "regular"), d.scale);
    struct stat st {};
    if (::stat(osPath(candidate.c_str()).c_str(), &st) == 0) return candidate;
    stavel_log_msg("could not find suitable image for %s/%s\n", dir, base);
    return {};
}

void blendImage(StavelImage &image, bool litMode, uint32_t background) {
    for (auto &p : image.pixels) p = litMode ? stavel_blend_lit_colour(p, kLit, background) : stavel_blend_own_colour(p, background);
}

void loadLogo(Display &d) {
    d.logo.reset();
    const std::string art = artworkFor(d, std::string(kLogoFolder) + "/ovrinlogo.tga");
    if (art.empty()) {
        stavel_log_msg("unable to find a suitable ovrinlogo for this hardware\n");
        return;
    }
    stavel_log_msg("found ovrinlogo at %s\n", art);
    StavelImage img;
    if (!loadImageRotated(d, art.c_str(), &img)) return;
    blendImage(img, false, d.background);
    d.logo = std::move(img);
}

void logoPosition(Display &d) {
    if (d.compact) {
        d.logoX = d.rotation == 0 ? 99 : 104;
        d.logoY = d.rotation == 0 ? 119 : 136;
    } else {
        d.logoX = d.rotation == 0 ? 113 : 120;
        d.logoY = d.rotation == 0 ? 137 : 156;
    }
}

void clear(fb::Surface &s) { std::memset(s.base(), 0, s.bytesPerRow() * s.height()); }

void drawRingLocked(Display &d);

void redrawForegroundLocked(Display &d) {
    if (d.current < 0) return;
    for (int i = 0; i < 2; ++i) {
        clear(*d.buffers[i]);
        if (d.logo) display_blit_raw_image_limit(*d.buffers[i], *d.logo, d.logoX, d.logoY);
        if (d.aux)
            display_blit_raw_image_limit(*d.buffers[i], *d.aux, static_cast<int>((d.width - d.aux->width) / 2),
                                         static_cast<int>((d.height - d.aux->height) / 2));
    }
}

void swapLocked(Display &d, int drawn) {
    d.framebuffer->swapBegin();
    if (d.firstFrame) d.framebuffer->swapSetLayer(0, d.buffers[2]);
    d.framebuffer->swapSetLayer(1, d.buffers[drawn]);
    if (d.firstFrame) d.framebuffer->swapSetLayer(2, nullptr);
    d.firstFrame = false;
    d.framebuffer->swapEnd();
}

void drawRingLocked(Display &d) {
    if (d.current < 0) return;
    fb::Surface &s = *d.buffers[d.current];
    d.framebuffer->swapWait(d.buffers[d.current]);
    const int lit = stavel_ring_lit_count(d.progress, d.blinking, d.phase);
    const int R = d.compact ? 11 : 12;
    for (int i = 0; i < static_cast<int>(kStavelProgressSegments); ++i) {
        const StavelTickCell cell = stavel_ring_tick(i, d.rotation, R, d.width, d.height);
        const uint32_t colour = i < lit ? kLit : kUnlit;
        const int x0 = static_cast<int>(std::lround(cell.centreX)) - R;
        const int y0 = static_cast<int>(std::lround(cell.centreY)) - R;
        for (int cy = 0; cy < cell.size; ++cy)
            for (int cx = 0; cx < cell.size; ++cx) {
                const uint8_t c = cell.coverage[static_cast<size_t>(cy * cell.size + cx)];
                const int x = x0 + cx, y = y0 + cy;
                if (!c || x < 0 || y < 0 || static_cast<size_t>(x) >= d.width || static_cast<size_t>(y) >= d.height)
                    continue;
                auto ch = [&](int shift) { return ((colour >> shift) & 0xFF) * c / 64; };
                s.row(static_cast<size_t>(y))[x] = 0xFF000000u | (ch(16) << 16) | (ch(8) << 8) | ch(0);
            }
    }
    swapLocked(d, d.current);
    d.current = d.current == 0 ? 1 : 0;
}

void releaseBuffers(Display &d) {
    for (auto &b : d.buffers) b.reset();
    d.current = -1;
}

// The preferred mode, when all three NVRAM variables read as integers.
std::optional<std::array<int, 3>> preferredDisplayMode() {
    std::array<int, 3> wanted{};
    const char *names[] = {"stavel-display-width", "stavel-display-height", "stavel-display-rate"};
    for (int i = 0; i < 3; ++i) {
        platform::Error error;
        if (stavel_nvram_value_as_int(stavel_copy_NVRAM_variable(names[i], &error), &wanted[i]) != 0)
            return std::nullopt;
    }
    stavel_log_msg("NVRAM specified preferred display settings %d x %d @ %d\n", wanted[0], wanted[1], wanted[2]);
    return wanted;
}

// The external display's digital-out mode; false when it cannot be set.
bool setUpExternalModeLocked(Display &d) {
    if (!d.framebuffer->setDigitalOutDevice()) {
        stavel_log_msg("unable to set display device: 0x%x\n", 0xE00002C0u);
        return false;
    }
    platform::Value color, timing;
    if (!d.framebuffer->copyColorAndTimingModes(&color, &timing)) {
        stavel_log_msg("unable to get color and timing modes: 0x%x\n", 0xE00002C0u);
        return false;
    }
    if (!color.asArray() || !timing.asArray()) {
        stavel_log_msg("NULL color (%p) and/or timing (%p) modes\n", static_cast<const void *>(color.asArray()),
                       static_cast<const void *>(timing.asArray()));
        return false;
    }
    uint32_t error = 0;
    auto modes = stavel_choose_display_modes(color, timing, preferredDisplayMode(), &error);
    if (!modes) return false;
    stavel_log_msg("Setting Digital out mode - ColorID: %d timingID: %d", static_cast<int>(modes->colorID),
                   static_cast<int>(modes->timingID));
    if (modes->colorID < 0 || !d.framebuffer->setColorAndTimingModes(modes->colorID, modes->timingID)) {
        stavel_log_msg("unable to set color and timing modes: 0x%x\n", 0xE00002C2u);
        return false;
    }
    return true;
}

void setUpBuffersLocked(Display &d) {
    if (!d.framebuffer->displaySize(&d.width, &d.height)) {
        stavel_log_msg("unable to get display size: 0x%x\n", 0xE00002BCu);
        releaseBuffers(d);
        return;
    }
    stavel_log_msg("display: %zu x %zu\n", d.width, d.height);
    logoPosition(d);
    for (int i = 0; i < 3; ++i) {
        d.buffers[i] = fb::Surface::create(d.width, d.height);
        if (!d.buffers[i] || !d.buffers[i]->lock()) {
            stavel_log_msg("unable to create display buffer %i\n", i);
            releaseBuffers(d);
            return;
        }
    }
    for (size_t y = 0; y < d.height; ++y) std::fill_n(d.buffers[2]->row(y), d.width, d.background | 0xFF000000u);
    d.current = 0;
    redrawForegroundLocked(d);
    stavel_log_msg("powering on display\n");
    if (!d.framebuffer->requestPowerChange(true)) stavel_log_msg("PanelFramebufferRequestPowerChange failed: %x\n", 1);
}

Display &initialised() {
    Display &d = display();
    std::lock_guard lock(d.lock);
    if (d.initialised) return d;
    d.initialised = true;
    d.blinkQueue = platform::dispatch::Queue::createSerial("com.ovrin.stavel.display.blink");
    const auto list = fb::displayList();
    for (const auto &name : list) {
        if (name != fb::kInternalDisplay) continue;
        d.framebuffer = fb::Framebuffer::open(name);
        if (d.framebuffer) stavel_log_msg("found display: %s\n", name);
        else stavel_log_msg("unable to open framebuffer: 0x%x\n", 0xE00002C0u);
        break;
    }
    bool external = false;
    if (!d.framebuffer) {
        for (const auto &name : list)
            if (name == fb::kExternalDisplay && (d.framebuffer = fb::Framebuffer::open(name))) {
                stavel_log_msg("found display: %s\n", name);
                external = true;
            }
    }
    if (!d.framebuffer) {
        stavel_log_msg("unable to find a usable display\n");
        stavel_log_msg("unable to get framebuffer\n");
        releaseBuffers(d);
        return d;
    }
    d.framebuffer->displaySize(&d.width, &d.height);
    orientationAndScale(d);
    loadLogo(d);
    if (external) {
        stavel_log_msg("starting display hot plug thread\n");
        d.framebuffer->setHotPlugCallback([](bool attached) {
            Display &dd = display();
            std::lock_guard l(dd.lock);
            stavel_log_msg("display %s\n", std::string(attached ? "attached" : "detached"));
            if (attached) {
                dd.firstFrame = true;
                setUpExternalModeLocked(dd);
                setUpBuffersLocked(dd);
                if (dd.progress >= 0) drawRingLocked(dd);
            } else {
                releaseBuffers(dd);
            }
        });
        if (d.framebuffer->attached()) {
            setUpExternalModeLocked(d);
            setUpBuffersLocked(d);
        }
    } else {
        setUpBuffersLocked(d);
    }
    return d;
}

void blinkStep(uint64_t generation) {
    Display &d = display();
    std::lock_guard lock(d.lock);
    if (generation != d.generation) return;
    d.blinkQueue->after(std::chrono::seconds(1), [generation] { blinkStep(generation); });
    drawRingLocked(d);
    d.phase = d.phase == 0.0 ? 1.0 : std::max(0.0, d.phase - 1.0);
}

void startBlinkingLocked(Display &d) {
    if (d.blinking) return;
    d.blinking = true;
    const uint64_t generation = d.generation;
    d.blinkQueue->after(std::chrono::seconds(1), [generation] { blinkStep(generation); });
}

void setProgressUI(double value, bool forced) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    if (std::isnan(value)) return;  // no place on the ring: the stored value stays
    value = std::clamp(value, 0.0, 100.0);
    if (value != d.progress || forced) {
        d.progress = value;
        drawRingLocked(d);
    }
    if (value >= d.blinkThreshold) startBlinkingLocked(d);
}

// TGA run-length decoding into pixels; false when the data runs out.
bool decodeRLE(const uint8_t *p, const uint8_t *end, size_t width, size_t height, int depth, bool topDown,
               std::vector<uint32_t> *pixels) {
    const size_t bpp = static_cast<size_t>(depth / 8);
    pixels->assign(width * height, 0);
    auto pixelAt = [&](const uint8_t *q) -> uint32_t {
        const uint8_t b = q[0], g = q[1], r = q[2];
        if (bpp == 3) return 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        const uint8_t a = q[3];
        if (a == 0) return 0;
        // Held as the bytes red, green, blue, alpha.
        return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{g} << 8) | r;
    };
    for (size_t row = 0; row < height; ++row) {
        const size_t y = topDown ? row : height - 1 - row;
        size_t x = 0;
        while (x < width) {
            if (p >= end) return false;
            const uint8_t header = *p++;
            const size_t count = (header & 0x7F) + 1u;
            const bool run = header & 0x80;
            if (run && static_cast<size_t>(end - p) < bpp) return false;
            const uint32_t repeated = run ? pixelAt(p) : 0;
            if (run) p += bpp;
            for (size_t i = 0; i < count && x < width; ++i, ++x) {
                if (run) {
                    (*pixels)[y * width + x] = repeated;
                } else {
                    if (static_cast<size_t>(end - p) < bpp) return false;
                    (*pixels)[y * width + x] = pixelAt(p);
                    p += bpp;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool stavel_decode_tga(const uint8_t *b, size_t length, StavelImage *image, size_t maxWidth, size_t maxHeight) {
    if (!b || !image || length < 19) return false;
    const uint8_t idLength = b[0], mapType = b[1], type = b[2], mapEntry = b[7], depth = b[16], descriptor = b[17];
    const size_t width = b[12] | (b[13] << 8), height = b[14] | (b[15] << 8);
    if (mapType > 1 || !(type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11) ||
        mapEntry > 32 || width == 0 || height == 0 || !(depth == 8 || depth == 16 || depth == 24 || depth == 32) ||
        descriptor > 63)
        return false;
    if (mapType != 0 || !(type == 10 || type == 11) || !(depth == 24 || depth == 32)) return false;
    if (width > maxWidth || height > maxHeight) return false;
    if (18u + idLength > length) return false;
    image->width = width;
    image->height = height;
    if (!decodeRLE(b + 18 + idLength, b + length, width, height, depth, descriptor & 0x20, &image->pixels)) {
        image->pixels.clear();
        return false;
    }
    return true;
}

bool stavel_load_tga(const char *path, size_t *width, size_t *height, std::vector<uint32_t> *pixels, size_t maxWidth,
                     size_t maxHeight) {
    Mapped m;
    if (!mapFile(path, &m)) return false;
    const uint8_t *b = m.bytes;
    // Tell the reasons apart for the log, as the decoder refuses them.
    bool notTGA = m.length < 19;
    if (!notTGA) {
        const size_t w = b[12] | (b[13] << 8), h = b[14] | (b[15] << 8);
        notTGA = b[1] > 1 || !(b[2] == 1 || b[2] == 2 || b[2] == 3 || b[2] == 9 || b[2] == 10 || b[2] == 11) ||
                 b[7] > 32 || w == 0 || h == 0 || !(b[16] == 8 || b[16] == 16 || b[16] == 24 || b[16] == 32) ||
                 b[17] > 63;
        if (!notTGA && (b[1] != 0 || !(b[2] == 10 || b[2] == 11) || !(b[16] == 24 || b[16] == 32))) {
            stavel_log_msg("image '%s' is an unsupported TGA\n", std::string(path));
            return false;
        }
        if (!notTGA && (w > maxWidth || h > maxHeight)) {
            stavel_log_msg("image dimensions (%zu, %zu) too big\n", w, h);
            return false;
        }
    }
    if (notTGA) {
        stavel_log_msg("image '%s' is not a TGA\n", std::string(path));
        return false;
    }
    StavelImage img;
    if (!stavel_decode_tga(m.bytes, m.length, &img, maxWidth, maxHeight)) return false;
    *width = img.width;
    *height = img.height;
    *pixels = std::move(img.pixels);
    return true;
}

bool stavel_decode_png(const uint8_t *bytes, size_t length, StavelImage *image, size_t maxWidth, size_t maxHeight) {
    if (!bytes || !image) return false;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, length)) return false;
    if (png.width == 0 || png.height == 0 || png.width > maxWidth || png.height > maxHeight) {
        png_image_free(&png);
        return false;
    }
    png.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return false;
    }
    image->width = png.width;
    image->height = png.height;
    image->pixels.resize(image->width * image->height);
    std::memcpy(image->pixels.data(), rgba.data(), image->pixels.size() * 4);
    return true;
}

bool stavel_load_png(const char *path, size_t *width, size_t *height, std::vector<uint32_t> *pixels, size_t maxWidth,
                     size_t maxHeight) {
    Mapped m;
    if (!mapFile(path, &m)) return false;
    StavelImage img;
    if (!stavel_decode_png(m.bytes, m.length, &img, maxWidth, maxHeight)) {
        stavel_log_msg("unable to decode image '%s'\n", std::string(path));
        return false;
    }
    *width = img.width;
    *height = img.height;
    *pixels = std::move(img.pixels);
    return true;
}

bool stavel_rotate_image(const StavelImage &in, int degrees, StavelImage *out) {
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return false;
    const size_t w = in.width, h = in.height;
    StavelImage r;
    r.width = degrees % 180 ? h : w;
    r.height = degrees % 180 ? w : h;
    r.pixels.resize(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            size_t nx = x, ny = y;
            if (degrees == 90) nx = h - 1 - y, ny = x;
            else if (degrees == 180) nx = w - 1 - x, ny = h - 1 - y;
            else if (degrees == 270) nx = y, ny = w - 1 - x;
            r.pixels[ny * r.width + nx] = in.pixels[y * w + x];
        }
    *out = std::move(r);
    return true;
}

uint32_t stavel_blend_own_colour(uint32_t p, uint32_t bg) {
    const uint32_t a = p >> 24;
    if (a == 255) return p;
    auto ch = [&](int s) { return (((p >> s) & 0xFF) * a) / 255 + (((bg >> s) & 0xFF) * (255 - a)) / 255; };
    return 0xFF000000u | (ch(16) << 16) | (ch(8) << 8) | ch(0);
}

uint32_t stavel_blend_lit_colour(uint32_t p, uint32_t lit, uint32_t bg) {
    const uint32_t a = p >> 24;
    if (a == 255) return lit | 0xFF000000u;
    auto ch = [&](int s) { return (((lit >> s) & 0xFF) * a) / 255 + (((bg >> s) & 0xFF) * (255 - a)) / 255; };
    return 0xFF000000u | (ch(16) << 16) | (ch(8) << 8) | ch(0);
}

int stavel_nvram_value_as_int(const Value &value, int *out) {
    if (!out) {
        stavel_log_msg("can't load nil pointer with NVRAM value\n");
        return 2;
    }
    if (value.isNull()) return 2;
    std::optional<long long> n;
    auto parse = [](const std::string &s) -> std::optional<long long> {
        if (s.empty()) return std::nullopt;
        char *end = nullptr;
        errno = 0;
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno || !end || *end) return std::nullopt;
        return v;
    };
    if (const std::string *s = value.asString()) n = parse(*s);
    else if (auto i = value.asInt()) n = *i;
    else if (const platform::Bytes *d = value.asData()) {
        std::string s(d->begin(), d->end());
        while (!s.empty() && s.back() == '\0') s.pop_back();
        n = parse(s);
    } else {
        stavel_log_msg("can't convert unsupported CFType to int\n");
        return 3;
    }
    if (!n || *n == -1 || *n < INT32_MIN || *n > INT32_MAX) return 3;
    *out = static_cast<int>(*n);
    return 0;
}

int stavel_display_rotation_from(double orientation, const Value &nvramRotation) {
    // Whole turns go before the angle becomes an integer, so that no orientation
    // overflows it; one that is not a finite number counts as none.
    const double degrees = std::round(orientation * 180.0 / M_PI);
    const long turned = std::isfinite(degrees) ? static_cast<long>(std::fmod(degrees, 360.0)) : 0;
    int rotation = static_cast<int>(((360 - turned) % 360 + 360) % 360);
    stavel_log_msg("display-rotation = %d\n", rotation);
    if (rotation != 0 && rotation != 90 && rotation != 270) {
        stavel_log_msg("display-rotation value (%d) unsupported, not rotating images\n", rotation);
        rotation = 0;
    }
    int n = 0;
    if (stavel_nvram_value_as_int(nvramRotation, &n) == 0) {
        stavel_log_msg("display-rotation specified in NVRAM as %d\n", n);
        if (n == 1) rotation = 180;
        else if (n != 0) stavel_log_msg("ignoring unsupported value for display-rotation\n");
    }
    return rotation;
}

StavelTickCell stavel_ring_tick(int index, int rotationDegrees, int R, size_t width, size_t height) {
    StavelTickCell cell;
    const double a = rotationDegrees * M_PI / 180.0 + index * 2.0 * M_PI / static_cast<double>(kStavelProgressSegments);
    const double W = static_cast<double>(width), H = static_cast<double>(height);
    cell.centreX = W / 2 - std::sin(a) * (R - W / 2);
    cell.centreY = H / 2 + std::cos(a) * (R - W / 2);
    cell.size = 2 * R;
    cell.coverage.assign(static_cast<size_t>(cell.size * cell.size), 0);
    const int samples = 16 * R;
    const double c = 8.0 * R, dx = std::sin(a), dy = -std::cos(a);
    for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
            const double px = sx + 0.5 - c, py = sy + 0.5 - c;
            const double along = px * dx + py * dy;
            const double across = px * -dy + py * dx;
            if (along >= 0 && along <= 8.0 * R && std::fabs(across) <= 8.0)
                ++cell.coverage[static_cast<size_t>((sy / 8) * cell.size + sx / 8)];
        }
    return cell;
}

int stavel_ring_lit_count(double progress, bool blinking, double phase) {
    int lit = static_cast<int>(std::floor(std::max(0.0, progress)));
    if (blinking) lit = std::min(100, lit + static_cast<int>(phase));
    return lit;
}

bool display_blit_raw_image_limit(fb::Surface &s, const StavelImage &image, int x, int y) {
    Display &d = display();
    if (image.width == 0 || x < 0 || y < 0 || static_cast<size_t>(x) + image.width > s.width() ||
        static_cast<size_t>(y) + image.height > s.height()) {
        if (!d.blitRefusalLogged) {
            d.blitRefusalLogged = true;
            stavel_log_msg("Can't blit image into display buffer since it overflows the display size!\n");
            stavel_log_msg("Here is some image and display information to debug your overflow issue:\n");
            stavel_log_msg("Display Info: width=%zu height=%zu\n", s.width(), s.height());
            stavel_log_msg("Image Info: xoff=%d yoff=%d height=%zu width=%zu\n", x, y, image.height, image.width);
            stavel_log_msg("This message will only be logged once for all failed blits!\n");
        }
        return false;
    }
    for (size_t row = 0; row < image.height; ++row)
        std::memcpy(s.row(static_cast<size_t>(y) + row) + x, image.pixels.data() + row * image.width, image.width * 4);
    return true;
}

void stavel_display_set_progress(int percent) { stavel_display_set_granular_progress(percent); }

void stavel_display_set_granular_progress(double value) {
    stavel_log_msg("%s: %f\n", std::string("stavel_display_set_granular_progress_forced"), value);
    setProgressUI(value, false);
}

void stavel_display_set_granular_progress_forced(double value) {
    stavel_log_msg("%s: %f\n", std::string("stavel_display_set_granular_progress_forced"), value);
    setProgressUI(value, true);
}

int stavel_display_get_progress() {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    return static_cast<int>(d.progress);
}

int stavel_display_get_num_progress_segments() { return static_cast<int>(kStavelProgressSegments); }

void stavel_display_set_minimum_progress_blink(double value) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    d.blinkThreshold = value;
    if (d.progress >= value) startBlinkingLocked(d);
}

void stavel_display_set_showprogress(bool show) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    d.showProgress = show;
}

void stavel_display_set_background_color(uint8_t red, uint8_t green, uint8_t blue) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    d.background = 0xFF000000u | (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
    if (d.current >= 0)
        for (size_t y = 0; y < d.height; ++y) std::fill_n(d.buffers[2]->row(y), d.width, d.background);
}

void stavel_display_show_image(const char *path) { stavel_display_show_image_with_alpha(path, 0); }

void stavel_display_show_image_with_alpha(const char *path, int blend) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    if (d.current < 0 || !path) return;
    std::string file = path;
    if (file.size() > 1023) file.resize(1023);
    struct stat st {};
    if (::stat(osPath(file.c_str()).c_str(), &st) != 0) {
        file = artworkFor(d, file);
        if (file.empty()) return;
    }
    stavel_log_msg("loading image: %s\n", file);
    StavelImage img;
    if (!loadImageRotated(d, file.c_str(), &img)) {
        stavel_log_msg("unable to load image '%s'\n", file);
        return;
    }
    if (img.width > d.width || img.height > d.height) {
        stavel_log_msg("image dimensions (%zu, %zu) too big\n", img.width, img.height);
        return;
    }
    if (blend == 1) blendImage(img, true, d.background);
    fb::Surface &s = *d.buffers[d.current];
    clear(s);
    display_blit_raw_image_limit(s, img, static_cast<int>((d.width - img.width) / 2),
                                 static_cast<int>((d.height - img.height) / 2));
    swapLocked(d, d.current);
    d.current = d.current == 0 ? 1 : 0;
}

bool stavel_display_set_aux_image_path(const char *path, platform::Error *error) {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    d.aux.reset();
    if (!path) {
        loadLogo(d);
    } else {
        d.logo.reset();
        std::string file = path;
        if (file.size() > 1023) file.resize(1023);
        StavelImage img;
        if (!loadImageRotated(d, file.c_str(), &img)) {
            stavel_log_msg("failed to load image %s\n", file);
            stavel_create_error_internal(error, kCFErrorDomainStavel, 3, nullptr, "%s: unable to load image file %@",
                                         "stavel_display_set_aux_image_path", file);
            redrawForegroundLocked(d);
            return false;
        }
        blendImage(img, false, d.background);
        d.aux = std::move(img);
    }
    redrawForegroundLocked(d);
    if (d.progress >= 0) {
        d.progress = std::clamp(d.progress, 0.0, 100.0);
        drawRingLocked(d);
    }
    return true;
}

bool stavel_display_usable() {
    Display &d = initialised();
    std::lock_guard lock(d.lock);
    return d.current >= 0;
}

void stavel_display_reset_for_testing() {
    Display &d = display();
    std::lock_guard lock(d.lock);
    ++d.generation;
    d.initialised = false;
    d.framebuffer.reset();
    releaseBuffers(d);
    d.background = 0xFF000000;
    d.firstFrame = true;
    d.progress = -1.0;
    d.blinkThreshold = 101.0;
    d.blinking = false;
    d.phase = 0.0;
    d.logo.reset();
    d.aux.reset();
    d.blitRefusalLogged = false;
}

std::optional<StavelDisplayModes> stavel_choose_display_modes(const platform::Value &colorModes,
                                                              const platform::Value &timingModes,
                                                              const std::optional<std::array<int, 3>> &preferred,
                                                              uint32_t *error) {
    auto integer = [](const platform::Value *v) { return v ? static_cast<int>(v->intValue()) : 0; };
    auto attribute = [&](const platform::Value &mode, const char *group, const char *key) -> const platform::Value * {
        const platform::Value *g = mode.get(group);
        return g ? g->get(key) : nullptr;
    };
    const platform::Value *chosen = nullptr;
    StavelDisplayModes best;
    long index = 0;
    if (const auto *list = timingModes.asArray()) {
        for (const platform::Value &mode : *list) {
            if (!mode.isDictionary()) continue;
            StavelDisplayModes m;
            m.timingID = mode.get("ID") ? mode.get("ID")->intValue() : 0;
            m.width = integer(attribute(mode, "HorizontalAttributes", "Active"));
            m.height = integer(attribute(mode, "VerticalAttributes", "Active"));
            const platform::Value *sync = attribute(mode, "VerticalAttributes", "SyncRate");
            const int64_t fixed = sync ? sync->intValue() : 0;
            // Rounded to the nearest without an addition that the largest rates would overflow.
            m.rate = static_cast<int>((fixed >> 16) + ((fixed & 0xFFFF) >= 0x8000 ? 1 : 0));
            m.score = integer(mode.get("Score"));
            stavel_log_msg("%ld: %d x %d @ %d (score = %d)\n", index++, m.width, m.height, m.rate, m.score);
            if (preferred && m.width == (*preferred)[0] && m.height == (*preferred)[1] && m.rate == (*preferred)[2]) {
                stavel_log_msg("Found display matching NVRAM preferred settings\n");
                chosen = &mode;
                best = m;
                break;
            }
            if (!chosen || m.score > best.score) {
                chosen = &mode;
                best = m;
            }
        }
    }
    if (!chosen) {
        stavel_log_msg("unable to find usable timing mode\n");
        if (error) *error = 0xE0000001u;
        return std::nullopt;
    }
    stavel_log_msg("using %d x %d @ %d (score = %d)\n", best.width, best.height, best.rate, best.score);
    const platform::Value *element = chosen->get("ElementData");
    if (const platform::Bytes *data = element ? element->asData() : nullptr) {
        if (auto t = platform::framebuffer::decodeTimingData(*data)) {
            stavel_log_msg(
                "timing_data_struct\n activeVerticalAxis: %d\n activeHorizontalAxis: %d\n interlaced: %d\n "
                "pixelClock: %d\n ratioType: %d\n scanInformation: %d\n",
                static_cast<int>(t->activeVerticalAxis), static_cast<int>(t->activeHorizontalAxis),
                static_cast<int>(t->interlaced), static_cast<int>(t->pixelClock), static_cast<int>(t->ratioType),
                static_cast<int>(t->scanInformation));
            best.ceaID = platform::framebuffer::ceaShortVideoIdentifier(*t);
            stavel_log_msg("cea_id = %d\n", static_cast<int>(best.ceaID));
        }
    }
    const int64_t range = best.ceaID > 1 ? 1 : 0;
    if (const auto *list = colorModes.asArray()) {
        for (const platform::Value &mode : *list) {
            if (!mode.isDictionary()) continue;
            auto field = [&](const char *key) { return mode.get(key) ? mode.get(key)->asInt() : std::nullopt; };
            if (field("PixelEncoding") == 0 && field("Depth") == 8 && field("EOTF") == 0 &&
                field("DynamicRange") == range) {
                best.colorID = field("ID").value_or(0);
                break;
            }
        }
    }
    if (error) *error = 0;
    return best;
}

}  // namespace sys
