// A daemon for the launcher tests.
//
//   launch_test_daemon <service> <idle ms> [<mark file> [<service to ask> [<stop ms>]]]
//
// Serves <service> (over the launcher's socket when launched, else its own),
// answering {"op": "pid"} with {"pid": its pid, "adopted": bool}. It holds a
// keep-alive transaction while a client is connected and exits when idle.
// With a mark file, it appends its pid to it at start. With a service to
// ask, SIGTERM makes it wait a moment (<stop ms>, 300 by default), ask that
// service for its pid, append "asked <pid>" (-1 without an answer) to the
// mark file and exit; a service to ask of "-post=<name>" posts that
// notification instead and appends "posted <status>". A <stop ms> of
// "until-asked" waits instead until a peer that asked it since the signal
// has had its answer and gone (3 s at most): a stop that outlasts a peer's
// ask on its way out.
// Service "-events" serves nothing and appends the name of every launch
// event it hears to "<mark file>.events", one a line; without more
// arguments (or with "-streams" alone, which hears the other streams too)
// SIGTERM ends its run loop and main returns, as a daemon's does. Service
// "-post=<name>" posts that notification once and exits. Service
// "-interval=<s>" asks the launcher to start it again in <s> seconds and
// exits. Service "-blocking" makes the socket it was handed first (descriptor
// 3) blocking, as a program written for blocking accepts may, and exits.
// LAUNCH_TEST_STOP_SIGNALS_AFTER_MS makes it that slow to take its stop
// signals; LAUNCH_TEST_ASK_WAIT_MS is how long its ask on the way out waits
// for the answer (10 s unless set). LAUNCH_TEST_CLIENTS_HOLD_NOTHING=1
// makes a connected client hold no transaction between its requests, as a
// daemon serving one request at a time does.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/launch/job_control.h"
#include "platform/notify/named.h"

using namespace platform;

namespace {

std::atomic<bool> gStopping{false}, gAnsweredInStop{false};

}  // namespace

int main(int argc, char **argv) {
    static std::string handed, idle = "60000";
    if (argc == 1 && launch::checkIn().sockets.size() == 1) {
        handed = launch::checkIn().sockets.begin()->first;
        static char *args[] = {argv[0], handed.data(), idle.data(), nullptr};
        argv = args;
        argc = 3;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_test_daemon <service> <idle ms> [<mark file>]\n");
        return 2;
    }
    if (argc > 3) {
        int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        std::string line = std::to_string(getpid()) + "\n";
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        ::close(fd);
    }
    if (const char *slow = std::getenv("LAUNCH_TEST_STOP_SIGNALS_AFTER_MS"))
        ::usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
    // "-streams" is no service to ask on the way out.
    const bool hearsOnly = std::string(argv[1]) == "-events" &&
                           (argc == 4 || (argc == 5 && std::string(argv[4]) == "-streams"));
    // Before any thread starts, so the signal thread is the one that takes them.
    if (hearsOnly) dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    if (argc > 4 && !hearsOnly) {
        // Asked on the way out, after a service that ends at once has ended.
        static std::string mark = argv[3], ask = argv[4];
        static const bool untilAsked = argc > 5 && std::string(argv[5]) == "until-asked";
        static const int stopMs = argc > 5 ? std::atoi(argv[5]) : 300;
        static const int askWaitMs =
            std::getenv("LAUNCH_TEST_ASK_WAIT_MS") ? std::atoi(std::getenv("LAUNCH_TEST_ASK_WAIT_MS")) : 10000;
        dispatch::handleStopSignals([](int) {
            gStopping = true;
            if (untilAsked)
                for (int waited = 0; !gAnsweredInStop && waited < 3000; waited += 5) ::usleep(5000);
            else
                ::usleep(static_cast<useconds_t>(stopMs) * 1000);
            if (ask.rfind("-post=", 0) == 0) {
                const std::string line = "posted " + std::to_string(static_cast<int>(notify::post(ask.substr(6)))) + "\n";
                int fd = ::open(mark.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd >= 0) (void)!::write(fd, line.data(), line.size());
                ::_exit(0);
            }
            auto c = ipc::Connection::createForService(ask, nullptr);
            c->setEventHandler([](const Value &) {});
            c->activate();
            Value request = Value::dictionary();
            request.set("op", "pid");
            Value reply = c->sendWithReplySync(request, std::chrono::milliseconds(askWaitMs));
            int64_t pid = reply.get("pid") ? reply.get("pid")->intValue() : -1;
            int fd = ::open(mark.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            std::string line = "asked " + std::to_string(pid) + "\n";
            if (fd >= 0) (void)!::write(fd, line.data(), line.size());
            ::_exit(0);
        });
    }
    std::string service = argv[1];
    if (service.rfind("-post=", 0) == 0) return notify::post(service.substr(6)) == notify::kStatusOK ? 0 : 1;
    if (service == "-blocking") {
        const int flags = ::fcntl(3, F_GETFL);
        return flags >= 0 && ::fcntl(3, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : 1;
    }
    if (service.rfind("-interval=", 0) == 0)
        return launch::setStartInterval(std::strtoull(service.c_str() + 10, nullptr, 10)) ? 0 : 1;
    Error error;
    std::shared_ptr<launch::ServiceListener> listener;
    if (service == "-events" && argc > 3) {
        // Never destroyed: events are recorded on their queue while main returns.
        static const std::string &events = *new std::string(std::string(argv[3]) + ".events");
        // Events of the named-notification stream as their name; of the
        // other streams as "stream|name|notification".
        auto record = [](const Value &event) {
            int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            const std::string stream = event.get("stream")->stringValue();
            std::string line = event.get("Notification")->stringValue() + "\n";
            if (stream != launch::kNotificationEventStream)
                line = stream + "|" + event.get("name")->stringValue() + "|" + line;
            if (fd >= 0) (void)!::write(fd, line.data(), line.size());
            if (fd >= 0) ::close(fd);
        };
        auto queue = dispatch::Queue::createSerial("events");
        bool set = launch::setEventStreamHandler(launch::kNotificationEventStream, queue, record);
        // The others only when the description lists them: their events wait.
        if (argc > 4 && std::string(argv[4]) == "-streams") {
            set = set && launch::setEventStreamHandler(launch::kDistributedNotificationEventStream, queue, record) &&
                  launch::setEventStreamHandler(launch::kLightweightNotificationEventStream, queue, record) &&
                  !launch::setEventStreamHandler(launch::kLightweightNotificationEventStream, queue, record);
        }
        if (!set) return 1;
    } else if (service != "-") {
        listener = launch::ServiceListener::create(service, nullptr, &error);
        if (!listener) {
            std::fprintf(stderr, "cannot listen: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        const bool adopted = listener->isAdopted();
        const char *holdNothing = std::getenv("LAUNCH_TEST_CLIENTS_HOLD_NOTHING");
        const bool clientsHold = !(holdNothing && std::string(holdNothing) == "1");
        listener->setEventHandler([adopted, clientsHold](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            auto transaction = clientsHold ? std::make_shared<ipc::Transaction>() : nullptr;
            auto answeredInStop = std::make_shared<bool>(false);
            peer->setEventHandler([peer, transaction, adopted, answeredInStop](const Value &m) mutable {
                if (ipc::isErrorEvent(m)) {
                    transaction.reset();  // the client is gone
                    // Gone, it has read what it was told in the stop: an
                    // answer only queued would die with this process.
                    if (*answeredInStop) gAnsweredInStop = true;
                    return;
                }
                // Asked since the signal: a request that came before it
                // may be answered only after it, and does not count.
                const bool askedInStop = gStopping;
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("pid", static_cast<int64_t>(getpid()));
                reply.set("adopted", adopted);
                if (const Value *names = m.get("names"); names && names->asArray()) {
                    Value::Dictionary environment;
                    for (const Value &name : *names->asArray())
                        if (const char *value = name.isString() ? std::getenv(name.stringValue().c_str()) : nullptr)
                            environment[name.stringValue()] = Value(value);
                    reply.set("environment", Value(std::move(environment)));
                }
                if (launch::checkIn().sandboxProfile) reply.set("profile", *launch::checkIn().sandboxProfile);
                peer->send(reply);
                if (askedInStop) *answeredInStop = true;
            });
            peer->activate();
        });
        listener->activate();
    }
    launch::exitWhenIdle(std::chrono::milliseconds(std::atoi(argv[2])));
    dispatch::RunLoop::main().run();
    return 0;
}
