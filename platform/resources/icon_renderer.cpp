#include "platform/resources/icon_renderer.h"

#include <cairo.h>

#include <array>
#include <utility>

#include "platform/bundle/bundle.h"

namespace platform::resources {

namespace {

// Variant number and edge in pixels.
constexpr std::array<std::pair<int32_t, int>, 8> kVariantSizes = {{
    {0, 40},
    {1, 29},
    {2, 58},
    {3, 80},
    {38, 48},
    {39, 88},
    {40, 100},
    {41, 172},
}};

cairo_status_t appendBytes(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<Value::Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

std::string iconFile(const std::shared_ptr<bundle::Bundle> &b) {
    std::string name = "Icon.png";
    if (const Value *named = b->objectForInfoDictionaryKey("CFBundleIconFile"); named && named->isString())
        name = *named->asString();
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string type = dot == std::string::npos ? "png" : name.substr(dot + 1);
    // The bundle keeps the lookup inside its folder.
    return b->pathForResourceOfType(stem, type);
}

}  // namespace

std::optional<int> iconVariantSize(int32_t variant) {
    for (const auto &[number, size] : kVariantSizes)
        if (number == variant) return size;
    return std::nullopt;
}

std::optional<Value::Bytes> renderIcon(const std::string &bundleFolder, int32_t variant) {
    const auto size = iconVariantSize(variant);
    if (!size) return std::nullopt;
    auto b = bundle::Bundle::bundleWithPathUncached(bundleFolder);
    if (!b) return std::nullopt;
    const std::string path = iconFile(b);
    if (path.empty()) return std::nullopt;

    cairo_surface_t *source = cairo_image_surface_create_from_png(path.c_str());
    std::optional<Value::Bytes> result;
    const int width = cairo_image_surface_get_width(source);
    const int height = cairo_image_surface_get_height(source);
    if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS && width > 0 && height > 0) {
        cairo_surface_t *target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, *size, *size);
        cairo_t *cr = cairo_create(target);
        cairo_scale(cr, double(*size) / width, double(*size) / height);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_destroy(cr);
        Value::Bytes png;
        if (cairo_surface_status(target) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_write_to_png_stream(target, appendBytes, &png) == CAIRO_STATUS_SUCCESS)
            result = std::move(png);
        cairo_surface_destroy(target);
    }
    cairo_surface_destroy(source);
    return result;
}

}  // namespace platform::resources
