#pragma once
// The store download back end of first-generation downloads: the transfer
// of an asset's archive goes to the store download service, whose
// persistent queue outlives the daemon. The store's identifier of the
// download lives in the asset's repository entry
// ("__DownloadPersistentIdentifier"), so a restarted daemon finds it again;
// the store's phases become the download's client operations and its
// errors the daemon's.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/storedownload/download_manager.h"
#include "software/assets/asset_download.h"

namespace software {

inline constexpr const char *kASStoreDownloadKind = "com.ovrin.FetchAsset";
inline constexpr const char *kASDownloadPersistentIdentifierKey = "__DownloadPersistentIdentifier";

class ASStoreServicesDownloadDelegate : public ASDownloadDelegate,
                                        public platform::storedownload::SSDownloadManagerObserver,
                                        public std::enable_shared_from_this<ASStoreServicesDownloadDelegate> {
  public:
    using SSDownload = platform::storedownload::SSDownload;
    using SSDownloadManager = platform::storedownload::SSDownloadManager;

    // Over the shared download manager, or the one given (tests).
    static std::shared_ptr<ASStoreServicesDownloadDelegate> init(std::shared_ptr<SSDownloadManager> manager = nullptr);
    // The shared manager, made on first use.
    static std::shared_ptr<SSDownloadManager> sharedDownloadManager();
    static platform::storedownload::SSDownloadManagerOptions downloadManagerOptions();

    // The back end.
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

    // The manager's observer.
    void downloadManagerDownloadStatesDidChange(SSDownloadManager &manager,
                                                const std::vector<SSDownload> &downloads) override;

    void beginObservingDownloadManager();
    void stopObservingDownloadManager();
    std::shared_ptr<SSDownloadManager> downloadManager() const { return _manager; }

    bool writeDownloadPersistentIdentifierIntoAssetRepository(int64_t identifier,
                                                              const std::shared_ptr<ASAssetRepository> &repository,
                                                              Error *error);
    int64_t readDownloadPersistentIdentifierFromRepository(const std::shared_ptr<ASAssetRepository> &repository,
                                                           Error *error);
    int64_t downloadPersistentIdentifierFoundOnDownload(std::optional<SSDownload> *found = nullptr);
    std::optional<SSDownload> findDownloadInManager();
    std::optional<SSDownload> buildSSDownloadWithOptions(const Value &options, bool *moveToFront, Error *error);
    bool _addDownloadURLWithSizeUseStreamingZipToDownloadIsLocalCacheServer(const URL *url, std::optional<int64_t> size,
                                                                           bool useStreamingZip, SSDownload &download,
                                                                           bool isLocalCacheServer, Error *error);
    static void applyDownloadOptionsToDownloadMoveToFront(const Value &options, SSDownload &download,
                                                          bool *moveToFront);
    bool insertDownloadWithOptions(const Value &options, Error *error);
    void reportProgressOnDownload(const SSDownload &download);
    void stopProgressAndFailDownloadWithError(const SSDownload &download, const Error &error);
    // Code -1 without an error; the store's, URL loading's and any other
    // domain's errors as the daemon's.
    static Error errorForDownloadError(const std::optional<Error> &error);
    // The completion gets 0 once the store cancelled it, 19 when it could
    // not after a second attempt.
    void cancelAndFinishDownloadCompletion(const SSDownload &download, std::function<void(int)> completion);
    void cancelAndFinishDownloadCompletionAttempts(const SSDownload &download, std::function<void(int)> completion,
                                                   int attempts);
    void moveDownloadToFrontOfQueue(const SSDownload &download);
    static bool downloadIsStalled(const SSDownload &download);

    // The identifier it serves (tests).
    int64_t downloadPersistentIdentifier() const;

  private:
    ASStoreServicesDownloadDelegate() = default;
    void setDownload(const std::shared_ptr<ASDownload> &download);
    std::shared_ptr<ASDownload> download() const;
    Value options() const;
    void failStartAsync(const Error &error);

    // The object's lock; the observation queue never takes it, so a phase
    // report holding it may wait for that queue.
    mutable std::recursive_mutex _lock;
    mutable std::mutex _downloadLock;  // the two below, held for no call
    std::shared_ptr<ASDownload> _download;  // while observing
    std::weak_ptr<ASDownload> _recordedDownload;
    int64_t _downloadPersistentIdentifier = -1;
    Value _downloadOptions;
    bool _isObserving = false;
    bool _downloadDidEnd = false;
    std::shared_ptr<platform::dispatch::Queue> _observationQueue;
    std::shared_ptr<SSDownloadManager> _manager;
};

}  // namespace software
