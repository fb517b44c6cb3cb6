/*
 * Holds the stopwatch's rules and its two encodings. apply() moves a record between stopped,
 * running and paused, folding each finished run into the banked time, so a running time needs only
 * the start of the current run and the clock. Both decoders refuse the whole record or lap list
 * when one entry is bad, so bad input yields nothing instead of a partial stopwatch.
 */
#include "platform/timeapps/stopwatch_record.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace platform::timeapps {

namespace {

bool finite(double v) { return std::isfinite(v); }

}  // namespace

std::optional<StopwatchCommand> stopwatchCommandNamed(const std::string &name) {
    if (name == "start") return StopwatchCommand::kStart;
    if (name == "stop") return StopwatchCommand::kStop;
    if (name == "lap") return StopwatchCommand::kLap;
    if (name == "reset") return StopwatchCommand::kReset;
    return std::nullopt;
}

const char *stopwatchCommandName(StopwatchCommand command) {
    switch (command) {
        case StopwatchCommand::kStart: return "start";
        case StopwatchCommand::kStop: return "stop";
        case StopwatchCommand::kLap: return "lap";
        case StopwatchCommand::kReset: return "reset";
    }
    return "";
}

double StopwatchRecord::currentTime(double now) const {
    if (state != kStopwatchRunning) return banked;
    // A clock set back behind the run's start shows no negative run.
    return banked + std::max(0.0, now - runStart);
}

// Returns false and leaves the record as it was when the command does not fit the state. Example:
// start at 100, lap at 105 stores a lap of 5, stop at 112 banks 12; started again at 200, the
// stopwatch reads 15 at 203.
bool StopwatchRecord::apply(StopwatchCommand command, double now) {
    switch (command) {
        case StopwatchCommand::kStart:
            if (state != kStopwatchStopped && state != kStopwatchPaused) return false;
            runStart = now;
            state = kStopwatchRunning;
            return true;
        case StopwatchCommand::kStop:
            if (state != kStopwatchRunning) return false;
            // Must come before the next two lines: currentTime() needs the running state and the
            // run's start.
            banked = currentTime(now);
            runStart = 0;
            state = kStopwatchPaused;
            return true;
        case StopwatchCommand::kLap: {
            // Full at kMaxLaps, the same limit fromValue() and decodeLaps() accept, so a lap list
            // grown here can be read back.
            if (state != kStopwatchRunning || laps.size() >= kMaxLaps) return false;
            double total = currentTime(now);
            // After the clock is set back the total can lie below the lap's start; the lap is then
            // stored as 0, since the decoders refuse negative laps.
            laps.push_back(std::max(0.0, total - lapStart));
            lapStart = total;
            return true;
        }
        case StopwatchCommand::kReset:
            if (state != kStopwatchPaused) return false;
            *this = StopwatchRecord{};
            return true;
    }
    return false;
}

Value StopwatchRecord::toValue() const {
    Value::Array lapValues;
    lapValues.reserve(laps.size());
    for (double lap : laps) lapValues.emplace_back(lap);
    return Value(Value::Dictionary{{"State", Value(state)},
                                   {"Banked", Value(banked)},
                                   {"RunStart", Value(runStart)},
                                   {"LapStart", Value(lapStart)},
                                   {"Laps", Value(std::move(lapValues))}});
}

std::optional<StopwatchRecord> StopwatchRecord::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    auto real = [&](const char *key) -> std::optional<double> {
        const Value *v = value.get(key);
        if (!v || !v->isNumber()) return std::nullopt;
        double d = v->realValue();
        if (!finite(d)) return std::nullopt;
        return d;
    };
    StopwatchRecord r;
    const Value *state = value.get("State");
    if (!state || !state->asInt()) return std::nullopt;
    r.state = *state->asInt();
    if (r.state < kStopwatchStopped || r.state > kStopwatchPaused) return std::nullopt;
    auto banked = real("Banked"), runStart = real("RunStart"), lapStart = real("LapStart");
    // RunStart is a clock reading, so it need only be finite; the other two are lengths and may
    // not be negative.
    if (!banked || !runStart || !lapStart || *banked < 0 || *lapStart < 0) return std::nullopt;
    r.banked = *banked;
    r.runStart = *runStart;
    r.lapStart = *lapStart;
    const Value *laps = value.get("Laps");
    if (!laps || !laps->isArray() || laps->size() > kMaxLaps) return std::nullopt;
    for (const Value &lap : *laps->asArray()) {
        if (!lap.isReal() || !finite(lap.realValue()) || lap.realValue() < 0) return std::nullopt;
        r.laps.push_back(lap.realValue());
    }
    return r;
}

std::string encodeLaps(const std::vector<double> &laps) {
    std::string out;
    out.reserve(laps.size() * 8);
    for (double lap : laps) {
        // Writes the lowest byte first whatever the host's byte order; 1.0 becomes 00 00 00 00 00
        // 00 f0 3f.
        uint64_t bits = std::bit_cast<uint64_t>(lap);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return out;
}

std::optional<std::vector<double>> decodeLaps(const void *bytes, size_t length) {
    // Checked before the reserve below, so an oversized length allocates nothing. Length 0 is
    // valid, even with a null pointer, and gives an empty list.
    if (length % 8 != 0 || length / 8 > kMaxLaps) return std::nullopt;
    if (length && !bytes) return std::nullopt;
    const auto *p = static_cast<const unsigned char *>(bytes);
    std::vector<double> laps;
    laps.reserve(length / 8);
    for (size_t at = 0; at < length; at += 8) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[at + i]) << (8 * i);
        double lap = std::bit_cast<double>(bits);
        if (!finite(lap) || lap < 0) return std::nullopt;
        laps.push_back(lap);
    }
    return laps;
}

}  // namespace platform::timeapps
