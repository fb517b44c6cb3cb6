/*
 * Stands between a raw object connection and the daemon's clients. Bundle ID, extension check and
 * communication ID all come from one registry lookup, so they agree on who the peer is. Calls from
 * the app land on an exported object, which turns runtime objects into plain values where it can
 * and passes them to the ACDClient on the main queue. Calls to the app go through the connection's
 * remote proxy, and their failures are only logged. setUp has to come before callApp, because it
 * sets the remote interface and the name used in the log.
 */
#include "companion/appchannel/acd_connection_additions.h"

#include <strings.h>

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/app_runtime.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace companion {

using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFString;
namespace ac = platform::appconnect;
using Str = std::shared_ptr<QFString>;

namespace {

const platform::log::Handle &connLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "connection");
    return *h;
}

// Both sources are the peer's verified identity: the executable it runs,
// and the entitlements the policy grants that executable.
std::optional<platform::appregistry::ApplicationRecord> recordFor(const platform::proxy::Connection &c) {
    // The entitlement is read only when the registry has no record for the executable. If it is
    // missing or not a string there is no record at all, and the functions built on this one treat
    // the peer as unknown.
    if (auto r = platform::appregistry::recordForExecutable(c.peer().executable)) return r;
    const Value id = c.entitlement(ac::kApplicationIdentifierEntitlement);
    if (const std::string *s = id.asString()) return platform::appregistry::applicationForBundleID(*s);
    return std::nullopt;
}

// Keeps absent apart from empty: a null object gives nullopt, an empty string stays a present
// value.
std::optional<std::string> text(const Str &s) { return s ? std::optional<std::string>(s->string()) : std::nullopt; }

// The daemon interface of one client, exported on its connection. Calls
// arrive on the connection's queue and run on the main queue.
class ACDClientExport : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ACDClientExport, platform::runtime::QFObject)
    using ErrorReply = std::function<void(Id)>;

    ACDClientExport() = default;
    explicit ACDClientExport(std::weak_ptr<ACDClient> client) : client_(std::move(client)) {}

    static Id errorObject(const std::optional<platform::Error> &e) {
        return e ? std::make_shared<platform::archive::QFError>(*e) : nullptr;
    }

    // Queues f with only a weak reference, so a waiting call does not keep the client alive. The
    // first check saves queueing for a client already gone; the second covers one released while
    // the block waited. In both cases f is dropped, with any reply it holds.
    void onMain(std::function<void(ACDClient &)> f) {
        std::weak_ptr<ACDClient> weak = client_;
        if (weak.expired()) return;
        platform::dispatch::Queue::main()->async([weak, f] {
            if (auto c = weak.lock()) f(*c);
        });
    }

    void sessionReady(Str pairingID, bool supports, ErrorReply reply) {
        // The copies in the lambda keep the arguments alive until the main queue runs it. It uses
        // no member, so `this` is not captured and the export may be gone by then.
        onMain([=](ACDClient &c) {
            c.sessionReadyForInitialStateForClientPairingIDSupportsActiveDeviceSwitchWithErrorHandler(
                text(pairingID), supports, [reply](const std::optional<platform::Error> &e) { reply(errorObject(e)); });
        });
    }
    void sendMessage(Id message, Str pairingID, std::function<void(bool, bool)> reply) {
        onMain([=](ACDClient &c) { c.sendMessageClientPairingIDAcceptanceHandler(message, text(pairingID), reply); });
    }
    void updateApplicationContext(std::shared_ptr<platform::runtime::QFData> data, Str pairingID, ErrorReply reply) {
        onMain([=](ACDClient &c) {
            c.updateApplicationContextClientPairingIDErrorHandler(
                data ? data->bytes() : platform::Bytes{}, text(pairingID),
                [reply](const std::optional<platform::Error> &e) { reply(errorObject(e)); });
        });
    }
    void transferFile(std::shared_ptr<platform::runtime::QFDictionary> file, Str token, Str pairingID, ErrorReply reply) {
        // Converted before the hop, so the block carries a plain value and not the runtime object.
        // A dictionary that cannot be converted becomes an empty one, and the client is still
        // called.
        const Value v = platform::archive::valueFromObject(file).value_or(Value::dictionary());
        onMain([=](ACDClient &c) {
            c.transferFileSandboxTokenClientPairingIDErrorHandler(
                v, text(token).value_or(""), text(pairingID),
                [reply](const std::optional<platform::Error> &e) { reply(errorObject(e)); });
        });
    }
    void transferUserInfo(std::shared_ptr<platform::runtime::QFDictionary> transfer, Str url, Str pairingID,
                          ErrorReply reply) {
        const Value v = platform::archive::valueFromObject(transfer).value_or(Value::dictionary());
        onMain([=](ACDClient &c) {
            c.transferUserInfoWithURLClientPairingIDErrorHandler(
                v, text(url).value_or(""), text(pairingID),
                [reply](const std::optional<platform::Error> &e) { reply(errorObject(e)); });
        });
    }
    void cancelSend(Str identifier) {
        if (!identifier) return;
        onMain([=](ACDClient &c) { c.cancelSendWithIdentifier(identifier->string()); });
    }
    void cancelAll() {
        onMain([](ACDClient &c) { c.cancelAllOutstandingMessages(); });
    }
    void ackFile(Str id, Str p) { ack("file", id, p); }
    void ackFileResult(Str id, Str p) { ack("fileResult", id, p); }
    void ackUserInfo(Str id, Str p) { ack("userInfo", id, p); }
    void ackUserInfoResult(Str id, Str p) { ack("userInfoResult", id, p); }

  private:
    // The four acknowledgements differ only in index. The block keeps the bare pointer and reads
    // it later, so callers must pass a literal or another string that outlives the wait.
    void ack(const char *index, Str id, Str p) {
        if (!id) return;
        onMain([=](ACDClient &c) { c.acknowledgeIndexWithIdentifierClientPairingID(index, id->string(), text(p)); });
    }
    std::weak_ptr<ACDClient> client_;
};

// Each selector has as many colons as its method has parameters, in the same order: transferFile
// takes four arguments and its selector has four colons. Change the two together.
PLATFORM_RUNTIME_REGISTER(ACDClientExport) {
    c.method<&ACDClientExport::sessionReady>(
        "sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:");
    c.method<&ACDClientExport::sendMessage>("sendMessage:clientPairingID:acceptanceHandler:");
    c.method<&ACDClientExport::updateApplicationContext>("updateApplicationContext:clientPairingID:errorHandler:");
    c.method<&ACDClientExport::transferFile>("transferFile:sandboxToken:clientPairingID:errorHandler:");
    c.method<&ACDClientExport::transferUserInfo>("transferUserInfo:withURL:clientPairingID:errorHandler:");
    c.method<&ACDClientExport::cancelSend>("cancelSendWithIdentifier:");
    c.method<&ACDClientExport::cancelAll>("cancelAllOutstandingMessages");
    c.method<&ACDClientExport::ackFile>("acknowledgeFileIndexWithIdentifier:clientPairingID:");
    c.method<&ACDClientExport::ackFileResult>("acknowledgeFileResultIndexWithIdentifier:clientPairingID:");
    c.method<&ACDClientExport::ackUserInfo>("acknowledgeUserInfoIndexWithIdentifier:clientPairingID:");
    c.method<&ACDClientExport::ackUserInfoResult>("acknowledgeUserInfoResultIndexWithIdentifier:clientPairingID:");
}

// Adapts a proxy connection to the interface ACDClient works with. Identity and entitlement
// questions go to the ac_ functions, so the client and the listener get their answers the same
// way.
class ProxyClientConnection : public ACDClientConnection {
  public:
    explicit ProxyClientConnection(std::shared_ptr<platform::proxy::Connection> c) : c_(std::move(c)) {}
    std::optional<std::string> connectionBundleID() override { return ac_connectionBundleID(*c_); }
    bool connectionHasEntitlement(std::string_view name) override { return ac_connectionHasEntitlement(*c_, name); }
    pid_t processIdentifier() override { return c_->peer().pid(); }
    // client must not be null, since its logging identifier is read at the end. The export
    // receives it as a weak reference, so the connection does not keep its client alive.
    void setUp(const std::shared_ptr<ACDClient> &client, std::function<void()> interruption,
               std::function<void()> invalidation) override {
        c_->setExportedInterface(ac::ACDaemonInterface());
        c_->setExportedObject(std::make_shared<ACDClientExport>(client));
        c_->setRemoteObjectInterface(ac::ACClientInterface());
        c_->setInterruptionHandler(std::move(interruption));
        c_->setInvalidationHandler(std::move(invalidation));
        logName_ = client->loggingIdentifier();
    }
    // A connection the listener accepted is resumed by the listener.
    void resume() override {}
    void invalidate() override { c_->invalidate(); }
    void callApp(const char *selector, std::vector<Id> arguments) override {
        // The error handler can run after this object is gone, so it captures a copy of the name
        // and not `this`. The caller is not told of a failure.
        const std::string name = logName_;
        c_->remoteObjectProxyWithErrorHandler([name](const platform::Error &e) {
              connLog().error("%s: failed with %@", name, e);
          })->call(platform::runtime::selector(selector), std::move(arguments));
    }
    std::string description() const override { return c_->description(); }

  private:
    std::shared_ptr<platform::proxy::Connection> c_;
    std::string logName_;
};

}  // namespace

bool ac_valueBoolReading(const Value &v) {
    // Fractions count too: 0.5 reads as true through realValue.
    if (v.isBool() || v.isNumber()) return v.boolValue() || v.realValue() != 0;
    if (const std::string *s = v.asString()) {
        // The words match in any letter case. Otherwise atoi decides by the leading digits: "1"
        // and "12abc" are true, while "no", "0" and "0x1" are false, the last because reading
        // stops at the x.
        return strcasecmp(s->c_str(), "yes") == 0 || strcasecmp(s->c_str(), "true") == 0 ||
               (!s->empty() && std::atoi(s->c_str()) != 0);
    }
    return false;
}

std::optional<std::string> ac_connectionBundleID(const platform::proxy::Connection &c) {
    auto r = recordFor(c);
    if (!r) return std::nullopt;
    return r->bundleID;
}

bool ac_connectionIsMalvinExtension(const platform::proxy::Connection &c) {
    auto r = recordFor(c);
    return r && r->isExtension();
}

// An extension and its companion app come out with the same ID, so the daemon, which keys its
// clients by it, keeps one client for both. An unknown peer has no ID, nor has an extension whose
// companion lookup finds none, and the daemon refuses such a connection.
std::optional<std::string> ac_connectionCommunicationID(const platform::proxy::Connection &c) {
    auto r = recordFor(c);
    if (!r) return std::nullopt;
    if (r->isExtension())
        return platform::appruntime::GVCompanionConnection::sharedConnection()
            .companionApplicationBundleIdentifierForExtensionIdentifier(r->bundleID);
    return r->bundleID;
}

bool ac_connectionHasEntitlement(const platform::proxy::Connection &c, std::string_view name) {
    return ac_valueBoolReading(c.entitlement(name));
}

// One device must be both active and connected. An active but disconnected device beside a
// connected inactive one gives false, as does an empty list.
bool isActiveDeviceConnected(const platform::relay::RLYService &service) {
    for (auto &d : service.devices())
        if (d->isActive() && d->isConnected()) return true;
    return false;
}

// "/a/b" becomes "/a/b/", "/a/b/" is returned unchanged and an empty string becomes "/". The file
// system is not consulted.
std::string ac_URLWithLastPathComponentAsDirectory(const std::string &url) {
    if (!url.empty() && url.back() == '/') return url;
    return url + "/";
}

Id ACDMakeClientExport(std::weak_ptr<ACDClient> client) { return std::make_shared<ACDClientExport>(std::move(client)); }

std::shared_ptr<ACDClientConnection> ACDMakeClientConnection(std::shared_ptr<platform::proxy::Connection> connection) {
    return std::make_shared<ProxyClientConnection>(std::move(connection));
}

}  // namespace companion
