#include "diagnostics/dailystats/daily_stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/dailystats/ad_report.h"
#include "diagnostics/dailystats/daily_log.h"
#include "diagnostics/dailystats/nand_info.h"
#include "diagnostics/dailystats/storage_log.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/daily_store.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/analytics/log_submission.h"
#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace diagnostics {
namespace {

using platform::Value;
namespace prefs = platform::prefs;
namespace analytics = platform::analytics;

constexpr const char *kTaskingIDKey = "TaskingID";
constexpr const char *kTaskingOSKey = "TaskingOS";
constexpr const char *kTaskingDigestKey = "TaskingDigest";
constexpr const char *kTaskingPayloadKey = "TaskingPayload";
constexpr const char *kLastOSUpdateKey = "LastOSUpdate";
constexpr const char *kScheduledTaskingKey = "ScheduledTasking";
constexpr const char *kAggressiveSubmissionDaysKey = "AggressiveSubmissionDays";

Value own(const char *key) { return prefs::copyValue(kDailyStatsDomain, key); }

std::string text(const Value &value) {
    if (const std::string *string = value.asString()) return *string;
    return value.isNull() ? std::string("(null)") : value.description();
}

std::vector<std::string> taskingDomains() {
    const Value setting = own(kTaskingDomainsKey);
    if (!setting.asArray()) return defaultTaskingDomains();
    std::vector<std::string> domains;
    for (const Value &name : *setting.asArray())
        if (name.asString()) domains.push_back(*name.asString());
    return domains;
}

// A tasking item the daemon may apply: a valid domain of the allow-list and
// a key; the rest is logged and left alone.
struct Item {
    std::string domain, key;
    Value value;
};

std::optional<Item> allowedItem(const Value &item, const std::vector<std::string> &domains) {
    const Value *domain = item.get("Domain"), *key = item.get("Key");
    if (!domain || !key || !domain->asString() || !key->asString() || key->asString()->empty()) {
        dailyLog().error("ignoring a tasking item without a domain and a key: %@", item);
        return std::nullopt;
    }
    const std::string &name = *domain->asString();
    if (!prefs::isValidDomain(name) || std::find(domains.begin(), domains.end(), name) == domains.end()) {
        dailyLog().error("ignoring a tasking item for the domain %@, which tasking may not change", name);
        return std::nullopt;
    }
    const Value *value = item.get("Value");
    return Item{name, *key->asString(), value ? *value : Value()};
}

std::optional<int64_t> diskUsageMebibytes(const Value &usage, const char *key) {
    const Value *value = usage.get(key);
    if (!value) return std::nullopt;
    if (auto bytes = value->asUInt()) return int64_t(*bytes >> 20);
    if (auto bytes = value->asInt()) return *bytes >> 20;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> defaultTaskingDomains() {
    return {"com.ovrin.da", "com.ovrin.aggregated", "com.ovrin.NANDInfo"};
}

std::optional<Value::Array> ActivatedAppInfoFromAppData(const Value &appData) {
    if (!appData.asArray()) return std::nullopt;
    Value::Array records;
    for (const Value &element : *appData.asArray()) {
        const Value *uuid = element.get("uuid"), *bundle = element.get("bundle_id"), *version = element.get("version"),
                    *adam = element.get("adam_id"), *arch = element.get("arch");
        if (!uuid || !uuid->asUuid() || !bundle || !bundle->asString() || !version || !version->asString() || !adam ||
            !adam->asInt() || !arch || !arch->asInt())
            continue;
        const std::string uuidText = uuid->asUuid()->string();  // 8-4-4-4-12
        records.push_back(Value(Value::Dictionary{{"bundle", *bundle},
                                                  {"version", *version},
                                                  {"adamID", Value(*adam->asInt())},
                                                  {"arch", Value(*arch->asInt())},
                                                  {"uuid", Value(uuidText)}}));
    }
    return records;
}

void RunDailyIfDayChanged(const std::optional<Value::Array> &appInfo) {
    const int32_t today = analytics::currentDayNumber();
    const int32_t yesterday = today - 1;
    const int64_t last = own(kLastReportedDayKey).intValue(0);
    if (last < yesterday) {
        RunDailyTasks(yesterday, appInfo);
        prefs::setValue(kDailyStatsDomain, kLastReportedDayKey, Value(int64_t{yesterday}));
        prefs::synchronize(kDailyStatsDomain);
    } else {
        dailyLog().notice("Day unchanged since last run");
    }
}

void RunDailyTasks(int32_t day, const std::optional<Value::Array> &appInfo) {
    dailyLog().notice("daily tasks for day %d", day);
    ReportDeviceStorageScalars();
    platform::Error error;
    if (!analytics::checkpointAggregationStore(&error)) dailyLog().error("cannot checkpoint the store: %@", error);
    if (analytics::DiagnosticLogSubmissionEnabled()) {
        ADReport report;
        report.writeLogForYesterdayWithAppInfo(day, appInfo);
    }
    // The structured records gathered so far go to the store.
    analytics::flush();
    ApplyScheduledTasking();
}

void ReportDeviceStorageScalars() {
    const Value usage = platform::devicefacts::copyAnswer("DiskUsage");
    const int64_t capacity = diskUsageMebibytes(usage, "TotalDiskCapacity").value_or(-1);
    const int64_t available = diskUsageMebibytes(usage, "TotalDataAvailable").value_or(-1);
    platform::Error error;
    if (!analytics::setScalarForToday("com.ovrin.homedeck.DiskUsageUserTotalBlocks", capacity, &error) ||
        !analytics::setScalarForToday("com.ovrin.homedeck.DiskUsageUserBlocksFree", available, &error))
        dailyLog().error("cannot record the disk usage: %@", error);
    ReportNANDInfoScalars();
    LogKernelECCEvents();
}

void ReportNANDInfoScalars() {
    DumpStorageStructuredLog(false);
    const auto info = CopyNANDInfo();
    if (!info) {
        dailyLog().error("failed to get NAND info dict");
        return;
    }
    if (auto failed = info->find(kNANDInfoErrorKey); failed != info->end()) {
        auto message = info->find(kNANDInfoErrorMessageKey);
        dailyLog().error("error reading nand info, error %@ with message %@", failed->second,
                         message == info->end() ? Value() : message->second);
        return;
    }
    platform::Error error;
    for (const auto &[key, value] : *info) {
        if (!value.isNumber()) continue;
        const int64_t number = value.asInt() ? *value.asInt()
                               : value.asUInt() ? int64_t(*value.asUInt())
                                                : int64_t(value.realValue());
        if (!analytics::setScalarForToday(key, number, &error)) dailyLog().error("cannot record %@: %@", key, error);
    }
}

void LogKernelECCEvents() {
    uint8_t event[platform::clock::kECCEventSize];
    auto read = [&] {
        size_t size = sizeof event;
        return platform::clock::sysctlbyname(platform::clock::kNextECCEventName, event, &size, nullptr, 0) == 0;
    };
    int logged = 0;
    bool ok = read();
    int lastError = ok ? 0 : errno;
    while (ok && logged < 10) {
        // At most the eight registers the event has room for.
        const unsigned count = std::min<unsigned>(event[1], 8);
        Value::Dictionary record{{"id", Value(int64_t{event[0]})}, {"count", Value(int64_t{event[1]})}};
        for (unsigned i = 0; i < count; ++i) {
            uint64_t reg = 0;
            std::memcpy(&reg, event + 8 + 8 * i, sizeof reg);
            record["reg" + std::to_string(i)] = Value(reg);
        }
        analytics::submitRecord(kECCStructuredRecordType, Value(std::move(record)));
        ++logged;
        ok = read();
        lastError = ok ? 0 : errno;
    }
    if (!ok && lastError != ENOENT && lastError != EBUSY)
        dailyLog().error("Unexpected errno (%d) reading ECC events from kernel", lastError);
}

void ApplyScheduledTasking() {
    const int32_t today = analytics::currentDayNumber();
    const auto version = platform::devicefacts::systemVersionDictionary();
    std::optional<std::string> build;
    if (version)
        if (auto it = version->find("ProductBuildVersion"); it != version->end() && it->second.asString())
            build = *it->second.asString();
    Value lastOS = own(kLastOSUpdateKey);
    const Value *lastVersion = lastOS.get("version");
    if (build && (!lastVersion || !lastVersion->asString() || *lastVersion->asString() != *build)) {
        dailyLog().notice("OS change since last run (%@ -> %@)", lastVersion ? text(*lastVersion) : "(null)", *build);
        lastOS = Value(Value::Dictionary{{"version", Value(*build)}, {"day", Value(int64_t{today})}});
        prefs::setValue(kDailyStatsDomain, kLastOSUpdateKey, lastOS);
    }

    const Value scheduled = prefs::copyValue(kFieldLogMoverDomain, kScheduledTaskingKey);
    const Value *scheduledID = scheduled.get(kTaskingIDKey);
    if (!scheduled.isDictionary() || !scheduledID) return;

    const Value curID = own(kTaskingIDKey), curOS = own(kTaskingOSKey);
    const Value buildValue = build ? Value(*build) : Value();
    if (curID.isNull() || !(curID == *scheduledID) || !(curOS == buildValue)) {
        const auto domains = taskingDomains();
        std::vector<std::string> touched;
        auto touch = [&](const std::string &domain) {
            if (std::find(touched.begin(), touched.end(), domain) == touched.end()) touched.push_back(domain);
        };
        if (!curID.isNull()) {
            dailyLog().notice("Tasking update (%@ -> %@, %@ -> %@)", text(curID), text(*scheduledID), text(curOS),
                              text(buildValue));
            const Value oldPayload = own(kTaskingPayloadKey);
            if (!oldPayload.isNull()) {
                if (oldPayload.asArray())
                    for (const Value &item : *oldPayload.asArray())
                        if (auto allowed = allowedItem(item, domains)) {
                            prefs::removeValue(allowed->domain, allowed->key);
                            touch(allowed->domain);
                        }
                for (const char *key : {kTaskingIDKey, kTaskingDigestKey, kTaskingPayloadKey})
                    prefs::removeValue(kDailyStatsDomain, key);
                touch(kDailyStatsDomain);
            }
        }
        if (const Value *payload = scheduled.get(kTaskingPayloadKey)) {
            if (payload->asArray())
                for (const Value &item : *payload->asArray())
                    if (auto allowed = allowedItem(item, domains)) {
                        platform::Error error;
                        if (!prefs::setValue(allowed->domain, allowed->key, allowed->value, &error))
                            dailyLog().error("cannot apply the tasking item %@: %@", item, error);
                        touch(allowed->domain);
                    }
            prefs::setValue(kDailyStatsDomain, kTaskingIDKey, *scheduledID);
            prefs::setValue(kDailyStatsDomain, kTaskingOSKey, buildValue);
            const Value *digest = scheduled.get(kTaskingDigestKey);
            prefs::setValue(kDailyStatsDomain, kTaskingDigestKey, digest ? *digest : Value());
            prefs::setValue(kDailyStatsDomain, kTaskingPayloadKey, *payload);
            touch(kDailyStatsDomain);
        }
        for (const auto &domain : touched) prefs::synchronize(domain);
        platform::notify::post(kTaskingChangedNotification);
    }

    const int64_t days = analytics::copyTaskingValue(kAggressiveSubmissionDaysKey).intValue(0);
    const Value *lastDay = lastOS.get("day");
    // The recorded day is our own, but read back from a file: no overflow.
    const __int128 difference = __int128{today} - (lastDay ? lastDay->intValue(0) : 0);
    const int64_t age = int64_t(std::min<__int128>(difference < 0 ? -difference : difference, INT64_MAX));
    if (age < days) {
        dailyLog().notice("Aggressive submission day %d of %d; triggering log submission", age, days);
        analytics::submitLogsNow();
    }
}

std::optional<DailyStatsRequest> DailyStatsRequestFromMessage(const Value &message) {
    if (!message.isDictionary() || platform::ipc::isErrorEvent(message)) return std::nullopt;
    DailyStatsRequest request;
    const Value *operation = message.get("operation");
    request.operation = operation && operation->asInt() ? *operation->asInt() : -1;
    if (request.operation == kOperationRunForDay) {
        const Value *value = message.get("value");
        const auto day = value && value->asInt() ? uint64_t(*value->asInt()) : value ? value->uintValue(0) : 0;
        request.day = static_cast<int32_t>(static_cast<uint32_t>(day & 0xffffffffu));
    } else if (request.operation == kOperationActivatedAppInfo) {
        const Value *appData = message.get("app_data");
        request.appInfo = ActivatedAppInfoFromAppData(appData ? *appData : Value());
    }
    return request;
}

void DailyStatsService::handleMessage(const Value &event, const std::shared_ptr<platform::ipc::Connection> &peer) {
    const auto request = DailyStatsRequestFromMessage(event);
    if (!request) return;
    if (!peer || !peer->hasEntitlement(kDailyStatsClientEntitlement)) {
        if (peer && peer->mayLogRefusal())
            dailyLog().error("refusing a message of %@, which lacks %s", peer->description(),
                             kDailyStatsClientEntitlement);
        return;
    }
    if (request->operation == kOperationActivatedAppInfo) {
        const Value list = request->appInfo ? Value(*request->appInfo) : Value::array();
        dailyLog().notice("dailystatsd got %sAAI:\n%@", waitingForAppInfo_ ? "requested " : "(unsolicited -- so ignoring) ",
                          list);
        if (waitingForAppInfo_) {
            waitingForAppInfo_ = false;
            RunDailyIfDayChanged(request->appInfo ? request->appInfo : std::optional<Value::Array>(Value::Array{}));
        }
        return;
    }
    if (onceTaken_) return;
    onceTaken_ = true;
    if (request->operation == kOperationStartLogging) {
        waitingForAppInfo_ = true;
        platform::notify::post(kLoggingNotification);
        dailyLog().notice("notified of logging status, waiting for activate app info");
    } else if (request->operation == kOperationRunForDay) {
        RunDailyTasks(request->day, std::nullopt);
    }
}

void DailyStatsService::finish() {
    if (!waitingForAppInfo_) return;
    dailyLog().notice("never received requested AAI, so moving along without it");
    waitingForAppInfo_ = false;
    RunDailyIfDayChanged(std::nullopt);
}

int DailyStatsMain(int argc, char **argv) {
    dailyLog().notice("dailystatsd started");
    if (argc >= 2) {
        const std::string argument = argv[1];
        if (argument == "-d") RunDailyIfDayChanged(std::nullopt);
        else if (argument == "-f") RunDailyTasks(analytics::currentDayNumber() - 1, std::nullopt);
        else if (argument == "-t") RunDailyTasks(analytics::currentDayNumber(), std::nullopt);
        else {
            dailyLog().notice("Unknown arg: %s", argument);
            std::fprintf(stderr, "usage: dailystatsd [-d|-f|-t]\n");
            dailyLog().notice("dailystatsd ended");
            return 2;
        }
    } else {
        auto service = std::make_shared<DailyStatsService>();
        platform::Error error;
        auto listener = platform::launch::ServiceListener::create(kDailyStatsServiceName,
                                                                  platform::dispatch::Queue::main(), &error);
        if (listener) {
            listener->listener()->setEventHandler([service](const platform::ipc::ListenerEvent &accepted) {
                const auto peer = accepted.peer;
                if (!peer) return;
                std::weak_ptr<platform::ipc::Connection> weak = peer;
                peer->setTargetQueue(platform::dispatch::Queue::main());
                peer->setEventHandler([service, weak](const Value &event) {
                    if (auto connection = weak.lock()) service->handleMessage(event, connection);
                });
                peer->activate();
            });
            listener->listener()->activate();
        } else {
            dailyLog().error("cannot serve %s: %@", kDailyStatsServiceName, error);
        }
        const double seconds = own(kIdleExitSecondsKey).realValue(kDefaultIdleExitSeconds);
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds > 0 && seconds <= 3600 ? seconds : kDefaultIdleExitSeconds));
        using Result = platform::dispatch::RunLoop::RunResult;
        for (Result r = Result::HandledSource; r == Result::HandledSource;)
            r = platform::dispatch::RunLoop::main().runFor(slice, true);
        service->finish();
        if (listener) listener->listener()->cancel();
    }
    analytics::flush();
    dailyLog().notice("dailystatsd ended");
    return 0;
}

}  // namespace diagnostics
