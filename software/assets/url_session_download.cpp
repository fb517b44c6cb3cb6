#include "software/assets/url_session_download.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/ipc/lifecycle.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/settings.h"

namespace software {

namespace ul = platform::urlload;
namespace fs = std::filesystem;

namespace {

constexpr const char *kSessionBase = "com.ovrin.FetchAsset.asset-downloads";
// Free space is asked again after this much more of the archive arrived.
constexpr int64_t kSpaceCheckInterval = 8 * 1024 * 1024;

bool isHighPriority(const Value &options) {
    const Value *p = options.get("DownloadOptionPriority");
    return p && p->isString() && *p->asString() == "DownloadPriorityHigh";
}

float taskPriority(const Value &options) {
    return isHighPriority(options) ? ul::kURLSessionTaskPriorityHigh : ul::kURLSessionTaskPriorityDefault;
}

double nowSeconds() { return std::floor(Value::Date::now().secondsSinceReference); }

}  // namespace

// The manager.

std::shared_ptr<ASAssetDownloadManager> ASAssetDownloadManager::defaultManager() {
    // Never destroyed: session callbacks may still reach it while the process exits.
    static const auto *m = new auto(std::make_shared<ASAssetDownloadManager>());
    return *m;
}

ASAssetDownloadManager::ASAssetDownloadManager()
    : _queue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.ASAssetDownloadManager")),
      _delegateQueue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.asset-downloads.delegate")) {}

std::string ASAssetDownloadManager::sessionIdentifierForDownloadOptions(const Value &options) {
    std::string id = kSessionBase;
    if (isHighPriority(options)) id += ".high-priority";
    if (const Value *s = options.get("SecondaryIdentifier"); s && s->isString()) id += "#" + *s->asString();
    return id;
}

ul::URLSessionConfiguration ASAssetDownloadManager::sessionConfigurationWithIdentifierOptions(
    const std::string &identifier, const Value &options) const {
    auto c = ul::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
    c.allowsCellularAccess = true;
    c.allowsWCA = false;
    FALOG(kASLogDebug, "Here is the _allowsWCA value: %d allowsCellularAccess: %d", int(c.allowsWCA),
          int(c.allowsCellularAccess));
    c.requestCachePolicy = ul::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    c.allowsBackgroundDataTaskRetry = true;
    const ASSettings settings = ASSettings::current();
    c.backgroundRetryInterval = settings.downloadRetrySeconds;
    c.redirectsRequireHTTPS = !settings.allowInsecureHTTP;
    if (const Value *s = options.get("SecondaryIdentifier"); s && s->isString())
        c.sourceApplicationSecondaryIdentifier = *s->asString();
    if (isHighPriority(options)) {
        c.discretionary = false;
        c.prefersInfrastructureWiFi = true;
    } else {
        c.discretionary = true;
    }
    return c;
}

std::shared_ptr<ul::URLSession> ASAssetDownloadManager::sessionForDownloadOptions(const Value &options) {
    const std::string id = sessionIdentifierForDownloadOptions(options);
    auto it = _sessions.find(id);
    if (it != _sessions.end() && !it->second->isInvalidated()) return it->second;
    auto session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        sessionConfigurationWithIdentifierOptions(id, options), shared_from_this(), _delegateQueue);
    if (session) _sessions[id] = session;
    return session;
}

void ASAssetDownloadManager::startDownloadWithOptionsForDelegate(
    const std::shared_ptr<ASDownload> &download, const Value &options,
    const std::shared_ptr<ASURLSessionDownloadDelegate> &delegate) {
    _queue->sync([&] {
        auto identifier = _FetchAssetCopyIdentifier(*download->fetchAsset());
        if (!identifier) return FALOG(kASLogError, "asset identifier is nil");
        auto it = _identifierToTaskMap.find(*identifier);
        if (it != _identifierToTaskMap.end()) {
            it->second->setPriority(taskPriority(options));
        } else {
            _startTaskForDownloadIdentifierOptions(download, *identifier, options);
        }
        auto &slot = _identifierToDelegateMap[*identifier];
        if (slot && slot != delegate) FALOG(kASLogError, "overwriting existing delegate");
        slot = delegate;
    });
}

void ASAssetDownloadManager::_startTaskForDownloadIdentifierOptions(const std::shared_ptr<ASDownload> &download,
                                                                   const std::string &identifier,
                                                                   const Value &options) {
    auto fail = [download](Error e) {
        platform::dispatch::Queue::global()->async([download, e] { download->downloadDidFail(e); });
    };
    Error error;
    auto request = download->requestForRemoteURL(&error);
    if (!request) {
        FALOG(kASLogError, "unable to create URL request for %@: %@", download->remoteURL(), error);
        return fail(error);
    }
    request->setCachePolicy(ul::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    request->setAllowsCellularAccess(_FetchAssetBoolOption(&options, "DownloadOptionAllow2G", false) ||
                                     _FetchAssetBoolOption(&options, "DownloadOptionAllow3G", false) ||
                                     _FetchAssetBoolOption(&options, "DownloadOptionAllow4G", false));
    auto session = sessionForDownloadOptions(options);
    // A download that cannot start is told so, as one whose request failed.
    if (!session) {
        FALOG(kASLogError, "unable to create asset download session");
        return fail(_FetchAssetCreateError(-1, nullptr, "unable to create asset download session"));
    }
    auto task = session->dataTaskWithRequest(*request);
    if (!task) {
        FALOG(kASLogError, "unable to create asset download task");
        return fail(_FetchAssetCreateError(-1, nullptr, "unable to create asset download task"));
    }
    task->setTaskDescription(identifier);
    task->setPriority(taskPriority(options));
    _identifierToTaskMap[identifier] = task;
    _taskToSessionMap[task.get()] = session;
    task->resume();
    FALOG(kASLogNotice, "started data task for %@", download->fetchAsset()->description());
}

void ASAssetDownloadManager::applyOptionsToDownload(const Value &options, const std::shared_ptr<ASDownload> &download) {
    _queue->sync([&] {
        auto identifier = _FetchAssetCopyIdentifier(*download->fetchAsset());
        if (!identifier) return FALOG(kASLogError, "task identifier not found while applying task options");
        auto it = _identifierToTaskMap.find(*identifier);
        if (it == _identifierToTaskMap.end()) return FALOG(kASLogError, "attempt to apply options to non-existent download");
        auto task = it->second;
        auto session = sessionForDownloadOptions(options);
        auto current = _taskToSessionMap.count(task.get()) ? _taskToSessionMap[task.get()] : nullptr;
        if (session && session != current) {
            FALOG(kASLogDebug, "need to move task to new session");
            _suppressCallbackOnTaskCancellation.insert(task.get());
            task->cancel();
            _identifierToTaskMap.erase(it);
            FALOG(kASLogNotice, "moved task to session %@ for %@", sessionIdentifierForDownloadOptions(options),
                  download->fetchAsset()->description());
            _startTaskForDownloadIdentifierOptions(download, *identifier, options);
            return;
        }
        task->setPriority(taskPriority(options));
    });
}

namespace {

using TaskState = ul::URLSessionTask::State;

}  // namespace

int ASAssetDownloadManager::pauseDownload(const std::shared_ptr<ASDownload> &download) {
    int r = 14;
    _queue->sync([&] {
        auto id = _FetchAssetCopyIdentifier(*download->fetchAsset());
        auto it = id ? _identifierToTaskMap.find(*id) : _identifierToTaskMap.end();
        if (it == _identifierToTaskMap.end()) return FALOG(kASLogNotice, "no task to pause");
        if (it->second->state() != TaskState::Running)
            return FALOG(kASLogNotice, "ignoring pause on task in state %ld", long(it->second->state()));
        it->second->suspend();
        r = 0;
    });
    return r;
}

int ASAssetDownloadManager::resumeDownload(const std::shared_ptr<ASDownload> &download) {
    int r = 14;
    _queue->sync([&] {
        auto id = _FetchAssetCopyIdentifier(*download->fetchAsset());
        auto it = id ? _identifierToTaskMap.find(*id) : _identifierToTaskMap.end();
        if (it == _identifierToTaskMap.end()) return FALOG(kASLogNotice, "no task to resume");
        if (it->second->state() != TaskState::Suspended)
            return FALOG(kASLogNotice, "ignoring resume on task in state %ld", long(it->second->state()));
        it->second->resume();
        r = 0;
    });
    return r;
}

int ASAssetDownloadManager::cancelDownload(const std::shared_ptr<ASDownload> &download) {
    int r = 14;
    _queue->sync([&] {
        auto id = _FetchAssetCopyIdentifier(*download->fetchAsset());
        auto it = id ? _identifierToTaskMap.find(*id) : _identifierToTaskMap.end();
        if (it == _identifierToTaskMap.end()) return FALOG(kASLogNotice, "no task to cancel");
        const TaskState s = it->second->state();
        r = 0;
        if (s == TaskState::Canceling || s == TaskState::Completed)
            return FALOG(kASLogNotice, "ignoring cancel on task in state %ld", long(s));
        it->second->cancel();
    });
    return r;
}

bool ASAssetDownloadManager::downloadInProgress(const std::shared_ptr<ASDownload> &download) {
    bool r = false;
    _queue->sync([&] {
        auto id = _FetchAssetCopyIdentifier(*download->fetchAsset());
        r = id && _identifierToTaskMap.count(*id) && _identifierToDelegateMap.count(*id);
    });
    return r;
}

std::optional<std::string> ASAssetDownloadManager::sessionIdentifierOfDownload(const std::shared_ptr<ASDownload> &download) {
    std::optional<std::string> r;
    _queue->sync([&] {
        auto id = _FetchAssetCopyIdentifier(*download->fetchAsset());
        auto it = id ? _identifierToTaskMap.find(*id) : _identifierToTaskMap.end();
        if (it == _identifierToTaskMap.end()) return;
        auto s = _taskToSessionMap.find(it->second.get());
        if (s != _taskToSessionMap.end()) r = s->second->configuration().identifier;
    });
    return r;
}

std::shared_ptr<ASURLSessionDownloadDelegate> ASAssetDownloadManager::delegateForTask(const std::shared_ptr<Task> &task) {
    std::shared_ptr<ASURLSessionDownloadDelegate> d;
    _queue->sync([&] {
        auto it = _identifierToDelegateMap.find(task->taskDescription());
        // Only the identifier's current task speaks for the download.
        auto t = _identifierToTaskMap.find(task->taskDescription());
        if (it != _identifierToDelegateMap.end() && t != _identifierToTaskMap.end() && t->second == task) d = it->second;
    });
    return d;
}

bool ASAssetDownloadManager::offsetForResponse(const ul::URLResponse &response, int64_t *offset,
                                               std::optional<Error> *serverError) {
    const int status = response.statusCode();
    if (status == 200) {
        *offset = 0;
        return true;
    }
    if (status == 206) {
        auto range = response.valueForHTTPHeaderField("Content-Range");
        if (!range) {
            FALOG(kASLogError, "partial content response did not include range: %@", response.url());
            return false;
        }
        if (!ASStartOffsetFromContentRange(*range, offset)) {
            FALOG(kASLogError, "unable to parse Content-Range header '%@'", *range);
            return false;
        }
        return true;
    }
    FALOG(kASLogNotice, "server error for %@ (status %ld)", response.url(), long(status));
    Value::Dictionary info = {{ul::kURLErrorFailingURLStringKey, Value(response.url().absoluteString())},
                              {"HTTPStatus", Value(int64_t(status))}};
    if (auto retry = response.valueForHTTPHeaderField("Retry-After")) {
        char *end = nullptr;
        errno = 0;
        const long long n = std::strtoll(retry->c_str(), &end, 10);
        if (end != retry->c_str() && errno == 0 && n > 0) info["RetryInterval"] = Value(int64_t(n));
    }
    if (auto token = response.valueForHTTPHeaderField("X-Ovrin-PXDownloadQueue-Token"))
        info["DownloadQueueToken"] = Value(*token);
    *serverError = Error(kFetchAssetErrorDomain, 27, std::move(info));
    return false;
}

void ASAssetDownloadManager::URLSessionDataTaskDidReceiveResponseCompletionHandler(
    const std::shared_ptr<Session> &, const std::shared_ptr<ul::URLSessionDataTask> &task,
    const ul::URLResponse &response, std::function<void(ul::URLSessionResponseDisposition)> completionHandler) {
    FALOG(kASLogDebug, "receieved response (task=%p status=%ld)", (const void *)task.get(), long(response.statusCode()));
    auto delegate = delegateForTask(task);
    int64_t offset = 0;
    std::optional<Error> serverError;
    if (offsetForResponse(response, &offset, &serverError)) {
        if (delegate) delegate->downloadWillStartAtOffset(offset);
        return completionHandler(ul::URLSessionResponseDisposition::Allow);
    }
    if (serverError) {
        if (delegate) delegate->downloadDidCompleteWithError(*serverError);
        _queue->sync([&] { _taskIsCompleteSwitchedSession(task, false); });
    }
    completionHandler(ul::URLSessionResponseDisposition::Cancel);
}

void ASAssetDownloadManager::URLSessionTaskWillSendRequestForEstablishedConnectionCompletionHandler(
    const std::shared_ptr<Session> &, const std::shared_ptr<Task> &task, const ul::URLRequest &request,
    std::function<void(std::optional<ul::URLRequest>)> completionHandler) {
    FALOG(kASLogDebug, "will send request for established connection (task=%p)", (const void *)task.get());
    auto delegate = delegateForTask(task);
    if (!delegate) {
        FALOG(kASLogError, "established connection for task %@ (url=%@) with no delegate", task->taskDescription(),
              request.url());
        task->cancel();
        return completionHandler(request);
    }
    const int64_t offset = delegate->downloadShouldStartAtOffset();
    if (offset == 0) return completionHandler(request);
    if (offset >= delegate->totalBytesExpectedToDownload()) {
        // Everything is here already: the task ends without another byte.
        _queue->sync([&] { _suppressErrorOnTaskCancellation.insert(task.get()); });
        return completionHandler(std::nullopt);
    }
    ul::URLRequest ranged = request;
    ranged.setValueForHTTPHeaderField(platform::format("bytes=%lld-", (long long)offset), "Range");
    completionHandler(ranged);
}

void ASAssetDownloadManager::URLSessionDataTaskDidReceiveData(const std::shared_ptr<Session> &,
                                                              const std::shared_ptr<ul::URLSessionDataTask> &task,
                                                              const Bytes &data) {
    if (platform::log::debugEnabled())
        FALOG(kASLogDebug, "received data (task=%p %lu - %lld/%lld)", (const void *)task.get(),
              (unsigned long)data.size(), (long long)task->countOfBytesReceived(),
              (long long)task->countOfBytesExpectedToReceive());
    if (task->state() == TaskState::Canceling)
        return FALOG(kASLogDebug, "ignoring data from cancelled task (task=%p)", (const void *)task.get());
    auto delegate = delegateForTask(task);
    if (!delegate) {
        FALOG(kASLogError, "received data for task %@ (url=%@) with no delegate", task->taskDescription(),
              task->originalRequest().url());
        return task->cancel();
    }
    delegate->downloadDidReceiveData(data);
}

void ASAssetDownloadManager::URLSessionTaskIsWaitingForConnectionWithError(const std::shared_ptr<Session> &,
                                                                           const std::shared_ptr<Task> &task,
                                                                           const Error &reason) {
    FALOG(kASLogNotice, "download is waiting (task=%p)", (const void *)task.get());
    auto delegate = delegateForTask(task);
    if (!delegate)
        return FALOG(kASLogError, "task %@ (url=%@) with no delegate is waiting", task->taskDescription(),
                     task->originalRequest().url());
    delegate->downloadStalled(reason);
}

void ASAssetDownloadManager::URLSessionWillRetryBackgroundDataTaskWithError(const std::shared_ptr<Session> &,
                                                                            const std::shared_ptr<Task> &task,
                                                                            const Error &) {
    FALOG(kASLogNotice, "will retry download (task=%p)", (const void *)task.get());
}

void ASAssetDownloadManager::URLSessionTaskDidCompleteWithError(const std::shared_ptr<Session> &,
                                                                const std::shared_ptr<Task> &task,
                                                                const std::optional<Error> &error) {
    FALOG(kASLogNotice, "download completed (task=%p success=%d)", (const void *)task.get(), int(!error));
    bool callbackSuppressed = false, errorSuppressed = false;
    std::shared_ptr<ASURLSessionDownloadDelegate> delegate;
    _queue->sync([&] {
        if (error && error->domain() == ul::kURLErrorDomain && error->code() == ul::kURLErrorCancelled) {
            callbackSuppressed = _suppressCallbackOnTaskCancellation.count(task.get()) > 0;
            errorSuppressed = _suppressErrorOnTaskCancellation.count(task.get()) > 0;
        }
        if (callbackSuppressed) {
            FALOG(kASLogDebug, "suppressing delegate notification for internally cancelled task (task=%p)",
                  (const void *)task.get());
            return;
        }
        auto t = _identifierToTaskMap.find(task->taskDescription());
        auto d = _identifierToDelegateMap.find(task->taskDescription());
        if (t != _identifierToTaskMap.end() && t->second == task && d != _identifierToDelegateMap.end()) delegate = d->second;
    });
    if (!callbackSuppressed) {
        if (!delegate) {
            FALOG(kASLogWarning, "completed task %@ (url=%@) with no delegate", task->taskDescription(),
                  task->originalRequest().url());
        } else {
            if (errorSuppressed)
                FALOG(kASLogDebug, "suppressing error for internally cancelled task (task=%p)", (const void *)task.get());
            delegate->downloadDidCompleteWithError(errorSuppressed ? std::nullopt : error);
        }
    }
    _queue->sync([&] { _taskIsCompleteSwitchedSession(task, callbackSuppressed); });
}

void ASAssetDownloadManager::_taskIsCompleteSwitchedSession(const std::shared_ptr<Task> &task, bool switched) {
    _taskToSessionMap.erase(task.get());
    _suppressCallbackOnTaskCancellation.erase(task.get());
    _suppressErrorOnTaskCancellation.erase(task.get());
    if (switched) return;
    const std::string id = task->taskDescription();
    if (id.empty()) return FALOG(kASLogNotice, "nil identifier after download task completion");
    auto t = _identifierToTaskMap.find(id);
    if (t == _identifierToTaskMap.end() || t->second != task) return;
    _identifierToTaskMap.erase(t);
    _identifierToDelegateMap.erase(id);
}

void ASAssetDownloadManager::URLSessionDidBecomeInvalidWithError(const std::shared_ptr<Session> &,
                                                                 const std::optional<Error> &error) {
    FALOG(kASLogError, "session became invalid: %@", error ? *error : Error());
}

// The per-download delegate.

std::shared_ptr<ASURLSessionDownloadDelegate> ASURLSessionDownloadDelegate::initWithSessionManager(
    std::shared_ptr<ASAssetDownloadManager> manager) {
    std::shared_ptr<ASURLSessionDownloadDelegate> d(new ASURLSessionDownloadDelegate);
    d->_manager = manager ? std::move(manager) : ASAssetDownloadManager::defaultManager();
    d->_queue = platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.ASURLSessionDownloadDelegate");
    return d;
}

void ASURLSessionDownloadDelegate::_setDownload(const std::shared_ptr<ASDownload> &download) {
    _queue->sync([&] {
        if (!_download) _download = download;
        else if (_download != download) FALOG(kASLogError, "download changed");
    });
}

void ASURLSessionDownloadDelegate::startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &download,
                                                                   const Value &options, const std::string *state) {
    FALOG(kASLogNotice, "starting download");
    _setDownload(download);
    auto self = shared_from_this();
    if (!state) return _manager->startDownloadWithOptionsForDelegate(download, options, self);
    if (*state == "Downloading") {
        if (_manager->downloadInProgress(download)) return _manager->applyOptionsToDownload(options, download);
        // The transfer ended while this request was on its way: the completion
        // work it started reports to every observer, a second one would race it.
        if (download->downloadDidEnd()) return FALOG(kASLogNotice, "transfer already ended, completion under way");
        FALOG(kASLogNotice, "expected existing download but none found");
        return _manager->startDownloadWithOptionsForDelegate(download, options, self);
    }
}

void ASURLSessionDownloadDelegate::pauseDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                           std::function<void(int)> completion) {
    FALOG(kASLogNotice, "pausing download");
    auto self = shared_from_this();
    _queue->async([self, download, completion] {
        const int r = self->_manager->pauseDownload(download);
        if (r == 0 && self->_consumer) self->_consumer->suspend();
        completion(r);
    });
}

void ASURLSessionDownloadDelegate::resumeDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                            std::function<void(int)> completion) {
    FALOG(kASLogNotice, "resuming download");
    auto self = shared_from_this();
    _queue->async([self, download, completion] { completion(self->_manager->resumeDownload(download)); });
}

void ASURLSessionDownloadDelegate::cancelDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                            std::function<void(int)> completion) {
    FALOG(kASLogNotice, "canceling download");
    auto self = shared_from_this();
    _queue->async([self, download, completion] { completion(self->_manager->cancelDownload(download)); });
}

bool ASURLSessionDownloadDelegate::downloadIsInFlight(const std::shared_ptr<ASDownload> &download) {
    return _manager->downloadInProgress(download);
}

void ASURLSessionDownloadDelegate::updateOptionsForDownloadOptions(const std::shared_ptr<ASDownload> &download,
                                                                   const Value &options) {
    FALOG(kASLogNotice, "updating download options");
    _manager->applyOptionsToDownload(options, download);
}

bool ASURLSessionDownloadDelegate::isStalled() { return _stalled; }

ASDownloadConsumer *ASURLSessionDownloadDelegate::consumer() {
    ASDownloadConsumer *c = nullptr;
    _queue->sync([&] { c = _consumer.get(); });
    return c;
}

ASDownloadConsumer *ASURLSessionDownloadDelegate::_downloadConsumer() {
    if (_consumer) return _consumer.get();
    if (!_download) {
        FALOG(kASLogError, "attempt to get download consumer with no download set");
        return nullptr;
    }
    if (_download->useStreamingZip()) {
        const Value *hash = _download->fetchAsset()->properties().get("_Measurement");
        const int64_t size = _downloadSize();
        // Without a digest and size the archive lands as a file, and the
        // completion work finds it cannot be verified.
        if (hash && hash->asData() && hash->asData()->size() == 20 && size > 0 && size != INT64_MAX)
            _consumer = ASStreamingZipDownloadConsumer::initWithURLDownloadSizeExpectedHash(_download->archiveURL(),
                                                                                           size, *hash->asData());
        if (_consumer) {
            FALOG(kASLogDebug, "streaming zip download consumer %p", (const void *)_consumer.get());
            return _consumer.get();
        }
    }
    _consumer = ASFileDownloadConsumer::initWithURL(_download->archiveURL());
    FALOG(kASLogDebug, "file download consumer %p", (const void *)_consumer.get());
    return _consumer.get();
}

int64_t ASURLSessionDownloadDelegate::_downloadSize() {
    if (!_download) {
        FALOG(kASLogError, "_downloadSize called without download");
        return INT64_MAX;
    }
    const Value *v = _download->fetchAsset()->properties().get("_DownloadSize");
    if (!v || !v->isNumber() || v->realValue() < 0 || v->realValue() >= 9.2e18) return INT64_MAX;
    return v->asInt() ? *v->asInt() : int64_t(v->realValue());
}

int64_t ASURLSessionDownloadDelegate::downloadShouldStartAtOffset() {
    int64_t offset = 0;
    _queue->sync([&] {
        _stalled = false;
        if (auto *c = _downloadConsumer()) offset = c->bytesConsumed();
    });
    return offset;
}

int64_t ASURLSessionDownloadDelegate::totalBytesExpectedToDownload() {
    int64_t n = 0;
    _queue->sync([&] { n = _downloadSize(); });
    return n;
}

void ASURLSessionDownloadDelegate::downloadWillStartAtOffset(int64_t offset) {
    _queue->sync([&] {
        if (auto *c = _downloadConsumer()) c->resumeAtOffset(offset);
        _startTime = nowSeconds();
        _startOffset = offset;
        _lastSpaceCheck = -1;
    });
}

void ASURLSessionDownloadDelegate::downloadDidReceiveData(const Bytes &data) {
    std::optional<Error> failure;
    std::shared_ptr<ASDownload> download;
    _queue->sync([&] {
        download = _download;
        auto *c = _downloadConsumer();
        if (!download || !c) {
            failure = _FetchAssetCreateError(4, nullptr, "no consumer for the download's data");
            return;
        }
        // The space for the rest is asked at the start and then now and again,
        // not for every chunk: each answer is a round trip to the service.
        const int64_t consumed = c->bytesConsumed();
        if (_lastSpaceCheck < 0 || consumed - _lastSpaceCheck >= kSpaceCheckInterval) {
            _lastSpaceCheck = consumed;
            if (const int code = download->verifyDiskSpaceForBytesDownloaded(uint64_t(consumed))) {
                if (code != 1) {
                    FALOG(kASLogError, "insufficient space for download");
                    failure = Error(kFetchAssetErrorDomain, code);
                    return;
                }
            }
        }
        Error e;
        if (!c->consumeDataError(data, &e)) {
            FALOG(kASLogError, "error consuming data");
            failure = e;
            return;
        }
        const int64_t size = _downloadSize();
        const int64_t done = c->bytesConsumed();
        Value state = Value::dictionary();
        // Nothing transferred yet in this run gives no estimate.
        const int64_t moved = done - _startOffset;
        if (moved > 0 && size != INT64_MAX)
            state.set("EstimatedTimeRemaining",
                      double(size - done) * ((nowSeconds() - _startTime) / double(moved)));
        download->fireProgressWithOperationProgressCallbackState(
            "DownloadingAsset", size > 0 && size != INT64_MAX ? float(double(done) / double(size)) : 0.0f, &state);
    });
    if (failure && download) {
        // Reported here, once: the cancelled task's end finds no download.
        _queue->sync([&] { _download = nullptr; });
        _manager->cancelDownload(download);
        _downloadFailedWithError(download, *failure);
    }
}

void ASURLSessionDownloadDelegate::downloadStalled(const Error &error) {
    if (error.domain() == ul::kURLConditionsUnmetReasonDomain && error.code() == ul::kURLConditionsDiscretionary) return;
    _queue->sync([&] {
        _stalled = true;
        if (_consumer) _consumer->suspend();
        if (!_download) return;
        const int64_t size = _downloadSize();
        const int64_t done = _consumer ? _consumer->bytesConsumed() : 0;
        Value state(Value::Dictionary{{"StallReason", error.toValue()}});
        _download->fireProgressWithOperationProgressCallbackState(
            "DownloadStalled", size > 0 && size != INT64_MAX ? float(double(done) / double(size)) : 0.0f, &state);
    });
}

void ASURLSessionDownloadDelegate::downloadDidCompleteWithError(const std::optional<Error> &givenError) {
    std::shared_ptr<ASDownload> download;
    std::optional<Error> error = givenError;
    _queue->sync([&] {
        download = std::move(_download);
        _download = nullptr;
        if (_consumer) {
            _consumer->finish();
            // A streamed archive that did not end well is not installed.
            if (!error) error = _consumer->finishError();
        }
        _consumer.reset();
    });
    if (!download) return;
    if (!error) return download->downloadDidFinish();
    std::error_code ec;
    fs::remove_all(download->archiveURL().fileSystemPath(), ec);
    if (ec) FALOG(kASLogError, "unable to unlink archive: %d", ec.value());
    if (download->downloadDidEnd()) return;
    _downloadFailedWithError(download, *error);
}

void ASURLSessionDownloadDelegate::_downloadFailedWithError(const std::shared_ptr<ASDownload> &download,
                                                            const Error &error) {
    Error e = error;
    if (error.domain() != kFetchAssetErrorDomain) {
        int64_t code = 3;
        if (error.domain() == ul::kURLErrorDomain) code = error.code() == ul::kURLErrorCancelled ? 13 : 3;
        else FALOG(kASLogError, "unexpected error %@", error);
        e = Error(kFetchAssetErrorDomain, code, {{Error::kUnderlyingKey, error.toValue()}});
    }
    platform::dispatch::Queue::global()->async([download, e] { download->downloadDidFail(e); });
}

}  // namespace software
