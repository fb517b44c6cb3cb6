/*
 * Connects a private peer to the daemon in both directions: the daemon's calls reach the caller's
 * handlers through an exported client object, and the session's own calls go out through the
 * connection's remote proxy. The create function wires the connection, resumes it and sends the
 * reconnect notice before it hands out the session. The client object and the invalidation handler
 * hold copies of the callbacks, so neither refers back to the session, and dropping the last
 * reference to the session invalidates the connection.
 */
#include "platform/appconnect/ac_private_session.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/archive/error_object.h"

namespace platform::appconnect {

using runtime::Id;
using runtime::QFString;
using Str = std::shared_ptr<QFString>;

namespace {

class ACPrivateSessionClient : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ACPrivateSessionClient, platform::runtime::QFObject)
    ACPrivateSessionClient() = default;
    explicit ACPrivateSessionClient(ACPrivateSession::Handlers h) : h_(std::move(h)) {}

    // A null bundle identifier or an unset handler answers false; the second reply argument stays
    // null whatever the answer.
    void isExtensionPrivileged(Str bundleID, std::function<void(bool, Id)> reply) {
        const bool yes = bundleID && h_.isExtensionPrivileged && h_.isExtensionPrivileged(bundleID->string());
        if (reply) reply(yes, nullptr);
    }
    void ping(Str bundleID) {
        if (bundleID && h_.ping) h_.ping(bundleID->string());
    }
    void pairedSyncStarted(std::function<void(Id)> reply) {
        // An unset handler counts as success: e stays none and the reply gets null.
        std::optional<Error> e = h_.pairedSyncStarted ? h_.pairedSyncStarted() : std::nullopt;
        if (reply) reply(e ? std::make_shared<archive::QFError>(*e) : nullptr);
    }

  private:
    ACPrivateSession::Handlers h_;
};

PLATFORM_RUNTIME_REGISTER(ACPrivateSessionClient) {
    c.method<&ACPrivateSessionClient::isExtensionPrivileged>("isExtensionPrivileged:completionHandler:");
    c.method<&ACPrivateSessionClient::ping>("handlePingForExtensionBundleID:");
    c.method<&ACPrivateSessionClient::pairedSyncStarted>("handlePairedSyncComplicationsStartedWithCompletionHandler:");
}

}  // namespace

std::shared_ptr<ACPrivateSession> ACPrivateSession::create(Handlers handlers, const std::string &service) {
    auto c = proxy::Connection::createWithServiceName(service.empty() ? kACPrivateServiceName : service);
    if (!c) return nullptr;
    auto session = std::make_shared<ACPrivateSession>();
    c->setRemoteObjectInterface(ACPrivateDaemonInterface());
    c->setExportedInterface(ACPrivateClientInterface());
    c->setExportedObject(std::make_shared<ACPrivateSessionClient>(handlers));
    auto invalidated = handlers.invalidated;
    c->setInvalidationHandler([invalidated] {
        if (invalidated) invalidated();
    });
    // The interfaces, exported object and invalidation handler are set before this, so calls that
    // arrive once the connection runs find them in place.
    c->resume();
    // Must come before reconnect(), which sends through connection_.
    session->connection_ = c;
    // Tells the daemon it is there, so its pending pings and starts come.
    session->reconnect();
    return session;
}

ACPrivateSession::~ACPrivateSession() { invalidate(); }

void ACPrivateSession::invalidate() {
    if (connection_) connection_->invalidate();
}

void ACPrivateSession::fakeIncomingPayload(const std::string &subService, const std::string &type,
                                           const std::optional<Bytes> &clientData,
                                           const std::optional<std::string> &resource, const std::string &token,
                                           ErrorReply reply) {
    // A missing clientData or resource goes as a null argument, so the five values keep their
    // places in the selector and the completion handler takes the sixth.
    connection_->remoteObjectProxy()->callWithReply(
        runtime::selector("fakeIncomingPayloadOnSubService:ofType:clientData:resource:resourceSandboxToken:completionHandler:"),
        {std::make_shared<QFString>(subService), std::make_shared<QFString>(type),
         clientData ? Id(std::make_shared<runtime::QFData>(*clientData)) : nullptr,
         resource ? Id(std::make_shared<QFString>(*resource)) : nullptr, std::make_shared<QFString>(token)},
        [reply](const std::vector<Id> &results, const std::optional<Error> &error) {
            if (!reply) return;
            // A failure of the call itself wins; otherwise a QFError as first result is the
            // daemon's answer, and an empty list or a null first result means success.
            if (error) return reply(error);
            std::optional<Error> e;
            if (!results.empty())
                if (auto qe = runtime::cast<archive::QFError>(results[0])) e = qe->error();
            reply(e);
        });
}

void ACPrivateSession::reconnect() {
    connection_->remoteObjectProxy()->call(runtime::selector("reconnect"), {});
}

}  // namespace platform::appconnect
