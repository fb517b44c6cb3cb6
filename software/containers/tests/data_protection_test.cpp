// Data-protection changes over real files (no key store runs, so nothing is
// locked here; the locked device is in tests/e2e/homesilod), their
// pending-change files, and the termination assertion's refusals.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/ipc/listener.h"
#include "platform/keystore/file_protection.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/daemon.h"
#include "software/containers/data_protection.h"
#include "software/containers/termination_assertion.h"
#include "software/containers/tests/containers_fixture.h"
#include "tests/support/scoped_env.h"

namespace software {
namespace {

namespace fs = std::filesystem;
namespace ks = platform::keystore;
using testing::ContainersTest;

class DataProtectionTest : public ContainersTest {
  protected:
    std::shared_ptr<HSMMetadata> make(const std::string &id, uint64_t cls = 2) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            501, &id, true, cls, false, true, &e);
    }
    // The completion's code (the change runs to its end here: nothing is locked).
    uint64_t request(const std::string *id, int32_t cls, bool thirdParty = false, uint64_t containerClass = 2) {
        uint64_t got = 0;
        int calls = 0;
        HSMDataProtectionManager::defaultManager()
            .setDataProtectionOnDataContainerForUserIdentifierContainerClassDataProtectionClassIsSecondOrThirdPartyAppRetryIfLockedWithCompletion(
                501, id, containerClass, cls, thirdParty, true, [&](uint64_t code) {
                    got = code;
                    ++calls;
                });
        EXPECT_EQ(calls, 1);
        return got;
    }
    uint64_t request(const std::string &id, int32_t cls, bool thirdParty = false) { return request(&id, cls, thirdParty); }
    static int classOf(const std::string &path) {
        int c = -1;
        EXPECT_EQ(ks::getProtectionClassOfPath(path, &c, false), 0) << path;
        return c;
    }
    static void file(const std::string &path, int cls = -1) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        if (cls >= 0) {
            ASSERT_EQ(ks::setProtectionClassOfPath(path, cls), 0);
        }
    }
    int recorded(const std::shared_ptr<HSMMetadata> &c) {
        uint64_t e = kHSMSuccess;
        const Value key(kHSMContentProtectionClassKey);
        const std::string &id = c->identifier();
        auto v = admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id,
                                                                                             2, true, &e);
        return v ? static_cast<int>(v->intValue(-1)) : 0;
    }
    static std::string pendingFile(const std::string &id) {
        return HSMDataProtectionChangeOperation::urlForProtectionOperationWithIdentifierContainerClassUserId(id, 2, 501);
    }
    HSMClientConnection admin{std::string("com.ovrin.installer"), true};
};

TEST_F(DataProtectionTest, LowerClassesSetDirectoriesAndFilesHigherOnesDirectoriesOnlyAndClassTwoStays) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    const std::string docs = c->url() + "/Documents", lib = c->url() + "/Library";
    file(docs + "/a");
    file(lib + "/deep/b");
    file(docs + "/kept", 2);
    file(c->url() + "/outside");  // not one of the data items
    fs::create_symlink(docs + "/a", docs + "/link");
    const int rootClass = classOf(c->url());

    // 0 → 3 (no class recorded yet): directories only.
    ASSERT_EQ(request("com.ex.app", 3), kHSMSuccess);
    EXPECT_EQ(recorded(c), 3);
    EXPECT_EQ(classOf(docs), 3);
    EXPECT_EQ(classOf(lib + "/deep"), 3);
    EXPECT_EQ(classOf(docs + "/a"), ks::kProtectionClassUnrecorded);
    // 3 → 1: directories and files, except class 2.
    ASSERT_EQ(request("com.ex.app", 1), kHSMSuccess);
    EXPECT_EQ(recorded(c), 1);
    for (const std::string &p : {docs, lib, lib + "/deep", docs + "/a", lib + "/deep/b"}) EXPECT_EQ(classOf(p), 1) << p;
    EXPECT_EQ(classOf(docs + "/kept"), 2);
    EXPECT_EQ(classOf(c->url() + "/outside"), ks::kProtectionClassUnrecorded);
    EXPECT_EQ(classOf(c->url()), rootClass);
    // 1 → 3: directories only; the files keep 1.
    ASSERT_EQ(request("com.ex.app", 3), kHSMSuccess);
    EXPECT_EQ(classOf(lib + "/deep"), 3);
    EXPECT_EQ(classOf(lib + "/deep/b"), 1);
    EXPECT_EQ(classOf(docs + "/kept"), 2);
    EXPECT_EQ(recorded(c), 3);
}

TEST_F(DataProtectionTest, ClassZeroGivesDirectoriesZeroAndFilesThree) {
    auto c = make("com.ex.zero");
    ASSERT_TRUE(c);
    file(c->url() + "/Library/Preferences/p.plist");
    ASSERT_EQ(request("com.ex.zero", 4), kHSMSuccess);  // first party may
    ASSERT_EQ(request("com.ex.zero", 0), kHSMSuccess);
    EXPECT_EQ(classOf(c->url() + "/Library/Preferences"), 0);
    EXPECT_EQ(classOf(c->url() + "/Library/Preferences/p.plist"), 3);
    EXPECT_EQ(recorded(c), 0);
}

TEST_F(DataProtectionTest, RequestsRefusedBeforeAnythingIsWritten) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    const std::string id = "com.ex.app", missing = "com.ex.missing";
    struct Case {
        const std::string *id;
        int32_t cls;
        bool thirdParty;
        uint64_t containerClass;
        uint64_t code;
    } cases[] = {
        {&id, 2, false, 2, kHSMErrorInvalidParameter},
        {&id, 4, true, 2, kHSMErrorInvalidParameter},
        {&id, -1, true, 2, kHSMErrorInvalidParameter},
        {nullptr, 1, false, 2, kHSMErrorInvalidArgument},
        {&id, 1, false, 1, kHSMErrorInvalidArgument},
        {&id, 1, false, 12, kHSMErrorInvalidArgument},
        {&missing, 1, false, 2, kHSMErrorNotFound},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << "class " << k.cls << " container class " << k.containerClass);
        EXPECT_EQ(request(k.id, k.cls, k.thirdParty, k.containerClass), k.code);
        EXPECT_FALSE(fs::exists(pendingFile(id)));
    }
    EXPECT_EQ(recorded(c), 0);
    // A third-party app may have 3.
    EXPECT_EQ(request(id, 3, true), kHSMSuccess);
}

TEST_F(DataProtectionTest, TheClassAlreadyHeldSucceedsUntouchedAndRemovesAPendingFile) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    file(c->url() + "/Documents/a", 1);
    const Value value(int64_t{2}), key(kHSMContentProtectionClassKey);
    uint64_t e = kHSMSuccess;
    const std::string &id = c->identifier();
    ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501, c->uuid(),
                                                                                              &id, 2, true, &e));
    auto op = std::make_shared<HSMDataProtectionChangeOperation>(
        c, 1, true, 7, std::nullopt, HSMDataProtectionManager::defaultManager().protectionOperationFileQueue());
    ASSERT_TRUE(op->writeToDiskWithError(nullptr));
    ASSERT_TRUE(fs::exists(pendingFile(id)));
    EXPECT_EQ(request(id, 2), kHSMSuccess);  // 2 is what it has
    EXPECT_FALSE(fs::exists(pendingFile(id)));
    EXPECT_EQ(classOf(c->url() + "/Documents"), ks::kProtectionClassUnrecorded);
    EXPECT_EQ(classOf(c->url() + "/Documents/a"), 1);
}

TEST_F(DataProtectionTest, ARecordedClassAClientSetAsARealIsTakenAsAnInteger) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    const std::string &id = c->identifier();
    const Value key(kHSMContentProtectionClassKey);
    struct Case {
        double recorded;
        int32_t held;  // the class asked for that is already held
    } cases[] = {{std::nan(""), 0}, {3.0, 3}, {1e300, -1}, {-1e300, 0}, {-std::numeric_limits<double>::infinity(), 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.recorded);
        const Value value(k.recorded);
        uint64_t e = kHSMSuccess;
        ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501,
                                                                                                  c->uuid(), &id, 2,
                                                                                                  true, &e));
        EXPECT_EQ(request(id, k.held), kHSMSuccess);
        EXPECT_FALSE(fs::exists(pendingFile(id)));
    }
}

TEST_F(DataProtectionTest, AContainerWithoutDataItemsSucceedsAndRecordsTheClass) {
    auto c = make("com.ex.bare");
    ASSERT_TRUE(c);
    for (const auto &name : HSMGlobalConfiguration::sharedInstance().appUserDataItemNames())
        fs::remove_all(c->url() + "/" + name);
    EXPECT_EQ(request("com.ex.bare", 1), kHSMSuccess);
    EXPECT_EQ(recorded(c), 1);
}

TEST_F(DataProtectionTest, ANewerRequestSupersedesAnOlderOneWhichLeavesTheFile) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    auto queue = HSMDataProtectionManager::defaultManager().protectionOperationFileQueue();
    auto older = std::make_shared<HSMDataProtectionChangeOperation>(c, 1, true, 7, std::nullopt, queue);
    auto newer = std::make_shared<HSMDataProtectionChangeOperation>(c, 3, true, 1, std::nullopt, queue);
    ASSERT_TRUE(older->writeToDiskWithError(nullptr));
    ASSERT_TRUE(newer->writeToDiskWithError(nullptr));
    uint64_t code = 0;
    HSMDataProtectionManager::defaultManager()._startDataProtectionChangeOperationWithCompletion(
        older, [&](uint64_t c) { code = c; });
    EXPECT_EQ(code, kHSMErrorSuperseded);
    ASSERT_TRUE(fs::exists(pendingFile("com.ex.app")));
    EXPECT_EQ(recorded(c), 0);
    // The file names the newer one, which a restart runs.
    ContainersTest::restart();
    ASSERT_TRUE(HSMDataProtectionManager::defaultManager().restartPendingDataProtectionOperationsWithError(nullptr));
    EXPECT_FALSE(fs::exists(pendingFile("com.ex.app")));
    EXPECT_EQ(recorded(c), 3);
    EXPECT_EQ(classOf(c->url() + "/Documents"), 3);
}

TEST_F(DataProtectionTest, AnIdentifierWithSlashesKeepsItsPendingFileInThePendingFolder) {
    const std::string dir = HSMGlobalConfiguration::sharedInstance().pendingUpdatesDirectory();
    auto queue = HSMDataProtectionManager::defaultManager().protectionOperationFileQueue();
    const std::vector<std::string> ids{"com.ex/../../escape", "com.ex/a%2Fb"};
    // What the first name, led out of the folder, would replace.
    const std::string outside = (fs::path(dir).parent_path() / "escape-2-501.plist").string();
    std::ofstream(outside) << "kept";
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        auto c = make(id);
        ASSERT_TRUE(c);
        auto op = std::make_shared<HSMDataProtectionChangeOperation>(c, 1, true, 7, std::nullopt, queue);
        ASSERT_TRUE(op->writeToDiskWithError(nullptr));
        EXPECT_EQ(fs::path(pendingFile(id)).parent_path(), fs::path(dir));
        EXPECT_TRUE(fs::exists(pendingFile(id)));
    }
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    // A restart finds and runs them under their own names.
    ContainersTest::restart();
    ASSERT_TRUE(HSMDataProtectionManager::defaultManager().restartPendingDataProtectionOperationsWithError(nullptr));
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(fs::exists(pendingFile(id)));
        uint64_t e = kHSMSuccess;
        auto c = admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            501, &id, false, 2, false, true, &e);
        ASSERT_TRUE(c);
        EXPECT_EQ(recorded(c), 1);
    }
}

TEST_F(DataProtectionTest, PendingFilesThatDoNotValidateStayOnDisk) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    const std::string dir = HSMGlobalConfiguration::sharedInstance().pendingUpdatesDirectory();
    const Value::Dictionary good{{kHSMDataOperationIdentifierKey, Value("com.ex.app")},
                                 {kHSMDataOperationContainerClassKey, Value(uint64_t{2})},
                                 {kHSMDataOperationUserIdKey, Value(uint64_t{501})},
                                 {kHSMDataOperationProtectionClassKey, Value(int64_t{1})},
                                 {kHSMDataOperationChangeTypeKey, Value(uint64_t{7})},
                                 {kHSMDataOperationRetryIfLockedKey, Value(true)},
                                 {kHSMDataOperationInternalIDKey, Value(Value::Uuid::random().string())}};
    struct Case {
        const char *key;
        Value value;
        uint64_t code;
    } cases[] = {
        {kHSMDataOperationContainerClassKey, Value(uint64_t{14}), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationContainerClassKey, Value(int64_t{-2}), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationContainerClassKey, Value("2"), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationContainerClassKey, Value(std::nan("")), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationContainerClassKey, Value(1e300), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationContainerClassKey, Value(-1e300), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationUserIdKey, Value(1e300), kHSMErrorNotFound},
        {kHSMDataOperationIdentifierKey, Value(int64_t{1}), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationUserIdKey, Value(), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationProtectionClassKey, Value("1"), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationChangeTypeKey, Value(), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationRetryIfLockedKey, Value("yes"), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationInternalIDKey, Value("not-a-uuid"), kHSMErrorInvalidStoredValue},
        {kHSMDataOperationIdentifierKey, Value("com.ex.gone"), kHSMErrorNotFound},
    };
    auto queue = HSMDataProtectionManager::defaultManager().protectionOperationFileQueue();
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        Value::Dictionary d = good;
        if (k.value.isNull())
            d.erase(k.key);
        else
            d[k.key] = k.value;
        const std::string path = dir + "/bad-" + std::to_string(n++) + ".plist";
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(d), platform::plist::Format::Binary));
        Error error;
        EXPECT_FALSE(HSMDataProtectionChangeOperation::dataProtectionChangeOperationAtURLQueueError(path, queue, &error));
        EXPECT_EQ(hsmCode(error), k.code);
    }
    std::ofstream(dir + "/garbage.plist") << "not a plist";
    Error error;
    EXPECT_FALSE(HSMDataProtectionChangeOperation::dataProtectionChangeOperationAtURLQueueError(dir + "/garbage.plist",
                                                                                              queue, &error));
    EXPECT_EQ(hsmCode(error), kHSMErrorReadPlist);
    ASSERT_TRUE(HSMDataProtectionManager::defaultManager().restartPendingDataProtectionOperationsWithError(nullptr));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), n + 1);
    EXPECT_EQ(recorded(c), 0);
}

TEST_F(DataProtectionTest, Command21RepliesFromItsCompletion) {
    auto c = make("com.ex.app");
    ASSERT_TRUE(c);
    HSMCaller caller;
    caller.signingIdentifier = "com.ovrin.installer";
    caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    auto ask = [&](Value::Dictionary keys) {
        keys["Command"] = Value(uint64_t{21});
        Value reply = Value::dictionary();
        EXPECT_TRUE(HSMDispatchRequest(Value(std::move(keys)), reply, caller));
        const Value *e = reply.get("ReplyError");
        return e ? e->uintValue() : 0;
    };
    Value::Dictionary keys{{"ContainerClass", Value(uint64_t{2})},
                           {"UserID", Value(uint64_t{501})},
                           {"Identifier", Value("com.ex.app")},
                           {"DataProtectionClass", Value(int64_t{1})},
                           {"RetryIfLocked", Value(true)}};
    EXPECT_EQ(ask(keys), kHSMSuccess);
    EXPECT_EQ(recorded(c), 1);
    keys["DataProtectionClass"] = Value(int64_t{4});
    keys["IsThirdParty"] = Value(true);
    EXPECT_EQ(ask(keys), kHSMErrorInvalidParameter);
    keys.erase("Identifier");
    EXPECT_EQ(ask(keys), kHSMErrorInvalidArgument);
}

// The termination assertion without a shell that answers.
TEST(TerminationAssertionTest, NoShellGivesNoAssertion) {
    corvel::testing::TempRoot root;
    EXPECT_FALSE(HSMApplicationTerminationAssertion::initWithBundleIdentifierReason("com.ex.app", 0));
}

TEST(TerminationAssertionTest, AShellThatNeverAnswersIsWaitedForOnlyAsLongAsTheSetting) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::prefs::setValue(kHSMPreferencesDomain, kHSMTerminationAssertionTimeoutKey, Value(int64_t{1})));
    // A setting of ages is held to a century, which a wait's deadline can hold.
    ASSERT_TRUE(platform::prefs::setValue(kHSMPreferencesDomain, kHSMTerminationAssertionTimeoutKey,
                                          Value(std::numeric_limits<int64_t>::max())));
    EXPECT_EQ(HSMTerminationAssertionTimeout(), std::chrono::seconds(int64_t{100} * 365 * 86400));
    ASSERT_TRUE(platform::prefs::setValue(kHSMPreferencesDomain, kHSMTerminationAssertionTimeoutKey, Value(int64_t{1})));
    EXPECT_EQ(HSMTerminationAssertionTimeout(), std::chrono::seconds(1));
    // Takes connections and every message, answers none.
    auto listener = platform::ipc::Listener::create(platform::shell::kShellServiceName,
                                                    platform::dispatch::Queue::createSerial("test.silent-shell"));
    ASSERT_TRUE(listener);
    std::vector<std::shared_ptr<platform::ipc::Connection>> peers;
    std::mutex mutex;
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        std::lock_guard lock(mutex);
        peers.push_back(event.peer);
    });
    listener->activate();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(HSMApplicationTerminationAssertion::initWithBundleIdentifierReason("com.ex.app", 255));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    listener->cancel();
    std::lock_guard lock(mutex);
    for (auto &p : peers) p->cancel();
}

TEST(TerminationAssertionDeathTest, AnUnknownReasonOrAHeldAssertionReleasedStopsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child that dies cannot remove the data root it made: it makes it
    // inside this one, which goes when the test ends.
    corvel::testing::TempRoot outer;
    corvel::testing::ScopedEnv tmp("TMPDIR", outer.path().c_str());
    EXPECT_DEATH(HSMApplicationTerminationAssertion::initWithBundleIdentifierReason("com.ex.app", 2), "Unknown reason: 2");
    EXPECT_DEATH(
        {
            corvel::testing::TempRoot root;
            auto platformAssertion = platform::shell::TerminationAssertion::acquire("com.ex.app", 0, nullptr);
            HSMApplicationTerminationAssertion held(platformAssertion);
        },
        "nil == _termAssertion");
    // Invalidated first, the release is clean.
    auto platformAssertion = platform::shell::TerminationAssertion::acquire("com.ex.app", 0, nullptr);
    HSMApplicationTerminationAssertion held(platformAssertion);
    held.invalidate();
    EXPECT_FALSE(held.isHeld());
}

}  // namespace
}  // namespace software
