#pragma once
// The built-in simulated devices of corvel-devregd. Each keeps its state in
// a file of the state folder (kStateFolder, owner-only), written whole and
// atomically, so a restart finds it and a half-written file is never read.
//
//   NVRAMDevice         "IODeviceTree:/options": the firmware variables. A
//                       string is kept as its UTF-8 bytes (as firmware does),
//                       data, booleans and integers as they are. Setting
//                       "IONVRAM-DELETE-PROPERTY" to a name deletes that
//                       variable; "IONVRAM-SYNCNOW-PROPERTY" (a name) and
//                       "IONVRAM-FORCESYNCNOW-PROPERTY" (any value) write the
//                       store out. At most kMaxNVRAMValueSize bytes a value,
//                       kMaxNVRAMSize in all (kIOReturnNoSpace beyond).
//   EffaceableStorage   class "OvrinEffaceableStorage", user client type 0:
//                       selector 5 loads a slot (scalar: slot; output: the
//                       bytes, scalar: their length), 6 stores one (scalar:
//                       slot; input: 1 to kMaxEffaceableSlotSize bytes), 7
//                       effaces one. A slot never stored is kIOReturnNotFound.
//                       Every selector, loading too, needs kModifyEntitlement.
//   PowerSource         class "IOPMPowerSource": "CurrentCapacity",
//                       "MaxCapacity", "IsCharging", "ExternalConnected",
//                       "FullyCharged", "BatteryInstalled"; the charge settings
//                       "ChargePowerPath", "ChargeLimitDisplayOn",
//                       "ChargeLimitVoltage" (numbers) and
//                       "ChargeLimitTBATMAX50" (boolean) are settable. Changes
//                       send kIOPMMessageBatteryStatusHasChanged.
//   PMU                 class "OvrinPMU" with "IOPMUBootErrorClear" = 0: the
//                       boot properties "IOPMUBootForcePrecharge" and
//                       "IOPMUBootForceThermalTrap" (booleans), kept for the
//                       next boot.
//   Backlight           class "OvrinBacklight" with "backlight-control" true:
//                       "brightness" (0 to 65536) and "brightness-curve-level"
//                       (0 to 2, 1 at start) are settable.
//   Buttons             "buttons", class "IOHIDEventService" (consumer page
//                       12): the control's presses go to every process
//                       watching it as kIOHIDEventServiceKeyboardMessage,
//                       in the order pressed.

#include <cstdint>
#include <string>

#include "platform/devreg/server/registry.h"

namespace platform::devreg::server {

inline constexpr const char *kStateFolder = "/var/db/devreg";
inline constexpr const char *kNVRAMFile = "/var/db/devreg/nvram.plist";
inline constexpr const char *kEffaceableFile = "/var/db/devreg/effaceable.plist";
inline constexpr const char *kPowerSourceFile = "/var/db/devreg/battery.plist";
inline constexpr const char *kPMUFile = "/var/db/devreg/pmu.plist";

inline constexpr size_t kMaxNVRAMValueSize = 8192;
inline constexpr size_t kMaxNVRAMSize = 64 * 1024;
inline constexpr size_t kMaxEffaceableSlotSize = 1024;
inline constexpr size_t kMaxEffaceableSlots = 64;

// Effaceable storage selectors.
inline constexpr uint32_t kEffaceableLoad = 5;
inline constexpr uint32_t kEffaceableStore = 6;
inline constexpr uint32_t kEffaceableClear = 7;

// The state folder for the current data root, made owner-only.
std::string stateFolder();

class NVRAMDevice : public Device {
  public:
    explicit NVRAMDevice(Registry &registry) : registry_(registry) {}
    // Reads the store (a file that does not parse is moved aside and
    // logged) and adds "IODeviceTree:/options".
    uint64_t attach();
    IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) override;
    bool isNVRAM() const override { return true; }

  private:
    bool save(const Value::Dictionary &variables);

    Registry &registry_;
    uint64_t entry_ = 0;
    Value::Dictionary variables_;
};

class EffaceableStorageDevice : public Device {
  public:
    explicit EffaceableStorageDevice(Registry &registry) : registry_(registry) {}
    uint64_t attach();
    IOReturn open(uint64_t entry, uint32_t type, const Caller &caller) override;
    CallResult call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller) override;

  private:
    bool save(const Value::Dictionary &slots);

    Registry &registry_;
    Value::Dictionary slots_;  // "%08x" → data
};

class PowerSourceDevice : public Device {
  public:
    explicit PowerSourceDevice(Registry &registry) : registry_(registry) {}
    // defaults: the description's initial state, used when no state is kept.
    uint64_t attach(const Value::Dictionary &defaults);
    IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) override;
    // The control tool's battery: any of level, maxCapacity, charging, external.
    IOReturn control(const Value &request);

  private:
    IOReturn apply(Value::Dictionary next);

    Registry &registry_;
    uint64_t entry_ = 0;
    Value::Dictionary state_;
};

class PMUDevice : public Device {
  public:
    explicit PMUDevice(Registry &registry) : registry_(registry) {}
    uint64_t attach();
    IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) override;

  private:
    Registry &registry_;
    uint64_t entry_ = 0;
    Value::Dictionary state_;
};

class BacklightDevice : public Device {
  public:
    explicit BacklightDevice(Registry &registry) : registry_(registry) {}
    uint64_t attach();
    IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) override;

  private:
    Registry &registry_;
    uint64_t entry_ = 0;
};

class ButtonsDevice : public Device {
  public:
    explicit ButtonsDevice(Registry &registry) : registry_(registry) {}
    uint64_t attach();
    // The control's button ("usagePage", "usage", "down"): how many
    // watchers were told, or a refusal for a malformed request.
    IOReturn control(const Value &request, size_t *delivered);

  private:
    Registry &registry_;
    uint64_t entry_ = 0;
};

}  // namespace platform::devreg::server
