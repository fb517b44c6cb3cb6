#include "software/update/event_submitter.h"

#include <cstdint>
#include <mutex>

#include "platform/urlload/errors.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace ul = platform::urlload;

namespace {

// The sessions' delegate: a session keeps its delegate for as long as it
// lives, and the background one lives for the whole process, so the session
// holds this router and the router finds each task's submitter, which may
// be gone by then.
class SubmitterRouter : public ul::URLSessionDelegate {
  public:
    void route(const ul::URLSessionTask *task, const std::shared_ptr<UMEventSubmitter> &submitter) {
        std::lock_guard lock(mutex_);
        tasks_[uintptr_t(task)] = submitter;
    }
    void routeSession(const ul::URLSession *session, const std::shared_ptr<UMEventSubmitter> &submitter) {
        std::lock_guard lock(mutex_);
        sessions_[uintptr_t(session)] = submitter;
    }

    void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<ul::URLSession> &session,
                                             const std::optional<platform::Error> &error) override {
        std::shared_ptr<UMEventSubmitter> submitter;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(uintptr_t(session.get()));
            if (it == sessions_.end()) return;
            submitter = it->second.lock();
            sessions_.erase(it);
        }
        if (submitter) submitter->URLSessionDidBecomeInvalidWithError(session, error);
    }

    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<ul::URLSession> &session,
                                            const std::shared_ptr<ul::URLSessionTask> &task,
                                            const std::optional<platform::Error> &error) override {
        std::shared_ptr<UMEventSubmitter> submitter;
        {
            std::lock_guard lock(mutex_);
            auto it = tasks_.find(uintptr_t(task.get()));
            if (it != tasks_.end()) {
                submitter = it->second.lock();
                tasks_.erase(it);
            }
        }
        if (submitter) {
            submitter->URLSessionTaskDidCompleteWithError(session, task, error);
        } else {
            log_update_message(true, "task %@ completed with no handler\n", task->description());
        }
    }

  private:
    std::mutex mutex_;
    std::map<uintptr_t, std::weak_ptr<UMEventSubmitter>> tasks_;
    std::map<uintptr_t, std::weak_ptr<UMEventSubmitter>> sessions_;
};

std::shared_ptr<SubmitterRouter> router() {
    static auto *shared = new std::shared_ptr<SubmitterRouter>(std::make_shared<SubmitterRouter>());
    return *shared;
}

// The shared background session and the queue that guards it.
struct SharedSession {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.UpdateMetrics.UMEventSubmitter.sessions");
    std::shared_ptr<ul::URLSession> session;
};

SharedSession &sharedSession() {
    static auto *shared = new SharedSession;
    return *shared;
}

platform::Error unknownURLError(const std::string &url) { return ul::makeURLError(ul::kURLErrorUnknown, url); }

}  // namespace

std::shared_ptr<UMEventSubmitter> UMEventSubmitter::init() {
    std::shared_ptr<UMEventSubmitter> submitter(new UMEventSubmitter);
    submitter->queue_ = platform::dispatch::Queue::createSerial(kEventSubmitterSessionIdentifier);
    return submitter;
}

UMEventSubmitter::~UMEventSubmitter() = default;

std::shared_ptr<ul::URLSession> UMEventSubmitter::_backgroundSession() {
    SharedSession &shared = sharedSession();
    std::shared_ptr<ul::URLSession> session;
    shared.queue->sync([&] {
        if (!shared.session || shared.session->isInvalidated()) {
            auto configuration =
                ul::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kEventSubmitterSessionIdentifier);
            configuration.allowsCellularAccess = true;
            configuration.requestCachePolicy = ul::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
            configuration.allowsBackgroundDataTaskRetry = true;
            configuration.discretionary = true;
            shared.session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(configuration, router(), nullptr);
            if (shared.session) router()->routeSession(shared.session.get(), shared_from_this());
        }
        session = shared.session;
    });
    return session;
}

std::shared_ptr<ul::URLSession> UMEventSubmitter::_defaultSession() {
    auto session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        ul::URLSessionConfiguration::ephemeralSessionConfiguration(), router(), nullptr);
    if (session) router()->routeSession(session.get(), shared_from_this());
    return session;
}

void UMEventSubmitter::submitEventDataToURLInBackgroundCompletionHandler(platform::Bytes data, const std::string &url,
                                                                         bool background, Completion completion) {
    submitEventDataToURLInBackgroundWithOptionsCompletionHandler(std::move(data), url, background, nullptr,
                                                                 std::move(completion));
}

void UMEventSubmitter::submitEventDataToURLInBackgroundWithOptionsCompletionHandler(
    platform::Bytes data, const std::string &url, bool background, const platform::Value *options,
    Completion completion) {
    std::optional<platform::Error> failure;
    queue_->sync([&] {
        options_ = options ? std::optional<platform::Value>(*options) : std::nullopt;
        std::optional<ul::URL> target = ul::URL::fromString(url);
        log_update_message(true, "posting to %@ length = %lu\n", url, (unsigned long)data.size());
        log_update_message(true, "data = %@\n", std::string(data.begin(), data.end()));
        auto session = background ? _backgroundSession() : _defaultSession();
        if (!session) {
            log_update_message(true, "unable to create upload session\n");
            failure = unknownURLError(url);
            return;
        }
        std::shared_ptr<ul::URLSessionTask> task;
        if (target) {
            ul::URLRequest request(*target);
            request.setHTTPMethod("POST");
            request.setValueForHTTPHeaderField("application/json", "Content-Type");
            request.setHTTPBody(std::move(data));
            task = session->dataTaskWithRequest(request);
        }
        if (!task) {
            if (!background) session->finishTasksAndInvalidate();
            log_update_message(true, "unable to create upload task for %@\n", url);
            failure = unknownURLError(url);
            return;
        }
        completionHandlers_[uintptr_t(task.get())] = completion;
        router()->route(task.get(), shared_from_this());
        task->resume();
        // A one-off session: it goes once its one task is done.
        if (!background) session->finishTasksAndInvalidate();
    });
    if (failure) completion(std::nullopt, failure);
}

void UMEventSubmitter::URLSessionDidBecomeInvalidWithError(const std::shared_ptr<ul::URLSession> &session,
                                                           const std::optional<platform::Error> &error) {
    const std::string identifier = session->configuration().identifier;
    log_update_message(true, "session %@ became invalid: %@\n", identifier,
                       error ? error->description() : std::string("(null)"));
    SharedSession &shared = sharedSession();
    shared.queue->sync([&] {
        if (shared.session == session) shared.session.reset();
    });
}

void UMEventSubmitter::URLSessionTaskDidCompleteWithError(const std::shared_ptr<ul::URLSession> &,
                                                          const std::shared_ptr<ul::URLSessionTask> &task,
                                                          const std::optional<platform::Error> &error) {
    Completion completion;
    queue_->sync([&] {
        auto it = completionHandlers_.find(uintptr_t(task.get()));
        if (it == completionHandlers_.end()) return;
        completion = std::move(it->second);
        completionHandlers_.erase(it);
    });
    if (!completion) {
        log_update_message(true, "task %@ completed with no handler\n", task->description());
        return;
    }
    // Outside the queue: the closure may start further submissions.
    completion(task->response(), error);
}

size_t UMEventSubmitter::pendingCount() {
    size_t count = 0;
    queue_->sync([&] { count = completionHandlers_.size(); });
    return count;
}

}  // namespace software::update
