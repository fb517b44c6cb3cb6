#pragma once
// DownloadManager: the second-generation download manager. Catalogs and
// assets download as tasks of one background session, which the platform's
// background transfer service runs, so they go on while the daemon is not
// running; a task is named by its descriptor (N".xml", N"."ID) and every
// request for one descriptor waits on the same task. At start the manager
// adopts what the service still runs for it; until then download requests
// are answered 13. A finished catalog is checked and handed to the command
// handler to store; a finished asset is moved into the repository by it.
// Each job's result goes to every waiting request, and a success posts the
// type's notification.
//
// It also sends the signed catalog request: for a few asset types the
// catalog's URL is asked of the signed-response server, whose answer is a
// compact JWS checked against the maker's pinned chain before its URL is
// used.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/urlload/background_session.h"
#include "platform/urlload/session.h"
#include "software/assets/as_support.h"
#include "software/assets/catalog_signature.h"

namespace software {

class ControlManager;

struct MirelleReport {
    std::string assetType, reason, productVersion, sessionId, nonce, url, assetAudience;
    int64_t statusCode = 0;
};

// One request waiting for a download's end.
struct DownloadRequestRecord {
    Value reply;  // prepared for the request
    std::shared_ptr<platform::ipc::Connection> connection;
    uint64_t notificationInterval = 0;  // non-zero: progress messages
};

class DownloadInfo {
  public:
    explicit DownloadInfo(uint64_t taskIdentifier) : _taskIdentifier(taskIdentifier) {}
    void addNewDownloadInfo(DownloadRequestRecord record) { _callbacks.push_back(std::move(record)); }
    const std::vector<DownloadRequestRecord> &callbacks() const { return _callbacks; }
    uint64_t taskIdentifier() const { return _taskIdentifier; }

  private:
    std::vector<DownloadRequestRecord> _callbacks;
    uint64_t _taskIdentifier;
};

// Job results: 0 done, 3 HTTP failure, 5 catalog not usable, 7 move failed,
// 8 no extractor or no command handler, 14 not modified (replied as 0), 16
// handed on to the command handler, which ends the job.
enum : int64_t { kJobDone = 0, kJobHTTPFailure = 3, kJobCatalogUnusable = 5, kJobMoveFailed = 7,
                 kJobUnsupported = 8, kJobNotModified = 14, kJobHandedOn = 16 };

// Moves source to destination (replacing it when asked), then removes
// cleanUp; a job result (0 or 7). Host paths.
int64_t ASMoveItemReplacing(const std::string &source, const std::string &destination, bool replace,
                            const std::optional<std::string> &cleanUp);
// The folder (a host path), made with its parents when missing; none when it
// cannot be made.
std::optional<std::string> ASDirectoryURLCreatingPath(const std::string &path);
// base/BuildID/SystemImageID/N/N".xml"; none without both device facts.
std::optional<URL> ASSystemAppCatalogURL(const std::string &assetType, const URL &base);

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
  public:
    static constexpr const char *kBackgroundSessionIdentifier = "com.ovrin.FetchAsset.networking.background";

    static std::shared_ptr<DownloadManager> create();

    // The in-process session of the signed request, then the background
    // session and the adoption of its tasks.
    void initializeSessionsAsync();
    void setControlManager(std::weak_ptr<ControlManager> control) { _controlManager = std::move(control); }

    // Both reply when the job ends (or at once when refused).
    void registerXmlDownloadJobUsingWithOnCompletion(const std::string &assetType,
                                                     const std::shared_ptr<platform::ipc::Connection> &connection,
                                                     const Value &message, std::function<void(int64_t)> completion);
    void registerAssetDownloadJob(const std::string &assetType, const std::string &assetId, const URL &url,
                                  std::optional<std::pair<int64_t, int64_t>> range,
                                  std::optional<Bytes> extractorArchive,
                                  const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message,
                                  uint64_t notificationInterval, std::function<void(int64_t)> completion);
    // True when it has replied 13.
    bool checkDownloadIsSyncingWith(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message);
    bool haveSyncedWithNSUrlSessiond();
    bool isDownloading(const std::string &descriptor);
    // The background session's tasks; empty without a session.
    std::vector<platform::urlload::BackgroundTaskInfo> getCurrentInflightDownloads();
    void cancelTask(uint64_t taskIdentifier);

    // Session events, on the session's delegate queue.
    void updateProgressIfRequiredTotalWrittenTotalExpected(const std::string &descriptor, int64_t written,
                                                           int64_t expected);
    void handleSuccessfulDownloadTaskShouldMoveShouldExtract(const URL &responseURL, const std::string &descriptor,
                                                             bool shouldMove, bool shouldExtract);
    // Ends a job: the result to every waiting request, the notification on 0.
    void taskFinishedUpdateStateWith(const std::string &descriptor, int64_t result);
    void sendNotification(const std::string &descriptor);

    // The checks and additions of a downloaded catalog (staged file, device
    // paths); the job result. Public for tests and fuzzers.
    int64_t massageXmlAndPersist(const std::string &assetType, const URL &responseURL, const std::string &stagedFile,
                                 const std::string &destination, const std::string &descriptor);

    // Analytics of signed catalog requests: each outcome becomes an event
    // (repeated identical failures of one session collapse into a count),
    // kept in a file until an upload of it succeeds; earlier failed uploads
    // join the next one as a batch.
    static constexpr const char *kAnalyticsSessionIdentifier = "com.ovrin.FetchAsset.networking.background.discretionary";
    static constexpr const char *kBatchFileName = "bathFileForSendingEvents";
    void checkSplunkStatus(const MirelleReport &report);
    void handleSplunkReportFinishedResult(const std::string &description, bool success);
    // Merges the events of the retry folder's files into incoming (deleting
    // the files); true when at least one file was merged. Public for fuzzers.
    bool addInFailedJobsFinalEvents(std::map<std::string, Value> &incoming, Value::Array &finalEvents);
    const std::shared_ptr<platform::dispatch::Queue> &splunkStateQueue() const { return _splunkStateQueue; }
    bool haveSyncedSplunkState();
    // The report endpoint: the setting's HTTPS base and "/report/2/psr_ota".
    static std::optional<URL> analyticsEndpoint();

    // The callback gets the catalog URL, or none on any failure, exactly once.
    void getMirellePathToXmlSessionIdThen(const std::string &assetType, const std::string *sessionId,
                                          std::function<void(std::optional<URL>)> callback);

    // Every signed request's outcome (its analytics); logged by default.
    void setReportHandler(std::function<void(const MirelleReport &)> handler) { reportHandler_ = std::move(handler); }
    MirelleResponseVerifier &verifier() { return verifier_; }

    // Builds the JSON request body; public for tests and fuzzers.
    std::string mirelleRequestBody(const std::string &assetType, const std::string &sessionId,
                                   const std::string &nonce) const;
    // The checks of one response (status and reason as the analytics get
    // them); the URL on success.
    std::optional<URL> verifyMirelleResponse(const std::string &body, const Value::Uuid &nonce, int64_t *status,
                                             std::string *reason);

  private:
    DownloadManager();
    void queryNSUrlSessiondAndUpdateState();
    void startDownloadAndUpdateState(const URL &url, const std::string &descriptor, std::optional<Value::Date> modified,
                                     std::optional<std::pair<int64_t, int64_t>> range,
                                     std::optional<Bytes> extractorArchive,
                                     const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message,
                                     uint64_t notificationInterval);
    std::optional<uint64_t> getBackgroundDownloadTask(const URL &url, const std::string &descriptor,
                                                      std::optional<std::pair<int64_t, int64_t>> range,
                                                      const std::optional<Bytes> &extractorArchive,
                                                      std::optional<Value::Date> modified);
    int64_t processXmlDownload(const URL &responseURL, const std::string &descriptor, const std::string &normalized);
    int64_t processAssetDownload(const std::string &normalized, const std::string &assetId,
                                 const std::string &descriptor, bool shouldMove, bool shouldExtract);

    void syncSplunkTasks();
    void sendEventsSessionId(std::map<std::string, Value> events, const std::string &sessionId);
    Value createDefaultEventDictionary(const MirelleReport &report, const std::string &uuid) const;

    friend class DownloaderSessionDelegate;
    friend class SplunkSessionDelegate;

    // Analytics, on the splunk state queue.
    std::map<std::string, Value> _currentSplunkEvent;  // asset type -> pending failure event
    bool _currentlyBatchingSplunk = false;
    bool _haveSyncedSplunkState = false;
    std::shared_ptr<platform::dispatch::Queue> _splunkStateQueue;
    std::shared_ptr<platform::dispatch::Queue> _splunkOperationQueue;
    std::shared_ptr<platform::urlload::BackgroundSession> _splunkDiscretionarySession;

    bool _haveSyncedWithNSUrlSessiond = false;  // on the state queue
    uint64_t _sessionAttempts = 0;              // on the state queue
    std::weak_ptr<ControlManager> _controlManager;
    std::map<std::string, DownloadInfo> _downloadTasksInFlight;     // on the state queue
    std::map<std::string, Value::Date> _cachedMetaDataForAssetType;  // on the state queue
    std::shared_ptr<platform::dispatch::Queue> _operationQueue;
    std::shared_ptr<platform::dispatch::Queue> _downloadStateQueue;
    std::shared_ptr<platform::urlload::BackgroundSession> _backgroundSession;  // on the state queue

    std::shared_ptr<platform::urlload::URLSession> session_;
    MirelleResponseVerifier verifier_;
    std::function<void(const MirelleReport &)> reportHandler_;
};

}  // namespace software
