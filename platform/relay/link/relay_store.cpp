#include "platform/relay/link/relay_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_errors.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::relay::link {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.relay", "store");
    return h;
}

constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outgoing (
  id TEXT NOT NULL PRIMARY KEY,
  seq INTEGER NOT NULL,
  device TEXT NOT NULL,
  service TEXT NOT NULL,
  priority INTEGER NOT NULL,
  queue_one TEXT NOT NULL,
  accepted REAL NOT NULL,
  expires REAL NOT NULL,
  flags INTEGER NOT NULL,
  frame BLOB NOT NULL,
  resource TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS incoming (
  device TEXT NOT NULL,
  id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  service TEXT NOT NULL,
  accepted REAL NOT NULL,
  taken INTEGER NOT NULL,
  frame BLOB NOT NULL,
  resource TEXT NOT NULL,
  PRIMARY KEY(device, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS outcomes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  service TEXT NOT NULL,
  id TEXT NOT NULL,
  delivered INTEGER NOT NULL,
  code INTEGER NOT NULL,
  context BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS awaiting (
  device TEXT NOT NULL,
  id TEXT NOT NULL,
  service TEXT NOT NULL,
  context BLOB NOT NULL,
  PRIMARY KEY(device, id)) WITHOUT ROWID;
)sql";

// Outcome numbers are unique within one file, and a file made anew counts
// from 1 again: the identity, drawn when the file gets this table, tells a
// client which store numbered what it heard.
constexpr const char *kIdentitySchema = R"sql(
CREATE TABLE identity (value INTEGER NOT NULL);
INSERT INTO identity VALUES (random());
)sql";

// One prepared statement, reset after each use.
class Stmt {
  public:
    Stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
            logger().fault("cannot prepare %s: %s", sql, sqlite3_errmsg(db));
            s_ = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    // A statement in use; reset (and its bindings cleared) when it ends.
    // Bound text and blobs are not copied: what is bound outlives the use.
    class Use {
      public:
        explicit Use(sqlite3_stmt *s) : s_(s) {}
        ~Use() {
            if (s_) {
                sqlite3_reset(s_);
                sqlite3_clear_bindings(s_);
            }
        }
        bool ok() const { return s_ != nullptr; }
        Use &text(int i, const std::string &v) {
            if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            return *this;
        }
        Use &integer(int i, int64_t v) {
            if (s_) sqlite3_bind_int64(s_, i, v);
            return *this;
        }
        Use &real(int i, double v) {
            if (s_) sqlite3_bind_double(s_, i, v);
            return *this;
        }
        Use &blob(int i, const Bytes &v) {
            // An empty blob, not NULL: the columns are NOT NULL.
            static const uint8_t none = 0;
            if (s_) sqlite3_bind_blob(s_, i, v.empty() ? &none : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            return *this;
        }
        int step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
        std::string columnText(int i) const {
            const auto *t = sqlite3_column_text(s_, i);
            return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i)))
                     : std::string();
        }
        int64_t columnInt(int i) const { return sqlite3_column_int64(s_, i); }
        double columnReal(int i) const { return sqlite3_column_double(s_, i); }
        Bytes columnBlob(int i) const {
            const auto *b = static_cast<const uint8_t *>(sqlite3_column_blob(s_, i));
            return b ? Bytes(b, b + sqlite3_column_bytes(s_, i)) : Bytes();
        }

      private:
        sqlite3_stmt *s_;
    };
    Use use() { return Use(s_); }

  private:
    sqlite3_stmt *s_ = nullptr;
};

Bytes encodeMessageFrame(const StoredMessage &m) {
    auto bytes = plist::serialize(m.message.toFrame(), plist::Format::Binary);
    return bytes ? std::move(*bytes) : Bytes();
}

// A protobuf or data message whose frame nobody has made is kept as its
// fields after kMessageFields, not as a property list: a send then costs
// the store no property list, and its frame is made on the way out. The
// fields: the kind, the type (2 bytes), a byte of flags, expiry, priority
// and time-out (8 bytes each, big-endian), then id, service, sub-service,
// the identifier answered and the body, each a 4-byte length and its bytes.
constexpr uint8_t kMessageFields[] = {'m', 's', 'g', '1'};
enum : uint8_t {
    kFieldResponse = 1 << 0,
    kFieldExpectsResponse = 1 << 1,
    kFieldWantsClientAck = 1 << 2,
    kFieldNonWaking = 1 << 3,
    kFieldExpires = 1 << 4,
    kFieldPriority = 1 << 5,
    kFieldTimeout = 1 << 6,
};

void appendLength(Bytes &out, size_t n);

void append64(Bytes &out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendField(Bytes &out, const uint8_t *data, size_t size) {
    appendLength(out, size);
    out.insert(out.end(), data, data + size);
}

std::optional<Bytes> messageFields(const LinkMessage &m) {
    if (m.kind != PayloadKind::Protobuf && m.kind != PayloadKind::Data) return std::nullopt;
    for (size_t n :
         {m.id.size(), m.service.size(), m.subService.size(), m.peerResponseIdentifier.size(), m.body.size()})
        if (n > UINT32_MAX) return std::nullopt;
    Bytes out(std::begin(kMessageFields), std::end(kMessageFields));
    out.reserve(out.size() + 4 + 24 + 20 + m.id.size() + m.service.size() + m.subService.size() +
                m.peerResponseIdentifier.size() + m.body.size());
    out.push_back(static_cast<uint8_t>(m.kind));
    out.push_back(static_cast<uint8_t>(m.type >> 8));
    out.push_back(static_cast<uint8_t>(m.type));
    out.push_back((m.isResponse ? kFieldResponse : 0) | (m.expectsPeerResponse ? kFieldExpectsResponse : 0) |
                  (m.wantsClientAck ? kFieldWantsClientAck : 0) | (m.nonWaking ? kFieldNonWaking : 0) |
                  (m.expires ? kFieldExpires : 0) | (m.priority ? kFieldPriority : 0) |
                  (m.timeout ? kFieldTimeout : 0));
    append64(out, std::bit_cast<uint64_t>(m.expires.value_or(0)));
    append64(out, static_cast<uint64_t>(m.priority.value_or(0)));
    append64(out, std::bit_cast<uint64_t>(m.timeout.value_or(0)));
    for (const std::string *text : {&m.id, &m.service, &m.subService, &m.peerResponseIdentifier})
        appendField(out, reinterpret_cast<const uint8_t *>(text->data()), text->size());
    appendField(out, m.body.data(), m.body.size());
    return out;
}

// Nothing for bytes that do not hold such fields whole, or fields a frame
// of them would not pass.
std::optional<LinkMessage> fromMessageFields(const Bytes &bytes) {
    constexpr size_t kFixed = sizeof kMessageFields + 4 + 24;
    if (bytes.size() < kFixed) return std::nullopt;
    const uint8_t *p = bytes.data() + sizeof kMessageFields;
    auto read64 = [](const uint8_t *at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | at[i];
        return v;
    };
    LinkMessage m;
    if (p[0] != static_cast<uint8_t>(PayloadKind::Protobuf) && p[0] != static_cast<uint8_t>(PayloadKind::Data))
        return std::nullopt;
    m.kind = static_cast<PayloadKind>(p[0]);
    m.type = static_cast<uint16_t>(p[1] << 8 | p[2]);
    const uint8_t flags = p[3];
    m.isResponse = flags & kFieldResponse;
    m.expectsPeerResponse = flags & kFieldExpectsResponse;
    m.wantsClientAck = flags & kFieldWantsClientAck;
    m.nonWaking = flags & kFieldNonWaking;
    if (flags & kFieldExpires) m.expires = std::bit_cast<double>(read64(p + 4));
    if (flags & kFieldPriority) m.priority = static_cast<int64_t>(read64(p + 12));
    if (flags & kFieldTimeout) m.timeout = std::bit_cast<double>(read64(p + 20));
    size_t at = kFixed;
    auto take = [&](auto &out) {
        if (bytes.size() - at < 4) return false;
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = n << 8 | bytes[at + i];
        at += 4;
        if (bytes.size() - at < n) return false;
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        out.assign(from, from + static_cast<std::ptrdiff_t>(n));
        at += n;
        return true;
    };
    if (!take(m.id) || !take(m.service) || !take(m.subService) || !take(m.peerResponseIdentifier) || !take(m.body) ||
        at != bytes.size())
        return std::nullopt;
    // Checked as the frame they make is.
    auto checked = LinkMessage::fromFrame(m.toFrame());
    if (!checked) return std::nullopt;
    return m;
}

bool holdsMessageFields(const Bytes &bytes) {
    return bytes.size() >= sizeof kMessageFields &&
           std::memcmp(bytes.data(), kMessageFields, sizeof kMessageFields) == 0;
}

// The frame as kept: the bytes the message came with or went in, when
// there are, else its fields (or, for the kinds that have none, its frame).
const Bytes &frameOf(const StoredMessage &m, Bytes &scratch) {
    if (!m.encodedFrame.empty()) return m.encodedFrame;
    if (auto fields = messageFields(m.message)) {
        scratch = std::move(*fields);
        return scratch;
    }
    scratch = encodeMessageFrame(m);
    return scratch;
}

std::optional<LinkMessage> decodeMessageFrame(const Bytes &bytes) {
    if (holdsMessageFields(bytes)) return fromMessageFields(bytes);
    auto value = plist::parse(bytes);
    if (!value) return std::nullopt;
    return LinkMessage::fromFrame(*value);
}

// A context (what an outcome carries) is kept as a property list, or, when
// it is a dictionary of strings (as a send's context is), as its entries
// after kTextEntries: a 4-byte big-endian length and the bytes of each key
// and value in turn. Every outcome writes one, and a property list costs
// more to write than the rest of the row.
constexpr uint8_t kTextEntries[] = {'t', 'x', 't', '1'};

void appendLength(Bytes &out, size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

std::optional<Bytes> textEntries(const Value &v) {
    const auto *entries = v.asDictionary();
    if (!entries) return std::nullopt;
    size_t size = sizeof kTextEntries;
    for (const auto &[key, value] : *entries) {
        const std::string *text = value.asString();
        if (!text || key.size() > UINT32_MAX || text->size() > UINT32_MAX) return std::nullopt;
        size += 8 + key.size() + text->size();
    }
    Bytes out;
    out.reserve(size);
    out.insert(out.end(), std::begin(kTextEntries), std::end(kTextEntries));
    for (const auto &[key, value] : *entries) {
        const std::string *text = value.asString();
        appendLength(out, key.size());
        out.insert(out.end(), key.begin(), key.end());
        appendLength(out, text->size());
        out.insert(out.end(), text->begin(), text->end());
    }
    return out;
}

// Null for bytes that do not hold such entries whole.
Value fromTextEntries(const Bytes &bytes) {
    Value::Dictionary entries;
    size_t at = sizeof kTextEntries;
    auto take = [&](std::string &out) {
        if (bytes.size() - at < 4) return false;
        size_t n = 0;
        for (int i = 0; i < 4; ++i) n = n << 8 | bytes[at + i];
        at += 4;
        if (bytes.size() - at < n) return false;
        out.assign(reinterpret_cast<const char *>(bytes.data() + at), n);
        at += n;
        return true;
    };
    while (at < bytes.size()) {
        std::string key, text;
        if (!take(key) || !take(text)) return {};
        entries.insert_or_assign(std::move(key), Value(std::move(text)));
    }
    return Value(std::move(entries));
}

Bytes encodeValue(const Value &v) {
    if (v.isNull()) return {};
    if (auto text = textEntries(v)) return std::move(*text);
    auto bytes = plist::serialize(v, plist::Format::Binary);
    return bytes ? std::move(*bytes) : Bytes();
}

Value decodeValue(const Bytes &bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() >= sizeof kTextEntries && std::equal(std::begin(kTextEntries), std::end(kTextEntries), bytes.begin()))
        return fromTextEntries(bytes);
    auto v = plist::parse(bytes);
    return v ? *v : Value();
}

}  // namespace

struct RelayStore::Statements {
    explicit Statements(sqlite3 *db)
        : addOutgoing(db,
                      "INSERT INTO outgoing(id, seq, device, service, priority, queue_one, accepted, expires, flags, "
                      "frame, resource) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
          removeOutgoing(db, "DELETE FROM outgoing WHERE id = ?1"),
          outgoingById(db,
                       "SELECT seq, device, priority, queue_one, accepted, expires, flags, frame, resource FROM "
                       "outgoing WHERE id = ?1"),
          outgoingByDevice(db,
                           "SELECT seq, device, priority, queue_one, accepted, expires, flags, frame, resource FROM "
                           "outgoing WHERE device = ?1 ORDER BY seq"),
          addIncoming(db,
                      "INSERT INTO incoming(device, id, seq, service, accepted, taken, frame, resource) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
          takeIncoming(db,
                       "UPDATE incoming SET taken = 1, frame = x'', resource = '' WHERE device = ?1 AND id = ?2 AND "
                       "taken = 0"),
          incomingById(db,
                       "SELECT seq, device, accepted, frame, resource FROM incoming WHERE device = ?1 AND id = ?2 AND "
                       "length(frame) > 0"),
          incomingByService(db,
                            "SELECT seq, device, accepted, frame, resource FROM incoming WHERE taken = 0 AND "
                            "service = ?1 ORDER BY seq"),
          incomingAll(db, "SELECT seq, device, accepted, frame, resource FROM incoming WHERE taken = 0 ORDER BY seq"),
          incomingKept(db,
                       "SELECT seq, device, accepted, frame, resource FROM incoming WHERE taken = 1 AND "
                       "length(frame) > 0 AND seq > ?1 ORDER BY seq LIMIT ?2"),
          addOutcome(db,
                     "INSERT INTO outcomes(service, id, delivered, code, context, seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
          outcomes(db, "SELECT seq, id, delivered, code, context, service FROM outcomes WHERE service = ?1 ORDER BY seq"),
          allOutcomes(db, "SELECT seq, id, delivered, code, context, service FROM outcomes ORDER BY seq"),
          outcomeBySeq(db, "SELECT seq, id, delivered, code, context, service FROM outcomes WHERE seq = ?1"),
          removeOutcome(db, "DELETE FROM outcomes WHERE seq = ?1"),
          removeServiceOutcome(db, "DELETE FROM outcomes WHERE seq = ?1 AND service = ?2"),
          removeServiceOutcomes(db, "DELETE FROM outcomes WHERE seq BETWEEN ?1 AND ?2 AND service = ?3"),
          addAwaiting(db, "INSERT OR REPLACE INTO awaiting(device, id, service, context) VALUES(?1, ?2, ?3, ?4)"),
          getAwaiting(db, "SELECT service, context FROM awaiting WHERE device = ?1 AND id = ?2"),
          removeAwaiting(db, "DELETE FROM awaiting WHERE device = ?1 AND id = ?2"),
          begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          savepoint(db, "SAVEPOINT together"),
          release(db, "RELEASE together"),
          rollbackTo(db, "ROLLBACK TO together") {}

    Stmt addOutgoing, removeOutgoing, outgoingById, outgoingByDevice;
    Stmt addIncoming, takeIncoming, incomingById, incomingByService, incomingAll, incomingKept;
    Stmt addOutcome, outcomes, allOutcomes, outcomeBySeq, removeOutcome, removeServiceOutcome, removeServiceOutcomes;
    Stmt addAwaiting, getAwaiting, removeAwaiting;
    Stmt begin, commit, rollback, savepoint, release, rollbackTo;
};

// What a queued commit reaches the store through: the store may be gone by
// the time the block runs.
struct RelayStore::CommitGate {
    std::mutex mutex;
    RelayStore *store = nullptr;
};

// One write: it joins the open batch (beginning one) and, when nothing else
// will commit it, commits or schedules the commit as it ends.
class RelayStore::Write {
  public:
    explicit Write(RelayStore &store) : store_(store) { store_.beginBatch(); }
    ~Write() { store_.wrote(); }
    Write(const Write &) = delete;
    Write &operator=(const Write &) = delete;

  private:
    RelayStore &store_;
};

std::unique_ptr<RelayStore> RelayStore::open(const std::string &path, Error *error) {
    // Write-ahead with normal syncing: a commit is in the log before it
    // returns, so it outlives the process (not necessarily a power cut), and
    // a power cut loses at most the latest commits, never the database.
    // Checkpoints (the only syncs in this mode) run beside the writes.
    // Messages with the phone flow before the first unlock: no protection.
    sqlite::Options options{.folderMode = 0700,
                            .fileMode = 0600,
                            .protectionClass = keystore::kProtectionClassD,
                            .sync = sqlite::Sync::kNormal,
                            .serialized = false,
                            .schema = {kSchema, kIdentitySchema}};
    sqlite::Db opened;
    if (auto why = sqlite::open(opened, path, options)) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorStoreFailed, "cannot open the relay store: " + *why));
        return nullptr;
    }
    sqlite3 *db = opened.release();
    std::unique_ptr<RelayStore> store(new RelayStore(path, db));
    // Checkpoints on a connection of their own, beside the writes.
    std::string why;
    store->checkpoint_ = sqlite::BackgroundCheckpoint::start(db, path, options, &why);
    if (!store->checkpoint_) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorStoreFailed, "cannot open the relay store twice: " + why));
        return nullptr;
    }
    store->st_ = std::make_unique<Statements>(db);
    store->gate_ = std::make_shared<CommitGate>();
    store->gate_->store = store.get();
    sqlite3_stmt *max = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT MAX(IFNULL((SELECT MAX(seq) FROM outgoing), 0), IFNULL((SELECT MAX(seq) FROM incoming), 0))",
                           -1, &max, nullptr) == SQLITE_OK &&
        sqlite3_step(max) == SQLITE_ROW)
        store->nextSeq_ = sqlite3_column_int64(max, 0) + 1;
    sqlite3_finalize(max);
    max = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT MAX(IFNULL((SELECT MAX(seq) FROM outcomes), 0), IFNULL((SELECT seq FROM "
                               "sqlite_sequence WHERE name = 'outcomes'), 0))",
                           -1, &max, nullptr) == SQLITE_OK &&
        sqlite3_step(max) == SQLITE_ROW)
        store->nextOutcomeSeq_ = sqlite3_column_int64(max, 0) + 1;
    sqlite3_finalize(max);
    sqlite3_stmt *identity = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM identity", -1, &identity, nullptr) == SQLITE_OK &&
        sqlite3_step(identity) == SQLITE_ROW)
        store->identity_ = sqlite3_column_int64(identity, 0);
    sqlite3_finalize(identity);
    return store;
}

RelayStore::RelayStore(std::string path, sqlite3 *db) : path_(std::move(path)), db_(db) {}

RelayStore::~RelayStore() {
    if (gate_) {
        std::lock_guard lock(gate_->mutex);
        if (st_) commit();
        gate_->store = nullptr;
    }
    if (commitTimer_) commitTimer_->cancel();
    st_.reset();
    checkpoint_.reset();
    sqlite3_close(db_);
}

void RelayStore::setCommitQueue(std::shared_ptr<dispatch::Queue> queue, std::chrono::nanoseconds delay) {
    commitQueue_ = std::move(queue);
    commitDelay_ = delay;
}

bool RelayStore::beginBatch() {
    if (inBatch_) return true;
    auto b = st_->begin.use();
    if (b.step() != SQLITE_DONE) {
        logger().error("cannot begin a batch: %s", sqlite3_errmsg(db_));
        return false;  // the write commits on its own
    }
    inBatch_ = true;
    return true;
}

// A statement that failed may have rolled the whole batch back with it.
void RelayStore::checkBatch() {
    if (!inBatch_ || !sqlite3_get_autocommit(db_)) return;
    const int rc = sqlite3_extended_errcode(db_);
    logger().error("a batch of writes was lost: %s", sqlite3_errstr(rc));
    finishBatch((rc & 0xff) == SQLITE_FULL ? kRLYErrorNoSpace : kRLYErrorStoreFailed);
}

void RelayStore::loseBatch() {
    if (!inBatch_) return;
    const int rc = sqlite3_extended_errcode(db_);
    logger().error("a batch of writes is given up: %s", sqlite3_errstr(rc));
    if (!sqlite3_get_autocommit(db_)) {
        auto r = st_->rollback.use();
        r.step();
    }
    finishBatch((rc & 0xff) == SQLITE_FULL ? kRLYErrorNoSpace : kRLYErrorStoreFailed);
}

void RelayStore::wrote() {
    checkBatch();
    if (!inBatch_ || scopes_ > 0) return;
    if (commitQueue_ && !urgent_)
        scheduleCommit();
    else
        commitUrgent();
}

void RelayStore::commitSoon() {
    urgent_ = true;
    if (scopes_ == 0) commitUrgent();
}

// Somebody waits: at once, unless work already waits on the queue, which
// then goes first and shares the commit.
void RelayStore::commitUrgent() {
    if (commitQueue_ && workWaits_ && workWaits_()) {
        scheduleUrgentCommit();
        return;
    }
    commit();
}

void RelayStore::scheduleUrgentCommit() {
    if (urgentScheduled_) return;
    urgentScheduled_ = true;
    commitQueue_->async([gate = gate_] {
        std::lock_guard lock(gate->mutex);
        RelayStore *store = gate->store;
        if (!store) return;
        store->urgentScheduled_ = false;
        if (store->scopes_ == 0 && store->urgent_) store->commit();
    });
}

// Writes nobody waits for wait for company: the first work to end once the
// commit delay is over commits them. The timer, set a quarter later, is for
// a queue gone quiet: set for the delay itself, it would fire just before
// that work ends, waking a thread for the commit each delay while a peer
// keeps the queue busy.
void RelayStore::scheduleCommit() {
    if (commitScheduled_) {
        if (commitTimer_ && dispatch::monotonicNow() >= commitDue_) commit();
        return;
    }
    commitScheduled_ = true;
    auto fire = [gate = gate_] {
        std::lock_guard lock(gate->mutex);
        RelayStore *store = gate->store;
        if (!store || !store->commitScheduled_) return;
        store->commitScheduled_ = false;
        if (store->scopes_ == 0) store->commit();
    };
    if (commitDelay_.count() <= 0) return commitQueue_->async(std::move(fire));
    if (!commitTimer_) {
        commitTimer_ = dispatch::TimerSource::create(commitQueue_, std::move(fire));
        commitTimer_->resume();
    }
    commitDue_ = dispatch::monotonicNow() + commitDelay_;
    const auto delay = std::min(commitDelay_, std::chrono::nanoseconds::max() / 2);
    commitTimer_->schedule(delay + delay / 4);
}

bool RelayStore::commit() {
    urgent_ = false;
    // A commit sooner took what the timer waited for: it would wake for nothing.
    if (commitScheduled_ && commitTimer_) {
        commitScheduled_ = false;
        commitTimer_->schedule(std::chrono::nanoseconds::max());
    }
    checkBatch();
    if (!inBatch_) return true;
    int rc;
    {
        auto c = st_->commit.use();
        rc = c.step();
    }
    if (rc == SQLITE_DONE) {
        finishBatch(0);
        return true;
    }
    logger().error("cannot commit a batch of writes: %s", sqlite3_errmsg(db_));
    if (!sqlite3_get_autocommit(db_)) {
        auto r = st_->rollback.use();
        r.step();
    }
    finishBatch((rc & 0xff) == SQLITE_FULL ? kRLYErrorNoSpace : kRLYErrorStoreFailed);
    return false;
}

void RelayStore::finishBatch(int64_t code) {
    inBatch_ = false;
    std::vector<std::function<void(int64_t)>> done;
    done.swap(durable_);
    ++finishing_;
    // What the waiters tell a client (the sends accepted, the outcomes) goes
    // in one write, once they have all run.
    ipc::SendBatch together;
    for (auto &d : done) d(code);
    if (--finishing_ > 0) return;
    while (!afterDurable_.empty()) {
        std::vector<std::function<void()>> after;
        after.swap(afterDurable_);
        for (auto &a : after) a();
    }
}

void RelayStore::afterDurableCallbacks(std::function<void()> fn) {
    if (finishing_ == 0) return fn();
    afterDurable_.push_back(std::move(fn));
}

void RelayStore::whenDurable(std::function<void(int64_t code)> done) {
    checkBatch();
    if (!inBatch_) {
        done(0);
        return;
    }
    durable_.push_back(std::move(done));
}

RelayStore::Batch::Batch(RelayStore &store) : store_(store) { ++store_.scopes_; }

RelayStore::Batch::~Batch() {
    if (--store_.scopes_ > 0) return;
    store_.checkBatch();
    if (!store_.inBatch_) return;
    if (store_.commitQueue_ && !store_.urgent_)
        store_.scheduleCommit();
    else
        store_.commitUrgent();
}

bool RelayStore::exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        logger().error("%s failed: %s", sql, message ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool RelayStore::addOutgoing(StoredMessage &m, Error *error) {
    Write w(*this);
    Bytes scratch;
    auto u = st_->addOutgoing.use();
    const int64_t seq = m.seq > 0 ? m.seq : nextSeq_;
    u.text(1, m.message.id)
        .integer(2, seq)
        .text(3, m.device)
        .text(4, m.message.service)
        .integer(5, m.priority)
        .text(6, m.queueOne)
        .real(7, m.accepted)
        .real(8, m.expires)
        .integer(9, m.flags)
        .blob(10, frameOf(m, scratch))
        .text(11, m.resourcePath);
    const int rc = u.step();
    if (rc == SQLITE_DONE) {
        m.seq = seq;
        nextSeq_ = std::max(nextSeq_, seq + 1);
        return true;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorDuplicateIdentifier, "identifier already pending"));
    } else if ((rc & 0xff) == SQLITE_FULL) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorNoSpace, "no space for the message"));
    } else {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorStoreFailed, sqlite3_errmsg(db_)));
    }
    return false;
}

bool RelayStore::removeOutgoing(const std::string &id) {
    Write w(*this);
    auto u = st_->removeOutgoing.use();
    u.text(1, id);
    return u.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

namespace {

std::optional<StoredMessage> readOutgoingRow(Stmt::Use &u) {
    StoredMessage m;
    m.seq = u.columnInt(0);
    m.device = u.columnText(1);
    m.priority = u.columnInt(2);
    m.queueOne = u.columnText(3);
    m.accepted = u.columnReal(4);
    m.expires = u.columnReal(5);
    m.flags = static_cast<uint32_t>(u.columnInt(6));
    Bytes frame = u.columnBlob(7);
    auto message = decodeMessageFrame(frame);
    if (!message) return std::nullopt;
    m.message = std::move(*message);
    if (m.message.kind != PayloadKind::Resource && !holdsMessageFields(frame)) m.encodedFrame = std::move(frame);
    m.resourcePath = u.columnText(8);
    return m;
}

std::optional<StoredMessage> readIncomingRow(Stmt::Use &u) {
    StoredMessage m;
    m.seq = u.columnInt(0);
    m.device = u.columnText(1);
    m.accepted = u.columnReal(2);
    auto message = decodeMessageFrame(u.columnBlob(3));
    if (!message) return std::nullopt;
    m.message = std::move(*message);
    m.resourcePath = u.columnText(4);
    return m;
}

}  // namespace

std::optional<StoredMessage> RelayStore::outgoing(const std::string &id) {
    auto u = st_->outgoingById.use();
    u.text(1, id);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readOutgoingRow(u);
}

std::vector<StoredMessage> RelayStore::outgoingForDevice(const std::string &device) {
    std::vector<StoredMessage> out;
    auto u = st_->outgoingByDevice.use();
    u.text(1, device);
    while (u.step() == SQLITE_ROW) {
        if (auto m = readOutgoingRow(u)) out.push_back(std::move(*m));
    }
    return out;
}

RelayStore::AddResult RelayStore::addIncoming(StoredMessage &m, bool taken) {
    Write w(*this);
    Bytes scratch;
    auto u = st_->addIncoming.use();
    const int64_t seq = nextSeq_;
    u.text(1, m.device)
        .text(2, m.message.id)
        .integer(3, seq)
        .text(4, m.message.service)
        .real(5, m.accepted)
        .integer(6, taken ? 1 : 0)
        .blob(7, frameOf(m, scratch))
        .text(8, m.resourcePath);
    const int rc = u.step();
    if (rc == SQLITE_DONE) {
        m.seq = seq;
        ++nextSeq_;
        return AddResult::Added;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return AddResult::Duplicate;
    return (rc & 0xff) == SQLITE_FULL ? AddResult::NoSpace : AddResult::Failed;
}

bool RelayStore::takeIncoming(const std::string &device, const std::string &id) {
    Write w(*this);
    auto u = st_->takeIncoming.use();
    u.text(1, device).text(2, id);
    return u.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

std::optional<StoredMessage> RelayStore::incoming(const std::string &device, const std::string &id) {
    auto u = st_->incomingById.use();
    u.text(1, device).text(2, id);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readIncomingRow(u);
}

std::vector<StoredMessage> RelayStore::keptIncoming(int64_t after, size_t limit) {
    std::vector<StoredMessage> out;
    auto u = st_->incomingKept.use();
    u.integer(1, after).integer(2, limit ? static_cast<int64_t>(limit) : -1);
    while (u.step() == SQLITE_ROW) {
        if (auto m = readIncomingRow(u)) out.push_back(std::move(*m));
    }
    return out;
}

std::vector<StoredMessage> RelayStore::pendingIncoming(const std::string &service) {
    std::vector<StoredMessage> out;
    auto u = service.empty() ? st_->incomingAll.use() : st_->incomingByService.use();
    if (!service.empty()) u.text(1, service);
    while (u.step() == SQLITE_ROW) {
        if (auto m = readIncomingRow(u)) out.push_back(std::move(*m));
    }
    return out;
}

namespace {

StoredOutcome readOutcomeRow(Stmt::Use &u) {
    StoredOutcome o;
    o.seq = u.columnInt(0);
    o.identifier = u.columnText(1);
    o.delivered = u.columnInt(2) != 0;
    o.code = u.columnInt(3);
    o.context = decodeValue(u.columnBlob(4));
    o.service = u.columnText(5);
    return o;
}

}  // namespace

bool RelayStore::together(const std::function<bool()> &body) {
    Write w(*this);
    {
        auto sp = st_->savepoint.use();
        if (sp.step() != SQLITE_DONE) return false;
    }
    const bool ok = body();
    if (!ok) {
        auto rb = st_->rollbackTo.use();
        rb.step();
    }
    auto r = st_->release.use();
    return r.step() == SQLITE_DONE && ok;
}

bool RelayStore::insertOutcome(StoredOutcome &o) {
    const Bytes context = encodeValue(o.context);
    auto u = st_->addOutcome.use();
    // Numbered here, never by the table: a batch that is lost takes its rows
    // with it but not the numbers clients may have heard, so a number is
    // never given to a second outcome while this store is open.
    const int64_t seq = nextOutcomeSeq_++;
    u.text(1, o.service)
        .text(2, o.identifier)
        .integer(3, o.delivered ? 1 : 0)
        .integer(4, o.code)
        .blob(5, context)
        .integer(6, seq);
    if (u.step() != SQLITE_DONE) return false;
    o.seq = seq;
    return true;
}

bool RelayStore::finishOutgoing(const std::string &id, StoredOutcome &o, bool awaitDelivery, const std::string &device) {
    bool removed = false;
    auto body = [&] {
        {
            auto u = st_->removeOutgoing.use();
            u.text(1, id);
            if (u.step() != SQLITE_DONE) return false;
        }
        removed = true;
        if (awaitDelivery) {
            const Bytes context = encodeValue(o.context);
            auto u = st_->addAwaiting.use();
            u.text(1, device).text(2, id).text(3, o.service).blob(4, context);
            if (u.step() != SQLITE_DONE) return false;
        }
        return insertOutcome(o);
    };
    Write w(*this);
    // Every send ends here, and a savepoint costs more than its statements.
    // Inside a batch none is needed: a failed statement changes nothing, and
    // what those before it changed goes with the batch.
    if (!inBatch_) return together(body);
    if (body()) return true;
    o.seq = 0;
    if (removed) loseBatch();
    return false;
}

bool RelayStore::deliveredOutgoing(const std::string &device, const std::string &id, StoredOutcome &o) {
    bool found = false;
    const bool ok = together([&] {
        {
            auto u = st_->getAwaiting.use();
            u.text(1, device).text(2, id);
            if (u.step() == SQLITE_ROW) {
                found = true;
                o.service = u.columnText(0);
                o.context = decodeValue(u.columnBlob(1));
            }
        }
        if (!found) return false;
        {
            auto u = st_->removeAwaiting.use();
            u.text(1, device).text(2, id);
            if (u.step() != SQLITE_DONE) return false;
        }
        o.identifier = id;
        o.delivered = true;
        o.code = 0;
        return insertOutcome(o);
    });
    return found && ok;
}

std::vector<StoredOutcome> RelayStore::outcomes(const std::string &service) {
    std::vector<StoredOutcome> out;
    auto u = service.empty() ? st_->allOutcomes.use() : st_->outcomes.use();
    if (!service.empty()) u.text(1, service);
    while (u.step() == SQLITE_ROW) out.push_back(readOutcomeRow(u));
    return out;
}

std::optional<StoredOutcome> RelayStore::outcome(int64_t seq) {
    auto u = st_->outcomeBySeq.use();
    u.integer(1, seq);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readOutcomeRow(u);
}

bool RelayStore::removeOutcome(int64_t seq) {
    Write w(*this);
    auto u = st_->removeOutcome.use();
    u.integer(1, seq);
    return u.step() == SQLITE_DONE;
}

bool RelayStore::removeOutcome(int64_t seq, const std::string &service) {
    Write w(*this);
    auto u = st_->removeServiceOutcome.use();
    u.integer(1, seq).text(2, service);
    return u.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

void RelayStore::removeOutcomes(std::vector<int64_t> seqs, const std::string &service) {
    if (seqs.empty()) return;
    Write w(*this);
    // Heard in order, they come in runs of numbers: a statement a run.
    std::sort(seqs.begin(), seqs.end());
    for (size_t first = 0; first < seqs.size();) {
        size_t last = first;
        while (last + 1 < seqs.size() && (seqs[last + 1] == seqs[last] ||
                                          (seqs[last] < INT64_MAX && seqs[last + 1] == seqs[last] + 1)))
            ++last;
        auto u = st_->removeServiceOutcomes.use();
        u.integer(1, seqs[first]).integer(2, seqs[last]).text(3, service);
        u.step();
        first = last + 1;
    }
}

bool RelayStore::forgetDevice(const std::string &device) {
    return together([&] {
        for (const char *sql : {"DELETE FROM outgoing WHERE device = ?1", "DELETE FROM incoming WHERE device = ?1",
                                "DELETE FROM awaiting WHERE device = ?1"}) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return false;
            sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
            const bool ok = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_finalize(s);
            if (!ok) return false;
        }
        return true;
    });
}

void RelayStore::pruneSeen(double olderThan) {
    Write w(*this);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM incoming WHERE taken = 1 AND accepted < ?1", -1, &s, nullptr) !=
        SQLITE_OK)
        return;
    sqlite3_bind_double(s, 1, olderThan);
    sqlite3_step(s);
    sqlite3_finalize(s);
}

std::optional<std::set<std::string>> RelayStore::resourceFiles() {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT resource FROM outgoing WHERE resource != '' UNION "
                           "SELECT resource FROM incoming WHERE resource != ''",
                           -1, &s, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::set<std::string> files;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto *t = sqlite3_column_text(s, 0);
        if (t) files.emplace(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return std::nullopt;
    return files;
}

}  // namespace platform::relay::link
