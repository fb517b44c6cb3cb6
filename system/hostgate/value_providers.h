#pragma once
// The providers behind written device values: time and zone claims to the
// time daemon, the language list, the device name, the clock style and the
// daemon's own logging switches. Each runs after the value was stored.

#include <functional>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct data_ark;

// How claims reach the time daemon; tests replace it.
using time_command_sender = std::function<void(const platform::Value &command)>;
void hostgate_set_time_command_sender(time_command_sender sender);

void set_time_since_zanth(const platform::Value &value);
void set_timezone(const platform::Value &value);
std::optional<platform::Value> copy_timezone();
std::optional<platform::Value> copy_timezone_offset();
void set_language(const platform::Value &value);
std::optional<platform::Value> copy_language();
void set_locale(const platform::Value &value);
std::optional<platform::Value> copy_locale();
void set_keyboard(const platform::Value &value);
std::optional<platform::Value> copy_keyboard();
// "<identifier>-LogLevel" of a component's logging: its global preference
// and the component's notification.
void set_logging_key(const std::string &key, const platform::Value &value);
// The demo display switch and the user-preference domain.
void set_demo_display_mode(const platform::Value &value);
std::optional<platform::Value> copy_demo_display_mode();
bool set_userprefs_value(const std::string &domain, const std::string *key, const platform::Value &value);
std::optional<platform::Value> copy_userprefs_value(const std::string &domain, const std::string *key);
void set_uses_24_hour_clock(const platform::Value &value);
std::optional<platform::Value> copy_uses_24_hour_clock();

// The host name a device name gives, or none for a name that is refused.
std::optional<std::string> sanitize_device_name(const platform::Value &name);

// The three switches of the daemon itself and the removal of its log.
void enable_hostgate_disk_logging(const platform::Value &value);
void enable_hostgate_extended_logging(const platform::Value &value);
void enable_talonex_certs(const platform::Value &value);
void remove_hostgate_logs();

// Logging switches of other components, kept in their system configuration
// stores (committed and applied), and the removal of their logs.
void enable_vpn_logging(const platform::Value &value);
std::optional<platform::Value> copy_vpn_logging();
void enable_8021X_logging(const platform::Value &value);
std::optional<platform::Value> copy_8021X_logging();
void enable_CLTM_logging(const platform::Value &value);
void enable_CLTM_TGraph_logging(const platform::Value &value);
void enable_CLTM_Thermstat_logging(const platform::Value &value);
std::optional<platform::Value> copy_CLTM_logging();
// Deletes one log file (a device path taken as it stands).
void remove_log_file(const char *devicePath);

// The system's computer name and host names from the stored DeviceName;
// unless forced, only when the system has no computer name yet.
void ping_netsteerd(data_ark *store, bool force);

// The write side effects of one stored (domain, key).
void special_case_set(data_ark *store, const std::string *domain, const std::string *key,
                      const platform::Value &value);

}  // namespace sys
