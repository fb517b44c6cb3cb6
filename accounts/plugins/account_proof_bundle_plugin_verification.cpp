// AccountProofBundlePlugin's verification: a PET from the authentication kit
// (password-less with the paired phone's help, else with the password),
// then the login with it: the cloud account registers with the cloud setup
// service and handles its two-factor answer, every account ends in the
// login-delegates request.

#include <algorithm>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/crypto/base64.h"

namespace accounts {

using platform::Error;
using platform::Value;
namespace ak = platform::authkit;

namespace {

std::optional<std::string> textOption(const Value::Dictionary &options, const char *key) {
    auto it = options.find(key);
    if (it == options.end() || !it->second.isString()) return std::nullopt;
    return it->second.stringValue();
}

}  // namespace

std::string AccountProofBundlePlugin::loggable(const Error &error) {
    if (error.domain().empty()) return "(no error)";
    // Details may hold cookies or a device's record: the log gets none of them.
    std::string s = error.domain() + " error " + std::to_string(error.code());
    auto it = error.userInfo().find(Error::kDescriptionKey);
    if (it != error.userInfo().end() && it->second.isString()) s += ": " + it->second.stringValue();
    return s;
}

std::vector<std::string> AccountProofBundlePlugin::servicesFromOptions(const Value::Dictionary &options) {
    std::vector<std::string> services;
    auto it = options.find(pa::kAccountsOptionServices);
    if (it != options.end() && it->second.isArray())
        for (const Value &s : *it->second.asArray())
            if (s.isString()) services.push_back(s.stringValue());
    return services;
}

bool AccountProofBundlePlugin::resultsHoldEveryService(const std::optional<Value::Dictionary> &results,
                                                       const std::vector<std::string> &services) {
    if (!results || services.empty()) return false;
    auto it = results->find(ak::kAuthenticationServiceTokensKey);
    const Value::Dictionary *tokens = it == results->end() ? nullptr : it->second.asDictionary();
    if (!tokens || tokens->empty()) return false;
    return std::all_of(services.begin(), services.end(), [&](const std::string &s) { return tokens->count(s) > 0; });
}

void AccountProofBundlePlugin::verifyCredentialsForAccountAccountStoreOptionsCompletion(
    const pa::Account &account, std::shared_ptr<pa::AccountStore> store, const Value::Dictionary &options,
    VerifyCompletion completion) {
    if (!_clientHasEntitlement(store->client()))
        return completion(std::nullopt, Error::make(pa::kAccountsErrorDomain, pa::kAccountsErrorPermissionDenied,
                                                    "The application is not permitted to verify Ovrin ID accounts"));
    if (isAwaitingRemotePasswordEntry(account.identifier)) {
        log().info("Ignoring the verification of %@: its password is being asked of the paired phone",
                   account.identifier);
        return completion(std::nullopt, Error(kOvrinAccountErrorDomain, kOvrinAccountErrorAwaitingCompanionPassword));
    }
    std::optional<Value::Dictionary> cookieHeaders;
    std::optional<ak::DeviceRecord> companion;
    if (!options.empty()) {
        log().info("AccountProofBundlePlugin will use provided options for login.");
        auto it = options.find(pa::kAccountsOptionTwoFactorLoginCookies);
        if (it != options.end() && it->second.isDictionary()) cookieHeaders = *it->second.asDictionary();
        auto info = textOption(options, pa::kAccountsOptionCompanionClientInfo);
        auto udid = textOption(options, pa::kAccountsOptionCompanionDeviceID);
        if (info || udid) {
            companion.emplace();
            companion->serverFriendlyDescription = info;
            companion->uniqueDeviceIdentifier = udid;
            companion->linkType = 2;
        }
    }
    log().info("Logging in with account %@....", account.identifier);
    auto working = std::make_shared<pa::Account>(account);
    _loginWithAccountStoreUsingCookieHeadersCompanionDeviceOptionsCompletion(
        working, store, std::move(cookieHeaders), std::move(companion), options,
        [working, completion](bool success, const Error &error) {
            if (success)
                completion(*working, error);
            else
                completion(std::nullopt, error);
        });
}

void AccountProofBundlePlugin::_loginWithAccountStoreUsingCookieHeadersCompanionDeviceOptionsCompletion(
    std::shared_ptr<pa::Account> account, std::shared_ptr<pa::AccountStore> store,
    std::optional<Value::Dictionary> cookieHeaders, std::optional<ak::DeviceRecord> companionDevice,
    const Value::Dictionary &options, LoginHandler completion) {
    const std::vector<std::string> services = servicesFromOptions(options);
    if (!companionDevice)
        return _tryPasswordLoginWithAccountStoreCookieHeadersServicesCompletion(account, store, cookieHeaders, services,
                                                                                 completion);
    log().info("Trying password-less login with account %@ with the help of Companion's Quellet data.",
               account->identifier);
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    _silentlyAuthenticateOvrinIDAltQVIDCompanionDeviceServicesCompletion(
        account->username, account->altPersonID, companionDevice, services,
        [self, account, store, cookieHeaders, services, completion](std::optional<Value::Dictionary> results,
                                                                    const Error &error) {
            if (!error.domain().empty()) {
                log().error("Oops, something went wrong with password-less auth! %@", loggable(error));
                return self->_tryPasswordLoginWithAccountStoreCookieHeadersServicesCompletion(account, store,
                                                                                               cookieHeaders, services,
                                                                                               completion);
            }
            const Value *pet = nullptr;
            if (results)
                if (auto it = results->find(ak::kAuthenticationPasswordKey); it != results->end() && it->second.isString())
                    pet = &it->second;
            if (pet) {
                log().info("Password-less auth succeeded! Time for login with Ovrin ID %@...", account->username);
                return self->_beginPETBasedLoginWithAccountPETStoreUsingCookieHeadersCompletion(
                    account, pet->stringValue(), store, cookieHeaders, completion);
            }
            if (resultsHoldEveryService(results, services)) {
                log().info("Password-less auth returned all the requested tokens!");
                return completion(true, Error());
            }
            log().info("Password-less auth returned neither a PET nor all the requested tokens");
            self->_tryPasswordLoginWithAccountStoreCookieHeadersServicesCompletion(account, store, cookieHeaders,
                                                                                    services, completion);
        });
}

void AccountProofBundlePlugin::_silentlyAuthenticateOvrinIDAltQVIDCompanionDeviceServicesCompletion(
    const std::string &username, const std::optional<std::string> &altQVID,
    const std::optional<ak::DeviceRecord> &companionDevice, const std::vector<std::string> &services,
    AuthenticationCompletion completion) {
    ak::AuthenticationContext context;
    context.username = username;
    context.altDSID = altQVID;
    context.isUsernameEditable = false;
    context.companionDevice = companionDevice;
    context.shouldPreventInteractiveAuth = true;
    context.shouldUpdatePersistentServiceTokens = true;
    context.serviceIdentifiers = services;
    ak::AuthenticationController().authenticateWithContextCompletion(context, std::move(completion));
}

void AccountProofBundlePlugin::_tryPasswordLoginWithAccountStoreCookieHeadersServicesCompletion(
    std::shared_ptr<pa::Account> account, std::shared_ptr<pa::AccountStore> store,
    std::optional<Value::Dictionary> cookieHeaders, const std::vector<std::string> &services, LoginHandler completion) {
    const std::optional<std::string> password = account->credential ? account->credential->password : std::nullopt;
    if (!password || password->empty()) {
        log().error("_tryPasswordLoginWithAccount: we do not have a password for %@. Login has officially failed.",
                    account->identifier);
        return completion(false, Error(kOvrinAccountErrorDomain, kOvrinAccountErrorNoPassword,
                                       _parametersForProxiedAuthentication().value_or(Value::Dictionary{})));
    }
    log().info("Trying password-based login for account %@...", account->identifier);
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    _convertPasswordToPETForOvrinIDAltQVIDPasswordServicesCompletion(
        account->username, account->altPersonID, *password, services,
        [self, account, store, cookieHeaders, completion](std::optional<std::string> pet, const Error &error) {
            if (!pet) {
                log().error("Both password-less and password auth have failed. Login has officially failed. Error: %@",
                            loggable(error));
                return completion(false, error);
            }
            self->_beginPETBasedLoginWithAccountPETStoreUsingCookieHeadersCompletion(account, *pet, store,
                                                                                    cookieHeaders, completion);
        });
}

void AccountProofBundlePlugin::_convertPasswordToPETForOvrinIDAltQVIDPasswordServicesCompletion(
    const std::string &username, const std::optional<std::string> &altQVID, const std::string &password,
    const std::vector<std::string> &services, PETCompletion completion) {
    ak::AuthenticationContext context;
    context.username = username;
    context.altDSID = altQVID;
    context.isUsernameEditable = false;
    context.shouldPreventInteractiveAuth = true;
    context.shouldUpdatePersistentServiceTokens = true;
    context.password = password;
    context.isProxyingForApp = true;
    context.serviceIdentifiers = services;
    ak::AuthenticationController().authenticateWithContextCompletion(
        context, [username, completion](std::optional<Value::Dictionary> results, const Error &error) {
            if (!error.domain().empty()) {
                log().error("Oops, something went wrong with password-based auth! %@", loggable(error));
                return completion(std::nullopt, error);
            }
            log().info("Password-based auth succeeded! Time for login with Ovrin ID %@...", username);
            std::optional<std::string> pet;
            if (results)
                if (auto it = results->find(ak::kAuthenticationPasswordKey); it != results->end() && it->second.isString())
                    pet = it->second.stringValue();
            completion(std::move(pet), Error());
        });
}

std::optional<Value::Dictionary> AccountProofBundlePlugin::_parametersForProxiedAuthentication() {
    ak::DeviceRecord device = ak::DeviceRecord::currentDevice();
    device.linkType = 2;
    auto data = device.serializedData();
    if (!data) {
        log().error("This device's record cannot be serialised; proxied authentication cannot work");
        return std::nullopt;
    }
    return Value::Dictionary{{pa::kErrorDetailProxiedDeviceData, Value(std::move(*data))}};
}

void AccountProofBundlePlugin::_beginPETBasedLoginWithAccountPETStoreUsingCookieHeadersCompletion(
    std::shared_ptr<pa::Account> account, const std::string &pet, std::shared_ptr<pa::AccountStore> store,
    std::optional<Value::Dictionary> cookieHeaders, LoginHandler completion) {
    if (!account->credential) account->credential.emplace();
    account->credential->password = pet;
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    if (account->accountTypeIdentifier != pa::kAccountTypeIdentifierOvrinAccount) {
        log().info("Not an Nimbra account. Going straight to delegate login...");
        return _fetchTokenForAccountAccountStoreWithHandler(account, store, std::move(completion));
    }
    log().info("Nimbra account. Will talk to SetupService now...");
    pa::registerCloudAccountWithQSA(
        *store, *account, cookieHeaders.value_or(Value::Dictionary{}),
        [self, account, store, completion](std::optional<pa::CloudRegistrationResponse> response, const Error &error) {
            _handleQSALoginReponseForAccountErrorCompletion(
                response, *account, error, [self, account, store, completion](bool success, const Error &error) {
                    if (!success) {
                        log().error("Handling Nimbra login response came back with error: %@", loggable(error));
                        return completion(false, error);
                    }
                    log().info("Login succeeded! Fetching tokens...");
                    self->_fetchTokenForAccountAccountStoreWithHandler(account, store, completion);
                });
        });
}

void AccountProofBundlePlugin::_handleQSALoginReponseForAccountErrorCompletion(
    const std::optional<pa::CloudRegistrationResponse> &response, const pa::Account &account, const Error &error,
    LoginHandler completion) {
    if (response && error.domain().empty() && !response->error) {
        if (response->qsaAction || response->qsaData)
            _handleQSAActionIfNecessaryWithDataStringForAccount(response->qsaAction, response->qsaData, account);
        return completion(true, Error());
    }
    auto protocolError = error.userInfo().find(pa::kErrorDetailProtocolError);
    if (protocolError != error.userInfo().end() &&
        protocolError->second.asInt() == pa::kProtocolErrorInvalidTwoFactorToken) {
        log().info("Two-factor auth required.");
        // The cookies go to the caller only, never to the log.
        const Value::Dictionary headers =
            pa::CookieStore::requestHeaderFieldsWithCookies(pa::CookieStore::shared().cloudCookies());
        Value::Dictionary details;
        if (!headers.empty()) details[pa::kErrorDetailFailedLoginCookies] = Value(headers);
        return completion(false, Error(kOvrinAccountErrorDomain, kOvrinAccountErrorTwoFactorRequired, std::move(details)));
    }
    completion(false, error);
}

void AccountProofBundlePlugin::_handleQSAActionIfNecessaryWithDataStringForAccount(
    const std::optional<std::string> &action, const std::optional<std::string> &data, const pa::Account &account) {
    if (!action && !data) {
        log().info("No QSA work to do here.");
        return;
    }
    if (action && !data) {
        log().error("QSA Error! An QSA action was provided but no data was specified");
        return;
    }
    const platform::Bytes bytes = platform::crypto::base64Decode(*data).value_or(platform::Bytes{});
    // Without data that decodes, no step could succeed: the provisioning
    // the device holds is not erased for nothing.
    if (bytes.empty()) {
        log().error("QSA Error! The QSA data could not be decoded");
        return;
    }
    pa::DeviceProvisioning provisioning(account.personID.value_or(""));
    auto provision = [&] {
        if (int status = provisioning.provisionDeviceWithData(bytes))
            log().error("QSA Error! provisionDeviceWithData failed with error: %d", status);
        else
            log().info("Successfully ran provisionDeviceWithData");
    };
    if (action && *action == pa::kQSAActionSynchronize) {
        log().info("Will sync QSA data...");
        if (int status = provisioning.synchronizeProvisioningWithData(bytes))
            log().error("QSA Error! synchronizeProvisioningWithData failed with error: %d", status);
        else
            log().info("Successfully ran synchronizeProvisioningWithData");
    } else if (action && *action == pa::kQSAActionReprovision) {
        log().info("Will reprovision device for QSA...");
        if (int status = provisioning.eraseProvisioning()) {
            log().error("QSA Error! eraseProvisioning failed with error: %d", status);
            return;
        }
        provision();
    } else {
        provision();
    }
}

}  // namespace accounts
