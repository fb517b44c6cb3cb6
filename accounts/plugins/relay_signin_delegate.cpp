#include "accounts/plugins/relay_signin_delegate.h"

#include <strings.h>

#include <mutex>
#include <vector>

#include "accounts/plugins/relay_service_defaults.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/credential.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/duration.h"
#include "platform/relay/rly_cloud_account.h"

namespace accounts {

namespace rly = platform::relay;
using platform::Value;

// Calls the completion once: when the work has left it and every save has,
// or at the time-out.
struct RelaySigninDelegate::Group {
    std::mutex mutex;
    int entered = 1;  // the work itself, until it waits
    bool finished = false;
    std::function<void()> completion;

    void enter() {
        std::lock_guard lock(mutex);
        ++entered;
    }
    void leave() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex);
            if (--entered > 0 || finished) return;
            finished = true;
            done = std::move(completion);
        }
        finish(std::move(done));
    }
    void timeOut() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            done = std::move(completion);
        }
        log().error("RelaySigninDelegate - a save did not answer in time; completing");
        finish(std::move(done));
    }
    static void finish(std::function<void()> done) {
        if (done) done();
        log().info("RelaySigninDelegate - didReceiveAuthenticationResponseParameters done");
    }
};

namespace {

bool sameText(const Value &v, const std::string &text) {
    return v.isString() && !text.empty() && strcasecmp(v.stringValue().c_str(), text.c_str()) == 0;
}

std::string textOf(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? it->second.stringValue() : std::string();
}

}  // namespace

const platform::log::Handle &RelaySigninDelegate::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "RelaySigninDelegate");
    return *handle;
}

std::chrono::milliseconds RelaySigninDelegate::saveTimeout() {
    return platform::prefs::copySecondsValue(kRelaySigninDelegateIdentifier, "SaveTimeout", 30, 3600);
}

void RelaySigninDelegate::didReceiveAuthenticationResponseParametersAccountStoreCompletion(
    Value::Dictionary parameters, std::shared_ptr<pa::AccountStore> store, std::function<void()> completion) {
    // Never the parameters: they hold the token.
    log().info("RelaySigninDelegate received parameters");
    auto self = std::static_pointer_cast<RelaySigninDelegate>(shared_from_this());
    platform::dispatch::Queue::global()->async([self, parameters = std::move(parameters), store,
                                                completion = std::move(completion)] {
        auto group = std::make_shared<Group>();
        group->completion = completion;
        const std::vector<std::string> serviceTypes{pa::kAccountTypeIdentifierMessagingRelay};
        auto part = parameters.find(rly::kRLYDelegateKey);
        if (part == parameters.end() || !part->second.isDictionary()) {
            log().fault("Missing necessary setup parameters for service type %@", rly::kRLYDelegateKey);
        } else {
            for (const auto &type : serviceTypes)
                self->_storeAccountForServiceTypeAccountStoreParametersGroupCompletion(type, *store, part->second,
                                                                                       group);
            const auto parsed = rly::RLYParseAuthenticationResponse(part->second);
            const auto properties = rly::RLYAccountPropertiesFromParsedResponse(parsed);
            auto profile = properties.find(rly::kRLYAuthProfileIDKey);
            const auto defaults = relayServiceDefaults(properties, profile == properties.end() ? nullptr : &profile->second);
            if (!defaults.empty()) {
                log().debug("   Updating with dictionary: %{private}@", Value(defaults));
                platform::Error error;
                if (!rly::RLYCloudUpdate(textOf(properties, rly::kRLYAuthOvrinIDKey), defaults, &error))
                    log().error("The relay did not take its service defaults: %@", error);
            } else {
                log().info("   Nothing to update, moving along");
            }
        }
        // The wait, bounded: a lost save completion must not hold the login.
        std::weak_ptr<Group> weak = group;
        platform::dispatch::Queue::global()->after(saveTimeout(), [weak] {
            if (auto g = weak.lock()) g->timeOut();
        });
        group->leave();
    });
}

void RelaySigninDelegate::_storeAccountForServiceTypeAccountStoreParametersGroupCompletion(
    const std::string &serviceType, pa::AccountStore &store, const Value &relayPart,
    const std::shared_ptr<Group> &group) {
    log().info("RelaySigninDelegate - update accounts for type: %@", serviceType);
    const auto parsed = rly::RLYParseAuthenticationResponse(relayPart);
    const std::string ovrinID = textOf(parsed, rly::kRLYServerResponseOvrinIDKey);
    const std::string profileID = textOf(parsed, rly::kRLYServerResponseProfileIDKey);
    auto type = store.accountTypeWithAccountTypeIdentifier(serviceType);
    if (!type) {
        log().fault("No account type associated with serviceType, %@", serviceType);
        return;
    }
    // The store's accounts of the type with the Ovrin ID: by user name, the
    // name it was first made with, or the ID the relay gave it.
    std::vector<pa::Account> matches;
    for (const auto &a : store.accountsWithAccountType(*type))
        if (sameText(Value(a.username), ovrinID) || sameText(a.accountPropertyForKey("originalUsername"), ovrinID) ||
            sameText(a.accountPropertyForKey(rly::kRLYAuthOvrinIDKey), ovrinID))
            matches.push_back(a);
    log().info("RelaySigninDelegateFound matching accounts for ovrinID: %d", int(matches.size()));
    if (matches.empty() && serviceType == pa::kAccountTypeIdentifierMessagingRelay) {
        log().info("** No matching account, we should create one");
        pa::Account created = pa::AccountStore::newAccountOfType(*type);
        if (!ovrinID.empty()) created.username = ovrinID;
        log().info("Created account: %@", created.identifier);
        matches.push_back(std::move(created));
        log().info("  => Accounts array: %d", int(matches.size()));
    }
    std::vector<pa::Account> candidates = store.accountsWithAccountType(*type);
    for (auto &m : matches) {
        bool known = false;
        for (const auto &c : candidates) known = known || c.identifier == m.identifier;
        if (!known) candidates.push_back(m);
    }

    const auto properties = rly::RLYAccountPropertiesFromParsedResponse(parsed);
    auto token = parsed.find(rly::kRLYServerResponseAuthTokenKey);
    std::vector<pa::Account> toSave;
    for (auto &candidate : candidates) {
        const Value original = candidate.accountPropertyForKey("originalUsername");
        const Value profile = candidate.accountPropertyForKey(rly::kRLYAuthProfileIDKey);
        const bool matchesAnswer = sameText(Value(candidate.username), ovrinID) || sameText(original, ovrinID) ||
                                   (profile.isString() && sameText(Value(profileID), profile.stringValue()));
        log().debug(" Found account: %@, {aUN %{private}@ oUN %{private}@ aProfileID %{private}@} {ovrinID "
                    "%{private}@ profileID %{private}@} - %@",
                    candidate.identifier, candidate.username, original, profile, ovrinID, profileID,
                    matchesAnswer ? "matches!" : "skipping...");
        if (!matchesAnswer) continue;
        for (const auto &[key, value] : properties) {
            log().debug("   * Setting %{private}@ for key %@  on accountIdentifier: %@", value, key,
                        candidate.identifier);
            candidate.setAccountPropertyForKey(value, key);
        }
        for (const char *serverKey : {rly::kRLYServerResponseAccountExistsKey, rly::kRLYServerResponseStatusKey,
                                      rly::kRLYServerResponseAlertKey}) {
            const std::string key = rly::RLYAccountPropertyKeyForServerResponseKey(serverKey);
            if (const Value *v = relayPart.get(key)) {
                log().debug("   * Setting %{private}@ for key %@  on accountIdentifier: %@", *v, key,
                            candidate.identifier);
                candidate.setAccountPropertyForKey(*v, key);
            }
        }
        if (token != parsed.end()) {
            std::optional<pa::AccountCredential> credential = pa::credentialForAccount(candidate);
            if (!credential) credential = pa::AccountCredential{};
            credential->token = token->second.stringValue();
            candidate.credential = credential;
            candidate.authenticated = true;
            log().info("Set the credential on account %@", candidate.identifier);
        } else {
            log().fault("No auth-token for serviceType = %@", serviceType);
            candidate.authenticated = false;
        }
        group->enter();
        toSave.push_back(candidate);
    }
    for (const auto &account : toSave)
        store.saveAccountWithCompletionHandler(account, [group, id = account.identifier](bool ok,
                                                                                       const platform::Error &error) {
            if (ok)
                log().info("Saved account: %@  (error none  objectID: %@)", id, id);
            else
                log().error("Saved account: %@  (error %@  objectID: %@)", id, error, id);
            group->leave();
        });
}

PLATFORM_RUNTIME_REGISTER(RelaySigninDelegate) {}

}  // namespace accounts
