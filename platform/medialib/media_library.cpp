/*
 * Turns each Store call into a dictionary request, sends it through ask() or askResult(), and
 * decodes the answer with the wire functions. Store keeps no connection or cached data, only
 * whether its edits post notifications. Most changes go through edit(), which adds that choice,
 * while recordPlay, setPlayerState and validateDatabase go straight to askResult(). The artwork
 * path and cache functions do not ask the service; they work on strings and the file system in the
 * calling process.
 */
#include "platform/medialib/media_library.h"

#include "platform/medialib/media_client.h"
#include "platform/medialib/media_wire.h"

#include <cctype>
#include <filesystem>

#include "platform/paths/paths.h"

namespace platform::medialib {
namespace {

using detail::ask;
using detail::askResult;
using detail::request;

// The base of most requests about one library, with its identifier under "library"; forEntity adds
// the persistentID to it.
Value forLibrary(const char *type, const std::string &library) {
    Value m = request(type);
    m.set("library", library);
    return m;
}

Value forEntity(const char *type, const std::string &library, uint64_t persistentID) {
    Value m = forLibrary(type, library);
    m.set("persistentID", persistentID);
    return m;
}

// A failed ask, a missing key and a list that does not decode all come out as an empty vector, so
// a caller cannot tell them from a library that holds nothing.
template <class T>
std::vector<T> listIn(const Value &reply, const char *key, std::optional<T> (*from)(const Value &)) {
    auto list = wire::listFrom(reply.isDictionary() ? reply.get(key) : nullptr, from);
    return list ? std::move(*list) : std::vector<T>{};
}

// Nothing comes back both when the key is absent and when the decoder rejects the record.
template <class T>
std::optional<T> recordIn(const Value &reply, const char *key, std::optional<T> (*from)(const Value &)) {
    const Value *v = reply.isDictionary() ? reply.get(key) : nullptr;
    return v ? from(*v) : std::nullopt;
}

// Gives 0 for a failed ask too, so it suits only results where 0 is a harmless reading;
// databaseVersion() reads its answer itself for that reason.
uint64_t numberIn(const Value &reply) {
    const Value *v = reply.isDictionary() ? reply.get("result") : nullptr;
    return v ? v->uintValue() : 0;
}

}  // namespace

std::unique_ptr<Store> Store::open() {
    // Any dictionary counts as success, since ask() has already turned errors into null; its
    // contents are not read.
    if (!ask(request("open")).isDictionary()) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Store>(new Store());
}

std::vector<Library> Store::libraries() { return listIn(ask(request("libraries")), "libraries", wire::libraryFrom); }

// Fetches the whole list and picks the first one marked as the device's; moving out of it is fine
// because the list is a temporary that lives until the loop ends.
std::optional<Library> Store::deviceLibrary() {
    for (Library &library : libraries())
        if (library.isDevice) return std::move(library);
    return std::nullopt;
}

bool Store::radioEnabled() { return askResult(request("radioEnabled")); }

std::optional<Item> Store::item(const std::string &library, uint64_t persistentID) {
    return recordIn(ask(forEntity("item", library, persistentID)), "item", wire::itemFrom);
}

std::optional<Item> Store::itemWithSyncID(const std::string &library, uint64_t syncID) {
    Value r = forLibrary("itemWithSyncID", library);
    r.set("syncID", Value(syncID));
    return recordIn(ask(r), "item", wire::itemFrom);
}

std::string artworkRelativePathForToken(const std::string &token) {
    if (token.empty() || token.size() > 128) return {};
    // The cast matters: isalnum is undefined for a negative char, as bytes above 127 are where
    // char is signed. Refusing '.' and '/' rules out tokens such as "../x".
    for (char c : token)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
    // "ab12cd" gives "ab/ab12cd"; a one-character token "a" gives "a/a", as substr stops at the
    // end of the string.
    return token.substr(0, 2) + "/" + token;
}

std::string originalArtworkDirectory() { return paths::resolve(kOriginalArtworkFolder); }

std::vector<Item> Store::items(const std::string &library) {
    return listIn(ask(forLibrary("items", library)), "items", wire::itemFrom);
}

std::optional<Playlist> Store::playlist(const std::string &library, uint64_t persistentID) {
    return recordIn(ask(forEntity("playlist", library, persistentID)), "playlist", wire::playlistFrom);
}

std::vector<Playlist> Store::playlists(const std::string &library) {
    return listIn(ask(forLibrary("playlists", library)), "playlists", wire::playlistFrom);
}

std::vector<Change> Store::changesSince(const std::string &library, const std::optional<std::string> &revision) {
    Value m = forLibrary("changesSince", library);
    // Without a revision the key is left out altogether rather than sent empty.
    if (revision) m.set("revision", *revision);
    return listIn(ask(m), "changes", wire::changeFrom);
}

bool Store::cloudTracksShown() { return askResult(request("cloudTracksShown")); }

uint32_t Store::subscriptionCapabilities() {
    // A failed ask reads as 0, which is the same as not subscribed.
    return static_cast<uint32_t>(numberIn(ask(request("subscriptionCapabilities"))));
}

std::vector<StationGroup> Store::stationGroups() {
    return listIn(ask(request("stationGroups")), "groups", wire::stationGroupFrom);
}

// Does not pass through edit(), so setPostsNotifications has no effect on it.
bool Store::recordPlay(const PlayRequest &play) {
    Value m = request("recordPlay");
    m.set("app", play.app);
    m.set("queue", play.queue);
    return askResult(m);
}

std::vector<PlayRequest> Store::played() { return listIn(ask(request("played")), "requests", wire::playRequestFrom); }

PlayerState Store::playerState() {
    const uint64_t v = numberIn(ask(request("playerState")));
    // These numbers are the enum's own order, which setPlayerState() sends: Stopped 0, Playing 1,
    // Paused 2. Reordering the enum would break the pair. An unknown number such as 7, or a failed
    // ask, reads as Stopped.
    return v == 1 ? PlayerState::Playing : v == 2 ? PlayerState::Paused : PlayerState::Stopped;
}

bool Store::setPlayerState(PlayerState state) {
    Value m = request("setPlayerState");
    m.set("state", static_cast<uint64_t>(state));
    return askResult(m);
}

bool Store::edit(Value m) {
    // The key is sent only to turn posting off; a request without it leaves posting on.
    if (!posts_) m.set("posts", false);
    return askResult(m);
}

bool Store::addSharedLibrary(const Library &library) {
    Value m = request("addSharedLibrary");
    // Here "library" holds the whole record, not the identifier string that forLibrary() puts
    // under the same key.
    m.set("library", wire::toValue(library));
    return edit(std::move(m));
}

bool Store::removeLibrary(const std::string &uniqueIdentifier) {
    return edit(forLibrary("removeLibrary", uniqueIdentifier));
}

bool Store::setRadioEnabled(bool enabled) {
    Value m = request("setRadioEnabled");
    m.set("enabled", enabled);
    return edit(std::move(m));
}

bool Store::setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token) {
    Value m = forLibrary("setSyncValidityToken", uniqueIdentifier);
    m.set("token", token);
    return edit(std::move(m));
}

// No separate persistentID goes with the request, unlike deleteItem(); the item's own record is
// all that is sent.
bool Store::putItem(const std::string &library, const Item &item) {
    Value m = forLibrary("putItem", library);
    m.set("item", wire::toValue(item));
    return edit(std::move(m));
}

bool Store::deleteItem(const std::string &library, uint64_t persistentID) {
    return edit(forEntity("deleteItem", library, persistentID));
}

bool Store::putPlaylist(const std::string &library, const Playlist &playlist) {
    Value m = forLibrary("putPlaylist", library);
    m.set("playlist", wire::toValue(playlist));
    return edit(std::move(m));
}

bool Store::deletePlaylist(const std::string &library, uint64_t persistentID) {
    return edit(forEntity("deletePlaylist", library, persistentID));
}

bool Store::addOtherChange(const std::string &library) { return edit(forLibrary("addOtherChange", library)); }

bool Store::setItemRating(const std::string &library, uint64_t persistentID, uint8_t rating) {
    Value m = forEntity("setItemRating", library, persistentID);
    // Braces widen the byte to the integer type the identifiers use, and would not compile if the
    // conversion could lose a value.
    m.set("rating", uint64_t{rating});
    return edit(std::move(m));
}

bool Store::resetRevisionHistory(const std::string &library) {
    return edit(forLibrary("resetRevisionHistory", library));
}

bool Store::validateDatabase() { return askResult(request("validateDatabase")); }

std::optional<uint64_t> Store::databaseVersion() {
    // Kept in a variable because v points into it; a temporary would be gone before the next line
    // reads it.
    const Value reply = ask(request("databaseVersion"));
    const Value *v = reply.isDictionary() ? reply.get("result") : nullptr;
    // Nothing and 0 stay apart here: 0 is an answer from the database, nothing means no usable
    // answer came.
    return v ? v->asUInt() : std::nullopt;
}

int64_t Store::databaseProperty(const std::string &key) {
    Value m = request("databaseProperty");
    m.set("key", key);
    const Value reply = ask(m);
    const Value *v = reply.isDictionary() ? reply.get("result") : nullptr;
    // 0 stands for a failed ask as well as for a property the database lacks.
    return v ? v->intValue() : 0;
}

// The number is sent as given, with no comparison here to kLibraryDatabaseVersion.
bool Store::setDatabaseVersion(uint64_t version) {
    Value m = request("setDatabaseVersion");
    m.set("version", version);
    return edit(std::move(m));
}

bool Store::setDatabaseProperty(const std::string &key, int64_t value) {
    Value m = request("setDatabaseProperty");
    m.set("key", key);
    m.set("value", value);
    return edit(std::move(m));
}

bool clearSharingAccountStoreCaches() {
    namespace fs = std::filesystem;
    const fs::path folder = paths::resolve(kSharingAccountCachesFolder);
    std::error_code ec;
    // symlink_status does not follow links, so a folder that is itself a link is left alone and
    // gives false, as a plain file does. Only a path where nothing exists gives true.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return !fs::exists(fs::symlink_status(folder, ec));
    bool ok = true;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        // A code of its own for each entry: one failed removal makes the result false, but the
        // loop goes on to the rest and ec is not overwritten.
        std::error_code removed;
        fs::remove_all(entry.path(), removed);  // a link goes, not what it names
        ok = ok && !removed;
    }
    // ec is checked too, because a folder that could not be opened yields no entries and would
    // otherwise pass as emptied.
    return ok && !ec;
}

bool Store::setCloudTracksShown(bool shown) {
    Value m = request("setCloudTracksShown");
    m.set("shown", shown);
    return edit(std::move(m));
}

// The request carries the whole mask and cannot name a single bit, so changing one starts from
// subscriptionCapabilities(), where 0 may also mean the ask failed.
bool Store::setSubscriptionCapabilities(uint32_t capabilities) {
    Value m = request("setSubscriptionCapabilities");
    m.set("capabilities", capabilities);
    return edit(std::move(m));
}

bool Store::setStationGroups(const std::vector<StationGroup> &groups) {
    Value m = request("setStationGroups");
    // Sent under "groups", the key stationGroups() reads its answer from.
    m.set("groups", wire::listValue(groups));
    return edit(std::move(m));
}

}  // namespace platform::medialib
