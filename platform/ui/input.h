#pragma once
// Input for tests: touches through hit testing and gesture recognisers,
// drags of scroll views, the crown, and the firm press. Points are in
// screen coordinates. Hardware buttons go through the system shell
// (platform/shell).

#include <string>

#include "platform/ui/inspection.h"

namespace platform::ui::input {

// Runs the main loop through what is ready now (the layout pass included),
// without moving the clock.
void settle();

// A touch down and up at the point; false when no window takes it.
bool tap(CGPoint point);
// At the middle of the view on screen.
bool tapView(const std::shared_ptr<UIView> &view);
// The first visible view showing that text (a label, or a button's
// title), found depth first from the top window; then tapped.
bool tapText(const std::string &text);
std::shared_ptr<UIView> findViewWithText(const std::string &text);
// A finger drag from one point to another over the given seconds; the
// scroll view under it scrolls, pages and tells its delegate.
bool drag(CGPoint from, CGPoint to, double seconds = 0.2);
// Crown rotation in points; it goes to the first responder's chain: a
// running crown input sequencer, else a scroll view.
bool rotateCrown(CGFloat points);
// The firm press: the first responder that can provide an action
// controller up the chain (from the first responder, else the key
// window's top view controller) presents it.
Id firmPress();
// The keyboard of the first responder that takes key input (insertText:):
// the text typed at once, as one insertion, or the delete key; false when
// no first responder takes key input.
bool typeText(const std::string &text);
bool pressDelete();
// The active keyboard's return key: on for each new first responder until
// it switches it off.
bool returnKeyEnabled();
void setReturnKeyEnabled(bool enabled);
// A tap on the status bar: the frontmost visible scroll view with
// scrollsToTop in the key window is sent _scrollToTopIfPossible:; false
// when there is none.
bool tapStatusBar();

}  // namespace platform::ui::input
