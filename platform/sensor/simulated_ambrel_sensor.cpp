/*
 * Plays the newer sensor behind a virtual HID device, taking settings, answering feature reports
 * and sending input reports. The device, the timer and the public methods share one State. Input
 * reports go out on a serial queue, so those of one send are not mixed with another's, while the
 * mutex guards the values that callers on other threads read or change. The device is published
 * before the timer starts, and at the end the timer is stopped and the queue drained before the
 * device goes away.
 */
#include "platform/sensor/simulated_ambrel_sensor.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/hid/hid_device.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_sensor_clock.h"
#include "platform/sensor/simulated_sensor_device.h"
#include "platform/sensor/vessik_random_walk.h"

namespace platform::sensor {

namespace {

// Made on first use and never freed, so it can still be used while other statics are being
// destroyed.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.sensor", "simulated-ambrel");
    return *h;
}

// Builds a feature report as the ID byte followed by the record's raw bytes, so a 48-byte record
// gives 49 bytes. T must be trivially copyable.
template <class T>
void answerRecord(uint8_t id, const T &record, Bytes &report) {
    report.assign(1 + sizeof(T), 0);
    report[0] = id;
    std::memcpy(report.data() + 1, &record, sizeof(T));
}

}  // namespace

// The mutex guards the status, indexes, budget and beat fields. The walk is advanced on the queue
// alone; its start time is also under the mutex because halWalkStart reads it from other threads.
struct SimulatedAmbrelSensor::State {
    Options options;
    mutable std::mutex mutex;
    Status status;
    // Starts at 1 because an index of 0 in a reading means "take the next one".
    uint16_t nextIndex = 1;
    AEAmbrelFerroxFALStats fal{};
    std::optional<VessikRandomWalk> walk;
    uint64_t walkStart = 0;
    bool budgetReadable = true;
    double beatClock = 0;  // seconds, of the last beat
    std::minstd_rand beatRandom{1};
    // Little-endian u16, u16 and u32, as the budget report lays them out: 60 s per hour, 120 s per
    // escalation and a hold-off of 0x0E10 = 3600 s.
    uint8_t budget[8] = {60, 0, 120, 0, 0x10, 0x0E, 0, 0};
    std::unique_ptr<hid::VirtualHIDDevice> device;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<dispatch::TimerSource> timer;

    // Takes a feature report that a client sets. Its first byte must repeat the ID, or it is
    // refused and leaves no trace.
    devreg::IOReturn command(uint32_t id, const Bytes &r) {
        if (r.empty() || r[0] != id) return devreg::kIOReturnBadArgument;
        std::lock_guard lock(mutex);
        // Keeps the latest 4096 writes, dropping the oldest. The write is logged before the checks
        // below, so status also shows writes that are then refused.
        if (status.writes.size() >= 4096) status.writes.erase(status.writes.begin());
        status.writes.emplace_back(static_cast<uint8_t>(id), Bytes(r.begin() + 1, r.end()));
        // Nine bytes are the ID and the 8-byte budget. This copy is what the budget report answers
        // with later; the bytes are stored among the settings as well.
        if (id == kAmbrelSettingBgTachBudget && r.size() == 9) std::memcpy(budget, r.data() + 1, 8);
        // Has to come before the range check, since 0x70 lies just below the first setting and
        // would be refused there. Selectors other than the kernel-use one succeed without changing
        // a counter.
        if (id == kReportResetCounters) {
            if (r.size() != 2) return devreg::kIOReturnBadArgument;
            if (r[1] == kResetFALStats) {
                fal = {};
                ++status.falResets;
            }
            return devreg::kIOReturnSuccess;
        }
        if (id < kAmbrelSettingOperatingMode || id > kAmbrelSettingDatalogOptions) return devreg::kIOReturnUnsupported;
        status.settings[static_cast<uint8_t>(id)] = Bytes(r.begin() + 1, r.end());
        logger().info("setting 0x%02x: %zu bytes", id, r.size() - 1);
        return devreg::kIOReturnSuccess;
    }

    devreg::IOReturn answer(uint32_t id, Bytes &report) {
        // Answered before the mutex is taken, so a configured delay does not block settings or
        // sends meanwhile.
        if (id == kReportClock) {
            answerClockReport(report);
            if (options.clockAnswerDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(options.clockAnswerDelayMs));
            return devreg::kIOReturnSuccess;
        }
        std::lock_guard lock(mutex);
        switch (id) {
            case kReportOperatingMode: {
                // Mirrors the first byte last written to the operating-mode setting, or 0 if there
                // was none or it was empty.
                auto it = status.settings.find(kAmbrelSettingOperatingMode);
                const uint8_t mode = it != status.settings.end() && !it->second.empty() ? it->second[0] : 0;
                report = {kReportOperatingMode, mode};
                return devreg::kIOReturnSuccess;
            }
            case kReportFALStats: answerRecord(kReportFALStats, fal, report); return devreg::kIOReturnSuccess;
            case kReportHwStats: answerRecord(kReportHwStats, AEAmbrelFerroxHwStats{}, report); return 0;
            case kReportOPCStatus: answerRecord(kReportOPCStatus, AEAmbrelFerroxOPCStatus{}, report); return 0;
            case kReportAlgsMemoryStats: {
                AEAmbrelFerroxAlgsMemoryStats m{0x20000000, 65536, 40000, 128, 0x20006000, 30000};
                answerRecord(kReportAlgsMemoryStats, m, report);
                return devreg::kIOReturnSuccess;
            }
            case kReportAlgsEscalationState:
                answerRecord(kReportAlgsEscalationState, AEAmbrelFerroxAlgsEscalationState{}, report);
                return devreg::kIOReturnSuccess;
            // Two little-endian u16 after the ID: 0 + 1 × 256 = 256 for normal, and 128 for
            // hi-res.
            case kReportSamplingPeriods: report = {kReportSamplingPeriods, 0, 1, 128, 0}; return 0;
            case kReportBgTachBudget:
                if (!budgetReadable) return devreg::kIOReturnNotReadable;
                report.assign(1, kReportBgTachBudget);
                report.insert(report.end(), budget, budget + 8);
                return devreg::kIOReturnSuccess;
            default: return devreg::kIOReturnUnsupported;
        }
    }

    // The caller must hold the mutex, as this advances nextIndex and the count. An explicit index
    // also moves the sequence: after 500 the next reading is 501, and after 65535 it is 0. out may
    // be null.
    Bytes heartRateReportLocked(const HeartRate &r, AEAmbrelFerroxHRPacket *out) {
        AEAmbrelFerroxHRPacket p{};
        p.frame_type = kReportHeartRate;
        p.index = r.index ? r.index : nextIndex;
        nextIndex = static_cast<uint16_t>(p.index + 1);
        p.rtp_timestamp = simulatedSensorTicks();
        p.type = r.type;
        p.session_timestamp = p.rtp_timestamp;
        p.bpm = r.bpm;
        p.streaming_confidence = r.streamingConfidence;
        p.flags = r.confidenceFlag ? 1 : 0;
        p.raw_confidence = r.rawConfidence;
        p.error = r.error;
        ++status.heartRatesSent;
        if (out) *out = p;
        Bytes report(sizeof p);
        std::memcpy(report.data(), &p, sizeof p);
        return report;
    }
};

std::unique_ptr<SimulatedAmbrelSensor> SimulatedAmbrelSensor::create(Options options, devreg::IOReturn *status) {
    auto s = std::make_shared<State>();
    s->options = std::move(options);
    s->queue = dispatch::Queue::createSerial("com.ovrin.platform.sensor.simulated-ambrel");
    // The state owns the timer, so the handler holds it weakly; a strong reference would let the
    // two keep each other alive.
    std::weak_ptr<State> weak = s;
    s->device = publishSimulatedSensor(s, s->options.product, s->options.configId, s->options.isVirtual, status);
    if (!s->device) return nullptr;
    if (s->options.heartRateIntervalMs) {
        const auto every = std::chrono::milliseconds(s->options.heartRateIntervalMs);
        s->timer = dispatch::TimerSource::create(s->queue, [weak] {
            auto st = weak.lock();
            // Without an open client the tick is dropped before a reading is made, so it uses up
            // no index.
            if (!st || st->device->openCount() == 0) return;
            HeartRate r;
            r.bpm = static_cast<uint8_t>(st->options.bpm);
            Bytes report;
            {
                std::lock_guard lock(st->mutex);
                report = st->heartRateReportLocked(r, nullptr);
            }
            // Sent after the lock is released: if delivery led back into command or answer on this
            // thread, a held mutex would deadlock.
            st->device->handleReport(report);
        });
        s->timer->schedule(every, every);
        s->timer->resume();
    }
    return std::make_unique<SimulatedAmbrelSensor>(std::move(s));
}

SimulatedAmbrelSensor::SimulatedAmbrelSensor(std::shared_ptr<State> state) : s_(std::move(state)) {}

// The order matters. Cancelling stops new ticks, the empty block waits for work already queued,
// and then the device that this work uses can go.
SimulatedAmbrelSensor::~SimulatedAmbrelSensor() {
    if (s_->timer) s_->timer->cancel();
    s_->queue->sync([] {});
    s_->device.reset();
}

SimulatedAmbrelSensor::Status SimulatedAmbrelSensor::status() const {
    std::lock_guard lock(s_->mutex);
    return s_->status;
}

AEAmbrelFerroxHRPacket SimulatedAmbrelSensor::sendHeartRate(const HeartRate &reading) {
    AEAmbrelFerroxHRPacket p{};
    // Numbering and delivery share one queue block, so timer readings cannot slip between them and
    // indexes go out in order. sync waits, which keeps the references to locals valid.
    s_->queue->sync([&] {
        Bytes report;
        {
            std::lock_guard lock(s_->mutex);
            report = s_->heartRateReportLocked(reading, &p);
        }
        s_->device->handleReport(report);
    });
    return p;
}

size_t SimulatedAmbrelSensor::sendHALPackets(size_t count, uint32_t seed) {
    size_t sent = 0;
    s_->queue->sync([&] {
        // The walk is created once and continues across calls, so a seed given later has no
        // effect.
        if (!s_->walk) {
            std::lock_guard lock(s_->mutex);
            s_->walkStart = simulatedSensorTicks();
            s_->walk.emplace(seed, s_->walkStart);
        }
        for (size_t i = 0; i < count; ++i) {
            auto packet = s_->walk->next();
            s_->device->handleReport(Bytes(packet.begin(), packet.end()));
            ++sent;
        }
        std::lock_guard lock(s_->mutex);
        s_->status.halPacketsSent += sent;
    });
    return sent;
}

void SimulatedAmbrelSensor::setFALStats(const AEAmbrelFerroxFALStats &stats) {
    std::lock_guard lock(s_->mutex);
    s_->fal = stats;
}

// Sends the bytes unchecked and changes no counter in the status; the result is what the device's
// handleReport returned.
size_t SimulatedAmbrelSensor::sendReport(const Bytes &report) {
    size_t reached = 0;
    s_->queue->sync([&] { reached = s_->device->handleReport(report); });
    return reached;
}

void SimulatedAmbrelSensor::setBgTachBudgetReadable(bool readable) {
    std::lock_guard lock(s_->mutex);
    s_->budgetReadable = readable;
}

size_t SimulatedAmbrelSensor::sendBeats(const Beats &beats) {
    // Written as negated ranges so that NaN is refused too. The limits also keep beat times
    // rising: the shortest interval is 60 / 250 = 0.24 s, and jitter takes at most 0.2 s from it.
    if (!(beats.bpm >= 20 && beats.bpm <= 250) || !(beats.jitterMs >= 0 && beats.jitterMs <= 200)) return 0;
    std::vector<Bytes> reports;
    {
        std::lock_guard lock(s_->mutex);
        // Without restart the clock and the random sequence carry on from the last call and the
        // seed is ignored. beatsSent is not reset, so packet indexes keep counting.
        if (beats.restart) {
            s_->beatClock = 0;
            s_->beatRandom.seed(beats.seed);
        }
        std::uniform_real_distribution<double> jitter(-beats.jitterMs / 1000, beats.jitterMs / 1000);
        for (uint32_t i = 0; i < beats.count; ++i) {
            // Jitter adds up, as each beat builds on the one before. At 60 bpm without jitter the
            // first beat falls at 1 s, a pulse_time of 256.
            s_->beatClock += 60.0 / beats.bpm + jitter(s_->beatRandom);
            const uint64_t ticks = simulatedSensorTicks();
            AEAmbrelFerroxTachogramPulsePacket p{};
            p.frame_type = kReportTachogramPulse;
            p.index = static_cast<uint16_t>(s_->status.beatsSent);
            p.timestamp = ticks;
            // The firmware's beat clock is 32 bits of 1/256 s: it wraps.
            p.pulse_time = static_cast<uint32_t>(std::fmod(s_->beatClock * 256, 4294967296.0));
            // Contrasts of 2 % with a noise of 0.05 %: a clean beat.
            const uint32_t features[4] = {2u << 24, 2u << 24, 50000u << 12, (1u << 24) / 20};
            std::memcpy(p.features, features, sizeof features);
            p.confidence = 255;
            // Counts over the sensor's whole life, not per call: with 3, the third, sixth and
            // ninth beats are invalid. 0 marks none, and is tested first to avoid a division by
            // zero.
            const bool invalid = beats.invalidEvery && (s_->status.beatsSent + 1) % beats.invalidEvery == 0;
            p.valid = invalid ? 0 : 1;
            AEAmbrelFerroxTachogramStatsPacket st{};
            st.frame_type = kReportTachogramStats;
            // The statistics repeat the pulse's index and time, which ties the two reports of a
            // beat together; the pulse goes first.
            st.index = p.index;
            st.timestamp = ticks;
            st.time = p.pulse_time;
            st.accel_count = 32;
            st.output_frequency = 1;
            Bytes a(sizeof p), b(sizeof st);
            std::memcpy(a.data(), &p, sizeof p);
            std::memcpy(b.data(), &st, sizeof st);
            reports.push_back(std::move(a));
            reports.push_back(std::move(b));
            ++s_->status.beatsSent;
        }
    }
    // The whole batch goes out in one block after the mutex is released, so heart-rate ticks
    // cannot fall between a pulse and its statistics.
    s_->queue->sync([&] {
        for (const Bytes &r : reports) s_->device->handleReport(r);
    });
    return beats.count;
}

// Stays 0 until sendHALPackets has first run.
uint64_t SimulatedAmbrelSensor::halWalkStart() const {
    std::lock_guard lock(s_->mutex);
    return s_->walkStart;
}

uint64_t SimulatedAmbrelSensor::entryID() const { return s_->device->entryID(); }
size_t SimulatedAmbrelSensor::openCount() const { return s_->device->openCount(); }

}  // namespace platform::sensor
