#pragma once
// The shell's screen driven from outside: corvel-shelld's "ui" request
// (app_states.h, kControlEntitlement) runs one action on the main queue, as
// the user's hand would, and answers once the screen has settled:
//   {"action": "dump"}                  → {"result", "dump": the screen's text dump,
//                                         "statusBarHidden": whether the app hides its status bar}
//   {"action": "png"}                   → {"result", "png": the screen as PNG data}
//   {"action": "button", "button", "event"} → {"result", "taker": who took it}
//   {"action": "swipe"}                 → {"result"}: a swipe down on the alert
//   {"action": "dnd"}                   → {"result"}: the do-not-disturb gesture
//   {"action": "tap", "x", "y"}         → {"result"}: a tap at the screen point
//   {"action": "tapText", "text"}       → {"result"}: a tap on the first view showing the text
//   {"action": "type", "text"}       → {"result"}: the text typed on the first responder's keyboard
//   {"action": "delete"}                → {"result"}: its delete key
//   {"action": "crown", "points"}       → {"result"}: the crown turned (input::rotateCrown)
//   {"action": "scroll", "pages"}       → {"result"}: the frontmost scroll view held at that
//                                         many of its heights down, without animation
//   {"action": "drag", "x", "y", "toX", "toY"} → {"result"}: a finger dragged between
//                                         the screen points and lifted (input::drag)
//   {"action": "advance", "seconds"}    → {"result"}: the test clock moved (at most 600 s;
//                                         refused without a test clock)
//   {"action": "dock"} / {"action": "undock"} → {"result"}: the charging stand
//   {"action": "placeholder", "bundleID", "resume"} → {"result", "image": the
//                                       name, "width", "height"}: what a launch
//                                       of the app shows first (no image when
//                                       nothing)
//   {"action": "firmPress"}             → {"result"}: a firm press; the menu of the first
//                                         responder that offers one is shown
//   {"action": "statusBarTitle"}        → {"result"}: a tap on the topmost screen's status
//                                         bar title (refused when it is not interactive)
//   {"action": "statusBarTap"}         → {"result"}: a tap on the status bar (input::tapStatusBar)
//   {"action": "dictate", "text"}       → {"result"}: the dictation screen on screen hears the text
//   {"action": "passcode", "text"}      → {"result"}: the passcode entry screen made last is given the
//                                         text, typed and confirmed (in the shell, its own
//                                         entry when no app's is made; result: the key
//                                         store took it)
//   {"action": "back"}                  → {"result"}: the status bar's back button
//   {"action": "barItem", "side"}       → {"result"}: the topmost screen's "left" or "right"
//                                         bar button item pressed (false when it has none
//                                         or it is disabled)
//   {"action": "url", "url"}            → {"result": the app's answer}: the URL opened as from another app
//   {"action": "snapshot", "reason"}    → {"result", "dump": the screen as the app had it when it
//                                         said it was ready}: the system's snapshot request

#include <functional>
#include <memory>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

// On the main queue; done is called once, on the main queue.
void performUIControl(const Value &request, const std::function<void(Value reply)> &done);

// An app's own screen and buttons driven the same way from outside: the
// named service answers each request of a peer holding kControlEntitlement
// as performUIControl does. Served while the returned object lives.
// serveUIControlFromEnvironment serves the service CORVEL_UI_CONTROL_SERVICE
// names, when it is set (tests); null otherwise.
std::shared_ptr<void> serveUIControl(const std::string &serviceName, Error *error = nullptr);
std::shared_ptr<void> serveUIControlFromEnvironment();
// Asks an app's control service (kControlEntitlement).
Value appUIControl(const std::string &serviceName, const Value &request, Error *error = nullptr);

}  // namespace platform::shell
