#include "platform/wifi/wifi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::wifi {

namespace kc = platform::keychain;

namespace {

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS known (ssid TEXT PRIMARY KEY, security INTEGER NOT NULL, record BLOB);"
    "CREATE TABLE IF NOT EXISTS current (device TEXT PRIMARY KEY, ssid TEXT NOT NULL);";

Error storeError(const std::string &why) { return Error(kErrorDomain, kErrorStore, {{"reason", why}}); }

bool isTrue(const Value *v) { return v && v->asBool() && *v->asBool(); }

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

    std::optional<Network> read(sqlite3_stmt *s) const {
        Network n;
        n.ssid = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        n.security = static_cast<Security>(sqlite3_column_int(s, 1));
        const void *blob = sqlite3_column_blob(s, 2);
        const int size = sqlite3_column_bytes(s, 2);
        std::optional<Value> record;
        if (blob && size > 0)
            record = plist::parse(std::span(static_cast<const uint8_t *>(blob), static_cast<size_t>(size)));
        if (record && record->isDictionary()) {
            n.record = std::move(*record);
        } else {
            n.recordReadable = false;
        }
        return n;
    }
};

Network Network::fromRecord(Value record) {
    Network n;
    if (!record.isDictionary()) record = Value::dictionary();
    if (const Value *ssid = record.get(kSSIDKey); ssid && ssid->isString()) n.ssid = *ssid->asString();
    if (isTrue(record.get(kWEPKey)))
        n.security = Security::WEP;
    else if (record.get(kWPAIEKey) || record.get(kRSNIEKey))
        n.security = Security::WPA;
    n.record = std::move(record);
    return n;
}

bool Network::needsUsernameOrIdentity() const {
    return isTrue(record.get(kEnterpriseUsernameKey)) || isTrue(record.get(kEnterpriseIdentityKey));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::shared_ptr<Client> Client::create(int type, Error *error) {
    auto impl = std::make_unique<Impl>();
    impl->type = type;
    if (auto why = sqlite::open(impl->db, paths::resolve(kStoreFile), {.schema = {kSchema}})) {
        setError(error, storeError(*why));
        return nullptr;
    }
    return std::make_shared<Client>(std::move(impl));
}

std::vector<std::string> Client::devices() const { return {kDeviceName}; }

namespace {
// Switched off: a marker beside the store, so every client sees it.
std::string powerOffMarker(const std::string &device) {
    return paths::resolve(std::string(kStoreFile).substr(0, std::string(kStoreFile).rfind('/') + 1) + device + ".power-off");
}
}  // namespace

bool Client::devicePower(const std::string &device) const {
    if (device != kDeviceName) return false;
    return ::access(powerOffMarker(device).c_str(), F_OK) != 0;
}

bool Client::setDevicePower(const std::string &device, bool on, Error *error) {
    if (device != kDeviceName) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "no Wi-Fi device " + device}}));
        return false;
    }
    const std::string marker = powerOffMarker(device);
    if (on) {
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
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        if (auto n = impl_->read(s.stmt)) out.push_back(std::move(*n));
    return out;
}

bool Client::addKnownNetwork(const Network &network, const std::optional<std::string> &password, Error *error) {
    if (network.ssid.empty()) {
        setError(error, Error(kErrorDomain, kErrorInvalid, {{"reason", "a network without an SSID"}}));
        return false;
    }
    if (password) {
        Value::Dictionary item = passwordQuery(network.ssid);
        const Bytes secret(password->begin(), password->end());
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
    std::optional<Bytes> record;
    if (network.recordReadable) record = plist::serialize(network.record, plist::Format::Binary);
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
    return true;
}

std::optional<std::string> Client::copyPassword(const Network &network) const {
    Value::Dictionary query = passwordQuery(network.ssid);
    query[kc::kReturnData] = true;
    Value result;
    if (kc::copyMatching(query, &result) != kc::kStatusSuccess) return std::nullopt;
    const Bytes *data = result.asData();
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

namespace {

// The control side's own change of the current network.
bool setCurrent(const std::optional<std::string> &ssid, Error *error) {
    sqlite::Db db;
    if (auto why = sqlite::open(db, paths::resolve(kStoreFile), {.schema = {kSchema}})) {
        setError(error, storeError(*why));
        return false;
    }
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

bool joinNetwork(const Network &network, const std::optional<std::string> &password, Error *error) {
    auto client = Client::create(kClientTypeNormal, error);
    if (!client || !client->addKnownNetwork(network, password, error)) return false;
    return setCurrent(network.ssid, error);
}

bool leaveNetwork(Error *error) { return setCurrent(std::nullopt, error); }

}  // namespace platform::wifi
