// The preference-sync manager's calls as the mirroring daemon's service
// receives them, and the per-pairing domain accessor.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/ipc/listener.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::runtime;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

// A null string prints as "(none)", which keeps a missing argument apart from an empty one in the
// recorded text.
std::string text(const std::shared_ptr<QFString> &s) { return s ? s->string() : "(none)"; }

// Entries keep the array's order. A null array gives "(none)", an entry that is not a string gives
// "?", and an empty array gives an empty string.
std::string joined(const std::shared_ptr<QFArray> &a) {
    std::string out;
    if (!a) return "(none)";
    for (const auto &o : a->objects()) {
        auto s = std::dynamic_pointer_cast<QFString>(o);
        out += (out.empty() ? "" : ",") + (s ? s->string() : "?");
    }
    return out;
}

// Turns each call into one line of text, so a test can compare a whole sequence of calls,
// arguments included, with a list of strings. mutex_ guards the list because the test polls
// calls() while the listener's side may still be adding to it.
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
    // The path alone decides the answer: one fixed path gets yes, anything else no, so a test can
    // ask for either. The call is recorded before the reply goes out, so a caller that has heard
    // its answer will find the line in calls().
    void backupFileAtPathWithCompletionHandler(std::shared_ptr<QFString> path, std::function<void(bool)> reply) {
        add("file " + text(path));
        if (reply) reply(text(path) == "/var/mobile/Library/ok");
    }

    // Hands out a copy taken under the lock, so the caller can compare it while further calls come
    // in.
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

// Binds the three selectors to the methods that take them, in the parameter order the manager
// sends.
PLATFORM_RUNTIME_REGISTER(RecordingService) {
    c.method<&RecordingService::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled>(
        prefs::kTPSSynchronizeSelector);
    c.method<&RecordingService::backupUserDefaultsDomainKeysContainer>(prefs::kTPSBackupUserDefaultsSelector);
    c.method<&RecordingService::backupFileAtPathWithCompletionHandler>(prefs::kTPSBackupFileSelector);
}

// Exports the same service on every connection and keeps each accepted connection, because
// endAll() needs them to cut the callers off.
class Accepting : public proxy::ListenerDelegate {
  public:
    explicit Accepting(std::shared_ptr<RecordingService> service) : service_(std::move(service)) {}
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(prefs::TPSQuibServerInterface());
        connection->setExportedObject(service_);
        // The list is shared with endAll(), which the test runs from its own thread.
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

// Takes mirror calls as the daemon does, checking the caller's entitlement
// where the call arrives; each call is held there until the test lets go.
class CheckingService : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CheckingService, platform::runtime::QFObject)

    void synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        std::shared_ptr<QFString> domain, std::shared_ptr<QFArray> keys, std::shared_ptr<QFString>,
        std::shared_ptr<QFString>, bool) {
        // The wait comes before the entitlement lookup, so the lookup happens only after letGo().
        // It also comes before the lock, so calls() does not block while a call is held here.
        release.wait();
        // Asks for the connection of the call now being served. With no current connection the
        // call is recorded as refused.
        auto connection = proxy::Connection::current();
        const bool entitled = connection && connection->hasEntitlement(prefs::kTPSClientEntitlement);
        std::lock_guard lock(mutex_);
        calls_.push_back(text(domain) + " " + joined(keys) + (entitled ? " entitled" : " refused"));
    }
    void backupUserDefaultsDomainKeysContainer(std::shared_ptr<QFString>, std::shared_ptr<QFArray>,
                                               std::shared_ptr<QFString>) {}
    void backupFileAtPathWithCompletionHandler(std::shared_ptr<QFString>, std::function<void(bool)> reply) {
        if (reply) reply(false);
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Lets held and later calls through; once is enough, more do nothing.
    void letGo() {
        // Setting a promise a second time throws std::future_error. The entitlement test lets go
        // in its body and again from a destructor, so the once flag is what makes the second call
        // harmless.
        std::call_once(once_, [this] { letGo_.set_value(); });
    }

  private:
    std::promise<void> letGo_;
    std::once_flag once_;

  public:
    // Must stay declared after letGo_: members are initialised in declaration order, and this
    // initialiser takes its future from that promise. It is a shared future so that more than one
    // call can wait on the same signal; after letGo() the wait returns at once.
    std::shared_future<void> release = letGo_.get_future().share();

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

PLATFORM_RUNTIME_REGISTER(CheckingService) {
    c.method<&CheckingService::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled>(
        prefs::kTPSSynchronizeSelector);
    c.method<&CheckingService::backupUserDefaultsDomainKeysContainer>(prefs::kTPSBackupUserDefaultsSelector);
    c.method<&CheckingService::backupFileAtPathWithCompletionHandler>(prefs::kTPSBackupFileSelector);
}

// Exports any object it is given and, unlike Accepting, keeps no list of the connections it takes.
class ExportingDelegate : public proxy::ListenerDelegate {
  public:
    explicit ExportingDelegate(Id service) : service_(std::move(service)) {}
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(prefs::TPSQuibServerInterface());
        connection->setExportedObject(service_);
        return true;
    }

  private:
    Id service_;
};

// Turns the completion handler into a return value: true or false is the answer heard, and nullopt
// means none came within ten seconds. The handler shares ownership of the promise, so an answer
// arriving after the time-out still has a live promise to set.
std::optional<bool> backUpFile(const std::string &path) {
    auto done = std::make_shared<std::promise<bool>>();
    prefs::TPSManager().backupFileAtPathWithCompletionHandler(path, [done](bool sent) { done->set_value(sent); });
    // The handler may already have run by now; its value waits in the promise's shared state, so
    // taking the future this late loses nothing.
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
    // The long form carries every argument, so a swapped or dropped one would show in the recorded
    // line.
    prefs::TPSManager().synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        "d", {"k"}, std::string("com.example.app"), std::string("group.example"), true);
    prefs::TPSManager().backupUserDefaultsDomainKeys("com.ovrin.orbiton", {"volumes", "vibeIntensity"});
    EXPECT_EQ(backUpFile("/var/mobile/Library/ok"), std::optional<bool>(true));
    EXPECT_EQ(backUpFile("/var/mobile/Library/other"), std::optional<bool>(false));

    // The first three calls have no answer to wait for, so the test polls until all five are
    // recorded.
    ASSERT_TRUE(waitUntil([&] { return service->calls().size() == 5; }));
    // Keys are expected in sorted order, not as passed: {"b", "a"} arrives as a,b and {"volumes",
    // "vibeIntensity"} as vibeIntensity,volumes. The short forms arrive with no container or
    // group, and with cloud false for the mirror call.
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
    // Invalidating the listener is followed by ending the connections it had already accepted, so
    // none is left on which the service could answer.
    delegate->endAll();
    EXPECT_EQ(backUpFile("/var/mobile/Library/ok"), std::optional<bool>(false));
    // The count is still five, so the "no" came without the service being called.
    EXPECT_EQ(service->calls().size(), 5u);
}

// A program that exits right after its call must still be the one the
// daemon checks: its exit waits until the call has been taken, however long
// the daemon holds it, and an unentitled one is still refused.
TEST(TPSManagerTest, AProgramExitingRightAfterItsCallIsCheckedWhileItStillRuns) {
    TempRoot root;
    // The same resolved path keys the entitlement policy and starts the program, so the two name
    // one file even if the configured path goes through a symbolic link.
    const std::string client = std::filesystem::canonical(SYNC_TEST_CLIENT_PATH).string();
    for (const bool entitled : {true, false}) {
        SCOPED_TRACE(entitled ? "entitled" : "unentitled");
        Value::Dictionary granted;
        // In the unentitled pass the program is still listed in the policy, with an empty
        // dictionary.
        if (entitled) granted[prefs::kTPSClientEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{client, granted}}));
        auto service = std::make_shared<CheckingService>();
        // However the case ends, no call stays held on the listener's thread.
        struct LetGoAtEnd {
            std::shared_ptr<CheckingService> service;
            // A failing ASSERT_ macro returns from the test body, and this destructor runs on that
            // way out too.
            ~LetGoAtEnd() { service->letGo(); }
        } letGoAtEnd{service};
        auto delegate = std::make_shared<ExportingDelegate>(service);
        auto listener = proxy::Listener::createWithServiceName(prefs::kTPSServiceName);
        ASSERT_TRUE(listener);
        listener->setDelegate(delegate);
        listener->resume();

        const std::string output = root.path() + "/client.out";
        // Both passes write to the same file. The first pass's "sent" would otherwise satisfy the
        // wait below before the second client has made its call.
        std::filesystem::remove(output);
        ChildProcess child = ChildProcess::startWithOutputIn(output, client, {"com.example.d", "k"});
        // The client has made its call and returned from main; only then is
        // the call let through to the check.
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(output).find("sent") != std::string::npos; }));
        service->letGo();
        // The held call finishes on another thread, so its record may appear some time after
        // letGo() returns.
        ASSERT_TRUE(waitUntil([&] { return !service->calls().empty(); }));
        EXPECT_EQ(service->calls(),
                  std::vector<std::string>{std::string("com.example.d k ") + (entitled ? "entitled" : "refused")});
        // The exit status is 0 in the refused pass as well: the client gets no answer to its
        // mirror call and returns 0 from main. What is tested here is that the process ends once
        // its call has been let through.
        EXPECT_EQ(child.wait(20s), std::optional<int>(0));
        // The next pass creates its listener under the same service name, so this one is ended
        // first.
        listener->invalidate();
    }
}

// The wait is bounded: a daemon that takes the connection and never reads
// it costs the caller the time-out, no more.
TEST(TPSManagerTest, WaitingForTheCallsTakenEndsAtItsTimeOutWhenTheDaemonNeverReads) {
    TempRoot root;
    // A bare ipc listener holds the service's name with no proxy listener or exported object
    // behind it, so nothing takes the call.
    auto silent = ipc::Listener::create(prefs::kTPSServiceName, nullptr);
    ASSERT_TRUE(silent);
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"a"});
    // The manager that made the call is already destroyed, yet the free function still counts its
    // untaken call and reports false after 200 ms.
    EXPECT_FALSE(prefs::TPSWaitForCallsTaken(200ms));
    silent->cancel();
}

TEST(TPSDomainAccessorTest, FollowsThePairingsDataStoreAndIsEmptyWhileUnpaired) {
    TempRoot root;
    std::optional<std::string> store = "/var/mobile/Library/DeviceRegistry/one/";
    // The lambda reads store by reference each time it is asked, so changing the variable below
    // re-pairs or unpairs the same accessor without building a new one. An empty optional stands
    // for no pairing.
    prefs::TPSDomainAccessor accessor(prefs::kTikoPreferencesSyncDomain, [&] { return store; });

    ASSERT_TRUE(accessor.setObjectForKey(Value("b1"), "local-device-build-version"));
    ASSERT_TRUE(accessor.setObjectForKey(Value(true), prefs::kTPSInitialSyncKey));
    EXPECT_TRUE(accessor.synchronize());
    EXPECT_EQ(accessor.stringForKey("local-device-build-version"), std::optional<std::string>("b1"));
    EXPECT_TRUE(accessor.boolForKey(prefs::kTPSInitialSyncKey));
    // The file's path is the store's directory, then Library/Preferences, then the domain's name
    // with .plist, all mapped under the test root.
    EXPECT_EQ(*accessor.path(),
              root.resolve("/var/mobile/Library/DeviceRegistry/one/Library/Preferences/com.ovrin.tikoprefsync.plist"));
    EXPECT_TRUE(std::filesystem::exists(*accessor.path()));
    // The ordinary domain of the same name is another file.
    EXPECT_TRUE(prefs::copyValue(prefs::kTikoPreferencesSyncDomain, "local-device-build-version").isNull());

    // Another pairing has a store of its own.
    store = "/var/mobile/Library/DeviceRegistry/two/";
    // The values written for the first pairing must not show through the second. A missing string
    // reads as nullopt and a missing bool as false.
    EXPECT_FALSE(accessor.stringForKey("local-device-build-version"));
    EXPECT_FALSE(accessor.boolForKey(prefs::kTPSInitialSyncKey));

    // Without a store there is no path to fall back on: reads come back empty, and a write fails
    // with an error instead of landing in the ordinary domain.
    store.reset();
    EXPECT_FALSE(accessor.path());
    EXPECT_FALSE(accessor.synchronize());
    EXPECT_TRUE(accessor.objectForKey("local-device-build-version").isNull());
    Error error;
    EXPECT_FALSE(accessor.setObjectForKey(Value("b2"), "local-device-build-version", &error));
    EXPECT_EQ(error.code(), prefs::kErrorIO);
}
