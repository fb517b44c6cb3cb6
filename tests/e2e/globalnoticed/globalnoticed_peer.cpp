// A client process of the distributed-notification relay, through the
// platform's distributed centre:
//   post <name> <count>            posts count times, user info {"i": 1…count}
//   post-immediate <name>          one post asking DeliverImmediately
//   post-info-then-plain <name>    a post with user info, then one without
//   listen-all <name> <stop>       observes every name and the one name,
//                                  prints "ready", and at <stop> prints
//                                  "all <n> named <m>" and exits
// Exit status 0 when every post was taken.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/notify/distributed.h"

namespace notify = platform::notify;
using platform::Value;

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const std::string verb = argv[1], name = argv[2];
    auto &center = notify::DistributedCenter::defaultCenter();
    if (verb == "post" && argc == 4) {
        const int count = std::stoi(argv[3]);
        for (int i = 1; i <= count; ++i)
            if (!center.post(name, Value(Value::Dictionary{{"i", int64_t(i)}}))) return 1;
        return 0;
    }
    if (verb == "post-immediate")
        return center.postWithOptions(name, std::nullopt, {}, notify::kPostDeliverImmediately) ? 0 : 1;
    if (verb == "post-info-then-plain")
        return center.post(name, Value(Value::Dictionary{{"i", int64_t(1)}})) && center.post(name) ? 0 : 1;
    if (verb == "listen-all" && argc == 4) {
        const std::string stop = argv[3];
        std::atomic<int> all{0}, named{0};
        platform::dispatch::Semaphore stopped(0);
        auto queue = platform::dispatch::Queue::createSerial("globalnoticed.peer");
        auto counted = [&](std::atomic<int> &counter) {
            return [&](const notify::Notification &n, const std::optional<std::string> &) {
                ++counter;
                if (n.name == stop) stopped.signal();
            };
        };
        if (!center.addObserverMatching(std::nullopt, std::nullopt, notify::SuspensionBehavior::Coalesce, queue,
                                        counted(all)) ||
            !center.addObserverMatching(name, std::nullopt, notify::SuspensionBehavior::Coalesce, queue,
                                        counted(named)) ||
            !center.addObserverMatching(stop, std::nullopt, notify::SuspensionBehavior::Coalesce, queue,
                                        [&](const notify::Notification &, const std::optional<std::string> &) {
                                            stopped.signal();
                                        }))
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        if (!stopped.wait(std::chrono::seconds(30))) return 1;
        queue->sync([] {});
        std::printf("all %d named %d\n", all.load(), named.load());
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
