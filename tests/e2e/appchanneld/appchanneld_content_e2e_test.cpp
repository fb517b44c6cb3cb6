// appchanneld's content between a wrist app (this test) and the simulated
// phone: corvel-appregistryd, corvel-relayd, corvel-phone-sim,
// corvel-shelld and corvel-activityd as processes, appchanneld started by
// corvel-launchd. Application context both ways, files both ways with
// their results and indexes, the launch activity for an app that is away,
// the test tool's injection, and the phone's first-unlock state across a
// restart of the daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "companion/appchannel/acd_proto_messages.h"
#include "platform/activity/activity.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_content_index.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/appconnect/ac_private_session.h"
#include "platform/appconnect/ac_sandbox.h"
#include "platform/appconnect/ac_session.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/appconnect/ac_values.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/app_runtime.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace ac = platform::appconnect;
namespace fs = std::filesystem;

namespace {

// Contexts and files pass over this service. The first-unlock request, state and acknowledgement
// of the last test use the classd service below, so each wait on the phone names the service it
// means.
constexpr const char *kService = "com.ovrin.private.fusel.appchannel";
constexpr const char *kClassdService = "com.ovrin.private.fusel.appchannel.classd";
// The phone addresses its messages to this identifier as the sub-service, and both registry
// records name it. The shell and the launch activity go by kApp, while the process that connects
// is registered as kExtension.
constexpr const char *kCompanion = "com.example.companion";
constexpr const char *kApp = "com.example.watch";
constexpr const char *kExtension = "com.example.watch.extension";

// Resolves symbolic links, so "/proc/self/exe" becomes the real path of this test program. The
// entitlement policy and the registry record then hold the same string for it. Throws if the path
// does not exist.
std::string canonical(const char *path) { return fs::canonical(path).string(); }
using corvel::testing::socketAccepting;

// Gathers what the session's callbacks report, so that a test can block until something has
// arrived. The handlers capture this object's address, so it has to outlive the session that holds
// them.
struct AppInbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ac::ACSessionState> states;
    std::vector<std::string> pending;  // selectors
    ac::ACAppSession::Handlers handlers() {
        ac::ACAppSession::Handlers h;
        h.sessionState = [this](const ac::ACSessionState &s) { add([&] { states.push_back(s); }); };
        // Keeps the selector and drops the pairing argument; the tests count how often the app was
        // told, not for which phone.
        h.pendingContent = [this](const std::string &sel, const std::optional<std::string> &) {
            add([&] { pending.push_back(sel); });
        };
        return h;
    }
    // Changes the vectors and wakes waiters under one lock, so a waiter cannot miss a change
    // between its check and its sleep. The function passed in must not lock m again, since the
    // mutex is not recursive.
    void add(const std::function<void()> &f) {
        std::lock_guard lock(m);
        f();
        cv.notify_all();
    }
    // The condition runs with m held, so it may read the vectors directly but must not call add()
    // or wait(). Returns at once if the condition already holds; after a timeout it returns the
    // condition's last value.
    bool wait(const std::function<bool()> &condition, std::chrono::milliseconds t = 20s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, t, condition);
    }
    // Inside wait(), which holds the lock.
    size_t countLocked(const std::string &sel) const {
        // Repeated notices count separately, which lets a test take a baseline and wait for the
        // number to rise above it.
        return static_cast<size_t>(std::count(pending.begin(), pending.end(), sel));
    }
};

// Each test gets its own root directory and its own set of processes. A test normally begins with
// connect(), whose pairing identifier then goes into the calls on the session and into base() for
// the container paths.
class AppchanneldContentE2ETest : public ::testing::Test {
  protected:
    // The policy and settings are written before any child starts, and each service is polled
    // until its socket accepts before something depends on it. A failed assertion here skips the
    // test body but not TearDown, which therefore has to cope with processes that were never
    // started.
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        // One program plays several clients here: it installs applications, lists activities,
        // reads the shell's launches and opens the private session. All the entitlements for that
        // go into the single policy entry under its own path.
        auto &self = policy[canonical("/proc/self/exe")];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[appregistry::kInstallEntitlement] = Value(true);
        self[activity::kControlEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        self[ac::ACPrivateServiceTestToolEntitlement] = Value(true);
        // The daemons get the entitlements from their own files rather than a list written here,
        // so a right missing from such a file shows up as a failing test.
        policy[canonical(APPCHANNELD_PATH)] = corvel::testing::entitlementsInFile(APPCHANNELD_ENTITLEMENTS);
        policy[canonical(ACTIVITYD_PATH)] = corvel::testing::entitlementsInFile(ACTIVITYD_ENTITLEMENTS);
        policy[canonical(SHELLD_PATH)] = corvel::testing::entitlementsInFile(SHELLD_ENTITLEMENTS);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // Must be in place before the launcher can start the daemon. The second value, 3600000 ms,
        // is one hour, while the longest wait in these tests is 30 s, so a delay of that length
        // cannot run out during a case.
        const std::string settings = root.resolve("/var/db/appchanneld/settings.plist");
        fs::create_directories(fs::path(settings).parent_path());
        ASSERT_TRUE(plist::writeFileAtomically(
            settings,
            Value(Value::Dictionary{{"PrivilegeWaitMilliseconds", Value(int64_t{20})},
                                    {"FirstUnlockRequestDelayMilliseconds", Value(int64_t{3600000})}}),
            plist::Format::Binary));

        appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
        // installApplication() below talks to this daemon, so its socket has to accept first.
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));
        // A real directory below the temporary root. The tests read and write it directly to see
        // what the daemon left there for the app.
        container = root.path() + "/containers/extension";
        fs::create_directories(container);
        appregistry::ApplicationRecord app;
        app.bundleID = kApp;
        app.companionAppIdentifier = kCompanion;
        app.wristKitVersion = 2;
        ASSERT_TRUE(appregistry::installApplication(app));
        // The extension points back to the app through containingAppIdentifier. Its executable is
        // this test program, which ties the connecting process to the record; without the record
        // the daemon refuses the connection.
        appregistry::ApplicationRecord extension;
        extension.bundleID = kExtension;
        extension.kind = appregistry::kKindExtension;
        extension.companionAppIdentifier = kCompanion;
        extension.containingAppIdentifier = kApp;
        extension.wristKitVersion = 2;
        extension.executable = canonical("/proc/self/exe");
        extension.dataContainer = container;
        ASSERT_TRUE(appregistry::installApplication(extension));
        // It may be launched in the background.
        ASSERT_TRUE(appruntime::setExtensionCapabilitiesForBundleID(
            kExtension, Value(Value::Dictionary{{appruntime::GVExtensionBackgroundTaskSupportKey, Value(int64_t{1})}})));

        shelld = ChildProcess::start(SHELLD_PATH);
        activityd = ChildProcess::start(ACTIVITYD_PATH);
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(shell::kShellServiceName)); }));
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(activity::kServiceName)); }));

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        pairingID = paired.phone->status().get("pairingID") ? paired.phone->status().get("pairingID")->stringValue() : "";

        // The description has to be installed before the launcher starts. The interval below is
        // changed in the copy under this root, not in the source file; 0.05 is 50 ms.
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "appchanneld", APPCHANNELD_LAUNCH_PLIST,
                                                              APPCHANNELD_PATH));
        // Started again soon after a case kills it, rather than a second after its start.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            root.resolve(launch::kLaunchDescriptionFolder) + "/appchanneld.plist", "ThrottleInterval", Value(0.05)));
        // The launcher's output is kept in a file so that failed assertions can print it, as many
        // below do.
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(ac::kACServiceName)); }))
            << readFile(launcherLog);
    }

    // The sessions go first, while the inbox their handlers write to still exists. The launcher
    // stops before the phone and the other daemons, and only those still running are signalled,
    // because SetUp may have ended early.
    void TearDown() override {
        session.reset();
        peer.reset();
        corvel::testing::stopLauncher(launcher);
        paired.stop();
        for (ChildProcess *p : {&activityd, &shelld, &appregistryd})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
    }

    // Connects as the app; the pairing identifier of its first session state.
    std::string connect() {
        session = ac::ACAppSession::create(inbox.handlers());
        EXPECT_TRUE(session);
        if (!session) return {};
        session->sessionReady(std::nullopt, true, nullptr);
        // States without an active pairing are passed over until one has it. A second call in the
        // same test needs inbox.states emptied first, or a state left from the earlier connection
        // would satisfy this wait at once.
        EXPECT_TRUE(inbox.wait([&] { return !inbox.states.empty() && inbox.states.back().activePairingID(); }))
            << readFile(launcherLog);
        std::lock_guard lock(inbox.m);
        return inbox.states.empty() ? std::string() : inbox.states.back().activePairingID().value_or("");
    }

    // Makes a call with an asynchronous reply block for up to 20 s. The outer optional tells
    // whether a reply came, the inner one holds its error. So EXPECT_FALSE(waitReply(...)) means
    // answered without error, and a missing reply comes back as the "no answer" error rather than
    // as success.
    std::optional<Error> waitReply(const std::function<void(ac::ACAppSession::ErrorReply)> &call) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::optional<Error>> answer;
        call([&](const std::optional<Error> &e) {
            std::lock_guard lock(m);
            answer = e;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return answer.has_value(); }));
        return answer ? *answer : std::optional<Error>(Error("no answer", 1));
    }

    // Ends in a slash, so callers append names directly: base(p) + "Inbox/FileRecords/" lies
    // inside the extension's container, in the folder of that one pairing.
    std::string base(const std::string &pairing) const { return container + "/Library/AppChannel/" + pairing + "/"; }

    // The appchanneld of this root (several may run at once on the machine).
    pid_t daemonPid() const {
        // Returns 0 when no daemon runs. A caller must check for that before kill(), because
        // process 0 there means the caller's whole process group.
        const auto pids = corvel::testing::processesUnder(APPCHANNELD_PATH, root.path());
        return pids.empty() ? 0 : pids.front();
    }

    // Members are destroyed in reverse order, so the root directory outlasts the processes using
    // it and the inbox outlasts the session whose handlers point to it.
    TempRoot root;
    ChildProcess appregistryd, shelld, activityd;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher;
    std::string launcherLog, container, pairingID;
    AppInbox inbox;
    std::shared_ptr<ac::ACAppSession> session;
    std::shared_ptr<ac::ACPrivateSession> peer;
};

}  // namespace

// Uses one pairing throughout: first wrist to phone across a gap in the connection, then phone to
// wrist, then the same arrival through the private session. Each step takes a baseline, so an
// earlier message or notice cannot satisfy a later wait.
TEST_F(AppchanneldContentE2ETest, ApplicationContextTravelsBothWaysAndTheTestToolInjectsItAsThePhone) {
    const std::string p = connect();
    ASSERT_FALSE(p.empty());
    // Two contexts while the phone is away: it gets only the newer.
    ASSERT_TRUE(paired.phone->setInRange(false));
    ASSERT_TRUE(paired.phone->waitConnected(false));
    // The sequence number of the last message the phone already holds, or 0 if it has none. Given
    // to waitForMessage, it keeps anything older from being taken for the new context.
    const int64_t before = paired.phone->received().empty() ? 0 : paired.phone->received().back().seq;
    // Both updates are answered without error while the phone is out of range, so the reply means
    // the daemon accepted the context, not that it was delivered.
    EXPECT_FALSE(waitReply([&](auto r) { session->updateApplicationContext(Bytes{'o', 'l', 'd'}, p, r); }));
    EXPECT_FALSE(waitReply([&](auto r) { session->updateApplicationContext(Bytes{'n', 'e', 'w'}, p, r); }));
    ASSERT_TRUE(paired.phone->setInRange(true));
    auto got = paired.phone->waitForMessage(kService, 3, {}, 20s, before);
    ASSERT_TRUE(got) << readFile(launcherLog);
    companion::ACDProtoApplicationContext wire;
    ASSERT_TRUE(wire.readFromData(got->body));
    EXPECT_EQ(wire.clientData(), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(got->subService, kCompanion);
    EXPECT_TRUE(got->nonWaking);
    // Nothing more of the two went: a context sent once the phone is back
    // goes out after whatever waited for it, and is the next one there.
    EXPECT_FALSE(waitReply([&](auto r) { session->updateApplicationContext(Bytes{'l', 'a', 's', 't'}, p, r); }));
    // Searching from got->seq makes this the very next context. Had "old" been sent after "new",
    // it would turn up here and fail the comparison with "last"; had it gone before, the check on
    // "new" above would have failed.
    auto next = paired.phone->waitForMessage(kService, 3, {}, 20s, got->seq);
    ASSERT_TRUE(next) << readFile(launcherLog);
    companion::ACDProtoApplicationContext after;
    ASSERT_TRUE(after.readFromData(next->body));
    EXPECT_EQ(after.clientData(), (Bytes{'l', 'a', 's', 't'}));

    // The phone's context lands in the container and the app is told.
    companion::ACDProtoApplicationContext fromPhone;
    fromPhone.setVersion(1);
    fromPhone.setClientData(Bytes{'p', 'h', 'o', 'n', 'e'});
    // (A session start already tells the app to look.)
    size_t told = 0;
    // Uses wait() only to read under its lock: the comma expression stores the count and then
    // yields true, so it returns at once.
    inbox.wait([&] { return told = inbox.countLocked("handleApplicationContextWithPairingID:"), true; });
    ASSERT_TRUE(paired.phone->send(kService, 0, 3, fromPhone.data(), {{"sub", Value(kCompanion)}}));
    const std::string file = base(p) + "ApplicationContext/" + ac::ACApplicationContextFileName;
    ASSERT_TRUE(inbox.wait([&] { return inbox.countLocked("handleApplicationContextWithPairingID:") > told; }))
        << readFile(launcherLog);
    EXPECT_EQ(readFile(file), "phone") << readFile(launcherLog);
    // Takes the phone's notice into the baseline. If the session start gave one notice, told was
    // 1, the phone's context made it 2, and the injection below must bring a third.
    told = told + 1;

    // The test tool's injection is handled exactly as from the phone.
    peer = ac::ACPrivateSession::create({});
    ASSERT_TRUE(peer);
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::optional<Error>> injected;
    // The reply is awaited by hand because this call belongs to the private session; as in
    // waitReply(), the outer optional means answered and the inner one holds the error.
    peer->fakeIncomingPayload(kCompanion, "appcontext", Bytes{'t', 'o', 'o', 'l'}, std::nullopt, "",
                              [&](const std::optional<Error> &e) {
                                  std::lock_guard lock(m);
                                  injected = e;
                                  cv.notify_all();
                              });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return injected.has_value(); })) << readFile(launcherLog);
        EXPECT_FALSE(*injected);
    }
    // Read without polling: once the injection has been answered, the file must already hold the
    // new content.
    EXPECT_EQ(readFile(file), "tool");
    EXPECT_TRUE(inbox.wait([&] { return inbox.countLocked("handleApplicationContextWithPairingID:") > told; }));
}

// The first half follows one identifier from the record folder through the phone's message to the
// result file. The second half drops the session and checks the index entry, the stored file, the
// activity and the launch in turn.
TEST_F(AppchanneldContentE2ETest, FilesTravelBothWaysWithTheirResultsAndAnAppAwayIsLaunched) {
    const std::string p = connect();
    ASSERT_FALSE(p.empty());
    // The wrist app's file, with the app side's record of the transfer.
    const std::string id = ac::ACNewIdentifier();
    const std::string record = base(p) + "FileTransfers/" + id + "/" + ac::ACFileTransferDataFileName;
    fs::create_directories(fs::path(record).parent_path());
    std::ofstream(record) << "record";
    const std::string outgoing = root.path() + "/outgoing.txt";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // transferFile() is called with its path.
    std::ofstream(outgoing) << "from the wrist";
    EXPECT_FALSE(waitReply([&](auto r) { session->transferFile(outgoing, ac::ACIssueSandboxTokenForFile(outgoing), id, r); }));
    // Any kind is accepted here and the message is picked by identifier alone; its kind is checked
    // separately below.
    auto got = paired.phone->waitForMessage(kService, std::nullopt, [&](const auto &m) { return m.id == id; }, 20s);
    ASSERT_TRUE(got) << readFile(launcherLog);
    EXPECT_EQ(got->kind, 3);
    EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "from the wrist");
    EXPECT_EQ(got->meta.get("t")->intValue(), 1);
    EXPECT_EQ(got->subService, kCompanion);
    const std::string result = base(p) + "FileTransfers/" + id + "/" + ac::ACFileTransferResultsFileName;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(result); }, 20s)) << readFile(launcherLog);
    auto data = ac::ACReadDataAtURL(result, 1 << 20);
    ASSERT_TRUE(data);
    // The outer optional says whether the archive could be read, the inner one is the transfer's
    // error. An empty inner value is therefore the success expected here.
    auto outcome = ac::ACUnarchiveTransferResult(*data, ac::ACFileTransferResultErrorKey);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(inbox.wait([&] { return inbox.countLocked("handleFileResultWithPairingID:") > 0; }));

    // With the app away, a file from the phone waits with its index entry
    // and a launch activity; the shell launches the app in the background.
    session->invalidate();
    session.reset();
    const std::string name = "com.ovrin.appchannel." + std::string(kApp);
    // Returns false when the list cannot be had, so polling goes on instead of failing. The
    // activity is named after the containing app, not the extension that was connected.
    auto launchListed = [&] {
        auto list = activity::listActivities();
        if (!list) return false;
        for (size_t i = 0; i < list->size(); ++i)
            if (list->at(i)->get("Identifier")->stringValue() == name) return true;
        return false;
    };
    // Every attempt below sends another file, and an early one may still go to the old connection.
    // Only the last identifier is sure to belong to the attempt after which the activity appeared,
    // so the checks use sent.back().
    std::vector<std::string> sent;
    // The daemon may still see the old connection for a moment.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto s = paired.phone->send(kService, 3, 0, Bytes{'d', 'a', 't', 'a'},
                                 {{"sub", Value(kCompanion)},
                                  {"meta", Value(Value::Dictionary{{"t", Value(int64_t{1})}})}});
            if (s) sent.push_back(*s);
            return waitUntil(launchListed, 3s);
        },
        30s))
        << readFile(launcherLog);
    ASSERT_FALSE(sent.empty());
    const std::string records = base(p) + "Inbox/FileRecords/";
    ASSERT_TRUE(waitUntil([&] {
        auto ids = ac::ACContentIndex::identifiersInFolder(records);
        return std::find(ids.begin(), ids.end(), sent.back()) != ids.end();
    }));
    auto sessionFile = ac::ACReadSessionFileAtURL(records + sent.back() + "/" + ac::ACSessionFilePersistentFileName);
    ASSERT_TRUE(sessionFile);
    // The session file stores its path relative to the container, so the container has to be put
    // in front to reach the content.
    EXPECT_EQ(readFile(container + "/" + sessionFile->relativePath()), "data");
    ASSERT_TRUE(waitUntil([&] {
        for (auto &l : shell::launches())
            if (l.bundleID == kApp && l.options.activateSuspended) return true;
        return false;
    }));
}

// The state is first learned from the phone, then the daemon is killed and the phone's answer
// withdrawn. Reachability after the restart can then come only from what the daemon had stored.
TEST_F(AppchanneldContentE2ETest, ThePhonesFirstUnlockStateSurvivesARestartOfTheDaemon) {
    // Launched for the phone's first-unlock traffic and the device's first unlock.
    auto description = plist::readFile(APPCHANNELD_LAUNCH_PLIST);
    ASSERT_TRUE(description);
    bool listed = false;
    for (const auto &e : *description->get("LaunchEvents")->asArray())
        listed |= e.stringValue() == "com.ovrin.mobile.protclassd.first_unlock";
    EXPECT_TRUE(listed);

    // The peer says the app is privileged, so only the phone's state keeps it unreachable.
    ac::ACPrivateSession::Handlers h;
    h.isExtensionPrivileged = [](const std::string &b) { return b == kExtension; };
    // The phone's daemon answers the wrist's request with its state.
    companion::ACDProtoFirstUnlockState state;
    state.setVersion(1);
    state.setFirstUnlocked(true);
    // Set before the app connects, so that the answer is ready whenever the request comes: the
    // phone receives 11, replies with 10 carrying this state, and the wrist acknowledges with 12.
    ASSERT_TRUE(paired.phone->autoReply(kClassdService, 11, 10, state.data()));
    ASSERT_FALSE(connect().empty());
    peer = ac::ACPrivateSession::create(h);
    ASSERT_TRUE(paired.phone->waitForMessage(kClassdService, 11, {}, 20s)) << readFile(launcherLog);
    auto ack = paired.phone->waitForMessage(kClassdService, 12, {}, 20s);
    ASSERT_TRUE(ack) << readFile(launcherLog);
    companion::ACDProtoFirstUnlockAck wire;
    ASSERT_TRUE(wire.readFromData(ack->body));
    EXPECT_TRUE(wire.acknowledgedState());
    ASSERT_TRUE(inbox.wait([&] { return !inbox.states.empty() && inbox.states.back().reachable(); }))
        << readFile(launcherLog);

    const pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    // Taken while the process is alive, so its end can be told from the identifier alone being
    // free or used again.
    const corvel::testing::SeenProcess daemon(pid);
    // SIGKILL cannot be caught, so the daemon has no chance to save anything on the way out; the
    // state must have been written before this point.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return daemon.gone(); }));
    session.reset();
    peer.reset();
    // Passing no reply kind withdraws the automatic answer, so a new request would stay
    // unanswered.
    ASSERT_TRUE(paired.phone->autoReply(kClassdService, 11, std::nullopt));
    {
        // Without this, the reachable state from before the kill would satisfy both waits below.
        std::lock_guard lock(inbox.m);
        inbox.states.clear();
    }
    // Started again by the app: reachable at once from the stored state, no
    // new state from the phone.
    ASSERT_FALSE(connect().empty());
    peer = ac::ACPrivateSession::create(h);
    EXPECT_TRUE(inbox.wait([&] { return !inbox.states.empty() && inbox.states.back().reachable(); }))
        << readFile(launcherLog);
    // A different process identifier shows that the reachable state came from a new daemon and not
    // from the old one.
    EXPECT_NE(daemonPid(), pid);
}
