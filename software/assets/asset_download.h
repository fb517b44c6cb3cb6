#pragma once
// ASDownload: one asset's download. At most one exists per asset (a
// registry keyed by the asset identifier); every request about it runs on
// its serial queue, its durable state is the asset's "__DownloadState" and
// companions in the repository, and a back end (ASDownloadDelegate) moves
// the bytes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/group.h"
#include "platform/urlload/request.h"
#include "software/assets/asset_report.h"
#include "software/assets/fetch_asset.h"

namespace software {

class ASDownload;

// (operation, callback state, observing, progress, error).
using ASDownloadProgressHandler = std::function<void(const std::string *operation, const Value *state, bool observing,
                                                     float progress, const Error *error)>;

class ASDownloadDelegate {
  public:
    virtual ~ASDownloadDelegate() = default;
    virtual void startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &download, const Value &options,
                                                 const std::string *state) = 0;
    virtual void pauseDownloadCompletion(const std::shared_ptr<ASDownload> &, std::function<void(int)> completion) {
        completion(14);
    }
    virtual void resumeDownloadCompletion(const std::shared_ptr<ASDownload> &, std::function<void(int)> completion) {
        completion(14);
    }
    virtual void cancelDownloadCompletion(const std::shared_ptr<ASDownload> &, std::function<void(int)> completion) {
        completion(14);
    }
    virtual bool downloadIsInFlight(const std::shared_ptr<ASDownload> &) { return false; }
    virtual void updateOptionsForDownloadOptions(const std::shared_ptr<ASDownload> &, const Value &) {}
    virtual bool isStalled() { return false; }
};

class ASDownload : public std::enable_shared_from_this<ASDownload> {
  public:
    static std::shared_ptr<ASDownload> downloadWithAssetDownloadDelegateAssetRepository(
        const FetchAssetRef &asset, std::shared_ptr<ASDownloadDelegate> delegate,
        std::shared_ptr<ASAssetRepository> repository);
    static std::shared_ptr<ASDownload> downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
        const FetchAssetRef &asset, const Value &options, std::shared_ptr<ASDownloadDelegate> delegate,
        std::shared_ptr<ASAssetRepository> repository);
    static void setContentCacheURLs(const Value &table);
    static size_t registeredCount();

    ~ASDownload();

    void startDownload(ASDownloadProgressHandler handler);
    void startBackgroundedDownload(ASDownloadProgressHandler handler);
    void updateOptionsCompletion(const Value &options, std::function<void(const Error *)> completion);
    void setDownloadOptionsOnQueue(const Value &options);

    bool isStalled();
    Value downloadOption(const std::string &key) const;
    bool boolDownloadOptionDefault(const std::string &key, bool def) const;
    bool useStreamingZip() const;
    const std::string &assetType() const { return _asset->assetType(); }
    Value assetAttributes() const { return _asset->properties(); }
    int populateURLs();
    void setIsPreinstalled(bool v) { _isPreinstalled = v; }
    void setIsAutoUpdate(bool v) { _isAutoUpdate = v; }

    // What a back end calls.
    void fireProgressWithOperationProgressCallbackState(const std::string &operation, float progress, const Value *state);
    void fireErrorInDomainErrorCodeUserInfo(const std::string &domain, int64_t code, const Value::Dictionary &userInfo);
    void fireErrorWithError(const Error &error);
    void resetProgressWithOperation(const std::string &operation);
    void stopObservingDownload();
    // The completion work after a transfer (asset_download_completion.cpp):
    // verification, unpacking and installation, on a global queue.
    int resumeAfterDownload();
    void downloadDidFinish();
    int verifyArchiveHash();
    void usePreinstalledAssetArchive(const URL &archive);
    // A failed transfer (any thread but the download's queue): queued, put
    // in the background, retried directly, or reported and cleaned up.
    void downloadDidFail(const Error &error);
    // The request of a transfer: to the queuing service when the catalog
    // names one and it has not failed this download, else direct.
    std::optional<platform::urlload::URLRequest> downloadRequestForURLUseQueuingService(const URL &url, bool queuing,
                                                                                       Error *error);
    std::optional<platform::urlload::URLRequest> requestForRemoteURL(Error *error) {
        return downloadRequestForURLUseQueuingService(_remoteURL, true, error);
    }
    // 0, or the disk-space check's code (21 when the space is not there).
    int verifyDiskSpaceForBytesDownloaded(uint64_t downloaded);
    bool didUseQueuewell() const { return _didUseQueuewell; }

    // Pause, resume and cancel (asset_download_control.cpp): queued on the
    // download's queue; the completion gets the result code (0 done).
    using ControlCompletion = std::function<void(int code)>;
    void pause(ControlCompletion completion);
    void resume(ControlCompletion completion);
    void cancel(ControlCompletion completion);
    // The completion work's pause point (off the download's queue): a pause
    // asked for finishes here, and the work waits until resumed or cancelled.
    void waitForUnpause();

    bool downloadDidEnd() const { return _downloadDidEnd; }
    void setDownloadDidEnd(bool v) { _downloadDidEnd = v; }
    bool isCancelled() const { return _cancelled; }
    bool isPaused() const { return _paused; }
    FetchAssetRef fetchAsset() const { return _asset; }
    const URL &archiveURL() const { return _archiveURL; }
    const URL &remoteURL() const { return _remoteURL; }
    const std::optional<URL> &localCacheServerURL() const { return _localCacheServerURL; }
    std::shared_ptr<ASAssetRepository> assetRepository() const { return _assetRepository; }
    std::shared_ptr<platform::dispatch::Queue> queue() const { return _queue; }

    struct Private {};
    ASDownload(Private, FetchAssetRef asset, std::shared_ptr<ASDownloadDelegate> delegate,
               std::shared_ptr<ASAssetRepository> repository);

  private:
    void _startDownload(ASDownloadProgressHandler handler);
    void _pause(ControlCompletion completion);
    void _resume(ControlCompletion completion);
    void _cancel(ControlCompletion completion);
    void pauseDidFinish(int code);
    void resumeDidFinish(int code);
    void cancellationDidFinish(int code);
    void notifyPauseClients(int code);
    // The end of a transfer that will not go on: the bundle goes, and the
    // repository entry too unless the download runs in the background.
    void _downloadDidFail(const Error &error);
    void completionWork();
    void _handleFileURLDownload();
    void _retryDownloadAfterIntervalWithQueueToken(int64_t interval, const std::string &token);
    void _retryDownloadWithoutQueuewell();
    int _hashingProgress(double fraction, double secondsLeft);
    int _unarchivingProgress(float fraction, float secondsLeft);
    void _populatelocalCacheServerURL();
    void _saveDownloadOptions();
    void logDownload(bool started);
    void failStart(const std::optional<Error> &repositoryError, int64_t code, const char *description);
    int writeState(const std::string &state);
    // The operation last reported and its progress, read under the lock.
    std::pair<std::string, float> currentOperation() const;
    Value options() const;

    FetchAssetRef _asset;
    URL _remoteURL, _archiveURL, _assetURL;
    std::optional<URL> _localCacheServerURL;
    mutable std::mutex _optionsLock;
    Value _downloadOptions;
    // Progress comes on the transfer's thread, a pause or an error on the
    // download's queue: both read and write these under the lock.
    mutable std::mutex _progressLock;
    std::string _currentOperationString;
    float _lastProgressUpdate = -1.0f;
    bool _checkedForLocalCache = false;
    bool _downloadDidEnd = false;
    bool _cancelled = false;
    bool _paused = false;
    platform::dispatch::Semaphore _pauseSemaphore{0};
    bool _waitingForUnpause = false;  // on the queue: the completion work waits on the semaphore
    int _pauseTransactions = 0;  // on the queue: transactions of pauses not yet finished
    ControlCompletion _pauseCompletion, _resumeCompletion, _cancelCompletion;
    std::unique_ptr<FetchAssetReport> _report;
    std::shared_ptr<ASDownloadDelegate> _delegate;
    // Set and cleared on the queue under _progressLock; read off the queue
    // through a copy taken under it.
    ASDownloadProgressHandler _progressHandler;
    std::shared_ptr<platform::dispatch::Queue> _queue;
    bool _isPreinstalled = false;
    bool _queuewellDidFail = false;
    bool _didUseQueuewell = false;
    std::optional<platform::urlload::URLRequest> _lastQueuewellRequest;
    bool _notStreamable = false;  // a streamed archive that arrived as a file
    bool _isAutoUpdate = false;
    bool _isBackgrounded = false;
    bool _transactionOpen = false;
    std::shared_ptr<ASAssetRepository> _assetRepository;
    std::string _identifier;
};

// The background activity's schedule, which a backgrounded download asks for.
void _ASScheduleBackgroundAssetUpdateWithDelay(bool delayed);

}  // namespace software
