/*
 * Links an app to the daemon's service in both directions. Outgoing methods turn plain C++ values
 * into runtime objects and call a daemon selector through the connection's proxy, most of them by
 * way of one helper that reduces the results to an optional error. Incoming calls land on an
 * exported client object, which checks for null, converts the arguments and passes them to the
 * caller's handlers. Sessions come from create, which sets connection_ before returning them; the
 * outgoing methods rely on that and use it unchecked.
 */
#include "platform/appconnect/ac_session.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"

namespace platform::appconnect {

using runtime::Id;
using runtime::QFString;
using Str = std::shared_ptr<QFString>;

namespace {

Str str(const std::optional<std::string> &s) { return s ? std::make_shared<QFString>(*s) : nullptr; }

// Gives none both for a null object and for one of another class, so callers read either as "no
// error".
std::optional<Error> errorOf(const Id &object) {
    if (auto e = runtime::cast<archive::QFError>(object)) return e->error();
    return std::nullopt;
}

// Each array serves twice: as the selector registered for the daemon's call and as the template
// argument that tells handlePendingContent which kind it was called for. They need static storage
// to be usable as template arguments, so they cannot become locals.
constexpr char kContext[] = "handleApplicationContextWithPairingID:";
constexpr char kUserInfoResult[] = "handleUserInfoResultWithPairingID:";
constexpr char kIncomingUserInfo[] = "handleIncomingUserInfoWithPairingID:";
constexpr char kFileResult[] = "handleFileResultWithPairingID:";
constexpr char kIncomingFile[] = "handleIncomingFileWithPairingID:";

// What the daemon calls on the app.
class ACAppSessionClient : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ACAppSessionClient, platform::runtime::QFObject)

    ACAppSessionClient() = default;
    explicit ACAppSessionClient(ACAppSession::Handlers h) : h_(std::move(h)) {}

    void handleSessionStateChanged(std::shared_ptr<ACSessionState> state) {
        if (state && h_.sessionState) h_.sessionState(*state);
    }
    void handleMessageSendingAllowed() {
        if (h_.messageSendingAllowed) h_.messageSendingAllowed();
    }
    void handleRequest(std::shared_ptr<ACMessageRequest> r) {
        if (r && h_.request) h_.request(r);
    }
    void handleResponse(std::shared_ptr<ACMessageResponse> r) {
        if (r && h_.response) h_.response(r);
    }
    // A null identifier arrives at the handler as an empty string, and a null error as none, which
    // means the message was sent.
    void handleSentMessageWithIdentifierError(Str identifier, Id error) {
        if (h_.sent) h_.sent(identifier ? identifier->string() : std::string(), errorOf(error));
    }
    // One body serves all five pending-content calls. The selector is fixed at compile time
    // because the daemon's call carries only the pairing identifier;
    // handlePendingContent<kFileResult>, for example, reports "handleFileResultWithPairingID:". A
    // null pairing identifier is passed on as none.
    template <const char *Selector>
    void handlePendingContent(Str pairingID) {
        if (h_.pendingContent)
            h_.pendingContent(Selector, pairingID ? std::optional<std::string>(pairingID->string()) : std::nullopt);
    }

  private:
    ACAppSession::Handlers h_;
};

PLATFORM_RUNTIME_REGISTER(ACAppSessionClient) {
    c.method<&ACAppSessionClient::handleSessionStateChanged>("handleSessionStateChanged:");
    c.method<&ACAppSessionClient::handleMessageSendingAllowed>("handleMessageSendingAllowed");
    c.method<&ACAppSessionClient::handleRequest>("handleRequest:");
    c.method<&ACAppSessionClient::handleResponse>("handleResponse:");
    c.method<&ACAppSessionClient::handleSentMessageWithIdentifierError>("handleSentMessageWithIdentifier:error:");
    // The template argument and the registered selector must be the same constant, or the handler
    // would be told of the wrong kind of content.
    c.method<&ACAppSessionClient::handlePendingContent<kContext>>(kContext);
    c.method<&ACAppSessionClient::handlePendingContent<kUserInfoResult>>(kUserInfoResult);
    c.method<&ACAppSessionClient::handlePendingContent<kIncomingUserInfo>>(kIncomingUserInfo);
    c.method<&ACAppSessionClient::handlePendingContent<kFileResult>>(kFileResult);
    c.method<&ACAppSessionClient::handlePendingContent<kIncomingFile>>(kIncomingFile);
}

}  // namespace

std::shared_ptr<ACAppSession> ACAppSession::create(Handlers handlers, const std::string &service) {
    auto session = std::make_shared<ACAppSession>(Private{}, handlers);
    auto c = proxy::Connection::createWithServiceName(service.empty() ? kACServiceName : service);
    // The session made above is dropped here with connection_ still null, which is why the
    // destructor tests it.
    if (!c) return nullptr;
    c->setRemoteObjectInterface(ACDaemonInterface());
    c->setExportedInterface(ACClientInterface());
    c->setExportedObject(std::make_shared<ACAppSessionClient>(handlers));
    auto invalidated = handlers.invalidated;
    // Captures a copy of this one callback and not the session: the session owns the connection,
    // so a shared pointer to it held in here would form a cycle and its destructor would never
    // run.
    c->setInvalidationHandler([invalidated] {
        if (invalidated) invalidated();
    });
    // Comes after the setup above, so that a daemon call arriving at once finds the exported
    // object and its interface.
    c->resume();
    session->connection_ = c;
    return session;
}

ACAppSession::~ACAppSession() {
    if (connection_) connection_->invalidate();
}

void ACAppSession::invalidate() {
    if (connection_) connection_->invalidate();
}

// The selector's last part is the error handler, which callWithReply supplies; arguments therefore
// holds one value fewer than the selector has colons. For sessionReady that is two values for
// three colons.
void ACAppSession::callWithErrorReply(const char *sel, std::vector<Id> arguments, ErrorReply reply) {
    connection_->remoteObjectProxy()->callWithReply(
        runtime::selector(sel), std::move(arguments),
        [reply](const std::vector<Id> &results, const std::optional<Error> &error) {
            if (!reply) return;
            // A failure of the call itself is reported first; otherwise the first result decides,
            // and no results at all count as success.
            if (error) return reply(error);
            reply(results.empty() ? std::nullopt : errorOf(results[0]));
        });
}

void ACAppSession::sessionReady(const std::optional<std::string> &pairingID, bool supportsSwitch, ErrorReply reply) {
    callWithErrorReply("sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:",
                       {str(pairingID), proxy::box(supportsSwitch)}, std::move(reply));
}

void ACAppSession::sendMessage(const Id &message, const std::optional<std::string> &pairingID,
                               std::function<void(bool, bool)> reply) {
    connection_->remoteObjectProxy()->callWithReply(
        runtime::selector("sendMessage:clientPairingID:acceptanceHandler:"), {message, str(pairingID)},
        [reply](const std::vector<Id> &results, const std::optional<Error> &error) {
            if (!reply) return;
            // Both flags are needed, so a failed call or a short result list gives (false, false);
            // a result that does not unbox as a bool likewise becomes false.
            if (error || results.size() < 2) return reply(false, false);
            reply(proxy::unbox<bool>(results[0]).value_or(false), proxy::unbox<bool>(results[1]).value_or(false));
        });
}

void ACAppSession::updateApplicationContext(const Bytes &context, const std::optional<std::string> &pairingID,
                                            ErrorReply reply) {
    callWithErrorReply("updateApplicationContext:clientPairingID:errorHandler:",
                       {std::make_shared<runtime::QFData>(context), str(pairingID)}, std::move(reply));
}

void ACAppSession::transferFile(const std::string &path, const std::string &token,
                                const std::string &transferIdentifier, ErrorReply reply) {
    // The path and identifier travel together in a dictionary while the token is an argument of
    // its own. The null in the argument list holds the place of clientPairingID, which this method
    // does not take.
    Value::Dictionary d{{kTransferFileURLKey, Value(path)}, {kTransferIdentifierKey, Value(transferIdentifier)}};
    callWithErrorReply("transferFile:sandboxToken:clientPairingID:errorHandler:",
                       {archive::objectFromValue(Value(d)), std::make_shared<QFString>(token), nullptr},
                       std::move(reply));
}

void ACAppSession::transferUserInfo(const std::string &url, const std::string &token,
                                    const std::string &transferIdentifier, ErrorReply reply) {
    // Unlike transferFile, the token goes inside the dictionary and the URL is the separate
    // argument.
    Value::Dictionary d{{kTransferIdentifierKey, Value(transferIdentifier)}, {kTransferSandboxTokenKey, Value(token)}};
    callWithErrorReply("transferUserInfo:withURL:clientPairingID:errorHandler:",
                       {archive::objectFromValue(Value(d)), std::make_shared<QFString>(url), nullptr},
                       std::move(reply));
}

void ACAppSession::cancelSendWithIdentifier(const std::string &identifier) {
    // Sent without a reply block, so the caller learns nothing here about whether a send was
    // cancelled.
    connection_->remoteObjectProxy()->call(runtime::selector("cancelSendWithIdentifier:"),
                                           {std::make_shared<QFString>(identifier)});
}

}  // namespace platform::appconnect
