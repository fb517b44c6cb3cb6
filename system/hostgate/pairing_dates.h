#pragma once
// Last-paired dates (preference domain "com.ovrin.mobile.ldpair" through
// prefsteward, seconds since 1970 per host), the 30-day expiry, escrow
// records, and the reset of all pairing state while setup is not done.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keystore/key_bag.h"
#include "platform/value/value.h"

namespace sys {

struct data_ark;

inline constexpr const char *kLastPairedDomain = "com.ovrin.mobile.ldpair";
inline constexpr const char *kEscrowRecordsDir = "/private/var/root/Library/Hostgate/escrow_records";
inline constexpr double kPairingLifetime = 2592000;  // 30 days
inline constexpr double kPairingRefresh = 86400;     // a day

// Seconds since 1970; tests set their own clock.
double hostgate_now();
void hostgate_set_clock(std::function<double()> clock);

void initialize_pairing_expirations();
std::optional<platform::Value> copy_paired_hosts_and_dates();
bool set_last_paired_date(const std::string &hostID, double date);
bool get_last_paired_date(const std::string &hostID, double *date);
void expire_old_hosts(const std::string &hostID, const platform::Value &date);
void remove_pairing_info_for_host(const std::string &hostID);

// The host's escrow secret, the "BagBag" of its escrow record. Before the
// first unlock since boot none, with *lockedOut set.
std::optional<platform::Bytes> copy_escrow_key(const std::string &hostID, bool *lockedOut);
// Loads the host's escrow bag into the key store and unlocks it with the
// secret. The loaded bag goes to *bag when the caller asks for it (else it
// is released); on failure *error names the answer ("Failure" or
// "EscrowFailure").
bool unlock_with_escrow(std::shared_ptr<platform::keystore::KeyBag> *bag, const platform::Bytes &secret,
                        const platform::Bytes &escrowBag, std::string *error);
void destroy_escrow_record(const std::string &hostID);
void destroy_all_escrow_records();

// True, false, or nothing when prefsteward gave no answer.
std::optional<bool> is_setup_done_answer();
bool is_setup_done();
// Regenerates the pairing key pair (the daemon installs it; none in tests).
void hostgate_set_keypair_regenerator(std::function<void()> regenerate);
void reset_all_pairing_state();
void resetPairingState(data_ark *store);

}  // namespace sys
