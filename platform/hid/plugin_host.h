#pragma once
// The HID plug-in host: for every HID device in the registry it finds the
// plug-in bundles whose matching dictionary fits the device, makes an
// instance with each factory they name, asks each for a probe score, and
// keeps the one with the highest score (the first found among equals),
// whose pluginWasChosen is then called. The instance lives until its
// device goes away.
//
// A plug-in bundle's Info.plist (bundle.h has the rest):
//   AEPlugInDeviceMatching  a matching dictionary (or an array of them) for
//                           the device's registry entry
//   AEPlugInFactories       the names of its factory functions, each
//                           extern "C" void *Factory(void *allocator, const char *typeIdentifier)
//                           returning an AEGenericPlugIn made with
//                           createRetainedService, or null
//   AEPlugInType            the type identifier passed to the factories
//                           (default kAEGenericPlugInType)
//
// Factories, probes and pluginWasChosen run on the host's queue. A probe
// that returns anything but kIOReturnSuccess does not compete.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/hid/hid_device.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::hid {

inline constexpr const char *kAEPlugInDeviceMatchingKey = "AEPlugInDeviceMatching";
inline constexpr const char *kAEPlugInFactoriesKey = "AEPlugInFactories";
inline constexpr const char *kAEPlugInTypeKey = "AEPlugInType";
inline constexpr const char *kAEGenericPlugInType = "AEGenericPlugIn";

using AEPlugInFactory = void *(void *allocator, const char *typeIdentifier);

class PlugInHost;

// The base class of every HID plug-in.
class AEGenericPlugIn : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(AEGenericPlugIn, runtime::QFObject)

    AEGenericPlugIn() = default;
    ~AEGenericPlugIn() override;

    // A new instance of T for the type identifier, retained for the host
    // (what a factory returns).
    template <class T>
    static T *createRetainedService(const char *typeIdentifier) {
        auto instance = std::make_shared<T>();
        instance->typeIdentifier_ = typeIdentifier ? typeIdentifier : "";
        instance->retained_ = instance;
        return instance.get();
    }
    // The host takes over what a factory returned.
    static std::shared_ptr<AEGenericPlugIn> adoptRetained(AEGenericPlugIn *instance);

    // Adds to *score when the plug-in can drive the device.
    virtual IOReturn probeToGetScore(int32_t *score);
    virtual void pluginWasChosen() {}

    // The device; null before the host gives it one.
    std::shared_ptr<HIDDevice> deviceRef() const { return device_; }
    // The thread and run loop where device callbacks may be scheduled.
    dispatch::RunLoop *deviceRunLoop() const { return runLoop_; }
    // The serial queue the plug-in's work belongs on.
    std::shared_ptr<dispatch::Queue> primaryQueue() const { return primaryQueue_; }
    const std::string &typeIdentifier() const { return typeIdentifier_; }
    // The device's registry property.
    virtual Value propertyForKey(std::string_view key);

    // Gives the plug-in its device, run loop and primary queue: what the
    // host does before probing (a host of its own, such as a test, does it
    // too).
    void attachToDevice(std::shared_ptr<HIDDevice> device, dispatch::RunLoop *runLoop,
                        std::shared_ptr<dispatch::Queue> primaryQueue);

  private:
    friend class PlugInHost;
    std::shared_ptr<AEGenericPlugIn> retained_;
    std::string typeIdentifier_;
    std::shared_ptr<HIDDevice> device_;
    dispatch::RunLoop *runLoop_ = nullptr;
    std::shared_ptr<dispatch::Queue> primaryQueue_;
};

class PlugInHost : public std::enable_shared_from_this<PlugInHost> {
  public:
    struct Options {
        // Folders of plug-in bundles (the only folders code is loaded from).
        std::vector<std::string> pluginDirectories;
        std::string extension = "bundle";
        // Which registry entries are devices for plug-ins.
        Value deviceMatching = devreg::IOServiceMatching(devreg::kIOHIDDeviceClass);
    };
    // Null, with error, when the registry cannot be reached.
    static std::shared_ptr<PlugInHost> create(Options options, Error *error = nullptr);
    ~PlugInHost();
    PlugInHost(const PlugInHost &) = delete;
    PlugInHost &operator=(const PlugInHost &) = delete;

    // The chosen plug-in of every device, by the device's entry ID, once its
    // pluginWasChosen has returned.
    std::map<uint64_t, std::shared_ptr<AEGenericPlugIn>> chosen() const;
    void stop();

    struct Private {};
    PlugInHost(Private, Options options);

  private:
    void start();
    void deviceAppeared(devreg::io_service_t service);
    void deviceGone(devreg::io_service_t service);

    Options options_;
    std::shared_ptr<dispatch::Queue> queue_;
    devreg::IONotificationPortRef port_;
    devreg::io_iterator_t matched_ = devreg::IO_OBJECT_NULL;
    devreg::io_iterator_t terminated_ = devreg::IO_OBJECT_NULL;
    std::thread deviceThread_;
    dispatch::RunLoop *deviceLoop_ = nullptr;
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<AEGenericPlugIn>> chosen_;
};

}  // namespace platform::hid
