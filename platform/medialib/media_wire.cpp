#include "platform/medialib/media_wire.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace platform::medialib::wire {
namespace {

// A number of the field's type, only when it fits (a real: only finite).
template <class T>
bool convert(const Value &f, T *out) {
    if constexpr (std::is_same_v<T, bool>) {
        auto b = f.asBool();
        if (b) *out = *b;
        return b.has_value();
    } else if constexpr (std::is_floating_point_v<T>) {
        auto r = f.isNumber() ? f.asReal() : std::nullopt;
        if (!r || !std::isfinite(*r)) return false;
        *out = *r;
        return true;
    } else if constexpr (std::is_unsigned_v<T>) {
        auto u = f.asUInt();
        if (!u || *u > std::numeric_limits<T>::max()) return false;
        *out = static_cast<T>(*u);
        return true;
    } else {
        auto i = f.asInt();
        if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return false;
        *out = static_cast<T>(*i);
        return true;
    }
}

// Reads a record's fields; the first bad one spoils the whole record.
class Fields {
  public:
    explicit Fields(const Value &v) : v_(v), ok_(v.isDictionary()) {}
    bool ok() const { return ok_; }

    // Absent: the field keeps its default, unless required.
    void text(const char *key, std::string *out, bool required = false) {
        const Value *f = field(key, required);
        if (!f) return;
        if (const std::string *s = f->asString()) *out = *s;
        else ok_ = false;
    }
    void text(const char *key, std::optional<std::string> *out) {
        std::string s;
        if (!v_.get(key)) return;
        text(key, &s);
        if (ok_) *out = std::move(s);
    }
    template <class T>
    void number(const char *key, T *out, bool required = false) {
        const Value *f = field(key, required);
        if (f && !convert(*f, out)) ok_ = false;
    }
    template <class T>
    void number(const char *key, std::optional<T> *out) {
        if (!v_.get(key)) return;
        T n{};
        number(key, &n);
        if (ok_) *out = n;
    }
    void bytes(const char *key, Bytes *out) {
        const Value *f = field(key, false);
        if (!f) return;
        if (const Bytes *b = f->asData()) *out = *b;
        else ok_ = false;
    }
    template <class T>
    void numbers(const char *key, std::vector<T> *out) {
        const Value *f = field(key, false);
        if (!f) return;
        const Value::Array *a = f->asArray();
        if (!a) {
            ok_ = false;
            return;
        }
        out->clear();
        out->reserve(a->size());
        for (const Value &e : *a) {
            T n{};
            if (!convert(e, &n)) {
                ok_ = false;
                return;
            }
            out->push_back(n);
        }
    }
    void strings(const char *key, std::vector<std::string> *out) {
        const Value *f = field(key, false);
        if (!f) return;
        const Value::Array *a = f->asArray();
        if (!a) {
            ok_ = false;
            return;
        }
        out->clear();
        for (const Value &e : *a) {
            const std::string *s = e.asString();
            if (!s) {
                ok_ = false;
                return;
            }
            out->push_back(*s);
        }
    }

  private:
    const Value *field(const char *key, bool required) {
        if (!ok_) return nullptr;
        const Value *f = v_.get(key);
        if (!f && required) ok_ = false;
        return f;
    }
    const Value &v_;
    bool ok_;
};

template <class T>
void put(Value &v, const char *key, const std::optional<T> &field) {
    if (field) v.set(key, Value(*field));
}

template <class T>
Value numberArray(const std::vector<T> &list) {
    Value::Array a;
    a.reserve(list.size());
    for (T n : list) a.emplace_back(n);
    return Value(std::move(a));
}

template <class T>
std::optional<T> done(const Fields &f, T &&record) {
    if (!f.ok()) return std::nullopt;
    return std::move(record);
}

}  // namespace

Value toValue(const Library &l) {
    Value v = Value::dictionary();
    v.set("uniqueIdentifier", l.uniqueIdentifier);
    v.set("name", l.name);
    v.set("isDevice", l.isDevice);
    v.set("syncValidityToken", l.syncValidityToken);
    return v;
}

std::optional<Library> libraryFrom(const Value &v) {
    Fields f(v);
    Library l;
    f.text("uniqueIdentifier", &l.uniqueIdentifier, true);
    f.text("name", &l.name);
    f.number("isDevice", &l.isDevice);
    f.text("syncValidityToken", &l.syncValidityToken);
    return done(f, std::move(l));
}

Value toValue(const Item &i) {
    Value v = Value::dictionary();
    v.set("persistentID", i.persistentID);
    v.set("mediaType", i.mediaType);
    put(v, "title", i.title);
    put(v, "albumTitle", i.albumTitle);
    put(v, "artist", i.artist);
    put(v, "albumArtist", i.albumArtist);
    put(v, "genre", i.genre);
    put(v, "composer", i.composer);
    put(v, "albumPersistentID", i.albumPersistentID);
    put(v, "artistPersistentID", i.artistPersistentID);
    put(v, "albumArtistPersistentID", i.albumArtistPersistentID);
    put(v, "genrePersistentID", i.genrePersistentID);
    put(v, "composerPersistentID", i.composerPersistentID);
    put(v, "albumTrackNumber", i.albumTrackNumber);
    put(v, "albumTrackCount", i.albumTrackCount);
    put(v, "discNumber", i.discNumber);
    put(v, "discCount", i.discCount);
    put(v, "rating", i.rating);
    put(v, "playbackDuration", i.playbackDuration);
    put(v, "isCompilation", i.isCompilation);
    put(v, "storedOnDevice", i.storedOnDevice);
    v.set("inLibrary", i.inLibrary);
    v.set("storeAdIdentifier", i.storeAdIdentifier);
    v.set("chapterKinds", Bytes(i.chapterKinds.begin(), i.chapterKinds.end()));
    put(v, "syncID", i.syncID);
    put(v, "artworkToken", i.artworkToken);
    return v;
}

std::optional<Item> itemFrom(const Value &v) {
    Fields f(v);
    Item i;
    f.number("persistentID", &i.persistentID, true);
    f.number("mediaType", &i.mediaType);
    f.text("title", &i.title);
    f.text("albumTitle", &i.albumTitle);
    f.text("artist", &i.artist);
    f.text("albumArtist", &i.albumArtist);
    f.text("genre", &i.genre);
    f.text("composer", &i.composer);
    f.number("albumPersistentID", &i.albumPersistentID);
    f.number("artistPersistentID", &i.artistPersistentID);
    f.number("albumArtistPersistentID", &i.albumArtistPersistentID);
    f.number("genrePersistentID", &i.genrePersistentID);
    f.number("composerPersistentID", &i.composerPersistentID);
    f.number("albumTrackNumber", &i.albumTrackNumber);
    f.number("albumTrackCount", &i.albumTrackCount);
    f.number("discNumber", &i.discNumber);
    f.number("discCount", &i.discCount);
    f.number("rating", &i.rating);
    f.number("playbackDuration", &i.playbackDuration);
    f.number("isCompilation", &i.isCompilation);
    f.number("storedOnDevice", &i.storedOnDevice);
    f.number("inLibrary", &i.inLibrary);
    f.text("storeAdIdentifier", &i.storeAdIdentifier);
    Bytes chapters;
    f.bytes("chapterKinds", &chapters);
    i.chapterKinds.assign(chapters.begin(), chapters.end());
    f.number("syncID", &i.syncID);
    f.text("artworkToken", &i.artworkToken);
    return done(f, std::move(i));
}

Value toValue(const Playlist &p) {
    Value v = Value::dictionary();
    v.set("persistentID", p.persistentID);
    put(v, "name", p.name);
    put(v, "parentPersistentID", p.parentPersistentID);
    put(v, "isSavantMix", p.isSavantMix);
    put(v, "isFolder", p.isFolder);
    v.set("isHidden", p.isHidden);
    v.set("attributes", p.attributes);
    v.set("items", numberArray(p.items));
    return v;
}

std::optional<Playlist> playlistFrom(const Value &v) {
    Fields f(v);
    Playlist p;
    f.number("persistentID", &p.persistentID, true);
    f.text("name", &p.name);
    f.number("parentPersistentID", &p.parentPersistentID);
    f.number("isSavantMix", &p.isSavantMix);
    f.number("isFolder", &p.isFolder);
    f.number("isHidden", &p.isHidden);
    f.number("attributes", &p.attributes);
    f.numbers("items", &p.items);
    return done(f, std::move(p));
}

Value toValue(const Change &c) {
    Value v = Value::dictionary();
    v.set("entity", static_cast<uint64_t>(c.entity));
    v.set("persistentID", c.persistentID);
    v.set("deletion", c.deletion);
    v.set("revision", c.revision);
    return v;
}

std::optional<Change> changeFrom(const Value &v) {
    Fields f(v);
    Change c;
    uint8_t entity = 0;
    f.number("entity", &entity, true);
    f.number("persistentID", &c.persistentID);
    f.number("deletion", &c.deletion);
    f.text("revision", &c.revision, true);
    if (entity > static_cast<uint8_t>(Change::Entity::Other)) return std::nullopt;
    c.entity = static_cast<Change::Entity>(entity);
    return done(f, std::move(c));
}

Value toValue(const StationGroup &g) {
    Value v = Value::dictionary();
    v.set("title", g.title);
    Value::Array stations;
    for (const std::string &s : g.stations) stations.emplace_back(s);
    v.set("stations", Value(std::move(stations)));
    return v;
}

std::optional<StationGroup> stationGroupFrom(const Value &v) {
    Fields f(v);
    StationGroup g;
    f.text("title", &g.title);
    f.strings("stations", &g.stations);
    return done(f, std::move(g));
}

Value toValue(const PlayRequest &r) {
    Value v = Value::dictionary();
    v.set("app", r.app);
    v.set("queue", r.queue);
    return v;
}

std::optional<PlayRequest> playRequestFrom(const Value &v) {
    Fields f(v);
    PlayRequest r;
    f.text("app", &r.app, true);
    f.text("queue", &r.queue, true);
    return done(f, std::move(r));
}

Value toValue(const Track &t) {
    Value v = Value::dictionary();
    v.set("persistentID", t.persistentID);
    v.set("inLibrary", t.inLibrary);
    v.set("title", t.title);
    v.set("artist", t.artist);
    v.set("album", t.album);
    v.set("duration", t.duration);
    v.set("artwork", t.artwork);
    return v;
}

std::optional<Track> trackFrom(const Value &v) {
    Fields f(v);
    Track t;
    f.number("persistentID", &t.persistentID, true);
    f.number("inLibrary", &t.inLibrary);
    f.text("title", &t.title);
    f.text("artist", &t.artist);
    f.text("album", &t.album);
    f.number("duration", &t.duration);
    f.bytes("artwork", &t.artwork);
    return done(f, std::move(t));
}

Value toValue(const Playback &p) {
    Value v = Value::dictionary();
    v.set("app", p.app);
    v.set("appName", p.appName);
    v.set("pid", p.pid);
    v.set("playing", p.playing);
    v.set("rate", p.rate);
    v.set("index", p.index);
    v.set("elapsed", p.elapsed);
    v.set("timestamp", p.timestamp);
    v.set("commands", numberArray(p.commands));
    return v;
}

std::optional<Playback> playbackFrom(const Value &v) {
    Fields f(v);
    Playback p;
    f.text("app", &p.app, true);
    f.text("appName", &p.appName);
    f.number("pid", &p.pid);
    f.number("playing", &p.playing);
    f.number("rate", &p.rate);
    f.number("index", &p.index);
    f.number("elapsed", &p.elapsed);
    f.number("timestamp", &p.timestamp);
    f.numbers("commands", &p.commands);
    return done(f, std::move(p));
}

Value toValue(const PlayerRequest &r) {
    Value v = Value::dictionary();
    v.set("kind", r.kind);
    v.set("value", r.value);
    return v;
}

std::optional<PlayerRequest> playerRequestFrom(const Value &v) {
    Fields f(v);
    PlayerRequest r;
    f.text("kind", &r.kind, true);
    f.number("value", &r.value, true);
    return done(f, std::move(r));
}

}  // namespace platform::medialib::wire
