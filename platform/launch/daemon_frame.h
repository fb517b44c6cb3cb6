#pragma once
// The frame of a small platform daemon's main: what every one of them does
// around what is its own.
//
//   <name> <verb> <arguments>   a control verb: runs, and its result is the
//                               exit status (bad use prints the usage, 2)
//   <name> --help               prints the usage on standard output, 0
//   <name> [options]            serves: stop signals are taken (SIGTERM and
//                               SIGINT), SIGPIPE is ignored, the start
//                               function checks in with the launcher and
//                               sets up the service, the main run loop runs
//                               until a stop signal, then the stop actions
//                               run (last added first) and "Stopped" is
//                               logged; a start that fails logs
//                               "Cannot start: <error>" and exits 1. A
//                               start may take long (keys made at a first
//                               start): a stop signal meanwhile is logged,
//                               stopCheck() turns true, and a start that
//                               answers false then ends as a stop (its stop
//                               actions so far, "Stopped", 0).
//
//   int main(int argc, char **argv) {
//       platform::launch::DaemonFrame frame("corvel-exampled");
//       frame.addVerb("list", "", 0, 0, [](const auto &) { return list(); });
//       return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
//           auto listener = daemon.listen(kServiceName, "com.ovrin.corvel-exampled.service", error);
//           auto server = listener ? ExampleServer::createWithListener(listener->listener()) : nullptr;
//           if (!server) return false;
//           daemon.atStop([server] { server->cancel(); });
//           return true;
//       });
//   }

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/value/error.h"

namespace platform::launch {

class DaemonFrame {
  public:
    using Arguments = std::vector<std::string>;
    // A control verb's body, given the words after the verb.
    using Verb = std::function<int(const Arguments &arguments)>;
    // Sets the service up; false (with the error filled where known) when it
    // cannot serve.
    using Start = std::function<bool(DaemonFrame &daemon, Error *error)>;

    // name: the program, "corvel-<facility>d"; its log handle is
    // ("com.ovrin.<name>", "main") unless setLogHandle names another.
    explicit DaemonFrame(std::string name);

    // `<name> <verb> <arguments>` with least to most arguments; usage shows
    // the arguments ("<id> <0|1|2|3>").
    DaemonFrame &addVerb(std::string verb, std::string usage, size_t least, size_t most, Verb run);
    // `<name> <verb> on|off`: anything else is bad use.
    DaemonFrame &addOnOffVerb(std::string verb, std::function<int(bool on)> run);
    // `<name> <verb> <arguments>` that serves like the daemon, until a stop
    // signal, with its own start (a tool form that runs until Ctrl-C); parse
    // takes the arguments and answers false for bad use.
    DaemonFrame &addServingVerb(std::string verb, std::string usage, size_t least, size_t most,
                                std::function<bool(const Arguments &arguments)> parse, Start start);
    // Options the served daemon takes (the words after the name when the
    // first begins with '-'); parse answers false for bad use. usage is
    // shown as written ("[--port N]").
    DaemonFrame &setOptions(std::string usage, std::function<bool(const Arguments &options)> parse);
    DaemonFrame &setLogHandle(std::string subsystem, std::string category);
    DaemonFrame &setStopSignals(std::initializer_list<int> signals);
    // A second copy, finding its service taken by the first, logs notice and
    // exits 0 instead of failing.
    DaemonFrame &setExitQuietlyWhenServiceInUse(std::string notice);
    // Ends the process at once after "Stopped" (std::_Exit(0)): for daemons
    // whose peers may be stopping too, so orderly teardown could wait on them.
    DaemonFrame &setExitAtOnceWhenStopped();

    // Runs a verb, or serves. The form without arguments serves and takes
    // no verbs or options.
    int serve(int argc, char **argv, Start start);
    int serve(Start start);

    // For a daemon whose main is not written on the frame and takes no
    // words: nothing when it was given none, else its exit status as serve
    // answers them ("--help" 0, anything else bad use, 2).
    std::optional<int> refuseArguments(int argc, char **argv) const;

    // Prints the usage on standard error, the serving form and one line
    // per verb; answers 2. A verb that answers 2 without calling it gets its
    // own usage line printed.
    int usage() const;

    // For start: the log handle, and actions that run after the main run
    // loop returned (last added first). What the actions hold lives as long
    // as the frame.
    const log::Handle &log() const { return log_; }
    void atStop(std::function<void()> action);
    // True once a stop signal has come; callable from any thread, also after
    // the frame is gone.
    std::function<bool()> stopCheck() const;

    // The service's listener on a new serial queue: the launcher's socket
    // when launched, else one of its own. The frame keeps it to the end.
    std::shared_ptr<ServiceListener> listen(const std::string &serviceName, const std::string &queueLabel,
                                            Error *error);
    // Serves requests of every peer on queue through an ipc::PeerSet and
    // activates the listener; at stop the listener is cancelled and the
    // peers ended.
    bool serveRequests(const std::string &serviceName, std::shared_ptr<dispatch::Queue> queue,
                       ipc::PeerSet::Handler handler, Error *error);

  private:
    std::string usageText() const;
    int help() const;

    struct VerbEntry {
        std::string verb, usage;
        size_t least, most;
        Verb run;  // or, when it serves:
        std::function<bool(const Arguments &)> parse;
        Start start;
    };

    int run(Start start);

    const std::string name_;
    log::Handle log_;
    std::vector<VerbEntry> verbs_;
    std::string optionsUsage_;
    std::function<bool(const Arguments &)> parseOptions_;
    std::vector<int> stopSignals_{SIGINT, SIGTERM};
    bool quietWhenInUse_ = false;
    std::string inUseNotice_;
    bool exitAtOnce_ = false;
    mutable bool usageShown_ = false;
    struct StopState {
        std::atomic<bool> asked{false}, starting{true};
    };
    // Shared with the signal thread, which may outlive the frame.
    std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
    std::vector<std::function<void()>> stopActions_;
    std::vector<std::shared_ptr<ServiceListener>> listeners_;
};

// A daemon's time setting from the environment, in seconds (fractions
// allowed): the fallback when unset or not a number of seconds above 0 and
// under a day.
std::chrono::nanoseconds secondsFromEnvironment(const char *name, double fallback);

}  // namespace platform::launch
