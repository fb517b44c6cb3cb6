/*
 * Serves connect requests from the phone by joining a device stream to a loopback TCP socket. An
 * incoming message is parsed, its sender checked, and the request handed to the subclass, which
 * opens the stream asynchronously, takes a port hold, connects locally and passes both sockets to
 * the pumps. Two completions travel with each connection and undo that work: one closes the local
 * socket, the other releases the hold and closes the stream. The hold counts are shared between
 * queues and kept under a mutex.
 */
#include "companion/agents/pairedrelayd/cpx_rly_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "companion/agents/pairedrelayd/cpx_logging.h"
#include "companion/agents/pairedrelayd/cpx_pumps.h"
#include "companion/agents/pairedrelayd/cpx_relay_messages.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"

namespace companion {

using platform::Value;
namespace relay = platform::relay;

namespace {

// Wraps a plain string in an object with description(), the form in which strings are passed to %@
// here.
struct Text {
    std::string s;
    std::string description() const { return s; }
};

// Lists the holds in port order, as the map is sorted: two holds on 8080 and one on 22 give "{22 =
// 1, 8080 = 2}". A size above 1 means an entry already follows the brace, so a comma is due.
Text mapText(const std::map<uint32_t, int64_t> &m) {
    std::string out = "{";
    for (const auto &[port, count] : m) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(port) + " = " + std::to_string(count);
    }
    return {out + "}"};
}

}  // namespace

CPXRLYRelay::CPXRLYRelay() : queue_(platform::dispatch::Queue::createSerial("CPXRLYRelayQueue")) {}

bool CPXRLYRelay::openService() {
    platform::Error error;
    service_ = relay::RLYService::createWithService(kCPXRelayServiceName, &error);
    if (!service_) {
        CPX_LOG(3, "Failed to create CPXRLYRelay service for %@", Text{kCPXRelayServiceName});
        return false;
    }
    // shared_from_this() works only once a shared_ptr owns the relay, so this step cannot move
    // into the constructor.
    service_->addDelegateQueue(shared_from_this(), queue_);
    return true;
}

int64_t CPXRLYRelay::acquirePortIsLowPriority(uint32_t port, bool isLowPriority) {
    std::lock_guard lock(mutex_);
    auto &map = isLowPriority ? lowPriorityPortConnections_ : portConnections_;
    // A port not yet in the map starts at 0, so its first hold returns 1.
    const int64_t count = ++map[port];
    CPX_LOG(7, "Number of %@ Priority port connections upon acquire of %lu: %@", Text{isLowPriority ? "Low" : "High"},
            static_cast<unsigned long>(port), mapText(map));
    return count;
}

int64_t CPXRLYRelay::releasePortIsLowPriority(uint32_t port, bool isLowPriority) {
    std::lock_guard lock(mutex_);
    auto &map = isLowPriority ? lowPriorityPortConnections_ : portConnections_;
    int64_t count = 0;
    auto it = map.find(port);
    // Only held ports stay in the map: a count of 2 drops to 1, a count of 1 removes the entry and
    // returns 0. Releasing a port that has no entry changes nothing and also returns 0.
    if (it != map.end()) {
        if (it->second <= 1)
            map.erase(it);
        else
            count = --it->second;
    }
    CPX_LOG(7, "Number of %@ Priority port connections upon release of %lu: %@", Text{isLowPriority ? "Low" : "High"},
            static_cast<unsigned long>(port), mapText(map));
    return count;
}

int64_t CPXRLYRelay::holdCount(uint32_t port, bool isLowPriority) const {
    std::lock_guard lock(mutex_);
    const auto &map = isLowPriority ? lowPriorityPortConnections_ : portConnections_;
    // Looks the port up with find() because operator[] would add an entry for a port nobody holds.
    auto it = map.find(port);
    return it == map.end() ? 0 : it->second;
}

// Serializes and sends in one condition: if the dictionary cannot be serialized or there is no
// service, the send is not tried, and all three failures end in the same log line. An identifier
// only says that the service took the message; the outcome of the delivery is reported later to
// serviceAccountIdentifierDidSendWithSuccessError.
std::optional<std::string> CPXRLYRelay::sendMessageMessageDictionary(const std::shared_ptr<relay::RLYService> &service,
                                                                     const Value &dictionary) {
    platform::Error error;
    auto data = platform::plist::serialize(dictionary, platform::plist::Format::Binary, &error);
    std::string identifier;
    if (data && service &&
        service->sendDataToDestinationsPriorityOptionsIdentifierError(
            *data, {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityUrgent,
            {{relay::RLYSendMessageOptionTimeoutKey, Value(30.0)},
             {relay::RLYSendMessageOptionForceLocalDeliveryKey, Value(true)}},
            &identifier, &error))
        return identifier;
    CPX_LOG(3, "RLY send failed (id: %@, data: %@): %@", Text{identifier}, dictionary, error);
    return std::nullopt;
}

void CPXRLYRelay::serviceAccountIncomingDataFromIDContext(const Service &service, const Account &, const platform::Bytes &data,
                                                          const std::string &fromID, const Context &context) {
    const CPXRelayMessage message = CPXParseRelayMessage(data);
    switch (message.kind) {
        case CPXRelayMessage::Kind::Undecodable:
            CPX_LOG(3, "Error creating dictionary for message");
            return;
        case CPXRelayMessage::Kind::Unknown:
            CPX_LOG(3, "Error: unknown message");
            return;
        case CPXRelayMessage::Kind::InvalidRequest:
            CPX_LOG(3, "Refusing a connect request from %@: %@", Text{fromID}, Text{message.problem});
            return;
        case CPXRelayMessage::Kind::ConnectRequest:
            break;
    }
    // Streams are opened only for the phone this wrist is paired with and using.
    auto device = service ? service->deviceForFromID(fromID) : nullptr;
    // Without a service or a known sender there is no device, and the request is refused as well.
    // Being the default paired device or being active is enough; both are not required.
    if (!device || !(device->isDefaultPairedDevice() || device->isActive())) {
        CPX_LOG(3, "Refusing a connect request from %@: not the active paired device", Text{fromID});
        return;
    }
    handleConnectRequest(service, fromID, message.request.uuid, message.request.port, message.request.serviceName,
                         context);
}

// A failed delivery is only logged: the message is not sent again and the connection it belongs to
// is left as it is.
void CPXRLYRelay::serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                                  const std::string &identifier, bool success,
                                                                  const std::optional<platform::Error> &error) {
    if (!success)
        CPX_LOG(3, "Error occurred sending message (id: %@): %@", Text{identifier},
                Text{error ? error->description() : std::string("(null)")});
}

// Reads the logging preferences for each new connection; the options are passed by value, so pumps
// already running keep those they started with. Service logging is turned on only by an exact
// match of the service name in the list, and a preference that is not an array leaves it off.
void CPXRLYRelay::handleGenericCPXConnection(const std::shared_ptr<CPXConnection> &connection) {
    CPXPumpOptions options;
    Value services = platform::prefs::copyValue(kCPXPreferenceDomain, "ServiceSocketLogging");
    if (const auto *list = services.asArray())
        for (const auto &name : *list)
            if (name.isString() && *name.asString() == connection->serviceName()) {
                options.serviceLogging = true;
                CPX_LOG(7, "Enabled service socket logging for %@", Text{connection->serviceName()});
            }
    if (platform::prefs::copyValue(kCPXPreferenceDomain, "EnableSocketDataLogging").boolValue()) {
        options.dataLogging = true;
        CPX_LOG(7, "Socket data logging is enabled");
    }
    CPXStartPumps(connection, options);
}

// ---- the wrist's relay ------------------------------------------------------

CPXRLYRelayQuib::CPXRLYRelayQuib(std::shared_ptr<platform::dispatch::Queue> holdQueue)
    : holdQueue_(holdQueue ? std::move(holdQueue) : platform::dispatch::Queue::main()) {}

std::shared_ptr<CPXRLYRelayQuib> CPXRLYRelayQuib::defaultCPXRLYRelayQuib() {
    static std::once_flag once;
    // The pointer itself lives on the heap and is never deleted, so the relay is not torn down by
    // static destructors while queues may still use it at exit. The service is opened in a single
    // attempt: if that fails, later calls return null too.
    static std::shared_ptr<CPXRLYRelayQuib> *shared = new std::shared_ptr<CPXRLYRelayQuib>;
    std::call_once(once, [] {
        auto relay = std::make_shared<CPXRLYRelayQuib>();
        if (relay->openService()) *shared = relay;
    });
    return *shared;
}

int64_t CPXRLYRelayQuib::acquirePort(uint32_t port) {
    int64_t count = 0;
    holdQueue_->sync([&] {
        // The transaction opens before the count rises and, in releasePort, ends after the count
        // has fallen, so a counted hold is covered by an open transaction throughout. The local
        // count can be captured by reference because sync() returns after the block has run.
        platform::ipc::beginTransaction();
        count = acquirePortIsLowPriority(port, false);
    });
    return count;
}

// Must be paired with one earlier acquirePort: the transaction is ended even if the port has no
// hold, so an extra call would end a transaction that belongs to another hold.
int64_t CPXRLYRelayQuib::releasePort(uint32_t port) {
    int64_t count = 0;
    holdQueue_->sync([&] {
        count = releasePortIsLowPriority(port, false);
        platform::ipc::endTransaction();
    });
    return count;
}

void CPXRLYRelayQuib::handleConnectRequest(const Service &service, const std::string &fromID, const std::string &uuid,
                                           uint32_t port, const std::string &serviceName, const Context &context) {
    handleRLYRelayConnectionFromIDUUIDPortServiceNameContext(service, fromID, uuid, port, serviceName, context);
}

void CPXRLYRelayQuib::handleRLYRelayConnectionFromIDUUIDPortServiceNameContext(const Service &service,
                                                                               const std::string &fromID,
                                                                               const std::string &uuid, uint32_t port,
                                                                               const std::string &serviceName,
                                                                               const Context &context) {
    auto device = service->deviceForFromID(fromID);
    if (!device) {
        CPX_LOG(3, "Error creating RLYDeviceConnection: %@", Text{"no device for " + fromID});
        return;
    }
    // The stream may be ready long after this call returns. A weak pointer lets the relay go away
    // in the meantime; the completion then stops before it touches any port. shared_from_this()
    // yields the base type, hence the cast back to this class inside.
    std::weak_ptr<CPXRLYRelay> weak = shared_from_this();
    service->openDeviceConnectionToDeviceOptionsQueueCompletion(
        relay::RLYCopyIDForDevice(*device),
        {{relay::RLYDeviceConnectionOptionTransportKey, Value(1)},
         {relay::RLYDeviceConnectionOptionPriorityKey, Value(200)},
         {relay::RLYDeviceConnectionOptionStreamNameKey, Value(uuid)}},
        queue(),
        [weak, service, uuid, port, serviceName, context](const std::shared_ptr<relay::RLYDeviceConnection> &stream,
                                                          const std::optional<platform::Error> &error) {
            auto self = std::static_pointer_cast<CPXRLYRelayQuib>(weak.lock());
            if (!self) return;
            // No port hold has been taken and no local socket opened at this point, so there is
            // nothing to undo.
            if (error || !stream) {
                CPX_LOG(3, "Error creating RLYDeviceConnection: %@",
                        Text{error ? error->description() : std::string("(null)")});
                return;
            }
            CPX_LOG(7, "Created connection port %ld, stream %@ for %@", static_cast<long>(port), stream,
                    Text{serviceName});
            self->handleConnectionSocketLocalPortServiceNameContext(stream, stream->socket(), port, serviceName,
                                                                   context);
            if (!self->sendMessageMessageDictionary(service, CPXConnectResponseDictionary(uuid)))
                CPX_LOG(3, "Error sending RLYRelayMessageConnectResponse message");
        });
}

// Takes the port hold first, and from then on each way out must release it once and close the
// stream once. A failed local connect does both by hand; if no connection object is made, the two
// completions are run here; otherwise they belong to the connection and run when its pumps end or
// cannot be set up.
void CPXRLYRelayQuib::handleConnectionSocketLocalPortServiceNameContext(
    const std::shared_ptr<relay::RLYDeviceConnection> &connection, int socket, uint32_t port,
    const std::string &serviceName, const Context &context) {
    acquirePort(port);
    int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Ports from parsed requests already lie between 1 and 65535, so the mask leaves them
    // unchanged. htons puts the port in network byte order: 8080 is 0x1F90 and goes out as 1F,
    // then 90.
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() fails, the test stops there and connect() is not called with -1; errno then
    // still holds the reason from socket().
    if (local < 0 || ::connect(local, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, because logging and close() may overwrite errno.
        const int saved = errno;
        CPX_LOG(3, "Error connecting to local socket: %d (%s)", saved, strerror(saved));
        if (local >= 0) ::close(local);
        releasePort(port);
        connection->close();
        return;
    }
    std::weak_ptr<CPXRLYRelay> weak = shared_from_this();
    // Must run just once: after the close the descriptor number can be given to another file,
    // which a second close would hit.
    auto localCompletion = [local] {
        CPX_LOG(7, "Terminating the local connection");
        if (::close(local) != 0) CPX_LOG(3, "localSocket close error: %d (%s)", errno, strerror(errno));
    };
    // Holds the stream strongly, so its socket stays open for as long as the pumps may use it, but
    // the relay only weakly, so a long connection does not keep the relay alive. If the relay is
    // gone the release is skipped and the stream is still closed. The bridge socket is ended
    // through the stream and not with ::close().
    auto bridgeCompletion = [weak, port, connection] {
        CPX_LOG(7, "Terminating connection to port %ld", static_cast<long>(port));
        if (auto self = std::static_pointer_cast<CPXRLYRelayQuib>(weak.lock())) self->releasePort(port);
        connection->close();
    };
    CPX_LOG(5, "Starting connection on port %ld", static_cast<long>(port));
    auto cpx = CPXConnection::
        createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
            connection, context, local, socket, localCompletion, bridgeCompletion, serviceName, port);
    // No pump will run the completions in this case, so they run here, or the socket, the hold and
    // the stream would stay open.
    if (!cpx) {
        localCompletion();
        bridgeCompletion();
        return;
    }
    // From here on the completions are left to the pumps; closing or releasing anything after this
    // call would do it twice.
    handleGenericCPXConnection(cpx);
}

}  // namespace companion
