#include "platform/relay/link/relay_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/base/assert.h"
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
        Use &text(int i, const char *v, size_t n) {
            // Empty text, not NULL: the columns are NOT NULL.
            if (s_) sqlite3_bind_text(s_, i, n ? v : "", static_cast<int>(n), SQLITE_STATIC);
            return *this;
        }
        Use &blob(int i, const uint8_t *v, size_t n) {
            static const uint8_t none = 0;
            if (s_) sqlite3_bind_blob(s_, i, n ? v : &none, static_cast<int>(n), SQLITE_STATIC);
            return *this;
        }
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

// Room for more at the end of a buffer that may be a whole batch's: it
// grows by doubling, not to each write's size.
void makeRoom(Bytes &out, size_t more) {
    if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// A record of a size known beforehand, written straight into room made for
// it at the end of a buffer: every send writes such records, and a vector
// insertion for each of their pieces cost more than the pieces.
class RecordWriter {
  public:
    RecordWriter(Bytes &out, size_t size) : out_(out), end_(out.size() + size) {
        makeRoom(out, size);
        out.resize(end_);
        at_ = out.data() + end_ - size;
    }
    ~RecordWriter() { PLATFORM_ASSERT(at_ == out_.data() + end_); }
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    void byte(uint8_t b) { *at_++ = b; }
    void bytes(const void *data, size_t n) {
        if (n) std::memcpy(at_, data, n);
        at_ += n;
    }
    // Big-endian, as every length and number of these records is.
    void length(size_t n) { bigEndian(n, 4); }
    void u64(uint64_t v) { bigEndian(v, 8); }
    void field(const void *data, size_t n) {
        length(n);
        bytes(data, n);
    }

  private:
    void bigEndian(uint64_t v, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) *at_++ = static_cast<uint8_t>(v >> shift);
    }

    Bytes &out_;
    const size_t end_;
    uint8_t *at_;
};

// Appended to out; false (nothing appended) for a message that has none.
bool appendMessageFields(Bytes &out, const LinkMessage &m) {
    if (m.kind != PayloadKind::Protobuf && m.kind != PayloadKind::Data) return false;
    for (size_t n :
         {m.id.size(), m.service.size(), m.subService.size(), m.peerResponseIdentifier.size(), m.body.size()})
        if (n > UINT32_MAX) return false;
    RecordWriter w(out, sizeof kMessageFields + 4 + 24 + 20 + m.id.size() + m.service.size() + m.subService.size() +
                            m.peerResponseIdentifier.size() + m.body.size());
    w.bytes(kMessageFields, sizeof kMessageFields);
    w.byte(static_cast<uint8_t>(m.kind));
    w.byte(static_cast<uint8_t>(m.type >> 8));
    w.byte(static_cast<uint8_t>(m.type));
    w.byte((m.isResponse ? kFieldResponse : 0) | (m.expectsPeerResponse ? kFieldExpectsResponse : 0) |
           (m.wantsClientAck ? kFieldWantsClientAck : 0) | (m.nonWaking ? kFieldNonWaking : 0) |
           (m.expires ? kFieldExpires : 0) | (m.priority ? kFieldPriority : 0) | (m.timeout ? kFieldTimeout : 0));
    w.u64(std::bit_cast<uint64_t>(m.expires.value_or(0)));
    w.u64(static_cast<uint64_t>(m.priority.value_or(0)));
    w.u64(std::bit_cast<uint64_t>(m.timeout.value_or(0)));
    for (const std::string *text : {&m.id, &m.service, &m.subService, &m.peerResponseIdentifier})
        w.field(text->data(), text->size());
    w.field(m.body.data(), m.body.size());
    return true;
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

// The frame as kept, appended to out: the bytes the message came with or
// went in, when there are, else its fields (or, for the kinds that have
// none, its frame).
void appendFrame(Bytes &out, const StoredMessage &m) {
    if (!m.encodedFrame.empty()) {
        out.insert(out.end(), m.encodedFrame.begin(), m.encodedFrame.end());
    } else if (!appendMessageFields(out, m.message)) {
        const Bytes frame = encodeMessageFrame(m);
        out.insert(out.end(), frame.begin(), frame.end());
    }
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

// Appended to out; false (nothing appended) for a value that is not such a
// dictionary.
bool appendTextEntries(Bytes &out, const Value &v) {
    const auto *entries = v.asDictionary();
    if (!entries) return false;
    size_t size = sizeof kTextEntries;
    for (const auto &[key, value] : *entries) {
        const std::string *text = value.asString();
        if (!text || key.size() > UINT32_MAX || text->size() > UINT32_MAX) return false;
        size += 8 + key.size() + text->size();
    }
    RecordWriter w(out, size);
    w.bytes(kTextEntries, sizeof kTextEntries);
    for (const auto &[key, value] : *entries) {
        const std::string *text = value.asString();
        w.field(key.data(), key.size());
        w.field(text->data(), text->size());
    }
    return true;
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

void encodeValueInto(Bytes &out, const Value &v) {
    if (v.isNull() || appendTextEntries(out, v)) return;
    if (auto bytes = plist::serialize(v, plist::Format::Binary)) out.insert(out.end(), bytes->begin(), bytes->end());
}

Bytes encodeValue(const Value &v) {
    Bytes out;
    encodeValueInto(out, v);
    return out;
}

Value decodeValue(const Bytes &bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() >= sizeof kTextEntries && std::equal(std::begin(kTextEntries), std::end(kTextEntries), bytes.begin()))
        return fromTextEntries(bytes);
    auto v = plist::parse(bytes);
    return v ? *v : Value();
}

constexpr const char *kIncomingExists = "SELECT 1 FROM incoming WHERE device = ?1 AND id = ?2";

int errorCode(int rc) { return (rc & 0xff) == SQLITE_FULL ? kRLYErrorNoSpace : kRLYErrorStoreFailed; }

}  // namespace

struct RelayStore::Statements {
    explicit Statements(sqlite3 *db)
        : addOutgoing(db,
                      "INSERT INTO outgoing(id, seq, device, service, priority, queue_one, accepted, expires, flags, "
                      "frame, resource) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
          replaceOutgoing(db,
                          "INSERT OR REPLACE INTO outgoing(id, seq, device, service, priority, queue_one, accepted, "
                          "expires, flags, frame, resource) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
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
          incomingExists(db, kIncomingExists),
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
          forgetOutgoing(db, "DELETE FROM outgoing WHERE device = ?1"),
          forgetIncoming(db, "DELETE FROM incoming WHERE device = ?1"),
          forgetAwaiting(db, "DELETE FROM awaiting WHERE device = ?1"),
          pruneSeen(db, "DELETE FROM incoming WHERE taken = 1 AND accepted < ?1"),
          begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          savepoint(db, "SAVEPOINT together"),
          release(db, "RELEASE together"),
          rollbackTo(db, "ROLLBACK TO together") {}

    Stmt addOutgoing, replaceOutgoing, removeOutgoing, outgoingById, outgoingByDevice;
    Stmt addIncoming, takeIncoming, incomingById, incomingByService, incomingAll, incomingExists, incomingKept;
    Stmt addOutcome, outcomes, allOutcomes, outcomeBySeq, removeOutcome, removeServiceOutcome, removeServiceOutcomes;
    Stmt addAwaiting, getAwaiting, removeAwaiting;
    Stmt forgetOutgoing, forgetIncoming, forgetAwaiting, pruneSeen;
    Stmt begin, commit, rollback, savepoint, release, rollbackTo;
};

// What a queued commit reaches the store through: the store may be gone by
// the time the block runs.
struct RelayStore::CommitGate {
    std::mutex mutex;
    RelayStore *store = nullptr;
};

// The writes a batch holds, and the thread that applies and commits them.
// A write is taken as an operation whose texts and bytes go into its
// batch's one buffer: the owner's queue pays no allocation for it once the
// buffers come back from the thread. What the owner keeps of a batch (its
// waiters, the incoming identifiers it adds) stays with the owner.
struct RelayStore::Worker {
    struct Span {
        size_t at = 0, size = 0;
    };
    enum class Kind : uint8_t {
        AddOutgoing,
        AddIncoming,
        AddOutcome,
        RemoveOutgoing,
        TakeIncoming,
        Finish,     // a send ends: its message goes, its outcome comes (and its delivery is awaited)
        Delivered,  // an awaited delivery becomes an outcome
        RemoveOutcomes,
        ForgetDevice,
        PruneSeen,
    };
    struct Op {
        Kind kind;
        // incoming: taken; outgoing: replaces a row left; finish: awaits delivery; outcomes: of any service
        bool flag = false;
        bool delivered = false;  // the outcome's
        int64_t seq = 0;         // the message's or the outcome's (the first of a run)
        int64_t last = 0;        // the last outcome of a run
        int64_t priority = 0, flags = 0, code = 0;
        double accepted = 0, expires = 0;  // prune: what was taken before accepted
        Span id{}, device{}, service{}, queueOne{}, resource{}, frame{}, identifier{};  // frame: an outcome's context
    };
    struct Batch {
        std::vector<Op> ops;
        Bytes data;
        Span put(const uint8_t *p, size_t n) {
            Span span{data.size(), n};
            data.insert(data.end(), p, p + n);
            return span;
        }
        Span put(const std::string &t) { return put(reinterpret_cast<const uint8_t *>(t.data()), t.size()); }
        Span put(const Bytes &b) { return put(b.data(), b.size()); }
        Span since(size_t at) const { return Span{at, data.size() - at}; }
        const char *text(Span s) const { return reinterpret_cast<const char *>(data.data() + s.at); }
        const uint8_t *bytes(Span s) const { return data.data() + s.at; }
        bool empty() const { return ops.empty(); }
        void clear() {
            ops.clear();
            data.clear();
        }
    };

    // Known incoming identifiers (device, NUL, id) of batches not yet
    // committed, each with the number of such batches that add it.
    using Seen = std::unordered_map<std::string, int>;
    struct Waiters {
        std::vector<std::function<void(int64_t)>> durable;
        std::vector<Seen::iterator> seen;
        int deletes = 0;  // writes that drop incoming rows
        std::vector<std::string> ends;      // identifiers of the sends it ends
        std::vector<std::string> replaces;  // identifiers whose left row it replaces
    };
    struct Segment {
        Batch batch;
        bool commit = false;
    };

    // The owner's.
    Batch writes;                    // the open batch's, not yet handed over
    Waiters open;                    // the open batch's
    std::deque<Waiters> committing;  // batches handed over, in order
    Seen seen;
    int deletes = 0;
    // Identifiers of sends ended in a batch since lost: their rows stay,
    // and the next send under one takes its row's place.
    std::set<std::string> left;
    sqlite3 *reader = nullptr;       // sees what is committed
    std::unique_ptr<Stmt> readerExists, readerBegin, readerEnd;
    bool reading = false;            // the reader holds a snapshot
    int64_t lastCode = 0;
    bool commitWanted = false;       // the open batch's, once the one committing is done

    // Shared, under mutex.
    std::mutex mutex;
    std::condition_variable wake;    // the thread's
    std::condition_variable idle;    // the owner's
    std::deque<Segment> segments;
    std::vector<Batch> spare;        // emptied, their room kept for the owner
    std::deque<int64_t> done;        // codes of batches finished, in order
    bool busy = false;
    bool stop = false;
    bool posted = false;             // a block that runs the waiters is on its way

    // The thread's.
    Segment current;
    bool inTransaction = false;
    bool lost = false;
    int64_t lostCode = 0;
    std::thread thread;

    static int apply(Statements &st, const Batch &b, const Op &op);
    static Op outcomeOp(RelayStore &store, Batch &b, const StoredOutcome &o);
    static Op incomingOp(Batch &b, const StoredMessage &m, bool taken, int64_t seq);
    static int64_t applySegment(RelayStore &store, Segment &segment);
    static void finishWaiters(RelayStore &store, Waiters &batch, int64_t code);
};

// SQLITE_DONE when the write applied whole (a failure loses the batch).
int RelayStore::Worker::apply(Statements &st, const Batch &b, const Op &op) {
    auto run = [](Stmt &s, auto &&bind) {
        auto u = s.use();
        bind(u);
        return u.step();
    };
    auto text = [&](Stmt::Use &u, int i, Span span) { u.text(i, b.text(span), span.size); };
    auto blob = [&](Stmt::Use &u, int i, Span span) { u.blob(i, b.bytes(span), span.size); };
    auto outcome = [&] {
        return run(st.addOutcome, [&](Stmt::Use &u) {
            text(u, 1, op.service);
            text(u, 2, op.identifier);
            u.integer(3, op.delivered ? 1 : 0).integer(4, op.code);
            blob(u, 5, op.frame);
            u.integer(6, op.seq);
        });
    };
    switch (op.kind) {
        case Kind::AddOutgoing:
            return run(op.flag ? st.replaceOutgoing : st.addOutgoing, [&](Stmt::Use &u) {
                text(u, 1, op.id);
                u.integer(2, op.seq);
                text(u, 3, op.device);
                text(u, 4, op.service);
                u.integer(5, op.priority);
                text(u, 6, op.queueOne);
                u.real(7, op.accepted).real(8, op.expires).integer(9, op.flags);
                blob(u, 10, op.frame);
                text(u, 11, op.resource);
            });
        case Kind::AddIncoming:
            return run(st.addIncoming, [&](Stmt::Use &u) {
                text(u, 1, op.device);
                text(u, 2, op.id);
                u.integer(3, op.seq);
                text(u, 4, op.service);
                u.real(5, op.accepted).integer(6, op.flag ? 1 : 0);
                blob(u, 7, op.frame);
                text(u, 8, op.resource);
            });
        case Kind::AddOutcome:
            return outcome();
        case Kind::RemoveOutgoing:
            return run(st.removeOutgoing, [&](Stmt::Use &u) { text(u, 1, op.id); });
        case Kind::TakeIncoming:
            return run(st.takeIncoming, [&](Stmt::Use &u) {
                text(u, 1, op.device);
                text(u, 2, op.id);
            });
        case Kind::Finish: {
            int rc = run(st.removeOutgoing, [&](Stmt::Use &u) { text(u, 1, op.id); });
            if (rc == SQLITE_DONE && op.flag)
                rc = run(st.addAwaiting, [&](Stmt::Use &u) {
                    text(u, 1, op.device);
                    text(u, 2, op.id);
                    text(u, 3, op.service);
                    blob(u, 4, op.frame);
                });
            return rc == SQLITE_DONE ? outcome() : rc;
        }
        case Kind::Delivered: {
            const int rc = run(st.removeAwaiting, [&](Stmt::Use &u) {
                text(u, 1, op.device);
                text(u, 2, op.id);
            });
            return rc == SQLITE_DONE ? outcome() : rc;
        }
        case Kind::RemoveOutcomes:
            if (op.flag) return run(st.removeOutcome, [&](Stmt::Use &u) { u.integer(1, op.seq); });
            return run(st.removeServiceOutcomes, [&](Stmt::Use &u) {
                u.integer(1, op.seq).integer(2, op.last);
                text(u, 3, op.service);
            });
        case Kind::ForgetDevice:
            for (Stmt *s : {&st.forgetOutgoing, &st.forgetIncoming, &st.forgetAwaiting}) {
                const int rc = run(*s, [&](Stmt::Use &u) { text(u, 1, op.device); });
                if (rc != SQLITE_DONE) return rc;
            }
            return SQLITE_DONE;
        case Kind::PruneSeen:
            return run(st.pruneSeen, [&](Stmt::Use &u) { u.real(1, op.accepted); });
    }
    return SQLITE_MISUSE;
}

// Numbered here, never by the table: a batch that is lost takes its rows
// with it but not the numbers clients may have heard, so a number is never
// given to a second outcome while this store is open.
RelayStore::Worker::Op RelayStore::Worker::outcomeOp(RelayStore &store, Batch &b, const StoredOutcome &o) {
    Op op{.kind = Kind::AddOutcome};
    op.seq = store.nextOutcomeSeq_++;
    op.service = b.put(o.service);
    op.identifier = b.put(o.identifier);
    op.delivered = o.delivered;
    op.code = o.code;
    const size_t at = b.data.size();
    encodeValueInto(b.data, o.context);
    op.frame = b.since(at);
    return op;
}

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

namespace {

// Write-ahead with normal syncing: a commit is in the log before it
// returns, so it outlives the process (not necessarily a power cut), and
// a power cut loses at most the latest commits, never the database.
// Checkpoints (the only syncs in this mode) run beside the writes; a
// store that need only outlive its process never syncs at all.
// Messages with the phone flow before the first unlock: no protection.
sqlite::Options storeOptions(RelayStore::Durability durability) {
    return sqlite::Options{.folderMode = 0700,
                           .fileMode = 0600,
                           .protectionClass = keystore::kProtectionClassD,
                           .sync = durability == RelayStore::Durability::kPowerCut ? sqlite::Sync::kNormal
                                                                                 : sqlite::Sync::kOff,
                           .serialized = false,
                           .schema = {kSchema, kIdentitySchema}};
}

}  // namespace

std::unique_ptr<RelayStore> RelayStore::open(const std::string &path, Error *error, Durability durability) {
    sqlite::Options options = storeOptions(durability);
    // A store that does not read is set aside and begun anew: left, it
    // ended every start of the relay, and with it every companion's road.
    options.setAsideDamaged = true;
    sqlite::Db opened;
    std::string setAside;
    if (auto why = sqlite::open(opened, path, options, &setAside)) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorStoreFailed, "cannot open the relay store: " + *why));
        return nullptr;
    }
    if (!setAside.empty())
        logger().error("the relay store does not read (%s); it is set aside beside %s and a new one begun",
                       setAside, path);
    sqlite3 *db = opened.release();
    std::unique_ptr<RelayStore> store(new RelayStore(path, db));
    store->durability_ = durability;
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
    if (worker_) {
        {
            std::lock_guard lock(worker_->mutex);
            worker_->stop = true;
        }
        worker_->wake.notify_one();
        if (worker_->thread.joinable()) worker_->thread.join();
        worker_->readerExists.reset();
        worker_->readerBegin.reset();
        worker_->readerEnd.reset();
        sqlite3_close(worker_->reader);
    }
    st_.reset();
    checkpoint_.reset();
    sqlite3_close(db_);
}

void RelayStore::setCommitQueue(std::shared_ptr<dispatch::Queue> queue, std::chrono::nanoseconds delay) {
    commitQueue_ = std::move(queue);
    commitDelay_ = delay;
    if (!commitQueue_ || worker_ || !st_) return;
    worker_ = std::make_unique<Worker>();
    // Duplicates of incoming messages are looked for in what is committed
    // through a connection of their own: asking the writer's would wait for
    // the thread.
    sqlite::Options options = storeOptions(durability_);
    options.create = false;
    options.schema.clear();
    sqlite::Db reader;
    if (auto why = sqlite::open(reader, path_, options)) {
        logger().error("cannot open the relay store for reading: %s", why->c_str());
    } else {
        worker_->reader = reader.release();
        worker_->readerExists = std::make_unique<Stmt>(worker_->reader, kIncomingExists);
        worker_->readerBegin = std::make_unique<Stmt>(worker_->reader, "BEGIN");
        worker_->readerEnd = std::make_unique<Stmt>(worker_->reader, "COMMIT");
    }
    worker_->thread = std::thread([this] { runWorker(); });
}

// Applies a segment's writes (and, for its last, commits): on the thread,
// or on the owner's queue while the thread has nothing. What the batch it
// ends could not keep, 0 when it is kept.
int64_t RelayStore::Worker::applySegment(RelayStore &store, Segment &segment) {
    Worker &w = *store.worker_;
    sqlite3 *db_ = store.db_;
    Statements *st_ = store.st_.get();
    auto lose = [&](int rc) {
        logger().error("a batch of writes is lost: %s", sqlite3_errstr(rc));
        if (!sqlite3_get_autocommit(db_)) {
            auto r = st_->rollback.use();
            r.step();
        }
        w.inTransaction = false;
        w.lost = true;
        w.lostCode = errorCode(rc);
    };
    for (const auto &op : segment.batch.ops) {
        if (w.lost) break;  // the rest of a lost batch goes with it
        int rc = SQLITE_DONE;
        if (!w.inTransaction) {
            auto b = st_->begin.use();
            rc = b.step();
            w.inTransaction = rc == SQLITE_DONE;
        }
        if (rc == SQLITE_DONE) rc = apply(*st_, segment.batch, op);
        if (rc != SQLITE_DONE) lose(rc);
    }
    if (!segment.commit) return 0;
    if (!w.lost && w.inTransaction) {
        auto c = st_->commit.use();
        const int rc = c.step();
        w.inTransaction = false;
        if (rc != SQLITE_DONE) {
            logger().error("cannot commit a batch of writes: %s", sqlite3_errmsg(db_));
            lose(rc);
        }
    }
    const int64_t code = w.lost ? w.lostCode : 0;
    w.lost = false;
    w.inTransaction = false;
    return code;
}

void RelayStore::runWorker() {
    Worker &w = *worker_;
    // The segment at work is held by the store, not this thread's stack: a
    // process may end while the thread runs.
    Worker::Segment &segment = w.current;
    for (;;) {
        {
            std::unique_lock lock(w.mutex);
            w.wake.wait(lock, [&] { return w.stop || !w.segments.empty(); });
            if (w.segments.empty()) return;
            segment = std::move(w.segments.front());
            w.segments.pop_front();
            w.busy = true;
        }
        const int64_t code = Worker::applySegment(*this, segment);
        const bool commit = segment.commit;
        segment.batch.clear();
        bool post = false;
        {
            std::lock_guard lock(w.mutex);
            w.busy = false;
            if (w.spare.size() < 2) w.spare.push_back(std::move(segment.batch));
            if (commit) {
                w.done.push_back(code);
                post = !w.posted;
                w.posted = true;
            }
        }
        w.idle.notify_all();
        if (post) {
            commitQueue_->async([gate = gate_] {
                std::lock_guard lock(gate->mutex);
                if (gate->store) gate->store->completeBatches();
            });
        }
    }
}

void RelayStore::handOver(bool commit) {
    Worker &w = *worker_;
    if (!commit && w.writes.empty()) return;
    // One batch commits at a time: the next gathers meanwhile and goes once
    // the owner has heard that one is done, with all that came since.
    if (commit && !w.committing.empty()) {
        w.commitWanted = true;
        return;
    }
    {
        std::lock_guard lock(w.mutex);
        w.segments.push_back(Worker::Segment{std::move(w.writes), commit});
        w.writes = Worker::Batch{};
        if (!w.spare.empty()) {
            w.writes = std::move(w.spare.back());
            w.spare.pop_back();
        }
    }
    w.wake.notify_one();
    if (commit) {
        w.committing.push_back(std::move(w.open));
        w.open = Worker::Waiters{};
        w.commitWanted = false;
        inBatch_ = false;
    }
}

void RelayStore::settle() {
    Worker &w = *worker_;
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return w.segments.empty() && !w.busy; });
}

void RelayStore::readable() {
    if (!worker_) return;
    Worker &w = *worker_;
    if (!w.committing.empty()) {
        handOver(false);
        settle();
        return;
    }
    // The thread has nothing: the writes are applied here.
    settle();
    if (w.writes.empty()) return;
    Worker::Segment segment{std::move(w.writes), false};
    Worker::applySegment(*this, segment);
    segment.batch.clear();
    w.writes = std::move(segment.batch);
}

bool RelayStore::commitInline() {
    Worker &w = *worker_;
    settle();  // what reads handed over is applied, and the thread waits
    Worker::Segment segment{std::move(w.writes), true};
    const int64_t code = Worker::applySegment(*this, segment);
    segment.batch.clear();
    w.writes = std::move(segment.batch);
    Worker::Waiters batch = std::move(w.open);
    w.open = Worker::Waiters{};
    w.commitWanted = false;
    inBatch_ = false;
    Worker::finishWaiters(*this, batch, code);
    return code == 0;
}

// A batch is committed (or lost): its identifiers are found by the reading
// connection from now on, in a snapshot taken after this, and its waiters run.
void RelayStore::Worker::finishWaiters(RelayStore &store, Waiters &batch, int64_t code) {
    Worker &w = *store.worker_;
    if (w.reading) {
        auto e = w.readerEnd->use();
        e.step();
        w.reading = false;
    }
    for (auto it : batch.seen)
        if (--it->second == 0) w.seen.erase(it);
    w.deletes -= batch.deletes;
    if (code != 0)
        w.left.insert(batch.ends.begin(), batch.ends.end());
    else
        for (const auto &id : batch.replaces) w.left.erase(id);
    w.lastCode = code;
    store.runDurable(batch.durable, code);
}

void RelayStore::completeBatches() {
    Worker &w = *worker_;
    for (;;) {
        int64_t code = 0;
        {
            std::lock_guard lock(w.mutex);
            if (w.done.empty()) {
                w.posted = false;
                return;
            }
            code = w.done.front();
            w.done.pop_front();
        }
        Worker::Waiters batch = std::move(w.committing.front());
        w.committing.pop_front();
        if (w.commitWanted && inBatch_) handOver(true);
        Worker::finishWaiters(*this, batch, code);
    }
}

bool RelayStore::beginBatch() {
    if (inBatch_) return true;
    if (worker_) {
        inBatch_ = true;
        return true;
    }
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
    if (worker_ || !inBatch_ || !sqlite3_get_autocommit(db_)) return;
    const int rc = sqlite3_extended_errcode(db_);
    logger().error("a batch of writes was lost: %s", sqlite3_errstr(rc));
    finishBatch((rc & 0xff) == SQLITE_FULL ? kRLYErrorNoSpace : kRLYErrorStoreFailed);
}

void RelayStore::loseBatch() {
    if (worker_ || !inBatch_) return;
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
    startCommit();
}

void RelayStore::scheduleUrgentCommit() {
    if (urgentScheduled_) return;
    urgentScheduled_ = true;
    commitQueue_->async([gate = gate_] {
        std::lock_guard lock(gate->mutex);
        RelayStore *store = gate->store;
        if (!store) return;
        store->urgentScheduled_ = false;
        if (store->scopes_ == 0 && store->urgent_) store->startCommit();
    });
}

// Writes nobody waits for wait for company: the first work to end once the
// commit delay is over commits them. The timer, set a quarter later, is for
// a queue gone quiet: set for the delay itself, it would fire just before
// that work ends, waking a thread for the commit each delay while a peer
// keeps the queue busy.
void RelayStore::scheduleCommit() {
    if (commitScheduled_) {
        if (commitTimer_ && dispatch::monotonicNow() >= commitDue_) startCommit();
        return;
    }
    commitScheduled_ = true;
    auto fire = [gate = gate_] {
        std::lock_guard lock(gate->mutex);
        RelayStore *store = gate->store;
        if (!store || !store->commitScheduled_) return;
        store->commitScheduled_ = false;
        if (store->scopes_ == 0) store->startCommit();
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
    if (!worker_) return startCommit();
    const bool open = inBatch_;
    Worker &w = *worker_;
    w.lastCode = 0;
    do {
        startCommit();
        settle();
        completeBatches();
    } while (inBatch_ || !w.committing.empty());
    return !open || w.lastCode == 0;
}

int64_t RelayStore::applied() {
    if (!worker_) return 0;
    readable();
    Worker &w = *worker_;
    {
        std::lock_guard lock(w.mutex);
        if (!w.lost) return 0;
    }
    commit();
    return w.lastCode ? w.lastCode : kRLYErrorStoreFailed;
}

bool RelayStore::startCommit() {
    urgent_ = false;
    // A commit sooner took what the timer waited for: it would wake for nothing.
    if (commitScheduled_ && commitTimer_) {
        commitScheduled_ = false;
        commitTimer_->schedule(std::chrono::nanoseconds::max());
    }
    if (worker_) {
        if (!inBatch_) return true;
        // Nothing else waits on the queue and the thread has nothing: the
        // queue would only wait for the thread, and wake for its answer.
        if (worker_->committing.empty() && !workWaits()) return commitInline();
        handOver(true);
        return true;
    }
    return commitHere();
}

bool RelayStore::commitHere() {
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
    runDurable(done, code);
}

void RelayStore::runDurable(std::vector<std::function<void(int64_t)>> &done, int64_t code) {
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
    if (worker_) {
        Worker &w = *worker_;
        if (inBatch_)
            w.open.durable.push_back(std::move(done));
        else if (!w.committing.empty())
            w.committing.back().durable.push_back(std::move(done));
        else
            done(0);
        return;
    }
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
    const int64_t seq = m.seq > 0 ? m.seq : nextSeq_;
    Worker::Batch here;
    Worker::Batch &b = worker_ ? worker_->writes : here;
    Worker::Op op{.kind = Worker::Kind::AddOutgoing};
    op.id = b.put(m.message.id);
    op.seq = seq;
    op.device = b.put(m.device);
    op.service = b.put(m.message.service);
    op.priority = m.priority;
    op.queueOne = b.put(m.queueOne);
    op.accepted = m.accepted;
    op.expires = m.expires;
    op.flags = m.flags;
    const size_t at = b.data.size();
    appendFrame(b.data, m);
    op.frame = b.since(at);
    op.resource = b.put(m.resourcePath);
    if (worker_) {
        // The owner refuses identifiers it has pending: a duplicate here
        // loses the batch it joined. A row left by a send whose end was
        // lost is that send's no more, and this one takes its place.
        if (worker_->left.count(m.message.id)) {
            op.flag = true;
            worker_->open.replaces.push_back(m.message.id);
        }
        b.ops.push_back(op);
        m.seq = seq;
        nextSeq_ = std::max(nextSeq_, seq + 1);
        return true;
    }
    const int rc = Worker::apply(*st_, b, op);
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
    if (worker_) {
        Worker::Batch &b = worker_->writes;
        b.ops.push_back(Worker::Op{.kind = Worker::Kind::RemoveOutgoing, .id = b.put(id)});
        return true;
    }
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
    readable();
    auto u = st_->outgoingById.use();
    u.text(1, id);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readOutgoingRow(u);
}

std::vector<StoredMessage> RelayStore::outgoingForDevice(const std::string &device) {
    readable();
    std::vector<StoredMessage> out;
    auto u = st_->outgoingByDevice.use();
    u.text(1, device);
    while (u.step() == SQLITE_ROW) {
        if (auto m = readOutgoingRow(u)) out.push_back(std::move(*m));
    }
    return out;
}

RelayStore::Worker::Op RelayStore::Worker::incomingOp(Batch &b, const StoredMessage &m, bool taken, int64_t seq) {
    Op op{.kind = Kind::AddIncoming};
    op.device = b.put(m.device);
    op.id = b.put(m.message.id);
    op.seq = seq;
    op.service = b.put(m.message.service);
    op.accepted = m.accepted;
    op.flag = taken;
    const size_t at = b.data.size();
    appendFrame(b.data, m);
    op.frame = b.since(at);
    op.resource = b.put(m.resourcePath);
    return op;
}

RelayStore::AddResult RelayStore::addIncoming(StoredMessage &m, bool taken) {
    if (worker_) return addIncomingLater(m, taken);
    Write w(*this);
    const int64_t seq = nextSeq_;
    Worker::Batch b;
    const Worker::Op op = Worker::incomingOp(b, m, taken, seq);
    const int rc = Worker::apply(*st_, b, op);
    if (rc == SQLITE_DONE) {
        m.seq = seq;
        ++nextSeq_;
        return AddResult::Added;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return AddResult::Duplicate;
    return (rc & 0xff) == SQLITE_FULL ? AddResult::NoSpace : AddResult::Failed;
}

// Known when a batch not yet committed adds it, or when what is committed
// holds it. The writer's connection is asked while the thread has nothing
// (nothing then waits for it), or while rows of incoming messages are being
// dropped; the reading connection only while a batch commits on the thread.
RelayStore::AddResult RelayStore::addIncomingLater(StoredMessage &m, bool taken) {
    Worker &w = *worker_;
    std::string key = m.device;
    key.push_back('\0');
    key += m.message.id;
    int rc;
    if (w.committing.empty() || w.deletes > 0 || !w.reader) {
        readable();
        auto u = st_->incomingExists.use();
        u.text(1, m.device).text(2, m.message.id);
        rc = u.step();
    } else if (auto known = w.seen.find(key); known != w.seen.end()) {
        // A first copy in the batch committing may yet be lost: until that
        // is known, the copy's waiter would join a later batch and hear it
        // kept. (One in the open batch shares its waiters' fate.)
        if (std::find(w.open.seen.begin(), w.open.seen.end(), known) != w.open.seen.end())
            return AddResult::Duplicate;
        settle();
        completeBatches();
        return addIncomingLater(m, taken);
    } else {
        // One snapshot serves until a batch is heard committed: a read of
        // its own for each message would lock and unlock the log each time.
        if (!w.reading) {
            auto b = w.readerBegin->use();
            w.reading = b.step() == SQLITE_DONE;
        }
        auto u = w.readerExists->use();
        u.text(1, m.device).text(2, m.message.id);
        rc = u.step();
    }
    if (rc == SQLITE_ROW) return AddResult::Duplicate;
    if (rc != SQLITE_DONE) return AddResult::Failed;
    Write write(*this);
    const int64_t seq = nextSeq_++;
    w.writes.ops.push_back(Worker::incomingOp(w.writes, m, taken, seq));
    auto it = w.seen.try_emplace(std::move(key), 0).first;
    ++it->second;
    w.open.seen.push_back(it);
    m.seq = seq;
    return AddResult::Added;
}

bool RelayStore::takeIncoming(const std::string &device, const std::string &id) {
    Write w(*this);
    if (worker_) {
        Worker::Batch &b = worker_->writes;
        b.ops.push_back(Worker::Op{.kind = Worker::Kind::TakeIncoming, .id = b.put(id), .device = b.put(device)});
        return true;
    }
    auto u = st_->takeIncoming.use();
    u.text(1, device).text(2, id);
    return u.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

std::optional<StoredMessage> RelayStore::incoming(const std::string &device, const std::string &id) {
    readable();
    auto u = st_->incomingById.use();
    u.text(1, device).text(2, id);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readIncomingRow(u);
}

std::vector<StoredMessage> RelayStore::keptIncoming(int64_t after, size_t limit) {
    readable();
    std::vector<StoredMessage> out;
    auto u = st_->incomingKept.use();
    u.integer(1, after).integer(2, limit ? static_cast<int64_t>(limit) : -1);
    while (u.step() == SQLITE_ROW) {
        if (auto m = readIncomingRow(u)) out.push_back(std::move(*m));
    }
    return out;
}

std::vector<StoredMessage> RelayStore::pendingIncoming(const std::string &service) {
    readable();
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
    Worker::Batch b;
    const Worker::Op op = Worker::outcomeOp(*this, b, o);
    if (Worker::apply(*st_, b, op) != SQLITE_DONE) return false;
    o.seq = op.seq;
    return true;
}

bool RelayStore::finishOutgoing(const std::string &id, StoredOutcome &o, bool awaitDelivery, const std::string &device) {
    if (worker_) {
        Write w(*this);
        Worker::Batch &b = worker_->writes;
        Worker::Op op = Worker::outcomeOp(*this, b, o);
        op.kind = Worker::Kind::Finish;
        op.id = b.put(id);
        op.device = b.put(device);
        op.flag = awaitDelivery;
        o.seq = op.seq;
        b.ops.push_back(op);
        worker_->open.ends.push_back(id);
        return true;
    }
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
    if (worker_) {
        readable();
        {
            auto u = st_->getAwaiting.use();
            u.text(1, device).text(2, id);
            if (u.step() != SQLITE_ROW) return false;
            o.service = u.columnText(0);
            o.context = decodeValue(u.columnBlob(1));
        }
        o.identifier = id;
        o.delivered = true;
        o.code = 0;
        Write w(*this);
        Worker::Batch &b = worker_->writes;
        Worker::Op op = Worker::outcomeOp(*this, b, o);
        op.kind = Worker::Kind::Delivered;
        op.id = b.put(id);
        op.device = b.put(device);
        o.seq = op.seq;
        b.ops.push_back(op);
        return true;
    }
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
    readable();
    std::vector<StoredOutcome> out;
    auto u = service.empty() ? st_->allOutcomes.use() : st_->outcomes.use();
    if (!service.empty()) u.text(1, service);
    while (u.step() == SQLITE_ROW) out.push_back(readOutcomeRow(u));
    return out;
}

std::optional<StoredOutcome> RelayStore::outcome(int64_t seq) {
    readable();
    auto u = st_->outcomeBySeq.use();
    u.integer(1, seq);
    if (u.step() != SQLITE_ROW) return std::nullopt;
    return readOutcomeRow(u);
}

bool RelayStore::removeOutcome(int64_t seq) {
    Write w(*this);
    if (worker_) {
        worker_->writes.ops.push_back(Worker::Op{.kind = Worker::Kind::RemoveOutcomes, .flag = true, .seq = seq, .last = seq});
        return true;
    }
    auto u = st_->removeOutcome.use();
    u.integer(1, seq);
    return u.step() == SQLITE_DONE;
}

bool RelayStore::removeOutcome(int64_t seq, const std::string &service) {
    Write w(*this);
    if (worker_) {
        Worker::Batch &b = worker_->writes;
        b.ops.push_back(
            Worker::Op{.kind = Worker::Kind::RemoveOutcomes, .seq = seq, .last = seq, .service = b.put(service)});
        return true;
    }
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
        if (worker_) {
            Worker::Batch &b = worker_->writes;
            b.ops.push_back(Worker::Op{
                .kind = Worker::Kind::RemoveOutcomes, .seq = seqs[first], .last = seqs[last], .service = b.put(service)});
        } else {
            auto u = st_->removeServiceOutcomes.use();
            u.integer(1, seqs[first]).integer(2, seqs[last]).text(3, service);
            u.step();
        }
        first = last + 1;
    }
}

bool RelayStore::forgetDevice(const std::string &device) {
    if (worker_) {
        Write w(*this);
        Worker::Batch &b = worker_->writes;
        b.ops.push_back(Worker::Op{.kind = Worker::Kind::ForgetDevice, .device = b.put(device)});
        ++worker_->open.deletes;
        ++worker_->deletes;
        return true;
    }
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
    if (worker_) {
        worker_->writes.ops.push_back(Worker::Op{.kind = Worker::Kind::PruneSeen, .accepted = olderThan});
        ++worker_->open.deletes;
        ++worker_->deletes;
        return;
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM incoming WHERE taken = 1 AND accepted < ?1", -1, &s, nullptr) !=
        SQLITE_OK)
        return;
    sqlite3_bind_double(s, 1, olderThan);
    sqlite3_step(s);
    sqlite3_finalize(s);
}

std::optional<std::set<std::string>> RelayStore::resourceFiles() {
    readable();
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
