#pragma once
// RelayAccountWatcher: signs the relay's cloud services in when the primary
// cloud account arrives (with the values of its relay account, or, when
// that does not exist yet, once one is saved) and out when it goes.

#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/account_notification_plugin.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

class RLYAccountNotificationDelegate : public platform::runtime::QFObject, public pa::AccountNotificationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(RLYAccountNotificationDelegate, platform::runtime::QFObject)

    RLYAccountNotificationDelegate();

    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType, pa::AccountStore &store,
                                                   const pa::Account *oldAccount) override;
    void _registerAccountInStore(const pa::Account &account, pa::AccountStore &store);
    void _deregisterAccountInStore(const pa::Account &account, pa::AccountStore &store);

    bool setupRequestPending() const { return _setupRequestPending; }
    // The queue the sign-ins and sign-outs run on, in order.
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return _queue; }
    static const platform::log::Handle &log();

  private:
    void _setupWithRelayAccount(const pa::Account &relayAccount);
    std::optional<pa::Account> _relayAccountWithUsernameInStore(const std::string &username,
                                                                const pa::AccountStore &store);

    std::shared_ptr<platform::dispatch::Queue> _queue;
    bool _setupRequestPending = false;
};

}  // namespace accounts
