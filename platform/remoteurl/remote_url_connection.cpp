#include "platform/remoteurl/remote_url_connection.h"

#include <limits>
#include <map>

#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"

namespace platform::remoteurl {

namespace {

bool flag(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->boolValue();
}

// A 32-bit option; anything else (absent, another type, out of range) is 0.
int32_t int32Option(const Value &message, const char *key) {
    const Value *v = message.get(key);
    if (!v) return 0;
    auto n = v->asInt();
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(*n);
}

// One connection per agent service (and data root) for the whole process:
// requests share it, each with its own reply; one that breaks for good is
// dropped and the next request connects anew.
std::shared_ptr<ipc::Connection> serviceConnection(const std::string &serviceName, Error *error) {
    static std::mutex mutex;
    static auto *connections = new std::map<std::string, std::shared_ptr<ipc::Connection>>;
    const std::string key = ipc::serviceSocketPath(serviceName);
    std::lock_guard lock(mutex);
    auto it = connections->find(key);
    if (it != connections->end()) return it->second;
    auto connection = ipc::Connection::createForService(serviceName, nullptr, error);
    if (!connection) return nullptr;
    std::weak_ptr<ipc::Connection> weak = connection;
    connection->setEventHandler([key, weak](const Value &event) {
        if (!(event == ipc::kErrorConnectionInvalid)) return;
        std::lock_guard lock(mutex);
        auto it = connections->find(key);
        if (it != connections->end() && it->second == weak.lock()) connections->erase(it);
    });
    connection->activate();
    (*connections)[key] = connection;
    return connection;
}

// The reply's keys besides the body.
void writeAnswer(const IMRemoteURLResult &result, Value &reply) {
    if (result.response) {
        if (result.archivedResponse && result.archivedResponse->response == *result.response)
            reply.set(kIMRemoteURLResponseKey, result.archivedResponse->archive);
        else if (auto archived = urlload::archiveURLResponse(*result.response))
            reply.set(kIMRemoteURLResponseKey, std::move(*archived));
    }
    if (result.error)
        if (auto archived = urlload::archiveError(*result.error)) reply.set(kIMRemoteURLErrorKey, std::move(*archived));
    reply.set(kIMRemoteURLStatusCodeKey, result.statusCode);
}

// The reply's keys besides the body, read.
void readAnswer(const Value &reply, IMRemoteURLResult &r) {
    if (const Value *d = reply.get(kIMRemoteURLResponseKey); d && d->isData())
        r.response = urlload::unarchiveURLResponse(*d->asData());
    if (const Value *d = reply.get(kIMRemoteURLErrorKey); d && d->isData()) r.error = urlload::unarchiveError(*d->asData());
    if (const Value *s = reply.get(kIMRemoteURLStatusCodeKey)) r.statusCode = s->intValue();
}

}  // namespace

void IMRemoteURLOptions::writeTo(Value &m) const {
    m.set(kIMRemoteURLTryForceCellularKey, forceCellularIfPossible);
    m.set(kIMRemoteURLAlwaysForceCellularKey, alwaysForceCellular);
    m.set(kIMRemoteURLRequireRLYHostKey, requireRLYHost);
    m.set(kIMRemoteURLShouldUsePipeliningKey, shouldUsePipelining);
    m.set(kIMRemoteURLConcurrentConnectionsKey, static_cast<int64_t>(concurrentConnections));
    m.set(kIMRemoteURLDisableKeepAliveKey, disableKeepAlive);
    m.set(kIMRemoteURLKeepAliveWifiKey, static_cast<int64_t>(keepAliveWifi));
    m.set(kIMRemoteURLKeepAliveCellKey, static_cast<int64_t>(keepAliveCell));
    if (!bundleIdentifierForDataUsage.empty())
        m.set(kIMRemoteURLDataUsageBundleIdentifierKey, bundleIdentifierForDataUsage);
    // Only when asked: other messages stay as they always were.
    if (publicAddressesOnly) m.set(kIMRemoteURLPublicAddressesOnlyKey, true);
}

IMRemoteURLOptions IMRemoteURLOptions::fromMessage(const Value &m) {
    IMRemoteURLOptions o;
    o.forceCellularIfPossible = flag(m, kIMRemoteURLTryForceCellularKey);
    o.alwaysForceCellular = flag(m, kIMRemoteURLAlwaysForceCellularKey);
    o.requireRLYHost = flag(m, kIMRemoteURLRequireRLYHostKey);
    o.shouldUsePipelining = flag(m, kIMRemoteURLShouldUsePipeliningKey);
    o.concurrentConnections = int32Option(m, kIMRemoteURLConcurrentConnectionsKey);
    o.disableKeepAlive = flag(m, kIMRemoteURLDisableKeepAliveKey);
    o.keepAliveWifi = int32Option(m, kIMRemoteURLKeepAliveWifiKey);
    o.keepAliveCell = int32Option(m, kIMRemoteURLKeepAliveCellKey);
    if (const Value *id = m.get(kIMRemoteURLDataUsageBundleIdentifierKey); id && id->isString())
        o.bundleIdentifierForDataUsage = id->stringValue();
    o.publicAddressesOnly = flag(m, kIMRemoteURLPublicAddressesOnlyKey);
    return o;
}

IMRemoteURLResult IMRemoteURLResult::fromReply(const Value &reply) {
    IMRemoteURLResult r;
    if (const Value *d = reply.get(kIMRemoteURLResultDataKey); d && d->isData()) r.data = *d->asData();
    readAnswer(reply, r);
    return r;
}

IMRemoteURLResult IMRemoteURLResult::fromReply(Value &&reply) {
    IMRemoteURLResult r;
    if (Value *d = reply.get(kIMRemoteURLResultDataKey); d && d->isData()) r.data = std::move(*d->asData());
    readAnswer(reply, r);
    return r;
}

void IMRemoteURLResult::writeTo(Value &reply) const & {
    if (data) reply.set(kIMRemoteURLResultDataKey, *data);
    writeAnswer(*this, reply);
}

void IMRemoteURLResult::writeTo(Value &reply) && {
    if (data) reply.set(kIMRemoteURLResultDataKey, std::move(*data));
    writeAnswer(*this, reply);
}

std::shared_ptr<IMRemoteURLConnection> IMRemoteURLConnection::create(urlload::URLRequest request, Completion completion,
                                                                     std::shared_ptr<dispatch::Queue> queue,
                                                                     std::string serviceName) {
    return std::make_shared<IMRemoteURLConnection>(Private{}, std::move(request), std::move(completion),
                                                   queue ? std::move(queue) : dispatch::Queue::main(),
                                                   std::move(serviceName));
}

IMRemoteURLConnection::IMRemoteURLConnection(Private, urlload::URLRequest request, Completion completion,
                                             std::shared_ptr<dispatch::Queue> queue, std::string serviceName)
    : request_(std::move(request)), queue_(std::move(queue)), serviceName_(std::move(serviceName)),
      completion_(std::move(completion)) {}

IMRemoteURLConnection::~IMRemoteURLConnection() = default;

IMRemoteURLConnection::Completion IMRemoteURLConnection::takeCompletion() {
    std::lock_guard lock(mutex_);
    connection_.reset();
    return std::move(completion_);
}

void IMRemoteURLConnection::finish(IMRemoteURLResult result) {
    if (auto completion = takeCompletion())
        queue_->async([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

void IMRemoteURLConnection::load() {
    Error error;
    auto archived = urlload::archiveURLRequest(request_, &error);
    if (!archived) {
        IMRemoteURLResult failed;
        failed.error = Error::make(urlload::kURLErrorDomain, urlload::kURLErrorBadURL, "the request cannot be archived");
        finish(failed);
        return;
    }
    Value message = Value::Dictionary{{kIMRemoteURLRequestKey, Value(std::move(*archived))}};
    options_.writeTo(message);
    auto connection = serviceConnection(serviceName_, &error);
    if (!connection) {
        IMRemoteURLResult failed;
        failed.error = Error::make(urlload::kURLErrorDomain, urlload::kURLErrorCannotConnectToHost, error.description());
        finish(failed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!completion_) return;  // cancelled already
        connection_ = connection;
    }
    // The reply is read on the completion's own queue: the I/O thread that
    // received it may run it there at once, rather than waking a worker
    // that would only hand it on to that queue.
    std::weak_ptr<IMRemoteURLConnection> weak = weak_from_this();
    connection->sendWithReply(message, queue_, [weak](Value reply) {
        auto self = weak.lock();
        if (!self) return;
        auto completion = self->takeCompletion();
        if (!completion) return;  // cancelled meanwhile
        if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
            IMRemoteURLResult failed;
            failed.error = Error::make(urlload::kURLErrorDomain, urlload::kURLErrorNetworkConnectionLost,
                                       "the URL agent went away: " + ipc::errorDescription(reply));
            completion(failed);
            return;
        }
        completion(IMRemoteURLResult::fromReply(std::move(reply)));
    });
}

void IMRemoteURLConnection::cancel() {
    std::lock_guard lock(mutex_);
    completion_ = nullptr;  // the reply, when it comes, finds nobody
    connection_.reset();
}

}  // namespace platform::remoteurl
