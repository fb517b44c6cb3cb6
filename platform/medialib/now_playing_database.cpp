#include "platform/medialib/now_playing_database.h"

#include <chrono>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/medialib/library_database.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"

namespace platform::medialib {
namespace {

std::string text(sqlite3_stmt *statement, int index) {
    const auto *t = sqlite3_column_text(statement, index);
    return t ? reinterpret_cast<const char *>(t) : "";
}

double now() {
    return std::chrono::duration<double>(dispatch::currentDate().time_since_epoch()).count();
}

std::string joinCommands(const std::vector<int32_t> &commands) {
    std::string out;
    for (int32_t c : commands) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

std::vector<int32_t> splitCommands(const std::string &s) {
    std::vector<int32_t> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        try {
            out.push_back(std::stoi(s.substr(at, end - at)));
        } catch (...) {
        }
        at = end + 1;
    }
    return out;
}

Track trackOf(sqlite3_stmt *q) {
    Track t;
    t.persistentID = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    t.inLibrary = sqlite3_column_int(q, 1) != 0;
    t.title = text(q, 2);
    t.artist = text(q, 3);
    t.album = text(q, 4);
    t.duration = sqlite3_column_double(q, 5);
    const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(q, 6));
    if (blob) t.artwork.assign(blob, blob + sqlite3_column_bytes(q, 6));
    return t;
}

// Runs the SQL inside one transaction so a reader never sees half a change.
class Transaction {
  public:
    explicit Transaction(sqlite3 *db) : db_(db), ok_(!sqlite::exec(db, "BEGIN IMMEDIATE")) {}
    ~Transaction() {
        if (ok_) sqlite::exec(db_, "ROLLBACK");
    }
    bool commit() {
        if (!ok_) return false;
        ok_ = false;
        return !sqlite::exec(db_, "COMMIT");
    }
    explicit operator bool() const { return ok_; }

  private:
    sqlite3 *db_;
    bool ok_;
};

}  // namespace

std::unique_ptr<NowPlayingDatabase> NowPlayingDatabase::open() {
    std::unique_ptr<NowPlayingDatabase> store(new NowPlayingDatabase());
    if (openStore(store->db_)) return nullptr;
    return store;
}

std::optional<Playback> NowPlayingDatabase::playback() {
    sqlite::Statement q(db_.db,
                        "SELECT app, app_name, pid, playing, rate, queue_index, elapsed, timestamp, commands FROM "
                        "now_playing WHERE id = 1");
    if (!q || sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    Playback p;
    p.app = text(q.stmt, 0);
    p.appName = text(q.stmt, 1);
    p.pid = sqlite3_column_int(q.stmt, 2);
    p.playing = sqlite3_column_int(q.stmt, 3) != 0;
    p.rate = sqlite3_column_double(q.stmt, 4);
    p.index = static_cast<uint32_t>(sqlite3_column_int64(q.stmt, 5));
    p.elapsed = sqlite3_column_double(q.stmt, 6);
    p.timestamp = sqlite3_column_double(q.stmt, 7);
    p.commands = splitCommands(text(q.stmt, 8));
    return p;
}

std::vector<Track> NowPlayingDatabase::queue() {
    std::vector<Track> out;
    sqlite::Statement q(db_.db,
                        "SELECT persistent_id, in_library, title, artist, album, duration, artwork FROM "
                        "now_playing_queue ORDER BY position");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back(trackOf(q.stmt));
    return out;
}

std::optional<Track> NowPlayingDatabase::trackAt(uint32_t index) {
    sqlite::Statement q(db_.db,
                        "SELECT persistent_id, in_library, title, artist, album, duration, artwork FROM "
                        "now_playing_queue WHERE position = ?1");
    if (!q) return std::nullopt;
    sqlite3_bind_int64(q.stmt, 1, index);
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return trackOf(q.stmt);
}

bool NowPlayingDatabase::write(const Playback &p) {
    sqlite::Statement q(db_.db,
                        "INSERT OR REPLACE INTO now_playing (id, app, app_name, pid, playing, rate, queue_index, "
                        "elapsed, timestamp, commands) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, p.app);
    sqlite::bindText(q.stmt, 2, p.appName);
    sqlite3_bind_int(q.stmt, 3, p.pid);
    sqlite3_bind_int(q.stmt, 4, p.playing ? 1 : 0);
    sqlite3_bind_double(q.stmt, 5, p.rate);
    sqlite3_bind_int64(q.stmt, 6, p.index);
    sqlite3_bind_double(q.stmt, 7, p.elapsed);
    sqlite3_bind_double(q.stmt, 8, p.timestamp);
    sqlite::bindText(q.stmt, 9, joinCommands(p.commands));
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

bool NowPlayingDatabase::record(const char *kind, double value) {
    sqlite::Statement q(db_.db, "INSERT INTO now_playing_requests (kind, value) VALUES (?1, ?2)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, kind);
    sqlite3_bind_double(q.stmt, 2, value);
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

bool NowPlayingDatabase::seek(double seconds) {
    Transaction t(db_.db);
    if (!t || !record("elapsed", seconds)) return false;
    auto p = playback();
    if (p) {
        p->elapsed = seconds < 0 ? 0 : seconds;
        p->timestamp = now();
        if (!write(*p)) return false;
    }
    return t.commit() && changed();
}

bool NowPlayingDatabase::playIndex(uint32_t index) {
    Transaction t(db_.db);
    if (!t || !record("index", index)) return false;
    auto p = playback();
    // An index past the queue is recorded and changes nothing.
    if (p && trackAt(index)) {
        p->index = index;
        p->elapsed = 0;
        p->timestamp = now();
        if (!write(*p)) return false;
    }
    return t.commit() && changed();
}

std::vector<PlayerRequest> NowPlayingDatabase::requests() {
    std::vector<PlayerRequest> out;
    sqlite::Statement q(db_.db, "SELECT kind, value FROM now_playing_requests ORDER BY id");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back({text(q.stmt, 0), sqlite3_column_double(q.stmt, 1)});
    return out;
}

bool NowPlayingDatabase::play(const Playback &playback, const std::vector<Track> &queue) {
    Transaction t(db_.db);
    if (!t || sqlite::exec(db_.db, "DELETE FROM now_playing_queue")) return false;
    for (size_t i = 0; i < queue.size(); ++i) {
        const Track &track = queue[i];
        sqlite::Statement q(db_.db,
                            "INSERT INTO now_playing_queue (position, persistent_id, in_library, title, artist, album, "
                            "duration, artwork) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!q) return false;
        sqlite3_bind_int64(q.stmt, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(q.stmt, 2, static_cast<sqlite3_int64>(track.persistentID));
        sqlite3_bind_int(q.stmt, 3, track.inLibrary ? 1 : 0);
        sqlite::bindText(q.stmt, 4, track.title);
        sqlite::bindText(q.stmt, 5, track.artist);
        sqlite::bindText(q.stmt, 6, track.album);
        sqlite3_bind_double(q.stmt, 7, track.duration);
        if (track.artwork.empty()) sqlite3_bind_null(q.stmt, 8);
        else sqlite3_bind_blob(q.stmt, 8, track.artwork.data(), static_cast<int>(track.artwork.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(q.stmt) != SQLITE_DONE) return false;
    }
    Playback p = playback;
    if (p.timestamp == 0) p.timestamp = now();
    if (!write(p) || !t.commit()) return false;
    languageOptions_.clear();
    return changed();
}

bool NowPlayingDatabase::setPlaying(bool playing) {
    Transaction t(db_.db);
    auto p = t ? playback() : std::nullopt;
    if (!p) return false;
    // Elapsed time moves on to now, then holds or runs.
    const double at = now();
    p->elapsed += p->rate * (at - p->timestamp);
    p->timestamp = at;
    p->playing = playing;
    p->rate = playing ? 1.0 : 0.0;
    return write(*p) && t.commit() && changed();
}

bool NowPlayingDatabase::stop() {
    Transaction t(db_.db);
    if (!t || sqlite::exec(db_.db, "DELETE FROM now_playing; DELETE FROM now_playing_queue")) return false;
    if (!t.commit()) return false;
    languageOptions_.clear();
    return changed();
}

Value NowPlayingDatabase::nowPlayingInfo() {
    auto p = playback();
    if (!p) return Value();
    Value info = Value::dictionary();
    info.set("app", p->app);
    if (auto track = trackAt(p->index)) {
        info.set("title", track->title);
        info.set("artist", track->artist);
        info.set("album", track->album);
        info.set("duration", track->duration);
    }
    info.set("elapsedTime", p->elapsed);
    info.set("playbackRate", p->rate);
    Value::Array options;
    for (const auto &o : languageOptions_) options.push_back(MRLanguageOptionDictionary(o));
    info.set(kMRNowPlayingInfoLanguageOptionsKey, Value(std::move(options)));
    return info;
}

std::vector<uint32_t> NowPlayingDatabase::playerCommand(uint32_t command, const Value &options) {
    if (!playback()) return {kMRZerodEzevuzStatusNoAppPlaying};
    record("command", command);
    Value sent = Value::dictionary();
    sent.set("command", Value(static_cast<uint64_t>(command)));
    sent.set("options", options.isDictionary() ? options : Value::dictionary());
    sent_.push_back(std::move(sent));
    // The log is for the control to read back; it keeps the latest.
    constexpr size_t kKeptCommands = 256;
    if (sent_.size() > kKeptCommands) sent_.erase(sent_.begin());
    return statuses_;
}

bool NowPlayingDatabase::setLanguageOptions(std::vector<MRLanguageOption> options) {
    if (!playback()) return false;
    languageOptions_ = std::move(options);
    return changed();
}

bool NowPlayingDatabase::changed() {
    notify::DistributedCenter::defaultCenter().post(kNowPlayingChangedNotification);
    return true;
}

}  // namespace platform::medialib
