#pragma once
// The device's media library service as accylinkd sees it: the device's own
// library and any shared ones, the radio library, and a music player that
// records what it was told to play. The media service corvel-mediad
// ("com.ovrin.corvel-mediad") alone opens the store under the root
// (library_database.h); Store and NowPlayingStore (now_playing.h) ask it,
// each request waiting at most kRequestTimeout for the answer.
//
// Who may do what (entitlements of the peer, asked at each request):
//   kLibraryEntitlement  read the libraries, radio and now playing, and
//                        drive the player (accylinkd)
//   kControlEntitlement  all of that, edit everything, and read what the
//                        player was told (the test control corvel-mediactl)
//   kMigrationEntitlement  validate the database, read its version and
//                        properties (also with kControlEntitlement)
// A refused, unknown or malformed request is answered {"error": reason}.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::medialib {

inline constexpr const char *kServiceName = "com.ovrin.corvel-mediad";
inline constexpr const char *kLibraryEntitlement = "com.ovrin.corvel-mediad.library";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-mediad.control";
// Validate (and so upgrade) the library's database and read its version and
// properties: the migration plug-ins' runner.
inline constexpr const char *kMigrationEntitlement = "com.ovrin.corvel-mediad.migrate";
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Posted (distributed, no user info) after the control changed the library list or radio.
inline constexpr const char *kLibrariesChangedNotification = "com.ovrin.medialibrary.librariesChanged";
// Posted after a library's items or playlists changed; user info {"library": identifier}.
inline constexpr const char *kLibraryChangedNotification = "com.ovrin.medialibrary.libraryChanged";
inline constexpr const char *kLibraryChangedLibraryKey = "library";
// Posted after a library's dynamic properties changed (an item's rating);
// user info {"library": identifier}, as kLibraryChangedNotification.
inline constexpr const char *kLibraryDynamicPropertiesChangedNotification =
    "com.ovrin.medialibrary.libraryDynamicPropertiesChanged";
// Posted after whether cloud tracks may be shown changed.
inline constexpr const char *kCloudTracksChangedNotification = "com.ovrin.medialibrary.cloudTracksChanged";
// Posted after the store subscription's capabilities changed.
inline constexpr const char *kSubscriptionChangedNotification = "com.ovrin.medialibrary.subscriptionChanged";
// Posted after the recent radio stations changed.
inline constexpr const char *kRadioStationsChangedNotification = "com.ovrin.medialibrary.radioStationsChanged";

// Media types of an item (a mask).
enum : uint32_t {
    kMediaTypeMusic = 0x1,
    kMediaTypePodcast = 0x2,
    kMediaTypeAudioBook = 0x4,
    kMediaTypeLecture = 0x8,
    kMediaTypeVideoPodcast = 0x400,
    kMediaTypeMusicVideo = 0x800,
    kMediaTypeVideoLecture = 0x1000,
};
// Bit of a playlist's attribute mask.
inline constexpr uint32_t kPlaylistAttributeSmart = 0x2;

struct Library {
    std::string uniqueIdentifier;
    std::string name;
    bool isDevice = false;
    // Changes when the library's revisions can no longer be followed.
    std::string syncValidityToken;
};

// An item of a library; unset properties are unknown.
struct Item {
    uint64_t persistentID = 0;
    uint32_t mediaType = kMediaTypeMusic;
    std::optional<std::string> title, albumTitle, artist, albumArtist, genre, composer;
    std::optional<uint64_t> albumPersistentID, artistPersistentID, albumArtistPersistentID, genrePersistentID,
        composerPersistentID;
    std::optional<uint16_t> albumTrackNumber, albumTrackCount, discNumber, discCount;
    std::optional<uint8_t> rating;
    std::optional<double> playbackDuration;  // seconds
    std::optional<bool> isCompilation, storedOnDevice;
    // False for a cached subscription track that is not the library's own.
    bool inLibrary = true;
    // Set (not empty) on an advertisement.
    std::string storeAdIdentifier;
    // The kind of each chapter, in order.
    std::vector<uint8_t> chapterKinds;
    // The identifier the paired phone's library knows the item by.
    std::optional<uint64_t> syncID;
    // The item's original artwork (artworkRelativePathForToken); none: no artwork.
    std::optional<std::string> artworkToken;
    bool operator==(const Item &) const = default;
};

struct Playlist {
    uint64_t persistentID = 0;
    std::optional<std::string> name;
    std::optional<uint64_t> parentPersistentID;
    std::optional<bool> isSavantMix, isFolder;
    bool isHidden = false;
    uint32_t attributes = 0;
    // Members in playlist order; they need not be items of the library.
    std::vector<uint64_t> items;
    bool operator==(const Playlist &) const = default;
};

// One entry of a library's revision log.
struct Change {
    enum class Entity { Item, Playlist, Other };
    Entity entity = Entity::Other;
    uint64_t persistentID = 0;
    bool deletion = false;
    std::string revision;  // reached after this change
};

struct StationGroup {
    std::string title;
    std::vector<std::string> stations;
    bool operator==(const StationGroup &) const = default;
};

enum class PlayerState { Stopped, Playing, Paused };

// One thing the player was told to play, oldest first.
struct PlayRequest {
    std::string app;    // bundle identifier of the app that got the queue
    std::string queue;  // what was queued, as the caller described it
};

// The version of the library's database this release writes; validating
// brings an older database to it.
inline constexpr uint64_t kLibraryDatabaseVersion = 1510070;
// An integer property of the database: the revision of the cloud library it
// was last brought in line with, 0 when it never was.
inline constexpr const char *kCloudDatabaseRevisionProperty = "MLCloudDatabaseRevision";

// Original artwork files, a folder under the root; each token's file is at
// its relative path inside it.
inline constexpr const char *kOriginalArtworkFolder = "/var/mobile/Media/Music/Artwork/Originals";
// "<first two characters>/<token>"; empty for a token that is not 1 to 128
// letters, digits, '-' or '_' (which could name a file outside the folder).
std::string artworkRelativePathForToken(const std::string &token);
// The folder's place under the current root.
std::string originalArtworkDirectory();

// The media-sharing account store's caches, a folder under the root; no
// folder when the store never ran.
inline constexpr const char *kSharingAccountCachesFolder = "/var/mobile/Library/Caches/com.ovrin.mediasharing";
// Empties the caches folder (links removed, not followed); true when
// nothing is left in it or there is none.
bool clearSharingAccountStoreCaches();

// A client of the media service. Reads give nothing (and edits false) when
// the service cannot be asked or refuses; the reason is logged.
class Store {
  public:
    // Nothing when the service cannot be reached in time or refuses this
    // process every request.
    static std::unique_ptr<Store> open();

    // Every library, the device library first.
    std::vector<Library> libraries();
    std::optional<Library> deviceLibrary();
    bool radioEnabled();

    // --- Items, playlists and their revisions (a library by identifier) ---
    std::optional<Item> item(const std::string &library, uint64_t persistentID);
    // Any item of the library whose sync identifier is syncID.
    std::optional<Item> itemWithSyncID(const std::string &library, uint64_t syncID);
    std::vector<Item> items(const std::string &library);
    std::optional<Playlist> playlist(const std::string &library, uint64_t persistentID);
    std::vector<Playlist> playlists(const std::string &library);
    // The log after a revision ("0" or none: all of it), oldest first. A
    // revision that is not one of the log's counts as "0".
    std::vector<Change> changesSince(const std::string &library, const std::optional<std::string> &revision);
    bool cloudTracksShown();
    // Bit 0: subscribed.
    uint32_t subscriptionCapabilities();
    std::vector<StationGroup> stationGroups();

    // --- The database (kMigrationEntitlement) ---
    // Checks the database and records it at kLibraryDatabaseVersion; false
    // when it is damaged or cannot be written.
    bool validateDatabase();
    // The version the database records (0: none; nothing when the service
    // cannot be asked).
    std::optional<uint64_t> databaseVersion();
    // An integer property, 0 when the database has none.
    int64_t databaseProperty(const std::string &key);

    // --- The player ---
    bool recordPlay(const PlayRequest &request);
    PlayerState playerState();
    bool setPlayerState(PlayerState state);

    // --- The control (kControlEntitlement: tests and the sample library) ---
    std::vector<PlayRequest> played();
    // Off: this opener's edits post nothing (a test then tells the reader itself).
    void setPostsNotifications(bool posts) { posts_ = posts; }
    bool addSharedLibrary(const Library &library);
    bool removeLibrary(const std::string &uniqueIdentifier);
    bool setRadioEnabled(bool enabled);
    bool setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token);
    // Each adds a change to the library's log and posts kLibraryChangedNotification;
    // false for a library that is not listed.
    bool putItem(const std::string &library, const Item &item);
    bool deleteItem(const std::string &library, uint64_t persistentID);
    bool putPlaylist(const std::string &library, const Playlist &playlist);
    bool deletePlaylist(const std::string &library, uint64_t persistentID);
    bool addOtherChange(const std::string &library);
    // A dynamic property: the item's rating, logged as a change of the item
    // and posted as kLibraryDynamicPropertiesChangedNotification; false for
    // an item the library does not hold.
    bool setItemRating(const std::string &library, uint64_t persistentID, uint8_t rating);
    // A new sync-validity token and a log that holds each item and playlist once.
    bool resetRevisionHistory(const std::string &library);
    bool setCloudTracksShown(bool shown);
    bool setSubscriptionCapabilities(uint32_t capabilities);
    bool setStationGroups(const std::vector<StationGroup> &groups);
    bool setDatabaseVersion(uint64_t version);
    bool setDatabaseProperty(const std::string &key, int64_t value);

  private:
    Store() = default;
    bool edit(Value request);
    bool posts_ = true;
};

}  // namespace platform::medialib
