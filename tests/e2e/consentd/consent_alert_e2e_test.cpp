// consentd started by corvel-launchd beside the real app registry and alert
// service: a signed app asks for the camera, the user answers the alert,
// the answer is kept across restarts, a manager's change ends the app
// through corvel-shelld, and the records go when the app is uninstalled.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/codesign/code_signature.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace cs = platform::codesign;
namespace trust = platform::trust;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;

// A missing key reads as false, so a reply without the field fails an EXPECT_TRUE instead of
// dereferencing a null pointer.
bool flag(const Value &reply, const char *key) { return reply.get(key) && reply.get(key)->boolValue(); }

// SetUp builds a small system under root_: entitlement policy, launch descriptions, the framework
// bundle, a running launcher and one signed, installed app. The tests then play two parts. This
// process acts as manager and as the user answering alerts, while the app's client program runs as
// a child and leaves its reply in a file. Results are read from replies, the launcher's log and
// the database.
class ConsentAlertE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        // Entitlements for the test process itself: it installs and uninstalls the app, answers
        // the alert in the user's place, and calls consentd as a manager.
        Value::Dictionary self;
        self[reg::kInstallEntitlement] = Value(true);
        self[platform::alert::kRespondEntitlement] = Value(true);
        self["com.ovrin.private.cns.manager"] = Value(true);
        // The policy goes by program path, hence the canonical form of each. The services get the
        // entitlements of their own deliverables, not a set made up for the test, so one missing
        // there shows up here. It is written before the launcher starts them.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), self},
                    {fs::canonical(CONSENTD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "consentd")},
                    {fs::canonical(ALERTD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-alertd")},
                    {fs::canonical(APPREGISTRYD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd")},
                    {fs::canonical(SHELLD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld")}}));
        for (const auto &[name, program] : {std::pair{"consentd", CONSENTD_PATH}, std::pair{"corvel-alertd", ALERTD_PATH},
                                            std::pair{"corvel-appregistryd", APPREGISTRYD_PATH},
                                            std::pair{"corvel-shelld", SHELLD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        fs::create_directories(root_.resolve("/System/Library/PrivateFrameworks"));
        fs::copy(CNS_FRAMEWORK_BUNDLE, root_.resolve("/System/Library/PrivateFrameworks/CNS.framework"),
                 fs::copy_options::recursive);
        // The log is more than a help on failure: the tests wait for lines in it to learn how far
        // the services have come.
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.consentd")); }));
        // Comes last because installing the app needs the registry service, which the launcher
        // runs.
        exe_ = signedApp();
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may leave a client waiting for an answer that
        // will not come. The clients are killed before the launcher is stopped; those never
        // started or already finished are skipped.
        for (ChildProcess *p : {&first_, &second_, &running_})
            if (p->running()) p->signal(SIGKILL);
        corvel::testing::stopLauncher(launcher_);
    }

    // The client program signed into Cam.app, installed in the registry.
    std::string signedApp() {
        const std::string folder = root_.resolve("/Applications/Cam.app");
        fs::create_directories(folder);
        // The alert is built from these values: the test finds the display name in its header and
        // the usage description as its message.
        Value info = Value::Dictionary{{"CFBundleIdentifier", "com.example.cam"},
                                       {"CFBundleExecutable", "runner"},
                                       {"CFBundleDisplayName", "Cam"},
                                       {"QFCameraUsageDescription", "To scan receipts."}};
        EXPECT_TRUE(platform::plist::writeFileAtomically(folder + "/Info.plist", info, platform::plist::Format::Xml));
        const std::string exe = folder + "/runner";
        fs::copy_file(CONSENT_CLIENT_PATH, exe, fs::copy_options::overwrite_existing);
        platform::Error error;
        // The signature is made on the copy in the bundle, after the copying, so the built client
        // program stays as it was.
        EXPECT_TRUE(corvel::testing::signAsTestSigner(exe, "com.example.cam", &error)) << error.localizedDescription();
        reg::ApplicationRecord record{"com.example.cam", "Cam", {}, {}};
        // The bundle folder is given as a path inside the root, but the executable as its real
        // path on the host, which is also the path the tests start.
        record.bundleFolder = "/Applications/Cam.app";
        record.executable = fs::canonical(exe).string();
        // Tried again until it succeeds, since the registry may not be answering yet right after
        // the launcher starts.
        EXPECT_TRUE(waitUntil([&] { return reg::installApplication(record); }));
        return record.executable;
    }
    // The reply file is the client's own: one left by an earlier client is no answer.
    ChildProcess ask(const std::string &function, const std::string &out) {
        fs::remove(out);
        return ChildProcess::start(exe_, {function, "kCNSServiceCamera", out});
    }
    // Waits for the client to exit with 0 and reads the reply it wrote. A missing or unreadable
    // file gives an empty Value, which flag reads as false.
    static Value replyOf(ChildProcess &client, const std::string &out) {
        auto status = client.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        auto v = platform::plist::readFile(out);
        return v ? *v : Value();
    }
    // Runs a query that yields one number, on a read-only connection opened anew for each call.
    // Failure gives -1, which differs from a true count of 0: a wait for an empty table cannot be
    // met by a database that could not be read.
    int64_t stored(const char *sql) {
        sqlite3 *db = nullptr;
        int64_t out = -1;
        const std::string path = root_.resolve("/var/mobile") + "/Library/CNS/CNS.db";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // consentd may be writing at the same moment; SQLite then retries for up to five
            // seconds instead of failing at once.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                out = sqlite3_column_int64(s, 0);
            // The statement must be finalized before the close, which is otherwise refused as
            // busy. If preparing failed, s is null and this does nothing. The handle is closed
            // even after a failed open, since SQLite may have allocated it.
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }
    // Polls for up to 30 seconds and returns the first alert shown, or nothing if none came up.
    std::optional<platform::alert::ShownAlert> alertUp() {
        std::optional<platform::alert::ShownAlert> out;
        waitUntil([&] {
            auto alerts = platform::alert::shownAlerts();
            if (alerts.empty()) return false;
            out = alerts.front();
            return true;
        }, 30s);
        return out;
    }
    // Whether this root's consentd of that pid is gone.
    bool ended(pid_t pid) {
        // Looks among consentd processes of this root only, so one running for another test does
        // not count.
        const std::vector<pid_t> now = corvel::testing::processesUnder(CONSENTD_PATH, root_.path());
        return std::find(now.begin(), now.end(), pid) == now.end();
    }
    // Searches the whole log from its start. A line written earlier in the test matches as well,
    // so waiting for a text proves something new only if it was not logged before.
    bool logged(const std::string &what) { return corvel::testing::readFile(log_).find(what) != std::string::npos; }

    TempRoot root_;
    std::string log_, exe_;
    ChildProcess launcher_, first_, second_, running_;
};

TEST_F(ConsentAlertE2ETest, TheAnswerToOneAlertIsKeptAndGoesWithTheApp) {
    const std::string out1 = root_.path() + "/first.plist", out2 = root_.path() + "/second.plist";
    first_ = ask("CNSAccessRequest", out1);
    auto alert = alertUp();
    ASSERT_TRUE(alert) << corvel::testing::readFile(log_);
    EXPECT_NE(alert->content.header.find("Cam"), std::string::npos) << alert->content.header;
    EXPECT_EQ(alert->content.message, "To scan receipts.");
    EXPECT_EQ(alert->content.flags, platform::alert::kAlertFlagNoDefaultButton);
    // A second request of the app while the alert is up waits for its answer.
    second_ = ask("CNSAccessRequest", out2);
    // The alert is answered only once the log shows the second request being held. Answered
    // sooner, that request might arrive late and be served from the stored record, and the waiting
    // would go untested.
    ASSERT_TRUE(waitUntil([&] { return logged("Delaying prompt for pid"); }, 30s));
    ASSERT_TRUE(platform::alert::respond(alert->identifier, platform::alert::kResponseDefault));
    EXPECT_TRUE(flag(replyOf(first_, out1), "result"));
    EXPECT_TRUE(flag(replyOf(second_, out2), "result"));
    // Two requests were granted, yet the one row has a prompt count of 1: both were settled by the
    // same alert.
    EXPECT_EQ(stored("SELECT count(*) FROM access WHERE service = 'kCNSServiceCamera' AND client = 'com.example.cam' "
                     "AND client_type = 0 AND allowed = 1 AND prompt_count = 1"),
              1);
    EXPECT_TRUE(platform::alert::shownAlerts().empty());

    // The next process keeps the answer: no alert.
    const std::vector<pid_t> answering = corvel::testing::processesUnder(CONSENTD_PATH, root_.path());
    ASSERT_EQ(answering.size(), 1u);
    ASSERT_EQ(platform::notify::post("com.ovrin.language.changed"), platform::notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return logged("...exiting when clean."); }));
    // The log line alone is not enough. While the old process lives it could still answer the next
    // request, which would prove nothing about the answer being kept on disk.
    ASSERT_TRUE(waitUntil([&] { return ended(answering.front()); }, 30s)) << corvel::testing::readFile(log_);
    first_ = ask("CNSAccessRequest", out1);
    EXPECT_TRUE(flag(replyOf(first_, out1), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());

    // A manager sees the app; the app itself, unentitled, gets nothing.
    auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    // This process may ask because SetUp gave it the manager entitlement.
    Value reply = connection->sendWithReplySync(
        Value(Value::Dictionary{{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}}), 30s);
    connection->cancel();
    ASSERT_TRUE(reply.get("clients")) << reply.description();
    ASSERT_EQ(reply.get("clients")->size(), 1u);
    // The bundle is reported as a file URL of the real folder, with a closing slash.
    EXPECT_EQ(reply.get("clients")->at(0)->get("bundle")->stringValue(),
              "file://" + fs::canonical(root_.resolve("/Applications/Cam.app")).string() + "/");
    first_ = ask("CNSAccessCopyInformation", out1);
    // The refused client still exits with 0, as replyOf expects; the refusal shows in its reply
    // having no client list.
    EXPECT_FALSE(replyOf(first_, out1).get("clients"));
    EXPECT_TRUE(waitUntil([&] { return logged("Refusing CNSAccessCopyInformation from unprivileged client (pid "); }));

    // A manager's change of the app's camera access ends the running app.
    const std::string mark = root_.path() + "/running";
    running_ = ChildProcess::start(exe_, {"-run", mark});
    // The mark file tells that the app is up. Without this wait the change could come before there
    // is a process to end.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(mark); }));
    connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    // The stored answer is a grant, so setting it to false is a real change of access.
    reply = connection->sendWithReplySync(
        Value(Value::Dictionary{{"function", "CNSAccessSetInternal"},
                                {"service", "kCNSServiceCamera"},
                                {"client", "com.example.cam"},
                                {"client_type", "bundle"},
                                {"granted", false}}),
        30s);
    connection->cancel();
    EXPECT_TRUE(flag(reply, "result")) << reply.description();
    auto status = running_.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(logged("because access to the kCNSServiceCamera service changed."));
    // The record stays, now as a denial, so the empty table awaited below can come only from the
    // uninstall.
    EXPECT_EQ(stored("SELECT count(*) FROM access WHERE client = 'com.example.cam' AND allowed = 0"), 1);

    // Uninstalling the app is a launch event that prunes its records.
    ASSERT_TRUE(reg::uninstallApplication("com.example.cam"));
    EXPECT_TRUE(waitUntil([&] { return logged("Handling Application Uninstalled event; pruning database."); }, 30s))
        << corvel::testing::readFile(log_);
    EXPECT_TRUE(waitUntil([&] { return stored("SELECT count(*) FROM access") == 0; }, 30s));
}

// Clients that come while consentd leaves for a language change are answered,
// by it or by the next process: none loses its request to the exit.
TEST_F(ConsentAlertE2ETest, NoRequestIsLostWhileTheServiceLeavesForALanguageChange) {
    // Opens a new connection for every request, so each has to find whichever consentd is serving
    // at that moment.
    auto askOverride = [] {
        auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value reply = connection->sendWithReplySync(
            Value(Value::Dictionary{{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}}), 30s);
        connection->cancel();
        return reply;
    };
    // One answered request shows that consentd is up, so the process list taken next has its pid.
    ASSERT_FALSE(platform::ipc::isErrorEvent(askOverride()));
    const std::vector<pid_t> before = corvel::testing::processesUnder(CONSENTD_PATH, root_.path());
    ASSERT_EQ(before.size(), 1u);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> askers;
    // Eight threads ask without pause until told to stop, so that requests keep arriving before,
    // during and after the exit. An error is noted and the thread goes on asking.
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] {
            while (!stop) {
                const Value reply = askOverride();
                if (!platform::ipc::isErrorEvent(reply)) {
                    ++answered;
                    continue;
                }
                std::lock_guard lock(mutex);
                failures.push_back(platform::ipc::errorDescription(reply));
            }
        });
    // From here to the joins only EXPECT is used. An ASSERT would return with the threads still
    // running, and destroying a joinable std::thread ends the whole program.
    EXPECT_EQ(platform::notify::post("com.ovrin.language.changed"), platform::notify::kStatusOK);
    EXPECT_TRUE(waitUntil([&] { return ended(before.front()); }, 30s)) << corvel::testing::readFile(log_);
    // The next process answers too: past the replies still on their way from the last.
    const int gone = answered;
    EXPECT_TRUE(waitUntil([&] { return answered >= gone + 2 * static_cast<int>(askers.size()); }, 30s));
    stop = true;
    for (std::thread &t : askers) t.join();
    EXPECT_TRUE(logged("...exiting when clean."));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty()) << failures.size() << " lost, the first: "
                                  << (failures.empty() ? "" : failures.front());
}

}  // namespace
