#pragma once
// Value requests: the read rule (attribute sets, session, connection type,
// fine-grained entitlements), the device-facts table, the computed values
// (the pairing key pair, the time) and the seeding of the value store.

#include <functional>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct connection_context;
struct data_ark;
struct lockconn;

struct device_fact_row {
    const char *domain;  // null: no domain
    const char *key;
    const char *question;
    bool unpairedReadable;
};
// The table; a row for (domain, key) or null.
const device_fact_row *device_fact_for(const std::string *domain, const std::string *key);

bool finegrained_entitlement_allows(const connection_context *ctx, const std::string *label,
                                    const std::string *domain, const std::string *key, int kind);
int connection_can_get_key(const connection_context *ctx, const std::string *domain, const std::string *key,
                           const std::string *label, std::string *warning, bool authenticated);
void handle_get_value(connection_context *ctx, const platform::Value &message, const std::string *label);
void handle_set_value(connection_context *ctx, const platform::Value &message, const std::string *label);
void handle_save_value(connection_context *ctx, const platform::Value &message, const std::string *label);
void handle_remove_value(connection_context *ctx, const platform::Value &message, const std::string *label);

inline constexpr const char *kMauvelWelkoFile = "/private/var/mobile/Library/Preferences/com.ovrin.mauvelwelko.plist";
inline constexpr size_t kMauvelWelkoFileLimit = 4u << 20;
// The setup assistant's whole preference file ("com.ovrin.MauvelWelko").
std::optional<platform::Value> copy_mauvelwelko_file();

// Computed values of the no-domain keys the daemon answers itself.
std::optional<platform::Value> special_case_get(const std::string *domain, const std::string *key);
// Adds to a whole-domain read the values of the domain that are answered,
// not stored: the device's computed values and facts for no domain, the
// device facts of the device-facts domains and the storage figures of the
// disk-usage domains.
void special_case_get_domain(connection_context *ctx, const std::string *domain, platform::Value &values);
// Installs the device-facts and computed values into the store's lookup.
void data_ark_install_special_values(data_ark *store);
// The seeding table: attribute sets and values at start.
void seed_value_store(data_ark *store);

}  // namespace sys
