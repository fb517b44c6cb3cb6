#pragma once
// PassAccountWatcher: the payments and passes side of the primary cloud
// account. Its arrival registers the device for payments; its deletion tells
// the passes framework and peer payments; every change of it is posted to
// the passes framework.

#include "platform/accounts/account_notification_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

class TTKAccountChangeObserver : public platform::runtime::QFObject, public pa::AccountNotificationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(TTKAccountChangeObserver, platform::runtime::QFObject)

    bool accountWillChangeWithTypeInStoreOldAccount(pa::Account &account, int changeType, pa::AccountStore &store,
                                                    const pa::Account *oldAccount) override;
    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType, pa::AccountStore &store,
                                                   const pa::Account *oldAccount) override;

    static const pa::Account *_accountForChangeTypeAccountOldAccount(int changeType, const pa::Account &account,
                                                                      const pa::Account *oldAccount);
    static const platform::log::Handle &log();
};

}  // namespace accounts
