/*
 * Turns calls into dictionary messages on one shared connection to the voicemail service, and
 * turns the service's change pushes into notifications on the main queue. Counting and fetching
 * wait for a reply up to a bound, while marks are sent without one. The connection is replaced in
 * one place, _connectTurcdMachService, reached at first use, on the daemon's start notice, after a
 * fetch answered as invalid, and before a mark on a connection known to be over. The mutex guards
 * the connection, its invalid flag, the generation and the notice token; it is released before
 * sending, waiting or cancelling.
 */
#include "apps/phone/voicemail/voicemail_db_proxy.h"

#include <atomic>
#include <utility>

#include "apps/phone/calls/general_log.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"

namespace apps {

namespace ipc = platform::ipc;
using platform::Value;

namespace {

constexpr const char *kRequestType = "request_type";
constexpr const char *kArg0 = "arg0";

// Atomic because the bound can be changed on one thread while another starts a request. It is
// stored as a plain count of nanoseconds, so the default of two seconds is held as 2000000000.
std::atomic<int64_t> &replyBoundNanos() {
    static std::atomic<int64_t> bound{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
    return bound;
}

Value request(const char *type) { return Value(Value::Dictionary{{kRequestType, Value(type)}}); }

}  // namespace

std::string TPHVoicemailDisplayName(const TPHVoicemail &voicemail, const std::string &unknown) {
    if (!voicemail.sender.empty()) return voicemail.sender;
    if (!voicemail.callbackNumber.empty()) return voicemail.callbackNumber;
    return unknown;
}

std::chrono::nanoseconds TPHVoicemailDbProxy::replyBound() { return std::chrono::nanoseconds(replyBoundNanos().load()); }

void TPHVoicemailDbProxy::setReplyBound(std::chrono::nanoseconds bound) { replyBoundNanos() = bound.count(); }

std::shared_ptr<TPHVoicemailDbProxy> TPHVoicemailDbProxy::sharedInstance() {
    // Never destroyed: its connection's handler may run while the process exits.
    static std::shared_ptr<TPHVoicemailDbProxy> *shared = [] {
        auto *p = new std::shared_ptr<TPHVoicemailDbProxy>(std::make_shared<TPHVoicemailDbProxy>(Private{}));
        (*p)->init();
        return p;
    }();
    return *shared;
}

// Kept out of the constructor because both steps take a shared or weak pointer to this object,
// which works only once a shared_ptr owns it.
void TPHVoicemailDbProxy::init() {
    _connectTurcdMachService();
    _registerForDatabaseAvailable();
}

void TPHVoicemailDbProxy::_registerForDatabaseAvailable() {
    int old = 0;
    {
        // Taking the token and leaving 0 under one lock means that two callers cannot both cancel
        // the same registration. Zero stands for no registration.
        std::lock_guard lock(mutex_);
        old = std::exchange(notifyToken_, 0);
    }
    if (old) platform::notify::cancel(old);
    // Each start of the daemon is a new service: connect to it afresh.
    std::weak_ptr<TPHVoicemailDbProxy> weak = weak_from_this();
    int token = 0;
    platform::notify::registerDispatch(kTikoVMDatabaseAvailableNotification, &token,
                                       platform::dispatch::Queue::createSerial("com.ovrin.tikophone.vmdb.available"),
                                       [weak](int) {
                                           if (auto self = weak.lock()) self->_connectTurcdMachService();
                                       });
    std::lock_guard lock(mutex_);
    notifyToken_ = token;
}

uint64_t TPHVoicemailDbProxy::connectionGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void TPHVoicemailDbProxy::_connectTurcdMachService() {
    auto connection = ipc::Connection::createForService(kTPHVoicemailServiceName, nullptr);
    // With no new connection the current one stays in place, and its flag and generation are
    // untouched.
    if (!connection) return;
    std::shared_ptr<ipc::Connection> replaced;
    {
        // The swap, the cleared flag and the new generation belong together: a reader must never
        // pair the new connection with the old one's invalid flag.
        std::lock_guard lock(mutex_);
        replaced = std::exchange(_connection, connection);
        invalid_ = false;
        ++generation_;
    }
    // A connection here lives until cancelled: the one replaced would go on
    // delivering pushes beside the new one.
    if (replaced) replaced->cancel();
    // The connection holds its own handler, so the handler refers back to it weakly. Once the
    // connection is gone, lock() gives null, which handleEvent does not take for the current
    // connection.
    std::weak_ptr<ipc::Connection> from = connection;
    auto self = shared_from_this();
    connection->setEventHandler([self, from](const Value &event) { self->handleEvent(from.lock(), event); });
    connection->activate();
    // The service takes the client into its peer set at its first message.
    connection->send(Value(Value::Dictionary{}));
}

// Marks pass true and may get a fresh connection; count and getNth pass false and take what is
// there. The first lock is released before reconnecting because _connectTurcdMachService takes the
// same mutex, which is not recursive.
std::shared_ptr<ipc::Connection> TPHVoicemailDbProxy::connection(bool reconnectIfInvalid) {
    {
        std::lock_guard lock(mutex_);
        if (!invalid_ || !reconnectIfInvalid) return _connection;
    }
    _connectTurcdMachService();
    std::lock_guard lock(mutex_);
    return _connection;
}

void TPHVoicemailDbProxy::handleEvent(const std::shared_ptr<ipc::Connection> &from, const Value &event) {
    if (!ipc::isErrorEvent(event)) {
        if (!event.isDictionary()) return;
        const Value *type = event.get(kRequestType);
        if (!type || !type->isString()) {
            tph_general_log().notice("request_string was not found");
            return;
        }
        if (type->stringValue() != "vmdbDidChange") return;
        // Held by the queued block, so the client that the notification names as its sender is
        // alive when it is posted.
        auto self = shared_from_this();
        platform::dispatch::Queue::main()->async([self] {
            platform::notify::Center::defaultCenter().post(TPHVoicemailDbDidChangeNotification, self);
        });
        return;
    }
    std::shared_ptr<ipc::Connection> current;
    {
        std::lock_guard lock(mutex_);
        current = _connection;
        // Only the current connection's end says anything about the service.
        if (event == ipc::kErrorConnectionInvalid && from && from == current) invalid_ = true;
    }
    // An interrupted connection is cancelled so that it goes on to report itself invalid. That
    // second event sets the flag which makes the next mark reconnect. An event from a replaced
    // connection is just logged.
    if (event == ipc::kErrorConnectionInterrupted) {
        if (current && from == current) current->cancel();
    } else if (event == ipc::kErrorConnectionInvalid) {
        if (from && from == current)
            platform::dispatch::Queue::main()->async(
                [] { tph_general_log().notice("NBX_ERROR_CONNECTION_INVALID"); });
    }
    tph_general_log().notice("Error %s", ipc::errorDescription(event));
}

// Returns 0 for a timeout, an ended connection or an unusable answer as well as for an empty list,
// so callers cannot tell these apart except by the log.
uint32_t TPHVoicemailDbProxy::count() {
    auto connection = this->connection(false);
    if (!connection) return 0;
    const Value reply = connection->sendWithReplySync(request("vmdbCount"), replyBound());
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        tph_general_log().notice("%s: no count from the service: %s", "-[TPHVoicemailDbProxy count]",
                                 ipc::errorDescription(reply));
        return 0;
    }
    const Value *count = reply.get(kArg0);
    if (!count) return 0;
    // The service counts in 64 bits; the app in 32.
    if (auto n = count->asInt()) return uint32_t(uint64_t(*n) & 0xffffffffu);
    if (auto n = count->asUInt()) return uint32_t(*n & 0xffffffffu);
    return 0;
}

std::shared_ptr<TPHVoicemail> TPHVoicemailDbProxy::getNth(uint32_t index) {
    auto connection = this->connection(false);
    if (!connection) return std::make_shared<TPHVoicemail>();
    Value message = request("vmdbGetNth");
    // Widened to a signed 64-bit value, which holds the full index range: 4294967295 stays
    // positive.
    message.set(kArg0, Value(int64_t(index)));
    const Value reply = connection->sendWithReplySync(message, replyBound());
    if (!ipc::isErrorEvent(reply) && reply.isDictionary()) return TPHVoicemail::voicemailWithMessage(reply);

    tph_general_log().notice("%s: no voicemail %u from the service: %s", "-[TPHVoicemailDbProxy getNth:]", index,
                             ipc::errorDescription(reply));
    // An interrupted connection is cancelled; an invalid one is replaced from the main queue, so
    // this call returns its empty record without waiting and a later call gains from it. A timeout
    // does neither and leaves the connection in use.
    if (reply == ipc::kErrorConnectionInterrupted) {
        connection->cancel();
    } else if (reply == ipc::kErrorConnectionInvalid) {
        auto self = shared_from_this();
        platform::dispatch::Queue::main()->async([self] { self->_connectTurcdMachService(); });
    }
    return std::make_shared<TPHVoicemail>();
}

// Sends the whole record as a message, with the request type set last so that it holds whatever
// the record's own entries are. A failed send is logged and not reported to the caller.
void TPHVoicemailDbProxy::markAs(const char *requestType, const TPHVoicemail &voicemail) {
    Value message = voicemail.asNbxObject();
    message.set(kRequestType, Value(requestType));
    // A mark is one-way: on a connection known to be over it would be lost
    // unseen, so such a connection is replaced first.
    auto connection = this->connection(true);
    if (!connection || !connection->send(message))
        tph_general_log().notice("%s: could not send %s", "-[TPHVoicemailDbProxy markAs]", requestType);
}

void TPHVoicemailDbProxy::markAsRead(const TPHVoicemail &voicemail) { markAs("vmdbMarkRead", voicemail); }

void TPHVoicemailDbProxy::markAsTrash(const TPHVoicemail &voicemail) { markAs("vmdbMarkTrash", voicemail); }

}  // namespace apps
