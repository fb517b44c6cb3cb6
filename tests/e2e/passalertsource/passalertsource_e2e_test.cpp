// An activated payment card becomes a bulletin of the passes section: the
// launcher starts the notification server from its shipped description, the
// server loads the installed PassAlertSource, and corvel-passesctl stores
// the card and posts its activation as the passes daemon would.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/bulletin/bulletin_server.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class PassAlertSourceE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-bulletind", BULLETIND_PATH}, {"corvel-shelld", SHELLD_PATH}},
             {{PASSALERTSOURCE_BUNDLE, "/System/Library/BulletinBoardPlugins/PassAlertSource.bundle"}},
             {}}));
        launch(LAUNCHD_PATH, {{"CORVEL_UI_TEST_HOOKS", testHooks() ? "1" : "0"}});
        ASSERT_TRUE(launcherLogs("Provider of section \"com.ovrin.TicketFolderApp\" added", kWait))
            << readFile(launcherLog);
    }
    virtual bool testHooks() const { return false; }
};

TEST_F(PassAlertSourceE2ETest, AnActivatedPaymentCardBecomesABulletinOfThePassesSection) {
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "CARD-1", "Sparrow Credit", "payment"}).status, 0);
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "PEER-1", "Cash", "peer-payment"}).status, 0);
    ToolRun listed;
    // The provider starts observing shortly after it is made; post until it hears.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (run(PASSESCTL_PATH, {"activate", "PEER-1"}).status != 0) return false;
            if (run(PASSESCTL_PATH, {"activate", "CARD-1"}).status != 0) return false;
            listed = run(BULLETIND_PATH, {"list"});
            return listed.output.find("activated:CARD-1") != std::string::npos;
        },
        kWait))
        << listed.output << readFile(launcherLog);
    EXPECT_EQ(listed.status, 0);
    for (const char *field : {"com.ovrin.TicketFolderApp", "Sparrow Credit", "Your card is ready to use.",
                              "ticketfolderapp://baltor/CARD-1", "toneAlertType", "sectionSubtype"})
        EXPECT_NE(listed.output.find(field), std::string::npos) << field << "\n" << listed.output;
    EXPECT_EQ(listed.output.find("PEER-1"), std::string::npos) << listed.output;
    // One bulletin however often the card is activated.
    size_t lines = 0;
    for (size_t at = 0; at < listed.output.size();) {
        if (listed.output.compare(at, 17, "activated:CARD-1\t") == 0) ++lines;
        const size_t next = listed.output.find('\n', at);
        at = next == std::string::npos ? listed.output.size() : next + 1;
    }
    EXPECT_EQ(lines, 1u) << listed.output;

    // Acting on it hands its URL to the shell.
    ToolRun performed = run(BULLETIND_PATH, {"perform", "activated:CARD-1"});
    EXPECT_EQ(performed.status, 0) << performed.output << readFile(launcherLog);
    EXPECT_EQ(performed.output, "ticketfolderapp://baltor/CARD-1\n");
    ToolRun launches = run(SHELLD_PATH, {"launches"});
    EXPECT_NE(launches.output.find("ticketfolderapp://baltor/CARD-1"), std::string::npos) << launches.status << launches.output;
    // A misspelt ID fails, and the answer says which ID has no bulletin.
    for (const char *verb : {"perform", "respond"}) {
        ToolRun misspelt = run(BULLETIND_PATH, {verb, "activated:NOPE"});
        EXPECT_EQ(misspelt.status, 1) << verb << ": " << misspelt.output;
        EXPECT_NE(misspelt.output.find("no bulletin has the publisher ID activated:NOPE"), std::string::npos)
            << verb << ": " << misspelt.output;
    }
    // So does an action the bulletin does not have.
    ToolRun unknown = run(BULLETIND_PATH, {"respond", "activated:CARD-1", "NOPE"});
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("the bulletin activated:CARD-1 has no action NOPE"), std::string::npos)
        << unknown.output;

    // A peer without the server's control entitlement (this test) is refused both.
    platform::Error error;
    EXPECT_FALSE(platform::bulletin::listBulletins(&error));
    EXPECT_NE(error.localizedDescription().find("com.ovrin.corvel-bulletind.control"), std::string::npos)
        << error.localizedDescription();
    EXPECT_FALSE(platform::bulletin::performBulletin("activated:CARD-1"));
}

// The passes daemon finds a boarding pass relevant: the relevancy section
// shows one bulletin for it, which opens the pass, and loses it again.
TEST_F(PassAlertSourceE2ETest, ARelevantPassBecomesABulletinOfTheRelevancySectionAndGoesAgain) {
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "BOARD-1", "Flight CV 12", "type=pass.com.example.boarding",
                                   "logoText=Corvel Air", "manifestHash=f00d", "style=1"})
                  .status,
              0);
    ToolRun listed;
    // The provider takes reports once the library has loaded; report until it shows.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (run(PASSESCTL_PATH, {"relevant", "BOARD-1", "Gate 4"}).status != 0) return false;
            listed = run(BULLETIND_PATH, {"list"});
            return listed.output.find("relevant:BOARD-1") != std::string::npos;
        },
        kWait))
        << listed.output << readFile(launcherLog);
    for (const char *field : {"com.ovrin.TicketFolderApp.Relevancy", "Flight CV 12", "Corvel Air", "Gate 4",
                              "ticketfolderapp://pass/BOARD-1", "f00d", "TLAlertTopicPassGeofence"})
        EXPECT_NE(listed.output.find(field), std::string::npos) << field << "\n" << listed.output;
    ToolRun performed = run(BULLETIND_PATH, {"perform", "relevant:BOARD-1"});
    EXPECT_EQ(performed.output, "ticketfolderapp://pass/BOARD-1\n") << performed.output;

    // A new text replaces the bulletin's; then it stops being relevant.
    ASSERT_TRUE(waitUntil(
        [&] {
            run(PASSESCTL_PATH, {"relevant", "BOARD-1", "Boarding now"});
            listed = run(BULLETIND_PATH, {"list"});
            return listed.output.find("Boarding now") != std::string::npos;
        },
        kWait))
        << listed.output;
    EXPECT_EQ(listed.output.find("Gate 4"), std::string::npos) << listed.output;
    ASSERT_EQ(run(PASSESCTL_PATH, {"irrelevant", "BOARD-1"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return run(BULLETIND_PATH, {"list"}).output.find("relevant:BOARD-1") == std::string::npos; },
                          kWait));
    EXPECT_NE(run(PASSESCTL_PATH, {"irrelevant", "BOARD-1"}).status, 0);
}

// A relevant text past the longest kept, in two-byte characters, is cut
// between characters: the pass still becomes a bulletin.
TEST_F(PassAlertSourceE2ETest, ALongRelevantTextOfWideCharactersStillBecomesABulletin) {
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "CAFE-1", "Caf\xC3\xA9 Pass"}).status, 0);
    std::string wide = "a";
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    ToolRun listed;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (run(PASSESCTL_PATH, {"relevant", "CAFE-1", wide}).status != 0) return false;
            listed = run(BULLETIND_PATH, {"list"});
            return listed.output.find("relevant:CAFE-1") != std::string::npos;
        },
        kWait))
        << listed.output << readFile(launcherLog);
    EXPECT_NE(listed.output.find("Caf\xC3\xA9 Pass"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(wide.substr(0, 1023)), std::string::npos) << listed.output;
}

// The developer's trigger, sent through the shell's registry: answered only
// while the system runs with the test hooks on.
constexpr const char *kTrigger = "com.ovrin.TicketFolderApp.Trigger.PaymentPassActivated";

TEST_F(PassAlertSourceE2ETest, TheTriggerIsRefusedWithoutTheTestHooks) {
    ToolRun listed;
    ASSERT_TRUE(waitUntil([&] {
        listed = run(SHELLD_PATH, {"triggers"});
        return listed.output.find(kTrigger) != std::string::npos;
    }, kWait)) << listed.output << readFile(launcherLog);
    EXPECT_NE(listed.output.find("If no CardName is specified, one will be made up for you."), std::string::npos);
    ToolRun sent = run(SHELLD_PATH, {"trigger", kTrigger, "CardName=Harbour Card"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.output.rfind("failure", 0), 0u) << sent.output;
    EXPECT_EQ(run(BULLETIND_PATH, {"list"}).output.find("Harbour Card"), std::string::npos);
}

class PassAlertSourceTestHooksE2ETest : public PassAlertSourceE2ETest {
  protected:
    bool testHooks() const override { return true; }
};

TEST_F(PassAlertSourceTestHooksE2ETest, TheTriggerPostsATestBulletinWithTheCardName) {
    ToolRun sent;
    ASSERT_TRUE(waitUntil([&] {
        sent = run(SHELLD_PATH, {"trigger", kTrigger, "CardName=Harbour Card"});
        return sent.status == 0;
    }, kWait)) << sent.output << readFile(launcherLog);
    EXPECT_EQ(sent.output, "success\n");
    ToolRun listed = run(BULLETIND_PATH, {"list"});
    EXPECT_NE(listed.output.find("Harbour Card"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("activated:FAKE-PAYMENT-PASS-0"), std::string::npos) << listed.output;
}

}  // namespace
