// MediaLibraryUpdate: a library's items and playlists sent to the accessory
// in revisioned batches, all of them or those after the accessory's
// revision, then the changes as the library reports them.

#include <algorithm>
#include <set>
#include <utility>

#include "accessory/features/media_app_helper.h"
#include "accessory/features/media_library.h"
#include "accessory/features/now_playing.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "accessory/session/result_codes.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;
using platform::medialib::Change;
using platform::medialib::Item;
using platform::medialib::Playlist;
using Signals = std::vector<std::shared_ptr<Acp2MediaSignal>>;

constexpr int kCategory = kAcp2LogCategoryMediaLibrary;
constexpr const char *kTag = "#media";
// An item is offered when its media type shares at least one bit with this mask: 0x401 does, 0x300
// does not.
constexpr uint32_t kOfferedMediaTypes = 0x1CFF;

// The first bounds how long _sendOutMessage waits for a message to complete, the second how long a
// playlist's transfer waits for the message that names it.
std::atomic<int64_t> completionBoundMs{5000}, transferStartBoundMs{2000};

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, kTag, fmt, args...);
}
template <class... A>
void fault(Acp2LogFormat fmt, const A &...args) {
    Acp2LogError(kCategory, "#red", fmt, args...);
}

// The property numbers a request lists under key, in order.
std::vector<uint64_t> requested(const Value &request, const char *key) {
    // A missing key or a value that is not an array gives an empty list, which callers read as
    // nothing requested. Entries that are not numbers are skipped; repeated numbers stay, so such
    // a property is written twice.
    std::vector<uint64_t> out;
    const Value *list = request.get(key);
    if (!list || !list->asArray()) return out;
    for (const Value &v : *list->asArray())
        if (auto n = v.asUInt()) out.push_back(*n);
    return out;
}

// Clearing the list makes a second call harmless, so the pass can call this after every send and
// again at each exit.
void openAll(Signals *signals) {
    for (auto &s : *signals)
        if (s) s->open();
    signals->clear();
}

}  // namespace

void Acp2MediaLibraryInfo::setWaitBoundsForTesting(std::chrono::milliseconds completion,
                                                   std::chrono::milliseconds transferStart) {
    completionBoundMs = completion.count();
    transferStartBoundMs = transferStart.count();
}

std::chrono::milliseconds Acp2MediaLibraryInfo::transferStartBound() {
    return std::chrono::milliseconds(transferStartBoundMs.load());
}

bool Acp2MediaLibraryInfo::isItemAd(const Item &item) { return !item.storeAdIdentifier.empty(); }

// anchor_ is written on libraryUpdateQ_, so it is read there too. The call therefore waits behind
// a running pass and must not be made from that queue.
std::optional<std::string> Acp2MediaLibraryInfo::anchor() {
    std::optional<std::string> a;
    libraryUpdateQ_->sync([&] { a = anchor_; });
    return a;
}

// The observers hold only a weak reference, so a registration does not keep this object alive, and
// a notification that comes after its end does nothing. Radio listens for station changes alone;
// the other types listen for contents, dynamic properties and cloud tracks.
void Acp2MediaLibraryInfo::registerForNotifications() {
    std::weak_ptr<Acp2MediaLibraryInfo> weak = weak_from_this();
    const std::string id = library_.uniqueIdentifier;
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    if (libraryType_ == kAcp2MediaLibraryRadio) {
        libraryObserver_ = center.addObserver(platform::medialib::kRadioStationsChangedNotification, nullptr,
                                              [weak](const platform::notify::Notification &) {
                                                  if (auto self = weak.lock()) self->_radioLibraryChanged();
                                              });
        return;
    }
    // A change of the library's contents or of its dynamic properties starts a pass.
    auto changed = [weak, id](const platform::notify::Notification &n) {
        const Value *library = n.userInfo.get(platform::medialib::kLibraryChangedLibraryKey);
        // The notification covers every library, so one that names another library, or none, is
        // dropped before it can start a pass here.
        if (!library || !library->asString() || *library->asString() != id) return;
        if (auto self = weak.lock()) self->_mediaLibraryChanged();
    };
    libraryObserver_ = center.addObserver(platform::medialib::kLibraryChangedNotification, nullptr, changed);
    dynamicObserver_ =
        center.addObserver(platform::medialib::kLibraryDynamicPropertiesChangedNotification, nullptr, changed);
    cloudObserver_ = center.addObserver(platform::medialib::kCloudTracksChangedNotification, nullptr,
                                        [weak](const platform::notify::Notification &) {
                                            if (auto self = weak.lock()) self->_canShowCloudTracksDidChangeNotification();
                                        });
}

// An ID of 0 means not registered. Each ID is swapped for 0 as it is removed, so calling this
// twice, or for a radio library with just one observer, removes nothing twice.
void Acp2MediaLibraryInfo::removeObservers() {
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    if (libraryObserver_) center.removeObserver(std::exchange(libraryObserver_, 0));
    if (dynamicObserver_) center.removeObserver(std::exchange(dynamicObserver_, 0));
    if (cloudObserver_) center.removeObserver(std::exchange(cloudObserver_, 0));
}

// True means that the updates must end: they were stopped, or this object or its connection is
// shutting down or gone. The pass asks again before each change and each retry, so a stop takes
// effect in mid-pass.
bool Acp2MediaLibraryInfo::updatesGoing() const {
    return !enableLibraryUpdate_ || isShuttingDown_ || !connection_ || connection_->ShuttingDown();
}

// --- Start and stop ---

void Acp2MediaLibraryInfo::startSendingMediaLibraryUpdates(Value request, bool requestedTransferID,
                                                           bool requestedMetaList, bool requestedMetaProperties) {
    // The exchange lets one of two concurrent starts through. A second request is dropped, not
    // merged: to change what is asked for, stop first and then start again.
    if (enableLibraryUpdate_.exchange(true)) {
        note("WARNING: MediaLibraryUpdate already running for library %s\n", UIDString_);
        return;
    }
    auto self = shared_from_this();
    libraryUpdateQ_->async([self, request = std::move(request), requestedTransferID, requestedMetaList,
                            requestedMetaProperties]() mutable {
        auto connection = self->connection_;
        // A stop or a shutdown may have come between the call and this block, so the conditions
        // are tested again on the queue before request_ is touched.
        if (!self->enableLibraryUpdate_ || !connection || connection->ShuttingDown() || self->isShuttingDown_) {
            fault("%s:%d ERROR: MediaLibraryUpdates not started, _enableLibraryUpdate: %d, tmpConnPtr ShuttingDown: "
                  "%d, mediaLibraryInfo instance isShuttingDown: %d",
                  "startSendingMediaLibraryUpdates", __LINE__, self->enableLibraryUpdate_.load(),
                  !connection || connection->ShuttingDown(), self->isShuttingDown_.load());
            return;
        }
        UpdateRequest &r = self->request_;
        const Value::Dictionary *entries = request.asDictionary();
        const bool empty = !entries || entries->empty();
        // For this key and the next, presence is what counts; the value is not read.
        r.sendHideNonLocal = request.get("HideNonLocal") != nullptr;
        r.sendPlayAllSongsCapable = request.get("PlayAllSongsCapable") != nullptr;
        r.requestedTransferID = requestedTransferID;
        r.requestedMetaList = requestedMetaList;
        r.requestedMetaProperties = requestedMetaProperties;
        const Value *anchor = request.get("Anchor");
        // An anchor that is missing or not a string becomes nullopt, which makes the first pass a
        // full one.
        r.anchor = anchor && anchor->asString() ? std::optional<std::string>(*anchor->asString()) : std::nullopt;
        // Moved last: the entries and anchor pointers above point into the request and must not be
        // used after this line.
        r.dbUpdateList = std::move(request);
        // An empty request is stored, but no first pass starts for it.
        if (empty) return;
        // Taken again: a stop cleared it, and the first message must report the state as it is.
        if (self->libraryType_ != kAcp2MediaLibraryRadio && self->store_)
            self->showCloudTracks_ = self->store_->cloudTracksShown();
        else if (self->libraryType_ == kAcp2MediaLibraryRadio)
            self->showCloudTracks_ = true;
        // Set to the opposite of the present state, so the first message finds a difference and
        // reports the state if HideNonLocal was requested.
        self->showCloudTracksLastSent_ = !self->showCloudTracks_;
        note("startSendingMediaLibraryUpdates: libUID=%s", self->UIDString_);
        if (self->libraryType_ == kAcp2MediaLibraryRadio) {
            self->_beginRadioLibraryUpdates();
            return;
        }
        // The token the store lists now wins over the one library_ carries, which serves only when
        // there is no store or the store no longer lists this library.
        std::string validity = self->library_.syncValidityToken;
        for (const auto &library : self->store_ ? self->store_->libraries() : std::vector<platform::medialib::Library>{})
            if (library.uniqueIdentifier == self->library_.uniqueIdentifier) validity = library.syncValidityToken;
        // The returned revision is kept as the point from which the next library change continues.
        self->anchor_ = self->_beginMediaLibraryUpdatesWithAnchor(r.anchor, validity);
    });
}

void Acp2MediaLibraryInfo::stopSendingMediaLibraryUpdates() {
    // Cleared before the queue is entered: a running pass sees it at its next check and ends
    // early, which shortens the wait in sync below. Calling this from libraryUpdateQ_ would block
    // on itself.
    enableLibraryUpdate_ = false;
    // The request (and with it the hide-non-local and play-all flags) goes on the queue.
    libraryUpdateQ_->sync([this] { request_ = UpdateRequest{}; });
    showCloudTracks_ = false;
    showCloudTracksLastSent_ = true;
}

void Acp2MediaLibraryInfo::_mediaLibraryChanged() {
    if (!enableLibraryUpdate_ || isShuttingDown_) return;
    auto self = shared_from_this();
    libraryUpdateQ_->async([self] {
        // The test above only saves queueing a block; this one counts, since the updates may have
        // stopped while the block waited its turn.
        if (self->updatesGoing()) return;
        if (self->libraryType_ == kAcp2MediaLibraryRadio) return;
        // Continues from the revision the last pass returned, so only later changes are sent. If
        // that pass returned nullopt, everything is sent again.
        self->anchor_ = self->_beginMediaLibraryUpdatesWithAnchor(self->anchor_, self->syncValidityPID_);
    });
}

void Acp2MediaLibraryInfo::_canShowCloudTracksDidChangeNotification() {
    if (isShuttingDown_) {
        note("%s:%d not enabled or shuttingDown, ignore", "_canShowCloudTracksDidChangeNotification", __LINE__);
        return;
    }
    auto self = shared_from_this();
    libraryUpdateQ_->async([self] {
        if (self->isShuttingDown_) return;
        // The state is refreshed even when no updates run; only the message below depends on a
        // running session and on a difference from what was last sent.
        if (self->libraryType_ != kAcp2MediaLibraryRadio && self->store_)
            self->showCloudTracks_ = self->store_->cloudTracksShown();
        if (self->updatesGoing() || self->showCloudTracks_ == self->showCloudTracksLastSent_) return;
        Signals none;
        // This message carries no anchor, since no library change goes with it and the accessory's
        // revision must stay where it is. Progress 1 of 1 gives 100 if the accessory asked for it.
        self->_sendOutMessage(Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate), std::nullopt, &none, false, 1,
                              1);
    });
}

// --- The pass ---

bool Acp2MediaLibraryInfo::_isVisibleUpdate(const Change &change) {
    // A deleted entity can no longer be looked up in the store, so its deletion counts as visible
    // without a lookup.
    if (change.deletion) return true;
    if (!store_) return false;
    switch (change.entity) {
        case Change::Entity::Playlist: {
            const auto playlist = store_->playlist(library_.uniqueIdentifier, change.persistentID);
            // A SavantMix counts as visible even when it is marked hidden; for other playlists the
            // hidden mark decides.
            return playlist && (playlist->isSavantMix.value_or(false) || !playlist->isHidden);
        }
        case Change::Entity::Item: {
            const auto item = store_->item(library_.uniqueIdentifier, change.persistentID);
            return item && (item->mediaType & kOfferedMediaTypes) != 0;
        }
        default:
            return false;
    }
}

// Decides whether an item change is recorded. Deletions pass without a lookup, so the accessory
// can drop an item whose type is no longer known; ads and items outside the mask do not pass.
bool Acp2MediaLibraryInfo::itemTaken(const Change &change, uint32_t mask) {
    if (change.deletion) return true;
    const auto item = store_ ? store_->item(library_.uniqueIdentifier, change.persistentID) : std::nullopt;
    if (!item || isItemAd(*item) || (item->mediaType & mask) == 0) return false;
    if (item->inLibrary) return true;
    // An item outside the library passes only when cached tracks are allowed, the user is
    // subscribed, and the request did not ask for both the meta list and the meta properties.
    return Acp2MediaLibrary::allowCachedTracksForOvrinMusic() && subscribedToOvrinMusic() &&
           !(request_.requestedMetaProperties && request_.requestedMetaList);
}

// Runs on libraryUpdateQ_ and returns the revision to continue from, or nullopt when the next pass
// must send everything. Changes gather in one pending message, which goes out when it is large
// enough, when the kind of change switches, or when the list ends.
std::optional<std::string> Acp2MediaLibraryInfo::_beginMediaLibraryUpdatesWithAnchor(std::optional<std::string> revision,
                                                                                      const std::string &validity) {
    if (isShuttingDown_) {
        note("beginMediaLibraryUpdates: ShuttingDown, ignore");
        return std::nullopt;
    }
    // Sets the flag for the length of the pass and clears it on every return path.
    // fileTransferSendDidTimeout reads it to tell a transfer that is merely waiting for the pass
    // from one that is stuck.
    struct Processing {
        std::atomic<bool> &flag;
        explicit Processing(std::atomic<bool> &f) : flag(f) { flag = true; }
        ~Processing() { flag = false; }
    } processing(processingDiffUpdate_);
    const uint32_t mask = MediaLibraryHelper::sharedInstance()->getFilteredMediaTypesMask(kOfferedMediaTypes);
    bool full = !revision;
    std::string current = validity;
    if (store_)
        for (const auto &library : store_->libraries())
            if (library.uniqueIdentifier == library_.uniqueIdentifier) current = library.syncValidityToken;
    // A different token means that the accessory's revision belongs to another state of the
    // library and cannot be continued. The pass starts over from "0" as a full update and keeps
    // the new token for the next comparison.
    if (current != validity) {
        syncValidityPID_ = current;
        full = true;
        revision = "0";
    }
    const auto changes =
        store_ ? store_->changesSince(library_.uniqueIdentifier, revision) : std::vector<Change>{};
    const auto total = static_cast<uint32_t>(changes.size());
    auto port = connection_ ? connection_->port() : nullptr;
    // A message is sent once it grows past half a packet, which leaves room for the record that
    // crosses the line. A MaxPacketSize of 2048 gives 1024; without a port the figure is 32767.
    const uint16_t threshold = static_cast<uint16_t>(std::min<uint32_t>(port ? port->MaxPacketSize() : 0xFFFF, 0xFFFF) / 2);
    std::string last = revision.value_or("0");

    const bool wantPlaylists = !requested(request_.dbUpdateList, "PlaylistProperty").empty();
    const bool wantItems = !requested(request_.dbUpdateList, "ItemProperty").empty();
    std::shared_ptr<Acp2Message> pending;
    Signals sems;
    // The persistent IDs recorded in the pending message. Playlists and items share the set, so
    // equal IDs of different kinds also split the message.
    std::set<uint64_t> keys;
    // A full update starts by skipping: deletions and invisible changes ahead of the first visible
    // one mean nothing to an accessory that starts from scratch. resetDue marks the first message
    // of a full update and no later one.
    bool skipping = full, previousWasDeletion = false, resetDue = full;
    std::optional<std::string> lastSentRevision, sentRevision;
    uint32_t lastSentPosition = 0, i = 0;
    // A playlist that found no buffer even with nothing pending: the pass
    // ends where the accessory stands, to be taken up by the next one.
    bool stalled = false;

    // Sends the pending message under the given revision. The position and the revision move only
    // when the message was handed on, so a refused send does not count as progress.
    auto sendStep = [&](const std::string &rev) {
        if (_sendOutMessage(pending, rev, &sems, resetDue, i, total)) {
            sentRevision = rev;
            keys.clear();
            lastSentRevision = last;
            lastSentPosition = i;
        }
        // Needed for the refused send: _sendOutMessage then returns before it opens the signals,
        // and the transfers would wait out their bound.
        openAll(&sems);
        pending = nullptr;
        resetDue = false;
    };

    for (const Change &change : changes) {
        ++i;
        if (updatesGoing()) break;
        const bool deletion = change.deletion;
        // With a deletion at revision 5, a hidden playlist at 6 and an item at 7, a full update
        // records nothing until 7, while last follows along to 6.
        if (skipping && (deletion || !_isVisibleUpdate(change))) {
            last = change.revision;
            continue;
        }
        // Deletions and other changes never share a message.
        if (pending && deletion != previousWasDeletion) sendStep(last);
        const uint64_t key = change.persistentID;
        bool retry = false;
        do {
            retry = false;
            if (updatesGoing()) break;
            bool success = true, added = false;
            if (pending && keys.count(key)) {
                // The same entity twice: the first goes out before it is recorded again.
                retry = true;
            } else if (change.entity == Change::Entity::Playlist) {
                // When playlists were not requested or music is not shown, the change is passed
                // over, yet its revision still counts as handled.
                if (wantPlaylists && MediaLibraryHelper::sharedInstance()->showMusic()) {
                    std::shared_ptr<Acp2MediaSignal> sem;
                    // Noted before the call, because the outcome of a failure depends on it. With
                    // a message pending, sending it lets its transfers finish and give buffers
                    // back, so a retry makes sense; with none, nothing is left to free and the
                    // pass stalls.
                    const bool hadPending = pending != nullptr;
                    pending = _handleMediaLibraryPlaylistUpdate(change, pending, &sem, &success, &added);
                    retry = !success;
                    // Kept until the message that names the transfer is sent; opening it earlier
                    // could start the file before the accessory knows its buffer.
                    if (sem) sems.push_back(std::move(sem));
                    if (!success && !hadPending) {
                        stalled = true;
                        break;
                    }
                }
            } else if (change.entity == Change::Entity::Item) {
                if (wantItems && itemTaken(change, mask))
                    pending = _handleMediaLibraryItemUpdate(change, pending, &success, &added, deletion);
                else
                    note("%s:%d item not taken pid=%llu", "beginMediaLibraryUpdates", __LINE__,
                         static_cast<unsigned long long>(key));
            } else {
                note("%s:%d entity not handled revision=%s", "beginMediaLibraryUpdates", __LINE__, change.revision);
            }
            if (added) keys.insert(key);
            // A retry sends at once, whatever the size, because the change could not join this
            // message. If the change at revision 9 fails after 8 was recorded, the message goes
            // out as 8 and 9 is tried again in a new one.
            if (pending && enableLibraryUpdate_ &&
                (retry || i == total || pending->getRawMsgLength() > threshold))
                sendStep(retry ? last : change.revision);
            // Moves on for changes that were not taken as well, so the next pass does not look at
            // them again.
            last = change.revision;
        } while (retry);
        if (stalled) break;
        previousWasDeletion = deletion;
        // Skipping ends at the first visible change; from then on deletions are recorded even in a
        // full update.
        skipping = false;
    }

    if (stalled) {
        fault("%s:%d ERROR: no buffer for a playlist transfer, pass ends at %s", "beginMediaLibraryUpdates", __LINE__,
              sentRevision.value_or(revision.value_or("(none)")));
        openAll(&sems);
        // The pass hands back only what the accessory was sent. If 2 was the last revision sent
        // and the playlist at 3 found no buffer, 2 is returned and the next pass begins with 3.
        if (sentRevision) return sentRevision;
        // Nothing was sent: a full update has to stay full, so nullopt, while a partial one keeps
        // the revision it started from.
        return full ? std::nullopt : revision;
    }
    // Closes the pass with what is still pending, or with a message that holds no records. Passing
    // total for both figures makes the progress 100.
    auto finalSend = [&](const std::optional<std::string> &rev) {
        auto message = pending ? pending : Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate);
        _sendOutMessage(message, rev, &sems, resetDue, total, total);
        pending = nullptr;
    };
    // With no changes at all a message still goes out, so the accessory learns the current
    // revision and, in a full update, that the library starts empty.
    if (i == 0)
        finalSend(last);
    else if (lastSentPosition == 0) {
        // There were changes but no message was sent for them; the accessory hears of it only if
        // it asked for progress, which would otherwise never reach 100.
        if (request_.dbUpdateList.get("Progress")) finalSend(last);
    } else if (lastSentPosition < total)
        finalSend(lastSentRevision);
    // Signals can be left when the loop broke off early. Unopened, each would hold its transfer on
    // the content queue for the whole bound.
    openAll(&sems);
    return last;
}

// --- Records ---

std::shared_ptr<Acp2Message> Acp2MediaLibraryInfo::_handleMediaLibraryItemUpdate(const Change &change,
                                                                                 std::shared_ptr<Acp2Message> message,
                                                                                 bool *success, bool *added,
                                                                                 bool forceDelete) {
    *success = true;
    *added = false;
    if (change.entity != Change::Entity::Item) {
        note("%s:%d NOT item entity=%llu", "_handleMediaLibraryItemUpdate", __LINE__,
             static_cast<unsigned long long>(change.persistentID));
        return message;
    }
    if (!message) message = Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate);
    if (forceDelete || change.deletion) {
        // A deletion is a bare identifier under parameter 4, outside any group. The store is not
        // asked, since it may no longer hold the item.
        message->createParamWithIDAndDataU64(4, change.persistentID);
        *added = true;
        return message;
    }
    // Looked up again because the item may have gone since itemTaken saw it. In that case nothing
    // is added, and *added stays false so the caller does not remember the ID.
    const auto item = store_ ? store_->item(library_.uniqueIdentifier, change.persistentID) : std::nullopt;
    if (!item || (item->mediaType & kOfferedMediaTypes) == 0) return message;
    auto group = message->allocAndAddGroupWithID(2);
    if (!group) return message;
    addItemProperties(*group, *item);
    *added = true;
    return message;
}

// Writes the properties in the order of the request. A value the library does not have is left out
// rather than sent as zero, so the accessory can tell unknown from none; properties 25 and 27 are
// written in any case.
void Acp2MediaLibraryInfo::addItemProperties(Acp2GroupParam &group, const Item &item) {
    auto u64 = [&](uint16_t id, const std::optional<uint64_t> &v) {
        if (v) group.allocAndAddParamIDWithU64Data(id, *v);
    };
    auto u16 = [&](uint16_t id, const std::optional<uint16_t> &v) {
        if (v) group.allocAndAddParamIDWithU16Data(id, *v);
    };
    auto text = [&](uint16_t id, const std::optional<std::string> &v) {
        if (v) group.allocAndAddParamIDWithQFString(id, *v);
    };
    for (const uint64_t property : requested(request_.dbUpdateList, "ItemProperty")) {
        switch (property) {
            case 0: group.allocAndAddParamIDWithU64Data(0, item.persistentID); break;
            case 1: text(1, item.title); break;
            case 2: {
                // One kind per group the item's media types meet.
                static constexpr std::pair<uint32_t, uint8_t> kKinds[] = {
                    {0x801, 0}, {0x402, 1}, {0x4, 2}, {0x1008, 3}};
                // An item may meet several groups and then gets parameter 2 several times: media
                // type 0x1004 meets 0x4 and 0x1008 and gives kinds 2 and 3. One that meets none
                // gets no kind.
                for (const auto &[types, kind] : kKinds)
                    if (item.mediaType & types) group.allocAndAddParamIDWithU8Data(2, kind);
                break;
            }
            case 3:
                if (item.rating) group.allocAndAddParamIDWithU8Data(3, *item.rating);
                break;
            case 4:
                // The library's figure may lie outside what the field holds.
                if (item.playbackDuration)
                    group.allocAndAddParamIDWithU32Data(4, Acp2NowPlayingMilliseconds(*item.playbackDuration));
                break;
            case 5: u64(5, item.albumPersistentID); break;
            case 6: text(6, item.albumTitle); break;
            case 7: u16(7, item.albumTrackNumber); break;
            case 8: u16(8, item.albumTrackCount); break;
            case 9: u16(9, item.discNumber); break;
            case 10: u16(10, item.discCount); break;
            case 11: u64(11, item.artistPersistentID); break;
            case 12: text(12, item.artist); break;
            case 13: u64(13, item.albumArtistPersistentID); break;
            case 14: text(14, item.albumArtist); break;
            case 15: u64(15, item.genrePersistentID); break;
            case 16: text(16, item.genre); break;
            case 17: u64(17, item.composerPersistentID); break;
            case 18: text(18, item.composer); break;
            case 19:
                if (item.isCompilation) group.allocAndAddParamIDWithU8Data(19, *item.isCompilation ? 1 : 0);
                break;
            // An unknown storage state is reported as 0, the same as not stored.
            case 25: group.allocAndAddParamIDWithU8Data(25, item.storedOnDevice.value_or(false) ? 1 : 0); break;
            case 27:
                // Counts only the chapters of kind 1: kinds 1, 2, 1 give 2, and an item without
                // chapters gives 0.
                group.allocAndAddParamIDWithU16Data(
                    27, static_cast<uint16_t>(std::count(item.chapterKinds.begin(), item.chapterKinds.end(), 1)));
                break;
            default: break;
        }
    }
}

// Three results go back beside the message: *success is false only when no buffer was to be had,
// *added tells whether a record or deletion was written, and *returnSem holds back the content
// transfer until the caller has sent the message.
std::shared_ptr<Acp2Message> Acp2MediaLibraryInfo::_handleMediaLibraryPlaylistUpdate(
    const Change &change, std::shared_ptr<Acp2Message> message, std::shared_ptr<Acp2MediaSignal> *returnSem,
    bool *success, bool *added) {
    *success = true;
    *added = false;
    *returnSem = nullptr;
    if (change.entity != Change::Entity::Playlist) {
        note("%s:%d NOT playlist entity=%llu", "_handleMediaLibraryPlaylistUpdate", __LINE__,
             static_cast<unsigned long long>(change.persistentID));
        return message;
    }
    std::optional<Playlist> playlist;
    if (!change.deletion) {
        playlist = store_ ? store_->playlist(library_.uniqueIdentifier, change.persistentID) : std::nullopt;
        // A playlist that vanished after the change was listed is not a failure: success stays
        // true and the pass moves on.
        if (!playlist) return message;
        const bool savantMix = playlist->isSavantMix.value_or(false);
        if (savantMix && !Acp2MediaLibrary::isSavantMixesSupported()) {
            note("%s:%d skip, SavantMix but not supported", "_handleMediaLibraryPlaylistUpdate", __LINE__);
            return message;
        }
        if (!savantMix && playlist->isHidden) {
            note("%s:%d skip, not SavantMix && isHidden", "_handleMediaLibraryPlaylistUpdate", __LINE__);
            return message;
        }
    }
    // Taken before a message is created below, because it must tell whether the caller had records
    // waiting; that decides both the wait for a buffer and what is returned on failure.
    const bool hadMessage = message != nullptr;
    if (!message) message = Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryUpdate);
    // Handled before the content step, so a deletion never needs a transfer buffer.
    if (change.deletion) {
        message->createParamWithIDAndDataU64(5, change.persistentID);
        *added = true;
        return message;
    }
    // The content child is settled first: without a buffer the playlist is not recorded at all.
    const auto properties = requested(request_.dbUpdateList, "PlaylistProperty");
    PlaylistContentChild content;
    if (std::any_of(properties.begin(), properties.end(), [](uint64_t p) { return p == 5 || p == 7; })) {
        content = _playlistContentChild(*playlist, hadMessage, returnSem);
        if (content.noBuffer) {
            *success = false;
            // A message created in this call is dropped, so the caller does not see an empty one
            // as pending and send it.
            return hadMessage ? message : nullptr;
        }
    }
    auto group = message->allocAndAddGroupWithID(3);
    if (!group) return message;
    bool contentAdded = false;
    for (const uint64_t property : properties) {
        switch (property) {
            case 0: group->allocAndAddParamIDWithU64Data(0, playlist->persistentID); break;
            case 1:
                if (playlist->name) group->allocAndAddParamIDWithQFString(1, *playlist->name);
                break;
            case 2:
                if (playlist->parentPersistentID) group->allocAndAddParamIDWithU64Data(2, *playlist->parentPersistentID);
                break;
            case 3:
                if (playlist->isSavantMix) group->allocAndAddParamIDWithU8Data(3, *playlist->isSavantMix ? 1 : 0);
                break;
            case 4:
                if (playlist->isFolder) group->allocAndAddParamIDWithU8Data(4, *playlist->isFolder ? 1 : 0);
                break;
            case 5:
            case 7:
                // 5 and 7 are two forms of one content child. Whichever is met first writes the
                // form _playlistContentChild settled on, and the other adds nothing, so a request
                // for both does not name the transfer twice.
                if (contentAdded) break;
                contentAdded = true;
                if (content.bufferID) group->allocAndAddParamIDWithU8Data(5, *content.bufferID);
                if (content.contentRecords) group->allocAndAddParamID(7);
                break;
            case 8:
                group->allocAndAddParamIDWithU8Data(
                    8, (playlist->attributes & platform::medialib::kPlaylistAttributeSmart) ? 1 : 0);
                break;
            default: break;
        }
    }
    *added = true;
    return message;
}

// --- Sending ---

bool Acp2MediaLibraryInfo::_sendOutMessage(const std::shared_ptr<Acp2Message> &message,
                                           const std::optional<std::string> &anchor, Signals *semList, bool fullUpdate,
                                           uint32_t progress, uint32_t outOf) {
    // A local copy keeps the connection alive through the wait below, even if the member is
    // cleared meanwhile.
    auto connection = connection_;
    // The only case that returns false: nothing was added to the message, and the signals in
    // semList are left for the caller to open.
    if (!enableLibraryUpdate_ || !connection || connection->ShuttingDown() || !message) return false;
    if (fullUpdate) message->createParamWithID(6);
    if (anchor) message->createParamWithIDAndQFString(1, *anchor);
    // Multiplied in 64 bits, since progress times 100 could overflow 32. Position 3 of 8 gives 37;
    // an empty list counts as done and gives 100.
    if (request_.dbUpdateList.get("Progress"))
        message->createParamWithIDAndDataU8(7, static_cast<uint8_t>(outOf == 0 ? 100 : uint64_t{progress} * 100 / outOf));
    // Sent only when the state differs from the last one sent. The value is the reverse of the
    // flag, because the accessory asks about hiding: cloud tracks shown gives 0.
    if (request_.sendHideNonLocal && showCloudTracks_ != showCloudTracksLastSent_) {
        message->createParamWithIDAndDataU8(8, showCloudTracks_ ? 0 : 1);
        showCloudTracksLastSent_ = showCloudTracks_.load();
    }
    // Goes out once per start: the flag is cleared here and set again by the next request.
    if (request_.sendPlayAllSongsCapable) {
        message->createParamWithIDAndDataU8(9, libraryType_ == kAcp2MediaLibraryRadio ? 0 : 1);
        request_.sendPlayAllSongsCapable = false;
    }
    message->createParamWithIDAndQFString(0, UIDString_);

    // Shared with the completion callback, which may run after the wait below has given up.
    auto done = std::make_shared<Acp2MediaSignal>();
    {
        std::lock_guard lock(waitMutex_);
        updateWaitSem_ = done;
        // A shutdown that came first found nothing to open.
        if (isShuttingDown_) done->open();
    }
    auto session = connection->ControlSession();
    // The completion runs on the global queue because the calling queue is blocked in the wait
    // below and could not run it. A missing session is treated like a failed send.
    const int r = session ? session->transmitAcp2MsgAndNotifyWithContextOnQueue(
                                message.get(), [done](const std::shared_ptr<Acp2Connection> &, void *) { done->open(); },
                                nullptr, platform::dispatch::Queue::global())
                          : kAcp2ENOMSG;
    if (r != 0) {
        fault("%s:%d Failed to send mediaLibraryUpdate message! library=%s", "_sendOutMessage", __LINE__, UIDString_);
    } else if (!done->waitFor(std::chrono::milliseconds(completionBoundMs.load())) && !isShuttingDown_) {
        fault("%s:%d ERROR: no completion for mediaLibraryUpdate message within %lld ms, library=%s", "_sendOutMessage",
              __LINE__, static_cast<long long>(completionBoundMs.load()), UIDString_);
    }
    {
        std::lock_guard lock(waitMutex_);
        updateWaitSem_ = nullptr;
    }
    // Opened after failures and timeouts too, so that no transfer stays held back. The result is
    // then still true, and the pass goes on to the next records instead of repeating these.
    openAll(semList);
    return true;
}

}  // namespace accessory
