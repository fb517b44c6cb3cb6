#include "platform/devreg/server/builtin_devices.h"

#include "platform/devreg/backlight.h"
#include "platform/devreg/protocol.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devreg::server {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "devices");
    return h;
}

// The kept state of a device: empty when there is none. A file that does
// not parse is moved aside (never silently overwritten) and logged.
Value::Dictionary loadState(const char *devicePath) {
    std::string path = paths::resolve(devicePath);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    Error error;
    auto value = plist::readFile(path, &error);
    if (value && value->asDictionary()) return *value->asDictionary();
    std::string aside = path + ".bad";
    std::rename(path.c_str(), aside.c_str());
    logger().error("%s is not a dictionary property list (%@); moved it to %s and started afresh", path, error,
                   aside);
    return {};
}

bool saveState(const char *devicePath, const Value::Dictionary &state) {
    stateFolder();
    std::string path = paths::resolve(devicePath);
    Error error;
    if (!plist::writeFileAtomically(path, Value(state), plist::Format::Binary, &error, 0600)) {
        logger().error("cannot write %s: %@", path, error);
        return false;
    }
    return true;
}

std::vector<std::string> removedKeys(const Value::Dictionary &before, const Value::Dictionary &after) {
    std::vector<std::string> out;
    for (const auto &[key, value] : before)
        if (!after.count(key)) out.push_back(key);
    return out;
}

bool isValidVariableName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> nameOf(const Value &v) {
    if (const auto *s = v.asString()) return *s;
    if (const auto *d = v.asData()) return std::string(d->begin(), d->end());
    return std::nullopt;
}

size_t storedSize(const Value &v) {
    if (const auto *d = v.asData()) return d->size();
    return 8;
}

std::string slotKey(uint64_t slot) { return format("%08x", static_cast<unsigned>(slot & 0xFFFFFFFFu)); }

}  // namespace

std::string stateFolder() {
    std::string folder = paths::resolve(kStateFolder);
    paths::makeDirectories(folder, 0700);
    // Effaceable storage keeps keys here: nobody else may look in.
    ::chmod(folder.c_str(), 0700);
    return folder;
}

// NVRAM

uint64_t NVRAMDevice::attach() {
    variables_ = loadState(kNVRAMFile);
    // Keep only what a variable may hold; the rest is dropped with a log line.
    for (auto it = variables_.begin(); it != variables_.end();) {
        const Value &v = it->second;
        bool ok = isValidVariableName(it->first) && (v.isData() || v.isBool() || v.isInt() || v.isUInt()) &&
                  storedSize(v) <= kMaxNVRAMValueSize;
        if (!ok) logger().error("dropping the stored NVRAM variable %s: not a variable's value", it->first);
        it = ok ? std::next(it) : variables_.erase(it);
    }
    EntrySpec spec;
    spec.className = kOvrinNVRAMClass;
    spec.name = "options";
    spec.plane = kIODeviceTreePlane;
    spec.properties = variables_;
    entry_ = registry_.addEntry(std::move(spec), 0, this);
    registry_.publishResource(kIONVRAMResource, 0);
    return entry_;
}

bool NVRAMDevice::save(const Value::Dictionary &variables) { return saveState(kNVRAMFile, variables); }

IOReturn NVRAMDevice::setProperties(uint64_t, const Value::Dictionary &properties, const Caller &caller) {
    Value::Dictionary next = variables_;
    bool sync = false;
    for (const auto &[key, value] : properties) {
        if (key == kIONVRAMDeletePropertyKey) {
            auto name = nameOf(value);
            if (!name || !isValidVariableName(*name)) return kIOReturnBadArgument;
            next.erase(*name);
        } else if (key == kIONVRAMSyncNowPropertyKey) {
            auto name = nameOf(value);
            if (!name || !isValidVariableName(*name)) return kIOReturnBadArgument;
            sync = true;
        } else if (key == kIONVRAMForceSyncNowPropertyKey) {
            sync = true;
        } else {
            if (!isValidVariableName(key)) return kIOReturnBadArgument;
            Value stored;
            if (const auto *s = value.asString()) stored = Value(Bytes(s->begin(), s->end()));
            else if (value.isData() || value.isBool() || value.isInt() || value.isUInt()) stored = value;
            else return kIOReturnBadArgument;
            if (storedSize(stored) > kMaxNVRAMValueSize) return kIOReturnNoSpace;
            next[key] = std::move(stored);
        }
    }
    size_t total = 0;
    for (const auto &[key, value] : next) total += key.size() + storedSize(value);
    if (total > kMaxNVRAMSize) return kIOReturnNoSpace;
    if (next == variables_ && !sync) return kIOReturnSuccess;
    if (!save(next)) return kIOReturnIOError;
    auto removed = removedKeys(variables_, next);
    variables_ = std::move(next);
    registry_.updateProperties(entry_, variables_, removed);
    logger().info("%s (pid %d) changed NVRAM", caller.executable, static_cast<int>(caller.pid));
    return kIOReturnSuccess;
}

// Effaceable storage

uint64_t EffaceableStorageDevice::attach() {
    Value::Dictionary state = loadState(kEffaceableFile);
    if (const Value *slots = state.count("Slots") ? &state["Slots"] : nullptr; slots && slots->asDictionary()) {
        for (const auto &[key, value] : *slots->asDictionary())
            if (key.size() == 8 && value.isData() && value.asData()->size() <= kMaxEffaceableSlotSize)
                slots_[key] = value;
    }
    EntrySpec spec;
    spec.className = kOvrinEffaceableStorageClass;
    spec.name = kOvrinEffaceableStorageClass;
    // A slot holds the key of a key bag file: loading one is no lesser
    // right than storing it.
    spec.userClients[0] = {};
    return registry_.addEntry(std::move(spec), 0, this);
}

bool EffaceableStorageDevice::save(const Value::Dictionary &slots) {
    return saveState(kEffaceableFile, {{"Slots", Value(slots)}});
}

IOReturn EffaceableStorageDevice::open(uint64_t, uint32_t type, const Caller &) {
    return type == 0 ? kIOReturnSuccess : kIOReturnUnsupported;
}

CallResult EffaceableStorageDevice::call(uint64_t, uint64_t, const CallArgs &args, const Caller &caller) {
    CallResult result;
    if (args.selector != kEffaceableLoad && args.selector != kEffaceableStore && args.selector != kEffaceableClear)
        return CallResult{kIOReturnUnsupported, {}, {}};
    if (args.scalars.empty() || args.scalars[0] > UINT32_MAX) return CallResult{kIOReturnBadArgument, {}, {}};
    std::string key = slotKey(args.scalars[0]);
    auto it = slots_.find(key);
    switch (args.selector) {
        case kEffaceableLoad: {
            if (it == slots_.end()) return CallResult{kIOReturnNotFound, {}, {}};
            const Bytes &bytes = *it->second.asData();
            if (bytes.size() > args.structureOutputSize) return CallResult{kIOReturnNoSpace, {}, {}};
            result.structure = bytes;
            if (args.scalarOutputs >= 1) result.scalars.push_back(bytes.size());
            return result;
        }
        case kEffaceableStore: {
            if (args.structure.empty() || args.structure.size() > kMaxEffaceableSlotSize)
                return CallResult{kIOReturnBadArgument, {}, {}};
            if (it == slots_.end() && slots_.size() >= kMaxEffaceableSlots) return CallResult{kIOReturnNoSpace, {}, {}};
            Value::Dictionary next = slots_;
            next[key] = Value(args.structure);
            if (!save(next)) return CallResult{kIOReturnIOError, {}, {}};
            slots_ = std::move(next);
            logger().info("%s (pid %d) stored effaceable slot %s", caller.executable, static_cast<int>(caller.pid),
                          key);
            return result;
        }
        default: {
            if (it == slots_.end()) return CallResult{kIOReturnNotFound, {}, {}};
            Value::Dictionary next = slots_;
            next.erase(key);
            if (!save(next)) return CallResult{kIOReturnIOError, {}, {}};
            slots_ = std::move(next);
            logger().notice("%s (pid %d) effaced slot %s", caller.executable, static_cast<int>(caller.pid), key);
            return result;
        }
    }
}

// Power source

namespace {

constexpr const char *kCurrentCapacity = "CurrentCapacity";
constexpr const char *kMaxCapacity = "MaxCapacity";
constexpr const char *kIsCharging = "IsCharging";
constexpr const char *kExternalConnected = "ExternalConnected";
constexpr const char *kChargeSettings[] = {"ChargePowerPath", "ChargeLimitDisplayOn", "ChargeLimitVoltage"};
constexpr const char *kChargeLimitTBATMAX50 = "ChargeLimitTBATMAX50";

bool validBattery(const Value::Dictionary &s) {
    auto num = [&](const char *k) -> std::optional<int64_t> {
        auto it = s.find(k);
        return it == s.end() ? std::nullopt : it->second.asInt();
    };
    auto flag = [&](const char *k) -> std::optional<bool> {
        auto it = s.find(k);
        return it == s.end() ? std::nullopt : it->second.asBool();
    };
    auto max = num(kMaxCapacity), current = num(kCurrentCapacity);
    auto charging = flag(kIsCharging), external = flag(kExternalConnected);
    if (!max || !current || !charging || !external) return false;
    // A battery charges only from external power.
    return *max >= 1 && *max <= 100000 && *current >= 0 && *current <= *max && (!*charging || *external);
}

}  // namespace

uint64_t PowerSourceDevice::attach(const Value::Dictionary &defaults) {
    Value::Dictionary base{{kCurrentCapacity, Value(100)},
                           {kMaxCapacity, Value(100)},
                           {kIsCharging, Value(false)},
                           {kExternalConnected, Value(false)}};
    for (const auto &[k, v] : defaults) base[k] = v;
    if (!validBattery(base)) {
        logger().error("the machine description's power source is not a valid battery; using a full one");
        base = {{kCurrentCapacity, Value(100)},
                {kMaxCapacity, Value(100)},
                {kIsCharging, Value(false)},
                {kExternalConnected, Value(false)}};
    }
    Value::Dictionary kept = loadState(kPowerSourceFile);
    Value::Dictionary merged = base;
    for (const auto &[k, v] : kept) merged[k] = v;
    state_ = validBattery(merged) ? merged : base;

    EntrySpec spec;
    spec.className = kIOPMPowerSourceClass;
    spec.name = kIOPMPowerSourceClass;
    entry_ = registry_.addEntry(std::move(spec), 0, this);
    apply(state_);
    return entry_;
}

IOReturn PowerSourceDevice::apply(Value::Dictionary next) {
    if (!validBattery(next)) return kIOReturnBadArgument;
    bool changed = !(next == state_);
    if (changed && !saveState(kPowerSourceFile, next)) return kIOReturnIOError;
    Value::Dictionary props = next;
    props["FullyCharged"] = Value(next[kCurrentCapacity].intValue() >= next[kMaxCapacity].intValue());
    props["BatteryInstalled"] = Value(true);
    registry_.updateProperties(entry_, props, {});
    state_ = std::move(next);
    if (changed) registry_.sendMessage(entry_, kIOPMMessageBatteryStatusHasChanged, 0);
    return kIOReturnSuccess;
}

IOReturn PowerSourceDevice::setProperties(uint64_t, const Value::Dictionary &properties, const Caller &) {
    Value::Dictionary next = state_;
    for (const auto &[key, value] : properties) {
        bool setting = false;
        for (const char *k : kChargeSettings) setting |= key == k;
        if (setting) {
            auto n = value.asInt();
            if (!n || *n < INT32_MIN || *n > INT32_MAX) return kIOReturnBadArgument;
            next[key] = Value(*n);
        } else if (key == kChargeLimitTBATMAX50) {
            if (!value.isBool()) return kIOReturnBadArgument;
            next[key] = value;
        } else {
            return kIOReturnUnsupported;
        }
    }
    return apply(std::move(next));
}

IOReturn PowerSourceDevice::control(const Value &request) {
    Value::Dictionary next = state_;
    auto take = [&](const char *requestKey, const char *stateKey, bool isFlag) {
        const Value *v = request.get(requestKey);
        if (!v) return true;
        if (isFlag ? !v->isBool() : !v->asInt()) return false;
        next[stateKey] = isFlag ? Value(*v->asBool()) : Value(*v->asInt());
        return true;
    };
    if (!take("level", kCurrentCapacity, false) || !take("maxCapacity", kMaxCapacity, false) ||
        !take("charging", kIsCharging, true) || !take("external", kExternalConnected, true))
        return kIOReturnBadArgument;
    // Unplugged, the battery stops charging.
    if (request.get("external") && !next[kExternalConnected].boolValue() && !request.get("charging"))
        next[kIsCharging] = Value(false);
    IOReturn status = apply(std::move(next));
    if (status == kIOReturnSuccess)
        logger().notice("battery: %lld of %lld%s%s", static_cast<long long>(state_[kCurrentCapacity].intValue()),
                        static_cast<long long>(state_[kMaxCapacity].intValue()),
                        state_[kIsCharging].boolValue() ? ", charging" : "",
                        state_[kExternalConnected].boolValue() ? ", on external power" : "");
    return status;
}

// PMU

namespace {
constexpr const char *kBootForcePrecharge = "IOPMUBootForcePrecharge";
constexpr const char *kBootForceThermalTrap = "IOPMUBootForceThermalTrap";
}  // namespace

uint64_t PMUDevice::attach() {
    state_ = {{kBootForcePrecharge, Value(false)}, {kBootForceThermalTrap, Value(false)}};
    for (const auto &[k, v] : loadState(kPMUFile))
        if ((k == kBootForcePrecharge || k == kBootForceThermalTrap) && v.isBool()) state_[k] = v;
    EntrySpec spec;
    spec.className = kOvrinPMUClass;
    spec.name = kOvrinPMUClass;
    spec.properties = state_;
    spec.properties["IOPMUBootErrorClear"] = Value(uint64_t{0});
    entry_ = registry_.addEntry(std::move(spec), 0, this);
    return entry_;
}

IOReturn PMUDevice::setProperties(uint64_t, const Value::Dictionary &properties, const Caller &caller) {
    Value::Dictionary next = state_;
    for (const auto &[key, value] : properties) {
        if (key != kBootForcePrecharge && key != kBootForceThermalTrap) return kIOReturnUnsupported;
        if (!value.isBool()) return kIOReturnBadArgument;
        next[key] = value;
    }
    if (!saveState(kPMUFile, next)) return kIOReturnIOError;
    state_ = std::move(next);
    registry_.updateProperties(entry_, state_, {});
    logger().notice("%s (pid %d) set the PMU boot properties", caller.executable, static_cast<int>(caller.pid));
    return kIOReturnSuccess;
}

// Backlight

uint64_t BacklightDevice::attach() {
    EntrySpec spec;
    spec.className = kOvrinBacklightClass;
    spec.name = kOvrinBacklightClass;
    spec.properties = {{"backlight-control", Value(true)}, {"brightness", Value(65536)},
                       {kBrightnessCurveLevelProperty, Value(1)}};
    entry_ = registry_.addEntry(std::move(spec), 0, this);
    return entry_;
}

IOReturn BacklightDevice::setProperties(uint64_t, const Value::Dictionary &properties, const Caller &) {
    for (const auto &[key, value] : properties) {
        const bool level = key == kBrightnessCurveLevelProperty;
        if (key != "brightness" && !level) return kIOReturnUnsupported;
        auto n = value.asInt();
        if (!n || *n < 0 || *n > (level ? kBrightnessCurveLevelMax : 65536)) return kIOReturnBadArgument;
    }
    return registry_.updateProperties(entry_, properties, {});
}

uint64_t ButtonsDevice::attach() {
    EntrySpec spec;
    spec.className = kIOHIDEventServiceClass;
    spec.name = "buttons";
    spec.properties = {{"PrimaryUsagePage", Value(12)}, {"PrimaryUsage", Value(1)}, {"Product", Value("Buttons")},
                       {"Built-In", Value(true)}};
    entry_ = registry_.addEntry(std::move(spec), 0, this);
    return entry_;
}

IOReturn ButtonsDevice::control(const Value &request, size_t *delivered) {
    *delivered = 0;
    const Value *page = request.get(protocol::kUsagePage);
    const Value *usage = request.get(protocol::kUsage);
    const Value *down = request.get(protocol::kDown);
    auto inRange = [](const Value *v) {
        auto n = v ? v->asInt() : std::nullopt;
        return n && *n >= 0 && *n <= 0xFFFF;
    };
    if (!inRange(page) || !inRange(usage) || !down || !down->asBool()) return kIOReturnBadArgument;
    *delivered = registry_.sendMessage(entry_, kIOHIDEventServiceKeyboardMessage,
                                       packIOHIDKeyboardEvent(static_cast<uint32_t>(*page->asInt()),
                                                              static_cast<uint32_t>(*usage->asInt()), *down->asBool()));
    return kIOReturnSuccess;
}

}  // namespace platform::devreg::server
