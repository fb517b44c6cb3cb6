#pragma once
// The older heart-rate sensor, simulated: a HID device (sensor_hid.h) that
// takes the device object's commands and, while its stream runs and a
// client has it open, sends one input summary per frame at its sampling
// rate (and a raw packet every few frames) with a pulse at the heart rate
// it is given. Its gain control settles a quarter of a second after each
// start. A start with a configuration word samples at 64 Hz when the word
// has bit 0x2000000, else at 256 Hz; a plain start keeps the rate set. Frames may come faster than their sensor time (speed), so tests
// see minutes of signal in seconds.
//
// corvel-sensorsim runs one; tests may run one in process.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/hid/hid_device.h"
#include "platform/sensor/ferrox_records.h"

namespace platform::sensor {

class SimulatedNacrelSensor {
  public:
    struct Options {
        uint32_t configId = 1;
        std::string product = "ferrox";
        bool isVirtual = false;
        double bpm = 72;
        double speed = 1;
        AENacrelDigipotBounds bounds{8, 8, 8, 8, 0xB0, 0xB0, 0xC0, 0xC0};
        uint32_t rawPacketEvery = 8;  // frames between raw packets; 0: none
        uint32_t seed = 1;
    };
    // What the sensor was told.
    struct Status {
        bool streaming = false;
        uint8_t streamOp = 0;  // the last stream command
        uint64_t configuration = 0;
        uint32_t rate = 256;
        uint8_t schedule = 3;
        uint8_t digipotSource = 0;
        std::array<uint8_t, 6> fixedConfiguration{};
        uint64_t framesSent = 0;
        uint32_t starts = 0;
    };

    // Null, with the registry's status, when it cannot be published.
    static std::unique_ptr<SimulatedNacrelSensor> create(Options options, devreg::IOReturn *status = nullptr);
    ~SimulatedNacrelSensor();
    SimulatedNacrelSensor(const SimulatedNacrelSensor &) = delete;
    SimulatedNacrelSensor &operator=(const SimulatedNacrelSensor &) = delete;

    Status status() const;
    void setHeartRate(double bpm);
    // A reset notice with the reason.
    void sendReset(uint8_t reason);
    // The next frames' numbers skip n, as when frames are lost.
    void skipFrames(uint16_t n);
    // Any report, as the sensor would send it.
    size_t sendReport(const Bytes &report);
    uint64_t entryID() const;
    size_t openCount() const;

    struct State;
    explicit SimulatedNacrelSensor(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::sensor
