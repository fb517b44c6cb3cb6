/*
 * Records the callbacks of a URL session, so that a test can wait for one and then examine what
 * was told. The callbacks change the logs through note, which holds the mutex for the change and
 * then wakes the waiters; the wait methods go through waitFor, which tests its condition under the
 * same mutex. The hooks onPrepare, onResponse and onData let a test decide or act in the middle of
 * a task. They are called with the mutex released, so they may use the recorder themselves, and
 * they should be set before the tasks start, as nothing guards them.
 */
#pragma once
// A session delegate that writes down what it is told, per task, and lets a
// test wait for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/urlload/session.h"

namespace platform::urlload::testing {

class Recorder : public URLSessionDelegate {
  public:
    struct TaskLog {
        std::vector<std::string> events;  // in order: "waiting:<reason>", "prepare", "response:<status>", "data", "retry", "complete:<code>"
        Bytes body;
        std::optional<Error> error;
        // Taken from the task when it completes, not from the response callback, so it stays empty
        // until then.
        std::optional<URLResponse> response;
        bool complete = false;
        bool fileExisted = false;  // a download's file was there during the callback
        Bytes file;
        int64_t written = 0;  // download progress as last told
        int64_t sent = 0;
        bool stateWasCanceling = false;  // data came while the task was being cancelled
    };

    // Answers the established-connection question; default: unchanged.
    std::function<std::optional<URLRequest>(const std::shared_ptr<URLSessionTask> &, const URLRequest &)> onPrepare;
    // Decides what becomes of the task once its response is in; when unset, the answer is Allow.
    std::function<URLSessionResponseDisposition(const URLResponse &)> onResponse;
    // Called after the data has been added to the log, so a hook that reads the log finds these
    // bytes in it.
    std::function<void(const std::shared_ptr<URLSessionDataTask> &, const Bytes &)> onData;

    // Hands out a copy, which later callbacks do not change. A task not heard of gives an empty
    // log and, unlike operator[], adds no entry.
    TaskLog log(const std::shared_ptr<URLSessionTask> &task) const {
        std::lock_guard<std::mutex> l(m_);
        auto it = logs_.find(task);
        return it == logs_.end() ? TaskLog{} : it->second;
    }
    bool invalidated() const {
        std::lock_guard<std::mutex> l(m_);
        return invalidated_;
    }
    // Task identifiers in the order in which their completions were recorded.
    std::vector<uint64_t> completionOrder() const {
        std::lock_guard<std::mutex> l(m_);
        return order_;
    }

    bool waitForCompletion(const std::shared_ptr<URLSessionTask> &task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The condition runs with the mutex already held, so it reads logs_ directly; calling
        // log() here would lock the same mutex twice. For a task with no log yet, operator[] adds
        // an empty one, which counts as not complete.
        return waitFor([&] { return logs_[task].complete; }, timeout);
    }
    bool waitForEvent(const std::shared_ptr<URLSessionTask> &task, const std::string &event,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Looks through the whole list, so an event that came before the call is found as well.
        return waitFor(
            [&] {
                auto &e = logs_[task].events;
                return std::find(e.begin(), e.end(), event) != e.end();
            },
            timeout);
    }
    bool waitForInvalidation(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor([&] { return invalidated_; }, timeout);
    }

    void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession> &, const std::optional<Error> &) override {
        note([&] { invalidated_ = true; });
    }
    void URLSessionTaskIsWaitingForConnectionWithError(const std::shared_ptr<URLSession> &,
                                                       const std::shared_ptr<URLSessionTask> &task,
                                                       const Error &reason) override {
        note([&] { logs_[task].events.push_back("waiting:" + std::to_string(reason.code())); });
    }
    void URLSessionTaskWillSendRequestForEstablishedConnectionCompletionHandler(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionTask> &task, const URLRequest &request,
        std::function<void(std::optional<URLRequest>)> completionHandler) override {
        note([&] { logs_[task].events.push_back("prepare"); });
        // Outside note on purpose: the hook or the handler may lead back into the recorder, whose
        // mutex is not recursive. Without a hook the request goes back as it came.
        completionHandler(onPrepare ? onPrepare(task, request) : std::optional<URLRequest>(request));
    }
    void URLSessionWillRetryBackgroundDataTaskWithError(const std::shared_ptr<URLSession> &,
                                                        const std::shared_ptr<URLSessionTask> &task,
                                                        const Error &) override {
        note([&] { logs_[task].events.push_back("retry"); });
    }
    void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(const std::shared_ptr<URLSession> &,
                                                                           const std::shared_ptr<URLSessionTask> &task,
                                                                           int64_t, int64_t total, int64_t) override {
        // Keeps the running total rather than the size of the latest piece, so the last call
        // leaves the full amount.
        note([&] { logs_[task].sent = total; });
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession> &,
                                            const std::shared_ptr<URLSessionTask> &task,
                                            const std::optional<Error> &error) override {
        note([&] {
            auto &l = logs_[task];
            // Success is written as code 0, so a test can wait for "complete:0".
            l.events.push_back("complete:" + std::to_string(error ? error->code() : 0));
            l.error = error;
            l.response = task->response();
            // Set under the same lock as the error and response, so whoever waitForCompletion
            // wakes finds those filled in too.
            l.complete = true;
            order_.push_back(task->taskIdentifier());
        });
    }
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDataTask> &task,
        const URLResponse &response, std::function<void(URLSessionResponseDisposition)> completionHandler) override {
        note([&] {
            logs_[task].events.push_back("response:" + std::to_string(response.statusCode()));
        });
        completionHandler(onResponse ? onResponse(response) : URLSessionResponseDisposition::Allow);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession> &,
                                          const std::shared_ptr<URLSessionDataTask> &task, const Bytes &data) override {
        note([&] {
            auto &l = logs_[task];
            // A run of pieces makes one event, since how a body is split is up to the transport:
            // three pieces in a row give a single "data", and another appears only after some
            // other event.
            if (l.events.empty() || l.events.back() != "data") l.events.push_back("data");
            l.body.insert(l.body.end(), data.begin(), data.end());
            // Never set back, so one piece that arrives during cancellation is enough to show in
            // the log.
            if (task->state() == URLSessionTask::State::Canceling) l.stateWasCanceling = true;
        });
        if (onData) onData(task, data);
    }
    void URLSessionDownloadTaskDidWriteDataTotalBytesWrittenTotalBytesExpectedToWrite(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDownloadTask> &task, int64_t,
        int64_t total, int64_t) override {
        note([&] { logs_[task].written = total; });
    }
    void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession> &,
                                                         const std::shared_ptr<URLSessionDownloadTask> &task,
                                                         const URL &location) override {
        // The file is read within the callback, since a download's temporary file is not promised
        // to outlast it.
        std::string path = location.fileSystemPath();
        Bytes content;
        bool exists = false;
        if (FILE *f = std::fopen(path.c_str(), "rb")) {
            // Opening alone counts as existing, which tells an empty file, with no content, from a
            // missing one.
            exists = true;
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.insert(content.end(), buf, buf + n);
            std::fclose(f);
        }
        // The lock is taken only now, so reading a large file does not hold up other callbacks or
        // waiters.
        note([&] {
            auto &l = logs_[task];
            l.events.push_back("finished");
            l.fileExisted = exists;
            l.file = std::move(content);
        });
    }

  private:
    // Changes the record under the mutex and wakes the waiters after letting go of it, so they do
    // not wake only to block on it. f must not call the recorder's locking methods.
    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> l(m_);
            f();
        }
        cv_.notify_all();
    }
    // The predicate is tested before the first wait, so something already recorded returns at
    // once, and again after each wake-up. On timeout the result is its final value, so false means
    // that it still did not hold.
    template <class P>
    bool waitFor(P predicate, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, timeout, predicate);
    }

    // Mutable so that the const readers can lock it; it guards the logs, the order and the
    // invalidated flag.
    mutable std::mutex m_;
    std::condition_variable cv_;
    // By owner, not address: a task gone may leave its address to the next
    // one, whose log must start empty.
    std::map<std::weak_ptr<const URLSessionTask>, TaskLog, std::owner_less<std::weak_ptr<const URLSessionTask>>> logs_;
    std::vector<uint64_t> order_;
    bool invalidated_ = false;
};

}  // namespace platform::urlload::testing
