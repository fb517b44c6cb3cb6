#pragma once
// The media library's own store, an SQLite file under the root that only
// the media service (corvel-mediad) opens; everyone else asks the service
// (media_library.h). The operations are those of the client's Store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/medialib/media_library.h"
#include "platform/sqlite/store.h"

namespace platform::medialib {

// The store, under the root.
inline constexpr const char *kStorePath = "/var/mobile/Media/MediaLibrary/library.sqlitedb";

// Opens the store with the schema of the library and the now-playing tables
// it also holds. Nothing on success, else why it failed. With setAside, a
// damaged store is set aside and a new one begun, why left there.
std::optional<std::string> openStore(sqlite::Db &db, std::string *setAside = nullptr);

class LibraryDatabase {
  public:
    // Opens the store, making it with a device library when absent; nothing
    // when it cannot be had.
    static std::unique_ptr<LibraryDatabase> open();

    std::vector<Library> libraries();
    std::optional<Library> deviceLibrary();
    bool radioEnabled();

    std::optional<Item> item(const std::string &library, uint64_t persistentID);
    std::vector<Item> items(const std::string &library);
    std::optional<Item> itemWithSyncID(const std::string &library, uint64_t syncID);
    std::optional<Playlist> playlist(const std::string &library, uint64_t persistentID);
    std::vector<Playlist> playlists(const std::string &library);
    std::vector<Change> changesSince(const std::string &library, const std::optional<std::string> &revision);
    bool cloudTracksShown();
    uint32_t subscriptionCapabilities();
    std::vector<StationGroup> stationGroups();

    bool recordPlay(const PlayRequest &request);
    std::vector<PlayRequest> played();
    PlayerState playerState();
    bool setPlayerState(PlayerState state);

    // Off: edits post nothing until it is on again.
    void setPostsNotifications(bool posts) { posts_ = posts; }
    bool addSharedLibrary(const Library &library);
    bool removeLibrary(const std::string &uniqueIdentifier);
    bool setRadioEnabled(bool enabled);
    bool setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token);
    bool putItem(const std::string &library, const Item &item);
    bool deleteItem(const std::string &library, uint64_t persistentID);
    bool putPlaylist(const std::string &library, const Playlist &playlist);
    bool deletePlaylist(const std::string &library, uint64_t persistentID);
    bool addOtherChange(const std::string &library);
    bool setItemRating(const std::string &library, uint64_t persistentID, uint8_t rating);
    bool resetRevisionHistory(const std::string &library);
    bool setCloudTracksShown(bool shown);

    // The database's version and integer properties (Store's).
    bool validateDatabase();
    uint64_t databaseVersion();
    int64_t databaseProperty(const std::string &key);
    bool setDatabaseVersion(uint64_t version);
    bool setDatabaseProperty(const std::string &key, int64_t value);
    bool setSubscriptionCapabilities(uint32_t capabilities);
    bool setStationGroups(const std::vector<StationGroup> &groups);

  private:
    LibraryDatabase() = default;
    bool changed();
    bool setSetting(const char *key, int64_t value, const char *notification);
    std::optional<int64_t> setting(const char *key);
    bool logChange(const std::string &library, Change::Entity entity, uint64_t persistentID, bool deletion,
                   const char *notification = kLibraryChangedNotification);
    bool post(const char *name, const std::string &library = {});
    sqlite::Db db_;
    bool posts_ = true;
};

}  // namespace platform::medialib
