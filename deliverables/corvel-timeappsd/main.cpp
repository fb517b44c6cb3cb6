// corvel-timeappsd: the time-app service. It keeps the device's stopwatch
// and alarms in its store under the data root and answers the clients of
// the time apps and the control tool; every change is announced to all of
// them. Each second ("DueCheckInterval" of the domain "com.ovrin.timeapps"
// when set) it fires the alarms and the timer whose time has come (the
// platform clock may be set, so it is read, not waited on).

#include <algorithm>
#include <chrono>

#include "platform/clock/clock.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/launch/daemon_frame.h"
#include "platform/notify/named.h"
#include "platform/prefs/duration.h"
#include "platform/timeapps/service.h"

int main(int argc, char **argv) {
    namespace timeapps = platform::timeapps;
    platform::launch::DaemonFrame frame("corvel-timeappsd");
    frame.setLogHandle("com.ovrin.tikotimeapps", "Horalink");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, error);
        if (!service) return false;
        service->setChangeHandler([] { platform::notify::post(timeapps::kStopwatchChangedNotification); });
        service->setAlarmsChangeHandler([] { platform::notify::post(timeapps::kAlarmsChangedNotification); });
        service->setTimerChangeHandler([] { platform::notify::post(timeapps::kTimerChangedNotification); });
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-timeappsd.service");
        auto due = platform::dispatch::TimerSource::create(
            queue, [service] {
                double now = platform::clock::absoluteTime();
                service->fireDueAlarms(now);
                service->fireDueTimer(now);
            });
        // Never under a hundredth of a second, which would keep it busy.
        const std::chrono::milliseconds interval =
            std::max(platform::prefs::copySecondsValue(timeapps::kSettingsDomain, timeapps::kDueCheckIntervalKey,
                                                       timeapps::kDefaultDueCheckSeconds, 60),
                     std::chrono::milliseconds(10));
        due->schedule(std::chrono::seconds(0), interval, std::min(std::chrono::milliseconds(100), interval));
        due->resume();
        daemon.atStop([due] { due->cancel(); });
        return daemon.serveRequests(
            timeapps::kServiceName, queue,
            [service](const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message) {
                timeapps::PeerRights rights{peer->hasEntitlement(timeapps::kClientEntitlement),
                                            peer->hasEntitlement(timeapps::kControlEntitlement)};
                platform::Value answer = service->handle(message, rights);
                platform::Value reply = platform::ipc::createReply(message);
                if (reply.isNull()) return;
                for (auto &[key, value] : *answer.asDictionary()) reply.set(key, value);
                peer->send(reply);
            },
            error);
    });
}
