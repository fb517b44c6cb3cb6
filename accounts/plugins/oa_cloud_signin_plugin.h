#pragma once
// OACloudSigninPlugin: the account framework's login plug-in for the cloud
// service. It tells the sign-in requests about the primary cloud account and
// the lost-mode exit need, and creates or updates the cloud account from the
// server's answer.

#include <chrono>

#include "platform/accounts/login_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kCloudSigninPluginIdentifier = "com.ovrin.accounts.CloudSigninPlugin";

class OACloudSigninPlugin : public platform::runtime::QFObject, public pa::AccountLoginPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(OACloudSigninPlugin, platform::runtime::QFObject)

    std::string serviceIdentifier() override { return "com.ovrin.cumbrel"; }
    platform::Value::Dictionary parametersForLoginRequest() override;
    platform::Value::Dictionary parametersForIdentityEstablishmentRequest() override;
    void handleLoginResponseCompletion(const std::optional<platform::Value::Dictionary> &response,
                                       LoginCompletion completion) override;

    void _addAccountWithServerResponsePasswordEmailAddress(const pa::ProvisioningResponse &response,
                                                           const std::optional<std::string> &password,
                                                           const std::optional<std::string> &emailAddress);
    void _updateAccountWithProvisioningResponseEmailAddress(pa::Account &account,
                                                            const pa::ProvisioningResponse &response,
                                                            const std::optional<std::string> &emailAddress);
    std::string _descriptionFromEmailAddress(const std::string &accountName);
    // The store as it stands now (read afresh, as saves change it).
    std::shared_ptr<pa::AccountStore> _accountStore();

    // How long a save may take ("SaveTimeout" seconds in the bundle's
    // preference domain, default 30).
    static std::chrono::milliseconds saveTimeout();
    static const platform::log::Handle &log();

  private:
    void save(const pa::Account &account);
};

}  // namespace accounts
