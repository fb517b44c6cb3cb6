// A playlist's members travel as a file transfer that its record names: a
// list of identifiers, or on second-version sessions short records that
// also describe members the library does not hold.

#include <algorithm>
#include <cstring>

#include "accessory/features/media_library.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/logging.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::medialib::Item;
using platform::medialib::Playlist;

constexpr int kCategory = kAcp2LogCategoryMediaLibrary;
constexpr uint32_t kOfferedMediaTypes = 0x1CFF;
constexpr uint16_t kTypeIdentifierList = 4, kTypeContentRecords = 7;
// How long a record with no message pending waits for a buffer the
// announced transfers give back.
constexpr auto kBufferIDWaitBound = std::chrono::seconds(10);

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, "#media", fmt, args...);
}
template <class... A>
void fault(Acp2LogFormat fmt, const A &...args) {
    Acp2LogError(kCategory, "#red", fmt, args...);
}

// Writes the low bytes of v, highest first: 0x1234 in 2 bytes gives 12 34, in 4 bytes 00 00 12 34.
void put(Bytes *b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One parameter: its whole length, its number, its data. The length field
// has 16 bits: a parameter longer than it can say is left out, as the
// message encoding leaves it out, rather than told with a wrapped length.
constexpr size_t kMaxParamLength = 0xFFFF;

// The length counts its own two bytes and the two of the number: 4 bytes of data under number 1
// begin with 00 08 00 01. The longest data that fits is 65531 bytes.
void param(Bytes *b, uint16_t id, const Bytes &data) {
    if (data.size() + 4 > kMaxParamLength) return;
    put(b, data.size() + 4, 2);
    put(b, id, 2);
    b->insert(b->end(), data.begin(), data.end());
}

Bytes number(uint64_t v, int bytes) {
    Bytes b;
    put(&b, v, bytes);
    return b;
}

// The terminating zero is part of the data, so "ab" takes 3 bytes and an empty string takes 1.
Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Builds one member's record as parameter 2 with a child for each requested property that has a
// value. Without an item only the identifier can be filled in, so a member the library does not
// hold still gets its place in the list.
Bytes contentRecord(uint64_t pid, const std::optional<Item> &item, const std::vector<uint64_t> &properties) {
    Bytes children;
    // A child goes in only while the record's own length can still say it:
    // the record stays, with what fits.
    auto child = [&](uint16_t id, const Bytes &data) {
        // The first 4 is the record's own header, the second the child's. With 65000 bytes of
        // children, 600 more make 65608 and are left out, while a later child of 100 still fits.
        if (4 + children.size() + 4 + data.size() <= kMaxParamLength) param(&children, id, data);
    };
    auto string = [&](uint16_t id, const std::optional<std::string> Item::*field) {
        if (item && (*item).*field) child(id, text(*((*item).*field)));
    };
    for (uint64_t property : properties) {
        switch (property) {
            case 0:
                // 0 means that the member has no identifier in this library, so none is written.
                if (pid != 0) child(0, number(pid, 8));
                break;
            case 1: string(1, &Item::title); break;
            case 6: string(6, &Item::albumTitle); break;
            case 12: string(12, &Item::artist); break;
            case 14: string(14, &Item::albumArtist); break;
            case 16: string(16, &Item::genre); break;
            case 18: string(18, &Item::composer); break;
            default: break;
        }
    }
    Bytes group;
    param(&group, 2, children);
    return group;
}

std::vector<uint64_t> requestedIDs(const platform::Value &request, const char *key) {
    std::vector<uint64_t> out;
    const platform::Value *list = request.get(key);
    if (!list || !list->asArray()) return out;
    for (const platform::Value &v : *list->asArray())
        if (auto n = v.asUInt()) out.push_back(*n);
    return out;
}

}  // namespace

Acp2FileTransferTypeData_st playlistTransferTypeData(uint64_t persistentID, const std::string &libraryUID) {
    Acp2FileTransferTypeData_st data{};
    data.data.libItem.pid = persistentID;
    // Room for the terminating zero; a cut never splits a character.
    size_t n = std::min<size_t>(libraryUID.size(), kAcp2FileTransferLibUUIDMax - 1);
    while (n > 0 && n < libraryUID.size() && (static_cast<uint8_t>(libraryUID[n]) & 0xC0) == 0x80) --n;
    std::memcpy(data.data.libItem.libUUID, libraryUID.data(), n);
    data.data.libItem.libUUID[n] = 0;
    // The 9 is the 8 bytes of the identifier plus the terminating zero: a UID of 16 bytes gives
    // 25.
    data.len = static_cast<uint16_t>(n + 9);
    return data;
}

// Keeps the playlist's order and its repeated entries. A member is dropped only when the store
// knows it and its media type is not offered; one with identifier 0 or unknown to the store stays,
// and the caller decides how to describe it.
std::vector<uint64_t> Acp2MediaLibraryInfo::getPlaylistItems(const Playlist &playlist) {
    std::vector<uint64_t> out;
    for (uint64_t pid : playlist.items) {
        const auto item = store_ && pid ? store_->item(library_.uniqueIdentifier, pid) : std::nullopt;
        if (item && (item->mediaType & kOfferedMediaTypes) == 0) continue;
        out.push_back(pid);
    }
    return out;
}

// Settles how the playlist's members travel and queues the transfer, which then waits on
// *returnSem. An empty result means that the record goes out without content, while noBuffer means
// that the playlist must be tried again.
Acp2MediaLibraryInfo::PlaylistContentChild Acp2MediaLibraryInfo::_playlistContentChild(
    const Playlist &playlist, bool messagePending, std::shared_ptr<Acp2MediaSignal> *returnSem) {
    *returnSem = nullptr;
    // Mixes and folders are recorded without content, so they take no buffer.
    if (playlist.isSavantMix.value_or(false) || playlist.isFolder.value_or(false)) return {};
    auto connection = connection_;
    const uint8_t sessionID = connection ? connection->sessionIDForServiceType(1) : 0;
    auto manager = connection ? connection->fileTransferManager() : nullptr;
    if (sessionID == 0 || !manager) return {};
    const uint8_t version = connection->sessionVersionForID(sessionID);

    // With a message pending, the buffers its own transfers hold come back
    // only after it is sent: no wait, the record fails and the message goes.
    // Without one, the transfers already announced can finish: a bounded wait.
    const uint8_t buffID = takeBufferID(connection, manager, sessionID, !messagePending);
    if (!Acp2FileTransferSend::validBuffID(buffID)) {
        // When the updates are ending, the lack of a buffer is no stall: the empty result lets the
        // pass finish by its own checks.
        if (updatesGoing()) return {};
        fault("%s:%d ERROR: Couldn't get bufferID! Cannot send playlist content! Stop and try later for this "
              "playlist!\n",
              "_playlistContentChild", __LINE__);
        PlaylistContentChild failed;
        failed.noBuffer = true;
        return failed;
    }

    const auto properties = requestedIDs(request_.dbUpdateList, "PlaylistProperty");
    const auto members = getPlaylistItems(playlist);
    auto sem = std::make_shared<Acp2MediaSignal>();
    PlaylistContentChild child;
    // Older sessions get the identifier list whichever of the two properties was requested, 8
    // bytes for each member: 3 members make 24 bytes.
    if (version < 2) {
        auto list = std::make_shared<Bytes>();
        for (uint64_t pid : members) put(list.get(), pid, 8);
        startPlaylistTransfer(sessionID, buffID, playlist.persistentID, kTypeIdentifierList, list, sem);
        child.bufferID = buffID;
    } else {
        const bool listWanted = std::count(properties.begin(), properties.end(), 5) > 0;
        const bool contentWanted = std::count(properties.begin(), properties.end(), 7) > 0;
        std::optional<Bytes> list, content;
        if (listWanted) list.emplace();
        if (contentWanted) {
            content.emplace();
            // The records are preceded by the number of members; for 3 members this parameter is
            // 00 08 00 00 00 00 00 03.
            param(&*content, 0, number(members.size(), 4));
            param(&*content, 1, number(0, 4));
        }
        const auto recordProperties = requestedIDs(request_.dbUpdateList, "PlaylistContentItemProperty");
        bool foreign = false;
        for (uint64_t pid : members) {
            const auto item = store_ && pid ? store_->item(library_.uniqueIdentifier, pid) : std::nullopt;
            // One member without an identifier, unknown to the store or outside the library is
            // enough to settle the form for the whole playlist.
            if (!foreign && (pid == 0 || !item || !item->inLibrary)) {
                foreign = true;
                // The list cannot name this member: the records go instead.
                if (listWanted && contentWanted) list.reset();
            }
            // Both forms are built side by side, because a foreign member may turn up last and the
            // records of the earlier members must then be there already.
            if (content) {
                const Bytes record = contentRecord(pid, item, recordProperties);
                content->insert(content->end(), record.begin(), record.end());
            }
            if (list) put(&*list, pid, 8);
        }
        // The list is preferred when it survived the loop. If only the list was requested it is
        // sent even with foreign members, since there are no records to replace it.
        if (list) {
            startPlaylistTransfer(sessionID, buffID, playlist.persistentID, kTypeIdentifierList,
                                  std::make_shared<Bytes>(std::move(*list)), sem);
            child.bufferID = buffID;
        } else if (content) {
            startPlaylistTransfer(sessionID, buffID, playlist.persistentID, kTypeContentRecords,
                                  std::make_shared<Bytes>(std::move(*content)), sem);
            child.contentRecords = true;
        } else {
            // Nothing will be sent, so the ID taken above goes back at once instead of staying in
            // use.
            manager->releaseBufferIdForSession(buffID, sessionID);
            return {};
        }
    }
    *returnSem = sem;
    return child;
}

uint8_t Acp2MediaLibraryInfo::takeBufferID(const std::shared_ptr<Acp2Connection> &connection,
                                           const std::shared_ptr<Acp2FileTransferManager> &manager, uint8_t sessionID,
                                           bool wait) {
    // IDs are handed out on the connection's main queue; this queue never
    // blocks on it, since the connection's teardown there waits for this one.
    auto queue = connection->MainQueue();
    // The deadline covers all the rounds together, not each one, and matters only when wait is
    // true.
    const auto giveUp = std::chrono::steady_clock::now() + kBufferIDWaitBound;
    for (;;) {
        // The signal and the ID are shared with the block, which may run after this call has given
        // up and must still find them alive.
        auto done = std::make_shared<Acp2MediaSignal>();
        auto id = std::make_shared<std::atomic<uint8_t>>(0);
        {
            // Checking for the shutdown and registering the signal under one lock leaves no gap in
            // which a shutdown could miss it. Expired entries are dropped here, so the list does
            // not grow with every call.
            std::lock_guard lock(waitMutex_);
            if (isShuttingDown_) return 0;
            std::erase_if(transferSems_, [](const auto &w) { return w.expired(); });
            transferSems_.push_back(done);
        }
        queue->async([manager, sessionID, id, done] {
            *id = manager->generateBufferIdForSession(sessionID);
            done->open();
        });
        done->waitFor(kBufferIDWaitBound);
        if (Acp2FileTransferSend::validBuffID(*id)) {
            // Opened by a teardown before the ID came: nobody will use it.
            if (isShuttingDown_) return 0;
            return *id;
        }
        // Without wait there is a single attempt: the caller has a pending message whose sending
        // can free buffers, so waiting here would gain nothing.
        if (!wait || updatesGoing() || std::chrono::steady_clock::now() >= giveUp) return 0;
        // The announced transfers give their IDs back as they end; look again shortly.
        if (shutdownSignal_->waitFor(std::chrono::milliseconds(10))) return 0;
    }
}

void Acp2MediaLibraryInfo::startPlaylistTransfer(uint8_t sessionID, uint8_t buffID, uint64_t playlistID, uint16_t type,
                                                 std::shared_ptr<const Bytes> data,
                                                 std::shared_ptr<Acp2MediaSignal> sem) {
    {
        std::lock_guard lock(waitMutex_);
        std::erase_if(transferSems_, [](const auto &w) { return w.expired(); });
        transferSems_.push_back(sem);
        if (isShuttingDown_) sem->open();
    }
    auto self = shared_from_this();
    // Weak, so a queued transfer does not keep a closed connection alive; if it is gone, no
    // transfer is made.
    std::weak_ptr<Acp2Connection> weakConnection = connection_;
    playlistContentUpdateQ_->async([self, weakConnection, sessionID, buffID, playlistID, type, data, sem] {
        auto connection = weakConnection.lock();
        bool sent = false;
        if (self->enableLibraryUpdate_ && !self->isShuttingDown_) {
            // Holds the file back until the message with its record has been sent, so the
            // accessory knows the buffer before data arrives. After the bound the transfer starts
            // regardless, so one lost message does not block the queue for good.
            if (!sem->waitFor(transferStartBound()))
                note("%s:%d timeout waiting for semaphore_wait sessionID=%u buffID=%xh", "startPlaylistTransfer",
                     __LINE__, sessionID, buffID);
            // Tested again because a stop or a shutdown may have come during the wait, and a
            // shutdown opens the signal too.
            if (self->enableLibraryUpdate_ && !self->isShuttingDown_) {
                auto transfer = self->_prepareTransferForBuffID(connection, buffID, playlistID, type);
                sent = transfer && transfer->sendFile(data);
                if (!sent) {
                    fault("%s:%d ERROR!!!: Failed to start file transfer, ftSend=%p data=%zu", "startPlaylistTransfer",
                          __LINE__, static_cast<const void *>(transfer.get()), data->size());
                    // Once a transfer object exists, ending it is left to its own cancel and
                    // cleanup, so the release below is skipped.
                    if (transfer) {
                        transfer->cancelOnMainQueue();
                        transfer->cleanupAsyncOnMainQueue();
                        return;
                    }
                }
            }
        }
        // Not sent and no transfer made: the buffer ID goes back.
        if (!sent) {
            auto manager = connection ? connection->fileTransferManager() : nullptr;
            // The ID is released only if no transfer is found under it; taking it from a live
            // transfer would let a second one use the same buffer.
            if (manager && !manager->findTransferForBuffID(buffID)) manager->releaseBufferIdForSession(buffID, sessionID);
        }
    });
}

std::shared_ptr<Acp2FileTransferSend> Acp2MediaLibraryInfo::_prepareTransferForBuffID(
    const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint64_t playlistID, uint16_t type) {
    auto manager = connection ? connection->fileTransferManager() : nullptr;
    if (!manager) return nullptr;
    // A transfer already under this ID is reused, so that two never share a buffer.
    if (auto existing = std::dynamic_pointer_cast<Acp2FileTransferSend>(manager->findTransferForBuffID(buffID)))
        return existing;
    const auto typeData = playlistTransferTypeData(playlistID, UIDString_);
    return Acp2FileTransferSend::initWithConnectionBuffIDTypeTypeDataDelegateOnQueue(
        connection, buffID, type, &typeData, std::weak_ptr<Acp2FileTransferSendDelegate>(shared_from_this()),
        playlistContentUpdateQ_);
}

// Cleans up only in the three end states, finished, cancelled and failed; in others the transfer
// is still in use and is left alone.
void Acp2MediaLibraryInfo::fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (!transfer) return;
    auto connection = transfer->connection();
    if (!connection || connection->ShuttingDown()) return;
    const int state = transfer->state();
    if (state == kAcp2FileTransferStateFinishSend || state == kAcp2FileTransferStateCancelSend ||
        state == kAcp2FileTransferStateFailSend)
        transfer->cleanupAsyncOnMainQueue();
}

bool Acp2MediaLibraryInfo::fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (!transfer) return false;
    auto connection = transfer->connection();
    if (isShuttingDown_ || !connection || connection->ShuttingDown()) return false;
    const int state = transfer->state();
    // A transfer that has not got going while a pass runs may just be waiting for its record,
    // which can sit in a message not yet sent. The timeout is then answered with true and nothing
    // is cancelled.
    if (processingDiffUpdate_ && (state == kAcp2FileTransferStateIdle || state == kAcp2FileTransferStateSetup ||
                                  state == kAcp2FileTransferStatePauseSend)) {
        note("%s:%d buffID=%d(%x) still processing diff update.", "fileTransferSendDidTimeout", __LINE__,
             transfer->buffID(), transfer->buffID());
        return true;
    }
    // Once no pass is running, or the transfer was already under way, the timeout is real and the
    // transfer is cancelled.
    transfer->cancelOnMainQueue();
    return false;
}

}  // namespace accessory
