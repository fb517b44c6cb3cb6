/*
 * Keeps the known Wi-Fi networks in an SQLite store and their passwords in the keychain, and plays
 * the part of the device with a power marker, a current network and scripted scan results. Joining
 * a network runs through Client::create and addKnownNetwork, which ties row and password together,
 * and then setCurrent, which points the device at the row. Clients cache no networks or
 * properties: each query reads the store again, so one client sees what another has changed. The
 * dispatch queue is the exception, being set per client and required before a scan can start.
 */
#include "platform/wifi/wifi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::wifi {

namespace kc = platform::keychain;

namespace {

// The current table holds just an SSID and is joined to known when read, so the network must have
// a known row to show up. Security is stored beside the record so that it can be told even when
// the record cannot be parsed. The primary keys are what make INSERT OR REPLACE replace a row
// instead of adding one.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS known (ssid TEXT PRIMARY KEY, security INTEGER NOT NULL, record BLOB);"
    "CREATE TABLE IF NOT EXISTS current (device TEXT PRIMARY KEY, ssid TEXT NOT NULL);";
constexpr const char *kPropertiesSchema = "CREATE TABLE IF NOT EXISTS properties (key TEXT PRIMARY KEY, value BLOB);";

Error storeError(const std::string &why) { return Error(kErrorDomain, kErrorStore, {{"reason", why}}); }

// A missing key and a value that is no boolean both count as false.
bool isTrue(const Value *v) { return v && v->asBool() && *v->asBool(); }

// Storing and reading a password share these attributes, so both reach the same item. The SSID is
// the account, which gives one password per network name.
Value::Dictionary passwordQuery(const std::string &ssid) {
    return {{kc::kClass, kc::kClassGenericPassword},
            {kc::kAccessGroup, kKeychainAccessGroup},
            {kc::kService, kKeychainService},
            {kc::kAccount, ssid}};
}

}  // namespace

struct Client::Impl {
    sqlite::Db db;
    int type = kClientTypeNormal;
    std::shared_ptr<dispatch::Queue> queue;

    // Expects a statement standing on a row whose columns are ssid, security and record, in that
    // order; both queries that use it select them so. Text and blob are copied or parsed here
    // because SQLite's pointers last only until the next step.
    std::optional<Network> read(sqlite3_stmt *s) const {
        // A row without an SSID names no network.
        const auto *ssid = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        if (!ssid) return std::nullopt;
        Network n;
        n.ssid = ssid;
        n.security = static_cast<Security>(sqlite3_column_int(s, 1));
        const void *blob = sqlite3_column_blob(s, 2);
        const int size = sqlite3_column_bytes(s, 2);
        std::optional<Value> record;
        if (blob && size > 0)
            record = plist::parse(std::span(static_cast<const uint8_t *>(blob), static_cast<size_t>(size)));
        if (record && record->isDictionary()) {
            n.record = std::move(*record);
        } else {
            // A null, empty or unparsable blob, or one with another root than a dictionary, still
            // gives a usable SSID and security; only the flag tells that the record is missing.
            n.recordReadable = false;
        }
        return n;
    }
};

Network Network::fromRecord(Value record) {
    Network n;
    // Anything but a dictionary is treated as an empty one, which gives an open network with an
    // empty SSID that addKnownNetwork will refuse.
    if (!record.isDictionary()) record = Value::dictionary();
    if (const Value *ssid = record.get(kSSIDKey); ssid && ssid->isString()) n.ssid = *ssid->asString();
    // WEP must be true, while either WPA key counts by presence. WEP is tested first, so it wins
    // in a record that has both.
    if (isTrue(record.get(kWEPKey)))
        n.security = Security::WEP;
    else if (record.get(kWPAIEKey) || record.get(kRSNIEKey))
        n.security = Security::WPA;
    // Moved last, as the lookups above point into the record.
    n.record = std::move(record);
    return n;
}

bool Network::needsUsernameOrIdentity() const {
    return isTrue(record.get(kEnterpriseUsernameKey)) || isTrue(record.get(kEnterpriseIdentityKey));
}

bool Network::isAdHoc() const {
    const Value *mode = record.get(kAPModeKey);
    return mode && mode->intValue(0) == kAPModeAdHoc;
}
bool Network::isEAP() const { return record.get(kEnterpriseProfileKey) != nullptr; }
bool Network::isFromProfile() const {
    const Value *v = record.get(kProfileKey);
    return v && v->isString() && !v->stringValue().empty();
}
bool Network::isFromCarrierBundle() const { return isTrue(record.get(kCarrierBundleKey)); }
bool Network::isDirected() const { return isTrue(record.get(kDirectedKey)); }
// False removes the key instead of storing false; isDirected reads both alike.
void Network::setDirected(bool directed) { setProperty(kDirectedKey, directed ? Value(true) : Value()); }
// A record without a state counts as state 1.
int64_t Network::state() const {
    const Value *v = record.get(kStateKey);
    return v ? v->intValue(1) : 1;
}
void Network::setState(int64_t state) { setProperty(kStateKey, Value(state)); }
Value Network::property(const std::string &key) const {
    const Value *v = record.get(key);
    return v ? *v : Value();
}
// A null value removes the key. Only the record in memory changes: the ssid and security members
// keep what fromRecord derived, and the store learns of the change through updateNetwork.
void Network::setProperty(const std::string &key, Value value) {
    if (!record.isDictionary()) record = Value::dictionary();
    if (value.isNull())
        record.remove(key);
    else
        record.set(key, std::move(value));
}
std::optional<Value::Date> Network::lastUsed() const {
    const Value *v = record.get(kLastUsedKey);
    if (!v || !v->isDate()) return std::nullopt;
    return *v->asDate();
}

// Puts the latest use first and networks without a date last, those by SSID: dates 10, 20 and none
// come out as 20, 10, none. Equal dates keep the order they came in, thanks to the stable sort.
void sortByLastUse(std::vector<Network> &networks) {
    std::stable_sort(networks.begin(), networks.end(), [](const Network &a, const Network &b) {
        const auto ua = a.lastUsed(), ub = b.lastUsed();
        if (ua && ub) return *ua > *ub;
        if (ua || ub) return ua.has_value();
        return a.ssid < b.ssid;
    });
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// Opens a connection per client and makes the tables when they are absent. sqlite::open returns a
// reason on failure, so a true result here is the error path, which gives null.
std::shared_ptr<Client> Client::create(int type, Error *error) {
    auto impl = std::make_unique<Impl>();
    impl->type = type;
    if (auto why = sqlite::open(impl->db, paths::resolve(kStoreFile), {.schema = {kSchema, kPropertiesSchema}})) {
        setError(error, storeError(*why));
        return nullptr;
    }
    return std::make_shared<Client>(std::move(impl));
}

std::vector<std::string> Client::devices() const { return {kDeviceName}; }

namespace {
// Switched off: a marker beside the store, so every client sees it.
std::string powerOffMarker(const std::string &device) {
    // Keeps the store's folder with its slash and swaps the file name: a store at "/a/b/x.db" and
    // the device "en0" give "/a/b/en0.power-off".
    return paths::resolve(std::string(kStoreFile).substr(0, std::string(kStoreFile).rfind('/') + 1) + device + ".power-off");
}
}  // namespace

bool Client::devicePower(const std::string &device) const {
    if (device != kDeviceName) return false;
    // No marker means on, so a device that was never switched counts as powered.
    return ::access(powerOffMarker(device).c_str(), F_OK) != 0;
}

bool Client::setDevicePower(const std::string &device, bool on, Error *error) {
    if (device != kDeviceName) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "no Wi-Fi device " + device}}));
        return false;
    }
    const std::string marker = powerOffMarker(device);
    if (on) {
        // ENOENT means the power was already on, so switching on twice succeeds.
        if (::unlink(marker.c_str()) == 0 || errno == ENOENT) return true;
    } else if (int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) {
        ::close(fd);
        return true;
    }
    setError(error, storeError("cannot record the power of " + device));
    return false;
}

std::optional<Network> Client::currentNetwork(const std::string &device) const {
    sqlite::Statement s(impl_->db.db,
                        "SELECT known.ssid, known.security, known.record FROM current JOIN known "
                        "ON known.ssid = current.ssid WHERE current.device = ?");
    if (!s) return std::nullopt;
    sqlite::bindText(s.stmt, 1, device);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return impl_->read(s.stmt);
}

std::vector<Network> Client::knownNetworks() const {
    std::vector<Network> out;
    sqlite::Statement s(impl_->db.db, "SELECT ssid, security, record FROM known ORDER BY ssid");
    if (!s) return out;
    // Rows without an SSID are skipped and the walk goes on with the next.
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        if (auto n = impl_->read(s.stmt)) out.push_back(std::move(*n));
    return out;
}

bool Client::addKnownNetwork(const Network &network, const std::optional<std::string> &password, Error *error) {
    if (network.ssid.empty()) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "a network without an SSID"}}));
        return false;
    }
    // The row and its password change together: the row is undone when the
    // password cannot be kept, and a row the store refuses leaves the
    // password as it was.
    sqlite::Savepoint together(impl_->db.db, "known_network");
    if (!together.isOpen()) {
        setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
        return false;
    }
    std::optional<Bytes> record;
    // An unreadable record is bound as NULL, so the network reads back as unreadable and not as
    // one with an empty record.
    if (network.recordReadable) record = plist::serialize(network.record, plist::Format::Binary);
    {
        // The enclosing block ends the statement before the keychain is called and the savepoint
        // released.
        sqlite::Statement s(impl_->db.db, "INSERT OR REPLACE INTO known (ssid, security, record) VALUES (?, ?, ?)");
        if (!s) {
            setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
            return false;
        }
        sqlite::bindText(s.stmt, 1, network.ssid);
        sqlite3_bind_int(s.stmt, 2, static_cast<int>(network.security));
        if (record)
            sqlite3_bind_blob(s.stmt, 3, record->data(), static_cast<int>(record->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s.stmt, 3);
        if (sqlite3_step(s.stmt) != SQLITE_DONE) {
            setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
            return false;
        }
    }
    // Without a password the keychain is left alone, so an earlier password stays; updateNetwork
    // relies on this.
    if (password) {
        Value::Dictionary item = passwordQuery(network.ssid);
        const Bytes secret(password->begin(), password->end());
        // Update is tried first and add only when there is no item, since a repeated join must
        // replace the password. The query is extended just for the add, so an update leaves the
        // accessibility of an existing item as it is.
        kc::Status status = kc::update(item, {{kc::kValueData, secret}});
        if (status == kc::kStatusItemNotFound) {
            item[kc::kAccessible] = kc::kAccessibleAfterFirstUnlockThisDeviceOnly;
            item[kc::kValueData] = secret;
            status = kc::add(item);
        }
        if (status != kc::kStatusSuccess) {
            setError(error, Error(kErrorDomain, kErrorKeychain, {{"status", int64_t{status}}}));
            return false;
        }
    }
    if (!together.release()) {
        setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
        return false;
    }
    return true;
}

// Looks up by SSID alone, so the network need not come from the store. No item, a refusal by the
// keychain and a result that is no data all give an empty answer.
std::optional<std::string> Client::copyPassword(const Network &network) const {
    Value::Dictionary query = passwordQuery(network.ssid);
    query[kc::kReturnData] = true;
    Value result;
    if (kc::copyMatching(query, &result) != kc::kStatusSuccess) return std::nullopt;
    const Bytes *data = result.asData();
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

// Checks for the row first, because addKnownNetwork would insert a missing one. It passes no
// password, so the stored one is kept.
bool Client::updateNetwork(const Network &network, Error *error) {
    sqlite::Statement known(impl_->db.db, "SELECT 1 FROM known WHERE ssid = ?");
    if (!known) {
        setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
        return false;
    }
    sqlite::bindText(known.stmt, 1, network.ssid);
    if (sqlite3_step(known.stmt) != SQLITE_ROW) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "no known network " + network.ssid}}));
        return false;
    }
    return addKnownNetwork(network, std::nullopt, error);
}

// Null stands for an unset property and also for one that cannot be read, so callers cannot tell
// the two apart.
Value Client::copyProperty(const std::string &key) const {
    sqlite::Statement s(impl_->db.db, "SELECT value FROM properties WHERE key = ?");
    if (!s) return Value();
    sqlite::bindText(s.stmt, 1, key);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return Value();
    const void *blob = sqlite3_column_blob(s.stmt, 0);
    const int size = sqlite3_column_bytes(s.stmt, 0);
    if (!blob || size <= 0) return Value();
    auto array = plist::parse(std::span(static_cast<const uint8_t *>(blob), static_cast<size_t>(size)));
    // Kept as a one-element array, so that any value is a property list.
    if (!array || !array->isArray() || array->asArray()->size() != 1) return Value();
    return array->asArray()->front();
}

// A null value deletes the property, and deleting one that is not there succeeds as well.
bool Client::setProperty(const std::string &key, const Value &value, Error *error) {
    if (value.isNull()) {
        sqlite::Statement s(impl_->db.db, "DELETE FROM properties WHERE key = ?");
        if (s) sqlite::bindText(s.stmt, 1, key);
        if (!s || sqlite3_step(s.stmt) != SQLITE_DONE) {
            setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
            return false;
        }
        return true;
    }
    // The wrapping that copyProperty takes off again: the number 4 is stored as the array [4].
    auto bytes = plist::serialize(Value(Value::Array{value}), plist::Format::Binary);
    if (!bytes) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "a value no property list holds"}}));
        return false;
    }
    sqlite::Statement s(impl_->db.db, "INSERT OR REPLACE INTO properties (key, value) VALUES (?, ?)");
    if (s) {
        sqlite::bindText(s.stmt, 1, key);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        sqlite3_bind_blob(s.stmt, 2, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    }
    if (!s || sqlite3_step(s.stmt) != SQLITE_DONE) {
        setError(error, storeError(sqlite3_errmsg(impl_->db.db)));
        return false;
    }
    return true;
}

int64_t Client::associationMode() const { return copyProperty(kAssociationModeProperty).intValue(0); }

bool Client::setAssociationMode(int64_t mode, Error *error) {
    return setProperty(kAssociationModeProperty, Value(mode), error);
}

// A set stays when the record of some known network names it. With the sets "home" and "gone" and
// one network in "home", one is kept and 2 - 1 = 1 is returned. Entries that are not strings are
// dropped and counted too.
size_t Client::removeOrphanedNetworkSets() {
    const Value sets = copyProperty(kNetworkSetsProperty);
    if (!sets.isArray()) return 0;
    std::set<std::string> named;
    for (const Network &n : knownNetworks())
        if (const Value *set = n.record.get(kNetworkSetKey); set && set->isString()) named.insert(set->stringValue());
    Value::Array kept;
    for (const Value &set : *sets.asArray())
        if (set.isString() && named.count(set.stringValue())) kept.push_back(set);
    const size_t removed = sets.asArray()->size() - kept.size();
    // Sets the store kept are not gone.
    if (removed && !setProperty(kNetworkSetsProperty, Value(std::move(kept)))) return 0;
    return removed;
}

namespace {

// The control side's own change of the current network.
bool setCurrent(const std::optional<std::string> &ssid, Error *error) {
    // Opens its own connection, because joining and leaving are free functions without a client at
    // hand.
    sqlite::Db db;
    if (auto why = sqlite::open(db, paths::resolve(kStoreFile), {.schema = {kSchema, kPropertiesSchema}})) {
        setError(error, storeError(*why));
        return false;
    }
    // Both statements take the device as their first parameter; the second exists only in the
    // insert, hence the condition on binding it. The device is the primary key, so a new network
    // displaces the former one.
    sqlite::Statement s(db.db, ssid ? "INSERT OR REPLACE INTO current (device, ssid) VALUES (?, ?)"
                                    : "DELETE FROM current WHERE device = ?");
    if (!s) {
        setError(error, storeError(sqlite3_errmsg(db.db)));
        return false;
    }
    sqlite::bindText(s.stmt, 1, kDeviceName);
    if (ssid) sqlite::bindText(s.stmt, 2, *ssid);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) {
        setError(error, storeError(sqlite3_errmsg(db.db)));
        return false;
    }
    return true;
}

}  // namespace

// The network is added first because the current network is read through its known row. If adding
// fails, the current network stays as it was.
bool joinNetwork(const Network &network, const std::optional<std::string> &password, Error *error) {
    auto client = Client::create(kClientTypeNormal, error);
    if (!client || !client->addKnownNetwork(network, password, error)) return false;
    return setCurrent(network.ssid, error);
}

bool leaveNetwork(Error *error) { return setCurrent(std::nullopt, error); }

// Returns the full length whatever was copied, so a null buffer can ask for the size: 3 bytes with
// a capacity of 2 copy 2 and return 3.
size_t copyCountryCode(const Network &network, uint8_t *buffer, size_t capacity) {
    const Value *element = network.record.get(kCountryCodeKey);
    const Bytes *bytes = element ? element->asData() : nullptr;
    if (!bytes) return 0;
    if (buffer) std::copy_n(bytes->begin(), std::min(capacity, bytes->size()), buffer);
    return bytes->size();
}

void Client::scheduleWithQueue(std::shared_ptr<dispatch::Queue> queue) { impl_->queue = std::move(queue); }
// Stops later scans only. One already queued still runs, as its block owns the callback.
void Client::unschedule() { impl_->queue.reset(); }
bool Client::isScheduled() const { return impl_->queue != nullptr; }

int Client::scanAsync(const std::string &device, const Value &, ScanCallback callback) {
    // These two checks answer at once and the callback is never called. Every later error arrives
    // through the callback while scanAsync itself returns 0.
    if (!impl_->queue) return int(kErrorNotScheduled);
    if (device != kDeviceName) return int(kErrorNoDevice);
    // The block captures the callback but not the client, so the client may be gone when it runs.
    // The results file is read at that time, not when the scan is requested.
    impl_->queue->async([callback = std::move(callback)] {
        std::vector<Network> networks;
        int error = 0;
        std::error_code ec;
        const std::string path = paths::resolve(kScanResultsFile);
        // Without a results file the scan succeeds with no networks.
        if (std::filesystem::exists(path, ec)) {
            auto results = plist::readFile(path);
            if (!results || !results->isDictionary()) {
                error = int(kErrorStore);
            } else {
                if (const Value *e = results->get("error")) error = int(e->intValue());
                if (const Value *list = results->get("networks"); list && list->asArray())
                    for (const Value &record : *list->asArray())
                        if (record.isDictionary()) networks.push_back(Network::fromRecord(record));
            }
        }
        // The file can hold networks and an error together; a failed scan must deliver none.
        if (error) networks.clear();
        callback(networks, error);
    });
    return 0;
}

// Replaces the results of an earlier call, and later scans by any client read the new file. A
// scanError of 0 means success; any other value makes scans fail with it, whatever records are
// given.
bool setSimulatedScanResults(const std::vector<Value> &records, int scanError, Error *error) {
    const std::string path = paths::resolve(kScanResultsFile);
    std::error_code ec;
    // The result is not checked here, since a missing folder makes the write below fail and report
    // it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    Value::Array list(records.begin(), records.end());
    Value results(Value::Dictionary{{"networks", Value(std::move(list))}, {"error", Value(int64_t(scanError))}});
    return plist::writeFileAtomically(path, results, plist::Format::Xml, error);
}

}  // namespace platform::wifi
