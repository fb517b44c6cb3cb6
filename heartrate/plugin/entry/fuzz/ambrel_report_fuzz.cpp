// Firmware bytes as the newer sensor's input reports, through its device
// object to the plug-in's size checks and on to the controller: whatever
// arrives, an operation sees only whole reports of its kind (the debug ones
// go on to the real joiner), and nothing reads past a report.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "platform/log/log.h"

namespace {

using namespace platform::sensor;

template <class T>
uint64_t sumOf(const uint8_t *p) {
    T record;
    std::memcpy(&record, p, sizeof record);
    uint64_t s = 0;
    for (size_t i = 0; i < sizeof record; ++i) s += reinterpret_cast<const uint8_t *>(&record)[i];
    return s;
}

// The controller's operations read their whole record.
class Reader : public heartrate::AmbrelFerroxController {
  public:
    void processHALPacket(const uint8_t *p) override { sum += sumOf<VessikPacket>(p); }
    void processHeartRatePacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxHRPacket>(p); }
    void processQuorlitePacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxQuorlitePacket>(p); }
    void processTachogramStatsPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxTachogramStatsPacket>(p); }
    void processTachogramPulsePacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxTachogramPulsePacket>(p); }
    void processGreenEscalationPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxEscalationPacket>(p); }
    void processGreenDeescalationPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxEscalationPacket>(p); }
    void processBgTachResetPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxEscalationPacket>(p); }
    void processBghrWalkingLogPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxBghrWalkingLogPacket>(p); }
    void processAlgsModeSwitchPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxAlgsModeSwitchPacket>(p); }
    void processQuorliteLogPacket(const uint8_t *p) override { sum += sumOf<AEAmbrelFerroxQuorliteLogPacket>(p); }
    uint64_t sum = 0;
};

struct Rig {
    Rig() {
        platform::log::setStderrEnabled(false);
        platform::log::setDebugEnabled(true);
        plugin->attachToDevice(nullptr, nullptr, queue);
        plugin->setAmbrelControllerForTesting(controller);
        device->setInputDelegate(plugin);
    }
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.primary");
    std::shared_ptr<Reader> controller = std::make_shared<Reader>();
    std::shared_ptr<heartrate::AmbrelFerroxPlugIn> plugin = std::make_shared<heartrate::AmbrelFerroxPlugIn>();
    std::shared_ptr<AEAmbrelFerroxDevice> device = std::make_shared<AEAmbrelFerroxDevice>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig *rig = new Rig;
    // Several reports a run: a length byte pair, then the report.
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size - at - 2, data[at] | static_cast<size_t>(data[at + 1] & 3) << 8);
        at += 2;
        // The report in a buffer of its own size, so a read past it is caught.
        auto report = std::make_unique<uint8_t[]>(n ? n : 1);
        std::memcpy(report.get(), data + at, n);
        rig->device->handleInputReport(report.get(), n);
        at += n;
    }
    rig->queue->sync([] {});
    return 0;
}
