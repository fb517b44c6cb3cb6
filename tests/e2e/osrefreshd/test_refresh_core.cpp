// A refresh core's service for the tests: the program inside the component
// bundle the test lays out and signs. It notes each start in
// /var/tmp/test_refresh_core.starts, answers "PingService" (with its pid
// and the pid of the peer asking) and "CreateServiceEndpoint" (an endpoint
// of an anonymous listener that answers "PingService" the same way).

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/launch/check_in.h"
#include "platform/paths/paths.h"
#include "software/update/refresh_core_connection.h"

using platform::Value;
namespace ipc = platform::ipc;

namespace {

void answer(const std::shared_ptr<ipc::Connection> &peer, const Value &request,
            const std::shared_ptr<ipc::Listener> &endpoints) {
    Value reply = ipc::createReply(request);
    const Value *command = request.get("Command");
    if (reply.isNull() || !command) return;
    if (command->stringValue() == "PingService") {
        reply.set("ServicePid", Value(int64_t(::getpid())));
        reply.set("PeerPid", Value(int64_t(peer->peer().pid())));
    } else if (command->stringValue() == software::update::kRefreshCoreEndpointCommand && endpoints) {
        reply.set(software::update::kRefreshCoreEndpointKey, endpoints->makeEndpoint());
    }
    peer->send(reply);
}

void serve(ipc::ListenerHandler &handler, const std::shared_ptr<ipc::Listener> &endpoints) {
    handler = [endpoints](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak, endpoints](const Value &message) {
            auto peer = weak.lock();
            if (peer && !ipc::isErrorEvent(message)) answer(peer, message, endpoints);
        });
        event.peer->activate();
    };
}

}  // namespace

int main() {
    const std::string starts = platform::paths::resolve("/var/tmp/test_refresh_core.starts");
    const int fd = ::open(starts.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string line = platform::format("%d\n", int(::getpid()));
        if (::write(fd, line.data(), line.size()) < 0) return 1;
        ::close(fd);
    }
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.refresh-core");
    auto anonymous = ipc::Listener::createAnonymous(software::update::kRefreshCoreServiceName, queue);
    ipc::ListenerHandler behind, front;
    serve(behind, nullptr);
    serve(front, anonymous);
    anonymous->setEventHandler(behind);
    anonymous->activate();
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(software::update::kRefreshCoreServiceName, queue, &error);
    if (!listener) return 1;
    listener->setEventHandler(front);
    listener->activate();
    for (;;) ::pause();
}
