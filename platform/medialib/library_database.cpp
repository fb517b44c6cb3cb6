/*
 * Keeps media libraries, with their items, playlists, change log, radio stations and settings, in
 * one SQLite store. Edits to items and playlists write the row and then a record through
 * logChange() inside one savepoint, so that changesSince() can tell a follower what it has yet to
 * see. Single values such as the player state and the database version share the settings table
 * through setting() and setSetting(). Rows are read by column position, so the column lists, the
 * parameter numbers and the readers must change together. Notifications leave through post(),
 * whose result is true whether or not one is sent.
 */
#include "platform/medialib/library_database.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/value/value.h"

namespace platform::medialib {
namespace {

// NULL reads as empty text. The copy is needed because SQLite's pointer lasts only until the
// statement is stepped again, reset or finalized.
std::string column(sqlite3_stmt *statement, int index) {
    const auto *text = sqlite3_column_text(statement, index);
    return text ? reinterpret_cast<const char *>(text) : "";
}


// AUTOINCREMENT on changes.revision means a number is not used again after its row is deleted,
// which lets changesSince() recognise a revision from a cleared log. The tables keyed by (library,
// pid) still have a rowid, and the listing queries sort by it.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS libraries (
    uid TEXT PRIMARY KEY, name TEXT NOT NULL, is_device INTEGER NOT NULL, validity TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS played (id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL, queue TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS items (
    library TEXT NOT NULL, pid INTEGER NOT NULL, media_type INTEGER NOT NULL,
    title TEXT, album TEXT, artist TEXT, album_artist TEXT, genre TEXT, composer TEXT,
    album_pid INTEGER, artist_pid INTEGER, album_artist_pid INTEGER, genre_pid INTEGER, composer_pid INTEGER,
    track_number INTEGER, track_count INTEGER, disc_number INTEGER, disc_count INTEGER,
    rating INTEGER, duration REAL, compilation INTEGER, stored INTEGER,
    in_library INTEGER NOT NULL, ad_id TEXT NOT NULL, chapters BLOB,
    PRIMARY KEY (library, pid));
CREATE TABLE IF NOT EXISTS playlists (
    library TEXT NOT NULL, pid INTEGER NOT NULL, name TEXT, parent_pid INTEGER, savant_mix INTEGER, folder INTEGER,
    hidden INTEGER NOT NULL, attributes INTEGER NOT NULL, members BLOB,
    PRIMARY KEY (library, pid));
CREATE TABLE IF NOT EXISTS changes (
    revision INTEGER PRIMARY KEY AUTOINCREMENT, library TEXT NOT NULL, entity INTEGER NOT NULL,
    pid INTEGER NOT NULL, deletion INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS stations (
    group_index INTEGER NOT NULL, group_title TEXT NOT NULL, station_index INTEGER NOT NULL, name TEXT NOT NULL,
    PRIMARY KEY (group_index, station_index));
CREATE TABLE IF NOT EXISTS now_playing (
    id INTEGER PRIMARY KEY CHECK (id = 1), app TEXT NOT NULL, app_name TEXT NOT NULL, pid INTEGER NOT NULL,
    playing INTEGER NOT NULL, rate REAL NOT NULL, queue_index INTEGER NOT NULL, elapsed REAL NOT NULL,
    timestamp REAL NOT NULL, commands TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS now_playing_queue (
    position INTEGER PRIMARY KEY, persistent_id INTEGER NOT NULL, in_library INTEGER NOT NULL, title TEXT NOT NULL,
    artist TEXT NOT NULL, album TEXT NOT NULL, duration REAL NOT NULL, artwork BLOB);
CREATE TABLE IF NOT EXISTS now_playing_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, value REAL NOT NULL);
)";
// Items know the phone's identifier for them and their artwork.
constexpr const char *kSchemaSyncAndArtwork = R"(
ALTER TABLE items ADD COLUMN sync_id INTEGER;
ALTER TABLE items ADD COLUMN artwork_token TEXT;
CREATE INDEX items_by_sync_id ON items (library, sync_id);
)";

// An absent value is stored as NULL and not as empty text, so readColumn() can give back the same
// difference.
void bind(sqlite3_stmt *s, int i, const std::optional<std::string> &v) {
    if (v) sqlite::bindText(s, i, *v); else sqlite3_bind_null(s, i);
}
template <class T>
void bind(sqlite3_stmt *s, int i, const std::optional<T> &v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (v) sqlite3_bind_double(s, i, *v); else sqlite3_bind_null(s, i);
    } else {
        // Unsigned 64-bit identifiers go in as the signed integer of the same bits, negative when
        // the top bit is set; the cast in the readers restores them. Such a column therefore does
        // not sort in unsigned order.
        if (v) sqlite3_bind_int64(s, i, static_cast<int64_t>(*v)); else sqlite3_bind_null(s, i);
    }
}
void bindBlob(sqlite3_stmt *s, int i, const void *data, size_t size) {
    // SQLite binds NULL when given a null pointer, and an empty vector's data() may be null, so an
    // empty blob passes a non-null pointer with size 0. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so the caller's buffer need not last until the step.
    sqlite3_bind_blob(s, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
}

template <class T>
void readColumn(sqlite3_stmt *s, int i, std::optional<T> *out) {
    // The type has to be asked first: SQLite's numeric getters return 0 for NULL, which would turn
    // an absent rating or track number into a real zero.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) {
        *out = std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        const auto *text = sqlite3_column_text(s, i);
        *out = std::string(text ? reinterpret_cast<const char *>(text) : "");
    } else if constexpr (std::is_floating_point_v<T>) {
        *out = sqlite3_column_double(s, i);
    } else if constexpr (std::is_same_v<T, bool>) {
        *out = sqlite3_column_int64(s, i) != 0;
    } else {
        *out = static_cast<T>(sqlite3_column_int64(s, i));
    }
}
// The element count is the blob's size divided by sizeof(T), so an incomplete last element is
// dropped: 20 bytes read as uint64_t give 2. Elements are in the host's byte order, as the put
// methods wrote them, and are copied because the blob's pointer need not be aligned for T.
template <class T>
std::vector<T> readBlob(sqlite3_stmt *s, int i) {
    const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(s, i));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(s, i)) / sizeof(T);
    std::vector<T> out(size);
    if (size) std::memcpy(out.data(), data, size * sizeof(T));
    return out;
}

// The order is a contract with readItem(), which reads by index from 0. Add a new column at the
// end, and give putItem() a parameter for it.
constexpr const char *kItemColumns =
    "pid, media_type, title, album, artist, album_artist, genre, composer, album_pid, artist_pid, album_artist_pid, "
    "genre_pid, composer_pid, track_number, track_count, disc_number, disc_count, rating, duration, compilation, "
    "stored, in_library, ad_id, chapters, sync_id, artwork_token";

// The statement must stand on a row selected with kItemColumns. Columns that may be NULL go
// through readColumn(); those declared NOT NULL are read directly.
Item readItem(sqlite3_stmt *s) {
    Item item;
    item.persistentID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    item.mediaType = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    readColumn(s, 2, &item.title);
    readColumn(s, 3, &item.albumTitle);
    readColumn(s, 4, &item.artist);
    readColumn(s, 5, &item.albumArtist);
    readColumn(s, 6, &item.genre);
    readColumn(s, 7, &item.composer);
    readColumn(s, 8, &item.albumPersistentID);
    readColumn(s, 9, &item.artistPersistentID);
    readColumn(s, 10, &item.albumArtistPersistentID);
    readColumn(s, 11, &item.genrePersistentID);
    readColumn(s, 12, &item.composerPersistentID);
    readColumn(s, 13, &item.albumTrackNumber);
    readColumn(s, 14, &item.albumTrackCount);
    readColumn(s, 15, &item.discNumber);
    readColumn(s, 16, &item.discCount);
    readColumn(s, 17, &item.rating);
    readColumn(s, 18, &item.playbackDuration);
    readColumn(s, 19, &item.isCompilation);
    readColumn(s, 20, &item.storedOnDevice);
    item.inLibrary = sqlite3_column_int(s, 21) != 0;
    item.storeAdIdentifier = column(s, 22);
    item.chapterKinds = readBlob<uint8_t>(s, 23);
    readColumn(s, 24, &item.syncID);
    readColumn(s, 25, &item.artworkToken);
    return item;
}

// The order is the one readPlaylist() reads by index, with members last.
constexpr const char *kPlaylistColumns = "pid, name, parent_pid, savant_mix, folder, hidden, attributes, members";

Playlist readPlaylist(sqlite3_stmt *s) {
    Playlist p;
    p.persistentID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    readColumn(s, 1, &p.name);
    readColumn(s, 2, &p.parentPersistentID);
    readColumn(s, 3, &p.isSavantMix);
    readColumn(s, 4, &p.isFolder);
    p.isHidden = sqlite3_column_int(s, 5) != 0;
    p.attributes = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
    // Members are stored as bare 8-byte identifiers in playing order, with no check here that an
    // item exists for each.
    p.items = readBlob<uint64_t>(s, 7);
    return p;
}

// Two 32-bit draws printed as 16 hexadecimal digits, zero-padded so that the length is constant.
// Used both for library identifiers and for validity tokens.
std::string randomIdentifier() {
    std::random_device device;
    return platform::format("%08X%08X", device(), device());
}

const log::Handle &storeLog() {
    // Never deleted, so logging still works while other static objects are being destroyed.
    static const auto *h = new log::Handle("com.ovrin.medialibrary", "store");
    return *h;
}

}  // namespace

// A value returned is an error; nullopt means the store is open. Only a caller that passes
// setAside asks for a damaged store to be moved away and replaced, and it learns of that through
// the text.
std::optional<std::string> openStore(sqlite::Db &db, std::string *setAside) {
    return sqlite::open(db, paths::resolve(kStorePath),
                        {.schema = {kSchema, kSchemaSyncAndArtwork}, .setAsideDamaged = setAside != nullptr}, setAside);
}

// Returns null if the store cannot be opened or the device library's row cannot be ensured, so a
// caller that gets an object can count on that row having been there at opening.
std::unique_ptr<LibraryDatabase> LibraryDatabase::open() {
    std::unique_ptr<LibraryDatabase> store(new LibraryDatabase());
    std::string setAside;
    if (openStore(store->db_, &setAside)) return nullptr;
    if (!setAside.empty())
        storeLog().error("The media library store does not read (%s); it is set aside and a new one begun", setAside);
    // The device library exists from the start; the insert is a no-op once it does.
    sqlite::Statement add(store->db_.db,
                          "INSERT INTO libraries (uid, name, is_device, validity) SELECT ?1, 'Wrist Device', 1, ?2 "
                          "WHERE NOT EXISTS (SELECT 1 FROM libraries WHERE is_device = 1)");
    if (!add) return nullptr;
    // Both identifiers are drawn at each opening but are kept only when the row is inserted, so
    // the device library's identifier stays the same from one opening to the next.
    sqlite::bindText(add.stmt, 1, randomIdentifier());
    sqlite::bindText(add.stmt, 2, randomIdentifier());
    if (sqlite3_step(add.stmt) != SQLITE_DONE) return nullptr;
    return store;
}

// The device library sorts first and the others follow by identifier. A failed query gives an
// empty list, and a step that fails midway ends the list as the last row would.
std::vector<Library> LibraryDatabase::libraries() {
    std::vector<Library> out;
    sqlite::Statement q(db_.db, "SELECT uid, name, is_device, validity FROM libraries ORDER BY is_device DESC, uid");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW)
        out.push_back({column(q.stmt, 0), column(q.stmt, 1), sqlite3_column_int(q.stmt, 2) != 0, column(q.stmt, 3)});
    return out;
}

std::optional<Library> LibraryDatabase::deviceLibrary() {
    for (Library &library : libraries())
        if (library.isDevice) return std::move(library);
    return std::nullopt;
}

// Radio is off until a setting says otherwise.
bool LibraryDatabase::radioEnabled() { return setting("radio").value_or(0) != 0; }

// Adds to the log that played() returns in order of insertion. No notification is posted for it.
bool LibraryDatabase::recordPlay(const PlayRequest &request) {
    sqlite::Statement q(db_.db, "INSERT INTO played (app, queue) VALUES (?1, ?2)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, request.app);
    sqlite::bindText(q.stmt, 2, request.queue);
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

std::vector<PlayRequest> LibraryDatabase::played() {
    std::vector<PlayRequest> out;
    sqlite::Statement q(db_.db, "SELECT app, queue FROM played ORDER BY id");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back({column(q.stmt, 0), column(q.stmt, 1)});
    return out;
}

// A new identifier is inserted, and a shared library already listed takes the new name and token.
// If the identifier is the device library's, the WHERE stops the update, no row changes and the
// result is false.
bool LibraryDatabase::addSharedLibrary(const Library &library) {
    if (library.uniqueIdentifier.empty()) return false;
    // A shared library of the device library's identifier replaces nothing: the device library stays.
    sqlite::Statement q(db_.db,
                        "INSERT INTO libraries (uid, name, is_device, validity) VALUES (?1, ?2, 0, ?3) "
                        "ON CONFLICT (uid) DO UPDATE SET name = excluded.name, validity = excluded.validity "
                        "WHERE is_device = 0");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, library.uniqueIdentifier);
    sqlite::bindText(q.stmt, 2, library.name);
    // Adding a library again with no token therefore gives it a fresh one, replacing the token it
    // had.
    sqlite::bindText(q.stmt, 3, library.syncValidityToken.empty() ? randomIdentifier() : library.syncValidityToken);
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 && changed();
}

bool LibraryDatabase::removeLibrary(const std::string &uniqueIdentifier) {
    // The device library stays.
    sqlite::Statement q(db_.db, "DELETE FROM libraries WHERE uid = ?1 AND is_device = 0");
    if (!q) return false;
    // Its items, playlists and log go with it, or nothing goes: a library
    // added again under the identifier starts empty.
    sqlite::Savepoint together(db_.db, "remove_library");
    // A return before release() leaves the group unkept, so each check below gives up the whole
    // removal and not just its own step.
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, uniqueIdentifier);
    // No row changes for an unknown identifier or for the device library, and the contents are
    // then left alone. The count must be read here, before the deletes below replace it.
    if (sqlite3_step(q.stmt) != SQLITE_DONE || sqlite3_changes(db_.db) != 1) return false;
    for (const char *sql : {"DELETE FROM items WHERE library = ?1", "DELETE FROM playlists WHERE library = ?1",
                            "DELETE FROM changes WHERE library = ?1"}) {
        sqlite::Statement contents(db_.db, sql);
        if (!contents) return false;
        sqlite::bindText(contents.stmt, 1, uniqueIdentifier);
        if (sqlite3_step(contents.stmt) != SQLITE_DONE) return false;
    }
    // The post comes after the release, so an observer that reads at once finds the library
    // already gone.
    return together.release() && changed();
}

bool LibraryDatabase::setRadioEnabled(bool enabled) { return setSetting("radio", enabled ? 1 : 0, nullptr) && changed(); }

// False when no library has the identifier. Nothing is posted and no transaction is begun, which
// lets resetRevisionHistory() call it inside its own.
bool LibraryDatabase::setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token) {
    sqlite::Statement q(db_.db, "UPDATE libraries SET validity = ?2 WHERE uid = ?1");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, uniqueIdentifier);
    sqlite::bindText(q.stmt, 2, token);
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1;
}

// A missing item and a failed query both give nullopt.
std::optional<Item> LibraryDatabase::item(const std::string &library, uint64_t persistentID) {
    const std::string sql = std::string("SELECT ") + kItemColumns + " FROM items WHERE library = ?1 AND pid = ?2";
    sqlite::Statement q(db_.db, sql.c_str());
    if (!q) return std::nullopt;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(persistentID));
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return readItem(q.stmt);
}

// Sync identifiers are indexed but not unique within a library; when several items share one, the
// row with the lowest rowid is returned.
std::optional<Item> LibraryDatabase::itemWithSyncID(const std::string &library, uint64_t syncID) {
    const std::string sql =
        std::string("SELECT ") + kItemColumns + " FROM items WHERE library = ?1 AND sync_id = ?2 ORDER BY rowid LIMIT 1";
    sqlite::Statement q(db_.db, sql.c_str());
    if (!q) return std::nullopt;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(syncID));
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return readItem(q.stmt);
}

// In rowid order, which is the order of the last putItem() and not of the first: replacing a row
// deletes it and inserts a new one at the end. setItemRating() updates in place and keeps the
// position.
std::vector<Item> LibraryDatabase::items(const std::string &library) {
    std::vector<Item> out;
    const std::string sql = std::string("SELECT ") + kItemColumns + " FROM items WHERE library = ?1 ORDER BY rowid";
    sqlite::Statement q(db_.db, sql.c_str());
    if (!q) return out;
    sqlite::bindText(q.stmt, 1, library);
    while (sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back(readItem(q.stmt));
    return out;
}

std::optional<Playlist> LibraryDatabase::playlist(const std::string &library, uint64_t persistentID) {
    const std::string sql =
        std::string("SELECT ") + kPlaylistColumns + " FROM playlists WHERE library = ?1 AND pid = ?2";
    sqlite::Statement q(db_.db, sql.c_str());
    if (!q) return std::nullopt;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(persistentID));
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return readPlaylist(q.stmt);
}

// Replacing a playlist moves it to the end here, as it does for items.
std::vector<Playlist> LibraryDatabase::playlists(const std::string &library) {
    std::vector<Playlist> out;
    const std::string sql =
        std::string("SELECT ") + kPlaylistColumns + " FROM playlists WHERE library = ?1 ORDER BY rowid";
    sqlite::Statement q(db_.db, sql.c_str());
    if (!q) return out;
    sqlite::bindText(q.stmt, 1, library);
    while (sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back(readPlaylist(q.stmt));
    return out;
}

// Returns the library's records after the given revision, oldest first. All libraries draw
// revisions from one sequence, so a library's own have gaps. If it holds 1, 2 and 5, asking after
// 2 gives 5, while asking after 3, another library's, gives all three.
std::vector<Change> LibraryDatabase::changesSince(const std::string &library, const std::optional<std::string> &revision) {
    int64_t after = 0;
    if (revision) {
        char *end = nullptr;
        const long long v = std::strtoll(revision->c_str(), &end, 10);
        // Only a whole positive number counts. Empty text, "12x", "0" and "-4" leave 0, which asks
        // for everything; a number too large is clamped by strtoll and then fails the lookup
        // below.
        if (!revision->empty() && end && *end == 0 && v > 0) after = v;
    }
    // A revision the log does not hold (another library's, or from a reset
    // history) cannot be followed: everything.
    if (after > 0) {
        sqlite::Statement known(db_.db, "SELECT 1 FROM changes WHERE library = ?1 AND revision = ?2");
        if (!known) return {};
        sqlite::bindText(known.stmt, 1, library);
        sqlite3_bind_int64(known.stmt, 2, after);
        if (sqlite3_step(known.stmt) != SQLITE_ROW) after = 0;
    }
    std::vector<Change> out;
    sqlite::Statement q(db_.db,
                        "SELECT entity, pid, deletion, revision FROM changes WHERE library = ?1 AND revision > ?2 "
                        "ORDER BY revision");
    if (!q) return out;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, after);
    // Each record carries its revision as text, the form this method takes, so a follower can pass
    // back the last one it received.
    while (sqlite3_step(q.stmt) == SQLITE_ROW)
        out.push_back({static_cast<Change::Entity>(sqlite3_column_int(q.stmt, 0)),
                       static_cast<uint64_t>(sqlite3_column_int64(q.stmt, 1)), sqlite3_column_int(q.stmt, 2) != 0,
                       std::to_string(sqlite3_column_int64(q.stmt, 3))});
    return out;
}

// Unlike the radio setting, an absent value means shown.
bool LibraryDatabase::cloudTracksShown() { return setting("cloudTracks").value_or(1) != 0; }

uint32_t LibraryDatabase::subscriptionCapabilities() { return static_cast<uint32_t>(setting("subscription").value_or(0)); }

// Rebuilds the nested groups from flat rows. The sort by group_index keeps a group's rows
// together, so a change of index starts a new group; -1 matches none, as setStationGroups()
// numbers from 0.
std::vector<StationGroup> LibraryDatabase::stationGroups() {
    std::vector<StationGroup> out;
    sqlite::Statement q(db_.db, "SELECT group_index, group_title, name FROM stations ORDER BY group_index, station_index");
    int64_t current = -1;
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW) {
        const int64_t group = sqlite3_column_int64(q.stmt, 0);
        if (group != current) {
            out.push_back({column(q.stmt, 1), {}});
            current = group;
        }
        const std::string name = column(q.stmt, 2);
        // An empty name is the mark of a group with no stations, so it adds the group and nothing
        // to its list.
        if (!name.empty()) out.back().stations.push_back(name);
    }
    return out;
}

// Stored as 1 for playing and 2 for paused. Any other number, or no setting at all, reads as
// stopped, and setPlayerState() must keep to the same numbers.
PlayerState LibraryDatabase::playerState() {
    const int64_t v = setting("player").value_or(0);
    return v == 1 ? PlayerState::Playing : v == 2 ? PlayerState::Paused : PlayerState::Stopped;
}

bool LibraryDatabase::setPlayerState(PlayerState state) {
    return setSetting("player", state == PlayerState::Playing ? 1 : state == PlayerState::Paused ? 2 : 0, nullptr);
}

bool LibraryDatabase::putItem(const std::string &library, const Item &item) {
    // The parameters follow kItemColumns with the library put in front, so column n in readItem()
    // is parameter n + 2 here: sync_id is column 24 and parameter 26.
    sqlite::Statement q(db_.db,
                        "INSERT OR REPLACE INTO items (library, pid, media_type, title, album, artist, album_artist, "
                        "genre, composer, album_pid, artist_pid, album_artist_pid, genre_pid, composer_pid, "
                        "track_number, track_count, disc_number, disc_count, rating, duration, compilation, stored, "
                        "in_library, ad_id, chapters, sync_id, artwork_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                        "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)");
    if (!q || library.empty()) return false;
    // The row and its change are kept together: a row the log does not name is never synced.
    sqlite::Savepoint together(db_.db, "put_item");
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(item.persistentID));
    sqlite3_bind_int64(q.stmt, 3, item.mediaType);
    bind(q.stmt, 4, item.title);
    bind(q.stmt, 5, item.albumTitle);
    bind(q.stmt, 6, item.artist);
    bind(q.stmt, 7, item.albumArtist);
    bind(q.stmt, 8, item.genre);
    bind(q.stmt, 9, item.composer);
    bind(q.stmt, 10, item.albumPersistentID);
    bind(q.stmt, 11, item.artistPersistentID);
    bind(q.stmt, 12, item.albumArtistPersistentID);
    bind(q.stmt, 13, item.genrePersistentID);
    bind(q.stmt, 14, item.composerPersistentID);
    bind(q.stmt, 15, item.albumTrackNumber);
    bind(q.stmt, 16, item.albumTrackCount);
    bind(q.stmt, 17, item.discNumber);
    bind(q.stmt, 18, item.discCount);
    bind(q.stmt, 19, item.rating);
    bind(q.stmt, 20, item.playbackDuration);
    bind(q.stmt, 21, item.isCompilation);
    bind(q.stmt, 22, item.storedOnDevice);
    sqlite3_bind_int(q.stmt, 23, item.inLibrary ? 1 : 0);
    sqlite::bindText(q.stmt, 24, item.storeAdIdentifier);
    bindBlob(q.stmt, 25, item.chapterKinds.data(), item.chapterKinds.size());
    bind(q.stmt, 26, item.syncID);
    bind(q.stmt, 27, item.artworkToken);
    // The order matters: the row, then its record, then the release. If logChange() refuses, as it
    // does for a library that is not listed, the release is never reached and the row is not kept.
    return sqlite3_step(q.stmt) == SQLITE_DONE && logChange(library, Change::Entity::Item, item.persistentID, false) &&
           together.release();
}

// Deleting an item that is not there returns false and records nothing, so followers are not told
// of deletions that never happened.
bool LibraryDatabase::deleteItem(const std::string &library, uint64_t persistentID) {
    sqlite::Statement q(db_.db, "DELETE FROM items WHERE library = ?1 AND pid = ?2");
    if (!q) return false;
    sqlite::Savepoint together(db_.db, "delete_item");
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(persistentID));
    // sqlite3_changes() must be read before logChange(), whose insert replaces the count.
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 &&
           logChange(library, Change::Entity::Item, persistentID, true) && together.release();
}

// Replaces the whole playlist, members included; there is no merge with the stored row.
bool LibraryDatabase::putPlaylist(const std::string &library, const Playlist &playlist) {
    sqlite::Statement q(db_.db,
                        "INSERT OR REPLACE INTO playlists (library, pid, name, parent_pid, savant_mix, folder, hidden, "
                        "attributes, members) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!q || library.empty()) return false;
    sqlite::Savepoint together(db_.db, "put_playlist");
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(playlist.persistentID));
    bind(q.stmt, 3, playlist.name);
    bind(q.stmt, 4, playlist.parentPersistentID);
    bind(q.stmt, 5, playlist.isSavantMix);
    bind(q.stmt, 6, playlist.isFolder);
    sqlite3_bind_int(q.stmt, 7, playlist.isHidden ? 1 : 0);
    sqlite3_bind_int64(q.stmt, 8, playlist.attributes);
    // The size is in bytes, so 3 members make a blob of 24, which readPlaylist() divides back into
    // 3.
    bindBlob(q.stmt, 9, playlist.items.data(), playlist.items.size() * sizeof(uint64_t));
    return sqlite3_step(q.stmt) == SQLITE_DONE &&
           logChange(library, Change::Entity::Playlist, playlist.persistentID, false) && together.release();
}

bool LibraryDatabase::deletePlaylist(const std::string &library, uint64_t persistentID) {
    sqlite::Statement q(db_.db, "DELETE FROM playlists WHERE library = ?1 AND pid = ?2");
    if (!q) return false;
    sqlite::Savepoint together(db_.db, "delete_playlist");
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(persistentID));
    // As in deleteItem(), the row count is checked before the record is written.
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 &&
           logChange(library, Change::Entity::Playlist, persistentID, true) && together.release();
}

// The record stands for no item or playlist, so its identifier is 0. A single insert needs no
// savepoint.
bool LibraryDatabase::addOtherChange(const std::string &library) { return logChange(library, Change::Entity::Other, 0, false); }

// Changes the one column in place, leaving the rest of the row untouched. The record is an
// ordinary item change, but the notification is the one for dynamic properties. An unknown item
// fails the count and is not logged.
bool LibraryDatabase::setItemRating(const std::string &library, uint64_t persistentID, uint8_t rating) {
    sqlite::Statement q(db_.db, "UPDATE items SET rating = ?3 WHERE library = ?1 AND pid = ?2");
    if (!q) return false;
    sqlite::Savepoint together(db_.db, "rate_item");
    if (!together.isOpen()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int64(q.stmt, 2, static_cast<int64_t>(persistentID));
    sqlite3_bind_int(q.stmt, 3, rating);
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 &&
           logChange(library, Change::Entity::Item, persistentID, false, kLibraryDynamicPropertiesChangedNotification) &&
           together.release();
}

// Gives the library a new validity token and a log holding one record for each present item and
// playlist, with no deletions. Revisions keep rising: after 1 to 9, two items and a playlist
// become 10 to 12, so a follower still at 9 no longer finds it and gets everything.
bool LibraryDatabase::resetRevisionHistory(const std::string &library) {
    // sqlite::exec() returns an error when it fails, so a true result here means the transaction
    // did not begin. IMMEDIATE takes the write lock now and not at the first write.
    if (sqlite::exec(db_.db, "BEGIN IMMEDIATE")) return false;
    bool ok = setSyncValidityToken(library, randomIdentifier());
    sqlite::Statement clear(db_.db, "DELETE FROM changes WHERE library = ?1");
    // The literal 0 and 1 are entity numbers that changesSince() casts back to Change::Entity, so
    // they have to agree with the values logChange() writes for items and playlists.
    sqlite::Statement refill(db_.db,
                             "INSERT INTO changes (library, entity, pid, deletion) "
                             "SELECT ?1, 0, pid, 0 FROM (SELECT pid FROM items WHERE library = ?1 ORDER BY rowid) "
                             "UNION ALL SELECT ?1, 1, pid, 0 FROM (SELECT pid FROM playlists WHERE library = ?1 "
                             "ORDER BY rowid)");
    ok = ok && clear && refill;
    if (ok) {
        sqlite::bindText(clear.stmt, 1, library);
        sqlite::bindText(refill.stmt, 1, library);
        // The clearing must run first, since the other way round it would delete the new records
        // as well.
        ok = sqlite3_step(clear.stmt) == SQLITE_DONE && sqlite3_step(refill.stmt) == SQLITE_DONE;
    }
    // A failed COMMIT can leave the transaction open, so it takes the same way out as a failed
    // step; otherwise the next BEGIN would fail.
    if (!ok || sqlite::exec(db_.db, "COMMIT")) {
        sqlite::exec(db_.db, "ROLLBACK");
        return false;
    }
    return post(kLibraryChangedNotification, library);
}

bool LibraryDatabase::setCloudTracksShown(bool shown) {
    return setSetting("cloudTracks", shown ? 1 : 0, kCloudTracksChangedNotification);
}

bool LibraryDatabase::setSubscriptionCapabilities(uint32_t capabilities) {
    return setSetting("subscription", capabilities, kSubscriptionChangedNotification);
}

// Replaces all groups at once or none. "Rock" with stations A and B and then an empty "Jazz"
// become the rows (0, Rock, 0, A), (0, Rock, 1, B) and (1, Jazz, 0, ""). The group and station
// indexes are positions in the vectors, which is how stationGroups() restores the order.
bool LibraryDatabase::setStationGroups(const std::vector<StationGroup> &groups) {
    if (sqlite::exec(db_.db, "BEGIN IMMEDIATE")) return false;
    bool ok = !sqlite::exec(db_.db, "DELETE FROM stations");
    for (size_t g = 0; ok && g < groups.size(); ++g) {
        // A group without stations keeps its title in a row with no name.
        const size_t rows = std::max<size_t>(groups[g].stations.size(), 1);
        for (size_t s = 0; ok && s < rows; ++s) {
            sqlite::Statement q(db_.db, "INSERT INTO stations (group_index, group_title, station_index, name) "
                                        "VALUES (?1, ?2, ?3, ?4)");
            ok = static_cast<bool>(q);
            if (!ok) break;
            sqlite3_bind_int64(q.stmt, 1, static_cast<int64_t>(g));
            sqlite::bindText(q.stmt, 2, groups[g].title);
            sqlite3_bind_int64(q.stmt, 3, static_cast<int64_t>(s));
            sqlite::bindText(q.stmt, 4, s < groups[g].stations.size() ? groups[g].stations[s] : "");
            ok = sqlite3_step(q.stmt) == SQLITE_DONE;
        }
    }
    if (!ok || sqlite::exec(db_.db, "COMMIT")) {
        sqlite::exec(db_.db, "ROLLBACK");
        return false;
    }
    // Posted only after the commit, when another connection can read the new rows.
    return post(kRadioStationsChangedNotification);
}

// The database's version and its properties live among the settings, the
// properties apart from the service's own keys.
namespace {
constexpr const char *kDatabaseVersionSetting = "databaseVersion";
// The prefix keeps a property named "radio" in "property.radio", where it cannot overwrite the
// radio setting.
std::string propertySetting(const std::string &key) { return "property." + key; }
}  // namespace

// When it finds nothing wrong, quick_check answers with a single row saying "ok"; other text
// describes damage. A sound store with a version below the current one is marked with the current
// number, while a higher number is left as it is.
bool LibraryDatabase::validateDatabase() {
    sqlite::Statement q(db_.db, "PRAGMA quick_check");
    if (!q || sqlite3_step(q.stmt) != SQLITE_ROW || column(q.stmt, 0) != "ok") return false;
    if (databaseVersion() >= kLibraryDatabaseVersion) return true;
    return setSetting(kDatabaseVersionSetting, static_cast<int64_t>(kLibraryDatabaseVersion), nullptr);
}

uint64_t LibraryDatabase::databaseVersion() {
    const int64_t v = setting(kDatabaseVersionSetting).value_or(0);
    // A negative number, which the signed column can hold, would otherwise turn into a huge
    // unsigned version and pass the comparison in validateDatabase().
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// A property that was never set reads as 0, the same as one set to 0. The temporary key lives
// until the end of the full expression, so its c_str() is valid throughout the call.
int64_t LibraryDatabase::databaseProperty(const std::string &key) {
    return setting(propertySetting(key).c_str()).value_or(0);
}

bool LibraryDatabase::setDatabaseVersion(uint64_t version) {
    return setSetting(kDatabaseVersionSetting, static_cast<int64_t>(version), nullptr);
}

bool LibraryDatabase::setDatabaseProperty(const std::string &key, int64_t value) {
    // An empty key is refused, since it would be stored under the bare prefix.
    return !key.empty() && setSetting(propertySetting(key).c_str(), value, nullptr);
}

// An absent key and a failed query both give nullopt, and each caller supplies its own default
// with value_or().
std::optional<int64_t> LibraryDatabase::setting(const char *key) {
    sqlite::Statement q(db_.db, "SELECT value FROM settings WHERE key = ?1");
    if (!q) return std::nullopt;
    sqlite::bindText(q.stmt, 1, key);
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(q.stmt, 0);
}

// Writes the value and, when a notification is named, posts it; null keeps the change silent. The
// post is made even if the value equals the one stored before.
bool LibraryDatabase::setSetting(const char *key, int64_t value, const char *notification) {
    sqlite::Statement q(db_.db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, key);
    sqlite3_bind_int64(q.stmt, 2, value);
    if (sqlite3_step(q.stmt) != SQLITE_DONE) return false;
    return !notification || post(notification);
}

bool LibraryDatabase::logChange(const std::string &library, Change::Entity entity, uint64_t persistentID, bool deletion,
                                const char *notification) {
    // Only a listed library takes changes: a record under any other
    // identifier would be read by no one, outlive every removal and turn up
    // in a library added later under it. Each edit's record goes with its
    // change, so this refuses the edit.
    sqlite::Statement q(db_.db,
                        "INSERT INTO changes (library, entity, pid, deletion) SELECT ?1, ?2, ?3, ?4 "
                        "WHERE EXISTS (SELECT 1 FROM libraries WHERE uid = ?1)");
    if (!q || library.empty()) return false;
    sqlite::bindText(q.stmt, 1, library);
    sqlite3_bind_int(q.stmt, 2, static_cast<int>(entity));
    sqlite3_bind_int64(q.stmt, 3, static_cast<int64_t>(persistentID));
    sqlite3_bind_int(q.stmt, 4, deletion ? 1 : 0);
    // For a library that is not listed the SELECT yields no row, so the step succeeds with no
    // change, and the count is what turns that into false. Callers holding a savepoint then return
    // without releasing it.
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 && post(notification, library);
}

bool LibraryDatabase::changed() { return post(kLibrariesChangedNotification); }

// The edit is made; an observer that misses the post only learns of it later.
bool LibraryDatabase::post(const char *name, const std::string &library) {
    // With posting turned off the edit still counts as done, so callers see the same result either
    // way.
    if (!posts_) return true;
    Value info;
    // Only posts about a single library carry a dictionary naming it; for the others info stays a
    // default Value.
    if (!library.empty()) {
        info = Value::dictionary();
        info.set(kLibraryChangedLibraryKey, library);
    }
    notify::DistributedCenter::defaultCenter().post(name, info);
    return true;
}

}  // namespace platform::medialib
