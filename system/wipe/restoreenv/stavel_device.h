#pragma once
// The restore environment's thin layer over the device registry and the
// device facts: waiting for services, NVRAM, hardware questions, the boot
// nonce, the storage controller, and waits for a button. Time-outs are
// seconds: -1 no limit, 0 a single look; the waits sleep through
// stavel_sleep.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/hid/event_system.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

namespace dr = platform::devreg;

dr::io_service_t wait_for_io_service_matching_dict(const platform::Value &matching, int timeout);
dr::io_service_t wait_for_io_service_matching_any_dict(const std::vector<platform::Value> &matchings, int timeout);
dr::io_service_t wait_for_io_service_matching_resource_with_timeout(const char *resource, int timeout);
dr::io_service_t wait_for_io_service_matching_class_with_timeout(const char *className, int timeout);
dr::io_service_t wait_for_io_service_matching_class(const char *className);
dr::io_service_t wait_for_io_service_matching_any_class_with_timeout(const char *const *classes, size_t count,
                                                                     int timeout);
dr::io_service_t wait_for_io_service_matching_any_class(const char *const *classes, size_t count);
dr::io_service_t wait_for_io_service_matching_name(const char *name);

// Matching by the "BSD Name" property.
platform::Value stavel_bsd_name_matching(const std::string &bsdName);

int stavel_wait_for_nvram();
bool stavel_check_NVRAM_access();
platform::Value stavel_copy_NVRAM_variable(const char *name, platform::Error *error);
platform::Value copy_property_from_registry_defaults(const char *name);

bool stavel_device_has_baseband();
bool stavel_device_has_kestrin();
bool stavel_device_has_baltor();
std::string stavel_create_udid_string();

int stavel_clear_ap_nonce(platform::Error *error);
int qsp_nand_set_writable();

// A button wait: the HID event system's callback sets done once a
// consumer-page key with the wanted usage (0: any) goes down.
struct StavelButtonWait {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    uint32_t usage = 0;
};
inline constexpr uint32_t kStavelPowerButtonUsage = 0x30;
inline constexpr uint32_t kStavelHomeButtonUsage = 0x40;

// target is the StavelButtonWait.
void stavelHIDEventCallBack(void *target, void *refcon, platform::hid::IOHIDServiceClient *sender,
                            const platform::hid::IOHIDEventRef &event);
// Returns once the button went down (at once, logged, when the event
// system cannot be reached).
void stavel_wait_for_button(uint32_t usage);
void stavel_wait_for_power_button();
void stavel_wait_for_home_button();
bool stavel_register_for_button_event();

// Forgets what the waits remembered (tests).
void stavel_device_reset_for_testing();

}  // namespace sys
