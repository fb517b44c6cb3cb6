/*
 * Talks to the store download service over one connection that is opened on first use and shared
 * by all requests. Commands go out as dictionaries with a "request" name, and their completions
 * run on the callback queue; listing blocks for the reply instead. Change events arrive on the
 * connection queue and are passed to the observers on the callback queue. When the service goes
 * away while there are observers, the manager repeats its observe request with growing delays
 * until a send succeeds. One mutex guards the connection, the observer list and the retry flag.
 */
#include "platform/storedownload/download_manager.h"

#include <algorithm>

#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::storedownload {

namespace {

const log::Handle &managerLog() {
    static const log::Handle h("com.ovrin.storedownload", "manager");
    return h;
}

Value idList(const std::vector<int64_t> &ids) {
    Value::Array list;
    for (int64_t id : ids) list.emplace_back(id);
    return Value(std::move(list));
}

Value kindList(const std::vector<std::string> &kinds) {
    Value::Array list;
    for (const auto &k : kinds) list.emplace_back(k);
    return Value(std::move(list));
}

// A missing or non-array list gives an empty result, and an entry that cannot be read as a
// download is skipped without spoiling the rest.
std::vector<SSDownload> downloadsIn(const Value *list) {
    std::vector<SSDownload> out;
    if (!list || !list->asArray()) return out;
    for (const Value &v : *list->asArray())
        if (auto d = SSDownload::fromValue(v)) out.push_back(std::move(*d));
    return out;
}

// The answer's error, or an error of the service's silence.
std::optional<Error> errorOfReply(const Value &reply) {
    if (ipc::isErrorEvent(reply))
        return Error::make(kSSErrorDomain, kSSErrorNetwork,
                           std::string("store download service: ") + ipc::errorDescription(reply));
    if (const Value *e = reply.get("error")) {
        if (auto error = Error::fromValue(*e)) return error;
        return Error::make(kSSErrorDomain, kSSErrorInvalidDownload, "malformed error from the service");
    }
    return std::nullopt;
}

}  // namespace

// Opens no connection yet. Separate queues keep a slow observer or completion from holding up the
// connection's events.
SSDownloadManager::SSDownloadManager(Private, SSDownloadManagerOptions options)
    : options_(std::move(options)),
      callbackQueue_(dispatch::Queue::createSerial("com.ovrin.storedownload.manager.callbacks")),
      connectionQueue_(dispatch::Queue::createSerial("com.ovrin.storedownload.manager.connection")) {}

// The manager must be owned by a shared_ptr, because connection, reobserve and handleEvent rely on
// weak_from_this and shared_from_this.
std::shared_ptr<SSDownloadManager> SSDownloadManager::createWithManagerOptions(SSDownloadManagerOptions options) {
    return std::make_shared<SSDownloadManager>(Private{}, std::move(options));
}

SSDownloadManager::~SSDownloadManager() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Taken out under the lock but cancelled after it is released, so that cancel does not run
        // with lock_ held.
        c = std::move(connection_);
    }
    if (c) c->cancel();
}

// Takes lock_, which is not recursive, so callers must not hold it. A failed attempt leaves
// connection_ null, and the next call tries again.
std::shared_ptr<ipc::Connection> SSDownloadManager::connection() {
    std::lock_guard<std::mutex> g(lock_);
    if (connection_) return connection_;
    Error error;
    connection_ = ipc::Connection::createForService(options_.serviceName, connectionQueue_, &error);
    if (!connection_) {
        managerLog().error("Cannot connect to %s: %s", options_.serviceName.c_str(), error.description().c_str());
        return nullptr;
    }
    // The manager owns the connection, and the connection owns this handler. A strong reference
    // here would form a cycle and keep both alive.
    std::weak_ptr<SSDownloadManager> weak = weak_from_this();
    connection_->setEventHandler([weak](const Value &event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    connection_->activate();
    // A connection made to replace an invalid one knows nothing of earlier observing, so the
    // request is sent anew. This happens under lock_, which sendObserve does not take.
    if (!observers_.empty()) sendObserve(connection_);
    return connection_;
}

void SSDownloadManager::sendObserve(const std::shared_ptr<ipc::Connection> &connection) {
    connection->send(Value(Value::Dictionary{{"request", Value("observe")},
                                             {"kinds", kindList(options_.downloadKinds)}}));
}

// Makes one attempt after the delay and schedules the next if it fails. Starting from 50 ms the
// waits run 50, 100, 200, 400, 800, 1600 and then 2000 ms each time. The chain ends when a send
// succeeds, the last observer is gone or the manager is destroyed.
void SSDownloadManager::reobserve(std::chrono::milliseconds delay) {
    std::weak_ptr<SSDownloadManager> weak = weak_from_this();
    callbackQueue_->after(delay, [weak, delay] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ipc::Connection> c;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            if (self->observers_.empty()) {
                // Lowering the flag lets a later interruption start a new chain once there are
                // observers again.
                self->reobserving_ = false;
                return;
            }
        }
        // Called after the block above has released lock_, because connection locks it itself.
        c = self->connection();
        if (c && c->send(Value(Value::Dictionary{{"request", Value("observe")},
                                                 {"kinds", kindList(self->options_.downloadKinds)}}))) {
            std::lock_guard<std::mutex> g(self->lock_);
            self->reobserving_ = false;
            return;
        }
        // reobserving_ stays true between attempts, so interruptions arriving meanwhile do not
        // start a second chain.
        self->reobserve(std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(2)));
    });
}

void SSDownloadManager::handleEvent(const Value &event) {
    if (event == ipc::kErrorConnectionInterrupted) {
        // The service went away: observe the next one (which the send starts
        // when the launcher holds it on demand).
        {
            std::lock_guard<std::mutex> g(lock_);
            // Without observers there is nothing to restore, and a chain already under way will do
            // the work.
            if (observers_.empty() || reobserving_) return;
            reobserving_ = true;
        }
        reobserve(std::chrono::milliseconds(50));
        return;
    }
    if (event == ipc::kErrorConnectionInvalid) {
        std::lock_guard<std::mutex> g(lock_);
        // An invalid connection is of no further use. Dropping it makes the next call to
        // connection create a fresh one.
        connection_.reset();
        return;
    }
    if (ipc::isErrorEvent(event) || event.get("event") == nullptr || event.get("event")->stringValue() != "changed")
        return;
    auto changed = downloadsIn(event.get("downloads"));
    if (changed.empty()) return;
    // The strong reference keeps the manager alive until the observers have been told, since they
    // receive it by reference.
    auto self = shared_from_this();
    callbackQueue_->async([self, changed] {
        // Observers are gathered as strong references under the lock and called outside it, so a
        // callback may add or remove observers without deadlock. One removed after this snapshot
        // still gets this change.
        std::vector<std::shared_ptr<SSDownloadManagerObserver>> observers;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            for (const auto &w : self->observers_)
                if (auto o = w.lock()) observers.push_back(std::move(o));
        }
        for (const auto &o : observers) o->downloadManagerDownloadStatesDidChange(*self, changed);
    });
}

// The completion may be null. When the service cannot be reached it is still queued rather than
// called directly, so a caller holding its own lock is not re-entered from here.
void SSDownloadManager::request(Value message, Completion completion) {
    auto c = connection();
    auto callbackQueue = callbackQueue_;
    if (!c) {
        if (completion)
            callbackQueue->async([completion] {
                completion(Error::make(kSSErrorDomain, kSSErrorNetwork, "store download service unreachable"));
            });
        return;
    }
    c->sendWithReply(message, callbackQueue, [completion](const Value &reply) {
        if (completion) completion(errorOfReply(reply));
    });
}

// Blocks the calling thread for up to options_.replyTimeout. Any failure gives a null Value and
// sets the error; on success the error is left as it was.
Value SSDownloadManager::requestSync(Value message, Error *error) {
    auto c = connection();
    if (!c) {
        setError(error, Error::make(kSSErrorDomain, kSSErrorNetwork, "store download service unreachable"));
        return Value();
    }
    Value reply = c->sendWithReplySync(message, options_.replyTimeout);
    if (auto e = errorOfReply(reply)) {
        setError(error, *e);
        return Value();
    }
    return reply;
}

// An empty result may mean no downloads or a failed request. Only the error tells the two apart.
std::vector<SSDownload> SSDownloadManager::downloads(Error *error) {
    Value reply = requestSync(
        Value(Value::Dictionary{{"request", Value("list")}, {"kinds", kindList(options_.downloadKinds)}}), error);
    return downloadsIn(reply.get("downloads"));
}

// Fetches the whole list and searches it here, so each call costs a blocking round trip. It finds
// only downloads of the manager's own kinds, and an identifier that is not listed gives nullopt
// without setting an error.
std::optional<SSDownload> SSDownloadManager::downloadWithPersistentIdentifier(int64_t persistentIdentifier,
                                                                             Error *error) {
    for (auto &d : downloads(error))
        if (d.persistentIdentifier == persistentIdentifier) return std::move(d);
    return std::nullopt;
}

void SSDownloadManager::addDownloadsCompletion(const std::vector<SSDownload> &downloads, Completion completion) {
    Value::Array list;
    for (const auto &d : downloads) list.push_back(d.toValue());
    request(Value(Value::Dictionary{{"request", Value("add")}, {"downloads", Value(std::move(list))}}),
            std::move(completion));
}

// Sends the same "add" request as addDownloadsCompletion, with "before" naming the persistent
// identifier to insert ahead of.
void SSDownloadManager::insertDownloadsBeforeDownloadCompletion(const std::vector<SSDownload> &downloads,
                                                                int64_t before, Completion completion) {
    Value::Array list;
    for (const auto &d : downloads) list.push_back(d.toValue());
    request(Value(Value::Dictionary{
                {"request", Value("add")}, {"downloads", Value(std::move(list))}, {"before", Value(before)}}),
            std::move(completion));
}

void SSDownloadManager::moveDownloadsBeforeDownloadCompletion(const std::vector<int64_t> &downloads, int64_t before,
                                                              Completion completion) {
    request(Value(Value::Dictionary{
                {"request", Value("move")}, {"persistentIdentifiers", idList(downloads)}, {"before", Value(before)}}),
            std::move(completion));
}

void SSDownloadManager::replaceDownloadPropertiesCompletion(const SSDownload &download, Completion completion) {
    request(Value(Value::Dictionary{{"request", Value("replace")}, {"download", download.toValue()}}),
            std::move(completion));
}

// Asks the service and blocks like any listing. A download that is unknown, or a request that
// failed, answers false just as one in a final phase does.
bool SSDownloadManager::canCancelDownload(int64_t persistentIdentifier) {
    auto d = downloadWithPersistentIdentifier(persistentIdentifier);
    return d && !SSDownloadPhaseIsFinal(d->phase);
}

void SSDownloadManager::cancelDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion) {
    request(Value(Value::Dictionary{{"request", Value("cancel")}, {"persistentIdentifiers", idList(downloads)}}),
            std::move(completion));
}

void SSDownloadManager::pauseDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion) {
    request(Value(Value::Dictionary{{"request", Value("pause")}, {"persistentIdentifiers", idList(downloads)}}),
            std::move(completion));
}

void SSDownloadManager::resumeDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion) {
    request(Value(Value::Dictionary{{"request", Value("resume")}, {"persistentIdentifiers", idList(downloads)}}),
            std::move(completion));
}

// Passes no completion, so the caller does not learn of an error in the reply.
void SSDownloadManager::finishDownloads(const std::vector<int64_t> &downloads) {
    request(Value(Value::Dictionary{{"request", Value("finish")}, {"persistentIdentifiers", idList(downloads)}}),
            nullptr);
}

void SSDownloadManager::addObserver(const std::shared_ptr<SSDownloadManagerObserver> &observer) {
    bool first = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Expired entries go first, so a list holding nothing but dead observers counts as empty
        // and the newcomer is treated as the first.
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                        [](const std::weak_ptr<SSDownloadManagerObserver> &w) { return w.expired(); }),
                         observers_.end());
        // Adding the same observer twice has no effect, so it is told of each change once.
        for (const auto &w : observers_)
            if (w.lock() == observer) return;
        first = observers_.empty();
        observers_.push_back(observer);
    }
    // The observe request covers the whole manager, so later observers need no message of their
    // own.
    if (!first) return;
    // The lock has been released by now, as connection takes it again.
    if (auto c = connection()) sendObserve(c);
}

// Matches by address and clears expired entries on the way. The service is not told; an empty list
// simply stops reobserve and leaves change events with nobody to call.
void SSDownloadManager::removeObserver(const SSDownloadManagerObserver *observer) {
    std::lock_guard<std::mutex> g(lock_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [observer](const std::weak_ptr<SSDownloadManagerObserver> &w) {
                                        auto o = w.lock();
                                        return !o || o.get() == observer;
                                    }),
                     observers_.end());
}

}  // namespace platform::storedownload
