#pragma once
// The heart-rate sensor's device objects, namespace platform::sensor: what
// a sensor plug-in drives the sensor through. OvrinElementsDevice tells the
// generations apart; AENacrelFerroxDevice is the older sensor (its frames,
// raw packets and reset notices go to its input delegate; its commands go
// out as HID reports, sensor_hid.h), AEAmbrelFerroxDevice the newer one.
//
// Reports arrive on the run loop the device object was made for. With no
// async queue they reach the delegate there, at once; with one, a copy
// reaches it on that queue. An input summary or reset notice is handed on
// only when it is exactly its record's size, copied into a record of its
// own (so its fields are aligned and its flags are 0 or 1); anything else
// is counted and dropped. Raw packets are handed on as they came, with
// their length, for the delegate to judge.
//
// Commands answer whether the sensor took them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/hid/hid_device.h"
#include "platform/runtime/runtime.h"
#include "platform/sensor/ambrel_records.h"
#include "platform/sensor/ferrox_records.h"
#include "platform/value/error.h"

namespace platform::sensor {

// A device's input delegate, read by every report without a lock: each
// delegate set stays in the slot until the device goes, so a report that
// read the one just replaced still finds it whole. A device is given its
// delegate once or twice in its life. One held weakly is taken for each
// report's call; one the device holds itself is called as it is.
template <class Delegate>
class InputDelegateSlot {
  public:
    void set(std::weak_ptr<Delegate> delegate) { put(Entry{std::move(delegate), nullptr}); }
    void retain(std::shared_ptr<Delegate> delegate) { put(Entry{{}, std::move(delegate)}); }
    std::shared_ptr<Delegate> lock() const {
        const Entry *e = current_.load(std::memory_order_acquire);
        if (!e) return nullptr;
        return e->retained ? e->retained : e->weak.lock();
    }
    // The delegate for one call, or null; `pin` keeps one held weakly whole
    // until the call is over.
    Delegate *get(std::shared_ptr<Delegate> &pin) const {
        const Entry *e = current_.load(std::memory_order_acquire);
        if (!e) return nullptr;
        if (e->retained) return e->retained.get();
        pin = e->weak.lock();
        return pin.get();
    }

  private:
    struct Entry {
        std::weak_ptr<Delegate> weak;
        std::shared_ptr<Delegate> retained;
    };
    void put(Entry entry) {
        auto held = std::make_unique<const Entry>(std::move(entry));
        std::lock_guard lock(mutex_);
        current_.store(held.get(), std::memory_order_release);
        kept_.push_back(std::move(held));
    }

    std::mutex mutex_;  // writers only
    std::vector<std::unique_ptr<const Entry>> kept_;
    std::atomic<const Entry *> current_{nullptr};
};

class OvrinElementsDevice : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(OvrinElementsDevice, platform::runtime::QFObject)

    // The sensor's configuration ID (its "ConfigID" property); false when
    // the device has none that is a 32-bit number.
    static bool getDeviceConfigIdWithHIDDevice(uint32_t *configId, const std::shared_ptr<hid::HIDDevice> &device);

    OvrinElementsDevice() = default;
    ~OvrinElementsDevice() override;

    // A device that plays recorded sessions back rather than a sensor.
    bool isVirtual() const;
    // Its "Product" name; empty when it has none.
    std::string deviceName() const;
    void setAsyncQueue(std::shared_ptr<dispatch::Queue> queue);
    // The HID device, for reads of its own.
    const std::shared_ptr<hid::HIDDevice> &device() const { return device_; }

    // Reports dropped for being the wrong size.
    uint64_t droppedReports() const { return dropped_; }

    // One input report as the HID device gave it (what the device's
    // callback calls; tests and fuzzers call it directly).
    virtual void handleInputReport(const uint8_t *report, size_t length) = 0;

  protected:
    // Opens the device and delivers its reports on the run loop.
    bool attach(std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop);
    // The work runs at once, or as a copy on the async queue.
    void deliver(std::function<void()> work);
    bool setFeature(const std::vector<uint8_t> &report);
    // Exactly size bytes after the report ID, else false (and the error).
    bool getFeature(uint8_t reportID, uint8_t *out, size_t size, Error *error = nullptr);
    void countDropped(uint8_t reportID, size_t length);

  private:
    std::shared_ptr<hid::HIDDevice> device_;
    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> asyncQueue_;
    std::atomic<uint64_t> dropped_{0};
};

class AENacrelFerroxDevice;

class AENacrelFerroxDeviceDelegate {
  public:
    virtual ~AENacrelFerroxDeviceDelegate() = default;
    virtual void ovrinElementsFerroxRawPacketWithLength(const uint8_t *packet, uint16_t length) = 0;
    virtual void ovrinElementsFerroxInputDevice(const OvrinElementsFerroxInputSummary *summary,
                                                AENacrelFerroxDevice *device) = 0;
    virtual void ovrinElementsFerroxResetPacket(const OvrinElementsFerroxResetPacket *packet) = 0;
    // The raw packet's first kDranholtHeaderSize bytes; optional.
    virtual void ovrinElementsFerroxInputHeader(const uint8_t * /*header*/) {}
};

class AENacrelFerroxDevice : public OvrinElementsDevice {
  public:
    PLATFORM_RUNTIME_CLASS(AENacrelFerroxDevice, platform::sensor::OvrinElementsDevice)

    // Null when the device cannot be opened. The run-loop modes are
    // accepted for the callers' sake; the platform's run loops have one.
    static std::shared_ptr<AENacrelFerroxDevice> AEDeviceForDeviceRefRunLoopRunLoopModes(
        std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop, const std::vector<std::string> &modes);

    void setInputDelegate(std::weak_ptr<AENacrelFerroxDeviceDelegate> delegate);

    bool getDigipotBounds(AENacrelDigipotBounds *bounds);
    bool setDigipotSource(uint8_t source);
    bool setDigipotFixedConfiguration(const std::array<uint8_t, 6> &configuration);
    bool startInputDataStream();
    bool startInputDataStreamWithDeviceConfig(uint64_t configuration);
    bool stopInputDataStream();
    // 64 or 256; other rates are refused without a word to the sensor.
    bool setSamplingRate(uint32_t hertz);
    // 3 or 4, likewise.
    bool setScheduleIndex(uint8_t index);

    void handleInputReport(const uint8_t *report, size_t length) override;

  private:
    bool stream(uint8_t op, uint64_t configuration);

    InputDelegateSlot<AENacrelFerroxDeviceDelegate> delegate_;
};

// Each report as it came, with its length, for the delegate to judge; a
// kind the delegate does not take is dropped.
class AEAmbrelFerroxDeviceDelegate {
  public:
    virtual ~AEAmbrelFerroxDeviceDelegate() = default;
    virtual void aeAmbrelFerroxHALPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxHRPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(const uint8_t *, uint32_t, size_t) {}
    virtual void aeAmbrelFerroxQuorlitePacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxTachogramStatsPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxTachogramPulsePacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxGreenEscalationPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxGreenDeescalationPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxBgTachResetPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxBghrWalkingLogPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxAlgsModeSwitchPacketOfLength(const uint8_t *, size_t) {}
    virtual void aeAmbrelFerroxQuorliteLogPacketOfLength(const uint8_t *, size_t) {}
};

class AEAmbrelFerroxDevice : public OvrinElementsDevice {
  public:
    PLATFORM_RUNTIME_CLASS(AEAmbrelFerroxDevice, platform::sensor::OvrinElementsDevice)

    static std::shared_ptr<AEAmbrelFerroxDevice> AEDeviceForDeviceRefRunLoopRunLoopModes(
        std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop, const std::vector<std::string> &modes);

    void setInputDelegate(std::weak_ptr<AEAmbrelFerroxDeviceDelegate> delegate);
    // A delegate the device holds itself, for one that holds nothing of the
    // device: its reports reach it without being taken for each call.
    void setRetainedInputDelegate(std::shared_ptr<AEAmbrelFerroxDeviceDelegate> delegate);

    // Settings (ambrel_ferrox_device.cpp): true when the sensor took them.
    bool setOperatingModeError(uint8_t mode, Error *error = nullptr);
    bool getOperatingModeError(uint8_t *mode, Error *error = nullptr);
    bool setMinHRError(float bpm, Error *error = nullptr);
    bool setHRMActivityCoreMotionActivityIsInSessionIsIndoorError(uint8_t activity, uint8_t motionActivity,
                                                                 bool inSession, bool indoor, Error *error = nullptr);
    bool setIsWheelchairUserError(bool wheelchair, Error *error = nullptr);
    bool setPeakPowerSharingError(bool sharing, Error *error = nullptr);
    bool setQuorliteEnabledError(bool enabled, Error *error = nullptr);
    bool setQuorliteHeartRateThresholdError(float bpm, Error *error = nullptr);
    bool setBghrWalkingEnabledError(bool enabled, Error *error = nullptr);
    bool setBghrWalkingDailyBudgetError(uint16_t seconds, Error *error = nullptr);
    bool setBackgroundTachogramEnabledError(bool enabled, Error *error = nullptr);
    bool getBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(uint16_t *secondsPerHour, uint16_t *maxLength,
                                                                    uint32_t *holdoff, Error *error = nullptr);
    bool setBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(uint16_t secondsPerHour, uint16_t maxLength,
                                                                    uint32_t holdoff, Error *error = nullptr);
    bool resetBackgroundTachogramBudgetReturningError(Error *error = nullptr);
    bool scheduleBgTachogramWithMinIntervalError(uint32_t seconds, Error *error = nullptr);
    bool setPlaybackEnableWithModeModeError(bool enable, uint8_t mode, Error *error = nullptr);
    // Debug outputs.
    bool setDebugOutputEnabledForOpcSpectraValsCheckerBghrError(bool opc, bool spectra, bool vals, bool checker,
                                                                bool bghr, Error *error = nullptr);
    bool setTachogramDebugOutputEnabledForAlgsOpcError(bool algs, bool opc, Error *error = nullptr);
    bool setAlgsModeSwitchOutputEnabledError(bool enabled, Error *error = nullptr);
    bool setAlgsLoggingEnabledForBGHRWalkingQuorliteError(bool walking, bool quorlite, Error *error = nullptr);
    bool setDatalogOptionsError(uint8_t options, Error *error = nullptr);
    // State queries: true when the record was filled.
    bool getHwStatsError(AEAmbrelFerroxHwStats *stats, Error *error = nullptr);
    bool getOPCStatusError(AEAmbrelFerroxOPCStatus *status, Error *error = nullptr);
    bool getSamplingPeriodForHiResError(uint16_t *period, bool hiRes, Error *error = nullptr);
    bool getAlgsMemoryStatsError(AEAmbrelFerroxAlgsMemoryStats *stats, Error *error = nullptr);
    bool getAlgsEscalationStateError(AEAmbrelFerroxAlgsEscalationState *state, Error *error = nullptr);
    bool getFALStatsError(AEAmbrelFerroxFALStats *stats, Error *error = nullptr);

    // Diagnostics: true when the record was filled.
    bool getOPCStatsError(AEAmbrelFerroxOPCStats *stats, Error *error = nullptr);
    bool getHRMSessionStatsError(AEAmbrelFerroxHRMSessionStats *stats, Error *error = nullptr);
    bool getBghrWalkingDailyBudgetError(uint16_t *budget, Error *error = nullptr);
    bool getBGHRWalkingHourlyBudgetExceededCountError(uint16_t *count, Error *error = nullptr);
    void resetFALStats();
    void resetOPCStats();
    void resetHRMSessionStats();
    void resetBGHRWalkingHourlyBudgetExceededCount();

    void handleInputReport(const uint8_t *report, size_t length) override;

  private:
    bool setting(uint8_t id, std::initializer_list<uint8_t> bytes, Error *error);

    InputDelegateSlot<AEAmbrelFerroxDeviceDelegate> delegate_;
};

}  // namespace platform::sensor
