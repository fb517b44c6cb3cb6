/*
 * Keeps passes and the list of relevant ones in an SQLite store, and tells of changes through
 * notifications. A PassRecord is written by addPass, its colours, locations and beacons packed
 * into text columns, and comes back through readRecord, to be wrapped as a TTKPass or a
 * TTKPassDescription. Look-ups by ID run on the library's serial queue over one connection kept in
 * OpenStore, with the last record found; the other store operations open a connection of their own
 * for the call. Writing a pass or its relevance posts nothing: the post functions near the end are
 * separate calls. Relevance is reported only while it is asked for, a state guarded by the
 * library's mutex.
 */
#include "platform/passes/passes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/paths/path_watch.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"

namespace platform::passes {
namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.passes";

// The first of the schema steps openStore hands over in order. The later ones alter this table and
// have no guard against running twice, so a new column belongs in a new step at the end of the
// list. A NOT NULL column added to a table needs a default, or SQLite refuses it.
const char *kSchema =
    "CREATE TABLE IF NOT EXISTS pass (unique_id TEXT PRIMARY KEY NOT NULL, description TEXT NOT NULL,"
    " payment INTEGER NOT NULL, peer_payment INTEGER NOT NULL)";
// What a pass description tells, and the relevance list.
const char *kSchemaDescriptions =
    "ALTER TABLE pass ADD COLUMN pass_type TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pass ADD COLUMN logo_text TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pass ADD COLUMN relevant_date REAL;"
    "ALTER TABLE pass ADD COLUMN enroute INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE pass ADD COLUMN manifest_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pass ADD COLUMN style INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE pass ADD COLUMN foreground TEXT;"
    "ALTER TABLE pass ADD COLUMN background TEXT;"
    "CREATE TABLE relevant (position INTEGER PRIMARY KEY AUTOINCREMENT, unique_id TEXT UNIQUE NOT NULL,"
    " relevant_text TEXT)";

// What a pass shows and where it is relevant.
const char *kSchemaFaces =
    "ALTER TABLE pass ADD COLUMN barcode TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pass ADD COLUMN locations TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pass ADD COLUMN beacons TEXT NOT NULL DEFAULT ''";
// May be NULL: a pass without a logo stores no blob and reads back with an empty logoImage.
const char *kSchemaLogos = "ALTER TABLE pass ADD COLUMN logo BLOB";
// Rows stored before this column existed count as not pending, so they still get a description
// from createWithPass.
const char *kSchemaPending = "ALTER TABLE pass ADD COLUMN pending INTEGER NOT NULL DEFAULT 0";

constexpr const char *kTupleUniqueIDKey = "TTKRelevancyUniqueID";
constexpr const char *kTupleRelevantTextKey = "TTKRelevancyRelevantText";

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "passes");
    return h;
}

// Each connection is used by one thread at a time (a call's own, or the
// library's queue for the look-ups): SQLite need not lock it at every call.
// A file that is no store at all would refuse every pass for good: it is set
// aside beside the new one, where it can still be looked at.
std::optional<std::string> openStore(sqlite::Db &db, const std::string &path) {
    // The result is the reason for a failure, so callers treat a filled optional as "not open". A
    // store that was set aside is logged whether or not the new one then opened.
    std::string setAside;
    auto why = sqlite::open(db, path,
                            {.folderMode = 0700, .fileMode = 0600, .serialized = false,
                             .schema = {kSchema, kSchemaDescriptions, kSchemaFaces, kSchemaLogos, kSchemaPending},
                             .setAsideDamaged = true},
                            &setAside);
    if (!setAside.empty()) logger().error("The pass store does not read (%s); it is set aside and a new one begun", setAside);
    return why;
}

// Reads NULL as empty text. The text is copied because SQLite's pointer holds only until the
// statement steps, is reset or is finalized.
std::string columnText(sqlite3_stmt *s, int i) {
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// Keeps NULL apart from empty text. The type is asked first, since SQLite leaves it undefined once
// the value has been converted.
std::optional<std::string> columnOptionalText(sqlite3_stmt *s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return columnText(s, i);
}

void bindOptionalText(sqlite3_stmt *s, int i, const std::optional<std::string> &text) {
    if (text) sqlite::bindText(s, i, *text);
    else sqlite3_bind_null(s, i);
}

// Returns nothing, so that callers can write "return fail(error, why), false" and fill the error
// and give their own failure value in one statement.
void fail(Error *error, const std::string &why) { setError(error, Error::make(kErrorDomain, 1, why)); }

// The first of the pass's texts that is not UTF-8, by name; none when all are. The
// bulletins and property lists a pass becomes hold text only: such a pass
// would be stored and then never shown.
std::optional<std::string> fieldNotText(const PassRecord &pass) {
    // Holds pointers, so no text is copied for the check. Colours and locations are not here
    // because they are formatted from numbers when stored, and the logo is stored as a blob.
    const std::pair<const char *, const std::string *> fields[] = {
        {"unique ID", &pass.uniqueID},       {"description", &pass.localizedDescription},
        {"type", &pass.passTypeIdentifier}, {"logo text", &pass.logoText},
        {"manifest hash", &pass.manifestHash}, {"barcode", &pass.barcodeMessage}};
    for (const auto &[name, text] : fields)
        if (!isValidUTF8(*text)) return std::string(name);
    for (const auto &beacon : pass.beacons)
        if (!isValidUTF8(beacon)) return std::string("beacon");
    return std::nullopt;
}

// The text cut to at most max bytes, at a character's start.
std::string cutAtCharacter(const std::string &text, size_t max) {
    // Relies on text that is already valid UTF-8. With the three bytes of "aé" (61 C3 A9) and max
    // 2, text[2] is A9, a continuation byte, so end steps back to 1; text[1] is C3, which starts a
    // character, and "a" is returned. Reading text[max] is in range because the text is longer
    // than max here.
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The store counts as available when the marker file is absent. A failure to look at the marker
// counts as unavailable, so waiters go on waiting rather than start too early.
bool storeAvailable() {
    std::error_code ec;
    return !std::filesystem::exists(paths::resolve(kPassStoreUnavailablePath), ec) && !ec;
}

// One count for the whole process, shared by all activating assertions; atomic because they may be
// made and released on different threads.
std::atomic<int> &held() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

Value ttkRelevancyTupleWithUniqueIDRelevantText(const std::string &uniqueID,
                                                const std::optional<std::string> &relevantText) {
    Value::Dictionary tuple{{kTupleUniqueIDKey, uniqueID}};
    // Without a text the key is left out, so ttkRelevancyRelevantText can tell "no text" from an
    // empty one.
    if (relevantText) tuple[kTupleRelevantTextKey] = *relevantText;
    return tuple;
}

// Nothing when the key is missing, holds something other than a string, or holds an empty string.
// The relevant text below differs: there an empty string is a valid answer.
std::optional<std::string> ttkRelevancyUniqueID(const Value &tuple) {
    const Value *id = tuple.get(kTupleUniqueIDKey);
    if (!id || !id->asString() || id->asString()->empty()) return std::nullopt;
    return *id->asString();
}

std::optional<std::string> ttkRelevancyRelevantText(const Value &tuple) {
    const Value *text = tuple.get(kTupleRelevantTextKey);
    if (!text || !text->asString()) return std::nullopt;
    return *text->asString();
}

// Two absent texts are equal; an absent text and an empty one are not.
bool TTKEqualObjects(const std::optional<std::string> &a, const std::optional<std::string> &b) { return a == b; }

// True for the hours from 1:00 to 1:59 and 13:00 to 13:59 in the local time zone: 13 % 12 is 1,
// while 0 and 12 both give 0. A date that cannot be turned into a local time gives false.
bool TTKHourTakesSingularForm(Value::Date date) {
    const double unix = date.unixTime();
    // Converting a double that is not finite or does not fit to time_t is undefined, so such dates
    // are turned away before the cast.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return false;
    const time_t t = static_cast<time_t>(unix);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return false;
    return tm.tm_hour % 12 == 1;
}

// Reads "red,green,blue" or "red,green,blue,alpha", the channels from 0 to 255 and alpha from 0 to
// 1. "255,128,0" becomes 1, about 0.502, 0 and alpha 1. Any malformed part rejects the whole text
// rather than giving a partial colour.
std::optional<TTKColor> TTKColor::parse(const std::string &text) {
    std::vector<double> c;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char *end = nullptr;
        errno = 0;
        const double v = std::strtod(part.c_str(), &end);
        // The size test turns away a fifth number before it is added. A trailing comma leaves an
        // empty part and is refused too, as is anything left after a number; strtod itself skips
        // blanks before one.
        if (part.empty() || errno || *end || !std::isfinite(v) || c.size() == 4) return std::nullopt;
        c.push_back(v);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (c.size() < 3) return std::nullopt;
    if (c.size() == 3) c.push_back(1);
    for (int i = 0; i < 3; ++i)
        if (c[i] < 0 || c[i] > 255) return std::nullopt;
    if (c[3] < 0 || c[3] > 1) return std::nullopt;
    return TTKColor{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3]};
}

// Writes the form parse reads. Channels are rounded to whole steps of 255, so a colour may shift
// slightly in the store: red 0.25 is 63.75, is written as "64" and comes back as about 0.251.
std::string TTKColor::text() const {
    return platform::format("%.0f,%.0f,%.0f,%g", red * 255.0, green * 255.0, blue * 255.0, alpha);
}

// Reads "latitude,longitude" pairs parted by semicolons. A bad pair is skipped and the rest kept:
// "48.1,11.5;x;91,0" gives one location, since "x" has no comma and 91 is past the largest
// latitude.
std::vector<TTKPassLocation> parseLocations(const std::string &text) {
    std::vector<TTKPassLocation> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(at, end - at);
        // For the last pair end is the text's size, so this goes one past it and ends the loop.
        at = end + 1;
        const size_t comma = pair.find(',');
        if (comma == std::string::npos) continue;
        char *e1 = nullptr, *e2 = nullptr;
        const std::string a = pair.substr(0, comma), b = pair.substr(comma + 1);
        const double lat = std::strtod(a.c_str(), &e1), lon = std::strtod(b.c_str(), &e2);
        // The bounds are written as negated comparisons so that NaN, which strtod accepts and
        // which compares false with everything, is turned away as well.
        if (a.empty() || b.empty() || *e1 || *e2 || !(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) continue;
        out.push_back({lat, lon});
    }
    return out;
}

// Seven decimals of a degree are about a centimetre on the ground, so a location survives storing
// closely but not bit for bit.
std::string locationsText(const std::vector<TTKPassLocation> &locations) {
    std::string out;
    for (const auto &l : locations) out += (out.empty() ? "" : ";") + platform::format("%.7f,%.7f", l.latitude, l.longitude);
    return out;
}

namespace {
std::vector<std::string> splitBeacons(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped: "a;;b" gives "a" and "b".
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}
// The semicolon is the separator and has no escape, so a beacon that contains one, or is empty, is
// left out: it could not be split back into the same list.
std::string joinBeacons(const std::vector<std::string> &beacons) {
    std::string out;
    for (const auto &b : beacons)
        if (!b.empty() && b.find(';') == std::string::npos) out += (out.empty() ? "" : ";") + b;
    return out;
}

// The columns readRecord reads, in its order.
constexpr const char *kRecordColumns =
    "SELECT unique_id, description, payment, peer_payment, pass_type, logo_text, relevant_date, enroute,"
    " manifest_hash, style, foreground, background, barcode, locations, beacons, logo, pending";

// The column numbers count from 0 in the order of kRecordColumns. A column added to one must be
// added at the same place in the other. The statement must stand on a row.
PassRecord readRecord(sqlite3_stmt *stmt) {
    PassRecord p;
    p.uniqueID = columnText(stmt, 0);
    p.localizedDescription = columnText(stmt, 1);
    p.paymentPass = sqlite3_column_int(stmt, 2) != 0;
    p.peerPaymentAccount = sqlite3_column_int(stmt, 3) != 0;
    p.passTypeIdentifier = columnText(stmt, 4);
    p.logoText = columnText(stmt, 5);
    // NULL means no relevant date; 0 is a real date, the reference date itself.
    if (sqlite3_column_type(stmt, 6) != SQLITE_NULL) p.relevantDate = Value::Date{sqlite3_column_double(stmt, 6)};
    p.enroute = sqlite3_column_int(stmt, 7) != 0;
    p.manifestHash = columnText(stmt, 8);
    p.style = sqlite3_column_int64(stmt, 9);
    // A colour text that does not parse leaves the colour absent, and the pass is still read.
    if (auto f = columnOptionalText(stmt, 10)) p.foregroundColor = TTKColor::parse(*f);
    if (auto b = columnOptionalText(stmt, 11)) p.backgroundColor = TTKColor::parse(*b);
    p.barcodeMessage = columnText(stmt, 12);
    p.locations = parseLocations(columnText(stmt, 13));
    p.beacons = splitBeacons(columnText(stmt, 14));
    // SQLite gives a null pointer for NULL and for an empty blob. The bytes are copied because
    // they belong to the statement. A blob larger than kLogoImageMax is ignored, and the pass
    // reads as one without a logo.
    if (const void *blob = sqlite3_column_blob(stmt, 15)) {
        const int n = sqlite3_column_bytes(stmt, 15);
        if (n > 0 && static_cast<size_t>(n) <= kLogoImageMax)
            p.logoImage.assign(static_cast<const uint8_t *>(blob), static_cast<const uint8_t *>(blob) + n);
    }
    p.pending = sqlite3_column_int(stmt, 16) != 0;
    return p;
}
}  // namespace

TTKPassDescription::TTKPassDescription(const PassRecord &record) : record_(record) {}

// Null for a pass that was made without a record and for one still pending, so callers must be
// ready to have a pass but no description of it.
std::shared_ptr<TTKPassDescription> TTKPassDescription::createWithPass(const std::shared_ptr<TTKPass> &pass) {
    if (!pass || !pass->record() || pass->record()->pending) return nullptr;
    return std::make_shared<TTKPassDescription>(*pass->record());
}

std::shared_ptr<TTKPass> TTKPass::createWithRecord(PassRecord record) {
    // Taken over, not copied: a logo may be large.
    return createWithRecord(std::make_shared<const PassRecord>(std::move(record)));
}

std::shared_ptr<TTKPass> TTKPass::createWithRecord(std::shared_ptr<const PassRecord> record) {
    if (!record) return nullptr;
    std::shared_ptr<TTKPaymentPass> payment;
    // The payment part exists only for a payment pass; for other passes the record's peer payment
    // flag has no effect here.
    if (record->paymentPass) payment = std::make_shared<TTKPaymentPass>(record->peerPaymentAccount);
    auto pass = std::make_shared<TTKPass>(record->uniqueID, record->localizedDescription, std::move(payment));
    pass->setBarcodeMessage(record->barcodeMessage);
    pass->setEmbeddedLocations(record->locations);
    pass->setEmbeddedBeacons(record->beacons);
    // Comes last because it gives the record away; the lines above still read from it.
    pass->setRecord(std::move(record));
    return pass;
}

std::string TTKPassDescription::description() const {
    return platform::format("<TTKPassDescription %s \"%s\" style %lld>", record_.uniqueID, record_.localizedDescription,
                            static_cast<long long>(record_.style));
}

std::string TTKPass::description() const {
    return platform::format("<TTKPass %s \"%s\"%s>", uniqueID_, description_, paymentPass_ ? " payment" : "");
}

std::shared_ptr<TTKLibrary> TTKLibrary::sharedInstance() {
    // Kept to the process's very end: destroyed at exit it would cancel its
    // registrations over a connection whose thread state is already gone.
    static const auto *library = new std::shared_ptr<TTKLibrary>(std::make_shared<TTKLibrary>());
    return *library;
}

// Look-ups keep the store open while it is the same file at the same path,
// and the library's path as it last resolved while neither the root nor the
// redirect file of the user directory changed. Both are looked at again only
// when a watch says the store's file or the redirect file may have changed.
// The pass last looked up is answered again without a read of the store
// while the watch tells no write to the store's file or its log.
struct TTKLibrary::OpenStore {
    // Each bit stands for an entry of the list watchFor builds, by its place: first 1, second 2,
    // third 4. Reordering that list means changing these with it.
    static constexpr uint64_t kStoreFile = 1;     // the watch's first entry
    static constexpr uint64_t kRedirectFile = 2;  // its second
    static constexpr uint64_t kStoreLog = 4;      // its third
    static constexpr uint64_t kWritten = kStoreFile | kStoreLog;
    paths::PathWatch watch;
    std::vector<paths::PathWatch::Entry> watched;
    // Two masks take the same news because different steps use it up: resolve and use clear bits
    // here once they have looked at the paths, and lookUpPass clears bits in unread when it reads
    // the store. Both start with all bits set, so the first look-up takes nothing for granted.
    uint64_t unexamined = ~uint64_t(0);  // what the watch told and was not looked at since
    uint64_t unread = ~uint64_t(0);      // what it told since the store was last read
    std::string root, devicePath, resolved;  // devicePath as it resolved under root
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    sqlite::Db db;
    // Both cached statements belong to the connection, so use has them forgotten before it closes
    // the connection or opens another.
    sqlite::CachedStatement passWithID;  // of db
    // The pass last looked up, kept while the store's data version (which
    // another connection's commit changes) stays the one read before it.
    sqlite::CachedStatement dataVersion;  // of db
    // Constant and shared: passes already handed out keep their record when a newer one takes its
    // place here.
    std::shared_ptr<const PassRecord> kept;
    int64_t keptVersion = 0;

    // Watches the store at storePath and the redirect file under rootNow from
    // now on. A change made before that is not told: what the watch did not
    // cover before is marked to be looked at.
    void watchFor(const std::string &storePath, const std::string &rootNow) {
        // Every commit writes the log (or, without one, the file) before
        // any reader can see it, and the write is told as it is made.
        std::vector<paths::PathWatch::Entry> entries{
            {storePath, paths::PathWatch::Kind::File, true},
            {rootNow + paths::kUserDirectoryRedirectFile, paths::PathWatch::Kind::File, true},
            {storePath + "-wal", paths::PathWatch::Kind::File, true}};
        // With the same entries the running watch goes on. Starting anew would set all bits again
        // and cost each look-up its short way.
        if (entries == watched) return;
        watch.watch(entries);
        watched = std::move(entries);
        unexamined = ~uint64_t(0);
        unread = ~uint64_t(0);
    }

    // What the watch tells; once a look-up, before resolve and use.
    void look() {
        // Added to what is already marked, not put in its place: a bit must stay until the step
        // that deals with it has run, which may be at a later look-up.
        const uint64_t told = watch.changes();
        unexamined |= told;
        unread |= told;
    }

    // The path wanted as it resolves now. The kept answer serves only while the redirect file is
    // untold of, the same path is wanted and the root is unchanged; otherwise it is resolved anew
    // under a watch.
    std::string resolve(const std::string &wanted) {
        if (!(unexamined & kRedirectFile) && wanted == devicePath && !root.empty() && paths::rootIs(root))
            return resolved;
        const std::string rootNow = paths::root();
        const std::string first = paths::resolve(wanted);
        watchFor(first, rootNow);
        unexamined &= ~kRedirectFile;
        // Looked at again under the watch: a change since the first look is
        // either seen here or told by the watch later.
        std::string again = paths::resolve(wanted);
        // The path moved between the two looks. The later answer is used for this call but not
        // kept, and the mark makes the next look-up resolve again.
        if (again != first || !paths::rootIs(rootNow)) {
            unexamined |= kRedirectFile;
            return again;
        }
        root = rootNow;
        devicePath = wanted;
        resolved = again;
        return again;
    }

    // The connection to the store at the path, or null when it cannot be opened. A connection
    // already open is kept as long as the path still leads to the same file.
    sqlite3 *use(const std::string &wanted) {
        if (db.db && path == wanted && !(unexamined & kStoreFile)) return db.db;
        // The root is still empty when a look-up comes by getPassWithIDReply, which resolves its
        // path without calling resolve here.
        watchFor(wanted, root.empty() ? paths::root() : root);
        // Cleared before stat, so a change that comes after the look is told by a later one and
        // not lost.
        unexamined &= ~kStoreFile;
        struct stat st {};
        const bool exists = ::stat(wanted.c_str(), &st) == 0;
        // Same device and inode: the file was written to but not replaced, so the connection still
        // reads the right one. A store moved aside and made anew has another inode and is opened
        // afresh.
        if (db.db && exists && path == wanted && st.st_dev == device && st.st_ino == inode) return db.db;
        passWithID.forget();
        dataVersion.forget();
        // The record came from the old file, and its data version means nothing on another
        // connection.
        kept.reset();
        if (db.db) sqlite3_close_v2(db.release());
        // Until the open has fully succeeded no path is recorded, so after a failure the next call
        // tries again instead of taking the short way.
        path.clear();
        if (openStore(db, wanted)) return nullptr;
        // Looked at again after opening, because opening may have created the file; the numbers
        // kept must be those of the file now in use.
        if (::stat(wanted.c_str(), &st) != 0) return nullptr;
        path = wanted;
        device = st.st_dev;
        inode = st.st_ino;
        return db.db;
    }
};

// Touches no file: the store is opened at the first look-up. OpenStore is shared so that look-ups
// still queued can keep it when the library itself is gone.
TTKLibrary::TTKLibrary(std::string devicePath)
    : path_(std::move(devicePath)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.passes.library")),
      open_(std::make_shared<OpenStore>()) {}

namespace {
// On the library's queue.
std::shared_ptr<TTKPass> lookUpPass(TTKLibrary::OpenStore &open, const std::string &path, const std::string &uniqueID) {
    // Three ways to an answer, cheapest first: the kept record when no write was told, the kept
    // record when the data version is the same, and a read of the row. Null stands both for a
    // store that does not open and for an ID not found.
    sqlite3 *db = open.use(path);
    if (!db) return nullptr;
    if (open.kept && open.kept->uniqueID == uniqueID && !(open.unread & TTKLibrary::OpenStore::kWritten))
        return TTKPass::createWithRecord(open.kept);
    // Cleared before the read: a write after it is told at a later look.
    open.unread &= ~TTKLibrary::OpenStore::kWritten;
    // Read before the look-up: a commit after it, even one the look-up
    // already sees, changes the version, so what is kept is never newer
    // than its version says, only older.
    std::optional<int64_t> version;
    {
        // The braces end the use of this statement before the look-up starts. This connection only
        // reads here, so the version moves by other connections' commits.
        sqlite::CachedStatement::Use v(open.dataVersion, db, "PRAGMA data_version");
        if (v && sqlite3_step(v.stmt) == SQLITE_ROW) version = sqlite3_column_int64(v.stmt, 0);
    }
    // A write was told, but nothing new was committed since the kept record was read.
    if (version && open.kept && *version == open.keptVersion && open.kept->uniqueID == uniqueID)
        return TTKPass::createWithRecord(open.kept);
    // Dropped before the query, so a pass that is no longer there leaves nothing kept. A missing
    // ID is therefore asked of the store at each look-up.
    open.kept.reset();
    static const std::string sql = std::string(kRecordColumns) + " FROM pass WHERE unique_id = ?";
    sqlite::CachedStatement::Use s(open.passWithID, db, sql.c_str());
    if (!s) return nullptr;
    sqlite::bindText(s.stmt, 1, uniqueID);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return nullptr;
    auto record = std::make_shared<const PassRecord>(readRecord(s.stmt));
    // Without a version there would be nothing to tell a stale record by, so none is kept.
    if (version) {
        open.kept = record;
        open.keptVersion = *version;
    }
    return TTKPass::createWithRecord(std::move(record));
}
}  // namespace

void TTKLibrary::getPassWithIDReply(const std::string &uniqueID,
                                    std::function<void(std::shared_ptr<TTKPass>)> reply) {
    // Resolved on the caller's thread, so the look-up uses the path that held at the time of the
    // call. The block captures the open store and not the library, which may be gone by the time
    // it runs. The reply runs on the library's serial queue and holds up later look-ups until it
    // returns.
    std::string path = paths::resolve(path_);
    queue_->async([open = open_, path, uniqueID, reply] {
        open->look();
        reply(lookUpPass(*open, path, uniqueID));
    });
}

std::shared_ptr<TTKPass> TTKLibrary::passWithID(const std::string &uniqueID) {
    std::shared_ptr<TTKPass> pass;
    // Waits for look-ups queued earlier. The locals may be captured by reference because the call
    // returns only after the block has run.
    queue_->sync([&] {
        open_->look();
        pass = lookUpPass(*open_, open_->resolve(path_), uniqueID);
    });
    return pass;
}

void TTKLibrary::getPassWithIDReplyQueue(const std::string &uniqueID, std::function<void(std::shared_ptr<TTKPass>)> reply,
                                         const std::shared_ptr<dispatch::Queue> &queue) {
    // The look-up is done on the library's queue and only the reply moves to the queue given;
    // without one the reply stays on the library's queue.
    getPassWithIDReply(uniqueID, [reply, queue](std::shared_ptr<TTKPass> pass) {
        if (queue) queue->async([reply, pass] { reply(pass); });
        else reply(pass);
    });
}

void TTKLibrary::markAsHavingReceivedLocation() { ++locationMarks_; }

int64_t TTKLibrary::_receivedLocationMarks() const { return locationMarks_; }

bool TTKLibrary::passDBAvailable() const { return storeAvailable(); }

void TTKLibrary::boostDaemonUntilPassDBAvailable(std::function<void()> completion) {
    struct Wait {
        std::once_flag once;
        int token = 0;
    };
    // Shared by the notification handler and the queued check, whichever runs last; the token must
    // also have a lasting address, as the registration is given a pointer to it.
    auto wait = std::make_shared<Wait>();
    auto finish = [wait, completion] {
        // Both the notification and the first check may find the store available. The flag lets
        // only one of them cancel the registration and call the completion.
        std::call_once(wait->once, [&] {
            if (wait->token) notify::cancel(wait->token);
            completion();
        });
    };
    // Listen first, then look, so a release between the two is not missed.
    notify::registerDispatch(kPassStoreAvailableNotification, &wait->token, queue_, [finish](int) {
        // A notification is only a hint: the marker is looked at again, and while it is still
        // there the wait goes on.
        if (storeAvailable()) finish();
    });
    queue_->async([finish] {
        if (storeAvailable()) finish();
    });
}

bool TTKLibrary::addPass(const PassRecord &pass, Error *error) {
    // Checked before the store is opened, so a pass that is turned away changes nothing.
    if (auto field = fieldNotText(pass)) return fail(error, "The pass's " + *field + " is not UTF-8 text"), false;
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    // A pass with the same ID is replaced as a whole, not merged. The relevance list is another
    // table and is left as it is. Parameters count from 1, so each number below is one more than
    // the column number in readRecord.
    sqlite::Statement s(db.db, "INSERT OR REPLACE INTO pass (unique_id, description, payment, peer_payment, pass_type,"
                               " logo_text, relevant_date, enroute, manifest_hash, style, foreground, background,"
                               " barcode, locations, beacons, logo, pending)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), false;
    sqlite::bindText(s.stmt, 1, pass.uniqueID);
    sqlite::bindText(s.stmt, 2, pass.localizedDescription);
    sqlite3_bind_int(s.stmt, 3, pass.paymentPass);
    sqlite3_bind_int(s.stmt, 4, pass.peerPaymentAccount);
    sqlite::bindText(s.stmt, 5, pass.passTypeIdentifier);
    sqlite::bindText(s.stmt, 6, pass.logoText);
    if (pass.relevantDate) sqlite3_bind_double(s.stmt, 7, pass.relevantDate->secondsSinceReference);
    else sqlite3_bind_null(s.stmt, 7);
    sqlite3_bind_int(s.stmt, 8, pass.enroute);
    sqlite::bindText(s.stmt, 9, pass.manifestHash);
    sqlite3_bind_int64(s.stmt, 10, pass.style);
    bindOptionalText(s.stmt, 11, pass.foregroundColor ? std::optional(pass.foregroundColor->text()) : std::nullopt);
    bindOptionalText(s.stmt, 12, pass.backgroundColor ? std::optional(pass.backgroundColor->text()) : std::nullopt);
    sqlite::bindText(s.stmt, 13, pass.barcodeMessage);
    sqlite::bindText(s.stmt, 14, locationsText(pass.locations));
    sqlite::bindText(s.stmt, 15, joinBeacons(pass.beacons));
    // Refused before the statement runs, so nothing is stored. The limit is the one readRecord
    // applies.
    if (pass.logoImage.size() > kLogoImageMax) return fail(error, "The logo image is too large"), false;
    if (pass.logoImage.empty()) sqlite3_bind_null(s.stmt, 16);
    else sqlite3_bind_blob(s.stmt, 16, pass.logoImage.data(), static_cast<int>(pass.logoImage.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s.stmt, 17, pass.pending);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), false;
    return true;
}

bool TTKLibrary::removePass(const std::string &uniqueID, Error *error) {
    // Both deletions run in one transaction: either the pass and its relevance go together or
    // neither does. A pass that was not stored is a failure.
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    // The pass's relevance goes with it: a pass stored later under the same
    // ID is not relevant by what was said of this one.
    if (auto why = sqlite::exec(db.db, "BEGIN IMMEDIATE")) return fail(error, *why), false;
    // Why a deletion failed; none when it ran, with the rows it took.
    auto remove = [&](const char *sql, int *rows) -> std::optional<std::string> {
        sqlite::Statement s(db.db, sql);
        if (!s) return sqlite3_errmsg(db.db);
        sqlite::bindText(s.stmt, 1, uniqueID);
        if (sqlite3_step(s.stmt) != SQLITE_DONE) return sqlite3_errmsg(db.db);
        *rows = sqlite3_changes(db.db);
        return std::nullopt;
    };
    int passRows = 0, relevantRows = 0;
    // Each step runs only while none has failed, so the error names the first cause.
    auto failure = remove("DELETE FROM pass WHERE unique_id = ?", &passRows);
    // Nothing was deleted, yet the transaction is open, so this too goes through the rollback
    // below.
    if (!failure && passRows == 0) failure = "No pass with unique ID " + uniqueID;
    if (!failure) failure = remove("DELETE FROM relevant WHERE unique_id = ?", &relevantRows);
    if (!failure) failure = sqlite::exec(db.db, "COMMIT");
    if (failure) {
        // Its own result is not looked at: the reason to report is already known.
        sqlite::exec(db.db, "ROLLBACK");
        return fail(error, *failure), false;
    }
    return true;
}

// Ordered by unique ID. An empty store gives an empty list; a failure gives none at all, with the
// reason in the error.
std::optional<std::vector<PassRecord>> TTKLibrary::passes(Error *error) const {
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), std::nullopt;
    sqlite::Statement s(db.db, (std::string(kRecordColumns) + " FROM pass ORDER BY unique_id").c_str());
    if (!s) return fail(error, sqlite3_errmsg(db.db)), std::nullopt;
    std::vector<PassRecord> out;
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) out.push_back(readRecord(s.stmt));
    // A read that stopped part-way is no list.
    if (rc != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), std::nullopt;
    return out;
}

std::vector<std::shared_ptr<TTKPassDescription>> TTKLibrary::passDescriptions() const {
    std::vector<std::shared_ptr<TTKPassDescription>> out;
    // A store that cannot be read gives an empty list here; callers who must tell the two apart
    // use passes.
    if (auto all = passes())
        for (const auto &p : *all) out.push_back(std::make_shared<TTKPassDescription>(p));
    return out;
}

bool TTKLibrary::setPassRelevant(const std::string &uniqueID, const std::optional<std::string> &relevantText,
                                 Error *error) {
    // The text is checked before it is cut, since cutAtCharacter finds its place by the UTF-8
    // form. The pass itself is not looked for: an ID may be listed as relevant with no such pass
    // stored.
    if (!isValidUTF8(uniqueID) || (relevantText && !isValidUTF8(*relevantText)))
        return fail(error, "The relevant text or the pass's unique ID is not UTF-8 text"), false;
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    // A pass already relevant keeps its place in the list.
    sqlite::Statement s(db.db, "INSERT INTO relevant (unique_id, relevant_text) VALUES (?, ?)"
                               " ON CONFLICT (unique_id) DO UPDATE SET relevant_text = excluded.relevant_text");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), false;
    sqlite::bindText(s.stmt, 1, uniqueID);
    bindOptionalText(s.stmt, 2, relevantText ? std::optional(cutAtCharacter(*relevantText, kRelevantTextMax)) : std::nullopt);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), false;
    return true;
}

bool TTKLibrary::removePassRelevance(const std::string &uniqueID, Error *error) {
    sqlite::Db db;
    if (auto why = openStore(db, paths::resolve(path_))) return fail(error, *why), false;
    sqlite::Statement s(db.db, "DELETE FROM relevant WHERE unique_id = ?");
    if (!s) return fail(error, sqlite3_errmsg(db.db)), false;
    sqlite::bindText(s.stmt, 1, uniqueID);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, sqlite3_errmsg(db.db)), false;
    // The deletion ran but matched no row; callers get a failure, as they do from removePass for
    // an unknown pass.
    if (sqlite3_changes(db.db) == 0) return fail(error, "No relevant pass with unique ID " + uniqueID), false;
    return true;
}

// In the order in which passes first became relevant. None on failure, which is kept apart from an
// empty list.
std::optional<Value::Array> TTKLibrary::readRelevantTuples() const {
    sqlite::Db db;
    if (openStore(db, paths::resolve(path_))) return std::nullopt;
    sqlite::Statement s(db.db, "SELECT unique_id, relevant_text FROM relevant ORDER BY position");
    if (!s) return std::nullopt;
    Value::Array out;
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        out.push_back(ttkRelevancyTupleWithUniqueIDRelevantText(columnText(s.stmt, 0), columnOptionalText(s.stmt, 1)));
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
}

// None while relevance is not asked for, without opening the store; none also when the read fails.
std::optional<Value::Array> TTKLibrary::relevantPassTuples() const {
    if (!needsRelevancyInformation()) return std::nullopt;
    return readRelevantTuples();
}

bool TTKLibrary::needsRelevancyInformation() const {
    std::lock_guard lock(mutex_);
    return needsRelevancy_;
}

void TTKLibrary::reportRelevance() {
    // Asked again here because a report may already be queued when the need is turned off.
    if (!needsRelevancyInformation()) return;
    // A failed read is posted as an empty list, so observers get an answer in either case.
    Value::Array tuples = readRelevantTuples().value_or(Value::Array{});
    notify::Center::defaultCenter().post(TTKLibraryRelevantPassIDsReceivedNotification,
                                         std::shared_ptr<void>(shared_from_this()),
                                         Value::Dictionary{{TTKLibraryRelevantPassTuplesKey, std::move(tuples)}});
}

void TTKLibrary::setNeedsRelevancyInformation(bool needs) {
    // The handlers hold only a weak pointer; a strong one would keep the library alive for as long
    // as it is registered.
    std::weak_ptr<TTKLibrary> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    // A repeated call does nothing, so there is at most one registration and its token is not
    // overwritten.
    if (needs == needsRelevancy_) return;
    needsRelevancy_ = needs;
    if (!needs) {
        if (relevancyToken_) notify::cancel(relevancyToken_);
        // Zero means no registration, which the destructor relies on to not cancel twice.
        relevancyToken_ = 0;
        return;
    }
    // The report is left to the queue and not made here: reportRelevance takes the mutex that this
    // method still holds.
    notify::registerDispatch(kRelevancyChangedNotification, &relevancyToken_, queue_, [weak](int) {
        if (auto self = weak.lock()) self->reportRelevance();
    });
    // A fresh report for whoever asked.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->reportRelevance();
    });
}

void TTKLibrary::performWorkAfterFirstLibraryLoad(std::function<void()> work) {
    std::weak_ptr<TTKLibrary> weak = weak_from_this();
    boostDaemonUntilPassDBAvailable([weak, work] {
        // If the library went away during the wait, the work is dropped and not run.
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // Several callers may be waiting at once; only the first to get here registers for
            // changes of the passes, the others just run their work.
            if (!self->loaded_) {
                self->loaded_ = true;
                notify::registerDispatch(kPassesChangedNamedNotification, &self->passesChangedToken_, self->queue_,
                                         [weak](int) {
                                             if (auto s = weak.lock())
                                                 notify::Center::defaultCenter().post(
                                                     TTKLibraryPassesChangedNotification, std::shared_ptr<void>(s));
                                         });
            }
        }
        // Run after the lock is let go, so the work may call methods of the library that take it.
        if (work) work();
    });
}

TTKLibrary::~TTKLibrary() {
    if (relevancyToken_) notify::cancel(relevancyToken_);
    if (passesChangedToken_) notify::cancel(passesChangedToken_);
}

bool postRelevancyChanged(Error *error) {
    // A status of 0 is success; any other is put into the error as it is.
    if (uint32_t status = notify::post(kRelevancyChangedNotification))
        return fail(error, platform::format("Cannot post the change of relevance (status %u)", status)), false;
    return true;
}

bool postPassesChanged(Error *error) {
    if (uint32_t status = notify::post(kPassesChangedNamedNotification))
        return fail(error, platform::format("Cannot post the change of passes (status %u)", status)), false;
    return true;
}

bool setPassDBAvailable(bool available, Error *error) {
    const std::string marker = paths::resolve(kPassStoreUnavailablePath);
    std::error_code ec;
    // Availability is kept as a marker file that is present while the store is unavailable.
    // Removing a marker that is not there is no error, so the call may be repeated.
    if (available) {
        std::filesystem::remove(marker, ec);
        if (ec) return fail(error, "Cannot remove " + marker + ": " + ec.message()), false;
        // Posted only after the marker is gone, because those who wait look for it when the
        // notification reaches them.
        notify::post(kPassStoreAvailableNotification);
        return true;
    }
    const std::filesystem::path folder = std::filesystem::path(marker).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(error, "Cannot make " + folder.string() + ": " + ec.message()), false;
    ::chmod(folder.c_str(), 0700);
    // The content does not matter: storeAvailable asks only whether the file exists.
    if (!paths::writeFileWhole(marker, "")) return fail(error, "Cannot write " + marker), false;
    return true;
}

bool postPaymentPassActivated(const std::string &uniqueID, Error *error) {
    return notify::DistributedCenter::defaultCenter().postWithObject(TTKPaymentPassActivatedNotification, uniqueID,
                                                                     {}, error);
}

TTKActivatingUIAssertion::TTKActivatingUIAssertion(std::function<void()> invalidationHandler)
    : invalidationHandler_(std::move(invalidationHandler)) {
    ++held();
}

// Lets go of the count without calling the handler, which is kept for an explicit invalidate.
TTKActivatingUIAssertion::~TTKActivatingUIAssertion() { releaseUsage(); }

void TTKActivatingUIAssertion::releaseUsage() {
    // The exchange gives the old value to one caller only, so the count falls once however often,
    // or from however many threads, the assertion is released.
    if (held_.exchange(false)) --held();
}

void TTKActivatingUIAssertion::invalidate() {
    if (!held_.exchange(false)) return;
    // Lowered before the handler runs, so a handler that asks heldCount no longer finds this
    // assertion counted.
    --held();
    if (invalidationHandler_) invalidationHandler_();
}

int TTKActivatingUIAssertion::heldCount() { return held(); }

}  // namespace platform::passes
