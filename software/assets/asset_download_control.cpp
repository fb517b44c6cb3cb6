// A download's pause, resume and cancel: each runs on the download's queue,
// acts through the back end while it transfers or through the marks the
// completion work reads at its pause points, and ends in a finishing step
// that writes the state, tells the clients and answers the request.

#include "platform/ipc/lifecycle.h"
#include "software/assets/asset_download.h"

namespace software {

namespace {

std::optional<std::string> storedState(const FetchAssetRef &asset) {
    Value v;
    if (_FetchAssetCopyLocalValueForKey(asset, "__DownloadState", &v) != 0 || !v.isString()) return std::nullopt;
    return *v.asString();
}

}  // namespace

void ASDownload::pause(ControlCompletion completion) {
    _queue->async([self = shared_from_this(), completion] { self->_pause(completion); });
}

void ASDownload::resume(ControlCompletion completion) {
    _queue->async([self = shared_from_this(), completion] { self->_resume(completion); });
}

void ASDownload::cancel(ControlCompletion completion) {
    _queue->async([self = shared_from_this(), completion] { self->_cancel(completion); });
}

void ASDownload::_pause(ControlCompletion completion) {
    platform::ipc::beginTransaction();
    ++_pauseTransactions;
    FALOG(kASLogNotice, "pause download, %@", _asset->description());
    if (completion) _pauseCompletion = completion;
    const auto state = storedState(_asset);
    if (!state) {
        FALOG(kASLogWarning, "No download found to pause");
        pauseDidFinish(1);
        return stopObservingDownload();
    }
    if (*state == "Queued" || *state == "Backgrounded" || *state == "Downloaded") {
        FALOG(kASLogWarning, "Cannot pause download in state %@", *state);
        pauseDidFinish(14);
        if (*state == "Downloaded") stopObservingDownload();
        return;
    }
    if (_paused) return pauseDidFinish(0);
    auto self = shared_from_this();
    if (_delegate && _delegate->downloadIsInFlight(self)) {
        _delegate->pauseDownloadCompletion(self, [self](int code) {
            self->_queue->async([self, code] {
                if (code == 0) self->_paused = true;
                self->pauseDidFinish(code);
            });
        });
        return;
    }
    // The completion work finishes the pause at its next pause point.
    _paused = true;
}

void ASDownload::pauseDidFinish(int code) {
    if (code == 0) {
        Value previous;
        if (const int e = _FetchAssetCopyLocalValueForKey(_asset, "__DownloadState", &previous)) {
            FALOG(kASLogNotice, "Could not get previous download state from repository: %d", e);
        } else if (previous.stringValue() != "Paused") {
            const Value paused("Paused");
            if (const int e1 = _FetchAssetSetLocalValueForKey(_asset, "__PausedOperation", &previous))
                FALOG(kASLogNotice, "Could not write paused state %@ to repository: %d", previous, e1);
            else if (const int e2 = _FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &paused))
                FALOG(kASLogNotice, "Could not write paused state %@ to repository: %d", previous, e2);
        }
    }
    notifyPauseClients(code);
    // A pause the back end finished is finished again at the completion
    // work's pause point when the transfer ended before the resume: its
    // transaction is closed once.
    if (_pauseTransactions > 0) {
        --_pauseTransactions;
        platform::ipc::endTransaction();
    }
}

void ASDownload::notifyPauseClients(int code) {
    if (code == 0 && _progressHandler) {
        const std::string op = "DownloadPaused";
        const auto [operation, progress] = currentOperation();
        Value state;
        if (!operation.empty()) state = Value(Value::Dictionary{{"PausedOperation", Value(operation)}});
        _progressHandler(&op, state.isNull() ? nullptr : &state, true, progress, nullptr);
    }
    if (auto c = std::move(_pauseCompletion)) {
        _pauseCompletion = nullptr;
        c(code);
    }
}

void ASDownload::waitForUnpause() {
    // A resume that came since the pause point read the mark has answered
    // itself: nothing will wake this work.
    bool resumed = false;
    _queue->sync([&] {
        if ((resumed = !_paused)) return;
        _waitingForUnpause = true;
        pauseDidFinish(0);
    });
    if (resumed) return;
    _pauseSemaphore.wait();
    _queue->sync([&] {
        _waitingForUnpause = false;
        resumeDidFinish(0);
    });
}

void ASDownload::_resume(ControlCompletion completion) {
    platform::ipc::beginTransaction();
    FALOG(kASLogNotice, "resume download, %@", _asset->description());
    if (completion) _resumeCompletion = completion;
    const auto state = storedState(_asset);
    if (!state) {
        FALOG(kASLogWarning, "No download found to resume");
        resumeDidFinish(1);
        return stopObservingDownload();
    }
    if (*state == "Downloaded" || *state == "Queued" || *state == "Backgrounded") {
        FALOG(kASLogWarning, "Cannot resume download in state %@", *state);
        resumeDidFinish(14);
        if (*state == "Downloaded") stopObservingDownload();
        return;
    }
    _startDownload(nullptr);
    if (!_paused) return resumeDidFinish(0);
    auto self = shared_from_this();
    if (_delegate && _delegate->downloadIsInFlight(self)) {
        _delegate->resumeDownloadCompletion(self, [self](int code) {
            self->_queue->async([self, code] {
                if (code == 0) {
                    self->_paused = false;
                    // The transfer ended before this answer, and its completion
                    // work, finding the mark still set, waits at a pause point:
                    // woken, it finishes this resume.
                    if (self->_waitingForUnpause) return self->_pauseSemaphore.signal();
                }
                self->resumeDidFinish(code);
            });
        });
        return;
    }
    _paused = false;
    // Completion work waiting at a pause point finishes the resume; work not
    // there yet (restarted just now) never waits, so the resume is answered
    // here and the pause it had still to finish is closed.
    if (_waitingForUnpause) return _pauseSemaphore.signal();
    while (_pauseTransactions > 0) {
        --_pauseTransactions;
        platform::ipc::endTransaction();
    }
    resumeDidFinish(0);
}

void ASDownload::resumeDidFinish(int code) {
    if (code == 0) {
        Value paused;
        if (const int e = _FetchAssetCopyLocalValueForKey(_asset, "__PausedOperation", &paused)) {
            FALOG(kASLogNotice, "Could not get previous download state from repository: %d", e);
        } else if (paused.isString()) {
            if (const int e1 = _FetchAssetSetLocalValueForKey(_asset, "__DownloadState", &paused))
                FALOG(kASLogNotice, "Could not write download state %@ to repository: %d", paused, e1);
            else if (const int e2 = _FetchAssetSetLocalValueForKey(_asset, "__PausedOperation", nullptr))
                FALOG(kASLogNotice, "Could not write download state %@ to repository: %d", paused, e2);
        }
    }
    if (auto c = std::move(_resumeCompletion)) {
        _resumeCompletion = nullptr;
        c(code);
    }
    platform::ipc::endTransaction();
}

void ASDownload::_cancel(ControlCompletion completion) {
    platform::ipc::beginTransaction();
    FALOG(kASLogNotice, "cancel download, %@", _asset->description());
    _cancelCompletion = completion;
    Value entry;
    _FetchAssetCopyLocalAttributes(_asset, &entry);
    const Value *stateValue = entry.get("__DownloadState");
    const std::string state = stateValue && stateValue->isString() ? *stateValue->asString() : "";
    int code = -1;
    if (state.empty()) {
        FALOG(kASLogWarning, "No download found to cancel");
        code = 1;
    } else if (state == "Downloaded") {
        FALOG(kASLogWarning, "No download in flight for this asset; cannot cancel");
        code = 14;
    } else if (state == "Queued" || state == "Backgrounded") {
        _downloadDidFail(Error(kFetchAssetErrorDomain, 13));
        code = 0;
    }
    if (code != -1) {
        cancellationDidFinish(code);
        return stopObservingDownload();
    }
    _startDownload(nullptr);
    if (_paused && state == "Paused") {
        const Value *op = entry.get("__PausedOperation");
        if (!op || !op->isString()) {
            FALOG(kASLogWarning, "Could not determine paused operation: %d", 8);
            cancellationDidFinish(8);
            return stopObservingDownload();
        }
        if (*op->asString() == "Verifying" || *op->asString() == "Unarchiving") {
            // The waiting completion work wakes, sees the cancel and ends.
            platform::ipc::beginTransaction();
            _paused = false;
            _pauseSemaphore.signal();
        }
    }
    auto self = shared_from_this();
    auto finish = [self](int result) {
        self->_queue->async([self, result] {
            if (result != 0 && result != 14) {
                FALOG(kASLogNotice, "Could not cancel download: %d", result);
                return self->cancellationDidFinish(result);
            }
            if (self->_downloadDidEnd) {
                // The completion work ends with "Operation cancelled" and finishes the cancel.
                self->_cancelled = true;
                return;
            }
            self->cancellationDidFinish(0);
        });
    };
    if (_delegate) _delegate->cancelDownloadCompletion(self, finish);
    else finish(14);
}

void ASDownload::cancellationDidFinish(int code) {
    if (auto c = std::move(_cancelCompletion)) {
        _cancelCompletion = nullptr;
        c(code);
    }
    platform::ipc::endTransaction();
}

}  // namespace software
