#pragma once
// How a daemon turns the signals that ask it to stop into ordinary work:
// the signals are blocked in the calling thread (call this in main, before
// other threads start, so they inherit the mask) and one thread of its own
// waits for them and runs the handler with the signal's number. A thread
// already running, whose mask lets them through, passes one it is handed on
// to that thread. The handler typically stops the main run loop or posts a
// stop to the main queue; it runs at most once.

#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

namespace platform::dispatch {

void handleStopSignals(std::function<void(int signal)> handler,
                       std::initializer_list<int> signals = {SIGINT, SIGTERM});
void handleStopSignals(std::function<void(int signal)> handler, const std::vector<int> &signals);

}  // namespace platform::dispatch
