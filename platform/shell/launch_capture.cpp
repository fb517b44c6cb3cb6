/*
 * Draws a window's layer tree into an in-memory cairo image, encodes it as PNG bytes, and commits
 * those bytes to the remote context found by its identifier.
 */
#include "platform/shell/launch_capture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/shell/remote_context.h"

namespace platform::shell {

Bytes renderWindowPNG(const std::shared_ptr<ui::UIWindow> &window, ui::CGFloat scale) {
    if (!window) return {};
    if (scale <= 0) scale = ui::UIScreen::mainScreen()->scale();
    const ui::CGRect bounds = window->bounds();
    // Points times scale, rounded to whole pixels: 100.3 points at scale 2 give 201. The floor of
    // 1 gives an empty window a one-pixel image.
    const int width = std::max(1, static_cast<int>(std::lround(bounds.size.width * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(bounds.size.height * scale)));
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    // Scaling comes before the translation, so the offset below is in points: an origin of 10 at
    // scale 2 shifts the drawing by 20 pixels.
    cairo_scale(cr, scale, scale);
    // The window's own place on the screen does not move its picture.
    cairo_translate(cr, -window->frame().origin.x, -window->frame().origin.y);
    ui::renderLayerTree(cr, window->layer(), scale);
    cairo_destroy(cr);
    Bytes bytes;
    // Cairo hands over the PNG in pieces, so each call appends to bytes, which arrives as the
    // closure. The surface must live until this returns.
    cairo_surface_write_to_png_stream(
        surface,
        [](void *closure, const unsigned char *data, unsigned int length) {
            auto *out = static_cast<Bytes *>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

bool _GDPreparedLaunchInterfaceForCapture(uint32_t contextID, const std::shared_ptr<ui::UIWindow> &window,
                                          const std::shared_ptr<ui::UIApplicationLaunchCompatibilityInfo> &,
                                          const std::shared_ptr<ui::UILaunchStateRequest> &,
                                          const std::shared_ptr<ui::UILaunchInterface> &, Error *error) {
    auto context = RemoteContext::forID(contextID);
    if (!context || !window) {
        setError(error, Error::make("com.ovrin.shell", 3, "no remote context of this process to capture into"));
        return false;
    }
    return context->commit(renderWindowPNG(window), error);
}

}  // namespace platform::shell
