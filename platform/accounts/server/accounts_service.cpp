#include "platform/accounts/server/accounts_service.h"

#include "platform/accounts/account_types.h"
#include "platform/accounts/accounts_client.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/codesign/code_identity.h"
#include "platform/log/log.h"

namespace platform::accounts {

namespace {

constexpr auto kSaveTimeout = std::chrono::seconds(30);

const log::Handle &logHandle() {
    static const auto *handle = new log::Handle("com.ovrin.corvel-accountsd", "service");
    return *handle;
}

}  // namespace

std::shared_ptr<AccountsService> AccountsService::createWithPluginBundles(const std::vector<std::string> &bundles) {
    auto service = std::make_shared<AccountsService>();
    for (const auto &path : bundles) {
        auto b = bundle::loadBundleAtPath(path, path, logHandle());
        if (!b) continue;
        runtime::Class *cls = b->principalClass();
        runtime::Id instance = cls ? cls->createInstance() : nullptr;
        if (instance && cls->instancesRespondToSelector(runtime::selector("init")))
            instance = runtime::send<runtime::Id()>(instance, runtime::selector("init"));
        bool used = false;
        if (auto notification = std::dynamic_pointer_cast<AccountNotificationPlugin>(instance)) {
            service->notificationPlugins_.push_back(notification);
            logHandle().info("Loaded the account-notification plug-in %@", b->bundleIdentifier());
            used = true;
        }
        if (auto login = std::dynamic_pointer_cast<AccountLoginPlugin>(instance)) {
            service->loginPlugins_[login->serviceIdentifier()] = login;
            logHandle().info("Loaded the login plug-in %@", b->bundleIdentifier());
            used = true;
        }
        if (auto owner = std::dynamic_pointer_cast<AccountDataclassOwner>(instance)) {
            for (const auto &dataclass : owner->dataclasses()) service->owners_[dataclass] = owner;
            logHandle().info("Loaded the data-class owner %@", b->bundleIdentifier());
            used = true;
        }
        auto plugin = std::dynamic_pointer_cast<AccountAuthenticationPlugin>(instance);
        const Value *types = b->objectForInfoDictionaryKey(kPluginAccountTypesKey);
        if (plugin && types && types->isArray()) {
            for (const Value &type : *types->asArray())
                if (type.isString()) service->byType_[type.stringValue()] = plugin;
            logHandle().info("Loaded the authentication plug-in %@", b->bundleIdentifier());
            used = true;
        }
        if (!used) {
            logHandle().error("%@ has no plug-in of the accounts service", path);
            continue;
        }
        service->instances_.push_back(instance);
    }
    AccountStore::setNotificationPlugins(service->notificationPlugins_);
    return service;
}

std::shared_ptr<AccountAuthenticationPlugin> AccountsService::pluginForAccountType(const std::string &type) const {
    auto it = byType_.find(type);
    return it == byType_.end() ? nullptr : it->second;
}

std::shared_ptr<AccountDataclassOwner> AccountsService::ownerForDataclass(const std::string &dataclass) const {
    auto it = owners_.find(dataclass);
    return it == owners_.end() ? nullptr : it->second;
}

AccountClient AccountsService::clientForPeer(const ipc::Connection &peer) {
    const codesign::CodeIdentity identity = codesign::codeIdentityOfExecutable(peer.peer().executable);
    Value::Dictionary entitlements;
    for (const char *name : {kAccountsFullAccessEntitlement, kOvrinAccountFullAccessEntitlement})
        if (peer.hasEntitlement(name)) entitlements[name] = Value(true);
    return AccountClient(identity.isValidlySigned() ? identity.identifier : std::string(), std::move(entitlements));
}

void AccountsService::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;
    const Value *request = message.get("request");
    const std::string kind = request && request->isString() ? request->stringValue() : "";
    auto fail = [&](const Error &error) { reply.set("error", error.toValue()); };

    if (kind == "credential") {
        const Value *id = message.get("accountIdentifier");
        AccountStore store;
        store.setClient(clientForPeer(*peer));
        auto account = id && id->isString() ? store.accountWithIdentifier(id->stringValue()) : std::nullopt;
        if (!account) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorAccountNotFound, "No such account"));
        } else {
            Error error;
            std::optional<AccountCredential> credential;
            if (auto plugin = pluginForAccountType(account->accountTypeIdentifier))
                credential = plugin->credentialForAccountClientStoreError(*account, store.client(), store, &error);
            else if (store.client().hasEntitlement(kAccountsFullAccessEntitlement))
                credential = credentialForAccount(*account, &error);
            if (!error.domain().empty())
                fail(error);
            else if (credential)
                reply.set("credential", credential->toValue());
        }
    } else if (kind == "signIn") {
        const Value *service = message.get("service");
        const Value *username = message.get("username");
        const Value *password = message.get("password");
        auto it = service && service->isString() ? loginPlugins_.find(service->stringValue()) : loginPlugins_.end();
        if (!peer->hasEntitlement(kAccountsFullAccessEntitlement)) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorPermissionDenied,
                             std::string("missing entitlement ") + kAccountsFullAccessEntitlement));
        } else if (it == loginPlugins_.end()) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "No login plug-in for the service"));
        } else if (!username || !username->isString() || !password || !password->isString()) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "A sign-in needs a user and a password"));
        } else {
            signInWithLoginPlugin(it->second, username->stringValue(), password->stringValue(),
                                  [peer, reply](bool success, const Error &error) mutable {
                                      if (success)
                                          reply.set("result", true);
                                      else
                                          reply.set("error", (error.domain().empty()
                                                                  ? Error(kAccountsErrorDomain, kAccountsErrorSignInFailed)
                                                                  : error)
                                                                 .toValue());
                                      peer->send(reply);
                                  });
            return;
        }
    } else if (kind == "verify" || kind == "renew") {
        // Answered when the plug-in completes, from whatever thread it does.
        const Value *id = message.get("accountIdentifier");
        const Value *o = message.get("options");
        auto store = std::make_shared<AccountStore>();
        store->setClient(clientForPeer(*peer));
        auto account = id && id->isString() ? store->accountWithIdentifier(id->stringValue()) : std::nullopt;
        auto plugin = account ? pluginForAccountType(account->accountTypeIdentifier) : nullptr;
        if (!account) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorAccountNotFound, "No such account"));
        } else if (!plugin) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "No plug-in verifies this account"));
        } else {
            account->credential = credentialForAccount(*account);
            const Value::Dictionary options = o && o->isDictionary() ? *o->asDictionary() : Value::Dictionary{};
            if (kind == "verify") {
                plugin->verifyCredentialsForAccountAccountStoreOptionsCompletion(
                    *account, store, options, [peer, reply, store](std::optional<Account> verified, const Error &error) mutable {
                        if (verified) {
                            verified->authenticated = true;
                            Error saveError;
                            if (!store->saveAccountAndWait(*verified, kSaveTimeout, &saveError))
                                logHandle().error("Cannot save the verified account %@: %@", verified->identifier,
                                                  saveError.localizedDescription());
                            reply.set("account", verified->dictionaryRepresentation());
                        } else {
                            reply.set("error", error.toValue());
                        }
                        peer->send(reply);
                    });
            } else {
                plugin->renewCredentialsForAccountAccountStoreOptionsCompletion(
                    *account, store, options, [peer, reply](RenewalResult result, const Error &error) mutable {
                        reply.set("result", int64_t(result));
                        if (!error.domain().empty()) reply.set("error", error.toValue());
                        peer->send(reply);
                    });
            }
            return;
        }
    } else if (kind == "dataclassActions" || kind == "performDataclassAction") {
        // The owners change the device's data: the control's alone.
        const Value *id = message.get("accountIdentifier");
        const Value *dataclass = message.get("dataclass");
        AccountStore store;
        auto account = id && id->isString() ? store.accountWithIdentifier(id->stringValue()) : std::nullopt;
        auto owner = dataclass && dataclass->isString() ? ownerForDataclass(dataclass->stringValue()) : nullptr;
        if (!peer->hasEntitlement(kControlEntitlement)) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorPermissionDenied,
                             std::string("missing entitlement ") + kControlEntitlement));
        } else if (!account) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorAccountNotFound, "No such account"));
        } else if (!owner) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "No owner of the data class"));
        } else if (kind == "dataclassActions") {
            const Value *change = message.get("change");
            const std::string what = change && change->isString() ? change->stringValue() : "";
            const std::string &d = dataclass->stringValue();
            AccountDataclassActions actions;
            bool known = true;
            if (what == "adding")
                actions = owner->actionsForAddingAccountForDataclass(*account, d);
            else if (what == "deleting")
                actions = owner->actionsForDeletingAccountForDataclass(*account, d);
            else if (what == "enabling")
                actions = owner->actionsForEnablingDataclassOnAccountForDataclass(*account, d);
            else if (what == "disabling")
                actions = owner->actionsForDisablingDataclassOnAccountForDataclass(*account, d);
            else
                known = false;
            if (!known) {
                fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "Unknown change"));
            } else {
                Value::Array list;
                for (const auto &a : actions.value_or(std::vector<AccountDataclassAction>{}))
                    list.push_back(Value(Value::Dictionary{{"type", Value(int64_t(a.type))},
                                                           {"destructive", Value(a.destructive)}}));
                if (actions) reply.set("actions", Value(std::move(list)));
            }
        } else {
            const Value *type = message.get("type");
            const Value *destructive = message.get("destructive");
            if (!type || !type->asInt()) {
                fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "A malformed action"));
            } else {
                AccountDataclassAction action{int(*type->asInt()), destructive && destructive->boolValue()};
                std::vector<Account> children;
                for (const auto &a : store.accounts())
                    if (a.parentAccountIdentifier == account->identifier) children.push_back(a);
                reply.set("result", owner->performActionForAccountWithChildrenForDataclass(action, *account, children,
                                                                                          dataclass->stringValue()));
            }
        }
    } else if (kind == "addAccount" || kind == "removeAccount") {
        if (!peer->hasEntitlement(kControlEntitlement)) {
            fail(Error::make(kAccountsErrorDomain, kAccountsErrorPermissionDenied,
                             std::string("missing entitlement ") + kControlEntitlement));
        } else {
            // Answered when the store's queue has saved it, through the
            // notification plug-ins.
            auto answer = [peer, reply](bool ok, const Error &error) mutable {
                if (ok)
                    reply.set("result", true);
                else
                    reply.set("error", error.toValue());
                peer->send(reply);
            };
            AccountStore store;
            store.setClient(clientForPeer(*peer));
            if (kind == "removeAccount") {
                const Value *id = message.get("accountIdentifier");
                if (id && id->isString()) {
                    Account account;
                    account.identifier = id->stringValue();
                    store.removeAccountWithCompletionHandler(account, answer);
                    return;
                }
                fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "A malformed account identifier"));
            } else {
                const Value *a = message.get("account");
                auto account = a ? Account::fromDictionary(*a) : std::nullopt;
                const Value *c = message.get("credential");
                auto credential = c ? AccountCredential::fromValue(*c) : std::nullopt;
                if (account && (!c || credential)) {
                    account->credential = credential;
                    store.saveAccountWithCompletionHandler(*account, answer);
                    return;
                }
                fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "A malformed account"));
            }
        }
    } else {
        fail(Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported, "Unknown request"));
    }
    peer->send(reply);
}

}  // namespace platform::accounts
