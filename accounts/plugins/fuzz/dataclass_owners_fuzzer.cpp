// The data-class owners over arbitrary databases: the bytes make accounts
// (types, parents, enabled classes), calendar stores, calendars and items
// with any flags, or contacts-database accounts, sources and people, then
// ask Calendar or ContactsOwnerPlugin for every change's actions and perform
// one. The first byte picks the owner. Each input starts from empty
// databases in the fuzzer's own root, which goes with the process.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/plugins/ab_contacts_dataclass_owner.h"
#include "accounts/plugins/cdco_calendar_dataclass_owner.h"
#include "platform/accounts/account_types.h"
#include "platform/contacts/address_book.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tests/support/fuzz_folder.h"

namespace {

namespace pa = platform::accounts;
namespace pc = platform::calendar;
namespace pco = platform::contacts;

// The static initialiser runs its lambda on the first call only, and the root is itself static, so
// it stays in place for every later input. This has to come before any path is resolved, since the
// entry point deletes whole folders.
void setUpOnce() {
    static const bool done = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("dataclass-fuzz");
        return true;
    }();
    (void)done;
}

// A cursor over the input that yields 0 for ever once the bytes run out. Builders can therefore
// read without checking, but a loop that should stop with the input must test more().
struct Bytes {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

// Picked by a byte modulo the array's size, so adding or reordering entries changes what existing
// inputs mean.
const char *const kTypes[] = {pa::kAccountTypeIdentifierOvrinAccount,  pa::kAccountTypeIdentifierCalDAV,
                              pa::kAccountTypeIdentifierCardDAV,       pa::kAccountTypeIdentifierExchange,
                              pa::kAccountTypeIdentifierHotmail,       pa::kAccountTypeIdentifierGmail,
                              pa::kAccountTypeIdentifierYahoo,         pa::kAccountTypeIdentifierLDAP,
                              pa::kAccountTypeIdentifierFacebook,      pa::kAccountTypeIdentifierSubscribedCalendar,
                              pa::kAccountTypeIdentifierHolidayCalendar};
const char *const kClasses[] = {pa::kAccountDataclassCalendars, pa::kAccountDataclassReminders,
                                pa::kAccountDataclassContacts};

// Makes one to four accounts, never none, which is what lets later code take a byte modulo
// accounts.size() without dividing by zero.
std::vector<pa::Account> makeAccounts(Bytes &in) {
    std::vector<pa::Account> accounts;
    const int n = 1 + in.next() % 4;
    for (int i = 0; i < n; ++i) {
        pa::Account a;
        a.identifier = "account-" + std::to_string(i);
        a.accountTypeIdentifier = kTypes[in.next() % std::size(kTypes)];
        const uint8_t bits = in.next();
        // A parent is always an earlier account, so parent links can't form a cycle; the i > 0
        // test also avoids a modulo by zero. For i = 2 a parent byte of 5 gives 5 % 2 = 1,
        // "account-1". The byte is consumed only when the low bit is set.
        if (i > 0 && (bits & 1)) a.parentAccountIdentifier = "account-" + std::to_string(in.next() % i);
        // Bit 0 is taken by the parent choice, so the classes use bits 1 to 3 in kClasses order:
        // 0x0A enables calendars and contacts.
        for (int c = 0; c < 3; ++c)
            if (bits & (2 << c)) a.enabledDataclasses.insert(kClasses[c]);
        pa::AccountStore::addAccount(a);
        accounts.push_back(a);
    }
    return accounts;
}

// Finds direct children only; a grandchild is listed under its own parent.
std::vector<pa::Account> childrenOf(const pa::Account &parent, const std::vector<pa::Account> &accounts) {
    std::vector<pa::Account> out;
    for (const auto &a : accounts)
        if (a.parentAccountIdentifier == parent.identifier) out.push_back(a);
    return out;
}

// Asks for all four action lists for every account before performing anything, so those queries
// see the database as it was built.
void exercise(pa::AccountDataclassOwner &owner, const std::vector<pa::Account> &accounts, Bytes &in,
              const std::string &dataclass) {
    for (const auto &a : accounts) {
        (void)owner.actionsForAddingAccountForDataclass(a, dataclass);
        (void)owner.actionsForDeletingAccountForDataclass(a, dataclass);
        (void)owner.actionsForEnablingDataclassOnAccountForDataclass(a, dataclass);
        (void)owner.actionsForDisablingDataclassOnAccountForDataclass(a, dataclass);
    }
    // Each round uses up to two bytes, so the loop ends, and it performs as many actions as the
    // input has left. A last odd byte picks an account and its action byte reads as 0.
    while (in.more()) {
        const auto &a = accounts[in.next() % accounts.size()];
        const uint8_t action = in.next();
        // One byte gives both the action's number, 0 to 6, and its flag from the top bit: 0x83 is
        // 131, so number 5 with the flag true.
        owner.performActionForAccountWithChildrenForDataclass({action % 7, (action & 0x80) != 0}, a,
                                                              childrenOf(a, accounts), dataclass);
    }
}

void calendars(Bytes &in, const std::vector<pa::Account> &accounts) {
    {
        auto db = pc::CalDatabase::open(0);
        if (!db) return;
        // The local store comes first, so the list is never empty and calendars can land in it
        // even when no other store is made.
        std::vector<int64_t> stores{db->localStore()->rowid};
        const int nStores = in.next() % 4;
        for (int i = 0; i < nStores; ++i) {
            auto s = db->createStore();
            // Leaves the whole function, so the owner isn't run on a half-built database.
            if (!s) return;
            const uint8_t bits = in.next();
            // Taken from the accounts made earlier so that stores can match them; two stores may
            // get the same identifier.
            s->externalIdentifier = accounts[in.next() % accounts.size()].identifier;
            s->allowsEvents = bits & 1;
            s->allowsTasks = bits & 2;
            s->facebook = bits & 4;
            db->updateStore(*s);
            stores.push_back(s->rowid);
        }
        const int nCalendars = in.next() % 6;
        for (int i = 0; i < nCalendars; ++i) {
            pc::CalCalendar c;
            c.store = stores[in.next() % stores.size()];
            // One byte sets every property: 0xC6 gives "Home", events and tasks allowed, neither
            // subscribed nor read-only, sharing status 2 and type "caldav".
            const uint8_t bits = in.next();
            c.title = (bits & 1) ? "Work" : "Home";
            c.allowsEvents = bits & 2;
            c.allowsTasks = bits & 4;
            c.subscribed = bits & 8;
            c.readOnly = bits & 16;
            c.sharingStatus = (bits >> 5) & 3;
            c.type = (bits & 0x80) ? "caldav" : "local";
            auto added = db->addCalendar(c);
            if (!added) continue;
            // Item kinds are drawn without regard to the calendar's allowed kinds, so a calendar
            // may hold items it doesn't allow.
            const int items = in.next() % 8;
            for (int k = 0; k < items; ++k)
                db->addItem(added->rowid, (in.next() & 1) ? pc::kCalEntityTypeTask : pc::kCalEntityTypeEvent, "item");
        }
        if (in.next() & 1) db->setProperty("Work-CalDAVInfo", "x");
        db->save();
    }
    // Made after the block above has saved and dropped its own database handle.
    accounts::CDCOCalendarDataClassOwner owner;
    exercise(owner, accounts, in, (in.next() & 1) ? pa::kAccountDataclassCalendars : pa::kAccountDataclassReminders);
}

void contacts(Bytes &in, const std::vector<pa::Account> &accounts) {
    {
        auto db = pco::ABContactsDatabase::open();
        if (!db) return;
        // Index 0 must stay the local source, because the enabled flag is set through sources[0]
        // below.
        std::vector<pco::ABSource> sources{*db->localSource()};
        const int nAccounts = in.next() % 3;
        for (int i = 0; i < nAccounts; ++i) {
            auto record = db->createAccount();
            if (!record) return;
            db->setAccountIdentifier(record->rowid, accounts[in.next() % accounts.size()].identifier);
            const int nSources = in.next() % 3;
            for (int k = 0; k < nSources; ++k)
                if (auto s = db->createSourceForAccount(record->rowid)) sources.push_back(*s);
        }
        const int people = in.next() % 8;
        for (int i = 0; i < people; ++i) {
            // The reference stays valid because nothing is added to the vector in this loop.
            const auto &source = sources[in.next() % sources.size()];
            if (in.next() & 1)
                db->addGroupToSource(source, "Group");
            else
                db->addPersonToSource(source, "First", "Last");
        }
        db->setSourceEnabled(sources[0].rowid, in.next() & 1);
        db->save();
    }
    accounts::ABContactsDataclassOwner owner;
    exercise(owner, accounts, in, pa::kAccountDataclassContacts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpOnce();
    // The size limit also bounds the action loop, which uses two bytes a round, to fewer than 128
    // rounds.
    if (size == 0 || size > 256) return 0;
    std::error_code ec;
    // Has to precede makeAccounts, which already adds to the account store. The error_code
    // overload keeps a failed removal from throwing, and its result is ignored.
    for (const char *folder : {"/var/mobile/Library/Calendar", "/var/mobile/Library/AddressBook",
                               "/var/mobile/Library/Accounts"})
        std::filesystem::remove_all(platform::paths::resolve(folder), ec);
    Bytes in{data, size};
    const uint8_t which = in.next();
    const auto accounts = makeAccounts(in);
    if (which & 1)
        contacts(in, accounts);
    else
        calendars(in, accounts);
    return 0;
}
