#include "system/hostgate/pair_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/srppairing/pairing_peers.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/safe_file.h"

namespace sys {

using platform::Value;

namespace {

std::mutex &hookLock() {
    static auto *m = new std::mutex;
    return *m;
}
std::function<void(const std::string &)> &hook() {
    static auto *h = new std::function<void(const std::string &)>;
    return *h;
}

std::string recordsDir() { return platform::paths::resolve(kPairRecordsDir); }

}  // namespace

void hostgate_set_notification_hook(std::function<void(const std::string &)> h) {
    std::lock_guard lock(hookLock());
    hook() = std::move(h);
}

void hostgate_post_notification(const std::string &name) {
    std::function<void(const std::string &)> h;
    {
        std::lock_guard lock(hookLock());
        h = hook();
    }
    if (h)
        h(name);
    else
        platform::notify::post(name);
}

std::optional<std::string> pair_record_file_component(const std::string &hostID) {
    std::string id = hostID;
    while (id.size() > 1 && id.back() == '/') id.pop_back();
    if (id != "/") {
        size_t slash = id.rfind('/');
        if (slash != std::string::npos) id = id.substr(slash + 1);
    }
    if (id == "..") {
        LOCKLOG("Invalid host ID.");
        return std::nullopt;
    }
    if (id.empty() || id == "/" || id == "." || id.size() > 1023) {
        LOCKLOG("Failed to create C string.");
        return std::nullopt;
    }
    return id;
}

std::string pair_record_path(const std::string &component) { return recordsDir() + "/" + component + ".plist"; }

int verify_pair_record(const Value &record) {
    const Value *host = record.get("HostID");
    if (!host || !host->isString()) {
        LOCKLOG("Pair record is missing the host ID.");
        return -1;
    }
    const std::string &text = *host->asString();
    auto uuid = Value::Uuid::fromString(text);
    if (!uuid) {
        LOCKLOG("Failed to create UUID from host ID.");
        return -1;
    }
    if (uuid->string() == text) return 0;
    LOCKLOG("The strings don't match. Is this really a UUID?");
    for (char c : text) {
        if (c != '-' && !(c >= '0' && c <= '9')) {
            LOCKLOG("This host ID is not valid.");
            return -1;
        }
    }
    return 0;
}

int store_pair_record(data_ark *store, const Value &record) {
    (void)store;
    std::string dir = recordsDir();
    if (!platform::paths::makeDirectories(dir, 0755)) {
        LOCKLOG("Failed to create %s : %d (%s)", dir, errno, std::strerror(errno));
        return -1;
    }
    std::string placeholder = dir + "/placeholder";
    int fd = ::open(placeholder.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) LOCKLOG("Failed to create %s: %d (%s)", placeholder, errno, std::strerror(errno));
    } else {
        ::close(fd);
    }
    const Value *host = record.get("HostID");
    if (!host || !host->isString()) {
        LOCKLOG("Invalid host ID.");
        return -1;
    }
    auto component = pair_record_file_component(*host->asString());
    if (!component) return -1;
    std::string path = pair_record_path(*component);
    if (store_dict(path, record) != 0) {
        LOCKLOG("Failed to store %s.", path);
        return -1;
    }
    double now = hostgate_now();
    if (!set_last_paired_date(*host->asString(), now)) {
        LOCKLOG("Failed to store pair record initial expiration.");
        ::unlink(path.c_str());
        return -1;
    }
    if (const Value *buid = record.get("SystemBUID"); buid && buid->isString())
        remove_untrusted_host(*buid->asString());
    hostgate_post_notification(kSalutelServiceChanged);
    return 0;
}

std::optional<Value> load_pair_record(const std::string &hostID) {
    auto component = pair_record_file_component(hostID);
    if (!component) return std::nullopt;
    std::string path = pair_record_path(*component);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        LOCKLOG("Failed to load %s.", path);
        return std::nullopt;
    }
    return _load_dict(path);
}

void destroy_pair_record(const std::string &hostID) {
    auto component = pair_record_file_component(hostID);
    if (!component) return;
    std::string path = pair_record_path(*component);
    if (::unlink(path.c_str()) != 0) {
        LOCKLOG("Failed to delete %s: %d (%s)", path, errno, std::strerror(errno));
        return;
    }
    LOCKLOG_VERBOSE("Deleted pair record (%s).", *component);
    hostgate_post_notification(kSalutelServiceChanged);
}

bool copy_pair_record_exists(const std::string &hostID) {
    auto component = pair_record_file_component(hostID);
    if (!component) return false;
    struct stat st {};
    return ::stat(pair_record_path(*component).c_str(), &st) == 0;
}

bool enumerate_pair_records(const std::function<bool(const std::string &path)> &callback) {
    std::string dir = recordsDir();
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        LOCKLOG("Failed to open %s: %d (%s)", dir, errno, std::strerror(errno));
        return true;
    }
    bool ok = true;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!callback(dir + "/" + name)) {
            ok = false;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

void destroy_all_pair_records(bool fullReset) {
    std::string dir = recordsDir();
    if (fullReset) {
        empty_directory_ignoring_path(dir, true, {});
        ::unlink(platform::paths::resolve(kUntrustedHostsPath).c_str());
    } else {
        empty_directory_ignoring_path(dir, false, dir + "/placeholder");
    }
    deleteSRPPairingRecord(nullptr, true);
    hostgate_post_notification(kSalutelServiceChanged);
}

bool deleteSRPPairingRecord(const std::string *hostID, bool all) {
    if (!hostID && !all) {
        LOCKLOG("Invalid input.");
        return false;
    }
    platform::Error error;
    auto peers = platform::srppairing::copyPeers(&error);
    if (!peers) {
        LOCKLOG("Failed to remove SRP pairing record: %s", error.description());
        return false;
    }
    bool ok = true;
    for (const platform::srppairing::Peer &peer : *peers) {
        if (!all) {
            auto it = peer.info.find("HostID");
            if (it == peer.info.end() || it->second.stringValue() != *hostID) continue;
        }
        platform::srppairing::Peer stripped{peer.identifier, {{"HostID", Value()}}, {{"com.ovrin.developer", Value()}}, {}};
        if (!platform::srppairing::savePeer(stripped, &error)) {
            LOCKLOG("Failed to remove SRP pairing record: %s", error.description());
            ok = false;
        }
    }
    return ok;
}

bool updateSRPPairingRecord(const platform::srppairing::PairingSession *session, const Value &info) {
    if (!session || !info.isDictionary()) {
        LOCKLOG("Invalid input.");
        return false;
    }
    auto id = session->peerIdentifier();
    if (!id) {
        LOCKLOG("Failed to copy peer info.");
        return false;
    }
    platform::Error error;
    if (!platform::srppairing::savePeer({*id, *info.asDictionary(), {}, {}}, &error)) {
        LOCKLOG("Failed to update SRP pairing record: %s", error.description());
        return false;
    }
    return true;
}

Value load_untrusted_hosts() {
    std::string path = platform::paths::resolve(kUntrustedHostsPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Value::dictionary();
    auto d = _load_dict(path);
    return d ? *d : Value::dictionary();
}

bool untrusted_hosts_contains(const std::string &systemBUID) { return load_untrusted_hosts().contains(systemBUID); }

namespace {

// Each change reads the list, changes it and writes it whole: connections
// pairing at once and the prompt's answer would otherwise write over each
// other's change.
std::mutex &untrustedLock() {
    static auto *m = new std::mutex;
    return *m;
}

void writeUntrusted(const Value &hosts) {
    std::string path = platform::paths::resolve(kUntrustedHostsPath);
    if (hosts.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) LOCKLOG("Failed to unlink %s: %s", path, std::strerror(errno));
        return;
    }
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    if (store_dict(path, hosts) != 0) LOCKLOG("Failed to write %s.", path);
}

}  // namespace

void add_untrusted_host(const std::string &systemBUID) {
    std::lock_guard lock(untrustedLock());
    Value hosts = load_untrusted_hosts();
    hosts.set(systemBUID, Value(static_cast<int64_t>(hostgate_now())));
    while (hosts.size() > kUntrustedHostsLimit) {
        const Value::Dictionary &d = *hosts.asDictionary();
        std::string victim;
        for (const auto &[k, v] : d)
            if (!v.isNumber()) {
                victim = k;
                break;
            }
        if (victim.empty()) {
            double oldest = 0;
            bool first = true;
            for (const auto &[k, v] : d)
                if (first || v.realValue() < oldest) {
                    oldest = v.realValue();
                    victim = k;
                    first = false;
                }
        }
        hosts.remove(victim);
    }
    writeUntrusted(hosts);
}

void remove_untrusted_host(const std::string &systemBUID) {
    std::lock_guard lock(untrustedLock());
    Value hosts = load_untrusted_hosts();
    if (!hosts.remove(systemBUID)) return;
    writeUntrusted(hosts);
}

}  // namespace sys
