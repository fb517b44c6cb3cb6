#pragma once
// Takes the crown and side-button events the setup app wants away from the
// system shell's usual actions and posts each one as an in-process
// notification on the main queue (with its line in the setup log).

#include <array>
#include <memory>
#include <mutex>

#include "platform/shell/shell.h"

namespace companion {

inline constexpr const char *KWCrownButtonTappedEventNotification = "KWCrownButtonTappedEventNotification";
inline constexpr const char *KWCrownButtonDoubleTappedEventNotification = "KWCrownButtonDoubleTappedEventNotification";
inline constexpr const char *KWCrownButtonHeldEventNotification = "KWCrownButtonHeldEventNotification";
inline constexpr const char *KWSideButtonTappedEventNotification = "KWSideButtonTappedEventNotification";
inline constexpr const char *KWSideButtonButtonDoubleTappedEventNotification = "KWSideButtonButtonDoubleTappedEventNotification";

// Event types, a bit each.
enum KWButtonEventType : uint64_t {
    KWButtonEventCrownTapped = 1,
    KWButtonEventCrownDoubleTapped = 2,
    KWButtonEventCrownHeld = 4,
    KWButtonEventSideTapped = 8,
    KWButtonEventSideDoubleTapped = 16,
    KWButtonEventSideHeld = 32,
};

class KWButtonEventOverrideController {
  public:
    static KWButtonEventOverrideController &sharedController();
    // Over the given service (tests); the shared one uses the shell's.
    explicit KWButtonEventOverrideController(std::shared_ptr<platform::shell::WHLSButtonEventService> service);

    // Per type whose bit is set: listens unless it already does. Main thread.
    void beginOverridingEventTypes(uint64_t mask);
    // Per type whose bit is set: stops listening if it does. Main thread.
    void stopOverridingEventTypes(uint64_t mask);

    platform::ui::Id overrideCrownTappedToken() const { return tokens_[0]; }
    platform::ui::Id overrideCrownDoubleTappedToken() const { return tokens_[1]; }
    platform::ui::Id overrideCrownHeldToken() const { return tokens_[2]; }
    platform::ui::Id overrideSideButtonTappedToken() const { return tokens_[3]; }
    platform::ui::Id overrideSideButtonDoubleTappedToken() const { return tokens_[4]; }
    platform::ui::Id overrideSideButtonHeldToken() const { return tokens_[5]; }

  private:
    std::shared_ptr<platform::shell::WHLSButtonEventService> service_;
    std::array<platform::ui::Id, 6> tokens_;
};

}  // namespace companion
