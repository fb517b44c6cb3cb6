// The health daemon's commands as a peer may send them: any selector, any
// arguments, with or without a reply wanted. The plug-in's exported object
// must refuse what does not fit the interface's widths, answer a call that
// wants a reply at most once, and never crash. With flag 2 the arguments
// are made to fit each command's widths from a table of hard values (NaN,
// infinities, 0xFFFF durations, out-of-range heart rates) and the commands
// reach a real controller of either sensor, in any order.

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <string>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/exported_commands.h"
#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;

constexpr const char *kSelectors[] = {
    "enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:",
    "guidedBreathingHasStarted",
    "disableLarkspinAndReceiveSummary:",
    "disableLarkspin",
    "enableStreamingHeartRate",
    "disableStreamingHeartRate",
    "enableFlash",
    "disableFlash",
    "setWorkoutActivity:isIndoor:",
    "setGreenIsAllowed:",
    "setBackgroundHeartRateAllowed:",
    "setMinimumHeartRate:",
    "setQuorliteEnabled:",
    "setFitnessTrackingEnabled:",
    "setQuorliteThresholdHeartRate:",
    "setWheelchairUser:",
    "setBgTachHoldoffSeconds:",
    "setChargerConnected:withBatteryLevel:",
    "requestBackgroundTachogramWithMaxRetries:",
    "overrideVessikLoggingPreferenceWithValue:",
    "removeVessikLoggingPreferenceOverride",
    "reportHeartRate:",  // not the plug-in's
};

// Each command's argument widths (d double, f float, S uint16, C uint8,
// I uint32, B bool), in kSelectors' order.
constexpr const char *kWidths[] = {"ddS", "", "", "", "", "", "", "", "CB", "B", "B", "f", "B", "B", "f", "B",
                                   "I", "BC", "I", "I", "", ""};
static_assert(std::size(kWidths) == std::size(kSelectors));

Value hardArgument(char width, uint8_t pick, uint8_t raw) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const double reals[] = {std::nan(""), inf, -inf, 0, -1, 255, 255.5, 60.9, 1e30, -1e30, 0.5, 6};
    switch (width) {
        case 'd':
        case 'f': return pick < std::size(reals) ? Value(reals[pick]) : Value(double(raw) - 64);
        case 'S': return Value(uint64_t{pick % 3 == 0 ? 0xFFFFu : pick % 3 == 1 ? 0u : raw});
        case 'C': return Value(uint64_t{raw});
        case 'I': return Value(uint64_t{pick % 2 ? 0xFFFFFFFFu : raw});
        default: return Value(bool(raw & 1));
    }
}

struct Controllers {
    Controllers() {
        ambrel = heartrate::AmbrelFerroxController::initWithFerroxOnPrimaryQueue(
            std::make_shared<platform::sensor::AEAmbrelFerroxDevice>(), queue);
        nacrel = heartrate::NacrelFerroxController::initWithFerroxOnPrimaryQueue(
            std::make_shared<platform::sensor::AENacrelFerroxDevice>(), queue);
        auto all = [](const platform::proxy::Connection &) { return true; };
        if (ambrel) toAmbrel = std::make_shared<heartrate::AEHLPluginExportedObject>(ambrel, all);
        if (nacrel) toNacrel = std::make_shared<heartrate::AEHLPluginExportedObject>(nacrel, all);
    }
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.commands");
    std::shared_ptr<heartrate::AmbrelFerroxController> ambrel;
    std::shared_ptr<heartrate::NacrelFerroxController> nacrel;
    std::shared_ptr<heartrate::AEHLPluginExportedObject> toAmbrel, toNacrel;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("daemon-command-fuzz");
    platform::log::setStderrEnabled(false);
    return 0;
}

// Input: [flags][selector][a wire value]. An array is the arguments; a
// dictionary is the whole message (the selector filled in when it has none).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto interface = heartrate::makeAEHLPluginInterface();
    static auto object = std::make_shared<heartrate::AEHLPluginExportedObject>();
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const char *name = kSelectors[data[1] % std::size(kSelectors)];
    if (flags & 2) {
        // Commands with fitting, hard arguments, one after another: [which
        // selector][pick, raw per argument] ...
        static Controllers *controllers = new Controllers;
        const auto &target = (flags & 4) ? controllers->toNacrel : controllers->toAmbrel;
        if (!target) return 0;
        size_t at = 1;
        while (at < size) {
            const size_t which = data[at++] % std::size(kSelectors);
            Value::Array arguments;
            for (const char *w = kWidths[which]; *w; ++w) {
                const uint8_t pick = at < size ? data[at++] : 0;
                const uint8_t raw = at < size ? data[at++] : 0;
                arguments.push_back(hardArgument(*w, pick, raw));
            }
            Value message = Value::dictionary();
            message.set("com.ovrin.proxy.selector", Value(kSelectors[which]));
            message.set("com.ovrin.proxy.arguments", Value(std::move(arguments)));
            if (flags & 1) {
                Value::Bytes context(16, 0);
                context[8] = 1;
                message.set(platform::ipc::kReplyContextKey, Value(context));
            }
            int answers = 0;
            platform::proxy::Connection::performIncomingCall(interface, target, message,
                                                             [&answers](const Value &) { ++answers; });
            controllers->queue->sync([] {});
            if (answers > 1) std::abort();
        }
        return 0;
    }
    auto decoded = platform::ipc::wire::decodeValue({data + 2, size - 2}, {});
    Value message = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
    if (!message.get("com.ovrin.proxy.selector")) message.set("com.ovrin.proxy.selector", Value(name));
    if (decoded && decoded->isArray()) message.set("com.ovrin.proxy.arguments", *decoded);
    if (flags & 1) {
        Value::Bytes context(16, 0);
        context[8] = 1;
        message.set(platform::ipc::kReplyContextKey, Value(context));
    }
    int answers = 0;
    platform::proxy::Connection::performIncomingCall(interface, object, message,
                                                     [&answers](const Value &) { ++answers; });
    if (answers > 1) std::abort();
    return 0;
}
