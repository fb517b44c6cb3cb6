#pragma once
// The contacts store: the main database (people and groups, with the sort
// keys of the people) and the image database, in SQLite under
// kDatabaseDirectory, each at its schema version (kMainSchemaVersion,
// kImageSchemaVersion). Opening with forced in-process migration brings an
// older database to its version in the caller's process.
//
// Also the contacts picker's preference domain, and the person-name
// formatter preferences of the international-preferences library, whose
// class is found by name (kPersonNameFormatterPreferencesClass) once the
// library is loaded (loadInternationalPreferences).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/runtime.h"

struct sqlite3;

namespace platform::contacts {

inline constexpr const char *kDatabaseDirectory = "/var/mobile/Library/AddressBook";
inline constexpr const char *kMainDatabaseName = "AddressBook.sqlitedb";
inline constexpr const char *kImageDatabaseName = "AddressBookImages.sqlitedb";
inline constexpr int kMainSchemaVersion = 69;
inline constexpr int kImageSchemaVersion = 7;
inline constexpr const char *kPickerDomain = "com.ovrin.PeoplePicker";

std::string databaseDirectory();
std::string mainDatabasePath();
std::string imageDatabasePath();

class ImageStore {
  public:
    // Null when the image database cannot be opened (or migrated).
    static std::unique_ptr<ImageStore> createWithForcedInProcessMigration();
    ~ImageStore();
    int64_t countOfImagesOfFormat(int format) const;

  private:
    ImageStore() = default;
    sqlite3 *db_ = nullptr;
};

class AddressBook {
  public:
    // The address book of the database folder; null when it cannot be
    // opened (or migrated).
    static std::unique_ptr<AddressBook> createFromDirectory(const std::string &directory, bool forceInProcessMigration,
                                                            bool inProcessLinking, bool resetSortKeys);
    ~AddressBook();
    int64_t groupCount() const;
    int64_t personCount() const;
    // Every person's sort key is the one its names give.
    bool sortDataValid() const;
    // Makes the sort keys again, at most limit people.
    bool resetSortData(int64_t limit);

  private:
    friend class ABDatabaseRepair;
    friend class ABPersonLinker;
    friend class ABSocialAccountContactMigrator;
    AddressBook() = default;
    sqlite3 *db_ = nullptr;
};

// The person-name formatter's preferences (global preferences).
inline constexpr const char *kPersonNameFormatterPreferencesClass = "QFPersonNameComponentsFormatterPreferences";

class QFPersonNameComponentsFormatterPreferences : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFPersonNameComponentsFormatterPreferences, runtime::QFObject)
    // 1 given name first, 2 family name first; 0 unset.
    int64_t defaultDisplayNameOrder() const;
    void setDefaultDisplayNameOrder(int64_t order);
    // 1 to 4; 0 unset.
    int64_t shortNameFormat() const;
    void setShortNameFormat(int64_t format);
    bool shortNameEnabled() const;
    void setShortNameEnabled(bool enabled);
    bool preferNicknames() const;
    void setPreferNicknames(bool prefer);
};

// Loads the international-preferences library (once); true when loaded.
bool loadInternationalPreferences();

}  // namespace platform::contacts
