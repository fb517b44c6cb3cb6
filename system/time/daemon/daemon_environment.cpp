/*
 * Fills in the table of functions through which the daemon core reaches the platform, in two
 * versions. One forwards each call to a platform service and turns its status codes into optionals
 * or log lines; the other answers on the spot with fixed results and touches no service. The
 * functions share no state: what they need later, such as the launch event or a caller's handler,
 * is captured by value and so outlives the call that built the table. Ids and tokens they hand out
 * are meant to come back through the matching release or stop function.
 */
#include "system/time/daemon/daemon_environment.h"

#include <memory>

#include <cstdlib>

#include "platform/activity/activity.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/power.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/urlload/system_network.h"
#include "platform/usernotice/user_notice.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

namespace {

// The device's unique identifier's first 16 bytes (it is hexadecimal);
// zeros when it has none.
std::vector<uint8_t> deviceUUID() {
    std::vector<uint8_t> uuid(16, 0);
    const std::string id = platform::devicefacts::stringAnswer("UniqueDeviceID").value_or("");
    // Value of one hexadecimal digit in either case, or -1 for any other character.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Takes two digits per byte and stops at 16 bytes or when no full pair is left. "a1b2" gives
    // 0xA1, 0xB2 and fourteen zeros, and an odd last digit is ignored. One character that is not
    // hexadecimal, such as a dash, within the digits used turns the whole result to zeros rather
    // than leaving half an identifier.
    for (size_t i = 0; i < 16 && 2 * i + 1 < id.size(); ++i) {
        const int hi = nibble(id[2 * i]), lo = nibble(id[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::vector<uint8_t>(16, 0);
        uuid[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return uuid;
}

}  // namespace

TMDaemonEnvironment TMDaemonEnvironment::platformEnvironment(const std::string &activityLaunchEvent) {
    TMDaemonEnvironment env;
    // A failed post is logged and goes no further; the caller is not told.
    env.postSystemNotification = [](const std::string &name) {
        platform::Error error;
        if (!platform::notify::DistributedCenter::defaultCenter().post(name, {}, &error))
            TMTextLog().error("Could not post %s: %@", name, error);
    };
    // The timeout and its action go to the power service with the assertion, so a limit applies
    // even if the release does not come. The id returned is what releasePowerAssertion expects.
    env.takePowerAssertion = [](const std::string &type, const std::string &name, double timeout,
                                const std::string &action) -> std::optional<uint32_t> {
        platform::devreg::IOPMAssertionID id = 0;
        if (platform::devreg::IOPMAssertionCreateWithDescription(type, name, {}, {}, {}, timeout, action, &id) !=
            platform::devreg::kIOReturnSuccess)
            return std::nullopt;
        return id;
    };
    env.releasePowerAssertion = [](uint32_t id) { platform::devreg::IOPMAssertionRelease(id); };
    env.displayNotice = [](const std::string &title, const std::string &message) {
        platform::usernotice::display({title, message, "OK"});
    };
    // The launch event is captured by value because the function is called long after
    // platformEnvironment() has returned.
    env.scheduleActivity = [activityLaunchEvent](const std::string &identifier, int64_t delay, int64_t grace,
                                                 std::function<void(bool, uint64_t)> handler) {
        namespace activity = platform::activity;
        platform::Value criteria(platform::Value::Dictionary{
            {activity::kCriteriaDelay, platform::Value(delay)},
            {activity::kCriteriaGracePeriod, platform::Value(grace)},
            {activity::kCriteriaRepeating, platform::Value(false)},
            {activity::kCriteriaPriority, platform::Value(activity::kPriorityUtility)},
        });
        activity::RegisterOptions options;
        options.launchEvent = activityLaunchEvent;
        activity::registerActivity(
            identifier, criteria,
            [handler](const std::shared_ptr<activity::Activity> &a) {
                // The scheduler also calls in when the activity is registered, before it is due.
                // Passed on, that call would reach the handler as run = false and look like a
                // failure.
                if (a->state() == activity::State::kCheckIn) return;
                // Just kRun gives true. Other states give false, with the raw state as the second
                // argument so that the handler can tell them apart.
                handler(a->state() == activity::State::kRun, static_cast<uint64_t>(a->state()));
            },
            options);
    };
    env.unregisterActivity = [](const std::string &identifier) { platform::activity::unregisterActivity(identifier); };
    env.observeSystemNotificationOnce = [](const std::string &name, std::shared_ptr<platform::dispatch::Queue> queue,
                                           std::function<void()> handler) {
        TMCommonObserveNotificationWhile(platform::notify::DistributedCenter::defaultCenter(), name, std::move(queue),
                                         [handler](const platform::notify::Notification &) {
                                             handler();
                                             // Returning false ends the observation after the
                                             // first post, which is what makes it run once.
                                             return false;
                                         });
    };
    // Leaves at once, without running exit handlers or static destructors, so anything that must
    // survive has to be written out before the call.
    env.exitProcess = [](int status) { std::_Exit(status); };
    // The device's network as the network stand-in publishes it; reachable
    // until it has published anything.
    env.reachabilityFlags = [](const std::string &) -> std::optional<uint32_t> {
        return platform::urlload::readSystemNetwork().reachable == 0 ? 0u : 0x2u;
    };
    env.watchReachability = [](const std::string &, std::shared_ptr<platform::dispatch::Queue> queue,
                               std::function<void(uint32_t)> handler) -> std::optional<uint64_t> {
        // The notification brings a token but no state, so the flags are read afresh each time it
        // fires. The handler may therefore see the same flags twice in a row.
        int token = 0;
        if (platform::notify::registerDispatch(platform::urlload::kSystemReachabilityName, &token, std::move(queue),
                                               [handler](int) {
                                                   handler(platform::urlload::readSystemNetwork().reachable == 0
                                                               ? 0u
                                                               : 0x2u);
                                               }) != platform::notify::kStatusOK)
            return std::nullopt;
        return static_cast<uint64_t>(token);
    };
    // Narrows the token back to the int that registerDispatch gave out.
    env.stopWatchingReachability = [](uint64_t token) { platform::notify::cancel(static_cast<int>(token)); };
    // The function itself is stored, so the identifier is looked up at each call. fetchNtpTime is
    // left empty in this table; calling it without a test would throw.
    env.hostUUID = deviceUUID;
    return env;
}

// Covers what goes through this table and nothing else: the core's clock calls go through
// TMCommonKernel() and are not silenced here.
TMDaemonEnvironment TMDaemonEnvironment::quietEnvironment() {
    TMDaemonEnvironment env;
    env.postSystemNotification = [](const std::string &) {};
    // Granting an assertion lets the core go down its stepping path; a refusal would make it give
    // up before setting the time. The id 1 stands for nothing, and the release ignores it.
    env.takePowerAssertion = [](const std::string &, const std::string &, double,
                                const std::string &) -> std::optional<uint32_t> { return 1; };
    env.releasePowerAssertion = [](uint32_t) {};
    env.displayNotice = [](const std::string &title, const std::string &message) {
        TMTextLog().notice("notice \"%s\": %s", title, message);
    };
    // The handler is dropped without being called, so work that waits for an activity does not go
    // on by itself.
    env.scheduleActivity = [](const std::string &, int64_t, int64_t, std::function<void(bool, uint64_t)>) {};
    env.unregisterActivity = [](const std::string &) {};
    env.observeSystemNotificationOnce = [](const std::string &, std::shared_ptr<platform::dispatch::Queue>,
                                           std::function<void()>) {};
    // Unlike the platform's version this returns, so code after the call does run.
    env.exitProcess = [](int) {};
    // Reachable, yet not watchable: a caller sees a network that is up, gets no token and hears of
    // no change.
    env.reachabilityFlags = [](const std::string &) -> std::optional<uint32_t> { return 0x2u; };
    env.watchReachability = [](const std::string &, std::shared_ptr<platform::dispatch::Queue>,
                               std::function<void(uint32_t)>) -> std::optional<uint64_t> { return std::nullopt; };
    env.stopWatchingReachability = [](uint64_t) {};
    // Nothing leaves the process: a fetch finds no server.
    env.fetchNtpTime = [](const std::string &, const std::string &, bool, int32_t, double, long, long,
                          std::function<bool(int32_t, uint64_t, struct timeval, double, double, bool,
                                             const std::string &, const std::string &, int32_t)>
                              handler) { handler(2, 0, timeval{}, 0, 0, false, "", "", 0); };
    // The same sixteen zeros that deviceUUID() gives for a device without an identifier.
    env.hostUUID = [] { return std::vector<uint8_t>(16, 0); };
    return env;
}

}  // namespace sys
