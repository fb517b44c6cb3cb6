// Playback an accessory asks of a library: music goes to the system music
// player, podcasts, audio books and lectures to their own apps' playback
// queues. Nothing is answered to the accessory; failures are logged.

#include <algorithm>
#include <chrono>
#include <thread>

#include "accessory/features/media_app_helper.h"
#include "accessory/features/media_library.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/prefs/duration.h"

namespace accessory {
namespace {

using platform::medialib::Item;
using platform::medialib::PlayerState;
using platform::medialib::Playlist;

// Turns a play request, given as item identifiers, a collection, a radio station, a resume or all
// songs, into a queue string passed to the platform store with recordPlay. Item and ordinary
// collection requests first resolve to items and meet in playWithQueryAndFirstItem, which picks
// the app from the media types. Radio, mix, resume and all-songs requests stay with the music app
// and build their queue text themselves. For the music app, showMusic has to succeed first, then a
// new queue is recorded, and only then is the player set to Playing. The requests share a lazily
// opened store and a station list guarded by a mutex.
constexpr int kCategory = kAcp2LogCategoryMediaLibrary;
// Collection playback keeps an item when its mediaType shares at least one bit with this mask;
// items asked for by identifier are not filtered by it.
constexpr uint32_t kOfferedMediaTypes = 0x1CFF;
// The app takes its queue before it is told to play: this long, or the
// milliseconds "Acp2AppQueueSettle" gives.
constexpr auto kAppQueueSettle = std::chrono::milliseconds(300);

std::chrono::milliseconds appQueueSettle() {
    return platform::prefs::copyMillisecondsValue(kAcp2LinkPreferencesDomain, "Acp2AppQueueSettle", kAppQueueSettle,
                                                  std::chrono::seconds(10));
}

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, "#media", fmt, args...);
}
template <class... A>
void warn(std::string_view fmt, const A &...args) {
    Acp2LogWarning(kCategory, "#media", fmt, args...);
}

// True for an empty list as well, since all_of finds no counterexample. Both callers of
// playWithQueryAndFirstItem here return before passing an empty list, so an app is not chosen on
// that basis.
bool every(const std::vector<Item> &items, std::initializer_list<uint32_t> types) {
    return std::all_of(items.begin(), items.end(), [&](const Item &item) {
        return std::find(types.begin(), types.end(), item.mediaType) != types.end();
    });
}

// Builds the queue text given to recordPlay. Items 5 and 7 starting at 7 become "items 5,7
// first=7"; without a first item the last part is left out.
std::string describe(const std::vector<Item> &items, const std::optional<Item> &first) {
    std::string out = "items ";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + std::to_string(items[i].persistentID);
    if (first) out += " first=" + std::to_string(first->persistentID);
    return out;
}

// Picks the identifier that an item is grouped by for a collection type. An unlisted type gives an
// empty optional, which compares unequal to any identifier, so the caller matches no item and ends
// at its "No valid tracks" warning.
std::optional<uint64_t> collectionKey(const Item &item, uint8_t type) {
    switch (type) {
        case 1: return item.artistPersistentID;
        case 2: return item.albumPersistentID;
        case 3: return item.albumArtistPersistentID;
        case 4: return item.genrePersistentID;
        case 5: return item.composerPersistentID;
        default: return std::nullopt;
    }
}

}  // namespace

// Opens the store on the first call and keeps it. A failed open leaves playbackStore_ empty, so
// the next call tries again and callers have to check for null. The object keeps ownership; the
// returned pointer is only borrowed.
platform::medialib::Store *Acp2MediaLibraryInfo::playbackStore() {
    if (!playbackStore_) playbackStore_ = platform::medialib::Store::open();
    return playbackStore_.get();
}

std::optional<Item> Acp2MediaLibraryInfo::_getMediaItemForPID(uint64_t persistentID) {
    auto *store = playbackStore();
    return store ? store->item(library_.uniqueIdentifier, persistentID) : std::nullopt;
}

// The queue (what) holds the items and the first one.
void Acp2MediaLibraryInfo::playWithQueryAndFirstItem(const std::vector<Item> &items, const std::optional<Item> &,
                                                     const std::string &what) {
    auto *store = playbackStore();
    if (!store) return;
    // With the preference on, everything plays in the music app.
    const char *app = kAcp2MusicAppBundleID;
    // The media types matter only while this preference is off. An app other than music is chosen
    // only if all items fit one of the groups below, so a podcast queued together with a song
    // stays in the music app.
    if (!Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "PodcastPlaybackInMusicApp")) {
        if (every(items, {platform::medialib::kMediaTypePodcast, platform::medialib::kMediaTypeVideoPodcast}))
            app = kAcp2PodcastsAppBundleID;
        else if (every(items, {platform::medialib::kMediaTypeAudioBook}))
            app = kAcp2AudioBooksAppBundleID;
        else if (every(items, {platform::medialib::kMediaTypeLecture, platform::medialib::kMediaTypeVideoLecture}))
            app = kAcp2LecturesAppBundleID;
    }
    // This compares addresses, not text, so app has to be assigned from the named constants and
    // not from a copied string.
    if (app != kAcp2MusicAppBundleID) {
        // The app's playback queue, then play once it had a moment to take it.
        store->recordPlay({app, what});
        // Blocks the calling thread for the whole settle time. The system music player's state is
        // not touched on this path.
        std::this_thread::sleep_for(appQueueSettle());
        return;
    }
    if (!MediaLibraryHelper::sharedInstance()->showMusic()) {
        note("MediaLibrary: playWithQuery:andFirstItem: no systemMusicPlayer!");
        return;
    }
    // The old playback is stopped before the queue is replaced, and Playing is set only after
    // recordPlay, so the player starts on the new queue.
    if (store->playerState() != PlayerState::Stopped) store->setPlayerState(PlayerState::Stopped);
    store->recordPlay({kAcp2MusicAppBundleID, what});
    if (items.empty()) warn("MediaLibrary: playWithQuery:andFirstItem: Playback queue is empty");
    store->setPlayerState(PlayerState::Playing);
}

void Acp2MediaLibraryInfo::startPlaybackOfItems(const std::vector<uint64_t> &persistentIDs, uint32_t first) {
    if (libraryType_ == kAcp2MediaLibraryRadio) {
        warn("WARNING: PlaybackOfItems: Not supported for type=%u!", libraryType_);
        return;
    }
    std::vector<Item> items;
    // An identifier the store doesn't know is dropped without a message; the request fails only
    // when none is left.
    for (uint64_t pid : persistentIDs)
        if (auto item = _getMediaItemForPID(pid)) items.push_back(std::move(*item));
    if (items.empty()) {
        warn("WARNING: PlaybackOfItems: No valid tracks to playback!");
        return;
    }
    // An index past the end falls back to the first item: with three items, first = 5 starts at
    // items[0]. The empty check above is what makes items[0] valid.
    const Item &start = first < items.size() ? items[first] : items[0];
    playWithQueryAndFirstItem(items, start, describe(items, start));
}

void Acp2MediaLibraryInfo::startPlaybackOfCollectionOfTypeWithFirst(uint64_t persistentID, uint8_t type,
                                                                    uint32_t first) {
    _startPlaybackOfCollection(persistentID, type, std::nullopt, first);
}

void Acp2MediaLibraryInfo::startPlaybackOfCollectionOfTypeWithFirstPID(uint64_t persistentID, uint8_t type,
                                                                       uint64_t firstPID) {
    // If firstPID isn't found, the optional is empty and index 0 takes over, so playback starts at
    // the first item of the sorted collection.
    _startPlaybackOfCollection(persistentID, type, _getMediaItemForPID(firstPID), 0);
}

void Acp2MediaLibraryInfo::_startPlaybackOfCollection(uint64_t persistentID, uint8_t type, std::optional<Item> first,
                                                      uint32_t index) {
    // In the radio library the identifier is a packed group and station number, not a key into the
    // store, so it has to branch off before any playlist or item lookup. The first item and the
    // index play no part there.
    if (libraryType_ == kAcp2MediaLibraryRadio) {
        if (type == 7 || type == 0)
            _startPlaybackOfRadioStation(persistentID);
        else
            warn("%s:%d WARNING Invalid type(%d) for collectionPid=%lld", "_startPlaybackOfCollection", __LINE__, type,
                 static_cast<long long>(persistentID));
        return;
    }
    if (!MediaLibraryHelper::sharedInstance()->showMusic()) {
        note("%s:%s:%d no systemMusicPlayer!", "Acp2MediaLibraryInfo", "_startPlaybackOfCollection", __LINE__);
        return;
    }
    auto *store = playbackStore();
    if (!store) return;
    const std::string lib = library_.uniqueIdentifier;
    // These types are looked up as playlists; the others are matched item by item through
    // collectionKey.
    const bool playlistType = type == 0 || type == 6 || type == 7;
    const auto playlist = playlistType ? store->playlist(lib, persistentID) : std::nullopt;
    // Type 6 insists on a mix and fails without one, while type 0 takes this path only if the
    // playlist found is marked as a mix. Type 7 skips the check, so even a marked playlist is
    // queued there as plain items.
    if (type == 6 || (type == 0 && playlist && playlist->isSavantMix.value_or(false))) {
        if (!playlist || !playlist->isSavantMix.value_or(false)) {
            warn("%s:%d WARNING: no Savant mix playlist for pid=%lld", "_startPlaybackOfCollection", __LINE__,
                 static_cast<long long>(persistentID));
            return;
        }
        if (store->playerState() != PlayerState::Stopped) store->setPlayerState(PlayerState::Stopped);
        // A mix is queued by its playlist identifier, not as a list of items, so the requested
        // first item and index don't apply.
        store->recordPlay({kAcp2MusicAppBundleID, "savant-mix " + std::to_string(persistentID)});
        store->setPlayerState(PlayerState::Playing);
        return;
    }
    std::vector<Item> items;
    if (playlistType) {
        // A playlist that wasn't found counts as an empty list here and ends at the warning below.
        // The sort that follows is stable: items with equal titles keep their order, and untitled
        // ones come first.
        for (uint64_t pid : playlist ? playlist->items : std::vector<uint64_t>{})
            if (auto item = store->item(lib, pid); item && (item->mediaType & kOfferedMediaTypes)) items.push_back(*item);
    } else {
        for (Item &item : store->items(lib))
            if ((item.mediaType & kOfferedMediaTypes) && collectionKey(item, type) == persistentID)
                items.push_back(std::move(item));
    }
    // Grouped by title.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.title.value_or("") < b.title.value_or(""); });
    if (items.empty()) {
        warn("WARNING: PlaybackOfCollection: No valid tracks to playback!");
        return;
    }
    // A first item already resolved from an identifier wins over the index. The index counts
    // positions after the sort: titles C, A, B become A, B, C, so index 1 starts at B.
    if (!first) first = index < items.size() ? items[index] : items[0];
    playWithQueryAndFirstItem(items, first, describe(items, first));
}

void Acp2MediaLibraryInfo::startMLPlaybackWithResume(bool resume) {
    if (libraryType_ > kAcp2MediaLibraryRadio) {
        warn("%s:%d ERROR: Invalid libraryType(%d)", "startMLPlaybackWithResume", __LINE__, libraryType_);
        return;
    }
    // Without resume the request does nothing, and the player is left as it is.
    if (!resume) return;
    if (!MediaLibraryHelper::sharedInstance()->showMusic()) {
        note("%s:%s:%d no systemMusicPlayer!", "Acp2MediaLibraryInfo", "startMLPlaybackWithResume", __LINE__);
        return;
    }
    auto *store = playbackStore();
    if (!store) return;
    // Only a stopped player gets a new queue: the first station of the first group for radio, all
    // songs otherwise. In other states recordPlay is skipped so that the current queue survives.
    if (store->playerState() == PlayerState::Stopped) {
        if (libraryType_ == kAcp2MediaLibraryRadio) {
            const auto groups = store->stationGroups();
            if (!groups.empty() && !groups[0].stations.empty())
                store->recordPlay({kAcp2MusicAppBundleID, "station 1:1 " + groups[0].stations[0]});
        } else {
            store->recordPlay({kAcp2MusicAppBundleID, "all-songs"});
        }
    }
    // A paused player resumes what it holds.
    store->setPlayerState(PlayerState::Playing);
}

void Acp2MediaLibraryInfo::startMLPlaybackOfAllSongs() { _startMLPlaybackOfAllSongsStartItem(std::nullopt); }

void Acp2MediaLibraryInfo::startMLPlaybackOfAllSongsStartPID(uint64_t persistentID) {
    // Checked before the lookup so that an unsupported library type never reaches the store. The
    // shared start method repeats the test because startMLPlaybackOfAllSongs enters it directly.
    if (libraryType_ != kAcp2MediaLibraryDevice && libraryType_ != kAcp2MediaLibraryShared) {
        warn("startMLPlaybackOfAllSongs Not supported for, libraryUID=%s _libraryType=%u", UIDString_, libraryType_);
        return;
    }
    _startMLPlaybackOfAllSongsStartItem(_getMediaItemForPID(persistentID));
}

void Acp2MediaLibraryInfo::_startMLPlaybackOfAllSongsStartItem(const std::optional<Item> &item) {
    if (libraryType_ != kAcp2MediaLibraryDevice && libraryType_ != kAcp2MediaLibraryShared) {
        warn("startMLPlaybackOfAllSongs Not supported for, libraryUID=%s _libraryType=%u", UIDString_, libraryType_);
        return;
    }
    if (!MediaLibraryHelper::sharedInstance()->showMusic()) {
        note("%s:%s:%d no systemMusicPlayer!", "Acp2MediaLibraryInfo", "_startMLPlaybackOfAllSongsStartItem", __LINE__);
        return;
    }
    auto *store = playbackStore();
    if (!store) return;
    // An item that wasn't found leaves out the "first=" part, and all songs are still queued.
    store->recordPlay(
        {kAcp2MusicAppBundleID, "all-songs" + (item ? " first=" + std::to_string(item->persistentID) : std::string())});
    store->setPlayerState(PlayerState::Playing);
}

void Acp2MediaLibraryInfo::_startPlaybackOfRadioStation(uint64_t persistentID) {
    // The upper 32 bits hold the group and the lower 32 the station, both counted from 1.
    // 0x0000000200000003 is group 2, station 3, read below as groups[1].stations[2].
    const auto groupNumber = static_cast<uint32_t>(persistentID >> 32);
    const auto stationNumber = static_cast<uint32_t>(persistentID);
    // Works on a copy, so the bounds checked next still hold when the station is read, even if an
    // update replaces the list meanwhile.
    const auto groups = stationsGroupList();
    // The order matters: the group number has to be proven in range before groups[groupNumber - 1]
    // is touched. Zero is refused first, as subtracting 1 from it would wrap around.
    if (groupNumber < 1 || stationNumber < 1 || groupNumber > groups.size() ||
        stationNumber > groups[groupNumber - 1].stations.size()) {
        warn("%s:%d Couldn't find station for PID=0x%llx(%llu)", "_startPlaybackOfRadioStation", __LINE__,
             static_cast<unsigned long long>(persistentID), static_cast<unsigned long long>(persistentID));
        return;
    }
    if (!MediaLibraryHelper::sharedInstance()->showMusic()) {
        note("%s:%s:%d no systemMusicPlayer!", "Acp2MediaLibraryInfo", "_startPlaybackOfRadioStation", __LINE__);
        return;
    }
    auto *store = playbackStore();
    if (!store) return;
    store->recordPlay({kAcp2MusicAppBundleID, "station " + std::to_string(groupNumber) + ":" +
                                                  std::to_string(stationNumber) + " " +
                                                  groups[groupNumber - 1].stations[stationNumber - 1]});
    store->setPlayerState(PlayerState::Playing);
}

void Acp2MediaLibraryInfo::setStationsGroupList(std::vector<platform::medialib::StationGroup> groups) {
    std::lock_guard lock(stationsMutex_);
    stationsGroupList_ = std::move(groups);
}

// Returns a copy made under the lock; a reference would let callers read the list while
// setStationsGroupList replaces it.
std::vector<platform::medialib::StationGroup> Acp2MediaLibraryInfo::stationsGroupList() const {
    std::lock_guard lock(stationsMutex_);
    return stationsGroupList_;
}

}  // namespace accessory
