/*
 * Answers the media service's requests: each is a dictionary whose "requestType" picks an entry in
 * the operations() table, which gives the access it needs and the function to run.
 * MediaRequestHandler::answer() checks the caller's entitlements, runs the entry on the library,
 * now-playing and origin stores, and turns a badly formed request into an error answer.
 * MediaLibraryServer brings requests in from a listener's peers and sends the replies. Two request
 * types never reach the table: they are passed on to the peer that registered a callback for an
 * origin, and the reply waits for that peer's answer.
 */
#include "platform/medialib/media_server.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/medialib/media_wire.h"
#include "platform/medialib/now_playing_controller.h"
#include "platform/medialib/now_playing_origins.h"
#include "platform/notify/named.h"

namespace platform::medialib {
namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-mediad", "service");
    return *h;
}

// A request's own fields; the first one missing or of the wrong type is
// named in the answer.
class Args {
  public:
    // Keeps a reference, not a copy: the request must outlive this object, as it does in
    // MediaRequestHandler::answer(), where the object lives for the one call.
    explicit Args(const Value &request) : r_(request) {}
    // A getter that fails records its key and returns an empty or zero value instead of stopping,
    // so an operation reads its fields first and then tests this once before it touches a store.
    bool ok() const { return bad_.empty(); }
    Value error(const std::string &type) const {
        return errorValue("malformed request '" + type + "': field '" + bad_ +
                          "' missing, of the wrong type or out of range");
    }
    static Value errorValue(const std::string &text) {
        Value v = Value::dictionary();
        v.set("error", text);
        return v;
    }

    std::string text(const char *key) {
        const Value *f = r_.get(key);
        if (f && f->asString()) return *f->asString();
        fail(key);
        return {};
    }
    // Absent and wrong are different here: without the key the result is nothing and the request
    // stays ok, but a key that holds no string fails it.
    std::optional<std::string> optionalText(const char *key) {
        if (!r_.get(key)) return std::nullopt;
        return text(key);
    }
    uint64_t id(const char *key) {
        const Value *f = r_.get(key);
        if (auto u = f ? f->asUInt() : std::nullopt) return *u;
        fail(key);
        return 0;
    }
    // A value past 32 bits is returned cut off, 4294967296 as 0 for example, so the result counts
    // only while ok() holds. If id() failed already it gave 0, which adds no second failure.
    uint32_t u32(const char *key) {
        const uint64_t v = id(key);
        if (v > std::numeric_limits<uint32_t>::max()) fail(key);
        return static_cast<uint32_t>(v);
    }
    bool flag(const char *key) {
        const Value *f = r_.get(key);
        if (auto b = f ? f->asBool() : std::nullopt) return *b;
        fail(key);
        return false;
    }
    // The default covers only an absent key; a present field that is no boolean fails the request.
    bool flag(const char *key, bool otherwise) { return r_.get(key) ? flag(key) : otherwise; }
    double real(const char *key) {
        const Value *f = r_.get(key);
        // asReal() is asked only of numbers, and NaN and the infinities fail as a missing field
        // does, so an operation that has tested ok() works with a finite number.
        auto r = f && f->isNumber() ? f->asReal() : std::nullopt;
        if (r && std::isfinite(*r)) return *r;
        fail(key);
        return 0;
    }
    // The parser's refusal and an absent field fail alike. A caller may dereference the result
    // only once ok() is known to hold, since a failed read leaves it empty.
    template <class T>
    std::optional<T> record(const char *key, std::optional<T> (*from)(const Value &)) {
        const Value *f = r_.get(key);
        auto v = f ? from(*f) : std::nullopt;
        if (!v) fail(key);
        return v;
    }
    template <class T>
    std::vector<T> list(const char *key, std::optional<T> (*from)(const Value &)) {
        auto v = wire::listFrom(r_.get(key), from);
        if (!v) fail(key);
        // After a failure the result is an empty vector, which looks like a valid empty list; ok()
        // tells them apart.
        return v ? std::move(*v) : std::vector<T>{};
    }

    // A field of any type, or null when absent.
    const Value *optionalRaw(const char *key) const { return r_.get(key); }
    // A field of any type.
    const Value *raw(const char *key) {
        const Value *f = r_.get(key);
        if (!f) fail(key);
        return f;
    }
    Bytes data(const char *key) {
        const Value *f = r_.get(key);
        if (f && f->asData()) return *f->asData();
        fail(key);
        return {};
    }
    // {"origin": {"identifier"}}.
    uint32_t origin() {
        const Value *o = r_.get("origin");
        const Value *id = o ? o->get("identifier") : nullptr;
        auto u = id ? id->asUInt() : std::nullopt;
        if (!u || *u > std::numeric_limits<uint32_t>::max()) fail("origin");
        return u ? static_cast<uint32_t>(*u) : 0;
    }
    // {"client": {"pid", "bundleID"}}.
    std::pair<int64_t, std::string> client() {
        const Value *c = r_.get("client");
        const Value *pid = c ? c->get("pid") : nullptr;
        const Value *bundle = c ? c->get("bundleID") : nullptr;
        auto p = pid ? pid->asInt() : std::nullopt;
        if (!p || !bundle || !bundle->asString()) {
            fail("client");
            return {0, {}};
        }
        return {*p, *bundle->asString()};
    }

    // A field that read but holds a value the operation does not take.
    void fail(const char *key) {
        // Later failures are ignored, so an operation may call this for a field whose getter has
        // failed already, and the order of its reads decides which field the error names.
        if (bad_.empty()) bad_ = key;
    }

  private:
    const Value &r_;
    std::string bad_;
};

// Wraps a value under one key, because answer() takes only a dictionary for a valid answer.
Value with(const char *key, Value v) {
    Value out = Value::dictionary();
    out.set(key, std::move(v));
    return out;
}
Value result(bool ok) { return with("result", ok); }
// Nothing found is an empty dictionary and not an error: an unknown item answers without the
// "item" key, a known one with it, and the client tells the cases apart by that.
template <class T>
Value optionalRecord(const char *key, const std::optional<T> &v) {
    return v ? with(key, wire::toValue(*v)) : Value::dictionary();
}

// Open: any of the service's entitlements.
// Origin: kNowPlayingOriginEntitlement or the control; OriginRead also the
// library's readers.
enum class Access { Open, Read, Control, Migrate, Origin, OriginRead };

// Built in answer() for one call. An operation is a plain function pointer and cannot capture, so
// it reaches the handler's state through these references.
struct Stores {
    LibraryDatabase &library;
    NowPlayingDatabase &nowPlaying;
    NowPlayingOriginTable &origins;
};

// The operation; what it needs was checked into args (the answer is thrown
// away when args is not ok).
using Operation = Value (*)(Stores &, Args &);

struct Entry {
    // Read takes the library entitlement, Migrate the migration entitlement and Control nothing
    // but the control entitlement, which by itself opens the other levels too. Read is about who
    // may call, not about what a call does: recordPlay, setPlayerState and nowPlaying.seek are
    // under it although they are no queries.
    Access access;
    Operation run;
};

// An edit that may post notifications: the flag holds for this request only.
Value posting(Stores &s, Args &a, const std::function<bool()> &edit) {
    // An absent "posts" means notifications are posted. Callers read their own fields before this,
    // so a fault in one of those is named ahead of a bad "posts".
    const bool posts = a.flag("posts", true);
    // The edit must not run on failed args: it dereferences records, such as *item in putItem,
    // that are empty then.
    if (!a.ok()) return {};
    s.library.setPostsNotifications(posts);
    const bool ok = edit();
    // The store outlives the request, so the flag goes back to true whatever the edit returned.
    // Left false, it would also hold for later requests that do not come through posting(), such
    // as setSyncValidityToken.
    s.library.setPostsNotifications(true);
    return result(ok);
}

// Built on first use and never freed. To add a request, read its fields first, return an empty
// Value when args are not ok, and otherwise return a dictionary; answer() turns anything else into
// an error. That holds for nowPlaying.origins too, which hands on its store's value without
// wrapping it.
const std::map<std::string, Entry, std::less<>> &operations() {
    static const auto *table = new std::map<std::string, Entry, std::less<>>{
        {"open", {Access::Open, [](Stores &, Args &) { return Value::dictionary(); }}},
        {"libraries",
         {Access::Read, [](Stores &s, Args &) { return with("libraries", wire::listValue(s.library.libraries())); }}},
        {"radioEnabled", {Access::Read, [](Stores &s, Args &) { return result(s.library.radioEnabled()); }}},
        {"cloudTracksShown", {Access::Read, [](Stores &s, Args &) { return result(s.library.cloudTracksShown()); }}},
        {"subscriptionCapabilities",
         {Access::Read,
          [](Stores &s, Args &) { return with("result", Value(s.library.subscriptionCapabilities())); }}},
        {"item",
         {Access::Read,
          [](Stores &s, Args &a) {
              // The fields are read into variables before the store is called, in a fixed order.
              // The empty Value of the failed case never reaches the client: answer() replaces it
              // with the error that names the field.
              const std::string library = a.text("library");
              const uint64_t pid = a.id("persistentID");
              return a.ok() ? optionalRecord("item", s.library.item(library, pid)) : Value();
          }}},
        {"itemWithSyncID",
         {Access::Read,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              const uint64_t syncID = a.id("syncID");
              return a.ok() ? optionalRecord("item", s.library.itemWithSyncID(library, syncID)) : Value();
          }}},
        {"items",
         {Access::Read,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              return a.ok() ? with("items", wire::listValue(s.library.items(library))) : Value();
          }}},
        {"playlist",
         {Access::Read,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              const uint64_t pid = a.id("persistentID");
              return a.ok() ? optionalRecord("playlist", s.library.playlist(library, pid)) : Value();
          }}},
        {"playlists",
         {Access::Read,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              return a.ok() ? with("playlists", wire::listValue(s.library.playlists(library))) : Value();
          }}},
        {"changesSince",
         {Access::Read,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              // An absent "revision" is passed on as nothing and is valid; one that is not a
              // string is an error.
              const auto revision = a.optionalText("revision");
              return a.ok() ? with("changes", wire::listValue(s.library.changesSince(library, revision))) : Value();
          }}},
        {"stationGroups",
         {Access::Read, [](Stores &s, Args &) { return with("groups", wire::listValue(s.library.stationGroups())); }}},
        {"playerState",
         {Access::Read,
          [](Stores &s, Args &) { return with("result", Value(static_cast<uint64_t>(s.library.playerState()))); }}},
        {"recordPlay",
         {Access::Read,
          [](Stores &s, Args &a) {
              // Braces evaluate their parts left to right, so with both fields missing the error
              // names "app".
              PlayRequest r{a.text("app"), a.text("queue")};
              return a.ok() ? result(s.library.recordPlay(r)) : Value();
          }}},
        {"setPlayerState",
         {Access::Read,
          [](Stores &s, Args &a) {
              const uint64_t state = a.id("state");
              // Paused is taken as the highest state, so this check and the enum have to change
              // together; the cast below runs only for a number that passed.
              if (state > static_cast<uint64_t>(PlayerState::Paused)) a.fail("state");
              return a.ok() ? result(s.library.setPlayerState(static_cast<PlayerState>(state))) : Value();
          }}},
        {"nowPlaying.playback",
         {Access::Read, [](Stores &s, Args &) { return optionalRecord("playback", s.nowPlaying.playback()); }}},
        {"nowPlaying.queue",
         {Access::Read, [](Stores &s, Args &) { return with("tracks", wire::listValue(s.nowPlaying.queue())); }}},
        {"nowPlaying.track",
         {Access::Read,
          [](Stores &s, Args &a) {
              const uint32_t index = a.u32("index");
              return a.ok() ? optionalRecord("track", s.nowPlaying.trackAt(index)) : Value();
          }}},
        {"nowPlaying.seek",
         {Access::Read,
          [](Stores &s, Args &a) {
              // Known to be finite but not to be in range: a negative position, or one past the
              // track's end, is left to the store's seek(), whose return value becomes the result.
              const double seconds = a.real("seconds");
              return a.ok() ? result(s.nowPlaying.seek(seconds)) : Value();
          }}},
        {"nowPlaying.playIndex",
         {Access::Read,
          [](Stores &s, Args &a) {
              const uint32_t index = a.u32("index");
              return a.ok() ? result(s.nowPlaying.playIndex(index)) : Value();
          }}},

        {"played",
         {Access::Control, [](Stores &s, Args &) { return with("requests", wire::listValue(s.library.played())); }}},
        {"nowPlaying.requests",
         {Access::Control,
          [](Stores &s, Args &) { return with("requests", wire::listValue(s.nowPlaying.requests())); }}},
        {"addSharedLibrary",
         {Access::Control,
          [](Stores &s, Args &a) {
              auto library = a.record("library", wire::libraryFrom);
              return posting(s, a, [&] { return s.library.addSharedLibrary(*library); });
          }}},
        {"removeLibrary",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              return posting(s, a, [&] { return s.library.removeLibrary(library); });
          }}},
        {"setRadioEnabled",
         {Access::Control,
          [](Stores &s, Args &a) {
              const bool enabled = a.flag("enabled");
              return posting(s, a, [&] { return s.library.setRadioEnabled(enabled); });
          }}},
        {"setSyncValidityToken",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library"), token = a.text("token");
              return a.ok() ? result(s.library.setSyncValidityToken(library, token)) : Value();
          }}},
        {"putItem",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              auto item = a.record("item", wire::itemFrom);
              return posting(s, a, [&] { return s.library.putItem(library, *item); });
          }}},
        {"deleteItem",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              const uint64_t pid = a.id("persistentID");
              return posting(s, a, [&] { return s.library.deleteItem(library, pid); });
          }}},
        {"putPlaylist",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              auto playlist = a.record("playlist", wire::playlistFrom);
              return posting(s, a, [&] { return s.library.putPlaylist(library, *playlist); });
          }}},
        {"deletePlaylist",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              const uint64_t pid = a.id("persistentID");
              return posting(s, a, [&] { return s.library.deletePlaylist(library, pid); });
          }}},
        {"addOtherChange",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              return posting(s, a, [&] { return s.library.addOtherChange(library); });
          }}},
        {"setItemRating",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              const uint64_t pid = a.id("persistentID");
              const uint32_t rating = a.u32("rating");
              // u32() lets through up to 4294967295, but the rating is handed on as 8 bits:
              // without this check 256 would become 0. The test for ok() comes first so that an
              // earlier bad field is reported by answer() instead.
              if (a.ok() && rating > 0xFF) return Args::errorValue("malformed request 'setItemRating': field 'rating'");
              return posting(s, a, [&] { return s.library.setItemRating(library, pid, static_cast<uint8_t>(rating)); });
          }}},
        {"resetRevisionHistory",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string library = a.text("library");
              return posting(s, a, [&] { return s.library.resetRevisionHistory(library); });
          }}},
        {"setCloudTracksShown",
         {Access::Control,
          [](Stores &s, Args &a) {
              const bool shown = a.flag("shown");
              return posting(s, a, [&] { return s.library.setCloudTracksShown(shown); });
          }}},
        {"setSubscriptionCapabilities",
         {Access::Control,
          [](Stores &s, Args &a) {
              const uint32_t capabilities = a.u32("capabilities");
              return posting(s, a, [&] { return s.library.setSubscriptionCapabilities(capabilities); });
          }}},
        {"setStationGroups",
         {Access::Control,
          [](Stores &s, Args &a) {
              auto groups = a.list("groups", wire::stationGroupFrom);
              return posting(s, a, [&] { return s.library.setStationGroups(groups); });
          }}},
        {"nowPlaying.play",
         {Access::Control,
          [](Stores &s, Args &a) {
              auto playback = a.record("playback", wire::playbackFrom);
              auto tracks = a.list("tracks", wire::trackFrom);
              return a.ok() ? result(s.nowPlaying.play(*playback, tracks)) : Value();
          }}},
        {"nowPlaying.setPlaying",
         {Access::Control,
          [](Stores &s, Args &a) {
              const bool playing = a.flag("playing");
              return a.ok() ? result(s.nowPlaying.setPlaying(playing)) : Value();
          }}},
        {"nowPlaying.stop", {Access::Control, [](Stores &s, Args &) { return result(s.nowPlaying.stop()); }}},
        {"nowPlaying.info",
         {Access::Read,
          [](Stores &s, Args &) {
              // Null information becomes an empty dictionary; MRZerodEzevuzGetNowPlayingInfo()
              // reads the missing "info" as nothing playing.
              Value info = s.nowPlaying.nowPlayingInfo();
              return info.isNull() ? Value::dictionary() : with("info", std::move(info));
          }}},
        {"nowPlaying.playerCommand",
         {Access::Read,
          [](Stores &s, Args &a) {
              const uint32_t command = a.u32("command");
              // An absent field reaches the store as a null Value, whereas a present field that is
              // no dictionary is refused. MRZerodEzevuzSendCommandWithReply() fits this: it leaves
              // the field out unless it was given a dictionary.
              const Value *options = a.optionalRaw("options");
              if (options && !options->isDictionary()) a.fail("options");
              if (!a.ok()) return Value();
              Value::Array statuses;
              for (uint32_t status : s.nowPlaying.playerCommand(command, options ? *options : Value()))
                  statuses.emplace_back(static_cast<uint64_t>(status));
              return with("statuses", Value(std::move(statuses)));
          }}},
        {"nowPlaying.setCommandStatuses",
         {Access::Control,
          [](Stores &s, Args &a) {
              const Value *list = a.raw("statuses");
              std::vector<uint32_t> statuses;
              if (!list || !list->asArray()) a.fail("statuses");
              else
                  for (const Value &v : *list->asArray()) {
                      // One bad status refuses the whole request: with [0, 4294967296] the 0 was
                      // collected already, but args are no longer ok and the store is not called.
                      if (!v.asUInt() || *v.asUInt() > UINT32_MAX) {
                          a.fail("statuses");
                          break;
                      }
                      statuses.push_back(static_cast<uint32_t>(*v.asUInt()));
                  }
              if (!a.ok()) return Value();
              s.nowPlaying.setCommandStatuses(std::move(statuses));
              return result(true);
          }}},
        {"nowPlaying.setLanguageOptions",
         {Access::Control,
          [](Stores &s, Args &a) {
              const Value *list = a.raw("options");
              std::vector<MRLanguageOption> options;
              if (!list || !list->asArray()) a.fail("options");
              else
                  for (const Value &v : *list->asArray()) {
                      // Reads the same dictionaries MRPlayerSetLanguageOptions() writes, so both
                      // directions share one definition of a valid option.
                      auto option = MRLanguageOptionFromDictionary(v);
                      if (!option) {
                          a.fail("options");
                          break;
                      }
                      options.push_back(std::move(*option));
                  }
              return a.ok() ? result(s.nowPlaying.setLanguageOptions(std::move(options))) : Value();
          }}},
        {"nowPlaying.sentCommands",
         {Access::Control,
          [](Stores &s, Args &) { return with("commands", Value(s.nowPlaying.sentCommands())); }}},

        {"nowPlaying.registerCustomOrigin",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t identifier = a.u32("identifier");
              const std::string name = a.text("displayName");
              if (!a.ok()) return Value();
              // A registration can fail for well-formed input. That gets its own error text while
              // args stay ok, so answer() passes it on unchanged instead of naming a field.
              auto origin = s.origins.registerCustomOrigin(identifier, name);
              return origin ? with("origin", *origin) : Args::errorValue("the origin cannot be registered now");
          }}},
        {"nowPlaying.setOriginCallback",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const std::string callback = a.text("callback");
              // These two names are also the kinds askOwner() looks up, "command" for
              // sendCommand() and "playbackQueueRequest" for requestPlaybackQueue(); a new kind
              // has to be added on both sides. The result decides in handle() whether the caller
              // becomes the owner.
              if (callback != "command" && callback != "playbackQueueRequest") a.fail("callback");
              return a.ok() ? result(s.origins.setCallback(origin, callback)) : Value();
          }}},
        {"nowPlaying.setSupportedCommands",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto [pid, bundle] = a.client();
              const Value *commands = a.raw("commands");
              if (commands && !commands->asArray()) a.fail("commands");
              // commands is null only if raw() failed, and then this branch is not taken, so the
              // dereference has a value. The elements of the array are not checked here.
              return a.ok() ? result(s.origins.setClientField(origin, pid, bundle, "commands", *commands)) : Value();
          }}},
        {"nowPlaying.setPlaybackState",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto [pid, bundle] = a.client();
              const uint32_t state = a.u32("state");
              return a.ok() ? result(s.origins.setClientField(origin, pid, bundle, "playbackState",
                                                              Value(static_cast<uint64_t>(state))))
                            : Value();
          }}},
        {"nowPlaying.setDisplayName",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto [pid, bundle] = a.client();
              const std::string name = a.text("displayName");
              return a.ok() ? result(s.origins.setClientField(origin, pid, bundle, "displayName", name)) : Value();
          }}},
        {"nowPlaying.setNowPlayingClient",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto [pid, bundle] = a.client();
              return a.ok() ? result(s.origins.setNowPlayingClient(origin, pid, bundle)) : Value();
          }}},
        {"nowPlaying.removeClient",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto client = a.client();
              // The origin table is told the bundleID alone, though client() requires a pid as
              // well.
              return a.ok() ? result(s.origins.removeClient(origin, client.second)) : Value();
          }}},
        {"nowPlaying.setPlaybackQueue",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const auto client = a.client();
              const std::string player = a.text("player");
              const Value *queue = a.raw("queue");
              if (queue && !queue->isDictionary()) a.fail("queue");
              return a.ok() ? result(s.origins.setPlaybackQueue(origin, client.second, player, *queue)) : Value();
          }}},
        {"nowPlaying.contentItemsChanged",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              const Value *items = a.raw("items");
              if (items && !items->asArray()) a.fail("items");
              return a.ok() ? result(s.origins.contentItemsChanged(origin, *items)) : Value();
          }}},
        {"nowPlaying.setActiveOrigin",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const uint32_t origin = a.origin();
              return a.ok() ? result(s.origins.setActiveOrigin(origin)) : Value();
          }}},
        {"nowPlaying.origins", {Access::OriginRead, [](Stores &s, Args &) { return s.origins.origins(); }}},
        {"nowPlaying.setIcon",
         {Access::Origin,
          [](Stores &s, Args &a) {
              const std::string bundle = a.text("bundleID");
              const uint64_t type = a.id("type");
              Bytes data = a.data("data"), digest = a.data("digest");
              if (!a.ok()) return Value();
              // type is read as unsigned and cast to signed here and in nowPlaying.icon alike, so
              // a given number reaches the origin table as the same type from both.
              s.origins.setIcon(bundle, static_cast<int64_t>(type), std::move(data), std::move(digest));
              return result(true);
          }}},
        {"nowPlaying.icon",
         {Access::OriginRead,
          [](Stores &s, Args &a) {
              const std::string bundle = a.text("bundleID");
              const uint64_t type = a.id("type");
              if (!a.ok()) return Value();
              auto icon = s.origins.icon(bundle, static_cast<int64_t>(type));
              if (!icon) return Value::dictionary();
              Value v = Value::dictionary();
              v.set("data", icon->first);
              v.set("digest", icon->second);
              return with("icon", std::move(v));
          }}},
        {"nowPlaying.trackAssetAvailability",
         {Access::OriginRead,
          [](Stores &s, Args &a) {
              const uint64_t pid = a.id("persistentID");
              return a.ok() ? with("result", Value(s.origins.trackAssetAvailability(pid))) : Value();
          }}},
        {"nowPlaying.failOriginRegistrations",
         {Access::Control,
          [](Stores &s, Args &a) {
              const uint32_t count = a.u32("count");
              if (!a.ok()) return Value();
              s.origins.failRegistrations(count);
              return result(true);
          }}},
        {"nowPlaying.setTrackAssetAvailability",
         {Access::Control,
          [](Stores &s, Args &a) {
              const uint64_t pid = a.id("persistentID");
              const Value *availability = a.raw("availability");
              if (availability && !availability->asInt()) a.fail("availability");
              if (!a.ok()) return Value();
              s.origins.setTrackAssetAvailability(pid, *availability->asInt());
              return result(true);
          }}},
        {"validateDatabase", {Access::Migrate, [](Stores &s, Args &) { return result(s.library.validateDatabase()); }}},
        {"databaseVersion",
         {Access::Migrate, [](Stores &s, Args &) { return with("result", Value(s.library.databaseVersion())); }}},
        {"databaseProperty",
         {Access::Migrate,
          [](Stores &s, Args &a) {
              const std::string key = a.text("key");
              return a.ok() ? with("result", Value(s.library.databaseProperty(key))) : Value();
          }}},
        {"setDatabaseVersion",
         {Access::Control,
          [](Stores &s, Args &a) {
              // The highest version accepted is 9223372036854775807; the next number up fails the
              // request.
              const uint64_t version = a.id("version");
              // Kept as a signed setting: a version past its range would read back as none.
              if (version > uint64_t(std::numeric_limits<int64_t>::max())) a.fail("version");
              return a.ok() ? result(s.library.setDatabaseVersion(version)) : Value();
          }}},
        {"setDatabaseProperty",
         {Access::Control,
          [](Stores &s, Args &a) {
              const std::string key = a.text("key");
              const Value *value = a.raw("value");
              if (value && !value->asInt()) a.fail("value");
              return a.ok() ? result(s.library.setDatabaseProperty(key, *value->asInt())) : Value();
          }}},
    };
    return *table;
}

// Closes the quote after the name, so that callers can append a second one in the same form:
// "missing entitlement 'A' or 'B'".
std::string missing(std::string_view entitlement) { return "missing entitlement '" + std::string(entitlement) + "'"; }

}  // namespace

// A handler needs both stores: if either cannot be opened, the half-built handler is destroyed on
// return and the caller gets null, so an existing handler can dereference both without a test.
std::unique_ptr<MediaRequestHandler> MediaRequestHandler::open() {
    std::unique_ptr<MediaRequestHandler> handler(new MediaRequestHandler());
    handler->library_ = LibraryDatabase::open();
    handler->nowPlaying_ = NowPlayingDatabase::open();
    if (!handler->library_ || !handler->nowPlaying_) return nullptr;
    return handler;
}

Value MediaRequestHandler::answer(const Value &request, const std::function<bool(std::string_view)> &holds,
                                  bool *refused) {
    // Set on entry so that it is meaningful on each return below. Only a lack of entitlement turns
    // it true; malformed and unknown requests are answered with an error but do not count as
    // refused.
    if (refused) *refused = false;
    const Value *typeField = request.get("requestType");
    const std::string *type = typeField ? typeField->asString() : nullptr;
    if (!type) return Args::errorValue("malformed request: no \"requestType\" string");
    const auto &table = operations();
    auto it = table.find(*type);
    if (it == table.end()) return Args::errorValue("unknown request '" + *type + "'");
    const Entry &entry = it->second;
    const bool migrates = holds(kMigrationEntitlement) || holds(kControlEntitlement);
    const bool origin = holds(kNowPlayingOriginEntitlement) || holds(kControlEntitlement);
    // The levels are tested one by one and the last branch, control only, takes what is left; a
    // new level without its own line here would fall into that strictest case. Open is the widest
    // for library users and migrators: the library, migration or control entitlement will do.
    const bool allowed = entry.access == Access::Open ? holds(kLibraryEntitlement) || migrates
                         : entry.access == Access::Read       ? holds(kLibraryEntitlement) || holds(kControlEntitlement)
                         : entry.access == Access::Migrate    ? migrates
                         : entry.access == Access::Origin     ? origin
                         : entry.access == Access::OriginRead ? origin || holds(kLibraryEntitlement)
                                                              : holds(kControlEntitlement);
    if (!allowed) {
        if (refused) *refused = true;
        return Args::errorValue(entry.access == Access::Read || entry.access == Access::Open
                                    ? missing(kLibraryEntitlement) + " or '" + kControlEntitlement + "'"
                                : entry.access == Access::Migrate
                                    ? missing(kMigrationEntitlement) + " or '" + kControlEntitlement + "'"
                                : entry.access == Access::Origin || entry.access == Access::OriginRead
                                    ? missing(kNowPlayingOriginEntitlement) + " or '" + kControlEntitlement + "'"
                                    : missing(kControlEntitlement));
    }
    Stores stores{*library_, *nowPlaying_, origins_};
    Args args(request);
    Value answer = entry.run(stores, args);
    // Args are judged after the run, not before, since the operation itself reads the fields.
    // Whatever it returned is dropped when a field failed; otherwise the answer must be a
    // dictionary, which handle() relies on when it copies the entries.
    if (!args.ok() || !answer.isDictionary()) return args.error(*type);
    return answer;
}

std::shared_ptr<MediaLibraryServer> MediaLibraryServer::createWithListener(std::shared_ptr<ipc::Listener> listener,
                                                                           Error *error) {
    if (!listener) return nullptr;
    auto handler = MediaRequestHandler::open();
    if (!handler) {
        setError(error, Error::make("com.ovrin.platform.medialib", 1, "the media library store cannot be opened"));
        return nullptr;
    }
    auto server = std::make_shared<MediaLibraryServer>(Private{}, std::move(listener), std::move(handler));
    // The peer set belongs to the server and is given this callback, so a strong reference in it
    // could make a cycle that keeps the server from being destroyed. A message that arrives after
    // the server is gone is ignored.
    std::weak_ptr<MediaLibraryServer> weak = server;
    server->peers_ = ipc::PeerSet::serve(*server->listener_, server->listener_->queue(),
                                         [weak](const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
                                             if (auto self = weak.lock()) self->handle(peer, message);
                                         });
    // Activated last, once peers_ is in place, so no connection is let in before there is
    // something to take it.
    server->listener_->activate();
    return server;
}

MediaLibraryServer::MediaLibraryServer(Private, std::shared_ptr<ipc::Listener> listener,
                                       std::unique_ptr<MediaRequestHandler> handler)
    : listener_(std::move(listener)), handler_(std::move(handler)) {}

MediaLibraryServer::~MediaLibraryServer() { cancel(); }

void MediaLibraryServer::cancel() {
    // The destructor calls this as well, also after an explicit cancel(), so the second call must
    // do nothing. peers_ is still null if the server goes away before serve() has returned its
    // set.
    if (cancelled_) return;
    cancelled_ = true;
    listener_->cancel();
    if (peers_) peers_->end();
}

void MediaLibraryServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    // The reply is made first because a message that takes none is dropped whole: even an edit is
    // not carried out then.
    Value reply = ipc::createReply(message);
    if (reply.isNull()) {
        if (peer->mayLogRefusal()) logger().error("Dropped a request from %@ that wants no reply", peer->peer());
        return;
    }
    const Value *typeField = message.get("requestType");
    const std::string type = typeField && typeField->asString() ? *typeField->asString() : "";
    // These two types are not in operations() because another peer has to answer them. They take
    // the reply along, to be sent when that answer comes or at once with an error, and they skip
    // answer(), so each checks entitlements and fields itself.
    if (type == "nowPlaying.requestPlaybackQueue") {
        requestPlaybackQueue(peer, message, std::move(reply));
        return;
    }
    if (type == "nowPlaying.sendCommand") {
        sendCommand(peer, message, std::move(reply));
        return;
    }
    bool refused = false;
    Value answer = handler_->answer(
        message, [&](std::string_view entitlement) { return peer->hasEntitlement(entitlement); }, &refused);
    // Only a registration the store accepted makes the caller the owner; a false result leaves an
    // earlier owner in place. The fields are read from the message again, in the form the
    // operation has just checked.
    if (type == "nowPlaying.setOriginCallback" && !answer.get("error") && answer.get("result") &&
        answer.get("result")->boolValue()) {
        const Value *callback = message.get("callback");
        const Value *origin = message.get("origin") ? message.get("origin")->get("identifier") : nullptr;
        // The key is origin plus kind, for example 7 and "command", so one peer can own the
        // commands and another the queue requests of the same origin, and a later registration
        // takes over. The map holds the peer weakly, so an entry does not keep a closed connection
        // alive.
        if (callback && origin && origin->asUInt())
            callbackOwners_[{static_cast<uint32_t>(*origin->asUInt()), callback->stringValue()}] = peer;
    }
    // Controllers read the origins again after any change of them.
    static const char *const kOriginChanges[] = {
        "nowPlaying.registerCustomOrigin", "nowPlaying.setSupportedCommands", "nowPlaying.setPlaybackState",
        "nowPlaying.setDisplayName",      "nowPlaying.setNowPlayingClient",   "nowPlaying.removeClient",
        "nowPlaying.setPlaybackQueue",    "nowPlaying.setActiveOrigin"};
    // std::find compares the type with each name by content, not by address. An error answer posts
    // nothing; otherwise the notification goes out before the reply does.
    if (!answer.get("error") && std::find(std::begin(kOriginChanges), std::end(kOriginChanges), type) != std::end(kOriginChanges))
        notify::post(kNowPlayingOriginsChangedNotification);
    if (const Value *e = answer.get("error"); e && peer->mayLogRefusal())
        logger().error("%s request from %@: %s", refused ? "Refused a" : "Answered an error to a", peer->peer(),
                       e->stringValue());
    // answer() returns a dictionary on each of its paths, so asDictionary() has something to give
    // here. The entries are added to the reply made from the message, which is what ties the
    // answer to its request.
    for (auto &[key, value] : *answer.asDictionary()) reply.set(key, value);
    peer->send(reply);
}

void MediaLibraryServer::requestPlaybackQueue(const std::shared_ptr<ipc::Connection> &peer, const Value &message,
                                              Value reply) {
    auto refuse = [&](const std::string &text) {
        reply.set("error", text);
        if (peer->mayLogRefusal()) logger().error("Answered an error to a request from %@: %s", peer->peer(), text);
        peer->send(reply);
    };
    // This request skips answer(), so the OriginRead rule is repeated here: the origin, control or
    // library entitlement will do. A change to the rule in one place needs the other too.
    if (!peer->hasEntitlement(kNowPlayingOriginEntitlement) && !peer->hasEntitlement(kControlEntitlement) &&
        !peer->hasEntitlement(kLibraryEntitlement)) {
        refuse(std::string("missing entitlement '") + kNowPlayingOriginEntitlement + "' or '" + kControlEntitlement +
               "'");
        return;
    }
    const Value *origin = message.get("origin") ? message.get("origin")->get("identifier") : nullptr;
    // location and length must be unsigned integers but have no upper limit here; they go to the
    // owner as given. "includeMetadata" may be absent and then counts as false, while a
    // non-boolean is malformed.
    const Value *location = message.get("location"), *length = message.get("length");
    const Value *metadata = message.get("includeMetadata");
    if (!origin || !origin->asUInt() || *origin->asUInt() > UINT32_MAX || !location || !location->asUInt() ||
        !length || !length->asUInt() || (metadata && !metadata->asBool())) {
        refuse("malformed request 'nowPlaying.requestPlaybackQueue'");
        return;
    }
    const uint32_t identifier = static_cast<uint32_t>(*origin->asUInt());
    // The owner gets a new dictionary built from the checked fields, not the asker's message, so
    // extra fields are not passed on. "callback" carries a name derived from the origin's
    // identifier.
    Value ask = Value::dictionary();
    ask.set("callback", playbackQueueCallbackName(identifier));
    ask.set("origin", Value(static_cast<uint64_t>(identifier)));
    ask.set("location", Value(*location->asUInt()));
    ask.set("length", Value(*length->asUInt()));
    ask.set("includeMetadata", metadata && metadata->boolValue());
    askOwner(peer, std::move(reply), identifier, "playbackQueueRequest", std::move(ask), "queue",
             [](const Value &queue) { return queue.isDictionary(); });
}

void MediaLibraryServer::sendCommand(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply) {
    auto refuse = [&](const std::string &text) {
        reply.set("error", text);
        if (peer->mayLogRefusal()) logger().error("Answered an error to a request from %@: %s", peer->peer(), text);
        peer->send(reply);
    };
    // Stricter than requestPlaybackQueue(): the library entitlement is enough to ask for a queue
    // but not to send a command, which matches Access::Origin in the table.
    if (!peer->hasEntitlement(kNowPlayingOriginEntitlement) && !peer->hasEntitlement(kControlEntitlement)) {
        refuse(std::string("missing entitlement '") + kNowPlayingOriginEntitlement + "' or '" + kControlEntitlement +
               "'");
        return;
    }
    const Value *origin = message.get("origin") ? message.get("origin")->get("identifier") : nullptr;
    const Value *command = message.get("command"), *options = message.get("options");
    if (!origin || !origin->asUInt() || *origin->asUInt() > UINT32_MAX || !command || !command->asUInt() ||
        *command->asUInt() > UINT32_MAX || (options && !options->isDictionary())) {
        refuse("malformed request 'nowPlaying.sendCommand'");
        return;
    }
    const uint32_t identifier = static_cast<uint32_t>(*origin->asUInt());
    Value ask = Value::dictionary();
    ask.set("callback", commandCallbackName(identifier));
    ask.set("command", Value(*command->asUInt()));
    // The owner finds an "options" dictionary in each ask, empty if the sender gave none.
    ask.set("options", options ? *options : Value::dictionary());
    // The owner's statuses are checked before they are relayed: one element that is no unsigned
    // integer or is above UINT32_MAX spoils the list, and the asker gets an error instead. An
    // empty list passes.
    askOwner(peer, std::move(reply), identifier, "command", std::move(ask), "statuses", [](const Value &statuses) {
        const auto *list = statuses.asArray();
        if (!list) return false;
        for (const Value &s : *list)
            if (!s.asUInt() || *s.asUInt() > UINT32_MAX) return false;
        return true;
    });
}

void MediaLibraryServer::askOwner(const std::shared_ptr<ipc::Connection> &peer, Value reply, uint32_t origin,
                                  const std::string &kind, Value ask, const char *key,
                                  std::function<bool(const Value &)> wellFormed) {
    // The entry may exist while its connection is gone. Then lock() gives null, the stale entry is
    // removed and the asker is told the same as if no callback had been registered.
    auto it = callbackOwners_.find({origin, kind});
    auto owner = it == callbackOwners_.end() ? nullptr : it->second.lock();
    if (!owner) {
        if (it != callbackOwners_.end()) callbackOwners_.erase(it);
        reply.set("error", "no " + kind + " callback for the origin");
        if (peer->mayLogRefusal())
            logger().error("Answered an error to a request from %@: no %s callback for the origin", peer->peer(), kind);
        peer->send(reply);
        return;
    }
    // The asker may disconnect while the owner works; the weak reference lets its connection go,
    // and the answer is then dropped.
    std::weak_ptr<ipc::Connection> weakPeer = peer;
    // The answer is taken on the listener's queue, the one given to the peer set. The callback
    // holds what it needs and not the server, so it does not depend on the server still existing.
    // key is kept as a bare pointer, so callers must pass a string that outlives the wait, as the
    // literals here do. It is mutable because it sets fields in its own copy of the reply.
    owner->sendWithReply(ask, listener_->queue(),
                         [weakPeer, reply, key, wellFormed = std::move(wellFormed)](const Value &answer) mutable {
                             auto asker = weakPeer.lock();
                             if (!asker) return;
                             // An error event is told apart before the field is looked up. It, a
                             // missing field and a malformed one all give the asker the same error
                             // text.
                             const Value *field =
                                 answer.isDictionary() && !ipc::isErrorEvent(answer) ? answer.get(key) : nullptr;
                             if (field && wellFormed(*field)) reply.set(key, *field);
                             else reply.set("error", std::string("the origin did not answer with ") + key);
                             asker->send(reply);
                         });
}

}  // namespace platform::medialib
