// corvel-storedownloadd: the store download service, one persistent queue
// of downloads that outlives its clients (platform/storedownload/service.h).
// Started on demand; a transfer under way when it stops starts again at its
// next start.
//
//   corvel-storedownloadd              serves
//   corvel-storedownloadd hold on|off  no transfer starts while on (tests)
//   corvel-storedownloadd list         the queue, one download a line

#include <cstdio>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/storedownload/service.h"
#include "platform/storedownload/store_download.h"

namespace sd = platform::storedownload;
using platform::Value;

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-storedownloadd");
    frame.addOnOffVerb("hold", [](bool on) {
        Value answer = platform::ipc::requestOnce(
            "corvel-storedownloadd", sd::kServiceName,
            Value(Value::Dictionary{{"request", Value("hold")}, {"on", Value(on)}}));
        return answer.isNull() ? 1 : 0;
    });
    frame.addVerb("list", "", 0, 0, [](const auto &) {
        Value answer = platform::ipc::requestOnce("corvel-storedownloadd", sd::kServiceName,
                                                  Value(Value::Dictionary{{"request", Value("list")}}));
        if (answer.isNull()) return 1;
        if (const Value *list = answer.get("downloads"); list && list->asArray())
            for (const Value &v : *list->asArray())
                if (auto d = sd::SSDownload::fromValue(v)) std::printf("%s\n", d->description().c_str());
        return 0;
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-storedownloadd.service");
        auto service = sd::StoreDownloadService::create(queue, {}, error);
        if (!service) return false;
        daemon.atStop([service, queue] { queue->sync([service] { service->stop(); }); });
        if (!daemon.serveRequests(sd::kServiceName, queue,
                                  [service](const std::shared_ptr<platform::ipc::Connection> &peer,
                                            const Value &m) { service->handle(peer, m); },
                                  error))
            return false;
        daemon.log().notice("Serving %s", sd::kServiceName);
        return true;
    });
}
