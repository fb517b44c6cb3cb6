#include "system/hostgate/value_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/devicefacts/device_facts.h"
#include "platform/locale/locale.h"
#include "platform/ipc/entitlements.h"
#include "platform/devreg/devreg.h"
#include "platform/keystore/key_bag.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/lockconn.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/pairing_identity.h"
#include "system/hostgate/prefsteward_client.h"
#include "system/hostgate/safe_file.h"
#include "system/hostgate/session.h"
#include "system/hostgate/storage_stats.h"
#include "system/hostgate/value_providers.h"

namespace sys {

using platform::Value;

namespace {

// Keys without a domain whose question is the key itself unless the second
// table names another; '+' marks those readable without pairing.
constexpr const char *kNoDomainFacts[] = {
    "AirplaneMode", "+ApNonce", "+Image4CryptoHashMethod", "BasebandFirmwareManifestData", "+BasebandSerialNumber",
    "+BasebandChipId", "+ChipID", "+BoardId", "InternationalMobileEquipmentIdentity", "MobileEquipmentIdentifier",
    "BasebandRegionSKU", "+BasebandKeyHashInformation", "SIMTrayStatus", "CarrierBundleInfoArray",
    "+BasebandGoldCertId", "+BasebandCertId", "+UniqueDeviceID", "+ActiveWirelessTechnology",
    "+FirmwarePreflightInfo", "+DeviceSupportsVidora", "+BasebandVersion", "SerialNumber", "MLBSerialNumber",
    "ModelNumber", "RegulatoryModelNumber", "RegionInfo", "+WiFiAddress", "EthernetAddress", "BluetoothAddress",
    "+HardwareModel", "+MarketingName", "+BuildVersion", "+ProductVersion", "+ProductName", "ReleaseType",
    "CPUArchitecture", "FirmwareVersion", "+ProductionSOC", "+UniqueChipID", "SupportedDeviceFamilies", "+DieID",
    "+DeviceColor", "+DeviceEnclosureColor", "+DeviceRGBColor", "+DeviceEnclosureRGBColor",
    "+DeviceCoverGlassMaterial", "+DeviceBackGlassMaterial", "+DeviceCoverGlassColor", "+DeviceHousingColor",
    "+DeviceBackingColor", "+DeviceEnclosureMaterial", "SoftwareBundleVersion", "SDIOProductInfo",
    "SDIOManufacturerTuple", "WifiVendor", "InverseDeviceID", "+PartitionType", "ProximitySensorCalibration",
    "ProximitySensorCalibrationDictionary", "CompassCalibration", "CompassCalibrationDictionary",
    "BasebandBoardSerialNumber", "WirelessBoardSerialNumber", "HardwarePlatform", "+BasebandNonce",
    "MobileSubscriberNetworkCode", "MobileSubscriberCountryCode", "DeviceVariantGuess", "DeviceVariant",
    "BasebandPostponementStatus", "MesquinFusingState", "+BootManifestHash", "+FDRSealingStatus", "+BootNonce",
    "+CertificateProductionStatus", "+CertificateSecurityMode", "+EffectiveProductionStatusAp",
    "+EffectiveProductionStatusSEP", "+EffectiveSecurityModeAp", "+EffectiveSecurityModeSEP", "+Image4Supported",
    "+MixAndMatchPrevention", "+HasSEP", "+SEPNonce", "MobileEquipmentInfoCSN", "+IDAMCapable",
    "+QuarlSerialNumber", "+HasQuarl", "+SecureElementSerialNumber", "+HasSiDP", "+SEID", "+GlacielSerialNumber",
    "+HasGlaciel", "+GlacielInRestrictedMode", "+BrutelInfo", "RegionCode", "SoftwareBehavior", "MarketingVersion",
};

struct DomainFacts {
    const char *domain;
    std::vector<const char *> keys;
};

const std::vector<DomainFacts> &domainFacts() {
    static const auto *t = new std::vector<DomainFacts>{
        {"com.ovrin.mobile.internal", {"+SysCfgData", "+DiagData", "CarrierBuild", "IsInternal", "UIBuild"}},
        {"HasHomedeck", {"HasHomedeck"}},
        {"com.ovrin.international", {"SupportedKeyboards"}},
        {"com.ovrin.mobile.wireless_hostgate", {"SupportsWifi"}},
        {"com.ovrin.mobile.battery",
         {"BatteryIsCharging", "ExternalConnected", "FullyCharged", "ExternalChargeCapable",
          "BatteryCurrentCapacity", "GasGaugeCapability", "HasBattery"}},
        {"com.ovrin.mobile.software_behavior",
         {"Valid", "GoogleMail", "VolumeLimit", "ShutterClick", "NTSC", "NoWiFi", "ChinaBrick", "NoVOIP"}},
        {"com.ovrin.mobile.ldwatch", {"ZidizCompanionCapability"}},
        {"com.ovrin.mobile.tart", {"ArtworkTraits"}},
    };
    return *t;
}

const char *questionFor(const char *key) {
    static const std::pair<const char *, const char *> kDiffering[] = {
        {"BasebandGoldCertId", "BasebandCertId"}, {"DeviceSupportsVidora", "tidemark"},
        {"BasebandVersion", "BasebandFirmwareVersion"}, {"WiFiAddress", "WifiAddress"},
        {"EthernetAddress", "EthernetMacAddress"}, {"HardwareModel", "HWModelStr"},
        {"MarketingName", "marketing-name"}, {"ProductionSOC", "SigningFuse"}, {"DieID", "DieId"},
        {"BasebandBoardSerialNumber", "BasebandBoardSnum"}, {"WirelessBoardSerialNumber", "WirelessBoardSnum"},
        {"BasebandNonce", "FirmwareNonce"}, {"SysCfgData", "SysCfg"}, {"CarrierBuild", "CarrierInstallCapability"},
        {"IsInternal", "InternalBuild"}, {"UIBuild", "IsUIBuild"}, {"SupportsWifi", "wifi"},
        {"ExternalConnected", "ExternalPowerSourceConnected"}, {"FullyCharged", "BatteryIsFullyCharged"},
        {"ExternalChargeCapable", "ExternalChargeCapability"}, {"GasGaugeCapability", "gas-gauge-battery"},
        {"ZidizCompanionCapability", "zidiz-companion"},
    };
    for (const auto &[k, q] : kDiffering)
        if (std::strcmp(k, key) == 0) return q;
    return nullptr;
}

struct FactTable {
    std::vector<device_fact_row> rows;
    std::vector<std::string> owned;  // questions made here ("RegionalBehavior" + key)
};

const FactTable &factTable() {
    static const FactTable *table = [] {
        auto *t = new FactTable;
        t->owned.reserve(16);
        auto add = [t](const char *domain, const char *entry) {
            bool unpaired = entry[0] == '+';
            const char *key = unpaired ? entry + 1 : entry;
            const char *q = questionFor(key);
            if (!q && domain && std::strcmp(domain, "com.ovrin.mobile.software_behavior") == 0) {
                t->owned.push_back(std::string("RegionalBehavior") + key);
                q = t->owned.back().c_str();
            }
            t->rows.push_back({domain, key, q ? q : key, unpaired});
        };
        for (const char *k : kNoDomainFacts) add(nullptr, k);
        for (const auto &d : domainFacts())
            for (const char *k : d.keys) add(d.domain, k);
        return t;
    }();
    return *table;
}

bool sameOptional(const char *a, const std::string *b) { return (!a && !b) || (a && b && *b == a); }

std::string orNull(const std::string *s) { return s ? *s : std::string("NULL"); }

}  // namespace

const device_fact_row *device_fact_for(const std::string *domain, const std::string *key) {
    if (!key) return nullptr;
    for (const auto &row : factTable().rows)
        if (sameOptional(row.domain, domain) && *key == row.key) return &row;
    return nullptr;
}

bool finegrained_entitlement_allows(const connection_context *ctx, const std::string *label,
                                    const std::string *domain, const std::string *key, int kind) {
    if (ctx->type != CONN_TYPE_APPLICATION) return true;
    if (label && *label == "hostgate_query" &&
        !connection_entitlement(ctx, "com.ovrin.private.hostgate.hostgate_query").isNull())
        return true;
    const char *name = kind == 3   ? "com.ovrin.private.hostgate.finegrained-get"
                       : kind == 5 ? "com.ovrin.private.hostgate.finegrained-set"
                       : kind == 6 ? "com.ovrin.private.hostgate.finegrained-remove"
                                   : nullptr;
    if (!name) return false;
    Value list = connection_entitlement(ctx, name);
    const Value::Array *a = list.asArray();
    if (!a) return false;
    std::string wanted = orNull(domain) + "/" + orNull(key);
    for (const Value &v : *a)
        if (v.stringValue() == wanted) return true;
    return false;
}

int connection_can_get_key(const connection_context *ctx, const std::string *domain, const std::string *key,
                           const std::string *label, std::string *warning, bool authenticated) {
    std::string warn;
    int allowed = 0;
    data_ark *store = ctx->valueStore;
    if (ctx->type == CONN_TYPE_APPLICATION) {
        if (data_ark_has_mark(store, domain, key, kDeviceFact)) {
            const device_fact_row *row = device_fact_for(domain, key);
            warn = platform::format("client %s must use FWCopyAnswer(%s) instead of hostgate_copy_value(%s,%s)",
                                    label ? *label : std::string("BOGUS"), row ? row->question : "noKey",
                                    orNull(domain), orNull(key));
        } else if (finegrained_entitlement_allows(ctx, label, domain, key, 3)) {
            allowed = 1;
        } else {
            warn = platform::format(
                "client %s's entitlement plist must have a com.ovrin.private.hostgate.finegrained-get key whose "
                "value is an array containing the string %s/%s (FATAL)",
                label ? *label : std::string("BOGUS"), orNull(domain), orNull(key));
        }
    } else if (!ctx->sessionID.empty()) {
        allowed = !(data_ark_has_mark(store, domain, key, kHostHidden) &&
                    !data_ark_has_mark(store, domain, key, kHostReadOnly));
    } else if (ctx->type == CONN_TYPE_WIFI) {
        // A host that only proved the PIN reads no more than one in a
        // session: never the hidden values (the device's private key).
        allowed = authenticated ? !(data_ark_has_mark(store, domain, key, kHostHidden) &&
                                    !data_ark_has_mark(store, domain, key, kHostReadOnly))
                                : data_ark_has_mark(store, domain, key, kNetworkReadable);
    } else {
        allowed = data_ark_has_mark(store, domain, key, kUnpairedReadable);
    }
    if (!warn.empty()) {
        if (warning)
            *warning = warn;
        else
            LOCKLOG("%s", warn);
    }
    return allowed;
}

std::optional<Value> copy_mauvelwelko_file() {
    // The file is the mobile user's to write: only a regular file of that
    // user's is read, never through a link (one could name a pair record).
    std::string path = platform::paths::resolve(kMauvelWelkoFile);
    int fd = safe_open(path, O_RDONLY, S_IFREG);
    if (fd < 0) {
        LOCKLOG("Could not open %s: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    auto mobile = platform::users::accountNamed(platform::users::kMobileUserName);
    if (::fstat(fd, &st) != 0 || !mobile || st.st_uid != platform::users::hostUID(mobile->uid)) {
        LOCKLOG("%s is not the mobile user's", path);
        ::close(fd);
        return std::nullopt;
    }
    if (st.st_size > static_cast<off_t>(kMauvelWelkoFileLimit)) {
        LOCKLOG("%s is too big", path);
        ::close(fd);
        return std::nullopt;
    }
    platform::Bytes bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    auto value = platform::plist::parse(bytes);
    if (!value) {
        LOCKLOG("Could not load %s", path);
        return std::nullopt;
    }
    return value;
}

namespace {

// Every variable of the boot loader's NVRAM.
std::optional<Value> copy_nvram_info() {
    namespace dr = platform::devreg;
    dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/options");
    if (!options) return std::nullopt;
    Value properties;
    const dr::IOReturn status = dr::IORegistryEntryCreateCFProperties(options, &properties);
    dr::IOObjectRelease(options);
    if (status != dr::kIOReturnSuccess || !properties.isDictionary()) return std::nullopt;
    return properties;
}

// The storage figures of the disk-usage domains, read from the device
// facts' "DiskUsage" answer.
constexpr const char *kStorageFigures[] = {"TotalSystemCapacity", "TotalSystemAvailable", "TotalDataCapacity",
                                           "TotalDataAvailable",  "TotalDiskCapacity",    "AmountDataReserved",
                                           "AmountDataAvailable", "AmountRestoreAvailable"};

bool isStorageFigure(const std::string &key) {
    for (const char *figure : kStorageFigures)
        if (key == figure) return true;
    return false;
}

}  // namespace

std::optional<Value> special_case_get(const std::string *domain, const std::string *key) {
    if (!key) return std::nullopt;
    if (!domain) {
        if (*key == "DevicePrivateKey") {
            auto pem = copy_pairing_private_key();
            return pem ? std::optional<Value>(Value(std::move(*pem))) : std::nullopt;
        }
        if (*key == "DevicePublicKey") {
            auto pem = copy_pairing_public_key();
            return pem ? std::optional<Value>(Value(std::move(*pem))) : std::nullopt;
        }
        if (*key == "PasswordProtected") {
            // Locked or locking; a lock state that cannot be had counts as protected.
            const int state = platform::keystore::deviceLockState();
            return Value(state == platform::keystore::kDeviceLockStateLocked ||
                         state == platform::keystore::kDeviceLockStateLocking || state == -1);
        }
        if (*key == "NonVolatileRAM") return copy_nvram_info();
        if (*key == "IDAMConfig") {
            // The device's USB audio function, when it has one.
            namespace dr = platform::devreg;
            dr::io_service_t audio =
                dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching("OvrinUSBDeviceAudioDevice"));
            if (audio) dr::IOObjectRelease(audio);
            return Value(audio != dr::IO_OBJECT_NULL);
        }
        if (*key == "TimeIntervalSince1970") return Value(hostgate_now());
        if (*key == "TimeZone") return copy_timezone();
        if (*key == "TimeZoneOffsetFromUTC") return copy_timezone_offset();
        if (*key == "Uses24HourClock") return copy_uses_24_hour_clock();
        if (*key == "EscrowBag") return std::nullopt;
        if (*key == "MultiUserMode" || *key == "MultiUserLoginWindow") return Value(false);
        return std::nullopt;
    }
    if (*domain == "com.ovrin.mobile.hostgate.paired_hosts") return Value(copy_pair_record_exists(*key));
    if (*domain == "com.ovrin.international" && *key == "Language") return copy_language();
    if (*domain == "com.ovrin.international" && *key == "Locale") return copy_locale();
    if (*domain == "com.ovrin.international" && *key == "Keyboard") return copy_keyboard();
    if (*domain == "com.ovrin.mobile.demo" && *key == "EnableTetheredDisplayPortMode") return copy_demo_display_mode();
    if (*domain == "com.ovrin.mobile.restriction" && (*key == "ProhibitAppInstall" || *key == "ProhibitAppDelete")) {
        namespace mc = platform::managedconfig;
        // Only an explicit "no" of the device-management policy prohibits.
        const char *feature =
            *key == "ProhibitAppInstall" ? mc::MCFeatureAppInstallationAllowed : mc::MCFeatureAppRemovalAllowed;
        return Value(mc::effectiveBoolValueForSetting(feature) == false);
    }
    if (*domain == "com.ovrin.mobile.user_preferences") return copy_userprefs_value(*domain, key);
    if (*domain == "com.ovrin.MauvelWelko") return copy_mauvelwelko_file();
    if (*domain == "com.ovrin.mobile.debug") {
        if (*key == "EnableVPNLogs") return copy_vpn_logging();
        if (*key == "Enable8021XLogs") return copy_8021X_logging();
        if (*key == "EnableCLTMLogs" || *key == "EnableCLTMTGraphLogs") return copy_CLTM_logging();
    }
    if (*domain == "com.ovrin.Accessibility" || *domain == "com.ovrin.AssetCacheCablecaster" ||
        *domain == "com.ovrin.mauvelwelko")
        return prefsteward_copy_preference(*key, domain);
    if (*domain == "com.ovrin.mobilevemmo") {
        static const std::string kProxy = "com.ovrin.mobilevemmo.mobile-preferences-proxy";
        return prefsteward_copy_preference(*key, &kProxy);
    }
    if (*domain == "com.ovrin.mobile.backup") {
        static const std::string kBackup = "com.ovrin.mobile.ldbackup";
        LOCKLOG("key %s", *key);
        return prefsteward_copy_preference(*key, &kBackup);
    }
    if (*domain == "com.ovrin.DevlinqCrashCopy") {
        LOCKLOG("copying %s domain: %s key", *domain, *key);
        return prefsteward_copy_preference(*key, domain);
    }
    if (*domain == "com.ovrin.vitalsd" && *key == "VDHealthInUse") {
        auto v = prefsteward_copy_preference(*key, domain);
        return Value(v && v->isBool() && v->boolValue());
    }
    if (*domain == "com.ovrin.disk_usage" || *domain == "com.ovrin.disk_usage.factory") {
        if (*key == "NANDInfo") {
            auto info = gather_nand_info();
            if (!info) LOCKLOG("Could not get value for %s", *key);
            return info;
        }
        if (isStorageFigure(*key)) {
            const Value usage = platform::devicefacts::copyAnswer("DiskUsage");
            const Value *figure = usage.get(*key);
            if (!figure) {
                LOCKLOG("Could not get value for %s", *key);
                return std::nullopt;
            }
            return *figure;
        }
    }
    return std::nullopt;
}

namespace {

// What a read of no domain adds, answered now: a host gets the device's
// values as they are, never a copy a host once set (the time).
constexpr const char *kNoDomainAdditions[] = {
    "PasswordProtected", "UniqueDeviceID", "TimeIntervalSince1970", "TimeZone", "TimeZoneOffsetFromUTC",
    "Uses24HourClock", "NonVolatileRAM", "SIMStatus", "BoardId", "ChipID", "SerialNumber", "MLBSerialNumber",
    "ModelNumber", "RegionInfo", "WiFiAddress", "EthernetAddress", "BluetoothAddress", "HardwareModel",
    "BuildVersion", "ProductVersion", "ProductName", "ReleaseType", "CPUArchitecture", "FirmwareVersion",
    "ProductionSOC", "UniqueChipID", "SupportedDeviceFamilies", "DieID", "DeviceColor", "SoftwareBundleVersion",
    "SDIOProductInfo", "SDIOManufacturerTuple", "InverseDeviceID", "ProductType", "DeviceClass", "PartitionType",
    "ProximitySensorCalibration", "CompassCalibration", "BasebandBoardSerialNumber", "WirelessBoardSerialNumber",
    "HardwarePlatform", "TelephonyCapability", "SoftwareBehavior"};
constexpr const char *kTelephonyAdditions[] = {"PhoneNumber", "BasebandRegionSKU", "BasebandVersion",
                                               "MobileSubscriberNetworkCode", "MobileSubscriberCountryCode",
                                               "BasebandCertId"};

}  // namespace

void special_case_get_domain(connection_context *ctx, const std::string *domain, Value &values) {
    if (!domain) {
        data_ark *store = ctx ? ctx->valueStore : nullptr;
        if (!store || !store->specialValues) return;
        lockconn *conn = &ctx->conn;
        auto add = [&](const char *name) {
            const std::string key = name;
            if (auto v = store->specialValues(conn, nullptr, &key)) values.set(key, std::move(*v));
        };
        for (const char *key : kNoDomainAdditions) add(key);
        const Value *telephony = values.get("TelephonyCapability");
        if (!telephony) {
            // Stored at start from the device facts, not computed.
            static const std::string kTelephony = "TelephonyCapability";
            if (auto v = data_ark_copy_value(store, nullptr, &kTelephony)) values.set(kTelephony, *v);
            telephony = values.get(kTelephony);
        }
        if (!telephony || !telephony->isBool() || !telephony->boolValue()) {
            values.set("BasebandStatus", Value("NoTelephonyCapabilty"));
            return;
        }
        for (const char *key : kTelephonyAdditions) add(key);
        return;
    }
    auto addFact = [&](const device_fact_row &row) {
        Value v = platform::devicefacts::copyAnswer(row.question);
        if (v.isNull())
            LOCKLOG("FWCopyAnswer(%s) returned NULL", row.question);
        else
            values.set(row.key, std::move(v));
    };
    if (*domain == "com.ovrin.international" || *domain == "com.ovrin.mobile.wireless_hostgate" ||
        *domain == "com.ovrin.mobile.battery" || *domain == "com.ovrin.mobile.software_behavior") {
        for (const auto &row : factTable().rows)
            if (sameOptional(row.domain, domain)) addFact(row);
    } else if (*domain == "com.ovrin.disk_usage" || *domain == "com.ovrin.disk_usage.factory") {
        if (auto info = gather_nand_info())
            values.set("NANDInfo", std::move(*info));
        else
            LOCKLOG("Could not get value for %s", "NANDInfo");
        // One reading of the volume serves every figure.
        const Value usage = platform::devicefacts::copyAnswer("DiskUsage");
        for (const char *figure : kStorageFigures) {
            if (const Value *v = usage.get(figure))
                values.set(figure, *v);
            else
                LOCKLOG("Could not get value for %s", figure);
        }
    } else if (*domain == "com.ovrin.mobile.internal") {
        for (const char *key : {"CarrierBuild", "IsInternal", "UIBuild"}) {
            const std::string k = key;
            if (const device_fact_row *row = device_fact_for(domain, &k)) addFact(*row);
        }
    }
}

void data_ark_install_special_values(data_ark *store) {
    store->specialValues = [](lockconn *, const std::string *domain, const std::string *key) -> std::optional<Value> {
        if (const device_fact_row *row = device_fact_for(domain, key)) {
            Value v = platform::devicefacts::copyAnswer(row->question);
            if (!v.isNull()) return v;
            LOCKLOG("FWCopyAnswer(%s) returned NULL", row->question);
        }
        return special_case_get(domain, key);
    };
}

void handle_get_value(connection_context *ctx, const Value &message, const std::string *label) {
    Value reply = create_response("GetValue");
    if (!message.isDictionary()) {
        reply.set("Warning", Value("hinky message passed in"));
        set_response_error(true, __func__, reply, "GetProhibited");
        return send_response(&ctx->conn, std::move(reply));
    }
    const Value *d = message.get("Domain");
    const Value *k = message.get("Key");
    std::optional<std::string> domainS, keyS;
    if (d && d->isString()) domainS = *d->asString();
    if (k && k->isString()) keyS = *k->asString();
    const std::string *domain = domainS ? &*domainS : nullptr;
    const std::string *key = keyS ? &*keyS : nullptr;
    if (domain) reply.set("Domain", Value(*domain));
    if (key) reply.set("Key", Value(*key));
    std::string who = label ? *label : std::string("BOGUS");
    if (domain)
        LOCKLOG_VERBOSE("%s attempting to get [%s]:[%s]", who, *domain, key ? *key : std::string("NULL"));
    else
        LOCKLOG_VERBOSE("%s attempting to get [%s]", who, key ? *key : std::string("NULL"));
    std::string warning;
    auto finish = [&]() {
        if (!warning.empty()) {
            LOCKLOG("HEY!!!!! %s %s", who, warning);
            reply.set("Warning", Value(warning));
        }
        send_response(&ctx->conn, std::move(reply));
    };
    if (key) {
        if (!connection_can_get_key(ctx, domain, key, label, &warning, false)) {
            set_response_error(true, __func__, reply, "GetProhibited");
            return finish();
        }
    } else if (!domain && ctx->type == CONN_TYPE_APPLICATION) {
        warning = "attempting to get [NULL]:[NULL]- fetch explicit values please!";
    }
    auto value = data_ark_copy(&ctx->conn, ctx->valueStore, domain, key);
    if (!value) {
        set_response_error(false, __func__, reply, "MissingValue");
        return finish();
    }
    if (!key && value->isDictionary()) {
        // Facts of the domain are answered now, never stored.
        special_case_get_domain(ctx, domain, *value);
        Value filtered = Value::dictionary();
        for (const auto &[name, v] : *value->asDictionary()) {
            std::string ignored;
            if (connection_can_get_key(ctx, domain, &name, label, &ignored, false)) filtered.set(name, v);
        }
        value = std::move(filtered);
    }
    reply.set("Value", std::move(*value));
    finish();
}

namespace {

std::optional<std::string> optionalString(const Value &message, const char *name) {
    const Value *v = message.get(name);
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}

bool listContains(data_ark *store, const char *listKey, const std::string &wanted, const char *missingLog,
                  const char *unsupportedLog) {
    std::string domain = "com.ovrin.international", key = listKey;
    auto list = data_ark_copy(nullptr, store, &domain, &key);
    if (!list || !list->isArray()) {
        LOCKLOG("%s", missingLog);
        return false;
    }
    for (const Value &v : *list->asArray())
        if (v.stringValue() == wanted) return true;
    LOCKLOG(unsupportedLog, wanted);
    return false;
}

// A locale or keyboard starting with th_TH@ is taken as th_TH.
std::string normalisedLocale(const std::string &s) { return s.rfind("th_TH@", 0) == 0 ? "th_TH" : s; }

bool verify_set(data_ark *store, const std::string *domain, const std::string &key, const Value &value) {
    if (!domain) {
        if (key == "DeviceName") {
            // Only an explicit "no" of the device-management policy forbids
            // renaming, as for installing and removing apps.
            namespace mc = platform::managedconfig;
            if (mc::effectiveBoolValueForSetting(mc::MCFeatureDeviceNameModificationAllowed) == false) return false;
            return !value.isString() || sanitize_device_name(value).has_value();
        }
        if (key == "UntrustedHostBUID") {
            if (!value.isString()) {
                LOCKLOG("attempted to set UntrustedHostID to a non-string");
                return false;
            }
            size_t length = icu::UnicodeString::fromUTF8(value.stringValue()).length();
            if (length > 50) {
                LOCKLOG("attempted to set UntrustedHostID to a string of length %llu (too long)",
                        static_cast<unsigned long long>(length));
                return false;
            }
        }
        return true;
    }
    if (*domain == "com.ovrin.mobile.internal" && key == "VoidWarranty") {
        std::string t = "TelephonyCapability";
        auto v = data_ark_copy_value(store, nullptr, &t);
        return v && v->isBool() && v->boolValue();
    }
    if (*domain == "com.ovrin.international") {
        struct Check {
            const char *key, *list, *notString, *missing, *unsupported;
        };
        static const Check kChecks[] = {
            {"Language", "SupportedLanguages", "Language value is not a string", "Could not lookup supported languages",
             "Unsupported language: %s"},
            {"Locale", "SupportedLocales", "Locale value is not a string", "Could not lookup supported locales",
             "Unsupported locale: %s"},
            {"Keyboard", "SupportedKeyboards", "Keyboard value is not a string", "Could not lookup supported keyboards",
             "Unsupported keyboard: %s"},
        };
        for (const Check &c : kChecks) {
            if (key != c.key) continue;
            if (!value.isString()) {
                LOCKLOG("%s", c.notString);
                return false;
            }
            std::string wanted = key == "Language" ? value.stringValue() : normalisedLocale(value.stringValue());
            return listContains(store, c.list, wanted, c.missing, c.unsupported);
        }
    }
    return true;
}

}  // namespace

namespace {

void setValue(connection_context *ctx, const Value &message, const std::string *label, bool save) {
    Value reply = create_response("SetValue");
    if (!message.isDictionary()) {
        reply.set("Warning", Value("Invalid message."));
        set_response_error(true, __func__, reply, "SetProhibited");
        return send_response(&ctx->conn, std::move(reply));
    }
    auto keyS = optionalString(message, "Key");
    auto domainS = optionalString(message, "Domain");
    const Value *value = message.get("Value");
    if (!keyS || !value) {
        set_response_error(true, __func__, reply, "MissingKey");
        return send_response(&ctx->conn, std::move(reply));
    }
    const std::string *domain = domainS ? &*domainS : nullptr;
    const std::string &key = *keyS;
    std::string who = label ? *label : std::string("BOGUS");
    LOCKLOG_VERBOSE("%s attempting to set [%s]:[%s] to [%s] of type %ld", who, orNull(domain), key,
                    value->description(), static_cast<long>(value->type()));
    reply.set("Key", Value(key));
    reply.set("Value", *value);
    if (domain) reply.set("Domain", Value(*domain));
    std::string warning;
    auto finish = [&]() {
        if (!warning.empty()) {
            LOCKLOG("HEY!!!!! %s %s", who, warning);
            reply.set("Warning", Value(warning));
        }
        // A saved value is on disk before the host hears of it.
        if (save) data_ark_store(ctx->valueStore);
        send_response(&ctx->conn, std::move(reply));
    };
    data_ark *store = ctx->valueStore;
    if (data_ark_has_mark(store, domain, &key, kVolatile)) {
        set_response_error(true, __func__, reply, "SetProhibited");
        return finish();
    }
    if (data_ark_has_mark(store, domain, &key, kPasscodeGuarded) &&
        trust_get_environment().lockState() == platform::keystore::kDeviceLockStateNoPasscode) {
        set_response_error(true, __func__, reply, "PasscodeRequired");
        return finish();
    }
    // Applications always need the fine-grained entitlement to write.
    bool applicationAllowed = false;
    if (ctx->type == CONN_TYPE_APPLICATION) {
        applicationAllowed = finegrained_entitlement_allows(ctx, label, domain, &key, 5);
        if (!applicationAllowed)
            warning = platform::format(
                "client %s's entitlement plist must have a com.ovrin.private.hostgate.finegrained-set key whose "
                "value is an array containing the string %s/%s%s",
                who, orNull(domain), key, "");
    }
    bool allowed = data_ark_has_mark(store, domain, &key, kSettableWithoutSession) || applicationAllowed ||
                   (ctx->type != CONN_TYPE_APPLICATION && !ctx->sessionID.empty() &&
                    !data_ark_has_mark(store, domain, &key, kHostHidden) &&
                    !data_ark_has_mark(store, domain, &key, kHostReadOnly));
    if (!allowed || !verify_set(store, domain, key, *value)) {
        set_response_error(true, __func__, reply, "SetProhibited");
        return finish();
    }
    if (data_ark_set(store, domain, &key, *value) != 0) {
        // A value that was not stored is not reported as set.
        set_response_error(true, __func__, reply, "SetProhibited");
        return finish();
    }
    special_case_set(store, domain, &key, *value);
    finish();
}

}  // namespace

void handle_set_value(connection_context *ctx, const Value &message, const std::string *label) {
    setValue(ctx, message, label, false);
}

void handle_save_value(connection_context *ctx, const Value &message, const std::string *label) {
    setValue(ctx, message, label, true);
}

void handle_remove_value(connection_context *ctx, const Value &message, const std::string *label) {
    Value reply = create_response("RemoveValue");
    if (!message.isDictionary()) {
        reply.set("Warning", Value("hinky message passed in"));
        set_response_error(true, __func__, reply, "RemoveProhibited");
        return send_response(&ctx->conn, std::move(reply));
    }
    auto keyS = optionalString(message, "Key");
    auto domainS = optionalString(message, "Domain");
    if (!keyS) {
        set_response_error(true, __func__, reply, "MissingValue");
        return send_response(&ctx->conn, std::move(reply));
    }
    const std::string *domain = domainS ? &*domainS : nullptr;
    const std::string &key = *keyS;
    std::string who = label ? *label : std::string("BOGUS");
    LOCKLOG_VERBOSE("%s attempting to remove [%s]:[%s]", who, orNull(domain), key);
    reply.set("Key", Value(key));
    if (domain) reply.set("Domain", Value(*domain));
    std::string warning;
    auto finish = [&]() {
        if (!warning.empty()) {
            LOCKLOG("HEY!!!!! %s %s", who, warning);
            reply.set("Warning", Value(warning));
        }
        send_response(&ctx->conn, std::move(reply));
    };
    data_ark *store = ctx->valueStore;
    if (data_ark_has_mark(store, domain, &key, kVolatile)) {
        LOCKLOG("ImmutableValue");
        set_response_error(true, __func__, reply, "RemoveProhibited");
        return finish();
    }
    if (ctx->type == CONN_TYPE_APPLICATION) {
        if (!finegrained_entitlement_allows(ctx, label, domain, &key, 6)) {
            warning = platform::format(
                "client %s's entitlement plist must have a com.ovrin.private.hostgate.finegrained-remove key whose "
                "value is an array containing the string %s/%s%s",
                who, orNull(domain), key, "");
            set_response_error(true, __func__, reply, "RemoveProhibited");
            return finish();
        }
    } else if (ctx->sessionID.empty() || data_ark_has_mark(store, domain, &key, kHostHidden) ||
               data_ark_has_mark(store, domain, &key, kHostReadOnly)) {
        set_response_error(true, __func__, reply, "RemoveProhibited");
        return finish();
    }
    if (data_ark_remove(store, domain, &key) != 0) set_response_error(true, __func__, reply, "RemoveProhibited");
    finish();
}

void seed_value_store(data_ark *store) {
    auto mark = [store](const char *domain, const char *key, std::initializer_list<int> sets) {
        std::string d = domain ? domain : "", k = key ? key : "";
        for (int set : sets) data_ark_mark(store, domain ? &d : nullptr, key ? &k : nullptr, set);
    };
    auto set = [store](const char *domain, const char *key, Value v) {
        std::string d = domain ? domain : "", k = key;
        data_ark_set(store, domain ? &d : nullptr, &k, v);
    };
    for (const auto &row : factTable().rows) {
        if (row.unpairedReadable)
            mark(row.domain, row.key, {kVolatile, kDeviceFact, kUnpairedReadable});
        else
            mark(row.domain, row.key, {kVolatile, kDeviceFact});
    }
    for (const auto &[key, question] :
         {std::pair{"ProductType", "ProductType"}, {"DeviceClass", "DeviceClass"}, {"TelephonyCapability", "HasBaseband"}}) {
        mark(nullptr, key, {kVolatile, kUnpairedReadable});
        Value v = platform::devicefacts::copyAnswer(question);
        if (!v.isNull()) set(nullptr, key, v);
    }
    for (const char *k : {"uptodate", "uptodate_build", "epoch_build", "TimerSet"}) mark("com.ovrin.who", k, {kHostHidden});
    {
        std::string d = "com.ovrin.who", k = "epoch_build";
        auto v = data_ark_copy_value(store, &d, &k);
        if (!v || !v->isString()) {
            Value build = platform::devicefacts::copyAnswer("BuildVersion");
            if (!build.isNull()) data_ark_set(store, &d, &k, build);
        }
        std::string old = "com.ovrin.mobile.who";
        for (std::string key : {"uptodate", "uptodate_build", "epoch_build"}) data_ark_remove(store, &old, &key);
    }
    for (const char *k : {"StoredIdentity", "StoredIDBuild", "FirstMauvelWelkoCompletion", "FirstFreePairExpired",
                          "InverseDeviceID", "PreviousSIMStatus", "DevicePrivateKey"})
        mark(nullptr, k, {kHostHidden});
    for (const char *k : {"TrustedHostAttached", "HostAttached", "IntegratedCircuitCardIdentity",
                          "InternationalMobileSubscriberIdentity", "SIMStatus", "PhoneNumber"})
        mark(nullptr, k, {kVolatile});
    mark("com.ovrin.mobile.hostgate.paired_hosts", nullptr, {kVolatile});
    mark("com.ovrin.mobile.backup", "Version", {kVolatile});
    mark("com.ovrin.disk_usage", "MobileApplicationUsage", {kVolatile});
    mark("com.ovrin.disk_usage.factory", "MobileApplicationUsage", {kVolatile});
    mark("com.ovrin.mobile.internal", "VoidWarranty", {kHostHidden});
    mark("com.ovrin.mobile.restriction", "ProhibitAppInstall", {kHostHidden, kHostReadOnly});
    mark("com.ovrin.mobile.restriction", "ProhibitAppDelete", {kHostHidden, kHostReadOnly});
    for (const char *k : {"MelistoSetupComplete", "FamilyID", "MinMelistoVersion", "MinDessinVersion"})
        mark("com.ovrin.mobile.Melisto", k, {kUnpairedReadable});
    mark(nullptr, "UntrustedHostBUID", {kUnpairedReadable, kSettableWithoutSession, kUnsaved});
    for (const char *k : {"ScienceReportComplete", "IDLastSeenAtBoot", "IDLastSeenAtBootBuild"})
        mark("com.ovrin.smf", k, {kUnpairedReadable});
    for (const char *k : {"IDAMConfig", "DevicePublicKey", "ProtocolVersion"}) mark(nullptr, k, {kUnpairedReadable});
    set(nullptr, "ProtocolVersion", Value("2"));
    for (const char *k : {"EnableWifiPairing", "EnableWifiDebugging"})
        mark("com.ovrin.mobile.wireless_hostgate", k, {kUnpairedReadable, kPasscodeGuarded});
    mark(nullptr, "DeviceName", {kUnpairedReadable, kNetworkReadable, kChangeNotDirtying});
    mark("com.ovrin.international", "SupportedLanguages", {kVolatile});
    mark("com.ovrin.international", "SupportedLocales", {kVolatile});
    {
        Value languages = Value::array();
        for (const std::string &l : platform::locale::systemLanguages()) languages.push(Value(l));
        if (languages.asArray()->empty()) LOCKLOG("Could not load the supported languages");
        set("com.ovrin.international", "SupportedLanguages", languages);
        // An available locale with a country whose language is supported,
        // in the same script or with none of its own.
        namespace loc = platform::locale;
        auto part = [](const Value::Dictionary &d, const char *k) {
            auto it = d.find(k);
            return it == d.end() ? std::string() : it->second.stringValue();
        };
        std::vector<std::pair<std::string, std::string>> wanted;
        for (const Value &l : *languages.asArray()) {
            auto c = loc::componentsFromLocaleIdentifier(l.stringValue());
            wanted.emplace_back(part(c, loc::kLocaleLanguageCode), part(c, loc::kLocaleScriptCode));
        }
        Value locales = Value::array();
        for (const std::string &id : loc::availableLocaleIdentifiers()) {
            auto c = loc::componentsFromLocaleIdentifier(id);
            if (part(c, loc::kLocaleCountryCode).empty()) continue;
            std::string language = part(c, loc::kLocaleLanguageCode), script = part(c, loc::kLocaleScriptCode);
            for (const auto &[wl, ws] : wanted)
                if (wl == language && (script.empty() || script == ws)) {
                    locales.push(Value(id));
                    break;
                }
        }
        if (locales.asArray()->empty()) LOCKLOG("Could not load the supported locales");
        set("com.ovrin.international", "SupportedLocales", locales);
    }
    for (const char *k : {"ProductName", "HardwareModel", "ProductVersion", "ProductType"})
        mark(nullptr, k, {kNetworkReadable});
    for (const char *k : {"Bookmarks", "Calendars", "Contacts", "Notes", "Mail Accounts",
                          "DeviceHandlesDefaultCalendar", "SyncSupportsCalDAV", "SupportsEncryptedBackups",
                          "DeviceSupportsClearingData"})
        mark("com.ovrin.mobile.sync_data_class", k, {kVolatile});
    for (const char *k : {"Bookmarks", "Calendars", "Contacts", "Notes"})
        set("com.ovrin.mobile.sync_data_class", k, Value::dictionary());
    {
        Value mail = Value::dictionary();
        mail.set("ReadOnly", Value(true));
        set("com.ovrin.mobile.sync_data_class", "Mail Accounts", mail);
    }
    for (const char *k :
         {"DeviceHandlesDefaultCalendar", "SyncSupportsCalDAV", "SupportsEncryptedBackups", "DeviceSupportsClearingData"})
        set("com.ovrin.mobile.sync_data_class", k, Value(true));

    auto notifyOn = [store](const char *domain, const char *key, const char *name, int kinds) {
        std::string d = domain, k = key ? key : "";
        // One table per call: change and removal are two calls.
        for (int kind : {kDataArkNotifyOnChange, kDataArkNotifyOnSet, kDataArkNotifyOnRemove})
            if (kinds & kind) data_ark_notify_on(store, &d, key ? &k : nullptr, name, kind);
    };
    notifyOn("com.ovrin.mobile.Melisto.store", "QVPersonID", "com.ovrin.mobile.hostgate.MelistoAccountChanged", 4 | 2);
    notifyOn("com.ovrin.mobile.backup", nullptr, "com.ovrin.mobile.backup.domain_changed", 4);
    notifyOn("com.ovrin.mobile.data_sync", nullptr, "com.ovrin.mobile.data_sync.domain_changed", 1);
    for (const char *k : {"EnableWifiDebugging", "EnableWifiConnections", "EnableWifiPairing"})
        notifyOn("com.ovrin.mobile.wireless_hostgate", k, kSalutelServiceChanged, 4 | 2);
    notifyOn("com.ovrin.disk_usage", "MobileApplicationUsage", "com.ovrin.mobile.hostgate.disk_usage_changed", 1);
    notifyOn("com.ovrin.kestrix.developerdomain", "DeveloperStatus",
             "com.ovrin.mobile.hostgate.developer_status_changed", 4 | 2);
    notifyOn("com.ovrin.mauvelwelko", "backup_state", "com.ovrin.mauvelwelko.backup_state", 4 | 2);
    notifyOn("com.ovrin.mauvelwelko", "SetupState", "com.ovrin.mauvelwelko.SetupStateChanged", 4 | 2);
}

}  // namespace sys
