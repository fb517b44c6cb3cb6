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

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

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

    // The reading for the field's type.
    template <class T>
    void operator()(const char *key, T &out, bool required = false) {
        if constexpr (std::is_same_v<T, std::string>) text(key, &out, required);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) text(key, &out);
        else if constexpr (std::is_same_v<T, Bytes>) bytes(key, &out);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) strings(key, &out);
        else if constexpr (IsVector<T>::value) numbers(key, &out);
        else if constexpr (IsOptional<T>::value) number(key, &out);
        else number(key, &out, required);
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

// Writes a record's fields: an optional one only when it is there.
class Writer {
  public:
    template <class T>
    void operator()(const char *key, const T &field, bool = false) {
        if constexpr (IsOptional<T>::value) put(value, key, field);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            Value::Array list;
            for (const std::string &s : field) list.emplace_back(s);
            value.set(key, Value(std::move(list)));
        } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) value.set(key, numberArray(field));
        else value.set(key, field);
    }
    Value value = Value::dictionary();
};

// One list of a record's fields serves both ways: Writer takes it from a
// record, Fields into one.
template <class Record, class Visit>
Value written(const Record &record, Visit visit) {
    Writer w;
    visit(w, record);
    return std::move(w.value);
}

template <class Record, class Visit>
std::optional<Record> read(const Value &v, Visit visit) {
    Fields f(v);
    Record record;
    visit(f, record);
    return done(f, std::move(record));
}

}  // namespace

constexpr auto libraryFields = [](auto &f, auto &l) {
    f("uniqueIdentifier", l.uniqueIdentifier, true);
    f("name", l.name);
    f("isDevice", l.isDevice);
    f("syncValidityToken", l.syncValidityToken);
};

Value toValue(const Library &l) { return written(l, libraryFields); }

std::optional<Library> libraryFrom(const Value &v) { return read<Library>(v, libraryFields); }

constexpr auto itemFields = [](auto &f, auto &i) {
    f("persistentID", i.persistentID, true);
    f("mediaType", i.mediaType);
    f("title", i.title);
    f("albumTitle", i.albumTitle);
    f("artist", i.artist);
    f("albumArtist", i.albumArtist);
    f("genre", i.genre);
    f("composer", i.composer);
    f("albumPersistentID", i.albumPersistentID);
    f("artistPersistentID", i.artistPersistentID);
    f("albumArtistPersistentID", i.albumArtistPersistentID);
    f("genrePersistentID", i.genrePersistentID);
    f("composerPersistentID", i.composerPersistentID);
    f("albumTrackNumber", i.albumTrackNumber);
    f("albumTrackCount", i.albumTrackCount);
    f("discNumber", i.discNumber);
    f("discCount", i.discCount);
    f("rating", i.rating);
    f("playbackDuration", i.playbackDuration);
    f("isCompilation", i.isCompilation);
    f("storedOnDevice", i.storedOnDevice);
    f("inLibrary", i.inLibrary);
    f("storeAdIdentifier", i.storeAdIdentifier);
    f("chapterKinds", i.chapterKinds);
    f("syncID", i.syncID);
    f("artworkToken", i.artworkToken);
};

Value toValue(const Item &i) { return written(i, itemFields); }

std::optional<Item> itemFrom(const Value &v) { return read<Item>(v, itemFields); }

constexpr auto playlistFields = [](auto &f, auto &p) {
    f("persistentID", p.persistentID, true);
    f("name", p.name);
    f("parentPersistentID", p.parentPersistentID);
    f("isSavantMix", p.isSavantMix);
    f("isFolder", p.isFolder);
    f("isHidden", p.isHidden);
    f("attributes", p.attributes);
    f("items", p.items);
};

Value toValue(const Playlist &p) { return written(p, playlistFields); }

std::optional<Playlist> playlistFrom(const Value &v) { return read<Playlist>(v, playlistFields); }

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

constexpr auto stationGroupFields = [](auto &f, auto &g) {
    f("title", g.title);
    f("stations", g.stations);
};

Value toValue(const StationGroup &g) { return written(g, stationGroupFields); }

std::optional<StationGroup> stationGroupFrom(const Value &v) { return read<StationGroup>(v, stationGroupFields); }

constexpr auto playRequestFields = [](auto &f, auto &r) {
    f("app", r.app, true);
    f("queue", r.queue, true);
};

Value toValue(const PlayRequest &r) { return written(r, playRequestFields); }

std::optional<PlayRequest> playRequestFrom(const Value &v) { return read<PlayRequest>(v, playRequestFields); }

constexpr auto trackFields = [](auto &f, auto &t) {
    f("persistentID", t.persistentID, true);
    f("inLibrary", t.inLibrary);
    f("title", t.title);
    f("artist", t.artist);
    f("album", t.album);
    f("duration", t.duration);
    f("artwork", t.artwork);
};

Value toValue(const Track &t) { return written(t, trackFields); }

std::optional<Track> trackFrom(const Value &v) { return read<Track>(v, trackFields); }

constexpr auto playbackFields = [](auto &f, auto &p) {
    f("app", p.app, true);
    f("appName", p.appName);
    f("pid", p.pid);
    f("playing", p.playing);
    f("rate", p.rate);
    f("index", p.index);
    f("elapsed", p.elapsed);
    f("timestamp", p.timestamp);
    f("commands", p.commands);
};

Value toValue(const Playback &p) { return written(p, playbackFields); }

std::optional<Playback> playbackFrom(const Value &v) { return read<Playback>(v, playbackFields); }

constexpr auto playerRequestFields = [](auto &f, auto &r) {
    f("kind", r.kind, true);
    f("value", r.value, true);
};

Value toValue(const PlayerRequest &r) { return written(r, playerRequestFields); }

std::optional<PlayerRequest> playerRequestFrom(const Value &v) { return read<PlayerRequest>(v, playerRequestFields); }

}  // namespace platform::medialib::wire
