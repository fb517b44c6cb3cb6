// corvel-urlsessiond: runs the tasks of background URL sessions for other
// processes, so a download goes on when the process that started it ends
// (platform/urlload/background_service.h). Started on demand; it stays up
// while it holds tasks and events, which live only in this process.

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/launch/daemon_frame.h"
#include "platform/urlload/background_service.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-urlsessiond");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-urlsessiond.service");
        auto service = platform::urlload::BackgroundTransferService::create(queue);
        daemon.atStop([service, queue] { queue->sync([service] { service->stop(); }); });
        if (!daemon.serveRequests(platform::urlload::kBackgroundServiceName, queue,
                                  [service](const std::shared_ptr<platform::ipc::Connection> &peer,
                                            const platform::Value &m) { service->handle(peer, m); },
                                  error))
            return false;
        daemon.log().notice("Serving %s", platform::urlload::kBackgroundServiceName);
        return true;
    });
}
