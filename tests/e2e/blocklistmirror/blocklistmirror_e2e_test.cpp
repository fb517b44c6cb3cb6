// blocklistmirror between its clients and the cloud copy: the launcher
// starts it at the first request or when another device changes the cloud
// copy; the test is a communications-filter client and, through
// corvel-cloudkvctl, the other device.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/cloudkv/cloud_kv.h"
#include "platform/commfilter/cmf_item.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace cmf = platform::commfilter;

namespace {

constexpr const char *kStore = "com.ovrin.blocklistmirror";
constexpr const char *kTopKey = "__kCMFBlockListStoreTopLevelKey";
constexpr auto kWait = 30s;

Value item(const std::string &number) { return cmf::CMFItem(cmf::kCMFItemKindPhoneNumber, number).dictionaryRepresentation(); }

class BlocklistMirrorE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        self = fs::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, {{cmf::kCMFPrivateEntitlement, Value(true)}}}}));
        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        std::string shipped = readFile(std::string(DELIVERABLES_DIR) + "/blocklistmirror/launch.plist");
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(BLOCKLISTMIRROR_PATH).parent_path().string();
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/blocklistmirror.plist") << shipped;
        updates = std::make_shared<std::atomic<int>>(0);
        observer = notify::DistributedCenter::defaultCenter().addObserver(
            cmf::kCMFBlockListUpdatedNotification, nullptr, [u = updates](const notify::Notification &) { ++*u; });
        ASSERT_NE(observer, 0u);
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        // Up once its launch event is watched (the service's socket is made
        // before): a change posted sooner would start nothing, and a probe of
        // the socket would start the agent before any case asks for it.
        ASSERT_TRUE(waitUntil([&] {
            return readFile(launcherLog).find("watching the launch event com.ovrin.blocklistmirror.storedidchangeexternally") !=
                   std::string::npos;
        }, kWait)) << readFile(launcherLog);
    }

    void TearDown() override {
        notify::DistributedCenter::defaultCenter().removeObserver(observer);
        if (client) client->cancel();
        corvel::testing::stopLauncher(launcher);
    }

    Value request(int64_t code, std::optional<Value> it = std::nullopt) {
        if (!client) {
            client = ipc::Connection::createForService(cmf::kCMFAgentServiceName, nullptr);
            client->setEventHandler([](const Value &) {});
            client->activate();
        }
        Value m = Value::dictionary();
        m.set(cmf::kCMFEventKey, code);
        if (it) m.set(cmf::kCMFItemKey, *it);
        return client->sendWithReplySync(m, 20s);
    }
    Value result(const Value &reply) {
        const Value *r = reply.get(cmf::kCMFResponseKey);
        return r && r->get(cmf::kCMFResultKey) ? *r->get(cmf::kCMFResultKey) : Value();
    }
    bool agentHasLogged() { return readFile(launcherLog).find("[com.ovrin.blocklistmirror:BlockList]") != std::string::npos; }

    TempRoot root;
    std::string self, launcherLog;
    ChildProcess launcher;
    std::shared_ptr<ipc::Connection> client;
    std::shared_ptr<std::atomic<int>> updates;
    notify::DistributedCenter::Token observer = 0;
};

}  // namespace

TEST_F(BlocklistMirrorE2ETest, AnEntitledClientAddsListsTestsAndRemoves) {
    int token = -1;
    ASSERT_EQ(notify::registerCheck("_CMFBlockListIsEmptyToken", &token), notify::kStatusOK);
    Value added = request(0, item("+14085550100"));
    ASSERT_FALSE(ipc::isErrorEvent(added)) << readFile(launcherLog);
    EXPECT_FALSE(added.contains(cmf::kCMFResponseKey));
    ASSERT_TRUE(waitUntil([&] { return *updates >= 1; }));
    uint64_t state = 9;
    notify::getState(token, &state);
    EXPECT_EQ(state, 0u);

    EXPECT_EQ(result(request(2)), Value(Value::Array{item("+14085550100")}));
    EXPECT_EQ(result(request(3, item("+1 (408) 555-0100"))), Value(true));
    EXPECT_EQ(result(request(3, item("+15550000"))), Value(false));
    Value other = request(7, item("+1"));
    EXPECT_FALSE(ipc::isErrorEvent(other));
    EXPECT_FALSE(other.contains(cmf::kCMFResponseKey));
    request(1, item("+14085550100"));
    EXPECT_EQ(result(request(2)), Value(Value::Array{}));
    notify::getState(token, &state);
    EXPECT_EQ(state, 1u);
    // Both copies hold the same record.
    Value local = prefs::copyValue(kStore, kTopKey);
    ASSERT_TRUE(local.isDictionary());
    EXPECT_EQ(local, cloudkv::copyValue(kStore, kTopKey));
    EXPECT_EQ(local.get("__kCMFBlockListStoreRevisionKey")->uintValue(), 2u);
    notify::cancel(token);
}

TEST_F(BlocklistMirrorE2ETest, ClientsWithoutTheEntitlementAreCancelled) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, {}}}));
    Value reply = request(0, item("+1"));
    EXPECT_TRUE(ipc::isErrorEvent(reply)) << reply.description();
    EXPECT_TRUE(prefs::copyValue(kStore, kTopKey).isNull());
}

TEST_F(BlocklistMirrorE2ETest, ANewerCloudRecordFromAnotherDeviceStartsTheAgentAndWins) {
    EXPECT_FALSE(agentHasLogged());
    Value record = Value::dictionary();
    record.set("__kCMFBlockListStoreVersionKey", 1);
    record.set("__kCMFBlockListStoreArrayKey", Value(Value::Array{item("+19990000")}));
    record.set("__kCMFBlockListStoreRevisionKey", 7);
    record.set("__kCMFBlockListStoreRevisionTimestampKey", Value(Value::Date{1000}));
    record.set("__kCMFBlockListStoreTypeKey", "__kCMFBlockListStoreTypeValue");
    Value stale = record;
    stale.set("__kCMFBlockListStoreRevisionKey", 5);
    stale.set("__kCMFBlockListStoreArrayKey", Value(Value::Array{item("+15")}));
    ASSERT_TRUE(prefs::setValue(kStore, kTopKey, stale));
    const std::string file = root.path() + "/record.plist";
    ASSERT_TRUE(plist::writeFileAtomically(file, record, plist::Format::Xml));
    auto tool = ChildProcess::start(CLOUDKVCTL_PATH, {"write", kStore, kTopKey, file});
    auto status = tool.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The launch event starts the agent, which reads the copies again and tells its clients.
    ASSERT_TRUE(waitUntil([&] { return *updates >= 1; }, kWait)) << readFile(launcherLog);
    // The agent's log reaches the file through the launcher, possibly after its notification.
    const auto logged = [&] {
        return readFile(launcherLog).find("BlocklistMirror store changed externally") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil(logged, kWait)) << readFile(launcherLog);
    EXPECT_EQ(result(request(2)), Value(Value::Array{item("+19990000")}));
    EXPECT_EQ(prefs::copyValue(kStore, kTopKey), record);
}
