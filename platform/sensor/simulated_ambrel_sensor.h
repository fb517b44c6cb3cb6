#pragma once
// The newer heart-rate sensor, simulated: a HID device (sensor_hid.h) that
// stands in for the sensor's firmware. It answers the clock (report 214),
// keeps every setting it is sent, in order too, and answers the state
// queries (the operating mode as last set, the kernel-use counts as last
// given, which a reset clears, the background-tachogram budget as last
// written), and sends the reports it is asked to: heart rates stamped with
// its clock, HAL packets from a random walk (vessik_random_walk.h), beats
// with their window statistics at a heart rate, or any report as it is. With a heart-rate interval it also sends a
// streaming reading that often by itself (./dev run).
//
// corvel-sensorsim runs one; tests may run one in process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/sensor/ambrel_records.h"
#include "platform/value/value.h"

namespace platform::sensor {

class SimulatedAmbrelSensor {
  public:
    struct Options {
        uint32_t configId = 2;
        std::string product = "ferrox";
        bool isVirtual = false;
        uint32_t heartRateIntervalMs = 0;  // 0: only what it is asked to send
        double bpm = 72;
        uint32_t seed = 1;
        // How long the clock's answer takes on its way back after the
        // sensor read its clock.
        uint32_t clockAnswerDelayMs = 0;
    };
    // A heart-rate reading to send; the sensor stamps it with its clock.
    struct HeartRate {
        uint16_t index = 0;  // 0: the sensor's own count
        uint8_t type = 2;
        uint8_t bpm = 72;
        bool confidenceFlag = true;
        uint8_t streamingConfidence = 200;
        uint8_t rawConfidence = 180;
        uint32_t error = 0;
    };
    // Beats to send, each with a statistics report: at the heart rate, each
    // interval off it by up to the jitter; every invalidEvery-th beat
    // invalid (0: none). Their times run on from the last beat sent, or from
    // 0 with restart.
    struct Beats {
        uint32_t count = 1;
        double bpm = 60;
        double jitterMs = 10;
        uint32_t invalidEvery = 0;
        bool restart = false;
        uint32_t seed = 1;
    };
    struct Status {
        std::map<uint8_t, Bytes> settings;  // by setting report ID: its bytes after the ID
        // Every setting and counter reset as it came (the latest 4096).
        std::vector<std::pair<uint8_t, Bytes>> writes;
        uint64_t beatsSent = 0;
        uint32_t falResets = 0;
        uint64_t heartRatesSent = 0;
        uint64_t halPacketsSent = 0;
    };

    static std::unique_ptr<SimulatedAmbrelSensor> create(Options options, devreg::IOReturn *status = nullptr);
    ~SimulatedAmbrelSensor();
    SimulatedAmbrelSensor(const SimulatedAmbrelSensor &) = delete;
    SimulatedAmbrelSensor &operator=(const SimulatedAmbrelSensor &) = delete;

    Status status() const;
    // The heart rate's report: its index and RTP timestamp are answered.
    AEAmbrelFerroxHRPacket sendHeartRate(const HeartRate &reading);
    // The next count packets of the random walk of the seed given (the
    // first call starts it).
    size_t sendHALPackets(size_t count, uint32_t seed);
    // The sensor time the random walk started at (0 before it did).
    uint64_t halWalkStart() const;
    void setFALStats(const AEAmbrelFerroxFALStats &stats);
    // Whether the background-tachogram budget can be read (it can at first).
    void setBgTachBudgetReadable(bool readable);
    // The beats' reports; answers how many beats went out.
    size_t sendBeats(const Beats &beats);
    // Any report, as the sensor would send it: how many clients it reached.
    size_t sendReport(const Bytes &report);
    uint64_t entryID() const;
    size_t openCount() const;

    struct State;
    explicit SimulatedAmbrelSensor(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::sensor
