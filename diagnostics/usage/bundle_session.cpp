#include "diagnostics/usage/bundle_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/analytics/analytics.h"
#include "platform/appregistry/app_registry.h"
#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/clock/clock.h"
#include "platform/codesign/image_info.h"
#include "platform/log/log.h"

namespace diagnostics {

using platform::Value;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.aggregated", "UsageSession");
    return h;
}

struct NameTables {
    std::map<int64_t, std::string> arch, installType, appState;
};

const NameTables &tables() {
    static const NameTables t{
        {{1, "arm-32bit"}, {2, "arm-64bit"}},
        {{0, "none"},
         {1, "storeDownload"},
         {2, "restore"},
         {3, "automaticDownload"},
         {4, "sync"},
         {5, "automaticUpdate"},
         {6, "migration"}},
        {{0, "unknown"},
         {1, "terminated"},
         {2, "backgroundTaskSuspended"},
         {4, "backgroundRunning"},
         {8, "foregroundRunning"},
         {16, "processServer"},
         {32, "foregroundRunningObscured"}},
    };
    return t;
}

std::string nameIn(const std::map<int64_t, std::string> &table, int64_t n) {
    auto it = table.find(n);
    return it != table.end() ? it->second : platform::format("<unknown-%lld>", static_cast<long long>(n));
}

// "foreground" and "background"; other states have no position.
const char *positionOf(uint32_t state) {
    if (state == kAppStateForegroundRunning) return "foreground";
    if (state == kAppStateBackgroundRunning) return "background";
    return nullptr;
}

uint32_t wallClockSeconds() {
    auto since = platform::clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> stringProperty(const AppRecord &record, std::string_view name) {
    auto v = record.valueForProperty(name);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

std::optional<int64_t> numberProperty(const AppRecord &record, std::string_view name) {
    auto v = record.valueForProperty(name);
    if (v && v->isNumber()) return v->asInt();
    return std::nullopt;
}

std::optional<Value::Uuid> uuidProperty(const AppRecord &record, std::string_view name) {
    auto v = record.valueForProperty(name);
    if (!v) return std::nullopt;
    if (auto u = v->asUuid()) return u;
    if (v->asString()) return Value::Uuid::fromString(*v->asString());
    return std::nullopt;
}

// The integer value of a stored number: integers exactly, reals truncated
// and held to the 64-bit range (a file read back may hold any number).
int64_t integerOf(const Value &v) {
    if (v.isBool()) return v.boolValue();
    if (auto n = v.asInt()) return *n;
    if (v.asUInt()) return std::numeric_limits<int64_t>::max();
    return platform::truncatedInt64(v.realValue());
}

Value orEmpty(const std::optional<std::string> &s) { return s ? Value(*s) : Value(""); }
Value orEmpty(const std::optional<int64_t> &n) { return n ? Value(*n) : Value(""); }

}  // namespace

bool ADBundleExtension::isBeta(const AppRecord &record) {
    auto entitlements = record.valueForProperty("entitlements");
    return entitlements && entitlements->get("beta-reports-active") != nullptr;
}

bool ADBundleExtension::is3rdParty(const AppRecord &record) {
    auto type = stringProperty(record, "applicationType");
    if (!type || *type == platform::appregistry::kBundleTypeSystem || *type == platform::appregistry::kBundleTypeInternal)
        return false;
    return *type != "Hidden";
}

std::string ADBundleExtension::versionedKey(const AppRecord &record) {
    return platform::format("%@:%@:%@", stringProperty(record, "bundleIdentifier").value_or("(null)"),
                            stringProperty(record, "bundleVersion").value_or("(null)"),
                            stringProperty(record, "shortVersionString").value_or("(null)"));
}

void ADBundleSession::initialize() { (void)tables(); }

std::string ADBundleSession::archName(int64_t arch) { return nameIn(tables().arch, arch); }
std::string ADBundleSession::installTypeName(int64_t type) { return nameIn(tables().installType, type); }
std::string ADBundleSession::appStateName(int64_t state) { return nameIn(tables().appState, state); }

ADBundleSession::ADBundleSession(std::string bundleID, bool isExtension)
    : ADBundleSession(std::move(bundleID), isExtension, nullptr, false) {}

ADBundleSession::ADBundleSession(std::string bundleID, const AppRecord &appProxy)
    : ADBundleSession(std::move(bundleID), false, &appProxy, true) {}

ADBundleSession::ADBundleSession(std::string bundleID, bool isExtension, const AppRecord *appProxy, bool isViaLS) {
    initialize();
    bundleID_ = std::move(bundleID);
    appstate_.state = kAppStateTerminated;
    is_extension_ = isExtension;
    key_ = ADSessionPersistenceManager::uniqueKey();
    std::optional<AppRecord> fetched;
    if (!appProxy) {
        if (auto record = platform::appregistry::applicationForBundleID(*bundleID_)) {
            fetched.emplace(std::move(*record));
            appProxy = &*fetched;
        }
    }
    if (appProxy) {
        bundleVers_ = stringProperty(*appProxy, "bundleVersion");
        shortVers_ = stringProperty(*appProxy, "shortVersionString");
        vendorID_ = uuidProperty(*appProxy, "deviceIdentifierForVendor");
        adamID_ = numberProperty(*appProxy, "itemID");
        cohort_ = stringProperty(*appProxy, "storeCohortMetadata");
        storeFront_ = numberProperty(*appProxy, "storeFront");
        isBeta_ = ADBundleExtension::isBeta(*appProxy);
        is3rdParty_ = ADBundleExtension::is3rdParty(*appProxy);
    }
    logger().notice(isViaLS ? "Tracking %@ (via LS)" : "Tracking %@ (via activity)", *bundleID_);
    persistBundleRecord();
}

ADBundleSession::ADBundleSession(const Value::Array &recordArray) {
    initialize();
    size_t i = 0;
    // The slot in turn, taken (and passed) only when it fits.
    auto take = [&](auto fits) -> const Value * {
        if (i >= recordArray.size() || !fits(recordArray[i])) return nullptr;
        return &recordArray[i++];
    };
    auto isString = [](const Value &v) { return v.isString(); };
    auto isNumber = [](const Value &v) { return v.isNumber(); };
    auto hasInteger = [](const Value &v) { return v.isNumber() || v.isBool(); };
    auto hasUnsigned = [](const Value &v) { return v.asUInt().has_value() || v.isBool(); };

    if (const Value *v = take(isString)) bundleID_ = *v->asString();
    if (const Value *v = take(hasInteger))
        appstate_.arch = static_cast<int32_t>(std::clamp<int64_t>(integerOf(*v), INT32_MIN, INT32_MAX));
    const Value *uuidText = take(isString);
    auto uuid = uuidText ? Value::Uuid::fromString(*uuidText->asString()) : std::nullopt;
    if (uuid)
        appstate_.uuid = *uuid;
    else
        logger().error("Error while trying to fill up appstate.uuid for %@",
                       uuidText ? *uuidText->asString() : std::string("(null)"));
    if (const Value *v = take(isString)) bundleVers_ = *v->asString();
    if (const Value *v = take(isString)) shortVers_ = *v->asString();
    if (const Value *v = take(isString)) vendorID_ = Value::Uuid::fromString(*v->asString());
    if (const Value *v = take(isNumber); v && integerOf(*v) != 0) adamID_ = integerOf(*v);
    if (const Value *v = take(isString)) cohort_ = *v->asString();
    if (const Value *v = take(isNumber); v && integerOf(*v) != 0) storeFront_ = integerOf(*v);
    if (const Value *v = take(hasInteger)) isBeta_ = v->isBool() ? v->boolValue() : v->realValue() != 0;
    if (const Value *v = take(hasUnsigned)) key_ = static_cast<uint32_t>(v->isBool() ? v->boolValue() : v->uintValue());
}

void ADBundleSession::refreshWithAppProxy(const AppRecord &appProxy) {
    bool changed = false;
    auto vendor = uuidProperty(appProxy, "deviceIdentifierForVendor");
    if (!vendor || vendor != vendorID_) changed = true, vendorID_ = vendor;
    auto adam = numberProperty(appProxy, "itemID");
    if (adam != adamID_) changed = true, adamID_ = adam;
    auto cohort = stringProperty(appProxy, "storeCohortMetadata");
    if (!cohort || cohort != cohort_) changed = true, cohort_ = cohort;
    auto front = numberProperty(appProxy, "storeFront");
    if (front != storeFront_) changed = true, storeFront_ = front;
    bool beta = ADBundleExtension::isBeta(appProxy);
    if (beta != isBeta_) changed = true, isBeta_ = beta;
    is3rdParty_ = ADBundleExtension::is3rdParty(appProxy);
    if (changed) {
        key_ = ADSessionPersistenceManager::uniqueKey();
        persistBundleRecord();
    }
}

std::string ADBundleSession::description() const {
    std::string events;
    for (size_t i = 0; i < events_.size(); ++i) events += (i ? "\r    " : "") + events_[i].description();
    return platform::format("<%u>%@:%@:%@%@\r    %@\r", key_, bundleID_.value_or("(null)"), bundleVers_.value_or("(null)"),
                            shortVers_.value_or("(null)"), isBeta_ ? " [BETA]" : "", events);
}

void ADBundleSession::updateStateAtFromPid(uint32_t state, double now, pid_t pid) {
    const uint32_t old = appstate_.state;
    if (pid != 0 && old == kAppStateTerminated) {
        if (auto uuid = platform::codesign::imageUuidOfProcess(pid)) appstate_.uuid = *uuid;
        if (auto wide = platform::codesign::processIs64Bit(pid)) appstate_.arch = *wide ? 2 : 1;
    }
    if (old != state) {
        const std::string &id = *bundleID_;
        logger().debug("AppStateChange: %@ (%d) %@ => %@", id, static_cast<int>(pid), appStateName(old),
                       appStateName(state));
        const int64_t d = std::llround(now - appstate_.abs_time);
        namespace analytics = platform::analytics;
        if (state == kAppStateForegroundRunning && old == kAppStateTerminated)
            analytics::addValueForScalarKey("appLaunchCount." + id, 1);
        if (state == kAppStateForegroundRunning) analytics::addValueForScalarKey("appActivationCount." + id, 1);
        if (state == kAppStateBackgroundRunning && old == kAppStateTerminated)
            analytics::addValueForScalarKey("appLaunchBackgroundCount." + id, 1);
        if (old == kAppStateForegroundRunning) analytics::addValueForScalarKey("appActiveTime." + id, d);
        if (old == kAppStateBackgroundRunning && d != 0)
            analytics::addValueForScalarKey("appBackgroundActiveTime." + id, d);
        if (old == kAppStateForegroundRunning)
            addEventDurationAt(old, static_cast<uint32_t>(d), wallClockSeconds());

        if (const char *position = positionOf(state)) {
            Value payload(Value::Dictionary{{"bundleID", Value(id)}, {"position", Value(position)}, {"count", Value(1)}});
            analytics::sendEvent("com.ovrin.appUsage.activation", payload);
            if (old == kAppStateTerminated) analytics::sendEvent("com.ovrin.appUsage.launch", payload);
        }
        if (const char *position = positionOf(old)) {
            analytics::sendEvent("com.ovrin.appUsage.session",
                                 Value(Value::Dictionary{{"bundleID", Value(id)},
                                                         {"position", Value(position)},
                                                         {"count", Value(1)},
                                                         {"duration", Value(static_cast<uint32_t>(d))}}));
        }
    }
    appstate_.state = state;
    appstate_.abs_time = now;
}

bool ADBundleSession::isSameVersion(const ADBundleSession *other) const {
    return other && other->shortVers_ == shortVers_ && other->bundleVers_ == bundleVers_;
}

std::string ADBundleSession::versionKey() const {
    return platform::format("%@:%@:%@", bundleID_.value_or("(null)"), bundleVers_.value_or("(null)"),
                            shortVers_.value_or("(null)"));
}

void ADBundleSession::addEventDurationAt(uint32_t, uint32_t, uint32_t) { active_since_last_check_ = true; }

void ADBundleSession::appendEvent(const ADSessionEvent &event) { events_.push_back(event); }

Value ADBundleSession::getInfoWithFormatter(const std::function<std::string(double)> &formatter) {
    logger().info("processing %@ with %d events", bundleID_.value_or("(null)"), static_cast<int>(events_.size()));
    Value::Array list;
    for (const auto &event : events_) {
        const uint32_t word = event.appState();
        const uint32_t kind = eventKind(word);
        Value::Dictionary d;
        auto date = [&](double at) { d["date"] = Value(formatter(at)); };
        switch (kind) {
        case 0:
            d["type"] = Value("app_session");
            d["duration"] = Value(event.duration());
            date(double(event.endtime()) - double(event.duration()));
            d["state"] = Value(appStateName(word & ~kEventKindMask));
            break;
        case 1:
        case 3:
            d["type"] = Value(kind == 1 ? "app_install" : "app_start_install");
            d["install_type"] = Value(installTypeName(word & 0xFF));
            d["is_update"] = Value(bool(word & (1u << 15)));
            d["is_redownload"] = Value(bool(word & (1u << 14)));
            date(event.endtime());
            break;
        case 2:
            d["type"] = Value("app_uninstall");
            date(event.endtime());
            if (!(word & (1u << 13))) d["not_user_initiated"] = Value(true);
            break;
        case 4:
        case 5:
            d["type"] = Value(kind == 4 ? "app_install_fail" : "app_install_cancel");
            date(event.endtime());
            break;
        default:
            continue;
        }
        list.push_back(Value(std::move(d)));
    }
    events_.clear();
    Value::Dictionary info{
        {"app_bundleid", orEmpty(bundleID_)},
        {"app_cohort", orEmpty(cohort_)},
        {"app_storefront", orEmpty(storeFront_)},
        {"app_events", Value(std::move(list))},
        {"app_build_version", orEmpty(bundleVers_)},
        {"app_version", orEmpty(shortVers_)},
        {"app_sessionreporter_key", vendorID_ ? Value(vendorID_->string()) : Value("")},
        {"app_adamid", orEmpty(adamID_)},
        {"app_is_beta", Value(isBeta_)},
    };
    if (appstate_.arch != 0) {
        info["slice_uuid"] = Value(appstate_.uuid.string());
        info["app_arch"] = Value(archName(appstate_.arch));
    }
    return Value(std::move(info));
}

Value::Array ADBundleSession::recordArray() const {
    if (!bundleID_) return {};
    return {
        Value(*bundleID_),
        Value(appstate_.arch),
        Value(appstate_.uuid.string()),
        orEmpty(bundleVers_),
        orEmpty(shortVers_),
        vendorID_ ? Value(vendorID_->string()) : Value(""),
        Value(adamID_.value_or(0)),
        orEmpty(cohort_),
        Value(storeFront_.value_or(0)),
        Value(isBeta_),
        Value(key_),
    };
}

std::optional<Value> ADBundleSession::copyBasicInfoSinceLastCheckAsNbxObject() {
    const bool active = active_since_last_check_;
    active_since_last_check_ = false;
    if (!active) return std::nullopt;
    const std::string build = bundleVers_.value_or("???");
    return Value(Value::Dictionary{
        {"bundle_id", orEmpty(bundleID_)},
        {"version", shortVers_ ? Value(build + " (" + *shortVers_ + ")") : Value(build)},
        {"adam_id", Value(adamID_.value_or(0))},
        {"uuid", Value(appstate_.uuid)},
        {"arch", Value(int64_t{appstate_.arch})},
    });
}

}  // namespace diagnostics
