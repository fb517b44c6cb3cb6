#include "accounts/plugins/account_stubfold.h"

#include "platform/accounts/account_types.h"

namespace accounts {

bool tk_isPrimaryOvrinAccountInStore(const platform::accounts::Account &account,
                                     const platform::accounts::AccountStore *) {
    return account.accountTypeIdentifier == platform::accounts::kAccountTypeIdentifierOvrinAccount &&
           account.isPrimaryAccount;
}

}  // namespace accounts
