// The contacts store under the test root, and the lists and card of the
// contacts UI over it: contents, order, favourites' edits and their
// notifications, bad input, the owner-only file, a favourite's call.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "platform/contacts/address_book.h"
#include "platform/contacts/contacts_database.h"
#include "platform/contacts/contacts_ui.h"
#include "platform/contacts/favorites.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/call_service.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::contacts;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::Error;
using platform::Value;
namespace telephony = platform::telephony;

// The card's keys serve as the full set here: names as well as numbers.
const CNKeyDescriptor kAll = TCABContactDetailViewController::descriptorForRequiredKeys();

// Runs each case on a contacts store beside the UI test base. Emptying the contacts in SetUp
// clears the favourites as well, since a removed contact takes its favourites along, so neither
// carries over to the next case.
class ContactStoreTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        (void)corvel::testing::processTempRoot();
        // The root is the program's: each case starts with an empty store.
        for (const auto &c : store_->unifiedContactsWithKeys({})) ASSERT_TRUE(store_->removeContact(c->identifier()));
    }
    // The default gives each contact one number, at index 0, so that it can be made a favourite
    // straight away. A refused contact records a failure and returns an empty identifier, which
    // the store's calls then refuse in turn.
    std::string add(const std::string &given, const std::string &family,
                    std::vector<CNLabeledPhoneNumber> numbers = {{"mobile", "+1 555 0100"}}) {
        Error error;
        auto id = store_->addContact(given, family, numbers, "", &error);
        EXPECT_TRUE(id) << error.description();
        return id.value_or("");
    }
    // The label tells two favourites of one person apart: "Ada Lovelace/work" and "Ada
    // Lovelace/mobile".
    std::vector<std::string> names(const std::vector<CNFavoritesEntry> &entries) {
        std::vector<std::string> out;
        for (const auto &e : entries) out.push_back(e.name + "/" + e.number.label);
        return out;
    }
    std::shared_ptr<CNContactStore> store_ = std::make_shared<CNContactStore>();
};

TEST_F(ContactStoreTest, ContactsComeBackSortedWithOnlyTheKeysAskedFor) {
    // Added out of order on purpose. By given name Ada would come before Grace; by family name
    // Hopper comes before Lovelace, so the expected list can only result from sorting by family
    // name.
    add("Grace", "Hopper", {{"work", "+1 555 0101"}, {"home", "+1 555 0102"}});
    const std::string ada = add("Ada", "Lovelace");
    add("", "", {{"", "+44 20 7946 0000"}});
    std::vector<std::string> shown;
    for (const auto &c : store_->unifiedContactsWithKeys(TCABContactListViewController::descriptorForRequiredKeys()))
        shown.push_back(c->displayName());
    // Family name first, as the list sorts; a contact without a name is its number.
    EXPECT_EQ(shown, (std::vector<std::string>{"+44 20 7946 0000", "Grace Hopper", "Ada Lovelace"}));

    // With one key fetched, the other fields read as empty rather than failing. isKeyAvailable is
    // what tells a field that was not fetched from one that has no value.
    auto named = store_->unifiedContactWithIdentifierKeysToFetch(ada, {CNContactGivenNameKey});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->givenName(), "Ada");
    EXPECT_TRUE(named->familyName().empty());
    EXPECT_TRUE(named->phoneNumbers().empty());
    EXPECT_FALSE(named->isKeyAvailable(CNContactPhoneNumbersKey));
    auto full = store_->unifiedContactWithIdentifierKeysToFetch(ada, kAll);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->phoneNumbers(), (std::vector<CNLabeledPhoneNumber>{{"mobile", "+1 555 0100"}}));

    const Value info = store_->userActivityUserInfoForContact(full);
    EXPECT_EQ(info.get(kCNContactActivityIdentifierKey)->stringValue(), ada);
    EXPECT_EQ(info.get(kCNContactActivityNameKey)->stringValue(), "Ada Lovelace");
    // No contact gives a null value, not a dictionary with empty entries.
    EXPECT_TRUE(store_->userActivityUserInfoForContact(nullptr).isNull());
}

TEST_F(ContactStoreTest, BadContactsAndUnknownIdentifiersAreRefused) {
    // One byte over the limit, the shortest text that must be refused.
    const std::string big(kCNMaxTextLength + 1, 'x');
    struct Case {
        const char *what;
        std::string given;
        std::vector<CNLabeledPhoneNumber> numbers;
    } cases[] = {
        {"no name and no number", "", {}},
        {"a name too long", big, {}},
        {"a number without digits", "Ada", {{"mobile", "call me"}}},
        {"a label too long", "Ada", {{big, "+1 555"}}},
        {"too many numbers", "Ada", std::vector<CNLabeledPhoneNumber>(kCNMaxPhoneNumbers + 1, {"", "1"})},
        // Bytes that are not text, in a name, a label or a number.
        {"a name that is not text", "Ad\xff", {}},
        {"a cut character in a name", "Ad\xc3", {}},
        {"a label that is not text", "Ada", {{"mo\xfe", "+1 555"}}},
        {"a number that is not text", "Ada", {{"mobile", "+1 555\xc0\xaf"}}},
    };
    // Each case breaks one rule and is otherwise valid, so a refusal points at that rule. In the
    // text cases, ff and fe occur nowhere in UTF-8, c3 starts a two-byte character that is cut
    // off, and c0 af is an overlong form of a slash. The number in the last case has digits, so
    // just its stray bytes can refuse it.
    for (const auto &c : cases) {
        Error error;
        EXPECT_FALSE(store_->addContact(c.given, "", c.numbers, "", &error)) << c.what;
        EXPECT_EQ(error.domain(), kContactStoreErrorDomain) << c.what;
    }
    // A refusal must leave nothing behind, not even a person without numbers.
    EXPECT_TRUE(store_->unifiedContactsWithKeys({}).empty());
    // Identifiers are row IDs in decimal. The list has text that is not a number, numbers no row
    // has, digits followed by a letter, which a lenient parse would read as 12, and SQL that must
    // be taken as plain text.
    for (const char *id : {"", "0", "-1", "12x", "999999", "1; DROP TABLE ABPerson"}) {
        Error error;
        EXPECT_FALSE(store_->unifiedContactWithIdentifierKeysToFetch(id, kAll, &error)) << id;
        // An identifier no contact has is told as such, not as a missing number.
        Error favoriteError;
        EXPECT_FALSE(store_->addFavorite(id, 0, &favoriteError)) << id;
        EXPECT_EQ(favoriteError.localizedDescription(), std::string("No contact has the identifier ") + id);
        EXPECT_FALSE(store_->removeContact(id)) << id;
    }
}

TEST_F(ContactStoreTest, AContactIsFoundByAnyOfItsEmailAddressesWhateverTheirCase) {
    // Two contacts, so that a lookup returning just anyone would show.
    const std::string ada = add("Ada", "Lovelace"), grace = add("Grace", "Hopper");
    ASSERT_TRUE(store_->setEmailAddresses(ada, {"ada@example.com", "countess@example.org"}));
    ASSERT_TRUE(store_->setEmailAddresses(grace, {"grace@example.com"}));
    for (const char *address : {"ada@example.com", "Countess@Example.ORG"}) {
        auto found = store_->contactWithEmailAddress(address);
        ASSERT_TRUE(found) << address;
        EXPECT_EQ(found->identifier(), ada);
        EXPECT_EQ(found->displayName(), "Ada Lovelace");
    }
    // The start of an address is no match, and an empty address finds nobody.
    EXPECT_FALSE(store_->contactWithEmailAddress("ada@example"));
    EXPECT_FALSE(store_->contactWithEmailAddress(""));

    // Replaced, then gone with the contact.
    ASSERT_TRUE(store_->setEmailAddresses(ada, {"lovelace@example.com"}));
    // Setting addresses replaces the whole set, so the old one no longer leads to Ada.
    EXPECT_FALSE(store_->contactWithEmailAddress("ada@example.com"));
    EXPECT_EQ(store_->contactWithEmailAddress("lovelace@example.com")->identifier(), ada);
    ASSERT_TRUE(store_->removeContact(ada));
    EXPECT_FALSE(store_->contactWithEmailAddress("lovelace@example.com"));
    EXPECT_EQ(store_->contactWithEmailAddress("grace@example.com")->identifier(), grace);

    const std::string big(kCNMaxTextLength + 1, 'x');
    // An empty address, one that is too long, one address too many and one that is not UTF-8. Each
    // set is refused as a whole.
    for (const auto &bad : {std::vector<std::string>{""}, std::vector<std::string>{big},
                            std::vector<std::string>(kCNMaxEmailAddresses + 1, "a@example.com"),
                            std::vector<std::string>{"a\xff@example.com"}}) {
        Error error;
        EXPECT_FALSE(store_->setEmailAddresses(grace, bad, &error));
        EXPECT_EQ(error.domain(), kContactStoreErrorDomain);
    }
    EXPECT_FALSE(store_->setEmailAddresses("999999", {"a@example.com"}));
    // Grace's first address still finds her, so the refused sets did not clear what was stored
    // before.
    EXPECT_EQ(store_->contactWithEmailAddress("grace@example.com")->identifier(), grace);
}

TEST_F(ContactStoreTest, FavouritesKeepTheirOrderAndEachEditPostsBothNotifications) {
    std::vector<std::string> heard;
    auto &center = platform::notify::Center::defaultCenter();
    // Both observers are registered under this case, which lets removeObservers at the end drop
    // them together.
    for (const char *name : {kFavoritesListDidChangeNotification, kFavoritesEntryDidChangeNotification})
        center.addObserver(std::string(name), nullptr, nullptr,
                           [&](const platform::notify::Notification &n) { heard.push_back(n.name); }, this);
    // Two numbers, because a favourite names one number by its index: 0 is mobile and 1 is work.
    const std::string ada = add("Ada", "Lovelace", {{"mobile", "+1 555 0100"}, {"work", "+1 555 0109"}});
    const std::string grace = add("Grace", "Hopper");
    EXPECT_TRUE(heard.empty()) << "adding a contact edits no favourite";
    ASSERT_TRUE(store_->addFavorite(ada, 1));
    // One edit gives exactly two posts, the list's first.
    EXPECT_EQ(heard, (std::vector<std::string>{kFavoritesListDidChangeNotification, kFavoritesEntryDidChangeNotification}));
    ASSERT_TRUE(store_->addFavorite(grace, 0));
    ASSERT_TRUE(store_->addFavorite(ada, 0));
    Error noNumber;
    // Indexes start at 0, so 1 is the first that Grace does not have.
    EXPECT_FALSE(store_->addFavorite(grace, 1, &noNumber)) << "Grace has one number";
    EXPECT_EQ(noNumber.localizedDescription(), "The contact " + grace + " has no number 1");
    EXPECT_EQ(names(store_->favorites()),
              (std::vector<std::string>{"Ada Lovelace/work", "Grace Hopper/mobile", "Ada Lovelace/mobile"}));
    // The last favourite moves to the front and the two others each shift down by one.
    ASSERT_TRUE(store_->moveFavorite(2, 0));
    EXPECT_EQ(names(store_->favorites()),
              (std::vector<std::string>{"Ada Lovelace/mobile", "Ada Lovelace/work", "Grace Hopper/mobile"}));
    // The second argument is the place the favourite ends up in: from 0 to 2 makes it the last of
    // three and undoes the move above.
    ASSERT_TRUE(store_->moveFavorite(0, 2));
    EXPECT_EQ(names(store_->favorites()),
              (std::vector<std::string>{"Ada Lovelace/work", "Grace Hopper/mobile", "Ada Lovelace/mobile"}));
    // Valid positions are 0 to 2, so 3 is one past the end for the move and for the removal alike.
    EXPECT_FALSE(store_->moveFavorite(0, 3));
    EXPECT_FALSE(store_->removeFavoriteAtPosition(3));
    // Takes out Ada's work number and leaves Grace at 0 and Ada's mobile at 1.
    ASSERT_TRUE(store_->removeFavoriteAtPosition(0));
    // Forgets the posts of the edits so far, so that the count below is of the contact's removal
    // alone.
    heard.clear();
    // A removed contact takes its favourites with it.
    ASSERT_TRUE(store_->removeContact(ada));
    // Ada's remaining favourite goes with her, announced by a single pair of posts.
    EXPECT_EQ(heard.size(), 2u);
    auto left = store_->favorites();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].contactIdentifier, grace);
    EXPECT_EQ(left[0].position, 0);
    // The handler writes to a local vector, so it must be gone from the shared centre before the
    // case returns.
    center.removeObservers(this);
}

TEST_F(ContactStoreTest, FavouritesAreEditedAtThePositionsTheListShows) {
    const std::string ada = add("Ada", "Lovelace");
    const std::string grace = add("Grace", "Hopper");
    const std::string alan = add("Alan", "Turing");
    // Stored in the order Ada, Grace, Alan, each with the number at index 0.
    for (const std::string &id : {ada, grace, alan}) ASSERT_TRUE(store_->addFavorite(id, 0));
    // Another writer removes Ada's card alone, as a social account's removal
    // takes its people: the list no longer shows her favourite.
    {
        // A plain SQLite connection goes around the store, so the favourites are not tidied up as
        // removeContact would do.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(mainDatabasePath().c_str(), &db), SQLITE_OK);
        // The identifier is the person's ROWID in decimal and can go into the SQL as it stands.
        const std::string sql = "DELETE FROM ABPerson WHERE ROWID = " + ada;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    EXPECT_EQ(names(store_->favorites()), (std::vector<std::string>{"Grace Hopper/mobile", "Alan Turing/mobile"}));
    // Position 1 is Alan in the list as shown. Counted with Ada's leftover row it would be Grace,
    // and the order would not change as expected below.
    ASSERT_TRUE(store_->moveFavorite(1, 0));
    EXPECT_EQ(names(store_->favorites()), (std::vector<std::string>{"Alan Turing/mobile", "Grace Hopper/mobile"}));
    // Three favourites were added but two are shown, so 2 is already out of range.
    EXPECT_FALSE(store_->moveFavorite(0, 2)) << "two favourites are shown";
    // Grace is at 1 after the move, so Alan is the one left.
    ASSERT_TRUE(store_->removeFavoriteAtPosition(1));
    EXPECT_EQ(names(store_->favorites()), (std::vector<std::string>{"Alan Turing/mobile"}));
}

TEST_F(ContactStoreTest, AContactRemovedFromAnAccountsSourceLeavesTheCountsOfTheSources) {
    auto db = ABContactsDatabase::open();
    ASSERT_TRUE(db);
    auto account = db->createAccount();
    ASSERT_TRUE(account);
    auto source = db->createSourceForAccount(account->rowid);
    ASSERT_TRUE(source);
    // One person belongs to the account's source, while Ada, added through the store further down,
    // belongs to the local one. The removal must change the first count and leave the second.
    auto ofAccount = db->addPersonToSource(*source, "Of", "Account");
    ASSERT_TRUE(ofAccount);
    ASSERT_TRUE(db->save());
    add("Ada", "Lovelace");
    auto local = db->localSource();
    ASSERT_TRUE(local);
    EXPECT_EQ(db->personCountInSource(*source), 1);
    EXPECT_EQ(db->personCountInSource(*local), 1);

    // The person's ROWID written in decimal is the identifier the store knows them by, even though
    // another interface added them.
    ASSERT_TRUE(store_->removeContact(std::to_string(*ofAccount)));
    EXPECT_EQ(db->personCountInSource(*source), 0) << "the account's source holds nobody";
    EXPECT_EQ(db->personCountInSource(*local), 1) << "Ada is still local";
    // SetUp removes contacts but no accounts, so the account has to be taken away here or later
    // cases would find it.
    ASSERT_TRUE(db->removeAccount(account->rowid));
    ASSERT_TRUE(db->save());
}

// A write the disk refuses (a trigger in its place) says why, not that all
// went well: the reason is read before the rollback clears it.
TEST_F(ContactStoreTest, AWriteTheDiskRefusesSaysWhy) {
    // Added before any trigger exists, since two of the writes below need a contact that is
    // already there.
    const std::string ada = add("Ada", "Lovelace");
    sqlite3 *db = nullptr;
    // A second connection to the same file. Triggers are part of the schema kept in the file, so
    // one created here also stops the store's own writes.
    ASSERT_EQ(sqlite3_open(platform::paths::resolve(std::string(kDatabaseDirectory) + "/" + kMainDatabaseName).c_str(), &db),
              SQLITE_OK);
    // Each entry pairs a write with a table it inserts into and with the message expected when
    // that insert is refused. The part before the colon differs by operation; the rest is the text
    // the trigger raises.
    const struct {
        const char *table;
        std::function<bool(Error *)> write;
        std::string said;
    } cases[] = {
        {"ABPerson", [&](Error *e) { return store_->addContact("Grace", "Hopper", {}, "", e).has_value(); },
         "The contact was not saved: disk full"},
        {"ABEmailAddress", [&](Error *e) { return store_->setEmailAddresses(ada, {"ada@example.com"}, e); },
         "The e-mail addresses were not saved: disk full"},
        {"ABPersonExternal", [&](Error *e) { return store_->setExternalIdentifiers(ada, "uuid-1", "", e); },
         "The identifiers were not saved: disk full"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        // RAISE(ABORT) makes the insert fail with the given text as SQLite's error message, which
        // is the reason the store must pass on.
        const std::string trigger = std::string("CREATE TRIGGER full BEFORE INSERT ON ") + c.table +
                                    " BEGIN SELECT RAISE(ABORT, 'disk full'); END";
        ASSERT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        Error error;
        EXPECT_FALSE(c.write(&error));
        EXPECT_EQ(error.localizedDescription(), c.said);
        // Dropped before the next turn, which creates a trigger of the same name and must fail at
        // its own table.
        ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER full", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    // Ada alone: the refused Grace left no row.
    EXPECT_EQ(store_->unifiedContactsWithKeys({}).size(), 1u);
}

// The sample cut short by a failing disk (here a trigger in its place)
// leaves part of it; the next seed finishes it, each contact once, and a
// finished sample is then left as it is.
TEST_F(ContactStoreTest, TheToolFinishesASampleCutShortWithoutDoublingIt) {
    // Runs the tool as a child process and gives its exit status, or -1 when it does not finish
    // within 20 seconds or ends by a signal. A hang or a crash thus cannot pass for the statuses 0
    // and 1 expected below.
    auto seed = [&] {
        const std::string out = corvel::testing::processTempRoot().path() + "/contactsctl.out";
        auto p = corvel::testing::ChildProcess::startWithOutputIn(out, CORVEL_CONTACTSCTL_PATH,
                                                                   {"seed-sample", "--if-empty"});
        auto rc = p.wait(std::chrono::seconds(20));
        return rc && WIFEXITED(*rc) ? WEXITSTATUS(*rc) : -1;
    };
    auto shown = [&] {
        std::vector<std::string> out;
        for (const auto &c : store_->unifiedContactsWithKeys({CNContactGivenNameKey, CNContactFamilyNameKey}))
            out.push_back(c->displayName());
        return out;
    };
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::paths::resolve(std::string(kDatabaseDirectory) + "/" + kMainDatabaseName).c_str(), &db),
              SQLITE_OK);
    // Refuses just the insert of Alan, so the people the tool adds before him are saved and those
    // after him are not.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER cut BEFORE INSERT ON ABPerson WHEN NEW.First = 'Alan' "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // The tool must report the failure in its exit status, not end as if the sample were whole.
    EXPECT_EQ(seed(), 1);
    // The two added before the cut, shown in the list's order and not in the order they were
    // added.
    EXPECT_EQ(shown(), (std::vector<std::string>{"Grace Hopper", "Ada Lovelace"}));
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER cut", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // By family name: Dijkstra, Hopper, Johnson, Lovelace, Turing. Comparing the whole list also
    // catches a doubled contact.
    const std::vector<std::string> all = {"Edsger Dijkstra", "Grace Hopper", "Katherine Johnson", "Ada Lovelace",
                                          "Alan Turing"};
    const std::vector<std::string> favourites = {"Ada Lovelace/mobile", "Grace Hopper/work", "Katherine Johnson/mobile"};
    // The store is not empty at this point, yet --if-empty must still complete the sample, because
    // the earlier run did not finish it.
    EXPECT_EQ(seed(), 0);
    EXPECT_EQ(shown(), all);
    // The favourites must be complete and in order as well, though the first run was cut short.
    EXPECT_EQ(names(store_->favorites()), favourites);
    // Finished, the sample is the user's: a contact removed stays removed.
    const auto first = store_->unifiedContactsWithKeys({});
    ASSERT_FALSE(first.empty());
    // The first in the list is Edsger Dijkstra. The seed that follows must succeed and still leave
    // four contacts.
    ASSERT_TRUE(store_->removeContact(first[0]->identifier()));
    EXPECT_EQ(seed(), 0);
    EXPECT_EQ(shown().size(), all.size() - 1);
}

TEST_F(ContactStoreTest, TheStoreIsOwnerOnly) {
    add("Ada", "Lovelace");
    // The word struct is needed because a function is named stat too.
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(mainDatabasePath().c_str(), &file), 0);
    ASSERT_EQ(::stat(databaseDirectory().c_str(), &folder), 0);
    // The file is checked for exactly 0600. For the folder it is enough that group and others have
    // no rights, whatever the owner's bits are.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0077, 0u);
}

TEST_F(ContactStoreTest, TheListsShowTheStoreAndTheCardItsNumbers) {
    const std::string ada = add("Ada", "Lovelace", {{"mobile", "+1 555 0100"}, {"work", "+1 555 0109"}});
    add("Grace", "Hopper");
    // Makes the second number, work, the favourite.
    ASSERT_TRUE(store_->addFavorite(ada, 1));

    // Records what the list passes on, so the case can tell both which contact was chosen and how
    // often.
    struct Chooser : TCABContactListViewControllerDelegate {
        std::vector<std::shared_ptr<CNContact>> chosen;
        void contactListViewControllerDidSelectContact(const std::shared_ptr<TCABContactListViewController> &,
                                                       const std::shared_ptr<CNContact> &c) override {
            chosen.push_back(c);
        }
    };
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto nav = make<UINavigationController>(UINavigationController::runtimeClass(), "init"_sel);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();

    auto list = make<TCABContactListViewController>(TCABContactListViewController::runtimeClass(), "init"_sel);
    // The list holds its delegate weakly, so this local variable is what keeps the chooser alive
    // while rows are tapped.
    auto chooser = std::make_shared<Chooser>();
    list->setDelegate(chooser);
    nav->pushViewControllerAnimated(list, false);
    // Lets the push and the list's appearance finish; the rows are looked for after that.
    input::settle();
    EXPECT_TRUE(input::findViewWithText("Grace Hopper"));
    // The tap goes through the table's own selection, so this covers the way from the row to the
    // delegate and not just the callback.
    ASSERT_TRUE(input::tapText("Ada Lovelace"));
    ASSERT_EQ(chooser->chosen.size(), 1u);
    EXPECT_EQ(chooser->chosen[0]->identifier(), ada);

    // The card from the complete contact.
    auto complete = list->dataSource()->completeContactFromContactFromMainStoreOnlyKeysToFetch(
        chooser->chosen[0], true, {TCABContactDetailViewController::descriptorForRequiredKeys()});
    ASSERT_TRUE(complete);
    auto card = TCABContactDetailViewController::viewControllerForContact(complete);
    // The title is set when the card is made, before it is shown.
    EXPECT_EQ(card->title(), "Ada Lovelace");
    nav->pushViewControllerAnimated(card, false);
    input::settle();
    // The second number and its label, which a card built from the first number alone would lack.
    EXPECT_TRUE(input::findViewWithText("+1 555 0109"));
    EXPECT_TRUE(input::findViewWithText("work"));

    // Without a delegate a choice does nothing; a gone contact has no card.
    nav->popToRootViewControllerAnimated(false);
    list->setDelegate(nullptr);
    nav->pushViewControllerAnimated(list, false);
    input::settle();
    EXPECT_TRUE(input::tapText("Ada Lovelace"));
    // The tap did land on a row, so a count that stays at 1 shows the missing delegate was
    // tolerated.
    EXPECT_EQ(chooser->chosen.size(), 1u);
    ASSERT_TRUE(store_->removeContact(ada));
    // The contact object in hand is still complete, but the data source goes back to the store and
    // finds nobody.
    EXPECT_FALSE(list->dataSource()->completeContactFromContactFromMainStoreOnlyKeysToFetch(
        complete, true, {TCABContactDetailViewController::descriptorForRequiredKeys()}));
}

TEST_F(ContactStoreTest, ChoosingAFavouriteCallsItsNumber) {
    const std::string ada = add("Ada", "Lovelace", {{"mobile", "+1 555 0100"}, {"work", "+1 555 0109"}});
    // The favourite is the second number on purpose: dialling the contact's first number by
    // mistake would show in the log.
    ASSERT_TRUE(store_->addFavorite(ada, 1));
    auto service = std::make_shared<telephony::CallService>();
    // Calls are served inside the test process, where their log can be read back, in place of the
    // service a paired phone would need.
    telephony::serveCallsInProcessForTesting(service);

    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    // Given the fixture's own store, not one the controller makes for itself.
    auto favorites = make<TCABFavoritesListViewController>(TCABFavoritesListViewController::runtimeClass(),
                                                           "initWithContactStore:"_sel, store_);
    window->setRootViewController(favorites);
    window->makeKeyAndVisible();
    input::settle();
    EXPECT_TRUE(input::findViewWithText("work"));
    ASSERT_TRUE(input::tapText("Ada Lovelace"));
    advance(0.1);
    const Value log = telephony::controlInProcessForTesting(Value(Value::Dictionary{{"Operation", Value("Log")}}));
    const Value *dials = log.get("Dials");
    // Exactly one dial for one tap. The checks run from left to right, so a log without dials
    // fails here with its contents printed and is not indexed below.
    ASSERT_TRUE(dials && dials->asArray() && dials->asArray()->size() == 1u) << log.description();
    // The work number, ending in 0109; the mobile number ends in 0100.
    EXPECT_EQ((*dials->asArray())[0].get("Handle")->get("Value")->stringValue(), "+1 555 0109");
    // The in-process service is shared by the whole program, so it is taken away again before the
    // next case.
    telephony::serveCallsInProcessForTesting(nullptr);
}

}  // namespace
