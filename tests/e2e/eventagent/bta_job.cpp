// A job of the event agent's streams: it appends "started" to the file
// named by its first argument when it starts, then one line per
// background-task event it hears ("<name> status=<JobStatus> expired=<0|1>"),
// or, with a stream as its second argument, per event of that stream
// ("<name> fired"). A FIFO as its third holds it back from listening until
// the FIFO is opened for writing.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/background_task_agent.h"
#include "platform/launch/provider_events.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) return 2;
    const std::string out = argv[1];
    const std::string stream = argc >= 3 ? argv[2] : platform::launch::kBackgroundTaskAgentEventStream;
    namespace launch = platform::launch;
    if (std::FILE *f = std::fopen(out.c_str(), "a")) {
        std::fputs("started\n", f);
        std::fclose(f);
    }
    if (argc == 4) {
        const int gate = ::open(argv[3], O_RDONLY);
        if (gate < 0) return 1;
        ::close(gate);
    }
    auto queue = platform::dispatch::Queue::createSerial("bta-job");
    if (stream != launch::kBackgroundTaskAgentEventStream) {
        if (!launch::setProviderEventStreamHandler(stream, queue, [out](const platform::Value &event) {
                std::FILE *f = std::fopen(out.c_str(), "a");
                if (!f) return;
                std::fprintf(f, "%s fired\n", event.get("name")->stringValue().c_str());
                std::fclose(f);
            }))
            return 1;
        platform::dispatch::RunLoop::main().run();
        return 0;
    }
    if (!launch::setProviderEventStreamHandler(launch::kBackgroundTaskAgentEventStream, queue,
                                               [out](const platform::Value &event) {
                                                   const platform::Value *payload = event.get("payload");
                                                   const platform::Value *status =
                                                       payload ? payload->get(launch::kBackgroundTaskAgentJobStatus) : nullptr;
                                                   const platform::Value *expired =
                                                       payload ? payload->get(launch::kBackgroundTaskAgentJobExpired) : nullptr;
                                                   std::FILE *f = std::fopen(out.c_str(), "a");
                                                   if (!f) return;
                                                   std::fprintf(f, "%s status=%lld expired=%d\n",
                                                                event.get("name")->stringValue().c_str(),
                                                                status ? static_cast<long long>(status->intValue()) : -1LL,
                                                                expired && expired->boolValue() ? 1 : 0);
                                                   std::fclose(f);
                                               }))
        return 1;
    platform::dispatch::RunLoop::main().run();
    return 0;
}
