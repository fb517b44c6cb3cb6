// corvel-timeappsd: the time-app service. It keeps the device's stopwatch
// in its store under the data root and answers the clients of the time apps
// and the control tool; every change is announced to all of them.

#include "platform/ipc/connection.h"
#include "platform/launch/daemon_frame.h"
#include "platform/notify/named.h"
#include "platform/timeapps/service.h"

int main(int argc, char **argv) {
    namespace timeapps = platform::timeapps;
    platform::launch::DaemonFrame frame("corvel-timeappsd");
    frame.setLogHandle("com.ovrin.tikotimeapps", "Horalink");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, error);
        if (!service) return false;
        service->setChangeHandler([] { platform::notify::post(timeapps::kStopwatchChangedNotification); });
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-timeappsd.service");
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
