// dailystatsd: once a day turns yesterday's aggregation rows into the daily
// analytics report, adds the storage's health figures and applies the
// scheduled tasking. Started on demand, by its service or with a switch
// ("-d" the once-a-day gate, "-f" yesterday's tasks, "-t" today's); it
// ends after a period without messages.

#include <csignal>

#include "diagnostics/dailystats/daily_stats.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    return diagnostics::DailyStatsMain(argc, argv);
}
