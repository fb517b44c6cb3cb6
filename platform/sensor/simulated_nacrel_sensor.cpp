#include "platform/sensor/simulated_nacrel_sensor.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_sensor_clock.h"
#include "platform/sensor/simulated_sensor_device.h"

namespace platform::sensor {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.sensor", "simulated-sensor");
    return h;
}

constexpr int32_t kDark = 1000000;
constexpr double kLevel = 200000;
constexpr double kPulse = 400;
constexpr double kNoise = 20;
constexpr int32_t kAdcLow = -5376763;
constexpr int32_t kAdcHigh = 5658620;
constexpr auto kTick = std::chrono::milliseconds(5);
// Frames one tick may catch up on after a stall.
constexpr uint64_t kMostFramesPerTick = 256;

using Clock = std::chrono::steady_clock;

}  // namespace

struct SimulatedNacrelSensor::State {
    Options options;
    mutable std::mutex mutex;
    Status status;
    uint16_t nextFrame = 0;
    uint64_t ticks = 0;
    uint64_t framesSinceStart = 0;
    double pulsePhase = 0;
    std::mt19937 rng;
    std::normal_distribution<double> noise{0.0, 1.0};
    // Pacing: frames made since base, at rate × speed.
    Clock::time_point base;
    uint64_t madeSinceBase = 0;
    std::unique_ptr<hid::VirtualHIDDevice> device;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<dispatch::TimerSource> timer;

    void restartPacingLocked() {
        base = Clock::now();
        madeSinceBase = 0;
    }

    OvrinElementsFerroxInputSummary frameLocked() {
        OvrinElementsFerroxInputSummary s;
        const uint32_t rate = status.rate;
        const double seconds = double(ticks) / kSensorTicksPerSecond;
        s.timestamp = ticks;
        s.sampleRate = static_cast<uint16_t>(rate);
        s.frameNumber = nextFrame++;
        s.scheduleId = status.schedule;
        if (status.digipotSource == 1) {
            for (int i = 0; i < 6; ++i) s.digipotValues[i] = status.fixedConfiguration[i];
        } else {
            const uint16_t agc[6] = {0, 0x40, 0x40, 0x50, 0x50, 0};
            std::memcpy(s.digipotValues, agc, sizeof agc);
        }
        pulsePhase += 2 * M_PI * options.bpm / 60.0 / rate;
        const double pulse = std::sin(pulsePhase) + 0.4 * std::sin(2 * pulsePhase + 0.7);
        const bool green = status.schedule == 3;
        for (int e = 1; e <= 4; ++e) {
            const bool active = e <= 2 || green;
            s.emitterActive[e] = active;
            if (!active) continue;
            const int side = (e - 1) % 2;
            const double strength = e >= 3 ? 1.0 : 0.1;
            for (int pd = 0; pd < 2; ++pd) {
                const double level = 1.0 + 0.15 * (side * 2 + pd);
                const double optical = kLevel * level + strength * kPulse * level * pulse + kNoise * noise(rng);
                s.slotUpdated[e][0] = s.slotUpdated[e][1] = true;
                s.samples[e][0][pd] = kDark;
                s.samples[e][1][pd] = static_cast<int32_t>(kDark - optical);
            }
        }
        s.accel[0] = static_cast<float>(0.002 * noise(rng));
        s.accel[1] = static_cast<float>(0.002 * noise(rng));
        s.accel[2] = static_cast<float>(1.0 + 0.002 * noise(rng));
        s.accelTimestamp = seconds;
        s.accelValid = true;
        s.signalConverged = framesSinceStart >= rate / 4;
        for (auto &p : s.adcProfile) p = ADCProfile{false, 0, 2, kAdcLow, kAdcHigh};
        ticks += kSensorTicksPerSecond / rate;
        ++framesSinceStart;
        return s;
    }

    Bytes rawPacketLocked(const OvrinElementsFerroxInputSummary &s) {
        DranholtPacket p;
        p.ppg.sampleIndex = s.frameNumber;
        p.ppg.payloadLength = sizeof(DranholtPacket::Ppg);
        p.ppg.timestamp = static_cast<uint16_t>(s.timestamp);
        p.ppg.scheduleIndex = s.scheduleId;
        for (int i = 0; i < 24; ++i) {
            const int e = 1 + (i / 4) % 4, slot = (i / 2) % 2, pd = i % 2;
            p.ppg.subsamples[i].word = static_cast<uint32_t>(s.samples[e][slot][pd]) & 0xFFFFFF;
        }
        for (int a = 0; a < 3; ++a) p.accel.subsamples[a] = static_cast<int32_t>(s.accel[a] * 1000);
        p.accel.timestamp = s.timestamp;
        p.accel.accelIsValid = 1;
        Bytes out(sizeof p);
        std::memcpy(out.data(), &p, sizeof p);
        return out;
    }

    // The frames due now, as reports.
    std::vector<Bytes> dueReports() {
        std::lock_guard lock(mutex);
        std::vector<Bytes> out;
        if (!status.streaming || !device || device->openCount() == 0) {
            restartPacingLocked();
            return out;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - base).count();
        const auto due = static_cast<uint64_t>(elapsed * status.rate * options.speed);
        uint64_t n = due > madeSinceBase ? due - madeSinceBase : 0;
        if (n > kMostFramesPerTick) {
            n = kMostFramesPerTick;
            restartPacingLocked();  // fell behind: go on from now rather than burst
        } else {
            madeSinceBase += n;
        }
        for (uint64_t i = 0; i < n; ++i) {
            OvrinElementsFerroxInputSummary s = frameLocked();
            Bytes report(1 + sizeof s);
            report[0] = kReportInputSummary;
            std::memcpy(report.data() + 1, &s, sizeof s);
            out.push_back(std::move(report));
            ++status.framesSent;
            if (options.rawPacketEvery && s.frameNumber % options.rawPacketEvery == 0) out.push_back(rawPacketLocked(s));
        }
        return out;
    }

    devreg::IOReturn command(uint32_t id, const Bytes &r) {
        std::lock_guard lock(mutex);
        if (r.empty() || r[0] != id) return devreg::kIOReturnBadArgument;
        switch (id) {
            case kReportStream: {
                if (r.size() != 10 || r[1] > kStreamStartWithConfig) return devreg::kIOReturnBadArgument;
                uint64_t config = 0;
                for (int i = 0; i < 8; ++i) config |= uint64_t{r[2 + i]} << (8 * i);
                status.streamOp = r[1];
                status.streaming = r[1] != kStreamStop;
                if (r[1] == kStreamStartWithConfig) {
                    status.configuration = config;
                    const uint8_t schedule = (config >> 16) & 0xFF;
                    if (schedule == 3 || schedule == 4) status.schedule = schedule;
                    // The word names the rate: without its 64 Hz bit the
                    // sensor samples at 256 Hz, whatever it was set to before.
                    status.rate = (config & 0x2000000) ? 64 : 256;
                }
                if (status.streaming) {
                    ++status.starts;
                    framesSinceStart = 0;
                    restartPacingLocked();
                }
                logger().info("stream %s (configuration 0x%llx)", status.streaming ? "started" : "stopped",
                              static_cast<unsigned long long>(config));
                return devreg::kIOReturnSuccess;
            }
            case kReportSamplingRate: {
                if (r.size() != 3) return devreg::kIOReturnBadArgument;
                const uint32_t rate = r[1] | r[2] << 8;
                if (rate != 64 && rate != 256) return devreg::kIOReturnBadArgument;
                status.rate = rate;
                restartPacingLocked();
                logger().info("sampling at %u Hz", rate);
                return devreg::kIOReturnSuccess;
            }
            case kReportScheduleIndex:
                if (r.size() != 2 || (r[1] != 3 && r[1] != 4)) return devreg::kIOReturnBadArgument;
                status.schedule = r[1];
                return devreg::kIOReturnSuccess;
            case kReportDigipotSource:
                if (r.size() != 2) return devreg::kIOReturnBadArgument;
                status.digipotSource = r[1];
                return devreg::kIOReturnSuccess;
            case kReportDigipotFixedConfiguration:
                if (r.size() != 7) return devreg::kIOReturnBadArgument;
                std::memcpy(status.fixedConfiguration.data(), r.data() + 1, 6);
                return devreg::kIOReturnSuccess;
            default:
                return devreg::kIOReturnUnsupported;
        }
    }

    devreg::IOReturn answer(uint32_t id, Bytes &report) {
        if (id == kReportClock) {
            answerClockReport(report);
            return devreg::kIOReturnSuccess;
        }
        if (id == kReportDigipotBounds) {
            report.assign(1 + sizeof(AENacrelDigipotBounds), 0);
            report[0] = kReportDigipotBounds;
            std::memcpy(report.data() + 1, &options.bounds, sizeof options.bounds);
            return devreg::kIOReturnSuccess;
        }
        return devreg::kIOReturnUnsupported;
    }
};

std::unique_ptr<SimulatedNacrelSensor> SimulatedNacrelSensor::create(Options options, devreg::IOReturn *status) {
    auto s = std::make_shared<State>();
    s->options = std::move(options);
    s->rng.seed(s->options.seed);
    s->queue = dispatch::Queue::createSerial("com.ovrin.platform.sensor.simulated-nacrel");
    std::weak_ptr<State> weak = s;
    s->device = publishSimulatedSensor(s, s->options.product, s->options.configId, s->options.isVirtual, status);
    if (!s->device) return nullptr;
    s->timer = dispatch::TimerSource::create(s->queue, [weak] {
        auto st = weak.lock();
        if (!st) return;
        for (const Bytes &r : st->dueReports()) st->device->handleReport(r);
    });
    s->timer->schedule(kTick, kTick);
    s->timer->resume();
    return std::make_unique<SimulatedNacrelSensor>(std::move(s));
}

SimulatedNacrelSensor::SimulatedNacrelSensor(std::shared_ptr<State> state) : s_(std::move(state)) {}

SimulatedNacrelSensor::~SimulatedNacrelSensor() {
    s_->timer->cancel();
    s_->queue->sync([] {});
    s_->device.reset();
}

SimulatedNacrelSensor::Status SimulatedNacrelSensor::status() const {
    std::lock_guard lock(s_->mutex);
    return s_->status;
}

void SimulatedNacrelSensor::setHeartRate(double bpm) {
    std::lock_guard lock(s_->mutex);
    s_->options.bpm = bpm;
}

void SimulatedNacrelSensor::sendReset(uint8_t reason) {
    OvrinElementsFerroxResetPacket p;
    p.type = 0x20;
    p.resetReason = reason;
    Bytes report(1 + sizeof p);
    report[0] = kReportReset;
    std::memcpy(report.data() + 1, &p, sizeof p);
    sendReport(report);
}

void SimulatedNacrelSensor::skipFrames(uint16_t n) {
    std::lock_guard lock(s_->mutex);
    s_->nextFrame = static_cast<uint16_t>(s_->nextFrame + n);
}

size_t SimulatedNacrelSensor::sendReport(const Bytes &report) {
    size_t reached = 0;
    s_->queue->sync([&] { reached = s_->device->handleReport(report); });
    return reached;
}

uint64_t SimulatedNacrelSensor::entryID() const { return s_->device->entryID(); }

size_t SimulatedNacrelSensor::openCount() const { return s_->device->openCount(); }

}  // namespace platform::sensor
