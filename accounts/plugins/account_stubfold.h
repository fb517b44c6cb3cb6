#pragma once
// PassAccountWatcher's addition to the platform's account: whether it is the
// primary cloud account.

#include "platform/accounts/account_store.h"

namespace accounts {

// The store is not consulted.
bool tk_isPrimaryOvrinAccountInStore(const platform::accounts::Account &account,
                                     const platform::accounts::AccountStore *store);

}  // namespace accounts
