#pragma once
// The contacts store's upkeep, as a repair tool runs it on the main
// database (address_book.h): SQLite's integrity check, the sort data's
// check, the people's search index (FTS5) made again from their names, the
// default source of each account (exactly one), the person linker that
// joins recently added people to those of the same name in batches, and
// the social-account migrator's pending merge or delete of an account's
// contacts. Also the contacts framework's diagnostic log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/address_book.h"
#include "platform/log/log.h"

namespace platform::contacts {

// The contacts framework's diagnostic log (levels 0 to 7, 7 the most
// detailed): a line of level 5 or less is written at the default level.
const log::Handle &diagnosticLog();
void ABDiagnosticsLog(int level, const std::string &line);

// The upkeep of one address book; it must outlive these objects.
class ABDatabaseRepair {
  public:
    explicit ABDatabaseRepair(AddressBook &book) : book_(book) {}
    bool integrityCheck();
    // Whether the sort data hold; when not, a rebuild is asked for.
    bool checkSortData(bool *rebuildRequested);
    // The search index of every person's names, made again.
    bool rebuildSearchIndex();
    // People whose names match the query in the search index (tests).
    std::vector<int64_t> searchIndexMatches(const std::string &query);
    // Each account with sources has exactly one default source (its first,
    // unless one already is); update makes it so. True when it held or was
    // mended.
    bool checkDefaultSourceIntegrity(bool update);

  private:
    AddressBook &book_;
};

// Joins people of the same given and family name under one link (the
// lowest ROWID among them); a person no one matches stays alone.
class ABPersonLinker {
  public:
    explicit ABPersonLinker(AddressBook &book) : book_(book) {}
    // Whether the link data hold for the book: every link is of a person
    // who is there.
    static bool linkDataValidForAddressBook(AddressBook &book);
    // Links at most limit people added since the last batch; true when
    // more remain.
    bool linkRecentlyAddedPeopleWithLimit(int64_t limit);
    // The link of a person, or none when the person was not linked yet.
    std::optional<int64_t> linkOfPerson(int64_t person);

  private:
    AddressBook &book_;
};

// A social account's contacts waiting to be merged into the local source
// (the account goes, its people stay) or deleted with the account.
class ABSocialAccountContactMigrator {
  public:
    enum Action : int64_t { kNone = 0, kMerge = 1, kDelete = 2 };
    explicit ABSocialAccountContactMigrator(AddressBook &book) : book_(book) {}
    static bool setPendingActionForAccount(AddressBook &book, int64_t account, Action action);
    // Runs every pending action and clears it; false when one failed (it
    // stays pending).
    bool performPendingMergeOrDeleteAction();

  private:
    AddressBook &book_;
};

}  // namespace platform::contacts
