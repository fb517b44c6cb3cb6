// A daemon with one check-in activity, "com.ovrin.test.activity": it
// appends what happens to the file named by its first argument
// ("checkin <delay>", "ran") and runs until stopped — or, with a second
// argument "exit-after-run", ends after each run, as a launched daemon
// that is started again for its next one; with "reschedule" it sets a
// two-day delay at each check-in; with "criteria" it registers the
// activity with a day's delay of its own instead of checking it in.

#include <cstdio>
#include <string>

#include "platform/activity/activity.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string out = argv[1];
    const bool exitAfterRun = argc > 2 && std::string(argv[2]) == "exit-after-run";
    const bool reschedule = argc > 2 && std::string(argv[2]) == "reschedule";
    const bool withCriteria = argc > 2 && std::string(argv[2]) == "criteria";
    auto note = [out](const std::string &line) {
        if (FILE *f = std::fopen(out.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    };
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    namespace activity = platform::activity;
    activity::RegisterOptions options;
    options.initialCriteria = platform::Value(platform::Value::Dictionary{
        {activity::kCriteriaDelay, platform::Value(activity::kInterval1Day)},
        {activity::kCriteriaRepeating, platform::Value(true)}});
    options.launchEvent = "com.ovrin.test.activity.launch";
    activity::registerActivity("com.ovrin.test.activity", withCriteria ? options.initialCriteria : platform::Value(),
                               [note, exitAfterRun, reschedule](const std::shared_ptr<activity::Activity> &a) {
                                   if (a->state() == activity::State::kCheckIn) {
                                       platform::Value c = a->copyCriteria();
                                       const platform::Value *d = c.get(activity::kCriteriaDelay);
                                       note("checkin " + (d ? std::to_string(d->intValue()) : std::string("none")));
                                       if (reschedule) {
                                           c.set(activity::kCriteriaDelay, platform::Value(2 * activity::kInterval1Day));
                                           a->setCriteria(c);
                                       }
                                   } else if (a->state() == activity::State::kRun) {
                                       note("ran");
                                       if (exitAfterRun) {
                                           a->setState(activity::State::kDone);
                                           platform::dispatch::RunLoop::main().stop();
                                       }
                                   }
                               },
                               options);
    platform::dispatch::RunLoop::main().run();
    return 0;
}
