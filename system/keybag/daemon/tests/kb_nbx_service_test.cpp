// The key bag service over its real IPC listener in this process, with the
// key store and the device registry beside it: entitlements, secrets read
// from the caller's descriptor (short, silent, too long), the lock state,
// the lock-out reports and one-way calls.

#include "system/keybag/daemon/kb_nbx_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/kb_nbx_protocol.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/protclassd.h"
#include "platform/keystore/client.h"
#include "platform/nearfield/simulated_element.h"
#include "system/keybag/daemon/quillan.h"
#include "platform/volume/volume.h"

namespace {

using namespace sys;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;
namespace ipc = platform::ipc;

// A pipe whose read end travels with a call.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        closeWriter();
    }
    void write(const std::string &s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void closeWriter() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    // The read end as a call argument (the call owns its copy).
    Value handle() { return Value(std::make_shared<platform::FileDescriptor>(::dup(r))); }
};

class KBNBXServiceTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        KBNBXService::Options options;
        options.secretReadTimeout = 300ms;
        options.passcodeQueue = platform::dispatch::Queue::createSerial("test.passcode");
        options.lockModel = [this](uint32_t uid) {
            auto &m = models_[uid];
            if (!m) m = std::make_shared<MKBDeviceLockModelEducationalMode>(kLockoutJournalPath, uid);
            return m;
        };
        platform::Error error;
        listener_ = KBNBXListener::create(std::make_shared<KBNBXService>(options), &error);
        ASSERT_TRUE(listener_) << error.description();
        listener_->activate();
        connection_ = ipc::Connection::createForService(kKBNBXServiceName, nullptr);
        connection_->setEventHandler([](const Value &) {});
        connection_->activate();
    }
    void TearDown() override {
        if (connection_) connection_->cancel();
        if (listener_) listener_->cancel();
        KeybagServicesTest::TearDown();
    }

    void entitle(Value::Dictionary extra) {
        Value::Dictionary all = sys::testing::protclassdEntitlements();
        for (auto &[k, v] : extra) all[k] = v;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{sys::testing::selfExecutable(), all}}));
    }

    struct Answer {
        Value::Array results;
        int64_t error = 0;
    };
    Answer call(const std::string &selector, Value::Array arguments) {
        return callOn(connection_, selector, std::move(arguments));
    }
    Answer callOn(const std::shared_ptr<ipc::Connection> &connection, const std::string &selector,
                  Value::Array arguments) {
        Value m = Value::dictionary();
        m.set(kKBSelectorKey, selector);
        m.set(kKBArgumentsKey, Value(std::move(arguments)));
        Value reply = connection->sendWithReplySync(m, 20s);
        EXPECT_FALSE(ipc::isErrorEvent(reply)) << selector;
        Answer a;
        if (const Value *r = reply.get(kKBResultsKey); r && r->isArray()) a.results = *r->asArray();
        if (const Value *e = reply.get(kKBErrorKey)) {
            auto error = platform::Error::fromValue(*e);
            EXPECT_TRUE(error && error->domain() == platform::kPOSIXErrorDomain);
            a.error = error ? error->code() : -9999;
        }
        return a;
    }
    uint64_t failedAttemptsOnDisk(const char *uid) {
        auto v = platform::plist::readFile(platform::paths::resolve(kLockoutJournalPath));
        const Value *r = v ? v->get(uid) : nullptr;
        return r && r->get(kLockFailedAttemptsKey) ? r->get(kLockFailedAttemptsKey)->uintValue() : 0;
    }

    std::map<uint32_t, std::shared_ptr<MKBDeviceLockModelEducationalMode>> models_;
    std::shared_ptr<KBNBXListener> listener_;
    std::shared_ptr<ipc::Connection> connection_;
};

TEST_F(KBNBXServiceTest, EntitlementsAreBooleansAndGuardTheLockOutAndTheMigration) {
    struct Case {
        const char *selector;
        const char *entitlement;
    } cases[] = {
        {"passcodeUnlockStartWithReply:", kKBLockoutEntitlement},
        {"passcodeUnlockFailedWithReply:", kKBLockoutEntitlement},
        {"passcodeUnlockSuccessWithReply:", kKBLockoutEntitlement},
        {"migrationWithReply:", kKBDeviceEntitlement},
        {"getPasscodeBlobWithReply:", kKBDeviceEntitlement},
        {"stashCommitwithReply:", kKBStashEntitlement},
        {"removeUserSession:reply:", "com.ovrin.mkb.usersession.delete"},
        // The element's enrolment, unlock and debug mask are no one's to ask for freely.
        {"QuillanEnrollWithSecret:secretSize:withReply:", kKBDeviceEntitlement},
        {"QuillanUnlockWithSecret:secretSize:withReply:", kKBLockoutEntitlement},
        {"QuillanDebugWithDebugMask:withReply:", kKBDeviceEntitlement},
    };
    for (const Value &granted : {Value(), Value("true"), Value(int64_t{1})}) {
        Value::Dictionary extra;
        if (!granted.isNull())
            for (const auto &c : cases) extra[c.entitlement] = granted;
        entitle(extra);
        for (const auto &c : cases) EXPECT_EQ(call(c.selector, {}).error, kKBErrorNotEntitled) << c.selector;
    }
    EXPECT_EQ(failedAttemptsOnDisk("-1"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root_.resolve("/var/root/.oks_migrate")));
    EXPECT_EQ(call("QuillanDebugWithDebugMask:withReply:", {Value(int64_t{0x100})}).error, kKBErrorNotEntitled);
    EXPECT_EQ(KBQuillanDebugMask(), 0u);

    entitle({{kKBLockoutEntitlement, Value(true)}, {kKBDeviceEntitlement, Value(true)}});
    EXPECT_EQ(call("passcodeUnlockStartWithReply:", {}).error, 0);
    EXPECT_EQ(call("passcodeUnlockFailedWithReply:", {}).error, 0);
    EXPECT_EQ(failedAttemptsOnDisk("-1"), 1u);  // no foreground user: recorded under -1
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/root")));
    EXPECT_EQ(call("migrationWithReply:", {}).error, 0);
    EXPECT_EQ(call("QuillanDebugWithDebugMask:withReply:", {Value(int64_t{0x100})}).error, 0);
    EXPECT_EQ(KBQuillanDebugMask(), 0x100u);
    EXPECT_EQ(call("QuillanDebugWithDebugMask:withReply:", {Value(int64_t{0})}).error, 0);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve("/var/root/.oks_migrate")), "1");
    // Without user sessions no caller runs as the foreground user.
    Answer summary = call("getLockSateInfoforUser:WithReply:", {Value(int64_t{0})});
    EXPECT_EQ(summary.error, kKBErrorInvalid);
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_TRUE(summary.results[0].isNull());
}

TEST_F(KBNBXServiceTest, SecretsAreReadWhole_InTime_AndWithinTheirRoom) {
    entitle({{kKBDeviceEntitlement, Value(true)}, {kKBStashEntitlement, Value(true)},
             {"com.ovrin.mkb.usersession.load", Value(true)}});
    const char *stash = "stashCreatewithSecret:secrestSize:withMode:reply:";
    const char *change = "changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:";
    auto secretCall = [&](const char *selector, Pipe &p, uint64_t length) {
        return call(selector, {length ? p.handle() : Value(), Value(length), Value(int64_t{0})});
    };
    installDeviceBag("123456");
    const int64_t refused = static_cast<int32_t>(platform::keystore::kKeyStoreNotPermitted);
    {
        // The whole secret reaches the work: the key store takes it.
        Pipe p;
        p.write("123456");
        EXPECT_EQ(secretCall(stash, p, 6).error, 0);
    }
    {
        // A length of 0 is no secret at all; it still reaches the work.
        Pipe p;
        EXPECT_EQ(secretCall(stash, p, 0).error, refused);
        EXPECT_EQ(call(change, {Value(), Value(uint64_t{0}), Value(), Value(uint64_t{0}), Value()}).error,
                  kKBErrorFailed);
    }
    {
        // Fewer bytes than stated, then the end: refused, the work never runs.
        Pipe p;
        p.write("12");
        p.closeWriter();
        EXPECT_EQ(secretCall(stash, p, 6).error, kKBErrorInvalid);
    }
    {
        // Delivered bit by bit: read to the count.
        Pipe p;
        std::thread writer([&] {
            p.write("12");
            std::this_thread::sleep_for(20ms);
            p.write("3456");
        });
        EXPECT_EQ(secretCall(stash, p, 6).error, 0);
        writer.join();
    }
    {
        // A writer that never writes does not hold the connection for ever.
        // User-session methods answer their own codes. Each connection has
        // its own queue: both wait out the read at once.
        Pipe p;
        auto other = ipc::Connection::createForService(kKBNBXServiceName, nullptr);
        other->setEventHandler([](const Value &) {});
        other->activate();
        auto userSession = std::async(std::launch::async, [&, handle = p.handle()] {
            return callOn(other, "loadUserSession:withSecret:oldSize:reply:",
                          {Value(Value::Dictionary{}), handle, Value(uint64_t{4})});
        });
        EXPECT_EQ(secretCall(stash, p, 6).error, kKBErrorInvalid);
        EXPECT_EQ(userSession.get().error, kKBErrorReadFailed);
        other->cancel();
    }
    {
        // Too long for its place in the page: refused, though every byte is there.
        Pipe first, second;
        first.write(std::string(kKBSecondSecretOffset + 1, 'a'));
        first.closeWriter();
        EXPECT_EQ(secretCall(stash, first, kKBSecondSecretOffset + 1).error, kKBErrorInvalid);
        const size_t room = kKBSecretPageSize - kKBSecondSecretOffset;
        second.write(std::string(room + 1, 'b'));
        second.closeWriter();
        EXPECT_EQ(call(change, {Value(), Value(uint64_t{0}), second.handle(), Value(uint64_t{room + 1}), Value()}).error,
                  kKBErrorInvalid);
        // The most each may hold is taken.
        Pipe full, fuller;
        full.write(std::string(kKBSecondSecretOffset, 'c'));
        fuller.write(std::string(room, 'd'));
        EXPECT_EQ(call(change, {full.handle(), Value(uint64_t{kKBSecondSecretOffset}), fuller.handle(), Value(uint64_t{room}),
                                Value()})
                      .error,
                  kKBErrorFailed);
    }
    // A count without a descriptor is malformed.
    EXPECT_EQ(call(stash, {Value(), Value(uint64_t{3}), Value(int64_t{0})}).error, kKBErrorInvalid);
}

TEST_F(KBNBXServiceTest, TheLockStateOfTheCallersBagOrAUsers) {
    Answer none = call("getDeviceLockState:needsExtended:withReply:", {Value(int64_t{-1}), Value(false)});
    EXPECT_EQ(none.error, kKBErrorInvalid);
    ASSERT_EQ(none.results.size(), 1u);
    EXPECT_EQ(none.results[0].uintValue(), 0u);

    installDeviceBag();
    for (bool extended : {false, true}) {
        Answer state = call("getDeviceLockState:needsExtended:withReply:", {Value(int64_t{-1}), Value(extended)});
        EXPECT_EQ(state.error, 0);
        EXPECT_NE(state.results[0].uintValue() & platform::keystore::kLockStateNoPasscode, 0u);
    }
    // User 501 is the session bag -501, which no one has loaded.
    EXPECT_EQ(call("getDeviceLockState:needsExtended:withReply:", {Value(int64_t{501}), Value(false)}).error,
              kKBErrorInvalid);
    EXPECT_EQ(call("getDeviceLockState:needsExtended:withReply:", {Value("me"), Value(false)}).error, kKBErrorInvalid);
    // The lowest user id names no bag: it has no negation.
    EXPECT_EQ(call("getDeviceLockState:needsExtended:withReply:", {Value(int64_t{INT32_MIN}), Value(false)}).error,
              kKBErrorInvalid);
    EXPECT_EQ(call("noSuchMethod:", {}).error, kKBErrorNotSupported);
}

TEST_F(KBNBXServiceTest, KeyRollingIsAFirmwareVariable) {
    Answer absent = call("isKeyRollingInProgresswithreply:", {});
    EXPECT_EQ(absent.error, 0);
    EXPECT_EQ(absent.results[0].uintValue(), 0u);
    ASSERT_EQ(setNVRam("enable-backstepd-dev1", "1"), 0);
    Answer rolling = call("isKeyRollingInProgresswithreply:", {});
    EXPECT_EQ(rolling.error, kKBErrorInvalid);
    EXPECT_EQ(rolling.results[0].uintValue(), 1u);
}

TEST_F(KBNBXServiceTest, OneWayCallsStillDoTheirWork) {
    entitle({{kKBLockoutEntitlement, Value(true)}});
    Value m = Value::dictionary();
    m.set(kKBSelectorKey, "passcodeUnlockStartWithReply:");
    m.set(kKBArgumentsKey, Value::array());
    ASSERT_TRUE(connection_->send(m));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return failedAttemptsOnDisk("-1") == 1; }));
}

TEST_F(KBNBXServiceTest, UserSessionsAreLoadedReadSwitchedAndRemovedBehindTheirEntitlements) {
    resetUserSessionTable();
    resetUserDirectory();
    installDeviceBag();
    ASSERT_EQ(platform::volume::setFileSystemType("/private/var", "olfs"), 0);
    const Value none = Value::dictionary();
    const Value user(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{503})}});
    EXPECT_EQ(call("loadUserSession:withSecret:oldSize:reply:", {none, Value(), Value(uint64_t{0})}).error,
              kKBErrorNotEntitled);
    entitle({{"com.ovrin.mkb.usersession.load", Value(true)},
             {"com.ovrin.mkb.usersession.info", Value(true)},
             {"com.ovrin.mkb.usersession.switch", Value(true)},
             {"com.ovrin.mkb.usersession.delete", Value(true)}});
    EXPECT_EQ(call("foregroundUserSessionAttributesWithReply:", {}).error, kKBErrorInvalid);

    Answer first = call("loadUserSession:withSecret:oldSize:reply:", {none, Value(), Value(uint64_t{0})});
    ASSERT_EQ(first.error, 0);
    Pipe p;
    p.write("1234");
    Answer second = call("loadUserSession:withSecret:oldSize:reply:", {none, p.handle(), Value(uint64_t{4})});
    ASSERT_EQ(second.error, 0);
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.results[0].get(kMKBUserSessionIDKey)->intValue(), 503);
    EXPECT_EQ(call("loadUserSession:withSecret:oldSize:reply:", {Value("alice"), Value(), Value(uint64_t{0})}).error,
              kKBErrorInvalid);

    Answer got = call("getUserSessionAttributes:reply:", {user});
    ASSERT_EQ(got.error, 0);
    EXPECT_EQ(got.results[0].get(kMKBUserSessionShortNameKey)->stringValue(), "euser2");
    EXPECT_EQ(call("getUserSessionAttributes:reply:", {Value(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{900})}})}).error,
              kKBErrorInvalid);
    // The switch starts with the session holding its data.
    const Bytes data{9, 8, 7};
    std::optional<Value> switched;
    KBQueues::shared().userManager->sync(
        [&] { userSessionHooks().switchToUser = [&](const UserSession &session) { switched = *session; }; });
    EXPECT_EQ(call("switchToUserSession:withOpaqueData:reply:", {user, Value(data)}).error, 0);
    KBQueues::shared().userManager->sync([&] { userSessionHooks() = {}; });
    ASSERT_TRUE(switched && switched->get(kUserSwitchTaskOpaqueDataKey));
    EXPECT_EQ(*switched->get(kUserSwitchTaskOpaqueDataKey)->asData(), data);

    EXPECT_EQ(call("removeUserSession:reply:", {user}).error, 0);
    EXPECT_EQ(call("removeUserSession:reply:", {user}).error, kKBErrorInvalid);
    resetUserSessionTable();
    resetUserDirectory();
}

TEST_F(KBNBXServiceTest, SyncSourcesAndTheBubbleListAreKeptPerUserBehindTheSyncTestEntitlement) {
    resetUserSessionTable();
    resetUserDirectory();
    const char *kSyncTest = "com.ovrin.mkb.usersession.synctest";
    EXPECT_EQ(call("listSyncBubbleUserswithReply:", {}).error, kKBErrorNotEntitled);
    entitle({{kSyncTest, Value(true)}});
    KBQueues::shared().userManager->sync([] {
        addUserSessionToTable(std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{503})}}), 0);
    });
    const Value user(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{503})}});
    EXPECT_EQ(call("listSyncBubbleUserswithReply:", {}).error, kKBErrorInvalid);
    EXPECT_EQ(call("clearSyncBubbleUserswithReply:", {}).error, kKBErrorFailed);
    EXPECT_EQ(call("currentSyncBubbleIDwithReply:", {}).error, kKBErrorReadFailed);
    EXPECT_EQ(call("listSyncServiceSourcesForUserSession:withReply:", {user}).error, kKBErrorFailed);
    EXPECT_EQ(call("switchBlockTasksInfoWithReply:", {}).error, kKBErrorFailed);
    EXPECT_EQ(call("addSyncServiceSource:toUserSession:withReply:", {Value("com.example.sync"), Value(int64_t{900})}).error,
              kKBErrorFailed);
    EXPECT_EQ(call("addSyncServiceSource:toUserSession:withReply:", {Value(""), Value(int64_t{503})}).error, kKBErrorFailed);

    for (const char *name : {"com.example.a", "com.example.b", "com.example.a"})
        EXPECT_EQ(call("addSyncServiceSource:toUserSession:withReply:", {Value(name), Value(int64_t{503})}).error, 0);
    Answer sources = call("listSyncServiceSourcesForUserSession:withReply:", {user});
    ASSERT_EQ(sources.error, 0);
    EXPECT_EQ(sources.results[0], Value(Value::Array{Value("com.example.a"), Value("com.example.b")}));
    Answer bubbles = call("listSyncBubbleUserswithReply:", {});
    ASSERT_EQ(bubbles.error, 0);
    EXPECT_EQ(bubbles.results[0], Value(Value::Array{Value(int64_t{503})}));

    // The last source gone: the user is clean and off the bubble list.
    EXPECT_EQ(call("removeSyncServiceSource:toUserSession:withReply:", {Value("com.example.a"), Value(int64_t{503})}).error, 0);
    EXPECT_EQ(call("removeSyncServiceSource:toUserSession:withReply:", {Value("com.example.b"), Value(int64_t{503})}).error, 0);
    EXPECT_EQ(call("listSyncServiceSourcesForUserSession:withReply:", {user}).error, kKBErrorFailed);
    EXPECT_EQ(call("listSyncBubbleUserswithReply:", {}).error, kKBErrorInvalid);
    KBQueues::shared().userManager->sync([] {
        EXPECT_FALSE(UserSessionBool(*findUsersessionByUID(503), kMKBUserSessionDirtyKey));
        AppendSyncBubbleSession(504);
    });
    EXPECT_EQ(call("clearSyncBubbleUserswithReply:", {}).error, 0);
    EXPECT_EQ(call("listSyncBubbleUserswithReply:", {}).error, kKBErrorInvalid);
    resetUserSessionTable();
    resetUserDirectory();
}

}  // namespace

namespace {

TEST_F(KBNBXServiceTest, AnEntitledClientBindsThePasscodeToTheElementAndUnlocksThroughIt) {
    auto element = std::make_shared<platform::nearfield::SimulatedElement>();
    platform::nearfield::setSharedHardwareManager(std::make_shared<platform::nearfield::SimulatedHardwareManager>(element));
    installDeviceBag("1234");
    entitle({{kKBDeviceEntitlement, Value(true)}, {kKBLockoutEntitlement, Value(true)}});
    auto withSecret = [&](const char *selector, const std::string &passcode) {
        Pipe p;
        p.write(passcode);
        return call(selector, {p.handle(), Value(uint64_t{passcode.size()})});
    };
    auto bound = [] {
        uint32_t state = 0;
        return get_lock_state(0, &state) == 0 && (state & platform::keystore::kLockStateSEBound);
    };
    EXPECT_EQ(withSecret("QuillanEnrollWithSecret:secretSize:withReply:", "1234").error, 0);
    ASSERT_TRUE(corvel::testing::waitUntil(bound));
    ASSERT_EQ(platform::keystore::Client::shared().call(platform::keystore::kSelectorLockNow,
                                                        {platform::keystore::Argument::handle(0)}),
              0u);
    Answer unlocked = withSecret("QuillanUnlockWithSecret:secretSize:withReply:", "1234");
    EXPECT_EQ(unlocked.error, 0);
    ASSERT_EQ(unlocked.results.size(), 1u);
    EXPECT_EQ(unlocked.results[0].uintValue(), 0u);
    element->setFault(platform::nearfield::SimulatedElement::Operation::derive,
                      platform::nearfield::Result{3, 0x6F00});
    EXPECT_EQ(withSecret("QuillanUnlockWithSecret:secretSize:withReply:", "1234").results.at(0).uintValue(),
              kQuillanRecoveryRequired);
    // The follow-up of the good unlock ran on the element's queue.
    KBQueues::shared().quillan->sync([] {});
    platform::nearfield::setSharedHardwareManager(nullptr);
}

}  // namespace
