// What becomes of a download once its transfer has ended: the archive is
// verified against the catalog's digest, unpacked into the asset's bundle
// (or, streamed, moved there) and installed; a failed transfer is queued
// for the queuing service's retry, put in the background, retried
// directly, or reported and cleaned up.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/devreg/power.h"
#include "platform/ipc/lifecycle.h"
#include "platform/notify/named.h"
#include "software/assets/asset_download.h"
#include "software/assets/asset_report.h"
#include "software/assets/daemon.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/request_handlers.h"
#include "software/assets/settings.h"

namespace software {

namespace fs = std::filesystem;

namespace {

constexpr const char *kPowerAssertionName = "FetchAssetProcessingPowerAssertion";

Error withUnderlying(int64_t code, const std::string &text, const std::optional<Error> &underlying) {
    return _FetchAssetCreateErrorWithText(kFetchAssetErrorDomain, code, underlying ? &*underlying : nullptr, text);
}

}  // namespace

// Completion.

void ASDownload::downloadDidFinish() {
    FALOG(kASLogNotice, "download finished, %@", _asset->description());
    _report->downloadDidFinish(true);
    logDownload(false);
    _downloadDidEnd = true;
    auto self = shared_from_this();
    platform::ipc::beginTransaction();
    platform::dispatch::Queue::global()->async([self] {
        self->completionWork();
        platform::ipc::endTransaction();
    });
}

int ASDownload::resumeAfterDownload() {
    if (_downloadDidEnd) return 0;
    if (const int code = _FetchAssetCleanupExtraction(_asset)) {
        FALOG(kASLogNotice, "Failed to clean up partially extracted asset: %d", code);
        return code;
    }
    downloadDidFinish();
    return 0;
}

int ASDownload::_hashingProgress(double fraction, double secondsLeft) {
    if (_cancelled) return 13;
    if (_paused) {
        FALOG(kASLogDebug, "Operation has been paused, blocking verification");
        waitForUnpause();
        if (_cancelled) return 13;
    }
    Value state(Value::Dictionary{{"EstimatedTimeRemaining", Value(secondsLeft)}});
    fireProgressWithOperationProgressCallbackState("VerifyingAsset", float(fraction), &state);
    return 0;
}

int ASDownload::_unarchivingProgress(float fraction, float secondsLeft) {
    if (_cancelled) {
        FALOG(kASLogDebug, "Operation has been cancelled, stopping unarchiving");
        return 13;
    }
    if (_paused) {
        FALOG(kASLogDebug, "Operation has been paused, blocking unarchiving");
        waitForUnpause();
        if (_cancelled) return 13;
    }
    Value state(Value::Dictionary{{"EstimatedTimeRemaining", Value(double(secondsLeft))}});
    fireProgressWithOperationProgressCallbackState("UnarchivingAsset", fraction, &state);
    return 0;
}

int ASDownload::verifyArchiveHash() {
    int result = 0;
    populateURLs();
    resetProgressWithOperation("VerifyingAsset");
    const Value &p = _asset->properties();
    const Value *measurement = p.get("_Measurement");
    const Value *algorithm = p.get("_MeasurementAlgorithm");
    const Value *size = p.get("_DownloadSize");
    if (!measurement || !measurement->asData()) {
        FALOG(kASLogError, "No expected hash in asset properties");
        result = 7;
    } else if (!algorithm || !algorithm->isString()) {
        FALOG(kASLogError, "No measurement algorithm in asset properties");
        result = 7;
    } else if (!size) {
        FALOG(kASLogNotice, "Could not get archive size");
        result = 7;
    } else if (!size->isNumber() || size->realValue() < 0 || size->realValue() >= 9.2e18) {
        FALOG(kASLogError, "Could not convert CFNumber %@ to SInt64", *size);
        result = 6;
    } else {
        _ASDisableCPUMonitoring();
        auto digest = _FetchAssetCopyFileDigest(_archiveURL.fileSystemPath(), *algorithm->asString(),
                                                uint64_t(size->realValue()),
                                                [this](double f, double s) { return _hashingProgress(f, s); });
        _ASEnableCPUMonitoring();
        if (!digest) {
            FALOG(kASLogWarning, "Could not hash asset archive");
            result = 23;
        } else if (*digest != *measurement->asData()) {
            FALOG(kASLogError, "Expected hash of asset archive does not match computed hash");
            result = 23;
        }
    }
    return _cancelled ? 13 : result;
}

void ASDownload::completionWork() {
    platform::devreg::IOPMAssertionID assertion = 0;
    bool asserted = false;
    std::optional<Error> failure;
    auto fail = [&](int64_t code, const std::string &text, const std::optional<Error> &underlying = std::nullopt) {
        failure = withUnderlying(code, text, underlying);
    };
    auto repositoryError = [&](const char *what) {
        return std::optional<Error>(_FetchAssetCreateError(25, nullptr, "%s", what));
    };
    do {
        if (const int code = populateURLs()) {
            fail(code, "Could not determine URLs for asset");
            break;
        }
        const std::string archive = _archiveURL.fileSystemPath();
        const std::string bundle = _assetURL.fileSystemPath();
        struct stat st {};
        bool unpackArchive = true;
        if (useStreamingZip() && !_notStreamable) {
            if (::lstat(archive.c_str(), &st) != 0) {
                fail(4, platform::format("File doesn't exist at archive path: %@", archive));
                break;
            }
            if (!S_ISDIR(st.st_mode)) {
                FALOG(kASLogNotice, "Failed to stream what we thought was streamable.  Trying to unarchive it now.");
                _notStreamable = true;
            } else {
                unpackArchive = false;
                std::error_code ec;
                fs::create_directories(bundle, ec);
                for (const auto &entry : fs::directory_iterator(archive, ec)) {
                    const fs::path to = fs::path(bundle) / entry.path().filename();
                    fs::rename(entry.path(), to, ec);
                    if (ec) {
                        fail(4, platform::format("failed to move streamed archive file at %@ to %@: %@",
                                                 entry.path().string(), to.string(), ec.message()),
                             Error(platform::kPOSIXErrorDomain, ec.value()));
                        break;
                    }
                }
                if (failure) break;
            }
        }
        if (unpackArchive) {
            const Value verifying("Verifying");
            if (_FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &verifying) != 0) {
                fail(25, "Could not set local state for verification");
                break;
            }
            if (boolDownloadOptionDefault("DownloadOptionPauseBeforeUnarchiving", false)) {
                _queue->sync([&] { _pause(nullptr); });
                waitForUnpause();
            }
            asserted = platform::devreg::IOPMAssertionCreateWithName(platform::devreg::kIOPMAssertionTypeNoIdleSleep,
                                                                      platform::devreg::kIOPMAssertionLevelOn,
                                                                      kPowerAssertionName, &assertion) == 0;
            if (!asserted) FALOG(kASLogNotice, "Failed to take power assertion for asset processing");
            _report->verificationDidStart();
            const int verified = verifyArchiveHash();
            if (verified == 13) {
                fail(13, "Operation cancelled");
                break;
            }
            if (verified != 0) {
                fail(verified, "Asset measurements do not match");
                break;
            }
            _report->verificationDidFinish();
            const Value unarchiving("Unarchiving");
            if (_FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &unarchiving) != 0) {
                fail(25, "Could not set local state for unarchiving");
                break;
            }
            const Value *compression = _asset->properties().get("_CompressionAlgorithm");
            if (!compression || !compression->isString())
                FALOG(kASLogNotice, "Could not determine compression algorithm; using default algorithm");
            _report->unarchivingDidStart();
            resetProgressWithOperation("UnarchivingAsset");
            const int expanded = _FetchAssetExpandArchive(
                _asset, _assetURL, _archiveURL, compression && compression->isString() ? compression->asString() : nullptr,
                [this](float f, float s) { return _unarchivingProgress(f, s); });
            if (expanded == 13 || _cancelled) {
                fail(13, "Operation cancelled");
                break;
            }
            if (expanded != 0) {
                fail(expanded, "Could not expand archive");
                break;
            }
            _report->unarchivingDidFinish();
        }
        // Installation.
        std::error_code ec;
        fs::remove_all(archive, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            fail(4, "Could not remove archive from the filesystem", Error(platform::kPOSIXErrorDomain, ec.value()));
            break;
        }
        Value obsolete;
        if (_FetchAssetCopyLocalValueForKey(_asset, "__ObsoletedAssets", &obsolete) != 0) {
            FALOG(kASLogNotice, "Failed to get list of obsolete assets");
            obsolete = Value();
        } else if (!obsolete.isNull() && !obsolete.isArray()) {
            FALOG(kASLogNotice, "Value for key '%@' is not an array: %@", "__ObsoletedAssets", obsolete);
            obsolete = Value();
        }
        const std::string reason = _isPreinstalled ? "Preinstall" : _isAutoUpdate ? "AutomaticUpdate" : "Downloaded";
        Value changes(Value::Dictionary{{"__DownloadState", Value("Downloaded")},
                                        {"__InstallDate", Value(Value::Date::now())},
                                        {"__ObsoletedAssets", Value()},
                                        {"__InstallationReason", Value(reason)}});
        Error e;
        auto repo = _assetRepository;
        if (!repo || !repo->setAttributesOnAssetOfAssetType(changes, _asset->properties(), _asset->assetType(), &e)) {
            failure = _FetchAssetCreateError(25, &e, "Failed to write download state and install date to repository");
            break;
        }
        if (!repo->setAttributeForKeyOnAssetType(nullptr, "__DownloadQueueToken", _asset->assetType(), &e))
            FALOG(kASLogWarning, "Unable to clear download queue token for asset type %@: %@", _asset->assetType(), e);
        if (const auto *list = obsolete.asArray())
            for (const auto &entry : *list) _ASDaemonSeams().markAssetObsolete(_asset->assetType(), entry);
        const std::string completed = "OperationCompleted";
        _queue->sync([&] {
            if (_progressHandler) _progressHandler(&completed, nullptr, true, -1.0f, nullptr);
        });
        if (!_isPreinstalled) platform::notify::post(_asset->assetType() + ".new-asset-installed");
        _queue->sync([&] { stopObservingDownload(); });
    } while (false);
    (void)repositoryError;
    if (failure) {
        if (failure->code() == 13) _queue->sync([&] { cancellationDidFinish(0); });
        downloadDidFail(*failure);
    }
    if (asserted && platform::devreg::IOPMAssertionRelease(assertion) != 0)
        FALOG(kASLogError, "Failed to release asset processing power assertion");
}

void ASDownload::_handleFileURLDownload() {
    FALOG(kASLogNotice, "performing rename for file URL");
    std::error_code ec;
    fs::rename(_remoteURL.fileSystemPath(), _archiveURL.fileSystemPath(), ec);
    if (!ec) return downloadDidFinish();
    FALOG(kASLogError, "rename failed: %@", ec.message());
    auto self = shared_from_this();
    const Error e = _FetchAssetCreateError(4, nullptr, "rename failed: %@", ec.message());
    platform::dispatch::Queue::global()->async([self, e] { self->downloadDidFail(e); });
}

void ASDownload::usePreinstalledAssetArchive(const URL &archive) {
    if (const int code = populateURLs()) return FALOG(kASLogError, "Could not determine asset download URLs: %d", code);
    std::error_code ec;
    fs::rename(archive.fileSystemPath(), _archiveURL.fileSystemPath(), ec);
    if (ec) return FALOG(kASLogError, "Could not move preinstalled archive into place: %@", ec.message());
    auto self = shared_from_this();
    auto done = [self](int code) {
        if (code == 0 || code == 14) return self->downloadDidFinish();
        FALOG(kASLogError, "Could not cancel download: %d. Allowing download to continue.", code);
    };
    if (_delegate) _delegate->cancelDownloadCompletion(self, done);
    else done(14);
}

// Failure, retry and the queuing service.

std::optional<platform::urlload::URLRequest> ASDownload::downloadRequestForURLUseQueuingService(const URL &url,
                                                                                               bool queuing,
                                                                                               Error *error) {
    if (_queuewellDidFail) {
        _didUseQueuewell = false;
        _lastQueuewellRequest.reset();
        return platform::urlload::URLRequest(url);
    }
    std::optional<std::string> service;
    if (queuing) {
        auto repo = _assetRepository;
        Error e;
        auto values = repo ? repo->attributesForKeysOnAssetOfAssetType({"__BaseURL", "__QueuingServiceURL"},
                                                                        _asset->properties(), _asset->assetType(), &e)
                           : std::nullopt;
        if (!values) {
            setError(error, _FetchAssetCreateError(8, nullptr, "Failed to query attributes %@ from asset repository",
                                                   "__BaseURL, __QueuingServiceURL"));
            return std::nullopt;
        }
        if (const Value *q = values->get("__QueuingServiceURL"); q && q->isString()) service = *q->asString();
        // The queuing service is asked over HTTPS, plain http only where the
        // daemon's settings allow it.
        if (service && !ASSettings::current().allowInsecureHTTP) {
            auto u = URL::fromString(*service);
            if (u && u->scheme() != "https") {
                setError(error, _FetchAssetCreateError(10, nullptr, "Queuing service URL '%@' must use https", *service));
                return std::nullopt;
            }
        }
    }
    std::optional<std::string> token;
    if (auto repo = _assetRepository) {
        Error ignored;
        if (auto t = repo->attributeForKeyOnAssetType("__DownloadQueueToken", _asset->assetType(), &ignored);
            t && t->isString())
            token = *t->asString();
    }
    std::string priority = downloadOption("DownloadOptionPriority").stringValue();
    // An urgent download stays urgent for its retries.
    if (_lastQueuewellRequest &&
        _lastQueuewellRequest->valueForHTTPHeaderField("X-Ovrin-PXDownloadQueue-Request-Type").value_or("") == "2")
        priority = "DownloadPriorityHigh";
    const Value version = downloadOption("AssetVersionString");
    const std::string versionText = version.stringValue();
    auto request = ASHTTPDownloadRequestForURL(url, _asset->assetType(), service ? &*service : nullptr,
                                               token ? &*token : nullptr, priority,
                                               version.isString() ? &versionText : nullptr, error);
    if (!request) return std::nullopt;
    if (service && request->url().absoluteString() == *service) _didUseQueuewell = true;
    _lastQueuewellRequest = request;
    return request;
}

int ASDownload::verifyDiskSpaceForBytesDownloaded(uint64_t downloaded) {
    const bool deferred = boolDownloadOptionDefault("DownloadOptionPauseBeforeUnarchiving", false);
    const bool streaming = boolDownloadOptionDefault("UseStreamingZip", true);
    uint64_t dNeed = 0, xNeed = 0;
    const int code = _FetchAssetVerifyDiskSpacePriv(_asset, &dNeed, deferred ? nullptr : &xNeed, downloaded,
                                                    kFetchAssetAllBytes, streaming);
    if (code == 21) _FetchAssetCreateError(21, nullptr, "Not enough space to download and install asset");
    return code;
}

void ASDownload::downloadDidFail(const Error &error) {
    FALOG(kASLogNotice, "download %@ failed: %@, %@", _remoteURL, error, _asset->description());
    _queue->sync([&] { _downloadDidFail(error); });
}

void ASDownload::_downloadDidFail(const Error &error) {
    const Value *retry = error.userInfo().count("RetryInterval") ? &error.userInfo().at("RetryInterval") : nullptr;
    const Value *token = error.userInfo().count("DownloadQueueToken") ? &error.userInfo().at("DownloadQueueToken") : nullptr;
    const Value *status = error.userInfo().count("HTTPStatus") ? &error.userInfo().at("HTTPStatus") : nullptr;
    bool queued = false, queuewellFailed = false;
    if (_didUseQueuewell && status && status->isNumber() && status->realValue() == 503) {
        queued = true;
        if (!(retry && retry->isNumber() && token && token->isString())) {
            FALOG(kASLogWarning, "Got no/malformed retry interval or queue token from server on queued download");
            queuewellFailed = true;
        }
    }
    const bool background = downloadOption("DownloadOptionPriority").stringValue() == "DownloadPriorityBackground";
    URL bundle;
    if (_FetchAssetCopyAssetBundleURL(_asset, &bundle) == 0 && _FetchAssetSupportDeleteDirectory(bundle) != 0)
        FALOG(kASLogError, "Could not destroy directory %@", bundle);
    if (!queued && !background) {
        Error e;
        if (_assetRepository && !_assetRepository->removeAssetOfAssetType(_asset->properties(), _asset->assetType(), &e))
            FALOG(kASLogNotice, "Could not purge asset: %d", int(e.code()));
    }
    if (!queued && background) {
        const Value state("Backgrounded");
        if (const int code = _FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &state))
            FALOG(kASLogNotice, "Could not put asset download in background: %d", code);
    }
    FALOG(kASLogNotice, "Finished cleaning up after download failure");
    if (queued && !queuewellFailed) {
        Value state(Value::Dictionary{{"EstimatedTimeRemaining", Value(-1)}});
        const std::string op = "DownloadQueued";
        if (_progressHandler) _progressHandler(&op, &state, true, -1.0f, nullptr);
        return _retryDownloadAfterIntervalWithQueueToken(retry->asInt() ? *retry->asInt() : int64_t(retry->realValue()),
                                                         *token->asString());
    }
    if (queued) return _retryDownloadWithoutQueuewell();
    _downloadDidEnd = true;
    _report->downloadDidFinish(false);
    logDownload(false);
    fireErrorWithError(error);
    stopObservingDownload();
}

void ASDownload::_retryDownloadAfterIntervalWithQueueToken(int64_t interval, const std::string &token) {
    // The server's interval is clamped to a second .. a day.
    const int64_t clamped = std::clamp<int64_t>(interval, 1, 86400);
    Error e;
    Value changes(Value::Dictionary{{"__DownloadRetryInterval", Value(clamped)},
                                    {"__LastDownloadAttempt", Value(Value::Date::now())},
                                    {"__DownloadState", Value("Queued")}});
    if (!_assetRepository || !_assetRepository->setAttributesOnAssetOfAssetType(changes, _asset->properties(),
                                                                               _asset->assetType(), &e)) {
        FALOG(kASLogNotice, "Could not write queued asset state into repository: %@", e);
        _didUseQueuewell = false;
        return _downloadDidFail(e);
    }
    const Value t(token);
    if (!_assetRepository->setAttributeForKeyOnAssetType(&t, "__DownloadQueueToken", _asset->assetType(), &e)) {
        FALOG(kASLogNotice, "Could not write queue token into asset repository: %@", e);
        _didUseQueuewell = false;
        return _downloadDidFail(e);
    }
    _ASScheduleQueuedAssetDownload(clamped, downloadOption("DownloadOptionPriority").stringValue());
}

void ASDownload::_retryDownloadWithoutQueuewell() {
    Error e;
    Value changes(Value::Dictionary{{"__DownloadRetryInterval", Value()},
                                    {"__LastDownloadAttempt", Value()},
                                    {"__DownloadState", Value()}});
    if (!_assetRepository || !_assetRepository->setAttributesOnAssetOfAssetType(changes, _asset->properties(),
                                                                               _asset->assetType(), &e)) {
        FALOG(kASLogNotice, "Could not write asset state into repository: %@", e);
        _didUseQueuewell = false;
        return _downloadDidFail(e);
    }
    if (!_assetRepository->setAttributeForKeyOnAssetType(nullptr, "__DownloadQueueToken", _asset->assetType(), &e)) {
        FALOG(kASLogNotice, "Could not clear download queue token: %@", e);
        _didUseQueuewell = false;
        return _downloadDidFail(e);
    }
    _queuewellDidFail = true;
    _startDownload(nullptr);
}

}  // namespace software
