#pragma once
// ContactsOwnerPlugin: the data-class owner of contacts. It offers the
// choices when an account comes, goes or switches contacts on or off, and
// carries the chosen one out on the contacts database: the contacts-database
// account that stands for the syncing account, moves between the local
// source and the account's sources, and the local source shown or hidden.
// Every access to the database runs on one serial queue.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/dataclass_owner.h"
#include "platform/contacts/contacts_database.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;
namespace pco = platform::contacts;

class ABContactsDataclassOwner : public platform::runtime::QFObject, public pa::AccountDataclassOwner {
  public:
    PLATFORM_RUNTIME_CLASS(ABContactsDataclassOwner, platform::runtime::QFObject)

    ABContactsDataclassOwner();

    static std::vector<std::string> dataclassesOwned() { return {pa::kAccountDataclassContacts}; }
    std::vector<std::string> dataclasses() override { return dataclassesOwned(); }
    pa::AccountDataclassActions actionsForAddingAccountForDataclass(const pa::Account &account,
                                                                     const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForDeletingAccountForDataclass(const pa::Account &account,
                                                                       const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForEnablingDataclassOnAccountForDataclass(const pa::Account &account,
                                                                                  const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForDisablingDataclassOnAccountForDataclass(
        const pa::Account &account, const std::string &dataclass) override;
    bool performActionForAccountWithChildrenForDataclass(const pa::AccountDataclassAction &action,
                                                         const pa::Account &account,
                                                         const std::vector<pa::Account> &children,
                                                         const std::string &dataclass) override;

    bool createContactsAccountForAccountWithChildren(const pa::Account &account, const std::vector<pa::Account> &children);
    bool removeContactsAccountForAccountWithChildren(const pa::Account &account, const std::vector<pa::Account> &children);
    std::optional<pco::ABAccountRecord> contactsAccountForAccountWithChildren(const pa::Account &account,
                                                                            const std::vector<pa::Account> &children);
    std::optional<pco::ABSource> defaultSourceForAccountWithChildrenCreatingIfNecessary(
        const pa::Account &account, const std::vector<pa::Account> &children, bool create);
    bool _mergeContactsFromLocalSourceIntoSource(const std::optional<pco::ABSource> &destination);
    bool mergeContactsAccountIntoLocalSource(const std::optional<pco::ABAccountRecord> &account);
    bool _removeContactsAccount(const std::optional<pco::ABAccountRecord> &account);
    bool _drainLocalStore();
    bool _isLocalSourceEmpty();
    bool _areSourcesEmptyForAccount(const pa::Account &account);
    void _setLocalSourceEnabled(bool enabled);
    void _enableLocalSourceIfNecessaryIgnoringAccount(const pa::Account &account);
    std::optional<pa::Account> _syncingAccountForParentAccountWithChildren(const pa::Account &account,
                                                                           const std::vector<pa::Account> &children);
    std::shared_ptr<pa::AccountStore> _accountStore();
    // On the queue only.
    std::shared_ptr<pco::ABContactsDatabase> _addressBook();
    static const platform::log::Handle &log();

  private:
    // The lookup for work already on the queue.
    std::optional<pco::ABAccountRecord> contactsAccountDirect(const pa::Account &account,
                                                              const std::vector<pa::Account> &children);
    std::vector<pa::Account> childrenInStore(const pa::Account &account);

    std::shared_ptr<pco::ABContactsDatabase> addressBook_;
    std::shared_ptr<platform::dispatch::Queue> _addressBookQueue;
};

}  // namespace accounts
