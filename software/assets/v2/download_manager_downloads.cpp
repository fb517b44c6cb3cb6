// The downloads of DownloadManager: background tasks by descriptor, the
// requests waiting for them, progress, and the end of each job.

#include <filesystem>
#include <set>

#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/metadata_policy.h"
#include "software/assets/settings.h"
#include "software/assets/v2/control_manager.h"
#include "software/assets/v2/download_manager.h"

namespace software {

namespace fs = std::filesystem;
namespace ul = platform::urlload;
using Conn = std::shared_ptr<platform::ipc::Connection>;

namespace {

// Runs the background downloads of catalogs and assets, with one task for each descriptor, which
// is also the file's name in staging. A request starts a task or joins the one already in flight,
// and its reply is stored with that task. The session's delegate stages the body and reports the
// end; a good catalog is checked and a good asset passed along, both through the control manager,
// and taskFinishedUpdateStateWith answers the waiting requests. The tasks in flight and the cached
// catalog dates belong to _downloadStateQueue. Requests are turned away until
// queryNSUrlSessiondAndUpdateState has adopted the tasks of an earlier run.
void replyResult(const Conn &c, const Value &m, int64_t result) {
    Value r = platform::ipc::createReply(m);
    if (r.isNull() || !c) return;
    r.set("Result", result);
    c->send(r);
}

std::string appendPath(const URL &base, std::string_view component) {
    std::string text = base.absoluteString();
    if (!text.empty() && text.back() != '/') text += '/';
    return text + std::string(component);
}

// A task's descriptor names its file in staging: one of ours is a single
// component, never a way out of the folder.
bool isStagingName(const std::string &descriptor) {
    // The name "." is refused on its own because the search for ".." does not catch it, and it
    // would mean the staging folder itself. Any ".." is refused, even inside a longer name such as
    // "a..b".
    return !descriptor.empty() && descriptor != "." && descriptor.find('/') == std::string::npos &&
           descriptor.find("..") == std::string::npos && descriptor.find('\0') == std::string::npos;
}

}  // namespace

// The session's events reach the manager on its operation queue.
class DownloaderSessionDelegate : public ul::BackgroundSessionDelegate {
  public:
    // Weak, because the manager holds the session that this delegate serves; events that come
    // after the manager is gone do nothing or are only logged.
    explicit DownloaderSessionDelegate(std::weak_ptr<DownloadManager> manager) : _downloadManager(std::move(manager)) {}

    void backgroundTaskDidWriteData(const ul::BackgroundTaskInfo &task, int64_t, int64_t total,
                                    int64_t expected) override {
        if (auto m = _downloadManager.lock())
            m->updateProgressIfRequiredTotalWrittenTotalExpected(task.taskDescription, total, expected);
    }
    // Puts the body where the completion handling looks for it, under the descriptor in staging.
    // It needs no manager, so the file is staged even if the manager has gone.
    void backgroundTaskDidFinishDownloadingToURL(const ul::BackgroundTaskInfo &task, const URL &location) override {
        FALOG(kASLogDebug, "Moving file in didFinishDownloadingToURL, extractor: %@", Value("(none)"));
        if (task.taskDescription.empty()) {
            FALOG(kASLogError, "Cannot move file as task description or directory path are nil");
            return;
        }
        // Any process of the user may start tasks in this session: only the
        // daemon's own descriptors name a place in staging.
        if (!isStagingName(task.taskDescription))
            return FALOG(kASLogError, "Ignoring the body of a task that is not ours: %@", task.taskDescription);
        const std::string staging = platform::paths::resolve(kFetchAssetStagingPath);
        std::error_code ec;
        fs::create_directories(staging, ec);
        // Replaces whatever an earlier download of the same descriptor left in staging, whether
        // file or folder.
        ASMoveItemReplacing(location.fileSystemPath(), staging + "/" + task.taskDescription, true, std::nullopt);
    }
    void backgroundTaskDidComplete(const ul::BackgroundTaskInfo &task, const std::optional<ul::URLResponse> &response,
                                   const std::optional<Error> &error, bool extractorConsumed) override {
        auto m = _downloadManager.lock();
        if (!m) return FALOG(kASLogError, "Download manager is nil aborting");
        if (!isStagingName(task.taskDescription))
            return FALOG(kASLogError, "Ignoring the end of a task that is not ours: %@", task.taskDescription);
        // The body is staged either way: a file, or the folder the extractor filled.
        const bool shouldMove = true;
        // True when no extractor unpacked the body. processAssetDownload refuses such an asset,
        // while a catalog, which is a plain file, is handled without looking at this flag.
        const bool shouldExtract = !extractorConsumed;
        // The starting value makes a task without a response end as a failure. It also means that
        // a status of 200 or 206 below implies a response, so reading its URL there is valid.
        int64_t status = 400;
        if (!response) FALOG(kASLogError, "task: %@ completed with no response", task.taskDescription);
        else status = response->statusCode();
        // A failed transfer or unpacking is not the server's success.
        if (error && status >= 200 && status < 300) status = 400;
        FALOG(kASLogNotice, "Download process complete for: %@, with %ld", task.taskDescription, long(status));
        if (status == 200 || status == 206) {
            m->handleSuccessfulDownloadTaskShouldMoveShouldExtract(response->url(), task.taskDescription, shouldMove,
                                                                   shouldExtract);
            return;
        }
        // Nothing of a failed or unchanged download is kept.
        std::error_code ec;
        // The staged item may be a folder filled by the extractor, so a plain remove would not be
        // enough.
        fs::remove_all(platform::paths::resolve(stagingURLForComponent(task.taskDescription)), ec);
        if (status == 304) {
            // Not a failure for the client: taskFinishedUpdateStateWith answers it as done, but
            // posts no notification.
            m->taskFinishedUpdateStateWith(task.taskDescription, kJobNotModified);
        } else {
            FALOG(kASLogError, "Error code is: %ld with %@", long(status),
                  error ? error->description() : std::string("(no error)"));
            m->taskFinishedUpdateStateWith(task.taskDescription, kJobHTTPFailure);
        }
    }
    std::shared_ptr<DownloadManager> downloadManager() const { return _downloadManager.lock(); }

  private:
    std::weak_ptr<DownloadManager> _downloadManager;
};

// Moves by rename alone, so source and destination must be on the same file system; otherwise the
// result is kJobMoveFailed. With replace false an existing destination is left alone and the move
// fails.
int64_t ASMoveItemReplacing(const std::string &source, const std::string &destination, bool replace,
                            const std::optional<std::string> &cleanUp) {
    int64_t result = kJobDone;
    std::error_code ec;
    // Looks at the link itself and does not follow it, so a symbolic link with a missing target
    // still counts as existing and is handled like any other item.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        if (!replace) {
            FALOG(kASLogError, "Failed to move %@ to %@ , error is: %@", source, destination, Value("exists"));
            result = kJobMoveFailed;
        } else if (fs::remove_all(destination, ec), ec) {
            FALOG(kASLogError, "Could not remove file: %@", destination);
            result = kJobMoveFailed;
        } else {
            FALOG(kASLogDebug, "Removed existing file");
        }
    }
    if (result == kJobDone) {
        fs::rename(source, destination, ec);
        if (ec) {
            FALOG(kASLogError, "Failed to move %@ to %@ , error is: %@", source, destination, ec.message());
            result = kJobMoveFailed;
        } else {
            FALOG(kASLogDebug, "Moved %@ to %@", source, destination);
        }
    }
    // Done after a failed move too. A caller that passes the source here loses it in either case.
    if (cleanUp) {
        FALOG(kASLogDebug, "Cleaning up source: %@", *cleanUp);
        fs::remove_all(*cleanUp, ec);
    }
    return result;
}

std::optional<std::string> ASDirectoryURLCreatingPath(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An existing folder is no error to create_directories, so the second test confirms that the
    // path really is a folder. On success the path comes back unchanged.
    if (ec || !fs::is_directory(path, ec)) {
        FALOG(kASLogError, "Could not create target folder: %@,   %@", path, ec.message());
        return std::nullopt;
    }
    return path;
}

// Places the build and the system image between the base and the usual catalog path, as in
// base/BUILD/IMAGE/n/n.xml. Gives nothing if the device cannot name either one, and the request is
// then refused.
std::optional<URL> ASSystemAppCatalogURL(const std::string &assetType, const URL &base) {
    const auto build = platform::devicefacts::stringAnswer("BuildID");
    const auto image = platform::devicefacts::stringAnswer("SystemImageID");
    if (!build || !image) return std::nullopt;
    const std::string n = normalizeAssetType(assetType);
    return URL::fromString(appendPath(base, *build + "/" + *image + "/" + n + "/" + n + ".xml"));
}

// Starts three independent jobs and returns at once; their order is not fixed. Each block holds a
// shared pointer, so the manager lives until they have run.
void DownloadManager::initializeSessionsAsync() {
    auto self = shared_from_this();
    platform::dispatch::Queue::global()->async([self] {
        auto config = ul::URLSessionConfiguration::defaultSessionConfiguration();
        config.redirectsRequireHTTPS = !ASSettings::current().allowInsecureHTTP;
        auto session = ul::URLSession::sessionWithConfiguration(config);
        _ASWorkQueue()->async([self, session] {
            // session_ is set on the work queue, and a session already there is kept, so a second
            // call does not replace one in use.
            if (!self->session_) self->session_ = session;
        });
    });
    _downloadStateQueue->async([self] { self->queryNSUrlSessiondAndUpdateState(); });
    platform::dispatch::Queue::global()->async([self] { self->syncSplunkTasks(); });
}

// Must run on _downloadStateQueue, as it changes the session, the tasks and the synced flag
// directly. Until it succeeds, checkDownloadIsSyncingWith turns requests away.
void DownloadManager::queryNSUrlSessiondAndUpdateState() {
    // Makes a repeated call harmless, for instance a retry that fires after another pass has
    // already succeeded.
    if (_haveSyncedWithNSUrlSessiond) return;
    auto config = ul::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kBackgroundSessionIdentifier);
    config.allowsWCA = false;
    FALOG(kASLogDebug, "allowsWCA: %d, cellular: %d", int(config.allowsWCA), int(config.allowsCellularAccess));
    Error error;
    _backgroundSession = ul::BackgroundSession::create(
        config, std::make_shared<DownloaderSessionDelegate>(weak_from_this()), _operationQueue, &error);
    if (!_backgroundSession) {
        // The service starts on demand; ask again shortly.
        if (_sessionAttempts++ == 0) FALOG(kASLogError, "No background session yet: %@", error.description());
        std::weak_ptr<DownloadManager> weak = weak_from_this();
        // The weak pointer lets the manager go away between attempts; the retry then simply ends.
        _downloadStateQueue->after(std::chrono::seconds(1), [weak] {
            if (auto self = weak.lock()) self->queryNSUrlSessiondAndUpdateState();
        });
        return;
    }
    const auto &tasks = _backgroundSession->adoptedTasks();
    FALOG(kASLogNotice, tasks.empty() ? "No tasks in nsurl state" : "Starting sync with nsurl state");
    std::set<std::string> running;
    for (const auto &task : tasks) {
        // A task without a description has no descriptor to be filed under, so it is neither
        // tracked nor protected from the cleanup below.
        if (task.taskDescription.empty()) continue;
        // An adopted task has no waiting requests, as those ended with the earlier process. A new
        // request for the same descriptor joins it, and its end is still handled and notified.
        _downloadTasksInFlight.insert_or_assign(task.taskDescription, DownloadInfo(task.taskIdentifier));
        running.insert(task.taskDescription);
    }
    // Staging is cleaned of everything but the running tasks' files. This has to come before the
    // flag is set: new downloads can start only after that, so none of their files can be swept
    // away here.
    if (auto control = _controlManager.lock()) control->cleanUpStagingDirKeeping(&running);
    FALOG(kASLogNotice, "complete");
    _haveSyncedWithNSUrlSessiond = true;
}

bool DownloadManager::haveSyncedWithNSUrlSessiond() {
    bool synced = false;
    // Waits for the state queue, so it must not be called from a block that already runs there.
    _downloadStateQueue->sync([&] { synced = _haveSyncedWithNSUrlSessiond; });
    return synced;
}

// Returns true when the request has been answered with 13 and the caller must stop, and false when
// the download may go ahead.
bool DownloadManager::checkDownloadIsSyncingWith(const Conn &connection, const Value &message) {
    if (haveSyncedWithNSUrlSessiond()) return false;
    FALOG(kASLogNotice, "Daemon not ready for download");
    replyResult(connection, message, 13);
    return true;
}

bool DownloadManager::isDownloading(const std::string &descriptor) {
    bool found = false;
    _downloadStateQueue->sync([&] { found = _downloadTasksInFlight.count(descriptor) != 0; });
    return found;
}

std::vector<ul::BackgroundTaskInfo> DownloadManager::getCurrentInflightDownloads() {
    std::shared_ptr<ul::BackgroundSession> session;
    // Only the pointer is copied on the queue. The session is asked outside it, so a slow answer
    // does not hold up the download state.
    _downloadStateQueue->sync([&] { session = _backgroundSession; });
    return session ? session->allTasks() : std::vector<ul::BackgroundTaskInfo>{};
}

// Asks the session to stop the task but leaves its entry in flight. The entry goes, and its
// requests are answered, when taskFinishedUpdateStateWith runs for the descriptor.
void DownloadManager::cancelTask(uint64_t taskIdentifier) {
    std::shared_ptr<ul::BackgroundSession> session;
    _downloadStateQueue->sync([&] { session = _backgroundSession; });
    if (session) session->cancelTask(taskIdentifier);
}

// Works out the catalog's URL and the date of the last good copy, then starts or joins the
// download. The reply goes over the connection; the completion function is not called.
void DownloadManager::registerXmlDownloadJobUsingWithOnCompletion(const std::string &assetType, const Conn &connection,
                                                                  const Value &message,
                                                                  std::function<void(int64_t)>) {
    if (checkDownloadIsSyncingWith(connection, message)) return;
    // An asset type that gives no folder could not be stored later, so it is refused before
    // anything is fetched.
    if (ControlManager::typeDirectory(assetType).empty()) {
        FALOG(kASLogError, "Trying to create a download job with nil task descriptor, bailing, %@", assetType);
        return replyResult(connection, message, kJobHTTPFailure);
    }
    const std::string n = normalizeAssetType(assetType);
    const std::string descriptor = n + ".xml";
    std::optional<URL> base = ASAssetMetadataUpdatePolicy::policy()->serverURLForAssetType(&assetType);
    std::optional<URL> url;
    if (base) {
        // The system app catalog depends on the build and system image; for other types the path
        // is the normalized type twice, as in base/n/n.xml.
        url = assetType == "com.ovrin.FetchAsset.SystemApp" ? ASSystemAppCatalogURL(assetType, *base)
                                                            : URL::fromString(appendPath(*base, n + "/" + n + ".xml"));
    }
    if (!url) {
        FALOG(kASLogError, "No catalog server for %@", assetType);
        return replyResult(connection, message, kJobHTTPFailure);
    }
    // Stays empty when no earlier catalog is known, and the whole catalog is then requested.
    std::optional<Value::Date> modified;
    _downloadStateQueue->sync([&] {
        auto it = _cachedMetaDataForAssetType.find(assetType);
        if (it != _cachedMetaDataForAssetType.end()) {
            modified = it->second;
            return;
        }
        // The file is read only while no date is cached for the type. The date in it is the one
        // massageXmlAndPersist stored, and it is cached so that later requests skip the disk.
        auto stored = _ASReadPropertyListAtURL(URL::fileURLWithPath(platform::paths::resolve(catalogPathForAssetType(assetType))));
        if (const Value *date = stored ? stored->get("lastTimeChecked") : nullptr; date && date->asDate()) {
            modified = *date->asDate();
            _cachedMetaDataForAssetType[assetType] = *modified;
        }
    });
    // The interval of 0 means that the client gets no progress messages for a catalog.
    startDownloadAndUpdateState(*url, descriptor, modified, std::nullopt, std::nullopt, connection, message, 0);
}

// Assets are requested without a date, so a 304 is not expected for them. The descriptor joins the
// normalized type and the asset id, and parseStagedFileName takes it apart again when the download
// ends.
void DownloadManager::registerAssetDownloadJob(const std::string &assetType, const std::string &assetId,
                                               const URL &url, std::optional<std::pair<int64_t, int64_t>> range,
                                               std::optional<Bytes> extractorArchive, const Conn &connection,
                                               const Value &message, uint64_t notificationInterval,
                                               std::function<void(int64_t)>) {
    if (checkDownloadIsSyncingWith(connection, message)) return;
    const std::string descriptor = joinWithDot(normalizeAssetType(assetType), assetId);
    startDownloadAndUpdateState(url, descriptor, std::nullopt, range, std::move(extractorArchive), connection, message,
                                notificationInterval);
}

// Looks up, starts and records the task in one block on the state queue, so two requests for the
// same descriptor cannot start two tasks. Progress and completion go through the same queue and
// therefore find the entry already there.
void DownloadManager::startDownloadAndUpdateState(const URL &url, const std::string &descriptor,
                                                  std::optional<Value::Date> modified,
                                                  std::optional<std::pair<int64_t, int64_t>> range,
                                                  std::optional<Bytes> extractorArchive, const Conn &connection,
                                                  const Value &message, uint64_t notificationInterval) {
    std::optional<DownloadRequestRecord> record;
    Value reply = platform::ipc::createReply(message);
    // A message that cannot be replied to leaves no record, but the download still goes ahead.
    if (!reply.isNull()) record = DownloadRequestRecord{reply, connection, notificationInterval};
    bool failed = false;
    _downloadStateQueue->sync([&] {
        auto it = _downloadTasksInFlight.find(descriptor);
        if (it != _downloadTasksInFlight.end()) {
            // The request only waits for the running task; its own URL, range, date and archive
            // are not used.
            FALOG(kASLogNotice, "Download already started for: %@ and %@", descriptor, url);
        } else {
            FALOG(kASLogNotice, "Creating asset download task for: %@, %@", descriptor, url);
            std::optional<uint64_t> task = getBackgroundDownloadTask(url, descriptor, range, extractorArchive, modified);
            if (!task) {
                failed = true;
                return;
            }
            it = _downloadTasksInFlight.emplace(descriptor, DownloadInfo(*task)).first;
        }
        if (record) it->second.addNewDownloadInfo(std::move(*record));
    });
    // Reached only when this request would have started the task. No entry was made, so no other
    // request is waiting and only this one is answered.
    if (failed) replyResult(connection, message, kJobHTTPFailure);
}

// Called on the state queue, since it uses _backgroundSession directly. Gives nothing when there
// is no session or the task could not be started, and the caller then reports a failure.
std::optional<uint64_t> DownloadManager::getBackgroundDownloadTask(const URL &url, const std::string &descriptor,
                                                                   std::optional<std::pair<int64_t, int64_t>> range,
                                                                   const std::optional<Bytes> &extractorArchive,
                                                                   std::optional<Value::Date> modified) {
    if (!_backgroundSession) return std::nullopt;
    ul::URLRequest request(url);
    if (range) {
        // The pair is an offset and a length, while the header wants the first and last byte, both
        // included: offset 100 and length 50 give "bytes=100-149".
        const std::string header = "bytes=" + std::to_string(range->first) + "-" +
                                   std::to_string(range->first + range->second - 1);
        FALOG(kASLogDebug, "Range string is: %@", header);
        request.setValueForHTTPHeaderField(header, "Range");
    }
    // With this header the server can answer 304 without a body if the catalog has not changed
    // since that date.
    if (modified) {
        const std::string date = ASHTTPDateStringForDate(*modified);
        FALOG(kASLogDebug, "Setting ifModifed header to : %@", date);
        request.setValueForHTTPHeaderField(date, "If-Modified-Since");
    } else {
        FALOG(kASLogDebug, "IfModified empty");
    }
    Error error;
    std::optional<uint64_t> task = _backgroundSession->startDownloadTask(request, descriptor, extractorArchive, &error);
    if (!task) FALOG(kASLogError, "Could not start the task for %@: %@", descriptor, error.description());
    return task;
}

void DownloadManager::updateProgressIfRequiredTotalWrittenTotalExpected(const std::string &descriptor, int64_t written,
                                                                        int64_t expected) {
    // Sent from within the queue, so a progress message cannot follow the final reply, which
    // taskFinishedUpdateStateWith sends on the same queue before it drops the entry.
    _downloadStateQueue->sync([&] {
        auto it = _downloadTasksInFlight.find(descriptor);
        if (it == _downloadTasksInFlight.end())
            return FALOG(kASLogDebug, "We have no info about this task, cannot update progress: %@", descriptor);
        for (const auto &record : it->second.callbacks()) {
            // An interval of 0 turns progress off for that request. With any other value each
            // progress event is passed on, whatever the size of the interval.
            if (record.notificationInterval == 0 || !record.connection) continue;
            FALOG(kASLogDebug, "Sending progress update");
            record.connection->send(Value(Value::Dictionary{{"messageAction", Value(int64_t(11))},
                                                            {"taskDescriptor", Value(descriptor)},
                                                            {"totalWritten", Value(written)},
                                                            {"TotalExpected", Value(expected)}}));
        }
    });
}

// Reads from the descriptor alone whether the file is a catalog or an asset, so it works equally
// for tasks adopted from an earlier run, about which nothing else is known.
void DownloadManager::handleSuccessfulDownloadTaskShouldMoveShouldExtract(const URL &responseURL,
                                                                          const std::string &descriptor,
                                                                          bool shouldMove, bool shouldExtract) {
    if (descriptor.empty()) return FALOG(kASLogError, "Task descriptor is nil, skipping");
    std::optional<Value> info = parseStagedFileName(descriptor);
    if (!info) return FALOG(kASLogError, "Task info is nil, skipping");
    const Value *kind = info->get("isXml");
    const Value *n = info->get("normalizedAssetType");
    if (!kind || !n) return FALOG(kASLogError, "Could not parse the taskDescriptor of: %@", descriptor);
    int64_t result = kJobHTTPFailure;
    if (kind->intValue() == 1) {
        result = processXmlDownload(responseURL, descriptor, n->stringValue());
    } else {
        const Value *id = info->get("assetIdentifier");
        result = processAssetDownload(n->stringValue(), id ? id->stringValue() : std::string(), descriptor, shouldMove,
                                      shouldExtract);
    }
    // kJobHandedOn means that the control manager now has the file and the descriptor and the job
    // is not over. Finishing it here would answer clients before the result is in place.
    if (result != kJobHandedOn) taskFinishedUpdateStateWith(descriptor, result);
}

int64_t DownloadManager::processXmlDownload(const URL &responseURL, const std::string &descriptor,
                                            const std::string &normalized) {
    const std::string assetType = denormalizeAssetType(normalized);
    // The paths are kept unresolved and passed on that way; resolve is applied only where this
    // code touches the disk itself.
    const std::string staged = stagingURLForComponent(descriptor);
    const std::string directory = std::string(kFetchAssetV2Path) + "/" + normalized;
    const std::string destination = directory + "/" + normalized + ".xml";
    if (!ASDirectoryURLCreatingPath(platform::paths::resolve(directory))) {
        std::error_code ec;
        // With no folder to store it in, the staged catalog is of no use and would otherwise stay
        // behind.
        fs::remove(platform::paths::resolve(staged), ec);
        return kJobCatalogUnusable;
    }
    return massageXmlAndPersist(assetType, responseURL, staged, destination, descriptor);
}

// Accepts a catalog only if it can be read, is a dictionary and passes the signature check. Only
// then is it marked with its origin, type and time and given to the control manager to write.
int64_t DownloadManager::massageXmlAndPersist(const std::string &assetType, const URL &responseURL,
                                              const std::string &stagedFile, const std::string &destination,
                                              const std::string &descriptor) {
    const std::string stagedPath = platform::paths::resolve(stagedFile);
    std::optional<Value> catalog = platform::plist::readFile(stagedPath);
    std::error_code ec;
    // Removed as soon as it has been read, so none of the returns below leaves a staged file
    // behind.
    fs::remove(stagedPath, ec);
    if (!catalog) {
        FALOG(kASLogError, "could not load xml file after download: %@", stagedFile);
        return kJobCatalogUnusable;
    }
    if (!catalog->isDictionary()) {
        FALOG(kASLogError, "xml file contents were not a dictionary: %@", stagedFile);
        return kJobCatalogUnusable;
    }
    // The check runs on the catalog as it was received. The three keys below are added after it
    // because they were not part of what was signed.
    if (_FetchAssetVerifyAssetMapSignature(*catalog) != 0) {
        FALOG(kASLogError, "xml file failed signature check: %@", stagedFile);
        return kJobCatalogUnusable;
    }
    const Value::Date now = Value::Date::now();
    catalog->set("DownloadedFrom", responseURL.path());
    catalog->set("AssetType", assetType);
    catalog->set("lastTimeChecked", now);
    // Cached before the file is written. If the write then fails, taskFinishedUpdateStateWith
    // drops the date again, so that no later request relies on a catalog that was not stored.
    _downloadStateQueue->sync([&] { _cachedMetaDataForAssetType[assetType] = now; });
    auto control = _controlManager.lock();
    if (!control) {
        FALOG(kASLogError, "Cannot write xml as control manager is nil");
        return kJobCatalogUnusable;
    }
    control->writeDictionaryToFileToWith(std::move(*catalog), destination, descriptor);
    return kJobHandedOn;
}

// Passes an unpacked asset from staging to the control manager. A body that still needs unpacking
// is deleted and refused with kJobUnsupported.
int64_t DownloadManager::processAssetDownload(const std::string &normalized, const std::string &assetId,
                                              const std::string &descriptor, bool shouldMove, bool shouldExtract) {
    const std::string staged = stagingURLForComponent(descriptor);
    auto control = _controlManager.lock();
    if (!control) {
        FALOG(kASLogError, "Cannot move file as control manager is nil");
        return kJobUnsupported;
    }
    if (shouldExtract) {
        FALOG(kASLogError, "This is no longer supported");
        std::error_code ec;
        fs::remove_all(platform::paths::resolve(staged), ec);
        return kJobUnsupported;
    }
    if (!shouldMove) return kJobDone;
    // The staged path is given twice: once as the source of the move and once as the item to clean
    // up afterwards.
    control->moveFileIntoRepoForTypeForAssetCleanUpWith(staged, normalized, assetId, staged, descriptor);
    return kJobHandedOn;
}

// The common end of a job, whether it succeeded, failed or brought nothing new. Notification,
// cached date, replies and removal of the entry happen in one block, so no request can join the
// task halfway through and be left without an answer.
void DownloadManager::taskFinishedUpdateStateWith(const std::string &descriptor, int64_t result) {
    FALOG(kASLogNotice, "Download manager notified of finished task: %@", descriptor);
    _downloadStateQueue->sync([&] {
        // Posted first, so that a client answered 0 finds it posted.
        if (result != kJobDone) FALOG(kASLogNotice, "Skipping notification because of failure or no change");
        else sendNotification(descriptor);
        // A catalog that did not reach the disk leaves no date to ask by: the
        // next request asks for the whole catalog, not only a newer one.
        if (result != kJobDone && result != kJobNotModified) {
            std::optional<Value> info = parseStagedFileName(descriptor);
            const Value *kind = info ? info->get("isXml") : nullptr;
            const Value *n = info ? info->get("normalizedAssetType") : nullptr;
            if (kind && n && kind->intValue() == 1)
                _cachedMetaDataForAssetType.erase(denormalizeAssetType(n->stringValue()));
        }
        auto it = _downloadTasksInFlight.find(descriptor);
        if (it != _downloadTasksInFlight.end()) {
            // To the client an unchanged catalog is as good as a fresh one, so both are answered
            // with kJobDone. Other results are passed on as they are.
            const int64_t replied = result == kJobNotModified ? kJobDone : result;
            if (it->second.callbacks().empty()) FALOG(kASLogDebug, "Skipping due to no call backs");
            // Answers the request that started the task and those that joined it later, each with
            // its own stored reply.
            for (const auto &record : it->second.callbacks()) {
                if (!record.connection) {
                    FALOG(kASLogDebug, "Skipping due to no connection");
                    continue;
                }
                Value reply = record.reply;
                reply.set("Result", replied);
                record.connection->send(reply);
            }
        } else {
            FALOG(kASLogNotice, "We have no info about this task, cannot reply: %@", descriptor);
            FALOG(kASLogDebug, "The downloads in flight are: %@", Value(int64_t(_downloadTasksInFlight.size())));
        }
        // Comes last because the replies are read from this entry. From here on a new request for
        // the descriptor starts a new task.
        _downloadTasksInFlight.erase(descriptor);
    });
}

// The name is built from the full asset type: for a type X it is "X.ma.cached-metadata-updated"
// after a catalog and "X.ma.new-asset-installed" after an asset. A descriptor that cannot be
// parsed posts nothing.
void DownloadManager::sendNotification(const std::string &descriptor) {
    std::optional<Value> info = parseStagedFileName(descriptor);
    const Value *kind = info ? info->get("isXml") : nullptr;
    const Value *n = info ? info->get("normalizedAssetType") : nullptr;
    if (!kind || !n) return;
    const std::string name = denormalizeAssetType(n->stringValue()) +
                             (kind->intValue() == 1 ? ".ma.cached-metadata-updated" : ".ma.new-asset-installed");
    FALOG(kASLogNotice, "MA Notifying : %@", name);
    platform::notify::post(name);
}

}  // namespace software
