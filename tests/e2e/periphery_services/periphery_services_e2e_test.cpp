// The network observer, the assistant setting and the accessory client
// service as processes: a person's command lines change them, and this test
// sees the changes as the accessory daemon would (its network conditions,
// the assistant's preferences, the screen reader's answers on its service).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "accessory/features/narrio.h"
#include "platform/accessibility/screen_reader_settings.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/assistant/assistant_preferences.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/system_network.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Value;
using platform::dispatch::Queue;
using platform::urlload::NetworkConditions;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A command line of a stand-in, run to its end: its exit status.
int run(const std::string &program, const std::vector<std::string> &args) {
    auto child = ChildProcess::start(program, args);
    auto status = child.wait(20s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class PeripheryServicesTest : public ::testing::Test {
  protected:
    // The stand-in runs with its own entitlements; this test with those given.
    void serve(const std::string &program, const std::string &service, Value::Dictionary own,
               Value::Dictionary mine = {}) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{program, std::move(own)}, {self(), mine}}));
        daemon_ = LoggedProcess::start(root_, std::filesystem::path(program).filename(), program);
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }));
    }
    Value request(const std::string &service, Value message) {
        auto c = ipc::Connection::createForService(service, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(message, 10s);
        c->cancel();
        return reply;
    }
    void TearDown() override {
        if (daemon_.process.pid() > 0) {
            daemon_.process.signal(SIGTERM);
            auto status = daemon_.process.wait(10s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon_.text();
        }
    }

    corvel::testing::TempRoot root_;
    LoggedProcess daemon_;
};

TEST_F(PeripheryServicesTest, TheNetworkObserverPublishesWhatItsCommandLineSets) {
    serve(NETWORKD_PATH, "com.ovrin.corvel-networkd", {{"com.ovrin.corvel-networkd.control", true}});
    std::mutex mutex;
    std::vector<std::pair<NetworkConditions::Change, bool>> seen;
    const uint64_t observer = NetworkConditions::addObserver([&](NetworkConditions::Change c, bool v) {
        std::lock_guard lock(mutex);
        seen.emplace_back(c, v);
    });
    // However the case ends: an observer left behind would write into this
    // frame from a later case.
    struct Unobserve {
        uint64_t token;
        ~Unobserve() {
            NetworkConditions::removeObserver(token);
            NetworkConditions::reset();
        }
    } unobserve{observer};
    ASSERT_TRUE(platform::urlload::followSystemNetwork());
    // The process follows once, through the broker of the root it first
    // reached; a request to this root's broker moves its link here, and the
    // names it follows with it, so a later run of the case follows this one.
    platform::urlload::readSystemNetwork();
    EXPECT_TRUE(NetworkConditions::reachable());
    EXPECT_TRUE(NetworkConditions::wifiEnabled());

    ASSERT_EQ(run(NETWORKD_PATH, {"wifi", "off"}), 0);
    ASSERT_TRUE(waitUntil([&] { return !NetworkConditions::wifiEnabled(); }));
    EXPECT_TRUE(NetworkConditions::reachable());
    ASSERT_EQ(run(NETWORKD_PATH, {"reachable", "off"}), 0);
    ASSERT_TRUE(waitUntil([&] { return !NetworkConditions::reachable(); }));
    // Observers are told after the conditions change, on the follower's queue.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::pair<NetworkConditions::Change, bool>>{
                            {NetworkConditions::Change::WiFi, false}, {NetworkConditions::Change::Reachability, false}}));
    }

    // A peer without the control entitlement reads but does not change.
    Value set = Value::dictionary();
    set.set("request", "set");
    set.set("wifi", true);
    Value refused = request("com.ovrin.corvel-networkd", set);
    ASSERT_TRUE(refused.get("error"));
    Value status = Value::dictionary();
    status.set("request", "status");
    Value now = request("com.ovrin.corvel-networkd", status);
    ASSERT_TRUE(now.get("wifi"));
    EXPECT_FALSE(now.get("wifi")->boolValue());
    EXPECT_FALSE(now.get("reachable")->boolValue());
    EXPECT_EQ(run(NETWORKD_PATH, {"wifi", "maybe"}), 2);

    // On again, and seen so: the follower applies a post by reading the
    // name's state, and one still queued would turn Wi-Fi off after the
    // reset, for the next run of the case.
    ASSERT_EQ(run(NETWORKD_PATH, {"wifi", "on"}), 0);
    EXPECT_TRUE(waitUntil([] { return NetworkConditions::wifiEnabled(); }));
}

// A change refused for one of its parts changes nothing: what the
// observer answers is what it published.
TEST_F(PeripheryServicesTest, AChangeRefusedForItsNetworkChangesNothingElse) {
    serve(NETWORKD_PATH, "com.ovrin.corvel-networkd", {{"com.ovrin.corvel-networkd.control", true}},
          {{"com.ovrin.corvel-networkd.control", true}});
    Value set = Value::dictionary();
    set.set("request", "set");
    set.set("wifi", false);
    set.set("reachable", false);
    set.set("airplaneMode", true);
    set.set("cellularData", false);
    set.set("linkQuality", int64_t{7});
    set.set("paths", int64_t{5});
    Value refused = request("com.ovrin.corvel-networkd", set);
    ASSERT_TRUE(refused.get("error")) << refused.description();
    Value status = Value::dictionary();
    status.set("request", "status");
    Value now = request("com.ovrin.corvel-networkd", status);
    ASSERT_TRUE(now.get("wifi") && now.get("reachable") && now.get("airplaneMode") && now.get("cellularData"))
        << now.description();
    EXPECT_TRUE(now.get("wifi")->boolValue());
    EXPECT_TRUE(now.get("reachable")->boolValue());
    EXPECT_FALSE(now.get("airplaneMode")->boolValue());
    EXPECT_TRUE(now.get("cellularData")->boolValue());
}

TEST_F(PeripheryServicesTest, TheAssistantSettingIsStoredAndAnnouncedForEveryProcess) {
    serve(ASSISTANTD_PATH, "com.ovrin.corvel-assistantd", {{"com.ovrin.corvel-assistantd.control", true}});
    using platform::assistant::AssistantPreferences;
    EXPECT_TRUE(AssistantPreferences::assistantIsEnabled());
    std::atomic<int> changes{0};
    int token = 0;
    ASSERT_EQ(platform::notify::registerDispatch(platform::assistant::assistantPreferencesDidChangeNotification(),
                                                 &token, Queue::createSerial("test.assistant"),
                                                 [&](int) { ++changes; }),
              platform::notify::kStatusOK);
    ASSERT_EQ(run(ASSISTANTD_PATH, {"enabled", "off"}), 0);
    EXPECT_FALSE(AssistantPreferences::assistantIsEnabled());
    EXPECT_TRUE(waitUntil([&] { return changes.load() >= 1; }));

    Value set = Value::dictionary();
    set.set("request", "set");
    set.set("enabled", true);
    EXPECT_TRUE(request("com.ovrin.corvel-assistantd", set).get("error"));
    EXPECT_FALSE(AssistantPreferences::assistantIsEnabled());
    platform::notify::cancel(token);
}

// The accessory daemon's side of the client service: its requests go out
// through forwardNarrioRequest, the answers come to its service here.
class AccessoryClientServiceTest : public PeripheryServicesTest {
  protected:
    void SetUp() override {
        listener_ = ipc::Listener::create("com.ovrin.accylinkd.nbx", queue_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                const Value *data = m.get("userInfo");
                auto info = data && data->asData() ? platform::plist::parse(*data->asData()) : std::nullopt;
                {
                    std::lock_guard lock(mutex_);
                    if (info) answers_.push_back({m.get("connectionID")->uintValue(), *info});
                }
                Value reply = ipc::createReply(m);
                reply.set("sendWasSuccessful", true);
                peer->send(reply);
            });
            e.peer->activate();
            peers_.push_back(e.peer);
        });
        listener_->activate();
        accessory::setNarrioForwardReplyTimeout(5s);
        ASSERT_TRUE(platform::accessibility::NarrioSettings::setEnabled(true));
    }
    void TearDown() override {
        PeripheryServicesTest::TearDown();
        listener_->cancel();
        queue_->sync([&] {
            for (auto &p : peers_) p->cancel();
        });
        accessory::setNarrioForwardReplyTimeout(2s);
    }
    static Value info(uint64_t connection, const char *key, int64_t code) {
        Value v = Value::dictionary();
        v.set(accessory::kNarrioKeyConnectionID, connection);
        v.set(key, code);
        return v;
    }
    // Answers for a connection carrying that key and number.
    std::vector<Value> answers(uint64_t connection, const char *key, int64_t number) {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (auto &[c, v] : answers_)
            if (c == connection && v.get(key) && v.get(key)->intValue() == number) out.push_back(v);
        return out;
    }

    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.accylinkd");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;  // on queue_
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, Value>> answers_;
};

TEST_F(AccessoryClientServiceTest, PropertyChangesAreKeptAndAnsweredToTheFollowingAccessory) {
    serve(ACCESSORYFWD_PATH, platform::accessoryfw::kAccessoryClientServiceName,
          {{"com.ovrin.accessoryframework.client", true}},
          {{"com.ovrin.accessoryframework.client", true}});
    using accessory::forwardNarrioRequest;
    using platform::accessibility::NarrioSettings;
    // Connection 7 follows the reader; 8 does not.
    ASSERT_TRUE(forwardNarrioRequest("Action", info(7, accessory::kNarrioKeyAction, 27), false));
    ASSERT_TRUE(forwardNarrioRequest("Action", info(7, accessory::kNarrioKeyAction, 25), false));
    Value change = info(8, accessory::kNarrioKeyProperty, accessory::kNarrioPropertyVolume);
    change.set(accessory::kNarrioKeyValue, 0.25);
    ASSERT_TRUE(forwardNarrioRequest("SystemPropertyChange", change, false));
    EXPECT_DOUBLE_EQ(NarrioSettings::volume(), 0.25);
    ASSERT_TRUE(waitUntil([&] {
        for (auto &a : answers(7, accessory::kNarrioKeyProperty, accessory::kNarrioPropertyVolume))
            if (a.get(accessory::kNarrioKeyValue)->realValue() == 0.25) return true;
        return false;
    }));
    // A person moves the rate and names the item under the cursor.
    ASSERT_EQ(run(ACCESSORYFWD_PATH, {"rate", "0.75"}), 0);
    ASSERT_TRUE(waitUntil([&] {
        for (auto &a : answers(7, accessory::kNarrioKeyProperty, accessory::kNarrioPropertyRate))
            if (a.get(accessory::kNarrioKeyValue)->realValue() == 0.75) return true;
        return false;
    }));
    ASSERT_EQ(run(ACCESSORYFWD_PATH, {"item", "Play"}), 0);
    ASSERT_TRUE(waitUntil([&] { return !answers(7, accessory::kNarrioKeyItemProperty, 1).empty(); }));
    EXPECT_EQ(answers(7, accessory::kNarrioKeyItemProperty, 1)[0].get(accessory::kNarrioKeyValue)->stringValue(),
              "Play");
    EXPECT_TRUE(answers(8, accessory::kNarrioKeyProperty, accessory::kNarrioPropertyVolume).empty());
    // Out of range: not kept, not answered.
    change.set(accessory::kNarrioKeyValue, 1.5);
    accessory::setNarrioForwardReplyTimeout(300ms);
    EXPECT_FALSE(forwardNarrioRequest("SystemPropertyChange", change, false));
    EXPECT_DOUBLE_EQ(NarrioSettings::volume(), 0.25);
}

TEST_F(AccessoryClientServiceTest, APeerWithoutTheEntitlementIsNotServed) {
    serve(ACCESSORYFWD_PATH, platform::accessoryfw::kAccessoryClientServiceName,
          {{"com.ovrin.accessoryframework.client", true}});
    accessory::setNarrioForwardReplyTimeout(300ms);
    Value change = info(7, accessory::kNarrioKeyProperty, accessory::kNarrioPropertyVolume);
    change.set(accessory::kNarrioKeyValue, 0.5);
    EXPECT_FALSE(accessory::forwardNarrioRequest("SystemPropertyChange", change, false));
    EXPECT_DOUBLE_EQ(platform::accessibility::NarrioSettings::volume(), 1.0);
    EXPECT_TRUE(waitUntil([&] { return daemon_.logged("missing entitlement 'com.ovrin.accessoryframework.client'"); }));
}

}  // namespace
