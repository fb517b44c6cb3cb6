#pragma once
// catalogfetchd's spine: start-up, the two services, the three background
// activities, the cache-delete registration, the repository location and
// its one-time move, and the seams where later parts plug in (the
// preinstalled-asset migration, garbage collection, the URL-session back
// end and the second-generation commands), each a logged no-op until then;
// catalog refresh is the repository's.

#include <functional>
#include <memory>
#include <optional>

#include "platform/activity/activity.h"
#include "platform/cachedelete/cache_delete.h"
#include "platform/launch/check_in.h"
#include "software/assets/asset_download.h"
#include "software/assets/delayed_serial_queue.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/v2/control_manager.h"
#include "software/assets/v2/download_manager.h"

namespace software {

inline constexpr const char *kASOldRepositoryPath = "/var/mobile/Library/Assets";
inline constexpr const char *kASMetadataUpdateActivity = "com.ovrin.catalogfetchd.metadata-update";
inline constexpr const char *kASBackgroundUpdateActivity = "com.ovrin.catalogfetchd.background-asset-update";
inline constexpr const char *kASQueuedDownloadActivity = "com.ovrin.catalogfetchd.queued-asset-download";
inline constexpr const char *kASCacheDeleteName = "com.ovrin.catalogfetchd.cache-delete";
// The launch event the scheduler posts when an activity is due and the
// daemon is away (the daemon's launch description lists it).
inline constexpr const char *kASActivityLaunchEvent = "com.ovrin.catalogfetchd.activity-due";

std::optional<URL> _ASAssetRepositoryURL();
void _consumeRepositoryURLSandboxExtension(const std::string *extension);
void _ASSetRepositoryPath(const URL &url, const std::string *extension);
void _ASAssetRepositoryRelocate();
// The shared repository, made on first use at _ASAssetRepositoryURL.
std::shared_ptr<ASAssetRepository> _ASAssetRepository();
std::shared_ptr<ASDelayedSerialQueue> _ASDelayedSerialQueue();

void _ASStartBackgroundDownloads();
void _ASRetryQueuedAssetDownloads(bool schedule);
void _ASScheduleQueuedAssetDownload(int64_t delaySeconds, const std::string &priority);
void _ASRestartDownloads();
void _FetchAssetUpdateClientUsage(const FetchAssetRef &asset, pid_t pid, bool adding);

// Where later parts plug in.
struct ASDaemonSeams {
    // The preinstalled-asset migration (block until installed, force).
    std::function<void(bool, bool, std::function<void(const Error *)>)> migrateAssets;
    std::function<int64_t(bool critical, double afterInterval, Error *)> computeReclaimableSpace;
    std::function<Value(bool critical, double afterInterval, Error *)> computeReclaimableSpaceReturningInfo;
    std::function<int64_t(bool critical, double afterInterval, int64_t bytes, Error *)> collectGarbage;
    std::function<bool(Error *)> updateAllStaleMetadata;
    std::function<double()> timeUntilNextAutomaticMetadataUpdate;
    std::function<std::shared_ptr<ASDownloadDelegate>()> makeURLSessionBackEnd;
    // An asset an installation supersedes (type, its attributes).
    std::function<void(const std::string &, const Value &)> markAssetObsolete;
};
ASDaemonSeams &_ASDaemonSeams();

class ASDaemon {
  public:
    // Runs the start-up sequence; null, with error, when a service cannot
    // be served. The first-generation service answers once the migration
    // seam has ended.
    static std::unique_ptr<ASDaemon> start(Error *error = nullptr);
    ~ASDaemon();
    void stop();

    std::shared_ptr<ASRequestDispatcher> dispatcher() const { return dispatcher_; }
    bool serving() const;

  private:
    ASDaemon() = default;
    std::shared_ptr<platform::launch::ServiceListener> v2Listener_, listener_;
    std::shared_ptr<ASRequestDispatcher> dispatcher_;
    std::shared_ptr<DownloadManager> downloadManager_;
    std::shared_ptr<ControlManager> controlManager_;
    std::shared_ptr<platform::cachedelete::Registration> cacheDelete_;
    std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace software
