#pragma once
// Device facts: the device's capabilities and identity, answered by key.
//
// Answers come from the property list at the device path
// "/etc/corvel/device-facts.plist" (under the data root), a dictionary of
// key → answer. Keys the file does not hold fall back to the built-in answers
// of a wrist device (device class, product type and version, build, names,
// serial number, unique device id, CPU architecture, region, screen, battery,
// radios, the barometer and "DiskUsage", which is measured on the data
// volume). A key that neither knows has no answer.
//
// "BatteryCurrentCapacity" (percent) and "BatteryIsCharging" follow the
// device registry's power source (kBatteryStateFile) while it keeps one.
//
// The file is read once and read again when it changes (its inode, size or
// times differ); a file that is not a dictionary property list is logged and
// the built-in answers are used. All functions are safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::devicefacts {

inline constexpr const char *kFactsFile = "/etc/corvel/device-facts.plist";
// Where corvel-devregd keeps its power source's state.
inline constexpr const char *kBatteryStateFile = "/var/db/devreg/battery.plist";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.devicefacts";
enum ErrorCode : int64_t {
    kErrorNoAnswer = 1,  // the key has no answer on this device
};

// The device class of this device, the built-in "DeviceClass" answer.
inline constexpr const char *kWristDeviceClass = "Wristlet";

// Where the facts file lives for the current data root.
std::string factsFilePath();

// The built-in answers of a wrist device (what a key the file lacks answers),
// for writing a facts file to start from.
const Value::Dictionary &wristDeviceAnswers();

// The answer for key, or a null value (and kErrorNoAnswer) when there is none.
Value copyAnswer(std::string_view key, Error *error = nullptr);

// The answers for several keys at once: a dictionary holding only the keys
// that have an answer.
Value copyAnswers(const std::vector<std::string> &keys);

// Typed answers: empty when the key has no answer or the answer has another
// type.
std::optional<std::string> stringAnswer(std::string_view key);
std::optional<bool> boolAnswer(std::string_view key);
std::optional<int64_t> intAnswer(std::string_view key);
std::optional<uint64_t> uintAnswer(std::string_view key);
std::optional<double> realAnswer(std::string_view key);

// The system-version dictionary: "ProductBuildVersion" (the fact
// "BuildVersion"), "ProductVersion", "ProductName" and, when the facts have
// one, "ReleaseType". Empty when there is no build version.
std::optional<Value::Dictionary> systemVersionDictionary();

// The kernel's named value "kern.grade_cputype": how well this device runs
// code built for a CPU type and subtype (the facts "CPUType" and
// "CPUSubtype", 12 and 12 by default). 0 cannot run it; 2 is its own
// subtype, 1 the type's generic subtype 0.
int32_t gradeCPUType(int32_t cpuType, int32_t cpuSubtype);

}  // namespace platform::devicefacts
