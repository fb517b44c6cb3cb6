// Commands come from any client and plug-in, rule files from any bundle
// under the time sources folder, and the NTP server line from a text file:
// none of them may crash the daemon or leave its clock filter with a state
// that is not a number. One input is a sequence of commands (with time
// passing awake, asleep and across wakes) given to one long-lived core
// over simulated counters, or a rules file (bytes, or rules made of them)
// a fresh core starts with and later commands run under, or an ntp.conf
// text.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/value/plist.h"
#include "system/time/common/command_vocabulary.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/daemon_core.h"
#include "system/time/daemon/daemon_service.h"
#include "system/time/daemon/fuzz/fuzz_process.h"
#include "system/time/daemon/preferences.h"

namespace {

using platform::Value;
using sys::TMDaemonCore;

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    double raw() {
        const uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Small signed amounts most of the time, any bit pattern now and then.
    double amount(double scale) {
        const uint8_t kind = byte() % 8;
        if (kind == 0) return raw();
        if (kind == 1) return 0;
        return (static_cast<int16_t>(byte() << 8 | byte()) / 32768.0) * scale;
    }
};

struct Daemon {
    std::shared_ptr<sys::TMSimulatedKernel> kernel;
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::shared_ptr<sys::TMPreferences> prefs;
    std::shared_ptr<sys::TMMonotonicClock> clock;
    std::shared_ptr<TMDaemonCore> core;
    uint64_t inputs = 0;

    void start(const Value &systemRules, const Value &zoneRules) {
        kernel->reset({});
        clock = sys::TMMonotonicClock::initWithSyncInterval(5.0);
        TMDaemonCore::Options options;
        options.queue = queue;
        options.environment = sys::TMDaemonEnvironment::quietEnvironment();
        queue->sync([&] {
            core = TMDaemonCore::initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(systemRules, zoneRules,
                                                                                            clock, prefs, options);
        });
        settle();
    }
    void stop() {
        settle();
        queue->sync([&] { core.reset(); });
        clock->workQ()->sync([] {});
    }
    void settle() {
        for (int i = 0; i < 6; ++i) {
            clock->workQ()->sync([] {});
            queue->sync([] {});
        }
    }
    void check() {
        queue->sync([&] {
            const auto &f = core->timeSynthesizer();
            if (!f || !f->isRun()) return;
            for (double v : {f->rtc(), f->utc(), f->rateSf(), f->utc_var(), f->sf_var(), f->utc_sf_cov()})
                if (!std::isfinite(v)) std::abort();
            if (auto p = f->predict(clock->coarseMonotonicTime()))
                if (!std::isfinite(p->utc) || !std::isfinite(p->utc_var)) std::abort();
        });
    }
};

Daemon &daemon() {
    static Daemon *d = [] {
        auto *made = new Daemon;
        // Delayed work (retries, the proactive check) runs only when an
        // input moves the test clock.
        made->kernel = sys::fuzzing::setUpDaemonFuzzProcess("clocksyncd-fuzz");
        made->queue = platform::dispatch::Queue::createSerial("com.ovrin.clocksyncd.fuzz");
        made->prefs = sys::TMPreferences::initWithDefaults(sys::kTMPreferencesDomain, made->queue);
        made->start(Value::dictionary(), Value::dictionary());
        return made;
    }();
    return *d;
}

Value command(Reader &in, Daemon &d) {
    Value::Dictionary c;
    const uint8_t which = in.byte() % 30;
    c["TMCommand"] = Value(which == 29 ? std::string("TMSetManualTime") : sys::TMCommonCommandName(which));
    c["TMSource"] = Value(sys::TMCommonSourceName(in.byte() % 25));
    const uint16_t keys = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    if (keys & 0x1) c["TMCurrentTime"] = Value(d.kernel->trueTime() + in.amount(20));
    if (keys & 0x2) c["TMTimeError"] = Value(std::fabs(in.amount(1)));
    if (keys & 0x4) {
        const uint64_t now = d.clock->machTime();
        const uint8_t kind = in.byte() % 4;
        c["TMMachTime"] = Value(kind == 0 ? in.u64() : now - std::min<uint64_t>(now, in.u64() % 10000000000ull));
    }
    if (keys & 0x8) c["TMRtcTime"] = Value(d.clock->coarseMonotonicTime() + in.amount(10));
    if (keys & 0x10) c["TMScaleFactor"] = Value(1 + in.amount(1e-3));
    if (keys & 0x20) c["TMScaleFactorError"] = Value(std::fabs(in.amount(1e-4)));
    if (keys & 0x40) c["TMAbsoluteNanoTime"] = Value(static_cast<int64_t>(in.u64()));
    if (keys & 0x80) c["TMNanoTimeError"] = Value(static_cast<int64_t>(in.u64() % 100000000000ull));
    if (keys & 0x100) c["TMAutomaticTimeEnabled"] = Value((in.byte() & 1) != 0);
    if (keys & 0x200) c["TMAutomaticTimeZoneEnabled"] = Value((in.byte() & 1) != 0);
    if (keys & 0x400) {
        static const char *const kZones[] = {"Europe/Paris", "America/New_York", "UTC", "../etc/passwd",
                                             "/etc/localtime", "Nowhere/At_All", ""};
        c["TMTimeZone"] = Value(std::string(kZones[in.byte() % 7]));
    }
    if (keys & 0x800) c["TMRTCConversionTimeError"] = Value(std::fabs(in.amount(1)));
    if (keys & 0x1000) c["TMCurrentTime"] = Value("not a time");
    if (keys & 0x2000) c["TMMachTimeAfter"] = Value(d.clock->machTime());
    return Value(std::move(c));
}

void runCommands(Reader &in) {
    Daemon &d = daemon();
    if (++d.inputs % 2000 == 0) {
        // The simulated kernel records every step and slew: start over now
        // and then so a long run stays small.
        d.stop();
        d.start(Value::dictionary(), Value::dictionary());
    }
    while (in.more()) {
        switch (in.byte() % 8) {
            case 0: d.kernel->advance(std::fabs(in.amount(100))); break;
            case 1:
                d.kernel->sleep(std::fabs(in.amount(1000)));
                d.kernel->wake();
                break;
            case 2:
                platform::dispatch::TestClock::current()->advance(std::chrono::milliseconds(in.byte() * 100));
                break;
            default: {
                const Value c = command(in, d);
                d.queue->sync([&] { d.core->executeCommandWithHandler(c, [](const std::optional<Value> &) {}); });
                break;
            }
        }
        d.settle();
        d.check();
    }
}

// A rule of the kind the shipped files hold, its numbers any value and
// now and then of another type.
Value ruleValue(Reader &in, double scale) {
    switch (in.byte() % 6) {
        case 0: return Value(static_cast<int64_t>(static_cast<int8_t>(in.byte())));
        case 1: return Value("12");
        case 2: return Value(in.raw());
        default: return Value(std::fabs(in.amount(scale)));
    }
}

Value structuredRules(Reader &in) {
    Value::Dictionary rules;
    const int n = 1 + in.byte() % 6;
    for (int i = 0; i < n && in.more(); ++i) {
        const uint8_t which = in.byte() % 26;
        const std::string source = which == 24 ? "Default" : which == 25 ? "TMTimeSynthesizer" : sys::TMCommonSourceName(which);
        Value::Dictionary rule;
        const uint8_t keys = in.byte();
        if (keys & 1) rule["AvailableReliability"] = ruleValue(in, 100);
        if (keys & 2) rule["UnavailableReliability"] = ruleValue(in, 100);
        if (keys & 4) rule["InitialUncertainty"] = ruleValue(in, 10);
        if (keys & 8) rule["AvailabilityTimeout"] = ruleValue(in, 100000);
        if (keys & 16) rule["UnavailableDelay"] = ruleValue(in, 1000);
        rules[source] = (keys & 32) ? Value("not a rule") : Value(std::move(rule));
    }
    return Value(std::move(rules));
}

void runRules(Reader &in) {
    Daemon &d = daemon();
    auto rules = sys::TMParseRules(std::span<const uint8_t>(in.data + in.at, in.size - in.at));
    if (!rules) {
        // Bytes that are no property list: rules built from them, written
        // out and read back as a rules file would be.
        const bool binary = in.byte() & 1;
        auto bytes = platform::plist::serialize(structuredRules(in),
                                                binary ? platform::plist::Format::Binary : platform::plist::Format::Xml);
        if (!bytes) return;
        rules = sys::TMParseRules(*bytes);
        if (!rules) return;
    }
    d.stop();
    d.start(*rules, *rules);
    // A claim of each source the rules name, then of NTP again.
    int n = 0;
    for (const auto &entry : *rules->asDictionary()) {
        const std::string &source = entry.first;
        if (++n > 4) break;
        for (const std::string &src : {source, std::string("NTP")}) {
            Value c(Value::Dictionary{{"TMCommand", Value("TMSetSourceTime")},
                                      {"TMSource", Value(src)},
                                      {"TMCurrentTime", Value(d.kernel->trueTime())},
                                      {"TMTimeError", Value(0.01)},
                                      {"TMMachTime", Value(d.clock->machTime())}});
            d.queue->sync([&] { d.core->executeCommandWithHandler(c, nullptr); });
            d.settle();
            d.kernel->advance(1);
        }
        d.queue->sync([&] { d.core->referenceTime(); });
    }
    // The commands that follow run under these rules.
    d.check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    switch (in.byte() % 4) {
        case 0:
        case 1: runCommands(in); break;
        case 2: runRules(in); break;
        case 3: {
            std::string text(reinterpret_cast<const char *>(data + in.at), size - in.at);
            sys::TMParseNtpConf(text, sys::TMPreferences::defaultNTPServer());
            break;
        }
    }
    return 0;
}
