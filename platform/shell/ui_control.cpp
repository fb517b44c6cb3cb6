/*
 * Turns one dictionary request into one action on the running screen and one dictionary answer,
 * and offers that to other processes over an IPC service. The service side turns away peers
 * without the entitlement and moves each message to the main queue, where the action is chosen by
 * its string. Most actions run at once and leave a success flag; the answer then goes out from a
 * second main-queue block, after a layout pass. The snapshot action answers from the app's own
 * callback instead. The client side sends one request and waits for its answer.
 */
#include "platform/shell/ui_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"
#include "platform/shell/placeholder.h"
#include "platform/shell/shell.h"
#include "platform/shell/system_app.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"
#include "platform/ui/passcode_entry.h"
#include "platform/ui/ui.h"

namespace platform::shell {

using namespace runtime::literals;

namespace {

// The topmost screen of the key window: the controller of its frontmost
// view (a presented screen's view lies over the root's), then what that one
// presents or pushes.
std::shared_ptr<ui::UIViewController> topScreen() {
    ui::input::settle();
    auto key = ui::UIWindow::keyWindow();
    // Without a key window this stays null and the walk below takes no step.
    Id vc = key ? key->rootViewController() : nullptr;
    if (key)
        for (auto it = key->subviewList().rbegin(); it != key->subviewList().rend(); ++it)
            if (Id owner = (*it)->_viewDelegate()) {
                vc = owner;
                break;
            }
    // A presented controller is followed before a pushed one. If the root presents a navigation
    // controller whose top is T, the walk goes root, navigation controller, T, and stops there.
    // The limit of 16 steps ends it even if controllers lead back to one another.
    for (int i = 0; vc && i < 16; ++i) {
        Id next = runtime::send<Id>(vc, "presentedViewController"_sel);
        if (!next) next = runtime::send<Id>(vc, "topViewController"_sel);
        if (!next) break;
        vc = next;
    }
    return runtime::cast<ui::UIViewController>(vc);
}

}  // namespace

void performUIControl(const Value &request, const std::function<void(Value reply)> &done) {
    const Value *a = request.get("action");
    // A missing or non-string action becomes the empty string, which no branch takes, so the
    // request is answered with a false result.
    const std::string action = a && a->asString() ? *a->asString() : std::string();
    Value reply = Value::dictionary();
    // Branches that can fail overwrite this. Dock, undock, placeholder, dump and png leave it
    // true.
    bool ok = true;
    // A missing number reads as 0, so a tap without "x" is aimed at x = 0 and is not refused.
    auto number = [&](const char *key) {
        const Value *v = request.get(key);
        return v ? v->realValue(0) : 0.0;
    };
    // A point on (or well off) the screen: a number past float's range, or
    // none, is no point.
    auto point = [&](const char *xKey, const char *yKey, ui::CGPoint *out) {
        const double x = number(xKey), y = number(yKey);
        // The finite test is needed beside the range test: every comparison with NaN is false, so
        // NaN would pass the limits. On refusal *out is left unwritten, which is why the callers
        // put the point first in their && chains.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 100000 || std::fabs(y) > 100000) return false;
        *out = {static_cast<ui::CGFloat>(x), static_cast<ui::CGFloat>(y)};
        return true;
    };
    if (action == "snapshot") {
        // The picture is taken the moment the app says it is ready, before
        // whatever it puts back afterwards.
        auto app = ui::KUICApplication::sharedKUICApplication();
        const Value *r = request.get("reason");
        if (!app) {
            reply.set("result", false);
            done(std::move(reply));
            return;
        }
        // The flag is shared because the callback may be copied, and each copy would otherwise
        // count for itself. It holds done to one call even if the app reports ready twice.
        auto answered = std::make_shared<bool>(false);
        app->_requestSnapshotWithReasonUserInfo(r ? r->intValue(0) : 0, nullptr, [reply, done, answered]() mutable {
            if (*answered) return;
            *answered = true;
            ui::runLayoutPass();
            reply.set("result", true);
            reply.set("dump", ui::dumpScreen());
            done(std::move(reply));
        });
        // Leaves before the common ending below, which would send a second answer without waiting
        // for the app.
        return;
    }
    if (action == "button") {
        const Value *b = request.get("button");
        const Value *e = request.get("event");
        // A missing value becomes -1 and so fails the same range test as a bad one. The upper
        // limit keeps the casts below exact: 4294967296 would otherwise be cut to 0 and press a
        // different button.
        const int64_t button = b ? b->intValue(-1) : -1, event = e ? e->intValue(-1) : -1;
        ok = button >= 0 && button <= 0xFFFFFFFF && event >= 0 && event <= 0xFFFFFFFF;
        // The result tells only that both numbers were in range; what became of the press is in
        // "taker".
        if (ok)
            reply.set("taker", WHLSButtonEventService::sharedInstance()->_press(static_cast<uint32_t>(button),
                                                                                static_cast<uint32_t>(event)));
    } else if (action == "swipe") {
        ok = WUISAlertHost::sharedHost()->_swipeDownActiveAlert();
    } else if (action == "dnd") {
        ok = WUISAlertHost::sharedHost()->_doNotDisturbGesture();
    } else if (action == "tap") {
        ui::CGPoint at;
        ok = point("x", "y", &at) && ui::input::tap(at);
    } else if (action == "tapText") {
        const Value *t = request.get("text");
        ok = t && t->asString() && ui::input::tapText(*t->asString());
    } else if (action == "type") {
        const Value *t = request.get("text");
        // The limit counts bytes, not characters: 600 characters of two bytes each make 1200 and
        // are refused.
        ok = t && t->asString() && t->asString()->size() <= 1024 && ui::input::typeText(*t->asString());
    } else if (action == "delete") {
        ok = ui::input::pressDelete();
    } else if (action == "crown") {
        double points = number("points");
        ok = std::isfinite(points) && std::fabs(points) <= 100000 && ui::input::rotateCrown(static_cast<ui::CGFloat>(points));
    } else if (action == "advance") {
        // Only a process on the test clock lets its time be moved from outside.
        double seconds = number("seconds");
        auto *clock = dispatch::TestClock::current();
        ok = clock && std::isfinite(seconds) && seconds >= 0 && seconds <= 600;
        // 0.025 seconds goes as two steps of 0.01 and one of about 0.005; the full 600 seconds
        // takes about 60,000 steps within this call. Zero passes the check and takes no step.
        if (ok) {
            // In small steps, so what each moment queues runs at its moment.
            for (double left = seconds; left > 0; left -= 0.01)
                clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(std::min(left, 0.01))));
        }
    } else if (action == "scroll") {
        // The frontmost shown scroll view held at a point, as a finger holds
        // it mid-drag: pages of its own height, no animation.
        double pages = number("pages");
        // Each match replaces the one before, so the last scroll view in depth-first order wins:
        // an inner one over the one around it, a later sibling over an earlier one.
        std::shared_ptr<ui::UIScrollView> front;
        // A std::function rather than auto, so that the lambda can call itself by name. A hidden
        // view ends the descent, and its whole subtree is passed over.
        std::function<void(const std::shared_ptr<ui::UIView> &)> look = [&](const std::shared_ptr<ui::UIView> &v) {
            if (!v || v->isHidden()) return;
            if (auto scroll = runtime::cast<ui::UIScrollView>(ui::Id(v))) front = scroll;
            for (auto &sub : v->subviewList()) look(sub);
        };
        for (auto &w : ui::UIWindow::allWindows())
            if (w->isKeyWindow()) look(w);
        ok = front && std::isfinite(pages) && std::fabs(pages) <= 1000;
        // The horizontal offset is kept. With bounds 200 high, 1.5 pages sets y to 300; a negative
        // count or one past the content is passed on as it is.
        if (ok) front->setContentOffset({front->contentOffset().x, static_cast<ui::CGFloat>(pages * front->bounds().size.height)});
    } else if (action == "drag") {
        ui::CGPoint from, to;
        ok = point("x", "y", &from) && point("toX", "toY", &to) && ui::input::drag(from, to);
    } else if (action == "firmPress") {
        ok = ui::input::firmPress() != nullptr;
    } else if (action == "statusBarTap") {
        ok = ui::input::tapStatusBar();
    } else if (action == "statusBarTitle") {
        auto top = topScreen();
        ok = top && top->kuic_applicationStatusBarItem()->_tapTitle();
    } else if (action == "barItem") {
        // The topmost screen's left or right bar button item, pressed.
        const Value *side = request.get("side");
        auto top = topScreen();
        // The item is null unless "side" is a string, so the comparisons below can read the string
        // without another test. A side other than "left" or "right" gives no button and a false
        // result.
        auto item = top && side && side->asString() ? top->navigationItem() : nullptr;
        auto button = !item                            ? nullptr
                      : *side->asString() == "left"  ? item->leftBarButtonItem()
                      : *side->asString() == "right" ? item->rightBarButtonItem()
                                                     : nullptr;
        ok = button && button->_press();
    } else if (action == "dictate") {
        const Value *t = request.get("text");
        auto dictation = ui::KUICDictationViewController::_visible();
        ok = t && t->asString() && dictation;
        if (ok) dictation->_enterText(*t->asString());
    } else if (action == "passcode") {
        // Typed and confirmed on the entry screen made last; the text is not logged.
        // In the shell's own process, its own entry (the paired unlock alert's).
        const Value *t = request.get("text");
        auto entry = ui::KUICPasscodeViewController::_current();
        // Looked up only when there is no app entry, so at most one of the two is set. For the
        // app's entry the result means that the text was handed over; for the shell's it is what
        // _typePasscode returned.
        auto shellEntry = entry ? nullptr : WUISPasscodeViewController::_current();
        ok = t && t->asString() && (entry || shellEntry);
        if (ok && entry) entry->_enterPasscode(*t->asString());
        if (ok && shellEntry) ok = shellEntry->_typePasscode(*t->asString());
    } else if (action == "back") {
        auto app = ui::KUICApplication::sharedKUICApplication();
        ok = app && app->_statusBarBackButtonPressed();
    } else if (action == "url") {
        const Value *u = request.get("url");
        auto app = ui::UIApplication::sharedApplication();
        auto url = u && u->asString() ? ui::QFURL::URLWithString(*u->asString()) : nullptr;
        ok = app && url && app->_openURLFromSystem(url, "");
    } else if (action == "dock" || action == "undock") {
        WHLPIDock::_setDocked(action == "dock");
    } else if (action == "placeholder") {
        const Value *b = request.get("bundleID");
        const Value *r = request.get("resume");
        const std::string bundleID = b && b->asString() ? *b->asString() : std::string();
        auto item = WUISApplicationPlaceholderHost::sharedHost()->placeholderItemForLaunch(bundleID, r && r->boolValue(false));
        // Without an image the three keys are left out and the result is still true, so a caller
        // tells the cases apart by "image".
        auto image = item && item->content() ? item->content()->image() : nullptr;
        if (image) {
            reply.set("image", image->name());
            reply.set("width", double(image->size().width));
            reply.set("height", double(image->size().height));
        }
    } else if (action != "dump" && action != "png") {
        // Dump and png are let through here because their work is done in the queued block below.
        ok = false;
    }
    reply.set("result", ok);
    // After the layout pass the action queued, so the dump shows its result.
    dispatch::Queue::main()->async([action, reply, done]() mutable {
        // The block holds its own copies of action, reply and done, as the caller's are gone by
        // the time it runs.
        ui::runLayoutPass();
        if (action == "dump") {
            reply.set("dump", ui::dumpScreen());
            auto app = ui::UIApplication::sharedApplication();
            reply.set("statusBarHidden", app && app->isStatusBarHidden());
        }
        if (action == "png") reply.set("png", Value(Bytes(ui::renderScreenPNG())));
        done(std::move(reply));
    });
}

std::shared_ptr<void> serveUIControl(const std::string &serviceName, Error *error) {
    auto listener = ipc::Listener::create(serviceName, nullptr, error);
    if (!listener) return nullptr;
    listener->setEventHandler([](const ipc::ListenerEvent &event) {
        auto peer = event.peer;
        if (!peer) return;
        // Tested before the peer gets a handler and is activated, so no request of a refused peer
        // is performed.
        if (!peer->hasEntitlement(kControlEntitlement)) {
            peer->cancel();
            return;
        }
        // The handler is kept by the connection itself; a strong pointer in it would keep the
        // connection alive for good.
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weakPeer](const Value &message) {
            if (ipc::isErrorEvent(message) || !message.isDictionary()) return;
            dispatch::Queue::main()->async([weakPeer, message] {
                performUIControl(message, [weakPeer, message](Value reply) {
                    auto c = weakPeer.lock();
                    // Made only once the action is over. If the peer has gone or the message takes
                    // no reply, the action has still been performed and only the answer is
                    // dropped.
                    Value answer = ipc::createReply(message);
                    if (!c || answer.isNull()) return;
                    // The entries are copied because the answer must be the value created from the
                    // message, which ties it to the waiting request.
                    for (const auto &[k, v] : *reply.asDictionary()) answer.set(k, v);
                    c->send(answer);
                });
            });
        });
        peer->activate();
    });
    listener->activate();
    // The deleter ignores its pointer and works through the captured listener. That capture keeps
    // the listener alive until the last copy of the returned pointer goes, which then cancels it.
    return std::shared_ptr<void>(listener.get(), [listener](void *) { listener->cancel(); });
}

std::shared_ptr<void> serveUIControlFromEnvironment() {
    const char *name = std::getenv("CORVEL_UI_CONTROL_SERVICE");
    // Unset and empty count alike as not asked for and are not logged, unlike a service that could
    // not be created.
    if (!name || !*name) return nullptr;
    Error error;
    auto served = serveUIControl(name, &error);
    if (!served) log::Handle("com.ovrin.platform.shell", "ui").error("Cannot serve %s: %@", std::string(name), error.description());
    return served;
}

Value appUIControl(const std::string &serviceName, const Value &request, Error *error) {
    // Blocks the calling thread for up to ten seconds. A null Value means that no answer came and
    // error has the reason; an action that was refused still returns a dictionary, with "result"
    // false.
    std::optional<Value> answer = ipc::askOnce(serviceName, request, std::chrono::seconds(10), error);
    if (!answer) return Value();
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kShellErrorDomain, kShellErrorUnavailable, "the app's control did not answer"));
        return Value();
    }
    return reply;
}

}  // namespace platform::shell
