// The preference-sync manager's calls as the mirroring daemon's service
// receives them, and the per-pairing domain accessor.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::runtime;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

std::string text(const std::shared_ptr<QFString> &s) { return s ? s->string() : "(none)"; }

std::string joined(const std::shared_ptr<QFArray> &a) {
    std::string out;
    if (!a) return "(none)";
    for (const auto &o : a->objects()) {
        auto s = std::dynamic_pointer_cast<QFString>(o);
        out += (out.empty() ? "" : ",") + (s ? s->string() : "?");
    }
    return out;
}

class RecordingService : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RecordingService, platform::runtime::QFObject)

    void synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        std::shared_ptr<QFString> domain, std::shared_ptr<QFArray> keys, std::shared_ptr<QFString> container,
        std::shared_ptr<QFString> group, bool cloud) {
        add("sync " + text(domain) + " " + joined(keys) + " " + text(container) + " " + text(group) + " " +
            (cloud ? "cloud" : "local"));
    }
    void backupUserDefaultsDomainKeysContainer(std::shared_ptr<QFString> domain, std::shared_ptr<QFArray> keys,
                                               std::shared_ptr<QFString> container) {
        add("backup " + text(domain) + " " + joined(keys) + " " + text(container));
    }
    void backupFileAtPathWithCompletionHandler(std::shared_ptr<QFString> path, std::function<void(bool)> reply) {
        add("file " + text(path));
        if (reply) reply(text(path) == "/var/mobile/Library/ok");
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

PLATFORM_RUNTIME_REGISTER(RecordingService) {
    c.method<&RecordingService::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled>(
        prefs::kTPSSynchronizeSelector);
    c.method<&RecordingService::backupUserDefaultsDomainKeysContainer>(prefs::kTPSBackupUserDefaultsSelector);
    c.method<&RecordingService::backupFileAtPathWithCompletionHandler>(prefs::kTPSBackupFileSelector);
}

class Accepting : public proxy::ListenerDelegate {
  public:
    explicit Accepting(std::shared_ptr<RecordingService> service) : service_(std::move(service)) {}
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(prefs::TPSQuibServerInterface());
        connection->setExportedObject(service_);
        std::lock_guard lock(mutex);
        accepted.push_back(connection);
        return true;
    }

    // Ends every connection, as the daemon's exit would.
    void endAll() {
        std::lock_guard lock(mutex);
        for (auto &c : accepted) c->invalidate();
        accepted.clear();
    }

  private:
    std::shared_ptr<RecordingService> service_;
    std::mutex mutex;
    std::vector<std::shared_ptr<proxy::Connection>> accepted;
};

std::optional<bool> backUpFile(const std::string &path) {
    auto done = std::make_shared<std::promise<bool>>();
    prefs::TPSManager().backupFileAtPathWithCompletionHandler(path, [done](bool sent) { done->set_value(sent); });
    auto f = done->get_future();
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get();
}

}  // namespace

TEST(TPSManagerTest, EachCallReachesTheServiceWithItsArgumentsAndAFileBackupHearsTheAnswer) {
    TempRoot root;
    auto service = std::make_shared<RecordingService>();
    auto delegate = std::make_shared<Accepting>(service);
    auto listener = proxy::Listener::createWithServiceName(prefs::kTPSServiceName);
    ASSERT_TRUE(listener);
    listener->setDelegate(delegate);
    listener->resume();

    // A manager made for one call and dropped at once still delivers it.
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"b", "a"});
    prefs::TPSManager().synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        "d", {"k"}, std::string("com.example.app"), std::string("group.example"), true);
    prefs::TPSManager().backupUserDefaultsDomainKeys("com.ovrin.orbiton", {"volumes", "vibeIntensity"});
    EXPECT_EQ(backUpFile("/var/mobile/Library/ok"), std::optional<bool>(true));
    EXPECT_EQ(backUpFile("/var/mobile/Library/other"), std::optional<bool>(false));

    ASSERT_TRUE(waitUntil([&] { return service->calls().size() == 5; }));
    const std::vector<std::string> expected = {
        "sync d a,b (none) (none) local",
        "sync d k com.example.app group.example cloud",
        "backup com.ovrin.orbiton vibeIntensity,volumes (none)",
        "file /var/mobile/Library/ok",
        "file /var/mobile/Library/other",
    };
    EXPECT_EQ(service->calls(), expected);

    // Once the service is gone a file backup answers no.
    listener->invalidate();
    delegate->endAll();
    EXPECT_EQ(backUpFile("/var/mobile/Library/ok"), std::optional<bool>(false));
    EXPECT_EQ(service->calls().size(), 5u);
}

TEST(TPSDomainAccessorTest, FollowsThePairingsDataStoreAndIsEmptyWhileUnpaired) {
    TempRoot root;
    std::optional<std::string> store = "/var/mobile/Library/DeviceRegistry/one/";
    prefs::TPSDomainAccessor accessor(prefs::kTikoPreferencesSyncDomain, [&] { return store; });

    ASSERT_TRUE(accessor.setObjectForKey(Value("b1"), "local-device-build-version"));
    ASSERT_TRUE(accessor.setObjectForKey(Value(true), prefs::kTPSInitialSyncKey));
    EXPECT_TRUE(accessor.synchronize());
    EXPECT_EQ(accessor.stringForKey("local-device-build-version"), std::optional<std::string>("b1"));
    EXPECT_TRUE(accessor.boolForKey(prefs::kTPSInitialSyncKey));
    EXPECT_EQ(*accessor.path(),
              root.resolve("/var/mobile/Library/DeviceRegistry/one/Library/Preferences/com.ovrin.tikoprefsync.plist"));
    EXPECT_TRUE(std::filesystem::exists(*accessor.path()));
    // The ordinary domain of the same name is another file.
    EXPECT_TRUE(prefs::copyValue(prefs::kTikoPreferencesSyncDomain, "local-device-build-version").isNull());

    // Another pairing has a store of its own.
    store = "/var/mobile/Library/DeviceRegistry/two/";
    EXPECT_FALSE(accessor.stringForKey("local-device-build-version"));
    EXPECT_FALSE(accessor.boolForKey(prefs::kTPSInitialSyncKey));

    store.reset();
    EXPECT_FALSE(accessor.path());
    EXPECT_FALSE(accessor.synchronize());
    EXPECT_TRUE(accessor.objectForKey("local-device-build-version").isNull());
    Error error;
    EXPECT_FALSE(accessor.setObjectForKey(Value("b2"), "local-device-build-version", &error));
    EXPECT_EQ(error.code(), prefs::kErrorIO);
}
