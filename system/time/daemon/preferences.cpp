/*
 * Answers the daemon's settings by looking in the preference store first and in a table of
 * registered defaults second. Setup migrates an old key in the store, then fills the table
 * according to the kind of device, with the accuracy thresholds as a separate group that can be
 * registered again later. Typed getters convert what they find and give false or zero for a
 * missing or unsuitable value. The mutex guards only the registered table, and store calls are
 * made outside it.
 */
#include "system/time/daemon/preferences.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/base/utf8.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

using platform::Value;
namespace prefs = platform::prefs;

namespace {

constexpr const char *kNtpConfPath = "/etc/ntp.conf";
constexpr size_t kNtpConfReadLimit = 262;

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Looks only at the first two words, so a server line further down is not found. A text that is
// not valid UTF-8, or that ends after one word, gives no result.
std::optional<std::string> TMParseNtpConf(std::string_view text, const std::string &defaultServer) {
    if (!platform::isValidUTF8(text)) return std::nullopt;
    // Two words are enough: the keyword and the server.
    std::string words[2];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size() && count < 2; ++i) {
        // The pass at i == text.size() closes the last word when no separator follows it.
        if (i == text.size() || isSeparator(text[i])) {
            words[count++] = std::string(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (count < 2 || words[0] != "server") return std::nullopt;
    const std::string &server = words[1];
    // The suffix keeps its leading dot, so only whole labels match. With the default a.b.c the
    // suffix is .b.c: x.b.c is replaced by a.b.c, while xb.c is returned unchanged.
    size_t dot = defaultServer.find('.');
    if (dot != std::string::npos) {
        std::string_view suffix(defaultServer);
        suffix.remove_prefix(dot);
        if (server.size() >= suffix.size() && server.compare(server.size() - suffix.size(), suffix.size(), suffix) == 0)
            return defaultServer;
    }
    return server;
}

std::shared_ptr<TMPreferences> TMPreferences::initWithDefaults(std::string domain,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) {
    auto p = std::make_shared<TMPreferences>(std::move(domain), queue ? queue : platform::dispatch::Queue::main());
    p->registerDefaults();
    return p;
}

// Registers nothing, so until registerDefaults runs the getters see only stored values. The queue
// must not be null, since the migration posts its logs there; initWithDefaults substitutes the
// main queue.
TMPreferences::TMPreferences(std::string domain, std::shared_ptr<platform::dispatch::Queue> queue)
    : domain_(std::move(domain)), queue_(std::move(queue)) {}

// Null stands for a key found in neither layer. The result is a copy, so it stays valid after the
// lock is released.
Value TMPreferences::value(std::string_view key) const {
    Value stored = prefs::copyValue(domain_, key);
    if (!stored.isNull()) return stored;
    std::lock_guard lock(mutex_);
    auto it = registered_.find(key);
    return it == registered_.end() ? Value() : it->second;
}

// The string comparison is exact: "YES" and "true" count as true, but "Yes" and "TRUE" do not.
bool TMPreferences::boolValue(std::string_view key) const {
    const Value v = value(key);
    if (auto b = v.asBool()) return *b;
    if (auto d = v.asReal()) return *d != 0;
    if (const std::string *s = v.asString()) return *s == "YES" || *s == "yes" || *s == "true" || *s == "1";
    return false;
}

double TMPreferences::doubleValue(std::string_view key) const {
    Value v = value(key);
    if (auto b = v.asBool()) return *b ? 1 : 0;
    return v.asReal().value_or(0);
}

// Integers are tried before reals so that large ones keep every digit. A real is cut toward zero,
// 2.9 giving 2, and the bound just under 2^63 prevents a conversion with undefined behaviour.
int64_t TMPreferences::integerValue(std::string_view key) const {
    Value v = value(key);
    if (auto b = v.asBool()) return *b ? 1 : 0;
    if (auto i = v.asInt()) return *i;
    if (auto d = v.asReal(); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return 0;
}

// Replaces the keys given and leaves the others, which is how new thresholds can be laid over the
// existing defaults. Takes the mutex, which is not recursive, so callers must not hold it.
void TMPreferences::registerValues(const Value::Dictionary &values) {
    std::lock_guard lock(mutex_);
    for (const auto &[k, v] : values) registered_[k] = v;
}

bool TMPreferences::isInternalBuild() const {
    return platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
}
bool TMPreferences::isHearthbox() const {
    return platform::devicefacts::stringAnswer("DeviceClass") == std::string(kTMHearthboxDeviceClass);
}
bool TMPreferences::isWristlet() const {
    return platform::devicefacts::stringAnswer("DeviceClass") == std::string(platform::devicefacts::kWristDeviceClass);
}
// The presence of an answer is what counts, not its value.
bool TMPreferences::supportsBasebandAPTimeSync() const {
    return !platform::devicefacts::copyAnswer(kTMBasebandTimeSyncCapability).isNull();
}

std::string TMPreferences::defaultNTPServer() { return "time.ovrin.com"; }

// A string in the preferences wins, then the configuration file, then the built-in default.
// registerDefaults sets no NtpTimeServer, which is what lets the later steps be reached. The file
// is read again at each call that gets that far.
std::string TMPreferences::NTPServerAddress() const {
    const Value configured = value("NtpTimeServer");
    if (const std::string *s = configured.asString()) return *s;
    std::ifstream in(platform::paths::resolve(kNtpConfPath), std::ios::binary);
    std::string text(kNtpConfReadLimit, '\0');
    std::optional<std::string> server;
    if (in) {
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Trims the buffer to the bytes actually read. Left in place, the zero bytes would become
        // part of a server name that ends the file, as they are not separators.
        text.resize(static_cast<size_t>(in.gcount()));
        server = TMParseNtpConf(text, defaultNTPServer());
    }
    if (!server) {
        TMTextLog().notice("Unable to parse /etc/ntp.conf");
        return defaultNTPServer();
    }
    return *server;
}

std::string TMPreferences::NTPServerPort() const { return value("NtpTimeServerPort").stringValue(); }
bool TMPreferences::shouldFetchOnWake() const { return boolValue("FetchTimeOnWake"); }
bool TMPreferences::shouldCorrectOnWake() const { return boolValue("CorrectTimeOnWake"); }
bool TMPreferences::shouldCorroborateTimeZones() const { return boolValue("ShouldCorroborateTZ"); }
double TMPreferences::RTCMachSyncInterval() const { return doubleValue("RTCMachSyncInterval"); }
double TMPreferences::RTCWakeUncertainty() const { return doubleValue("RTCWakeUncertainty"); }
double TMPreferences::settimeofdayThreshold() const { return doubleValue("SettimeofdayThreshold"); }
bool TMPreferences::shouldKeepAlive() const { return boolValue("KeepAlive"); }
// DisableAutomaticTime overrides this setting and the time zone one alike. The setters write only
// their own key, so enabling either has no visible effect while that override is on.
bool TMPreferences::isAutomaticTimeEnabled() const {
    return !boolValue("DisableAutomaticTime") && boolValue("TMAutomaticTimeOnlyEnabled");
}
void TMPreferences::setAutomaticTimeEnabled(bool enabled) {
    prefs::setValue(domain_, "TMAutomaticTimeOnlyEnabled", Value(enabled));
}
bool TMPreferences::isAutomaticTimeZoneEnabled() const {
    return !boolValue("DisableAutomaticTime") && boolValue("TMAutomaticTimeZoneEnabled");
}
void TMPreferences::setAutomaticTimeZoneEnabled(bool enabled) {
    prefs::setValue(domain_, "TMAutomaticTimeZoneEnabled", Value(enabled));
}
int64_t TMPreferences::commandHistorySizeKey() const { return integerValue("TMCommandHistorySize"); }
double TMPreferences::NTPSchedulingInterval() const { return doubleValue("NtpSchedulingInterval"); }
double TMPreferences::NTPBurstRetryInterval() const { return doubleValue("NtpBurstRetryInterval"); }
int64_t TMPreferences::NTPBurstRetryAttempts() const { return integerValue("NtpBurstRetryAttempts"); }
double TMPreferences::NTPUnsetSchedulingInterval() const { return doubleValue("NtpUnsetSchedulingInterval"); }
std::string TMPreferences::providerName() const { return value("TimeProvider").stringValue(); }
double TMPreferences::basebandWantedThreshold() const { return doubleValue("BBTimeWantedThreshold"); }
double TMPreferences::NTPWantedThreshold() const { return doubleValue("NtpTimeWantedThreshold"); }
double TMPreferences::NTPNeededThreshold() const { return doubleValue("NtpTimeNeededThreshold"); }
bool TMPreferences::NTPUseServicePort() const { return boolValue("NtpUseServicePort"); }
void TMPreferences::setNTPUseServicePort(bool use) { prefs::setValue(domain_, "NtpUseServicePort", Value(use)); }
int64_t TMPreferences::NTPServicePortMaxRetries() const { return integerValue("NtpServicePortMaxRetries"); }
// No default is registered for this key, so popups are off unless the store turns them on.
bool TMPreferences::areTimeZonePopupsEnabled() const { return boolValue("TimeZonePopups"); }
bool TMPreferences::shouldUseFilesystemTimestamp() const { return boolValue("UseFilesystemTimestamp"); }
bool TMPreferences::shouldAuthorizeRootClients() const { return boolValue(kTMAuthorizeRootClientsKey); }

void TMPreferences::registerDefaults() {
    // The old key coupled automatic time and automatic time zone.
    Value old = prefs::copyValue(domain_, "TMAutomaticTimeEnabled");
    // Splits the old value into two settings, filling only those the store does not already hold.
    // The store is asked directly because value() could return a registered default and hide that
    // a key is absent.
    if (!old.isNull()) {
        queue_->async([old] { TMTextLog().notice("Migrating old coupled value (%@)\n", old); });
        Value zone = prefs::copyValue(domain_, "TMAutomaticTimeZoneEnabled");
        if (!zone.isNull()) queue_->async([zone] { TMTextLog().notice("Time zone key present (%@), not migrating\n", zone); });
        else prefs::setValue(domain_, "TMAutomaticTimeZoneEnabled", old);
        Value time = prefs::copyValue(domain_, "TMAutomaticTimeOnlyEnabled");
        if (!time.isNull()) queue_->async([time] { TMTextLog().error("Time key present (%@), not migrating\n", time); });
        else prefs::setValue(domain_, "TMAutomaticTimeOnlyEnabled", old);
        // Removed after both new keys are settled, so the old choice is not lost on the way and
        // the next start finds nothing to migrate.
        prefs::removeValue(domain_, "TMAutomaticTimeEnabled");
        prefs::synchronize(domain_);
    }
    const bool settop = isHearthbox();
    // A set-top device polls every 10 seconds whether or not time is set, makes no burst retries
    // and leaves automatic time zone off; others use 900 and 300 seconds with 3 retries. These are
    // defaults only, so a stored value still wins.
    registerValues({
        {"TMAutomaticTimeOnlyEnabled", Value(true)},
        {"TMAutomaticTimeZoneEnabled", Value(!settop)},
        {"NtpSchedulingInterval", Value(settop ? 10.0 : 900.0)},
        {"NtpUnsetSchedulingInterval", Value(settop ? 10.0 : 300.0)},
        {"NtpBurstRetryAttempts", Value(int64_t{settop ? 0 : 3})},
        {"NtpBurstRetryInterval", Value(2.0)},
        {"NtpUseServicePort", Value(true)},
        {"NtpServicePortMaxRetries", Value(int64_t{3})},
        {"NtpTimeServerPort", Value("123")},
        {"FetchTimeOnWake", Value(false)},
        {"UseFilesystemTimestamp", Value(int64_t{1})},
        {"ShouldCorroborateTZ", Value(int64_t{isWristlet() ? 0 : 1})},
        {"SettimeofdayThreshold", Value(0.05)},
        {"TimeProvider", Value("Filtered")},
        {"RTCWakeUncertainty", Value(TMCommonHasKernelMonotonicClock() ? 0.0 : 0.5)},
        {"TMCommandHistorySize", Value(int64_t{isInternalBuild() ? 1500 : 0})},
        {"RTCMachSyncInterval", Value(5 * TMCommonMonotonicClockRate())},
        {kTMAuthorizeRootClientsKey, Value(true)},
    });
    // Supplies the keys missing from the table above, among them CorrectTimeOnWake and KeepAlive,
    // which would otherwise read as false.
    setAccurateThresholds(shouldUseAccurateThresholdsByDefault());
}

void TMPreferences::setAccurateThresholds(bool accurate) {
    // A stored ForceAccurateTime replaces the argument whichever way the caller asked. A value
    // that is not a boolean is judged as a number, nonzero meaning accurate.
    Value forced = prefs::copyValue(domain_, "ForceAccurateTime");
    if (!forced.isNull()) {
        accurate = forced.boolValue(forced.realValue(0) != 0);
        TMTextLog().notice("Forcing accurate thresholds to be %s, from defaults.", accurate ? "enabled" : "disabled");
    }
    TMTextLog().notice("Setting thresholds to be %s", accurate ? "accurate" : "inaccurate");
    // Infinity is a threshold no finite value exceeds; it applies unless accuracy is on and the
    // device has the baseband capability. Accurate mode lowers the needed NTP threshold from 10.0
    // to 0.075, while the wanted one stays at 0.05. Both modes write the same five keys, so
    // switching leaves nothing behind from the previous mode.
    Value::Dictionary thresholds{
        {"BBTimeWantedThreshold",
         Value(accurate && supportsBasebandAPTimeSync() ? 0.048 : std::numeric_limits<double>::infinity())},
        {"NtpTimeWantedThreshold", Value(0.05)},
        {"NtpTimeNeededThreshold", Value(accurate ? 0.075 : 10.0)},
        {"CorrectTimeOnWake", Value(accurate)},
        {"KeepAlive", Value(accurate)},
    };
    TMTextLog().notice("Registering these thresholds: %@", Value(thresholds));
    registerValues(thresholds);
}

Value::Dictionary TMPreferences::dictionaryRepresentation() const {
    Value::Dictionary all;
    {
        // The lock covers just the copy of the defaults. Stored values are laid over it
        // afterwards, giving the same precedence as value().
        std::lock_guard lock(mutex_);
        all = registered_;
    }
    for (auto &[k, v] : prefs::copyAll(domain_)) all[k] = v;
    return all;
}

std::string TMPreferences::description() const { return Value(dictionaryRepresentation()).description(); }

}  // namespace sys
