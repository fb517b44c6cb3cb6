#pragma once
// Pair records: one property-list file per trusted host, named by its host
// identifier, and the list of hosts the user refused.

#include <functional>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::srppairing {
class PairingSession;
}

namespace sys {

struct data_ark;

inline constexpr const char *kPairRecordsDir = "/private/var/root/Library/Hostgate/pair_records";
inline constexpr const char *kUntrustedHostsPath = "/private/var/root/Library/Hostgate/untrusted_hosts.plist";
inline constexpr const char *kSalutelServiceChanged = "com.ovrin.mobile.hostgate.SalutelServiceChanged";
inline constexpr size_t kUntrustedHostsLimit = 100;

// The identifier's last path component ("a/b/" → "b"), or nothing for ".."
// and for identifiers that do not fit.
std::optional<std::string> pair_record_file_component(const std::string &hostID);
std::string pair_record_path(const std::string &component);

int store_pair_record(data_ark *store, const platform::Value &record);
std::optional<platform::Value> load_pair_record(const std::string &hostID);
int verify_pair_record(const platform::Value &record);
void destroy_pair_record(const std::string &hostID);
bool copy_pair_record_exists(const std::string &hostID);
bool enumerate_pair_records(const std::function<bool(const std::string &path)> &callback);
void destroy_all_pair_records(bool fullReset);

// The wireless pairing peers of the pairing library: the host's (every
// peer's with all) info "HostID" and its developer access are removed;
// a finished PIN exchange's peer gets the info merged in.
bool deleteSRPPairingRecord(const std::string *hostID, bool all);
bool updateSRPPairingRecord(const platform::srppairing::PairingSession *session, const platform::Value &info);

// The untrusted hosts file; callers hold the trust lock.
platform::Value load_untrusted_hosts();
bool untrusted_hosts_contains(const std::string &systemBUID);
void add_untrusted_host(const std::string &systemBUID);
void remove_untrusted_host(const std::string &systemBUID);

// Posts a system notification (the platform's notify, or a test's hook).
void hostgate_post_notification(const std::string &name);
void hostgate_set_notification_hook(std::function<void(const std::string &)> hook);

}  // namespace sys
