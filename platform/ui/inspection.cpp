/*
 * Turns live view and layer trees into text or pixels, and saves both for each new screen once it
 * has settled. dumpTree walks views and prints lines, while renderLayer walks the same layers and
 * paints them through cairo, calling itself again through renderContent for sublayers. Layers with
 * a 3D transform take a side path: renderLayer3D draws them flat into their own image and warps
 * that onto the target. The settled-screen functions share one process-wide ScreenWriter and
 * compare dumps, not pixels, to decide whether a screen is new. Nothing here takes a lock, so the
 * drawing, dumping and writer calls must not overlap across threads.
 */
#include "platform/ui/inspection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/sibling_temporary.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/ui/pixel_buffer.h"
#include "platform/ui/screen_sizes.h"
#include "platform/ui/wrist_views.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

namespace {

// Wraps the text in quotes and escapes quotes, backslashes and newlines, so a label with several
// lines still takes one line of the dump.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out + "\"";
}

// Compares the method found for the view's class with the one found for UIView; a different entry
// means some class below UIView supplies its own. The base lookup runs once and is kept.
bool overridesDrawRect(const QFObject &view) {
    static const runtime::Method *base = UIView::runtimeClass()->instanceMethod("drawRect:"_sel);
    return view.objectClass()->instanceMethod("drawRect:"_sel) != base;
}

// Prints one line for a layer that no view owns. The class name stands in brackets to set it apart
// from view lines, and the walk does not go down into this layer's own sublayers.
void dumpLayerOnly(std::ostringstream &out, const std::shared_ptr<CALayer> &layer, int depth) {
    out << std::string(depth * 2, ' ') << "[" << layer->objectClass()->name() << "] " << describeRect(layer->frame());
    if (layer->isHidden()) out << " hidden";
    if (layer->opacity() < 1) out << " alpha=" << formatCoordinate(layer->opacity());
    if (auto image = runtime::cast<UIImage>(layer->contents())) out << " contents=" << (image->name().empty() ? "(drawn)" : image->name());
    for (auto &[key, a] : layer->animationList()) out << " anim=" << key;
    out << "\n";
}

// Appends one view and everything below it, two spaces of indent for each level. A part is mostly
// printed only when it differs from the plain case, which keeps the lines short and a comparison
// of two dumps readable.
void dumpTree(std::ostringstream &out, const std::shared_ptr<UIView> &view, int depth) {
    std::string pad(depth * 2, ' ');
    out << pad << view->objectClass()->name() << " " << describeRect(view->frame());
    if (view->isHidden()) out << " hidden";
    if (view->alpha() < 1) out << " alpha=" << formatCoordinate(view->alpha());
    if (view->layer()->hasTransform3D()) {
        CATransform3D t = view->layer()->transform();
        // Reads the matrix as sixteen CGFloats in a row starting at m11, so it depends on the
        // field order of CATransform3D.
        const CGFloat *m = &t.m11;
        out << " transform3D=[";
        for (int i = 0; i < 16; ++i) out << (i ? " " : "") << formatCoordinate(m[i]);
        out << "]";
    }
    if (auto bg = view->backgroundColor(); bg && bg->alpha() > 0) out << " bg=" << bg->hexString();
    // The first class that matches decides what is printed, so the order of this chain matters for
    // a view that would match more than one branch.
    if (auto label = runtime::cast<UILabel>(Id(view))) {
        if (!label->text().empty())
            out << " text=" << quoted(label->text()) << " font=" << quoted(label->font()->fontName())
                << " color=" << label->textColor()->hexString();
    } else if (auto text = runtime::cast<UITextView>(Id(view))) {
        if (!text->text().empty()) out << " text=" << quoted(text->text());
    } else if (auto image = runtime::cast<UIImageView>(Id(view))) {
        if (image->image()) out << " image=" << (image->image()->name().empty() ? "(drawn)" : image->image()->name());
    } else if (auto sw = runtime::cast<UISwitch>(Id(view))) {
        out << (sw->isOn() ? " on" : " off");
    } else if (auto page = runtime::cast<KUICPageIndicatorView>(Id(view))) {
        out << " page=" << page->currentPage() << "/" << page->numberOfPages();
    } else if (auto control = runtime::cast<UIPageControl>(Id(view))) {
        out << " page=" << control->currentPage() << "/" << control->numberOfPages()
            << " tint=" << control->currentPageIndicatorTintColor()->hexString();
    }
    // This check and the scroll and control checks below stand outside the chain, so they can add
    // to a line that already carries text, an image or a page.
    if (auto vignette = runtime::cast<KUICVignetteView>(Id(view)); vignette && vignette->isVignetteVisible())
        out << " vignette";
    if (auto scroll = runtime::cast<UIScrollView>(Id(view))) {
        CGPoint o = scroll->contentOffset();
        CGSize s = scroll->contentSize();
        out << " offset=(" << formatCoordinate(o.x) << ", " << formatCoordinate(o.y) << ") content="
            << formatCoordinate(s.width) << "x" << formatCoordinate(s.height);
        if (scroll->zoomScale() != 1) out << " zoom=" << formatCoordinate(scroll->zoomScale());
        // The crown indicator is printed only if the scroll view has one, and its flash count only
        // once it is above zero.
        if (auto crown = scroll->_crownIndicator()) {
            out << " crown-indicator=" << crown->crownIndicatorMode() << (crown->isCrownIndicatorVisible() ? "" : " hidden");
            if (scroll->_crownIndicatorFlashes() > 0) out << " crown-flashes=" << scroll->_crownIndicatorFlashes();
        }
    }
    if (auto control = runtime::cast<UIControl>(Id(view))) {
        if (!control->isEnabled()) out << " disabled";
        if (control->isSelected()) out << " selected";
    }
    if (!view->layer()->animationList().empty()) {
        out << " anim=";
        bool first = true;
        for (auto &[key, a] : view->layer()->animationList()) {
            out << (first ? "" : ",") << key;
            first = false;
        }
    }
    out << "\n";
    // These go out as messages by selector, so the answer comes from whatever the view's class
    // implements at run time.
    bool element = send<bool>(view, "isAccessibilityElement"_sel);
    std::string label = send<std::string>(view, "accessibilityLabel"_sel);
    // A view that is no element itself but still carries a label is listed too, marked as
    // ax(container). With neither, there is no ax line at all.
    if (element || !label.empty()) {
        std::string value = send<std::string>(view, "accessibilityValue"_sel);
        accessibility::Traits traits = send<accessibility::Traits>(view, "accessibilityTraits"_sel);
        out << pad << "  ax" << (element ? "" : "(container)") << ": label=" << quoted(label);
        if (!value.empty()) out << " value=" << quoted(value);
        std::string t = accessibility::describeTraits(traits);
        if (!t.empty()) out << " traits=" << t;
        out << "\n";
    }
    // By now the hidden view has printed its own line and its ax line; only what lies below it is
    // skipped.
    if (view->isHidden()) return;
    // Sublayers that belong to no view, then the subviews.
    for (auto &l : view->layer()->sublayerList())
        if (!runtime::cast<UIView>(l->delegate())) dumpLayerOnly(out, l, depth + 1);
    for (auto &s : view->subviewList()) dumpTree(out, s, depth + 1);
}

}  // namespace

std::string dumpView(const std::shared_ptr<UIView> &view) {
    std::ostringstream out;
    // A null view gives an empty string.
    if (view) dumpTree(out, view, 0);
    return out.str();
}

std::string dumpScreen() {
    std::ostringstream out;
    ScreenSize s = currentScreenSize();
    out << "screen " << formatCoordinate(s.points.width) << "x" << formatCoordinate(s.points.height) << " @"
        << formatCoordinate(kScreenScale) << "\n";
    if (auto app = UIApplication::sharedApplication(); app && app->isNetworkActivityIndicatorVisible())
        out << "status bar network activity\n";
    for (auto &w : UIWindow::allWindows()) {
        if (w->isHidden()) continue;
        out << "window " << w->objectClass()->name() << " level=" << formatCoordinate(w->windowLevel())
            << (w->isKeyWindow() ? " key" : "") << "\n";
        // Subviews start at depth 1, under the window's line. The window's own frame and
        // background are not printed, so a change to those alone leaves the dump the same.
        for (auto &sub : w->subviewList()) dumpTree(out, sub, 1);
    }
    return out.str();
}

// ---- rendering ----

namespace {

// Only adds to the current path. Callers start a new path first, or leftovers of an earlier shape
// would be clipped, filled or stroked along with this one.
void roundedRect(cairo_t *cr, CGRect r, CGFloat radius) {
    UIBezierPath::bezierPathWithRoundedRectCornerRadius(r, radius)->appendTo(cr);
}

// The extra alpha multiplies the colour's own: a colour at 0.5 with alpha 0.5 is painted at 0.25.
void setColor(cairo_t *cr, const UIColor &c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha() * alpha);
}

// Declared ahead because renderContent and renderLayer call each other.
void renderLayer(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale, int depth);

// Clamps before rounding, so the result always fits a byte: 300 becomes 255 and 99.6 becomes 100.
uint8_t clampByte(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f))); }

// A pixel buffer over the rectangle, pixel by pixel into the target (the
// layer tree is drawn axis-aligned). Under the normal-blend filter the
// values are premultiplied: colour + beneath × (1 − alpha), so alpha 0 adds.
void drawPixelBuffer(cairo_t *cr, const CVPixelBuffer &buffer, CGRect rect, bool normalBlend) {
    // Inside a pushed group the drawing goes to the group's surface, not the context's original
    // one, so the pixels have to be written there.
    cairo_surface_t *target = cairo_get_group_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || !buffer.surface()) return;
    double x0 = rect.origin.x, y0 = rect.origin.y, x1 = rect.origin.x + rect.size.width, y1 = rect.origin.y + rect.size.height;
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    // A group's surface may cover only part of the device area and carries the shift as its device
    // offset. With an offset of -30, device x 40 is column 10 of the surface.
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(target, &ox, &oy);
    const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    const int stride = cairo_image_surface_get_stride(target);
    // Whole pixels in 64 bits: a rectangle reaching far past the target
    // (past what an int counts) still spreads the buffer across all of it.
    static constexpr double kFarthest = double(int64_t{1} << 40);
    auto whole = [](double v) {
        // NaN passes through clamp unchanged and has no defined rounding, so it is turned into 0
        // first.
        return std::isnan(v) ? int64_t{0} : static_cast<int64_t>(std::llround(std::clamp(v, -kFarthest, kFarthest)));
    };
    // The matrix may flip an axis and swap the two corners, hence the minimum for the origin and
    // the absolute difference for the size.
    const int64_t px0 = whole(std::min(x0, x1) + ox), py0 = whole(std::min(y0, y1) + oy);
    const int64_t pw = whole(std::fabs(x1 - x0)), ph = whole(std::fabs(y1 - y0));
    if (pw <= 0 || ph <= 0) return;
    // Cairo must finish its pending drawing before the memory is touched directly, and must be
    // told afterwards through cairo_surface_mark_dirty that it changed.
    cairo_surface_flush(target);
    uint8_t *data = cairo_image_surface_get_data(target);
    // Visits only the rows and columns that the rectangle and the target share, so an oversized
    // rectangle costs no more than the target's own pixels.
    for (int64_t y = std::max<int64_t>(0, py0); y < std::min<int64_t>(h, py0 + ph); ++y) {
        // Picks the nearest buffer row by proportion. With 100 rows over 200 pixels, pixel 151
        // reads row 151 * 100 / 200 = 75; since y - py0 stays below ph, the row stays below the
        // height.
        const uint32_t by = uint32_t((y - py0) * buffer.height() / ph);
        for (int64_t x = std::max<int64_t>(0, px0); x < std::min<int64_t>(w, px0 + pw); ++x) {
            const uint32_t bx = uint32_t((x - px0) * buffer.width() / pw);
            float c[4];
            pixelBufferPixel(buffer, bx, by, c);
            uint32_t dst;
            // ARGB32 is a 32-bit value in the machine's byte order, so copying it whole and
            // shifting gives the channels on any platform.
            std::memcpy(&dst, data + size_t(y) * stride + size_t(x) * 4, 4);
            float d[4] = {float((dst >> 16) & 0xFF), float((dst >> 8) & 0xFF), float(dst & 0xFF), float(dst >> 24)};
            float a = std::clamp(c[3], 0.0f, 1.0f);
            float out[4];
            // For a channel of 0.5 with alpha 0 over 100, normal blend gives 127.5 + 100 = 227.5,
            // while the other way weights the colour by alpha too and leaves 100.
            for (int i = 0; i < 3; ++i)
                out[i] = normalBlend ? c[i] * 255 + d[i] * (1 - a) : c[i] * 255 * a + d[i] * (1 - a);
            out[3] = a * 255 + d[3] * (1 - a);
            uint8_t alpha = clampByte(out[3]);
            auto channel = [&](float v) { return std::min(clampByte(v), alpha); };  // stays premultiplied
            dst = uint32_t(alpha) << 24 | uint32_t(channel(out[0])) << 16 | uint32_t(channel(out[1])) << 8 | channel(out[2]);
            std::memcpy(data + size_t(y) * stride + size_t(x) * 4, &dst, 4);
        }
    }
    cairo_surface_mark_dirty(target);
}

// Draws a layer's inside in its own bounds coordinates, back to front: background, gradient,
// contents, custom drawing, sublayers, border. The clip set here is not undone here, so the caller
// must save and restore the context or throw it away.
void renderContent(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale, int depth) {
    CGRect b = layer->bounds();
    Id owner = layer->delegate();
    // The clip stays on for everything below, sublayers included.
    if (layer->masksToBounds()) {
        cairo_new_path(cr);
        roundedRect(cr, b, layer->cornerRadius());
        cairo_clip(cr);
    }
    if (auto bg = layer->backgroundColor(); bg && bg->alpha() > 0) {
        cairo_new_path(cr);
        roundedRect(cr, b, layer->cornerRadius());
        setColor(cr, *bg);
        cairo_fill(cr);
    }
    if (auto gradient = runtime::cast<CAGradientLayer>(layer)) {
        std::vector<Id> colors = objectsOf(gradient->colors());
        std::vector<Id> stops = objectsOf(gradient->locations());
        // A gradient needs two colours to draw at all, which also keeps the division by size - 1
        // below from dividing by zero.
        if (colors.size() >= 2) {
            // Start and end points are fractions of the bounds: an x of 0.5 in a layer 200 wide
            // lands 100 from its left edge.
            CGPoint s = gradient->startPoint(), e = gradient->endPoint();
            cairo_pattern_t *pattern =
                cairo_pattern_create_linear(b.origin.x + s.x * b.size.width, b.origin.y + s.y * b.size.height,
                                            b.origin.x + e.x * b.size.width, b.origin.y + e.y * b.size.height);
            for (size_t i = 0; i < colors.size(); ++i) {
                auto c = runtime::cast<UIColor>(colors[i]);
                // An entry that is no colour is skipped but still counts in the even spacing of
                // the others.
                if (!c) continue;
                auto at = i < stops.size() ? runtime::cast<runtime::QFNumber>(stops[i]) : nullptr;
                // Without a usable stop the colour is placed evenly by its index, so three colours
                // land at 0, 0.5 and 1.
                double offset = at ? at->doubleValue() : double(i) / double(colors.size() - 1);
                cairo_pattern_add_color_stop_rgba(pattern, offset, c->red(), c->green(), c->blue(), c->alpha());
            }
            cairo_new_path(cr);
            roundedRect(cr, b, layer->cornerRadius());
            cairo_set_source(cr, pattern);
            cairo_fill(cr);
            cairo_pattern_destroy(pattern);
        }
    }
    if (auto image = runtime::cast<UIImage>(layer->contents())) {
        CGContext context{cr, scale, nullptr, nullptr};
        // drawInRect takes no context, so it is pushed as the current one. The pushed context is a
        // local variable and must be popped before it goes out of scope.
        UIGraphicsPushContext(&context);
        image->drawInRect(b);
        UIGraphicsPopContext();
    } else if (auto buffer = runtime::cast<CVPixelBuffer>(layer->contents())) {
        drawPixelBuffer(cr, *buffer, b, layer->compositingFilter() == kCAFilterNormalBlendMode);
    } else if (auto stand = runtime::cast<UIView>(layer->contents())) {
        // A snapshot: the original's layers, drawn where the snapshot is
        // (nothing of an original placed at no number).
        CGRect sb = stand->layer()->bounds();
        // Lines the original's bounds origin up with the snapshot's. An original scrolled to y 120
        // and a snapshot at 0 give a dy of -120.
        const CGFloat dx = b.origin.x - sb.origin.x, dy = b.origin.y - sb.origin.y;
        if (std::isfinite(dx) && std::isfinite(dy)) {
            cairo_save(cr);
            cairo_translate(cr, dx, dy);
            // Calls renderContent rather than renderLayer, so the original's own position,
            // transform, opacity and hidden state play no part in the snapshot. The surrounding
            // save and restore drop a clip it may set.
            renderContent(cr, stand->layer(), scale, depth + 1);
            cairo_restore(cr);
        }
    }
    // A layer whose delegate is a view does not get this call; its custom drawing comes through
    // drawRect: below.
    if (!runtime::cast<UIView>(owner)) {
        CGContext context{cr, scale, nullptr, nullptr};
        cairo_save(cr);
        UIGraphicsPushContext(&context);
        layer->drawInContext(&context);
        UIGraphicsPopContext();
        cairo_restore(cr);
    }
    // The message is sent only for an overridden drawRect:. The save and restore keep whatever
    // transform, clip or colour it sets from reaching the sublayers.
    if (owner && overridesDrawRect(*owner)) {
        CGContext context{cr, scale, nullptr, nullptr};
        cairo_save(cr);
        UIGraphicsPushContext(&context);
        send<void(CGRect)>(owner, "drawRect:"_sel, b);
        UIGraphicsPopContext();
        cairo_restore(cr);
    }
    // Sublayers come after the layer's own drawing and so lie on top of it. The growing depth
    // feeds the limit in renderLayer.
    for (auto &sub : layer->sublayerList()) renderLayer(cr, sub, scale, depth + 1);
    if (layer->borderWidth() > 0 && layer->borderColor()) {
        cairo_new_path(cr);
        CGFloat w = layer->borderWidth();
        // A stroke straddles its path, so the path is moved in by half the width to keep the
        // border inside the bounds. A width of 4 insets by 2 and turns a corner radius of 10 into
        // 8, never below 0.
        roundedRect(cr, CGRectInset(b, w / 2, w / 2), std::max(0.0f, layer->cornerRadius() - w / 2));
        setColor(cr, *layer->borderColor());
        cairo_set_line_width(cr, w);
        cairo_stroke(cr);
    }
}

// Draws the shadow from the shadow path if there is one, else from the rounded bounds, not from
// the layer's actual pixels. Without a shadow colour it is black.
void renderShadow(cairo_t *cr, const std::shared_ptr<CALayer> &layer) {
    auto color = layer->shadowColor() ? layer->shadowColor() : UIColor::blackColor();
    float opacity = layer->shadowOpacity();
    if (opacity <= 0) return;
    CGSize off = layer->shadowOffset();
    // Translating by a value that is no finite number would put the context into an error state,
    // after which cairo ignores all further drawing.
    if (!std::isfinite(off.width) || !std::isfinite(off.height)) return;
    cairo_save(cr);
    cairo_translate(cr, off.width, off.height);
    cairo_new_path(cr);
    if (layer->shadowPath()) layer->shadowPath()->appendTo(cr);
    else roundedRect(cr, layer->bounds(), layer->cornerRadius());
    // The blur as a few widening strokes of falling strength.
    CGFloat radius = layer->shadowRadius();
    const int passes = 3;
    // A radius of 6 gives strokes 12, 8 and 4 wide, each at a quarter of the opacity. They overlap
    // near the edge, so the shadow fades outwards; a radius of 0 leaves only the fill.
    for (int i = passes; i >= 1 && radius > 0; --i) {
        setColor(cr, *color, opacity / (passes + 1));
        cairo_set_line_width(cr, radius * 2 * i / passes);
        // Keeps the path, which the next stroke and the final fill use again.
        cairo_stroke_preserve(cr);
    }
    setColor(cr, *color, opacity);
    cairo_fill(cr);
    cairo_restore(cr);
}

// 3 × 3 matrices for column vectors (x, y, 1).
struct Mat3 {
    // Starts as the identity, so code that builds a matrix sets only the entries that differ.
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};
// The product applies b first and then a, so chains of calls read from right to left.
Mat3 mul(const Mat3 &a, const Mat3 &b) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}
// Inverts through cofactors divided by the determinant. It returns false and leaves out untouched
// when there is no usable inverse. The two arguments must be different objects, since a is still
// read while out is being filled.
bool invert(const Mat3 &a, Mat3 &out) {
    const auto &m = a.m;
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    double inv = 1 / det;
    out.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * inv;
    out.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * inv;
    out.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
    out.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * inv;
    out.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
    out.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * inv;
    out.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * inv;
    out.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * inv;
    out.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
    return true;
}
// With column vectors the shift sits in the last column: translation(5, 0) takes (1, 2, 1) to (6,
// 2, 1).
Mat3 translation(double x, double y) {
    Mat3 t;
    t.m[0][2] = x;
    t.m[1][2] = y;
    return t;
}

// A layer with depth or perspective: its plane (z = 0) drawn flat into its
// own pixels, then warped onto the target through the projection, pixel by
// pixel from the target's side, so nothing is read outside the source.
void renderLayer3D(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale, int depth) {
    const CGRect b = layer->bounds();
    const double swPixels = std::ceil(double(b.size.width) * scale), shPixels = std::ceil(double(b.size.height) * scale);
    // Written as a negated condition so that NaN fails as well. The limit keeps the casts to int
    // in range and the source image at 64 MB or less.
    if (!(swPixels > 0 && shPixels > 0 && swPixels <= 4096 && shPixels <= 4096)) return;
    const int sw = static_cast<int>(swPixels), sh = static_cast<int>(shPixels);
    const CATransform3D t = layer->transform();
    const CGPoint a = layer->anchorPoint(), p = layer->position();
    // CATransform3D works on row vectors, so its entries are transposed here. Row and column 3
    // drop out, because the plane has z = 0 and the resulting z is not needed. Perspective in m34
    // therefore shows only once it has been multiplied with a rotation or a shift in z, which
    // carries it into m14, m24 or m44.
    Mat3 proj;  // the transform on the plane, as column vectors
    proj.m[0][0] = t.m11, proj.m[0][1] = t.m21, proj.m[0][2] = t.m41;
    proj.m[1][0] = t.m12, proj.m[1][1] = t.m22, proj.m[1][2] = t.m42;
    proj.m[2][0] = t.m14, proj.m[2][1] = t.m24, proj.m[2][2] = t.m44;
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    Mat3 device;
    device.m[0][0] = ctm.xx, device.m[0][1] = ctm.xy, device.m[0][2] = ctm.x0;
    device.m[1][0] = ctm.yx, device.m[1][1] = ctm.yy, device.m[1][2] = ctm.y0;
    // Source pixels → layer bounds → around the anchor → projected → superlayer → device.
    Mat3 fromSource = mul(translation(b.origin.x, b.origin.y), Mat3{{{1 / scale, 0, 0}, {0, 1 / scale, 0}, {0, 0, 1}}});
    // Read from the innermost call outwards. For a layer of 100 × 50 at position (80, 60),
    // anchored at its centre and with an identity transform, source pixel (0, 0) goes to (-50,
    // -25) around the anchor and then to (30, 35) in the superlayer.
    Mat3 h = mul(device, mul(translation(p.x, p.y),
                             mul(proj, mul(translation(-(b.origin.x + a.x * b.size.width), -(b.origin.y + a.y * b.size.height)),
                                           fromSource))));
    Mat3 inverse;
    // A layer seen exactly edge on has no inverse and covers no pixels.
    if (!invert(h, inverse)) return;
    // Where the corners land; a corner at or behind the eye draws nothing.
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (double cx : {0.0, double(sw)})
        for (double cy : {0.0, double(sh)}) {
            // w is the perspective divisor. With all four corners in front of the eye, the whole
            // layer lies within the box around their projected positions.
            double w = h.m[2][0] * cx + h.m[2][1] * cy + h.m[2][2];
            if (!(w > 1e-6)) return;
            double X = (h.m[0][0] * cx + h.m[0][1] * cy + h.m[0][2]) / w;
            double Y = (h.m[1][0] * cx + h.m[1][1] * cy + h.m[1][2]) / w;
            if (!std::isfinite(X) || !std::isfinite(Y)) return;
            x0 = std::min(x0, X), y0 = std::min(y0, Y), x1 = std::max(x1, X), y1 = std::max(y1, Y);
        }
    // A corner close to the eye lands far off any target: what is kept of
    // it is within what pixel numbers hold (the target cuts it anyway).
    constexpr double kFarthest = 1 << 30;
    x0 = std::clamp(x0, -kFarthest, kFarthest), x1 = std::clamp(x1, -kFarthest, kFarthest);
    y0 = std::clamp(y0, -kFarthest, kFarthest), y1 = std::clamp(y1, -kFarthest, kFarthest);
    cairo_surface_t *target = cairo_get_group_target(cr);
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(target, &ox, &oy);
    // Only an image surface can report its size; for other targets these limits bound the warped
    // image.
    int limitW = 4096, limitH = 4096;
    if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE) {
        limitW = cairo_image_surface_get_width(target);
        limitH = cairo_image_surface_get_height(target);
    }
    // The target's pixels in device terms run from -ox to limitW - ox. A group 200 wide with an
    // offset of -30 covers 30 to 230, and the box is cut to that.
    const int dx0 = std::max(static_cast<int>(std::floor(x0)), static_cast<int>(-ox));
    const int dy0 = std::max(static_cast<int>(std::floor(y0)), static_cast<int>(-oy));
    const int dx1 = std::min(static_cast<int>(std::ceil(x1)), static_cast<int>(limitW - ox));
    const int dy1 = std::min(static_cast<int>(std::ceil(y1)), static_cast<int>(limitH - oy));
    if (dx1 <= dx0 || dy1 <= dy0) return;

    cairo_surface_t *source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
    cairo_t *sc = cairo_create(source);
    cairo_scale(sc, scale, scale);
    cairo_translate(sc, -b.origin.x, -b.origin.y);
    // Calls renderContent, not renderLayer, which would see the 3D transform again and come
    // straight back here.
    renderContent(sc, layer, scale, depth);
    cairo_destroy(sc);
    // Needed before the source's memory is read directly below.
    cairo_surface_flush(source);

    const int dw = dx1 - dx0, dh = dy1 - dy0;
    // A new image surface starts fully transparent, so pixels skipped in the loop let the target
    // show through.
    cairo_surface_t *warped = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, dh);
    const uint8_t *src = cairo_image_surface_get_data(source);
    const int sstride = cairo_image_surface_get_stride(source);
    uint8_t *dst = cairo_image_surface_get_data(warped);
    const int dstride = cairo_image_surface_get_stride(warped);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            // Samples at the pixel's centre, in device coordinates.
            double X = dx0 + x + 0.5, Y = dy0 + y + 0.5;
            double w = inverse.m[2][0] * X + inverse.m[2][1] * Y + inverse.m[2][2];
            if (w == 0) continue;
            double u = (inverse.m[0][0] * X + inverse.m[0][1] * Y + inverse.m[0][2]) / w;
            double v = (inverse.m[1][0] * X + inverse.m[1][1] * Y + inverse.m[1][2]) / w;
            // Also fails for NaN. Past this check u and v, cut to whole numbers, are valid indices
            // into the source.
            if (!(u >= 0 && v >= 0 && u < sw && v < sh)) continue;
            uint32_t pixel;
            std::memcpy(&pixel, src + static_cast<size_t>(v) * sstride + static_cast<size_t>(u) * 4, 4);
            std::memcpy(dst + static_cast<size_t>(y) * dstride + static_cast<size_t>(x) * 4, &pixel, 4);
        }
    cairo_surface_mark_dirty(warped);
    cairo_surface_destroy(source);
    cairo_save(cr);
    // The warped image is already in device pixels, with the context's matrix worked into h, so
    // that matrix must not apply a second time.
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, warped, dx0, dy0);
    cairo_paint_with_alpha(cr, layer->opacity());
    cairo_restore(cr);
    cairo_surface_destroy(warped);
}

// Entry point for each layer: skips what cannot be seen, then applies the transform, shadow,
// content, mask and opacity. The depth limit ends the recursion for a tree nested too deeply.
void renderLayer(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale, int depth) {
    if (!layer || layer->isHidden() || layer->opacity() <= 0.001f || depth > 256) return;
    if (layer->hasTransform3D()) return renderLayer3D(cr, layer, scale, depth);
    CGAffineTransform t = layer->transformToSuperlayer();
    // A layer collapsed to a line or a point, or placed where no number is,
    // shows nothing; drawing it would leave the context refusing all else.
    const double det = double(t.a) * double(t.d) - double(t.b) * double(t.c);
    if (!(std::isfinite(det) && det != 0 && std::isfinite(t.tx) && std::isfinite(t.ty))) return;
    cairo_save(cr);
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr, &m);
    // Comes before renderContent sets its clip, which would otherwise cut off the part of the
    // shadow outside the bounds.
    renderShadow(cr, layer);
    // With opacity below 1 or a mask, the content is first drawn as one picture. Fading each piece
    // by itself would let overlapping sublayers show through one another.
    bool group = layer->opacity() < 1 || layer->mask();
    if (group) cairo_push_group(cr);
    renderContent(cr, layer, scale, depth);
    if (group) {
        cairo_pattern_t *content = cairo_pop_group(cr);
        if (auto mask = layer->mask()) {
            cairo_push_group(cr);
            // The mask goes through the same path as any layer, placed in this layer's
            // coordinates. Only the alpha of the result counts.
            renderLayer(cr, mask, scale, depth + 1);
            cairo_pattern_t *maskPattern = cairo_pop_group(cr);
            // The masked content is collected in a further group, so the opacity below is applied
            // once to the finished picture.
            cairo_push_group(cr);
            cairo_set_source(cr, content);
            cairo_mask(cr, maskPattern);
            cairo_pattern_destroy(maskPattern);
            cairo_pattern_destroy(content);
            content = cairo_pop_group(cr);
        }
        cairo_set_source(cr, content);
        cairo_paint_with_alpha(cr, layer->opacity());
        cairo_pattern_destroy(content);
    }
    cairo_restore(cr);
}

}  // namespace

// Does not scale cr; the caller sets it up so that one unit is one point. The scale is handed to
// the drawing contexts and sizes the images of 3D layers.
void renderLayerTree(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale) { renderLayer(cr, layer, scale, 0); }

// The caller owns the returned surface and must release it with cairo_surface_destroy.
cairo_surface_t *renderScreen(CGFloat scale) {
    if (scale <= 0) scale = kScreenScale;
    CGSize s = currentScreenSize().points;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(s.width * scale)),
                                                          static_cast<int>(std::lround(s.height * scale)));
    cairo_t *cr = cairo_create(surface);
    // Paints opaque black first, since the new image is transparent where no window draws.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    // Windows later in the list cover earlier ones.
    for (auto &w : UIWindow::allWindows())
        if (!w->isHidden()) renderLayer(cr, w->layer(), scale, 0);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

std::vector<uint8_t> renderScreenPNG(CGFloat scale) {
    cairo_surface_t *surface = renderScreen(scale);
    std::vector<uint8_t> bytes;
    cairo_surface_write_to_png_stream(
        surface,
        [](void *closure, const unsigned char *data, unsigned int length) {
            // Cairo hands over the PNG in pieces, and each is appended in turn.
            auto *out = static_cast<std::vector<uint8_t> *>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

namespace {

// The file whole under its name, or not there at all: screens are read as
// they come, by other processes too, and a reader must never find one half
// written. Not synced: a picture of the screen is worth nothing after a crash.
bool writeWhole(const std::string &path, std::string_view bytes) {
    std::string temporary;
    // The temporary is made next to the target, so the rename stays within one file system and
    // replaces the old file in a single step.
    const int fd = createSiblingTemporary(path, &temporary);
    if (fd < 0) return false;
    // Sets the mode explicitly, so other users can read the file whatever mode the temporary was
    // created with.
    const bool written = ::fchmod(fd, 0644) == 0 && paths::writeAll(fd, bytes);
    // close comes first in the condition, so the descriptor is closed even if writing failed. The
    // rename happens only after every byte was written and the close succeeded.
    if (::close(fd) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

// Encodes the whole picture in memory first; if that fails, no file is touched.
bool writeScreenPNG(const std::string &path, CGFloat scale) {
    cairo_surface_t *surface = renderScreen(scale);
    std::string bytes;
    const bool encoded = cairo_surface_write_to_png_stream(
                             surface,
                             [](void *closure, const unsigned char *data, unsigned int length) {
                                 static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
                                 return CAIRO_STATUS_SUCCESS;
                             },
                             &bytes) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return encoded && writeWhole(path, bytes);
}

// ---- settled screens ----

namespace {

struct ScreenWriter {
    // Empty means the writer is off.
    std::string dir;
    // The dump of the last screen whose picture and text both reached the disk.
    std::string lastDump;
    // Paths of the pictures in the order written; its size also gives the next file number.
    std::vector<std::string> written;
    // True while a later check waits on the main queue, so that no second one is added.
    bool checkQueued = false;
};
// Created on first use and never destroyed, so it stays usable while other static objects are torn
// down at exit.
ScreenWriter &writer() {
    static auto *w = new ScreenWriter;
    return *w;
}

}  // namespace

void setScreenPNGDirectory(std::string dir) {
    // Starts over with no last dump and an empty list, so numbering begins at 001 again and files
    // of the same name in the directory are replaced.
    writer() = ScreenWriter{};
    writer().dir = std::move(dir);
    if (!writer().dir.empty()) paths::makeDirectories(writer().dir);
}

std::vector<std::string> writtenScreenPNGs() { return writer().written; }

void checkSettledScreen() {
    ScreenWriter &w = writer();
    if (w.dir.empty()) return;
    // A paused layer's animations hold the screen still, not back.
    if (movingAnimationCount() > 0) {
        // Looked at again once the clock has moved on.
        if (!w.checkQueued) {
            // However many layout passes happen during an animation, one pending check is enough.
            w.checkQueued = true;
            dispatch::Queue::main()->after(std::chrono::milliseconds(50), [] {
                // Cleared before checking again, so that the check can queue the next one while
                // something still moves.
                writer().checkQueued = false;
                checkSettledScreen();
            });
        }
        return;
    }
    flushSettledScreen();
}

void flushSettledScreen() {
    ScreenWriter &w = writer();
    if (w.dir.empty()) return;
    std::string dump = dumpScreen();
    // Equal dumps count as the same screen, so a change that the dump does not show produces no
    // new picture.
    if (dump == w.lastDump) return;
    // After two written screens the next is screen-003. A failed attempt adds nothing to the list,
    // so its number is used again.
    std::string base = platform::format("%s/screen-%03zu", w.dir, w.written.size() + 1);
    // A screen that could not be written is still to be written, picture
    // and dump together; the picture comes first, so a reader that finds
    // the dump finds the picture beside it.
    if (!writeScreenPNG(base + ".png")) return;
    if (!writeWhole(base + ".txt", dump)) {
        ::unlink((base + ".png").c_str());
        return;
    }
    // Recorded only now that both files exist; until then the same screen counts as new at the
    // next call.
    w.lastDump = dump;
    w.written.push_back(base + ".png");
}

}  // namespace platform::ui
