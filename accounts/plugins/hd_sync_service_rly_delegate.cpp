#include "accounts/plugins/hd_sync_service_rly_delegate.h"

#include "accounts/plugins/relay_service_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/relay/rly_cloud_account.h"

namespace accounts {

namespace rly = platform::relay;
using platform::Value;

namespace {

const Value *entry(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::optional<std::string> text(const Value::Dictionary &d, const char *key) {
    const Value *v = entry(d, key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

}  // namespace

const platform::log::Handle &HDSyncServiceRLYDelegate::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "IconLayoutPairStep");
    return *handle;
}

HDSyncServiceRLYDelegate::HDSyncServiceRLYDelegate() {
    log().info("*** Initializing RLY Setup Delegate %p", static_cast<const void *>(this));
}

std::string HDSyncServiceRLYDelegate::delegateServiceIdentifier() { return rly::kRLYDelegateKey; }

Value::Dictionary HDSyncServiceRLYDelegate::accountSetupRequestParameters() {
    return {{"protocol-version", Value("4")}};
}

std::chrono::milliseconds HDSyncServiceRLYDelegate::completionDelay() { return std::chrono::milliseconds(1000); }

std::optional<HDSyncServiceRLYDelegate::SignIn> HDSyncServiceRLYDelegate::signInFromResponseParameters(
    const Value::Dictionary &parameters) {
    const auto ovrinID = text(parameters, rly::kRLYServerResponseOvrinIDKey);
    const auto realm = text(parameters, rly::kRLYServerResponseRealmUserIDKey);
    const auto profile = text(parameters, rly::kRLYServerResponseProfileIDKey);
    const std::optional<std::string> authorization = realm && !realm->empty() ? realm : profile;
    if (!ovrinID || !authorization) {
        log().error("Missing either the ovrinID [%p] or profileID[%p]",
                    static_cast<const void *>(ovrinID ? &*ovrinID : nullptr),
                    static_cast<const void *>(authorization ? &*authorization : nullptr));
        return std::nullopt;
    }
    const auto parsed = rly::RLYParseAuthenticationResponse(Value(parameters));
    const auto properties = rly::RLYAccountPropertiesFromParsedResponse(parsed);
    const Value authorizationID(*authorization);
    SignIn signIn;
    signIn.ovrinID = *ovrinID;
    signIn.token = text(parameters, rly::kRLYServerResponseAuthTokenKey);
    signIn.defaults = relayServiceDefaults(properties, &authorizationID);
    if (const Value *status = entry(parameters, rly::kRLYServerResponseStatusKey)) signIn.status = *status;
    if (const Value *handles = entry(parameters, rly::kRLYServerResponseHandlesKey)) signIn.handles = *handles;
    return signIn;
}

void HDSyncServiceRLYDelegate::completeSetupWithResponseParametersHandler(Value::Dictionary parameters,
                                                                          SetupHandler handler) {
    // Never the parameters: they hold the token.
    log().info("completeSetupWithResponseParameters");
    platform::dispatch::Queue::global()->async([parameters = std::move(parameters)] {
        auto signIn = signInFromResponseParameters(parameters);
        if (!signIn) return;
        platform::Error error;
        if (!rly::RLYCloudSignIn(signIn->ovrinID, signIn->token, std::nullopt, Value(signIn->defaults), signIn->status,
                                 signIn->handles, &error))
            log().error("The relay did not take the sign-in: %@", error);
    });
    log().info("Dispatching deferred completion...");
    auto self = std::static_pointer_cast<HDSyncServiceRLYDelegate>(shared_from_this());
    platform::dispatch::Queue::global()->after(completionDelay(), [self, handler = std::move(handler)] {
        log().info("... dispatching completion");
        if (self->_setupOperationCancelled) {
            log().info("... not dispatching completion, cancelled");
            return;
        }
        if (handler) handler(true, std::nullopt);
    });
}

void HDSyncServiceRLYDelegate::setupOperationFailed() {
    _setupOperationCancelled = true;
    log().info("setupOperationFailed");
}

PLATFORM_RUNTIME_REGISTER(HDSyncServiceRLYDelegate) {}

}  // namespace accounts
