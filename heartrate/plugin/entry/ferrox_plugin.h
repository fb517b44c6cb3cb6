#pragma once
// The plug-in's entry: the host's plug-in classes for the heart-rate
// sensor. Each generation's class probes the sensor's configuration,
// makes its device object and controller, and keeps the link to the
// health daemon (hl_protocols.h): it exports the controller's commands,
// registers the test-playback endpoint, and after the daemon dies
// (interruption) registers again, which starts it again. Should the link
// end for good (invalidation: no such service, or a peer that is not the
// health daemon), it connects again after a pause that doubles each time,
// up to a cap.
//
// The host calls the factory, the probe and pluginWasChosen on its queue;
// everything after runs on the plug-in's primary queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "heartrate/plugin/entry/system_power_notifier.h"
#include "heartrate/plugin/link/exported_commands.h"
#include "heartrate/plugin/link/ferrox_controller.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/hid/plugin_host.h"
#include "platform/proxy/listener.h"
#include "platform/sensor/ferrox_device.h"

namespace heartrate {

class NacrelFerroxController;
class AmbrelFerroxController;

// The "VendorID" the plug-in reports: this preference of the
// "com.ovrin.OvrinElements" domain, else kDefaultVendorID.
inline constexpr const char *kVendorIDPreference = "PlugInVendorID";
inline constexpr uint16_t kDefaultVendorID = 0x1FE4;
// The first pause, in seconds, before the link is made again after it
// ended (default 1; the pauses double up to a minute).
inline constexpr const char *kReconnectDelayPreference = "HealthDaemonReconnectDelay";

class FerroxPlugIn : public platform::hid::AEGenericPlugIn {
  public:
    PLATFORM_RUNTIME_CLASS(FerroxPlugIn, platform::hid::AEGenericPlugIn)

    FerroxPlugIn();
    ~FerroxPlugIn() override;

    void pluginWasChosen() override;
    platform::Value propertyForKey(std::string_view key) override;
    bool setPropertyForKey(const platform::Value &value, std::string_view key);

    // Of the subclass.
    virtual std::shared_ptr<FerroxController> controller() = 0;
    virtual std::shared_ptr<platform::sensor::OvrinElementsDevice> ferrox() = 0;

    void connectToVigorlite();
    void interruptionHandler();
    void invalidationHandler();

    std::shared_ptr<platform::proxy::Connection> hlConnection() const { return hlConnection_.lock(); }
    std::shared_ptr<platform::proxy::RemoteProxy> vigorlite() const;
    std::shared_ptr<AETestingService> testingService() const { return testingService_; }
    std::shared_ptr<SystemPowerNotifier> systemPowerNotifier() const { return systemPowerNotifier_; }
    const std::shared_ptr<platform::proxy::Listener> &testingListener() const { return testingListener_; }

    // The pauses before connecting again after an invalidation (tests make
    // them short).
    void setReconnectDelays(std::chrono::milliseconds first, std::chrono::milliseconds most);
    std::chrono::milliseconds nextReconnectDelay() const { return std::chrono::milliseconds(reconnectDelayMs_.load()); }

  protected:
    // Gives the device object its input delegate: the plug-in, or what it takes reports with.
    virtual void attachInputDelegate() = 0;

  private:
    void scheduleReconnect();
    // Whether the link's peer is the health daemon; the answer for the
    // link's peer is kept until the link ends.
    bool peerTrusted(const platform::proxy::Connection &connection);

    platform::Value::Dictionary cachedProperties_;
    std::shared_ptr<platform::proxy::Listener> testingListener_;
    std::weak_ptr<platform::proxy::Connection> hlConnection_;
    std::shared_ptr<AETestingService> testingService_;
    std::shared_ptr<SystemPowerNotifier> systemPowerNotifier_;
    std::mutex trustMutex_;
    std::optional<platform::ipc::PeerIdentity> trustedPeer_;
    std::chrono::milliseconds firstReconnectDelay_{1000};
    std::chrono::milliseconds mostReconnectDelay_{60000};
    std::atomic<int64_t> reconnectDelayMs_{1000};  // read from any thread
    uint64_t reconnectGeneration_ = 0;
};

class NacrelFerroxPlugIn : public FerroxPlugIn, public platform::sensor::AENacrelFerroxDeviceDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(NacrelFerroxPlugIn, heartrate::FerroxPlugIn)

    platform::hid::IOReturn probeToGetScore(int32_t *score) override;
    std::shared_ptr<FerroxController> controller() override;
    std::shared_ptr<platform::sensor::OvrinElementsDevice> ferrox() override;
    std::shared_ptr<NacrelFerroxController> nacrelController();

    void ovrinElementsFerroxRawPacketWithLength(const uint8_t *packet, uint16_t length) override;
    void ovrinElementsFerroxInputDevice(const platform::sensor::OvrinElementsFerroxInputSummary *summary,
                                        platform::sensor::AENacrelFerroxDevice *device) override;
    void ovrinElementsFerroxResetPacket(const platform::sensor::OvrinElementsFerroxResetPacket *packet) override;

  protected:
    void attachInputDelegate() override;

  private:
    std::shared_ptr<platform::sensor::AENacrelFerroxDevice> ferrox_;
    std::shared_ptr<NacrelFerroxController> controller_;
};

class AmbrelFerroxPlugIn : public FerroxPlugIn, public platform::sensor::AEAmbrelFerroxDeviceDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(AmbrelFerroxPlugIn, heartrate::FerroxPlugIn)

    platform::hid::IOReturn probeToGetScore(int32_t *score) override;
    std::shared_ptr<FerroxController> controller() override;
    std::shared_ptr<platform::sensor::OvrinElementsDevice> ferrox() override;
    std::shared_ptr<AmbrelFerroxController> ambrelController();
    // Tests hand the reports to a controller of their own.
    void setAmbrelControllerForTesting(std::shared_ptr<AmbrelFerroxController> c) { controller_ = std::move(c); }

    // What the plug-in gives its device as input delegate: it takes the
    // reports as the operations below do, and holds the plug-in weakly, so
    // the device holds it itself and calls it without a look-up each time.
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDeviceDelegate> reportDelegate();

    // Each report is checked for its kind's exact length, copied, and
    // handed to the controller on the primary queue in arrival order. They
    // come one at a time, as the device delivers them from its run loop.
    void aeAmbrelFerroxHALPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxHRPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(const uint8_t *report, uint32_t reportID,
                                                       size_t length) override;
    void aeAmbrelFerroxQuorlitePacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxTachogramStatsPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxTachogramPulsePacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxGreenEscalationPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxGreenDeescalationPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxBgTachResetPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxBghrWalkingLogPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxAlgsModeSwitchPacketOfLength(const uint8_t *report, size_t length) override;
    void aeAmbrelFerroxQuorliteLogPacketOfLength(const uint8_t *report, size_t length) override;

  protected:
    void attachInputDelegate() override;

  private:
    class Reports;
    Reports &reports();

    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox_;
    std::shared_ptr<AmbrelFerroxController> controller_;
    std::once_flag reportsOnce_;
    std::shared_ptr<Reports> reports_;
};

}  // namespace heartrate

// The host's factories (plain symbols): allocator ignored, type identifier → instance.
extern "C" void *NacrelFerroxPlugInFactory(void *allocator, const char *typeIdentifier);
extern "C" void *AmbrelFerroxPlugInFactory(void *allocator, const char *typeIdentifier);
