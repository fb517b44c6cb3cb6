// The artwork and playback-queue transfers of now playing: which buffer ID
// an update names, the rebuild of the queue list from the system music
// player's queue, and sending each transfer once its update went out.
// Artwork state belongs to the artwork queue, queue-list state to the
// queue-list queue; the walk of the queue runs on the fetch queue so the
// update queue never waits for it. Every step on a transfer's link runs on
// the connection's main queue.

#include <chrono>
#include <utility>

#include "accessory/features/now_playing.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/dispatch/clock.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
namespace key = now_playing_key;

constexpr int kCategory = kAcp2LogCategoryNowPlaying;
constexpr const char *kTag = "#cyan";
// How long an update may wait for a free buffer ID.
constexpr uint32_t kBufferIDWaitMs = 10;

bool logging() {
    static const bool on = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogNowPlaying");
    return on;
}
template <class... A>
void debug(std::string_view fmt, const A &...args) {
    if (logging()) Acp2Log(kCategory, kTag, fmt, args...);
}

const Value *entry(const Value &info, const char *name) { return info.isDictionary() ? info.get(name) : nullptr; }

uint32_t unsigned32(const Value *v) { return v ? static_cast<uint32_t>(Acp2NowPlayingInteger(*v)) : 0; }

bool isEndState(int s) {
    return s == kAcp2FileTransferStateCancelSend || s == kAcp2FileTransferStateFinishSend ||
           s == kAcp2FileTransferStateFailSend;
}

void appendBE64(Bytes &out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// --- Creating and stopping ---

std::shared_ptr<Acp2FileTransferSend> Acp2NowPlaying::createTransfer(
    uint16_t type, const std::shared_ptr<platform::dispatch::Queue> &queue) {
    auto c = connection();
    if (!c || c->ShuttingDown()) return nullptr;
    std::weak_ptr<Acp2FileTransferSendDelegate> delegate =
        std::static_pointer_cast<Acp2FileTransferSendDelegate>(shared_from_this());
    return Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
        c, type, nullptr, delegate, queue, kBufferIDWaitMs, nullptr);
}

void Acp2NowPlaying::stopTransfer(std::shared_ptr<Acp2FileTransferSend> transfer) {
    if (!transfer) return;
    auto c = transfer->connection();
    auto main = c ? c->MainQueue() : nullptr;
    if (!main) {
        transfer->cleanup();
        return;
    }
    main->async([transfer, main] {
        transfer->cancelOnMainQueue();
        main->async([transfer] { transfer->cleanup(); });
    });
}

// --- Artwork ---

std::optional<uint8_t> Acp2NowPlaying::_handleNowPlayingArtworkForInfoType(uint16_t infoType) {
    const Value *data = entry(_nowPlayingInfo, key::kArtworkData);
    const Bytes *artwork = data ? data->asData() : nullptr;
    const Value *uidValue = entry(_nowPlayingInfo, key::kUniqueIdentifier);
    const uint64_t uid = uidValue ? uidValue->uintValue(static_cast<uint64_t>(uidValue->intValue())) : 0;
    Acp2ArtworkHash hash;
    _calcArtworkHash(artwork, hash);
    std::optional<uint8_t> out;
    if (_lastItemArtworkHashValid && hash == _lastItemArtworkHash) {
        _nowPlayingInfoArtworkBuffQ->sync([&] {
            debug("%s:%d same item, skip artwork, _lastItemUID=%llu UID=%llu type=%u", __func__, __LINE__,
                  static_cast<unsigned long long>(_lastItemUID), static_cast<unsigned long long>(uid), infoType);
            if (_nowPlayingInfoArtworkBuff) out = _nowPlayingInfoArtworkBuff->buffID();
        });
        return out;
    }
    _lastItemArtworkHash = hash;
    _lastItemArtworkHashValid = true;
    auto bytes = std::make_shared<const Bytes>(artwork ? *artwork : Bytes());
    _nowPlayingInfoArtworkBuffQ->sync([&] {
        if (auto old = std::exchange(_nowPlayingInfoArtworkBuff, nullptr)) {
            debug("%s:%d Send Buffer STOP _nowPlayingInfoArtworkBuff=%@", __func__, __LINE__, *old);
            stopTransfer(std::move(old));
        }
        _lastItemUID = uid;
        _lastItemArtworkObj = bytes;
        if (!_enableNowPlayingInfoUpdate) return;
        _nowPlayingInfoArtworkBuff = createTransfer(kAcp2NowPlayingTransferArtwork, _nowPlayingInfoArtworkBuffQ);
        if (!_nowPlayingInfoArtworkBuff) {
            // Not offered this time: the next update offers it again rather
            // than taking it for the artwork already sent.
            _lastItemArtworkHashValid = false;
            return;
        }
        debug("%s:%d Created _nowPlayingInfoArtworkBuff=%@ _lastItemArtworkObj=%hhx(len=%lu)", __func__, __LINE__,
              *_nowPlayingInfoArtworkBuff, 0, bytes->size());
        out = _nowPlayingInfoArtworkBuff->buffID();
    });
    return out;
}

void Acp2NowPlaying::_startNowPlayingArtworkTransfer(uint8_t buffID) {
    std::shared_ptr<const Bytes> data;
    _nowPlayingInfoArtworkBuffQ->sync([&] { data = _lastItemArtworkObj; });
    _startNowPlayingBufferTransferForTask(
        "NowPlayingArtworkTransfer", buffID, [data] { return TransferData{data, std::nullopt, nullptr}; },
        _nowPlayingInfoArtworkBuffQ, _nowPlayingInfoArtworkStarted);
}

// --- Sending ---

void Acp2NowPlaying::_startNowPlayingBufferTransferForTask(const char *task, uint8_t buffID,
                                                           std::function<TransferData()> data,
                                                           const std::shared_ptr<platform::dispatch::Queue> &queue,
                                                           std::weak_ptr<Acp2FileTransferSend> &started) {
    if (isShuttingDown()) {
        debug("%s:%d _isShuttingDown=%d ignore", __func__, __LINE__, 1);
        return;
    }
    auto c = connection();
    auto manager = c ? c->fileTransferManager() : nullptr;
    if (buffID == 0 || !manager || !manager->findTransferForBuffID(buffID)) return;
    std::shared_ptr<Acp2FileTransferSend> transfer;
    queue->sync([&] {
        auto found = std::dynamic_pointer_cast<Acp2FileTransferSend>(manager->findTransferForBuffID(buffID));
        if (!found || found->buffID() != buffID) {
            Acp2Log(kCategory, kTag, "%s:%d %s buffID(%d) not in ServiceBuffers list or not same as transfer(buffID=%d)",
                    __func__, __LINE__, task, buffID, found ? found->buffID() : 0);
            return;
        }
        const int state = found->state();
        if (state != kAcp2FileTransferStateIdle) {
            Acp2Log(kCategory, kTag, "%s:%d %s wrong state(%d:%s), %s, not Idle, _connectionID=%d", __func__, __LINE__,
                    task, state, Acp2FileTransferManager::stateName(state), found->description(), c->ConnectionID());
            return;
        }
        // Every update sent starts the transfers it saw; only the first start
        // goes. It stays Idle until the main queue has taken its data.
        if (started.lock() == found) {
            debug("%s:%d %s already started, %@", __func__, __LINE__, task, *found);
            return;
        }
        started = found;
        transfer = std::move(found);
    });
    if (!transfer || isShuttingDown()) return;
    auto main = c->MainQueue();
    if (!main) return;
    std::weak_ptr<Acp2Connection> weakConnection = c;
    main->async([transfer, data = std::move(data), buffID, weakConnection, task] {
        auto connection = weakConnection.lock();
        if (transfer->buffID() != buffID || !connection || connection->ShuttingDown()) {
            Acp2Log(kCategory, kTag, "%s:%d buffID mismatch (%d != %d) or connection ignored",
                    "_startNowPlayingBufferTransferForTask", __LINE__, transfer->buffID(), buffID);
            return;
        }
        // Taken now: an update that found this transfer still Idle counted on
        // it carrying what is current when it starts.
        TransferData what = data();
        if (!what.data) what.data = std::make_shared<const Bytes>();
        if (what.type) transfer->setType(*what.type);
        debug("%s:%d %s dataLen=%u ServiceBufferStart fileSend=%@", "_startNowPlayingBufferTransferForTask", __LINE__,
              what.task ? what.task : task, static_cast<unsigned>(what.data->size()), *transfer);
        transfer->sendFile(what.data);
    });
}

// --- The queue list ---

std::optional<uint8_t> Acp2NowPlaying::_handleNowPlayingPBQueueList() {
    if (isShuttingDown()) return std::nullopt;
    std::optional<uint8_t> out;
    _nowPlayingInfoPBQueueListQ->sync([&] {
        // A transfer whose start was taken carries what was current then, so
        // a new list goes on a new transfer.
        const auto &current = _nowPlayingInfoPBQueueListBuff;
        if (current && (current->state() != kAcp2FileTransferStateIdle ||
                        _nowPlayingInfoPBQueueListStarted.lock() == current)) {
            debug("%s:%d Send Buffer STOP _nowPlayingInfoPBQueueListBuff=%@", __func__, __LINE__,
                  *_nowPlayingInfoPBQueueListBuff);
            stopTransfer(std::exchange(_nowPlayingInfoPBQueueListBuff, nullptr));
        }
        if (!_nowPlayingInfoPBQueueListBuff && _enableNowPlayingInfoUpdate) {
            _nowPlayingInfoPBQueueListBuff = createTransfer(kAcp2NowPlayingTransferQueuePIDs, _nowPlayingInfoPBQueueListQ);
            if (_nowPlayingInfoPBQueueListBuff)
                debug("%s:%d Created _nowPlayingInfoPBQueueListBuff=%@", __func__, __LINE__,
                      *_nowPlayingInfoPBQueueListBuff);
        }
        if (_nowPlayingInfoPBQueueListBuff) out = _nowPlayingInfoPBQueueListBuff->buffID();
    });
    return out;
}

void Acp2NowPlaying::_startNowPlayingPBQueueTransfer(uint8_t buffID) {
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    auto pick = [weak]() -> TransferData {
        auto self = weak.lock();
        if (!self) return {};
        std::lock_guard lock(self->queueDataMutex_);
        if (self->_requestedPBQueueListItemInfoContent &&
            (self->_nowPlayingQContainsNonLibrary || !self->_requestedPBQueueListTransferID) &&
            self->_nowPlayingInfoPBQueueListMetaContentData)
            return {self->_nowPlayingInfoPBQueueListMetaContentData, kAcp2NowPlayingTransferQueueItems,
                    "NowPlayingPBQueueMediaItemListTransfer"};
        return {self->_nowPlayingInfoPBQueueListData, kAcp2NowPlayingTransferQueuePIDs, "NowPlayingPBQueuePIDTransfer"};
    };
    _startNowPlayingBufferTransferForTask("NowPlayingPBQueuePIDTransfer", buffID, pick, _nowPlayingInfoPBQueueListQ,
                                          _nowPlayingInfoPBQueueListStarted);
}

void Acp2NowPlaying::_playbackQueueDidChangeNotification() {
    if (!_enableNowPlayingInfoUpdate || isShuttingDown()) {
        debug("%s:%d _enableNowPlayingInfoUpdate=%d _isShuttingDown=%d ignore", __func__, __LINE__,
              _enableNowPlayingInfoUpdate.load(), isShuttingDown());
        return;
    }
    const uint32_t generation = ++_nowPlayingInfoPBQHandlerID;
    ++queueRebuildRequests_;
    _nowPlayingQContainsNonLibrary = true;
    std::weak_ptr<Acp2NowPlaying> weak = weak_from_this();
    _nowPlayingInfoUpdateQ->async([weak, generation] {
        auto self = weak.lock();
        if (!self || !self->_enableNowPlayingInfoUpdate || self->isShuttingDown()) return;
        const uint32_t count = unsigned32(entry(self->_nowPlayingInfo, key::kQueueCount));
        const uint32_t index = unsigned32(entry(self->_nowPlayingInfo, key::kQueueIndex));
        const bool systemPlayer =
            self->_nowPlayingAppIsVemmoApp() && !self->_nowPlayingAppIsVemmoRadio && !self->_nowPlayingIsStreaming();
        if (!systemPlayer || count == 0) {
            if (!systemPlayer)
                debug("%s:%d ID=%u(%u) 3rd party app / streaming, call sendNowPlayingInfomationUpdate", __func__,
                      __LINE__, generation, self->_nowPlayingInfoPBQHandlerID.load());
            else
                debug("%s:%d ID=%u(%u) No QueueCount (_isPBQueueListAvailable=%d), call sendNowPlayingInfomationUpdate",
                      __func__, __LINE__, generation, self->_nowPlayingInfoPBQHandlerID.load(), 0);
            ++self->_nowPlayingInfoPBQueueListNeedUpdate;
            self->sendNowPlayingInfomationUpdate();
            self->_nowPlayingInfoPBQueueListQ->async([weak] {
                if (auto s = weak.lock()) {
                    std::lock_guard lock(s->queueDataMutex_);
                    s->_nowPlayingInfoPBQueueListData.reset();
                    s->_nowPlayingInfoPBQueueListMetaContentData.reset();
                }
            });
            return;
        }
        std::vector<uint16_t> properties;
        if (const Value *ids = self->_nowPlayingInfoInterestDict.get("PlaybackQContentInfo"); ids && ids->asArray())
            for (const Value &id : *ids->asArray()) properties.push_back(static_cast<uint16_t>(id.uintValue()));
        self->_nowPlayingInfoPBQueueListQ->async([weak, generation, count, index, properties] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->queueDataMutex_);
                s->_nowPlayingInfoPBQueueListData.reset();
                s->_nowPlayingInfoPBQueueListMetaContentData.reset();
            }
            if (generation != s->_nowPlayingInfoPBQHandlerID.load()) {
                debug("%s:%d ID=%u(%u) not latest update, skip", "_playbackQueueDidChangeNotification", __LINE__,
                      generation, s->_nowPlayingInfoPBQHandlerID.load());
                return;
            }
            s->_nowPlayingInfoGetPBQueueListQ->async([weak, generation, count, index, properties] {
                auto f = weak.lock();
                if (!f || f->isShuttingDown()) return;
                QueueWalk walk = f->walkQueue(generation, count, index, properties);
                if (generation != f->_nowPlayingInfoPBQHandlerID.load()) return;
                f->_nowPlayingInfoPBQueueListQ->async([weak, generation, walk] {
                    auto q = weak.lock();
                    if (!q || q->isShuttingDown()) return;
                    {
                        std::lock_guard lock(q->queueDataMutex_);
                        q->_nowPlayingInfoPBQueueListData = walk.nonLibrary ? nullptr : walk.list;
                        q->_nowPlayingInfoPBQueueListMetaContentData = walk.window;
                    }
                    if (q->_nowPlayingQContainsNonLibrary.exchange(walk.nonLibrary) != walk.nonLibrary)
                        debug("%s:%d ID=%u(%u) _nowPlayingQContainsNonLibrary %d -> %d",
                              "_playbackQueueDidChangeNotification", __LINE__, generation,
                              q->_nowPlayingInfoPBQHandlerID.load(), !walk.nonLibrary, walk.nonLibrary);
                    ++q->_nowPlayingInfoPBQueueListNeedUpdate;
                    q->sendNowPlayingInfomationUpdate();
                });
            });
        });
    });
}

// On the fetch queue.
Acp2NowPlaying::QueueWalk Acp2NowPlaying::walkQueue(uint32_t generation, uint32_t count, uint32_t index,
                                                    const std::vector<uint16_t> &properties) {
    QueueWalk out;
    const auto bounds = Acp2NowPlayingQueueWindowBounds(count, index, _nowPlayingInfoPBQueueListMetaContentSize.load(),
                                                        _nowPlayingInfoPBQueueListMetaContentStartIndex.load());
    const bool wantWindow = _requestedPBQueueListItemInfoContent.load();
    if (wantWindow) _nowPlayingInfoPBQueueListMetaContentLastIndex = index;
    std::vector<std::shared_ptr<Acp2GroupParam>> entries;
    bool windowLost = false;
    auto list = std::make_shared<Bytes>();
    if (platform_->isMusicAppVisible()) {
        const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 platform::dispatch::currentDate().time_since_epoch())
                                 .count();
        debug("%s:%d ID=%u(%u) Start retrieving queued track pids: count=%lu startTime=%llu", __func__, __LINE__,
              generation, _nowPlayingInfoPBQHandlerID.load(), static_cast<unsigned long>(count),
              static_cast<unsigned long long>(started));
        for (uint32_t i = 0; i < count && !isShuttingDown(); ++i) {
            // A newer rebuild makes this one's result worthless.
            if (generation != _nowPlayingInfoPBQHandlerID.load()) break;
            auto item = platform_->systemMusicPlayerItemAtIndex(i);
            if (!item) {
                Acp2Log(kCategory, kTag,
                        "%s:%d i=%d ID=%u(%u) Unexpected end of playback queue list, expected count=%lu but only got "
                        "to index=%lu, systemMusicPlayer = %s",
                        __func__, __LINE__, i, generation, _nowPlayingInfoPBQHandlerID.load(),
                        static_cast<unsigned long>(count), static_cast<unsigned long>(i), "system");
                windowLost = true;
                out.nonLibrary = true;
                break;
            }
            if (item->persistentID == 0 || !item->inLibrary) {
                debug("%s:%d i=%d ID=%u(%u) Found non-library item (%s : %llu)", __func__, __LINE__, i, generation,
                      _nowPlayingInfoPBQHandlerID.load(), item->title.value_or(""),
                      static_cast<unsigned long long>(item->persistentID));
                out.nonLibrary = true;
            } else {
                appendBE64(*list, item->persistentID);
            }
            if (wantWindow && i >= bounds.start && i - bounds.start < bounds.count)
                entries.push_back(Acp2MediaLibraryInfoGetMediaItemParamForContentList(&*item, properties));
            if (out.nonLibrary && !wantWindow) break;
        }
    }
    out.list = std::move(list);
    if (wantWindow && !windowLost) out.window = std::make_shared<const Bytes>(Acp2NowPlayingWindowData(bounds.start, entries));
    return out;
}

// --- The transfer layer's reports ---

void Acp2NowPlaying::fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    handleTransferSent(transfer);
}

bool Acp2NowPlaying::handleTransferSent(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (isShuttingDown() || !transfer) return false;
    auto c = transfer->connection();
    if (!c || c->ShuttingDown() || !isEndState(transfer->state())) return false;
    switch (transfer->type()) {
        case kAcp2NowPlayingTransferArtwork: handleArtworkDataSent(transfer); return true;
        case kAcp2NowPlayingTransferQueuePIDs:
        case kAcp2NowPlayingTransferQueueItems: handlePBQueueListDataSent(transfer); return true;
        default:
            Acp2Log(kCategory, kTag, "%s:%d WARNING, unknown transfer type, fileSend=%s", __func__, __LINE__,
                    transfer->description());
            return false;
    }
}

// On the artwork queue (the transfer's delegate queue).
void Acp2NowPlaying::handleArtworkDataSent(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (_nowPlayingInfoArtworkBuff && _nowPlayingInfoArtworkBuff->buffID() == transfer->buffID()) {
        auto done = std::exchange(_nowPlayingInfoArtworkBuff, nullptr);
        done->cleanupAsyncOnMainQueue();
        return;
    }
    Acp2Log(kCategory, kTag, "%s:%d ERROR, got called with unknown _nowPlayingInfoArtworkBuff=%s fileSend=%s", __func__,
            __LINE__, _nowPlayingInfoArtworkBuff ? _nowPlayingInfoArtworkBuff->description() : std::string("none"),
            transfer->description());
}

// On the queue-list queue.
void Acp2NowPlaying::handlePBQueueListDataSent(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (_nowPlayingInfoPBQueueListBuff && _nowPlayingInfoPBQueueListBuff->buffID() == transfer->buffID()) {
        auto done = std::exchange(_nowPlayingInfoPBQueueListBuff, nullptr);
        done->cleanupAsyncOnMainQueue();
        return;
    }
    Acp2Log(kCategory, kTag, "%s:%d ERROR, got called with unknown _nowPlayingInfoPBQueueListBuff=%s fileSend=%s",
            __func__, __LINE__,
            _nowPlayingInfoPBQueueListBuff ? _nowPlayingInfoPBQueueListBuff->description() : std::string("none"),
            transfer->description());
}

bool Acp2NowPlaying::fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (isShuttingDown() || !transfer) return false;
    auto c = transfer->connection();
    auto main = c && !c->ShuttingDown() ? c->MainQueue() : nullptr;
    if (main) main->async([transfer] { transfer->cancelOnMainQueue(); });
    return false;
}

// --- Snapshots ---

std::shared_ptr<const Bytes> Acp2NowPlaying::queueListData() {
    std::shared_ptr<const Bytes> out;
    _nowPlayingInfoPBQueueListQ->sync([&] {
        std::lock_guard lock(queueDataMutex_);
        out = _nowPlayingInfoPBQueueListData;
    });
    return out;
}

std::shared_ptr<const Bytes> Acp2NowPlaying::queueWindowData() {
    std::shared_ptr<const Bytes> out;
    _nowPlayingInfoPBQueueListQ->sync([&] {
        std::lock_guard lock(queueDataMutex_);
        out = _nowPlayingInfoPBQueueListMetaContentData;
    });
    return out;
}

void Acp2NowPlaying::drainQueueWalkForTesting() {
    _nowPlayingInfoGetPBQueueListQ->sync([] {});
    _nowPlayingInfoPBQueueListQ->sync([] {});
    _nowPlayingInfoUpdateQ->sync([] {});
}

std::shared_ptr<Acp2FileTransferSend> Acp2NowPlaying::artworkTransfer() {
    std::shared_ptr<Acp2FileTransferSend> out;
    _nowPlayingInfoArtworkBuffQ->sync([&] { out = _nowPlayingInfoArtworkBuff; });
    return out;
}

}  // namespace accessory
