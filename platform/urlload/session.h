#pragma once
// URL sessions and their tasks, over libcurl's multi interface on one I/O
// thread per process (or, while it is idle, on a caller that waits for its
// task: resumeAndLoadHere).
//
// A session makes tasks: data tasks (the body comes to the delegate piece by
// piece, or whole to a completion handler), download tasks (the body goes to
// a temporary file, handed over when complete) and upload tasks (a body from
// memory or a file). A task is made suspended; resume() starts it. Each task
// ends exactly once, with URLSessionTaskDidCompleteWithError (or its
// completion handler), also when cancelled.
//
// Every delegate call and completion handler of a session runs on the
// session's delegate queue (a serial queue), in order, but for a task's
// handler that asked to run on the loading thread. The session keeps its
// delegate until it has been invalidated and said so.
//
// Before a task starts, NetworkConditions is consulted: while the network is
// not there (or only cellular and the task may not use it, or a
// discretionary background task lacks Wi-Fi and power) the task waits,
// telling the delegate why, when the session waits for connectivity (every
// background session does), and fails with kURLErrorNotConnectedToInternet
// otherwise. Tasks of a session start in order of priority, at most
// HTTPMaximumConnectionsPerHost at a time per host.
//
// Server certificates are checked by the trust service (the ssl policy for
// the host, against the system trust anchors under the data root); the check
// cannot be switched off. A task may add a check of its own.
//
// Background sessions live in the process that made them: their tasks end
// when the process does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/request.h"
#include "platform/trust/certificate.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"

struct sockaddr;

namespace platform::urlload {

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

enum class URLSessionResponseDisposition { Cancel = 0, Allow = 1 };

inline constexpr float kURLSessionTaskPriorityLow = 0.25f;
inline constexpr float kURLSessionTaskPriorityDefault = 0.5f;
inline constexpr float kURLSessionTaskPriorityHigh = 0.75f;

// When the phases of a task's last transfer happened: seconds since the
// property-list reference date (as Value::Date counts), 0 for a phase that
// did not happen.
struct URLSessionTaskTimingData {
    double navigationStart = 0;  // the task was resumed
    double redirectStart = 0, redirectEnd = 0;
    double fetchStart = 0;
    double domainLookupStart = 0, domainLookupEnd = 0;
    double connectStart = 0, secureConnectionStart = 0, connectEnd = 0;
    double requestStart = 0, responseStart = 0, responseEnd = 0;
};

// What a task's own server-trust check sees: the host and the chain the
// server sent (leaf first), after the platform's check accepted it.
struct ServerTrust {
    std::string host;
    uint16_t port = 0;
    std::vector<trust::CertificateRef> certificateChain;
};

class URLSessionDelegate {
  public:
    virtual ~URLSessionDelegate() = default;

    // Whether requests wait for this delegate's answer before they go out,
    // and bodies for its answer to their response. A delegate that lets
    // every request go unchanged and allows every response says no: its
    // loads then go on without a round trip through the delegate queue for
    // each (the calls still come, in order, and their answers are not read).
    virtual bool waitsForAnswers() const { return true; }
    // Whether its calls come on the loading thread rather than on the
    // delegate queue, sparing a thread hop each. Asked only of a delegate
    // that waits for no answers; it must return at once (handing the call
    // on to a queue of its own, say) and never wait on the session. The
    // calls keep their order.
    virtual bool takesCallsOnLoadingThread() const { return false; }

    // The session is invalidated; no call follows.
    virtual void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession> &session,
                                                     const std::optional<Error> &error) {
        (void)session, (void)error;
    }

    // The task waits; `reason` is of kURLConditionsUnmetReasonDomain. Said
    // once each time the task begins to wait.
    virtual void URLSessionTaskIsWaitingForConnectionWithError(const std::shared_ptr<URLSession> &session,
                                                               const std::shared_ptr<URLSessionTask> &task,
                                                               const Error &reason) {
        (void)session, (void)task, (void)reason;
    }
    // Just before a request goes out (each start and each retry): the
    // handler takes the request to send (changed or not), or none to end the
    // task as cancelled.
    virtual void URLSessionTaskWillSendRequestForEstablishedConnectionCompletionHandler(
        const std::shared_ptr<URLSession> &session, const std::shared_ptr<URLSessionTask> &task,
        const URLRequest &request, std::function<void(std::optional<URLRequest>)> completionHandler) {
        (void)session, (void)task;
        completionHandler(request);
    }
    // A background data task failed on the way and starts again.
    virtual void URLSessionWillRetryBackgroundDataTaskWithError(const std::shared_ptr<URLSession> &session,
                                                                const std::shared_ptr<URLSessionTask> &task,
                                                                const Error &error) {
        (void)session, (void)task, (void)error;
    }
    virtual void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(
        const std::shared_ptr<URLSession> &session, const std::shared_ptr<URLSessionTask> &task, int64_t bytesSent,
        int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {
        (void)session, (void)task, (void)bytesSent, (void)totalBytesSent, (void)totalBytesExpectedToSend;
    }
    virtual void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession> &session,
                                                    const std::shared_ptr<URLSessionTask> &task,
                                                    const std::optional<Error> &error) {
        (void)session, (void)task, (void)error;
    }

    // The final response of a data task (redirects are followed first). No
    // body arrives until the handler is called; Cancel ends the task as
    // cancelled.
    virtual void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<URLSession> &session, const std::shared_ptr<URLSessionDataTask> &dataTask,
        const URLResponse &response, std::function<void(URLSessionResponseDisposition)> completionHandler) {
        (void)session, (void)dataTask, (void)response;
        completionHandler(URLSessionResponseDisposition::Allow);
    }
    virtual void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession> &session,
                                                  const std::shared_ptr<URLSessionDataTask> &dataTask,
                                                  const Bytes &data) {
        (void)session, (void)dataTask, (void)data;
    }
    // The same bytes, handed over for the delegate to keep; by default the
    // call above is made with them.
    virtual void URLSessionDataTaskDidReceiveOwnData(const std::shared_ptr<URLSession> &session,
                                                     const std::shared_ptr<URLSessionDataTask> &dataTask, Bytes data) {
        URLSessionDataTaskDidReceiveData(session, dataTask, data);
    }

    virtual void URLSessionDownloadTaskDidWriteDataTotalBytesWrittenTotalBytesExpectedToWrite(
        const std::shared_ptr<URLSession> &session, const std::shared_ptr<URLSessionDownloadTask> &downloadTask,
        int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
        (void)session, (void)downloadTask, (void)bytesWritten, (void)totalBytesWritten,
            (void)totalBytesExpectedToWrite;
    }
    // The whole body is in the file at `location`, which is removed when
    // this returns: move it away to keep it.
    virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(
        const std::shared_ptr<URLSession> &session, const std::shared_ptr<URLSessionDownloadTask> &downloadTask,
        const URL &location) {
        (void)session, (void)downloadTask, (void)location;
    }
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
  public:
    enum class State : long { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
    enum class Kind { Data, Upload, Download };

    virtual ~URLSessionTask();
    URLSessionTask(const URLSessionTask &) = delete;
    URLSessionTask &operator=(const URLSessionTask &) = delete;

    Kind kind() const;
    // Unique within its session.
    uint64_t taskIdentifier() const;
    std::shared_ptr<URLSession> session() const;
    const URLRequest &originalRequest() const;
    // The request last sent (after the delegate's changes).
    URLRequest currentRequest() const;
    std::optional<URLResponse> response() const;
    State state() const;
    std::optional<Error> error() const;

    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    // 0 to 1; tasks waiting to start go in order of priority.
    float priority() const;
    void setPriority(float priority);
    // Seconds for the whole task; set before resume(). Defaults to the
    // session's timeoutIntervalForResource.
    double timeoutIntervalForResource() const;
    void setTimeoutIntervalForResource(double seconds);
    // A check of the server's certificates on top of the platform's, run on
    // the loading thread (keep it short); false fails the task with
    // kURLErrorServerCertificateUntrusted. Set before resume(). Connections
    // of such a task are its own.
    void setServerTrustCheck(std::function<bool(const ServerTrust &)> check);
    // A check of each address the task connects to, for the first request
    // and every redirect (a kept-alive connection's too), run on the loading
    // thread (keep it short); false leaves that address unconnected, or the
    // request unsent, and a task that cannot go on fails with
    // kURLErrorUnsupportedURL. Set before resume().
    void setConnectAddressCheck(std::function<bool(const sockaddr *)> check);
    // The completion handler runs on the loading thread the moment the task
    // ends, not on the delegate queue: for a handler that only hands the
    // outcome to a thread waiting for it (it must be short and never wait on
    // a session). Set before resume().
    void setCompletionHandlerRunsOnLoadingThread();

    int64_t countOfBytesReceived() const;
    int64_t countOfBytesExpectedToReceive() const;  // -1 unknown
    int64_t countOfBytesSent() const;
    int64_t countOfBytesExpectedToSend() const;
    URLSessionTaskTimingData timingData() const;

    void resume();
    // resume(), and when the loading thread has nothing else to do, the
    // loading of this task (and of any other started meanwhile) runs on the
    // calling thread until this one has ended, its handler on the loading
    // thread included, rather than on that thread, which would have to be
    // woken and then wake the caller: for a caller that would only wait.
    // False when the loading thread was busy (or this is a loading-thread
    // callback) and the task only resumed.
    bool resumeAndLoadHere();
    void suspend();
    void cancel();

    std::string description() const;

    struct Internals;  // in session.cpp

  protected:
    explicit URLSessionTask(std::unique_ptr<Internals> internals);
    std::unique_ptr<Internals> in_;

    friend class URLSession;
    friend struct TaskAccess;
};

class URLSessionDataTask : public URLSessionTask {
  protected:
    using URLSessionTask::URLSessionTask;
    friend class URLSession;
};

class URLSessionUploadTask : public URLSessionDataTask {
  protected:
    using URLSessionDataTask::URLSessionDataTask;
    friend class URLSession;
};

class URLSessionDownloadTask : public URLSessionTask {
  public:
    // Cancels the task; the handler gets data that downloadTaskWithResumeData
    // continues from, or none when the download cannot be resumed.
    void cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completionHandler);

  protected:
    using URLSessionTask::URLSessionTask;
    friend class URLSession;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
  public:
    using DataCompletionHandler =
        std::function<void(std::optional<Bytes>, std::optional<URLResponse>, std::optional<Error>)>;
    // The file is removed when the handler returns.
    using DownloadCompletionHandler =
        std::function<void(std::optional<URL>, std::optional<URLResponse>, std::optional<Error>)>;

    // Default configuration, no delegate; for completion-handler tasks.
    static std::shared_ptr<URLSession> sharedSession();
    static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration &configuration);
    // Null when the configuration is a background one whose identifier a
    // live session of this process already has. A null queue gets a serial
    // queue of the session's own.
    static std::shared_ptr<URLSession> sessionWithConfigurationDelegateDelegateQueue(
        const URLSessionConfiguration &configuration, std::shared_ptr<URLSessionDelegate> delegate,
        std::shared_ptr<dispatch::Queue> delegateQueue);
    ~URLSession();
    URLSession(const URLSession &) = delete;
    URLSession &operator=(const URLSession &) = delete;

    const URLSessionConfiguration &configuration() const;
    std::shared_ptr<URLSessionDelegate> delegate() const;
    std::shared_ptr<dispatch::Queue> delegateQueue() const;
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    // Tasks; null once the session is invalidated. A request that is not
    // http(s) makes a task that fails with kURLErrorUnsupportedURL.
    std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest &request);
    std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL &url);
    // The request is taken by value: one handed over by move is not copied.
    std::shared_ptr<URLSessionDataTask> dataTaskWithRequestCompletionHandler(URLRequest request,
                                                                             DataCompletionHandler handler);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest &request);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequestCompletionHandler(const URLRequest &request,
                                                                                     DownloadCompletionHandler handler);
    // Continues a download from the data cancelByProducingResumeData or a
    // failure's kURLErrorResumeDataKey gave; null for data that is not such.
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Bytes &resumeData);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeDataCompletionHandler(const Bytes &resumeData,
                                                                                        DownloadCompletionHandler handler);
    // The file is opened when the task is made (it may be removed after).
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromFile(const URLRequest &request, const URL &fileURL);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromData(const URLRequest &request, Bytes body);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromDataCompletionHandler(const URLRequest &request,
                                                                                         Bytes body,
                                                                                         DataCompletionHandler handler);

    // Tasks resumed and not yet complete.
    std::vector<std::shared_ptr<URLSessionTask>> allTasks() const;

    // No new tasks; once the outstanding ones are complete the delegate hears
    // URLSessionDidBecomeInvalidWithError and is let go.
    void finishTasksAndInvalidate();
    // The same, cancelling the outstanding tasks.
    void invalidateAndCancel();
    bool isInvalidated() const;

    std::string description() const;

    struct Core;  // in session.cpp

  private:
    explicit URLSession(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
    friend struct TaskAccess;
};

// Process-wide limits of the connection cache.
enum class ConnectionCacheLimit : int {
    MaximumConnections = 0,       // transfers at once, over every session
    KeepAliveIdleWiFiMillis = 6,  // how long an idle connection is kept on Wi-Fi
    KeepAliveIdleCellularMillis = 7,
};
void setConnectionCacheLimit(ConnectionCacheLimit kind, int64_t value);
int64_t connectionCacheLimit(ConnectionCacheLimit kind);

}  // namespace platform::urlload
