// AccountProofBundlePlugin's login-delegates request: the parameters it
// sends, how it judges the answer, and the distribution of the answer to
// every authentication delegate, bounded in time.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/alert/alert.h"
#include "platform/authkit/device_finder.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/codesign/code_identity.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/paths/paths.h"
#include "platform/prefs/duration.h"
#include "platform/prefs/prefs.h"

namespace accounts {

using platform::Error;
using platform::Value;
namespace rt = platform::runtime;

namespace {

constexpr const char *kNimbraService = "com.ovrin.cumbrel";
constexpr const char *kPlayhallService = "com.ovrin.playhall";
constexpr const char *kRelayService = "com.ovrin.private.rly";

// Error-detail keys of the relay's alert.
constexpr const char *kAlertTitleKey = "alertTitle";
constexpr const char *kAlertMessageKey = "alertMessage";
constexpr const char *kAlertDismissButtonKey = "alertDismissButtonTitle";
constexpr const char *kAlertActionURLKey = "alertActionButtonURL";
constexpr const char *kAlertActionTitleKey = "alertActionButtonTitle";
constexpr const char *kAlertActionTypeKey = "alertActionButtonType";

struct Registry {
    std::mutex mutex;
    bool filled = false;
    std::vector<rt::Class *> classes;
    std::optional<std::vector<rt::Class *>> forTesting;
};

Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

// A folder or bundle the system owns: ours or root's, not writable by others.
bool systemOwned(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::shared_ptr<pa::AccountAuthenticationDelegate> makeDelegate(rt::Class *cls) {
    rt::Id instance = cls ? cls->createInstance() : nullptr;
    if (instance && cls->instancesRespondToSelector(rt::selector("init")))
        instance = rt::send<rt::Id()>(instance, rt::selector("init"));
    return std::dynamic_pointer_cast<pa::AccountAuthenticationDelegate>(instance);
}

std::vector<rt::Class *> findDelegateClasses() {
    const auto &log = AccountProofBundlePlugin::log();
    std::vector<rt::Class *> classes;
    std::string folder =
        platform::paths::resolve(std::string(pa::kAccountsPluginsFolder) + pa::kAccountProofBundleDelegatesSubpath);
    // Without the trailing slash, so that a link in its place is seen as one.
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return classes;
    if (!systemOwned(folder)) {
        log.error("Not loading authentication delegates from %@: the folder is not the system's own", folder);
        return classes;
    }
    platform::bundle::addAllowedDirectory(folder);
    for (const auto &b : platform::bundle::bundlesInDirectory(folder, "bundle")) {
        const std::string path = b->bundlePath();
        if (!systemOwned(path)) {
            log.error("Not loading %@: the bundle is not the system's own", path);
            continue;
        }
        if (!platform::codesign::codeIdentityOfExecutable(b->executablePath()).isValidlySigned()) {
            log.error("Not loading %@: its code is not validly signed", path);
            continue;
        }
        if (!b->objectForInfoDictionaryKey(platform::bundle::kPrincipalClassKey)) continue;
        rt::Class *cls = b->principalClass();
        auto probe = makeDelegate(cls);
        if (!probe || (!probe->respondsToReceivingWithAccount() && !probe->respondsToReceivingWithoutAccount())) {
            log.error("Not using %@: its principal class receives no authentication response", path);
            continue;
        }
        classes.push_back(cls);
    }
    return classes;
}

}  // namespace

std::vector<rt::Class *> AccountProofBundlePlugin::delegateClasses() {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.forTesting) return *r.forTesting;
    if (!r.filled) {
        log().info("building singleton array of auth delegate plugin principal classes");
        r.classes = findDelegateClasses();
        r.filled = true;
    }
    return r.classes;
}

void AccountProofBundlePlugin::setDelegateClassesForTesting(std::optional<std::vector<rt::Class *>> classes) {
    std::lock_guard lock(registry().mutex);
    registry().forTesting = std::move(classes);
    // The next real use looks in the folder again.
    registry().filled = false;
    registry().classes.clear();
}

std::chrono::milliseconds AccountProofBundlePlugin::delegateTimeout() {
    return platform::prefs::copySecondsValue(kAccountProofBundleIdentifier, "DelegateTimeout", 60, 3600);
}

bool AccountProofBundlePlugin::_deviceIsSetupForDevEnvironment() {
    // The marker counts only on internal builds.
    if (!platform::osvariant::hasInternalContent("com.ovrin.accounts")) return false;
    std::error_code ec;
    return std::filesystem::exists(platform::paths::resolve(kDevEnvironmentMarkerPath), ec);
}

Value::Dictionary AccountProofBundlePlugin::loginDelegatesParametersForAccount(const pa::Account &account) {
    Value::Dictionary nimbra;
    if (platform::authkit::DeviceFinderManager::lostModeExitAuthenticationNeeded()) {
        log().info("A lost-mode exit token is needed; asking for one");
        nimbra["include-lost-mode-exit-auth-token"] = Value(true);
    }
    Value::Dictionary parameters{{kPlayhallService, Value(Value::Dictionary{})},
                                 {kNimbraService, Value(std::move(nimbra))},
                                 {kRelayService, Value(Value::Dictionary{{"protocol-version", Value("4")}})}};
    const Value hints = _delegateHintsForAccount(account);
    if (!hints.isNull()) parameters["delegate-hints"] = hints;
    return parameters;
}

bool AccountProofBundlePlugin::_isNimbraTwoFactorAuthRequiredForLoginResponse(const pa::LoginDelegatesResponse &response) {
    const Value::Dictionary *nimbra = response.responseParametersForServiceIdentifier(kNimbraService);
    if (!nimbra) return false;
    auto it = nimbra->find("status-error");
    return it != nimbra->end() && it->second.asInt() == pa::kProtocolErrorInvalidTwoFactorToken;
}

std::optional<Value::Dictionary> AccountProofBundlePlugin::_parametersForRLYAlertFromLoginResponse(
    const pa::LoginDelegatesResponse &response) {
    const Value::Dictionary *relay = response.responseParametersForServiceIdentifier(kRelayService);
    auto it = relay ? relay->find("alert") : Value::Dictionary::const_iterator{};
    if (!relay || it == relay->end() || !it->second.isDictionary() || it->second.asDictionary()->empty())
        return std::nullopt;
    const Value &alert = it->second;
    Value::Dictionary details;
    auto copy = [&](const Value &from, const char *key, const char *to) {
        const Value *v = from.get(key);
        if (v && v->isString()) details[to] = *v;
    };
    copy(alert, "title", kAlertTitleKey);
    copy(alert, "body", kAlertMessageKey);
    copy(alert, "button", kAlertDismissButtonKey);
    if (const Value *action = alert.get("action"); action && action->isDictionary()) {
        copy(*action, "url", kAlertActionURLKey);
        copy(*action, "button", kAlertActionTitleKey);
        copy(*action, "type", kAlertActionTypeKey);
    }
    return details;
}

void AccountProofBundlePlugin::_showUserAlertWithTitleMessageCancelButtonTitleOtherButtonTitleTextFieldTitleWithCompletionBlock(
    const std::string &title, const std::optional<std::string> &message, const std::string &cancelButtonTitle,
    const std::optional<std::string> &otherButtonTitle, const std::optional<std::string> &textFieldTitle,
    AlertCompletion completion) {
    platform::alert::AlertContent content;
    content.header = title;
    content.defaultButton = cancelButtonTitle;
    content.alternateButton = otherButtonTitle;
    if (message) content.message = *message;
    if (textFieldTitle) {
        content.options["textFieldTitles"] = Value(Value::Array{Value(*textFieldTitle)});
        content.options["secureTextField"] = Value(true);
        content.dismissOnLock = true;
    }
    Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    uint32_t flags = platform::alert::kResponseCancel;
    if (!alert) {
        log().error("Could not show the alert: %@", error);
    } else {
        alert->waitForResponse();
        flags = alert->answer().value_or(platform::alert::kResponseCancel);
    }
    if (completion) completion(flags);
}

void AccountProofBundlePlugin::_fetchTokenForAccountAccountStoreWithHandler(std::shared_ptr<pa::Account> account,
                                                                           std::shared_ptr<pa::AccountStore> store,
                                                                           LoginHandler handler) {
    Value::Dictionary parameters = loginDelegatesParametersForAccount(*account);
    if (parameters.count("delegate-hints") && !_deviceIsSetupForDevEnvironment()) {
        _showUserAlertWithTitleMessageCancelButtonTitleOtherButtonTitleTextFieldTitleWithCompletionBlock(
            "Wrong Nimbra Environment", "Device must be set to an Nimbra dev environment to use this account", "Okay",
            std::nullopt, std::nullopt, [handler](uint32_t) { handler(false, Error()); });
        return;
    }
    pa::LoginDelegatesRequest request(*account, std::move(parameters));
    const std::optional<std::string> password = account->credential ? account->credential->password : std::nullopt;
    if (account->personID) request.setProvisioningInformation(pa::DeviceProvisioning(*account->personID).provisioningInformation());
    auto self = std::static_pointer_cast<AccountProofBundlePlugin>(shared_from_this());
    request.performRequestWithHandler([self, account, store, password, handler](
                                          std::optional<pa::LoginDelegatesResponse> response, const Error &error) {
        if (!response || !error.domain().empty() || response->status != 0) {
            Error refusal = error;
            if (response && response->statusMessage)
                refusal = Error::make(kOvrinAccountErrorDomain, response->status, *response->statusMessage);
            else if (response && refusal.domain().empty())
                refusal = Error(kOvrinAccountErrorDomain, response->status);
            // The password did not do: the next attempt must get a new one.
            if (account->credential) account->credential->password.reset();
            return handler(false, refusal);
        }
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        // Delegates work on a copy: one that finishes late must not touch
        // the account the login goes on with.
        auto shared = std::make_shared<pa::Account>(*account);
        self->_invokeDelegatesWithAuthenticationResponsePasswordStoreAccountCompletion(
            *response, password, store, shared, [done] {
                std::lock_guard lock(done->mutex);
                done->done = true;
                done->cv.notify_all();
            });
        {
            std::unique_lock lock(done->mutex);
            if (!done->cv.wait_for(lock, delegateTimeout(), [&] { return done->done; }))
                log().error("Authentication delegates did not finish in time; going on without them");
            else
                *account = *shared;
        }
        if (account->saved) {
            if (!account->dirtyProperties.empty())
                log().debug("Refreshing %@ may lose its unsaved properties", account->identifier);
            store->refreshAccount(*account);
            auto credential = pa::credentialForAccount(*account).value_or(pa::AccountCredential{});
            credential.password = password;
            account->credential = credential;
        }
        if (account->accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount &&
            _isNimbraTwoFactorAuthRequiredForLoginResponse(*response))
            return handler(false, Error(kOvrinAccountErrorDomain, kOvrinAccountErrorTwoFactorRequired));
        if (auto details = _parametersForRLYAlertFromLoginResponse(*response))
            return handler(false, Error(kOvrinAccountErrorDomain, kOvrinAccountErrorRelayAlert, *details));
        log().info("Completed storing tokens");
        handler(true, Error());
    });
}

void AccountProofBundlePlugin::_invokeDelegatesWithAuthenticationResponsePasswordStoreAccountCompletion(
    const pa::LoginDelegatesResponse &response, const std::optional<std::string> &password,
    std::shared_ptr<pa::AccountStore> store, std::shared_ptr<pa::Account> account, std::function<void()> completion) {
    log().info("_invokeDelegatesWithAuthenticationResponse start");
    std::vector<std::shared_ptr<pa::AccountAuthenticationDelegate>> delegates;
    std::vector<std::string> names;
    for (rt::Class *cls : delegateClasses())
        if (auto d = makeDelegate(cls)) {
            delegates.push_back(std::move(d));
            names.push_back(cls->name());
        }
    if (delegates.empty()) {
        log().info("_invokeDelegatesWithAuthenticationResponse completing - no delegates to call");
        completion();
        return;
    }
    struct Pending {
        std::mutex mutex;
        std::set<size_t> left;
        std::function<void()> completion;
    };
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    for (size_t i = 0; i < delegates.size(); ++i) pending->left.insert(i);

    for (size_t i = 0; i < delegates.size(); ++i) {
        auto &delegate = delegates[i];
        std::optional<Value::Dictionary> parameters;
        if (auto service = delegate->delegateServiceIdentifier()) {
            const Value::Dictionary *entry = response.responseParametersForServiceIdentifier(*service);
            const Value *serviceData = nullptr;
            if (entry) {
                auto it = entry->find("service-data");
                if (it != entry->end() && it->second.isDictionary()) serviceData = &it->second;
            }
            if (serviceData)
                parameters = *serviceData->asDictionary();
            else if (entry && *service == kNimbraService)
                parameters = *entry;
            if (parameters) {
                log().info("%@ wants just the dictionary for delegateIdentifier %@", names[i],
                           *service);
                if (response.qvid) (*parameters)["qvid"] = Value(*response.qvid);
            }
        }
        if (!parameters) parameters = response.responseParameters;
        if (password) (*parameters)["password"] = Value(*password);

        auto finished = [pending, i, name = names[i]] {
            log().info("finished with delegate %@", name);
            std::function<void()> done;
            {
                std::lock_guard lock(pending->mutex);
                if (!pending->left.erase(i) || !pending->left.empty()) return;
                done = std::move(pending->completion);
            }
            log().info("_invokeDelegatesWithAuthenticationResponse completing - last delegate finished");
            if (done) done();
        };
        log().info("calling delegate %@", names[i]);
        if (delegate->respondsToReceivingWithAccount())
            delegate->didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(std::move(*parameters),
                                                                                             store, account, finished);
        else
            delegate->didReceiveAuthenticationResponseParametersAccountStoreCompletion(std::move(*parameters), store,
                                                                                      finished);
    }
}

}  // namespace accounts
