#pragma once
// The service launcher (what corvel-launchd runs). For every launch
// description it binds the listening socket of each named service, at the
// path ipc::serviceSocketPath gives and holding the service's lock file as a
// listener would, so a second server of the name is refused. It watches the
// sockets of every program that is not running; the first connection (or a
// post of one of its launch events) starts the program with the sockets
// handed over (check_in.h). While the program runs it accepts on them
// itself; when it exits the launcher watches them again, and starts it
// again at once if a client is already waiting, or when KeepAlive says so.
// A program that ends within its ThrottleInterval (1 s) of its start is
// started again no sooner than that after its start when it failed, is kept
// alive, or left the clients that waited at its start waiting (a launch
// event posted meanwhile starts it then); after three
// such runs in a row without taking one, the waiting clients are refused
// (the next connection starts it again).
// Programs whose description says RunAtLoad are started as run() begins.
// Boot checks (BootCheck) come first, one at a time in the descriptions'
// order: until the last has ended, other programs start only for a
// connection to their sockets (the services a check, or a service it
// calls, needs), and every other start (at load, KeepAlive, a launch event,
// a start interval) waits, so nothing works on the data volume a check may
// still be erasing. A check that has not ended within its time (2 min) is
// logged and left running, and the boot goes on.
// Launch events are watched from then on too: the notification broker may
// itself be a launched program, reached through the launcher's socket. Each
// post is also queued for the program's launch event stream.
// The launcher also serves its own requests (job_control.h) from run() on;
// a job stopped that way is started again as if its program had exited
// cleanly.
//
// run() serves on the calling thread until stop(). stop() is
// async-signal-safe. On the way out nothing is started any more: the
// launcher lets go of its service sockets, so a program on its way out
// still reaches a service that runs and is refused at once by one that does
// not (or has ended); a request to the launcher it has not answered, or
// one that comes from then on, ends its connection, so its client hears at
// once that the launcher is gone. Then the running programs get SIGTERM, the
// notification relay and then the broker once the rest have ended, since
// any program may post on its way out. Each runs in a process group of its
// own, so a Ctrl-C reaches the launcher alone. A program has 5 s from its
// SIGTERM to end; what still runs then is killed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/launch/launch_description.h"
#include "platform/value/error.h"

namespace platform::launch {

class Launcher {
  public:
    // Null, with error, when a service socket cannot be made or is held by
    // another listener.
    static std::unique_ptr<Launcher> create(std::vector<LaunchDescription> descriptions, Error *error = nullptr);
    ~Launcher();
    Launcher(const Launcher &) = delete;
    Launcher &operator=(const Launcher &) = delete;

    // Serves until stop(); false when serving failed first (its programs
    // are stopped all the same).
    bool run();
    void stop();
    // How long programs have to end once stopped (5 s); before run().
    void setStopTimeout(std::chrono::milliseconds timeout);
    // How long each boot check may hold the others (2 min); before run().
    void setBootCheckTimeout(std::chrono::milliseconds timeout);
    // Throttle intervals and start intervals last this share of what the
    // descriptions and programs ask (above 0, at most 1; 1 by default), so
    // tests need not wait out whole seconds; before run().
    void setTimeScale(double scale);

    struct State;
    explicit Launcher(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> s_;
};

}  // namespace platform::launch
