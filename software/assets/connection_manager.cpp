/*
 * Keeps one connection manager per asset identifier and delivers download events and control
 * results to its clients. Two levels of serial queue protect the state: the table of managers is
 * touched only on managersDictQueue, and a manager's client lists only on its own queue. Joining
 * holds the table queue while it waits for the manager's queue, so code running on a manager's
 * queue must not wait for the table queue. Messages are queued asynchronously and leave a manager
 * in the order they were sent.
 */
#include "software/assets/connection_manager.h"

#include <map>

#include "software/assets/request_dispatch.h"

namespace software {

namespace {
// Allocated on the heap and never freed, so a block that runs during process exit still finds the
// map. Use it only on managersDictQueue.
std::map<std::string, std::shared_ptr<ASConnectionManager>> &managersDict() {
    static auto *d = new std::map<std::string, std::shared_ptr<ASConnectionManager>>;
    return *d;
}
}  // namespace

std::shared_ptr<platform::dispatch::Queue> ASConnectionManager::managersDictQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.managersDict"));
    return *q;
}

ASConnectionManager::ASConnectionManager()
    : _queue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.connectionManager")) {}

std::shared_ptr<ASConnectionManager> ASConnectionManager::managerForIdentifier(const std::string &identifier) {
    std::shared_ptr<ASConnectionManager> m;
    managersDictQueue()->sync([&] {
        auto it = managersDict().find(identifier);
        if (it != managersDict().end()) m = it->second;
    });
    return m;
}

size_t ASConnectionManager::managerCount() {
    size_t n = 0;
    managersDictQueue()->sync([&] { n = managersDict().size(); });
    return n;
}

std::shared_ptr<ASConnectionManager> ASConnectionManager::connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(
    const FetchAssetRef &asset, const Value &message, const std::shared_ptr<Connection> &connection, int kind) {
    auto identifier = asset ? _FetchAssetCopyIdentifier(*asset) : std::nullopt;
    if (!identifier) {
        FALOG(kASLogWarning, "Failed to compute identifier for asset %@", asset ? asset->description() : "(none)");
        return nullptr;
    }
    // Joined while listed: a manager being torn down is unlisted before its
    // last messages are queued, so a client either joins in time for them or
    // gets a new manager.
    std::shared_ptr<ASConnectionManager> m;
    managersDictQueue()->sync([&] {
        // Indexing inserts an empty slot for a new identifier, which is filled at once. A second
        // client with the same identifier gets the same manager.
        auto &slot = managersDict()[*identifier];
        if (!slot) slot = std::make_shared<ASConnectionManager>();
        m = slot;
        m->addClientOfMessageKindReplyingToMessageOnConnection(kind, message, connection);
    });
    return m;
}

// Kind 2, the download observers, has no entry here: observers stay registered from message to
// message, while a request in these lists is answered once and dropped.
std::vector<ASConnectionManager::Pair> *ASConnectionManager::listForKind(int kind) {
    switch (kind) {
        case 5: return &_cancelClientConnections;
        case 6: return &_pauseClientConnections;
        case 10: return &_resumeClientConnections;
        default: return nullptr;
    }
}

void ASConnectionManager::addClientOfMessageKindReplyingToMessageOnConnection(
    int kind, const Value &message, const std::shared_ptr<Connection> &connection) {
    auto self = shared_from_this();
    // Waits for the queue, so the client is on its list before the caller goes on, and a message
    // sent afterwards reaches it.
    _queue->sync([&] {
        if (kind == 2) {
            _downloadObserverConnections.push_back(connection);
        } else if (auto *list = listForKind(kind)) {
            list->emplace_back(message, connection);
        } else {
            FALOG(kASLogError, "Invalid message kind %d, ignoring", kind);
        }
    });
}

void ASConnectionManager::sendStatusToClientConnections(int status, const std::vector<Pair> &pairs) {
    for (const auto &[request, connection] : pairs) sendControlResult(connection, request, status);
}

void ASConnectionManager::sendStatusToClients(int status, int kind) {
    // Keeps the manager alive until the block has run. shared_from_this requires that a shared_ptr
    // already owns the manager.
    auto self = shared_from_this();
    _queue->async([self, status, kind] {
        auto *list = self->listForKind(kind);
        if (!list) {
            FALOG(kASLogError, "Unexpected message kind %d, ignoring", kind);
            return;
        }
        sendStatusToClientConnections(status, *list);
        // Cleared so that a request gets only one reply; a later status or tearDown finds the list
        // empty.
        list->clear();
    });
}

void ASConnectionManager::sendErrorMessageWithErrorToClients(const Error *error, int kind) {
    if (kind != 2) return FALOG(kASLogError, "Unexpected message kind %d, ignoring", kind);
    auto self = shared_from_this();
    // The block may run after the caller's error is gone, so it takes a copy. A null pointer is
    // still passed on as null.
    std::optional<Error> e = error ? std::optional<Error>(*error) : std::nullopt;
    _queue->async([self, e] {
        for (const auto &c : self->_downloadObserverConnections) _FetchAssetSendErrorMessageWithError(c, e ? &*e : nullptr);
    });
}

void ASConnectionManager::sendProgressMessageWithOperationProgressCallbackStateToClients(const std::string &operation,
                                                                                          float progress,
                                                                                          const Value *state, int kind) {
    if (kind != 2) return FALOG(kASLogError, "Unexpected message kind %d, ignoring", kind);
    auto self = shared_from_this();
    const Value s = state ? *state : Value();
    _queue->async([self, operation, progress, s] {
        for (const auto &c : self->_downloadObserverConnections)
            _FetchAssetSendProgressMessage(c, operation, progress, s.isNull() ? nullptr : &s);
    });
}

void ASConnectionManager::sendConnectionTerminationToClients(int kind) {
    if (kind != 2) return FALOG(kASLogError, "Unexpected message kind %d, ignoring", kind);
    auto self = shared_from_this();
    unlist();
    _queue->async([self] {
        for (const auto &c : self->_downloadObserverConnections) _FetchAssetSendConnectionTermination(c);
        self->_downloadObserverConnections.clear();
    });
    // Queued behind the terminations, so observers hear of the end before the waiting requests get
    // their code. The manager has already left the table, so the unlist inside tearDown does
    // nothing.
    tearDown();
}

void ASConnectionManager::tearDown(int pendingStatus) {
    auto self = shared_from_this();
    unlist();
    _queue->async([self, pendingStatus] {
        // Repeated calls queue a block each, but only the first one answers, with its own
        // pendingStatus.
        if (self->_tornDown) return;
        self->_tornDown = true;
        for (int kind : {5, 6, 10}) {
            auto *list = self->listForKind(kind);
            sendStatusToClientConnections(pendingStatus, *list);
            list->clear();
        }
    });
}

void ASConnectionManager::unlist() {
    managersDictQueue()->sync([&] {
        if (_unlisted) return;
        _unlisted = true;
        int occurrences = 0;
        for (auto it = managersDict().begin(); it != managersDict().end();) {
            if (it->second.get() == this) {
                ++occurrences;
                // Erasing invalidates the current iterator, so the loop goes on from the one that
                // erase returns.
                it = managersDict().erase(it);
            } else {
                ++it;
            }
        }
        // A manager that was constructed directly and never entered in the table counts 0 here and
        // is logged.
        if (occurrences != 1) FALOG(kASLogError, "Unexpected number of occurrences in managers dict: %d", occurrences);
    });
}

// An empty block on a serial queue finishes only after the blocks queued before it. Called from
// the manager's own queue, this would wait for itself forever.
void ASConnectionManager::sync() const { _queue->sync([] {}); }

MAProgressHandler::MAProgressHandler(Callback callback) {
    // Empty callbacks are dropped because notify calls its entries without a test, and calling an
    // empty std::function throws.
    if (callback) _callBackArray.push_back(std::move(callback));
}

void MAProgressHandler::addCallBack(Callback callback) {
    if (callback) _callBackArray.push_back(std::move(callback));
}

void MAProgressHandler::notify(const MAProgressNotification &n) const {
    for (const auto &cb : _callBackArray) cb(n);
}

}  // namespace software
