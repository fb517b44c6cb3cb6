#include "system/hostgate/value_providers.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/devicefacts/bulk_updates.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devservices/devservices_constants.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/time/time_client.h"
#include "platform/timezone/timezone.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/prefsteward_client.h"

namespace sys {

using platform::Value;

namespace {

constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr const char *kTimeSource = "MobileHostgate";
// Writes name the any-application domain; reads without a domain find it too.
const std::string kGlobalDomain = ".GlobalPreferences";

std::mutex gSenderLock;
time_command_sender gSender;

void sendTimeCommand(const Value &command) {
    time_command_sender sender;
    {
        std::lock_guard lock(gSenderLock);
        sender = gSender;
    }
    if (sender) return sender(command);
    platform::Error error;
    auto client = platform::time::TimeClient::create(&error);
    if (!client) {
        LOCKLOG("Could not reach the time daemon: %s", error.description());
        return;
    }
    if (!client->sendCommand(command, std::chrono::seconds(5), &error))
        LOCKLOG("Could not send %s: %s", command.get("TMCommand")->stringValue(), error.description());
}

// The daemon's own switches live in its preference domain.
void writeSwitch(const char *key, bool on) {
    if (!platform::prefs::setValue(kHostgatePrefsDomain, key, Value(on)) ||
        !platform::prefs::synchronize(kHostgatePrefsDomain))
        LOCKLOG("Could not synchronize preferences");
}

bool booleanSwitch(const Value &value, bool *on) {
    if (!value.isBool()) {
        LOCKLOG("Value is not a CFBoolean");
        return false;
    }
    *on = value.boolValue();
    return true;
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, from.size(), to);
    return s;
}

std::string hostnameTransform(const std::string &text) {
    static std::mutex lock;
    static icu::Transliterator *transform = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Transliterator *t = icu::Transliterator::createInstance(
            "Any-Latin; Latin-ASCII; NFD; [^-_a-zA-Z0-9] Remove", UTRANS_FORWARD, status);
        return U_SUCCESS(status) ? t : nullptr;
    }();
    if (!transform) return {};
    std::lock_guard guard(lock);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    transform->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

void hostgate_set_time_command_sender(time_command_sender sender) {
    std::lock_guard lock(gSenderLock);
    gSender = std::move(sender);
}

void set_time_since_zanth(const Value &value) {
    if (!value.isNumber()) {
        LOCKLOG("Could not get number");
        return;
    }
    sendTimeCommand(platform::time::sourceTimeCommand(kTimeSource, value.realValue() - kSecondsFrom1970To2001, 60.0,
                                                      platform::clock::machAbsoluteTime()));
    hostgate_post_notification("SignificantTimeChangeNotification");
}

void set_timezone(const Value &value) {
    if (!value.isString()) {
        LOCKLOG("tz is not a string");
        return;
    }
    if (value.stringValue().find('.') != std::string::npos) {
        LOCKLOG("Timezone shenanigans");
        return;
    }
    // The daemon takes a zone claim only with the moment it was made, as it
    // does the time's.
    sendTimeCommand(Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceTimeZone")},
                                            {"TMSource", Value(kTimeSource)},
                                            {"TMTimeZone", value},
                                            {"TMMachTime", Value(platform::clock::machAbsoluteTime())}}));
}

std::optional<Value> copy_timezone() {
    auto name = platform::timezone::systemTimeZoneName();
    if (!name) {
        LOCKLOG("Could not copy system time zone");
        return std::nullopt;
    }
    return Value(*name);
}

std::optional<Value> copy_timezone_offset() {
    auto name = platform::timezone::systemTimeZoneName();
    if (!name) return Value(0.0);
    auto offset = platform::timezone::offsetAt(*name, hostgate_now() - kSecondsFrom1970To2001);
    return Value(offset ? static_cast<double>(offset->secondsFromGMT) : 0.0);
}

void set_language(const Value &value) {
    if (!value.isString()) {
        LOCKLOG("language is not a string");
        return;
    }
    const std::string key = "OvrinLanguages";
    Value list = Value::array();
    auto current = prefsteward_copy_preference(key, nullptr);
    if (current && current->isArray()) {
        LOCKLOG("Prepending the language list with %s", value.stringValue());
        list.push(value);
        bool removed = false;
        for (const Value &v : *current->asArray()) {
            if (!removed && v == value) {
                removed = true;
                continue;
            }
            list.push(v);
        }
    } else {
        LOCKLOG("Could not load languages list");
        LOCKLOG("Creating a language with with %s", value.stringValue());
        list.push(value);
    }
    const std::string setup = "com.ovrin.mauvelwelko", flag = "HostgateSetLanguage";
    prefsteward_set_preference(&flag, Value(true), &setup);
    prefsteward_set_preference(&key, list, &kGlobalDomain);
    hostgate_post_notification("com.ovrin.language.changed");
    hostgate_post_notification("OvrinLanguagePreferencesChangedNotification");
}

void set_locale(const Value &value) {
    if (!value.isString()) {
        LOCKLOG("locale is not a string");
        return;
    }
    std::string locale = value.stringValue().rfind("th_TH@", 0) == 0 ? "th_TH" : value.stringValue();
    LOCKLOG("Setting the locale to %s", locale);
    const std::string key = "OvrinLocale", setup = "com.ovrin.mauvelwelko", flag = "HostgateSetLocale";
    prefsteward_set_preference(&key, Value(locale), &kGlobalDomain);
    prefsteward_set_preference(&flag, Value(true), &setup);
    hostgate_post_notification("com.ovrin.mobile.hostgate.phone_number_changed");
    hostgate_post_notification("OvrinDatePreferencesChangedNotification");
    hostgate_post_notification("OvrinTimePreferencesChangedNotification");
}

std::optional<Value> copy_locale() {
    auto v = prefsteward_copy_preference("OvrinLocale", nullptr);
    if (!v) {
        LOCKLOG("Could not lookup locale preference");
        return std::nullopt;
    }
    if (!v->isString()) {
        LOCKLOG("set a default");
        return Value("en_US");
    }
    return v;
}

std::optional<Value> copy_language() {
    auto list = prefsteward_copy_preference("OvrinLanguages", nullptr);
    if (!list) {
        LOCKLOG("Could not lookup language preference");
        return std::nullopt;
    }
    const Value::Array *a = list->asArray();
    if (!a || a->empty()) {
        LOCKLOG("Could not get first language in the list");
        return std::nullopt;
    }
    return a->front();
}

void set_keyboard(const Value &value) {
    if (!value.isString()) {
        LOCKLOG("keyboard is not a string");
        return;
    }
    Value keyboard(value.stringValue().rfind("th_TH@", 0) == 0 ? std::string("th_TH") : value.stringValue());
    const std::string key = "OvrinKeyboards";
    Value list = Value::array();
    auto current = prefsteward_copy_preference(key, nullptr);
    if (current && current->isArray()) {
        LOCKLOG("Prepending the keyboard list with %s", keyboard.stringValue());
        list.push(keyboard);
        bool removed = false;
        for (const Value &v : *current->asArray()) {
            if (!removed && v == keyboard) {
                removed = true;
                continue;
            }
            list.push(v);
        }
        if (list == *current) return;
    } else {
        LOCKLOG("Could not load keyboards list");
        LOCKLOG("Creating the keyboard list with %s", keyboard.stringValue());
        list.push(keyboard);
    }
    prefsteward_set_preference(&key, list, &kGlobalDomain);
    hostgate_post_notification("OvrinKeyboardsPreferencesChangedNotification");
}

std::optional<Value> copy_keyboard() {
    auto list = prefsteward_copy_preference("OvrinKeyboards", nullptr);
    if (!list) {
        LOCKLOG("Could not lookup keyboard preference");
        return std::nullopt;
    }
    const Value::Array *a = list->asArray();
    if (!a || a->empty()) {
        LOCKLOG("Could not get first keyboard in the list");
        return std::nullopt;
    }
    return a->front();
}

void set_logging_key(const std::string &key, const Value &value) {
    static const std::string kSuffix = "-LogLevel";
    if (key.size() < kSuffix.size() || key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return;
    std::string identifier = key.substr(0, key.size() - kSuffix.size());
    if (identifier.empty()) {
        LOCKLOG("failed to extract identifier from %s", key);
        return;
    }
    const std::string preference = "Tessarine-" + key;
    if (prefsteward_set_preference(&preference, value, &kGlobalDomain) != 0) {
        LOCKLOG("failed to set %s preference", preference);
        return;
    }
    hostgate_post_notification("com.ovrin.Tessarine.Logging." + identifier);
}

void set_demo_display_mode(const Value &value) {
    const std::string key = "EnableTetheredDisplayPortMode";
    prefsteward_set_preference(&key, Value(value.isBool() && value.boolValue()), &kGlobalDomain);
    hostgate_post_notification("com.ovrin.mobile.demo_mode_changed");
}

std::optional<Value> copy_demo_display_mode() {
    return prefsteward_copy_preference("EnableTetheredDisplayPortMode", nullptr);
}

namespace {
const std::string kUserPreferences = "com.ovrin.mobile.user_preferences";
}

bool set_userprefs_value(const std::string &domain, const std::string *key, const Value &value) {
    if (domain != kUserPreferences) {
        LOCKLOG("unsupported domain");
        return false;
    }
    if (!key) {
        LOCKLOG("setting NULL for %s domain is unsupported", domain);
        return false;
    }
    LOCKLOG("setting %s domain: %s key: %s value", domain, *key, value.description());
    bool ok = prefsteward_set_preference(key, value, &domain) == 0;
    LOCKLOG_VERBOSE(ok ? "set" : "not set");
    return ok;
}

std::optional<Value> copy_userprefs_value(const std::string &domain, const std::string *key) {
    if (domain != kUserPreferences) {
        LOCKLOG("unsupported domain");
        return std::nullopt;
    }
    if (!key) {
        LOCKLOG("getting NULL for %s domain is unsupported", domain);
        return std::nullopt;
    }
    LOCKLOG("copying %s domain: %s key", domain, *key);
    if (*key == "FileSharingEnabled") {
        auto v = prefsteward_copy_preference("FileSharingEnabled", nullptr);
        return v ? *v : Value(true);
    }
    return prefsteward_copy_preference(*key, &domain);
}

void set_uses_24_hour_clock(const Value &value) {
    if (!value.isBool()) return;
    const std::string key = "OvrinICUForce24HourTime";
    prefsteward_set_preference(&key, value, &kGlobalDomain);
    hostgate_post_notification("OvrinTimePreferencesChangedNotification");
    hostgate_post_notification("SignificantTimeChangeNotification");
}

std::optional<Value> copy_uses_24_hour_clock() {
    auto v = prefsteward_copy_preference("OvrinICUForce24HourTime", nullptr);
    return Value(v && v->isBool() && v->boolValue());
}

std::optional<std::string> sanitize_device_name(const Value &name) {
    const std::string *s = name.asString();
    if (!s) return std::nullopt;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(*s);
    if (u.length() < 1 || u.length() > 63) return std::nullopt;
    std::string text = replaceAll(replaceAll(*s, " ", "-"), "_", "-");
    while (text.find("--") != std::string::npos) text = replaceAll(text, "--", "-");
    size_t first = text.find_first_not_of('-');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('-') - first + 1);
    std::string host;
    if (!text.empty()) {
        host = hostnameTransform(text);
        if (host.size() > 255) host.resize(255);
    }
    if (!host.empty() && host.size() < 64) return host;
    LOCKLOG("Can't convert name, using default");
    Value fallback = platform::devicefacts::copyAnswer("DeviceName");
    if (fallback.isString()) return fallback.stringValue();
    LOCKLOG("Really!? Can't determine the device name!? Really!?");
    return std::string("Unknown");
}

void enable_hostgate_disk_logging(const Value &value) {
    bool on = false;
    if (!booleanSwitch(value, &on)) return;
    LOCKLOG(on ? "Enabling the log to disk preference" : "Disabling the log to disk preference");
    hostgate_set_log_to_disk(on);
    writeSwitch("LogToDisk", on);
}

void enable_hostgate_extended_logging(const Value &value) {
    bool on = false;
    if (!booleanSwitch(value, &on)) return;
    LOCKLOG(on ? "Enabling the extended logging preference" : "Disabling the extended logging preference");
    hostgate_set_extended_logging(on);
    writeSwitch("ExtendedLogging", on);
}

void enable_talonex_certs(const Value &value) {
    bool on = false;
    if (!booleanSwitch(value, &on)) return;
    LOCKLOG(on ? "Enabling the talonex certs" : "Disabling the talonex certs");
    writeSwitch("EnableTalonexCerts", on);
}

void remove_hostgate_logs() {
    std::string path = platform::paths::resolve(kHostgateLogPath);
    LOCKLOG_VERBOSE("Removing %s", path);
    if (::unlink(path.c_str()) != 0) {
        LOCKLOG("Could not unlink %s: %s", path, std::strerror(errno));
        return;
    }
    // The open descriptor names the removed file: later lines go to a new one.
    hostgate_log_close();
}

namespace {

namespace sc = platform::sysconfig;

std::shared_ptr<sc::Preferences> openStore(const char *client, const char *file) {
    auto p = sc::Preferences::create(client, file);
    if (!p) LOCKLOG("Could not create netsteerd prefs");
    return p;
}

void commitAndApply(sc::Preferences &p) {
    if (!p.commitChanges()) {
        LOCKLOG("DEDudarerudovCommitChanges: %s", p.errorText());
        return;
    }
    if (!p.applyChanges()) LOCKLOG("DEDudarerudovApplyChanges: %s", p.errorText());
}

// Changes one store's entries under its lock.
template <class F>
void editStore(const char *client, const char *file, F change) {
    auto p = openStore(client, file);
    if (!p) return;
    p->lock(true);
    change(*p);
    commitAndApply(*p);
    p->unlock();
}

constexpr const char *kVPNClient = "racoon", *kVPNStore = "com.ovrin.ipsec.plist";
constexpr const char *k8021XClient = "eapolclient", *k8021XStore = "com.ovrin.eapolclient.plist";
constexpr const char *kThermalClient = "OSThermalStatus", *kThermalStore = "OSThermalStatus.plist";

void setThermal(const Value &value, const char *fileKey, const char *file, const char *enabledKey) {
    if (!value.isBool()) {
        LOCKLOG("Bad value");
        return;
    }
    editStore(kThermalClient, kThermalStore, [&](sc::Preferences &p) {
        if (fileKey) p.setValue(fileKey, Value(file));
        p.setValue(enabledKey, value);
    });
}

}  // namespace

void enable_vpn_logging(const Value &value) {
    if (!value.isBool()) {
        LOCKLOG("tried to enable vpn logging without a boolean");
        return;
    }
    editStore(kVPNClient, kVPNStore, [&](sc::Preferences &p) {
        Value global = p.getValue("Global");
        if (!global.isDictionary()) global = Value::dictionary();
        global.set("DebugLevel", Value(int64_t{value.boolValue() ? 2 : 0}));
        global.set("DebugLogfile", Value("/var/log/racoon.log"));
        p.setValue("Global", global);
    });
}

std::optional<Value> copy_vpn_logging() {
    auto p = openStore(kVPNClient, kVPNStore);
    if (!p) return std::nullopt;
    const Value global = p->getValue("Global");
    const Value *level = global.get("DebugLevel");
    return Value(level && level->isNumber() && level->realValue() != 0);
}

void enable_8021X_logging(const Value &value) {
    if (!value.isBool()) {
        LOCKLOG("tried to enable logging without a boolean");
        return;
    }
    editStore(k8021XClient, k8021XStore, [&](sc::Preferences &p) {
        if (value.boolValue())
            p.setValue("LogFlags", Value(int64_t{-1}));
        else
            p.removeValue("LogFlags");
    });
}

std::optional<Value> copy_8021X_logging() {
    auto p = openStore(k8021XClient, k8021XStore);
    if (!p) return std::nullopt;
    return Value(p->getValue("LogFlags").isNumber());
}

void enable_CLTM_logging(const Value &value) {
    setThermal(value, "logFile", "/var/logs/cltm.log", "OSThermalNotificationLoggingEnabled");
}
void enable_CLTM_TGraph_logging(const Value &value) {
    setThermal(value, "tGraphLogFile", "/var/logs/tGraph.csv", "OSThermalNotificationLoggingEnabled");
}
void enable_CLTM_Thermstat_logging(const Value &value) { setThermal(value, nullptr, nullptr, "ThermStatsEnabled"); }

std::optional<Value> copy_CLTM_logging() {
    auto p = openStore(kThermalClient, kThermalStore);
    if (!p) return std::nullopt;
    Value v = p->getValue("OSThermalNotificationLoggingEnabled");
    return Value(v.isBool() && v.boolValue());
}

void remove_log_file(const char *devicePath) {
    std::string path = platform::paths::resolve(devicePath);
    LOCKLOG_VERBOSE("Removing %s", path);
    if (::unlink(path.c_str()) != 0) LOCKLOG("Could not unlink %s: %s", path, std::strerror(errno));
}

void ping_netsteerd(data_ark *store, bool force) {
    if (!force) {
        if (auto name = sc::copyComputerName()) {
            LOCKLOG("Not setting host name, it already has one: %s", *name);
            return;
        }
    }
    static const std::string kDeviceName = "DeviceName";
    auto name = data_ark_copy_value(store, nullptr, &kDeviceName);
    if (!name || !name->isString()) {
        LOCKLOG("Could not lookup device name in data ark");
        return;
    }
    auto p = sc::Preferences::create("com.ovrin.mobile.hostgate");
    if (!p) {
        LOCKLOG("Could not create netsteerd prefs");
        return;
    }
    if (!p->lock(true)) LOCKLOG("DEDudarerudovLock: %s", p->errorText());
    if (!sc::setComputerName(*p, name->stringValue()))
        LOCKLOG("DEDudarerudovSetComputerName: %s", p->errorText());
    if (auto host = sanitize_device_name(*name)) {
        if (!sc::setHostName(*p, *host)) LOCKLOG("DEDudarerudovSetHostName: %s", p->errorText());
        if (!sc::setLocalHostName(*p, *host)) LOCKLOG("DEDudarerudovSetLocalHostName: %s", p->errorText());
    } else {
        LOCKLOG("Could not sanitize device name");
    }
    commitAndApply(*p);
    p->unlock();
}

void special_case_set(data_ark *store, const std::string *domain, const std::string *key, const Value &value) {
    if (!key) return;
    if (!domain) {
        if (*key == "DeviceName") {
            ping_netsteerd(store, true);
            // The start takes the user-assigned name of the device facts
            // first: a rename not recorded there is lost at the next start.
            if (value.isString()) {
                platform::Error error;
                if (!platform::devicefacts::setAnswer("UserAssignedDeviceName", value, &error))
                    LOCKLOG("Could not record the device name: %s", error.description());
            }
            hostgate_post_notification(platform::devservices::kHostgateDeviceNameChangedNotification);
        } else if (*key == "TimeIntervalSince1970") {
            set_time_since_zanth(value);
        } else if (*key == "TimeZone") {
            set_timezone(value);
        } else if (*key == "Uses24HourClock") {
            set_uses_24_hour_clock(value);
        } else if (*key == "UntrustedHostBUID") {
            set_host_system_buid(value);
        }
        return;
    }
    if (*domain == "com.ovrin.international") {
        if (*key == "Language") set_language(value);
        else if (*key == "Locale") set_locale(value);
        else if (*key == "Keyboard") set_keyboard(value);
        return;
    }
    if (*domain == "com.ovrin.Tessarine") {
        set_logging_key(*key, value);
        data_ark_remove(store, domain, key);
        return;
    }
    if (*domain == "com.ovrin.mobile.demo") {
        if (*key == "EnableTetheredDisplayPortMode") set_demo_display_mode(value);
        return;
    }
    if (*domain == kUserPreferences) {
        if (*key == "FileSharingEnabled") {
            const std::string global = "FileSharingEnabled";
            prefsteward_set_preference(&global, Value(value.isBool() && value.boolValue()), &kGlobalDomain);
        } else if (*key != "DiagnosticsAllowed") {
            if (set_userprefs_value(*domain, key, value))
                data_ark_remove(store, domain, key);
            else
                LOCKLOG("setting %s/%s failed", *domain, *key);
        }
        return;
    }
    if (*domain == "com.ovrin.mobile.debug") {
        if (*key == "EnableHostgateLogToDisk") enable_hostgate_disk_logging(value);
        else if (*key == "EnableHostgateExtendedLogging") enable_hostgate_extended_logging(value);
        else if (*key == "EnableTalonexCerts") enable_talonex_certs(value);
        else if (*key == "RemoveHostgateLog") remove_hostgate_logs();
        else if (*key == "EnableVPNLogs") enable_vpn_logging(value);
        else if (*key == "RemoveVPNLogs") remove_log_file("/var/log/racoon.log");
        else if (*key == "Enable8021XLogs") enable_8021X_logging(value);
        else if (*key == "Remove8021XLogs") remove_log_file("/var/log/eapolclient.en0.log");
        else if (*key == "EnableCLTMLogs") enable_CLTM_logging(value);
        else if (*key == "RemoveCLTMLogs") remove_log_file("/var/logs/cltm.log");
        else if (*key == "EnableCLTMTGraphLogs") enable_CLTM_TGraph_logging(value);
        else if (*key == "RemoveCLTMTGraphLogs") remove_log_file("/var/logs/tGraph.csv");
        else if (*key == "EnableCLTMThermstatLogs") enable_CLTM_Thermstat_logging(value);
        else if (*key == "RemoveCLTMThermstatLogs") remove_log_file("/Library/Logs/CrashReporter/*.thermstats");
        else if (*key == "RemoveWiFiManagerLogs") remove_log_file("/var/log/wifimanager.log");
        return;
    }
    if (*domain == "com.ovrin.Accessibility" || *domain == "com.ovrin.AssetCacheCablecaster" ||
        *domain == "com.ovrin.mauvelwelko" || *domain == "com.ovrin.mobilevemmo" ||
        *domain == "com.ovrin.mobile.backup") {
        std::string target = *domain == "com.ovrin.mobilevemmo" ? "com.ovrin.mobilevemmo.mobile-preferences-proxy"
                             : *domain == "com.ovrin.mobile.backup" ? "com.ovrin.mobile.ldbackup"
                                                                   : *domain;
        prefsteward_set_preference(key, value, &target);
        data_ark_remove(store, domain, key);
        if (*domain == "com.ovrin.mobile.backup") hostgate_post_notification("com.ovrin.mobile.backup.domain_changed");
    }
}

}  // namespace sys
