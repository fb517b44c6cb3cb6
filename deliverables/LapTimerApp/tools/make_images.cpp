// Draws the stopwatch's dial and hand artwork into the folder given, at
// twice its points: the 60-second dial, the three small dials (minutes,
// seconds, tenths) and the two hands, drawn upright and white (the hands
// are tinted as templates).

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kScale = 2;

bool save(cairo_surface_t *s, const std::string &folder, const std::string &name) {
    std::string path = folder + "/" + name + "@2x.png";
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
    return ok;
}

// A round dial of the size (points) with ticks marks ticks per turn, every
// major-th one longer.
bool dial(const std::string &folder, const std::string &name, double size, int marks, int major) {
    int px = static_cast<int>(size * kScale);
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
    cairo_t *cr = cairo_create(s);
    cairo_scale(cr, kScale, kScale);
    const double c = size / 2, r = size / 2 - 1;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_arc(cr, c, c, r, 0, 2 * M_PI);
    cairo_fill(cr);
    for (int i = 0; i < marks; ++i) {
        double a = 2 * M_PI * i / marks, len = i % major == 0 ? r * 0.14 : r * 0.07;
        cairo_set_source_rgb(cr, i % major == 0 ? 1 : 0.55, i % major == 0 ? 1 : 0.55, i % major == 0 ? 1 : 0.55);
        cairo_set_line_width(cr, i % major == 0 ? 1.2 : 0.6);
        cairo_move_to(cr, c + std::sin(a) * r, c - std::cos(a) * r);
        cairo_line_to(cr, c + std::sin(a) * (r - len), c - std::cos(a) * (r - len));
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    return save(s, folder, name);
}

// A hand: a bar from just below the pivot (at pivot × height from the top)
// up to the top, with a round boss on the pivot.
bool hand(const std::string &folder, const std::string &name, double width, double height, double pivot) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * kScale),
                                                    static_cast<int>(height * kScale));
    cairo_t *cr = cairo_create(s);
    cairo_scale(cr, kScale, kScale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, width / 2 - 0.75, 0, 1.5, height * pivot + height * 0.1);
    cairo_fill(cr);
    cairo_arc(cr, width / 2, height * pivot, width / 2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    return save(s, folder, name);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images <folder>\n");
        return 2;
    }
    const std::string f = argv[1];
    bool ok = dial(f, "Analog_dial_60sec", 130, 240, 20);
    ok = dial(f, "Hybrid_dial_minutes", 44, 30, 5) && ok;
    ok = dial(f, "Hybrid_dial_seconds", 44, 60, 5) && ok;
    ok = dial(f, "Hybrid_dial_tenths", 44, 10, 1) && ok;
    // The large hands pivot 0.86 of the way down, reaching the dial's rim.
    ok = hand(f, "Analog_hand", 4, 74, 0.86) && ok;
    // The small hands pivot at their middle: a bar above it, a short stub below.
    ok = hand(f, "Hybrid_hand", 3, 40, 0.5) && ok;
    return ok ? 0 : 1;
}
