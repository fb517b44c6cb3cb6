// NoticeEventsPlugin's provider with a recording event agent: posts on the
// telephony centre fire the tokens whose descriptors name them.

#include "system/events/noticeevents/notification_matching.h"

#include <gtest/gtest.h>

#include "platform/launch/tests/recording_event_agent.h"
#include "platform/telephony/notification_center.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::launch;
using platform::launch::testing::RecordingEventAgent;
using corvel::testing::waitUntil;

TEST(NoticeEventsPlugin, PostsFireTheTokensThatNameThemAndRemovedOnesFireNoMore) {
    RecordingEventAgent agent(sys::kTelephonyMatchingStream, "com.ovrin.test.noticeevents");
    agent.install();
    sys::init_notification_matching();
    ASSERT_TRUE(agent.context);

    auto add = [&](uint64_t token, Value::Dictionary d) {
        Value descriptor(std::move(d));
        agent.queue->sync([&] { sys::notification_matching_callback(kEventProviderActionAdd, token, &descriptor, agent.context); });
    };
    add(1, {{"Name", Value("com.ovrin.test.call-changed")}});
    add(2, {{"Name", Value("com.ovrin.test.call-changed")}, {"Object", Value("call")}});
    add(3, {{"Object", Value("nothing named")}});
    add(4, {{"Name", Value(7)}});
    add(5, {{"Name", Value("com.ovrin.test.other")}});

    auto &center = telephony::NotificationCenter::defaultCenter();
    center.post("com.ovrin.test.call-changed");
    ASSERT_TRUE(waitUntil([&] { return agent.of(1).size() == 1; }));
    EXPECT_EQ(agent.of(1)[0], Value(Value::Dictionary{{"Name", Value("com.ovrin.test.call-changed")}}));
    agent.queue->sync([&] { sys::notification_matching_callback(kEventProviderActionRemove, 1, nullptr, agent.context); });
    center.post("com.ovrin.test.call-changed");
    center.post("com.ovrin.test.other");
    ASSERT_TRUE(waitUntil([&] { return agent.of(5).size() == 1; }));
    EXPECT_EQ(agent.of(1).size(), 1u) << "removed";
    EXPECT_TRUE(agent.of(2).empty()) << "the centre's objects are never that string";
    EXPECT_TRUE(agent.of(3).empty());
    EXPECT_TRUE(agent.of(4).empty());
    agent.queue->sync([&] {
        for (uint64_t t : {2, 3, 4, 5, 99}) sys::notification_matching_callback(kEventProviderActionRemove, t, nullptr, agent.context);
    });
    RecordingEventAgent::uninstall();
}

}  // namespace
