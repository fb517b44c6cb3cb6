// Calendar, the data-class owner of calendars and reminders: the actions it
// offers, what performing them does to the calendar database, and the
// merge's counters.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "accounts/plugins/cdco_calendar_dataclass_owner.h"
#include "accounts/plugins/ek_dataclass_owners.h"
#include "platform/accounts/account_types.h"
#include "platform/analytics/analytics.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace pc = platform::calendar;
using accounts::CDCOCalendarDataClassOwner;
using Action = pa::AccountDataclassAction;

const std::string kCalendars = pa::kAccountDataclassCalendars;
const std::string kReminders = pa::kAccountDataclassReminders;

class CalendarOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pc::CalDatabase::open(0);
        ASSERT_TRUE(db_);
        local_ = db_->localStore()->rowid;
    }

    static pa::Account account(const std::string &id, const char *type,
                               const std::optional<std::string> &parent = std::nullopt) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.parentAccountIdentifier = parent;
        a.accountDescription = id + " account";
        return a;
    }
    // The cloud account and its CalDAV child, stored.
    pa::Account cloud() {
        auto parent = account("cloud", pa::kAccountTypeIdentifierOvrinAccount);
        EXPECT_TRUE(pa::AccountStore::addAccount(parent));
        EXPECT_TRUE(pa::AccountStore::addAccount(account("caldav", pa::kAccountTypeIdentifierCalDAV, "cloud")));
        return parent;
    }
    std::vector<pa::Account> children(const pa::Account &parent) {
        std::vector<pa::Account> out;
        const pa::AccountStore store;
        for (const auto &a : store.accounts())
            if (a.parentAccountIdentifier == parent.identifier) out.push_back(a);
        return out;
    }
    // A calendar of the store with events and tasks.
    int64_t calendar(int64_t store, int events, int tasks, pc::CalCalendar shape = {}) {
        shape.store = store;
        shape.allowsEvents = events > 0 || shape.allowsEvents;
        shape.allowsTasks = tasks > 0 || shape.allowsTasks;
        if (shape.title.empty()) shape.title = "Calendar " + std::to_string(++calendars_);
        auto c = db_->addCalendar(shape);
        EXPECT_TRUE(c);
        for (int i = 0; i < events; ++i) db_->addItem(c->rowid, pc::kCalEntityTypeEvent, "event");
        for (int i = 0; i < tasks; ++i) db_->addItem(c->rowid, pc::kCalEntityTypeTask, "task");
        EXPECT_TRUE(db_->save());
        return c->rowid;
    }
    int64_t count(int entityType, int64_t store) { return db_->countItemsOfEntityTypeInStore(entityType, store); }
    pc::CalStore localStore() { return *db_->localStore(); }
    std::optional<pc::CalStore> storeOf(const std::string &externalID) {
        return db_->storeWithExternalIdentifier(externalID);
    }
    void TearDown() override { platform::analytics::flush(); }
    std::map<std::string, int64_t> counters() {
        std::map<std::string, int64_t> out;
        EXPECT_TRUE(platform::analytics::flush());
        for (const char *key : {accounts::kMergeAttemptCounter, accounts::kPremergeSourceCounter,
                                accounts::kPremergeDestCounter, accounts::kMergeErrorCounter,
                                accounts::kPostmergeSourceCounter, accounts::kPostmergeDestCounter,
                                accounts::kCountMismatchCounter})
            if (auto v = platform::analytics::scalarValue(key)) out[key] = *v;
        return out;
    }
    static std::string actions(const pa::AccountDataclassActions &list) {
        if (!list) return "nothing";
        std::string out;
        for (const auto &a : *list) out += (out.empty() ? "" : " ") + a.description();
        return out;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<pc::CalDatabase> db_;
    int64_t local_ = 0;
    int calendars_ = 0;
    std::shared_ptr<CDCOCalendarDataClassOwner> owner_ = std::make_shared<CDCOCalendarDataClassOwner>();
};

TEST_F(CalendarOwnerTest, ActionsOfferedByGroupAndDataclass) {
    EXPECT_EQ(CDCOCalendarDataClassOwner::dataclassesOwned(), (std::vector<std::string>{kCalendars, kReminders}));
    auto parent = cloud();
    auto gmail = account("gmail", pa::kAccountTypeIdentifierGmail);
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    auto facebook = account("facebook", pa::kAccountTypeIdentifierFacebook);
    auto ldap = account("ldap", pa::kAccountTypeIdentifierLDAP);
    struct Case {
        const pa::Account *account;
        std::string dataclass;
        std::string adding, deleting;
    };
    auto run = [&](const std::vector<Case> &cases, const char *when) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(when) + " " + c.account->identifier + " " + c.dataclass);
            EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(*c.account, c.dataclass)), c.adding);
            EXPECT_EQ(actions(owner_->actionsForEnablingDataclassOnAccountForDataclass(*c.account, c.dataclass)),
                      c.adding);
            EXPECT_EQ(actions(owner_->actionsForDeletingAccountForDataclass(*c.account, c.dataclass)), c.deleting);
            EXPECT_EQ(actions(owner_->actionsForDisablingDataclassOnAccountForDataclass(*c.account, c.dataclass)),
                      c.deleting);
        }
    };
    run({{&parent, kCalendars, "1", "3D"},
         {&exchange, kCalendars, "1", "3D 0"},
         {&gmail, kCalendars, "1", "3D 0"},
         {&gmail, kReminders, "nothing", "nothing"},
         {&facebook, kCalendars, "1", "3D"},
         {&facebook, kReminders, "nothing", "nothing"},
         {&ldap, kCalendars, "nothing", "nothing"},
         // Any other data class goes to the reminders half.
         {&gmail, pa::kAccountDataclassContacts, "nothing", "nothing"}},
        "empty");

    // Local events (not tasks), and events in the cloud account's store.
    calendar(local_, 2, 0);
    auto store = db_->createStore();
    store->externalIdentifier = "caldav";
    ASSERT_TRUE(db_->updateStore(*store));
    calendar(store->rowid, 1, 0);
    run({{&parent, kCalendars, "5 0", "3D 2 0"},
         {&parent, kReminders, "1", "3D"},
         {&exchange, kCalendars, "4 6D 0", "3D 0"},
         {&gmail, kCalendars, "4 6D 0", "3D 0"},
         {&exchange, kReminders, "1", "3D 0"},
         {&gmail, pa::kAccountDataclassContacts, "nothing", "nothing"}},
        "with events");
}

TEST_F(CalendarOwnerTest, MergeCountersAndTheMismatchRule) {
    auto dest = *db_->createStore();
    ASSERT_TRUE(db_->updateStore(dest));
    calendar(dest.rowid, 2, 0);
    calendar(local_, 3, 0);
    // A subscribed calendar is kept away from the server: removed first.
    pc::CalCalendar subscribed;
    subscribed.subscribed = true;
    calendar(local_, 1, 0, subscribed);
    auto local = localStore();
    ASSERT_TRUE(owner_->mergeEntityTypeFromStoreToStoreInDatabase(pc::kCalEntityTypeEvent, &local, &dest, *db_));
    EXPECT_EQ(count(pc::kCalEntityTypeEvent, dest.rowid), 5);
    EXPECT_EQ(count(pc::kCalEntityTypeEvent, local_), 0);
    EXPECT_EQ(counters(), (std::map<std::string, int64_t>{{accounts::kMergeAttemptCounter, 1},
                                                          {accounts::kPremergeSourceCounter, 4},
                                                          {accounts::kPremergeDestCounter, 2},
                                                          {accounts::kPostmergeSourceCounter, 0},
                                                          {accounts::kPostmergeDestCounter, 5},
                                                          {accounts::kCountMismatchCounter, 1}}));

    // Reminders never lose calendars, and all arrive: no mismatch.
    pc::CalCalendar readOnly;
    readOnly.readOnly = true;
    readOnly.allowsEvents = false;
    calendar(local_, 0, 2, readOnly);
    ASSERT_TRUE(owner_->mergeEntityTypeFromStoreToStoreInDatabase(pc::kCalEntityTypeTask, &local, &dest, *db_));
    EXPECT_EQ(count(pc::kCalEntityTypeTask, dest.rowid), 2);
    EXPECT_EQ(counters()[accounts::kCountMismatchCounter], 1);

    // Without a source: an attempt that fails, the destination's count.
    EXPECT_FALSE(owner_->mergeEntityTypeFromStoreToStoreInDatabase(pc::kCalEntityTypeEvent, nullptr, &dest, *db_));
    auto after = counters();
    EXPECT_EQ(after[accounts::kMergeAttemptCounter], 3);
    EXPECT_EQ(after[accounts::kPostmergeDestCounter], 5 + 2 + 5);
    EXPECT_EQ(after[accounts::kCountMismatchCounter], 2);
    EXPECT_EQ(after[accounts::kPremergeSourceCounter], 4 + 2);
}

TEST_F(CalendarOwnerTest, TheCloudAccountTakesTheLocalEventsAndGivesThemBack) {
    auto parent = cloud();
    calendar(local_, 3, 1);
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(5), parent,
                                                                      children(parent), kCalendars));
    EXPECT_EQ(owner_->clientIdentifier(), "com.ovrin.accountsyncd-caldav");
    auto store = storeOf("caldav");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type, pc::kCalStoreTypeCalDAV);
    EXPECT_TRUE(store->allowsEvents);
    EXPECT_FALSE(store->allowsTasks);
    EXPECT_EQ(count(pc::kCalEntityTypeEvent, store->rowid), 3);
    // The task stays local; the local store no longer shows events.
    EXPECT_EQ(count(pc::kCalEntityTypeTask, local_), 1);
    EXPECT_FALSE(localStore().allowsEvents);
    EXPECT_EQ(owner_->calDatabase()->searchIndexWaits(), 1);
    EXPECT_EQ(owner_->calDatabase()->optionFlags(), 0x14);

    // Deleting offers 3D, 2, 0; 2 moves them back and the store goes (it
    // holds no tasks).
    EXPECT_EQ(actions(owner_->actionsForDeletingAccountForDataclass(parent, kCalendars)), "3D 2 0");
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(2), parent,
                                                                      children(parent), kCalendars));
    EXPECT_EQ(count(pc::kCalEntityTypeEvent, local_), 3);
    EXPECT_TRUE(localStore().allowsEvents);
    EXPECT_FALSE(storeOf("caldav"));
    EXPECT_EQ(counters()[accounts::kMergeAttemptCounter], 1 + 2);
}

TEST_F(CalendarOwnerTest, ClearingKeepsTheOtherKindAndTheLocalStoreFollowsOtherAccounts) {
    auto parent = cloud();
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(1), parent,
                                                                      children(parent), kCalendars));
    EXPECT_FALSE(localStore().allowsEvents);
    auto store = *storeOf("caldav");
    store.allowsTasks = true;
    ASSERT_TRUE(db_->updateStore(store) && db_->save());
    const int64_t mixed = calendar(store.rowid, 2, 2);
    pc::CalCalendar titled;
    titled.title = "Work";
    calendar(store.rowid, 1, 0, titled);
    ASSERT_TRUE(db_->setProperty("Work-CalDAVInfo", "x") && db_->save());

    // Another top-level Exchange account syncs calendars: the local store stays hidden.
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    exchange.enabledDataclasses.insert(kCalendars);
    ASSERT_TRUE(pa::AccountStore::addAccount(exchange));
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::destructiveActionWithType(3), parent,
                                                                      children(parent), kCalendars));
    auto calendarsLeft = db_->calendarsInStore(store.rowid);
    ASSERT_EQ(calendarsLeft.size(), 1u);
    EXPECT_EQ(calendarsLeft[0].rowid, mixed);
    EXPECT_FALSE(calendarsLeft[0].allowsEvents);
    EXPECT_TRUE(calendarsLeft[0].allowsTasks);
    EXPECT_EQ(count(pc::kCalEntityTypeTask, store.rowid), 2);
    EXPECT_FALSE(db_->property("Work-CalDAVInfo"));
    EXPECT_FALSE(storeOf("caldav")->allowsEvents);  // the store stays: it holds tasks
    EXPECT_FALSE(localStore().allowsEvents);

    // Only a subscribed-calendar account beside it: the local store shows again.
    ASSERT_TRUE(pa::AccountStore::removeAccountWithIdentifier("exchange"));
    auto subscribed = account("subscribed", pa::kAccountTypeIdentifierSubscribedCalendar);
    subscribed.enabledDataclasses.insert(kCalendars);
    ASSERT_TRUE(pa::AccountStore::addAccount(subscribed));
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::destructiveActionWithType(3), parent,
                                                                      children(parent), kCalendars));
    EXPECT_TRUE(localStore().allowsEvents);
    // Subscribed-calendar accounts are offered choices that do nothing.
    EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(subscribed, kCalendars)), "1");
    EXPECT_FALSE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(1), subscribed, {},
                                                                       kCalendars));
}

TEST_F(CalendarOwnerTest, ClearingAStoreWhoseCalendarsFailToReadClearsNothing) {
    auto parent = cloud();
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(1), parent,
                                                                      children(parent), kCalendars));
    const int64_t store = storeOf("caldav")->rowid;
    calendar(store, 1, 0);
    pc::CalCalendar unreadable;
    unreadable.title = "unreadable";
    calendar(store, 1, 0, unreadable);
    // The second calendar's title no longer reads, as a damaged page leaves it.
    auto exec = [](const char *sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(platform::paths::resolve(pc::kCalDatabasePath).c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(raw);
    };
    exec("ALTER TABLE Calendar RENAME COLUMN title TO kept_title;"
         "ALTER TABLE Calendar ADD COLUMN title TEXT GENERATED ALWAYS AS"
         " (CASE WHEN kept_title = 'unreadable' THEN abs(-9223372036854775807 - 1) ELSE kept_title END) VIRTUAL");
    EXPECT_FALSE(owner_->performActionForAccountWithChildrenForDataclass(Action::destructiveActionWithType(3), parent,
                                                                       children(parent), kCalendars));
    exec("ALTER TABLE Calendar DROP COLUMN title; ALTER TABLE Calendar RENAME COLUMN kept_title TO title");
    EXPECT_EQ(db_->calendarsInStore(store).size(), 2u) << "calendars were cleared though not all were read";
}

// A store that cannot be read is neither taken for missing (and made a
// second time) nor for empty (and offered only the choices that drop it).
TEST_F(CalendarOwnerTest, AStoreThatCannotBeReadIsNotMadeAgainNorTakenForEmpty) {
    auto exec = [](const char *sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(platform::paths::resolve(pc::kCalDatabasePath).c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(raw);
    };
    auto parent = cloud();
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(1), parent,
                                                                      children(parent), kCalendars));
    ASSERT_TRUE(storeOf("caldav"));
    // Looking a store up by its identifier needs a collation no connection has.
    exec("PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = replace(sql, 'external_id TEXT', 'external_id TEXT COLLATE unknown')"
         " WHERE name = 'Store';"
         "PRAGMA schema_version = 1000;");
    EXPECT_FALSE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(1), parent,
                                                                       children(parent), kCalendars));
    exec("PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = replace(sql, ' COLLATE unknown', '') WHERE name = 'Store';"
         "PRAGMA schema_version = 1001;");
    int caldavStores = 0;
    for (const auto &store : db_->stores())
        if (store.externalIdentifier == "caldav") ++caldavStores;
    EXPECT_EQ(caldavStores, 1) << "a store that did not read was made again";

    // The local store's items no longer count.
    calendar(local_, 2, 0);
    exec("ALTER TABLE CalendarItem RENAME COLUMN entity_type TO kept_type;"
         "ALTER TABLE CalendarItem ADD COLUMN entity_type INTEGER GENERATED ALWAYS AS"
         " (CASE WHEN kept_type IS NOT NULL THEN abs(-9223372036854775807 - 1) END) VIRTUAL");
    auto other = account("exchange", pa::kAccountTypeIdentifierExchange);
    EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(other, kCalendars)), "4 6D 0");
}

TEST_F(CalendarOwnerTest, ActionSixWithALocalStoreThatCannotBeClearedAnswersNo) {
    auto exchange = account("exchange", pa::kAccountTypeIdentifierExchange);
    ASSERT_TRUE(pa::AccountStore::addAccount(exchange));
    calendar(local_, 1, 0);
    // No local store to clear.
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(platform::paths::resolve(pc::kCalDatabasePath).c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM Store WHERE is_local = 1", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    EXPECT_FALSE(owner_->performActionForAccountWithChildrenForDataclass(Action::destructiveActionWithType(6),
                                                                       exchange, {}, kCalendars));
    auto store = storeOf("exchange");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type, pc::kCalStoreTypeExchange);
    EXPECT_FALSE(log_.contains("because we set up a syncing account"));
}

TEST_F(CalendarOwnerTest, RemindersHalfSetsUpItsOwnStore) {
    auto parent = cloud();
    calendar(local_, 0, 2);
    EXPECT_EQ(actions(owner_->actionsForAddingAccountForDataclass(parent, kReminders)), "5 0");
    ASSERT_TRUE(owner_->performActionForAccountWithChildrenForDataclass(Action::actionWithType(5), parent,
                                                                      children(parent), kReminders));
    auto store = *storeOf("caldav");
    EXPECT_TRUE(store.allowsTasks);
    EXPECT_FALSE(store.allowsEvents);
    EXPECT_TRUE(store.allowsCalendarAddDeleteModify);
    EXPECT_EQ(count(pc::kCalEntityTypeTask, store.rowid), 2);
    EXPECT_FALSE(localStore().allowsTasks);
    EXPECT_TRUE(localStore().allowsEvents);
    EXPECT_EQ(owner_->calDatabase()->searchIndexWaits(), 0);
    EXPECT_TRUE(log_.contains("Disabling local store for reminders because we merged the reminders into Nimbra"));
}

}  // namespace
