// callrelayd between the phone app (this test) and the simulated phone:
// corvel-relayd, corvel-phone-sim and corvel-launchd as processes,
// callrelayd started by the launcher at the first client or relay event.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/cachedelete/cache_delete.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/broker.h"
#include "platform/notify/named.h"
#include "platform/relay/relay_constants.h"
#include "platform/telephony/voicemail.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
using platform::telephony::TPHVoicemail;

constexpr const char *kSyncService = "com.ovrin.private.fusel.voicemailsync";
constexpr const char *kServiceName = "com.ovrin.tikophone.server";
constexpr const char *kEntitlement = "com.ovrin.tikophone.voicemail.access";
constexpr const char *kAvailable = "com.ovrin.tikophone.vmdb.available";
constexpr const char *kFolder = "/var/mobile/Library/Voicemail/";

std::string canonical(const char *path) { return fs::canonical(path).string(); }

// The running callrelayd processes under the given root (the launcher holds
// the socket, so a client's peer is the launcher; one on its way out after
// its idle time may still run beside the next).
std::vector<pid_t> daemonsUnder(const std::string &root) {
    return corvel::testing::processesUnder(CALLRELAYD_PATH, root);
}

void signalAll(const std::vector<pid_t> &pids, int signal) {
    for (pid_t pid : pids) kill(pid, signal);
}

// Every thread of the process has stopped (a stop takes effect as each
// thread next enters the kernel).
bool stopped(pid_t pid) {
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = readFile(t.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
    }
    return !ec;
}

// The phone app's side of the service.
class Client {
  public:
    Client() {
        connection_ = platform::ipc::Connection::createForService(kServiceName, nullptr);
        // Events may come after the client is gone: they count into shared state.
        connection_->setEventHandler([counter = pushes_](const Value &event) {
            const Value *type = event.get("request_type");
            if (type && type->stringValue() == "vmdbDidChange") ++*counter;
        });
        connection_->activate();
        connection_->send(Value(Value::Dictionary{}));
    }
    ~Client() { connection_->cancel(); }
    Value ask(Value::Dictionary request, std::chrono::milliseconds timeout = 10s) {
        return connection_->sendWithReplySync(Value(std::move(request)), timeout);
    }
    int64_t count() {
        Value reply = ask({{"request_type", Value("vmdbCount")}});
        return reply.get("arg0") ? reply.get("arg0")->intValue() : -1;
    }
    TPHVoicemail nth(int64_t index) {
        return *TPHVoicemail::voicemailWithMessage(ask({{"request_type", Value("vmdbGetNth")}, {"arg0", Value(index)}}));
    }
    void mark(const char *request, const TPHVoicemail &record) {
        Value::Dictionary message = *record.asNbxObject().asDictionary();
        message["request_type"] = Value(request);
        connection_->send(Value(std::move(message)));
    }
    int pushes() const { return *pushes_; }

  private:
    std::shared_ptr<std::atomic<int>> pushes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<platform::ipc::Connection> connection_;
};

Value phoneVoicemail(int64_t id, double date) {
    TPHVoicemail v;
    v.voicemailNumber = 500 + id;
    v.identifier = id;
    v.remoteUID = id * 11;
    v.date = date;
    v.sender = "+1555010" + std::to_string(id);
    v.duration = 20;
    v.dataPath = "/etc/passwd";  // the phone's own path: never used on the wrist
    v.flags = platform::telephony::kVoicemailFlagDataAvailable;
    return Value(Value::Dictionary{{"type", Value(int64_t(1))},
                                   {"record", v.asNbxObject()},
                                   {"recording", Value(platform::Bytes(256, static_cast<uint8_t>(id)))}});
}

class CallrelaydE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The broker's restricted posts, as corvel-boot composes them.
        auto restricted = platform::plist::readFile(CALLRELAYD_RESTRICTED_POSTS);
        ASSERT_TRUE(restricted);
        fs::create_directories(root.resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve(platform::notify::kRestrictedPostsPath),
                                                         *restricted, platform::plist::Format::Xml));
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[canonical("/proc/self/exe")];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[kEntitlement] = Value(true);
        self["com.ovrin.tikophone.vm.trash"] = Value(true);
        policy[canonical(CACHEDELETECTL_PATH)][platform::cachedelete::kControlEntitlement] = Value(true);
        auto daemon = platform::plist::readFile(CALLRELAYD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[canonical(CALLRELAYD_PATH)] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(paired.phone->syncPeer(kSyncService, /*master=*/true));
    }
    void TearDown() override {
        for (ChildProcess *p : {&launcher, &daemon})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
        paired.stop();
    }
    // `throttle`: the description's ThrottleInterval in seconds, when given.
    void startLauncher(std::optional<double> throttle = std::nullopt) {
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "callrelayd", CALLRELAYD_LAUNCH_PLIST,
                                                              CALLRELAYD_PATH));
        if (throttle) {
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
                root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/callrelayd.plist"),
                "ThrottleInterval", Value(*throttle)));
        }
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kServiceName));
        })) << readFile(launcherLog);
    }
    std::string recording(int64_t number) const {
        return root.resolve(std::string(kFolder) + std::to_string(number) + ".amr");
    }
    size_t recordings() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(root.resolve(kFolder), ec))
            n += e.path().extension() == ".amr";
        return n;
    }
    // The changes the wrist sent the phone, as "type:identifier".
    std::vector<std::string> phoneHeard() {
        std::vector<std::string> out;
        Value stored = paired.phone->voicemailStored(kSyncService);
        for (const Value &c : stored.asArray() ? *stored.asArray() : Value::Array{}) {
            auto record = TPHVoicemail::voicemailWithMessage(c.get("record") ? *c.get("record") : Value());
            out.push_back(std::to_string(c.get("type")->intValue()) + ":" + std::to_string(record->identifier) +
                          ":" + std::to_string(record->flags));
        }
        return out;
    }
    bool syncThree(Client &client) {
        if (client.count() != 0) return false;
        return paired.phone->voicemailSend(kSyncService,
                                           {phoneVoicemail(1, 100), phoneVoicemail(2, 300), phoneVoicemail(3, 200)}) &&
               waitUntil([&] { return client.count() == 3; }, 20s);
    }

    TempRoot root;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher, daemon;
    std::string launcherLog;
};

TEST_F(CallrelaydE2ETest, ServesThePhonesVoicemailsAndSendsMarksBack) {
    startLauncher();
    Client client;
    ASSERT_TRUE(syncThree(client)) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return client.pushes() >= 1; })) << readFile(launcherLog);
    std::vector<int64_t> order;
    for (int64_t i = 0; i < 3; ++i) order.push_back(client.nth(i).identifier);
    EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 1}));
    const TPHVoicemail newest = client.nth(0);
    EXPECT_EQ(newest.dataPath, std::string(kFolder) + "502.amr");
    EXPECT_EQ(fs::file_size(recording(502)), 256u);

    // Each mark is pushed; a late push of the sync may come among them, so
    // the store's state is what is waited for.
    const int before = client.pushes();
    client.mark("vmdbMarkRead", newest);
    ASSERT_TRUE(waitUntil([&] { return client.pushes() > before && (client.nth(0).flags & 1) == 1; }, 20s));
    const int read = client.pushes();
    client.mark("vmdbMarkTrash", client.nth(2));
    ASSERT_TRUE(waitUntil([&] { return client.pushes() > read && client.count() == 2; }, 20s));
    EXPECT_EQ(client.nth(0).flags & 1, 1);
    EXPECT_FALSE(fs::exists(recording(501)));
    // The phone hears of both in its next session: read (2) and deleted (3), as stored.
    ASSERT_TRUE(waitUntil([&] { return phoneHeard().size() == 2; }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(phoneHeard(), (std::vector<std::string>{"2:2:3", "3:1:8"}));

    // The trash event empties the store, posted by a process entitled to.
    auto unentitled = ChildProcess::start(NOTIFY_TEST_PEER_PATH, {"post", "com.ovrin.tikophone.vm.trash_db"});
    auto refused = unentitled.wait(10s);
    ASSERT_TRUE(refused && WIFEXITED(*refused));
    EXPECT_NE(WEXITSTATUS(*refused), 0);
    EXPECT_EQ(client.count(), 2);
    ASSERT_EQ(platform::notify::post("com.ovrin.tikophone.vm.trash_db"), 0u);
    ASSERT_TRUE(waitUntil([&] { return client.count() == 0; }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(recordings(), 0u);
}

// On a fresh root the phone's sync is what starts the daemon: its first
// session comes while the store is made, and is written, not refused.
TEST_F(CallrelaydE2ETest, TheSessionThatStartsTheDaemonIsWritten) {
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "callrelayd", CALLRELAYD_LAUNCH_PLIST,
                                                          CALLRELAYD_PATH));
    launcherLog = root.path() + "/launcher.log";
    launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] {
        return readFile(launcherLog).find("watching the launch event com.ovrin.corvel-relayd.incoming.") !=
               std::string::npos;
    })) << readFile(launcherLog);
    ASSERT_TRUE(daemonsUnder(root.path()).empty());
    ASSERT_TRUE(paired.phone->voicemailSend(kSyncService, {phoneVoicemail(1, 100)}));
    // Asked only once the sync has started it, so no client starts it first.
    ASSERT_TRUE(waitUntil([&] { return !daemonsUnder(root.path()).empty(); })) << readFile(launcherLog);
    Client client;
    EXPECT_TRUE(waitUntil([&] { return client.count() == 1; }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(readFile(launcherLog).find("could not write the batch"), std::string::npos) << readFile(launcherLog);
}

TEST_F(CallrelaydE2ETest, APurgeEmptiesTheStoreAndAsksForEverythingAgain) {
    startLauncher();
    Client client;
    ASSERT_TRUE(syncThree(client)) << readFile(launcherLog);
    fs::copy_file(recording(501), recording(900));  // a recording the store does not name

    auto purge = ChildProcess::startWithOutputIn(root.path() + "/purge.out", CACHEDELETECTL_PATH,
                                                 {"purge", "com.ovrin.tikophone.cache-delete", "1000000", "2"});
    auto status = purge.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(root.path() + "/purge.out");
    EXPECT_EQ(client.count(), 3);  // urgency 2 removes nothing

    purge = ChildProcess::startWithOutputIn(root.path() + "/purge.out", CACHEDELETECTL_PATH,
                                            {"purge", "com.ovrin.tikophone.cache-delete", "1000000", "3"});
    status = purge.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(root.path() + "/purge.out");
    EXPECT_NE(readFile(root.path() + "/purge.out").find("256"), std::string::npos)
        << readFile(root.path() + "/purge.out");
    EXPECT_EQ(client.count(), 0);
    EXPECT_EQ(recordings(), 0u);
    // The phone, as master, is asked for a reset sync.
    auto isResetRequest = [](const corvel::testing::SimMessage &m) {
        const Value *step = m.dict.get("sy");
        return step && step->stringValue() == "resetRequest";
    };
    EXPECT_TRUE(paired.phone->waitForMessage(kSyncService, std::nullopt, isResetRequest, 20s));
}

// A store the disk wrote over: the daemon sets it aside as it is, serves a
// new one that takes the phone's voicemails, and asks the phone for all of
// them again, where every sync had failed for good.
TEST_F(CallrelaydE2ETest, ADamagedStoreIsSetAsideAndThePhoneAskedForEverything) {
    const std::string store = root.resolve(std::string(kFolder) + "tiko.db");
    const std::string garbage(12288, '\x7e');
    fs::create_directories(root.resolve(kFolder));
    {
        std::ofstream out(store, std::ios::binary);
        out << garbage;
    }
    startLauncher();
    Client client;
    ASSERT_TRUE(syncThree(client)) << readFile(launcherLog);
    EXPECT_EQ(readFile(store + ".unreadable"), garbage);
    auto isResetRequest = [](const corvel::testing::SimMessage &m) {
        const Value *step = m.dict.get("sy");
        return step && step->stringValue() == "resetRequest";
    };
    EXPECT_TRUE(paired.phone->waitForMessage(kSyncService, std::nullopt, isResetRequest, 20s)) << readFile(launcherLog);
}

TEST_F(CallrelaydE2ETest, AnUnentitledClientGetsNothing) {
    startLauncher();
    auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
    auto daemonEntitlements = platform::plist::readFile(CALLRELAYD_ENTITLEMENTS);
    policy[canonical(CALLRELAYD_PATH)] = *daemonEntitlements->asDictionary();
    auto &self = policy[canonical("/proc/self/exe")];
    self[platform::relay::kTRRegistryEntitlement] = Value(true);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
    Client client;
    Value reply = client.ask({{"request_type", Value("vmdbCount")}}, 3s);
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply)) << reply.description();
}

TEST_F(CallrelaydE2ETest, EveryStartAnnouncesTheService) {
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(kAvailable, &token), 0u);
    bool posted = false;
    for (int run = 0; run < 2; ++run) {
        daemon = ChildProcess::start(CALLRELAYD_PATH);
        ASSERT_TRUE(waitUntil([&] { return platform::notify::check(token, &posted) == 0 && posted; }));
        Client client;
        EXPECT_EQ(client.count(), 0);
        daemon.signal(SIGTERM);
        ASSERT_TRUE(daemon.wait(15s));
    }
    platform::notify::cancel(token);
}

TEST_F(CallrelaydE2ETest, ThePhoneAppsClientWaitsBoundedOnAHungDaemonAndFollowsItsRestart) {
    // Killed within a second of its start, the daemon starts again a tenth
    // of a second after it, not the launcher's second.
    startLauncher(0.1);
    Client client;
    ASSERT_TRUE(syncThree(client)) << readFile(launcherLog);
    auto proxy = apps::TPHVoicemailDbProxy::sharedInstance();
    proxy->_registerForDatabaseAvailable();
    proxy->_connectTurcdMachService();
    EXPECT_EQ(proxy->count(), 3u);
    EXPECT_EQ(proxy->getNth(0)->identifier, 2) << "newest first";

    // Stopped, the daemon answers nothing: one bounded wait, an empty answer.
    const std::vector<pid_t> pids = daemonsUnder(root.path());
    ASSERT_FALSE(pids.empty());
    // Nothing can answer a stopped daemon: the bound only has to pass.
    apps::TPHVoicemailDbProxy::setReplyBound(100ms);
    signalAll(pids, SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return std::all_of(pids.begin(), pids.end(), stopped); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy->count(), 0u);
    EXPECT_EQ(proxy->getNth(0)->identifier, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    signalAll(pids, SIGCONT);
    apps::TPHVoicemailDbProxy::setReplyBound(10s);

    // Killed, it is started again at the next client and announces itself;
    // the app's client takes a new connection on the notice.
    const uint64_t generation = proxy->connectionGeneration();
    signalAll(pids, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return client.count() == 3; }, 20s)) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return proxy->connectionGeneration() > generation; }, 20s));
    EXPECT_EQ(proxy->count(), 3u);
    apps::TPHVoicemailDbProxy::setReplyBound(2s);
}

}  // namespace
