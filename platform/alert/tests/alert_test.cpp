// User alerts against the service core in process, and against the real
// corvel-alertd with its control tool.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "tests/support/test_support.h"

namespace platform::alert {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

// The entitlement policy is keyed by executable path, and the test binary is the peer that both
// posts and answers.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A right that is not granted is left out, not set to false.
Value::Dictionary entitlements(bool post, bool respond) {
    Value::Dictionary d;
    if (post) d[kPostEntitlement] = true;
    if (respond) d[kRespondEntitlement] = true;
    return d;
}

// topMost and dismissOnLock are set against the defaults of AlertContent, so a field lost on the
// way to the service and back shows up in a comparison. There is no third button, which lets a
// test see that an absent one stays absent.
AlertContent question(const std::string &header = "Allow?") {
    AlertContent c;
    c.header = header;
    c.message = "The accessory wants to connect.";
    c.defaultButton = "Allow";
    c.alternateButton = "Don't Allow";
    c.topMost = true;
    c.dismissOnLock = false;
    c.icon = "security";
    return c;
}

// Goes through the control call, so it needs the respond entitlement: a caller without it gets an
// empty list, and the result looks the same as for an alert that is not shown.
std::optional<ShownAlert> shownWithID(const std::string &id) {
    for (auto &a : shownAlerts())
        if (a.identifier == id) return a;
    return std::nullopt;
}

// Runs the service on its own serial queue inside the test process, so the test thread can block
// on a call while the service answers it.
class AlertServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), entitlements(true, true)}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        server_ = AlertServer::createWithListener(listener);
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, and then there may be no server.
        if (server_) server_->cancel();
    }

    // Declared before the server so that it is destroyed after it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<AlertServer> server_;
};

TEST_F(AlertServiceTest, APostedAlertIsShownUntilAnsweredAndTheWaiterGetsTheButton) {
    auto alert = UserAlert::post(question());
    ASSERT_TRUE(alert);
    auto shown = shownWithID(alert->identifier());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->content.header, "Allow?");
    EXPECT_EQ(shown->content.alternateButton, "Don't Allow");
    EXPECT_FALSE(shown->content.otherButton);
    EXPECT_TRUE(shown->content.topMost);
    EXPECT_FALSE(shown->content.dismissOnLock);
    EXPECT_EQ(shown->content.icon, "security");
    EXPECT_EQ(shown->posterPid, static_cast<int64_t>(::getpid()));
    EXPECT_FALSE(alert->response());

    std::optional<Response> got;
    // The answer may come before this thread has begun to wait; both orders must give the same
    // result, as the end of the alert is remembered.
    std::thread waiter([&] { got = alert->waitForResponse(); });
    EXPECT_TRUE(respond(alert->identifier(), kResponseAlternate));
    // got is a plain variable written by the other thread, so it is read only after the join.
    waiter.join();
    EXPECT_EQ(got, kResponseAlternate);
    EXPECT_FALSE(shownWithID(alert->identifier()));
    // Answered once: a second answer finds nothing.
    EXPECT_FALSE(respond(alert->identifier(), kResponseDefault));
}

// The flags and the localization URL are shown as posted; an answer's bits
// above the button reach the poster, and the button is its low two bits.
TEST_F(AlertServiceTest, FlagsAndLocalizationAreShownAndTheButtonIsTheAnswersLowBits) {
    AlertContent content = question();
    content.flags = kAlertFlagNoDefaultButton;
    content.localizationURL = "file:///System/Library/Strings.bundle/";
    auto alert = UserAlert::post(content);
    ASSERT_TRUE(alert);
    auto shown = shownWithID(alert->identifier());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->content.flags, kAlertFlagNoDefaultButton);
    EXPECT_EQ(shown->content.localizationURL, "file:///System/Library/Strings.bundle/");
    EXPECT_EQ(question().flags, 0u);

    // 0x100 | 1 is 0x101; its low two bits give 1, the alternate button, and the whole word must
    // still come back from answer().
    EXPECT_TRUE(respond(alert->identifier(), 0x100u | kResponseAlternate));
    // A true from respond says that the service took the answer, not that it has reached the
    // poster, so the wait comes before answer() is read.
    EXPECT_EQ(alert->waitForResponse(), kResponseAlternate);
    EXPECT_EQ(alert->answer(), 0x101u);
}

// A passcode request ends only through the key store's judgement of what
// was typed; with no key store to open the device bag, nothing typed is
// right, and a plain answer cannot stand in for a passcode.
TEST_F(AlertServiceTest, PasscodeRequestIsJudgedByTheKeyStore) {
    std::optional<bool> proven;
    // The request blocks until it is judged, hence its own thread; a time-out of 0 means that only
    // an answer can end it.
    std::thread asker([&] { proven = requestDevicePasscode("Enter the passcode.", 0); });
    std::vector<ShownAlert> shown;
    // The request is posted from the other thread at some later moment. Each poll stores its list,
    // so the one that passes leaves the alert in shown.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return (shown = shownAlerts()).size() == 1; }));
    EXPECT_EQ(shown[0].content.level, kAlertLevelPasscode);
    EXPECT_EQ(shown[0].content.options.at("policy").intValue(), kPasscodePolicyDeviceOwner);
    // This is the very answer that would mean a right passcode, so it has to be refused when sent
    // by hand, and the request must stay up for the next call.
    EXPECT_FALSE(respond(shown[0].identifier, kResponseAlternate));
    // True here means only that the passcode was delivered; the verdict is what the asker gets in
    // proven.
    EXPECT_TRUE(respondWithPasscode(shown[0].identifier, Bytes{'0', '0', '0', '0'}));
    asker.join();
    EXPECT_EQ(proven, false);
    // A passcode typed into a plain alert is refused.
    auto plain = UserAlert::post(question("plain"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(respondWithPasscode(plain->identifier(), Bytes{'1'}));
    // The refused passcode did not end the alert, so it is taken away here.
    plain->cancel();
}

TEST_F(AlertServiceTest, AlertsEndByCancelTimeOutOrTheirPosterGoing) {
    auto cancelled = UserAlert::post(question("cancelled"));
    ASSERT_TRUE(cancelled);
    cancelled->cancel();
    EXPECT_EQ(cancelled->waitForResponse(), kResponseCancel);
    EXPECT_FALSE(shownWithID(cancelled->identifier()));

    AlertContent brief = question("brief");
    // Lets the service end the alert by itself after 50 milliseconds; nothing in the test answers
    // it.
    brief.timeoutSeconds = 0.05;
    auto timed = UserAlert::post(brief);
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->waitForResponse(), kResponseCancel);

    auto dropped = UserAlert::post(question("dropped"));
    ASSERT_TRUE(dropped);
    // The ID is copied because the alert object is destroyed by the reset below.
    const std::string id = dropped->identifier();
    ASSERT_TRUE(shownWithID(id));
    dropped.reset();
    // Nobody is left to wait on, and the service learns of the lost connection in its own time, so
    // the list is polled.
    EXPECT_TRUE(waitUntil([&] { return !shownWithID(id); }));
    // Asked of the server directly: all three ways of ending must have removed their entry.
    EXPECT_EQ(server_->shownCount(), 0u);
}

TEST_F(AlertServiceTest, AResponseHandlerRunsOnceOnItsQueue) {
    auto alert = UserAlert::post(question());
    ASSERT_TRUE(alert);
    auto queue = dispatch::Queue::createSerial("test.responses");
    std::atomic<int> calls{0};
    // Starts at -1 because 0 is a real answer, the default button.
    std::atomic<int> seen{-1};
    std::atomic<bool> onQueue{false};
    alert->setResponseHandler(queue, [&](Response r) {
        onQueue = queue->isCurrent();
        seen = static_cast<int>(r);
        ++calls;
    });
    ASSERT_TRUE(respond(alert->identifier(), kResponseDefault));
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(seen.load(), static_cast<int>(kResponseDefault));
    EXPECT_TRUE(onQueue.load());
    alert->cancel();  // over already: nothing more happens
    // The queue is serial, so a second call put there by cancel would have run before this empty
    // block; the count below cannot be read too early.
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(AlertServiceTest, OnlyEntitledPeersPostOrAnswer) {
    auto shown = UserAlert::post(question());
    ASSERT_TRUE(shown);

    // The policy changes while the first alert is shown and its connection open, so the test
    // relies on the service checking the entitlement at each request, not once per connection.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), entitlements(false, true)}}));
    Error error;
    EXPECT_FALSE(UserAlert::post(question(), &error));
    EXPECT_EQ(error.code(), kErrorRefused);

    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), entitlements(true, false)}}));
    EXPECT_FALSE(respond(shown->identifier(), kResponseDefault));
    // An empty list here is a refusal, not an absence: the count taken from the server below is
    // still 1.
    EXPECT_TRUE(shownAlerts().empty());
    EXPECT_FALSE(shown->response());
    EXPECT_EQ(server_->shownCount(), 1u);
}

// An alert that offers to open an app: the default button makes the shell
// open it, unlocking the device; any other answer opens nothing.
TEST_F(AlertServiceTest, TheDefaultButtonOfALaunchAlertOpensTheApp) {
    // The alert service runs in this process, so its call to the shell is made under the test
    // binary's entitlements, which therefore need the shell's as well.
    Value::Dictionary e = entitlements(true, true);
    e[shell::kLaunchEntitlement] = true;
    e[shell::kControlEntitlement] = true;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
    auto shellServer = shell::ShellServer::createWithListener(
        ipc::Listener::create(shell::kShellServiceName, dispatch::Queue::createSerial("test.shell")));
    ASSERT_TRUE(shellServer);
    AlertContent ignored = question("ignored");
    ignored.launchOnDefault = "com.example.ignored";
    AlertContent allowed = question("allowed");
    allowed.launchOnDefault = "com.example.road";
    auto first = UserAlert::post(ignored);
    auto second = UserAlert::post(allowed);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(shownWithID(second->identifier())->content.launchOnDefault, "com.example.road");
    // The alert that must open nothing is answered first. A launch wrongly made for it would be
    // asked for before the expected one, and the count and bundle ID below would give it away.
    ASSERT_TRUE(respond(first->identifier(), kResponseAlternate));
    ASSERT_TRUE(respond(second->identifier(), kResponseDefault));
    EXPECT_EQ(second->waitForResponse(), kResponseDefault);
    std::vector<shell::Launch> launches;
    ASSERT_TRUE(waitUntil([&] { return !(launches = shell::launches()).empty(); }));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].bundleID, "com.example.road");
    EXPECT_TRUE(launches[0].options.unlockDevice);
    shellServer->cancel();
}

// Uses no fixture: the fresh root has no service listening in it, so post must return null with an
// error instead of waiting.
TEST(AlertServiceUnavailableTest, PostingWithoutTheServiceFails) {
    corvel::testing::TempRoot root;
    Error error;
    EXPECT_FALSE(UserAlert::post(question(), &error));
    EXPECT_EQ(error.domain(), kErrorDomain);
}

// The real service and its control tool, as a poster and a person use them.
TEST(AlertDaemonTest, ThePersonsAnswerThroughTheToolReachesTheWaitingPoster) {
    corvel::testing::TempRoot root;
    // The tool is the service's own executable run with arguments, so the right to answer goes to
    // that path, while the test binary may only post.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{selfPath(), entitlements(true, false)}, {CORVEL_ALERTD_PATH, entitlements(false, true)}}));
    auto daemon = ChildProcess::start(CORVEL_ALERTD_PATH);
    // Its socket is there a moment before it listens: posting says it is up.
    std::shared_ptr<UserAlert> alert;
    // A failed post leaves null and is tried again, so the first one to succeed is the alert used
    // below.
    ASSERT_TRUE(waitUntil([&] { return (alert = UserAlert::post(question())) != nullptr; }));
    // The last argument is the answer word; 1 is the alternate button.
    auto tool = ChildProcess::start(CORVEL_ALERTD_PATH, {"respond", alert->identifier(), "1"});
    auto toolStatus = tool.wait(10s);
    ASSERT_TRUE(toolStatus);
    EXPECT_TRUE(WIFEXITED(*toolStatus) && WEXITSTATUS(*toolStatus) == 0);
    EXPECT_EQ(alert->waitForResponse(), kResponseAlternate);
    // Answered once, the alert waits no more: the tool says so and fails.
    const std::string said = root.path() + "/tool.txt";
    auto again = ChildProcess::startWithOutputIn(said, CORVEL_ALERTD_PATH, {"respond", alert->identifier(), "0"});
    auto againStatus = again.wait(10s);
    ASSERT_TRUE(againStatus);
    EXPECT_TRUE(WIFEXITED(*againStatus) && WEXITSTATUS(*againStatus) == 1);
    EXPECT_EQ(corvel::testing::readFile(said), "corvel-alertd: no alert " + alert->identifier() + " waits for an answer\n");

    // An answer the shown alert cannot take is refused with the reason, and
    // the alert still waits.
    AlertContent prompt = question("prompt");
    // One title makes one text field, so the two values typed below are one too many for it.
    prompt.textFieldTitles = {"Password"};
    auto asking = UserAlert::post(prompt);
    ASSERT_TRUE(asking);
    const std::string refusedSaid = root.path() + "/refused.txt";
    auto refused =
        ChildProcess::startWithOutputIn(refusedSaid, CORVEL_ALERTD_PATH, {"respond", asking->identifier(), "0", "pw", "more"});
    auto refusedStatus = refused.wait(10s);
    ASSERT_TRUE(refusedStatus);
    EXPECT_TRUE(WIFEXITED(*refusedStatus) && WEXITSTATUS(*refusedStatus) == 1);
    EXPECT_EQ(corvel::testing::readFile(refusedSaid),
              "corvel-alertd: not answered: the alert service refused the answer: the alert has 1 text field, not 2\n");
    // The refusal must not have ended the alert, which is why the cancel that follows still
    // decides how it ends.
    EXPECT_FALSE(asking->response());
    asking->cancel();
    EXPECT_EQ(asking->waitForResponse(), kResponseCancel);

    // A poster whose service goes away hears a cancel, not silence.
    auto orphan = UserAlert::post(question("orphan"));
    ASSERT_TRUE(orphan);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    // Exit status 0 shows that the service shut down in order on SIGTERM and was not killed by it.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Holds whether the poster is sent the cancel during shutdown or only notices that the
    // connection is gone.
    EXPECT_EQ(orphan->waitForResponse(), kResponseCancel);
}

}  // namespace
}  // namespace platform::alert
