#include "companion/setup/app/kw_button_event_override_controller.h"

#include <gtest/gtest.h>

#include "companion/setup/tests/setup_test_support.h"
#include "platform/log/log.h"

namespace companion {
namespace {

using namespace platform;

class ButtonOverride : public ::testing::Test {
  protected:
    void SetUp() override { shell::WHLSButtonEventService::sharedInstance()->_reset(); }
    void TearDown() override { shell::WHLSButtonEventService::sharedInstance()->_reset(); }
    std::shared_ptr<shell::WHLSButtonEventService> service = shell::WHLSButtonEventService::sharedInstance();
    KWButtonEventOverrideController buttons{service};
};

TEST_F(ButtonOverride, EachTypeListensOnceAndStopsOnce) {
    buttons.beginOverridingEventTypes(31);
    buttons.beginOverridingEventTypes(31);
    EXPECT_EQ(service->listenerCount(), 5u);
    EXPECT_FALSE(buttons.overrideSideButtonHeldToken());
    buttons.beginOverridingEventTypes(32);
    EXPECT_TRUE(buttons.overrideSideButtonHeldToken());
    buttons.stopOverridingEventTypes(32);
    buttons.stopOverridingEventTypes(32);
    EXPECT_FALSE(buttons.overrideSideButtonHeldToken());
    EXPECT_EQ(service->listenerCount(), 5u);
    buttons.beginOverridingEventTypes(64 | 128 | (uint64_t(1) << 40));
    EXPECT_EQ(service->listenerCount(), 5u);
    buttons.stopOverridingEventTypes(~uint64_t(0));
    EXPECT_EQ(service->listenerCount(), 0u);
}

TEST_F(ButtonOverride, EventsBecomeNotificationsOnTheMainQueueInsteadOfTheShellsAction) {
    log::MemorySink sink;
    testing::NotificationRecorder notes({KWCrownButtonDoubleTappedEventNotification, KWCrownButtonHeldEventNotification,
                                         "KWSideButtonButtonHeldEventNotification"});
    buttons.beginOverridingEventTypes(31);
    EXPECT_EQ(service->_press(shell::kButtonCrown, shell::kEventDoublePress), "listener");
    EXPECT_EQ(service->_press(shell::kButtonCrown, shell::kEventHold), "listener");
    EXPECT_EQ(service->_press(shell::kButtonSide, shell::kEventSideHold), "shell");  // 32 is not in 31
    ASSERT_TRUE(testing::pumpMainUntil([&] { return notes.seen().size() == 2; }));
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{KWCrownButtonDoubleTappedEventNotification,
                                                      KWCrownButtonHeldEventNotification}));
    EXPECT_TRUE(sink.contains("User Double-Tapped Crown Button"));
    EXPECT_TRUE(sink.contains("User Held Crown Button"));
}

}  // namespace
}  // namespace companion
