// The ID services over their files, the keychain (in process) and the alert
// service (in process): accounts per service, ID statuses, the sync intake's
// bound, device info with its keys, and passwords fetched or asked for.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <set>

#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/dispatch/queue.h"
#include "platform/idservices/accounts.h"
#include "platform/idservices/paired_device_manager.h"
#include "platform/idservices/password_manager.h"
#include "platform/ipc/listener.h"
#include "platform/keychain/tests/test_keychain.h"
#include "tests/support/test_support.h"

namespace platform::idservices {
namespace {

using namespace std::chrono_literals;

// A service name of its own per case: the root is the program's.
std::string uniqueName(const char *base) { return std::string(base) + "." + Value::Uuid::random().string(); }

// The cases share one keychain and one data root for the whole run, so those that store under a
// service take a name of their own and do not see each other's items.
class IDServicesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        // The policy is keyed by the path of the running test program, with links resolved. The
        // program needs the ID services' access group to reach their items, and both alert
        // entitlements because it posts the prompts and also plays the user who answers them. It
        // is written before the keychain is made.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{"keychain-access-groups", Value(Value::Array{Value(kIDServicesAccessGroup)})},
                     {alert::kPostEntitlement, Value(true)},
                     {alert::kRespondEntitlement, Value(true)}}}}));
        keychain_ = new keychain::testing::TestKeychain(root);
    }
    static void TearDownTestSuite() {
        delete keychain_;
        // Cleared after the delete so that no dangling pointer is left in the static member.
        keychain_ = nullptr;
    }
    static keychain::testing::TestKeychain *keychain_;
};
// A pointer, because the keychain can be made only after the policy is written, which is later
// than static initialisation.
keychain::testing::TestKeychain *IDServicesTest::keychain_ = nullptr;

// Four adds leave three accounts, since the last one replaces the first. The replacement goes to
// the end: the order is "b", the account with the generated identifier, then "a" with its new
// name.
TEST_F(IDServicesTest, AccountsPerServiceAreAddedReplacedAndRemoved) {
    const std::string service = uniqueName("com.ovrin.test.accounts");
    ASSERT_TRUE(addAccount(service, IDSAccount(Value::Dictionary{{"uniqueID", Value("a")}, {"name", Value("one")}}, true, 0)));
    ASSERT_TRUE(addAccount(service, IDSAccount(Value::Dictionary{{"uniqueID", Value("b")}}, false, 1)));
    ASSERT_TRUE(addAccount(service, IDSAccount(Value::dictionary(), true, 2)));  // gets an identifier
    // The same identifier replaces the account.
    ASSERT_TRUE(addAccount(service, IDSAccount(Value::Dictionary{{"uniqueID", Value("a")}, {"name", Value("two")}}, true, 0)));
    IDSAccountController controller(service);
    auto accounts = controller.accounts();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].uniqueID(), "b");
    EXPECT_FALSE(accounts[0].isEnabled());
    EXPECT_EQ(accounts[0].accountType(), 1);
    // The account added with an empty dictionary: its identifier is made by the store, so only its
    // presence can be checked.
    EXPECT_FALSE(accounts[1].uniqueID().empty());
    EXPECT_EQ(accounts[2].accountInfo().get("name")->stringValue(), "two");
    // The generated account and "a" are enabled and "b" is not, which gives two.
    EXPECT_EQ(controller.enabledAccounts().size(), 2u);
    ASSERT_TRUE(removeAccount(service, "a"));
    // A new controller is made after the removal, so the count does not rest on anything the first
    // one may have read earlier.
    EXPECT_EQ(IDSAccountController(service).accounts().size(), 2u);
    // A service that was never written gives an empty list and not a failure.
    EXPECT_TRUE(IDSAccountController(uniqueName("com.ovrin.test.none")).accounts().empty());
}

// Controls run at once each read a store, change it and write it whole:
// every account and ID status each one said it kept is there after them.
TEST_F(IDServicesTest, WhatControlsRunAtOnceKeepIsAllKept) {
    const std::string service = uniqueName("com.ovrin.test.together");
    // Each control writes its output to a file of its own in this folder, so what one prints
    // cannot mix with another's.
    const std::string folder = corvel::testing::processTempRoot().path() + "/" + Value::Uuid::random().string();
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    constexpr int kEach = 8;
    std::vector<corvel::testing::ChildProcess> controls;
    // Sixteen processes, eight adding accounts and eight setting statuses, are all started before
    // the first is waited for, so that their reads and writes of the stores can overlap.
    for (int i = 0; i < kEach; ++i) {
        // No uniqueID is passed, so each control has to get a new one and print it; the LoginAs
        // value only makes the accounts differ.
        controls.push_back(corvel::testing::ChildProcess::startWithOutputIn(
            folder + "/account" + std::to_string(i), CORVEL_IDSCTL_PATH,
            {"add-account", service, "1", "enabled", "LoginAs=user" + std::to_string(i)}));
        controls.push_back(corvel::testing::ChildProcess::startWithOutputIn(
            folder + "/status" + std::to_string(i), CORVEL_IDSCTL_PATH,
            {"set-id-status", service, "tel:+" + std::to_string(i), "1"}));
    }
    for (auto &control : controls) {
        const auto status = control.wait(60s);
        // Each control must have ended by itself with code 0: that is its word that the change was
        // kept, which the rest of the case holds it to.
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    std::set<std::string> told;
    for (int i = 0; i < kEach; ++i) {
        const std::string text = corvel::testing::readFile(folder + "/account" + std::to_string(i));
        // The first line of the output is taken as the account's identifier; without a line break
        // the whole text would be.
        told.insert(text.substr(0, text.find('\n')));
    }
    // Sets are compared because the order in which the controls finish, and so the order of the
    // accounts, is not fixed.
    std::set<std::string> kept;
    for (const auto &account : IDSAccountController(service).accounts()) kept.insert(account.uniqueID());
    EXPECT_EQ(kept, told);
    // Comparing the sets alone would pass if two controls were given the same identifier, since
    // both sets would shrink together; the count of eight rules that out.
    EXPECT_EQ(kept.size(), static_cast<size_t>(kEach));
    std::vector<std::string> destinations;
    for (int i = 0; i < kEach; ++i) destinations.push_back("tel:+" + std::to_string(i));
    const Value statuses =
        IDSIDQueryController::sharedInstance()->refreshIDStatusForDestinationsServiceListenerID(destinations, service, "");
    // A status lost to an overlapping write would come back as unknown, 0, instead of valid, 1.
    for (const auto &destination : destinations)
        EXPECT_EQ(statuses.get(destination)->intValue(), kIDSIDStatusValid) << destination;
}

// Secrets set at once under one name each succeed, and one of them is kept:
// an item another setter has just added is replaced, not refused.
TEST_F(IDServicesTest, SecretsSetAtOnceUnderOneNameAllSucceed) {
    ASSERT_TRUE(*keychain_);
    const std::string service = uniqueName("com.ovrin.test.race");
    // Twelve rounds of six setters, even rounds for passwords and odd ones for tokens. Each round
    // has a new user name, so it starts with no item and the setters can meet in the step that
    // adds one; reusing a name would test updates only.
    constexpr int kRounds = 12, kEach = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string user = "user" + std::to_string(round);
        std::vector<std::future<bool>> sets;
        // The async policy gives each setter a thread; deferred ones would run one after another
        // in get() and never race. The index is captured by value because the loop goes on
        // changing it.
        for (int i = 0; i < kEach; ++i)
            sets.push_back(std::async(std::launch::async, [&, i] {
                return round % 2 ? setAuthToken(service, user, "v" + std::to_string(i))
                                 : setPassword(service, user, "v" + std::to_string(i));
            }));
        int failed = 0;
        // Asking each future for its result also waits for it, so the round's setters are finished
        // before the next round starts.
        for (auto &set : sets) failed += set.get() ? 0 : 1;
        EXPECT_EQ(failed, 0) << "round " << round;
    }
    // Each name holds one of the values set.
    IDSPasswordManager manager(dispatch::Queue::createSerial("test.race"));
    // The completion refers to this promise, which is sound because the case waits on the future
    // before the promise goes out of scope.
    std::promise<IDSPasswordAnswer> done;
    manager.fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
        "", "user0", service, nullptr, [&](const IDSPasswordAnswer &a) { done.set_value(a); });
    const auto answer = done.get_future().get();
    ASSERT_TRUE(answer.passwordOrToken);
    // Any of "v0" to "v5" may have won in round 0, so only the leading letter is checked.
    EXPECT_EQ(answer.passwordOrToken->rfind('v', 0), 0u);
}

// The control takes no empty word for a service, an ID or a name: it is
// bad use, and nothing is kept under it.
TEST_F(IDServicesTest, TheControlTakesNoEmptyWord) {
    const std::string output = corvel::testing::processTempRoot().path() + "/idsctl.txt";
    // The second case has a good service and only an empty uniqueID, so it shows that one empty
    // word among valid ones is enough to refuse the whole command.
    const std::vector<std::vector<std::string>> cases = {
        {"add-account", "", "1", "enabled"},
        {"add-account", "com.example.ids", "1", "enabled", "uniqueID="},
        {"set-id-status", "", "", "1"},
        {"set-local-device", "", ""},
        {"remove-account", "", ""},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        // The output file is used again for each case, so it is read before the next control is
        // started.
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_IDSCTL_PATH, args);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        // Code 2 stands for bad use; a well-formed command that cannot be carried out ends with 1,
        // as the paired-device case checks.
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_EQ(corvel::testing::readFile(output).rfind("usage: corvel-idsctl", 0), 0u);
    }
    const Value all = allAccounts();
    // Checked after all the commands: neither the empty service nor the one named with an empty
    // uniqueID may have an entry.
    EXPECT_FALSE(all.get(""));
    EXPECT_FALSE(all.get("com.example.ids"));
}

// Without the registry (no corvel-relayd) and with nothing kept, whether a
// phone is paired is not known: the control says so and fails, never
// "(none)".
TEST_F(IDServicesTest, ThePairedDeviceAskedWithoutTheRegistryIsAnError) {
    // A root of its own: the other cases keep a paired device in the program's.
    const std::string root = corvel::testing::processTempRoot().path() + "/" + Value::Uuid::random().string();
    // Making the run folder makes the new root above it too.
    ASSERT_TRUE(std::filesystem::create_directories(root + "/run"));
    const std::string output = root + "/idsctl.txt";
    // The two variables point the control at the new root and its run folder, where no device is
    // kept and no registry listens.
    auto child = corvel::testing::ChildProcess::startWithOutputIn(
        output, CORVEL_IDSCTL_PATH, {"paired-device"}, {{"CORVEL_ROOT", root}, {"CORVEL_RUNTIME_DIR", root + "/run"}});
    const auto status = child.wait(60s);
    const std::string text = corvel::testing::readFile(output);
    ASSERT_TRUE(status && WIFEXITED(*status)) << text;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << text;
    EXPECT_EQ(text.find("(none)"), std::string::npos) << text;
    // Only the end of the output is compared, so other lines may come before this message but none
    // after it.
    const std::string told = "corvel-idsctl: the paired-device registry cannot be reached\n";
    EXPECT_TRUE(text.size() >= told.size() && text.compare(text.size() - told.size(), told.size(), told) == 0) << text;
}

TEST_F(IDServicesTest, IDStatusesAreAsSetAndUnknownOtherwise) {
    const std::string service = uniqueName("com.ovrin.test.ids");
    ASSERT_TRUE(setIDStatus(service, "tel:+1", kIDSIDStatusValid));
    ASSERT_TRUE(setIDStatus(service, "mailto:x@example.test", kIDSIDStatusInvalid));
    // Three destinations are asked and two were set; the third must be in the answer with 0 and
    // not be left out.
    const Value statuses = IDSIDQueryController::sharedInstance()->refreshIDStatusForDestinationsServiceListenerID(
        {"tel:+1", "mailto:x@example.test", "tel:+2"}, service, "listener");
    // Comparing the whole dictionary also fails on a destination that was not asked for or a
    // status of another type.
    EXPECT_EQ(statuses, Value(Value::Dictionary{{"tel:+1", Value(int64_t{1})},
                                                {"mailto:x@example.test", Value(int64_t{2})},
                                                {"tel:+2", Value(int64_t{0})}}));
}

TEST_F(IDServicesTest, TheSyncIntakeKeepsTheNewestPayloads) {
    auto intake = IDSAccountSyncIntake::sharedInstance();
    const std::string tag = uniqueName("run");
    // With 32 kept, 35 payloads numbered 0 to 34 are sent and the first three must go, leaving 3
    // to 34. Sending more than the bound also pushes out whatever the shared store held before.
    for (size_t i = 0; i < kAccountSyncKept + 3; ++i)
        ASSERT_TRUE(intake->receiveSyncPayload(Value::Dictionary{{"tag", Value(tag)}, {"n", Value(int64_t(i))}}));
    auto kept = intake->receivedPayloads();
    ASSERT_EQ(kept.size(), kAccountSyncKept);
    EXPECT_EQ(kept.front().get("n")->intValue(), 3);
    EXPECT_EQ(kept.back().get("n")->intValue(), static_cast<int64_t>(kAccountSyncKept + 2));
}

TEST_F(IDServicesTest, DeviceInfoKeepsItsKeysInTheKeychainAndRefusesMalformedInfo) {
    ASSERT_TRUE(*keychain_);
    auto manager = IDSPairedDeviceManager::sharedInstance();
    ASSERT_TRUE(setLocalDevice("Wrist", "W1,1", Bytes{1, 2}));
    std::promise<std::optional<Value>> local;
    // The answer comes on another queue, so a promise carries it back; the case waits on it before
    // the promise goes away.
    manager->localDeviceInfoOnQueue(dispatch::Queue::createSerial("test.devices"),
                                    [&](const std::optional<Value> &info) { local.set_value(info); });
    auto info = local.get_future().get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get(kIDSDevicePropertyName)->stringValue(), "Wrist");
    // The 32 bytes are what setLocalDevice asks for; finding them here shows that the keys were
    // joined to the file's values.
    EXPECT_EQ(info->get(kIDSDevicePropertyEncryptionClassAKey)->asData()->size(), 32u);
    // The file holds no key.
    const std::string file = corvel::testing::readFile(corvel::testing::processTempRoot().resolve(kLocalDeviceFile));
    // The search is for the property's name. A binary property list stores ASCII strings as they
    // are, so the name would be found in the raw bytes if the property had been written.
    EXPECT_EQ(file.find(kIDSDevicePropertyEncryptionKey), std::string::npos);

    // Sixteen bytes, not 32: a paired device's key may have any length from 1 to 4096 bytes.
    const Bytes key(16, 7);
    // The hardware version and private data are left out, so this also shows that they are
    // optional while the three keys are not.
    const Value good = Value::Dictionary{{kIDSDevicePropertyIdentifier, Value("phone-1")},
                                         {kIDSDevicePropertyEncryptionKey, Value(key)},
                                         {kIDSDevicePropertyEncryptionClassAKey, Value(key)},
                                         {kIDSDevicePropertyEncryptionClassCKey, Value(key)},
                                         {kIDSDevicePropertyName, Value("Phone")}};
    // Both helpers change a copy of the good info, so each bad one differs from it in a single
    // property and can be refused for that alone.
    auto without = [&](const char *key) {
        Value v = good;
        v.asDictionary()->erase(key);
        return v;
    };
    auto with = [&](const char *key, Value value) {
        Value v = good;
        v.set(key, std::move(value));
        return v;
    };
    // One info for each kind of refusal: not a dictionary, no identifier, a key missing, an
    // identifier with slashes, a key that is text, a key of 4097 bytes where 4096 is the limit,
    // and a name that is a number.
    const Value bad[] = {Value("not a dictionary"),
                         without(kIDSDevicePropertyIdentifier),
                         without(kIDSDevicePropertyEncryptionClassCKey),
                         with(kIDSDevicePropertyIdentifier, Value("../escape/x")),
                         with(kIDSDevicePropertyEncryptionKey, Value("text, not data")),
                         with(kIDSDevicePropertyEncryptionKey, Value(Bytes(kIDSDeviceDataMaxSize + 1, 1))),
                         with(kIDSDevicePropertyName, Value(int64_t{3}))};
    // No error is passed, so the refusals also run with a null error pointer. The index is printed
    // to tell which info was wrongly taken.
    for (size_t i = 0; i < std::size(bad); ++i) EXPECT_FALSE(manager->setPairedDeviceInfo(bad[i])) << i;
    ASSERT_TRUE(manager->setPairedDeviceInfo(good));
    auto paired = manager->pairedDeviceInfo();
    ASSERT_TRUE(paired);
    // Equal as a whole: the keys come back from the keychain and the rest from the file, with
    // nothing added or lost between them.
    EXPECT_EQ(*paired, good);
}

TEST_F(IDServicesTest, PasswordsAreFetchedFromTheKeychainOrAskedOfTheUser) {
    ASSERT_TRUE(*keychain_);
    // The alert service runs inside the test on a queue of its own, and must be listening before
    // the first prompt is posted.
    auto listener = ipc::Listener::create(alert::kServiceName, dispatch::Queue::createSerial("test.alerts"));
    ASSERT_TRUE(listener);
    auto alerts = alert::AlertServer::createWithListener(listener);
    const std::string service = uniqueName("com.ovrin.test.passwords");
    IDSPasswordManager manager(dispatch::Queue::createSerial("test.passwords"));
    // Turns a fetch into a plain call by waiting for its completion. The wait also keeps the
    // promise and the identifier, both locals, alive for as long as the request uses them.
    auto fetch = [&](bool token) {
        std::promise<IDSPasswordAnswer> done;
        std::string requestID;
        if (token)
            manager.fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
                "P:1", "ana", service, &requestID, [&](const IDSPasswordAnswer &a) { done.set_value(a); });
        else
            manager.fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
                "P:1", "ana", service, &requestID, [&](const IDSPasswordAnswer &a) { done.set_value(a); });
        auto answer = done.get_future().get();
        // The answer must carry the identifier the request handed out, which is how a caller
        // matches the two.
        EXPECT_EQ(answer.requestID, requestID);
        return answer;
    };
    // Before anything is stored the fetch still completes, with no password.
    EXPECT_FALSE(fetch(false).passwordOrToken);
    ASSERT_TRUE(setPassword(service, "ana", "pw-1"));
    ASSERT_TRUE(setAuthToken(service, "ana", "token-1"));
    EXPECT_EQ(fetch(false).passwordOrToken, "pw-1");
    EXPECT_EQ(fetch(true).passwordOrToken, "token-1");
    EXPECT_EQ(fetch(false).username, "ana");

    // The user's answers: typed and remembered, cancelled, forgot.
    struct Case {
        uint32_t response;
        std::string typed;
        bool remember;
        bool cancelled, forgot;
        std::optional<std::string> password;
    };
    // The default button with a text gives that text and saves it; the other two buttons give no
    // password and set one flag each.
    const Case cases[] = {{alert::kResponseDefault, "pw-2", true, false, false, "pw-2"},
                          {alert::kResponseAlternate, "", false, true, false, std::nullopt},
                          {alert::kResponseOther, "", false, false, true, std::nullopt}};
    for (const auto &c : cases) {
        std::promise<IDSPasswordAnswer> done;
        manager.requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
            "ana", service, true, true, c.remember, nullptr, [&](const IDSPasswordAnswer &a) { done.set_value(a); });
        std::optional<alert::ShownAlert> shown;
        // The prompt is posted from another queue, so the list of alerts is polled until it
        // appears. The service name is unique to this case and is part of the message, which makes
        // it a fit mark for the right alert.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            for (auto &a : alert::shownAlerts())
                if (a.content.message.find(service) != std::string::npos) shown = a;
            return shown.has_value();
        }));
        EXPECT_EQ(shown->content.header, "Incorrect Password");
        EXPECT_EQ(shown->content.otherButton, "Forgot Password?");
        // Masked before comparing, so that other flags on the alert would not matter.
        EXPECT_EQ(shown->content.flags & alert::alertSecureTextFieldFlag(0), alert::alertSecureTextFieldFlag(0));
        // The cases with no text answer with the button alone, the other with the button and the
        // one field's value.
        ASSERT_TRUE(c.typed.empty() ? alert::respond(shown->identifier, c.response)
                                    : alert::respondWithValues(shown->identifier, c.response, {c.typed}));
        auto answer = done.get_future().get();
        EXPECT_EQ(answer.passwordOrToken, c.password);
        EXPECT_EQ(answer.wasCancelled, c.cancelled);
        EXPECT_EQ(answer.forgotPasswordClicked, c.forgot);
        // Comparing with remember works because the only case that types a password is also the
        // one that asks for it to be kept.
        EXPECT_EQ(answer.wasSavedInKeychain, c.remember);
    }
    // The first prompt replaced "pw-1"; the cancelled and forgotten ones after it left the new
    // password alone.
    EXPECT_EQ(fetch(false).passwordOrToken, "pw-2");

    // The token only once the stored password is typed.
    for (const auto &[typed, token] : {std::pair<std::string, std::optional<std::string>>{"wrong", std::nullopt},
                                       {"pw-2", "token-1"}}) {
        // This part depends on the prompts above: the stored password is now "pw-2", so "wrong"
        // gets no token and "pw-2" gets the "token-1" stored at the start.
        std::promise<IDSPasswordAnswer> done;
        manager.requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
            "P:1", "ana", service, false, false, nullptr, [&](const IDSPasswordAnswer &a) { done.set_value(a); });
        std::optional<alert::ShownAlert> shown;
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            for (auto &a : alert::shownAlerts())
                if (a.content.message.find(service) != std::string::npos) shown = a;
            return shown.has_value();
        }));
        // Both rounds press the default button, so the difference in the answers comes from the
        // typed text alone.
        ASSERT_TRUE(alert::respondWithValues(shown->identifier, alert::kResponseDefault, {typed}));
        EXPECT_EQ(done.get_future().get().passwordOrToken, token) << typed;
    }
    // Stopped only after the last answer has arrived, as the prompts need the service until then.
    alerts->cancel();
}

}  // namespace
}  // namespace platform::idservices
