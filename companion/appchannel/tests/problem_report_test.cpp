// The problem-report prompt: once per build and problem, bounded in time.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "companion/appchannel/acd_first_unlock_manager.h"
#include "companion/appchannel/acd_radix_user_notification.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace std::chrono_literals;
namespace alert = platform::alert;
using platform::Value;

namespace {

// Runs a real alert server inside the test process, so the prompt goes through posting, display
// and answer. The build comes from a facts file that the test writes, and the report opener is
// replaced by one that collects the URLs.
class ProblemReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        // The prompt and its answer both come from this one process, so its own executable is
        // granted the right to post as well as the right to respond.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{self, {{alert::kPostEntitlement, Value(true)}, {alert::kRespondEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        // A failed assertion leaves SetUp early with server still null, which is why TearDown
        // tests it.
        ASSERT_TRUE(listener);
        server = alert::AlertServer::createWithListener(listener);
        setBuild("21A100");
        ACDRadixUserNotification::setReportOpener([this](const std::string &url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
        });
    }
    void TearDown() override {
        // The opener captures this fixture, so it must be gone before the fixture is destroyed.
        ACDRadixUserNotification::setReportOpener(nullptr);
        // The time-out is shared by the whole process; without this line the 20 ms set by one test
        // would carry over into the next.
        ACDRadixUserNotification::setResponseTimeout(std::chrono::minutes(2));
        if (server) server->cancel();
    }
    // Replaces the whole facts file, so BuildVersion is its only entry afterwards.
    void setBuild(const std::string &build) {
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(Value::Dictionary{{"BuildVersion", Value(build)}}),
                                                         platform::plist::Format::Xml));
    }
    // Shows the prompt on a thread of its own (it blocks) and answers it
    // with the response, or not at all.
    bool prompt(const std::string &problem, std::optional<alert::Response> answer) {
        auto done = std::async(std::launch::async, [problem] {
            ACDRadixUserNotification::showTapToRadixAlertWithMessageForRadixIdentifierOncePerBuild("Something broke",
                                                                                                  problem, true);
        });
        bool shown = false;
        if (answer) {
            shown = corvel::testing::waitUntil(
                [&] {
                    // The alert is found by its header, and the result of respond decides whether
                    // the wait ends; an answer that was not accepted is tried again at the next
                    // poll.
                    for (auto &a : alert::shownAlerts())
                        if (a.content.header == "AppChannel Detected A Problem")
                            return alert::respond(a.identifier, *answer);
                    // Ends the wait early when the prompt returned without an alert, for instance
                    // because this build was already recorded.
                    return done.wait_for(0s) == std::future_status::ready;
                },
                10s) &&
                    done.wait_for(0s) != std::future_status::ready;
        }
        // Without an answer from the test, the prompt has to end by itself, through the record of
        // the build or through the time-out.
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        return shown;
    }
    size_t openedCount() {
        // The opener may run on the thread of the prompt, so the list is read under the same lock
        // it is filled under.
        std::lock_guard lock(mutex);
        return opened.size();
    }

    // Declared first and therefore destroyed last, after the server that works on it.
    corvel::testing::TempRoot root;
    std::shared_ptr<alert::AlertServer> server;
    std::mutex mutex;
    std::vector<std::string> opened;
};

}  // namespace

TEST_F(ProblemReportTest, FilingOpensTheReportOncePerBuild) {
    prompt("12345", alert::kResponseDefault);
    ASSERT_EQ(openedCount(), 1u);
    {
        std::lock_guard lock(mutex);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(opened[0].rfind("tap-to-radix://new?", 0), 0u) << opened[0];
        EXPECT_NE(opened[0].find("ComponentName=AppChannel"), std::string::npos);
        EXPECT_NE(opened[0].find("Title=AppChannel%20detected%20problem%2012345"), std::string::npos);
    }
    // The same build again: nothing is shown.
    EXPECT_FALSE(prompt("12345", std::nullopt));
    EXPECT_TRUE(alert::shownAlerts().empty());
    // After an update it asks again; dismissing opens nothing.
    setBuild("21A200");
    prompt("12345", alert::kResponseAlternate);
    EXPECT_EQ(openedCount(), 1u);
}

TEST_F(ProblemReportTest, APromptNobodyAnswersEndsAsDismissed) {
    // Must be set before the prompt starts, so that this wait is the short one.
    ACDRadixUserNotification::setResponseTimeout(20ms);
    const auto start = std::chrono::steady_clock::now();
    prompt("777", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(openedCount(), 0u);
    EXPECT_TRUE(alert::shownAlerts().empty());
}

// The prompt waits for its answer; the daemon's other values stored in the
// domain meanwhile (the first-unlock state) stay, beside the record.
TEST_F(ProblemReportTest, WhatTheDaemonStoresWhileThePromptWaitsIsKept) {
    // Started directly and not through prompt, because the test has to store a value between the
    // display and the answer.
    auto done = std::async(std::launch::async, [] {
        ACDRadixUserNotification::showTapToRadixAlertWithMessageForRadixIdentifierOncePerBuild("Something broke", "4242",
                                                                                              true);
    });
    std::string shown;
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] {
            for (auto &a : alert::shownAlerts())
                if (a.content.header == "AppChannel Detected A Problem") shown = a.identifier;
            return !shown.empty();
        },
        10s));
    // Stored after the prompt was shown and before it is answered. Code that read the domain
    // before the wait and wrote that copy back afterwards would lose this value.
    ASSERT_TRUE(platform::prefs::setValue(kACDPreferencesDomain, kACDRemoteFirstUnlockStateKey, Value(true)));
    ASSERT_TRUE(alert::respond(shown, alert::kResponseAlternate));
    // The record is looked at only after the call has returned.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Reads the stored file itself, so both values must have reached the disk.
    auto stored = platform::plist::readFile(platform::prefs::pathForDomain(kACDPreferencesDomain));
    ASSERT_TRUE(stored && stored->isDictionary());
    const Value *unlocked = stored->get(kACDRemoteFirstUnlockStateKey);
    EXPECT_TRUE(unlocked && unlocked->boolValue());
    // The key joins a fixed prefix and the problem identifier, and the value is the build set in
    // SetUp. Dismissing the prompt records the build just as filing does.
    const Value *record = stored->get("rdix_4242");
    ASSERT_TRUE(record && record->asString());
    EXPECT_EQ(*record->asString(), "21A100");
}
