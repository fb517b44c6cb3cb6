/*
 * Runs the client half of a background session: each public call becomes a dictionary sent to the
 * transfer service, and the service's events become delegate calls. create() must set the event
 * handler, activate the connection and attach, in that order, before it hands the session out.
 * Requests go through request(), which adds the session identifier and blocks the caller for the
 * reply. Events arrive separately on queue_ in handleEvent(), which uses handled_ to skip repeats
 * and acknowledges an event after its delegate call. The delegate pointer is shared between that
 * queue and invalidate(), so it has its own mutex.
 */
#include "platform/urlload/background_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/ipc/error_event.h"
#include "platform/urlload/background_service.h"

namespace platform::urlload {
namespace {

using namespace std::chrono_literals;
// Longest time one request may block the calling thread, including the attach inside create().
constexpr auto kRequestTimeout = 30s;

// Reads the "tasks" array that both "attach" and "tasks" answer with. A null reply or one without
// an array gives an empty list, so callers may pass a failed request's result straight in.
std::vector<BackgroundTaskInfo> tasksOf(const Value &reply) {
    std::vector<BackgroundTaskInfo> out;
    const Value *tasks = reply.get("tasks");
    if (!tasks || !tasks->isArray()) return out;
    for (const Value &t : *tasks->asArray()) {
        BackgroundTaskInfo info;
        info.taskIdentifier = t.get("taskIdentifier") ? t.get("taskIdentifier")->uintValue() : 0;
        info.taskDescription = t.get("description") ? t.get("description")->stringValue() : std::string();
        const int64_t state = t.get("state") ? t.get("state")->intValue() : 0;
        // Only 0 to 3 are cast to the enum. A number outside that range, such as 7, is shown as
        // Running rather than becoming an invalid enum value.
        info.state = state >= 0 && state <= 3 ? URLSessionTask::State(state) : URLSessionTask::State::Running;
        out.push_back(std::move(info));
    }
    return out;
}

Error failure(const std::string &text) {
    return Error::make("com.ovrin.urlload.background", 1, text);
}

}  // namespace

std::shared_ptr<BackgroundSession> BackgroundSession::create(const URLSessionConfiguration &configuration,
                                                             std::shared_ptr<BackgroundSessionDelegate> delegate,
                                                             std::shared_ptr<dispatch::Queue> delegateQueue,
                                                             Error *error) {
    if (!configuration.isBackground || configuration.identifier.empty()) {
        if (error) *error = failure("not a background configuration");
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot reach it and plain new is used.
    std::shared_ptr<BackgroundSession> s(new BackgroundSession);
    s->identifier_ = configuration.identifier;
    s->discretionary_ = configuration.discretionary;
    s->requiresExternalPower_ = configuration.requiresExternalPower;
    s->networkServiceType_ = static_cast<int64_t>(configuration.networkServiceType);
    s->delegate_ = std::move(delegate);
    // handled_ has no lock, so a queue passed in has to run its events one at a time. Without one,
    // the session makes its own serial queue.
    s->queue_ = delegateQueue ? std::move(delegateQueue)
                              : dispatch::Queue::createSerial("com.ovrin.urlload.background." + s->identifier_);
    s->connection_ = ipc::Connection::createForService(kBackgroundServiceName, s->queue_, error);
    if (!s->connection_) return nullptr;
    // The session owns the connection and the connection holds this handler. A strong pointer here
    // would close a cycle, and the destructor, which cancels the connection, would never run.
    std::weak_ptr<BackgroundSession> weak = s;
    s->connection_->setEventHandler([weak](const Value &event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    // Has to come after the handler is set, since events may follow the attach at once, and before
    // attach(), which sends over this connection.
    s->connection_->activate();
    if (!s->attach(error)) {
        s->connection_->cancel();
        return nullptr;
    }
    return s;
}

BackgroundSession::~BackgroundSession() {
    if (connection_) connection_->cancel();
}

bool BackgroundSession::attach(Error *error) {
    Value reply = request(Value(Value::Dictionary{{"request", Value("attach")},
                                                  {"discretionary", Value(discretionary_)},
                                                  {"requiresExternalPower", Value(requiresExternalPower_)},
                                                  {"networkServiceType", Value(networkServiceType_)}}),
                          error);
    if (reply.isNull()) return false;
    adopted_ = tasksOf(reply);
    return true;
}

// Sends one request and waits for its answer. A null Value means failure, and callers test
// isNull(); error is filled if given. Failure is an error event, a reply that is not a dictionary,
// or a dictionary with an "error" key, whose text is passed on.
Value BackgroundSession::request(Value message, Error *error) {
    message.set("identifier", identifier_);
    Value reply = connection_->sendWithReplySync(message, kRequestTimeout);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        if (error) *error = failure("the background transfer service did not answer");
        return Value();
    }
    if (const Value *e = reply.get("error")) {
        if (error) *error = failure(e->stringValue());
        return Value();
    }
    return reply;
}

// An empty list can mean either no tasks or a failed request, as the error is dropped.
std::vector<BackgroundTaskInfo> BackgroundSession::allTasks() {
    return tasksOf(request(Value(Value::Dictionary{{"request", Value("tasks")}}), nullptr));
}

std::optional<uint64_t> BackgroundSession::startDownloadTask(const URLRequest &r, const std::string &description,
                                                             const std::optional<Bytes> &extractorArchive, Error *error) {
    Value m(Value::Dictionary{
        {"request", Value("download")}, {"urlRequest", r.toValue()}, {"description", Value(description)}});
    if (extractorArchive) m.set("extractor", Value(*extractorArchive));
    Value reply = request(std::move(m), error);
    if (reply.isNull() || !reply.get("taskIdentifier")) return std::nullopt;
    return reply.get("taskIdentifier")->uintValue();
}

std::optional<uint64_t> BackgroundSession::startUploadTaskFromFile(const URLRequest &r, const std::string &path,
                                                                   const std::string &description, double timeout,
                                                                   Error *error) {
    // The file is opened here and its descriptor is sent, so the message carries no path for the
    // service to resolve. O_CLOEXEC keeps the descriptor out of programs this process may exec
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = failure("cannot open " + path);
        return std::nullopt;
    }
    Value m(Value::Dictionary{{"request", Value("upload")},
                              {"urlRequest", r.toValue()},
                              {"description", Value(description)},
                              {"body", Value(std::make_shared<FileDescriptor>(fd))}});
    // The key is left out for zero or negative values, which leaves the service to use its
    // default.
    if (timeout > 0) m.set("timeout", Value(timeout));
    Value reply = request(std::move(m), error);
    if (reply.isNull() || !reply.get("taskIdentifier")) return std::nullopt;
    return reply.get("taskIdentifier")->uintValue();
}

// Waits for the reply like other requests, but ignores it, so a failed cancel is not reported to
// the caller.
void BackgroundSession::cancelTask(uint64_t taskIdentifier) {
    request(Value(Value::Dictionary{{"request", Value("cancel")}, {"taskIdentifier", Value(taskIdentifier)}}), nullptr);
}

// A delegate call already under way holds its own reference and runs to its end; an event that
// copies delegate_ after the reset finds null and makes no call.
void BackgroundSession::invalidate() {
    if (connection_) connection_->cancel();
    std::lock_guard lock(delegateMutex_);
    delegate_.reset();
}

void BackgroundSession::handleEvent(const Value &event) {
    if (ipc::isErrorEvent(event)) {
        // The service went away: its tasks with it. Nothing more will come.
        return;
    }
    const Value *sequence = event.get("sequence");
    const Value *kind = event.get("event");
    if (!sequence || !kind || !kind->asString()) return;
    const uint64_t n = sequence->uintValue();
    // Sequence numbers have to rise from 1. With handled_ at 5, a resent 4 or 5 is skipped and 6
    // goes on; a 0 would be skipped even in a new session.
    if (n <= handled_) return;  // sent again at attach, already handled here
    BackgroundTaskInfo task;
    task.taskIdentifier = event.get("taskIdentifier") ? event.get("taskIdentifier")->uintValue() : 0;
    task.taskDescription = event.get("description") ? event.get("description")->stringValue() : std::string();
    auto number = [&](const char *key) { return event.get(key) ? event.get(key)->intValue() : 0; };
    const std::string &what = *kind->asString();
    // The lock covers only the copy. If it were held during the call, a delegate that calls
    // invalidate() from inside it would lock the same non-recursive mutex twice.
    std::shared_ptr<BackgroundSessionDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_;
    }
    if (delegate) {
        if (what == "progress") {
            delegate->backgroundTaskDidWriteData(task, number("bytesWritten"), number("totalBytesWritten"),
                                                  number("totalBytesExpected"));
        } else if (what == "finished") {
            const std::string location = event.get("location") ? event.get("location")->stringValue() : std::string();
            if (!location.empty()) {
                delegate->backgroundTaskDidFinishDownloadingToURL(task, URL::fileURLWithPath(location));
                // When the delegate has moved the file away there is nothing left to remove. The
                // error_code overload keeps a failed removal from throwing.
                std::error_code ec;
                std::filesystem::remove(location, ec);
            }
        } else if (what == "complete") {
            task.state = URLSessionTask::State::Completed;
            // response and error stay empty when their keys are absent, so the delegate can tell
            // "none" from a value that was sent.
            std::optional<URLResponse> response;
            if (const Value *r = event.get("response")) response = URLResponse::fromValue(*r);
            std::optional<Error> error;
            if (const Value *e = event.get("error")) error = Error::fromValue(*e);
            const Value *consumed = event.get("extractorConsumed");
            delegate->backgroundTaskDidComplete(task, response, error, consumed && consumed->boolValue());
        }
    }
    // Both steps stay after the delegate call: an acknowledgement sent earlier would let the
    // service forget an event that was never handled if the process died in between.
    handled_ = n;
    connection_->send(Value(Value::Dictionary{
        {"request", Value("ack")}, {"identifier", Value(identifier_)}, {"sequence", Value(n)}}));
}

}  // namespace platform::urlload
