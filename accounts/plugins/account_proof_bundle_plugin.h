#pragma once
// AccountProofBundlePlugin: the accounts service's authentication plug-in for
// the maker's cloud account family (the cloud account, its cloud-database,
// device-locator and friend-finder children, and the types that took over
// from the older shared account). Credential access with the grey-mode gate
// and the trusted clients here; the migration of tokens older releases kept
// elsewhere in account_proof_bundle_plugin_migration.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/authentication_plugin.h"
#include "platform/accounts/cloud_setup.h"
#include "platform/accounts/login_delegates.h"
#include "platform/authkit/authentication.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kOvrinAccountErrorDomain = "com.ovrin.ovrinaccount";
enum OvrinAccountErrorCode : int {
    kOvrinAccountErrorAwaitingCompanionPassword = -4,
    kOvrinAccountErrorTwoFactorRequired = -5,
    kOvrinAccountErrorRelayAlert = -6,
    kOvrinAccountErrorNoPassword = -7,
    kOvrinAccountErrorGrayMode = -10,
};

// Where legacy tokens of the older layouts are kept.
inline constexpr const char *kLegacyTokenAccessGroup = "ovrinaccount";
inline constexpr const char *kAccountProofBundleIdentifier = "com.ovrin.accounts.AccountProofBundle";
inline constexpr const char *kDevEnvironmentMarkerPath = "/var/mobile/Library/Caches/com.ovrin.setmxe";

class AccountProofBundlePlugin : public platform::runtime::QFObject, public pa::AccountAuthenticationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(AccountProofBundlePlugin, platform::runtime::QFObject)

    AccountProofBundlePlugin();
    platform::runtime::Id init();

    std::optional<pa::AccountCredential> credentialForAccountClientStoreError(pa::Account &account,
                                                                              const pa::AccountClient &client,
                                                                              pa::AccountStore &store,
                                                                              platform::Error *error) override;
    bool isPushSupportedForAccount(const pa::Account &) override { return true; }
    std::string renewalIDForAccount(const pa::Account &account) override { return account.username; }

    bool _clientHasEntitlement(const pa::AccountClient &client) const;
    static bool _isAccountInGrayMode(const pa::Account &account) { return account.needsToVerifyTerms; }

    // Legacy token migration.
    void _migrateNimbraTokenIfNeededForAccountCredential(pa::Account &account, pa::AccountCredential &credential);
    std::optional<std::string> _findAndRemoveOldNimbraTokenForAccount(const pa::Account &account);
    void _migrateDevspotTokenIfNeededForAccountCredential(pa::Account &account, pa::AccountCredential &credential,
                                                          pa::AccountStore &store);
    std::optional<std::string> _findAndRemoveOldDevspotTokenForAccount(const pa::Account &account,
                                                                       pa::AccountStore &store);
    void _migrateOvrinIDTokensIfNeededForAccountCredentialStore(pa::Account &account,
                                                                std::optional<pa::AccountCredential> &credential,
                                                                pa::AccountStore &store);
    static std::vector<std::string> _accountTypeIDsThatReplacedOvrinIDAccountType();

    // Verification and login.
    void verifyCredentialsForAccountAccountStoreOptionsCompletion(const pa::Account &account,
                                                                 std::shared_ptr<pa::AccountStore> store,
                                                                 const platform::Value::Dictionary &options,
                                                                 VerifyCompletion completion) override;
    using LoginHandler = std::function<void(bool success, const platform::Error &error)>;
    using AuthenticationCompletion =
        std::function<void(std::optional<platform::Value::Dictionary> results, const platform::Error &error)>;
    using PETCompletion = std::function<void(std::optional<std::string> pet, const platform::Error &error)>;
    // The login changes the account in place (its password, then what the
    // login-delegates request refreshed).
    void _loginWithAccountStoreUsingCookieHeadersCompanionDeviceOptionsCompletion(
        std::shared_ptr<pa::Account> account, std::shared_ptr<pa::AccountStore> store,
        std::optional<platform::Value::Dictionary> cookieHeaders,
        std::optional<platform::authkit::DeviceRecord> companionDevice, const platform::Value::Dictionary &options,
        LoginHandler completion);
    static void _silentlyAuthenticateOvrinIDAltQVIDCompanionDeviceServicesCompletion(
        const std::string &username, const std::optional<std::string> &altQVID,
        const std::optional<platform::authkit::DeviceRecord> &companionDevice, const std::vector<std::string> &services,
        AuthenticationCompletion completion);
    void _tryPasswordLoginWithAccountStoreCookieHeadersServicesCompletion(
        std::shared_ptr<pa::Account> account, std::shared_ptr<pa::AccountStore> store,
        std::optional<platform::Value::Dictionary> cookieHeaders, const std::vector<std::string> &services,
        LoginHandler completion);
    static void _convertPasswordToPETForOvrinIDAltQVIDPasswordServicesCompletion(
        const std::string &username, const std::optional<std::string> &altQVID, const std::string &password,
        const std::vector<std::string> &services, PETCompletion completion);
    static std::optional<platform::Value::Dictionary> _parametersForProxiedAuthentication();
    void _beginPETBasedLoginWithAccountPETStoreUsingCookieHeadersCompletion(
        std::shared_ptr<pa::Account> account, const std::string &pet, std::shared_ptr<pa::AccountStore> store,
        std::optional<platform::Value::Dictionary> cookieHeaders, LoginHandler completion);
    static void _handleQSALoginReponseForAccountErrorCompletion(const std::optional<pa::CloudRegistrationResponse> &response,
                                                                const pa::Account &account, const platform::Error &error,
                                                                LoginHandler completion);
    static void _handleQSAActionIfNecessaryWithDataStringForAccount(const std::optional<std::string> &action,
                                                                    const std::optional<std::string> &data,
                                                                    const pa::Account &account);
    // Renewal, with the password typed on the paired phone when no silent
    // authentication does.
    void renewCredentialsForAccountAccountStoreOptionsCompletion(const pa::Account &account,
                                                                std::shared_ptr<pa::AccountStore> store,
                                                                const platform::Value::Dictionary &options,
                                                                RenewCompletion completion) override;
    using PasswordCompletion = std::function<void(std::optional<std::string> password, const platform::Error &error)>;
    void _getPasswordFromCompanionForAccountStoreCompletion(const pa::Account &account,
                                                           std::shared_ptr<pa::AccountStore> store,
                                                           PasswordCompletion completion);
    // How long the phone may take to answer ("CompanionPasswordTimeout"
    // seconds in the bundle's preference domain, default 300).
    static std::chrono::milliseconds companionPasswordTimeout();

    // An error as the log may show it: domain, code and description only.
    static std::string loggable(const platform::Error &error);
    // The services option, and whether results hold a token for every one.
    static std::vector<std::string> servicesFromOptions(const platform::Value::Dictionary &options);
    static bool resultsHoldEveryService(const std::optional<platform::Value::Dictionary> &results,
                                        const std::vector<std::string> &services);

    // The login-delegates request and its distribution to the delegates.
    void _fetchTokenForAccountAccountStoreWithHandler(std::shared_ptr<pa::Account> account,
                                                      std::shared_ptr<pa::AccountStore> store, LoginHandler handler);
    void _fetchTokenForAccountAccountStoreWithHandler(pa::Account &account, std::shared_ptr<pa::AccountStore> store,
                                                      LoginHandler handler) {
        _fetchTokenForAccountAccountStoreWithHandler(std::make_shared<pa::Account>(account), std::move(store),
                                                     std::move(handler));
    }
    void _invokeDelegatesWithAuthenticationResponsePasswordStoreAccountCompletion(
        const pa::LoginDelegatesResponse &response, const std::optional<std::string> &password,
        std::shared_ptr<pa::AccountStore> store, std::shared_ptr<pa::Account> account, std::function<void()> completion);
    static bool _isNimbraTwoFactorAuthRequiredForLoginResponse(const pa::LoginDelegatesResponse &response);
    static std::optional<platform::Value::Dictionary> _parametersForRLYAlertFromLoginResponse(
        const pa::LoginDelegatesResponse &response);
    static platform::Value _delegateHintsForAccount(const pa::Account &account) {
        return account.accountPropertyForKey("delegate-hints");
    }
    static bool _deviceIsSetupForDevEnvironment();
    // Shows the alert and blocks until the user answers (or it ends).
    using AlertCompletion = std::function<void(uint32_t responseFlags)>;
    static void _showUserAlertWithTitleMessageCancelButtonTitleOtherButtonTitleTextFieldTitleWithCompletionBlock(
        const std::string &title, const std::optional<std::string> &message, const std::string &cancelButtonTitle,
        const std::optional<std::string> &otherButtonTitle, const std::optional<std::string> &textFieldTitle,
        AlertCompletion completion);
    // The request's parameters for the account, by service.
    static platform::Value::Dictionary loginDelegatesParametersForAccount(const pa::Account &account);

    // The delegate classes of the process, found once (tests set them, or
    // with none have them found again).
    static std::vector<platform::runtime::Class *> delegateClasses();
    static void setDelegateClassesForTesting(std::optional<std::vector<platform::runtime::Class *>> classes);
    // How long the delegates may take, all told ("DelegateTimeout" seconds
    // in the bundle's preference domain, default 60).
    static std::chrono::milliseconds delegateTimeout();

    // The accounts whose password is being asked of the paired phone.
    bool isAwaitingRemotePasswordEntry(const std::string &accountIdentifier) const;

    static const platform::log::Handle &log();

  protected:
    mutable std::recursive_mutex lock_;
    std::set<std::string> _accountsAwaitingRemotePasswordEntry;
};

}  // namespace accounts
