// HID input reports from the sensor into the older sensor's device object:
// whatever arrives, the delegate sees only whole records whose flags are
// bools, and nothing reads past a report.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/sensor/ferrox_device.h"

namespace {

using namespace platform::sensor;

class Consumer : public AENacrelFerroxDeviceDelegate {
  public:
    void ovrinElementsFerroxRawPacketWithLength(const uint8_t *packet, uint16_t length) override {
        for (uint16_t i = 0; i < length; ++i) sum += packet[i];
    }
    void ovrinElementsFerroxInputDevice(const OvrinElementsFerroxInputSummary *s, AENacrelFerroxDevice *) override {
        sum += s->frameNumber + s->sampleRate + s->scheduleId;
        for (bool b : s->emitterActive) sum += b ? 1 : 0;
        for (const auto &e : s->slotUpdated)
            for (bool b : e) sum += b ? 1 : 0;
        sum += s->signalConverged + s->accelValid + s->greenVoltageYanked + s->adcProfile[0].saturation +
               s->adcProfile[1].saturation;
    }
    void ovrinElementsFerroxResetPacket(const OvrinElementsFerroxResetPacket *p) override { sum += p->resetReason; }
    void ovrinElementsFerroxInputHeader(const uint8_t *header) override {
        for (size_t i = 0; i < kDranholtHeaderSize; ++i) sum += header[i];
    }
    uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto consumer = std::make_shared<Consumer>();
    static auto device = [] {
        auto d = std::make_shared<AENacrelFerroxDevice>();
        d->setInputDelegate(consumer);
        return d;
    }();
    // The first byte picks a kind, so whole records are reached often.
    if (size == 0) return 0;
    static const uint8_t kinds[] = {0x10, 0x21, 0x22};
    std::unique_ptr<uint8_t[]> report(new uint8_t[size]);
    std::memcpy(report.get(), data, size);
    if (data[0] < 0xC0) report[0] = kinds[data[0] % 3];
    device->handleInputReport(report.get(), size);
    return 0;
}
