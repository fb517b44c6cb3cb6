// AccountProofBundlePlugin's renewal: a silent authentication first; failing
// that, the password typed by the user on the paired phone, asked through
// the remote-device proxy while a notice on the wrist points there. Either
// way a PET ends in the same login as verification.

#include <mutex>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/remote_device.h"
#include "platform/alert/alert.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/duration.h"

namespace accounts {

using platform::Error;
using platform::Value;
namespace ak = platform::authkit;

namespace {

std::string localized(const char *key) {
    auto bundle = platform::bundle::Bundle::bundleForClass(AccountProofBundlePlugin::runtimeClass());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

std::optional<std::string> petOf(const std::optional<Value::Dictionary> &results) {
    if (!results) return std::nullopt;
    auto it = results->find(ak::kAuthenticationPasswordKey);
    if (it == results->end() || !it->second.isString()) return std::nullopt;
    return it->second.stringValue();
}

}  // namespace

std::chrono::milliseconds AccountProofBundlePlugin::companionPasswordTimeout() {
    return platform::prefs::copySecondsValue(kAccountProofBundleIdentifier, "CompanionPasswordTimeout", 300, 3600);
}

void AccountProofBundlePlugin::renewCredentialsForAccountAccountStoreOptionsCompletion(
    const pa::Account &account, std::shared_ptr<pa::AccountStore> store, const Value::Dictionary &options,
    RenewCompletion completion) {
    if (!_clientHasEntitlement(store->client()))
        return completion(pa::kRenewalResultFailed,
                          Error::make(pa::kAccountsErrorDomain, pa::kAccountsErrorPermissionDenied,
                                      "The application is not permitted to renew Ovrin ID account credentials."));
    log().info("AccountProofBundlePlugin: silently trying to obtain PET for account: %@", account.identifier);
    const std::vector<std::string> services = servicesFromOptions(options);
    auto working = std::make_shared<pa::Account>(account);
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    auto login = [self, working, store, completion](const std::string &pet) {
        self->_beginPETBasedLoginWithAccountPETStoreUsingCookieHeadersCompletion(
            working, pet, store, std::nullopt, [completion](bool success, const Error &error) {
                if (success)
                    completion(pa::kRenewalResultRenewed, Error());
                else
                    completion(pa::kRenewalResultFailed, error);
            });
    };
    _silentlyAuthenticateOvrinIDAltQVIDCompanionDeviceServicesCompletion(
        account.username, account.altPersonID, std::nullopt, services,
        [self, working, store, services, login, completion](std::optional<Value::Dictionary> results,
                                                            const Error &error) {
            if (error.domain().empty()) {
                if (auto pet = petOf(results)) {
                    log().info("AccountProofBundlePlugin: silently obtained PET for account %@", working->identifier);
                    return login(*pet);
                }
                if (resultsHoldEveryService(results, services)) {
                    log().info("AccountProofBundlePlugin: silently obtained all requested services for account %@",
                               working->identifier);
                    return completion(pa::kRenewalResultRenewed, Error());
                }
            }
            log().info("AccountProofBundlePlugin: could not silently obtain PET for account %@", working->identifier);
            self->_getPasswordFromCompanionForAccountStoreCompletion(
                *working, store,
                [working, services, login, completion](std::optional<std::string> password, const Error &error) {
                    if (!password) return completion(pa::kRenewalResultFailed, error);
                    log().info("AccountProofBundlePlugin: Exchanging raw password from companion for PET...");
                    _convertPasswordToPETForOvrinIDAltQVIDPasswordServicesCompletion(
                        working->username, working->altPersonID, *password, services,
                        [login, completion](std::optional<std::string> pet, const Error &error) {
                            if (!pet) return completion(pa::kRenewalResultFailed, error);
                            log().info("AccountProofBundlePlugin: Password from companion was successfully exchanged "
                                       "for PET. Logging in...");
                            login(*pet);
                        });
                });
        });
}

void AccountProofBundlePlugin::_getPasswordFromCompanionForAccountStoreCompletion(
    const pa::Account &account, std::shared_ptr<pa::AccountStore>, PasswordCompletion completion) {
    {
        std::lock_guard guard(lock_);
        _accountsAwaitingRemotePasswordEntry.insert(account.identifier);
    }
    platform::alert::AlertContent content;
    content.header = localized("PASSWORD_ENTRY_REQUIRED_TITLE");
    content.message = localized("PASSWORD_ENTRY_REQUIRED_MESSAGE");
    content.defaultButton = localized("PASSWORD_ENTRY_DISMISS_BUTTON");
    content.topMost = true;
    content.dismissOnLock = false;
    Error alertError;
    std::shared_ptr<platform::alert::UserAlert> notice = platform::alert::UserAlert::post(content, &alertError);
    if (!notice)
        log().error("Could not show the renew-credentials prompt: %@", loggable(alertError));
    else
        log().info("Showing renew-credentials prompt...");

    const Value::Dictionary options = _parametersForProxiedAuthentication().value_or(Value::Dictionary{});
    log().info("Asking the paired phone for the password of account %@", account.identifier);
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    const std::string identifier = account.identifier;
    // The phone's answer or the end of the wait, whichever comes first.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [self, notice, identifier, completion, once](bool success, std::optional<Value> result,
                                                              const Error &error) {
        std::call_once(*once, [&] {
            if (notice) {
                log().info("Dismissing renew-credentials prompt.");
                notice->cancel();
            }
            {
                std::lock_guard guard(self->lock_);
                self->_accountsAwaitingRemotePasswordEntry.erase(identifier);
            }
            if (!success) {
                log().error("The paired phone gave no password for account %@: %@", identifier, loggable(error));
                return completion(std::nullopt, error);
            }
            if (!result) {
                log().error("The paired phone answered without a result for account %@", identifier);
                return completion(std::nullopt, error);
            }
            if (!result->isString()) {
                log().error("The paired phone answered something other than a password for account %@", identifier);
                return completion(std::nullopt, error);
            }
            log().info("The paired phone provided a password for account %@", identifier);
            completion(result->stringValue(), Error());
        });
    };
    const auto timeout = companionPasswordTimeout();
    platform::dispatch::Queue::global()->after(timeout, [finish] {
        finish(false, std::nullopt,
               Error::make(pa::kRemoteDeviceErrorDomain, pa::kRemoteDeviceErrorTimedOut,
                           "The paired phone did not answer in time"));
    });
    pa::RemoteDeviceProxy::shared()->sendCommandForAccountWithOptionsCompletion(
        pa::kRemoteDeviceCommandPromptUser, account, options, timeout, finish);
}

}  // namespace accounts
