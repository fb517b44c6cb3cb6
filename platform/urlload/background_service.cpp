/*
 * Runs URL transfers for peers connected over IPC, so that the work and its results outlast a
 * peer's connection. A message selects a session by user and identifier, then starts, lists,
 * cancels or acknowledges tasks. The URL session's callbacks become numbered events, which go to
 * the attached client and are also held until acknowledged; attaching again replays those still
 * held. Session state has no lock: callbacks arrive on the service queue and extractor results are
 * moved there first, so messages must be handled on that queue too.
 */
#include "platform/urlload/background_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <optional>

#include "platform/archivecopier/sz_extractor_object.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/session.h"

namespace platform::urlload {
namespace {

namespace fs = std::filesystem;
namespace sz = platform::archivecopier;
using Conn = std::shared_ptr<ipc::Connection>;

const log::Handle &serviceLog() {
    static const log::Handle h("com.ovrin.urlsessiond", "service");
    return h;
}

// Largest upload body taken from a peer.
constexpr int64_t kMaxUploadBody = 16 << 20;

// Accepts absolute paths without a parent step or an embedded NUL, which would cut the path short
// once passed as a C string. Whole components are compared, so "/a/..b" passes while "/a/../b"
// does not.
bool isSafeDevicePath(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    for (const auto &part : fs::path(path))
        if (part == "..") return false;
    return true;
}

// Whether the peer itself may write at path, or where path would be made
// (its nearest folder that is there), the peer still being the process
// asked about.
bool peerMayWrite(const ipc::PeerIdentity &peer, const std::string &path) {
    // Walks up until a path exists. For /a/b/c with just /a present, it asks about c, then b, and
    // /a decides.
    fs::path at = path;
    for (;;) {
        // A negative result is explained by errno, so a value left by an earlier call must not be
        // mistaken for this one's.
        errno = 0;
        const int refused = sandbox::sandboxCheckPath(peer.pid(), "file-write-data", at.string());
        // The check goes by process number, which the system can reuse. Confirming the audit token
        // afterwards ties the answer to the process that sent the message.
        if (refused == 0) return peer.auditToken.isCurrent();
        // A refusal ends the search, as does an error other than a missing path. At the root there
        // is no parent left to try.
        if (refused > 0 || errno != ENOENT || !at.has_relative_path()) return false;
        at = at.parent_path();
    }
}

}  // namespace

// One transfer. It is created by a start request and stays in its session's map after completion,
// until the peer has acknowledged the completion event.
struct BackgroundTransferService::Task {
    uint64_t identifier = 0;
    std::string description;
    std::shared_ptr<URLSessionTask> task;
    // Set when the body is unpacked as it arrives; null for uploads and for downloads kept as a
    // file.
    std::shared_ptr<sz::SZExtractor> extractor;
    std::optional<Error> extractorError;
    std::optional<Error> keepError;  // the downloaded file could not be kept
    bool complete = false;
    uint64_t completeSequence = 0;
};

// State for one user and identifier. It stays in the service's map when the client goes away, so
// events gather here until a client attaches again.
struct BackgroundTransferService::Session {
    std::string key, identifier;
    std::string holdFolder;
    std::shared_ptr<URLSession> session;
    Conn client;
    uint64_t nextSequence = 1;
    std::deque<Value> unacknowledged;          // events in order, until acknowledged
    std::map<uint64_t, std::shared_ptr<Task>> tasks;  // by the session's task identifier

    // Numbers the event, tries to send it and stores it whatever the outcome. A failed send drops
    // the client but loses nothing, as the next attach replays the event. Numbers start at 1, so 0
    // can mean that nothing has been acknowledged.
    void deliver(Value event) {
        event.set("identifier", identifier);
        event.set("sequence", nextSequence++);
        if (client && !client->send(event)) client.reset();
        unacknowledged.push_back(std::move(event));
    }
    std::shared_ptr<Task> taskFor(const std::shared_ptr<URLSessionTask> &t) const {
        auto it = tasks.find(t->taskIdentifier());
        return it == tasks.end() ? nullptr : it->second;
    }
};

class ServiceSessionDelegate : public URLSessionDelegate {
  public:
    // The session owns the URL session, which is given this delegate; a strong reference back
    // would form a cycle.
    ServiceSessionDelegate(std::weak_ptr<BackgroundTransferService::Session> session) : session_(std::move(session)) {}

    void URLSessionDownloadTaskDidWriteDataTotalBytesWrittenTotalBytesExpectedToWrite(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDownloadTask> &task, int64_t written,
        int64_t total, int64_t expected) override {
        progress(task, written, total, expected);
    }
    // Takes over the downloaded file before returning, because URL sessions promise the temporary
    // location just for the length of this callback. The event then tells the peer where the file
    // is held.
    void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession> &,
                                                         const std::shared_ptr<URLSessionDownloadTask> &t,
                                                         const URL &location) override {
        auto s = session_.lock();
        auto task = s ? s->taskFor(t) : nullptr;
        if (!task) return;
        std::error_code ec;
        fs::create_directories(s->holdFolder, ec);
        // Sessions of one user share this folder, and their task identifiers can coincide, so a
        // random part keeps the names apart.
        const std::string held = s->holdFolder + "/" + std::to_string(task->identifier) + "-" +
                                 Value::Uuid::random().string() + ".download";
        // A rename cannot cross file systems, so a failure falls back to copying. If that fails
        // too, the partial copy is removed and completion reports the error.
        fs::rename(location.fileSystemPath(), held, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(location.fileSystemPath(), held, ec);
        }
        if (ec) {
            serviceLog().error("Cannot keep the download of task %llu: %s", (unsigned long long)task->identifier,
                               ec.message().c_str());
            std::error_code ignored;
            fs::remove(held, ignored);
            // The task ends with this failure, not as a download that came.
            task->keepError = makeURLError(kURLErrorCannotWriteToFile, t->originalRequest().url().absoluteString(),
                                           "cannot keep the downloaded file: " + ec.message());
            return;
        }
        Value event = about(*task, "finished");
        event.set("location", held);
        s->deliver(std::move(event));
    }
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDataTask> &, const URLResponse &,
        std::function<void(URLSessionResponseDisposition)> completionHandler) override {
        completionHandler(URLSessionResponseDisposition::Allow);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession> &,
                                          const std::shared_ptr<URLSessionDataTask> &t, const Bytes &data) override {
        auto s = session_.lock();
        auto task = s ? s->taskFor(t) : nullptr;
        // Tasks without an extractor need nothing from this callback.
        if (!task || !task->extractor) return;
        // Only a successful answer's body is the archive.
        const auto response = t->response();
        if (!response || response->statusCode() < 200 || response->statusCode() > 299) return;
        // The task owns the extractor, so its callback holds the task weakly. The result is moved
        // to the delegate queue because task fields are touched there, and the first error is
        // kept, since later ones may merely follow from it.
        std::weak_ptr<BackgroundTransferService::Task> weak = task;
        auto queue = s->session->delegateQueue();
        task->extractor->supplyBytes(data, [weak, queue](const std::optional<Error> &error, bool) {
            if (!error) return;
            Error e = *error;
            queue->async([weak, e] {
                if (auto task = weak.lock(); task && !task->extractorError) task->extractorError = e;
            });
        });
        progress(t, int64_t(data.size()), t->countOfBytesReceived(), t->countOfBytesExpectedToReceive());
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionTask> &t,
                                            const std::optional<Error> &error) override {
        auto s = session_.lock();
        auto task = s ? s->taskFor(t) : nullptr;
        if (!task) return;
        const auto response = t->response();
        // The extractor is finished just when the transfer succeeded with a 2xx status. In other
        // cases, such as a 404 or a network error, completion is reported at once.
        const bool streamed = task->extractor && !error && response && response->statusCode() >= 200 &&
                              response->statusCode() <= 299;
        if (!streamed) return complete(s, task, response, error ? error : task->keepError);
        std::weak_ptr<BackgroundTransferService::Session> weakSession = s;
        auto queue = s->session->delegateQueue();
        // Completion waits for the extractor to finish, so the peer is not told of success while
        // unpacking can still fail. The task is held strongly to survive the wait, the session
        // weakly so that stopping the service is not delayed. An error recorded while bytes were
        // supplied takes precedence over the one from finishing.
        task->extractor->finishStream([weakSession, task, response, queue](const std::optional<Error> &failure) {
            std::optional<Error> f = failure;
            queue->async([weakSession, task, response, f] {
                if (auto s = weakSession.lock()) complete(s, task, response, task->extractorError ? task->extractorError : f);
            });
        });
    }

  private:
    static Value about(const BackgroundTransferService::Task &task, const char *event) {
        Value v = Value::dictionary();
        v.set("event", event);
        v.set("taskIdentifier", task.identifier);
        v.set("description", task.description);
        return v;
    }
    void progress(const std::shared_ptr<URLSessionTask> &t, int64_t written, int64_t total, int64_t expected) {
        auto s = session_.lock();
        auto task = s ? s->taskFor(t) : nullptr;
        if (!task) return;
        Value event = about(*task, "progress");
        event.set("bytesWritten", written);
        event.set("totalBytesWritten", total);
        event.set("totalBytesExpected", expected);
        s->deliver(std::move(event));
    }
    static void complete(const std::shared_ptr<BackgroundTransferService::Session> &s,
                         const std::shared_ptr<BackgroundTransferService::Task> &task,
                         const std::optional<URLResponse> &response, const std::optional<Error> &error) {
        Value event = about(*task, "complete");
        if (response) event.set("response", response->toValue());
        if (error) event.set("error", error->toValue());
        // Must be read before the extractor is released below, or it would report false for
        // unpacked downloads too.
        event.set("extractorConsumed", task->extractor != nullptr);
        task->complete = true;
        // Deliver is about to give this same number to the event. If the next number is 7, the
        // completion event is 7 and an acknowledgement of 7 or more lets the task go.
        task->completeSequence = s->nextSequence;
        task->extractor.reset();
        s->deliver(std::move(event));
    }

    std::weak_ptr<BackgroundTransferService::Session> session_;
};

std::shared_ptr<BackgroundTransferService> BackgroundTransferService::create(std::shared_ptr<dispatch::Queue> queue) {
    std::shared_ptr<BackgroundTransferService> s(new BackgroundTransferService);
    s->queue_ = std::move(queue);
    return s;
}

BackgroundTransferService::~BackgroundTransferService() = default;

// Sessions are cancelled before the map lets go of them. Callbacks that come later find their weak
// session gone and do nothing.
void BackgroundTransferService::stop() {
    for (auto &[key, session] : sessions_)
        if (session->session) session->session->invalidateAndCancel();
    sessions_.clear();
}

// Finds the session for the sender, making it when create is true. Returns null for an identifier
// that is missing, empty or over 256 bytes, for an unknown session that may not be created, and
// when the URL session cannot be made.
std::shared_ptr<BackgroundTransferService::Session> BackgroundTransferService::sessionFor(const Conn &peer,
                                                                                          const Value &message,
                                                                                          bool create) {
    const Value *identifier = message.get("identifier");
    if (!identifier || !identifier->asString() || identifier->asString()->empty() ||
        identifier->asString()->size() > 256)
        return nullptr;
    // The user comes from the connection rather than the message, so a peer cannot name another
    // user's session. The same identifier used by users 501 and 502 gives two separate keys.
    const uid_t uid = peer->peer().uid();
    const std::string key = std::to_string(uid) + ":" + *identifier->asString();
    auto it = sessions_.find(key);
    // An existing session keeps its first configuration; options in a later attach have no effect.
    if (it != sessions_.end()) return it->second;
    if (!create) return nullptr;
    auto s = std::make_shared<Session>();
    s->key = key;
    s->identifier = *identifier->asString();
    s->holdFolder = paths::resolve("/var/db/corvel-urlsessiond/" + std::to_string(uid));
    URLSessionConfiguration configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(key);
    const Value *discretionary = message.get("discretionary");
    configuration.discretionary = discretionary && discretionary->boolValue();
    const Value *power = message.get("requiresExternalPower");
    configuration.requiresExternalPower = power && power->boolValue();
    const Value *serviceType = message.get("networkServiceType");
    if (serviceType && serviceType->isNumber())
        configuration.networkServiceType = static_cast<URLRequestNetworkServiceType>(serviceType->intValue());
    s->session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        configuration, std::make_shared<ServiceSessionDelegate>(s), queue_);
    if (!s->session) return nullptr;
    sessions_.emplace(key, s);
    return s;
}

Value BackgroundTransferService::taskList(Session &session) const {
    Value tasks = Value::array();
    for (const auto &[id, task] : session.tasks) {
        Value t = Value::dictionary();
        t.set("taskIdentifier", id);
        t.set("description", task->description);
        t.set("state", int64_t(task->complete ? URLSessionTask::State::Completed : task->task->state()));
        tasks.push(std::move(t));
    }
    return tasks;
}

// Starts a download that either lands in a file or is unpacked on the way. Every failure answers
// with an error before the task is registered, so a refused request leaves no entry in the map.
Value BackgroundTransferService::startDownload(const Conn &peer, const std::shared_ptr<Session> &s, const Value &m) {
    Value answer = Value::dictionary();
    const Value *requestValue = m.get("urlRequest");
    std::optional<URLRequest> request = requestValue ? URLRequest::fromValue(*requestValue) : std::nullopt;
    if (!request) {
        answer.set("error", "bad request");
        return answer;
    }
    auto task = std::make_shared<Task>();
    task->description = m.get("description") ? m.get("description")->stringValue() : std::string();
    if (const Value *archive = m.get("extractor"); archive && archive->asData()) {
        auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<sz::QFSZExtractor>(*archive->asData());
        // The destination is unpacked into, and cleared, on the peer's behalf.
        if (!object || !isSafeDevicePath(object->path()) || !peerMayWrite(peer->peer(), paths::resolve(object->path()))) {
            answer.set("error", "bad extractor");
            return answer;
        }
        int64_t offset = 0;
        Error error;
        // The offset reports how far an earlier extraction got. This transfer requests the archive
        // from its first byte, so anything but zero would not match the data.
        task->extractor = sz::SZExtractor::create(paths::resolve(object->path()), object->options(), &offset, &error);
        if (!task->extractor) {
            answer.set("error", error.description());
            return answer;
        }
        // An earlier attempt's state is not ours to continue.
        if (offset != 0) {
            // The extractor is released before its destination is removed, so that it is not still
            // working on files being deleted.
            task->extractor.reset();
            std::error_code ec;
            fs::remove_all(paths::resolve(object->path()), ec);
            task->extractor = sz::SZExtractor::create(paths::resolve(object->path()), object->options(), &offset, &error);
            if (!task->extractor || offset != 0) {
                answer.set("error", "extractor cannot start afresh");
                return answer;
            }
        }
        // A data task hands over the body in pieces, which the delegate feeds to the extractor; a
        // download task would write a file first.
        task->task = s->session->dataTaskWithRequest(*request);
    } else {
        task->task = s->session->downloadTaskWithRequest(*request);
    }
    if (!task->task) {
        answer.set("error", "session invalid");
        return answer;
    }
    task->identifier = task->task->taskIdentifier();
    task->task->setTaskDescription(task->description);
    // The task is registered before it is resumed, because callbacks look it up by identifier and
    // ignore tasks they cannot find.
    s->tasks.emplace(task->identifier, task);
    task->task->resume();
    answer.set("taskIdentifier", task->identifier);
    return answer;
}

// Reads the whole body from the peer's descriptor into memory, then starts the upload from that
// copy. Reading begins at the descriptor's current position.
Value BackgroundTransferService::startUpload(const std::shared_ptr<Session> &s, const Value &m) {
    Value answer = Value::dictionary();
    const Value *requestValue = m.get("urlRequest");
    std::optional<URLRequest> request = requestValue ? URLRequest::fromValue(*requestValue) : std::nullopt;
    const Value *bodyValue = m.get("body");
    auto fd = bodyValue ? bodyValue->asFd() : nullptr;
    if (!request || !fd) {
        answer.set("error", "bad request");
        return answer;
    }
    // Only a file is read here: a pipe or socket the peer keeps open would
    // hold this queue, every session's, in the read.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer.set("error", "unreadable body");
        return answer;
    }
    Bytes body;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        // The limit is tested before the bytes are appended. It is 16 << 20 = 16777216 bytes: a
        // body of exactly that size passes, one more byte is refused.
        if (n < 0 || int64_t(body.size()) + n > kMaxUploadBody) {
            answer.set("error", "unreadable body");
            return answer;
        }
        if (n == 0) break;
        body.insert(body.end(), buffer, buffer + n);
    }
    auto task = std::make_shared<Task>();
    task->description = m.get("description") ? m.get("description")->stringValue() : std::string();
    task->task = s->session->uploadTaskWithRequestFromData(*request, std::move(body));
    if (!task->task) {
        answer.set("error", "session invalid");
        return answer;
    }
    // A missing, non-numeric, zero or negative timeout leaves the session's default in place.
    if (const Value *timeout = m.get("timeout"); timeout && timeout->isNumber() && timeout->realValue() > 0)
        task->task->setTimeoutIntervalForResource(timeout->realValue());
    task->identifier = task->task->taskIdentifier();
    task->task->setTaskDescription(task->description);
    s->tasks.emplace(task->identifier, task);
    task->task->resume();
    answer.set("taskIdentifier", task->identifier);
    return answer;
}

// Dispatches one message from a peer. Apart from acknowledgements, which get no answer once their
// session is found, each request is answered with fields copied into its reply.
void BackgroundTransferService::handle(const Conn &peer, const Value &m) {
    const Value *requestValue = m.get("request");
    const std::string what = requestValue ? requestValue->stringValue() : std::string();
    Value reply = ipc::createReply(m);
    auto answer = [&](Value fields) {
        // A null reply means that the sender expects none, so the request still takes effect but
        // nothing is sent back.
        if (reply.isNull()) return;
        if (auto *d = fields.asDictionary())
            for (auto &[k, v] : *d) reply.set(k, v);
        peer->send(reply);
    };
    // Attaching is the one request that may create a session; the others need it to exist already.
    auto s = sessionFor(peer, m, what == "attach");
    if (!s) return answer(Value(Value::Dictionary{{"error", Value("no such session")}}));
    if (what == "attach") {
        s->client = peer;
        // The task list goes out before the replay, so the client knows its tasks when their
        // events arrive. A failed send ends the replay, and the events stay held.
        answer(Value(Value::Dictionary{{"tasks", taskList(*s)}}));
        for (const Value &event : s->unacknowledged)
            if (!peer->send(event)) break;
        serviceLog().debug("Session %s attached with %zu tasks", s->key.c_str(), s->tasks.size());
    } else if (what == "download" || what == "upload") {
        answer(what == "download" ? startDownload(peer, s, m) : startUpload(s, m));
    } else if (what == "tasks") {
        answer(Value(Value::Dictionary{{"tasks", taskList(*s)}}));
    } else if (what == "cancel") {
        const Value *id = m.get("taskIdentifier");
        auto it = id ? s->tasks.find(id->uintValue()) : s->tasks.end();
        // An unknown or finished task is left alone and gets the same empty answer. A cancelled
        // one stays in the map, since its end is still reported through the delegate's completion
        // callback.
        if (it != s->tasks.end() && !it->second->complete) it->second->task->cancel();
        answer(Value::dictionary());
    } else if (what == "ack") {
        const Value *sequence = m.get("sequence");
        const uint64_t upTo = sequence ? sequence->uintValue() : 0;
        // Acknowledgements are cumulative: with events 1 to 5 held, an acknowledgement of 3
        // releases 1, 2 and 3. A missing number counts as 0 and releases nothing. Releasing a
        // finished download also deletes its held file, so the peer must move the file away before
        // acknowledging.
        while (!s->unacknowledged.empty() && s->unacknowledged.front().get("sequence")->uintValue() <= upTo) {
            const Value &event = s->unacknowledged.front();
            if (const Value *location = event.get("location")) {
                std::error_code ec;
                fs::remove(location->stringValue(), ec);  // unless the peer moved it away
            }
            s->unacknowledged.pop_front();
        }
        // A finished task is forgotten once its completion event is covered. Running tasks stay,
        // whatever number was acknowledged.
        std::erase_if(s->tasks, [upTo](const auto &entry) {
            return entry.second->complete && entry.second->completeSequence <= upTo;
        });
    } else {
        answer(Value(Value::Dictionary{{"error", Value("unknown request")}}));
    }
}

}  // namespace platform::urlload
