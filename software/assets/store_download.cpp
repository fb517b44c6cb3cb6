#include "software/assets/store_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>

#include "platform/crypto/digest.h"
#include "platform/dispatch/clock.h"
#include "platform/keystore/file_protection.h"
#include "platform/urlload/errors.h"
#include "platform/value/plist.h"
#include "software/assets/as_support.h"
#include "software/assets/asset_repository.h"
#include "software/assets/settings.h"

namespace software {

namespace sd = platform::storedownload;
namespace ul = platform::urlload;

namespace {

Value timeLeft(const sd::SSDownload &d) {
    return Value(Value::Dictionary{{"EstimatedTimeRemaining", Value(d.estimatedTimeRemaining)}});
}

// Delivered as the back end's completions are: later, on a global queue.
void complete(const std::function<void(int)> &completion, int code) {
    if (!completion) return;
    platform::dispatch::Queue::global()->async([completion, code] { completion(code); });
}

}  // namespace

std::shared_ptr<ASStoreServicesDownloadDelegate> ASStoreServicesDownloadDelegate::init(
    std::shared_ptr<SSDownloadManager> manager) {
    std::shared_ptr<ASStoreServicesDownloadDelegate> d(new ASStoreServicesDownloadDelegate);
    d->_manager = manager ? std::move(manager) : sharedDownloadManager();
    d->_observationQueue =
        platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.ASStoreServicesDownloadDelegate");
    return d;
}

sd::SSDownloadManagerOptions ASStoreServicesDownloadDelegate::downloadManagerOptions() {
    sd::SSDownloadManagerOptions o;
    o.downloadKinds = {kASStoreDownloadKind};
    o.persistenceIdentifier = kASStoreDownloadKind;
    o.shouldFilterExternalOriginatedDownloads = false;
    o.prefetchedDownloadProperties = {"phase"};
    o.prefetchedDownloadExternalProperties = {"bytesDownloaded", "estimatedTimeRemaining", "percentComplete"};
    o.replyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::dispatch::waitOfSeconds(ASSettings::current().platformWaitSeconds));
    return o;
}

std::shared_ptr<sd::SSDownloadManager> ASStoreServicesDownloadDelegate::sharedDownloadManager() {
    static const std::shared_ptr<SSDownloadManager> manager =
        SSDownloadManager::createWithManagerOptions(downloadManagerOptions());
    return manager;
}

void ASStoreServicesDownloadDelegate::setDownload(const std::shared_ptr<ASDownload> &download) {
    std::lock_guard<std::mutex> g(_downloadLock);
    _recordedDownload = download;
}

std::shared_ptr<ASDownload> ASStoreServicesDownloadDelegate::download() const {
    std::lock_guard<std::mutex> g(_downloadLock);
    return _download ? _download : _recordedDownload.lock();
}

Value ASStoreServicesDownloadDelegate::options() const {
    std::lock_guard<std::recursive_mutex> g(_lock);
    return _downloadOptions;
}

int64_t ASStoreServicesDownloadDelegate::downloadPersistentIdentifier() const {
    std::lock_guard<std::recursive_mutex> g(_lock);
    return _downloadPersistentIdentifier;
}

// Observing.

void ASStoreServicesDownloadDelegate::beginObservingDownloadManager() {
    auto self = shared_from_this();
    _observationQueue->sync([&] {
        if (_isObserving) return;
        {
            std::lock_guard<std::mutex> g(_downloadLock);
            _download = _recordedDownload.lock();
        }
        _manager->addObserver(self);
        _isObserving = true;
    });
}

void ASStoreServicesDownloadDelegate::stopObservingDownloadManager() {
    std::shared_ptr<ASDownload> letGo;
    _observationQueue->sync([&] {
        if (!_isObserving) return;
        _manager->removeObserver(this);
        _isObserving = false;
        std::lock_guard<std::mutex> g(_downloadLock);
        letGo = std::move(_download);
        _download = nullptr;
    });
    // The download may end with the last reference: outside the queue.
    letGo.reset();
}

// The persistent identifier.

bool ASStoreServicesDownloadDelegate::writeDownloadPersistentIdentifierIntoAssetRepository(
    int64_t identifier, const std::shared_ptr<ASAssetRepository> &repository, Error *error) {
    auto d = download();
    auto asset = d ? d->fetchAsset() : nullptr;
    if (!asset || !repository) {
        setError(error, _FetchAssetCreateError(10, nullptr, "No asset exists"));
        return false;
    }
    const Value number(identifier);
    return repository->setAttributeForKeyOnAssetOfAssetType(identifier == -1 ? nullptr : &number,
                                                            kASDownloadPersistentIdentifierKey, asset->properties(),
                                                            asset->assetType(), error);
}

int64_t ASStoreServicesDownloadDelegate::readDownloadPersistentIdentifierFromRepository(
    const std::shared_ptr<ASAssetRepository> &repository, Error *error) {
    auto d = download();
    auto asset = d ? d->fetchAsset() : nullptr;
    if (!asset || !repository) {
        setError(error, _FetchAssetCreateError(10, nullptr, "No asset exists"));
        return -1;
    }
    auto v = repository->attributeForKeyOnAssetOfAssetType(kASDownloadPersistentIdentifierKey, asset->properties(),
                                                            asset->assetType(), error);
    if (!v || v->isNull()) return -1;
    if (!v->asInt()) {
        setError(error, _FetchAssetCreateError(8, nullptr, "Unexpected value '%@' for key %@", *v,
                                               kASDownloadPersistentIdentifierKey));
        return -1;
    }
    return *v->asInt();
}

int64_t ASStoreServicesDownloadDelegate::downloadPersistentIdentifierFoundOnDownload(
    std::optional<SSDownload> *found) {
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        if (_downloadPersistentIdentifier != -1) return _downloadPersistentIdentifier;
    }
    auto d = download();
    if (!d) return -1;
    Error error;
    const int64_t stored = readDownloadPersistentIdentifierFromRepository(d->assetRepository(), &error);
    if (stored != -1) {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadPersistentIdentifier = stored;
        return stored;
    }
    FALOG(kASLogNotice, "No download persistent identifier in repository: %@", error);
    const std::string remote = d->remoteURL().absoluteString();
    const std::string archive = d->archiveURL().absoluteString();
    for (const auto &candidate : _manager->downloads()) {
        for (const auto &a : candidate.assets) {
            if (a.request.url().absoluteString() != remote || a.destinationURL != archive) continue;
            {
                std::lock_guard<std::recursive_mutex> g(_lock);
                _downloadPersistentIdentifier = candidate.persistentIdentifier;
            }
            if (found) *found = candidate;
            Error e;
            if (!writeDownloadPersistentIdentifierIntoAssetRepository(candidate.persistentIdentifier,
                                                                      d->assetRepository(), &e))
                FALOG(kASLogWarning, "Could not write persistent identifier %lld to repository: %@",
                      (long long)candidate.persistentIdentifier, e);
            return candidate.persistentIdentifier;
        }
    }
    return -1;
}

std::optional<sd::SSDownload> ASStoreServicesDownloadDelegate::findDownloadInManager() {
    std::optional<SSDownload> found;
    const int64_t pid = downloadPersistentIdentifierFoundOnDownload(&found);
    if (found) return found;
    if (pid == -1) return std::nullopt;
    // The manager's word now, not what an earlier search saw.
    return _manager->downloadWithPersistentIdentifier(pid);
}

// Building and inserting.

bool ASStoreServicesDownloadDelegate::_addDownloadURLWithSizeUseStreamingZipToDownloadIsLocalCacheServer(
    const URL *url, std::optional<int64_t> size, bool useStreamingZip, SSDownload &ssDownload,
    bool isLocalCacheServer, Error *error) {
    if (!url || !url->isValid()) {
        setError(error, _FetchAssetCreateError(10, nullptr, "No URL provided"));
        return false;
    }
    auto d = download();
    if (!d) {
        setError(error, _FetchAssetCreateError(10, nullptr, "No asset exists"));
        return false;
    }
    auto request = d->downloadRequestForURLUseQueuingService(*url, !isLocalCacheServer, error);
    if (!request) return false;
    sd::SSDownloadAsset a;
    a.request = std::move(*request);
    a.destinationURL = d->archiveURL().absoluteString();
    a.isLocalCacheServer = isLocalCacheServer;
    const Value attributes = d->assetAttributes();
    const Value *measurement = attributes.get("_Measurement");
    if (useStreamingZip && size && measurement && measurement->asData()) {
        a.zipStreamable = true;
        a.numberOfBytesToHash = *size;
        a.hashType = sd::kSSHashTypeSHA1;
        Error e;
        auto hashes = platform::plist::serialize(
            Value(Value::Array{Value(platform::crypto::hex(*measurement->asData()))}), platform::plist::Format::Binary,
            &e);
        if (!hashes) {
            FALOG(kASLogError, "Unable to convert hashes to data: %@", e);
            setError(error, _FetchAssetCreateError(6, &e, "Unable to convert hashes to data"));
            return false;
        }
        a.hashes = std::move(*hashes);
    }
    a.totalBytes = size;
    a.discretionary = options().get("DownloadOptionPriority") &&
                      options().get("DownloadOptionPriority")->stringValue() == "DownloadPriorityBackground";
    ssDownload.assets.push_back(std::move(a));
    return true;
}

void ASStoreServicesDownloadDelegate::applyDownloadOptionsToDownloadMoveToFront(const Value &options,
                                                                               SSDownload &download,
                                                                               bool *moveToFront) {
    auto flag = [&](const char *key, bool def) {
        const Value *v = options.get(key);
        if (v && v->isBool()) return v->boolValue();
        if (v && v->isNumber()) return v->realValue() != 0;
        return def;
    };
    sd::SSDownloadPolicyRule rule;
    rule.downloadSizeLimit.reset();
    rule.networkTypes.clear();
    if (flag("DownloadOptionAllowWiFi", true)) rule.networkTypes.insert(sd::kSSNetworkTypeWiFi);
    if (flag("DownloadOptionAllow2G", false)) rule.networkTypes.insert(sd::kSSNetworkType2G);
    if (flag("DownloadOptionAllow3G", false)) rule.networkTypes.insert(sd::kSSNetworkType3G);
    if (flag("DownloadOptionAllow4G", false)) rule.networkTypes.insert(sd::kSSNetworkType4G);
    if (!flag("DownloadOptionAllowBatteryPower", false)) rule.powerStates = sd::kSSPowerStateExternal;
    rule.registrationStates = flag("DownloadOptionAllowRoaming", false)
                                  ? sd::kSSRegistrationStateHome | sd::kSSRegistrationStateRoaming
                                  : sd::kSSRegistrationStateHome;
    download.policyRule = rule;
    if (moveToFront) *moveToFront = false;
    if (const Value *priority = options.get("DownloadOptionPriority")) {
        if (priority->stringValue() == "DownloadPriorityHigh") {
            download.priority = 1;
            if (moveToFront) *moveToFront = true;
        } else {
            download.priority = -1;
        }
        const bool background = priority->stringValue() == "DownloadPriorityBackground";
        for (auto &a : download.assets) a.discretionary = background;
    }
}

std::optional<sd::SSDownload> ASStoreServicesDownloadDelegate::buildSSDownloadWithOptions(const Value &options,
                                                                                         bool *moveToFront,
                                                                                         Error *error) {
    auto d = download();
    if (!d) {
        setError(error, _FetchAssetCreateError(10, nullptr, "No asset exists"));
        return std::nullopt;
    }
    SSDownload s;
    s.kind = kASStoreDownloadKind;
    s.suppressErrorDialogs = true;
    std::optional<int64_t> size;
    const Value attributes = d->assetAttributes();
    if (const Value *v = attributes.get("_DownloadSize"); v && v->asInt() && *v->asInt() >= 0) size = *v->asInt();
    const bool streaming = d->useStreamingZip();
    if (const auto &cache = d->localCacheServerURL()) {
        Error e;
        if (!_addDownloadURLWithSizeUseStreamingZipToDownloadIsLocalCacheServer(&*cache, size, streaming, s, true, &e))
            FALOG(kASLogNotice, "Failed to add download asset for local cache server to download");
    }
    const URL remote = d->remoteURL();
    if (!_addDownloadURLWithSizeUseStreamingZipToDownloadIsLocalCacheServer(&remote, size, streaming, s, false,
                                                                           error)) {
        FALOG(kASLogNotice, "Failed to add download asset to download");
        return std::nullopt;
    }
    applyDownloadOptionsToDownloadMoveToFront(options, s, moveToFront);
    return s;
}

bool ASStoreServicesDownloadDelegate::insertDownloadWithOptions(const Value &options, Error *error) {
    bool moveToFront = false;
    auto built = buildSSDownloadWithOptions(options, &moveToFront, error);
    if (!built) return false;
    auto d = download();
    const int64_t pid = built->persistentIdentifier;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadPersistentIdentifier = pid;
    }
    Error writeError;
    if (!writeDownloadPersistentIdentifierIntoAssetRepository(pid, d ? d->assetRepository() : nullptr, &writeError)) {
        FALOG(kASLogWarning, "Failed to write persistent identifier %lld into repository", (long long)pid);
        setError(error, writeError);
        return false;
    }
    beginObservingDownloadManager();

    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<Error> error;
    };
    auto wait = std::make_shared<Wait>();
    auto completion = [wait](const std::optional<Error> &e) {
        std::lock_guard<std::mutex> g(wait->m);
        wait->error = e;
        wait->done = true;
        wait->cv.notify_all();
    };
    std::optional<int64_t> first;
    if (moveToFront) {
        auto queue = _manager->downloads();
        if (!queue.empty() && queue.front().persistentIdentifier != pid) first = queue.front().persistentIdentifier;
    }
    if (first) {
        FALOG(kASLogNotice, "Inserting download pid %lld at front of queue", (long long)pid);
        _manager->insertDownloadsBeforeDownloadCompletion({*built}, *first, completion);
    } else {
        _manager->addDownloadsCompletion({*built}, completion);
    }
    // Bounded: a service that never answers must not hold the download's
    // queue for good.
    const auto bound = platform::dispatch::waitOfSeconds(ASSettings::current().platformWaitSeconds);
    std::optional<Error> failure;
    {
        std::unique_lock<std::mutex> lock(wait->m);
        if (!wait->cv.wait_for(lock, bound, [&] { return wait->done; }))
            failure = _FetchAssetCreateError(3, nullptr, "The download manager did not answer");
        else if (wait->error) {
            FALOG(kASLogError, "Failed to add download to download manager: %@", *wait->error);
            failure = errorForDownloadError(wait->error);
        }
    }
    if (failure) {
        setError(error, *failure);
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(_lock);
    _downloadDidEnd = false;
    return true;
}

void ASStoreServicesDownloadDelegate::failStartAsync(const Error &error) {
    auto d = download();
    FALOG(kASLogWarning, "Failed to insert download: %@", error);
    stopObservingDownloadManager();
    if (!d) return;
    platform::dispatch::Queue::global()->async([d, error] { d->downloadDidFail(error); });
}

// Starting.

void ASStoreServicesDownloadDelegate::startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &download,
                                                                      const Value &options,
                                                                      const std::string *state) {
    setDownload(download);
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadOptions = options;
    }
    auto insert = [&] {
        Error error;
        if (!insertDownloadWithOptions(options, &error)) return failStartAsync(error);
        FALOG(kASLogNotice, "Inserted store download for %@", download->fetchAsset()->description());
    };
    if (!state) return insert();
    if (*state != "Downloading") return;

    std::optional<SSDownload> found = findDownloadInManager();
    bool transferNeeded = true;
    struct stat st {};
    if (::lstat(download->archiveURL().fileSystemPath().c_str(), &st) == 0) {
        if (found && found->phase == sd::kSSDownloadPhaseFinished) {
            _manager->finishDownloads({found->persistentIdentifier});
            Error e;
            if (!writeDownloadPersistentIdentifierIntoAssetRepository(-1, download->assetRepository(), &e))
                FALOG(kASLogWarning, "Could not clear persistent download identifier in repository: %@", e);
            std::lock_guard<std::recursive_mutex> g(_lock);
            _downloadPersistentIdentifier = -1;
        } else if (found) {
            FALOG(kASLogWarning,
                  "Asset archive is installed in repository but download phase is %@? Attempting to clean up.",
                  found->phase);
            cancelAndFinishDownloadCompletion(*found, nullptr);
        }
        if (const int code = download->resumeAfterDownload()) FALOG(kASLogNotice, "Could not process downloaded asset: %d", code);
        else transferNeeded = false;
    }
    if (!transferNeeded) return;
    bool observing = false;
    _observationQueue->sync([&] { observing = _isObserving; });
    if (found && sd::SSDownloadPhaseIsFinal(found->phase) && observing) return;
    if (found) {
        beginObservingDownloadManager();
        {
            std::lock_guard<std::recursive_mutex> g(_lock);
            _downloadDidEnd = false;
        }
        updateOptionsForDownloadOptions(download, options);
        downloadManagerDownloadStatesDidChange(*_manager, {*found});
        return;
    }
    insert();
}

// Phases.

void ASStoreServicesDownloadDelegate::downloadManagerDownloadStatesDidChange(SSDownloadManager &manager,
                                                                            const std::vector<SSDownload> &downloads) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!download() || _downloadDidEnd) return;
    const int64_t pid = _downloadPersistentIdentifier;
    FALOG(kASLogDebug, "Downloads %@ changed in manager %p, observed download pid is %lld", int64_t(downloads.size()),
          (const void *)&manager, (long long)pid);
    for (const auto &d : downloads)
        if (d.persistentIdentifier == pid) return reportProgressOnDownload(d);
}

void ASStoreServicesDownloadDelegate::reportProgressOnDownload(const SSDownload &s) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    FALOG(kASLogDebug, "Phase %@ percent %f timeleft %f persistentID %lld", s.phase, s.percentComplete,
          s.estimatedTimeRemaining, (long long)s.persistentIdentifier);
    auto d = download();
    if (!d) return;
    if (s.phase.empty()) return FALOG(kASLogError, "downloadPhaseIdentifier is nil? %@", s.description());
    if (const int code = d->verifyDiskSpaceForBytesDownloaded(uint64_t(std::max<int64_t>(0, s.bytesDownloaded)));
        code != 0 && code != 1)
        return stopProgressAndFailDownloadWithError(
            s, _FetchAssetCreateError(code, nullptr, "Not enough space to download and install asset"));
    const float percent = std::isfinite(s.percentComplete) ? float(std::clamp(s.percentComplete, 0.0, 1.0)) : 0.0f;
    if (s.phase == sd::kSSDownloadPhaseWaiting) {
        if (s.failureError) FALOG(kASLogErrorObject, "Failure error while waiting: %@", *s.failureError);
        if (!d->boolDownloadOptionDefault("DownloadOptionResumeDownloadIfPossible", true)) {
            if (s.failureError) stopProgressAndFailDownloadWithError(s, *s.failureError);
            return;
        }
        const Value state = timeLeft(s);
        if (downloadIsStalled(s)) d->fireProgressWithOperationProgressCallbackState("DownloadStalled", percent, &state);
        else d->fireProgressWithOperationProgressCallbackState("WaitingToDownload", -1.0f, &state);
    } else if (s.phase == sd::kSSDownloadPhasePreflight) {
        const Value state = timeLeft(s);
        d->fireProgressWithOperationProgressCallbackState("WaitingToDownload", -1.0f, &state);
    } else if (s.phase == sd::kSSDownloadPhaseDownloading || s.phase == sd::kSSDownloadPhaseInstalling ||
               s.phase == sd::kSSDownloadPhaseProcessing) {
        if (percent < 0.01f) return;
        const Value state = timeLeft(s);
        d->fireProgressWithOperationProgressCallbackState("DownloadingAsset", percent, &state);
    } else if (s.phase == sd::kSSDownloadPhasePaused) {
        Value state = timeLeft(s);
        state.set("PausedOperation", Value("DownloadingAsset"));
        d->fireProgressWithOperationProgressCallbackState("DownloadPaused", percent, &state);
    } else if (s.phase == sd::kSSDownloadPhaseFailed) {
        if (s.failureError) FALOG(kASLogWarning, "Download %@ failed with error %@", s.description(), *s.failureError);
        else FALOG(kASLogError, "Download %@ failed with error %@", s.description(), Error());
        stopProgressAndFailDownloadWithError(s, s.failureError.value_or(Error()));
    } else if (s.phase == sd::kSSDownloadPhaseCanceled) {
        stopProgressAndFailDownloadWithError(s, Error(kFetchAssetErrorDomain, 13));
    } else if (s.phase == sd::kSSDownloadPhaseFinished) {
        auto held = d;
        stopObservingDownloadManager();
        _manager->finishDownloads({s.persistentIdentifier});
        Error e;
        if (!writeDownloadPersistentIdentifierIntoAssetRepository(-1, held->assetRepository(), &e))
            FALOG(kASLogWarning, "Could not clear persistent download identifier in repository: %@", e);
        _downloadDidEnd = true;
        _downloadPersistentIdentifier = -1;
        held->downloadDidFinish();
    } else {
        FALOG(kASLogWarning, "Unknown download phase: %@", s.phase);
    }
}

void ASStoreServicesDownloadDelegate::stopProgressAndFailDownloadWithError(const SSDownload &s, const Error &error) {
    auto d = download();
    Error e;
    if (!writeDownloadPersistentIdentifierIntoAssetRepository(-1, d ? d->assetRepository() : nullptr, &e))
        FALOG(kASLogWarning, "Could not clear download persistent identifier in asset repo: %@", e);
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadDidEnd = true;
        _downloadPersistentIdentifier = -1;
    }
    stopObservingDownloadManager();
    if (!d) return;
    const Error mapped = errorForDownloadError(error.domain().empty() ? std::nullopt : std::optional<Error>(error));
    if (mapped.code() == 11) {
        platform::dispatch::Queue::global()->async([d, mapped] { d->downloadDidFail(mapped); });
        return;
    }
    // Whether or not the store let go of it, the download ends here.
    cancelAndFinishDownloadCompletion(s, [d, mapped](int) { d->downloadDidFail(mapped); });
}

Error ASStoreServicesDownloadDelegate::errorForDownloadError(const std::optional<Error> &error) {
    if (!error) return Error(kFetchAssetErrorDomain, -1);
    if (error->domain() == kFetchAssetErrorDomain) return *error;
    Value::Dictionary info{{Error::kUnderlyingKey, error->toValue()}};
    if (error->domain() == sd::kSSErrorDomain) {
        int64_t code = 3;
        switch (error->code()) {
        case sd::kSSErrorServerBusy: code = 20; break;
        case sd::kSSErrorOutOfSpace: code = 21; break;
        case sd::kSSErrorHTTPStatus: code = 27; break;
        case sd::kSSErrorNoSuchDownload: code = 26; break;
        default: code = 3; break;
        }
        const auto &in = error->userInfo();
        if (auto it = in.find(sd::kSSErrorDownloadQueueTokenKey); it != in.end()) info.emplace(it->first, it->second);
        if (auto it = in.find(sd::kSSErrorRetryIntervalKey); it != in.end()) {
            const Value &v = it->second;
            int64_t seconds = 0;
            if (v.asInt()) seconds = *v.asInt();
            else if (v.isNumber() && std::isfinite(v.realValue()) && std::fabs(v.realValue()) < 9.2e18)
                seconds = int64_t(v.realValue());
            if (seconds != 0) info.emplace(sd::kSSErrorRetryIntervalKey, Value(seconds));
        }
        if (auto it = in.find(sd::kSSErrorHTTPStatusKey); it != in.end()) info.emplace(it->first, it->second);
        return Error(kFetchAssetErrorDomain, code, std::move(info));
    }
    if (error->domain() == ul::kURLErrorDomain) return Error(kFetchAssetErrorDomain, 3, std::move(info));
    return Error(kFetchAssetErrorDomain, -1, std::move(info));
}

// Cancelling.

void ASStoreServicesDownloadDelegate::cancelAndFinishDownloadCompletion(const SSDownload &s,
                                                                       std::function<void(int)> completion) {
    cancelAndFinishDownloadCompletionAttempts(s, std::move(completion), 0);
}

void ASStoreServicesDownloadDelegate::cancelAndFinishDownloadCompletionAttempts(const SSDownload &s,
                                                                               std::function<void(int)> completion,
                                                                               int attempts) {
    auto self = shared_from_this();
    const int64_t pid = s.persistentIdentifier;
    _manager->cancelDownloadsCompletion({pid}, [self, s, pid, completion, attempts](const std::optional<Error> &e) {
        std::optional<Error> failure = e;
        if (failure) {
            // One that has ended needs no cancel: it only leaves the queue.
            Error asked;
            auto now = self->_manager->downloadWithPersistentIdentifier(pid, &asked);
            if (asked.domain().empty() && (!now || sd::SSDownloadPhaseIsFinal(now->phase))) failure.reset();
        }
        if (!failure) {
            FALOG(kASLogNotice, "Download cancel success");
            self->_manager->finishDownloads({pid});
            if (completion) completion(0);
            return;
        }
        if (attempts == 0) {
            FALOG(kASLogWarning, "Failed to cancel downloads (%@). Trying again once.", *failure);
            return self->cancelAndFinishDownloadCompletionAttempts(s, completion, 1);
        }
        FALOG(kASLogError, "Failed to cancel download %d times with error %@", attempts + 1, *failure);
        // Taken off the queue all the same, and reported.
        self->_manager->finishDownloads({pid});
        if (completion) completion(19);
    });
}

void ASStoreServicesDownloadDelegate::pauseDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                              std::function<void(int)> completion) {
    setDownload(download);
    auto found = findDownloadInManager();
    if (!found || sd::SSDownloadPhaseIsFinal(found->phase) || found->phase == sd::kSSDownloadPhasePaused)
        return complete(completion, 14);
    _manager->pauseDownloadsCompletion({found->persistentIdentifier}, [completion](const std::optional<Error> &e) {
        complete(completion, e ? int(errorForDownloadError(e).code()) : 0);
    });
}

void ASStoreServicesDownloadDelegate::resumeDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                               std::function<void(int)> completion) {
    setDownload(download);
    auto found = findDownloadInManager();
    if (!found || found->phase != sd::kSSDownloadPhasePaused) return complete(completion, 14);
    beginObservingDownloadManager();
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadDidEnd = false;
    }
    _manager->resumeDownloadsCompletion({found->persistentIdentifier}, [completion](const std::optional<Error> &e) {
        complete(completion, e ? int(errorForDownloadError(e).code()) : 0);
    });
}

void ASStoreServicesDownloadDelegate::cancelDownloadCompletion(const std::shared_ptr<ASDownload> &download,
                                                               std::function<void(int)> completion) {
    setDownload(download);
    auto found = findDownloadInManager();
    if (download->isCancelled()) {
        // Answered now; the store is still asked to let go, and its answer
        // reaches nobody, so the download hears of its cancel once.
        complete(completion, 0);
        if (found && !sd::SSDownloadPhaseIsFinal(found->phase))
            _manager->cancelDownloadsCompletion({found->persistentIdentifier}, nullptr);
        return;
    }
    if (!found) return complete(completion, 14);
    if (!sd::SSDownloadPhaseIsFinal(found->phase)) {
        _manager->cancelDownloadsCompletion({found->persistentIdentifier},
                                            [completion](const std::optional<Error> &e) {
                                                if (e) {
                                                    FALOG(kASLogWarning, "Failed to cancel download: %@", *e);
                                                    return complete(completion, int(errorForDownloadError(e).code()));
                                                }
                                                FALOG(kASLogDebug, "Download cancel success");
                                                complete(completion, 0);
                                            });
        return;
    }
    FALOG(kASLogNotice,
          "Cannot cancel download %lld (download may already be finished). Download phase is %@.",
          (long long)found->persistentIdentifier, found->phase);
    complete(completion, found->phase == sd::kSSDownloadPhaseCanceled || found->phase == sd::kSSDownloadPhaseFinished
                             ? 0
                             : 19);
}

bool ASStoreServicesDownloadDelegate::downloadIsInFlight(const std::shared_ptr<ASDownload> &download) {
    setDownload(download);
    auto found = findDownloadInManager();
    return found && !sd::SSDownloadPhaseIsFinal(found->phase);
}

void ASStoreServicesDownloadDelegate::updateOptionsForDownloadOptions(const std::shared_ptr<ASDownload> &download,
                                                                      const Value &options) {
    setDownload(download);
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _downloadOptions = options;
    }
    if (options.isNull()) return;
    auto found = findDownloadInManager();
    if (!found || sd::SSDownloadPhaseIsFinal(found->phase)) return;
    bool moveToFront = false;
    applyDownloadOptionsToDownloadMoveToFront(options, *found, &moveToFront);
    _manager->replaceDownloadPropertiesCompletion(*found, [](const std::optional<Error> &e) {
        if (e) FALOG(kASLogWarning, "Could not apply options to the download: %@", *e);
    });
    if (moveToFront) moveDownloadToFrontOfQueue(*found);
}

void ASStoreServicesDownloadDelegate::moveDownloadToFrontOfQueue(const SSDownload &s) {
    auto queue = _manager->downloads();
    bool present = false;
    for (const auto &d : queue) present = present || d.persistentIdentifier == s.persistentIdentifier;
    if (!present) return FALOG(kASLogError, "No matching download found in download manager");
    if (queue.size() < 2 || queue.front().persistentIdentifier == s.persistentIdentifier) return;
    FALOG(kASLogNotice, "Moving asset download with pid %lld to front of queue", (long long)s.persistentIdentifier);
    _manager->moveDownloadsBeforeDownloadCompletion(
        {s.persistentIdentifier}, queue.front().persistentIdentifier, [](const std::optional<Error> &e) {
            if (e) FALOG(kASLogWarning, "Could not move download to the front of the queue: %@", *e);
        });
}

bool ASStoreServicesDownloadDelegate::downloadIsStalled(const SSDownload &s) {
    return s.phase == sd::kSSDownloadPhaseWaiting && s.currentSizeLimit < 0;
}

bool ASStoreServicesDownloadDelegate::isStalled() {
    if (!platform::keystore::currentProtectionState().unlockedSinceBoot) return true;
    auto found = findDownloadInManager();
    return found && downloadIsStalled(*found);
}

}  // namespace software
