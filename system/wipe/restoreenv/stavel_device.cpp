#include "system/wipe/restoreenv/stavel_device.h"

#include <algorithm>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/io_types.h"
#include "system/wipe/restoreenv/stavel_log.h"

namespace sys {

using IOReturn = platform::devreg::IOReturn;

namespace {

using platform::Value;

enum class NVRAMState { kUnknown, kPresent, kAbsent };

struct DeviceState {
    std::mutex nvramLock, identifierLock, accessLock;
    NVRAMState nvram = NVRAMState::kUnknown;
    std::optional<std::string> udid;
};
DeviceState &state() {
    static auto *s = new DeviceState;
    return *s;
}

dr::io_service_t lookOnce(const Value &matching) {
    return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
}

// Looks every pass at each dictionary; sleeps min(3 s, time left).
dr::io_service_t waitForAny(const std::vector<Value> &matchings, int timeout, const std::string &what) {
    int slept = 0;
    for (;;) {
        for (const auto &m : matchings)
            if (dr::io_service_t s = lookOnce(m)) return s;
        if (timeout == 0 || (timeout > 0 && slept >= timeout)) return 0;
        stavel_log_msg("waiting for matching DevReg service: %s\n", what);
        const int step = timeout < 0 ? 3 : std::min(3, timeout - slept);
        stavel_sleep(step);
        slept += step;
        if (timeout > 0 && slept >= timeout) return 0;
    }
}

}  // namespace

Value stavel_bsd_name_matching(const std::string &bsdName) {
    return Value(Value::Dictionary{
        {dr::kIOPropertyMatchKey, Value(Value::Dictionary{{"BSD Name", Value(bsdName)}})}});
}

dr::io_service_t wait_for_io_service_matching_dict(const Value &matching, int timeout) {
    return waitForAny({matching}, timeout, matching.description());
}

dr::io_service_t wait_for_io_service_matching_any_dict(const std::vector<Value> &matchings, int timeout) {
    std::string what = Value(Value::Array(matchings.begin(), matchings.end())).description();
    if (what.size() > 100) what.resize(100);
    return waitForAny(matchings, timeout, what);
}

dr::io_service_t wait_for_io_service_matching_resource_with_timeout(const char *resource, int timeout) {
    if (!resource) {
        stavel_log_msg("unable to convert resource name to CFString\n");
        return 0;
    }
    Value m = dr::IOServiceMatching(dr::kIOResourcesClass);
    m.set(dr::kIOResourceMatchKey, Value(resource));
    return wait_for_io_service_matching_dict(m, timeout);
}

dr::io_service_t wait_for_io_service_matching_class_with_timeout(const char *className, int timeout) {
    if (!className) {
        stavel_log_msg("unable to create matching dictionary for class '%s'\n", std::string());
        return 0;
    }
    return wait_for_io_service_matching_dict(dr::IOServiceMatching(className), timeout);
}

dr::io_service_t wait_for_io_service_matching_class(const char *className) {
    return wait_for_io_service_matching_class_with_timeout(className, -1);
}

dr::io_service_t wait_for_io_service_matching_any_class_with_timeout(const char *const *classes, size_t count,
                                                                     int timeout) {
    std::vector<Value> matchings;
    for (size_t i = 0; i < count; ++i) {
        if (!classes || !classes[i]) return 0;
        matchings.push_back(dr::IOServiceMatching(classes[i]));
    }
    return wait_for_io_service_matching_any_dict(matchings, timeout);
}

dr::io_service_t wait_for_io_service_matching_any_class(const char *const *classes, size_t count) {
    return wait_for_io_service_matching_any_class_with_timeout(classes, count, -1);
}

dr::io_service_t wait_for_io_service_matching_name(const char *name) {
    if (!name) {
        stavel_log_msg("unable to create matching dictionary for service '%s'\n", std::string());
        return 0;
    }
    return wait_for_io_service_matching_dict(dr::IOServiceNameMatching(name), -1);
}

int stavel_wait_for_nvram() {
    DeviceState &s = state();
    std::lock_guard lock(s.nvramLock);
    if (s.nvram == NVRAMState::kUnknown) {
        dr::io_service_t r = wait_for_io_service_matching_resource_with_timeout("IONVRAM", 60);
        s.nvram = r ? NVRAMState::kPresent : NVRAMState::kAbsent;
        if (r) dr::IOObjectRelease(r);
    }
    return s.nvram == NVRAMState::kPresent ? 0 : 4;
}

bool stavel_check_NVRAM_access() {
    std::lock_guard lock(state().accessLock);
    dr::io_service_t r = wait_for_io_service_matching_resource_with_timeout("IONVRAM", 0);
    if (r) dr::IOObjectRelease(r);
    return r != 0;
}

Value stavel_copy_NVRAM_variable(const char *name, platform::Error *error) {
    dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/options");
    if (!options) {
        stavel_create_error_internal(error, "NSMachErrorDomain", static_cast<int64_t>(0xE00002C0), nullptr,
                                     "%s: unable to get registry entry for IODeviceTree:/options",
                                     "stavel_copy_NVRAM_variable");
        return Value();
    }
    Value v = name ? dr::IORegistryEntryCreateCFProperty(options, name) : Value();
    dr::IOObjectRelease(options);
    return v;
}

Value copy_property_from_registry_defaults(const char *name) {
    dr::io_registry_entry_t node = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/defaults");
    if (!node) {
        stavel_log_msg("unable to find /defaults node\n");
        return Value();
    }
    Value v = name ? dr::IORegistryEntryCreateCFProperty(node, name) : Value();
    dr::IOObjectRelease(node);
    return v;
}

namespace {
bool exists(const Value &matching) {
    dr::io_service_t s = lookOnce(matching);
    if (s) dr::IOObjectRelease(s);
    return s != 0;
}
}  // namespace

bool stavel_device_has_baseband() { return exists(dr::IOServiceNameMatching("baseband")); }
bool stavel_device_has_kestrin() { return exists(dr::IOServiceNameMatching("OvrinSTDP2700GPIO")); }
bool stavel_device_has_baltor() { return exists(dr::IOServiceMatching("OvrinBaltorControl")); }

std::string stavel_create_udid_string() {
    DeviceState &s = state();
    std::lock_guard lock(s.identifierLock);
    if (!s.udid) s.udid = platform::devicefacts::stringAnswer("UniqueDeviceID").value_or(std::string());
    return *s.udid;
}

int stavel_clear_ap_nonce(platform::Error *error) {
    const char *fn = "stavel_clear_ap_nonce";
    stavel_log_msg("entering %s\n", fn);
    dr::mach_port_t master = 0;
    if (IOReturn r = dr::IOMasterPort(dr::MACH_PORT_NULL, &master); r != dr::kIOReturnSuccess) {
        stavel_create_error_internal(error, kCFErrorDomainStavel, 9, nullptr, "%s: IOMasterPort failed: 0x%X", fn, r);
        return static_cast<int>(r);
    }
    dr::io_service_t service = dr::IOServiceGetMatchingService(master, dr::IOServiceMatching("OvrinMobileApNonce"));
    if (!service) {
        stavel_create_error_internal(error, kCFErrorDomainStavel, 4, nullptr,
                                     "%s: IOServiceGetMatchingService for class %s failed", fn, "OvrinMobileApNonce");
        return static_cast<int>(dr::kIOReturnNotFound);
    }
    dr::io_connect_t connect = 0;
    IOReturn r = dr::IOServiceOpen(service, 0, &connect);
    if (r != dr::kIOReturnSuccess) {
        stavel_create_error_internal(error, kCFErrorDomainStavel, 11, nullptr, "%s: IOServiceOpen for class %s failed: 0x%X",
                                     fn, "OvrinMobileApNonce", r);
        dr::IOObjectRelease(service);
        return static_cast<int>(r);
    }
    r = dr::IOConnectCallStructMethod(connect, 201, nullptr, 0, nullptr, nullptr);
    if (r != dr::kIOReturnSuccess)
        stavel_create_error_internal(error, kCFErrorDomainStavel, 12, nullptr, "%s: Clear Nonce failed: 0x%X", fn, r);
    if (IOReturn c = dr::IOServiceClose(connect); c != dr::kIOReturnSuccess)
        stavel_log_msg("IOServiceClose for class %s failed: 0x%X\n", "OvrinMobileApNonce", c);
    dr::IOObjectRelease(service);
    return static_cast<int>(r);
}

int qsp_nand_set_writable() {
    dr::mach_port_t master = 0;
    if (dr::IOMasterPort(dr::MACH_PORT_NULL, &master) != dr::kIOReturnSuccess) {
        stavel_log_msg("IOMasterPort failed\n");
        return 0;
    }
    dr::io_iterator_t it = 0;
    if (dr::IOServiceGetMatchingServices(master, dr::IOServiceMatching("QSPStorage"), &it) != dr::kIOReturnSuccess) {
        stavel_log_msg("IOServiceMatching failed for %s\n", "QSPStorage");
        return 0;
    }
    bool any = false;
    while (dr::io_service_t s = dr::IOIteratorNext(it)) {
        any = true;
        dr::io_name_t name{};
        dr::IORegistryEntryGetName(s, name);
        stavel_log_msg("Service name : %s\n", std::string(name));
        IOReturn r = dr::IORegistryEntrySetCFProperty(s, "QSPSetWritable", Value(true));
        dr::IOObjectRelease(s);
        if (r != dr::kIOReturnSuccess) {
            stavel_log_msg("Failed to set QSP writable property. err = 0x%08x occurred\n", r);
            dr::IOObjectRelease(it);
            return 0;
        }
        stavel_log_msg("Set QSP writable successfully\n");
    }
    dr::IOObjectRelease(it);
    if (!any) std::printf("QSPStorage instance not found!");
    return 1;
}

void stavelHIDEventCallBack(void *target, void *, platform::hid::IOHIDServiceClient *,
                            const platform::hid::IOHIDEventRef &event) {
    namespace hid = platform::hid;
    const char *fn = "stavelHIDEventCallBack";
    auto *wait = static_cast<StavelButtonWait *>(target);
    const hid::IOHIDEventType type = hid::IOHIDEventGetType(event);
    stavel_log_msg("hid event type: %d\n", static_cast<int>(type));
    if (!wait || !event || type != hid::IOHIDEventType::kIOHIDEventTypeKeyboard) return;
    const int64_t page = hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardUsagePage);
    const int64_t usage = hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardUsage);
    const int64_t down = hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardDown);
    stavel_log_msg("%s: usage_page: %ld - usage: %ld - intValue:%ld\n", fn, page, usage, down);
    stavel_log_msg("%s: looking for %ld\n", fn, static_cast<int64_t>(wait->usage));
    constexpr int64_t kConsumerPage = 12;
    if (page != kConsumerPage || !down || (wait->usage != 0 && usage != wait->usage)) return;
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->condition.notify_all();
}

void stavel_wait_for_button(uint32_t usage) {
    namespace hid = platform::hid;
    hid::IOHIDEventSystemClientRef system = hid::IOHIDEventSystemCreate(nullptr);
    if (!system) {
        stavel_log_msg("IOHIDEventSystemCreate failed\n");
        return;
    }
    StavelButtonWait wait;
    wait.usage = usage;
    if (!hid::IOHIDEventSystemOpen(system, stavelHIDEventCallBack, &wait, nullptr, nullptr)) {
        stavel_log_msg("IOHIDEventSystemOpen failed\n");
        return;
    }
    {
        std::unique_lock lock(wait.mutex);
        wait.condition.wait(lock, [&] { return wait.done; });
    }
    // Closed before the wait goes: a callback still running finishes first.
    hid::IOHIDEventSystemClose(system, nullptr);
}

void stavel_wait_for_power_button() { stavel_wait_for_button(kStavelPowerButtonUsage); }

void stavel_wait_for_home_button() { stavel_wait_for_button(kStavelHomeButtonUsage); }

bool stavel_register_for_button_event() { return true; }

void stavel_device_reset_for_testing() {
    std::lock_guard lock(state().nvramLock);
    state().nvram = NVRAMState::kUnknown;
}

}  // namespace sys
