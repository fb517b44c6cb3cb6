#pragma once
// Firmware variables, through the device registry's options entry
// ("IODeviceTree:/options").

#include <optional>
#include <string>

namespace sys {

inline constexpr size_t kNVRamStringLimit = 1024;

// 0 with *present 1 and the value (a string value at most 1024 bytes, data
// as it is) when the variable exists; 0 with *present 0 when it does not;
// -1 when the variable store cannot be reached. Other types give no value.
int getNVRam(const char *name, int *present, std::optional<std::string> *value);
// Writes a string value; 0 or -1.
int setNVRam(const char *name, const std::string &value);
// 0 or -1.
int deleteNVRam(const char *name);

}  // namespace sys
