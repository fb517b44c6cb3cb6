#include "platform/shell/ui_control.h"

#include "platform/dispatch/queue.h"
#include "platform/shell/shell.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"

namespace platform::shell {

void performUIControl(const Value &request, const std::function<void(Value reply)> &done) {
    const Value *a = request.get("action");
    const std::string action = a && a->asString() ? *a->asString() : std::string();
    Value reply = Value::dictionary();
    bool ok = true;
    auto number = [&](const char *key) {
        const Value *v = request.get(key);
        return v ? v->realValue(0) : 0.0;
    };
    if (action == "button") {
        const Value *b = request.get("button");
        const Value *e = request.get("event");
        const int64_t button = b ? b->intValue(-1) : -1, event = e ? e->intValue(-1) : -1;
        ok = button >= 0 && button <= 0xFFFFFFFF && event >= 0 && event <= 0xFFFFFFFF;
        if (ok)
            reply.set("taker", WHLSButtonEventService::sharedInstance()->_press(static_cast<uint32_t>(button),
                                                                                static_cast<uint32_t>(event)));
    } else if (action == "swipe") {
        ok = WUISAlertHost::sharedHost()->_swipeDownActiveAlert();
    } else if (action == "dnd") {
        ok = WUISAlertHost::sharedHost()->_doNotDisturbGesture();
    } else if (action == "tap") {
        ok = ui::input::tap({static_cast<ui::CGFloat>(number("x")), static_cast<ui::CGFloat>(number("y"))});
    } else if (action == "dock" || action == "undock") {
        WHLPIDock::_setDocked(action == "dock");
    } else if (action != "dump" && action != "png") {
        ok = false;
    }
    reply.set("result", ok);
    // After the layout pass the action queued, so the dump shows its result.
    dispatch::Queue::main()->async([action, reply, done]() mutable {
        ui::runLayoutPass();
        if (action == "dump") reply.set("dump", ui::dumpScreen());
        if (action == "png") reply.set("png", Value(Bytes(ui::renderScreenPNG())));
        done(std::move(reply));
    });
}

}  // namespace platform::shell
