#pragma once
// LostModeAccountWatcher: cloud accounts registered with the
// cloud-notification helper when added (reason 1) or changed (reason 2), and
// unregistered before they are deleted. The helper is called off the
// accounts service's thread, under a keep-alive transaction.

#include "platform/accounts/account_notification_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

class MQAccountNotificationPlugin : public platform::runtime::QFObject, public pa::AccountNotificationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(MQAccountNotificationPlugin, platform::runtime::QFObject)

    bool accountWillChangeWithTypeInStoreOldAccount(pa::Account &account, int changeType, pa::AccountStore &store,
                                                    const pa::Account *oldAccount) override;
    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType, pa::AccountStore &store,
                                                   const pa::Account *oldAccount) override;
    static const platform::log::Handle &log();
};

}  // namespace accounts
