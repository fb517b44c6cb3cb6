#pragma once
// The contacts store as apps see it: contacts (given and family name, phone
// numbers with labels, a messaging destination), the favourites in the
// user's order, and the user-activity dictionary that lets the paired phone
// open a contact's card. It lives in the main database of address_book.h
// (people are its contacts), which is owner-only: 0600 in a 0700 folder.
//
// Apps read; the contacts tool (corvel-contactsctl) writes. Each change of
// the favourites posts the list's and the entry's notifications
// (favorites.h) in the writing process, and every change saved posts the
// named notification kContactStoreDidChangeNotification to every process.
// Lists read the store again each time they appear, and while they show
// at each such post.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

struct sqlite3;

namespace platform::contacts {

inline constexpr const char *kContactStoreErrorDomain = "com.ovrin.contacts.store";
// Posted (platform/notify named.h) after each change the store saved.
inline constexpr const char *kContactStoreDidChangeNotification = "com.ovrin.contacts.storeDidChange";

// Keys a fetch may ask for; a contact answers only the keys it was fetched
// with (its identifier always).
inline constexpr const char *CNContactGivenNameKey = "givenName";
inline constexpr const char *CNContactFamilyNameKey = "familyName";
inline constexpr const char *CNContactPhoneNumbersKey = "phoneNumbers";
inline constexpr const char *CNContactMessagingDestinationKey = "messagingDestination";

// The identifier the phone continues a card from, in the user activity's
// dictionary (userActivityUserInfoForContact).
inline constexpr const char *kCNContactActivityIdentifierKey = "contactIdentifier";
inline constexpr const char *kCNContactActivityNameKey = "displayName";

// Bounds of what the store takes and reads back.
inline constexpr size_t kCNMaxTextLength = 1024;
inline constexpr size_t kCNMaxPhoneNumbers = 64;
inline constexpr size_t kCNMaxEmailAddresses = 64;

// A key descriptor: the keys one client needs.
using CNKeyDescriptor = std::set<std::string>;

struct CNLabeledPhoneNumber {
    std::string label;  // "mobile", "home", …; may be empty
    std::string value;  // as the user typed it
    bool operator==(const CNLabeledPhoneNumber &) const = default;
};

class CNContact : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CNContact, runtime::QFObject)
    const std::string &identifier() const { return identifier_; }
    const std::string &givenName() const { return givenName_; }
    const std::string &familyName() const { return familyName_; }
    const std::vector<CNLabeledPhoneNumber> &phoneNumbers() const { return phoneNumbers_; }
    const std::string &messagingDestination() const { return messagingDestination_; }
    bool isKeyAvailable(const std::string &key) const { return keys_.count(key) != 0; }
    // Given then family name; the first number when both are empty.
    std::string displayName() const;
    bool isEqual(const runtime::QFObject &other) const override;
    std::string description() const override;

    // The store fills contacts; so do tests.
    static std::shared_ptr<CNContact> make(std::string identifier, std::string given, std::string family,
                                           std::vector<CNLabeledPhoneNumber> numbers, std::string messaging,
                                           CNKeyDescriptor keys);

  private:
    std::string identifier_, givenName_, familyName_, messagingDestination_;
    std::vector<CNLabeledPhoneNumber> phoneNumbers_;
    CNKeyDescriptor keys_;
};

// One favourite: a contact and the number it calls, at its place in the list.
struct CNFavoritesEntry {
    int64_t position = 0;  // 0-based
    std::string contactIdentifier;
    std::string name;
    CNLabeledPhoneNumber number;
};

class CNContactStore : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CNContactStore, runtime::QFObject)
    CNContactStore() = default;
    ~CNContactStore() override;

    // Every contact, sorted as the list shows them (family name, then given
    // name), with the keys asked for.
    std::vector<std::shared_ptr<CNContact>> unifiedContactsWithKeys(const CNKeyDescriptor &keys, Error *error = nullptr);
    std::shared_ptr<CNContact> unifiedContactWithIdentifierKeysToFetch(const std::string &identifier,
                                                                      const CNKeyDescriptor &keys,
                                                                      Error *error = nullptr);
    std::vector<CNFavoritesEntry> favorites(Error *error = nullptr);
    // The contact one of whose e-mail addresses is the address (letter case
    // aside), with its name; nothing when none has it.
    std::shared_ptr<CNContact> contactWithEmailAddress(const std::string &address, Error *error = nullptr);
    // What the contact's user activity carries: its identifier and name.
    Value userActivityUserInfoForContact(const std::shared_ptr<CNContact> &contact) const;

    // A person by the internal UUID or the assistant's identifier it was
    // given (setExternalIdentifiers); nothing when none has it.
    std::optional<std::string> contactIdentifierWithInternalUUID(const std::string &uuid, Error *error = nullptr);
    std::optional<std::string> contactIdentifierWithAssistantIdentifier(const std::string &identifier,
                                                                        Error *error = nullptr);

    // Writers (the contacts tool). Texts longer than kCNMaxTextLength and
    // more than kCNMaxPhoneNumbers numbers are refused, as are numbers with
    // no digits.
    std::optional<std::string> addContact(const std::string &given, const std::string &family,
                                          const std::vector<CNLabeledPhoneNumber> &numbers,
                                          const std::string &messagingDestination, Error *error = nullptr);
    bool removeContact(const std::string &identifier, Error *error = nullptr);
    // Appends a favourite for the contact's number at numberIndex.
    bool addFavorite(const std::string &identifier, size_t numberIndex, Error *error = nullptr);
    bool removeFavoriteAtPosition(int64_t position, Error *error = nullptr);
    bool moveFavorite(int64_t from, int64_t to, Error *error = nullptr);
    // The contact's internal UUID and assistant identifier (each unique;
    // empty for none), replacing what it had.
    bool setExternalIdentifiers(const std::string &identifier, const std::string &internalUUID,
                                const std::string &assistantIdentifier, Error *error = nullptr);
    // The contact's e-mail addresses, replacing what it had; at most
    // kCNMaxEmailAddresses, none empty or longer than kCNMaxTextLength.
    bool setEmailAddresses(const std::string &identifier, const std::vector<std::string> &addresses,
                           Error *error = nullptr);

  private:
    sqlite3 *database(Error *error);
    bool commit(bool favoritesChanged, Error *error);
    std::optional<std::string> contactIdentifierWhere(const char *column, const std::string &value, Error *error);
    sqlite3 *db_ = nullptr;
};

// The contact's name in the full-name style: given then family name (the
// contact fetched with both keys).
std::string CNContactFullName(const CNContact &contact);

namespace detail {
// The rows of an open database read back, bounded (fuzz targets).
std::vector<std::shared_ptr<CNContact>> readContacts(sqlite3 *db, const CNKeyDescriptor &keys,
                                                     std::optional<int64_t> only);
std::vector<CNFavoritesEntry> readFavorites(sqlite3 *db);
// The tables beside the address book's own; made when missing.
extern const char *const kContactStoreTables;
}  // namespace detail

}  // namespace platform::contacts
