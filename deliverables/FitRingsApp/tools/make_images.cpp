// Draws the app's images into its resources folder at build time: the
// static rings of keynote mode, the rings' arrow glyphs (templates, white)
// and the action menus' icons. Each is the @2x file of its name.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool write(const std::string &folder, const std::string &name, int width, int height,
           const std::function<void(cairo_t *)> &draw) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(s);
    cairo_scale(cr, 2, 2);
    draw(cr);
    cairo_destroy(cr);
    std::string path = folder + "/" + name + "@2x.png";
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "fitrings_make_images: cannot write %s\n", path.c_str());
    return ok;
}

void ring(cairo_t *cr, double cx, double cy, double r, double width, double fraction, double red, double green, double blue) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgba(cr, red, green, blue, 0.25);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, red, green, blue);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, -kPi / 2, -kPi / 2 + 2 * kPi * fraction);
    cairo_stroke(cr);
}

void arrow(cairo_t *cr, double angle, bool twice) {
    cairo_translate(cr, 6.25, 6.25);
    cairo_rotate(cr, angle);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (twice) {
        for (double x : {-2.5, 1.5}) {
            cairo_move_to(cr, x - 1.5, -3);
            cairo_line_to(cr, x + 1.5, 0);
            cairo_line_to(cr, x - 1.5, 3);
        }
    } else {
        cairo_move_to(cr, -3.5, 0);
        cairo_line_to(cr, 3.5, 0);
        cairo_move_to(cr, 0.5, -3);
        cairo_line_to(cr, 3.5, 0);
        cairo_line_to(cr, 0.5, 3);
    }
    cairo_stroke(cr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fitrings_make_images <resources folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    ok &= write(folder, "activity_static_rings", 312, 352, [](cairo_t *cr) {
        ring(cr, 78, 88, 64.5, 17, 0.75, 0.98, 0.07, 0.31);
        ring(cr, 78, 88, 46, 17, 0.6, 0.65, 1.0, 0.0);
        ring(cr, 78, 88, 27.5, 17, 0.5, 0.1, 0.92, 0.98);
    });
    ok &= write(folder, "arrow_move_sm", 25, 25, [](cairo_t *cr) { arrow(cr, 0, false); });
    ok &= write(folder, "arrow_exercise_sm", 25, 25, [](cairo_t *cr) { arrow(cr, 0, true); });
    ok &= write(folder, "arrow_stand_sm", 25, 25, [](cairo_t *cr) { arrow(cr, -kPi / 2, false); });
    // The Move-goal editor's minus and plus, white on clear.
    for (bool plus : {false, true})
        ok &= write(folder, plus ? "Plus-Glyph" : "Minus-Glyph", 52, 52, [plus](cairo_t *cr) {
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_set_line_width(cr, 2);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_move_to(cr, 7, 13);
            cairo_line_to(cr, 19, 13);
            if (plus) {
                cairo_move_to(cr, 13, 7);
                cairo_line_to(cr, 13, 19);
            }
            cairo_stroke(cr);
        });
    ok &= write(folder, "calendar", 64, 64, [](cairo_t *cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2);
        cairo_rectangle(cr, 6, 8, 20, 18);
        cairo_stroke(cr);
        cairo_move_to(cr, 6, 13);
        cairo_line_to(cr, 26, 13);
        cairo_stroke(cr);
        for (int i = 0; i < 3; ++i) cairo_rectangle(cr, 9 + i * 6, 17, 3, 3);
        cairo_fill(cr);
    });
    ok &= write(folder, "goal", 64, 64, [](cairo_t *cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2);
        for (double r : {12.0, 7.0}) {
            cairo_new_path(cr);
            cairo_arc(cr, 16, 16, r, 0, 2 * kPi);
            cairo_stroke(cr);
        }
        cairo_arc(cr, 16, 16, 2.5, 0, 2 * kPi);
        cairo_fill(cr);
    });
    // The friends page's sort item: a list of three rows.
    ok &= write(folder, "list", 64, 64, [](cairo_t *cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (int i = 0; i < 3; ++i) {
            const double y = 10 + i * 6;
            cairo_new_path(cr);
            cairo_arc(cr, 8, y, 1.5, 0, 2 * kPi);
            cairo_fill(cr);
            cairo_move_to(cr, 13, y);
            cairo_line_to(cr, 25, y);
            cairo_stroke(cr);
        }
    });
    return ok ? 0 : 1;
}
