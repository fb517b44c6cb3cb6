// corvel-sensorsim: the optical heart-rate sensor, simulated. It publishes
// the sensor as a HID device in the device registry, answers the time
// feature report (214: report ID, the tick count as a little-endian u64, the
// tick rate 32768 as a u32) from the boot-time clock, and plays recorded
// input reports to the clients that opened it. As the older generation it
// is the sensor of platform/sensor/simulated_nacrel_sensor.h: it takes the
// device object's commands and, while its stream runs, sends a frame per
// sample with a pulse at the given heart rate.
//
//   corvel-sensorsim [--config N] [--product NAME] [--replay FILE]
//                    [--interval MS] [--loop] [--bpm N] [--speed N]
//                    [--hr-interval MS] [--virtual]
//
// --config is the sensor's configuration ID ("ConfigID", default 2, the
// newer generation; 0 and 1 are the older one). FILE holds one input report
// a line, as hex digits; lines that are empty or start with '#' are skipped.
// Reports are sent every MS milliseconds (default 40) once a client has the
// device open, from the start again with --loop. --bpm (default 72) is the
// older sensor's heart rate, --speed (default 1) how many seconds of its
// samples go out in a second. As the newer generation it is the sensor of
// platform/sensor/simulated_ambrel_sensor.h, which sends a streaming heart
// rate every --hr-interval milliseconds (default 1000; 0: none). Either
// generation serves the control service
// (platform/sensor/simulated_sensor_control.h) with its own requests;
// --virtual publishes the sensor as a virtual device, one that plays
// recorded sessions back for a test tool. The
// environment variable CORVEL_SENSOR_CONFIG, when set, replaces --config,
// so `CORVEL_SENSOR_CONFIG=2 ./dev run` starts the newer sensor in place of
// the older. Beside the sensor it plays the always-on sensor co-processor
// (platform/sensor/simulated_coproc.h: its device, driver and time-sync
// entries), driven by the co-processor's requests on the same control
// service. SIGTERM or SIGINT stops it. One that finds the control service
// taken (another runs) or cannot read FILE ends at once, publishing nothing.

#include <signal.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/dispatch/timer.h"
#include "platform/hid/hid_device.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/launch/check_in.h"
#include "platform/sensor/simulated_ambrel_control.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/sensor/simulated_coproc.h"
#include "platform/sensor/simulated_nacrel_sensor.h"
#include "platform/sensor/simulated_sensor_control.h"

namespace {

using namespace platform;

// A whole number in [min, max], all of the text; false for anything else.
bool wholeNumber(const char *text, long long min, long long max, long long *out) {
    const auto n = platform::parseInteger(text, min, max);
    if (n) *out = *n;
    return n.has_value();
}

// A finite number, all of the text; false for anything else.
bool realNumber(const char *text, double *out) {
    const auto d = platform::parseReal(text);
    if (d) *out = *d;
    return d.has_value();
}


// The recording, or nothing when it cannot be read (a folder opens as a
// stream that only ends).
std::optional<std::vector<Bytes>> readReports(const std::string &path, const log::Handle &log) {
    std::vector<Bytes> reports;
    std::error_code ec;
    std::ifstream in(path);
    if (!in || std::filesystem::is_directory(path, ec)) {
        log.error("cannot read %s", path);
        return std::nullopt;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string digits;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
        if (digits.empty() || digits[0] == '#') continue;
        Bytes report;
        bool ok = digits.size() % 2 == 0;
        for (size_t i = 0; ok && i < digits.size(); i += 2) {
            // strtol alone would take a sign ("+1", "-f") as part of a byte.
            ok = std::isxdigit(static_cast<unsigned char>(digits[i])) &&
                 std::isxdigit(static_cast<unsigned char>(digits[i + 1]));
            const char pair[3] = {digits[i], digits[i + 1], 0};
            if (ok) report.push_back(static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
        }
        if (!ok || report.size() > hid::kMaxReportSize) {
            log.error("%s:%d is not a report in hex digits; skipped", path, number);
            continue;
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

// Plays the recording (if any) through the sensor's send until stopped.
void runWithReplay(const std::function<size_t(const Bytes &)> &send, const std::function<size_t()> &openCount,
                   const std::vector<Bytes> &reports, long interval, bool loop) {
    size_t next = 0;
    auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-sensorsim.replay");
    auto timer = dispatch::TimerSource::create(queue, [&] {
        if (reports.empty() || openCount() == 0) return;
        if (next == reports.size()) {
            if (!loop) return;
            next = 0;
        }
        send(reports[next++]);
    });
    timer->schedule(std::chrono::milliseconds(interval), std::chrono::milliseconds(interval));
    timer->resume();
    dispatch::RunLoop::main().run();
    timer->cancel();
    queue->sync([] {});
}

// Serves the control service with the co-processor's requests and then the
// sensor's own, plays the recording until stopped, and ends the process.
template <class Sensor>
[[noreturn]] void serveUntilStopped(const log::Handle &log, Sensor &sensor, sensor::SimulatedCoproc *cp,
                                    bool (*handle)(Sensor &, const std::string &, const Value &, Value::Dictionary &),
                                    const std::shared_ptr<launch::ServiceListener> &control,
                                    const std::vector<Bytes> &reports, long interval, bool loop) {
    if (control) {
        auto *s = &sensor;
        sensor::serveSimulatedSensorControl(
            {[s](const Bytes &r) { return s->sendReport(r); },
             [s, cp, handle](const std::string &op, const Value &request, Value::Dictionary &answer) {
                 return (cp && sensor::handleSimulatedCoprocControl(*cp, op, request, answer)) ||
                        handle(*s, op, request, answer);
             }},
            control->listener());
    }
    runWithReplay([&](const Bytes &r) { return sensor.sendReport(r); }, [&] { return sensor.openCount(); }, reports,
                  interval, loop);
    if (control) control->cancel();
    log.notice("Stopped");
    // The registry ends the sensor's entry when this process goes; asking it
    // now could wait on a registry that is stopping too.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    log::Handle log("com.ovrin.corvel-sensorsim", "main");
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    long long config = 2;
    std::string product = "ferrox", replay;
    long long interval = 40;
    bool loop = false, isVirtual = false;
    double bpm = 72, speed = 1;
    long long heartRateInterval = 1000;
    // A configuration is what the registry's ConfigID holds.
    constexpr long long kLastConfig = UINT32_MAX;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--loop") loop = true;
        else if (a == "--virtual") isVirtual = true;
        else if (i + 1 < argc && a == "--config" && wholeNumber(argv[i + 1], 0, kLastConfig, &config)) ++i;
        else if (i + 1 < argc && a == "--product") product = argv[++i];
        else if (i + 1 < argc && a == "--replay") replay = argv[++i];
        else if (i + 1 < argc && a == "--interval" && wholeNumber(argv[i + 1], LLONG_MIN, LLONG_MAX, &interval)) {
            ++i;
            interval = std::max(1LL, interval);
        }
        else if (i + 1 < argc && a == "--bpm" && realNumber(argv[i + 1], &bpm)) ++i;
        else if (i + 1 < argc && a == "--speed" && realNumber(argv[i + 1], &speed)) ++i;
        else if (i + 1 < argc && a == "--hr-interval" && wholeNumber(argv[i + 1], 0, 3600000, &heartRateInterval)) ++i;
        else {
            log.error("usage: corvel-sensorsim [--config N] [--product NAME] [--replay FILE] [--interval MS] [--loop] "
                      "[--bpm N] [--speed N] [--hr-interval MS] [--virtual]");
            return 2;
        }
    }
    if (!(bpm >= 20 && bpm <= 250) || !(speed > 0 && speed <= 64) || heartRateInterval < 0 ||
        heartRateInterval > 3600000) {
        log.error("--bpm takes 20 to 250, --speed more than 0 and at most 64, --hr-interval 0 to 3600000");
        return 2;
    }
    // The replay's timer counts in nanoseconds: a longer interval would overflow it.
    if (interval > std::chrono::nanoseconds::max().count() / 1'000'000) {
        log.error("--interval takes at most %lld ms",
                  static_cast<long long>(std::chrono::nanoseconds::max().count() / 1'000'000));
        return 2;
    }
    // What ./dev run starts may be chosen without editing its description.
    if (const char *chosen = std::getenv("CORVEL_SENSOR_CONFIG");
        chosen && *chosen && !wholeNumber(chosen, 0, kLastConfig, &config)) {
        log.error("CORVEL_SENSOR_CONFIG takes a configuration from 0 to %lld", kLastConfig);
        return 2;
    }
    std::vector<Bytes> reports;
    if (!replay.empty()) {
        auto read = readReports(replay, log);
        if (!read) return 1;
        reports = std::move(*read);
    }
    // The control service is taken first: a second sensor started beside a
    // running one ends here, before it publishes a second sensor and
    // co-processor in the registry.
    Error controlError;
    auto control = launch::ServiceListener::create(sensor::kSensorSimControlService, nullptr, &controlError);
    if (!control) {
        if (controlError.domain() == ipc::kErrorDomain && controlError.code() == ipc::kErrorServiceInUse) {
            log.error("another corvel-sensorsim runs: %@", controlError);
            return 1;
        }
        log.error("no control service: %@", controlError);
    }

    devreg::IOReturn coprocStatus = 0;
    auto coproc = sensor::SimulatedCoproc::create({}, &coprocStatus);
    if (coproc)
        log.notice("co-processor published as 0x%llx (device) and 0x%llx (driver)",
                   static_cast<unsigned long long>(coproc->deviceEntryID()),
                   static_cast<unsigned long long>(coproc->driverEntryID()));
    else
        log.error("cannot publish the co-processor: %s", devreg::ioReturnName(coprocStatus));
    auto *cp = coproc.get();

    if (config < 2) {
        sensor::SimulatedNacrelSensor::Options options;
        options.configId = static_cast<uint32_t>(config);
        options.product = product;
        options.bpm = bpm;
        options.speed = speed;
        options.isVirtual = isVirtual;
        devreg::IOReturn status = 0;
        auto sensor = sensor::SimulatedNacrelSensor::create(options, &status);
        if (!sensor) {
            log.error("cannot publish the sensor: %s", devreg::ioReturnName(status));
            return 1;
        }
        log.notice("older sensor %s (configuration %llu) published as 0x%llx at %.0f bpm, %.1f times its speed",
                   product, static_cast<unsigned long long>(config),
                   static_cast<unsigned long long>(sensor->entryID()), bpm, speed);
        serveUntilStopped(log, *sensor, cp, sensor::handleSimulatedNacrelControl, control, reports, interval, loop);
    }

    sensor::SimulatedAmbrelSensor::Options options;
    options.configId = static_cast<uint32_t>(config);
    options.product = product;
    options.bpm = bpm;
    options.heartRateIntervalMs = static_cast<uint32_t>(heartRateInterval);
    options.isVirtual = isVirtual;
    devreg::IOReturn status = 0;
    auto sensor = sensor::SimulatedAmbrelSensor::create(options, &status);
    if (!sensor) {
        log.error("cannot publish the sensor: %s", devreg::ioReturnName(status));
        return 1;
    }
    log.notice("newer sensor %s (configuration %llu) published as 0x%llx, %zu reports to play", product,
               static_cast<unsigned long long>(config), static_cast<unsigned long long>(sensor->entryID()),
               reports.size());
    serveUntilStopped(log, *sensor, cp, sensor::handleSimulatedAmbrelControl, control, reports, interval, loop);
}
