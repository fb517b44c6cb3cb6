#pragma once
// The accounts service's data-class-owner interface. When an account is
// added or deleted, or one of its data classes switched on or off, the
// owner of each data class concerned says which actions to offer (in
// order) and performs the one chosen. Every operation is optional.

#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"

namespace platform::accounts {

// Where the service finds the owners.
inline constexpr const char *kDataclassOwnersFolder = "/System/Library/Accounts/DataclassOwners";

inline constexpr const char *kAccountDataclassCalendars = "com.ovrin.Dataclass.Calendars";
inline constexpr const char *kAccountDataclassReminders = "com.ovrin.Dataclass.Reminders";
inline constexpr const char *kAccountDataclassContacts = "com.ovrin.Dataclass.Contacts";

// Account types of other services that hold data classes.
inline constexpr const char *kAccountTypeIdentifierCalDAV = "com.ovrin.account.caldav";
inline constexpr const char *kAccountTypeIdentifierCardDAV = "com.ovrin.account.carddav";
inline constexpr const char *kAccountTypeIdentifierExchange = "com.ovrin.account.exchange";
inline constexpr const char *kAccountTypeIdentifierHotmail = "com.ovrin.account.hotmail";
inline constexpr const char *kAccountTypeIdentifierGmail = "com.ovrin.account.gmail";
inline constexpr const char *kAccountTypeIdentifierYahoo = "com.ovrin.account.yahoo";
inline constexpr const char *kAccountTypeIdentifierLDAP = "com.ovrin.account.ldap";
inline constexpr const char *kAccountTypeIdentifierFacebook = "com.ovrin.account.facebook";
inline constexpr const char *kAccountTypeIdentifierSubscribedCalendar = "com.ovrin.account.subscribedcalendar";
inline constexpr const char *kAccountTypeIdentifierHolidayCalendar = "com.ovrin.account.holidaycalendar";

// The data classes accounts of a type can sync.
std::vector<std::string> supportedDataclassesForAccountType(const std::string &accountTypeIdentifier);
bool accountTypeSupportsDataclass(const std::string &accountTypeIdentifier, const std::string &dataclass);

// Action types.
enum AccountDataclassActionType : int {
    kAccountDataclassActionNone = 0,
    kAccountDataclassActionSetUp = 1,
    kAccountDataclassActionKeepLocally = 2,
    kAccountDataclassActionDelete = 3,
    kAccountDataclassActionKeepBeside = 4,
    kAccountDataclassActionMerge = 5,
    kAccountDataclassActionDeleteLocal = 6,
};

struct AccountDataclassAction {
    int type = kAccountDataclassActionNone;
    bool destructive = false;
    static AccountDataclassAction actionWithType(int type) { return {type, false}; }
    static AccountDataclassAction destructiveActionWithType(int type) { return {type, true}; }
    bool operator==(const AccountDataclassAction &) const = default;
    // "5", or "3D" for the destructive form.
    std::string description() const { return std::to_string(type) + (destructive ? "D" : ""); }
};
using AccountDataclassActions = std::optional<std::vector<AccountDataclassAction>>;

class AccountDataclassOwner {
  public:
    virtual ~AccountDataclassOwner() = default;

    // The data classes owned, in order.
    virtual std::vector<std::string> dataclasses() { return {}; }
    virtual AccountDataclassActions actionsForAddingAccountForDataclass(const Account &, const std::string &) {
        return std::nullopt;
    }
    virtual AccountDataclassActions actionsForDeletingAccountForDataclass(const Account &, const std::string &) {
        return std::nullopt;
    }
    virtual AccountDataclassActions actionsForEnablingDataclassOnAccountForDataclass(const Account &,
                                                                                   const std::string &) {
        return std::nullopt;
    }
    virtual AccountDataclassActions actionsForDisablingDataclassOnAccountForDataclass(const Account &,
                                                                                    const std::string &) {
        return std::nullopt;
    }
    virtual bool performActionForAccountWithChildrenForDataclass(const AccountDataclassAction &, const Account &,
                                                                 const std::vector<Account> &, const std::string &) {
        return false;
    }
};

}  // namespace platform::accounts
