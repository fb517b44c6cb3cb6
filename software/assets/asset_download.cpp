/*
 * Takes one asset download from its start through option changes, progress and errors to its
 * removal from the registry. The factory keeps one object per asset identifier in a process-wide
 * map, so callers asking for the same asset share it. _startDownload runs on the object's serial
 * queue, reads the state stored in the repository, moves it on, fills in the URLs and hands the
 * transfer to the delegate or, for a file URL, to the completion work. Options and progress each
 * have their own lock because they are also used off that queue; the map and the content-cache
 * table share a separate serial queue.
 */
#include "software/assets/asset_download.h"

#include <map>

#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace software {

namespace {

// Downloads wait on this queue from their own queues, so a block running here must not wait on a
// download's queue in turn, or both would stand still.
std::shared_ptr<platform::dispatch::Queue> downloadsDictQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.downloadsDict"));
    return *q;
}
// To be used on downloadsDictQueue(). The map holds strong references: a registered download stays
// alive until stopObservingDownload takes it out, even if its callers have let go of it.
std::map<std::string, std::shared_ptr<ASDownload>> &downloadsDict() {
    static auto *d = new std::map<std::string, std::shared_ptr<ASDownload>>;
    return *d;
}
// Maps the text of a remote URL to the text of the cache URL to use instead. It is guarded by the
// same queue as the registry.
Value &contentCacheTable() {
    static auto *t = new Value(Value::dictionary());
    return *t;
}

// Local archives come only from the preinstalled assets.
constexpr const char *kPreinstalledAssetsFolder = "/System/Library/PreinstalledAssets";

}  // namespace

// The report is built from the member and not from the parameter, which has been moved from by
// then; _asset must therefore stay declared before _report.
ASDownload::ASDownload(Private, FetchAssetRef asset, std::shared_ptr<ASDownloadDelegate> delegate,
                       std::shared_ptr<ASAssetRepository> repository)
    : _asset(std::move(asset)),
      _report(std::make_unique<FetchAssetReport>(_asset)),
      _delegate(std::move(delegate)),
      _queue(platform::dispatch::Queue::createSerial("com.ovrin.ASDownload")),
      _assetRepository(std::move(repository)) {
    platform::ipc::beginTransaction();
    // Remembers that an end is still owed. Background mode may end the transaction early, and the
    // destructor must not end it a second time.
    _transactionOpen = true;
}

ASDownload::~ASDownload() {
    if (_transactionOpen) platform::ipc::endTransaction();
}

std::shared_ptr<ASDownload> ASDownload::downloadWithAssetDownloadDelegateAssetRepository(
    const FetchAssetRef &asset, std::shared_ptr<ASDownloadDelegate> delegate,
    std::shared_ptr<ASAssetRepository> repository) {
    // A missing asset and an asset without an identifier end alike, with a null result, as there
    // is no key to register under.
    auto identifier = asset ? _FetchAssetCopyIdentifier(*asset) : std::nullopt;
    if (!identifier) {
        FALOG(kASLogWarning, "Failed to compute identifier for asset %@", asset ? asset->description() : "(none)");
        return nullptr;
    }
    std::shared_ptr<ASDownload> d;
    downloadsDictQueue()->sync([&] {
        // Looking up and filling the slot happen in one block, so two callers arriving together
        // cannot create two downloads for one identifier. If the slot is already filled, the
        // delegate and repository passed in are not used.
        auto &slot = downloadsDict()[*identifier];
        if (!slot) {
            slot = std::make_shared<ASDownload>(Private{}, asset, std::move(delegate), std::move(repository));
            slot->_identifier = *identifier;
        }
        d = slot;
    });
    return d;
}

std::shared_ptr<ASDownload> ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
    const FetchAssetRef &asset, const Value &options, std::shared_ptr<ASDownloadDelegate> delegate,
    std::shared_ptr<ASAssetRepository> repository) {
    auto d = downloadWithAssetDownloadDelegateAssetRepository(asset, std::move(delegate), std::move(repository));
    // Merely queued, yet a startDownload called afterwards sees these options, since both go
    // through the same serial queue in order. For a shared download they replace those of the
    // earlier caller.
    if (d) d->setDownloadOptionsOnQueue(options);
    return d;
}

// Anything but a dictionary empties the table. A download that has already done its lookup keeps
// the result it got.
void ASDownload::setContentCacheURLs(const Value &table) {
    downloadsDictQueue()->sync([&] { contentCacheTable() = table.isDictionary() ? table : Value::dictionary(); });
}

size_t ASDownload::registeredCount() {
    size_t n = 0;
    downloadsDictQueue()->sync([&] { n = downloadsDict().size(); });
    return n;
}

void ASDownload::setDownloadOptionsOnQueue(const Value &options) {
    // The captured reference keeps the object alive until the block has run.
    auto self = shared_from_this();
    _queue->async([self, options] {
        // Null is let through and clears the options; another value that is not a dictionary
        // leaves the present ones in place.
        if (!options.isNull() && !options.isDictionary()) return;
        std::lock_guard lock(self->_optionsLock);
        self->_downloadOptions = options;
    });
}

Value ASDownload::options() const {
    std::lock_guard lock(_optionsLock);
    return _downloadOptions;
}

// Returns a copy made under the lock, because a pointer into the options would dangle once they
// are replaced. Null stands for an absent key.
Value ASDownload::downloadOption(const std::string &key) const {
    std::lock_guard lock(_optionsLock);
    const Value *v = _downloadOptions.get(key);
    return v ? *v : Value();
}

// Numbers count as true unless zero. Other kinds, such as the string "false", give the default.
bool ASDownload::boolDownloadOptionDefault(const std::string &key, bool def) const {
    const Value v = downloadOption(key);
    if (v.isBool()) return v.boolValue();
    if (v.isNumber()) return v.realValue() != 0;
    return def;
}

// Three conditions must hold: the option does not forbid it, the asset declares itself streamable,
// and the source is not a local file. The option defaults to true and the asset's property to
// false, so an undeclared asset is not streamed. The answer depends on _remoteURL, which
// populateURLs fills.
bool ASDownload::useStreamingZip() const {
    return boolDownloadOptionDefault("UseStreamingZip", true) &&
           _FetchAssetBoolOption(&_asset->properties(), "_IsZipStreamable", false) && !_remoteURL.isFileURL();
}

bool ASDownload::isStalled() { return _delegate && _delegate->isStalled(); }

// The state is kept with the asset in the repository and not in a member; a later start picks up
// from what is written here. The repository's code is passed back, 0 for success.
int ASDownload::writeState(const std::string &state) {
    const Value v(state);
    return _FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &v);
}

// Fills just those URLs that are not valid yet, so a repeated start keeps what an earlier one
// found. The first failure ends the call with its code. A preinstalled asset may go without a
// remote URL.
int ASDownload::populateURLs() {
    if (!_remoteURL.isValid() && !_isPreinstalled) {
        if (const int code = _FetchAssetCopyRemoteURLForAsset(_asset, &_remoteURL)) {
            FALOG(kASLogNotice, "Could not determine remote URL");
            return code;
        }
        if (_remoteURL.isFileURL()) {
            const std::string folder = platform::paths::resolve(kPreinstalledAssetsFolder);
            if (_FetchAssetCheckPathString(_remoteURL.fileSystemPath(), folder) != 0) {
                FALOG(kASLogError, "refusing a local archive outside %@: %@", folder, _remoteURL);
                // Cleared so that the refusal lasts: with a valid URL left in the member, the next
                // call would skip this whole block and its checks.
                _remoteURL = URL();
                return 10;
            }
        } else if (!_remoteURL.isHTTP()) {
            FALOG(kASLogError, "refusing a remote URL that is neither http nor https: %@", _remoteURL);
            // Cleared for the same reason as the refused local archive above.
            _remoteURL = URL();
            return 10;
        }
    }
    if (!_archiveURL.isValid()) {
        if (const int code = _FetchAssetCopyLocalBlobPath(_asset, &_archiveURL)) {
            FALOG(kASLogNotice, "Could not determine local URL for asset");
            return code;
        }
    }
    if (!_assetURL.isValid()) {
        if (const int code = _FetchAssetCopyAssetBundleURL(_asset, &_assetURL)) {
            FALOG(kASLogNotice, "Could not determine bundle URL for asset");
            return code;
        }
    }
    // Comes last because the lookup uses the remote URL as its key.
    _populatelocalCacheServerURL();
    return 0;
}

void ASDownload::_populatelocalCacheServerURL() {
    if (_checkedForLocalCache) return;
    // Set before the outcome is known, so a miss counts too and the lookup is done once per
    // object.
    _checkedForLocalCache = true;
    if (!_FetchAssetCanUseLocalCacheServer(_asset)) {
        FALOG(kASLogDebug, "asset does not support local caching");
        return;
    }
    std::optional<std::string> hit;
    // The string is copied out inside the block; the table may be replaced as soon as the block
    // ends.
    downloadsDictQueue()->sync([&] {
        if (const Value *v = contentCacheTable().get(_remoteURL.absoluteString()); v && v->isString()) hit = *v->asString();
    });
    if (hit) {
        // An entry that does not parse as a URL is treated like a miss.
        if (auto u = URL::fromString(*hit)) {
            _localCacheServerURL = u;
            FALOG(kASLogDebug, "Found cache URL via daemon config; skipping real cache server");
            return;
        }
    }
    // This platform has no content-caching locator: no cache.
    FALOG(kASLogDebug, "no local cache available for asset");
}

void ASDownload::_saveDownloadOptions() {
    const Value o = options();
    if (o.isNull()) return;
    // A trial run whose result is dropped: options that cannot be expressed as a property list are
    // not handed to the repository. Failing to save them is logged and does not stop the download.
    if (!platform::plist::serialize(o, platform::plist::Format::Binary)) {
        FALOG(kASLogError, "unable to serialize download options: %@", o);
        return;
    }
    if (const int code = _FetchAssetSetLocalValueForKey(_asset, "__DownloadOptions", &o))
        FALOG(kASLogError, "unable to record download options: %@ in repository: %d", o, code);
}

void ASDownload::logDownload(bool started) {
    FALOG(kASLogWarning, "%s downloading URL %@ for client %@%@", started ? "Started" : "Stopped", _remoteURL,
          _asset->clientName(),
          _localCacheServerURL ? platform::format(" (from %@)", *_localCacheServerURL) : std::string());
}

void ASDownload::failStart(const std::optional<Error> &repositoryError, int64_t code, const char *description) {
    // A given error wins, and the description is then unused; otherwise an error is made from the
    // code and the description.
    const Error e = repositoryError ? *repositoryError : _FetchAssetCreateError(code, nullptr, "%s", description);
    FALOG(kASLogNotice, "Could not start download: %@", e);
    // Must come before stopObservingDownload, which takes the handler away: in the other order the
    // observer would not hear of the error.
    fireErrorWithError(e);
    stopObservingDownload();
}

void ASDownload::startDownload(ASDownloadProgressHandler handler) {
    auto self = shared_from_this();
    _queue->async([self, handler] { self->_startDownload(handler); });
}

// Must run on _queue, as all its callers here see to. Each branch below either finishes the start
// itself or sets two results: whether a transfer follows, and which earlier state the delegate is
// told.
void ASDownload::_startDownload(ASDownloadProgressHandler handler) {
    // A null handler leaves the present one in place; updateOptionsCompletion relies on this when
    // it restarts a download.
    if (handler) {
        // Progress of the completion work and the back ends is reported off
        // the queue: the handler is swapped under the lock they copy it by.
        std::lock_guard lock(_progressLock);
        _progressHandler = handler;
    }
    Value stateValue;
    _FetchAssetCopyLocalValueForKey(_asset, "__DownloadState", &stateValue);
    // A state that matches none of the names below, an empty one included, ends in the last branch
    // and is treated as a new download.
    const std::string state = stateValue.stringValue();
    const Value priority = downloadOption("DownloadOptionPriority");
    const bool background = priority.stringValue() == "DownloadPriorityBackground";
    bool transfer = false;
    std::optional<std::string> passedState;

    // The two helpers differ in what the observer receives: this one sends a bare error with the
    // code, while failWith sends one that carries the text.
    auto fail = [this](int code, const char *what) { failStart(Error(kFetchAssetErrorDomain, code), code, what); };
    auto failWith = [this](int code, const char *what) { failStart(std::nullopt, code, what); };

    // Nothing is left to do, so the observer gets the completed operation and is released at once.
    if (state == "Downloaded") {
        FALOG(kASLogNotice, "Asset has already been downloaded");
        const std::string op = "OperationCompleted";
        if (_progressHandler) _progressHandler(&op, nullptr, true, -1.0f, nullptr);
        stopObservingDownload();
        return;
    }
    // The transfer is behind this asset, so the start goes straight to the completion work without
    // involving the delegate.
    if (state == "Verifying" || state == "Unarchiving") {
        if (resumeAfterDownload() != 0) failWith(-1, "Could not process downloaded asset");
        return;
    }
    if (state == "Paused") {
        // Just the first start on this object acts on the stored pause; later ones that still find
        // "Paused" end here.
        if (_paused) return;
        _paused = true;
        Value paused;
        if (_FetchAssetCopyLocalValueForKey(_asset, "__PausedOperation", &paused) != 0 || !paused.isString()) {
            FALOG(kASLogError, "Could not get paused operation: %@", paused);
            return failWith(8, "Could not get paused operation");
        }
        const std::string op = *paused.asString();
        // A pause during the transfer goes on to the delegate, which learns from "Paused" that
        // this is not a first start. A pause in a later step goes back to the completion work
        // instead.
        if (op == "Downloading") {
            transfer = true;
            passedState = "Paused";
        } else if (op == "Verifying" || op == "Unarchiving") {
            // Closed when the completion work finishes the pause.
            platform::ipc::beginTransaction();
            ++_pauseTransactions;
            if (resumeAfterDownload() != 0) failWith(-1, "Could not process downloaded asset");
            return;
        } else {
            // No operation to go back to: the start fails instead of leaving
            // the asset paused for good.
            return failWith(8, "Unknown paused operation");
        }
    } else if (state == "Backgrounded") {
        // With background priority still set, the start refreshes the stored records and URLs and
        // then stops before the transfer. Any other priority brings the transfer forward.
        transfer = !background;
        passedState = "Backgrounded";
    } else if (state == "Queued") {
        // The new state is stored before the retry values and the bundle are touched, so a failure
        // here leaves those as they were.
        if (const int code = writeState("Downloading")) {
            FALOG(kASLogError, "Failed to set download state on queued download: %d", code);
            return fail(code, "Failed to set download state on queued download");
        }
        _FetchAssetSetLocalValueForKey(_asset, "__DownloadRetryInterval", nullptr);
        _FetchAssetSetLocalValueForKey(_asset, "__LastDownloadAttempt", nullptr);
        // If this stayed set from an earlier transfer, a further start in the "Downloading" state
        // would return without doing anything.
        _downloadDidEnd = false;
        if (_FetchAssetCreateBundle(_asset) != 0) FALOG(kASLogWarning, "unable to create asset bundle");
        transfer = true;
    } else if (state == "Downloading") {
        // The transfer is over and its completion work reports to every observer.
        if (_downloadDidEnd) return;
        // A start on a transfer already under way still reaches the delegate, and the state passed
        // along lets it tell this from a new one.
        transfer = true;
        passedState = "Downloading";
    } else {
        // Comes first because the state and the other local values below are stored for the asset
        // in the repository.
        if (const int code = _FetchAssetWriteAssetIntoRepository(_asset))
            return fail(code, "Couldn't write asset to repository");
        if (background) {
            if (const int code = writeState("Backgrounded")) {
                FALOG(kASLogError, "Could not set backgrounded state for asset download: %d", code);
                return fail(code, "Could not set backgrounded state for asset download");
            }
            FALOG(kASLogNotice, "Download state changed to background, %@", _asset->description());
            // Guards the step into background mode so that the transaction is given up once.
            // startBackgroundedDownload takes it back and clears the flag.
            if (!_isBackgrounded) {
                _ASScheduleBackgroundAssetUpdateWithDelay(false);
                if (_transactionOpen) {
                    platform::ipc::endTransaction();
                    _transactionOpen = false;
                }
                _isBackgrounded = true;
            }
        } else {
            if (const int code = writeState("Downloading")) {
                FALOG(kASLogError, "Could not set downloading state for asset download: %d", code);
                return fail(code, "Could not set downloading state for asset download");
            }
            transfer = true;
        }
        // An empty state is left out, so the delegate gets a null pointer for an asset that had
        // none.
        if (!state.empty()) passedState = state;
    }

    if (const Value obsoleted = downloadOption("ObsoletedAsset"); !obsoleted.isNull()) {
        Value list;
        if (const int code = _FetchAssetCopyLocalValueForKey(_asset, "__ObsoletedAssets", &list)) {
            FALOG(kASLogError, "Could not get list of obsolete assets: %d", code);
            return fail(code, "Could not get list of obsolete assets");
        }
        // A missing list, or a value of another kind, starts as an empty array.
        if (!list.isArray()) list = Value::array();
        bool present = false;
        // An asset already listed is not added again, so starting the same download repeatedly
        // does not make the list grow.
        for (const auto &e : *list.asArray()) present = present || e == obsoleted;
        if (!present) list.push(obsoleted);
        if (const int code = _FetchAssetSetLocalValueForKey(_asset, "__ObsoletedAssets", &list)) {
            FALOG(kASLogError, "Could not update list of obsolete assets: %d", code);
            return fail(code, "Could not update list of obsolete assets");
        }
    }
    // The order decides when both flags are set: an automatic update of a preinstalled asset is
    // recorded as "AutomaticUpdate".
    const Value reason(_isAutoUpdate ? "AutomaticUpdate" : _isPreinstalled ? "Preinstall" : "Downloaded");
    if (const int code = _FetchAssetSetLocalValueForKey(_asset, "__InstallationReason", &reason)) {
        FALOG(kASLogError, "Could not set downloading state for asset download: %d", code);
        return fail(code, "Could not set downloading state for asset download");
    }
    if (const int code = populateURLs()) return failWith(code, "Could not determine asset URLs");
    // A background download ends here, with its records and URLs in place but no transfer begun.
    if (!transfer) return;
    _saveDownloadOptions();
    _report->downloadDidStart();
    logDownload(true);
    FALOG(kASLogNotice, "start download, %@", _FetchAssetCopyVersionSummary(_asset));
    if (_remoteURL.isFileURL()) {
        // A preinstalled archive is taken over by the completion work.
        _handleFileURLDownload();
        return;
    }
    // The state is passed as a pointer to a local variable, so it is valid just for the duration
    // of the call.
    if (_delegate) _delegate->startDownloadWithOptionsInState(shared_from_this(), options(), passedState ? &*passedState : nullptr);
}

void ASDownload::startBackgroundedDownload(ASDownloadProgressHandler handler) {
    auto self = shared_from_this();
    _queue->async([self, handler] {
        Value state;
        if (const int code = _FetchAssetCopyLocalValueForKey(self->_asset, "__DownloadState", &state)) {
            FALOG(kASLogError, "Could not determine download state: %d", code);
            return;
        }
        // The state may have changed between the request and this block; a download no longer in
        // the background is left alone.
        if (state.stringValue() != "Backgrounded") return;
        // Takes back the transaction given up on entering background mode. Without the flag test,
        // an object that did not give one up would open a second.
        if (self->_isBackgrounded) {
            platform::ipc::beginTransaction();
            self->_transactionOpen = true;
            self->_isBackgrounded = false;
        }
        // Stored first so that _startDownload takes its "Downloading" branch; with "Backgrounded"
        // and an unchanged background priority it would stop short of the transfer.
        if (const int code = self->writeState("Downloading")) {
            FALOG(kASLogError, "Could not set download state on asset: %d", code);
            return;
        }
        // A handler that is already set keeps its place, and the new one is used just when there
        // is none.
        self->_startDownload(self->_progressHandler ? nullptr : handler);
    });
}

void ASDownload::updateOptionsCompletion(const Value &newOptions, std::function<void(const Error *)> completion) {
    auto self = shared_from_this();
    _queue->async([self, newOptions, completion] {
        // Without an operation in flight there is nothing to update: the completion gets code 14
        // and the stored options stay as they are.
        if (!_FetchAssetDownloadOperationIsInFlight(self->_asset)) {
            const Error e(kFetchAssetErrorDomain, 14);
            if (completion) completion(&e);
            return;
        }
        Value state;
        if (const int code = _FetchAssetCopyLocalValueForKey(self->_asset, "__DownloadState", &state)) {
            const Error e(kFetchAssetErrorDomain, code);
            if (completion) completion(&e);
            return;
        }
        // Must be read before the options are replaced below, or the comparison would see the new
        // priority twice.
        const std::string oldPriority = self->downloadOption("DownloadOptionPriority").stringValue();
        {
            std::lock_guard lock(self->_optionsLock);
            self->_downloadOptions = newOptions.isDictionary() ? newOptions : Value();
        }
        const std::string newPriority = self->downloadOption("DownloadOptionPriority").stringValue();
        // Two changes call for a new start: a queued download raised to high priority, and a
        // background one moved to any other priority. Queued from "DownloadPriorityBackground" to
        // "DownloadPriorityHigh" restarts; high to high just saves the options and tells the
        // delegate.
        if ((state.stringValue() == "Queued" && newPriority == "DownloadPriorityHigh" &&
             oldPriority != "DownloadPriorityHigh") ||
            (state.stringValue() == "Backgrounded" && newPriority != "DownloadPriorityBackground")) {
            self->_startDownload(nullptr);
        } else {
            self->_saveDownloadOptions();
            if (self->_delegate) self->_delegate->updateOptionsForDownloadOptions(self, self->options());
        }
        // Reports that the options were taken over. If the restart above fails, that error goes to
        // the progress handler and not to this completion.
        if (completion) completion(nullptr);
    });
}

void ASDownload::fireProgressWithOperationProgressCallbackState(const std::string &operation, float progress,
                                                               const Value *state) {
    // A fraction above 1 makes no sense to an observer and is turned into -1, the value for
    // unknown progress.
    if (progress > 1.0f) progress = -1.0f;
    ASDownloadProgressHandler handler;
    {
        std::lock_guard lock(_progressLock);
        // Drops steps under one percent within an operation. After 0.50, a report of 0.505 is
        // dropped and 0.52 goes out; a figure below the last one is dropped as well. A new
        // operation name, or a last value of -1, lets the report through.
        if (operation == _currentOperationString && _lastProgressUpdate != -1.0f &&
            progress - _lastProgressUpdate < 0.01f)
            return;
        _lastProgressUpdate = progress;
        _currentOperationString = operation;
        // Copied under the lock and called after its release, so a handler may call back into this
        // object without blocking itself.
        handler = _progressHandler;
    }
    if (handler) handler(&operation, state, true, progress, nullptr);
}

// Both parts are read under one lock, so the figure belongs to the operation returned with it.
std::pair<std::string, float> ASDownload::currentOperation() const {
    std::lock_guard lock(_progressLock);
    return {_currentOperationString, _lastProgressUpdate};
}

// The -1 lets the next report for this operation through whatever its figure, since the one
// percent rule does not apply to it.
void ASDownload::resetProgressWithOperation(const std::string &operation) {
    std::lock_guard lock(_progressLock);
    _currentOperationString = operation;
    _lastProgressUpdate = -1.0f;
}

void ASDownload::fireErrorWithError(const Error &error) {
    Error e = error;
    const std::string operation = currentOperation().first;
    if (!operation.empty()) {
        // Works on a copy of the error's info, so its other entries are kept and just "Operation"
        // is set or replaced. Before the first operation the error goes out unchanged.
        Value::Dictionary info = error.userInfo();
        info["Operation"] = Value(operation);
        e = Error(error.domain(), error.code(), info);
    }
    if (_progressHandler) _progressHandler(nullptr, nullptr, true, 0.0f, &e);
}

void ASDownload::fireErrorInDomainErrorCodeUserInfo(const std::string &domain, int64_t code,
                                                    const Value::Dictionary &userInfo) {
    fireErrorWithError(Error(domain, code, userInfo));
}

void ASDownload::stopObservingDownload() {
    ASDownloadProgressHandler handler;
    {
        std::lock_guard lock(_progressLock);
        // Taken out under the lock, so a second call finds no handler and the closing call below
        // is made once per handler.
        handler = std::move(_progressHandler);
        _progressHandler = nullptr;
    }
    // The false marks the end of observation; the progress and error calls in this code pass true
    // in that place.
    if (handler) handler(nullptr, nullptr, false, 0.0f, nullptr);
    const std::string id = _identifier;
    // Keeps the object alive through the rest of the call, as the registry may hold the last other
    // reference.
    auto self = shared_from_this();
    downloadsDictQueue()->sync([&] {
        // The slot is compared with this object because a newer download may have been registered
        // under the same identifier in the meantime, and that one must stay.
        auto it = downloadsDict().find(id);
        if (it != downloadsDict().end() && it->second == self) downloadsDict().erase(it);
    });
}

}  // namespace software
