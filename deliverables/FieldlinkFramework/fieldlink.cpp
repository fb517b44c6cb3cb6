// The near-field framework's entry point: the manager of the device's
// secure element, as the device registry offers it (none without one). Its
// code is platform/nearfield/framework.

#include <type_traits>

#include "platform/nearfield/framework/registry_hardware_manager.h"

extern "C" __attribute__((visibility("default"))) void FieldlinkCopySharedHardwareManager(
    std::shared_ptr<platform::nearfield::HardwareManager> *manager) {
    if (manager) *manager = platform::nearfield::registryHardwareManager();
}

static_assert(std::is_same_v<decltype(FieldlinkCopySharedHardwareManager), platform::nearfield::FrameworkEntryPoint>);
