/*
 * Keeps keychain items as rows of one SQLite table. Each item's value is sealed with AES-256-GCM
 * under a random key of its own, and that key is stored wrapped for the item's protection class;
 * the other attributes stay in plain columns so that they can be searched. Every operation checks
 * its dictionaries with parse() and the groups they name against the caller's. Finding, updating
 * and deleting then share select(), while adding inserts directly and uses the find path to build
 * its result. Updates and deletes change all their rows in one transaction or none.
 */
#include "platform/keychain/server/item_store.h"

#include <sqlite3.h>

#include <algorithm>

#include <optional>

#include "platform/crypto/cipher.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::keychain {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-keychaind", "store");
    return h;
}

// Attributes that an item lacks are stored as empty text or an empty blob, not NULL: SQLite treats
// NULLs as distinct in a UNIQUE rule, so two items without an account would not collide.
// accessible is not part of that rule, so two items cannot differ by it alone.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    " id INTEGER PRIMARY KEY,"
    " uuid TEXT NOT NULL UNIQUE,"
    " class TEXT NOT NULL,"
    " agroup TEXT NOT NULL,"
    " label TEXT NOT NULL,"
    " applabel BLOB NOT NULL,"
    " applabelstring INTEGER NOT NULL,"
    " account TEXT NOT NULL,"
    " service TEXT NOT NULL,"
    " keyclass TEXT NOT NULL,"
    " accessible TEXT NOT NULL,"
    " extras BLOB,"
    " protclass INTEGER NOT NULL,"
    " wrappedkey BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " created REAL NOT NULL,"
    " modified REAL NOT NULL,"
    " UNIQUE (class, agroup, label, applabel, account, service, keyclass))";

// The order is a contract: rowOf() reads these 17 columns by index, and add() binds its values in
// the same order.
constexpr const char *kColumns =
    "id, uuid, class, agroup, label, applabel, applabelstring, account, service, keyclass, accessible, extras, "
    "protclass, wrappedkey, ciphertext, created, modified";

// A persistent reference is this prefix followed by the item's uuid; persistentRefOf() puts it on
// and parse() takes it off.
constexpr const char *kRefPrefix = "kcitem:";

bool isClass(const std::string &c) {
    return c == kClassGenericPassword || c == kClassInternetPassword || c == kClassCertificate || c == kClassKey;
}

bool isKeyClass(const std::string &c) { return c == kKeyClassPublic || c == kKeyClassPrivate || c == kKeyClassSymmetric; }

// A query or attribute dictionary, checked.
struct Fields {
    // An unset field was not in the dictionary, which is different from an empty one: a query with
    // label "" finds only items with an empty label, a query without it finds any label.
    std::optional<std::string> cls, group, label, account, service, keyClass, accessible, ref;
    std::optional<Bytes> appLabel;
    bool appLabelIsString = false;
    std::optional<Bytes> value;
    bool returnData = false, returnAttributes = false, returnRef = false, all = false;
    Value::Dictionary extras;
};

// Sorts a dictionary into fields and refuses all of it on the first bad value. Updates and deletes
// disallow the return and limit keys, and queries disallow valueData, so a misplaced key is an
// error and not silently ignored. Whether a class was given and whether the group is the caller's
// is left to the callers.
std::optional<Fields> parse(const Value::Dictionary &d, bool allowReturns, bool allowValue) {
    Fields f;
    auto text = [](const Value &v) -> std::optional<std::string> {
        if (!v.isString()) return std::nullopt;
        return *v.asString();
    };
    for (const auto &[key, v] : d) {
        if (key == kClass) {
            f.cls = text(v);
            if (!f.cls || !isClass(*f.cls)) return std::nullopt;
        } else if (key == kAccessGroup || key == kLabel || key == kAccount || key == kService || key == kKeyClass ||
                   key == kAccessible) {
            auto t = text(v);
            if (!t) return std::nullopt;
            if (key == kAccessGroup) f.group = t;
            if (key == kLabel) f.label = t;
            if (key == kAccount) f.account = t;
            if (key == kService) f.service = t;
            if (key == kKeyClass) {
                if (!isKeyClass(*t)) return std::nullopt;
                f.keyClass = t;
            }
            if (key == kAccessible) {
                // 0 means an unknown name, so an item is never stored with an accessibility that
                // has no protection class.
                if (!protectionClassOf(*t)) return std::nullopt;
                f.accessible = t;
            }
        } else if (key == kApplicationLabel) {
            if (v.isString()) {
                // Text and data are both kept as bytes, with the flag recording which to give
                // back. Searches and the UNIQUE rule see only the bytes, so the string "ab" and
                // the two data bytes 0x61 0x62 name the same item.
                f.appLabel = Bytes(v.asString()->begin(), v.asString()->end());
                f.appLabelIsString = true;
            } else if (v.isData()) {
                f.appLabel = *v.asData();
            } else {
                return std::nullopt;
            }
        } else if (key == kValueData) {
            if (!allowValue || !v.isData()) return std::nullopt;
            f.value = *v.asData();
        } else if (key == kPersistentRef) {
            const Bytes *b = v.asData();
            const std::string prefix = kRefPrefix;
            // The prefix is 7 bytes and at least one must follow, so "kcitem:" alone is refused.
            // The size is tested first because std::equal reads as many bytes as the prefix has.
            if (!b || b->size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), b->begin()))
                return std::nullopt;
            f.ref = std::string(b->begin() + static_cast<std::ptrdiff_t>(prefix.size()), b->end());
        } else if (key == kReturnData || key == kReturnAttributes || key == kReturnPersistentRef) {
            if (!allowReturns || !v.isBool()) return std::nullopt;
            if (key == kReturnData) f.returnData = *v.asBool();
            if (key == kReturnAttributes) f.returnAttributes = *v.asBool();
            if (key == kReturnPersistentRef) f.returnRef = *v.asBool();
        } else if (key == kMatchLimit) {
            if (!allowReturns || !v.isString()) return std::nullopt;
            if (*v.asString() == kMatchLimitAll)
                f.all = true;
            else if (*v.asString() != kMatchLimitOne)
                return std::nullopt;
        } else if (key == kCreationDate || key == kModificationDate) {
            return std::nullopt;  // the store keeps these
        } else {
            // Neither kind has a property-list form, which is how extras are stored.
            if (v.isNull() || v.isFd()) return std::nullopt;
            f.extras[key] = v;
        }
    }
    return f;
}

// Owns one prepared statement and finalizes it at the end of its scope. Each bind fills the next
// placeholder, so the calls must follow the order of the question marks in the SQL.
class Statement {
  public:
    Statement(sqlite3 *db, const std::string &sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return stmt_ != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so temporaries such as the result of
    // value_or() can be bound.
    void bind(const std::string &s) { sqlite3_bind_text(stmt_, ++n_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    void bind(ByteView b) {
        // A null pointer would bind NULL, which the NOT NULL columns refuse and which "=" never
        // matches. An empty blob therefore gets a real address with length 0.
        static const uint8_t kNothing = 0;
        sqlite3_bind_blob(stmt_, ++n_, b.empty() ? &kNothing : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    void bind(int64_t v) { sqlite3_bind_int64(stmt_, ++n_, v); }
    void bind(double v) { sqlite3_bind_double(stmt_, ++n_, v); }
    int step() { return sqlite3_step(stmt_); }
    std::string text(int c) const {
        // The text is fetched before its length, since fetching may convert the value and change
        // the byte count. Going by the length also keeps text with embedded zero bytes whole.
        const unsigned char *t = sqlite3_column_text(stmt_, c);
        return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
    }
    Bytes blob(int c) const {
        // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become
        // empty Bytes.
        const auto *b = static_cast<const uint8_t *>(sqlite3_column_blob(stmt_, c));
        return b ? Bytes(b, b + sqlite3_column_bytes(stmt_, c)) : Bytes();
    }
    int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
    double real(int c) const { return sqlite3_column_double(stmt_, c); }

  private:
    sqlite3_stmt *stmt_ = nullptr;
    int n_ = 0;
};

// One stored item as read, with its key still wrapped and its value still sealed.
struct Row {
    int64_t id = 0;
    std::string uuid, cls, group, label, account, service, keyClass, accessible;
    Bytes appLabel;
    bool appLabelIsString = false;
    Bytes extras, wrappedKey, ciphertext;
    int protectionClass = 0;
    double created = 0, modified = 0;
};

// The indexes follow kColumns.
Row rowOf(const Statement &s) {
    Row r;
    r.id = s.integer(0);
    r.uuid = s.text(1);
    r.cls = s.text(2);
    r.group = s.text(3);
    r.label = s.text(4);
    r.appLabel = s.blob(5);
    r.appLabelIsString = s.integer(6) != 0;
    r.account = s.text(7);
    r.service = s.text(8);
    r.keyClass = s.text(9);
    r.accessible = s.text(10);
    r.extras = s.blob(11);
    r.protectionClass = static_cast<int>(s.integer(12));
    r.wrappedKey = s.blob(13);
    r.ciphertext = s.blob(14);
    r.created = s.real(15);
    r.modified = s.real(16);
    return r;
}

// Other attributes in the form the store keeps them in (a UUID as its text,
// a date to the microsecond), so a query by the values an item was added
// with finds it. None for a value the store cannot keep: no item has it.
std::optional<Value::Dictionary> keptForm(const Value::Dictionary &extras) {
    auto bytes = plist::serialize(Value(extras), plist::Format::Binary);
    auto kept = bytes ? plist::parse(*bytes) : std::nullopt;
    if (!kept || !kept->isDictionary()) return std::nullopt;
    return *kept->asDictionary();
}

// Items of the caller's groups that match the query's searchable fields;
// none when the store fails to look for them or to read them to the end.
std::optional<std::vector<Row>> select(sqlite3 *db, const Fields &q, const std::vector<std::string> &groups,
                                       bool all) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM items WHERE class = ? AND agroup IN (";
    // One placeholder for each group: two groups give "IN (?, ?)". Only placeholders enter the SQL
    // text, while the names are bound as values. Callers have already turned away an empty group
    // list.
    for (size_t i = 0; i < groups.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    // Narrows the search within the caller's groups; the IN list above still applies.
    if (q.group) sql += " AND agroup = ?";
    if (q.label) sql += " AND label = ?";
    if (q.appLabel) sql += " AND applabel = ?";
    if (q.account) sql += " AND account = ?";
    if (q.service) sql += " AND service = ?";
    if (q.keyClass) sql += " AND keyclass = ?";
    if (q.accessible) sql += " AND accessible = ?";
    if (q.ref) sql += " AND uuid = ?";
    // With the limit one this makes the answer the matching item with the lowest id, so repeated
    // queries agree.
    sql += " ORDER BY id";
    // Other attributes live in the extras: matched below, before the limit.
    if (!all && q.extras.empty()) sql += " LIMIT 1";
    Statement s(db, sql);
    std::vector<Row> rows;
    if (!s.ok()) {
        logger().error("cannot look for items: %s", sqlite3_errmsg(db));
        return std::nullopt;
    }
    // Same order as the conditions were added above; a new condition needs its bind at the
    // matching place.
    s.bind(*q.cls);
    for (const auto &g : groups) s.bind(g);
    if (q.group) s.bind(*q.group);
    if (q.label) s.bind(*q.label);
    if (q.appLabel) s.bind(ByteView(*q.appLabel));
    if (q.account) s.bind(*q.account);
    if (q.service) s.bind(*q.service);
    if (q.keyClass) s.bind(*q.keyClass);
    if (q.accessible) s.bind(*q.accessible);
    if (q.ref) s.bind(*q.ref);
    std::optional<Value::Dictionary> wantedExtras;
    if (!q.extras.empty()) {
        wantedExtras = keptForm(q.extras);
        // No rows, and not a failure, so the caller reports that the item was not found.
        if (!wantedExtras) return rows;
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        Row r = rowOf(s);
        if (wantedExtras) {
            // The item needs every wanted key with an equal value and may have more: extras {a: 1,
            // b: 2} match a query for {a: 1} but not one for {a: 1, c: 3}. An item without extras
            // never matches here.
            auto extras = r.extras.empty() ? std::nullopt : plist::parse(r.extras);
            const Value::Dictionary *have = extras ? extras->asDictionary() : nullptr;
            bool matches = have != nullptr;
            for (const auto &[key, wanted] : *wantedExtras) {
                if (!matches) break;
                auto it = have->find(key);
                matches = it != have->end() && it->second == wanted;
            }
            if (!matches) continue;
        }
        rows.push_back(std::move(r));
        // The SQL had no LIMIT if extras were being compared, so the limit one is applied here,
        // after the comparison.
        if (!all) return rows;
    }
    // The items read so far are no answer: the rest would be told as not there.
    if (rc != SQLITE_DONE) {
        logger().error("cannot read the items: %s", sqlite3_errmsg(db));
        return std::nullopt;
    }
    return rows;
}

// Builds the dictionary given back to callers, without the secret. Extras go in first so that the
// columns win over a key of the same name. Apart from the label, empty text attributes are left
// out, so an item added with an empty account looks like one added without.
Value attributesOf(const Row &r) {
    Value::Dictionary d;
    if (auto extras = r.extras.empty() ? std::nullopt : plist::parse(r.extras); extras && extras->isDictionary())
        d = *extras->asDictionary();
    d[kClass] = r.cls;
    d[kAccessGroup] = r.group;
    d[kAccessible] = r.accessible;
    d[kLabel] = r.label;
    if (!r.appLabel.empty())
        d[kApplicationLabel] = r.appLabelIsString ? Value(std::string(r.appLabel.begin(), r.appLabel.end())) : Value(r.appLabel);
    if (!r.account.empty()) d[kAccount] = r.account;
    if (!r.service.empty()) d[kService] = r.service;
    if (!r.keyClass.empty()) d[kKeyClass] = r.keyClass;
    d[kCreationDate] = Value(Value::Date{r.created});
    d[kModificationDate] = Value(Value::Date{r.modified});
    return Value(std::move(d));
}

Bytes persistentRefOf(const Row &r) {
    std::string s = std::string(kRefPrefix) + r.uuid;
    return Bytes(s.begin(), s.end());
}

// The uuid is authenticated along with the ciphertext, so a ciphertext copied into another item's
// row does not open. This also means that an item's uuid must not change without sealing its value
// again.
Bytes aadOf(const std::string &uuid) { return Bytes(uuid.begin(), uuid.end()); }

bool inGroups(const std::string &g, const std::vector<std::string> &groups) {
    return std::find(groups.begin(), groups.end(), g) != groups.end();
}

// Inserts and updates bind a value for each NOT NULL column they set, so a constraint failure is
// taken to be a clash with the UNIQUE rule. Other errors, a busy database among them, become "not
// available".
Status mapSQL(int rc) {
    if (rc == SQLITE_CONSTRAINT) return kStatusDuplicateItem;
    return rc == SQLITE_DONE || rc == SQLITE_OK ? kStatusSuccess : kStatusNotAvailable;
}

// Ends a transaction begun for a change: committed when every step of it
// went well, else rolled back. A commit that fails (another connection
// still reads, the disk is full) leaves nothing of the change behind.
Status endTransaction(sqlite3 *db, Status result) {
    if (result == kStatusSuccess && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        logger().error("cannot commit a change: %s", sqlite3_errmsg(db));
        result = kStatusNotAvailable;
    }
    // A COMMIT refused because the database is busy leaves the transaction open, and the next
    // BEGIN on this connection would then fail.
    if (result != kStatusSuccess) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}

}  // namespace

// The ThisDeviceOnly names share the class of their plain forms. 0 stands for an unknown name, and
// parse() relies on that.
int protectionClassOf(const std::string &a) {
    if (a == kAccessibleWhenUnlocked || a == kAccessibleWhenUnlockedThisDeviceOnly) return keystore::kProtectionClassA;
    if (a == kAccessibleAfterFirstUnlock || a == kAccessibleAfterFirstUnlockThisDeviceOnly) return keystore::kProtectionClassC;
    if (a == kAccessibleAlways || a == kAccessibleAlwaysThisDeviceOnly) return keystore::kProtectionClassD;
    return 0;
}

namespace {

// Locked keeps a status of its own, so callers can tell an item that must wait for an unlock from
// a key store that cannot be reached.
Status statusOfKeyStore(uint32_t code) {
    switch (code) {
        case keystore::kKeyStoreSuccess: return kStatusSuccess;
        case keystore::kKeyStoreLocked: return kStatusInteractionNotAllowed;
        case keystore::kKeyStoreBadArgument: return kStatusDecode;
        default: return kStatusNotAvailable;  // no store, no device bag, no entitlement
    }
}

}  // namespace

Status KeyStoreSealer::wrap(int protectionClass, ByteView key, Bytes *wrapped) {
    keystore::CallOutput out;
    const uint32_t r = keystore::Client::shared().call(
        keystore::kSelectorWrapKey,
        {keystore::Argument::handle(0), keystore::Argument::value(static_cast<uint64_t>(protectionClass)),
         keystore::Argument::bytes(key)},
        {}, &out);
    // wrapped is written only on success; on failure the caller's buffer stays as it was.
    if (r == keystore::kKeyStoreSuccess) *wrapped = std::move(out.structure);
    return statusOfKeyStore(r);
}

Status KeyStoreSealer::unwrap(int protectionClass, ByteView wrapped, crypto::SecretBytes *key) {
    keystore::CallOutput out;
    const uint32_t r = keystore::Client::shared().call(
        keystore::kSelectorUnwrapKey,
        {keystore::Argument::handle(0), keystore::Argument::value(static_cast<uint64_t>(protectionClass)),
         keystore::Argument::bytes(wrapped)},
        {}, &out);
    // The unwrapped key is moved into SecretBytes and not copied; on failure whatever came back is
    // wiped.
    if (r == keystore::kKeyStoreSuccess) *key = crypto::SecretBytes(std::move(out.structure));
    else crypto::wipe(out.structure);
    return statusOfKeyStore(r);
}

std::unique_ptr<ItemStore> ItemStore::open(const std::string &databasePath, std::shared_ptr<ItemSealer> sealer,
                                           Error *error, int busyTimeoutMs) {
    // Every committed item in the file itself, synced at each commit. The
    // file opens before the first unlock: items of every class live in it,
    // each sealed under its own class key.
    sqlite::Db db;
    if (auto why = sqlite::open(db, databasePath,
                                {.folderMode = 0700,
                                 .fileMode = 0600,
                                 .protectionClass = keystore::kProtectionClassD,
                                 .journal = sqlite::Journal::kRollback,
                                 .sync = sqlite::Sync::kFull,
                                 .followSymlink = false,
                                 .busyTimeoutMs = busyTimeoutMs,
                                 .schema = {kSchema}})) {
        setError(error, Error::make("com.ovrin.corvel-keychaind", 1, "the item database cannot be opened: " + *why));
        return nullptr;
    }
    // release() hands the connection over to the store, whose destructor closes it.
    return std::unique_ptr<ItemStore>(new ItemStore(db.release(), std::move(sealer)));
}

ItemStore::~ItemStore() { sqlite3_close(db_); }

Status ItemStore::add(const Value::Dictionary &attributes, const std::vector<std::string> &groups, Value *result) {
    if (groups.empty()) return kStatusMissingEntitlement;
    auto f = parse(attributes, true, true);
    // A reference cannot be chosen by the caller, since the uuid in it is made below.
    if (!f || !f->cls || f->ref) return kStatusParam;
    const std::string group = f->group.value_or(groups.front());
    if (!inGroups(group, groups)) return kStatusMissingEntitlement;
    const std::string accessible = f->accessible.value_or(kAccessibleWhenUnlocked);
    const int protectionClass = protectionClassOf(accessible);

    // Made before sealing, because the ciphertext is bound to it and the item's reference contains
    // it.
    const std::string uuid = Value::Uuid::random().string();
    crypto::SecretBytes itemKey(crypto::randomBytes(32));
    Bytes wrapped;
    // Wrapping comes before any write, so a key store that refuses leaves the table untouched.
    if (Status s = sealer_->wrap(protectionClass, itemKey, &wrapped); s != kStatusSuccess) return s;
    // An item without a value gets an empty one sealed, so later reads and class changes need no
    // special case for it.
    auto ciphertext = crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, itemKey,
                                                      f->value.value_or(Bytes{}), aadOf(uuid));
    // Wiped before the result is checked, so the failure path clears it too.
    if (f->value) crypto::wipe(*f->value);
    if (!ciphertext) return kStatusAllocate;
    Bytes extras;
    if (!f->extras.empty()) {
        auto e = plist::serialize(Value(f->extras), plist::Format::Binary);
        if (!e) return kStatusParam;
        extras = std::move(*e);
    }
    const double now = Value::Date::now().secondsSinceReference;
    // The NULL lets SQLite assign the id; the 16 placeholders take the remaining columns of
    // kColumns.
    Statement s(db_, std::string("INSERT INTO items (") + kColumns + ") VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s.ok()) return kStatusNotAvailable;
    s.bind(uuid);
    s.bind(*f->cls);
    s.bind(group);
    s.bind(f->label.value_or(""));
    s.bind(ByteView(f->appLabel.value_or(Bytes{})));
    s.bind(int64_t{f->appLabelIsString ? 1 : 0});
    s.bind(f->account.value_or(""));
    s.bind(f->service.value_or(""));
    s.bind(f->keyClass.value_or(""));
    s.bind(accessible);
    s.bind(ByteView(extras));
    s.bind(int64_t{protectionClass});
    s.bind(ByteView(wrapped));
    s.bind(ByteView(*ciphertext));
    s.bind(now);
    s.bind(now);
    // The UNIQUE rule detects duplicates, with no search beforehand. A second generic password
    // with the same group, label, account and service fails here even if its value or
    // accessibility differs.
    if (Status st = mapSQL(s.step()); st != kStatusSuccess) return st;
    if (result && (f->returnAttributes || f->returnRef || f->returnData)) {
        // Reads the new item back by its reference, so the result has the same shape as that of a
        // find. No limit is set, so it is a single result and not an array.
        Value::Dictionary q{{kClass, *f->cls}};
        std::string ref = std::string(kRefPrefix) + uuid;
        q[kPersistentRef] = Value(Bytes(ref.begin(), ref.end()));
        if (f->returnData) q[kReturnData] = true;
        if (f->returnAttributes) q[kReturnAttributes] = true;
        if (f->returnRef) q[kReturnPersistentRef] = true;
        return copyMatching(q, groups, result);
    }
    return kStatusSuccess;
}

Status ItemStore::copyMatching(const Value::Dictionary &query, const std::vector<std::string> &groups, Value *result) {
    if (groups.empty()) return kStatusMissingEntitlement;
    auto q = parse(query, true, false);
    if (!q || !q->cls) return kStatusParam;
    // Naming a group that is not the caller's is an error of its own; without a group, all of the
    // caller's groups are searched.
    if (q->group && !inGroups(*q->group, groups)) return kStatusMissingEntitlement;
    auto read = select(db_, *q, groups, q->all);
    if (!read) return kStatusNotAvailable;
    const std::vector<Row> &rows = *read;
    if (rows.empty()) return kStatusItemNotFound;
    // How many kinds of result were asked for decides the shape. returnData alone gives the Data
    // itself, returnData with returnPersistentRef gives a dictionary of two entries, and none at
    // all gives a null result, leaving the status to tell whether the item exists.
    const int wanted = (q->returnData ? 1 : 0) + (q->returnAttributes ? 1 : 0) + (q->returnRef ? 1 : 0);
    Value::Array out;
    for (const Row &r : rows) {
        Value data;
        if (q->returnData) {
            crypto::SecretBytes itemKey;
            // One item that is locked or does not open fails the whole call, also with the limit
            // all, and result is left unwritten. Queries that do not ask for the data never come
            // here, so they work without the key store.
            if (Status s = sealer_->unwrap(r.protectionClass, r.wrappedKey, &itemKey); s != kStatusSuccess) return s;
            auto plain = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, itemKey, r.ciphertext, aadOf(r.uuid));
            if (!plain) {
                logger().error("item %s does not open", r.uuid);
                return kStatusDecode;
            }
            data = Value(plain->copy());
        }
        // Attributes alone are already a dictionary, so they take the second branch.
        if (wanted == 1 && !q->returnAttributes) {
            out.push_back(q->returnData ? std::move(data) : Value(persistentRefOf(r)));
        } else if (wanted > 0) {
            Value entry = q->returnAttributes ? attributesOf(r) : Value::dictionary();
            if (q->returnData) entry.set(kValueData, std::move(data));
            if (q->returnRef) entry.set(kPersistentRef, Value(persistentRefOf(r)));
            out.push_back(std::move(entry));
        }
    }
    if (result) {
        // front() is there to take: rows is not empty, and each row adds one entry when something
        // was asked for.
        if (wanted == 0)
            *result = Value();
        else
            *result = q->all ? Value(std::move(out)) : std::move(out.front());
    }
    return kStatusSuccess;
}

Status ItemStore::update(const Value::Dictionary &query, const Value::Dictionary &attributes,
                         const std::vector<std::string> &groups) {
    if (groups.empty()) return kStatusMissingEntitlement;
    auto q = parse(query, false, false);
    auto a = parse(attributes, false, true);
    // The attributes may repeat the class but not change it, and they may not set a reference.
    if (!q || !q->cls || !a || (a->cls && *a->cls != *q->cls) || a->ref) return kStatusParam;
    // Both ends are checked, since giving a group in the attributes moves the items into it.
    if ((q->group && !inGroups(*q->group, groups)) || (a->group && !inGroups(*a->group, groups)))
        return kStatusMissingEntitlement;
    // An update applies to every match; parse() has refused a matchLimit in the query.
    auto read = select(db_, *q, groups, true);
    if (!read) return kStatusNotAvailable;
    const std::vector<Row> &rows = *read;
    if (rows.empty()) return kStatusItemNotFound;
    // IMMEDIATE takes the write lock now, so another writer makes the update fail before its first
    // change and not halfway through.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return kStatusNotAvailable;
    Status result = kStatusSuccess;
    for (const Row &r : rows) {
        // Starts as a copy, so attributes that were not given keep their stored values.
        Row n = r;
        if (a->group) n.group = *a->group;
        if (a->label) n.label = *a->label;
        if (a->account) n.account = *a->account;
        if (a->service) n.service = *a->service;
        if (a->keyClass) n.keyClass = *a->keyClass;
        if (a->appLabel) {
            n.appLabel = *a->appLabel;
            n.appLabelIsString = a->appLabelIsString;
        }
        // New extras are laid over the stored ones: {x: 1, y: 2} updated with {y: 3} becomes {x:
        // 1, y: 3}. Keys that are not mentioned stay.
        if (!a->extras.empty()) {
            Value::Dictionary merged;
            if (auto e = r.extras.empty() ? std::nullopt : plist::parse(r.extras); e && e->isDictionary())
                merged = *e->asDictionary();
            for (const auto &[k, v] : a->extras) merged[k] = v;
            auto bytes = plist::serialize(Value(merged), plist::Format::Binary);
            if (!bytes) {
                result = kStatusParam;
                break;
            }
            n.extras = std::move(*bytes);
        }
        // Compares names and not protection classes, so going from whenUnlocked to
        // whenUnlockedThisDeviceOnly seals the value again although both map to class A.
        const bool newClass = a->accessible && *a->accessible != r.accessible;
        if (a->accessible) {
            n.accessible = *a->accessible;
            n.protectionClass = protectionClassOf(n.accessible);
        }
        // Skipped when neither changes, so renaming a label or account needs no key and works
        // while the item's class is locked.
        if (a->value || newClass) {
            // A new key for a new value; a new class needs the old value.
            crypto::SecretBytes itemKey(crypto::randomBytes(32));
            Bytes plain;
            if (a->value) {
                plain = *a->value;
            } else {
                crypto::SecretBytes oldKey;
                // Uses the class the item has now: a whenUnlocked item cannot be moved to another
                // class while its key is unavailable.
                result = sealer_->unwrap(r.protectionClass, r.wrappedKey, &oldKey);
                if (result != kStatusSuccess) break;
                auto opened = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, oldKey, r.ciphertext, aadOf(r.uuid));
                if (!opened) {
                    result = kStatusDecode;
                    break;
                }
                plain = opened->copy();
            }
            result = sealer_->wrap(n.protectionClass, itemKey, &n.wrappedKey);
            // Sealing is skipped if wrapping failed, and result is tested before sealed, so the
            // sealer's own status is the one returned.
            auto sealed = result == kStatusSuccess
                              ? crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, itemKey, plain, aadOf(r.uuid))
                              : std::nullopt;
            // Ahead of the checks, so the plain value is cleared on the failure paths as well.
            crypto::wipe(plain);
            if (result != kStatusSuccess) break;
            if (!sealed) {
                result = kStatusAllocate;
                break;
            }
            n.ciphertext = std::move(*sealed);
        }
        // uuid, class and created are not in the list: they stay fixed for the item's life, which
        // keeps its references and its sealed value good.
        Statement s(db_,
                    "UPDATE items SET agroup = ?, label = ?, applabel = ?, applabelstring = ?, account = ?, service = ?, "
                    "keyclass = ?, accessible = ?, extras = ?, protclass = ?, wrappedkey = ?, ciphertext = ?, modified = ? "
                    "WHERE id = ?");
        if (!s.ok()) {
            result = kStatusNotAvailable;
            break;
        }
        s.bind(n.group);
        s.bind(n.label);
        s.bind(ByteView(n.appLabel));
        s.bind(int64_t{n.appLabelIsString ? 1 : 0});
        s.bind(n.account);
        s.bind(n.service);
        s.bind(n.keyClass);
        s.bind(n.accessible);
        s.bind(ByteView(n.extras));
        s.bind(int64_t{n.protectionClass});
        s.bind(ByteView(n.wrappedKey));
        s.bind(ByteView(n.ciphertext));
        s.bind(Value::Date::now().secondsSinceReference);
        s.bind(n.id);
        // Changing several items can make them collide. If a query matches accounts "a" and "b"
        // and the update sets the account "c", the second row breaks the UNIQUE rule and the first
        // one's change is undone as well.
        result = mapSQL(s.step());
        if (result != kStatusSuccess) break;
    }
    // Failures inside the loop use break and not return, so that each one reaches this wipe and
    // the end of the transaction.
    if (a->value) crypto::wipe(*a->value);
    return endTransaction(db_, result);
}

// Deletes every match without asking the sealer, so locked items can be removed too. The wrapped
// key lives in the row and goes with it.
Status ItemStore::remove(const Value::Dictionary &query, const std::vector<std::string> &groups) {
    if (groups.empty()) return kStatusMissingEntitlement;
    auto q = parse(query, false, false);
    if (!q || !q->cls) return kStatusParam;
    if (q->group && !inGroups(*q->group, groups)) return kStatusMissingEntitlement;
    auto read = select(db_, *q, groups, true);
    if (!read) return kStatusNotAvailable;
    const std::vector<Row> &rows = *read;
    if (rows.empty()) return kStatusItemNotFound;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return kStatusNotAvailable;
    Status result = kStatusSuccess;
    for (const Row &r : rows) {
        Statement s(db_, "DELETE FROM items WHERE id = ?");
        s.bind(r.id);
        // A row that has gone since the search still counts as success, because SQLite reports a
        // DELETE that matches nothing as done. A statement that could not be prepared is passed on
        // as an SQL error and becomes "not available".
        if ((result = mapSQL(s.ok() ? s.step() : SQLITE_ERROR)) != kStatusSuccess) break;
    }
    // One failed delete brings back the rows already deleted in this call.
    return endTransaction(db_, result);
}

}  // namespace platform::keychain
