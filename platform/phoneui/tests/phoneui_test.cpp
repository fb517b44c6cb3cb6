/*
 * Checks the phone UI helpers, the grouping and texts of calls, and the theme's glyphs. Calls are
 * built from dictionaries by one helper and handed straight to TPHCall. Times are read from a test
 * clock that is moved by hand, and the screen variant and call support are set by the tests that
 * need them.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/phoneui/tph_call.h"
#include "platform/ui/screen_sizes.h"

namespace {

using namespace platform;
using namespace platform::phoneui;
using namespace platform::telephony;

// The identifier and status are set after the extra entries, so they win over the same keys in
// them.
std::shared_ptr<TUCall> call(const char *id, int status, Value::Dictionary more = {}) {
    Value v(std::move(more));
    v.set("ID", id);
    v.set("Status", status);
    return TUCall::fromValue(v);
}

TEST(PhoneUITest, ElapsedTimes) {
    // Covers the edges: a negative counts as 0, 7.9 is cut to 7 and not rounded, and 3599 is the
    // last whole second without an hours field.
    const std::pair<double, const char *> cases[] = {
        {-3, "0:00"}, {0, "0:00"}, {7.9, "0:07"}, {62, "1:02"}, {3599, "59:59"}, {3723, "1:02:03"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(TPHFormattedStringForSeconds(seconds), text) << seconds;
}

TEST(PhoneUITest, ConferencesGroupAndTheCurrentCallIsTheLiveliest) {
    // Four calls become three entries: b and c are both conferenced and merge at b's place, index
    // 1. Their statuses are 2 and 1, and the group reports the active one.
    auto calls = TPHCall::callsFromTUCalls({call("a", 4), call("b", 2, {{"Conferenced", Value(true)}}),
                                            call("c", 1, {{"Conferenced", Value(true)}}), call("d", 3)});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]->TUCalls().size(), 2u);
    EXPECT_EQ(calls[1]->status(), kTUCallStatusActive);
    EXPECT_EQ(calls[1]->displayName(), "Conference");
    EXPECT_EQ(TPHCall::currentCallFromCalls(calls), calls[1]);
    // With no active call, the one with status 3 is preferred to the one with status 4, although
    // the latter comes first in the list.
    EXPECT_EQ(TPHCall::currentCallFromCalls(TPHCall::callsFromTUCalls({call("a", 4), call("d", 3)}))->primary()
                  .uniqueProxyIdentifier(),
              "d");
    // A call with status 6 is never current, so a list of only such calls gives null.
    EXPECT_FALSE(TPHCall::currentCallFromCalls(TPHCall::callsFromTUCalls({call("e", 6)})));
}

TEST(PhoneUITest, StatusTextsCountUpWhileActive) {
    // Installed before the current date is read, so that the connection date and the later status
    // texts are measured on the same clock.
    auto clock = dispatch::TestClock::install();
    const double now = dispatch::currentDateSinceReferenceDate();
    auto active = TPHCall::callsFromTUCalls({call("a", 1, {{"DateConnected", Value(now - 5)}})})[0];
    EXPECT_EQ(active->statusString(), "0:05");
    // The same object is asked again: 5 + 60 = 65 seconds gives "1:05", so the text is worked out
    // on each request and not stored.
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(active->statusString(), "1:05");
    EXPECT_EQ(TPHCall::callsFromTUCalls({call("r", 4)})[0]->statusString(), "Ringing…");
    EXPECT_EQ(TPHCall::callsFromTUCalls({call("s", 3)})[0]->statusString(), "Calling…");
    EXPECT_EQ(TPHCall::callsFromTUCalls({call("e", 6)})[0]->statusString(), "Call Ended");
    // Named by the caller, else by the number.
    auto named = TPHCall::callsFromTUCalls(
        {call("n", 4, {{"Handle", TUHandle{2, "+1555"}.toValue()}}), call("m", 4, {{"Name", Value("Ada")}})});
    // With a handle but no name, the number is shown.
    EXPECT_EQ(named[0]->displayName(), "+1555");
    EXPECT_EQ(named[1]->displayName(), "Ada");
}

TEST(PhoneUITest, MetricsFollowTheScreen) {
    // Each half sets the variant itself and does not rely on a default. The variant is still 1
    // when the test ends.
    ui::setDeviceVariant(0);
    EXPECT_TRUE(TPHDeviceScreenSizeIsCompact());
    EXPECT_EQ(TPHDeviceSizeDouble(10, 12), 10);
    ui::setDeviceVariant(1);
    EXPECT_FALSE(TPHDeviceScreenSizeIsCompact());
    EXPECT_EQ(TPHDeviceSizeDouble(10, 12), 12);
    // 9 pixels make 4.5 points, which holds for a screen scale of 2.
    EXPECT_EQ(TPHLayoutMetricFromPixels(9), 4.5);
    // The sharp s has no single capital here and becomes two letters, so the result has one more
    // character than the input.
    EXPECT_EQ(tph_localizedUppercaseString("straße"), "STRASSE");
    EXPECT_EQ(TPHCall::callSupportForService(kTUCallServiceVideo), kTPHCallSupportAudio | kTPHCallSupportVideo);
}

TEST(PhoneUITest, ServiceAndSupportDescriptionsAndATestsOwnSupport) {
    EXPECT_EQ(TPHCall::descriptionForIncomingCallService(kTUCallServiceTelephony), "Phone Call");
    // An unknown service gets the general text here, while descriptionForCallService shows its
    // number.
    EXPECT_EQ(TPHCall::descriptionForIncomingCallService(42), "Call");
    EXPECT_EQ(TPHCall::descriptionForCallService(kTUCallServiceVideo), "Vidora");
    EXPECT_EQ(TPHCall::descriptionForCallService(-3), "Service(-3)");
    EXPECT_EQ(TPHCall::descriptionForCallSupport(0), "None");
    EXPECT_EQ(TPHCall::descriptionForCallSupport(kTPHCallSupportAudio | kTPHCallSupportVideo), "Audio|Video");
    // A bit without a name is printed as its number.
    EXPECT_EQ(TPHCall::descriptionForCallSupport(8), "8");
    TPHCall::setCallSupportForServiceForTesting([](int service) { return service * 10; });
    EXPECT_EQ(TPHCall::callSupportForService(2), 20);
    // Passing null brings back the built-in answers; left in place, the replacement would also
    // serve the tests that run later in this process.
    TPHCall::setCallSupportForServiceForTesting(nullptr);
    EXPECT_EQ(TPHCall::callSupportForService(kTUCallServiceTelephony), kTPHCallSupportAudio);
}

TEST(PhoneUITest, TheThemesGlyphsAreDrawnOnceEach) {
    using Maker = std::shared_ptr<ui::UIImage> (*)();
    const std::tuple<Maker, const char *, double> glyphs[] = {
        {&TPHTheme::pagePickerRemoteInCallImage, "TPHPagePickerRemoteInCall", 28},
        {&TPHTheme::pagePickerFavoritesImage, "TPHPagePickerFavorites", 28},
        {&TPHTheme::pagePickerRecentsImage, "TPHPagePickerRecents", 28},
        {&TPHTheme::pagePickerContactsImage, "TPHPagePickerContacts", 28},
        {&TPHTheme::pagePickerKeypadImage, "TPHPagePickerKeypad", 28},
        {&TPHTheme::pagePickerVoicemailImage, "TPHPagePickerVoicemail", 28},
        {&TPHTheme::endCallImage, "TPHEndCall", 30},
        {&TPHTheme::answerCallImage, "TPHAnswerCall", 30},
        {&TPHTheme::grabberImage, "TPHGrabber", 30}};
    for (auto [make, name, width] : glyphs) {
        auto image = make();
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(image->name(), name);
        EXPECT_EQ(image->size().width, width) << name;
        // Comparing shared pointers compares addresses, so a second call that drew an equal image
        // anew would fail.
        EXPECT_EQ(make(), image) << name;
    }
    EXPECT_EQ(TPHTheme::formattedStringForSeconds(75), "1:15");
}

}  // namespace
