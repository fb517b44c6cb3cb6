// The phone's alerts in the running shell: the launcher starts the shell
// from its shipped description, the shell loads the installed
// CallAlertView, and the shell's tool shows a voicemail with its recording
// (the long look, the recording written where the voicemail store keeps it)
// and a missed call, whose actions open the dial and the message addresses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/usagecontext/usage_context.h"
#include "platform/value/plist.h"
#include "platform/visualvoicemail/visual_voicemail.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace vvm = platform::visualvoicemail;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class CallAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_NO_FATAL_FAILURE(
            launchShellWithLongLook(DELIVERABLES_DIR, SHELLD_PATH, LAUNCHD_PATH, CALLALERTVIEW_BUNDLE, "CallAlertView", kWait));
    }
    ToolRun run(const std::vector<std::string> &args) { return LaunchedSystemTest::run(SHELLD_PATH, args); }
    std::string bulletin(int64_t subtype, const std::string &recordID) {
        Value context = Value::dictionary();
        context.set("contactInfo", "+15550117");
        context.set("voicemailDuration", int64_t(2));
        Value b = Value::dictionary();
        b.set("sectionID", "com.ovrin.CallsApp");
        b.set("sectionSubtype", subtype);
        b.set("publisherBulletinID", recordID);
        b.set("recordID", recordID);
        b.set("title", "Ada Lovelace");
        b.set("message", subtype == 3 ? "Voicemail" : "Missed call");
        b.set("context", context);
        const std::string file = root.path() + "/" + std::to_string(subtype) + ".plist";
        EXPECT_TRUE(platform::plist::writeFileAtomically(file, b, platform::plist::Format::Xml));
        return file;
    }
    std::string state() { return run({"longlook", "state"}).output; }
    std::vector<std::string> ungated() { return platform::usagecontext::nonAppBundleIdentifiersOfClient(11); }
};

// Two seconds in 20 ms frames of the 12.2 kbit/s mode.
Bytes recording() {
    std::string out = "#!AMR\n";
    for (int i = 0; i < 100; ++i) out += char(7 << 3 | 4) + std::string(31, '\0');
    return Bytes(out.begin(), out.end());
}

TEST_F(CallAlertViewE2ETest, AVoicemailWithItsRecordingShowsTheLongLookAndWritesTheRecording) {
    auto transcript = std::make_shared<vvm::VVTranscript>(
        3, "Call me back at noon",
        std::vector<std::shared_ptr<vvm::VVTranscriptSegment>>{
            std::make_shared<vvm::VVTranscriptSegment>(1, vvm::VVRange{16, 4})});
    const auto message = vvm::VVMessageDataWithAudioTranscript(recording(), transcript);
    ASSERT_TRUE(message);
    const std::string attachment = root.path() + "/message.bin";
    std::ofstream(attachment, std::ios::binary).write(reinterpret_cast<const char *>(message->data()), message->size());

    ASSERT_EQ(run({"longlook", "present", "--attachment", attachment, bulletin(3, "voicemail 17")}).status, 0);
    std::string s = state();
    EXPECT_NE(s.find("factory=TPHBulletinClientFactory bulletins=1 kind=voicemail title=Ada Lovelace"), std::string::npos) << s;
    EXPECT_NE(s.find("actions=returnCall:,messageBack: activity=com.ovrin.vocarra"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISHeaderLaunchURL=vocarra-voicemails:"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISQuickLookSubtitle=Voicemail"), std::string::npos) << s;
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.CallsApp"});

    const std::string recorded = readFile(root.resolve("/var/mobile/Library/Voicemail/17.amr"));
    EXPECT_EQ(Bytes(recorded.begin(), recorded.end()), recording());

    // The player loads the recording on its own time: the look settles to its golden dump.
    const std::string golden = std::string(CALLALERTVIEW_GOLDEN_DIR) + "/voicemail-long-look.golden.txt";
    std::string dump;
    if (std::getenv("CORVEL_UPDATE_GOLDEN")) {
        ASSERT_TRUE(waitUntil([&] { return run({"longlook", "dump"}).output.find("0:02") != std::string::npos; }, kWait));
        dump = run({"longlook", "dump"}).output;
        std::ofstream(golden) << dump;
    }
    const std::string expected = readFile(golden);
    EXPECT_TRUE(waitUntil([&] { return (dump = run({"longlook", "dump"}).output) == expected; }, kWait))
        << "dump:\n" << dump << "\nexpected:\n" << expected;

    ASSERT_EQ(run({"longlook", "dismiss"}).status, 0);
    EXPECT_TRUE(ungated().empty());
}

TEST_F(CallAlertViewE2ETest, AMissedCallOffersACallBackAndAMessageAndOpensTheirAddresses) {
    ASSERT_EQ(run({"longlook", "present", bulletin(0, "missed 5")}).status, 0);
    std::string s = state();
    EXPECT_NE(s.find("factory=TPHBulletinClientFactory bulletins=1 kind=default title=Ada Lovelace"), std::string::npos) << s;
    EXPECT_NE(s.find("actions=returnCall:,messageBack: activity=com.ovrin.vocarra"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISQuickLookSubtitle=Missed Call"), std::string::npos) << s;

    ASSERT_EQ(run({"longlook", "perform", "returnCall:"}).status, 0);
    ASSERT_EQ(run({"longlook", "perform", "messageBack:"}).status, 0);
    std::string launches;
    EXPECT_TRUE(waitUntil([&] {
        launches = run({"launches"}).output;
        return launches.find("sms:+15550117") != std::string::npos &&
               launches.find("tudial:+15550117?type=2&service=1") != std::string::npos;
    }, kWait)) << launches;
}

}  // namespace
