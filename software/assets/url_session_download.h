/*
 * Splits a download's work between a manager that receives the URL-session callbacks and a
 * per-download delegate that handles the bytes. Requests enter through the delegate's
 * ASDownloadDelegate overrides, and the manager has matching operations that take the download.
 * Session callbacks arrive with only a session and a task, so the manager keeps maps by identifier
 * and by task to find the objects concerned. From there the delegate's own methods take the
 * starting offset, the data, a stall and the final error.
 */
#pragma once
// The URL-session back end of first-generation downloads: one session
// manager for every asset download (sessions by priority, one task per
// download, named by its asset identifier), and per download a delegate
// that feeds the consumer, reports progress, stalls and resume offsets, and
// tells the download how the transfer ended.

#include <map>
#include <memory>
#include <set>

#include "platform/urlload/session.h"
#include "software/assets/asset_download.h"
#include "software/assets/download_consumer.h"

namespace software {

// Declared ahead because the two classes name each other: the manager's signatures and maps need
// this type before its definition.
class ASURLSessionDownloadDelegate;

// An instance has to be owned by a shared_ptr before shared_from_this is called on it; without an
// owner that call throws std::bad_weak_ptr. The constructor is public, so the rule falls on
// whoever creates a manager instead of using defaultManager.
class ASAssetDownloadManager : public platform::urlload::URLSessionDelegate,
                               public std::enable_shared_from_this<ASAssetDownloadManager> {
  public:
    using Task = platform::urlload::URLSessionTask;
    using Session = platform::urlload::URLSession;

    static std::shared_ptr<ASAssetDownloadManager> defaultManager();
    ASAssetDownloadManager();

    static std::string sessionIdentifierForDownloadOptions(const Value &options);
    platform::urlload::URLSessionConfiguration sessionConfigurationWithIdentifierOptions(const std::string &identifier,
                                                                                         const Value &options) const;
    // The result is a shared_ptr, so the session stays alive for the caller even if its entry in
    // _sessions is erased meanwhile.
    std::shared_ptr<Session> sessionForDownloadOptions(const Value &options);

    void startDownloadWithOptionsForDelegate(const std::shared_ptr<ASDownload> &download, const Value &options,
                                             const std::shared_ptr<ASURLSessionDownloadDelegate> &delegate);
    void applyOptionsToDownload(const Value &options, const std::shared_ptr<ASDownload> &download);
    // The int result comes back directly here, while the delegate's pause, resume and cancel
    // overrides pass theirs to a completion.
    int pauseDownload(const std::shared_ptr<ASDownload> &download);
    int resumeDownload(const std::shared_ptr<ASDownload> &download);
    int cancelDownload(const std::shared_ptr<ASDownload> &download);
    bool downloadInProgress(const std::shared_ptr<ASDownload> &download);
    // The session identifier of a download's task (tests).
    std::optional<std::string> sessionIdentifierOfDownload(const std::shared_ptr<ASDownload> &download);

    // The server's answer to a transfer turned into the daemon's error
    // (27 with "HTTPStatus", "RetryInterval" and "DownloadQueueToken"), or
    // the offset the body starts at; false when a 206 has no usable range.
    static bool offsetForResponse(const platform::urlload::URLResponse &response, int64_t *offset,
                                  std::optional<Error> *serverError);

    // Session delegate.
    void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<Session> &session,
                                             const std::optional<Error> &error) override;
    void URLSessionTaskIsWaitingForConnectionWithError(const std::shared_ptr<Session> &session,
                                                       const std::shared_ptr<Task> &task, const Error &reason) override;
    void URLSessionTaskWillSendRequestForEstablishedConnectionCompletionHandler(
        const std::shared_ptr<Session> &session, const std::shared_ptr<Task> &task,
        const platform::urlload::URLRequest &request,
        std::function<void(std::optional<platform::urlload::URLRequest>)> completionHandler) override;
    void URLSessionWillRetryBackgroundDataTaskWithError(const std::shared_ptr<Session> &session,
                                                        const std::shared_ptr<Task> &task, const Error &error) override;
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<Session> &session, const std::shared_ptr<Task> &task,
                                            const std::optional<Error> &error) override;
    // The decision goes back through completionHandler, not a return value. The handler is taken
    // by value, so it can be moved elsewhere and called after this method has returned.
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<Session> &session, const std::shared_ptr<platform::urlload::URLSessionDataTask> &task,
        const platform::urlload::URLResponse &response,
        std::function<void(platform::urlload::URLSessionResponseDisposition)> completionHandler) override;
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<Session> &session,
                                          const std::shared_ptr<platform::urlload::URLSessionDataTask> &task,
                                          const Bytes &data) override;

  private:
    std::shared_ptr<ASURLSessionDownloadDelegate> delegateForTask(const std::shared_ptr<Task> &task);
    void _startTaskForDownloadIdentifierOptions(const std::shared_ptr<ASDownload> &download,
                                                const std::string &identifier, const Value &options);
    void _taskIsCompleteSwitchedSession(const std::shared_ptr<Task> &task, bool switched);

    std::shared_ptr<platform::dispatch::Queue> _queue, _delegateQueue;
    std::map<std::string, std::shared_ptr<Session>> _sessions;
    // A key holds one task, so two transfers with the same identifier cannot be tracked side by
    // side.
    std::map<std::string, std::shared_ptr<Task>> _identifierToTaskMap;
    // Holds the delegate strongly, and a delegate holds its manager and download strongly in turn.
    // That cycle lasts until the entry is erased or the delegate lets go of its manager.
    std::map<std::string, std::shared_ptr<ASURLSessionDownloadDelegate>> _identifierToDelegateMap;
    // Keyed by address, which keeps no task alive. Once a task is freed a new one may get the same
    // address, so an entry has to go while its task still exists.
    std::map<Task *, std::shared_ptr<Session>> _taskToSessionMap;
    // Plain addresses again, with the same rule about freed tasks. The sets are independent: a
    // task can be in either, both or neither.
    std::set<Task *> _suppressCallbackOnTaskCancellation, _suppressErrorOnTaskCancellation;
};

// The constructor is private, so instances come from initWithSessionManager, whose shared_ptr
// gives shared_from_this the owner it needs.
class ASURLSessionDownloadDelegate : public ASDownloadDelegate,
                                     public std::enable_shared_from_this<ASURLSessionDownloadDelegate> {
  public:
    static std::shared_ptr<ASURLSessionDownloadDelegate> initWithSessionManager(
        std::shared_ptr<ASAssetDownloadManager> manager = nullptr);

    // state is a pointer and can be null, so it has to be tested before it is read.
    void startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &download, const Value &options,
                                         const std::string *state) override;
    void pauseDownloadCompletion(const std::shared_ptr<ASDownload> &download, std::function<void(int)> completion) override;
    void resumeDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                  std::function<void(int)> completion) override;
    void cancelDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                  std::function<void(int)> completion) override;
    bool downloadIsInFlight(const std::shared_ptr<ASDownload> &download) override;
    void updateOptionsForDownloadOptions(const std::shared_ptr<ASDownload> &download, const Value &options) override;
    bool isStalled() override;

    // What the manager calls.
    int64_t downloadShouldStartAtOffset();
    int64_t totalBytesExpectedToDownload();
    void downloadWillStartAtOffset(int64_t offset);
    void downloadDidReceiveData(const Bytes &data);
    void downloadStalled(const Error &error);
    void downloadDidCompleteWithError(const std::optional<Error> &error);
    // The pointer carries no ownership. The delegate owns its consumer through _consumer, so a
    // caller must not keep the pointer beyond the life of that object.
    ASDownloadConsumer *consumer();

  private:
    ASURLSessionDownloadDelegate() = default;
    void _setDownload(const std::shared_ptr<ASDownload> &download);
    ASDownloadConsumer *_downloadConsumer();
    int64_t _downloadSize();
    void _downloadFailedWithError(const std::shared_ptr<ASDownload> &download, const Error &error);

    std::shared_ptr<ASAssetDownloadManager> _manager;
    std::shared_ptr<ASDownload> _download;
    std::shared_ptr<platform::dispatch::Queue> _queue;
    double _startTime = 0;
    int64_t _startOffset = 0;
    // Starts at -1 where _startOffset starts at 0, so a first value of 0 differs from the initial
    // one.
    int64_t _lastSpaceCheck = -1;
    std::unique_ptr<ASDownloadConsumer> _consumer;
    // Atomic, so one thread can read the flag while another sets it. The plain members beside it
    // have no such protection of their own.
    std::atomic<bool> _stalled{false};
};

}  // namespace software
