#include "platform/devicefacts/device_facts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devicefacts {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "devicefacts");
    return h;
}

}  // namespace

// Built-in answers of a wrist device; the facts file overrides any of them.
const Value::Dictionary &wristDeviceAnswers() {
    // Never destroyed, as the file's cache below.
    static const Value::Dictionary &answers = *new Value::Dictionary([] {
        Value::Dictionary d;
        d["DeviceClass"] = kWristDeviceClass;
        d["DeviceClassNumber"] = 6;
        d["ProductType"] = "Wristlet1,1";
        d["ProductName"] = "Corvel";
        d["ProductVersion"] = "1.0";
        d["BuildVersion"] = "1A100";
        d["marketing-name"] = "Wrist Device";
        d["DeviceName"] = "Wrist Device";
        d["UserAssignedDeviceName"] = "Wrist Device";
        d["ModelNumber"] = "WR100";
        d["HardwareModel"] = "WR100";
        d["HardwarePlatform"] = "cv100";
        d["RegionCode"] = "XA";
        d["RegionInfo"] = "XA";
        d["SerialNumber"] = "CV0000000001";
        d["UniqueDeviceID"] = "c0de000000000000000000000000000000000001";
        d["CPUArchitecture"] = "armv7";
        d["CPUType"] = 12;
        d["CPUSubtype"] = 12;
        d["InternalBuild"] = false;
        // The crash reporter's key of the device.
        d["InverseDeviceID"] = "1000000000000000000000000000000000000ed0c";
        d["SigningFuse"] = true;
        d["CodeSigningStatus"] = 0x1000;  // the kernel's status word: enforcement on
        d["IsSimulator"] = false;
        d["HasBaseband"] = false;
        d["HasBarometer"] = true;
        d["cellular-data"] = false;
        d["wapi"] = false;
        d["slatrel"] = false;
        d["DeviceSupports9Pin"] = false;
        d["Acp2Capability"] = true;
        d["main-screen-width"] = 312;
        d["main-screen-height"] = 390;
        d["main-screen-scale"] = 2.0;
        d["main-screen-orientation"] = 0.0;
        d["BatteryCurrentCapacity"] = 100;
        d["BatteryIsCharging"] = false;
        // Locally administered addresses: never a real maker's.
        d["WifiAddress"] = "02:00:00:00:00:01";
        d["WifiAddressData"] = Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        d["BluetoothAddress"] = "02:00:00:00:00:02";
        return d;
    }());
    return answers;
}

namespace {

// Capacities of the volume that holds the data root, in bytes.
Value measureDiskUsage() {
    struct statvfs vfs {};
    if (statvfs(paths::root().c_str(), &vfs) != 0 && statvfs("/", &vfs) != 0) return {};
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    uint64_t total = uint64_t(vfs.f_blocks) * unit;
    uint64_t free = uint64_t(vfs.f_bfree) * unit;
    uint64_t available = uint64_t(vfs.f_bavail) * unit;
    Value::Dictionary d;
    d["TotalDiskCapacity"] = total;
    d["TotalSystemCapacity"] = uint64_t(0);
    d["TotalSystemAvailable"] = uint64_t(0);
    d["TotalDataCapacity"] = total;
    d["TotalDataAvailable"] = free;
    d["AmountDataAvailable"] = available;
    d["AmountDataReserved"] = free - available;
    d["AmountRestoreAvailable"] = uint64_t(0);
    return Value(std::move(d));
}

using paths::FileStamp;

FileStamp stampOf(const std::string &path) { return FileStamp::ofPath(path); }

class FactsCache {
  public:
    // The file's answers (not the built-in ones), reloaded when the file changed.
    Value::Dictionary fileAnswers() {
        std::string path = factsFilePath();
        FileStamp stamp = stampOf(path);
        std::lock_guard lock(mutex_);
        if (!loaded_ || path != path_ || !(stamp == stamp_)) {
            path_ = path;
            stamp_ = stamp;
            answers_ = load(path, stamp);
            loaded_ = true;
        }
        return answers_;
    }

  private:
    static Value::Dictionary load(const std::string &path, const FileStamp &stamp) {
        if (!stamp.exists) return {};
        Error error;
        std::optional<Value> v = plist::readFile(path, &error);
        if (!v) {
            logger().error("Cannot read device facts at %s: %@", path, error);
            return {};
        }
        if (const Value::Dictionary *d = v->asDictionary()) return *d;
        logger().error("Device facts at %s are not a dictionary; using built-in answers", path);
        return {};
    }

    std::mutex mutex_;
    bool loaded_ = false;
    std::string path_;
    FileStamp stamp_;
    Value::Dictionary answers_;
};

FactsCache &cache() {
    // Never destroyed: a change's handler on a worker thread may still read
    // it while the process exits.
    static FactsCache *c = new FactsCache;
    return *c;
}

// The battery as the device registry's power source keeps it, when it does.
std::optional<Value> batteryAnswer(std::string_view key) {
    std::string path = paths::resolve(kBatteryStateFile);
    if (!stampOf(path).exists) return std::nullopt;
    auto state = plist::readFile(path);
    if (!state || !state->isDictionary()) return std::nullopt;
    if (key == "BatteryIsCharging") {
        const Value *charging = state->get("IsCharging");
        return charging && charging->isBool() ? std::optional<Value>(*charging) : std::nullopt;
    }
    const Value *current = state->get("CurrentCapacity");
    const Value *max = state->get("MaxCapacity");
    if (!current || !max || !current->asInt() || !max->asInt() || *max->asInt() <= 0) return std::nullopt;
    // Wide enough for any pair the file holds; a share no integer holds is passed over.
    const __int128 m = *max->asInt();
    const __int128 share = (__int128{*current->asInt()} * 100 + m / 2) / m;
    if (share < INT64_MIN || share > INT64_MAX) return std::nullopt;
    return Value(static_cast<int64_t>(share));
}

std::optional<Value> answerFrom(const Value::Dictionary &file, std::string_view key) {
    if (key == "BatteryCurrentCapacity" || key == "BatteryIsCharging")
        if (auto battery = batteryAnswer(key)) return battery;
    if (auto it = file.find(key); it != file.end()) return it->second;
    const Value::Dictionary &builtIn = wristDeviceAnswers();
    if (auto it = builtIn.find(key); it != builtIn.end()) return it->second;
    if (key == "DiskUsage") {
        Value usage = measureDiskUsage();
        if (!usage.isNull()) return usage;
    }
    return std::nullopt;
}

}  // namespace

std::string factsFilePath() { return paths::resolve(kFactsFile); }

Value copyAnswer(std::string_view key, Error *error) {
    std::optional<Value> answer = answerFrom(cache().fileAnswers(), key);
    if (answer) return std::move(*answer);
    setError(error, Error::make(kErrorDomain, kErrorNoAnswer,
                                "No device fact for the key \"" + std::string(key) + "\""));
    return {};
}

Value copyAnswers(const std::vector<std::string> &keys) {
    Value::Dictionary file = cache().fileAnswers();
    Value::Dictionary out;
    for (const std::string &key : keys)
        if (std::optional<Value> answer = answerFrom(file, key)) out[key] = std::move(*answer);
    return Value(std::move(out));
}

std::optional<std::string> stringAnswer(std::string_view key) {
    Value v = copyAnswer(key);
    if (const std::string *s = v.asString()) return *s;
    return std::nullopt;
}

std::optional<bool> boolAnswer(std::string_view key) { return copyAnswer(key).asBool(); }
std::optional<int64_t> intAnswer(std::string_view key) { return copyAnswer(key).asInt(); }
std::optional<uint64_t> uintAnswer(std::string_view key) { return copyAnswer(key).asUInt(); }
std::optional<double> realAnswer(std::string_view key) { return copyAnswer(key).asReal(); }

int32_t gradeCPUType(int32_t cpuType, int32_t cpuSubtype) {
    const int64_t type = intAnswer("CPUType").value_or(12);
    const int64_t subtype = intAnswer("CPUSubtype").value_or(12);
    if (cpuType != type) return 0;
    if (cpuSubtype == subtype) return 2;
    return cpuSubtype == 0 ? 1 : 0;
}

std::optional<Value::Dictionary> systemVersionDictionary() {
    auto build = stringAnswer("BuildVersion");
    if (!build) return std::nullopt;
    Value::Dictionary d{{"ProductBuildVersion", Value(*build)}};
    for (const auto &[fact, key] : {std::pair{"ProductVersion", "ProductVersion"}, std::pair{"ProductName", "ProductName"},
                                    std::pair{"ReleaseType", "ReleaseType"}})
        if (auto v = stringAnswer(fact)) d[key] = Value(*v);
    return d;
}

}  // namespace platform::devicefacts
