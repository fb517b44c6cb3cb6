/*
 * Keeps the bulletins of loaded providers in an SQLite store, tells observers of changes, and
 * answers requests from other processes. A provider must be added before its bulletins are
 * accepted. A change is written to the store under mutex_, and only after that lock is let go are
 * observers told, first those in this process and then the remote ones, whose list has its own
 * lock, observersMutex_. A single timer removes bulletins as they expire. The free functions at
 * the end are the client side: they build a message, send it through ask, and the server's handle
 * turns it into a call and a reply.
 */
#include "platform/bulletin/bulletin_server.h"

#include "platform/notify/named.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <span>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"

namespace platform::bulletin {
namespace {

// The handle is built at the first call, once even when several threads arrive together.
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "bulletin");
    return h;
}

// The UNIQUE pair is what INSERT OR REPLACE in addBulletin works by: a publisher ID need only be
// unique within its section. The version column is compared with kSectionInfoVersion in
// addProvider.
const char *kSchema =
    "CREATE TABLE IF NOT EXISTS section (section_id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL,"
    " info BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bulletin (row INTEGER PRIMARY KEY AUTOINCREMENT, section_id TEXT NOT NULL,"
    " publisher_id TEXT NOT NULL, request BLOB NOT NULL, UNIQUE (section_id, publisher_id))";
// Rows without AUTOINCREMENT: a new row still comes after every row there
// is, which is all the order of bulletins needs, and no row number leaves
// the server's lock, so one that comes back after its row went is never
// mistaken. The sequence it kept cost every add a third page in the log.
const char *kSchemaPlainRows =
    "CREATE TABLE bulletin_rows (row INTEGER PRIMARY KEY, section_id TEXT NOT NULL, publisher_id TEXT NOT NULL,"
    " request BLOB NOT NULL, UNIQUE (section_id, publisher_id));"
    "INSERT INTO bulletin_rows (row, section_id, publisher_id, request)"
    " SELECT row, section_id, publisher_id, request FROM bulletin;"
    "DROP TABLE bulletin;"
    "ALTER TABLE bulletin_rows RENAME TO bulletin";
// What the wearer set that is no bulletin (do not disturb), by name.
const char *kSchemaSettings = "CREATE TABLE setting (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)";
// The key of the row that setDoNotDisturb writes and storedDoNotDisturb reads. With another text
// here, the value in existing stores would no longer be found.
const char *kDoNotDisturbSetting = "doNotDisturb";

// A value that cannot be serialized gives no bytes instead of an error; fromBytes turns empty
// bytes down, so such a failure is never read back as a value.
std::vector<uint8_t> toBytes(const Value &value) {
    return plist::serialize(value, plist::Format::Binary).value_or(std::vector<uint8_t>{});
}

// SQLite hands out a null pointer for a NULL or zero-length blob, so pointer and size are both
// checked before the span is made.
std::optional<Value> fromBytes(const void *bytes, int size) {
    if (!bytes || size <= 0) return std::nullopt;
    return plist::parse(std::span(static_cast<const uint8_t *>(bytes), static_cast<size_t>(size)));
}

// SQLITE_TRANSIENT has SQLite copy the bytes during the bind, so the caller may pass a temporary,
// as addProvider does. Parameters are counted from 1, while result columns are counted from 0.
void bindBlob(sqlite3_stmt *s, int index, const std::vector<uint8_t> &bytes) {
    sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// Bound where they lie, not copied: for text and bytes that outlive the
// statement's use (a cached statement's use ends in a reset that clears them).
void bindHeld(sqlite3_stmt *s, int index, const std::string &text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bindHeld(sqlite3_stmt *s, int index, const std::vector<uint8_t> &bytes) {
    sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// Turns the shell's callback into a plain result by blocking the calling thread, for up to ten
// seconds. The semaphore and the error are shared with the callback because it may still run after
// a timeout, when this frame is gone.
bool shellOpens(const std::string &url) {
    auto done = std::make_shared<dispatch::Semaphore>(0);
    auto failed = std::make_shared<Error>();
    shell::openSensitiveURL(url, [done, failed](const Error &error) {
        *failed = error;
        // Signalled only once the error is written, so the waiting thread reads a finished value.
        done->signal();
    });
    // After a timeout the error is not looked at, since the callback may yet write it. False here
    // means that no answer came in time, not that the URL stayed unopened.
    if (!done->wait(std::chrono::seconds(10))) return false;
    if (failed->code() != 0) logger().error("The shell did not open %@: %@", url, *failed);
    return failed->code() == 0;
}

}  // namespace

// The stored form is made by encodeNode, while messages to other processes carry encode.
// decodeStoredBulletin is the way back.
std::vector<uint8_t> encodeStoredBulletin(const BBBulletinRequest &bulletin) {
    return plist::serialize(bulletin.encodeNode(), plist::Format::Binary).value_or(std::vector<uint8_t>{});
}

std::optional<BBBulletinRequest> decodeStoredBulletin(const uint8_t *bytes, size_t size) {
    // At most 16,777,216 bytes (2 to the 24th) are parsed; one byte more is refused. The limit
    // also keeps the size within an int for the cast below.
    if (size > (1u << 24)) return std::nullopt;
    auto value = fromBytes(bytes, static_cast<int>(size));
    return value ? BBBulletinRequest::decode(*value) : std::nullopt;
}

// Returns null with the error set only when the store cannot be opened. A damaged store or a
// checkpointer that does not start is logged, and the server runs on.
std::shared_ptr<BulletinServer> BulletinServer::create(const std::string &devicePath, Error *error) {
    // A shared_ptr has to own the server before removeExpired runs below: the expiry timer it may
    // start reaches the server through weak_from_this, which is empty for an object with no such
    // owner.
    auto server = std::make_shared<BulletinServer>();
    // A power cut may lose the latest bulletin, never the store: commits do
    // not wait for the disk, nor (unless bulletins come without pause) for
    // the checkpoints that sync it. The connection is only used under the
    // server's lock, so SQLite need not lock it again at every call.
    const std::string path = paths::resolve(devicePath);
    // The order of the schema steps matters: the second copies its rows out of the table the first
    // creates, then drops it. The modes give access to the owner alone.
    const sqlite::Options options{.folderMode = 0700,
                                  .fileMode = 0600,
                                  .sync = sqlite::Sync::kNormal,
                                  .serialized = false,
                                  .schema = {kSchema, kSchemaPlainRows, kSchemaSettings},
                                  .setAsideDamaged = true};
    // Filled when the old store was set aside. That is no failure of the open: the server goes on
    // with an empty store.
    std::string damaged;
    if (auto why = sqlite::open(server->db_, path, options, &damaged)) {
        setError(error, Error::make(kErrorDomain, 2, "Cannot open the bulletin store: " + *why));
        return nullptr;
    }
    if (!damaged.empty())
        logger().error("The bulletin store does not read (%s); it is set aside and a new one begun", damaged);
    std::string why;
    server->checkpoint_ = sqlite::BackgroundCheckpoint::start(server->db_.db, path, options, &why);
    if (!server->checkpoint_) logger().error("Bulletins are checkpointed as they are added: %s", why);
    server->opener_ = shellOpens;
    // What expired while no server ran goes before anyone is served.
    server->removeExpired();
    // Do not disturb is what the store holds across restarts: the broker
    // that held it for the other processes may have started anew, or missed
    // the last change. A store that never kept it leaves the broker's.
    if (auto stored = server->storedDoNotDisturb()) server->tellDoNotDisturb(*stored);
    return server;
}

// Nullopt stands both for a setting never stored and for a store that could not be read; in either
// case create leaves the broker's state alone. A value other than 0 counts as on.
std::optional<bool> BulletinServer::storedDoNotDisturb() {
    std::lock_guard lock(mutex_);
    sqlite::Statement s(db_.db, "SELECT value FROM setting WHERE name = ?");
    if (!s) return std::nullopt;
    sqlite::bindText(s.stmt, 1, kDoNotDisturbSetting);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s.stmt, 0) != 0;
}

// Takes effect from the next perform on. One already under way works with the copy it took under
// the lock.
void BulletinServer::setURLOpener(URLOpener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

// The first provider of a section keeps it; a second with the same identifier is turned down.
// Section information comes from the store if it is current, from the provider's migration if it
// is older, and from the provider's default if there is none that reads. On false, the provider is
// not registered.
bool BulletinServer::addProvider(const std::shared_ptr<BBDataProvider> &provider) {
    if (!provider) return false;
    const std::string section = provider->sectionIdentifier();
    std::lock_guard lock(mutex_);
    if (section.empty() || providers_.count(section)) {
        logger().error("Section \"%s\" is taken or empty; provider not added", section);
        return false;
    }
    std::optional<BBSectionInfo> stored;
    // Stays 0 when the section has no row. The version is looked at only if stored is also set, so
    // a row that does not decode is handled like a missing one.
    int64_t version = 0;
    {
        sqlite::Statement s(db_.db, "SELECT version, info FROM section WHERE section_id = ?");
        if (!s) return false;
        sqlite::bindText(s.stmt, 1, section);
        if (sqlite3_step(s.stmt) == SQLITE_ROW) {
            version = sqlite3_column_int64(s.stmt, 0);
            auto value = fromBytes(sqlite3_column_blob(s.stmt, 1), sqlite3_column_bytes(s.stmt, 1));
            if (value) stored = BBSectionInfo::decode(*value);
            if (!stored) logger().error("Stored section information of \"%s\" is unreadable; using the default", section);
        }
    }
    // This call and the migration below run with mutex_ held, unlike the pull in
    // invalidateBulletinsForProvider. A provider that called back into the server from either
    // would meet the lock its own caller holds.
    BBSectionInfo info = provider->defaultSectionInfo();
    // A row from a later version than this one is also taken as it stands.
    if (stored && version >= kSectionInfoVersion) {
        info = *stored;
    } else if (stored) {
        // Once: the provider takes over what the wearer had set.
        if (!provider->migrateSectionInfoOldSectionInfo(info, *stored)) info = *stored;
    }
    // Written when there was nothing readable or the row was older. The row then carries
    // kSectionInfoVersion, so the migration does not run again at the next start. An unreadable
    // row is overwritten with the default, whatever its version.
    if (!stored || version < kSectionInfoVersion) {
        sqlite::Statement s(db_.db, "INSERT OR REPLACE INTO section VALUES (?, ?, ?)");
        if (!s) return false;
        sqlite::bindText(s.stmt, 1, section);
        sqlite3_bind_int64(s.stmt, 2, kSectionInfoVersion);
        bindBlob(s.stmt, 3, toBytes(info.encode()));
        if (sqlite3_step(s.stmt) != SQLITE_DONE) {
            logger().error("Cannot store the section information of \"%s\": %s", section, sqlite3_errmsg(db_.db));
            return false;
        }
    }
    // Registered last, after the row is in the store, so a failed write leaves the section free
    // for another attempt.
    providers_.emplace(section, provider);
    logger().notice("Provider of section \"%s\" added", section);
    return true;
}

// Stores the bulletin and then tells observers whether it was added or modified. The caller gets
// no result: a bulletin that is dropped or cannot be stored is only logged, and no observer hears
// of it. The last argument is not used.
void BulletinServer::addBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool) {
    // Written out before the store is taken, which is then held for the write alone.
    const std::vector<uint8_t> stored = encodeStoredBulletin(bulletin);
    // Declared outside the block because the choice of event needs it after the lock is let go.
    bool replaced = false;
    {
        std::lock_guard lock(mutex_);
        const std::string section = sectionOfLocked(provider);
        if (section.empty()) {
            logger().error("A bulletin from a provider this server did not load was dropped: %@", bulletin);
            return;
        }
        // Keeps the section_id column equal to the section named inside the stored request. clear
        // and respond find the provider by the latter, while rowsLocked selects by the former.
        if (bulletin.sectionID() != section) {
            logger().error("A bulletin for section \"%s\" from the provider of \"%s\" was dropped",
                           bulletin.sectionID(), section);
            return;
        }
        // The look-up and the write in one transaction: the log's state is
        // read and locked once, not once each.
        auto run = [this](sqlite::CachedStatement &cache, const char *sql) {
            // For statements that give no rows: success is SQLITE_DONE at the first step. The use
            // ends on return, so the cached statement is ready for the next call.
            sqlite::CachedStatement::Use s(cache, db_.db, sql);
            return s && sqlite3_step(s.stmt) == SQLITE_DONE;
        };
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it only at the
        // first write, which could then fail after the look-up had already been made.
        if (!run(beginWrite_, "BEGIN IMMEDIATE")) {
            logger().error("Cannot store %@: %s", bulletin, sqlite3_errmsg(db_.db));
            return;
        }
        // looked tells a look-up that ran and found nothing from one that could not be prepared;
        // both leave replaced false.
        bool looked = false, written = false, newest = false;
        int64_t row = 0;
        {
            // With rows 3, 5 and 8 stored, a bulletin found at row 8 is the newest and is
            // rewritten there. One found at row 5 is not: it is deleted and comes back as row 9,
            // one above the highest, and so moves to the end of the order.
            sqlite::CachedStatement::Use q(
                bulletinExists_, db_.db,
                "SELECT row, row = (SELECT max(row) FROM bulletin) FROM bulletin"
                " WHERE section_id = ? AND publisher_id = ?");
            if (q) {
                bindHeld(q.stmt, 1, section);
                bindHeld(q.stmt, 2, bulletin.publisherBulletinID());
                replaced = sqlite3_step(q.stmt) == SQLITE_ROW;
                if (replaced) {
                    row = sqlite3_column_int64(q.stmt, 0);
                    newest = sqlite3_column_int(q.stmt, 1) != 0;
                }
                looked = true;
            }
        }
        if (newest) {
            // The newest bulletin replaced keeps its place, last of all: its
            // row is rewritten where it is, and the index, unchanged, is not
            // written again.
            sqlite::CachedStatement::Use s(rewriteBulletin_, db_.db, "UPDATE bulletin SET request = ? WHERE row = ?");
            if (s) {
                bindHeld(s.stmt, 1, stored);
                sqlite3_bind_int64(s.stmt, 2, row);
                written = sqlite3_step(s.stmt) == SQLITE_DONE;
            }
        } else {
            // A publisher ID already in the section replaces that bulletin.
            sqlite::CachedStatement::Use s(
                storeBulletin_, db_.db,
                "INSERT OR REPLACE INTO bulletin (section_id, publisher_id, request) VALUES (?, ?, ?)");
            // This branch is also reached when the look-up could not be prepared. Nothing is
            // written then, as it would not be known whether to tell of an addition or a change,
            // and the transaction is rolled back below.
            if (looked && s) {
                bindHeld(s.stmt, 1, section);
                bindHeld(s.stmt, 2, bulletin.publisherBulletinID());
                bindHeld(s.stmt, 3, stored);
                written = sqlite3_step(s.stmt) == SQLITE_DONE;
            }
        }
        // written is tested first, so nothing is committed after a failed write. The message is
        // logged before the ROLLBACK because sqlite3_errmsg speaks of the latest call on the
        // connection.
        if (!written || !run(commitWrite_, "COMMIT")) {
            logger().error("Cannot store %@: %s", bulletin, sqlite3_errmsg(db_.db));
            run(rollbackWrite_, "ROLLBACK");
            return;
        }
        logger().notice("Added %@", bulletin);
        // This can only bring the timer forward. If the bulletin replaced one with an earlier
        // date, the timer still fires at that date, finds nothing due for it and is set anew.
        if (bulletin.expirationDate()) expireAtLocked(bulletin.expirationDate()->secondsSinceReference);
    }
    tellObservers(replaced ? BBObserverEvent::kModify : BBObserverEvent::kAdd, bulletin);
}

// Tells this process's observers first, then the remote ones whose feed mask includes the alert
// feed. It takes observersMutex_ itself, and its callers have let go of mutex_ by then, so an
// observer that calls back into the server does not meet a lock held by its own thread.
void BulletinServer::tellObservers(BBObserverEvent event, const BBBulletinRequest &bulletin) {
    const uint64_t feed = kBBObserverFeedAlert;
    BBObserver::_noteBulletin(event, bulletin, feed);
    std::vector<std::pair<std::shared_ptr<ipc::Connection>, uint64_t>> peers;
    {
        // Peers are held weakly in the list, so those whose connection is gone are dropped here.
        // The rest are taken as strong pointers, which keeps them alive for the sends made after
        // the lock is let go.
        std::lock_guard lock(observersMutex_);
        std::erase_if(remoteObservers_, [](const RemoteObserver &o) { return o.peer.expired(); });
        for (const auto &o : remoteObservers_)
            if (auto peer = o.peer.lock(); peer && (o.feed & feed)) peers.emplace_back(peer, o.feed & feed);
    }
    if (peers.empty()) return;
    Value message = Value::dictionary();
    message.set("event", event == BBObserverEvent::kAdd      ? "add"
                         : event == BBObserverEvent::kModify ? "modify"
                                                             : "remove");
    message.set("bulletin", bulletin.encode());
    for (const auto &[peer, mine] : peers) {
        // Only this field differs between peers, so the bulletin is encoded once. A peer that
        // asked for the alert feed and others besides is told of the alert feed alone, the part of
        // its mask this event belongs to.
        message.set("feed", mine);
        peer->send(message);
    }
}

// Drops closed connections first, so that only living ones are counted. A connection counts once
// for each observe request that was accepted from it.
size_t BulletinServer::remoteObserverCount() {
    std::lock_guard lock(observersMutex_);
    std::erase_if(remoteObservers_, [](const RemoteObserver &o) { return o.peer.expired(); });
    return remoteObservers_.size();
}

// Finds the section by the provider's address, not by asking it for its identifier, so a provider
// that was never added gets the empty string even if it names a loaded section. The caller holds
// mutex_.
std::string BulletinServer::sectionOfLocked(BBDataProvider *provider) const {
    for (const auto &[id, p] : providers_)
        if (p.get() == provider) return id;
    return {};
}

// An empty section selects the bulletins of all sections, so a caller with the result of
// sectionOfLocked must check it for empty. Rows that do not decode are left out. The result is a
// finished list, not a running query, so callers may delete rows while they go through it. The
// caller holds mutex_.
std::vector<std::pair<int64_t, BBBulletinRequest>> BulletinServer::rowsLocked(const std::string &section) {
    std::vector<std::pair<int64_t, BBBulletinRequest>> out;
    sqlite::Statement s(db_.db, section.empty() ? "SELECT row, request FROM bulletin ORDER BY row"
                                                : "SELECT row, request FROM bulletin WHERE section_id = ? ORDER BY row");
    if (!s) return out;
    if (!section.empty()) sqlite::bindText(s.stmt, 1, section);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        auto b = decodeStoredBulletin(static_cast<const uint8_t *>(sqlite3_column_blob(s.stmt, 1)),
                                      static_cast<size_t>(sqlite3_column_bytes(s.stmt, 1)));
        if (b) out.emplace_back(sqlite3_column_int64(s.stmt, 0), std::move(*b));
    }
    return out;
}

// Also true when no such row exists, since a DELETE that matches nothing still ends in
// SQLITE_DONE. Callers tell observers of a removal only after true. The caller holds mutex_.
bool BulletinServer::deleteRowLocked(int64_t row) {
    sqlite::Statement s(db_.db, "DELETE FROM bulletin WHERE row = ?");
    if (!s) return false;
    sqlite3_bind_int64(s.stmt, 1, row);
    if (sqlite3_step(s.stmt) == SQLITE_DONE) return true;
    logger().error("Cannot remove a bulletin: %s", sqlite3_errmsg(db_.db));
    return false;
}

// Runs at the start and each time the timer fires. With now at 1000 and bulletins dated 990, 1010
// and 1030, the first is deleted and the timer is set for 1010. If the first cannot be deleted, it
// is tried again after kExpiryRetrySeconds, or at 1010 if that is sooner. A date equal to now
// counts as expired.
void BulletinServer::removeExpired() {
    std::vector<BBBulletinRequest> expired;
    {
        std::lock_guard lock(mutex_);
        const double now = dispatch::currentDateSinceReferenceDate();
        std::optional<double> next;
        auto sooner = [&next](double date) { next = next ? std::min(*next, date) : date; };
        for (const auto &[row, b] : rowsLocked({})) {
            if (!b.expirationDate()) continue;
            const double at = b.expirationDate()->secondsSinceReference;
            if (at > now) sooner(at);
            else if (deleteRowLocked(row)) expired.push_back(b);
            else sooner(now + kExpiryRetrySeconds);
        }
        // Set afresh: the date it was set for may be of a bulletin gone since.
        nextExpiry_.reset();
        // nextExpiry_ has to be empty at this call: expireAtLocked would otherwise take the date
        // that has just passed for an earlier one still to come, and leave the timer unset.
        if (next) expireAtLocked(*next);
    }
    for (const auto &b : expired) {
        logger().notice("%@ expired", b);
        tellObservers(BBObserverEvent::kRemove, b);
    }
}

// Makes sure the timer fires no later than the given date, in seconds on the scale of
// currentDateSinceReferenceDate. The caller holds mutex_.
void BulletinServer::expireAtLocked(double date) {
    // With the timer set for 1010, a bulletin that expires at 1030 changes nothing, while one at
    // 1005 moves the timer to 1005. When it fires there, removeExpired reads the store and sets it
    // for 1010 again.
    if (nextExpiry_ && *nextExpiry_ <= date) return;
    if (!expiryTimer_) {
        // The server owns the timer, so a strong pointer in the handler would keep both alive for
        // good. The weak one lets the server go, and a late firing then does nothing.
        std::weak_ptr<BulletinServer> weak = weak_from_this();
        expiryTimer_ = dispatch::TimerSource::create(dispatch::Queue::createSerial("com.ovrin.platform.bulletin.expiry"),
                                                     [weak] {
                                                         if (auto self = weak.lock()) self->removeExpired();
                                                     });
        expiryTimer_->resume();
    }
    nextExpiry_ = date;
    expiryTimer_->schedule(dispatch::waitOfSeconds(date - dispatch::currentDateSinceReferenceDate()));
}

// Accepts only a bulletin whose publisher ID is already stored in the provider's section;
// addBulletin by itself would store an unknown one as new. The block ends before that call because
// addBulletin takes mutex_ itself.
void BulletinServer::modifyBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin) {
    {
        std::lock_guard lock(mutex_);
        const std::string section = sectionOfLocked(provider);
        bool shown = false;
        for (const auto &[row, b] : rowsLocked(section))
            if (b.publisherBulletinID() == bulletin.publisherBulletinID()) shown = true;
        // For a provider that is not loaded, section is empty and the search above went through
        // all sections. A match there proves nothing, so the section is tested as well.
        if (section.empty() || !shown) {
            logger().error("A change of a bulletin that is not shown was dropped: %@", bulletin);
            return;
        }
    }
    addBulletin(provider, bulletin, false);
}

// Several bulletins may share a record ID, and all of them in the provider's own section go. Those
// of other sections with the same record ID stay.
void BulletinServer::withdrawBulletinRequestsWithRecordID(BBDataProvider *provider, const std::string &recordID) {
    std::vector<BBBulletinRequest> withdrawn;
    {
        std::lock_guard lock(mutex_);
        const std::string section = sectionOfLocked(provider);
        if (section.empty()) return;
        for (const auto &[row, b] : rowsLocked(section))
            // Only what left the store is told as gone.
            if (b.recordID() == recordID && deleteRowLocked(row)) withdrawn.push_back(b);
        logger().notice("Withdrew the bulletins of record %s from \"%s\"", recordID, section);
    }
    for (const auto &b : withdrawn) tellObservers(BBObserverEvent::kRemove, b);
}

// Brings the store in line with what the provider now has: it asks for the bulletins afresh,
// removes the stored ones that are not among them, and stores those it got.
void BulletinServer::invalidateBulletinsForProvider(BBDataProvider *provider) {
    std::shared_ptr<BBDataProvider> held;
    std::optional<Value> lastCleared;
    std::string section;
    {
        std::lock_guard lock(mutex_);
        section = sectionOfLocked(provider);
        if (section.empty()) return;
        // The section came from providers_ under this same lock, so the entry exists. The shared
        // pointer keeps the provider alive while it is asked without the lock.
        held = providers_[section];
        if (auto it = lastCleared_.find(section); it != lastCleared_.end()) lastCleared = it->second;
    }
    // Asked without the lock: the provider may call back into the server.
    auto pulled = held->bulletinsWithRequestParametersLastCleared({2, kPullMaximumCount}, lastCleared);
    // The provider may return more than the count it was given. Those past the limit are cut
    // before kept is filled, so a stored bulletin among them is removed like one the provider no
    // longer has.
    if (pulled.size() > static_cast<size_t>(kPullMaximumCount)) pulled.resize(kPullMaximumCount);
    // What the provider still has is replaced in place; the rest goes.
    std::set<std::string> kept;
    for (const auto &b : pulled) kept.insert(b.publisherBulletinID());
    std::vector<BBBulletinRequest> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[row, b] : rowsLocked(section))
            if (!kept.count(b.publisherBulletinID()) && deleteRowLocked(row)) gone.push_back(b);
    }
    for (const auto &b : gone) tellObservers(BBObserverEvent::kRemove, b);
    // Stored one by one, the bulletins end up in the order they were pulled. With B at row 1 and A
    // at row 2, pulling A then B leaves A at 2, as it is the newest, and moves B to 3.
    for (const auto &b : pulled) addBulletin(provider, b, false);
}

// Removes the bulletins whose record ID or publisher ID is the given one, in all sections, and
// returns how many went. An empty ID clears nothing. If kept is not null, it receives the number
// that matched but could not be deleted.
size_t BulletinServer::clear(const std::string &id, size_t *kept) {
    std::map<std::string, std::vector<BBBulletinRequest>> cleared;
    std::map<std::string, std::shared_ptr<BBDataProvider>> providers;
    std::map<std::string, std::optional<Value>> last;
    size_t count = 0, stayed = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[row, b] : rowsLocked({})) {
            if (id.empty() || (b.recordID() != id && b.publisherBulletinID() != id)) continue;
            if (!deleteRowLocked(row)) {
                ++stayed;
                continue;
            }
            cleared[b.sectionID()].push_back(b);
            ++count;
        }
        for (const auto &[section, list] : cleared) {
            // Providers and their last information are copied out under the lock so that the
            // providers can be called without it. A section whose provider is not loaded still has
            // its bulletins cleared, but nobody is asked for information.
            if (auto p = providers_.find(section); p != providers_.end()) providers[section] = p->second;
            if (auto l = lastCleared_.find(section); l != lastCleared_.end()) last[section] = l->second;
        }
    }
    for (const auto &[section, list] : cleared)
        for (const auto &b : list) tellObservers(BBObserverEvent::kRemove, b);
    for (const auto &[section, provider] : providers) {
        // Each provider is called once with all its cleared bulletins. For a section without
        // earlier information, last[section] creates an empty optional, which is how the provider
        // sees that there was none.
        auto info = provider->clearedInfoForBulletinsLastClearedInfo(cleared[section], last[section]);
        std::lock_guard lock(mutex_);
        // Handed back to the provider at the next pull. It is held in memory and not written to
        // the store here. If the provider returns nothing, the earlier information stays.
        if (info) lastCleared_[section] = *info;
    }
    logger().notice("Cleared %zu bulletins with ID %s", count, id);
    if (kept) *kept = stayed;
    return count;
}

std::optional<Value> BulletinServer::lastClearedInfo(const std::string &sectionID) {
    std::lock_guard lock(mutex_);
    auto it = lastCleared_.find(sectionID);
    return it == lastCleared_.end() ? std::nullopt : std::optional<Value>(it->second);
}

namespace {
// Its own actions, and those some clients read from its context.
bool hasAction(const BBBulletinRequest &bulletin, const std::string &actionID) {
    for (const auto &a : bulletin.supplementaryActions())
        if (a.identifier == actionID) return true;
    // The context may list actions as an array of dictionaries, each with an identifier. Anything
    // of another shape counts as no action and is not an error.
    auto listed = bulletin.context().find("supplementaryActions");
    if (listed == bulletin.context().end() || !listed->second.asArray()) return false;
    for (const Value &a : *listed->second.asArray())
        if (const Value *id = a.get("identifier"); id && id->asString() && *id->asString() == actionID) return true;
    return false;
}
}  // namespace

// Hands a response to the provider of the bulletin. An empty action ID is passed on without a
// check; any other must be one the bulletin offers. The provider is called after the lock is let
// go, held by its shared pointer.
bool BulletinServer::respond(const std::string &publisherBulletinID, const std::string &actionID,
                             const Value::Dictionary &context, std::string *why) {
    std::shared_ptr<BBDataProvider> provider;
    BBBulletinActionResponse response;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[row, b] : rowsLocked({}))
            if (b.publisherBulletinID() == publisherBulletinID) {
                // Bulletins outlast a restart in the store, while providers_ holds only those
                // added since, so a bulletin can be found whose provider is not there.
                if (auto p = providers_.find(b.sectionID()); p != providers_.end()) provider = p->second;
                response.bulletin = b;
            }
    }
    auto refuse = [&](const std::string &text) {
        if (why) *why = text;
        return false;
    };
    if (!provider) return refuse("no bulletin has the publisher ID " + publisherBulletinID + ", or its provider is gone");
    if (!actionID.empty() && !hasAction(response.bulletin, actionID))
        return refuse("the bulletin " + publisherBulletinID + " has no action " + actionID);
    response.actionID = actionID;
    response.context = context;
    // Nothing is read back from this call, so true means that the provider was given the response,
    // not that it acted on it.
    provider->handleBulletinActionResponse(response);
    return true;
}

// The store comes first: if it cannot keep the value, nobody is told of it. If only the telling of
// other processes fails, the result is also false, but the store and the observers in this process
// already have the new value, and create tells it again at the next start.
bool BulletinServer::setDoNotDisturb(bool on, std::string *why) {
    {
        std::lock_guard lock(mutex_);
        sqlite::Statement s(db_.db, "INSERT OR REPLACE INTO setting VALUES (?, ?)");
        if (s) {
            sqlite::bindText(s.stmt, 1, kDoNotDisturbSetting);
            sqlite3_bind_int64(s.stmt, 2, on ? 1 : 0);
        }
        if (!s || sqlite3_step(s.stmt) != SQLITE_DONE) {
            logger().error("Cannot store that do not disturb is %s: %s", on ? "on" : "off", sqlite3_errmsg(db_.db));
            if (why) *why = std::string("the store could not keep it: ") + sqlite3_errmsg(db_.db);
            return false;
        }
    }
    if (!tellDoNotDisturb(on)) {
        if (why) *why = "other processes could not be told";
        return false;
    }
    return true;
}

// Observers in this process are told in any case. The result speaks only of the other processes.
bool BulletinServer::tellDoNotDisturb(bool on) {
    logger().notice("Do not disturb is %s", on ? "on" : "off");
    BBObserver::_noteAlertBehaviorOverridesChanged(on ? 1 : 0);
    // Observers in other processes (the shell's alert providers) read it
    // from the notification's state. A registration the broker did not take
    // is tried again at the next change, not given up for good.
    static auto *mutex = new std::mutex;  // lives through exit
    // One registration serves the whole process, so the token and its lock are static and not
    // members of the server. A negative token means not registered.
    static int token = -1;
    std::lock_guard lock(*mutex);
    if (token < 0 && notify::registerCheck(kBBAlertBehaviorOverridesNotification, &token) != notify::kStatusOK)
        token = -1;
    // The state is set before the post, so a process woken by the notification reads the new value
    // and not the one before. If the state cannot be set, nothing is posted.
    const bool told = token >= 0 && notify::setState(token, on ? 1 : 0) == notify::kStatusOK &&
                      notify::post(kBBAlertBehaviorOverridesNotification) == notify::kStatusOK;
    if (!told) logger().error("Other processes were not told that do not disturb is %s", on ? "on" : "off");
    return told;
}

// Reads the store and not the provider, so it also answers for a section whose provider is not
// loaded at present. Nullopt means that there is no row or that it does not read.
std::optional<BBSectionInfo> BulletinServer::sectionInfo(const std::string &sectionID) {
    std::lock_guard lock(mutex_);
    sqlite::Statement s(db_.db, "SELECT info FROM section WHERE section_id = ?");
    if (!s) return std::nullopt;
    sqlite::bindText(s.stmt, 1, sectionID);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    auto value = fromBytes(sqlite3_column_blob(s.stmt, 0), sqlite3_column_bytes(s.stmt, 0));
    return value ? BBSectionInfo::decode(*value) : std::nullopt;
}

// Gives the bulletins newest first. An empty list means that there are none, while nullopt means
// that the store could not be read to the end.
std::optional<std::vector<BBBulletinRequest>> BulletinServer::storedBulletins() {
    std::lock_guard lock(mutex_);
    std::vector<BBBulletinRequest> out;
    sqlite::Statement s(db_.db, "SELECT request FROM bulletin ORDER BY row DESC");
    // Starts as an error so that a statement that could not be prepared, for which the loop never
    // runs, is reported as a failed read and not as an empty list.
    int rc = SQLITE_ERROR;
    while (s && (rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        auto b = decodeStoredBulletin(static_cast<const uint8_t *>(sqlite3_column_blob(s.stmt, 0)),
                                      static_cast<size_t>(sqlite3_column_bytes(s.stmt, 0)));
        if (b) out.push_back(std::move(*b));
        else logger().error("Skipped a stored bulletin that does not read");
    }
    // The bulletins read so far are no list: the rest would be told as gone.
    if (rc != SQLITE_DONE) {
        logger().error("Cannot read the bulletins: %s", sqlite3_errmsg(db_.db));
        return std::nullopt;
    }
    return out;
}

// Turns a failed read into an empty list. A caller that has to tell the two apart uses
// storedBulletins, as the list request does.
std::vector<BBBulletinRequest> BulletinServer::bulletins() {
    return storedBulletins().value_or(std::vector<BBBulletinRequest>{});
}

// Opens the URL of the bulletin's default action and returns it. On failure it returns nullopt and
// puts the reason in why, if that is not null.
std::optional<std::string> BulletinServer::perform(const std::string &publisherBulletinID, std::string *why) {
    std::optional<std::string> url;
    bool found = false;
    URLOpener opener;
    // Publisher IDs are unique only within a section, so several bulletins may match. They come
    // newest first, and the first with a default action is taken; a match without one is passed
    // over.
    for (const auto &b : bulletins())
        if (b.publisherBulletinID() == publisherBulletinID) {
            found = true;
            if (b.defaultAction()) {
                url = b.defaultAction()->launchURL;
                break;
            }
        }
    {
        std::lock_guard lock(mutex_);
        // Copied so that it is called without the lock: shellOpens may wait ten seconds, and the
        // other users of the store would wait with it.
        opener = opener_;
    }
    auto refuse = [&](const std::string &text) -> std::optional<std::string> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!found) return refuse("no bulletin has the publisher ID " + publisherBulletinID);
    if (!url || url->empty()) return refuse("the bulletin " + publisherBulletinID + " has no default action");
    if (!opener || !opener(*url)) return refuse("the shell did not open " + *url);
    logger().notice("Performed the default action of %s: %s", publisherBulletinID, *url);
    return url;
}

// Answers one message from a peer with one reply. A message for which no reply can be made is
// ignored. To observe, a peer needs kObserverEntitlement; everything else needs
// kControlEntitlement, which is checked before the kind, so a peer without it learns nothing about
// which requests exist.
void BulletinServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;
    const Value *type = message.get("requestType");
    const std::string *kind = type ? type->asString() : nullptr;
    if (kind && *kind == "observe") {
        const Value *feed = message.get("feed");
        // The feed is a mask of bits and has to be an unsigned number. A mask of 0 is accepted but
        // matches no event in tellObservers.
        const bool ok = peer->hasEntitlement(kObserverEntitlement) && feed && feed->asUInt();
        if (ok) {
            std::lock_guard lock(observersMutex_);
            remoteObservers_.push_back({peer, *feed->asUInt()});
            logger().notice("An observer of feed %llu joined", static_cast<unsigned long long>(*feed->asUInt()));
        } else if (!peer->hasEntitlement(kObserverEntitlement)) {
            reply.set("reason", std::string("missing entitlement ") + kObserverEntitlement);
        }
        reply.set("result", ok);
    } else if (!peer->hasEntitlement(kControlEntitlement)) {
        reply.set("result", false);
        reply.set("reason", std::string("missing entitlement ") + kControlEntitlement);
    } else if (kind && *kind == "list") {
        if (auto stored = storedBulletins()) {
            Value::Array all;
            for (const auto &b : *stored) all.push_back(b.encode());
            reply.set("bulletins", Value(std::move(all)));
            reply.set("result", true);
        } else {
            reply.set("result", false);
            reply.set("reason", std::string("the bulletins cannot be read"));
        }
    } else if (kind && *kind == "perform") {
        const Value *id = message.get("publisherBulletinID");
        std::optional<std::string> url;
        // This text is the reason if the message has no usable ID. Otherwise perform replaces it
        // whenever it fails.
        std::string why = "no publisherBulletinID";
        if (id && id->asString()) url = perform(*id->asString(), &why);
        reply.set("result", url.has_value());
        if (url) reply.set("url", *url);
        else reply.set("reason", why);
    } else if (kind && *kind == "clear") {
        const Value *id = message.get("id");
        size_t kept = 0;
        const size_t n = id && id->asString() ? clear(*id->asString(), &kept) : 0;
        reply.set("cleared", static_cast<int64_t>(n));
        // Bulletins the store could not let go are still shown: no clearing.
        reply.set("result", kept == 0);
        // kept can be above 0 only if clear was called, and that needs an ID that is a string, so
        // id may be dereferenced in the text below.
        if (kept)
            reply.set("reason", "the store could not remove " + std::to_string(kept) + " of the bulletins with the ID " +
                                    *id->asString());
    } else if (kind && *kind == "visible") {
        const Value *id = message.get("recordID");
        const Value *visible = message.get("visible");
        const bool ok = id && id->asString() && visible && visible->isBool();
        // Visibility belongs to the shared activity context. The store is not touched and no
        // observer is told from here.
        if (ok) BBActivityBulletinContext::sharedContext().setVisibleForRecordID(*id->asString(), visible->boolValue());
        reply.set("result", ok);
    } else if (kind && *kind == "doNotDisturb") {
        const Value *on = message.get("on");
        bool ok = on && on->isBool();
        std::string why;
        if (ok && !setDoNotDisturb(on->boolValue(), &why)) {
            ok = false;
            reply.set("reason", why);
        }
        reply.set("result", ok);
    } else if (kind && *kind == "respond") {
        const Value *id = message.get("publisherBulletinID");
        const Value *action = message.get("actionID");
        const Value *context = message.get("context");
        std::string why = "no publisherBulletinID, or a context that is no dictionary";
        // The tests run from left to right, so the context is known to be a dictionary before it
        // is dereferenced. A missing context becomes an empty one, and an action that is missing
        // or no string becomes the empty ID, which respond does not check.
        const bool ok = id && id->asString() && (!context || context->isDictionary()) &&
                        respond(*id->asString(), action && action->asString() ? *action->asString() : "",
                                context ? *context->asDictionary() : Value::Dictionary{}, &why);
        reply.set("result", ok);
        if (!ok) reply.set("reason", why);
    } else {
        reply.set("result", false);
        reply.set("reason", "unknown request");
    }
    peer->send(reply);
}

namespace {
// Sends one request over a connection of its own and returns the reply only if its result is true.
// Code 3 means that no usable answer came, code 4 that the server refused, with its reason if it
// gave one. It blocks the calling thread until then.
std::optional<Value> ask(const Value &message, Error *error) {
    auto c = ipc::Connection::createForService(kServiceName, nullptr, error);
    if (!c) return std::nullopt;
    // Events on this connection are of no interest, as the answer comes back from
    // sendWithReplySync.
    c->setEventHandler([](const Value &) {});
    c->activate();
    // Fifteen seconds is longer than the ten that shellOpens may take, so a perform request whose
    // shell does not answer still gets the server's refusal and not an unreachable server.
    Value reply = c->sendWithReplySync(message, std::chrono::seconds(15));
    c->cancel();
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make(kErrorDomain, 3, "The notification server cannot be reached"));
        return std::nullopt;
    }
    const Value *result = reply.get("result");
    // A reply without a result counts as a refusal.
    if (!result || !result->boolValue()) {
        const Value *reason = reply.get("reason");
        setError(error, Error::make(kErrorDomain, 4,
                                    "The notification server refused" +
                                        (reason && reason->asString() ? ": " + *reason->asString() : std::string())));
        return std::nullopt;
    }
    return reply;
}
}  // namespace

// Gives the bulletins in the server's order, newest first. Nullopt comes with the error set; an
// empty list is a success. Entries that do not decode are left out.
std::optional<std::vector<BBBulletinRequest>> listBulletins(Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "list");
    auto reply = ask(m, error);
    if (!reply) return std::nullopt;
    std::vector<BBBulletinRequest> out;
    const Value *all = reply->get("bulletins");
    if (all && all->asArray())
        for (const Value &v : *all->asArray())
            if (auto b = BBBulletinRequest::decode(v)) out.push_back(std::move(*b));
    return out;
}

// Returns the URL that was opened, which the server sends along with each perform that succeeds.
std::optional<std::string> performBulletin(const std::string &publisherBulletinID, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "perform");
    m.set("publisherBulletinID", publisherBulletinID);
    auto reply = ask(m, error);
    if (!reply) return std::nullopt;
    const Value *url = reply->get("url");
    return url && url->asString() ? std::optional<std::string>(*url->asString()) : std::nullopt;
}

}  // namespace platform::bulletin

namespace platform::bulletin {

// Zero is a success and means that nothing had the ID. If the server could not remove some of the
// matches, the result is nullopt with the reason in the error, although the other matches are
// gone.
std::optional<size_t> clearBulletins(const std::string &id, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "clear");
    m.set("id", id);
    auto reply = ask(m, error);
    if (!reply) return std::nullopt;
    const Value *n = reply->get("cleared");
    return n && n->asInt() ? static_cast<size_t>(*n->asInt()) : 0;
}

bool setBulletinVisible(const std::string &recordID, bool visible, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "visible");
    m.set("recordID", recordID);
    m.set("visible", visible);
    return ask(m, error).has_value();
}

// The client's side of the server method of the same name. False can also mean that the server
// stored the value but could not tell the other processes.
bool setDoNotDisturb(bool on, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "doNotDisturb");
    m.set("on", on);
    return ask(m, error).has_value();
}

// Sends no context, which the server takes as an empty one.
bool respondToBulletin(const std::string &publisherBulletinID, const std::string &actionID, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "respond");
    m.set("publisherBulletinID", publisherBulletinID);
    m.set("actionID", actionID);
    return ask(m, error).has_value();
}

bool respondToBulletinWithContext(const std::string &publisherBulletinID, const std::string &actionID,
                                  const Value::Dictionary &context, Error *error) {
    Value m = Value::dictionary();
    m.set("requestType", "respond");
    m.set("publisherBulletinID", publisherBulletinID);
    m.set("actionID", actionID);
    // An empty context is left out, which makes the message the same as that of respondToBulletin.
    if (!context.empty()) m.set("context", Value(context));
    return ask(m, error).has_value();
}

}  // namespace platform::bulletin
