#include "companion/settings/tss_connection_handler.h"

#include <algorithm>

#include "platform/archive/error_object.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"
#include "platform/proxy/interface.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::Requirement;

namespace {

const platform::log::Handle &hlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikosystemsettings", "connection");
    return *h;
}

using ErrorReply = std::function<void(Id)>;

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kTSSServerProtocolName) {
    p.instanceMethod("enableAirplaneMode:completionHandler:", Requirement::Required,
                     platform::proxy::typesOf<void(bool, ErrorReply)>());
}

PLATFORM_RUNTIME_PROTOCOL(kTSSQuibServerProtocolName) { p.inherits(kTSSServerProtocolName); }

std::shared_ptr<platform::proxy::Interface> TSSQuibServerInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kTSSQuibServerProtocolName);
    return interface;
}

std::shared_ptr<platform::proxy::Interface> TSSServerInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kTSSServerProtocolName);
    return interface;
}

PLATFORM_RUNTIME_REGISTER(TSSConnectionHandler) {
    c.method<&TSSConnectionHandler::enableAirplaneModeWithReply>("enableAirplaneMode:completionHandler:");
}

PLATFORM_RUNTIME_REGISTER(TSSQuibConnectionHandler) {}

const char *TSSConnectionHandler::serverProtocolName() const {
    // Only subclasses are exported.
    PLATFORM_ASSERT(!"TSSConnectionHandler::serverProtocolName must be overridden");
}

void TSSConnectionHandler::initWithConnectionDelegate(std::shared_ptr<platform::proxy::Connection> connection,
                                                      std::weak_ptr<TSSConnectionHandlerServer> delegate) {
    connection_ = std::move(connection);
    delegate_ = std::move(delegate);
    const std::string name = serverProtocolName();
    connection_->setExportedInterface(name == kTSSQuibServerProtocolName ? TSSQuibServerInterface()
                                                                         : TSSServerInterface());
    connection_->setExportedObject(shared_from_this());
    std::weak_ptr<TSSConnectionHandler> weak = std::static_pointer_cast<TSSConnectionHandler>(shared_from_this());
    connection_->setInvalidationHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate_.lock()) d->connectionHandlerLostConnection(self);
        self->connection_->setInvalidationHandler(nullptr);
    });
    connection_->setInterruptionHandler(nullptr);
    // Not resumed here: the listener resumes the connection once the server
    // has filed the handler, so neither a call nor the connection's loss can
    // come before the handler is in the list.
}

bool TSSConnectionHandler::grantsRadioPreferencesWrite(const Value &entitlement) {
    if (entitlement.isBool() || entitlement.asInt()) return entitlement.boolValue() || entitlement.intValue() != 0;
    if (const auto *s = entitlement.asString()) return *s == kTSSRadioPreferencesFile;
    if (const auto *a = entitlement.asArray())
        return std::any_of(a->begin(), a->end(), [](const Value &v) {
            return v.asString() && *v.asString() == kTSSRadioPreferencesFile;
        });
    return false;
}

void TSSConnectionHandler::enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion) {
    const Value entitlement = connection_ ? connection_->entitlement(kTSSRadioPreferencesEntitlement) : Value();
    if (!grantsRadioPreferencesWrite(entitlement)) {
        if (completion) completion(Error(kTSSErrorDomain, kTSSErrorNotEntitled));
        return;
    }
    auto delegate = delegate_.lock();
    if (!delegate) {
        // The server outlives every handler in the daemon; a test may not.
        if (completion) completion(Error(kTSSErrorDomain, kTSSErrorNotEntitled));
        return;
    }
    delegate->enableAirplaneModeCompletionHandler(enable, std::move(completion));
}

void TSSConnectionHandler::enableAirplaneModeWithReply(bool enable, std::function<void(Id)> reply) {
    TSSCompletionHandler completion;
    if (reply)
        completion = [reply](const std::optional<Error> &error) {
            reply(error ? Id(std::make_shared<platform::archive::QFError>(*error)) : Id());
        };
    enableAirplaneModeCompletionHandler(enable, std::move(completion));
}

bool TSSConnectionHandler::hasTikoSystemSettingsEntitlementKey(const std::string &key) const {
    const Value entitlement = connection_ ? connection_->entitlement(kTSSServiceName) : Value();
    if (const auto *a = entitlement.asArray())
        for (const auto &v : *a)
            if (v.asString() && *v.asString() == key) return true;
    hlog().error("Entitlement check for connection (%s) failed; Expecting: (%s/%s)",
                 connection_ ? connection_->description() : std::string("(null)"), std::string(kTSSServiceName), key);
    return false;
}

std::string TSSConnectionHandler::description() const {
    return platform::runtime::QFObject::description() + " " + (connection_ ? connection_->description() : "(null)");
}

}  // namespace companion
