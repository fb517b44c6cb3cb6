#pragma once
// Looking at a screen: a stable text dump for golden files, and a PNG
// rendered with cairo at the screen's scale.
//
// The dump lists the status bar's network activity indicator while it
// shows, the visible windows by level (lowest first), then every
// view depth first, one line each: class, frame, and what is set of hidden,
// alpha, background, text (with font and colour), image name, scroll
// offset; then an "ax" line with the accessibility label, value and traits
// of each element. Children of hidden views are left out.

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/wrist.h"

namespace platform::ui {

std::string dumpScreen();
std::string dumpView(const std::shared_ptr<UIView> &view);

// The screen as pixels (ARGB, premultiplied), scale 0: the screen's.
cairo_surface_t *renderScreen(CGFloat scale = 0);
std::vector<uint8_t> renderScreenPNG(CGFloat scale = 0);
bool writeScreenPNG(const std::string &path, CGFloat scale = 0);
// Draws one layer tree into cr (in points).
void renderLayerTree(cairo_t *cr, const std::shared_ptr<CALayer> &layer, CGFloat scale);

// The settled-screen writer (CORVEL_UI_SCREEN_PNG_DIR, or set here): after
// a layout pass with no animation running, a screen whose dump differs
// from the last written one is written as screen-NNN.png, its dump beside
// it as screen-NNN.txt.
void setScreenPNGDirectory(std::string dir);
std::vector<std::string> writtenScreenPNGs();
void checkSettledScreen();
// Writes the screen now, animations running or not (they already show
// their final values), unless it is the one last written.
void flushSettledScreen();

}  // namespace platform::ui
