// A HID plug-in the host tests build and load: two plug-in classes that
// compete for a device by probe score, the way a sensor's generations do.
// It links no platform library; its calls bind to the host's.

#include <atomic>
#include <cstring>

#include "platform/hid/plugin_host.h"

namespace {

using platform::Value;
using platform::hid::AEGenericPlugIn;
using platform::hid::IOReturn;

constexpr IOReturn kNoDevice = static_cast<IOReturn>(0xE00002C0);

// Claims any device, with a low score.
class LowScorePlugIn : public AEGenericPlugIn {
  public:
    PLATFORM_RUNTIME_CLASS(LowScorePlugIn, AEGenericPlugIn)
    IOReturn probeToGetScore(int32_t *score) override {
        *score += 10;
        return 0;
    }
};

// Claims devices of configuration 2 and above; once chosen it reads the
// device's time feature report and counts input reports.
class HighScorePlugIn : public AEGenericPlugIn {
  public:
    PLATFORM_RUNTIME_CLASS(HighScorePlugIn, AEGenericPlugIn)
    IOReturn probeToGetScore(int32_t *score) override {
        Value config = propertyForKey("ConfigID");
        if (!config.asUInt()) return kNoDevice;
        if (*config.asUInt() < 2) return kNoDevice;
        *score += 100;
        return 0;
    }
    void pluginWasChosen() override {
        auto device = deviceRef();
        if (!device || device->open() != 0) return;
        uint8_t report[13] = {};
        size_t length = sizeof(report);
        if (device->getReport(platform::hid::kIOHIDReportTypeFeature, 214, report, &length) == 0 && length == 13) {
            uint32_t rate = 0;
            std::memcpy(&rate, report + 9, sizeof(rate));
            ticksPerSecond_ = rate;
        }
        device->scheduleWithRunLoop(*deviceRunLoop());
        device->registerInputReportCallback([this](IOReturn, uint32_t, const uint8_t *, size_t, uint64_t) {
            ++reports_;
            if (deviceRunLoop()->isCurrent()) ++onDeviceLoop_;
        });
    }
    int64_t reportsReceived() const { return reports_; }
    int64_t reportsOnDeviceLoop() const { return onDeviceLoop_; }
    int64_t ticksPerSecond() const { return ticksPerSecond_; }

  private:
    std::atomic<int64_t> reports_{0}, onDeviceLoop_{0}, ticksPerSecond_{0};
};

PLATFORM_RUNTIME_REGISTER(LowScorePlugIn) {}

PLATFORM_RUNTIME_REGISTER(HighScorePlugIn) {
    c.method<&HighScorePlugIn::reportsReceived>("reportsReceived");
    c.method<&HighScorePlugIn::reportsOnDeviceLoop>("reportsOnDeviceLoop");
    c.method<&HighScorePlugIn::ticksPerSecond>("ticksPerSecond");
}

}  // namespace

extern "C" void *LowScorePlugInFactory(void *, const char *typeIdentifier) {
    return static_cast<AEGenericPlugIn *>(AEGenericPlugIn::createRetainedService<LowScorePlugIn>(typeIdentifier));
}

extern "C" void *HighScorePlugInFactory(void *, const char *typeIdentifier) {
    return static_cast<AEGenericPlugIn *>(AEGenericPlugIn::createRetainedService<HighScorePlugIn>(typeIdentifier));
}
