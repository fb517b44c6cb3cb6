#pragma once
// A background session whose tasks the background transfer service
// (corvel-urlsessiond, background_service.h) runs: they go on when this
// process ends, and the next process that makes a session of the same
// identifier adopts them. Making the session attaches to it: the tasks the
// service runs for it are listed at once, and the events that waited for a
// process (progress, a finished file, the end) follow on the delegate queue,
// in order. Each event is acknowledged once its delegate call returns, so an
// event whose process died before handling it comes again to the next one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/request.h"
#include "platform/urlload/session.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"

namespace platform::urlload {

struct BackgroundTaskInfo {
    uint64_t taskIdentifier = 0;
    std::string taskDescription;
    URLSessionTask::State state = URLSessionTask::State::Running;
};

class BackgroundSessionDelegate {
  public:
    virtual ~BackgroundSessionDelegate() = default;
    virtual void backgroundTaskDidWriteData(const BackgroundTaskInfo &task, int64_t bytesWritten,
                                            int64_t totalBytesWritten, int64_t totalBytesExpected) {
        (void)task, (void)bytesWritten, (void)totalBytesWritten, (void)totalBytesExpected;
    }
    // The body is in the file at location, removed when this returns: move
    // it away to keep it.
    virtual void backgroundTaskDidFinishDownloadingToURL(const BackgroundTaskInfo &task, const URL &location) {
        (void)task, (void)location;
    }
    // extractorConsumed: the body went into the task's extractor, not a file.
    virtual void backgroundTaskDidComplete(const BackgroundTaskInfo &task, const std::optional<URLResponse> &response,
                                           const std::optional<Error> &error, bool extractorConsumed) {
        (void)task, (void)response, (void)error, (void)extractorConsumed;
    }
};

class BackgroundSession : public std::enable_shared_from_this<BackgroundSession> {
  public:
    // The configuration must be a background one. Null, with the error, when
    // the service cannot be reached.
    static std::shared_ptr<BackgroundSession> create(const URLSessionConfiguration &configuration,
                                                     std::shared_ptr<BackgroundSessionDelegate> delegate,
                                                     std::shared_ptr<dispatch::Queue> delegateQueue,
                                                     Error *error = nullptr);
    ~BackgroundSession();

    const std::string &identifier() const { return identifier_; }
    // What the service ran for the session when it was attached.
    const std::vector<BackgroundTaskInfo> &adoptedTasks() const { return adopted_; }
    // Asks the service; empty when it cannot be reached.
    std::vector<BackgroundTaskInfo> allTasks();

    // The task's identifier, or none with the error. extractorArchive: a
    // keyed archive of the platform's streaming extractor that takes the body.
    std::optional<uint64_t> startDownloadTask(const URLRequest &request, const std::string &description,
                                              const std::optional<Bytes> &extractorArchive, Error *error = nullptr);
    // The file is read when the task is made. timeout <= 0: the default.
    std::optional<uint64_t> startUploadTaskFromFile(const URLRequest &request, const std::string &path,
                                                    const std::string &description, double timeout,
                                                    Error *error = nullptr);
    void cancelTask(uint64_t taskIdentifier);
    // No more events.
    void invalidate();

  private:
    BackgroundSession() = default;
    bool attach(Error *error);
    Value request(Value message, Error *error);
    void handleEvent(const Value &event);

    std::string identifier_;
    bool discretionary_ = false;
    bool requiresExternalPower_ = false;
    int64_t networkServiceType_ = 0;
    std::shared_ptr<ipc::Connection> connection_;
    // Let go of by invalidate() on any thread while an event is told on
    // queue_: the event holds its own reference for the call.
    std::mutex delegateMutex_;
    std::shared_ptr<BackgroundSessionDelegate> delegate_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::vector<BackgroundTaskInfo> adopted_;
    uint64_t handled_ = 0;  // on queue_
};

}  // namespace platform::urlload
