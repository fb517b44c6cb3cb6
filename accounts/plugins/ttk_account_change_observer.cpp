/*
 * Reacts to account store changes in two steps, before and after the change is made, and acts only
 * on an account that tk_isPrimaryOvrinAccountInStore accepts. Each step logs the call, then picks
 * which of the two account objects to test, because the change type decides whether the new or the
 * old one counts. The first step acts on additions and deletions, while the second posts one
 * notification whatever the type was. Nothing is remembered between the two.
 */
#include "accounts/plugins/ttk_account_change_observer.h"

#include "accounts/plugins/account_stubfold.h"
#include "platform/notify/named.h"
#include "platform/passes/payment_services.h"

namespace accounts {

namespace pp = platform::passes;

// The handle is created on first use and not deleted, so it stays valid while other static objects
// are being destroyed.
const platform::log::Handle &TTKAccountChangeObserver::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "PassAccountWatcher");
    return *handle;
}

// An addition is judged by the incoming account and any other type by the old one, so the result
// is null when a change other than an addition comes without an old account.
const pa::Account *TTKAccountChangeObserver::_accountForChangeTypeAccountOldAccount(int changeType,
                                                                                   const pa::Account &account,
                                                                                   const pa::Account *oldAccount) {
    return changeType == pa::kAccountChangeTypeAdded ? &account : oldAccount;
}

bool TTKAccountChangeObserver::accountWillChangeWithTypeInStoreOldAccount(pa::Account &account, int changeType,
                                                                          pa::AccountStore &store,
                                                                          const pa::Account *oldAccount) {
    log().info("Notice: Account change observer: account %@ will change with type %d store %@ old account %@",
               account.identifier, changeType, "accounts", oldAccount ? oldAccount->identifier : std::string("none"));
    const pa::Account *examined = _accountForChangeTypeAccountOldAccount(changeType, account, oldAccount);
    if (!examined || !tk_isPrimaryOvrinAccountInStore(*examined, &store)) return false;
    // Other change types, such as a modification, pass through here without action.
    if (changeType == pa::kAccountChangeTypeAdded) {
        log().info("New primary Nimbra account will be added");
        pp::TTKPaymentDeviceRegistrationService::sharedInstance()->performDeviceRegistrationWithCompletion(
            [](unsigned long result) { log().info("Notice: Device Registration result was: %lu", result); });
    } else if (changeType == pa::kAccountChangeTypeDeleted) {
        log().info("Warning: Primary Nimbra account will be deleted");
        platform::notify::post(pp::TTKAccountDeletedNotification);
        pp::TTKPeerPaymentWebService::sharedService()->peerPaymentService().handleAccountDeleted();
    }
    // The result is false on every path, handled or not.
    return false;
}

void TTKAccountChangeObserver::accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType,
                                                                         pa::AccountStore &store,
                                                                         const pa::Account *oldAccount) {
    log().info("Notice: Account change observer: account %@ did change with type %d store %@ old account %@",
               account.identifier, changeType, "accounts", oldAccount ? oldAccount->identifier : std::string("none"));
    // Only a deletion tests the old account here; a modification tests the new one, unlike in the
    // step before the change.
    const pa::Account *examined = changeType == pa::kAccountChangeTypeDeleted ? oldAccount : &account;
    if (!examined || !tk_isPrimaryOvrinAccountInStore(*examined, &store)) return;
    log().info("Notice: Primary Nimbra account did change");
    platform::notify::post(pp::TTKAccountChangedNotification);
}

PLATFORM_RUNTIME_REGISTER(TTKAccountChangeObserver) {}

}  // namespace accounts
