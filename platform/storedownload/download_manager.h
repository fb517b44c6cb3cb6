#pragma once
// A client's download manager: its view of the store download service's
// persistent queue for the kinds it names, the requests that change it, and
// observers told of every change of its downloads.
//
// Requests go to corvel-storedownloadd (kServiceName) on a connection
// of the manager's own. Completions and observer calls run on the manager's
// callback queue, never on the caller's thread; downloads() and
// canCancelDownload ask the service and wait for it, bounded by the
// manager's reply time-out. A service that goes away is asked again with
// the next request, and the observation starts again with it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/storedownload/store_download.h"

namespace platform::storedownload {

struct SSDownloadManagerOptions {
    std::vector<std::string> downloadKinds;
    std::string persistenceIdentifier;
    bool shouldFilterExternalOriginatedDownloads = true;
    std::vector<std::string> prefetchedDownloadProperties;
    std::vector<std::string> prefetchedDownloadExternalProperties;
    // How long a request waits for the service's answer.
    std::chrono::milliseconds replyTimeout{30000};
    // The service to talk to (tests run one in process).
    std::string serviceName = kServiceName;
};

class SSDownloadManager;

class SSDownloadManagerObserver {
  public:
    virtual ~SSDownloadManagerObserver() = default;
    virtual void downloadManagerDownloadStatesDidChange(SSDownloadManager &manager,
                                                        const std::vector<SSDownload> &downloads) = 0;
};

class SSDownloadManager : public std::enable_shared_from_this<SSDownloadManager> {
  public:
    using Completion = std::function<void(const std::optional<Error> &error)>;

    static std::shared_ptr<SSDownloadManager> createWithManagerOptions(SSDownloadManagerOptions options);
    ~SSDownloadManager();

    const SSDownloadManagerOptions &options() const { return options_; }

    // The queue of the manager's kinds, first first; empty when the service
    // does not answer (with the error filled).
    std::vector<SSDownload> downloads(Error *error = nullptr);
    std::optional<SSDownload> downloadWithPersistentIdentifier(int64_t persistentIdentifier, Error *error = nullptr);

    // At the end of the queue (after every download of a higher or equal
    // priority), or just before another download of the queue.
    void addDownloadsCompletion(const std::vector<SSDownload> &downloads, Completion completion);
    void insertDownloadsBeforeDownloadCompletion(const std::vector<SSDownload> &downloads, int64_t before,
                                                 Completion completion);
    void moveDownloadsBeforeDownloadCompletion(const std::vector<int64_t> &downloads, int64_t before,
                                               Completion completion);
    // The download's priority, policy rule and its assets' discretionary flags
    // as given; a transfer in progress goes on.
    void replaceDownloadPropertiesCompletion(const SSDownload &download, Completion completion);

    // Whether the service can still cancel it (it is not finished, failed
    // or already canceled).
    bool canCancelDownload(int64_t persistentIdentifier);
    void cancelDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion);
    void pauseDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion);
    void resumeDownloadsCompletion(const std::vector<int64_t> &downloads, Completion completion);
    // Takes downloads off the queue; the service forgets them.
    void finishDownloads(const std::vector<int64_t> &downloads);

    // Observers are held weakly; each is told on the callback queue.
    void addObserver(const std::shared_ptr<SSDownloadManagerObserver> &observer);
    void removeObserver(const SSDownloadManagerObserver *observer);

    struct Private {};
    SSDownloadManager(Private, SSDownloadManagerOptions options);

  private:
    std::shared_ptr<ipc::Connection> connection();
    void request(Value message, Completion completion);
    Value requestSync(Value message, Error *error);
    void handleEvent(const Value &event);
    void sendObserve(const std::shared_ptr<ipc::Connection> &connection);
    void reobserve(std::chrono::milliseconds delay);

    const SSDownloadManagerOptions options_;
    std::shared_ptr<dispatch::Queue> callbackQueue_, connectionQueue_;
    std::mutex lock_;
    std::shared_ptr<ipc::Connection> connection_;  // under lock_
    std::vector<std::weak_ptr<SSDownloadManagerObserver>> observers_;  // under lock_
    bool reobserving_ = false;                                          // under lock_
};

}  // namespace platform::storedownload
