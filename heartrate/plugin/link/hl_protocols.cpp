/*
 * Describes both directions of the link: the commands the plug-in accepts, and the reports,
 * registrations and lookups the daemon's side accepts. The protocol blocks give each selector its
 * argument types; the make functions build an interface from a protocol's name and then list which
 * classes may arrive in object arguments. Those lists refer to arguments by selector text and
 * position, so a renamed selector or a moved argument has to be changed in both places.
 */
#include "heartrate/plugin/link/hl_protocols.h"

#include <functional>
#include <string>

#include "heartrate/plugin/link/hl_records.h"
#include "platform/proxy/endpoint.h"

namespace heartrate {

using platform::proxy::Endpoint;
using platform::proxy::typesOf;
using platform::runtime::Id;
using platform::runtime::QFArray;
using platform::runtime::QFDate;
using platform::runtime::QFNumber;
using platform::runtime::QFString;
using platform::runtime::QFUUID;
using platform::runtime::Requirement;
using platform::runtime::selector;

namespace {
// No method in these protocols is optional, so an object that conforms has to implement them all.
constexpr Requirement kRequired = Requirement::Required;
using EndpointPtr = std::shared_ptr<Endpoint>;
using Summary = std::function<void(AEHLDeepBreathingSummary)>;
using EndpointReply = std::function<void(Id)>;
}  // namespace

// The types must match the methods AEHLPluginExportedObject registers, width for width. The ratio
// and rate of the first command are doubles, for example, while the heart rate setters take
// floats.
PLATFORM_RUNTIME_PROTOCOL(kAEHLPluginProtocol) {
    p.instanceMethod("enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:", kRequired,
                     typesOf<void(double, double, uint16_t)>());
    p.instanceMethod("guidedBreathingHasStarted", kRequired, typesOf<void()>());
    // A function type as an argument marks the reply: the method itself returns void, and the
    // summary travels back through the call.
    p.instanceMethod("disableLarkspinAndReceiveSummary:", kRequired, typesOf<void(Summary)>());
    p.instanceMethod("disableLarkspin", kRequired, typesOf<void()>());
    p.instanceMethod("enableStreamingHeartRate", kRequired, typesOf<void()>());
    p.instanceMethod("disableStreamingHeartRate", kRequired, typesOf<void()>());
    p.instanceMethod("enableFlash", kRequired, typesOf<void()>());
    p.instanceMethod("disableFlash", kRequired, typesOf<void()>());
    p.instanceMethod("setWorkoutActivity:isIndoor:", kRequired, typesOf<void(uint8_t, bool)>());
    p.instanceMethod("setGreenIsAllowed:", kRequired, typesOf<void(bool)>());
    p.instanceMethod("setBackgroundHeartRateAllowed:", kRequired, typesOf<void(bool)>());
    p.instanceMethod("setMinimumHeartRate:", kRequired, typesOf<void(float)>());
    p.instanceMethod("setQuorliteEnabled:", kRequired, typesOf<void(bool)>());
    p.instanceMethod("setFitnessTrackingEnabled:", kRequired, typesOf<void(bool)>());
    p.instanceMethod("setQuorliteThresholdHeartRate:", kRequired, typesOf<void(float)>());
    p.instanceMethod("setWheelchairUser:", kRequired, typesOf<void(bool)>());
    p.instanceMethod("setBgTachHoldoffSeconds:", kRequired, typesOf<void(uint32_t)>());
    p.instanceMethod("setChargerConnected:withBatteryLevel:", kRequired, typesOf<void(bool, uint8_t)>());
    p.instanceMethod("requestBackgroundTachogramWithMaxRetries:", kRequired, typesOf<void(uint32_t)>());
    p.instanceMethod("overrideVessikLoggingPreferenceWithValue:", kRequired, typesOf<void(uint32_t)>());
    p.instanceMethod("removeVessikLoggingPreferenceOverride", kRequired, typesOf<void()>());
}

PLATFORM_RUNTIME_PROTOCOL(kAEPluginRegistrationProtocol) {
    p.instanceMethod("registerVirtualEndpoint:forName:", kRequired,
                     typesOf<void(EndpointPtr, std::shared_ptr<QFString>)>());
    p.instanceMethod("registerPhysicalEndpoint:", kRequired, typesOf<void(EndpointPtr)>());
}

// Both lookups return nothing directly; the endpoint comes through the reply, typed as a plain Id.
// The class lists in allowEndpoints() narrow that to Endpoint.
PLATFORM_RUNTIME_PROTOCOL(kAEPluginLookupProtocol) {
    p.instanceMethod("requestVirtualEndpointForName:withReplyBlock:", kRequired,
                     typesOf<void(std::shared_ptr<QFString>, EndpointReply)>());
    p.instanceMethod("requestPhysicalEndpointWithReplyBlock:", kRequired, typesOf<void(EndpointReply)>());
}

// Inherits registration and lookup, so one connection to the daemon serves for those calls as well
// as for the reports declared here.
PLATFORM_RUNTIME_PROTOCOL(kAEHLVigorliteProtocol) {
    p.inherits(kAEPluginRegistrationProtocol);
    p.inherits(kAEPluginLookupProtocol);
    p.instanceMethod("reportLarkspinError:", kRequired, typesOf<void(uint16_t)>());
    p.instanceMethod("reportHeartRate:", kRequired, typesOf<void(AEHLHeartRate)>());
    // The threshold is reported as a uint8_t, whole numbers from 0 to 255, although
    // setQuorliteThresholdHeartRate: takes a float.
    p.instanceMethod("reportQuorliteAlertOnDate:acrossRtpTimestamps:withThresholdHeartRate:", kRequired,
                     typesOf<void(std::shared_ptr<QFDate>, std::shared_ptr<QFArray>, uint8_t)>());
    // A tachogram spans several calls: this one carries its summary values, the pulse and gap
    // reports carry its contents one at a time, and commit or discard takes no arguments because
    // it refers to the current one.
    p.instanceMethod("beginTachogramWithUUID:sdnn:duration:medianHeartRate:atStartDate:forBreathe:", kRequired,
                     typesOf<void(std::shared_ptr<QFUUID>, float, double, float, std::shared_ptr<QFDate>, bool)>());
    p.instanceMethod("reportTachogramPulseWithRelativeTimestamp:amplitude:baseline:snr:", kRequired,
                     typesOf<void(double, float, float, float)>());
    p.instanceMethod("reportTachogramGapInPulseSequence", kRequired, typesOf<void()>());
    p.instanceMethod("commitCurrentTachogram", kRequired, typesOf<void()>());
    p.instanceMethod("discardCurrentTachogram", kRequired, typesOf<void()>());
    p.instanceMethod("setFirmwareWantsGreen:", kRequired, typesOf<void(bool)>());
}

namespace {

// Lists the classes for the registration and lookup selectors, shared by the two interfaces that
// carry endpoints.
void allowEndpoints(platform::proxy::Interface &i) {
    const std::vector<platform::runtime::Class *> endpoint{Endpoint::runtimeClass()};
    // The number is the argument's position, counted from 0, and the last flag tells whether it
    // belongs to the reply. In registerVirtualEndpoint:forName: the endpoint is 0 and the name is
    // 1, both in the call itself.
    i.setClassesForSelectorArgumentIndexOfReply(endpoint, selector("registerVirtualEndpoint:forName:"), 0, false);
    i.setClassesForSelectorArgumentIndexOfReply({QFString::runtimeClass()}, selector("registerVirtualEndpoint:forName:"),
                                                1, false);
    i.setClassesForSelectorArgumentIndexOfReply(endpoint, selector("registerPhysicalEndpoint:"), 0, false);
    i.setClassesForSelectorArgumentIndexOfReply({QFString::runtimeClass()},
                                                selector("requestVirtualEndpointForName:withReplyBlock:"), 0, false);
    // Position 0 again, but with the flag true: this is the endpoint handed to the reply block,
    // not the name set just before.
    i.setClassesForSelectorArgumentIndexOfReply(endpoint, selector("requestVirtualEndpointForName:withReplyBlock:"), 0,
                                                true);
    i.setClassesForSelectorArgumentIndexOfReply(endpoint, selector("requestPhysicalEndpointWithReplyBlock:"), 0, true);
}

}  // namespace

// Needs no class lists, as the commands take numbers, bools and one reply, and no object
// arguments.
std::shared_ptr<platform::proxy::Interface> makeAEHLPluginInterface() {
    return platform::proxy::Interface::createWithProtocolName(kAEHLPluginProtocol);
}

// Returns null when the interface cannot be created from the protocol; callers have to check.
std::shared_ptr<platform::proxy::Interface> makeAEHLVigorliteInterface() {
    auto i = platform::proxy::Interface::createWithProtocolName(kAEHLVigorliteProtocol);
    if (!i) return nullptr;
    allowEndpoints(*i);
    const auto alert = selector("reportQuorliteAlertOnDate:acrossRtpTimestamps:withThresholdHeartRate:");
    i->setClassesForSelectorArgumentIndexOfReply({QFDate::runtimeClass()}, alert, 0, false);
    // QFNumber is listed beside QFArray for the timestamps inside the array, not as another form
    // of the argument.
    i->setClassesForSelectorArgumentIndexOfReply({QFArray::runtimeClass(), QFNumber::runtimeClass()}, alert, 1, false);
    const auto begin = selector("beginTachogramWithUUID:sdnn:duration:medianHeartRate:atStartDate:forBreathe:");
    i->setClassesForSelectorArgumentIndexOfReply({QFUUID::runtimeClass()}, begin, 0, false);
    // Position 4 is atStartDate: the UUID is 0, then sdnn, duration and medianHeartRate take 1 to
    // 3. Those are plain numbers and need no class list.
    i->setClassesForSelectorArgumentIndexOfReply({QFDate::runtimeClass()}, begin, 4, false);
    return i;
}

std::shared_ptr<platform::proxy::Interface> makeAEPluginLookupInterface() {
    auto i = platform::proxy::Interface::createWithProtocolName(kAEPluginLookupProtocol);
    // A failed creation skips the lists and returns the null as it is.
    if (i) allowEndpoints(*i);
    return i;
}

}  // namespace heartrate
