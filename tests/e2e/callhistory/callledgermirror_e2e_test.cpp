// CallLedgerMirror as its clients meet it: corvel-launchd starts it at the
// first call on the sync-helper service; corvel-relayd and corvel-phone-sim
// run as the paired phone; corvel-callhistoryctl is an entitled client and
// this test an unentitled one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/transaction.h"
#include "platform/prefs/prefs.h"
#include "platform/protobuf/message.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/rly_sync.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "telephony/calllog/sync_server.h"
#include "tests/e2e/callhistory/relayed_calls.h"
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

std::string canonical(const char *path) { return fs::canonical(path).string(); }

class CallLedgerMirrorE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[canonical("/proc/self/exe")];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        for (auto [program, file] : {std::pair{MIRROR_PATH, MIRROR_ENTITLEMENTS}, std::pair{CTL_PATH, CTL_ENTITLEMENTS}}) {
            auto entitlements = platform::plist::readFile(file);
            ASSERT_TRUE(entitlements && entitlements->asDictionary());
            policy[canonical(program)] = *entitlements->asDictionary();
        }
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
    }
    void TearDown() override {
        for (ChildProcess *p : {&launcher, &mirror})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
        paired.stop();
    }
    std::string socketPath() const {
        return platform::ipc::serviceSocketPath(platform::callhistory::kCallHistorySyncHelperServiceName);
    }
    // `throttle`: the description's ThrottleInterval in seconds, when given.
    void startLauncher(std::optional<double> throttle = std::nullopt) {
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "CallLedgerMirror", MIRROR_LAUNCH_PLIST,
                                                              MIRROR_PATH));
        if (throttle) {
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
                root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/CallLedgerMirror.plist"),
                "ThrottleInterval", Value(*throttle)));
        }
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socketPath()); })) << readFile(launcherLog);
    }
    // Runs the control tool; its exit status and what it printed.
    std::pair<int, std::string> ctl(const std::vector<std::string> &args) {
        const std::string out = root.path() + "/ctl.out";
        auto child = ChildProcess::startWithOutputIn(out, CTL_PATH, args);
        auto status = child.wait(30s);
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(out)};
    }

    std::vector<corvel::testing::SimMessage> heard() {
        std::vector<corvel::testing::SimMessage> out;
        for (auto &m : paired.phone->received(0))
            if (m.service == telephony::kCallHistorySyncServiceName) out.push_back(m);
        return out;
    }
    // The size of the service's cloud log; -1 when there is none.
    long cloudLogSize() {
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(root.path(), ec))
            if (e.path().filename() == "transaction.log") return static_cast<long>(fs::file_size(e.path(), ec));
        return -1;
    }

    // The pids the launcher started CallLedgerMirror as, in order.
    std::vector<pid_t> startedPids() {
        std::vector<pid_t> out;
        const std::string text = readFile(launcherLog);
        size_t at = 0;
        while ((at = text.find("started ", at)) != std::string::npos) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at += 8;
            const size_t as = line.rfind(" as ");
            if (line.find("CallLedgerMirror") != std::string::npos && as != std::string::npos)
                out.push_back(static_cast<pid_t>(std::atoi(line.c_str() + as + 4)));
        }
        return out;
    }

    TempRoot root;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher, mirror;
    std::string launcherLog;
};

TEST_F(CallLedgerMirrorE2ETest, ASyncStartsTheHelperWhichNeedsAnAccountAndAnEntitledClient) {
    startLauncher();
    auto [status, output] = ctl({"sync"});
    EXPECT_EQ(status, 0) << output << readFile(launcherLog);
    EXPECT_NE(output.find("Cannot sync without an active account!"), std::string::npos) << output;
    EXPECT_NE(readFile(launcherLog).find("Got sync result (kSyncResultNoActiveAccount)"), std::string::npos);

    // This test holds no entitlement: its call never gets an answer but a failure.
    auto connection = platform::proxy::Connection::createWithServiceName(
        platform::callhistory::kCallHistorySyncHelperServiceName);
    ASSERT_TRUE(connection);
    connection->setRemoteObjectInterface(telephony::SyncProtocolInterface());
    connection->resume();
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> failed;
    connection->remoteObjectProxy()->callWithReply(
        platform::runtime::selector("sync:"), {},
        [&](const std::vector<platform::runtime::Id> &, const std::optional<platform::Error> &error) {
            std::lock_guard lock(mutex);
            failed = error.has_value();
            cv.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return failed.has_value(); }));
        EXPECT_TRUE(*failed);
    }
    connection->invalidate();
    EXPECT_TRUE(waitUntil([&] {
        return readFile(launcherLog).find("Missing entitlement for new connection") != std::string::npos;
    }));
}

TEST_F(CallLedgerMirrorE2ETest, AnAddedCallReachesThePhoneButNotTheCloudLog) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    startLauncher();
    auto [status, output] = ctl({"add", "wrist-1", "5551234", "outgoing"});
    ASSERT_EQ(status, 0) << output << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s)) << readFile(launcherLog);
    auto messages = heard();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(idsIn(messages[0]), std::vector<std::string>{"wrist-1"});
    EXPECT_EQ(messages[0].dict.get(telephony::kConfigurationKey)->intValue(), telephony::kRlyEnabledClient);
    // No cloud account: nothing is kept for the cloud.
    EXPECT_EQ(cloudLogSize(), 0);

    // Marking it read and deleting it reach the phone too.
    for (const char *verb : {"read", "delete"}) {
        auto [changed, text] = ctl({verb, "wrist-1"});
        ASSERT_EQ(changed, 0) << verb << ": " << text;
    }
    auto sent = [&] {
        std::vector<std::string> ids;
        for (const auto &message : heard())
            for (const auto &id : idsIn(message)) ids.push_back(id);
        return ids;
    };
    ASSERT_TRUE(waitUntil([&] { return sent().size() == 3; }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(sent(), (std::vector<std::string>{"wrist-1", "wrist-1", "wrist-1"}));
    auto [missing, text] = ctl({"read", "wrist-1"});
    EXPECT_EQ(missing, 1) << text;
    EXPECT_EQ(cloudLogSize(), 0);
}

// The call is stored before it is handed to the helper: an add that could
// not reach it fails, and the same add once the helper runs hands the
// stored call over without storing it again.
TEST_F(CallLedgerMirrorE2ETest, AnAddRetriedAfterAFailedHandOverStoresTheCallOnce) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    const std::vector<std::string> add{"add", "wrist-2", "5551234", "incoming"};
    auto [unreached, why] = ctl(add);
    EXPECT_EQ(unreached, 1) << why;
    EXPECT_NE(why.find("call wrist-2 is stored but not handed over"), std::string::npos) << why;

    startLauncher();
    auto [status, output] = ctl(add);
    ASSERT_EQ(status, 0) << output << readFile(launcherLog);
    auto [listed, list] = ctl({"list"});
    ASSERT_EQ(listed, 0) << list;
    size_t stored = 0;
    for (size_t at = 0; (at = list.find("wrist-2 ", at)) != std::string::npos; ++at)
        stored += at == 0 || list[at - 1] == '\n';
    EXPECT_EQ(stored, 1u) << list;
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(idsIn(heard().front()), std::vector<std::string>{"wrist-2"});
}

// Adds of one call run at once store it once: each looks for the call and
// stores it in one write of the store. No helper runs, so each add ends
// with the call stored but not handed over.
TEST_F(CallLedgerMirrorE2ETest, AddsOfOneCallAtOnceStoreItOnce) {
    constexpr int kAdds = 8;
    for (const std::string id : {"twice-1", "twice-2", "twice-3"}) {
        std::vector<ChildProcess> adds;
        for (int i = 0; i < kAdds; ++i)
            adds.push_back(ChildProcess::startWithOutputIn(root.path() + "/add-" + std::to_string(i) + ".out", CTL_PATH,
                                                           {"add", id, "5551234", "incoming"}));
        for (int i = 0; i < kAdds; ++i) {
            auto status = adds[i].wait(30s);
            const std::string out = readFile(root.path() + "/add-" + std::to_string(i) + ".out");
            ASSERT_TRUE(status && WIFEXITED(*status)) << out;
            EXPECT_NE(out.find("call " + id + " is stored but not handed over"), std::string::npos) << out;
        }
        auto [listed, list] = ctl({"list"});
        ASSERT_EQ(listed, 0) << list;
        size_t stored = 0;
        for (size_t at = 0; (at = list.find(id + " ", at)) != std::string::npos; ++at)
            stored += at == 0 || list[at - 1] == '\n';
        EXPECT_EQ(stored, 1u) << list;
    }
}

// A delete that could not reach the helper keeps the call, so the same
// delete once the helper runs hands the deletion over and then deletes it.
TEST_F(CallLedgerMirrorE2ETest, ADeleteRetriedAfterAFailedHandOverReachesThePhone) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    auto [recorded, how] = ctl({"record", "wrist-3", "5551234", "missed"});
    ASSERT_EQ(recorded, 0) << how;
    auto [unreached, why] = ctl({"delete", "wrist-3"});
    EXPECT_EQ(unreached, 1) << why;
    EXPECT_NE(why.find("call wrist-3 is kept"), std::string::npos) << why;
    auto [listed, list] = ctl({"list"});
    ASSERT_EQ(listed, 0) << list;
    EXPECT_EQ(list.rfind("wrist-3 ", 0), 0u) << list;

    startLauncher();
    auto [status, output] = ctl({"delete", "wrist-3"});
    ASSERT_EQ(status, 0) << output << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(idsIn(heard().front()), std::vector<std::string>{"wrist-3"});
    auto [relisted, after] = ctl({"list"});
    ASSERT_EQ(relisted, 0) << after;
    EXPECT_EQ(after, "");
}

// A call travels archived as a property list, which holds only UTF-8: one
// whose texts are not is refused, not stored and sent to the phone empty.
TEST_F(CallLedgerMirrorE2ETest, ACallWhoseTextsAreNotUTF8IsRefused) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    startLauncher();
    const std::vector<std::vector<std::string>> refused{
        {"add", "wrist-4", "5551234", "missed", "--name", "bad\xff"},
        {"add", "wrist-\xc3", "5551234", "missed"},
        {"add", "wrist-4", "555\xe2\x82", "missed"},
        {"record", "wrist-4", "5551234", "missed", "--provider", "\xc0\xaf"},
    };
    for (const auto &args : refused) {
        auto [status, output] = ctl(args);
        EXPECT_EQ(status, 2) << output;
        EXPECT_NE(output.find("UTF-8"), std::string::npos) << output;
    }
    auto [listed, list] = ctl({"list"});
    ASSERT_EQ(listed, 0) << list;
    EXPECT_EQ(list, "");

    auto [status, output] = ctl({"add", "wrist-5", "5551234", "missed", "--name", "Zoë"});
    ASSERT_EQ(status, 0) << output << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s)) << readFile(launcherLog);
    auto messages = heard();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(idsIn(messages[0]), std::vector<std::string>{"wrist-5"});
}

TEST_F(CallLedgerMirrorE2ETest, AnAwayPhonesQueueDrivesTheAutoSyncAndWaitsForThePhone) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    startLauncher();
    ASSERT_TRUE(paired.phone->setInRange(false));
    for (int i = 1; i <= 4; ++i) {
        auto [status, output] = ctl({"add", "away-" + std::to_string(i), "5551234", "incoming"});
        ASSERT_EQ(status, 0) << output;
    }
    // The fourth pending change fires a sync at once; without an account it ends there.
    ASSERT_TRUE(waitUntil([&] {
        return readFile(launcherLog).find("Auto sync result (kSyncResultNoActiveAccount)") != std::string::npos;
    }, 20s)) << readFile(launcherLog);
    Value history = platform::prefs::copyValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kSyncHistoryKey);
    ASSERT_TRUE(history.asArray());
    EXPECT_EQ(history.asArray()->size(), 1u);
    EXPECT_TRUE(heard().empty());

    ASSERT_TRUE(paired.phone->setInRange(true));
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s));
    auto messages = heard();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(idsIn(messages[0]), (std::vector<std::string>{"away-1", "away-2", "away-3", "away-4"}));
}

// What waits for an away phone outlives the helper: started again with the
// phone near, it sends what the phone has not had.
TEST_F(CallLedgerMirrorE2ETest, ACallKeptForAnAwayPhoneReachesItAfterARestart) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    startLauncher();
    ASSERT_TRUE(paired.phone->setInRange(false));
    auto [added, output] = ctl({"add", "away-r", "5551234", "incoming"});
    ASSERT_EQ(added, 0) << output;
    const std::string kept = platform::paths::resolve("/var/mobile/Library/CallHistoryTransactions/" +
                                                      paired.phone->device() + ".log");
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        return fs::file_size(kept, ec) > 0 && !ec;
    })) << kept << readFile(launcherLog);
    ASSERT_EQ(startedPids().size(), 1u);
    ASSERT_EQ(::kill(startedPids()[0], SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("exited with status 0") != std::string::npos; }))
        << readFile(launcherLog);

    ASSERT_TRUE(paired.phone->setInRange(true));
    // Started again by its next client, once the launcher's throttle allows.
    ASSERT_TRUE(waitUntil([&] { return ctl({"sync"}).first == 0 && startedPids().size() == 2; }, 30s))
        << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s)) << readFile(launcherLog);
    EXPECT_EQ(idsIn(heard().front()), std::vector<std::string>{"away-r"});
}

TEST_F(CallLedgerMirrorE2ETest, KilledItIsStartedAgainByAPhoneBatch) {
    ASSERT_TRUE(platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain,
                                          telephony::kRLYConfigurationKey, Value("RLYClient")));
    // Its next start waits until a tenth of a second after the killed one's,
    // not the launcher's second.
    startLauncher(0.1);
    ASSERT_EQ(ctl({"sync"}).first, 0);
    ASSERT_TRUE(waitUntil([&] { return startedPids().size() == 1; })) << readFile(launcherLog);
    ASSERT_EQ(::kill(startedPids()[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("ended by signal 9") != std::string::npos; }))
        << readFile(launcherLog);

    {
        platform::callhistory::CHRecentCall call;
        call.setUniqueId("from-phone");
        call.setCallerId(std::string("5557777"));
        call.setDate(4000);
        call.setCallStatus(platform::callhistory::kCHCallStatusConnectedIncoming);
        call.setCallType(platform::callhistory::kCHCallTypeTelephony);
        call.setCallCategory(platform::callhistory::kCHCallCategoryAudio);
        call.setServiceProvider(std::string(platform::callhistory::kCHServiceProviderTelephony));
        telephony::TransactionList batch{
            platform::callhistory::transactionWithCall(platform::callhistory::kTransactionTypeInsert, call)};
        Value message(Value::Dictionary{
            {telephony::kProtobufTransactionsKey, telephony::CHMessageFromTransactions(batch)->data()},
            {telephony::kConfigurationKey, int64_t{telephony::kRlyEnabledServer}}});
        // A batch inside the launcher's restart throttle starts it once the throttle is over.
        ASSERT_TRUE(paired.phone->send(telephony::kCallHistorySyncServiceName, 1, 0, {}, {{"dict", message}}));
        ASSERT_TRUE(waitUntil([&] { return startedPids().size() == 2; }, 20s)) << readFile(launcherLog);
    }
    auto db = platform::callhistory::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    EXPECT_TRUE(waitUntil([&] { return db->fetchCallWithUniqueId("from-phone") != nullptr; }, 20s))
        << readFile(launcherLog);
}

TEST_F(CallLedgerMirrorE2ETest, SigtermEndsItWithStatusZero) {
    mirror = ChildProcess::startWithOutputIn(root.path() + "/mirror.log", MIRROR_PATH);
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socketPath()); }))
        << readFile(root.path() + "/mirror.log");
    // Mid-call: a sync is on its way when the signal comes.
    auto client = ChildProcess::startWithOutputIn(root.path() + "/ctl.out", CTL_PATH, {"sync"});
    mirror.signal(SIGTERM);
    auto status = mirror.wait(15s);
    ASSERT_TRUE(status);
    const std::string log = readFile(root.path() + "/mirror.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << log;
    EXPECT_NE(log.find("Received TERM signal, exiting"), std::string::npos) << log;
    client.wait(30s);
}

}  // namespace
