// corvel-accountsd with its account-notification plug-ins and data-class
// owners as processes, beside corvel-relayd and the simulated phone: the
// control's saves and removals go through them, the primary cloud account
// reaches the phone and the relay, and the owners move local data.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "platform/accounts/account_types.h"
#include "platform/accounts/dataclass_owner.h"
#include "platform/accounts/generic_password.h"
#include "platform/calendar/cal_database.h"
#include "platform/contacts/contacts_database.h"
#include "platform/accounts/server/remote_devices.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_cloud_account.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tests/support/accounts_rig.h"
#include "tests/support/phone_simulator.h"

namespace pa = platform::accounts;
namespace kc = platform::keychain;
using platform::Value;

namespace {

class AccountWatchersE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[corvel::testing::AccountsRig::selfPath()];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[pa::kControlEntitlement] = Value(true);
        self[kc::kAccessGroupsEntitlement] = Value::Array{Value("ovrinaccount")};
        std::vector<std::string> bundles;
        self[platform::relay::kRLYCloudAccountsEntitlement] = Value(true);
        for (const char *name : {"AccountChangeWatcher", "RelayAccountWatcher", "SingleSigninWatcher",
                                 "PassAccountWatcher", "LostModeAccountWatcher", "RelaySigninDelegate", "Calendar",
                                 "ContactsOwnerPlugin"})
            bundles.push_back(std::string(BUNDLES_DIR) + "/" + name + ".bundle");
        ASSERT_TRUE(rig_.start(
            root_, {KEYSTORED_PATH, KEYCHAIND_PATH, ACCOUNTSD_PATH, ACCOUNTSD_ENTITLEMENTS, BUNDLE_PATH, bundles},
            policy));
        ASSERT_TRUE(phone_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
    }
    void TearDown() override {
        rig_.stop();
        phone_.stop();
    }

    static pa::Account account(const std::string &id, const char *type, const std::string &user) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = user;
        return a;
    }

    corvel::testing::TempRoot root_;
    corvel::testing::AccountsRig rig_;
    corvel::testing::PairedPhone phone_;
};

TEST_F(AccountWatchersE2E, APrimaryCloudAccountIsSavedWithItsChildrenAndReachesThePhone) {
    ASSERT_EQ(pa::setGenericPassword("kinspot-token", "com.ovrin.ovrinaccount.kinspot.token", "a@example.com",
                                     "ovrinaccount"),
              kc::kStatusSuccess);
    ASSERT_EQ(pa::setGenericPassword("kinspot-app-token", "com.ovrin.ovrinaccount.kinspot.apptoken", "a@example.com",
                                     "ovrinaccount"),
              kc::kStatusSuccess);
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    cloud.isPrimaryAccount = true;
    cloud.properties["primaryAccount"] = Value(true);
    pa::AccountCredential credential;
    credential.token = "cloud-token-canary";
    credential.setCredentialItemForKey("devspot-token-canary", pa::kCredentialItemDevspotToken);
    ASSERT_TRUE(pa::addAccountThroughService(cloud, credential));

    // Saved with it: both children, answered only after the save.
    pa::AccountStore store;
    auto kinspot = store.childAccountOfType(cloud, pa::AccountType{pa::kAccountTypeIdentifierFriendFinder});
    auto devspot = store.childAccountOfType(cloud, pa::AccountType{pa::kAccountTypeIdentifierDevspot});
    ASSERT_TRUE(kinspot && devspot);
    EXPECT_FALSE(pa::copyGenericPassword("com.ovrin.ovrinaccount.kinspot.token", "a@example.com", "ovrinaccount"));

    auto message = phone_.phone->waitForMessage(pa::kAccountsRelayService, std::nullopt, {}, std::chrono::seconds(60));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dict.get(pa::kAccountsRelayCommandKey)->stringValue(), pa::kRLYServiceCommandNewAccount);
    const Value *forwarded = message->dict.get(pa::kAccountsRelayAccountKey);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(pa::Account::fromDictionary(*forwarded)->identifier, "cloud-1");
    // Never its credential.
    const platform::Bytes body = *platform::plist::serialize(message->dict, platform::plist::Format::Xml);
    const std::string text(body.begin(), body.end());
    EXPECT_EQ(text.find("canary"), std::string::npos);

    // Its relay account, saved later, signs the relay's cloud services in.
    pa::Account relay = account("relay-1", pa::kAccountTypeIdentifierMessagingRelay, "A@example.com");
    pa::AccountCredential relayCredential;
    relayCredential.token = "relay-token";
    ASSERT_TRUE(pa::addAccountThroughService(relay, relayCredential));
    Value signIn;
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        for (const auto &call : platform::relay::RLYRecordedCloudCalls().value_or(Value::Array{}))
            if (call.get("op")->stringValue() == "cloudSignIn") signIn = call;
        return !signIn.isNull();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(signIn.get("username")->stringValue(), "A@example.com");
    EXPECT_TRUE(signIn.get("hasToken")->boolValue());
}

TEST_F(AccountWatchersE2E, RemovingACloudAccountRemovesItsSingleSigninAccounts) {
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    auto matching = account("sso-1", pa::kAccountTypeIdentifierIDAuthentication, "other@example.com");
    matching.altDirectoryIdentifier = "alt-1";
    const auto unrelated = account("sso-2", pa::kAccountTypeIdentifierIDAuthentication, "b@example.com");
    for (const auto &a : {cloud, matching, unrelated}) ASSERT_TRUE(pa::addAccountThroughService(a, std::nullopt));

    ASSERT_TRUE(pa::removeAccountThroughService("cloud-1"));
    EXPECT_TRUE(corvel::testing::waitUntil([] { return !pa::AccountStore().accountWithIdentifier("sso-1"); },
                                           std::chrono::seconds(60)));
    EXPECT_TRUE(pa::AccountStore().accountWithIdentifier("sso-2"));
    EXPECT_FALSE(pa::AccountStore().accountWithIdentifier("cloud-1"));

    platform::Error error;
    EXPECT_FALSE(pa::removeAccountThroughService("cloud-1", &error));
    EXPECT_EQ(error.code(), pa::kAccountsErrorAccountNotFound);
}

// The children a primary cloud account was given go when it goes, and the
// same account added again has one set of them, not two.
TEST_F(AccountWatchersE2E, RemovingAPrimaryCloudAccountRemovesItsChildren) {
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    cloud.isPrimaryAccount = true;
    auto children = [] {
        const pa::AccountStore store;
        return std::count_if(store.accounts().begin(), store.accounts().end(),
                             [](const pa::Account &a) { return a.parentAccountIdentifier == "cloud-1"; });
    };
    ASSERT_TRUE(pa::addAccountThroughService(cloud, std::nullopt));
    ASSERT_EQ(children(), 2);

    ASSERT_TRUE(pa::removeAccountThroughService("cloud-1"));
    EXPECT_EQ(children(), 0);

    ASSERT_TRUE(pa::addAccountThroughService(cloud, std::nullopt));
    EXPECT_EQ(children(), 2);
}

// The daemon's own program is the tool a person stores and removes accounts
// with: its shipped entitlements let it.
TEST_F(AccountWatchersE2E, TheToolStoresAnAccountFromAFileAndRemovesIt) {
    const auto game = account("game-1", pa::kAccountTypeIdentifierGameNetwork, "player@example.com");
    const std::string file = root_.path() + "/account.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, game.dictionaryRepresentation(), platform::plist::Format::Xml));
    auto tool = [&](const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/tool.txt";
        auto child = corvel::testing::ChildProcess::startWithOutputIn(out, ACCOUNTSD_PATH, args);
        const auto status = child.wait(std::chrono::seconds(30));
        return std::make_pair(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
                              corvel::testing::readFile(out));
    };

    const auto added = tool({"add-account", file});
    ASSERT_EQ(added.first, 0) << added.second;
    EXPECT_NE(added.second.find("game-1"), std::string::npos) << added.second;
    EXPECT_TRUE(pa::AccountStore().accountWithIdentifier("game-1"));

    const auto removed = tool({"remove-account", "game-1"});
    ASSERT_EQ(removed.first, 0) << removed.second;
    EXPECT_FALSE(pa::AccountStore().accountWithIdentifier("game-1"));
    EXPECT_EQ(tool({"remove-account", "game-1"}).first, 1);

    // A file that is not there is told as such, not as a file without an account.
    const auto missing = tool({"add-account", root_.path() + "/missing.plist"});
    EXPECT_EQ(missing.first, 1);
    EXPECT_NE(missing.second.find("No such file or directory"), std::string::npos) << missing.second;
}

// A store cut short is not written over by the daemon's next save: the
// tool's account goes into a new store and the old bytes are kept beside it.
TEST_F(AccountWatchersE2E, TheDaemonSetsACutShortStoreAsideBeforeItsSave) {
    ASSERT_TRUE(pa::addAccountThroughService(account("mail-1", "com.example.mail", "a@example.com"),
                                             std::nullopt));
    const std::string store = platform::paths::resolve(pa::kAccountStorePath);
    const std::string whole = corvel::testing::readFile(store);
    ASSERT_GT(whole.size(), 40u);
    const std::string cut = whole.substr(0, 40);
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << cut;
    }
    const std::string file = root_.path() + "/account.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        file, account("game-1", pa::kAccountTypeIdentifierGameNetwork, "p@example.com").dictionaryRepresentation(),
        platform::plist::Format::Xml));
    const std::string out = root_.path() + "/tool.txt";
    auto child = corvel::testing::ChildProcess::startWithOutputIn(out, ACCOUNTSD_PATH, {"add-account", file});
    const auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << corvel::testing::readFile(out);

    EXPECT_EQ(corvel::testing::readFile(store + ".unreadable"), cut);
    EXPECT_TRUE(pa::AccountStore().accountWithIdentifier("game-1"));
}

// An account past the message size limit cannot be sent at all: the tool
// says so rather than that the service is away, and the service takes the
// next one.
TEST_F(AccountWatchersE2E, TheToolTellsAnAccountTooLargeToSendFromAServiceAway) {
    auto big = account("big-1", "com.example.mail", "b@example.com");
    big.properties["blob"] = platform::Value(platform::Value::Bytes(17u * 1024 * 1024, 0x5a));
    const std::string file = root_.path() + "/big.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, big.dictionaryRepresentation(), platform::plist::Format::Binary));
    const std::string out = root_.path() + "/tool.txt";
    auto child = corvel::testing::ChildProcess::startWithOutputIn(out, ACCOUNTSD_PATH, {"add-account", file});
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string said = corvel::testing::readFile(out);
    EXPECT_NE(said.find("too large"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot be reached"), std::string::npos) << said;
    EXPECT_FALSE(pa::AccountStore().accountWithIdentifier("big-1"));
    ASSERT_TRUE(pa::addAccountThroughService(account("mail-2", "com.example.mail", "m@example.com"), std::nullopt));
}

TEST_F(AccountWatchersE2E, CalendarsMoveIntoTheCloudAccountAndBack) {
    namespace pc = platform::calendar;
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    auto caldav = account("caldav-1", pa::kAccountTypeIdentifierCalDAV, "a@example.com");
    caldav.parentAccountIdentifier = "cloud-1";
    ASSERT_TRUE(pa::addAccountThroughService(cloud, std::nullopt));
    ASSERT_TRUE(pa::addAccountThroughService(caldav, std::nullopt));
    {
        auto db = pc::CalDatabase::open(0);
        ASSERT_TRUE(db);
        pc::CalCalendar home;
        home.store = db->localStore()->rowid;
        home.title = "Home";
        auto c = db->addCalendar(home);
        ASSERT_TRUE(c);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->addItem(c->rowid, pc::kCalEntityTypeEvent, "event"));
        ASSERT_TRUE(db->save());
    }
    auto offered = [](const char *change) {
        std::string out;
        auto actions = pa::dataclassActionsThroughService("cloud-1", pa::kAccountDataclassCalendars, change);
        for (const auto &a : actions.value_or(std::vector<pa::AccountDataclassAction>{}))
            out += (out.empty() ? "" : " ") + a.description();
        return out;
    };
    EXPECT_EQ(offered("enabling"), "5 0");
    EXPECT_EQ(pa::performDataclassActionThroughService("cloud-1", pa::kAccountDataclassCalendars,
                                                       pa::AccountDataclassAction::actionWithType(5)),
              true);
    auto db = pc::CalDatabase::open(0);
    auto store = db->storeWithExternalIdentifier("caldav-1");
    ASSERT_TRUE(store);
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(pc::kCalEntityTypeEvent, store->rowid), 3);
    EXPECT_FALSE(db->localStore()->allowsEvents);

    EXPECT_EQ(offered("deleting"), "3D 2 0");
    EXPECT_EQ(pa::performDataclassActionThroughService("cloud-1", pa::kAccountDataclassCalendars,
                                                       pa::AccountDataclassAction::actionWithType(2)),
              true);
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(pc::kCalEntityTypeEvent, db->localStore()->rowid), 3);
    EXPECT_TRUE(db->localStore()->allowsEvents);
    EXPECT_FALSE(db->storeWithExternalIdentifier("caldav-1"));
}

TEST_F(AccountWatchersE2E, ContactsMoveIntoTheCloudAccountAndBack) {
    namespace pco = platform::contacts;
    auto cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
    cloud.altPersonID = "alt-1";
    auto carddav = account("carddav-1", pa::kAccountTypeIdentifierCardDAV, "a@example.com");
    carddav.parentAccountIdentifier = "cloud-1";
    ASSERT_TRUE(pa::addAccountThroughService(cloud, std::nullopt));
    ASSERT_TRUE(pa::addAccountThroughService(carddav, std::nullopt));
    auto db = pco::ABContactsDatabase::open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->addPersonToSource(*db->localSource(), "First", "Last"));
    ASSERT_TRUE(db->save());
    auto offered = [](const char *change) {
        std::string out;
        auto actions = pa::dataclassActionsThroughService("cloud-1", pa::kAccountDataclassContacts, change);
        for (const auto &a : actions.value_or(std::vector<pa::AccountDataclassAction>{}))
            out += (out.empty() ? "" : " ") + a.description();
        return out;
    };
    EXPECT_EQ(offered("enabling"), "5 0");
    EXPECT_EQ(pa::performDataclassActionThroughService("cloud-1", pa::kAccountDataclassContacts,
                                                       pa::AccountDataclassAction::actionWithType(5)),
              true);
    auto record = db->accountWithIdentifier("carddav-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(db->personCountInSource(*db->defaultSourceForAccount(record->rowid)), 2);
    EXPECT_FALSE(db->localSource()->enabled);

    EXPECT_EQ(offered("deleting"), "3D 2 0");
    EXPECT_EQ(pa::performDataclassActionThroughService("cloud-1", pa::kAccountDataclassContacts,
                                                       pa::AccountDataclassAction::actionWithType(2)),
              true);
    EXPECT_EQ(db->personCountInSource(*db->localSource()), 2);
    EXPECT_TRUE(db->localSource()->enabled);
    EXPECT_FALSE(db->accountWithIdentifier("carddav-1"));
}

}  // namespace
