// Firmware bytes as the newer sensor's input reports, through its device
// object to the plug-in's size checks and on to the controller: whatever
// arrives, an operation sees only whole reports of its kind (the debug ones
// go on to the real joiner), and nothing reads past a report. An input
// whose first byte has its top bit set instead puts a real controller in a
// random state (modes, guided breathing, escalation, retries, no timebase,
// buffered readings) and runs its beat, statistics, escalation, alert and
// log handlers over the reports that follow, then publishes what was
// collected.

#include <cstddef>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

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

// A real controller, with a sanitizer.
struct ControllerRig {
    ControllerRig() {
        const std::string facts = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(facts).parent_path());
        platform::plist::writeFileAtomically(
            facts, platform::Value(platform::Value::Dictionary{{"BackgroundTachogramCapability", platform::Value(true)}}),
            platform::plist::Format::Xml);
        controller = heartrate::AmbrelFerroxController::initWithFerroxOnPrimaryQueue(
            std::make_shared<AEAmbrelFerroxDevice>(), queue);
    }
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.controller");
    std::shared_ptr<heartrate::AmbrelFerroxController> controller;
};

void runHandlers(const uint8_t *data, size_t size) {
    static ControllerRig *rig = new ControllerRig;
    auto &c = rig->controller;
    if (!c || size < 2) return;
    const uint8_t state = data[1];
    // The state, through the daemon's commands and the sleep notices.
    if (state & 1) c->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, state);
    else c->disableLarkspin();
    c->setBackgroundHeartRateAllowed(state & 2);
    if (state & 4) c->enableStreamingHeartRate();
    else c->disableStreamingHeartRate();
    if (state & 16) c->requestBackgroundTachogramWithMaxRetries(state >> 6);
    rig->queue->sync([&] {
        if (state & 8) c->systemWillSleep();
        else c->systemHasPoweredOn();
        c->setTicksPerSecondForTesting((state & 32) ? 0 : kSensorTicksPerSecond);
    });
    using Handler = void (heartrate::AmbrelFerroxController::*)(const uint8_t *);
    struct Kind {
        Handler handler;
        size_t size;
    };
    static const Kind kinds[] = {
        {&heartrate::AmbrelFerroxController::processTachogramPulsePacket, sizeof(AEAmbrelFerroxTachogramPulsePacket)},
        {&heartrate::AmbrelFerroxController::processTachogramStatsPacket, sizeof(AEAmbrelFerroxTachogramStatsPacket)},
        {&heartrate::AmbrelFerroxController::processGreenEscalationPacket, sizeof(AEAmbrelFerroxEscalationPacket)},
        {&heartrate::AmbrelFerroxController::processGreenDeescalationPacket, sizeof(AEAmbrelFerroxEscalationPacket)},
        {&heartrate::AmbrelFerroxController::processBgTachResetPacket, sizeof(AEAmbrelFerroxEscalationPacket)},
        {&heartrate::AmbrelFerroxController::processQuorlitePacket, sizeof(AEAmbrelFerroxQuorlitePacket)},
        {&heartrate::AmbrelFerroxController::processQuorliteLogPacket, sizeof(AEAmbrelFerroxQuorliteLogPacket)},
        {&heartrate::AmbrelFerroxController::processBghrWalkingLogPacket, sizeof(AEAmbrelFerroxBghrWalkingLogPacket)},
        {&heartrate::AmbrelFerroxController::processAlgsModeSwitchPacket, sizeof(AEAmbrelFerroxAlgsModeSwitchPacket)},
        {&heartrate::AmbrelFerroxController::processHeartRatePacket, sizeof(AEAmbrelFerroxHRPacket)},
    };
    // [kind][its record's bytes] ..., the last one cut short is dropped.
    size_t at = 2;
    while (at < size) {
        const Kind &k = kinds[data[at++] % std::size(kinds)];
        if (size - at < k.size) break;
        auto record = std::make_unique<uint8_t[]>(k.size);
        std::memcpy(record.get(), data + at, k.size);
        at += k.size;
        rig->queue->sync([&] { ((*c).*k.handler)(record.get()); });
    }
    // What was collected is offered, whichever way.
    rig->queue->sync([&] { c->publishSanitizedTachogramForBreathe(state & 128); });
    c->disableLarkspinAndReceiveSummary(nullptr);
    rig->queue->sync([] {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("ambrel-report-fuzz");
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0 && (data[0] & 0x80)) {
        runHandlers(data, size);
        return 0;
    }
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
