#include "system/services/powersaverd/eco_mode_daemon.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "platform/archive/error_object.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/shell/shell_services.h"
#include "platform/value/error.h"

namespace sys {

namespace {

namespace devreg = platform::devreg;
namespace runtime = platform::runtime;
using platform::Value;
using platform::shell::whl_demo_mode_log;
using platform::shell::whl_eco_mode_log;
using Id = runtime::Id;

constexpr const char *kOptionsPath = "IODeviceTree:/options";
constexpr const char *kDeleteProperty = "IONVRAM-DELETE-PROPERTY";
constexpr const char *kBootForcePrecharge = "IOPMUBootForcePrecharge";
constexpr const char *kBootForceThermalTrap = "IOPMUBootForceThermalTrap";

// The NVRAM options entry for one operation, released after it.
class OptionsEntry {
  public:
    OptionsEntry() {
        devreg::mach_port_t master = 0;
        if (devreg::IOReturn kr = devreg::IOMasterPort(0, &master); kr != devreg::kIOReturnSuccess) {
            whl_eco_mode_log().error("Error getting the IOMaster port: %s", devreg::ioReturnName(kr));
            return;
        }
        entry_ = devreg::IORegistryEntryFromPath(master, kOptionsPath);
        if (!entry_) whl_eco_mode_log().error("nvram is not supported on this system");
    }
    ~OptionsEntry() {
        if (entry_) devreg::IOObjectRelease(entry_);
    }
    OptionsEntry(const OptionsEntry &) = delete;
    OptionsEntry &operator=(const OptionsEntry &) = delete;
    devreg::io_registry_entry_t get() const { return entry_; }

  private:
    devreg::io_registry_entry_t entry_ = devreg::IO_OBJECT_NULL;
};

Id errorFor(const char *what, devreg::IOReturn code) {
    return std::make_shared<platform::archive::QFError>(platform::Error(
        kEcoModeErrorDomain, code, Value::Dictionary{{platform::Error::kDescriptionKey, Value(std::string(what))}}));
}

// A peer is served only when its value for the entitlement is true: a
// boolean true or a non-zero number.
bool entitled(const Value &value) {
    if (auto b = value.asBool()) return *b;
    if (value.isNumber()) return value.realValue() != 0;
    return false;
}

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kWHLEcoModeDaemonNBXDelegate) {
    using platform::proxy::typesOf;
    using Completion = std::function<void(Id)>;
    p.instanceMethod("nbxSetEcoMode:thermalTrap:completion:", runtime::Requirement::Required,
                     typesOf<void(bool, bool, Completion)>());
    p.instanceMethod("nbxSetInfo24hMode:deviceRotatedUp:utcOffset:completion:", runtime::Requirement::Required,
                     typesOf<void(bool, bool, int32_t, Completion)>());
    p.instanceMethod("nbxSet24hMode:", runtime::Requirement::Required, typesOf<void(bool)>());
    p.instanceMethod("nbxSetDeviceRotatedUp:", runtime::Requirement::Required, typesOf<void(bool)>());
    p.instanceMethod("nbxSetUtcOffset:", runtime::Requirement::Required, typesOf<void(int32_t)>());
    p.instanceMethod("nbxObliterateSettings:", runtime::Requirement::Required, typesOf<void(Completion)>());
    p.instanceMethod("nbxAddScreenOnDuration:", runtime::Requirement::Required, typesOf<void(int32_t)>());
    p.instanceMethod("nbxUpdatePowerSettingsForDemoModeWithChargeThrottling:chargeLimitVoltage:",
                     runtime::Requirement::Required, typesOf<void(bool, int32_t)>());
}

PLATFORM_RUNTIME_REGISTER(WHLEcoModeDaemon) {
    c.method<&WHLEcoModeDaemon::nbxSetEcoModeThermalTrapCompletion>("nbxSetEcoMode:thermalTrap:completion:");
    c.method<&WHLEcoModeDaemon::nbxSetInfo24hModeDeviceRotatedUpUtcOffsetCompletion>(
        "nbxSetInfo24hMode:deviceRotatedUp:utcOffset:completion:");
    c.method<&WHLEcoModeDaemon::nbxSet24hMode>("nbxSet24hMode:");
    c.method<&WHLEcoModeDaemon::nbxSetDeviceRotatedUp>("nbxSetDeviceRotatedUp:");
    c.method<&WHLEcoModeDaemon::nbxSetUtcOffset>("nbxSetUtcOffset:");
    c.method<&WHLEcoModeDaemon::nbxObliterateSettings>("nbxObliterateSettings:");
    c.method<&WHLEcoModeDaemon::nbxAddScreenOnDuration>("nbxAddScreenOnDuration:");
    c.method<&WHLEcoModeDaemon::nbxUpdatePowerSettingsForDemoModeWithChargeThrottlingChargeLimitVoltage>(
        "nbxUpdatePowerSettingsForDemoModeWithChargeThrottling:chargeLimitVoltage:");
    c.conformsTo(kWHLEcoModeDaemonNBXDelegate);
}

std::shared_ptr<platform::proxy::Interface> WHLEcoModeDaemonNBXDelegateInterface() {
    static const auto interface = platform::proxy::Interface::createWithProtocolName(kWHLEcoModeDaemonNBXDelegate);
    return interface;
}

std::shared_ptr<WHLEcoModeDaemon> WHLEcoModeDaemon::sharedInstance() {
    static const auto daemon = [] {
        auto d = std::make_shared<WHLEcoModeDaemon>();
        d->nbxStartListener();
        return d;
    }();
    return daemon;
}

std::shared_ptr<WHLEcoModeDaemon> WHLEcoModeDaemon::createWithListener(
    std::shared_ptr<platform::proxy::Listener> listener) {
    auto d = std::make_shared<WHLEcoModeDaemon>();
    if (listener && !d->nbxStartListener(std::move(listener))) return nullptr;
    return d;
}

WHLEcoModeDaemon::~WHLEcoModeDaemon() {
    if (nbxListener_) nbxListener_->invalidate();
    nbxListener_.reset();
    for (auto &weak : nbxClients_)
        if (auto connection = weak.lock()) connection->invalidate();
}

bool WHLEcoModeDaemon::nbxStartListener(std::shared_ptr<platform::proxy::Listener> listener) {
    whl_eco_mode_log().info("starting eco mode nbx listener");
    if (!listener) {
        platform::Error error;
        listener = platform::proxy::Listener::createWithServiceName(kEcoModeServiceName, &error);
        if (!listener) {
            whl_eco_mode_log().error("cannot listen on %s: %@", kEcoModeServiceName, error);
            return false;
        }
    }
    nbxListener_ = std::move(listener);
    // The listener keeps its delegate weakly; the daemon outlives it.
    nbxListener_->setDelegate(std::static_pointer_cast<WHLEcoModeDaemon>(shared_from_this()));
    nbxListener_->resume();
    return true;
}

bool WHLEcoModeDaemon::listenerShouldAcceptNewConnection(
    const std::shared_ptr<platform::proxy::Listener> &,
    const std::shared_ptr<platform::proxy::Connection> &connection) {
    whl_eco_mode_log().info("new connection: %@", connection->description());
    if (!entitled(connection->entitlement(kEcoModeEntitlement))) {
        whl_eco_mode_log().error("No entitlement %@", std::string(kEcoModeEntitlement));
        return false;
    }
    connection->setExportedObject(std::static_pointer_cast<WHLEcoModeDaemon>(shared_from_this()));
    connection->setExportedInterface(WHLEcoModeDaemonNBXDelegateInterface());
    connection->resume();
    std::lock_guard lock(mutex_);
    std::erase_if(nbxClients_, [](const auto &weak) { return weak.expired(); });
    nbxClients_.push_back(connection);
    return true;
}

size_t WHLEcoModeDaemon::clientCount() {
    std::lock_guard lock(mutex_);
    std::erase_if(nbxClients_, [](const auto &weak) { return weak.expired(); });
    return nbxClients_.size();
}

void WHLEcoModeDaemon::setPairedCheck(std::function<bool()> check) {
    std::lock_guard lock(mutex_);
    pairedCheck_ = std::move(check);
}

bool WHLEcoModeDaemon::companionPaired() {
    std::function<bool()> check;
    {
        std::lock_guard lock(mutex_);
        check = pairedCheck_;
    }
    if (check) return check();
    return platform::pairing::TRPairedDeviceRegistry::sharedInstance()->isPaired();
}

void WHLEcoModeDaemon::writeDisplayVariable(const char *key, long value) {
    if (!companionPaired() && !platform::shell::WHLSIsRunningInStoreDemoMode()) return;
    OptionsEntry options;
    if (!options.get()) return;
    const std::string text = std::to_string(value);
    if (devreg::IOReturn kr = devreg::IORegistryEntrySetCFProperty(options.get(), key, Value(text));
        kr != devreg::kIOReturnSuccess)
        whl_eco_mode_log().error("Error: %d setting nvram var for key %s", kr, key);
}

void WHLEcoModeDaemon::nbxSetEcoModeThermalTrapCompletion(bool ecoMode, bool thermalTrap, Completion completion) {
    Value match = devreg::IOServiceMatching(devreg::kIOServiceClass);
    match.set(devreg::kIOPropertyMatchKey, Value::Dictionary{{"IOPMUBootErrorClear", Value(uint64_t{0})}});
    const devreg::io_service_t pmu = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, match);
    Id error;
    if (!pmu) {
        whl_eco_mode_log().error("Could not find PMU service");
        error = errorFor("Could not find PMU service", devreg::kIOReturnNotFound);
    } else {
        if (devreg::IOReturn kr = devreg::IORegistryEntrySetCFProperty(pmu, kBootForcePrecharge, Value(ecoMode));
            kr != devreg::kIOReturnSuccess) {
            whl_eco_mode_log().error("error setting kIOPMUBootForcePrechargeKey property: 0x%x", kr);
            error = errorFor("error setting kIOPMUBootForcePrechargeKey property", kr);
        }
        if (devreg::IOReturn kr = devreg::IORegistryEntrySetCFProperty(pmu, kBootForceThermalTrap, Value(thermalTrap));
            kr != devreg::kIOReturnSuccess) {
            whl_eco_mode_log().error("error setting kIOPMUBootForceThermalTrapKey property: 0x%x", kr);
            if (!error) error = errorFor("error setting kIOPMUBootForceThermalTrapKey property", kr);
        }
        devreg::IOObjectRelease(pmu);
    }
    if (completion) completion(error);
}

void WHLEcoModeDaemon::nbxSetInfo24hModeDeviceRotatedUpUtcOffsetCompletion(bool is24hMode, bool rotatedUp,
                                                                            int32_t utcOffset,
                                                                            Completion completion) {
    nbxSet24hMode(is24hMode);
    nbxSetDeviceRotatedUp(rotatedUp);
    nbxSetUtcOffset(utcOffset);
    if (completion) completion(nullptr);
}

void WHLEcoModeDaemon::nbxSet24hMode(bool is24hMode) { writeDisplayVariable(kNVRAM24hModeKey, is24hMode ? 1 : 0); }

void WHLEcoModeDaemon::nbxSetDeviceRotatedUp(bool rotatedUp) {
    writeDisplayVariable(kNVRAMDisplayRotationKey, rotatedUp ? 0 : 1);
}

void WHLEcoModeDaemon::nbxSetUtcOffset(int32_t utcOffset) { writeDisplayVariable(kNVRAMUtcOffsetKey, utcOffset); }

void WHLEcoModeDaemon::nbxObliterateSettings(Completion completion) {
    std::vector<const char *> keys = {kNVRAM24hModeKey, kNVRAMDisplayRotationKey, kNVRAMUtcOffsetKey};
    if (platform::shell::WHLSIsRunningInStoreDemoMode()) keys.push_back(kNVRAMPowerPathKey);
    {
        OptionsEntry options;
        for (const char *key : keys) {
            if (!options.get() || devreg::IORegistryEntrySetCFProperty(options.get(), kDeleteProperty,
                                                                       Value(std::string(key))) !=
                                      devreg::kIOReturnSuccess)
                whl_eco_mode_log().error("Failed to delete NVRAM variable %s", key);
        }
    }
    nbxSetEcoModeThermalTrapCompletion(false, false, [completion](Id error) {
        if (completion) completion(error);
    });
}

long EcoModeScreenOnSum(const Value &stored, int32_t duration, bool *unexpected) {
    if (unexpected) *unexpected = false;
    long value = 0;
    if (const auto *bytes = stored.asData()) {
        // The text's leading integer, as the firmware keeps it; no number counts as 0.
        const char *begin = reinterpret_cast<const char *>(bytes->data());
        const char *end = begin + bytes->size();
        while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
        if (begin < end && *begin == '+') ++begin;
        auto parsed = std::from_chars(begin, end, value);
        if (parsed.ec == std::errc::result_out_of_range)
            value = begin < end && *begin == '-' ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
        else if (parsed.ec != std::errc())
            value = 0;
    } else if (!stored.isNull() && unexpected) {
        *unexpected = true;
    }
    long sum = 0;
    if (__builtin_add_overflow(value, long{duration}, &sum))
        sum = duration < 0 ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    return sum;
}

void WHLEcoModeDaemon::nbxAddScreenOnDuration(int32_t duration) {
    std::lock_guard lock(screenOnMutex_);
    OptionsEntry options;
    if (!options.get()) return;
    bool unexpected = false;
    const long sum = EcoModeScreenOnSum(
        devreg::IORegistryEntryCreateCFProperty(options.get(), kNVRAMScreenOnTimeKey), duration, &unexpected);
    if (unexpected) whl_eco_mode_log().error("Unexpected value type in nvram");
    if (devreg::IOReturn kr =
            devreg::IORegistryEntrySetCFProperty(options.get(), kNVRAMScreenOnTimeKey, Value(std::to_string(sum)));
        kr != devreg::kIOReturnSuccess)
        whl_eco_mode_log().error("Error: %d setting nvram var for key %@", kr, std::string(kNVRAMScreenOnTimeKey));
}

void WHLEcoModeDaemon::nbxUpdatePowerSettingsForDemoModeWithChargeThrottlingChargeLimitVoltage(
    bool chargeThrottling, int32_t chargeLimitVoltage) {
    const devreg::io_service_t source = devreg::IOServiceGetMatchingService(
        devreg::kIOMasterPortDefault, devreg::IOServiceMatching(devreg::kIOPMPowerSourceClass));
    if (!source) {
        whl_demo_mode_log().error("Could not find service %s\n", devreg::kIOPMPowerSourceClass);
        return;
    }
    auto set = [&](const Value &properties) {
        if (devreg::IOReturn kr = devreg::IORegistryEntrySetCFProperties(source, properties);
            kr != devreg::kIOReturnSuccess)
            whl_demo_mode_log().notice("Error setting properties %@: %d\n", properties, kr);
        whl_demo_mode_log().notice("Set %@\n", properties);
    };
    set(Value::Dictionary{{"ChargePowerPath", Value(int64_t{0})}});
    if (chargeThrottling)
        set(Value::Dictionary{{"ChargeLimitDisplayOn", Value(int64_t{0})},
                              {"ChargeLimitVoltage", Value(int64_t{chargeLimitVoltage})},
                              {"ChargeLimitTBATMAX50", Value(true)}});
    devreg::IOObjectRelease(source);
}

}  // namespace sys
