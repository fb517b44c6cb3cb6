/*
 * Puts the whole logic of both halves in one base class, so that the two subclasses add only a
 * constructor that takes the calendar owner. None of the base's methods but the destructor is
 * virtual; what differs between the halves is reached through the traits reference handed to the
 * base constructor. Callers ask for a list of actions for an account, then pass the chosen one
 * back with the account and its children. Enabling and disabling have no rules of their own, as
 * they forward to adding and deleting.
 */
#pragma once
// The calendar owner's two halves: events and reminders. They are twins
// that differ in the entity type they move and a few rules, which each
// half's traits give (ek_dataclass_owners.cpp). Each offers the actions for
// an account by its group, and performs the chosen one on the calendar
// database through the owner.

#include <optional>
#include <string>
#include <vector>

#include "accounts/plugins/cdco_calendar_dataclass_owner.h"

namespace accounts {

class EKCalendarItemsDataclassOwner {
  public:
    // Left incomplete here, which is enough because the class holds just a reference; code that
    // reads a trait needs the full definition first.
    struct Traits;
    EKCalendarItemsDataclassOwner(CDCOCalendarDataClassOwner *owner, const Traits &traits)
        : _calendarOwner(owner), traits_(traits) {}
    virtual ~EKCalendarItemsDataclassOwner() = default;

    pa::AccountDataclassActions actionsForAddingAccount(const pa::Account &account);
    pa::AccountDataclassActions actionsForDeletingAccount(const pa::Account &account);
    // Gives exactly the list for adding, so a change to the adding rules changes enabling too.
    pa::AccountDataclassActions actionsForEnablingDataclassOnAccount(const pa::Account &account) {
        return actionsForAddingAccount(account);
    }
    pa::AccountDataclassActions actionsForDisablingDataclassOnAccount(const pa::Account &account) {
        return actionsForDeletingAccount(account);
    }
    bool performActionForAccountWithChildren(const pa::AccountDataclassAction &action, const pa::Account &account,
                                             const std::vector<pa::Account> &children);

    bool _isReadOnlyAccount(const pa::Account &account) const;
    bool _isLocalStoreEmpty();
    bool _isStoreEmptyForAccount(const pa::Account &account);
    bool _setUpCalStoreForParentAccountWithChildren(const pa::Account &account, const std::vector<pa::Account> &children);
    bool _createFacebookStoreForParentAccountWithChildren(const pa::Account &account,
                                                          const std::vector<pa::Account> &children);
    bool _removeStoreForAccountWithChildren(const pa::Account &account, const std::vector<pa::Account> &children);
    // An empty result means there is no store to hand back. The clear and merge methods take the
    // same optional type, so the result can be passed on without unwrapping.
    std::optional<pc::CalStore> _copyStoreForAccountWithChildren(const pa::Account &account,
                                                                 const std::vector<pa::Account> &children);
    std::optional<pc::CalStore> _copyStoreWithExternalIdentifier(const std::string &externalIdentifier);
    bool _clearAllItemsFromStore(const std::optional<pc::CalStore> &store);
    bool _clearAllItemsFromStoreForParentAccountWithChildren(const pa::Account &account,
                                                             const std::vector<pa::Account> &children);
    bool _drainLocalStore();
    void _setLocalStoreEnabled(bool enabled);
    void _enableLocalStoreIfNecessaryIgnoringAccount(const pa::Account &account);
    void _disableStoreForAccountWithChildren(const pa::Account &account, const std::vector<pa::Account> &children);
    bool _mergeItemsFromLocalStoreIntoStore(const std::optional<pc::CalStore> &store);
    bool _mergeItemsIntoLocalStoreFromStore(const std::optional<pc::CalStore> &store);
    std::optional<pa::Account> _syncingAccountForParentAccountWithChildren(const pa::Account &account,
                                                                           const std::vector<pa::Account> &children);

  protected:
    enum class Group { None, ReadOnly, Syncing, Cloud };
    Group groupOf(const pa::Account &account) const;
    std::vector<pa::Account> childrenInStore(const pa::Account &account);

    // Borrowed: the defaulted destructor doesn't delete it, so the calendar owner must outlive
    // this object.
    CDCOCalendarDataClassOwner *_calendarOwner;
    // A reference, not a copy: the traits must live as long as this object, and a temporary passed
    // to the constructor would dangle. It also makes the class non-assignable.
    const Traits &traits_;
};

class EKEventsDataclassOwner : public EKCalendarItemsDataclassOwner {
  public:
    // initWithCalendarOwner:
    explicit EKEventsDataclassOwner(CDCOCalendarDataClassOwner *owner);
};

class EKRemindersDataclassOwner : public EKCalendarItemsDataclassOwner {
  public:
    // initWithCalendarOwner:
    explicit EKRemindersDataclassOwner(CDCOCalendarDataClassOwner *owner);
};

}  // namespace accounts
