#include "system/hostgate/pairing_dates.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/crypto/digest.h"
#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/prefsteward_client.h"
#include "system/hostgate/safe_file.h"

namespace sys {

using platform::Value;

namespace {

std::mutex &clockLock() {
    static auto *m = new std::mutex;
    return *m;
}
std::function<double()> &clockFn() {
    static auto *f = new std::function<double()>;
    return *f;
}
std::function<void()> &regenerator() {
    static auto *f = new std::function<void()>;
    return *f;
}

const std::string kDomain = kLastPairedDomain;

}  // namespace

double hostgate_now() {
    std::function<double()> f;
    {
        std::lock_guard lock(clockLock());
        f = clockFn();
    }
    return f ? f() : Value::Date::now().unixTime();
}

void hostgate_set_clock(std::function<double()> clock) {
    std::lock_guard lock(clockLock());
    clockFn() = std::move(clock);
}

void expire_old_hosts(const std::string &hostID, const Value &date) {
    if (!date.isNumber()) {
        LOCKLOG("Invalid input.");
        remove_pairing_info_for_host(hostID);
        return;
    }
    if (hostgate_now() > date.realValue() + kPairingLifetime) remove_pairing_info_for_host(hostID);
}

std::optional<Value> copy_paired_hosts_and_dates() {
    bool answered = false;
    auto dates = prefsteward_copy_preference_domain(kDomain, &answered);
    if (!answered) {
        LOCKLOG("Invalid paired hosts records.");
        return std::nullopt;
    }
    if (!dates) return Value::dictionary();
    for (const auto &[host, date] : *dates->asDictionary()) expire_old_hosts(host, date);
    auto again = prefsteward_copy_preference_domain(kDomain);
    if (!again) return Value::dictionary();
    return again;
}

bool set_last_paired_date(const std::string &hostID, double date) {
    if (hostID.empty()) {
        LOCKLOG("Invalid input");
        return false;
    }
    if (prefsteward_set_preference(&hostID, Value(date), &kDomain) != 0) {
        LOCKLOG("Failed to set pairing date.");
        return false;
    }
    return true;
}

bool get_last_paired_date(const std::string &hostID, double *date) {
    if (hostID.empty() || !date) {
        LOCKLOG("Invalid input");
        return false;
    }
    auto dates = copy_paired_hosts_and_dates();
    const Value *v = dates ? dates->get(hostID) : nullptr;
    if (!v) {
        LOCKLOG("No last paired date for this host.");
        return false;
    }
    if (!v->isNumber()) {
        LOCKLOG("Failed to retrieve number.");
        return false;
    }
    *date = v->realValue();
    return true;
}

void remove_pairing_info_for_host(const std::string &hostID) {
    destroy_pair_record(hostID);
    destroy_escrow_record(hostID);
    deleteSRPPairingRecord(&hostID, false);
    if (prefsteward_remove_preference(hostID, kDomain) != 0)
        LOCKLOG("Fialed to remove pairing pairing info for %s.", hostID);
}

void initialize_pairing_expirations() {
    auto dates = copy_paired_hosts_and_dates();
    if (!dates) return;
    if (!dates->empty()) return;
    double now = hostgate_now();
    enumerate_pair_records([now](const std::string &path) {
        if (path.size() < 6 || path.compare(path.size() - 6, 6, ".plist") != 0) return true;
        auto record = _load_dict(path);
        if (!record) {
            LOCKLOG("Failed to load %s.", path);
            return true;
        }
        const Value *host = record->get("HostID");
        if (!host || !host->isString()) {
            LOCKLOG("Pair record doesn't contain host id.");
            return true;
        }
        if (!set_last_paired_date(*host->asString(), now))
            LOCKLOG("Failed to set last paired date for %s.", *host->asString());
        return true;
    });
}

std::optional<platform::Bytes> copy_escrow_key(const std::string &hostID, bool *lockedOut) {
    *lockedOut = false;
    if (!platform::keystore::deviceHasBeenUnlockedSinceBoot()) {
        *lockedOut = true;
        return std::nullopt;
    }
    auto component = pair_record_file_component(hostID);
    if (!component) {
        LOCKLOG("CFStringGetCString failure for %s", hostID);
        return std::nullopt;
    }
    auto record = _load_dict(platform::paths::resolve(kEscrowRecordsDir) + "/" + *component + ".plist");
    const Value *secret = record ? record->get("BagBag") : nullptr;
    if (!secret || !secret->isData()) return std::nullopt;
    return *secret->asData();
}

bool unlock_with_escrow(std::shared_ptr<platform::keystore::KeyBag> *bag, const platform::Bytes &secret,
                        const platform::Bytes &escrowBag, std::string *error) {
    LOCKLOG("Starting service with bag=%s, %ld", platform::crypto::hexDigest(platform::crypto::DigestAlgorithm::kSHA1, escrowBag),
            static_cast<long>(escrowBag.size()));
    uint32_t code = 0;
    auto loaded = platform::keystore::KeyBag::createWithData(escrowBag, &code);
    if (!loaded) {
        LOCKLOG("Can't instantiate escrow bag: %d", static_cast<int>(code));
        *error = "Failure";
        return false;
    }
    if (uint32_t r = loaded->unlockWithSecret(secret); r != platform::keystore::kKeyStoreSuccess) {
        LOCKLOG("Can't unlock escrow bag: %d", static_cast<int>(r));
        *error = "EscrowFailure";
        return false;
    }
    if (bag) *bag = std::move(loaded);
    return true;
}

void destroy_escrow_record(const std::string &hostID) {
    auto component = pair_record_file_component(hostID);
    if (!component) return;
    std::string path = platform::paths::resolve(kEscrowRecordsDir) + "/" + *component + ".plist";
    LOCKLOG_VERBOSE("Destroying escrow bag for %s", *component);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOCKLOG("Could not unlink %s: %s", path, std::strerror(errno));
        log_file_info(path);
        log_file_info(path.substr(0, path.rfind('/')));
    }
}

void destroy_all_escrow_records() { empty_directory(platform::paths::resolve(kEscrowRecordsDir)); }

std::optional<bool> is_setup_done_answer() {
    static const std::string domain = "com.ovrin.PairingGuide";
    bool answered = false;
    auto v = prefsteward_copy_preference_answered("SetupDone", &domain, &answered);
    if (!answered) return std::nullopt;
    if (!v) return false;
    // The setup app records its completion as the number 1 (and a cancel as
    // false): a number counts as a preference boolean does.
    if (v->isNumber()) return v->realValue() != 0;
    return v->boolValue();
}

bool is_setup_done() { return is_setup_done_answer().value_or(false); }

void hostgate_set_keypair_regenerator(std::function<void()> regenerate) { regenerator() = std::move(regenerate); }

void reset_all_pairing_state() {
    destroy_all_pair_records(true);
    destroy_all_escrow_records();
    if (regenerator()) regenerator()();
}

void resetPairingState(data_ark *store) {
    (void)store;
    // Only prefsteward's answer that setup is not done resets pairing; no
    // answer at all resets nothing.
    auto done = is_setup_done_answer();
    if (!done) {
        LOCKLOG("Could not get a response from the prefsteward");
        return;
    }
    if (*done) return;
    LOCKLOG("isWelkoDoneYet reported false");
    reset_all_pairing_state();
}

}  // namespace sys
