// The health daemon's commands as a peer may send them: any selector, any
// arguments, with or without a reply wanted. The plug-in's exported object
// must refuse what does not fit the interface's widths, answer a call that
// wants a reply at most once, and never crash.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "heartrate/plugin/link/exported_commands.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static std::string root =
        (std::filesystem::temp_directory_path() / ("daemon-command-fuzz-" + std::to_string(getpid()))).string();
    setenv("CORVEL_ROOT", root.c_str(), 1);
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
