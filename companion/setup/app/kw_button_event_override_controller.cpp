#include "companion/setup/app/kw_button_event_override_controller.h"

#include "companion/setup/app/setup_log.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace companion {

namespace {

struct Row {
    uint64_t bit;
    uint32_t button, code;
    const char *notification, *line;
};

constexpr Row kRows[6] = {
    {1, platform::shell::kButtonCrown, platform::shell::kEventPress, KWCrownButtonTappedEventNotification, "User Tapped Crown Button"},
    {2, platform::shell::kButtonCrown, platform::shell::kEventDoublePress, KWCrownButtonDoubleTappedEventNotification,
     "User Double-Tapped Crown Button"},
    {4, platform::shell::kButtonCrown, platform::shell::kEventHold, KWCrownButtonHeldEventNotification, "User Held Crown Button"},
    {8, platform::shell::kButtonSide, platform::shell::kEventPress, KWSideButtonTappedEventNotification, "User Tapped Pill Button"},
    {16, platform::shell::kButtonSide, platform::shell::kEventDoublePress, KWSideButtonButtonDoubleTappedEventNotification,
     "User Double-Tapped Pill Button"},
    {32, platform::shell::kButtonSide, platform::shell::kEventSideHold, "KWSideButtonButtonHeldEventNotification",
     "User Held Pill Button"},
};

}  // namespace

KWButtonEventOverrideController &KWButtonEventOverrideController::sharedController() {
    static KWButtonEventOverrideController shared(platform::shell::WHLSButtonEventService::sharedInstance());
    return shared;
}

KWButtonEventOverrideController::KWButtonEventOverrideController(std::shared_ptr<platform::shell::WHLSButtonEventService> service)
    : service_(std::move(service)) {}

void KWButtonEventOverrideController::beginOverridingEventTypes(uint64_t mask) {
    for (size_t i = 0; i < 6; ++i) {
        const Row &row = kRows[i];
        if (!(mask & row.bit) || tokens_[i] || !service_) continue;
        // A start that gives no token leaves the type released; a later begin tries again.
        tokens_[i] = service_->beginListeningForButtonEventCodeHandler(row.button, row.code, [i] {
            platform::dispatch::Queue::main()->async([i] {
                KWSetupLog("%s", kRows[i].line);
                platform::notify::Center::defaultCenter().post(kRows[i].notification);
            });
        });
    }
}

void KWButtonEventOverrideController::stopOverridingEventTypes(uint64_t mask) {
    for (size_t i = 0; i < 6; ++i) {
        if (!(mask & kRows[i].bit) || !tokens_[i]) continue;
        service_->endListeningWithToken(tokens_[i]);
        tokens_[i].reset();
    }
}

}  // namespace companion
