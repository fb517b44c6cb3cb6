/*
 * Exercises the rules that decide whether a message may go out as SMS or MMS, and how long it
 * waits before it is downgraded. The tests store messages through the fixture, adjust carrier
 * settings or the bag where needed, then reload a message and ask agent_ for a verdict. A setting
 * stays in force until the test changes it, so the order of steps within a test matters. The last
 * test runs the two calls that pick candidates from the database and then sort them by age.
 */
#include "messaging/routing/tests/routing_fixture.h"

#include "platform/chatcore/tests/wave_file.h"
#include "platform/log/log.h"

namespace messaging {
namespace {

using platform::chatcore::testing::wave;
using testing::secondsAgo;
using platform::Value;
namespace cc = platform::chatcore;

using SMSRulesTest = testing::RoutingTest;

TEST_F(SMSRulesTest, RecipientsAndPlainMessages) {
    // The sink has to exist before the call so that it captures the refusal's log line, which
    // carries the recipient count.
    platform::log::MemorySink sink;
    addMessage("two", {}, {"+15551230000", "+15551230001"});
    EXPECT_FALSE(agent_.shouldSendMessage(*load("two")));
    EXPECT_TRUE(sink.contains("incorrect number of recipients (2)"));
    // One recipient is the right count, but an email address is still refused.
    addMessage("mail", {}, {"someone@example.com"});
    EXPECT_FALSE(agent_.shouldSendMessage(*load("mail")));

    // No attachments and no subject: plain SMS, even with MMS off.
    setting(cc::kIMCarrierSettingsDomain, "MMSEnabled", Value(false));
    addMessage("plain");
    EXPECT_TRUE(agent_.shouldSendMessage(*load("plain")));
    // A subject alone makes the message need MMS, which the setting above has switched off.
    addMessage("subject", {}, {"+15551230000"}, [](auto &m) { m.subject = "Re"; });
    EXPECT_FALSE(agent_.canSendMessage(*load("subject")));

    // Chatrel-only features.
    addMessage("flagged", {}, {"+15551230000"}, [](auto &m) { m.flags |= kIMMessageFlagChatrelOnly; });
    addMessage("balloon", {}, {"+15551230000"}, [](auto &m) { m.balloonBundleID = "com.example.game"; });
    // The rich link balloon is the exception to the rule that a balloon ID makes a message
    // Chatrel-only.
    addMessage("link", {}, {"+15551230000"}, [](auto &m) { m.balloonBundleID = kIMRichLinkBalloonPluginIdentifier; });
    EXPECT_TRUE(load("flagged")->ChatrelOnly());
    EXPECT_TRUE(load("balloon")->ChatrelOnly());
    EXPECT_FALSE(load("link")->ChatrelOnly());
    addMessage("sticker");
    // The png is attached with the last argument true, and that is enough; the message itself has
    // no flag or balloon set.
    addAttachment("sticker", "s1", "public.png", "", true);
    EXPECT_TRUE(load("sticker")->ChatrelOnly());
}

TEST_F(SMSRulesTest, AttachmentCountsKindsAndImageLimit) {
    addMessage("video");
    addAttachment("video", "v1", "public.mpeg-4");
    EXPECT_TRUE(agent_.canSendMessage(*load("video")));
    // The video passes alone, but a video and an image together do not.
    addAttachment("video", "i1", "public.jpeg");
    EXPECT_FALSE(agent_.canSendMessage(*load("video")));
    addMessage("pdf");
    addAttachment("pdf", "p1", "com.adobe.pdf");
    EXPECT_FALSE(agent_.canSendMessage(*load("pdf")));

    // The number of images allowed is not simply the byte limit divided by 102400. At 307200 bytes
    // that quotient is 3, yet three images are refused and two pass, while at 102400 bytes the
    // quotient is 1 and one image passes.
    struct {
        int64_t bytes;
        int images;
        bool passes;
    } limits[] = {{3 * 102400, 2, true}, {3 * 102400, 3, false}, {102400, 1, true}, {102400, 2, false},
                  // A size past any count of images limits none.
                  {std::numeric_limits<int64_t>::max(), 3, true}};
    int n = 0;
    for (const auto &c : limits) {
        setting(cc::kIMCarrierSettingsDomain, "MMSMaxMessageBytes", Value(c.bytes));
        const std::string guid = "images" + std::to_string(n++);
        addMessage(guid);
        for (int i = 0; i < c.images; ++i) addAttachment(guid, guid + "-" + std::to_string(i), "public.jpeg");
        EXPECT_EQ(agent_.canSendMessage(*load(guid)), c.passes) << c.bytes << " bytes, " << c.images << " images";
    }
    // The byte limit is still the int64 maximum from the last row, so size does not stop images0.
    // Its two images are refused by the slide limit of 1.
    setting(cc::kIMCarrierSettingsDomain, "MMSMaxSlides", Value(1));
    EXPECT_FALSE(agent_.canSendMessage(*load("images0")));
}

TEST_F(SMSRulesTest, DurationsAndRestrictedSizesReadOnlyAttachmentFiles) {
    const std::string folder = platform::paths::resolve(cc::kIMAttachmentsFolder);
    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/two.wav", wave(2.0)));
    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/short.wav", wave(1.5)));
    setting(cc::kIMCarrierSettingsDomain, "MMSMaxAudioDuration", Value(2));
    // The duration limit is exclusive: 2.0 seconds against a limit of 2 is refused and 1.5 passes.
    // A file that cannot be read has no duration to hold against it, so it passes.
    struct {
        const char *name;
        std::string path;
        bool passes;
    } cases[] = {
        {"equal", "/var/mobile/Library/SMS/Attachments/two.wav", false},
        {"below", "/var/mobile/Library/SMS/Attachments/short.wav", true},
        {"unreadable", "/var/mobile/Library/SMS/Attachments/missing.wav", true},
        // Outside the attachments folder the file is never read.
        {"outside", corvel::testing::processTempRoot().path() + "/var/mobile/Library/SMS/Attachments/two.wav", true},
    };
    for (const auto &c : cases) {
        addMessage(c.name);
        addAttachment(c.name, std::string(c.name) + "-a", "com.microsoft.waveform-audio", c.path);
        EXPECT_EQ(agent_.canSendMessage(*load(c.name)), c.passes) << c.name;
    }

    // Restricted mode weighs the file's size; one behind a link reads as missing.
    setting(cc::kIMCarrierSettingsDomain, "MMSRestrictedMode", Value(true));
    setting(cc::kIMCarrierSettingsDomain, "MMSMaxMessageBytes", Value(1000));
    // The link leads to the two-second file, which the duration limit refused above. That the
    // linked message passes shows the link was not followed.
    std::filesystem::create_symlink(folder + "/two.wav", folder + "/link.wav");
    addMessage("big");
    addAttachment("big", "big-a", "com.microsoft.waveform-audio", "/var/mobile/Library/SMS/Attachments/short.wav");
    addMessage("linked");
    addAttachment("linked", "linked-a", "com.microsoft.waveform-audio", "/var/mobile/Library/SMS/Attachments/link.wav");
    EXPECT_FALSE(agent_.canSendMessage(*load("big")));
    EXPECT_TRUE(agent_.canSendMessage(*load("linked")));
}

TEST_F(SMSRulesTest, WaitsFromTheBagTheMarkersAndTheOverride) {
    addMessage("m");
    addMessage("marked", {{kIMChatPropertyLastDowngradedMessageTime, 1.0}, {kIMChatPropertyManualDowngradeCount, 1}});
    // A downgrade time with both counts at zero is not a marker; the manual count of 1 is what
    // sets the marked message apart.
    addMessage("unmarked", {{kIMChatPropertyLastDowngradedMessageTime, 1.0},
                            {kIMChatPropertyManualDowngradeCount, 0},
                            {kIMChatPropertyAutoDowngradeCount, 0}});
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("m")), 300);
    EXPECT_EQ(agent_._upperDowngradeInterval(), 600);
    EXPECT_TRUE(agent_._messageHasDowngradeMarkers(*load("marked")));
    EXPECT_FALSE(agent_._messageHasDowngradeMarkers(*load("unmarked")));
    // Markers shorten the lower wait from 300 seconds to 25.
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("marked")), 25);

    // The lower value of 10 is raised to 20, and the upper one is not a number, so the default of
    // 600 stays.
    bag({{"vx-auto-resend-as-sms-timeout-lower", 10}, {"vx-auto-resend-as-sms-timeout-upper", "soon"}});
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("m")), 20);
    EXPECT_EQ(agent_._upperDowngradeInterval(), 600);
    // Reals past any integer read as absent.
    bag({{"vx-auto-resend-as-sms-timeout-lower", 1e300}, {"vx-auto-resend-as-sms-timeout-upper", -1e300}});
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("m")), 300);
    EXPECT_EQ(agent_._upperDowngradeInterval(), 600);
    // 4e9 fits a 64-bit integer but not a 32-bit one, so it is held at 2147483647 instead of
    // wrapping.
    bag({{"vx-auto-resend-as-sms-timeout-lower", 4e9}});
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("m")), std::numeric_limits<int32_t>::max());
    // The override wins over the bag value still in place, and it is not raised to 20 as the bag's
    // 10 was.
    setting(kChatrelDaemonDomain, "DowngradeSeconds", Value(5));
    EXPECT_EQ(agent_._lowerDowngradeIntervalForMessage(*load("m")), 5);
}

TEST_F(SMSRulesTest, CandidatesAreSkippedScheduledOrRoutedByAge) {
    // At 700 seconds this message is past the upper wait of 600, so it is passed over and its row
    // becomes the watermark.
    auto old = addMessage("old", {}, {"someone@example.com"}, [](auto &m) { m.date = secondsAgo(700); });
    addMessage("waiting", {}, {"+15551230000"}, [](auto &m) { m.date = secondsAgo(100); });
    addMessage("ready", {}, {"+15551230001"}, [](auto &m) {
        m.date = secondsAgo(300);
        m.senderLogin = "P:+15559990000";
    });
    // Same age as the ready message, so it is the email sender login that keeps it out of the
    // routable list.
    addMessage("from-mail", {}, {"+15551230002"}, [](auto &m) {
        m.date = secondsAgo(300);
        m.senderLogin = "mailto:me@example.com";
    });
    addMessage("group", {}, {"+15551230003", "+15551230004"}, [](auto &m) { m.date = secondsAgo(300); });

    auto candidates = agent_._getCandidateMessages();
    ASSERT_EQ(candidates.size(), 4u);  // the group chat is no candidate
    auto [ready, interval] = agent_._routableMessagesFromCandidates(candidates);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]->GUID(), "ready");
    // The waiting message is 100 seconds old and due at 300, which leaves 200; the tolerance
    // absorbs the time the test itself takes.
    EXPECT_NEAR(interval, 200, 5);
    EXPECT_EQ(platform::prefs::copyValue(kDowngradeWatermark.domain, kDowngradeWatermark.key).intValue(), old.rowID);

    // Above the watermark the old one is not read again.
    EXPECT_EQ(agent_._getCandidateMessages().size(), 3u);
    auto none = agent_._routableMessagesFromCandidates({});
    EXPECT_TRUE(none.first.empty());
    EXPECT_EQ(none.second, 0);
}

}  // namespace
}  // namespace messaging
