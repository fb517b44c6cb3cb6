#include "accounts/plugins/mq_account_notification_plugin.h"

#include "platform/accounts/account_types.h"
#include "platform/authkit/account_services.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"

namespace accounts {

namespace ak = platform::authkit;

namespace {

// The helper's request on the global queue; the open transaction keeps the
// host alive until it has run.
void callHelper(std::string accountIdentifier, int reason) {
    auto helper = std::make_shared<ak::CloudNotificationHelperConnection>();
    platform::ipc::beginTransaction();
    platform::dispatch::Queue::global()->async([helper, accountIdentifier, reason] {
        if (reason == 0)
            helper->unregisterAccount(accountIdentifier);
        else
            helper->registerAccountWithReason(accountIdentifier, reason);
        platform::ipc::endTransaction();
    });
}

}  // namespace

const platform::log::Handle &MQAccountNotificationPlugin::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "LostModeAccountWatcher");
    return *handle;
}

bool MQAccountNotificationPlugin::accountWillChangeWithTypeInStoreOldAccount(pa::Account &, int changeType,
                                                                             pa::AccountStore &,
                                                                             const pa::Account *oldAccount) {
    if (changeType != pa::kAccountChangeTypeDeleted || !oldAccount ||
        oldAccount->accountTypeIdentifier != pa::kAccountTypeIdentifierOvrinAccount)
        return false;
    log().info("Nimbra account %@ is going away! Will notify Matrona...", oldAccount->identifier);
    callHelper(oldAccount->identifier, 0);
    return false;
}

void MQAccountNotificationPlugin::accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account,
                                                                            int changeType, pa::AccountStore &,
                                                                            const pa::Account *) {
    if (account.accountTypeIdentifier != pa::kAccountTypeIdentifierOvrinAccount) return;
    int reason;
    if (changeType == pa::kAccountChangeTypeAdded) {
        log().info("Nimbra account %@ has been added! Will notify Matrona...", account.identifier);
        reason = ak::kCloudNotificationReasonAdded;
    } else if (changeType == pa::kAccountChangeTypeModified) {
        log().info("Nimbra account %@ has changed! Will notify Matrona...", account.identifier);
        reason = ak::kCloudNotificationReasonChanged;
    } else {
        return;
    }
    callHelper(account.identifier, reason);
}

PLATFORM_RUNTIME_REGISTER(MQAccountNotificationPlugin) {}

}  // namespace accounts
