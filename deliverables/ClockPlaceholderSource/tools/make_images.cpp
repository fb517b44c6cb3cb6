// Draws the placeholder artwork into the folder given: for each stopwatch
// face and state, and for the running and paused timer, a black screen
// (the larger screen, at twice its points) with the face's mark in the
// state's colour.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int kWidth = 312, kHeight = 390;

struct Colour {
    double r, g, b;
};

bool draw(const std::string &folder, const std::string &name, int mark, Colour colour) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, 6);
    const double cx = kWidth / 2.0, cy = kHeight * 0.4;
    switch (mark) {
        case 0:  // a dial
            cairo_arc(cr, cx, cy, 110, 0, 2 * M_PI);
            cairo_stroke(cr);
            break;
        case 1:  // digits
            cairo_rectangle(cr, 40, cy - 30, kWidth - 80, 60);
            cairo_fill(cr);
            break;
        case 2:  // bars
            for (int i = 0; i < 6; ++i) cairo_rectangle(cr, 40 + i * 40, cy + 60 - i * 15, 24, 30 + i * 15);
            cairo_fill(cr);
            break;
        default:  // three dials
            for (int i = 0; i < 3; ++i) cairo_arc(cr, 62 + i * 94, cy, 40, 0, 2 * M_PI), cairo_stroke(cr);
            break;
    }
    // The buttons at the foot.
    cairo_rectangle(cr, 20, kHeight - 90, kWidth / 2.0 - 30, 70);
    cairo_rectangle(cr, kWidth / 2.0 + 10, kHeight - 90, kWidth / 2.0 - 30, 70);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string path = folder + "/" + name + "@2x.png";
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    const char *faces[] = {"AnalogDefault", "DigitalDefault", "GraphDefault", "HybridDefault"};
    struct State {
        const char *suffix;
        Colour colour;
    } states[] = {{"-running", {0.2, 0.85, 0.3}}, {"-paused", {1, 0.6, 0}}, {"-stopped", {0.6, 0.6, 0.6}}};
    bool ok = true;
    for (int f = 0; f < 4; ++f)
        for (const State &s : states) ok = draw(folder, std::string(faces[f]) + s.suffix, f, s.colour) && ok;
    ok = draw(folder, "TikoTimerRunningDefault", 0, {1, 0.6, 0}) && ok;
    ok = draw(folder, "TikoTimerPausedDefault", 0, {0.6, 0.6, 0.6}) && ok;
    return ok ? 0 : 1;
}
