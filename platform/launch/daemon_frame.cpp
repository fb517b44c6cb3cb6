/*
 * Sends a daemon's command line either to a control verb or to one serving path, and carries that
 * path from signal set-up to exit status. The add and set calls only fill members, so verbs and
 * options must be there before serve reads them. serve tries verbs first and options second;
 * serving verbs and the plain daemon both end in run. The start function hands listeners and stop
 * actions back to the frame, and run plays the actions backwards once the loop returns.
 */
#include "platform/launch/daemon_frame.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/error_event.h"

namespace platform::launch {

// Reads name_, since the parameter is already moved from; name_ is declared ahead of log_ and so
// is built first.
DaemonFrame::DaemonFrame(std::string name) : name_(std::move(name)), log_("com.ovrin." + name_, "main") {}

DaemonFrame &DaemonFrame::addVerb(std::string verb, std::string usage, size_t least, size_t most, Verb run) {
    // The null parse and start mark a verb that runs and returns; serve tells the two kinds apart
    // by start alone.
    verbs_.push_back({std::move(verb), std::move(usage), least, most, std::move(run), nullptr, nullptr});
    return *this;
}

DaemonFrame &DaemonFrame::addServingVerb(std::string verb, std::string usage, size_t least, size_t most,
                                         std::function<bool(const Arguments &)> parse, Start start) {
    verbs_.push_back({std::move(verb), std::move(usage), least, most, nullptr, std::move(parse), std::move(start)});
    return *this;
}

DaemonFrame &DaemonFrame::addOnOffVerb(std::string verb, std::function<int(bool on)> run) {
    // The closure holds this and lives in verbs_, so a frame copied after this call would still
    // answer usage through the first one.
    return addVerb(std::move(verb), "on|off", 1, 1, [this, run = std::move(run)](const Arguments &a) {
        if (a[0] != "on" && a[0] != "off") return usage();
        return run(a[0] == "on");
    });
}

DaemonFrame &DaemonFrame::setOptions(std::string usage, std::function<bool(const Arguments &)> parse) {
    optionsUsage_ = std::move(usage);
    parseOptions_ = std::move(parse);
    return *this;
}

DaemonFrame &DaemonFrame::setLogHandle(std::string subsystem, std::string category) {
    log_ = log::Handle(std::move(subsystem), std::move(category));
    return *this;
}

DaemonFrame &DaemonFrame::setStopSignals(std::initializer_list<int> signals) {
    stopSignals_.assign(signals);
    return *this;
}

DaemonFrame &DaemonFrame::setExitQuietlyWhenServiceInUse(std::string notice) {
    quietWhenInUse_ = true;
    inUseNotice_ = std::move(notice);
    return *this;
}

DaemonFrame &DaemonFrame::setExitAtOnceWhenStopped() {
    exitAtOnce_ = true;
    return *this;
}

std::string DaemonFrame::usageText() const {
    // The serving form first, then one line per verb.
    std::string text = "usage: " + name_ + (optionsUsage_.empty() ? "" : " " + optionsUsage_) + "\n";
    const std::string indent(std::string("usage: ").size(), ' ');
    for (const auto &v : verbs_) text += indent + name_ + " " + v.verb + (v.usage.empty() ? "" : " " + v.usage) + "\n";
    return text;
}

int DaemonFrame::usage() const {
    std::fputs(usageText().c_str(), stderr);
    usageShown_ = true;
    return 2;
}

// Asked for, the usage is the answer rather than bad use.
int DaemonFrame::help() const {
    std::fputs(usageText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<int> DaemonFrame::refuseArguments(int argc, char **argv) const {
    if (argc <= 1) return std::nullopt;
    return argc == 2 && std::string(argv[1]) == "--help" ? help() : usage();
}

int DaemonFrame::serve(int argc, char **argv, Start start) {
    const Arguments words = argc > 1 ? Arguments(argv + 1, argv + argc) : Arguments{};
    if (words.size() == 1 && words[0] == "--help") return help();
    if (!words.empty()) {
        // The first entry with the word's name decides, and a wrong count ends the search: a verb
        // taking 0 to 0 arguments, called with one, answers 2 without running.
        for (const auto &v : verbs_) {
            if (v.verb != words[0]) continue;
            const size_t count = words.size() - 1;
            if (count < v.least || count > v.most) return usage();
            const Arguments arguments(words.begin() + 1, words.end());
            if (!v.start) {
                const int status = v.run(arguments);
                // Bad use the verb found in its arguments: say how it is used,
                // unless it showed the usage itself.
                if (status == 2 && !usageShown_)
                    std::fputs(("usage: " + name_ + " " + v.verb + (v.usage.empty() ? "" : " " + v.usage) + "\n").c_str(),
                               stderr);
                return status;
            }
            return v.parse(arguments) ? run(v.start) : usage();
        }
        // Words reach this line when no verb matched. --help counts as help only when alone; with
        // more words it is treated as an option here.
        if (words[0].empty() || words[0][0] != '-' || !parseOptions_ || !parseOptions_(words)) return usage();
    }
    return run(std::move(start));
}

int DaemonFrame::serve(Start start) { return run(std::move(start)); }

int DaemonFrame::run(Start start) {
    dispatch::handleStopSignals(
        [stop = stop_, log = log_](int) {
            // Told before the start can see the stop: it may end the
            // process at once.
            if (stop->starting) log.notice("Asked to stop while starting");
            stop->asked = true;
            dispatch::RunLoop::main().stop();
        },
        stopSignals_);
    signal(SIGPIPE, SIG_IGN);

    Error error;
    const bool started = start(*this, &error);
    // Cleared whatever start answered, so a later signal is not logged as one that came during the
    // start.
    stop_->starting = false;
    if (started) {
        dispatch::RunLoop::main().run();
    } else if (!stop_->asked) {
        // Domain and code must both match, as different domains may use the same code. Both
        // returns in this branch leave the stop actions unrun, so a start that fails cannot rely
        // on them for its clean-up.
        if (quietWhenInUse_ && error.domain() == ipc::kErrorDomain && error.code() == ipc::kErrorServiceInUse) {
            log_.notice("%s", inUseNotice_);
            return 0;
        }
        log_.error("Cannot start: %@", error);
        return 1;
    }
    // A start that gave up for a stop signal ends as a stop, not as a failure.
    for (auto it = stopActions_.rbegin(); it != stopActions_.rend(); ++it) (*it)();
    log_.notice("Stopped");
    // _Exit skips destructors and atexit handlers, so the stop actions above are the last clean-up
    // that runs.
    if (exitAtOnce_) std::_Exit(0);
    return 0;
}

void DaemonFrame::atStop(std::function<void()> action) { stopActions_.push_back(std::move(action)); }

std::function<bool()> DaemonFrame::stopCheck() const {
    return [stop = stop_] { return stop->asked.load(); };
}

std::shared_ptr<ServiceListener> DaemonFrame::listen(const std::string &serviceName, const std::string &queueLabel,
                                                     Error *error) {
    auto listener = ServiceListener::create(serviceName, dispatch::Queue::createSerial(queueLabel), error);
    if (listener) listeners_.push_back(listener);
    return listener;
}

bool DaemonFrame::serveRequests(const std::string &serviceName, std::shared_ptr<dispatch::Queue> queue,
                                ipc::PeerSet::Handler handler, Error *error) {
    auto listener = ServiceListener::create(serviceName, queue, error);
    if (!listener) return false;
    listeners_.push_back(listener);
    // Peers are hooked up before activate, so the handler is in place when the first one comes.
    auto peers = ipc::PeerSet::serve(*listener->listener(), std::move(queue), std::move(handler));
    listener->activate();
    // The closure keeps listener and peers alive until the stop. The listener is cancelled first,
    // so the peers are ended after the source of new ones.
    atStop([listener, peers] {
        listener->cancel();
        peers->end();
    });
    return true;
}

// "1.5" gives 1500000000 ns. "5s" leaves end on the s, and "0", "86400" and "nan" fail the range
// test, so these give the fallback, which itself is not range-checked.
std::chrono::nanoseconds secondsFromEnvironment(const char *name, double fallback) {
    double seconds = fallback;
    if (const char *env = std::getenv(name); env && *env) {
        char *end = nullptr;
        const double v = std::strtod(env, &end);
        if (end && *end == '\0' && v > 0 && v < 86400) seconds = v;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace platform::launch
