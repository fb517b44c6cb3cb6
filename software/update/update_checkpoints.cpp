#include "software/update/update_checkpoints.h"

#include <cstdlib>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/nvram_store.h"
#include "software/update/update_ipc.h"

namespace software::update {

using platform::Value;

namespace {

constexpr std::pair<const char *, const char *> kCheckpoints[] = {
    {"otaOutcome", "ota-outcome"},
    {"otaChildFailures", "ota-child-failures"},
    {"otaRebootRetryEnabled", "ota-reboot-retry-enabled"},
    {"otaRebootRetryZone", "ota-reboot-retry-zone"},
    {"otaAnomalies", "ota-anomalies"},
    {"otaInitialStepMonitor", "ota-step-monitor"},
    {"otaInitialStepNames", "ota-step-names"},
    {"otaInitialStepIDs", "ota-step-ids"},
    {"otaInitialStepResults", "ota-step-results"},
    {"otaInitialStepWarnings", "ota-step-warnings"},
    {"otaInitialStepCodes", "ota-step-codes"},
    {"otaInitialStepDomains", "ota-step-domains"},
    {"otaInitialStepError", "ota-step-error"},
    {"otaInitialUptime", "ota-step-uptime"},
    {"otaInitialBatteryLevel", "ota-step-battery-level"},
    {"otaInitialExternalPower", "ota-step-external-power"},
    {"otaInitialUserProgress", "ota-step-user-progress"},
    {"otaInitialResult", "ota-initial-result"},
    {"otaInitialFailureReason", "ota-initial-failure-reason"},
    {"otaInitialBreadcrumbs", "ota-initial-breadcrumbs"},
    {"otaRetryStepMonitor", "ota-retry-monitor"},
    {"otaRetryStepNames", "ota-retry-names"},
    {"otaRetryStepIDs", "ota-retry-ids"},
    {"otaRetryStepResults", "ota-retry-results"},
    {"otaRetryStepWarnings", "ota-retry-warnings"},
    {"otaRetryStepCodes", "ota-retry-codes"},
    {"otaRetryStepDomains", "ota-retry-domains"},
    {"otaRetryStepError", "ota-retry-error"},
    {"otaRetryUptime", "ota-retry-uptime"},
    {"otaRetryBatteryLevel", "ota-retry-battery-level"},
    {"otaRetryExternalPower", "ota-retry-external-power"},
    {"otaRetryUserProgress", "ota-retry-user-progress"},
    {"otaPerformShutdown", "ota-perform-shutdown"},
    {"restoreOutcome", "restore-outcome"},
    {"restoreChildFailures", "restore-child-failures"},
    {"restoreRebootRetryEnabled", "restore-reboot-retry-enabled"},
    {"restoreRebootRetryZone", "restore-reboot-retry-zone"},
    {"restoreAnomalies", "restore-anomalies"},
    {"restoreInitialStepMonitor", "restore-step-monitor"},
    {"restoreInitialStepNames", "restore-step-names"},
    {"restoreInitialStepIDs", "restore-step-ids"},
    {"restoreInitialStepResults", "restore-step-results"},
    {"restoreInitialStepWarnings", "restore-step-warnings"},
    {"restoreInitialStepCodes", "restore-step-codes"},
    {"restoreInitialStepDomains", "restore-step-domains"},
    {"restoreInitialStepError", "restore-step-error"},
    {"restoreRetryStepMonitor", "restore-retry-monitor"},
    {"restoreRetryStepNames", "restore-retry-names"},
    {"restoreRetryStepIDs", "restore-retry-ids"},
    {"restoreRetryStepResults", "restore-retry-results"},
    {"restoreRetryStepWarnings", "restore-retry-warnings"},
    {"restoreRetryStepCodes", "restore-retry-codes"},
    {"restoreRetryStepDomains", "restore-retry-domains"},
    {"restoreRetryStepError", "restore-retry-error"},
    {"restorePerformShutdown", "restore-perform-shutdown"},
};

constexpr const char *kNoOptionsEntry = "unable to get registry entry for IODeviceTree:/options\n";

}  // namespace

bool is_utf8(const platform::Bytes &b) {
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (b.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

int64_t checkpoint_number(const Value *value) {
    if (!value) return 0;
    std::string text;
    if (const auto *d = value->asData()) {
        if (!is_utf8(*d)) return 0;
        text.assign(d->begin(), d->end());
    } else if (const auto *s = value->asString()) {
        text = *s;
    } else {
        return 0;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

UMEventCheckpoint &UMEventCheckpoint::sharedInstance() {
    static UMEventCheckpoint *instance = new UMEventCheckpoint();
    return *instance;
}

UMEventCheckpoint &UMEventCheckpoint::init() {
    mapping_.clear();
    for (const auto &[key, variable] : kCheckpoints) mapping_.emplace_back(key, variable);
    return *this;
}

Value::Dictionary UMEventCheckpoint::nvramMapping() const {
    Value::Dictionary d;
    for (const auto &[key, variable] : mapping_) d[key] = Value(variable);
    return d;
}

void UMEventCheckpoint::setNvramMapping(const Value::Dictionary &mapping) {
    mapping_.clear();
    for (const auto &[key, variable] : mapping)
        if (variable.isString()) mapping_.emplace_back(key, variable.stringValue());
}

std::optional<Value::Dictionary> UMEventCheckpoint::lastSyncedNvram(const std::optional<std::string> &mountPoint) {
    log_update_message(true, "start\n");
    NvramStore &store = nvram_store();
    if (!store.present()) {
        log_update_message(true, kNoOptionsEntry);
        return std::nullopt;
    }
    std::optional<Value::Dictionary> live = store.copyAll();
    if (!live) log_update_message(true, "Could not load nvram from nvram\n");
    const std::string copyPath = mountPoint.value_or("/private/var") + "/" + kNvramFileCopy;
    std::optional<Value> file = platform::plist::readFile(platform::paths::resolve(copyPath));
    if (!file || !file->asDictionary()) return live;
    if (!live) return std::nullopt;
    if (!live->count("ota-uuid")) return live;

    auto number = [](const Value::Dictionary &d, const char *key) {
        auto it = d.find(key);
        return checkpoint_number(it == d.end() ? nullptr : &it->second);
    };
    const Value::Dictionary &copy = *file->asDictionary();
    const long liveSession = long(number(*live, "stavel-nvram-session"));
    const long liveSequence = long(number(*live, "stavel-nvram-sequence"));
    const long fileSession = long(number(copy, "stavel-nvram-session"));
    const long fileSequence = long(number(copy, "stavel-nvram-sequence"));
    if (fileSession > liveSession || (fileSession == liveSession && fileSequence >= liveSequence)) {
        log_update_message(true, "filesystem copy of nvram will be used. ([%ld][%ld] vs. [%ld][%ld])\n", fileSession,
                           fileSequence, liveSession, liveSequence);
        return copy;
    }
    log_update_message(true, "nvram is up to date and will be used. ([%ld][%ld] vs. [%ld][%ld])\n", fileSession,
                       fileSequence, liveSession, liveSequence);
    if (auto it = copy.find(kFileOnlyVarsKey); it != copy.end()) (*live)[kStaleFileOnlyVarsKey] = it->second;
    return live;
}

std::optional<Value::Dictionary> UMEventCheckpoint::checkpointNvramInfo(const Value::Dictionary *snapshot) {
    NvramStore &store = nvram_store();
    if (!store.present()) {
        log_update_message(true, kNoOptionsEntry);
        return std::nullopt;
    }
    const Value::Dictionary *stale = nullptr;
    if (snapshot)
        if (auto it = snapshot->find(kStaleFileOnlyVarsKey); it != snapshot->end()) stale = it->second.asDictionary();
    Value::Dictionary result;
    for (const auto &[key, variable] : mapping_) {
        std::string outputKey = key;
        Value value;
        if (snapshot) {
            if (auto it = snapshot->find(variable); it != snapshot->end()) {
                value = it->second;
            } else if (stale) {
                outputKey += "_s";
                if (auto s = stale->find(variable); s != stale->end()) value = s->second;
            }
        } else {
            value = store.copy(variable);
        }
        if (value.isNull()) continue;
        if (const auto *bytes = value.asData()) {
            if (!is_utf8(*bytes)) continue;
            value = Value(std::string(bytes->begin(), bytes->end()));
        }
        if (!value.isString()) {
            log_update_message(true, "NVRAM variable %@ has unexpected value '%@'\n", variable, value.description());
            continue;
        }
        result[outputKey] = value;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

bool UMEventCheckpoint::cleanupCheckpointsNvram(platform::Error *error) {
    NvramStore &store = nvram_store();
    if (!store.present()) {
        log_update_message(true, kNoOptionsEntry);
        platform::setError(error, platform::Error(kKernelReturnErrorDomain, int64_t(platform::devreg::kIOReturnNotFound)));
        return false;
    }
    for (const auto &[key, variable] : mapping_) {
        const IOReturn r = nvram_delete_variable(variable);
        if (r != platform::devreg::kIOReturnSuccess) {
            log_update_message(true, "clearing NVRAM variable failed with error : %d\n", int(r));
            platform::setError(error, platform::Error(kKernelReturnErrorDomain, int64_t(r)));
            return false;
        }
    }
    const IOReturn r = nvram_sync(platform::devreg::kIONVRAMSyncNowPropertyKey);
    if (r != platform::devreg::kIOReturnSuccess) {
        log_update_message(true, "NVRAM sync failed with error : %d\n", int(r));
        platform::setError(error, platform::Error(kKernelReturnErrorDomain, int64_t(r)));
        return false;
    }
    return true;
}

}  // namespace software::update
